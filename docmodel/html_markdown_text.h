// The text pieces of our HTML-to-Markdown converter: text escaped so that it reads back as the same
// characters, code spans, link destinations and titles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "docmodel/html_tree.h"

namespace mq {

// Characters, counting each UTF-8 sequence once (the padding of table cells).
size_t mdWidth(std::string_view s);
// Text as Markdown that reads back as the same characters (bare web addresses aside).
std::string mdEscapePlain(std::string_view s);
// Text as Markdown that reads back as the same characters. A bare web address is read raw by the
// GFM reader (as a link), so it is written raw. tail, when given, receives the address that ends
// the text (empty when none); before is the character written before the text.
std::string mdEscapeText(std::string_view s, std::string* tail = nullptr, char before = ' ');
// A bare address as text that no reader links (its ":" or first "w" as a reference), for when
// something other than a space follows it: the reader would take that into the address.
std::string mdUnlinkedAddress(std::string_view addr);
// Escapes what would start a block at the beginning of a line.
std::string mdEscapeLineStarts(const std::string& text);
// Runs of white space as one space.
std::string mdCollapse(std::string_view s);
// Spaces, tabs and line feeds trimmed from both ends.
std::string mdTrimBlank(std::string_view s);
// A code span whose fence no backtick run of the text matches.
std::string mdCodeSpan(std::string_view text);
// A link destination that reads back as href.
std::string mdLinkDest(std::string_view href);
// The element's title attribute as a link title (" \"...\""), or nothing.
std::string mdLinkTitle(const HtmlNode* n);

}  // namespace mq
