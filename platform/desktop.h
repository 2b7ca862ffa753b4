// Tells the Linux desktop which file types the program opens: its desktop entry with the MIME types
// of the registered extensions, the type icons in the user's icon theme, and the desktop database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

struct DesktopType {
  std::string ext;  // with its dot, lower case
  std::string png48, png256;  // the type icon's images; empty when there is none
  // The MIME types a desktop gives files of this kind with this extension, the main one first.
  std::vector<std::string> mimes{};
  // The desktop's own database does not give the extension the main type: our MIME package adds
  // the file name pattern, and, with a parent, declares the type itself (a kind of parent, label).
  bool glob = false;
  std::string parent{}, label{};
};

// "$XDG_DATA_HOME/mime/packages/marrowquill.xml": the program's MIME package, naming our type icon
// ("marrowquill-<ext>") for each registered type.
std::string mimePackagePath();
// The package's text for these types (each type once, its icon from the first type that has it).
std::string mimePackage(const std::vector<DesktopType>& types);

// "$XDG_DATA_HOME/applications/marrowquill.desktop"
std::string desktopEntryPath();
// "$XDG_DATA_HOME/icons/hicolor/<size>x<size>/mimetypes/marrowquill-<ext>.png"
std::string desktopIconPath(std::string_view ext, int size);

// The association-change notice. With types: writes the desktop entry (opening exe with the files)
// listing their MIME types, the icons and the MIME package; without: removes the entry, the package
// and every icon of ours. Then runs update-mime-database and update-desktop-database when they are
// installed. Only the entry's write can fail.
Status notifyAssociationChange(const std::string& exe, const std::vector<DesktopType>& types);

// The Exec= value that starts exe with the files, quoted by the desktop entry rules.
std::string desktopExec(const std::string& exe);

}  // namespace mq
