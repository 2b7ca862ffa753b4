// Before a file goes to an outside engine (LibreOffice, ImageMagick): is it of the kind its name
// says? Such engines take whatever they can make of a file, so a junk .docx would come back as text
// holding its bytes; here it is refused in the words of the program's own readers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

// Checks the file at path against the kind named by ext (a conversion extension such as "docx" or
// "psd"): office packages open as ZIP packages with their main part, RTF begins as RTF, pictures
// carry their format's signature. The older office files pass unless empty, locked by a password or
// a ZIP file of no office kind: besides compound files their programs save web pages, XML, RTF and
// packages under their names, which LibreOffice reads.
// Kinds without a signature (csv, tga, raw) pass.
Status checkSourceKind(const std::string& path, std::string_view ext);

// The format a file of that kind is by its bytes, as LibreOffice will read it: for a .doc, .xls,
// .ppt or .wps that is RTF or an office package, "rtf" or the package's format ("docx", "ods"…);
// otherwise ext itself (compound files, web pages, XML and what else LibreOffice may know).
std::string officeContentFormat(const std::string& path, std::string_view ext);

// The picture format whose signature the bytes begin with (at least the first 512 of them), by
// the same table; "" for none.
std::string_view pictureBySignature(std::string_view head);
// Likewise for the sounds, films and fonts a document may carry ("ttf", "mp3", "mkv"…).
std::string_view mediaBySignature(std::string_view head);

}  // namespace mq
