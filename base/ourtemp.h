// Temporaries of ours beside the user's files and in the temporary folder: conversion outputs
// written under a part name and renamed when whole, the save temporaries of atomicWrite, and work
// folders. Each carries a marker in its name and a claim while it is in use (the owner's pid and
// start time in the name, or an flock held on it), so what a killed process left can be told from
// what a live one is writing, and never a user's file is taken for ours.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

// "<pid>.<start>" of this process (start: clock ticks after boot, so a reused pid differs).
std::string ownerTag();

// The hidden part name beside finalPath that an output is written under: its final name stays at
// the end, so whatever picks a format by extension still sees it.
std::string partPath(const std::string& finalPath);
// The final name a part name (one path element) stands for; "" when it is not one of ours.
std::string partFinalName(std::string_view name);
// The name to show for a path in messages: the final name of a part, else the base name.
std::string shownName(const std::string& path);
// Whether a name (one path element) is one of our temporaries; listings leave these out.
bool isOurTempName(std::string_view name);

// Renames from to to only when nothing is at to: 0, or the errno of the failure (EEXIST when
// something is there).
int renameIfFree(const std::string& from, const std::string& to);

// A temporary of this process: a stop by signal removes it, and so does the destructor unless it
// was kept. With a lock fd, the lock (and so the claim) lasts as long as this object.
class tempClaim {
 public:
  tempClaim() = default;
  explicit tempClaim(std::string path, int lockFd = -1);
  ~tempClaim();
  tempClaim(tempClaim&& o) noexcept;
  tempClaim& operator=(tempClaim&& o) noexcept;
  tempClaim(const tempClaim&) = delete;
  tempClaim& operator=(const tempClaim&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The path now holds a finished file under another name, or is gone: stop tracking it.
  void keep();
  // Removes the path (file or tree) now.
  void drop();

 private:
  void untrack();
  std::string path_;
  int slot_ = -1;
  int fd_ = -1;
};

// Creates path exclusively (0600, links never followed) and holds an flock on it while the claim
// lives; EEXIST when something is there.
Result<tempClaim> createLockedFile(const std::string& path);
// The save temporary beside real (a resolved path): real + ".marrowquill-tmp", or when that is taken
// by a live writer real + ".marrowquill-tmp-" + random hex; a name too long for the folder becomes a
// short hidden one. Created and locked as createLockedFile does; err gets the errno of a failure.
Result<tempClaim> createSaveTemp(const std::string& real, int* err = nullptr);
// A new private work folder (0700) named prefix followed by a random number, in base (the temporary
// folder when empty), locked from the moment it has its name. The prefix is one of the few a sweep
// knows: "marrowquill-conv-" (a file's conversion), "marrowquill-edge-" (the printing browser) or
// "marrowquill-ffm-" (the links ffmpeg reads a media file through).
Result<tempClaim> makeWorkDir(std::string_view prefix, const std::string& base = "");

// Removes from folder what dead processes of ours left there: part outputs, save temporaries and
// work folders whose claim is gone. Only our user's entries; links are never followed.
void sweepStale(const std::string& folder);
// sweepStale, at most once a minute for the same folder in this process (writers call it before
// each output; a folder of many files is not read again for each).
void sweepStaleOnce(const std::string& folder);

// Removes every live temporary of this process: for the way out while work may still be running.
void removeLiveTemporaries();
// SIGTERM, SIGINT and SIGHUP remove this process's live temporaries, then end it as the signal would.
void installStopHandlers();

}  // namespace mq
