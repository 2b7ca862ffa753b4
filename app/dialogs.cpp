/*
 * Serves the page's requests that touch the desktop: it reports start arguments and folders as
 * JSON, shows native dialogs, and opens, prints or reveals a target. A path to be opened, printed
 * or revealed goes through existingPath, which cleans it and requires that it exists, before
 * anything is started. externalTarget decides whether a text is an accepted link or such a path,
 * and kxOpenExternal hands its answer to the desktop. Failures come back as errors for the page to
 * show.
 */
#include "app/dialogs.h"

#include "app/app.h"
#include "app/filetypes.h"
#include "app/update.h"
#include "capture/snipsave.h"
#include "capture/tts.h"
#include "platform/dialogs.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/path.h"
#include "base/str.h"
#include "platform/opener.h"

namespace mq {
namespace {

std::vector<DialogFilter> dialogFilters(const std::vector<FileFilter>& table) {
  std::vector<DialogFilter> out;
  for (const auto& f : table) out.push_back({f.name, f.patterns});
  return out;
}

// Links with these beginnings go to the desktop unchanged.
constexpr const char* kLinkSchemes[] = {"http://", "https://", "mailto:", "tel:", "sms:", "ms-settings:"};

// The cleaned absolute path of an entry that exists.
Result<std::string> existingPath(std::string_view path) {
  auto clean = cleanAbs(path);
  if (!clean) return fail(clean.error());
  if (!pathExists(*clean)) return fail(Error("file not found: " + *clean));
  return *clean;
}

}  // namespace

// Sorts the arguments by what is on disk at the time of the call, not at the start of the program.
// Folders after the first are dropped, and so is an argument that has vanished since; missing is
// filled from app.missingArgs alone. With d1, a.md and d2 the reply has a.md in files and d1 as
// folder.
Json kxArgs(App& app) {
  Json files = Json::array();
  std::string folder;
  for (const auto& p : app.args) {
    if (isDir(p)) {
      if (folder.empty()) folder = p;
    } else if (pathExists(p)) {
      files.push_back(pathToText(p));
    }
  }
  Json missing = Json::array();
  for (const auto& p : app.missingArgs) missing.push_back(pathToText(p));
  return Json{{"files", files}, {"folder", pathToText(folder)}, {"types", app.showTypes}, {"snip", app.snipStart},
              {"beside", app.beside}, {"missing", missing}};
}

// The version is trimmed so that white space around the constant does not reach the page. edge
// says only whether a voice browser was found, not which.
Json kxInfo(App& app) {
  return Json{{"version", std::string(trimSpace(kAppVersion))},
              {"exe", pathToText(app.exe)},
              {"backups", pathToText(app.backupsDir())},
              {"config", pathToText(app.cfgDir)},
              {"updateHost", updateHost()},
              {"edge", !findVoiceBrowser().empty()},
              {"downloadPage", updateDownloadPage()}};
}

Json kxSnipDirs(App&) { return Json{{"shots", jsonPath(defaultSnipDir())}, {"recs", jsonPath(defaultRecDir())}}; }

Result<std::vector<std::string>> kxOpenDialog(App&, std::string startDir) {
  // Static, so the table is converted on the first call and reused by later ones.
  static const std::vector<DialogFilter> filters = dialogFilters(openFilters());
  return openFilesDialog("Open documents", filters, std::string(trimSpace(startDir)));
}

Result<std::string> kxFolderDialog(App&) { return folderDialog("Open folder"); }

Result<std::string> kxSaveAsDialog(App&, std::string suggested) {
  static const std::vector<DialogFilter> filters = dialogFilters(saveFilters());
  return saveAsDialog("Save as", suggested, filters);
}

Result<bool> kxConfirm(App&, std::string message, std::string okLabel, std::string cancelLabel) {
  return confirm(message, okLabel, cancelLabel);
}

// Some mail programs attach the file a mailto: address names; an address from a document must
// not send the user's files. Its other fields (subject, body, cc) stay as written.
std::string withoutAttachments(const std::string& mailto) {
  size_t q = mailto.find('?');
  if (q == std::string::npos) return mailto;
  std::string out = mailto.substr(0, q);
  // Turns into & only after a field has been kept. Dropping the first field thus still leaves a
  // valid query, and dropping all of them leaves no question mark: a@b?attach=/x&cc=c becomes
  // a@b?cc=c.
  const char* sep = "?";
  size_t frag = mailto.find('#', q);
  // The fragment is kept out of the query, or it would count as part of the last field and vanish
  // with it when that field is dropped.
  std::string_view query = std::string_view(mailto).substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  for (const std::string& field : split(query, "&")) {
    std::string rawName = field.substr(0, field.find('='));
    // Decoded before the comparison, so %61ttach is recognised as attach. A name that cannot be
    // decoded is compared as written, and a field that stays keeps its original spelling.
    auto name = percentDecode(rawName);
    std::string n = toLowerAscii(trimSpace(name ? *name : std::string(rawName)));
    if (n == "attach" || n == "attachment") continue;
    out += sep;
    out += field;
    sep = "&";
  }
  if (frag != std::string::npos) out += mailto.substr(frag);
  return out;
}

Result<std::string> externalTarget(std::string_view raw) {
  std::string target(trimSpace(raw));
  std::string lower = toLowerAscii(target);
  // Has to come before the scheme list, which also holds mailto: and would let the attachments
  // through.
  if (lower.starts_with("mailto:")) return withoutAttachments(target);
  for (const char* s : kLinkSchemes)
    if (lower.starts_with(s)) return target;
  std::string path = target;
  if (lower.starts_with("file:")) {
    auto p = fileURLToPath(target);
    if (!p) return fail(p.error());
    path = *p;
  }
  return existingPath(path);
}

Result<bool> kxOpenExternal(App&, std::string target) {
  auto t = externalTarget(target);
  if (!t) return fail(t.error());
  if (auto st = openWithDesktop(*t); !st) return fail(st.error());
  return true;
}

Result<Json> kxPrintPdf(App&, std::string path) {
  auto clean = existingPath(path);
  if (!clean) return fail(clean.error());
  // Folders, pipes and devices pass the existence check too, and reading from a pipe can wait for
  // a writer.
  if (!isRegular(*clean)) return fail(Error("not a file: " + *clean));
  // A PDF's header may follow up to a kilobyte of other bytes.
  auto head = readHead(*clean, 1024);
  if (!head) return fail(head.error());
  if (head->find("%PDF-") == std::string::npos) return fail(Error("not a PDF file: " + *clean));
  // There are three outcomes: an error, an empty optional when the user cancels, and the printer
  // with the saved file.
  auto done = printPdfDialog(*clean);
  if (!done) return fail(done.error());
  if (!*done) return Json();
  return Json{{"printer", (*done)->printer}, {"file", jsonPath((*done)->file)}};
}

// Falls back to opening the folder above the item, /docs for /docs/a.md; the root has none and is
// opened itself. An error comes back only when the fallback fails as well.
Result<bool> kxReveal(App&, std::string path) {
  auto clean = existingPath(path);
  if (!clean) return fail(clean.error());
  if (showInFileManager(*clean)) return true;
  // No file manager on the bus: open the folder that holds the item.
  std::string folder = *clean == "/" ? "/" : dirName(*clean);
  if (auto st = openWithDesktop(folder); !st) return fail(st.error());
  return true;
}

}  // namespace mq
