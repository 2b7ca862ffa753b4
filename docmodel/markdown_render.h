// Markdown to an HTML fragment for the viewer and the document converters.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct cmark_node;

namespace mq {

// The widest table the renderer takes: its table extension spends time growing with the square of a
// table's columns, so past this a table would hold the renderer for minutes.
inline constexpr size_t kMaxMarkdownColumns = 2048;

// GitHub extensions, footnotes, heading ids and raw HTML; relative src and href values become file
// URLs against baseDir (left alone when baseDir is empty); with links false, href values stay as
// written (a converted document that leaves this machine links to the user's files as the text
// did). Never fails: a text with a table wider than kMaxMarkdownColumns is rendered without tables,
// after a note that says so.
// A big text is parsed a piece of about pieceBytes at a time (the page is the same whatever the size).
inline constexpr size_t kMarkdownPieceBytes = size_t(256) << 10;
std::string renderMarkdown(std::string_view markdown, std::string_view baseDir, bool links = true,
                           size_t pieceBytes = kMarkdownPieceBytes);
// renderMarkdown of a text that can be rendered a piece of about pieceBytes at a time (at least
// twice that long, no link reference or footnote defined, no table too wide), its page handed to
// take a piece at a time in order, each piece the whole page's next part; take returns false to
// stop. False, with nothing handed, for any other text.
bool renderMarkdownPieces(std::string_view markdown, std::string_view baseDir, bool links, size_t pieceBytes,
                          const std::function<bool(std::string& page)>& take);
// The column count of the widest table in the text (a header row followed by a delimiter row of
// as many cells), found in one pass over the lines; 0 when there is none.
size_t markdownTableColumns(std::string_view markdown);
// "a table of 60000 columns is wider than the 2048 a Markdown table may have".
std::string markdownTooWide(size_t columns);
// Parses the text as the renderer parses it (the same extensions and options) and hands the
// document's tree to take, for readers of its structure (the tables of the data conversions); the
// tree goes when take returns. False, handing nothing, when a table is wider than
// kMaxMarkdownColumns or the parser could not start.
bool withMarkdownTree(std::string_view markdown, const std::function<void(cmark_node* doc)>& take);
// The text a reader sees in a node of that tree: text and code as they are, pictures their
// description, other tags nothing; with lineBreaks, each line break and <br> tag a line feed (a
// table cell's lines), else a line break a space (a heading's one line).
std::string markdownNodeText(cmark_node* node, bool lineBreaks);

}  // namespace mq
