// Handing links, files and folders to the desktop.
#pragma once

#include <string>

#include "base/error.h"

namespace mq {

// The program that opens a target: $MARROWQUILL_OPENER when set (tests record with it), else xdg-open.
std::string openerProgram();
// Starts the opener with the target as its one argument, detached; does not wait for it.
Status openWithDesktop(const std::string& target);
// Asks the file manager to show the item selected (org.freedesktop.FileManager1.ShowItems over the
// session bus); false when no file manager answered.
bool showInFileManager(const std::string& path);

// The XDG user folders (user-dirs.dirs), "" when not set.
std::string userPicturesDir();
std::string userVideosDir();

}  // namespace mq
