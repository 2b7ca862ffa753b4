/*
 * Lists the program under "Open with" for chosen file types by keeping registry-style keys in a
 * per-user store and then telling the Linux desktop what they hold. applyAssociations writes the
 * full state for a set of extensions, and removeAssociations clears it. Both then call
 * notifyDesktop, which reads the store again instead of being handed the choice.
 * refreshAssociations runs the stored choice through applyAssociations once more, for an installed
 * copy only. The functions taking App& pass the type list, the user's choice and the desktop's
 * settings program to the page.
 */
#include "app/openwith.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/filetypes.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "icons/type_icons.h"
#include "platform/desktop.h"
#include "platform/registry.h"

namespace mq {
namespace {

constexpr std::string_view kExeName = "marrowquill.exe";
// One ID shared by all extensions, where progID now gives each its own. associatedIn still accepts
// it, so a store holding only this ID keeps its choice when applyAssociations rewrites the keys.
constexpr std::string_view kOldProgID = "Marrowquill.Document";
// This name and the next are only passed to removeOpenWith; no key is written under them.
constexpr std::string_view kFormerExe = "tessrow.exe";
constexpr std::string_view kFormerProgID = "Tessrow.Document";
constexpr std::string_view kDescription =
    "Opens Markdown, PDF, text, Word, images, fonts, audio and video in tabs; edits Markdown and text.";

// These strings are built at start-up from top to bottom, so kClasses has to stay above kAppKey,
// which is made from it.
const std::string kClasses = "Software\\Classes\\";
const std::string kAppKey = kClasses + "Applications\\" + std::string(kExeName);
const std::string kCapabilities = "Software\\Marrowquill\\Capabilities";

// The desktop's own default-applications settings, the first one installed wins.
struct SettingsApp {
  std::string_view prog;
  std::vector<std::string> args;
};
const std::vector<SettingsApp>& settingsApps() {
  static const std::vector<SettingsApp> apps = {
      {"gnome-control-center", {"default-apps"}},
      {"systemsettings", {"kcm_componentchooser"}},
      {"xfce4-mime-settings", {}},
      {"lxqt-config-file-associations", {}},
      {"cinnamon-settings", {"default"}},
      {"mate-default-applications-properties", {}},
  };
  return apps;
}

// The MIME types a Linux desktop gives real files of each kind, by extension: guessing from the name
// alone takes the first match (.otf would be an OpenDocument formula template). Where the desktop's
// own database gives the extension another kind's type (.ts, .vb) or none, our MIME package adds
// the pattern, and declares the type when the database lacks it (then a kind of the parent given).
struct MimeRow {
  // Lower case with the leading dot, because mimeRow compares it exactly.
  std::string_view ext;
  std::vector<std::string_view> types;  // the main one first
  bool glob;
  // May be empty although glob is set, as for .mdown and .weba: the pattern is then needed but no
  // declaration of the type. notifyDesktop gives a label only when this is filled.
  std::string_view parent;
};

const std::vector<MimeRow>& mimeRows() {
  static const std::vector<MimeRow> rows = {
      {".md", {"text/markdown"}, false, ""},
      {".markdown", {"text/markdown"}, false, ""},
      {".mdown", {"text/markdown"}, true, ""},
      {".mkd", {"text/markdown"}, false, ""},
      {".pdf", {"application/pdf"}, false, ""},
      {".docx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}, false, ""},
      {".html", {"text/html"}, false, ""},
      {".htm", {"text/html"}, false, ""},
      {".xhtml", {"application/xhtml+xml"}, false, ""},
      {".txt", {"text/plain"}, false, ""},
      {".log", {"text/x-log"}, false, ""},
      {".csv", {"text/csv"}, false, ""},
      {".tsv", {"text/tab-separated-values"}, false, ""},
      {".json", {"application/json"}, false, ""},
      {".xml", {"application/xml"}, false, ""},
      {".yaml", {"application/x-yaml"}, false, ""},
      {".yml", {"application/x-yaml"}, false, ""},
      {".toml", {"application/toml"}, false, ""},
      {".ini", {"text/plain"}, false, ""},
      {".cfg", {"text/plain"}, false, ""},
      {".conf", {"text/plain"}, false, ""},
      {".properties", {"text/plain"}, false, ""},
      {".reg", {"text/x-ms-regedit"}, false, ""},
      {".nfo", {"text/x-nfo"}, false, ""},
      {".srt", {"application/x-subrip"}, false, ""},
      {".vtt", {"text/vtt"}, false, ""},
      {".diff", {"text/x-patch"}, false, ""},
      {".patch", {"text/x-patch"}, false, ""},
      {".go", {"text/x-go"}, false, ""},
      {".js", {"application/javascript"}, false, ""},
      {".mjs", {"application/javascript"}, false, ""},
      {".cjs", {"text/plain"}, false, ""},
      {".jsx", {"text/plain"}, false, ""},
      {".ts", {"text/x-typescript"}, true, "text/plain"},
      {".tsx", {"text/plain"}, false, ""},
      {".py", {"text/x-python3", "text/x-python"}, false, ""},
      {".css", {"text/css"}, false, ""},
      {".scss", {"text/x-scss"}, false, ""},
      {".less", {"text/plain"}, false, ""},
      {".sh", {"application/x-shellscript"}, false, ""},
      {".bash", {"application/x-shellscript"}, false, ""},
      {".ps1", {"text/plain"}, false, ""},
      {".psm1", {"text/plain"}, false, ""},
      {".psd1", {"text/plain"}, false, ""},
      {".cmd", {"text/plain"}, false, ""},
      {".bat", {"text/plain"}, false, ""},
      {".kt", {"text/x-kotlin"}, false, ""},
      {".kts", {"text/plain"}, false, ""},
      {".java", {"text/x-java"}, false, ""},
      {".cs", {"text/x-csharp"}, false, ""},
      {".vb", {"text/x-vbnet"}, true, "text/plain"},
      {".gradle", {"text/x-gradle"}, false, ""},
      {".c", {"text/x-csrc"}, false, ""},
      {".h", {"text/x-chdr"}, false, ""},
      {".cpp", {"text/x-c++src"}, false, ""},
      {".hpp", {"text/x-c++hdr"}, false, ""},
      {".rs", {"text/rust"}, false, ""},
      {".rb", {"application/x-ruby"}, false, ""},
      {".php", {"application/x-php"}, false, ""},
      {".swift", {"text/plain"}, false, ""},
      {".dart", {"text/x-dart"}, false, ""},
      {".lua", {"text/x-lua"}, false, ""},
      {".pl", {"application/x-perl"}, false, ""},
      {".sql", {"application/sql"}, false, ""},
      {".png", {"image/png"}, false, ""},
      {".jpg", {"image/jpeg"}, false, ""},
      {".jpeg", {"image/jpeg"}, false, ""},
      {".jfif", {"image/jpeg"}, false, ""},
      {".gif", {"image/gif"}, false, ""},
      {".webp", {"image/webp"}, false, ""},
      {".avif", {"image/avif"}, false, ""},
      {".apng", {"image/png"}, false, ""},
      {".bmp", {"image/bmp"}, false, ""},
      {".ico", {"image/vnd.microsoft.icon"}, false, ""},
      {".svg", {"image/svg+xml"}, false, ""},
      {".ttf", {"font/ttf"}, false, ""},
      {".otf", {"font/otf"}, false, ""},
      {".woff", {"font/woff"}, false, ""},
      {".woff2", {"font/woff2"}, false, ""},
      {".mp3", {"audio/mpeg"}, false, ""},
      {".wav", {"audio/x-wav"}, false, ""},
      {".ogg", {"audio/x-vorbis+ogg", "audio/ogg"}, false, ""},
      {".oga", {"audio/x-vorbis+ogg", "audio/ogg"}, false, ""},
      {".opus", {"audio/x-opus+ogg", "audio/ogg"}, false, ""},
      {".m4a", {"audio/mp4"}, false, ""},
      {".aac", {"audio/aac"}, false, ""},
      {".flac", {"audio/flac"}, false, ""},
      {".weba", {"audio/webm"}, true, ""},
      {".mp4", {"video/mp4"}, false, ""},
      {".m4v", {"video/mp4"}, false, ""},
      {".mov", {"video/quicktime"}, false, ""},
      {".webm", {"video/webm"}, false, ""},
      {".ogv", {"video/ogg"}, false, ""},
  };
  return rows;
}

// The pointer leads into the static table and stays valid until the program ends. An extension
// without a row gives null, which callers have to check.
const MimeRow* mimeRow(std::string_view ext) {
  for (const auto& r : mimeRows())
    if (r.ext == ext) return &r;
  return nullptr;
}

// ".md" becomes "Marrowquill.md". With an ID for each extension, every type can carry its own
// label and icon.
std::string progID(std::string_view ext) { return "Marrowquill" + std::string(ext); }

// An extension's key names the program in two places, a subkey of OpenWithList and a value in
// OpenWithProgids. Only these two entries go, so what other programs registered for the extension
// stays. Results are ignored so that one failed deletion does not stop the rest.
void dropExt(RegTxn& t, std::string_view ext, std::string_view exe, std::string_view valueName) {
  std::string base = kClasses + std::string(ext);
  (void)t.deleteTree(base + "\\OpenWithList\\" + std::string(exe));
  (void)t.deleteValue(base + "\\OpenWithProgids", valueName);
}

// The sweep follows fileTypes(), not what the store holds. An extension taken out of that table is
// therefore no longer cleaned up here.
void removeOpenWith(RegTxn& t, std::string_view exe, std::string_view prog) {
  (void)t.deleteTree(kClasses + "Applications\\" + std::string(exe));
  (void)t.deleteTree(kClasses + std::string(prog));
  for (const auto& ft : fileTypes()) dropExt(t, ft.ext, exe, prog);
}

Result<std::string> exePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(sysError("readlink /proc/self/exe", errno));
  // readlink writes no terminating zero, so the length has to come from its return value.
  return std::string(buf, size_t(n));
}

std::set<std::string> associatedIn(const RegTxn& t) {
  std::set<std::string> out;
  for (const auto& ft : fileTypes()) {
    std::string key = kClasses + std::string(ft.ext) + "\\OpenWithProgids";
    if (!t.keyExists(key)) continue;
    // What counts is that the value exists, not what it contains: applyAssociations writes these
    // IDs with empty data.
    if (t.value(key, progID(ft.ext)) || t.value(key, kOldProgID)) out.insert(std::string(ft.ext));
  }
  return out;
}

// The desktop is told from what the store holds at the time of telling, one notice at a time, so
// that the background refresh and the page's choice cannot leave an older picture behind.
void notifyDesktop() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::set<std::string> exts;
  Registry::user().read([&](const RegTxn& t) { exts = associatedIn(t); });
  std::vector<DesktopType> types;
  for (const auto& ft : fileTypes()) {
    if (!exts.contains(std::string(ft.ext))) continue;
    // The icon lookup takes the name without its dot, "md" for ".md".
    std::string_view ico = typeIconICO(ft.ext.substr(1));
    DesktopType d{std::string(ft.ext), std::string(icoImagePNG(ico, 48)), std::string(icoImagePNG(ico, 256))};
    d.mimes = desktopMimeTypes(ft.ext);
    if (const MimeRow* r = mimeRow(ft.ext)) {
      d.glob = r->glob;
      d.parent = r->parent;
      if (!d.parent.empty()) d.label = ft.label;
    }
    types.push_back(std::move(d));
  }
  auto exe = exePath();
  // Without a program path there is nothing an entry could start, so types are not announced. An
  // empty list still goes through, because it only withdraws entries and needs no path.
  if (!exe && !types.empty()) return;
  if (auto st = notifyAssociationChange(exe ? *exe : "", types); !st) logf("WARN", "desktop entry: %v", st.error());
}

}  // namespace

std::vector<std::string> desktopMimeTypes(std::string_view ext) {
  std::vector<std::string> out;
  if (const MimeRow* r = mimeRow(ext))
    for (auto t : r->types) out.emplace_back(t);
  return out;
}

std::vector<std::string> allTableExts() {
  std::vector<std::string> out;
  for (const auto& ft : fileTypes()) out.emplace_back(ft.ext);
  return out;
}

std::string iconsDir() { return localDir() + "/icons"; }

// Writes the icon file on every call and returns its path: ".MD" ends as "md.ico" in iconsDir().
// An unknown type, a folder that cannot be made and a failed write all give an empty string, for
// which applyAssociations uses the program's own icon.
std::string iconPath(std::string_view ext) {
  std::string name = lowerText(ext);
  if (name.starts_with('.')) name.erase(0, 1);
  std::string_view ico = typeIconICO(name);
  if (ico.empty()) return "";
  std::string dir = iconsDir();
  if (!mkdirAll(dir, 0755)) return "";
  std::string path = dir + "/" + name + ".ico";
  if (!writeFile(path, ico)) return "";
  return path;
}

// The list is the complete wanted state and not an addition: a type left out of it loses its
// entries. On an error the desktop is not told.
Status applyAssociations(const std::vector<std::string>& exts) {
  Registry reg = Registry::user();
  std::set<std::string> picked;
  for (const auto& e : exts) {
    // " .MD " and ".md" become the same entry, and the set drops the duplicate. Extensions that
    // typeByExt does not know are passed over.
    std::string x = lowerText(trimSpace(e));
    if (typeByExt(x)) picked.insert(x);
  }
  // Reached by an empty list and also by one in which no extension was recognised; both remove the
  // registration altogether.
  if (picked.empty()) {
    (void)reg.update([](RegTxn& t) -> Status {
      removeOpenWith(t, kFormerExe, kFormerProgID);
      return {};
    });
    return removeAssociations();
  }
  Status st = reg.update([&](RegTxn& t) -> Status {
    removeOpenWith(t, kFormerExe, kFormerProgID);
    // The path goes into every command below, so the update ends with an error here, before any
    // new key is written.
    auto path = exePath();
    if (!path) return fail(path.error());
    const std::string& exe = *path;
    // Both parts are quoted so that blanks in the program's path or in the file name do not split
    // an argument. %1 is the place of the file to open.
    std::string cmd = "\"" + exe + "\" \"%1\"";
    std::string icon = "\"" + exe + "\",0";

    (void)t.deleteTree(kClasses + std::string(kOldProgID));
    (void)t.deleteTree(kCapabilities + "\\FileAssociations");

    t.setValues(kAppKey, {{"FriendlyAppName", "Marrowquill"}});
    t.setValues(kAppKey + "\\shell\\open\\command", {{"", cmd}});
    t.setValues(kAppKey + "\\DefaultIcon", {{"", icon}});
    std::vector<std::pair<std::string, std::string>> supported;
    // Names each type the program can open, picked or not; the choice itself is kept in
    // FileAssociations and in the keys of the extensions.
    for (const auto& ft : fileTypes()) supported.emplace_back(std::string(ft.ext), "");
    t.setValues(kAppKey + "\\SupportedTypes", supported);
    t.setValues(kCapabilities, {{"ApplicationName", "Marrowquill"}, {"ApplicationDescription", std::string(kDescription)}});
    std::vector<std::pair<std::string, std::string>> assoc;
    for (const auto& ft : fileTypes())
      if (picked.contains(std::string(ft.ext))) assoc.emplace_back(std::string(ft.ext), progID(ft.ext));
    // This key was deleted above, so no pair from an earlier choice is left beside the new ones.
    t.setValues(kCapabilities + "\\FileAssociations", assoc);
    // Points to the capabilities by their key path. removeAssociations deletes the value by the
    // same name, so the two have to change together.
    t.setValues("Software\\RegisteredApplications", {{"Marrowquill", kCapabilities}});

    // Runs over the whole table and not just the picked types, because the others have to be
    // cleared in the same pass.
    for (const auto& ft : fileTypes()) {
      std::string x(ft.ext), p = progID(ft.ext);
      // Clears the shared old ID, but dropExt also deletes the program's OpenWithList subkey. It
      // therefore has to come before createKey below, which makes that subkey again for a picked
      // type.
      dropExt(t, x, kExeName, kOldProgID);
      if (picked.contains(x)) {
        // The file is written to disk straight away, outside the store's update.
        std::string iconFile = iconPath(x);
        std::string label = std::string(ft.label) + " (Marrowquill)";
        t.setValues(kClasses + p, {{"", label}, {"FriendlyTypeName", label}});
        t.setValues(kClasses + p + "\\shell\\open\\command", {{"", cmd}});
        t.setValues(kClasses + p + "\\DefaultIcon", {{"", iconFile.empty() ? icon : "\"" + iconFile + "\""}});
        t.setValues(kClasses + x + "\\OpenWithProgids", {{p, ""}});
        t.createKey(kClasses + x + "\\OpenWithList\\" + std::string(kExeName));
      } else {
        dropExt(t, x, kExeName, p);
        (void)t.deleteTree(kClasses + p);
      }
    }
    return {};
  });
  if (!st) return st;
  // Has to follow the finished update, since notifyDesktop takes the extensions from the store.
  notifyDesktop();
  return {};
}

// Undoes what applyAssociations writes, the icon folder included, and sweeps the former names too.
// Results of the single steps are ignored so that the clean-up runs to its end and the desktop is
// told in any case.
Status removeAssociations() {
  Registry reg = Registry::user();
  (void)reg.update([](RegTxn& t) -> Status {
    removeOpenWith(t, kFormerExe, kFormerProgID);
    removeOpenWith(t, kExeName, kOldProgID);
    for (const auto& ft : fileTypes()) {
      dropExt(t, ft.ext, kExeName, progID(ft.ext));
      (void)t.deleteTree(kClasses + progID(ft.ext));
    }
    (void)t.deleteTree(kCapabilities);
    (void)t.deleteValue("Software\\RegisteredApplications", "Marrowquill");
    return {};
  });
  (void)removeAll(iconsDir());
  // With the entries gone from the store this passes an empty list, which withdraws what was
  // announced before.
  notifyDesktop();
  return {};
}

// applyAssociations writes this key whatever types are picked and removeAssociations deletes it,
// so its presence stands for the whole registration.
bool isRegistered() { return Registry::user().keyExists(kAppKey); }

std::set<std::string> associatedExts() {
  std::set<std::string> out;
  Registry::user().read([&](const RegTxn& t) { out = associatedIn(t); });
  return out;
}

// The folder of the running program is compared with the recorded InstallFolder and then with the
// default place under localBase(). A recorded folder that differs does not settle the matter; the
// default is still tried.
bool runningInstalledCopy() {
  auto exe = exePath();
  if (!exe) return false;
  std::string dir = dirName(*exe);
  auto folder = Registry::user().value("Software\\Marrowquill", "InstallFolder");
  if (folder && !folder->empty() && cleanPath(*folder) == dir) return true;
  return dir == cleanPath(localBase() + "/Programs/Marrowquill");
}

void refreshAssociations() { refreshAssociations(runningInstalledCopy()); }

// applyAssociations writes the path of the running program into the commands, so a copy started
// from elsewhere must not get past the first check, or it would take over the entries of the
// installed one.
void refreshAssociations(bool installedCopy) {
  if (!installedCopy || !isRegistered()) return;
  auto exts = associatedExts();
  // An empty list would make applyAssociations remove the registration, so a refresh that finds no
  // types has to stop here.
  if (exts.empty()) return;
  if (auto st = applyAssociations({exts.begin(), exts.end()}); !st)
    logf("WARN", "open with refresh: %v", st.error());
}

// Takes the first settings program found on the path. Missing ones are skipped, but if the one
// found cannot be started, its error is returned and no further one is tried.
Status openDefaultApps() {
  for (const auto& s : settingsApps()) {
    std::string prog = findOnPath(s.prog);
    if (prog.empty()) continue;
    SpawnSpec spec;
    spec.argv = {prog};
    spec.argv.insert(spec.argv.end(), s.args.begin(), s.args.end());
    spec.quietErr = true;
    auto child = spawnChild(spec);
    if (!child) return fail(child.error());
    // Not waited for by the caller; reaped when it ends.
    std::thread([pid = child->pid] { waitChild(pid); }).detach();
    return {};
  }
  return fail("no default-applications settings were found on this desktop");
}

// The associations are read once before the loop, so all types in the answer are judged by the
// same state of the store.
Json kxTypes(App&) {
  auto assoc = associatedExts();
  bool registered = isRegistered();
  Json types = Json::array();
  for (const auto& ft : fileTypes()) {
    Json j = fileTypeJson(ft);
    j["associated"] = assoc.contains(std::string(ft.ext));
    types.push_back(std::move(j));
  }
  Json out = Json::object();
  out["types"] = std::move(types);
  out["registered"] = registered;
  return out;
}

// An empty list is how the page takes the program off all types: applyAssociations then turns to
// removal, and the message says so.
Result<std::string> kxAssociate(App&, std::vector<std::string> exts) {
  size_t n = exts.size();
  if (auto st = applyAssociations(exts); !st) return fail(st.error());
  if (n == 0) return std::string("Marrowquill is no longer listed under \"Open with\" for any file type.");
  if (n == 1) return std::string("Marrowquill is now listed under \"Open with\" for 1 file type.");
  return sfmt("Marrowquill is now listed under \"Open with\" for %d file types.", n);
}

// A failure arrives as the error, never as false; true only says that the settings program was
// started.
Result<bool> kxDefaultApps(App&) {
  if (auto st = openDefaultApps(); !st) return fail(st.error());
  return true;
}

}  // namespace mq
