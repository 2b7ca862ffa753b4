/*
 * Registers the program with the desktop by writing files below the user's data folder and then
 * running the desktop's own update tools. notifyAssociationChange drives it: it clears the old
 * icons, then either removes the entry and the MIME package or writes them anew from the list of
 * types. The path functions and the text builders are kept apart from the writing, so the same
 * names serve for writing and for removal. kIconPrefix ties the icon files to the icon names in
 * the package and marks which files may be deleted.
 */
#include "platform/desktop.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/file.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "base/xml.h"

namespace mq {
namespace {

constexpr int kIconSizes[] = {48, 256};
constexpr std::string_view kIconPrefix = "marrowquill-";

std::string iconDir(int size) {
  return localBase() + "/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/mimetypes";
}

// Deletes by name pattern rather than from a list of types, so icons of types that are no longer
// registered go too. Icons without the prefix are left alone.
void removeOurIcons() {
  std::error_code ec;
  for (int size : kIconSizes) {
    std::string dir = iconDir(size);
    // A missing folder sets ec and ends the loop at once. A failed removal does not end it, since
    // increment sets ec afresh before the condition is tested again.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(kIconPrefix) && name.ends_with(".png")) std::filesystem::remove(it->path(), ec);
    }
  }
}

void runUpdate(std::string_view tool, const std::string& dir) {
  std::string prog = findOnPath(tool);
  // A tool that is not installed, or a folder that does not exist, is passed over without a log
  // line.
  if (prog.empty() || !isDir(dir)) return;
  ProcSpec spec;
  spec.argv = {prog, dir};
  spec.captureOut = false;
  spec.timeout = std::chrono::seconds(20);
  auto r = runProcess(spec);
  // Only a nonzero exit status is logged; a run that gives no result is ignored, as the update is
  // a best effort.
  if (r && r->status != 0) logf("WARN", "%s: status %d: %s", tool, r->status, r->errTail);
}

void updateDatabase() {
  runUpdate("update-mime-database", localBase() + "/mime");
  runUpdate("update-desktop-database", localBase() + "/applications");
}

}  // namespace

std::string mimePackagePath() { return localBase() + "/mime/packages/marrowquill.xml"; }

// Merges the types by MIME name first and writes the XML afterwards, because several extensions
// can share one MIME type and it must appear once with all its patterns.
std::string mimePackage(const std::vector<DesktopType>& types) {
  struct Entry {
    std::string icon, parent, label;
    std::vector<std::string> globs;
  };
  std::vector<std::pair<std::string, Entry>> list;  // in the order met
  // Finds the entry or appends an empty one. The reference holds only until the next call, since
  // appending can move the vector's elements.
  auto entry = [&](const std::string& type) -> Entry& {
    for (auto& [t, e] : list)
      if (t == type) return e;
    return list.emplace_back(type, Entry{}).second;
  };
  for (const auto& t : types) {
    std::string ext = t.ext.starts_with('.') ? t.ext.substr(1) : t.ext;
    for (size_t i = 0; i < t.mimes.size(); i++) {
      Entry& e = entry(t.mimes[i]);
      if (e.icon.empty()) e.icon = std::string(kIconPrefix) + ext;
      // Pattern and parent go to the main type alone. For ".ogg" with audio/x-vorbis+ogg and
      // audio/ogg both get the icon, but "*.ogg" could only be added to the first.
      if (i > 0) continue;
      if (t.glob) e.globs.push_back("*." + ext);
      // The first type that names a parent decides, and its label is taken with it so the two
      // belong together.
      if (!t.parent.empty() && e.parent.empty()) e.parent = t.parent, e.label = t.label;
    }
  }
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  for (const auto& [type, e] : list) {
    x += "  <mime-type type=\"" + dxXE(type) + "\">\n";
    if (!e.parent.empty()) {
      x += "    <comment>" + dxXE(e.label) + "</comment>\n";
      x += "    <sub-class-of type=\"" + dxXE(e.parent) + "\"/>\n";
    }
    for (const auto& g : e.globs) x += "    <glob pattern=\"" + dxXE(g) + "\"/>\n";
    x += "    <icon name=\"" + dxXE(e.icon) + "\"/>\n";
    x += "  </mime-type>\n";
  }
  return x + "</mime-info>\n";
}

std::string desktopEntryPath() { return localBase() + "/applications/marrowquill.desktop"; }

std::string desktopIconPath(std::string_view ext, int size) {
  std::string e(ext);
  if (e.starts_with('.')) e.erase(0, 1);
  return iconDir(size) + "/" + std::string(kIconPrefix) + e + ".png";
}

// Quotes in two layers, whose order matters. "/opt/a$b" first becomes "/opt/a\$b" in quotes, then
// the backslash is doubled to give "/opt/a\\$b". The %F is added last so that its percent sign is
// not doubled.
std::string desktopExec(const std::string& exe) {
  // An argument with reserved characters is quoted, with " ` $ and \ escaped inside the quotes.
  bool plain = !exe.empty() && exe.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
  std::string arg;
  if (plain) {
    arg = exe;
  } else {
    arg = "\"";
    for (char c : exe) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += "\"";
  }
  // Then the rules of a string value: a backslash is doubled, a literal % written as %%.
  std::string out;
  for (char c : arg) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out + " %F";
}

Status notifyAssociationChange(const std::string& exe, const std::vector<DesktopType>& types) {
  std::string entry = desktopEntryPath();
  // Done in both cases, so a type that has left the list keeps no icon; those still wanted are
  // written again below.
  removeOurIcons();
  if (types.empty()) {
    (void)removeAll(entry);
    (void)removeAll(mimePackagePath());
    updateDatabase();
    return {};
  }
  std::vector<std::string> mimes;
  // Keeps the first occurrence of each name, so the order of the registered types carries over
  // into the entry.
  for (const auto& t : types)
    for (const auto& m : t.mimes)
      if (!m.empty() && std::find(mimes.begin(), mimes.end(), m) == mimes.end()) mimes.push_back(m);
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Marrowquill\n"
      "Comment=Opens Markdown, PDF, text, Word, images, fonts, audio and video in tabs; edits Markdown and text.\n"
      "Exec=" + desktopExec(exe) + "\n"
      "Terminal=false\n"
      "Categories=Office;Viewer;TextEditor;\n"
      "MimeType=" + join(mimes, ";") + (mimes.empty() ? "" : ";") + "\n";
  // These two steps are the ones whose failure is returned. The old icons are gone by then, and
  // the databases are not updated.
  if (auto st = mkdirAll(localBase() + "/applications"); !st) return st;
  if (auto st = atomicWrite(entry, text); !st) return st;
  // Without it the desktop shows its own pictures for the types; nothing else depends on it.
  if (mkdirAll(dirName(mimePackagePath()))) (void)atomicWrite(mimePackagePath(), mimePackage(types));
  for (const auto& t : types) {
    for (int size : kIconSizes) {
      const std::string& png = size == 48 ? t.png48 : t.png256;
      if (png.empty()) continue;
      // A missing icon only costs the desktop's own picture for the type.
      if (mkdirAll(iconDir(size))) (void)writeFile(desktopIconPath(t.ext, size), png);
    }
  }
  // Comes last because the tools build their databases from the files written above.
  updateDatabase();
  return {};
}

}  // namespace mq
