// The shell's small bound functions: start arguments, version and folders, the native dialogs,
// opening links and files with the desktop, showing a file in the file manager.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct App;

// The start arguments: files, folder, the types flag, the snip mode, and whether the window started
// beside other running windows (it then leaves the last session's tabs to them).
Json kxArgs(App& app);
Json kxInfo(App& app);
Json kxSnipDirs(App& app);
// startDir: the folder to start in ("" or one that does not exist: the home folder).
Result<std::vector<std::string>> kxOpenDialog(App& app, std::string startDir);
Result<std::string> kxFolderDialog(App& app);
Result<std::string> kxSaveAsDialog(App& app, std::string suggested);
Result<bool> kxConfirm(App& app, std::string message, std::string okLabel, std::string cancelLabel);
Result<bool> kxOpenExternal(App& app, std::string target);
Result<bool> kxReveal(App& app, std::string path);
// Prints a PDF file as it is, through the desktop's print dialog: {"printer", "file"} (file: the
// saved copy of Print to File, else empty), null when cancelled.
Result<Json> kxPrintPdf(App& app, std::string path);

// The target kxOpenExternal hands to the desktop: a link of the accepted schemes unchanged, else an
// existing file or folder (file URLs turned into paths). Errors in the page's words.
Result<std::string> externalTarget(std::string_view target);

}  // namespace mq
