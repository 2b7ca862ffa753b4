// The lenient XML reader, only where a damaged document is still to be shown or read as far as it
// goes: the document readers' packages (Word, OpenDocument, PowerPoint, EPUB) and TTML subtitles;
// the tree those readers walk; and the escaping every XML writer uses. What must be exact (a guard
// of an engine, the XML data conversions, workbook parts) reads through base/xml_strict.h (expat),
// never through this one.
//
// Never reads a DTD: a document type declaration is skipped as a whole (its internal subset with
// it, whatever its declarations, comments and processing instructions hold), only the five predefined
// entities and character references are expanded, and any other entity reference stays as written.
// Untrusted input cannot make the tree deep or the walk recurse: see kMaxXmlDepth.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mq {

// ---- Tokens ----

struct XmlAttr {
  std::string name;   // as written, prefix included ("r:id", "xmlns:w")
  std::string value;  // entities expanded
  std::string ns;     // namespace URI of its prefix, when the reader resolves them ("" otherwise)
  // Where the value stands as written, inside its quotes: bytes [at, at + len) of the text read
  // (the input, or the charset hook's result). A value left out (the name alone) has len 0.
  size_t at = 0, len = 0;
};

struct XmlToken {
  enum class Kind { Start, End, Text, Comment, ProcInst, Directive };
  Kind kind = Kind::Text;
  std::string name;  // element name as written (Start, End); a processing instruction's target
  std::string ns;    // the element's namespace URI, when the reader resolves them
  std::vector<XmlAttr> attrs;  // Start only, in document order
  // Text: character data, entities expanded (CDATA content as it stands); Comment, ProcInst and
  // Directive: their body as written.
  std::string text;
  bool selfClosing = false;  // a Start written as <a/>; its End token follows at once
  bool cdata = false;        // a Text token from a CDATA section
  // The whole token as written: bytes [at, at + len) of the text read, so a caller can change one
  // part of a document and copy the rest unchanged. The End token of <a/> has len 0.
  size_t at = 0, len = 0;
};

struct XmlReaderOptions {
  // Resolve prefixes through the declarations in force and fill XmlToken::ns / XmlAttr::ns.
  bool resolveNs = false;
  // Called when the XML declaration names an encoding other than UTF-8, with that label and the
  // input after the declaration; its result is read in their place. Without it the bytes are read
  // as UTF-8 whatever the label says.
  std::function<Result<std::string>(std::string_view label, std::string_view rest)> charset{};
};

// Reads tokens one at a time. Lenient: end tags need not match (the reader does not check them),
// unknown or malformed entity references stay as literal text, an attribute without a value takes
// its own name, an unquoted value of ASCII letters, digits, "_", ":" and "-" is accepted, and an
// encoding declaration never fails the read. UTF-16 (by its mark, or by the zero byte beside the
// first "<") is read as the UTF-8 it stands for; any other input that is not UTF-8 is a syntax error
// where it breaks, as is a version in the declaration other than 1.x (read as 1.0). A document type
// declaration is one Directive token, its internal subset included.
class XmlReader {
 public:
  explicit XmlReader(std::string_view data, XmlReaderOptions opts = {});
  // true with the next token in t; false at the end of the input; the syntax error otherwise
  // ("XML syntax error on line N: ..."). After an error every call returns it again.
  Result<bool> next(XmlToken& t);

 private:
  Result<bool> fail(std::string what);
  Result<bool> step(XmlToken& t);
  Result<bool> readTag(XmlToken& t);
  Result<bool> readEndTag(XmlToken& t);
  Result<bool> readProcInst(XmlToken& t);
  Result<bool> readComment(XmlToken& t);
  Result<bool> readCdata(XmlToken& t);
  Result<bool> readDirective(XmlToken& t);
  Result<bool> readStartTag(XmlToken& t);
  Result<bool> readAttrValue(XmlAttr& a);
  // The input ran out inside a token (or stopped at bytes that are not UTF-8).
  Result<bool> atEnd();
  // Where what first stands at or after from, within the input read; npos when nowhere.
  size_t findFrom(size_t from, std::string_view what) const;
  bool readName(std::string& out);
  bool readQuoted(char quote, std::string& out);
  void appendText(std::string& out, std::string_view raw);
  Status xmlDecl(std::string_view body);
  void resolve(XmlToken& t);
  void popScope();

  std::string_view data_;
  std::string owned_;  // the input after a charset hook
  size_t pos_ = 0;
  size_t end_ = 0;        // the first byte that is not valid UTF-8, or the size
  bool badEnd_ = false;   // end_ is a bad byte, not the end of the input
  bool sawDecl_ = false;
  bool fromUtf16_ = false;  // the input was UTF-16, read through owned_
  bool pendingEnd_ = false;
  std::string pendingName_, pendingNs_;
  XmlReaderOptions opts_;
  Error err_;
  // Namespace declarations in force: (prefix, URI); "" is the default namespace.
  std::vector<std::pair<std::string, std::string>> bindings_;
  std::vector<size_t> scopes_;  // bindings_ size at each open element
};

// Local part of a qualified name ("w:p" -> "p").
std::string_view xmlLocal(std::string_view qname);

// ---- Tree ----

// Elements nested deeper than this stand beside each other one level below it, so every walk of a
// tree has a bound depth.
inline constexpr int kMaxXmlDepth = 512;

// One element or one piece of text of a parsed part. Moves only; freed without recursion.
struct dxNode {
  std::string Name;  // local name ("w:p" gives "p"; the qualified name when prefixes are kept); "#text"
  // By local name, first of equal local names winning; an attribute whose namespace ends in
  // "/relationships" is found under "r:" + its local name too. With prefixes kept: every attribute
  // as written, in document order, duplicates included.
  std::vector<std::pair<std::string, std::string>> Attr;
  std::vector<dxNode> Kids;  // elements and text nodes in document order
  std::string Text;          // character data directly inside (a text node's own text)

  dxNode() = default;
  explicit dxNode(std::string name) : Name(std::move(name)) {}
  dxNode(dxNode&&) noexcept = default;
  dxNode& operator=(dxNode&& o) noexcept;
  dxNode(const dxNode&) = delete;
  dxNode& operator=(const dxNode&) = delete;
  ~dxNode();

  bool isText() const { return Name == "#text"; }
  // First descendant (not the node itself) named name, depth first in document order.
  const dxNode* find(std::string_view name) const;
  std::string allText() const;                 // all character data below, in order
  const std::string& attr(std::string_view name) const;  // "" when absent
  bool hasAttr(std::string_view name) const;
  const dxNode* kid(std::string_view name) const;  // first direct child so named
  std::vector<const dxNode*> kids(std::string_view name) const;
};

// The methods above for a node that may be absent.
const dxNode* dxFind(const dxNode* n, std::string_view name);
std::string dxAllText(const dxNode* n);
const std::string& dxAttr(const dxNode* n, std::string_view name);
const dxNode* dxKid(const dxNode* n, std::string_view name);
std::vector<const dxNode*> dxKids(const dxNode* n, std::string_view name);

struct dxParseOptions {
  bool keepPrefixes = false;  // names as written, no namespace resolution, attributes unmerged
  // Upper bound on the tree's memory (nodes, names and text); past it the parse fails with
  // "the XML is too large to read".
  size_t maxBytes = size_t(1) << 30;
  decltype(XmlReaderOptions::charset) charset{};  // as the reader's
  // Elements nested deeper than kMaxXmlDepth fail the parse with kXmlTooDeep instead of standing
  // beside each other: a reader that walks the tree by its elements would lose their content.
  bool refuseDeep = false;
  // Each element whose parent is an element at depth 1 (the top element's children are at 1) is
  // handed over once it ends, with the top element and that parent, and left out of the tree, as
  // is text at its depth: a reader that walks a part's body one child at a time never holds the
  // whole tree. An element open where a syntax error stops the parse is handed over as it stands,
  // as the tree would keep it.
  std::function<void(const dxNode& top, const dxNode& parent, dxNode&& kid)> spill{};
  // With spill: which element's children go to it in place of the top element's children's. Asked
  // as each element starts (its name and attributes read, its parent and the top element holding
  // what was read before it) while no such element is open; the children of the one it takes are
  // handed over as each ends, and the rest of the tree is kept.
  std::function<bool(const dxNode& top, const dxNode& el)> spillFrom{};
};

inline constexpr std::string_view kXmlTooDeep = "the XML nests elements more than 512 levels deep";

// Parses one part into a tree and returns its first top-level element. A syntax error once an
// element has started keeps what was built (open elements end where the input broke); before
// that, the error is returned. No element at all: "empty XML".
Result<dxNode> dxParseXML(std::string_view bytes, const dxParseOptions& opts = {});

// ---- Escaping ----

// Text escaped for element content and for attribute values in double quotes: & < > " become
// entities; control characters other than tab, LF and CR, U+FFFE and U+FFFF are dropped; bytes
// that are not UTF-8 become U+FFFD, one per byte.
std::string dxXE(std::string_view s);
void dxXEAppend(std::string& out, std::string_view s);

}  // namespace mq
