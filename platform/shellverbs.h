// What the desktop offers for files: the applications for their type, launching one with the files
// (GIO, argument lists, never a shell), the Open with chooser, the properties of items and the
// desktop's menu for a selection.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace mq {

// The content type of a file ("application/octet-stream" when unknown); folders give "inode/directory".
std::string contentTypeOf(const std::string& path);

struct DesktopApp {
  std::string id;    // desktop file id ("org.gnome.gedit.desktop")
  std::string name;  // the name it shows
};
// The applications for the type: recommended ones, or all that declare it.
std::vector<DesktopApp> appsForType(const std::string& type, bool all);

// Starts the application of that desktop file id, or of a .desktop file by path, with the files.
Status launchApp(const std::string& idOrFile, const std::vector<std::string>& paths);

// The desktop's menu for the items at the pointer: "Open with <application>" for the first item's
// type (Shift held: every application for it), "Open with another application…", "Properties".
// True when an entry was chosen and carried out; false when dismissed.
Result<bool> desktopMenu(const std::vector<std::string>& paths);
// The application chooser for one file, with a check to make the choice the type's default; the
// file opens with the chosen application. Cancelling is not an error.
Status openWithChooser(const std::string& path);
// The file manager's properties window, else a small box of our own.
Status showProperties(const std::vector<std::string>& paths);

}  // namespace mq
