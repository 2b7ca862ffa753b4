// Temporaries of ours beside the user's files and in the temporary folder: conversion outputs
// written in a part folder and moved out when whole, the save temporaries of atomicWrite, and work
// folders. Each carries a marker in its name, which says it is ours, and an flock held on it while
// it is in use, which says it is alive: what a killed process left is told from what a live one is
// writing (in this pid namespace, another, or on another host), and never a user's file is taken
// for ours. Every folder that gets one is noted in a journal in the program's local data folder
// before the temporary appears, so that the next start sweeps each folder a killed run wrote in.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace mq {

// Whether a name (one path element) is one of our temporaries; listings leave these out.
bool isOurTempName(std::string_view name);

// Renames from to to only when nothing is at to: 0, or the errno of the step that failed (EEXIST
// when something is there).
int renameIfFree(const std::string& from, const std::string& to);
// The same by hand, as it goes where the file system has no atomic rename-if-free; apart so that
// its tests need no such file system.
int renameIfFreeByHand(const std::string& from, const std::string& to);

// This process's note in the journal that it may leave temporaries in a folder; the note goes with
// the last one of them. Notes are made by the makers of temporaries below, before the temporary.
class journalNote {
 public:
  journalNote() = default;
  explicit journalNote(std::string folder);
  ~journalNote();
  journalNote(journalNote&& o) noexcept : folder_(std::move(o.folder_)) { o.folder_.clear(); }
  journalNote& operator=(journalNote&& o) noexcept;
  journalNote(const journalNote&) = delete;
  journalNote& operator=(const journalNote&) = delete;
  const std::string& folder() const { return folder_; }
  void release();

 private:
  std::string folder_;
};

// A temporary of this process: a stop by signal removes it, and so does the destructor unless it
// was kept. lockFd holds the flock on it that is its claim; it is closed last, when the path is gone
// or published, so a sweep never meets the path unclaimed while it is ours. Its folder's note in
// the journal goes after the lock.
class tempClaim {
 public:
  tempClaim() = default;
  tempClaim(std::string path, int lockFd, journalNote note = {});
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
  // The path was renamed to to by the claim's owner: the claim (and its lock) follow it.
  void moved(std::string to);

 private:
  void untrack();
  std::string path_;
  int slot_ = -1;
  int fd_ = -1;
  journalNote note_;
};

// Creates path exclusively (0600, links never followed) and holds an flock on it while the claim
// lives; EEXIST when something is there.
Result<tempClaim> createLockedFile(const std::string& path);
// The save temporary beside real (a resolved path): real + ".marrowquill-tmp", or when that is taken
// by a live writer real + ".marrowquill-tmp-" + random hex; a name too long for the folder becomes a
// short hidden one. Created and locked as createLockedFile does; err gets the errno of a failure.
Result<tempClaim> createSaveTemp(const std::string& real, int* err = nullptr);
// A new temporary file of ours in folder, ".marrowquill-" + 12 hex digits + ".tmp" (hidden, 0600),
// created and locked as createLockedFile does: its fd is open for writing, and the caller gives the
// whole file its name by a rename that replaces nothing, then keep()s the claim.
Result<tempClaim> createTempIn(const std::string& folder);
// The file from moved into folder under such a name (renamed where both are on one file system,
// else copied and from removed), claimed from before the name appears.
Result<tempClaim> moveIntoTemp(const std::string& from, const std::string& folder);
// A new private work folder (0700) named prefix followed by a random number, in base (the temporary
// folder when empty), locked from the moment it has its name. The prefix is one of the few a sweep
// knows: "marrowquill-conv-" (a file's conversion), "marrowquill-edge-" (the printing browser) or
// "marrowquill-ffm-" (the links ffmpeg reads a media file through).
Result<tempClaim> makeWorkDir(std::string_view prefix, const std::string& base = "");
// A new hidden part folder (0700) of ours in folder, locked from the moment it has its name. An
// output is written inside it under its own final name (so whatever picks a format by extension
// sees it), moved out when whole, and the folder dropped with whatever else was left in it.
Result<tempClaim> makePartDir(const std::string& folder);

// Removes from folder what dead processes of ours left there: part folders, save temporaries and
// work folders whose lock nobody holds. Only our user's entries; links are never followed.
void sweepStale(const std::string& folder);
// sweepStale, at most once a minute for the same folder in this process (writers call it before
// each output; a folder of many files is not read again for each).
void sweepStaleOnce(const std::string& folder);

// At a start: sweeps (as sweepStale does) every folder that the journal names for runs that are
// over, and takes their notes away. The notes of live runs stay.
void sweepJournal();
// Tests only: the journal's folder for this process from now on ("": the local data folder's).
void journalFolderForTest(const std::string& dir);

// Removes every live temporary of this process: for the way out while work may still be running.
void removeLiveTemporaries();
// SIGTERM, SIGINT and SIGHUP remove this process's live temporaries, then end it as the signal would.
void installStopHandlers();

}  // namespace mq
