// The engine "magick": ImageMagick found on the machine (or installed from a pinned download into
// the engines folder), its command lines, runs and error texts, and its 14 converters.
//
// ImageMagick never sees a user's file name, nor can it write the user's file: the source is shown
// read-only in the conversion's temporary folder as "in.<type>" (base/sandbox.h decides how: a
// read-only mount in bubblewrap's sandbox, a link under Landlock, a copy where neither can be had),
// written there as "out.<type>" and moved to the output, and both are named with their coder
// ("PSD:…/in.psd[0]", "JXL:…/out.jxl"), so neither a name nor the file's first bytes decide what is
// read or written. It runs under a policy of ours; a coder this ImageMagick lacks is named before
// it runs, and what it cannot read or write here is not offered.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "convcore/converter.h"
#include "convert/engine_store.h"

namespace mq {

// The policy every run adds to the system's (MAGICK_CONFIGURE_PATH): no coder that reads files other
// than the one named (MSL, MVG and SVG pictures, text and label files, addresses), no "@" lists.
std::string_view mgkPolicy();

// Sources read as their first frame or layer unless the target keeps them all.
std::span<const std::string_view> mgkLayered();
// The sources of the first registration group, in order.
std::span<const std::string_view> mgkExoticSources();

// The programs tried, in order: the engines folder's magick, magick on PATH, then ImageMagick 6's
// convert-im6.q16 and convert. Only existing executables are listed.
std::vector<std::string> mgkCandidates();
// The first candidate whose "-version" begins "Version: ImageMagick", or "". The answer is cached
// while its file exists; a failed search is not remembered. The program that answered is kept in
// the cache folder with its file's identity (device, inode, size, times), so later starts take it
// without running it until that file changes.
std::string mgkPath();
bool mgkAvailable();
// Whether this machine's ImageMagick reads from and writes to here, in our runs (its coders, the
// programs they call, its policy and ours): each type tried once per version of it, the answer
// kept in the cache folder. True while ImageMagick is not installed, or cannot be asked.
bool mgkCan(std::string_view from, std::string_view to);
// Installs the pinned release when mgkPath finds nothing. The installer of "magick".
Status mgkEnsure(const Cancel& ctx, const engProgress& progress);

// The ImageMagick coder of a conversion extension ("PSD", "JPG"; JPEG 2000's jpf reads as "JP2").
std::string mgkCoder(std::string_view type);
// What the run learns of the user's picture before ImageMagick sees it, where ImageMagick would
// otherwise write a file others cannot open or read the picture otherwise than they do.
struct mgkSource {
  bool alpha = false;     // some pixel is not opaque
  bool grey = false;      // every pixel is grey
  bool negative = false;  // a 1-bit PCX, whose bits ImageMagick reads the other way round
  int orient = 1;         // an orientation ImageMagick does not see (a WebP's EXIF), to apply
  bool oldJPEG = false;   // a TIFF in old-style JPEG, whose RGB ImageMagick takes for YCbCr
};
// What mgkArgs needs to know of the picture at path, of type source, for target.
mgkSource mgkLookAt(const std::string& path, std::string_view source, std::string_view target);
// The arguments after the program for one conversion (see the run); in and out are the paths of
// our own copies.
std::vector<std::string> mgkArgs(const std::string& in, const std::string& out, std::string_view source,
                                 std::string_view target, const convOpts& opts, const mgkSource& facts = {});
Status mgkRun(convCtx& ctx, const std::string& in, const std::string& out);
// One error line of ImageMagick as the user sees it.
// One error line of magick as the user's: our temporary paths replaced by the file names they stand
// for (names: ours, theirs; a path replaced by "" leaves the name after it), without the program's
// name in front or the place in ImageMagick's source behind.
std::string mgkTidyError(std::string_view line, std::string_view program,
                         const std::vector<std::pair<std::string, std::string>>& names);
std::string mgkFriendlyError(std::string_view line);

// The folder of the archive's shallowest magick (names read with "\" as "/"), "" at the top;
// nothing when there is none.
std::optional<std::string> mgkArchiveRoot(const std::vector<engEntry>& entries);
// An entry's name below root, or false when it lies outside it (or is root itself).
bool mgkRel(const std::string& root, std::string_view stored, std::string& name);
// Unpacks the root folder's contents into dest, reporting the fraction of entries done.
Status mgkExtract7z(const std::string& archive, const std::string& dest, const engProgress& progress);

// Registration step 5: the engine's check and installer, then its converters.
void registerMagickConverters();

// The release the build pins: address, SHA-256 and version; empty here.
struct mgkDownloadSetting {
  std::string url, sha256, version;
};
mgkDownloadSetting mgkDownload();
// Tests only: replaces the build setting.
void mgkSetDownloadForTest(mgkDownloadSetting s);
// Forgets the cached path (after an install, and for tests).
void mgkResetCache();

}  // namespace mq
