/*
 * Keeps two fixed extension tables in static storage and returns read-only spans over them, valid
 * for the whole run.
 */
#include "convert/core/file_kinds.h"

namespace mq {

namespace {

constexpr std::string_view kCommon[] = {
    "txt", "md",  "json", "csv",  "tsv",  "html", "xml",  "yaml", "ini",  "sql",  "js",   "css",  "svg",  "rtf",
    "srt", "vtt", "pdf",  "doc",  "docx", "xls",  "xlsx", "ppt",  "pptx", "odt",  "ods",  "odp",  "epub", "png",
    "jpg", "gif", "bmp",  "webp", "tiff", "ico",  "heic", "mp3",  "wav",  "flac", "ogg",  "m4a",  "aac",  "mp4",
    "mkv", "avi", "mov",  "webm", "ttf",  "otf",  "woff", "woff2", "bin", "dat",  "vcf",  "ics",
};
// Adding or removing an entry stops the build until this count matches; the test also pins epub at
// index 26.
static_assert(std::size(kCommon) == 54);

// The test expects tar.gz at index 2.
constexpr std::string_view kArchives[] = {"zip", "tar", "tar.gz", "gz", "bz2", "xz", "7z", "rar"};

}  // namespace

std::span<const std::string_view> commonFileExts() { return kCommon; }
std::span<const std::string_view> archiveExts() { return kArchives; }

}  // namespace mq
