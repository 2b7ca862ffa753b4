// File helpers shared by every writer of the user's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

bool pathExists(const std::string& p);     // any entry, links not followed
bool isDir(const std::string& p);          // follows links
bool isRegular(const std::string& p);      // follows links
bool isRunnable(const std::string& p);     // a regular file we may run (links followed)
Result<int64_t> fileSize(const std::string& p);
// Where the entry really is (links followed, "." and ".." gone); "" when it does not exist.
std::string realPath(const std::string& p);
// Whether the entry really lies in folder or below it (links followed on both sides).
bool isWithin(const std::string& p, const std::string& folder);
// Whether the file (links followed) has more than one name: a hard link made anywhere makes a file
// of another folder look like one of this folder's, which isWithin cannot see.
bool hasOtherNames(const std::string& p);

// Reads the whole file; refuses one larger than maxBytes with "file is too large" (when > 0).
Result<std::string> readFile(const std::string& p, int64_t maxBytes = 0);
// The first n bytes of the file (fewer when it is shorter); of a pipe, what it holds now (no wait).
Result<std::string> readHead(const std::string& p, size_t n);
// Writes in place: creates missing parents (0755) and the file (0644), truncating it.
Status writeFile(const std::string& p, std::string_view bytes);
Status mkdirAll(const std::string& p, unsigned mode = 0755);
// Removes a file or a whole tree; a missing path is not an error.
Status removeAll(const std::string& p);
// Copies the bytes of src into dst, creating or truncating dst as an ordinary file (0644); returns
// the first error of opening, copying or closing. The bytes stream through the kernel, never memory.
Status copyFile(const std::string& src, const std::string& dst);
// Renames src to dst; when that fails (another file system) copies it and then deletes src.
Status moveFile(const std::string& src, const std::string& dst);
// Writes all the bytes to fd (interrupted writes resumed); 0, or the errno of the failure. The bytes
// count against the thread's output limit (base/outlimit): EFBIG once it is passed.
int fdWriteAll(int fd, std::string_view bytes);
// Writes the bytes to a file just created at path as fd, and closes it; on any failure the file is
// removed, so no partial file stays. "write <path>: …" on failure.
Status finishNewFile(int fd, const std::string& path, std::string_view bytes);

// A new private folder (0700) below base (the system's temporary folder when empty).
Result<std::string> makeTempDir(std::string_view prefix, const std::string& base = "");

// Writes the bytes to a temporary file beside the target (links resolved) and renames it over the
// target: an existing target keeps its mode, a new one follows the umask (a file the user keeps).
// The temporary file is created exclusively and never left behind.
Status atomicWrite(const std::string& target, std::string_view bytes);
// The same for a copy of the file src, streamed. Copying a file onto itself leaves it as it was.
Status atomicCopyFile(const std::string& src, const std::string& target);

// The mode of a new file the user keeps (documents, conversion outputs, screenshots, recordings):
// 0666 less the process's umask, as any program's new file gets. Read once, without changing the
// umask (setting it to read it would race with files other threads create meanwhile).
unsigned userFileMode();

// The program's own files (state, window place, log, backups, settings) hold what the user opened:
// they are 0600 in 0700 folders, whatever the umask, and older, wider ones are tightened.
// mkdirPrivate creates p with its parents and sets 0700 on p and on every folder above it up to and
// including top (top must contain p; "" tightens p alone).
Status mkdirPrivate(const std::string& p, const std::string& top = "");
// atomicWrite that leaves the file 0600.
Status atomicWritePrivate(const std::string& target, std::string_view bytes);
// Opens p for writing (O_APPEND or O_TRUNC among flags), created when missing, and tightens it to
// 0600; the descriptor, or -1 with errno set.
int openPrivate(const std::string& p, int flags);

// The backup file name for a saved path at the given local time: "YYYYMMDD-HHMMSS__" + flattened path.
std::string backupName(const std::string& path, int64_t unixSeconds);
// Copies the file into folder under its backup name (0600); a second backup in the same second gets
// " (2)".
Result<std::string> backup(const std::string& folder, const std::string& path);

}  // namespace mq
