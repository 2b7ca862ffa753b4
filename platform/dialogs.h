// Native dialogs and message boxes (GTK 3 on the UI thread).
// For tests, MARROWQUILL_DIALOG_SCRIPT may name a file of answers: each dialog call takes its next
// line, a JSON value (a list of paths, a path, true/false, or null for cancel), and no dialog opens.
// Message boxes are not questions: with a script they write their text to standard error instead.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace mq {

struct DialogFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*" or "*.ext", matched without regard to letter case
};

// One or more existing files; cancelled: an empty list.
Result<std::vector<std::string>> openFilesDialog(const std::string& title, const std::vector<DialogFilter>& filters);
// A folder; cancelled: "".
Result<std::string> folderDialog(const std::string& title);
// A file to write, with overwrite confirmation; suggested may hold a folder and a name whose
// extension is appended to a typed name that has none. Cancelled: "".
Result<std::string> saveAsDialog(const std::string& title, const std::string& suggested,
                                 const std::vector<DialogFilter>& filters);
// A question titled "Marrowquill" with the two button labels: true for ok, false for cancel or close.
Result<bool> confirm(const std::string& message, const std::string& ok, const std::string& cancel);
// An error or information box titled "Marrowquill"; without a display the text goes to standard error.
void messageBox(const std::string& text, bool error);

// GTK is usable: a display is there and GTK could open it (initialises GTK on first call).
bool haveDisplay();
// The X11 window dialogs are kept above (the browser's window); 0 for none.
void setDialogOwner(unsigned long xwindow);

}  // namespace mq
