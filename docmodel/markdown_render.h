// Markdown to an HTML fragment for the viewer and the document converters.
#pragma once

#include <cstddef>
#include <cstdint>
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
// did). Never fails: a text whose tables markdownTablesRefused refuses is rendered without tables,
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
// The table extension pads every row of a table to its header's width, so a narrow row under a
// wide header costs as much as a full one: a table may hold as many cells as its text has bytes (a
// row that writes each of its cells holds no more), and never fewer than this.
inline constexpr uint64_t kMarkdownCellsFloor = uint64_t(1) << 18;
// What a text's tables cost the renderer, found in one pass over its lines before it is parsed:
// the columns of the widest (a header row followed by a delimiter row of as many cells, whatever
// container marks stand before them), and the cells of all of them, each row up to the next blank
// line padded to its table's width. Where the lines alone cannot tell, both are counted high.
struct markdownTables {
  size_t widest = 0;
  uint64_t cells = 0;
};
markdownTables markdownTableCost(std::string_view markdown);
uint64_t markdownCellLimit(size_t bytes);
// Why the renderer's tables may not read the text (a table wider than kMaxMarkdownColumns, or
// tables of more cells than markdownCellLimit), in words for the user; "" when they may.
std::string markdownTablesRefused(std::string_view markdown);
// markdownTableCost's widest.
size_t markdownTableColumns(std::string_view markdown);
// "a table of 60000 columns is wider than the 2048 a Markdown table may have".
std::string markdownTooWide(size_t columns);
// Parses the text as the renderer parses it (the same extensions and options) and hands the
// document's tree to take, for readers of its structure (the tables of the data conversions); the
// tree goes when take returns. False, handing nothing, when markdownTablesRefused refuses its tables
// or the parser could not start.
bool withMarkdownTree(std::string_view markdown, const std::function<void(cmark_node* doc)>& take);
// The text a reader sees in a node of that tree: text and code as they are, pictures their
// description, other tags nothing; with lineBreaks, each line break and <br> tag a line feed (a
// table cell's lines), else a line break a space (a heading's one line).
std::string markdownNodeText(cmark_node* node, bool lineBreaks);

}  // namespace mq
