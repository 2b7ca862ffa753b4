/*
 * Keeps three fixed lists of format names and hands them out as spans over static arrays, so
 * callers own nothing and the views stay valid for the whole run.
 */
#include "convcore/file_kinds.h"

namespace mq {

namespace {

constexpr std::string_view kCommon[] = {
    "txt", "md",  "json", "csv",  "tsv",  "html", "xml",  "yaml", "ini",  "sql",  "js",   "css",  "svg",  "rtf",
    "srt", "vtt", "pdf",  "doc",  "docx", "xls",  "xlsx", "ppt",  "pptx", "odt",  "ods",  "odp",  "epub", "png",
    "jpg", "gif", "bmp",  "webp", "tiff", "ico",  "heic", "mp3",  "wav",  "flac", "ogg",  "m4a",  "aac",  "mp4",
    "mkv", "avi", "mov",  "webm", "ttf",  "otf",  "woff", "woff2", "bin", "dat",  "vcf",  "ics",
};
// Adding or removing a kind stops the build until this count is changed as well.
static_assert(std::size(kCommon) == 54);

constexpr std::string_view kMore[] = {
    "3gp", "ac3", "aiff", "amr", "flv", "m4v", "mka",  "mpg", "opus", "ts",  "wma", "wmv", "ai",  "arw", "avif",
    "cr2", "cr3", "dds",  "dng", "emf", "eps", "exr",  "hdr", "j2k",  "jp2", "jpf", "jxl", "nef", "orf", "pbm",
    "pcx", "pgm", "pnm",  "ppm", "psb", "psd", "qoi",  "raf", "raw",  "rw2", "tga", "wmf", "xcf", "ass", "lrc",
    "m3u", "m3u8", "pls", "sbv", "sub", "ttml", "xspf", "ndjson", "toml", "b64", "wps",
};

// Each name needs a row in the archive reader's kKinds, since walkArchive refuses other kinds;
// "tar.gz" is the form fileExt returns for .tgz too.
constexpr std::string_view kArchives[] = {"zip", "tar", "tar.gz", "gz", "bz2", "xz", "7z", "rar"};

}  // namespace

std::span<const std::string_view> commonFileExts() { return kCommon; }
std::span<const std::string_view> moreFileExts() { return kMore; }
std::span<const std::string_view> archiveExts() { return kArchives; }

}  // namespace mq
