#include "convert/core/file_kinds.h"

namespace mq {

namespace {

const std::string kArchiveExts[] = {"zip", "tar", "tar.gz", "gz", "bz2", "xz", "7z", "rar"};

const std::string kCommonFileExts[] = {
    "txt",  "md",   "json", "csv",  "tsv",  "html", "xml",  "yaml", "ini", "sql",  "js",
    "css",  "svg",  "rtf",  "srt",  "vtt",  "pdf",  "doc",  "docx", "xls", "xlsx", "ppt",
    "pptx", "odt",  "ods",  "odp",  "epub", "png",  "jpg",  "gif",  "bmp", "webp", "tiff",
    "ico",  "heic", "mp3",  "wav",  "flac", "ogg",  "m4a",  "aac",  "mp4", "mkv",  "avi",
    "mov",  "webm", "ttf",  "otf",  "woff", "woff2", "bin", "dat",  "vcf", "ics",
};

}  // namespace

std::span<const std::string> archiveExts() { return kArchiveExts; }
std::span<const std::string> commonFileExts() { return kCommonFileExts; }

}  // namespace mq
