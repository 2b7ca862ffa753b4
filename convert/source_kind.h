// Before a file goes to an outside engine (LibreOffice, ImageMagick): is it of the kind its name
// says? Such engines take whatever they can make of a file, so a junk .docx would come back as text
// holding its bytes; here it is refused in the words of the program's own readers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

// Checks the file at path against the kind named by ext (a conversion extension such as "docx" or
// "psd"): office packages open as ZIP packages with their main part, the older office files are OLE
// compound files, RTF begins as RTF, pictures carry their format's signature. Kinds without a
// signature (csv, tga, raw) pass.
Status checkSourceKind(const std::string& path, std::string_view ext);

// The picture format whose signature the bytes begin with (at least the first 512 of them), by
// the same table; "" for none.
std::string_view pictureBySignature(std::string_view head);

}  // namespace mq
