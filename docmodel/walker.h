// The HTML walker: an HTML page or fragment into the document model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docmodel/doc.h"
#include "docmodel/html_tree.h"

namespace mq {

// The least size of a piece when a large page is parsed a piece at a time (parseHtmlPieces).
inline constexpr size_t kHtmlPieceBytes = size_t(256) << 10;

// Relative picture paths resolve against baseDir (none are loaded when it is empty). Never fails.
// A page of at least twice pieceBytes is parsed a piece at a time.
dxDoc dxParseHTML(std::string_view html, std::string_view baseDir, size_t pieceBytes = kHtmlPieceBytes);
// The same over a tree parsed already.
dxDoc dxWalkTree(const HtmlTree& tree, std::string_view baseDir);

// Elements after which neither the walker nor the Markdown converter joins what follows to what
// came before: where a large page may be cut into pieces (parseHtmlPieces).
bool dxBlockEnds(std::string_view tag);

}  // namespace mq
