// Markdown text as the HTML-to-Markdown converter writes it: text escaped so that it reads back as
// the same characters, code spans, link destinations and titles.
#pragma once

#include <string>
#include <string_view>

#include "docmodel/html_tree.h"

namespace mq::mdtext {

// The width of the text in characters (code points).
size_t width(std::string_view s);
// Text as Markdown that reads back as the same characters (bare web addresses aside).
std::string escapePlain(std::string_view s);
// The length of the bare web address at s[i] that a GFM reader links as it stands, or 0.
size_t bareAddress(std::string_view s, size_t i, char first);
// Text as Markdown that reads back as the same characters, bare web addresses written raw; tail
// receives the address that ends the text (empty when none); before is the character before it.
std::string escapeText(std::string_view s, std::string* tail = nullptr, char before = ' ');
// A bare address as text that no reader links.
std::string unlinkedAddress(std::string_view addr);
// What would start a block at the beginning of a line, escaped.
std::string escapeLineStarts(const std::string& text);
// Runs of blanks as one space.
std::string collapse(std::string_view s);
// Spaces, tabs and line feeds off both ends.
std::string trimBlank(std::string_view s);
std::string codeSpan(std::string_view text);
std::string linkDest(std::string_view href);
// The element's title attribute as a link title (with its leading space), or "".
std::string linkTitle(const HtmlNode* n);

}  // namespace mq::mdtext
