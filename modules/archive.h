/* The archive module: the libarchive functions this program uses, as a table loaded on first use.
   Its types and constants come from libarchive's headers; nothing here links against it. */
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/module.h"

#define MQ_ARCHIVE_MODULE_VERSION 1

#define MQ_ARCHIVE_FUNCTIONS(X)                                                                               \
  X(error_string) X(filter_bytes) X(filter_code) X(filter_count) X(read_new) X(read_free)                    \
  X(read_open_filename) X(read_next_header) X(read_data) X(read_data_block) X(read_support_filter_all)      \
  X(read_support_filter_bzip2) X(read_support_filter_gzip) X(read_support_filter_xz)                        \
  X(read_support_format_7zip) X(read_support_format_all) X(read_support_format_empty)                       \
  X(read_support_format_rar) X(read_support_format_rar5) X(read_support_format_raw)                         \
  X(read_support_format_tar) X(read_support_format_zip) X(read_support_format_zip_seekable) X(write_new)     \
  X(write_free) X(write_close) X(write_set_format_pax_restricted) X(write_add_filter_gzip) X(write_open_fd)  \
  X(write_header) X(write_data) X(write_finish_entry) X(entry_new) X(entry_free) X(entry_filetype)          \
  X(entry_hardlink) X(entry_symlink) X(entry_is_encrypted) X(entry_mtime) X(entry_mtime_is_set)             \
  X(entry_mtime_nsec) X(entry_pathname) X(entry_pathname_utf8) X(entry_perm) X(entry_size)                  \
  X(entry_size_is_set) X(entry_set_filetype) X(entry_set_mtime) X(entry_set_pathname_utf8)                  \
  X(entry_set_perm) X(entry_set_size)

extern "C" {
/* Each field is libarchive's archive_<name>. */
struct mqArchiveModule {
  mqModuleHead head;
#define MQ_ARCHIVE_FIELD(name) decltype(&::archive_##name) name;
  MQ_ARCHIVE_FUNCTIONS(MQ_ARCHIVE_FIELD)
#undef MQ_ARCHIVE_FIELD
};
}

namespace mq {
inline Result<const mqArchiveModule*> archiveModule() {
  static const Result<const mqArchiveModule*> t =
      moduleTable<mqArchiveModule>("archive.so", "the archive module", MQ_ARCHIVE_MODULE_VERSION);
  return t;
}
// The table, once archiveModule() has answered with it.
inline const mqArchiveModule& archiveLib() { return **archiveModule(); }
}  // namespace mq
