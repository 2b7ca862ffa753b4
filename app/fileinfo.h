// What the page receives for one file, and the loader that fills it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct KV {
  std::string k, v;
};

struct FileInfo {
  std::string path, name, dir, kind;
  int64_t size = 0;
  std::string mod, url;
  bool editable = false;
  bool notUtf8 = false;  // read as text, but not valid UTF-8: shown read-only
  std::string content, html, text;
  std::vector<KV> exif;
  std::vector<double> gps;  // empty or latitude, longitude
};

// Lower-case keys; content, html, text, exif and gps left out when empty, notUtf8 when false.
Json fileInfoJson(const FileInfo& f);

inline constexpr int64_t kMaxTextBytes = 8 << 20;
// The uncompressed main part of a Word document is read only up to this size.
inline constexpr int64_t kMaxDocxPart = 64 << 20;

// The modification time in UTC, RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
std::string modString(const struct stat& st);
std::string modString(int64_t sec, int64_t nsec);

// The record of an absolute, cleaned path. Text kinds up to 8 MiB are read (and Markdown rendered);
// text that is not valid UTF-8 is sent but marked not editable, so a save cannot replace its bytes.
Result<FileInfo> loadFile(const std::string& path);

// The plain text of a Word document.
Result<std::string> docxText(const std::string& path);
// The same from the XML of its main part.
std::string docxXmlText(std::string_view xml);

}  // namespace mq
