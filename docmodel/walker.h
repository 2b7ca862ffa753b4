// The HTML walker: an HTML page or fragment into the document model.
#pragma once

#include <memory>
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

// One page's walk given a piece at a time, each piece markup that closes all it opens (as the
// Markdown renderer's pieces are). The walk's numbering runs on across pieces, so the blocks of all
// pieces are those the whole page gives; each piece's go to doc(), which may be emptied between
// pieces (its anchors then count from the piece's first block). Notes' marks are not settled, as
// they are against a whole page: a page with notes is walked whole (dxParseHTML).
class dxPieceWalk {
 public:
  explicit dxPieceWalk(std::string_view baseDir);
  ~dxPieceWalk();
  dxPieceWalk(const dxPieceWalk&) = delete;
  dxPieceWalk& operator=(const dxPieceWalk&) = delete;
  void walk(std::string_view html);
  // Names met after the last block: the whole page gives them its last block.
  bool pendingNames() const;
  dxDoc& doc() { return doc_; }

 private:
  struct State;
  dxDoc doc_;
  std::unique_ptr<State> st_;
};

// Elements after which neither the walker nor the Markdown converter joins what follows to what
// came before: where a large page may be cut into pieces (parseHtmlPieces).
bool dxBlockEnds(std::string_view tag);

// How every reader of a page takes an element the walker's table names: left out with all it
// holds, a block of its own (its text cut from what is around it), or anything else (inline
// content, or an element with a meaning of its own: lists, headings, tables ...).
enum class dxHtmlRole { Other, Skip, Block };
dxHtmlRole dxElementRole(std::string_view tag);

}  // namespace mq
