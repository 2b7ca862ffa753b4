// Native dialogs and message boxes (GTK 3 on the UI thread).
// For tests, MARROWQUILL_DIALOG_SCRIPT may name a file of answers: each dialog call takes its next
// line, a JSON value (a list of paths, a path, true/false, or null for cancel), and no dialog opens.
// Message boxes are not questions: with a script they write their text to standard error instead.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

// GTK's, declared here so that the callers without GTK need not include it.
typedef struct _GtkDialog GtkDialog;

namespace mq {

struct DialogFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*" or "*.ext", matched without regard to letter case
};

// One or more existing files, starting in startDir when it is an existing folder, else in the home
// folder; cancelled: an empty list.
Result<std::vector<std::string>> openFilesDialog(const std::string& title, const std::vector<DialogFilter>& filters,
                                                 const std::string& startDir = "");
// A folder; cancelled: "".
Result<std::string> folderDialog(const std::string& title);
// A file to write, with overwrite confirmation; suggested may hold a folder and a name whose
// extension is appended to a typed name that has none. The filter of the suggested name's kind comes
// first. Cancelled: "".
// With rules.finalName the chosen name becomes the path it returns (in place of the default
// extension), and the overwrite question is about that path; a scripted answer then goes through
// the same rule and question (the question taking the script's next line). With rules.keepOrder
// the filters stay in the given order and the suggested name's kind is the one selected.
struct SaveAsRules {
  std::function<std::string(const std::string&)> finalName;
  bool keepOrder = false;
};
Result<std::string> saveAsDialog(const std::string& title, const std::string& suggested,
                                 const std::vector<DialogFilter>& filters, const SaveAsRules& rules = {});
// A question titled "Marrowquill" with the question icon and the two button labels: true for ok, false
// for cancel or close. The cancel answer is the safe one (every question the program asks is whether
// to lose or replace something): it is the default, so Enter and Escape both give false. A message of
// several paragraphs shows the first as the question and the rest below it.
Result<bool> confirm(const std::string& message, const std::string& ok, const std::string& cancel);
// An error or information box titled "Marrowquill"; without a display the text goes to the message
// output (standard error unless setMessageOutput says otherwise). With `columns` the text below the
// first paragraph is set in a font of one width, so columns padded with spaces line up.
void messageBox(const std::string& text, bool error, bool columns = false);
// Whether messageBox shows a box (a display, no scripted answers) rather than writing the text out.
bool canShowBox();
// A question with several answers (button labels, the last one the default) and an optional check
// box; nullopt when closed. Scripted: the label as JSON text, or {"label": …, "check": true}; null
// closes it.
struct Choice {
  std::string label;
  bool checked = false;
};
Result<std::optional<Choice>> chooseDialog(const std::string& message, const std::vector<std::string>& labels,
                                           const std::string& checkLabel = "");
// A popup menu at the pointer; "" entries are separators. The chosen label, nullopt when dismissed.
// Scripted: the label as JSON text, null dismisses.
Result<std::optional<std::string>> popupMenu(const std::vector<std::string>& labels);
// The desktop's print dialog for a PDF file, which goes out as it is: to the chosen printer's queue
// (the print system lays out its pages), or with Print to File copied whole to the chosen name.
// nullopt when cancelled. Scripted: {"file": path} saves there, null cancels.
struct Printed {
  std::string printer;
  std::string file;  // the saved copy; empty when it went to a printer
};
Result<std::optional<Printed>> printPdfDialog(const std::string& path);
// What the print dialog was set to, as far as Print to File cares: it saves the file whole and as it
// is, so a choice that would change the pages is refused, saying which, never ignored.
struct PrintChoices {
  bool allPages = true;    // not a range, not the current page
  int pagesPerSide = 1;
  double scale = 100;      // per cent
  bool allSheets = true;   // not only the odd or the even ones
  bool reverse = false;
};
Status wholeFileOnly(const PrintChoices& c);
// Where messageBox writes when it cannot show a box (the terminal's standard error, kept from before
// the log took descriptor 2).
void setMessageOutput(int fd);

// The time the UI thread has spent in modal dialogs so far: a scope of ModalTime adds its own. The
// call wrapper leaves it out of a bound call's time, as it is the user's, not the program's.
class ModalTime {
 public:
  ModalTime();
  ~ModalTime();
  ModalTime(const ModalTime&) = delete;
  ModalTime& operator=(const ModalTime&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};
std::chrono::nanoseconds modalTime();

// Where the open dialog starts: startDir when it is an existing absolute folder, else the home folder.
std::string dialogStartFolder(const std::string& startDir);
// The filters with the first one that lists the name's extension moved to the front.
std::vector<DialogFilter> ownKindFirst(const std::vector<DialogFilter>& filters, const std::string& name);

// Runs a GTK dialog modally (UI thread), counted as modal time; when the program is asked to quit,
// the dialog ends as closed (GTK_RESPONSE_DELETE_EVENT), and none runs once it has been asked.
int runModal(GtkDialog* dlg);

// GTK is usable: a display is there and GTK could open it (initialises GTK on first call).
bool haveDisplay();
// The X11 window dialogs are kept above (the browser's window); 0 for none.
void setDialogOwner(unsigned long xwindow);

}  // namespace mq
