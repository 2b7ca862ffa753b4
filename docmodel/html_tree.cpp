#include "docmodel/html_tree.h"

#include <gumbo.h>

#include <algorithm>
#include <climits>
#include <cstddef>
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

// The nodes of one piece of a page parsed a window at a time: the body's children up to last, and
// above the body what starts before end (an offset in the parser's text). None: the whole tree.
struct PieceBounds {
  const GumboNode* body = nullptr;
  unsigned last = 0;
  size_t end = 0;
};

unsigned offsetOf(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return n->v.element.start_pos.offset;
    case GUMBO_NODE_DOCUMENT: return 0;
    default: return n->v.text.start_pos.offset;
  }
}

bool inPiece(const GumboNode* g, const PieceBounds* pb) {
  if (!pb) return true;
  const GumboNode* p = g->parent;
  if (p == pb->body) return g->index_within_parent <= pb->last;
  const bool above = p && (p->type == GUMBO_NODE_DOCUMENT ||
                           (p->type == GUMBO_NODE_ELEMENT && p->v.element.tag == GUMBO_TAG_HTML && p->parent &&
                            p->parent->type == GUMBO_NODE_DOCUMENT));
  return !above || offsetOf(g) < pb->end;
}

void copyTree(HtmlTree& tree, const GumboOutput* out, const PieceBounds* pb = nullptr) {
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
    if (!inPiece(g, pb)) continue;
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

// One parse by the HTML5 parser, freed with it.
struct Parse {
  explicit Parse(std::string_view text)
      : out(gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size())) {}
  ~Parse() {
    if (out) gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;
  GumboOutput* out;
};

HtmlTree treeOf(std::string_view html) {
  HtmlTree tree;
  Parse p(html);
  if (p.out) copyTree(tree, p.out);
  return tree;
}

// The parser's own markers, the tags it keeps in its list of formatting to reopen, and those
// whose end clears that list.
bool formattingTag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_A: case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_CODE: case GUMBO_TAG_EM:
    case GUMBO_TAG_FONT: case GUMBO_TAG_I: case GUMBO_TAG_NOBR: case GUMBO_TAG_S: case GUMBO_TAG_SMALL:
    case GUMBO_TAG_STRIKE: case GUMBO_TAG_STRONG: case GUMBO_TAG_TT: case GUMBO_TAG_U:
      return true;
    default:
      return false;
  }
}
bool markerTag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_APPLET: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_OBJECT: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION:
      return true;
    default:
      return false;
  }
}
// Elements whose text the parser reads as the body's own (which ends the page's chance of frames).
bool bodyTextTag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_H1: case GUMBO_TAG_H2:
    case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_DD: case GUMBO_TAG_DT: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
      return true;
    default:
      return false;
  }
}

bool htmlElement(const GumboNode* n) {
  return (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) &&
         n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

// The element was closed by an end tag of its own name (not by another's, nor left to the end).
bool ownEnd(const GumboElement& el, std::string_view name) {
  std::string_view e(el.original_end_tag.data ? el.original_end_tag.data : "", el.original_end_tag.length);
  if (e.size() < 3 + name.size() || !e.starts_with("</") || !iequalsAscii(e.substr(2, name.size()), name))
    return false;
  char after = e[2 + name.size()];
  return tagSpace(after) || after == '/' || after == '>';
}

// What an element of the body's top level leaves behind once closed: formatting that the parser
// would reopen for whatever follows, or a form still counted open; and whether the body has text.
struct Behind {
  bool open = false;
  bool text = false;
};

void look(const GumboNode* top, Behind& b) {
  struct Item {
    const GumboNode* n;
    bool marked;  // inside an element whose end clears the formatting list
    bool tmpl;
  };
  std::vector<Item> stack{{top, false, false}};
  while (!stack.empty() && !b.open) {
    Item it = stack.back();
    stack.pop_back();
    const GumboNode* n = it.n;
    if (n->type == GUMBO_NODE_TEXT) {
      if (n->parent && htmlElement(n->parent) && bodyTextTag(n->parent->v.element.tag)) b.text = true;
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& el = n->v.element;
    bool marked = it.marked, tmpl = it.tmpl;
    if (el.tag_namespace == GUMBO_NAMESPACE_HTML) {
      // Both are known tags, named by the parser's own table.
      if (formattingTag(el.tag) && !marked && !ownEnd(el, gumbo_normalized_tagname(el.tag))) b.open = true;
      if (el.tag == GUMBO_TAG_FORM && !tmpl && !ownEnd(el, "form")) b.open = true;
      marked = marked || markerTag(el.tag);
      tmpl = tmpl || el.tag == GUMBO_TAG_TEMPLATE;
    }
    for (unsigned k = el.children.length; k-- > 0;)
      stack.push_back({static_cast<const GumboNode*>(el.children.data[k]), marked, tmpl});
  }
}

const GumboNode* childElement(const GumboNode* n, GumboTag tag) {
  if (!n) return nullptr;
  const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
  for (unsigned k = 0; k < kids.length; ++k) {
    auto* c = static_cast<const GumboNode*>(kids.data[k]);
    if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == tag) return c;
  }
  return nullptr;
}

// What goes before a piece after the first, so that the parser starts it where it stood at the
// cut: inside the body, frames no longer possible, in the page's mode.
std::string_view frameOf(GumboQuirksModeEnum mode) {
  switch (mode) {
    case GUMBO_DOCTYPE_NO_QUIRKS: return "<!DOCTYPE html><html><head></head><body>";
    case GUMBO_DOCTYPE_LIMITED_QUIRKS:
      return "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"\"><html><head></head><body>";
    default: return "<html><head></head><body>";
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
  return treeOf(html);
}

bool parseHtmlPieces(std::string_view html, size_t atLeast, bool (*cutAfter)(std::string_view tag),
                     const std::function<bool(std::string_view piece, HtmlTree& tree)>& take) {
  {
    // A small page, or one the depth limit changes, is parsed whole, as parseHtml parses it.
    std::string limited;
    const bool small = atLeast > html.size() / 2;
    if (small || NestingLimiter(html).run(limited)) {
      HtmlTree tree = small ? parseHtml(html) : treeOf(limited);
      return take(html, tree);
    }
  }
  size_t from = 0;
  GumboQuirksModeEnum mode = GUMBO_DOCTYPE_NO_QUIRKS;
  size_t window = 2 * atLeast;
  std::string buf;
  for (;;) {
    // The parser reads the page on from the cut, after a frame that puts it where it stood there.
    const std::string_view frame = from == 0 ? std::string_view() : frameOf(mode);
    const bool last = html.size() - from <= window;
    buf.assign(frame);
    buf.append(html.substr(from, window));
    Parse p(buf);
    if (!p.out) return false;
    const GumboQuirksModeEnum got = p.out->document->v.document.doc_type_quirks_mode;
    if (from == 0) {
      mode = got;
      Parse f(frameOf(mode));
      if (!f.out || f.out->document->v.document.doc_type_quirks_mode != mode) {
        HtmlTree tree = treeOf(html);
        return take(html, tree);
      }
    }
    PieceBounds pb;
    bool cut = false;
    size_t end = 0;
    if (!last && got == mode) {
      const GumboNode* body = childElement(childElement(p.out->document, GUMBO_TAG_HTML), GUMBO_TAG_BODY);
      Behind behind;
      behind.text = from > 0;
      const GumboVector& kids = body ? body->v.element.children : GumboVector{};
      // The earliest start of the children from k on: a child that stands after another yet
      // started before it was put there around something still open (a table's fostered content).
      std::vector<unsigned> earliest(kids.length + 1, UINT_MAX);
      for (unsigned k = kids.length; k-- > 0;)
        earliest[k] = std::min(earliest[k + 1], offsetOf(static_cast<const GumboNode*>(kids.data[k])));
      for (unsigned k = 0; k < kids.length && !behind.open; ++k) {
        auto* c = static_cast<const GumboNode*>(kids.data[k]);
        look(c, behind);
        if (behind.open || !behind.text || !htmlElement(c) || c->type != GUMBO_NODE_ELEMENT) continue;
        // An element the parser made, moved or reopened stands where the markup did not put it.
        constexpr unsigned kMade = GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_FOSTER_PARENTED |
                                   GUMBO_INSERTION_ADOPTION_AGENCY_MOVED | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED |
                                   GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT;
        const GumboElement& el = c->v.element;
        const std::string name = elementName(el);
        if ((c->parse_flags & kMade) || !cutAfter(name) || !ownEnd(el, name)) continue;
        const size_t at = size_t(el.original_end_tag.data - buf.data()) + el.original_end_tag.length;
        if (at - frame.size() < atLeast || earliest[k + 1] < at) continue;
        cut = true;
        end = at;
        pb.body = body;
        pb.last = k;
        pb.end = at;
      }
    }
    if (!last && !cut) {
      // No place to cut yet: a wider window, up to the rest of the page.
      window *= 2;
      continue;
    }
    HtmlTree tree;
    copyTree(tree, p.out, cut ? &pb : nullptr);
    const size_t len = cut ? end - frame.size() : html.size() - from;
    if (!take(html.substr(from, len), tree)) return false;
    if (!cut) return true;
    from += len;
    window = 2 * atLeast;
  }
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

}  // namespace mq
