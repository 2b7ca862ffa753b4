/*
 * Turns a parsed tree back into markup in one depth-first walk that appends to the caller's
 * string. The node's type picks the form: a document adds only its children, while an element
 * writes its start tag, its children and its end tag. The name lists decide which elements stop
 * after the start tag and whose text is copied unescaped.
 */
#include "docmodel/html_write.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace mq {
namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> l) {
  return std::find(l.begin(), l.end(), s) != l.end();
}

bool voidTag(std::string_view n) {
  return oneOf(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                   "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool rawTag(std::string_view n) {
  return oneOf(n, {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// A no-break space is the UTF-8 pair C2 A0, so both bytes are consumed together; C2 before another
// byte is copied. The text a<"b" becomes a&lt;"b", but as an attribute value a<&quot;b&quot;.
void escape(std::string& out, std::string_view s, bool attr) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') out += "&amp;";
    else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else if (attr && c == '"') out += "&quot;";
    else if (!attr && c == '<') out += "&lt;";
    else if (!attr && c == '>') out += "&gt;";
    else out += c;
  }
}

}  // namespace

// The tree is at most kMaxHtmlDepth deep, so the recursion is bounded.
void dxRenderHtml(const HtmlNode* n, std::string& out) {
  switch (n->type) {
    case HtmlNode::Text:
      // Parsers decode no references inside these elements: an escaped a < b in a script would be
      // read back as a &lt; b.
      if (n->parent && n->parent->type == HtmlNode::Element && rawTag(n->parent->name)) out += n->text;
      else escape(out, n->text, false);
      return;
    case HtmlNode::Comment:
      out += "<!--" + n->text + "-->";
      return;
    case HtmlNode::Doctype:
      out += "<!DOCTYPE " + n->name + ">";
      return;
    case HtmlNode::Document:
      for (const HtmlNode* k : n->children) dxRenderHtml(k, out);
      return;
    case HtmlNode::Element:
      break;
  }
  out += "<" + n->name;
  for (const HtmlAttr& a : n->attrs) {
    out += " " + a.name + "=\"";
    escape(out, a.value, true);
    out += "\"";
  }
  out += ">";
  if (voidTag(n->name)) return;
  // A leading newline of these is eaten by parsers, so one is written to keep it.
  if (oneOf(n->name, {"pre", "textarea", "listing"}) && !n->children.empty() &&
      n->children[0]->type == HtmlNode::Text && n->children[0]->text.starts_with("\n"))
    out += "\n";
  for (const HtmlNode* k : n->children) dxRenderHtml(k, out);
  out += "</" + n->name + ">";
}

}  // namespace mq
