#include "docmodel/html_tree.h"

#include <gumbo.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_set>

#include "base/str.h"

namespace mq {
namespace {

// The HTML5 tree builder spends time in proportion to the depth for each new element, so a page
// of many thousands of unclosed elements would take minutes. Before parsing, start and end tags
// past kPreDepth open elements are dropped (their content stays). The open elements are simulated
// roughly: tags whose end is optional never count, void elements never open, an end tag closes up to
// the open element of its name.
constexpr size_t kPreDepth = 400;
// The distinct attributes one tag keeps (no page needs more; the rest are cut before parsing).
constexpr size_t kMaxAttrs = 1000;

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool tagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool inList(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}
bool voidTag(std::string_view n) {
  return inList(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                    "track", "wbr", "keygen", "basefont", "bgsound", "frame", "image"});
}
bool rootTag(std::string_view n) { return inList(n, {"html", "head", "body"}); }

// Elements whose end tag may be left out: a later sibling of the family closes them, so they (and
// what was left open inside them) never count as depth.
struct Family {
  std::string_view name;
  std::initializer_list<std::string_view> siblings;    // an open one of these is closed
  std::initializer_list<std::string_view> boundaries;  // the search stops here
};
const Family kFamilies[] = {
    {"p", {"p"}, {"div", "td", "th", "li", "blockquote", "table", "section", "article"}},
    {"li", {"li"}, {"ul", "ol", "menu"}},
    {"dt", {"dt", "dd"}, {"dl"}},
    {"dd", {"dt", "dd"}, {"dl"}},
    {"td", {"td", "th"}, {"tr", "table"}},
    {"th", {"td", "th"}, {"tr", "table"}},
    {"tr", {"tr", "td", "th"}, {"table", "thead", "tbody", "tfoot"}},
    {"thead", {"thead", "tbody", "tfoot", "tr", "td", "th", "caption", "colgroup"}, {"table"}},
    {"tbody", {"thead", "tbody", "tfoot", "tr", "td", "th", "caption", "colgroup"}, {"table"}},
    {"tfoot", {"thead", "tbody", "tfoot", "tr", "td", "th", "caption", "colgroup"}, {"table"}},
    {"caption", {"caption"}, {"table"}},
    {"colgroup", {"colgroup"}, {"table"}},
    {"option", {"option"}, {"select", "optgroup", "datalist"}},
    {"optgroup", {"optgroup", "option"}, {"select"}},
    {"rb", {"rb", "rt", "rtc", "rp"}, {"ruby"}},
    {"rt", {"rb", "rt", "rp"}, {"ruby"}},
    {"rtc", {"rb", "rt", "rtc", "rp"}, {"ruby"}},
    {"rp", {"rb", "rt", "rp"}, {"ruby"}},
};
const Family* family(std::string_view n) {
  for (const Family& f : kFamilies)
    if (f.name == n) return &f;
  return nullptr;
}
// How far down the stack a sibling is looked for (keeps the scan cheap on hostile input).
constexpr size_t kSiblingScan = 64;
bool rawText(std::string_view n) {
  return inList(n, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});
}
// A second one closes the first instead of nesting inside it.
bool noSelfNesting(std::string_view n) { return inList(n, {"a", "button", "nobr", "form"}); }

struct Open {
  std::string name;
  bool dropped;
  bool light;  // end tag optional: not counted as depth
};

class NestingLimiter {
 public:
  explicit NestingLimiter(std::string_view s) : s_(s) {}

  // The text with the excess tags removed; empty optional-like flag when nothing had to go.
  bool run(std::string& out) {
    size_t i = 0;
    while (i < s_.size()) {
      size_t lt = s_.find('<', i);
      if (lt == std::string_view::npos) break;
      i = tag(lt);
    }
    if (cuts_.empty()) return false;
    out.reserve(s_.size());
    size_t pos = 0;
    for (auto [a, b] : cuts_) {
      out.append(s_.substr(pos, a - pos));
      pos = b;
    }
    out.append(s_.substr(pos));
    return true;
  }

 private:
  size_t skipPast(size_t from, std::string_view what) {
    size_t k = s_.find(what, from);
    return k == std::string_view::npos ? s_.size() : k + what.size();
  }

  // Parses the tag at s_[lt] == '<'; returns the position after it.
  size_t tag(size_t lt) {
    size_t i = lt + 1;
    if (i >= s_.size()) return i;
    if (s_.compare(i, 3, "!--") == 0) return skipPast(i + 3, "-->");
    if (s_[i] == '!' || s_[i] == '?') return skipPast(i, ">");
    bool end = s_[i] == '/';
    if (end) ++i;
    if (i >= s_.size() || !asciiAlpha(s_[i])) return end ? skipPast(i, ">") : i;
    size_t n0 = i;
    while (i < s_.size() && !tagSpace(s_[i]) && s_[i] != '/' && s_[i] != '>') ++i;
    std::string name = toLowerAscii(s_.substr(n0, i - n0));
    // Attributes. The parser checks each new one against all before it, so a repeated name (the
    // first one counts) and the distinct ones past kMaxAttrs are cut here.
    bool selfClosing = false;
    std::vector<std::pair<size_t, size_t>> attrCuts;
    seen_.clear();
    while (i < s_.size() && s_[i] != '>') {
      if (tagSpace(s_[i])) {
        ++i;
        continue;
      }
      if (s_[i] == '/') {
        selfClosing = i + 1 < s_.size() && s_[i + 1] == '>';
        ++i;
        continue;
      }
      size_t a0 = i++;
      while (i < s_.size() && !tagSpace(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') ++i;
      std::string_view attrName = s_.substr(a0, i - a0);
      size_t k = i;
      while (k < s_.size() && tagSpace(s_[k])) ++k;
      if (k < s_.size() && s_[k] == '=') {
        ++k;
        while (k < s_.size() && tagSpace(s_[k])) ++k;
        if (k < s_.size() && (s_[k] == '"' || s_[k] == '\'')) {
          size_t q = s_.find(s_[k], k + 1);
          k = q == std::string_view::npos ? s_.size() : q + 1;
        } else {
          while (k < s_.size() && !tagSpace(s_[k]) && s_[k] != '>') ++k;
        }
        i = k;
      }
      if (seen_.size() >= kMaxAttrs || !seen_.insert(toLowerAscii(attrName)).second) attrCuts.emplace_back(a0, i);
    }
    if (i < s_.size()) ++i;
    size_t after = i;
    size_t cutsBefore = cuts_.size();
    if (end) endTag(name, lt, after);
    else startTag(name, lt, after, selfClosing);
    // A tag dropped whole already lies inside its own cut.
    if (cuts_.size() == cutsBefore) cuts_.insert(cuts_.end(), attrCuts.begin(), attrCuts.end());
    if (!end && rawText(name)) {
      // Raw text runs to the matching end tag, whatever it holds.
      std::string close = "</" + name;
      size_t k = after;
      while (true) {
        k = s_.find("</", k);
        if (k == std::string_view::npos) return s_.size();
        if (iequalsAscii(s_.substr(k, close.size()), close)) return k;
        k += 2;
      }
    }
    return after;
  }

  void startTag(const std::string& name, size_t a, size_t b, bool selfClosing) {
    if (voidTag(name) || rootTag(name)) return;
    if (selfClosing && foreign_ > 0) return;
    if (const Family* f = family(name)) {
      // Close the deepest open sibling above the nearest boundary.
      size_t found = stack_.size();
      for (size_t k = stack_.size(), seen = 0; k-- > 0 && seen < kSiblingScan; ++seen) {
        const std::string& n = stack_[k].name;
        if (inList(n, f->boundaries)) break;
        if (inList(n, f->siblings)) found = k;
      }
      if (found < stack_.size()) closeFrom(found, nullptr);
      ++count_[name];
      stack_.push_back({name, false, true});
      return;
    }
    if (noSelfNesting(name) && count_[name] > 0) closeTo(name, nullptr);
    bool drop = kept_ >= kPreDepth;
    if (drop) cuts_.emplace_back(a, b);
    else ++kept_;
    if (name == "svg" || name == "math") ++foreign_;
    ++count_[name];
    stack_.push_back({name, drop, false});
  }

  void endTag(const std::string& name, size_t a, size_t b) {
    if (count_[name] <= 0) return;
    bool dropped = false;
    closeTo(name, &dropped);
    if (dropped) cuts_.emplace_back(a, b);
  }

  // Pops the entries from index k up.
  void closeFrom(size_t k, bool* droppedOut) {
    while (stack_.size() > k) {
      Open o = std::move(stack_.back());
      stack_.pop_back();
      --count_[o.name];
      if (o.name == "svg" || o.name == "math") --foreign_;
      if (!o.dropped && !o.light) --kept_;
      if (droppedOut) *droppedOut = o.dropped;
    }
  }

  void closeTo(const std::string& name, bool* droppedOut) {
    while (!stack_.empty()) {
      Open o = std::move(stack_.back());
      stack_.pop_back();
      --count_[o.name];
      if (o.name == "svg" || o.name == "math") --foreign_;
      if (!o.dropped && !o.light) --kept_;
      if (o.name == name) {
        if (droppedOut) *droppedOut = o.dropped;
        return;
      }
    }
  }

  std::string_view s_;
  std::vector<Open> stack_;
  std::map<std::string, int, std::less<>> count_;
  size_t kept_ = 0;
  int foreign_ = 0;
  std::vector<std::pair<size_t, size_t>> cuts_;
  std::unordered_set<std::string> seen_;  // the attribute names of the current tag
};

std::string elementName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  std::string_view raw(el.original_tag.data ? el.original_tag.data : "", el.original_tag.length);
  size_t i = 0;
  while (i < raw.size() && (raw[i] == '<' || raw[i] == '/')) ++i;
  size_t j = i;
  while (j < raw.size() && !tagSpace(raw[j]) && raw[j] != '/' && raw[j] != '>') ++j;
  return toLowerAscii(raw.substr(i, j - i));
}

void copyTree(HtmlTree& tree, const GumboOutput* out) {
  const GumboDocument& gdoc = out->document->v.document;
  if (gdoc.has_doctype) {
    HtmlNode* dt = tree.make(HtmlNode::Doctype, gdoc.name ? gdoc.name : "");
    tree.append(tree.root(), dt);
  }
  struct Item {
    const GumboNode* node;
    HtmlNode* parent;
    int depth;
  };
  std::vector<Item> stack;
  auto pushChildren = [&stack](const GumboVector& kids, HtmlNode* parent, int depth) {
    for (unsigned k = kids.length; k-- > 0;)
      stack.push_back({static_cast<const GumboNode*>(kids.data[k]), parent, depth});
  };
  pushChildren(gdoc.children, tree.root(), 1);
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const GumboNode* g = it.node;
    switch (g->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        HtmlNode* t = tree.make(HtmlNode::Text);
        t->text = g->v.text.text ? g->v.text.text : "";
        tree.append(it.parent, t);
        break;
      }
      case GUMBO_NODE_COMMENT: {
        HtmlNode* c = tree.make(HtmlNode::Comment);
        c->text = g->v.text.text ? g->v.text.text : "";
        tree.append(it.parent, c);
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = g->v.element;
        HtmlNode* e = tree.make(HtmlNode::Element, elementName(el));
        e->attrs.reserve(el.attributes.length);
        for (unsigned k = 0; k < el.attributes.length; ++k) {
          auto* a = static_cast<const GumboAttribute*>(el.attributes.data[k]);
          e->attrs.push_back({toLowerAscii(a->name ? a->name : ""), a->value ? a->value : ""});
        }
        tree.append(it.parent, e);
        // Past the depth cap the children stand beside their element.
        if (it.depth < kMaxHtmlDepth) pushChildren(el.children, e, it.depth + 1);
        else pushChildren(el.children, it.parent, it.depth);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

const std::string* HtmlNode::attr(std::string_view attrName) const {
  for (const HtmlAttr& a : attrs)
    if (a.name == attrName) return &a.value;
  return nullptr;
}

std::string HtmlNode::attrOr(std::string_view attrName) const {
  const std::string* v = attr(attrName);
  return v ? *v : std::string();
}

HtmlTree::HtmlTree() {
  nodes_.emplace_back();
  root_ = &nodes_.back();
  root_->type = HtmlNode::Document;
}

HtmlNode* HtmlTree::make(HtmlNode::Type type, std::string name) {
  nodes_.emplace_back();
  HtmlNode* n = &nodes_.back();
  n->type = type;
  n->name = std::move(name);
  return n;
}

void HtmlTree::append(HtmlNode* parent, HtmlNode* child) {
  child->parent = parent;
  parent->children.push_back(child);
}

void HtmlTree::detach(HtmlNode* node) {
  if (!node->parent) return;
  auto& kids = node->parent->children;
  kids.erase(std::remove(kids.begin(), kids.end(), node), kids.end());
  node->parent = nullptr;
}

HtmlTree parseHtml(std::string_view html) {
  std::string limited;
  if (NestingLimiter(html).run(limited)) html = limited;
  HtmlTree tree;
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return tree;
  copyTree(tree, out);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return tree;
}

void removeElements(HtmlTree& tree, const std::vector<std::string_view>& names) {
  std::vector<HtmlNode*> stack{tree.root()};
  while (!stack.empty()) {
    HtmlNode* n = stack.back();
    stack.pop_back();
    auto& kids = n->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [&](HtmlNode* c) {
                                bool gone = c->type == HtmlNode::Element &&
                                            std::find(names.begin(), names.end(), c->name) != names.end();
                                if (gone) c->parent = nullptr;
                                return gone;
                              }),
               kids.end());
    for (HtmlNode* c : kids) stack.push_back(c);
  }
}

void dxStripNodes(HtmlTree& tree) {
  removeElements(tree, {"noscript", "script", "iframe", "head", "style", "svg", "template"});
}

std::string dxNodeText(const HtmlNode* node) {
  std::string out;
  std::vector<const HtmlNode*> stack{node};
  while (!stack.empty()) {
    const HtmlNode* n = stack.back();
    stack.pop_back();
    if (n->type == HtmlNode::Text) out += n->text;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

const HtmlNode* findElement(const HtmlNode* from, std::string_view tag) {
  std::vector<const HtmlNode*> stack{from};
  while (!stack.empty()) {
    const HtmlNode* n = stack.back();
    stack.pop_back();
    if (n->isElement(tag)) return n;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}

std::vector<const HtmlNode*> findElements(const HtmlNode* from, std::string_view tag) {
  std::vector<const HtmlNode*> out;
  std::vector<const HtmlNode*> stack{from};
  while (!stack.empty()) {
    const HtmlNode* n = stack.back();
    stack.pop_back();
    if (n->isElement(tag)) out.push_back(n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

}  // namespace mq
