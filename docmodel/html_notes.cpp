/*
 * Tells footnote markup apart by element names and by the words in role, class, epub:type and data
 * attributes. The functions keep no state and leave the tree as it is, so they can be called in
 * any order. The id taken from a mark's href names its note, and an id also yields the Markdown
 * label.
 */
#include "docmodel/html_notes.h"

#include <initializer_list>

#include "base/str.h"

namespace mq {
namespace {

// Whether the attribute's value, a list of words parted by blanks, holds one of the words.
bool hasWord(const HtmlNode* n, std::string_view attr, std::initializer_list<std::string_view> words) {
  // The value is lowercased first, so the wanted words must be given in lower case. They match
  // whole: "footnotes" does not satisfy "footnote".
  const std::string* v = n->attr(attr);
  if (!v) return false;
  for (const std::string& w : split(toLowerAscii(*v), " "))
    for (std::string_view want : words)
      if (trimSpace(w) == want) return true;
  return false;
}

bool labelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

bool dxNoteMark(const HtmlNode* n) {
  if (!n->isElement("a")) return false;
  const std::string* href = n->attr("href");
  // A bare "#" names no note, and an href with anything before the "#" is refused even when the
  // role says noteref.
  if (!href || href->size() < 2 || (*href)[0] != '#') return false;
  if (hasWord(n, "role", {"doc-noteref"}) || n->attr("data-footnote-ref") || hasWord(n, "class", {"footnote-ref"}) ||
      hasWord(n, "epub:type", {"noteref"}))
    return true;
  // The class may sit on the sup around the link instead; only the direct parent is looked at.
  return n->parent && n->parent->isElement("sup") && hasWord(n->parent, "class", {"footnote-ref"});
}

std::string dxNoteTarget(const HtmlNode* a) {
  const std::string* href = a->attr("href");
  return href && href->size() > 1 && (*href)[0] == '#' ? href->substr(1) : std::string();
}

bool dxNotesSection(const HtmlNode* n) {
  if (n->type != HtmlNode::Element) return false;
  // The class counts only on the four container tags, the other signs on any element.
  return hasWord(n, "role", {"doc-endnotes"}) || n->attr("data-footnotes") ||
         hasWord(n, "epub:type", {"footnotes", "endnotes", "rearnotes"}) ||
         ((n->name == "section" || n->name == "div" || n->name == "aside" || n->name == "footer") &&
          hasWord(n, "class", {"footnotes"}));
}

bool dxNoteAlone(const HtmlNode* n) {
  if (n->type != HtmlNode::Element || n->attrOr("id").empty()) return false;
  return hasWord(n, "role", {"doc-footnote", "doc-endnote"}) ||
         hasWord(n, "epub:type", {"footnote", "endnote", "rearnote", "note"});
}

bool dxNoteBack(const HtmlNode* n) {
  if (!n->isElement("a")) return false;
  return hasWord(n, "role", {"doc-backlink"}) || n->attr("data-footnote-backref") ||
         hasWord(n, "class", {"footnote-back", "footnote-backref", "footnote-return"});
}

std::string dxNoteLabel(std::string_view id) {
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // "fn-3" stops at "fn-" and gives "3". A prefix whose rest is empty or holds a character outside
  // the label set is passed over, so "fn-" alone comes back whole.
  for (std::string_view prefix : {"footnote-", "fn-", "fn:", "fn"}) {
    if (!id.starts_with(prefix)) continue;
    std::string_view rest = id.substr(prefix.size());
    // Only a number follows a bare "fn" ("fnord" is a name of its own).
    bool ok = prefix == "fn" ? digits(rest) : !rest.empty();
    for (char c : rest) ok = ok && labelChar(c);
    if (ok) return std::string(rest);
  }
  std::string out;
  // Replacing byte by byte can make two ids share a label: "a b" and "a-b" both give "a-b".
  for (char c : id) out += labelChar(c) ? c : '-';
  return out.empty() ? std::string("note") : out;
}

}  // namespace mq
