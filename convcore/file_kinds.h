// The everyday file kinds and the readable archive kinds: source lists of the archive, checksum,
// base64 and hex converters.
#pragma once

#include <span>
#include <string_view>

namespace mq {

// 54 kinds that can be put into a ZIP or gzip file as they are, in registration order.
std::span<const std::string_view> commonFileExts();
// The other kinds the program reads: packed, compressed, encoded and hashed as they are too.
std::span<const std::string_view> moreFileExts();
// The 8 archive kinds the archive reader opens.
std::span<const std::string_view> archiveExts();

}  // namespace mq
