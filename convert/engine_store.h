// The engine store: where downloaded engines live, how their archives are fetched, unpacked and
// swapped into place. Shared by every engine that installs itself (ffmpeg, ImageMagick).
//
// An install goes: engDownload the archive beside the engine folder (the caller compares the digest
// it returns with the pinned one and removes the archive on a mismatch, before anything is
// unpacked), engUnzip the wanted entries into engDir(name) + ".new", then engSwapDir that folder over
// engDir(name). Installs of one engine must not overlap (the conversion runner serialises them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace mq {

using engProgress = std::function<void(double)>;

// The engines root: <user's data folder>/Marrowquill/engines, always absolute. The data folder is
// $XDG_DATA_HOME when that is absolute, else $HOME/.local/share when HOME is absolute; without either
// there is no engines root and this is empty (a relative or shared fallback would install where the
// search never looks, or where another user could plant a program). getenv reads one variable.
std::string engRootFrom(const std::function<std::string(const char*)>& getenv);
std::string engRoot();  // from the process environment
// The folder of one engine below the root ("" when there is no root). Creates nothing.
std::string engDir(std::string_view name);

// How one GET is made: the User-Agent, extra "Name: value" headers, an overall time limit in
// seconds (0: none; a line silent for two minutes ends it anyway) and a cap on the body (0: none;
// a longer body is cut there, which is not an error: the answer says so).
struct engGetOpts {
  std::string userAgent = "Marrowquill";
  std::vector<std::string> headers{};
  long timeoutSec = 0;
  uint64_t maxBytes = 0;
  bool plainHttp = false;  // an http:// address is taken too (one the user named); redirects stay https
};
// The answer of a GET: its status and status line ("404 Not Found"); for a 200, the bytes kept,
// whether the cap cut them and their lower-case hex SHA-256.
struct engAnswer {
  long status = 0;
  std::string statusLine;
  uint64_t bytes = 0;
  bool cut = false;
  std::string sha256;
};

// The one download routine of the program (https only unless plainHttp, redirects always; TLS verified). engFetch
// streams a 200 answer's body into part (created or truncated) and leaves it there for the caller
// to check and rename; on any failure, or for another status, no part file is left. engGet keeps
// the body in memory instead (give it a cap).
Result<engAnswer> engFetch(const Cancel& ctx, const std::string& url, const std::string& part, const engGetOpts& opts,
                           const engProgress& progress = nullptr);
Result<engAnswer> engGet(const Cancel& ctx, const std::string& url, std::string& body, const engGetOpts& opts);

// Fetches url (https only, redirects too; TLS verified) into dest and returns the lower-case hex
// SHA-256 of the bytes received. The body streams through a ".part" file beside dest, which is
// renamed to dest only when the whole body arrived; on any failure neither is left. A status other
// than 200 is "download failed: HTTP %d from %s"; a cancelled ctx is "cancelled". progress, when
// given, receives received / Content-Length; without a declared length it is not called.
Result<std::string> engDownload(const Cancel& ctx, const std::string& url, const std::string& dest,
                                const engProgress& progress = nullptr);

// The selection of engUnzip: given an entry's stored name ("/" separators), sets the name to write it
// under (relative, "/" separators) and returns true; false (or an empty name) skips the entry.
using engKeep = std::function<bool(std::string_view stored, std::string& name)>;

// Unpacks the regular-file entries that keep accepts into dir and returns how many were written.
// A name that leaves dir is "unsafe path in archive: %s" (the stored name); links and other special
// entries are never written. Files keep their executable bit. On failure *written (when given)
// holds the count written so far; the caller removes dir.
Result<int> engUnzip(const std::string& zip, const std::string& dir, const engKeep& keep, int* written = nullptr);

// engUnpack's choices beyond engUnzip's: any archive kind libarchive reads (tar, gzip…); strict:
// links, devices, absolute names and names with ".." are refused ("unsafe entry in archive: %s",
// "unsafe path in archive: %s") and folders are made; keepModes: the stored permission bits (set-id
// bits never) instead of 0755/0644; maxTotal: a cap on the bytes written in all (0: none).
struct engUnpackOpts {
  bool anyFormat = false;
  bool strict = false;
  bool keepModes = false;
  uint64_t maxTotal = 0;
  bool sevenZip = false;                    // a 7z archive (wins over anyFormat)
  std::function<void(size_t index)> each;   // after each file written: its entry's index, counting every entry
};
Result<int> engUnpack(const std::string& archive, const std::string& dir, const engKeep& keep, const engUnpackOpts& opts,
                      int* written = nullptr);

// One entry of an archive as stored, and whether it is an ordinary file.
struct engEntry {
  std::string name;
  bool file = false;
};
// Every entry of a 7z archive, in archive order.
Result<std::vector<engEntry>> eng7zEntries(const std::string& path);
// engUnzip for a 7z archive; after each file written, each receives that entry's index in archive
// order (counting every entry).
Result<int> engUn7z(const std::string& path, const std::string& dir, const engKeep& keep, int* written = nullptr,
                    const std::function<void(size_t index)>& each = nullptr);

// Makes newDir the engine folder dir, keeping the previous one until the new one is in place; when
// the second rename fails the previous folder is put back.
Status engSwapDir(const std::string& newDir, const std::string& dir);

// Tests only: the certificate authorities engDownload trusts instead of the system's ("" restores).
void engSetCAFileForTest(std::string pemPath);

}  // namespace mq
