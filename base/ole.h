// OLE compound files (the container of the older Office formats, and of Office Open XML packages
// locked by a password): the names of the streams their directory holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mq {

inline constexpr std::string_view kOleSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// The names of the entries in the compound file's directory, in directory order; nullopt when the
// file is not a compound file or its directory cannot be followed. At most a few thousand entries
// are read, however large the file says its directory is.
std::optional<std::vector<std::string>> oleEntryNames(const std::string& path);

// Up to max bytes from the start of the stream of that name (stream names are compared without
// regard to ASCII case); nullopt when the file is no compound file or has no such stream.
std::optional<std::string> oleStreamHead(const std::string& path, std::string_view name, size_t max);

// Whether the file is an Office Open XML package (docx, xlsx, pptx) locked by a password: a
// compound file holding the encrypted package and how it was encrypted.
bool oleEncryptedPackage(const std::string& path);

// Whether a compound file is locked by a password: such a package, or a Word, Excel or PowerPoint
// file of the older formats whose own records say its content is encrypted.
bool oleLocked(const std::string& path);

// "this .docx is protected by a password" for such a file given as ext, else nullopt.
std::optional<std::string> oleLockedMessage(const std::string& path, std::string_view ext);

}  // namespace mq
