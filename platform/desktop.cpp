#include "platform/desktop.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/file.h"
#include "base/folders.h"
#include "base/proc.h"
#include "base/str.h"

namespace mq {
namespace {

constexpr int kIconSizes[] = {48, 256};
constexpr std::string_view kIconPrefix = "marrowquill-";

std::string iconDir(int size) {
  return localBase() + "/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/mimetypes";
}

void removeOurIcons() {
  std::error_code ec;
  for (int size : kIconSizes) {
    std::string dir = iconDir(size);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(kIconPrefix) && name.ends_with(".png")) std::filesystem::remove(it->path(), ec);
    }
  }
}

void updateDatabase() {
  std::string prog = findOnPath("update-desktop-database");
  if (prog.empty()) return;
  ProcSpec spec;
  spec.argv = {prog, localBase() + "/applications"};
  spec.captureOut = false;
  spec.timeout = std::chrono::seconds(20);
  (void)runProcess(spec);
}

}  // namespace

std::string mimeTypeOf(std::string_view ext) {
  std::string name = "file" + std::string(ext);
  gboolean uncertain = FALSE;
  gchar* ct = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  if (!ct) return "";
  std::string out;
  if (!g_content_type_is_unknown(ct)) {
    if (gchar* mime = g_content_type_get_mime_type(ct)) {
      out = mime;
      g_free(mime);
    }
  }
  g_free(ct);
  if (out == "application/octet-stream") out.clear();
  return out;
}

std::string desktopEntryPath() { return localBase() + "/applications/marrowquill.desktop"; }

std::string desktopIconPath(std::string_view ext, int size) {
  std::string e(ext);
  if (e.starts_with('.')) e.erase(0, 1);
  return iconDir(size) + "/" + std::string(kIconPrefix) + e + ".png";
}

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
  removeOurIcons();
  if (types.empty()) {
    (void)removeAll(entry);
    updateDatabase();
    return {};
  }
  std::vector<std::string> mimes;
  for (const auto& t : types) {
    std::string m = mimeTypeOf(t.ext);
    if (m.empty() || std::find(mimes.begin(), mimes.end(), m) != mimes.end()) continue;
    mimes.push_back(m);
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Marrowquill\n"
      "Comment=Opens Markdown, PDF, text, Word, images, fonts, audio and video in tabs; edits Markdown and text.\n"
      "Exec=" + desktopExec(exe) + "\n"
      "Terminal=false\n"
      "Categories=Office;Viewer;TextEditor;\n"
      "MimeType=" + join(mimes, ";") + (mimes.empty() ? "" : ";") + "\n";
  if (auto st = mkdirAll(localBase() + "/applications"); !st) return st;
  if (auto st = atomicWrite(entry, text); !st) return st;
  for (const auto& t : types) {
    for (int size : kIconSizes) {
      const std::string& png = size == 48 ? t.png48 : t.png256;
      if (png.empty()) continue;
      // A missing icon only costs the desktop's own picture for the type.
      if (mkdirAll(iconDir(size))) (void)writeFile(desktopIconPath(t.ext, size), png);
    }
  }
  updateDatabase();
  return {};
}

}  // namespace mq
