// Handing links, files and folders to the desktop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace mq {

// The program that opens a target: $MARROWQUILL_OPENER when set (tests record with it), else xdg-open.
std::string openerProgram();
// Starts the opener with the target as its one argument, in a session of its own, and waits at most
// `wait` for its exit status (the UI loop keeps running meanwhile): an opener that fails within it
// gives an error in the program's words ("could not open <target>: …"), its own words going to the
// log; one still running is taken as started, and a later failure of it is logged.
Status openWithDesktop(const std::string& target, std::chrono::milliseconds wait = std::chrono::seconds(3));
// Asks the file manager to show the item selected (org.freedesktop.FileManager1.ShowItems over the
// session bus); false when no file manager answered.
bool showInFileManager(const std::string& path);
// Any method of the file manager's D-Bus interface that takes a list of items (ShowItemProperties…).
bool fileManagerCall(const char* method, const std::vector<std::string>& paths);

// The XDG user folders (user-dirs.dirs), "" when not set.
std::string userPicturesDir();
std::string userVideosDir();
std::string userDocumentsDir();

}  // namespace mq
