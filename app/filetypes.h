// The file-type table: which files the viewer understands and how.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace mq {

struct FileType {
  std::string_view ext;       // with its dot, lower case
  std::string_view kind;      // md, pdf, docx, html, text, image, font, audio, video
  std::string_view label;
  std::string_view category;  // the settings page's group
  std::string_view lang;      // the page highlighter's language, "" when none
};

// The 93 rows in their fixed order.
std::span<const FileType> fileTypes();
// The row of an extension (with its dot, lower case); nullptr when it is not in the table.
const FileType* typeByExt(std::string_view ext);
// The record of a row with lower-case keys; "lang" left out when empty.
Json fileTypeJson(const FileType& t);

// The last extension of a path with its dot, Unicode lower-cased; "" when the last element has none.
std::string extOf(std::string_view path);
// The kind of the path's extension, or "other".
std::string kindOf(std::string_view path);
bool canShow(std::string_view name);
// "*" + extension for every row whose kind is among kinds, in table order.
std::vector<std::string> patterns(const std::vector<std::string>& kinds);
// md, text and html: the kinds that are read as text and can be edited.
bool isTextKind(std::string_view kind);

// The open dialog's filters, matched without regard to case, in their order.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};
std::vector<FileFilter> openFilters();
// The save dialog's filters.
std::vector<FileFilter> saveFilters();

// Unicode lower-casing, code point by code point; bytes that are not UTF-8 are kept as they are.
// When map is given, map[i] is the byte offset in s where the code point of output byte i starts,
// and map[out.size()] is s.size().
std::string lowerText(std::string_view s, std::vector<size_t>* map = nullptr);

}  // namespace mq
