// The file-operation engine behind the sidebar: copy, move, delete (to the Trash or for good) and
// rename, with the desktop's conflict questions and a progress window, plus the small path rules
// the file manager, the clipboard and the desktop menus share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace mq {

// Exact comparison of cleaned paths (the file system here tells letter cases apart).
bool samePath(std::string_view a, std::string_view b);
// p lies below parent, by whole path components; a path is never inside itself.
bool isInside(std::string_view parent, std::string_view p);
// Cleaned absolute paths that exist (a final link not followed), duplicates dropped, order kept.
Result<std::vector<std::string>> cleanExisting(const std::vector<std::string>& paths);
// The cleaned path of an existing folder, else "folder not found: <path>".
Result<std::string> cleanDir(std::string_view path);
// The trimmed name, or why it cannot name an entry here.
Result<std::string> validName(std::string_view name);
// The name itself when free in dir, else "stem (n).ext" (a folder's whole name is the stem).
std::string uniqueName(const std::string& dir, const std::string& name);

// What the user said about one name conflict.
enum class ConflictAnswer { Replace, Skip, KeepBoth, Cancel };
struct ConflictQuestion {
  std::string name;      // the entry's name in the destination
  std::string dest;      // the destination folder
  bool sourceDir = false;
  bool targetDir = false;
};
struct ConflictReply {
  ConflictAnswer answer = ConflictAnswer::Cancel;
  bool forAll = false;  // "Do the same for the other conflicts"
};
using ConflictAsker = std::function<ConflictReply(const ConflictQuestion&)>;

// Progress as the worker sees it: done and total bytes and the entry at work.
struct Progress {
  uint64_t doneBytes = 0, totalBytes = 0;
  std::string current;
};

struct CopyMoveSpec {
  std::vector<std::string> items;  // cleaned, existing
  std::string dest;                // cleaned, existing folder
  bool move = false;
  // Items already in dest are copied under a free name ("Notes (2).md") instead of asking.
  bool renameOnCollision = false;
};
struct CopyMoveOutcome {
  bool aborted = false;
  std::vector<std::string> placed;  // where each item that was copied or moved now is
};
// Runs on the calling thread; ask is called there too. Errors name the entry and the system's reason.
Result<CopyMoveOutcome> copyMoveItems(const CopyMoveSpec& spec, const ConflictAsker& ask, const Cancel& cancel,
                                      const std::function<void(const Progress&)>& progress = nullptr);

// To the Trash (the freedesktop Trash through GIO); an item that cannot go there asks ask(path)
// whether to delete it for good (false: the whole delete stops, aborted). A cancel stops before the
// next item (aborted); the items before it are gone.
struct DeleteOutcome {
  bool aborted = false;
};
Result<DeleteOutcome> deleteItems(const std::vector<std::string>& items, bool permanent,
                                  const std::function<bool(const std::string&)>& askPermanent,
                                  const Cancel& cancel = nullptr,
                                  const std::function<void(const Progress&)>& progress = nullptr);

// Renames without ever replacing another entry.
Status renameNoReplace(const std::string& from, const std::string& to);

// The UI-thread side: runs work on a worker while the loop keeps running; after about a second a
// progress window with Cancel shows (only with a display). Conflict questions come to the UI thread
// as a dialog, or from the dialog script (the label as JSON text; null cancels).
Result<CopyMoveOutcome> copyMoveWithProgress(const CopyMoveSpec& spec);
Result<DeleteOutcome> deleteWithProgress(const std::vector<std::string>& items, bool permanent);

// The conflict dialog's labels for a question (what the user may answer).
std::vector<std::string> conflictLabels(const ConflictQuestion& q);

}  // namespace mq
