// The archive kinds the archive converters read, and the everyday file kinds that go into a ZIP or
// gzip file as they are. Other registrations take these lists as their source lists too.
#pragma once

#include <span>
#include <string>

namespace mq {

// zip, tar, tar.gz, gz, bz2, xz, 7z, rar: in this order.
std::span<const std::string> archiveExts();
// The 54 everyday kinds, txt first, ics last.
std::span<const std::string> commonFileExts();

}  // namespace mq
