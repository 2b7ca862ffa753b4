// A parsed HTML5 page as a small tree of our own, shared by every HTML reader (the walker, the
// Markdown writer, the EPUB reader, the HTML tables of the data converters).
//
// Parsing uses the HTML5 algorithm, so markup errors are repaired the way browsers repair them.
// Untrusted input cannot make the tree deep: elements nested deeper than kMaxHtmlDepth are placed
// beside each other at that depth (as browsers do), so every walker may recurse on it safely.
// Nodes live in the tree's own storage; destroying a tree never recurses.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mq {

inline constexpr int kMaxHtmlDepth = 512;

struct HtmlAttr {
  std::string name;   // lower case
  std::string value;  // character references decoded
};

struct HtmlNode {
  enum Type { Document, Element, Text, Comment, Doctype };
  Type type = Element;
  std::string name;  // element: tag name in lower case; doctype: its name
  std::string text;  // text and comment content (references decoded)
  std::vector<HtmlAttr> attrs;
  HtmlNode* parent = nullptr;
  std::vector<HtmlNode*> children;

  bool isElement(std::string_view tag) const { return type == Element && name == tag; }
  // The first attribute of that name, or nullptr.
  const std::string* attr(std::string_view attrName) const;
  // The attribute's value, or "" when absent.
  std::string attrOr(std::string_view attrName) const;
};

class HtmlTree {
 public:
  HtmlTree();
  HtmlTree(HtmlTree&&) = default;
  HtmlTree& operator=(HtmlTree&&) = default;
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;

  HtmlNode* root() { return root_; }
  const HtmlNode* root() const { return root_; }
  // A new node owned by this tree, not yet linked anywhere.
  HtmlNode* make(HtmlNode::Type type, std::string name = "");
  // Links child as the last child of parent (child must be unlinked).
  void append(HtmlNode* parent, HtmlNode* child);
  // Unlinks node from its parent; it and its subtree stay allocated until the tree goes.
  void detach(HtmlNode* node);

 private:
  std::deque<HtmlNode> nodes_;
  HtmlNode* root_;
};

// Parses a whole page or a fragment (the parser adds html, head and body as browsers do).
HtmlTree parseHtml(std::string_view html);

// Parses a large page a piece at a time, so that no tree of the whole page is ever held, and hands
// each piece's text and tree to take, in order (take may stop it by giving false; the result says
// whether it ran to the end). The parser itself says where to cut: only after an element of the
// body's top level that cutAfter takes and that its own end tag closed, and only where it has left
// nothing open behind (no formatting to carry on, no form), so that each tree holds what the tree
// of the whole page holds there, and the next piece is parsed as the whole page goes on. A page
// under twice atLeast, or with no such place, comes as the one tree parseHtml gives.
bool parseHtmlPieces(std::string_view html, size_t atLeast, bool (*cutAfter)(std::string_view tag),
                     const std::function<bool(std::string_view piece, HtmlTree& tree)>& take);

// Every element with one of these names removed with all its content, at any depth.
void removeElements(HtmlTree& tree, const std::vector<std::string_view>& names);
// The non-content elements: noscript, script, iframe, head, style, svg, template.
void dxStripNodes(HtmlTree& tree);
// The text of a text node, or of every text node below, in document order.
std::string dxNodeText(const HtmlNode* node);

// The element named, in document order: the first one found, or nullptr.
const HtmlNode* findElement(const HtmlNode* from, std::string_view tag);

}  // namespace mq
