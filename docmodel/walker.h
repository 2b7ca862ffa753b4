// The HTML walker: an HTML page or fragment into the document model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docmodel/doc.h"
#include "docmodel/html_tree.h"

namespace mq {

// The least size of a piece when a large page is parsed a piece at a time.
inline constexpr size_t kHtmlPieceBytes = size_t(256) << 10;

// Relative picture paths resolve against baseDir (none are loaded when it is empty). Never fails.
dxDoc dxParseHTML(std::string_view html, std::string_view baseDir);
// The same over a tree parsed already.
dxDoc dxWalkTree(const HtmlTree& tree, std::string_view baseDir);

// Markup whose every tag is closed where it opens (as the Markdown renderer writes it when the
// source holds no markup of its own) cut after top-level elements into pieces of at least atLeast
// bytes; the whole as one piece when a tag is left open or closed twice.
std::vector<std::string_view> dxTopLevelPieces(std::string_view html, size_t atLeast);
// Any page cut at the body's top level, after block elements, into pieces of at least atLeast
// bytes that the HTML5 parser builds as it builds them within the whole: cut only where every tag
// opened before has been closed in order (void elements aside) and nothing is left open; the
// whole as one piece wherever that cannot be told (tags left open or closed out of order, foreign
// content, a title in the body, frames).
std::vector<std::string_view> dxHTMLPieces(std::string_view html, size_t atLeast);
// dxParseHTML of the pieces' concatenation, parsing one piece at a time. The pieces must stand
// alone: each top-level element whole, nothing left open for the next.
dxDoc dxParseHTMLPieces(const std::vector<std::string_view>& pieces, std::string_view baseDir);

}  // namespace mq
