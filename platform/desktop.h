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
};

// The MIME type the desktop gives files with this extension; "" when it knows none.
std::string mimeTypeOf(std::string_view ext);

// "$XDG_DATA_HOME/applications/marrowquill.desktop"
std::string desktopEntryPath();
// "$XDG_DATA_HOME/icons/hicolor/<size>x<size>/mimetypes/marrowquill-<ext>.png"
std::string desktopIconPath(std::string_view ext, int size);

// The association-change notice. With types: writes the desktop entry (opening exe with the files)
// listing their MIME types and the icons; without: removes the entry and every icon of ours. Then
// runs update-desktop-database when it is installed. Only the entry's write can fail.
Status notifyAssociationChange(const std::string& exe, const std::vector<DesktopType>& types);

// The Exec= value that starts exe with the files, quoted by the desktop entry rules.
std::string desktopExec(const std::string& exe);

}  // namespace mq
