#include "docmodel/html_markdown.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "base/str.h"
#include "docmodel/doc.h"
#include "docmodel/html_markdown_text.h"
#include "docmodel/html_notes.h"
#include "docmodel/links.h"
#include "docmodel/walker.h"

namespace mq {
namespace {

// The walker's table says which elements are left out and which are blocks, so that the text and
// the Markdown of a page hold the same words; the parts of a table met outside one are blocks here.
bool skipped(std::string_view t) { return dxElementRole(t) == dxHtmlRole::Skip || t == "head"; }
bool blockTag(std::string_view t) {
  return dxElementRole(t) == dxHtmlRole::Block || t == "tbody" || t == "thead" || t == "tfoot" || t == "tr" ||
         t == "td" || t == "th";
}

enum class Kind { Para, List, Other };

struct Ctx {
  std::vector<std::string> blocks;
  std::vector<Kind> kinds;  // per block
  bool glued = false;        // inl is empty but text stands right before it (a space there counts)
  // Inside an inline element: the text before its first block still belongs to the outer paragraph.
  struct Ctx* outer = nullptr;
  const std::string* open = nullptr;
  const std::string* close = nullptr;
  std::string inl;
  bool lastWasList = false;  // the last block is a list and nothing followed it yet
  bool bold = false, italic = false, strike = false, inLink = false, inCell = false;
  bool inTable = false;  // a pipe would end the cell (inCell alone means one line)
  // The last thing written, when it ends inl: a marked span (its closing marker) or a code span
  // (its text). The next span of the same kind joins it, since the two markers would run together.
  size_t spanStart = 0, spanEnd = std::string::npos;
  std::string spanClose, spanCode;
  bool spanIsCode = false;
  // A bare address written raw at the end of inl.
  size_t addrStart = 0, addrEnd = std::string::npos;
  std::string addr;
};

class Converter {
 public:
  explicit Converter(const MdSettings& s) : set_(s) {}

  std::string run(const HtmlNode* root) {
    Ctx ctx;
    children(root, ctx);
    flush(ctx);
    return join(ctx.blocks, "\n\n");
  }

 private:
  // Whether a space here would be the second one (or lead a paragraph).
  static bool blank(const Ctx& c) {
    if (c.inl.empty()) return !c.glued;
    return c.inl.back() == ' ' || c.inl.back() == '\n';
  }

  void addBlock(Ctx& ctx, std::string block, Kind kind = Kind::Other) {
    if (block.empty()) return;
    bool isList = kind == Kind::List;
    if (isList && ctx.lastWasList) {
      ctx.blocks.push_back("<!--THE END-->");
      ctx.kinds.push_back(Kind::Other);
    }
    ctx.blocks.push_back(std::move(block));
    ctx.kinds.push_back(kind);
    ctx.lastWasList = isList;
  }

  void flush(Ctx& ctx) {
    if (ctx.outer) {
      Ctx& outer = *ctx.outer;
      ctx.outer = nullptr;
      appendWrapped(outer, ctx.inl, *ctx.open, *ctx.close);
      ctx.inl.clear();
      ctx.spanEnd = ctx.addrEnd = std::string::npos;
      ctx.glued = false;
      flush(outer);
      return;
    }
    std::string text = std::move(ctx.inl);
    ctx.inl.clear();
    ctx.spanEnd = ctx.addrEnd = std::string::npos;
    ctx.glued = false;
    // Hard breaks at the very end mean nothing.
    while (true) {
      if (text.ends_with(" ") || text.ends_with("\t")) text.pop_back();
      else if (text.ends_with("\\\n")) text.resize(text.size() - 2);
      else if (text.ends_with("\n")) text.pop_back();
      else break;
    }
    text = mdTrimBlank(text);
    if (text.empty()) return;
    addBlock(ctx, mdEscapeLineStarts(text), Kind::Para);
  }

  void children(const HtmlNode* n, Ctx& ctx) {
    for (const HtmlNode* c : n->children) node(c, ctx);
  }

  void text(std::string_view raw, Ctx& ctx) {
    std::string t = mdCollapse(raw);
    if (t.empty()) return;
    if (t[0] == ' ' && blank(ctx)) t.erase(0, 1);
    if (t.empty()) return;
    ctx.lastWasList = false;
    std::string tail;
    std::string e = mdEscapeText(t, &tail, ctx.inl.empty() ? ' ' : ctx.inl.back());
    closeBeforeWord(ctx, e[0]);
    beforeNext(ctx, e[0]);
    ctx.inl += e;
    if (!tail.empty()) {
      ctx.addrEnd = ctx.inl.size();
      ctx.addrStart = ctx.addrEnd - tail.size();
      ctx.addr = std::move(tail);
    }
  }

  // Something starting with next is written after inl: a raw address right before it must not take it in.
  static void beforeNext(Ctx& ctx, char next) {
    if (ctx.addrEnd != ctx.inl.size() || spaceChar(next)) return;
    ctx.inl.replace(ctx.addrStart, ctx.addrEnd - ctx.addrStart, mdUnlinkedAddress(ctx.addr));
    ctx.addrEnd = std::string::npos;
  }

  // Runs the children in a context of their own; inline results come back wrapped in the markers,
  // block results are passed on as blocks.
  void wrapped(const HtmlNode* n, Ctx& ctx, const std::string& open, const std::string& close,
               void (*setFlag)(Ctx&)) {
    Ctx sub;
    sub.bold = ctx.bold;
    sub.italic = ctx.italic;
    sub.strike = ctx.strike;
    sub.inLink = ctx.inLink;
    sub.inCell = ctx.inCell;
    sub.inTable = ctx.inTable;
    if (setFlag) setFlag(sub);
    sub.glued = !blank(ctx);
    sub.outer = &ctx;
    sub.open = &open;
    sub.close = &close;
    children(n, sub);
    if (sub.outer) {  // no block inside: all of it is inline
      appendWrapped(ctx, sub.inl, open, close);
      return;
    }
    // Blocks inside an inline element: each paragraph carries the markers, and the text after the
    // last block goes on in the outer paragraph.
    std::string tail = std::move(sub.inl);
    flush(ctx);
    for (size_t k = 0; k < sub.blocks.size(); ++k) {
      std::string b = std::move(sub.blocks[k]);
      if (sub.kinds[k] == Kind::Para) {
        Ctx one;
        appendWrapped(one, b, open, close);
        b = std::move(one.inl);
      }
      addBlock(ctx, std::move(b), sub.kinds[k]);
    }
    appendWrapped(ctx, tail, open, close);
  }

  static void appendWrapped(Ctx& ctx, const std::string& inner, const std::string& open, const std::string& close) {
    if (open.empty()) {
      ctx.inl += inner;
      return;
    }
    size_t a = 0, b = inner.size();
    while (a < b && inner[a] == ' ') ++a;
    while (b > a && inner[b - 1] == ' ' && !(b >= 2 && inner.compare(b - 2, 2, "\\ ") == 0)) --b;
    if (a == b) {
      ctx.inl += inner.substr(0, a);
      return;
    }
    std::string_view body(inner.data() + a, b - a);
    if (a == 0) beforeNext(ctx, open[0]);
    if (a == 0 && !ctx.spanIsCode && ctx.spanEnd == ctx.inl.size() && ctx.spanClose == close) {
      ctx.inl.resize(ctx.inl.size() - close.size());  // **a** + **b** = **ab**
    } else if (a == 0 && !ctx.inl.empty() &&
               ((!spaceChar(ctx.inl.back()) && punctFirst(body)) ||
                (!ctx.spanIsCode && ctx.spanEnd == ctx.inl.size()))) {
      // A marker between text and punctuation, or right after another span's marker, may not open:
      // the element is written as HTML.
      std::string tag = markerTag(close);
      ctx.inl += "<" + tag + ">" + std::string(body) + "</" + tag + ">" + inner.substr(b);
      ctx.spanEnd = std::string::npos;
      ctx.lastWasList = false;
      return;
    } else {
      ctx.inl += inner.substr(0, a);
      ctx.spanStart = ctx.inl.size();
      ctx.inl += open;
    }
    ctx.inl += std::string(body) + close;
    ctx.spanEnd = ctx.inl.size();
    ctx.spanClose = close;
    ctx.spanIsCode = false;
    ctx.inl += inner.substr(b);
    ctx.lastWasList = false;
  }

  // Punctuation beside a marker as cmark-gfm reads it: the whole character, "«" as much as "!".
  static bool punctFirst(std::string_view s) {
    size_t i = 0;
    return !s.empty() && isPunctuation(utf8Next(s, i));
  }
  static bool punctLast(std::string_view s) {
    size_t start = s.size();
    while (start > 0 && s.size() - start < 4)
      if ((static_cast<unsigned char>(s[--start]) & 0xC0) != 0x80) break;
    size_t i = start;
    char32_t c = utf8Next(s, i);
    return i == s.size() && isPunctuation(c);
  }
  static bool spaceChar(char c) { return c == ' ' || c == '\n' || c == '\t'; }
  static std::string markerTag(const std::string& marker) {
    return marker == "**" ? "strong" : marker == "~~" ? "del" : "em";
  }

  // The span just written ends in punctuation and text follows: its closing marker may not close,
  // so the span becomes HTML.
  static void closeBeforeWord(Ctx& ctx, char next) {
    if (ctx.spanIsCode || ctx.spanEnd != ctx.inl.size() || spaceChar(next)) return;
    size_t m = ctx.spanClose.size();
    if (ctx.spanEnd < ctx.spanStart + 2 * m + 1 || !punctLast(std::string_view(ctx.inl).substr(0, ctx.spanEnd - m))) return;
    std::string tag = markerTag(ctx.spanClose);
    std::string body = ctx.inl.substr(ctx.spanStart + m, ctx.spanEnd - m - ctx.spanStart - m);
    ctx.inl.resize(ctx.spanStart);
    ctx.inl += "<" + tag + ">" + body + "</" + tag + ">";
    ctx.spanEnd = std::string::npos;
  }

  void node(const HtmlNode* n, Ctx& ctx) {
    if (n->type == HtmlNode::Text) return text(n->text, ctx);
    if (n->type == HtmlNode::Document) return children(n, ctx);
    if (n->type != HtmlNode::Element) return;
    const std::string& t = n->name;
    if (skipped(t)) return;
    if (dxNoteBack(n)) return;
    if (!inNote_ && dxNoteMark(n)) return noteMark(n, ctx);
    if (!inNote_ && !ctx.inCell && dxNotesSection(n)) return notesSection(n, ctx);
    if (!inNote_ && !ctx.inCell && dxNoteAlone(n)) return noteDef(n, ctx);
    if (t == "b" || t == "strong") {
      if (ctx.bold) return children(n, ctx);
      return wrapped(n, ctx, "**", "**", [](Ctx& c) { c.bold = true; });
    }
    if (t == "i" || t == "em" || t == "cite" || t == "dfn" || t == "var") {
      if (ctx.italic) return children(n, ctx);
      return wrapped(n, ctx, "*", "*", [](Ctx& c) { c.italic = true; });
    }
    if (t == "del" || t == "s" || t == "strike") {
      if (!set_.strikethrough || ctx.strike) return children(n, ctx);
      return wrapped(n, ctx, "~~", "~~", [](Ctx& c) { c.strike = true; });
    }
    if (t == "code" || t == "kbd" || t == "samp" || t == "tt") {
      std::string code = mdCollapse(dxNodeText(n));
      if (!code.empty() && code[0] == ' ' && blank(ctx)) code.erase(0, 1);
      if (code.empty()) return;
      ctx.lastWasList = false;
      beforeNext(ctx, '`');
      if (ctx.spanIsCode && ctx.spanEnd == ctx.inl.size()) {  // `a` + `b` = `ab`
        ctx.inl.resize(ctx.inl.size() - ctx.spanClose.size());
        code = ctx.spanCode + code;
      }
      // A pipe ends a table cell even inside a code span.
      std::string span = ctx.inTable ? replaceAll(mdCodeSpan(code), "|", "\\|") : mdCodeSpan(code);
      ctx.inl += span;
      ctx.spanEnd = ctx.inl.size();
      ctx.spanClose = span;
      ctx.spanCode = code;
      ctx.spanIsCode = true;
      return;
    }
    if (t == "a") return link(n, ctx);
    if (t == "img") return image(n, ctx);
    if (t == "br") {
      if (ctx.inCell) {
        if (!blank(ctx)) ctx.inl += ' ';
      } else if (!ctx.inl.empty()) {
        beforeNext(ctx, '\\');
        ctx.inl += "\\\n";
      }
      return;
    }
    if (t == "hr") {
      flush(ctx);
      return addBlock(ctx, "* * *");
    }
    if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') return heading(n, ctx, t[1] - '0');
    if (t == "pre") return pre(n, ctx);
    if (t == "blockquote") return quote(n, ctx);
    if (t == "ul" || t == "ol") {
      // Past the deepest level a list is written by the outermost one (see list).
      if (hoist_ && !ctx.inCell && lists_ >= kDxMaxNest) return hoist_->push_back({n, std::min(cols_, deepCols_)});
      return list(n, ctx);
    }
    if (t == "li") {  // outside a list
      if (ctx.inTable) {
        if (!blank(ctx)) ctx.inl += ' ';
        ctx.inl += "\u2022 " + inlineOf(n, ctx, true);
        return;
      }
      flush(ctx);
      return addBlock(ctx, item(n, "- ", ctx), Kind::List);
    }
    if (t == "table") {
      if (set_.tables && !ctx.inCell) return table(n, ctx);
      flush(ctx);
      children(n, ctx);
      return flush(ctx);
    }
    if (blockTag(t)) {
      if (ctx.inCell) {
        if (!blank(ctx)) ctx.inl += ' ';
        children(n, ctx);
        if (!blank(ctx)) ctx.inl += ' ';
        return;
      }
      flush(ctx);
      children(n, ctx);
      return flush(ctx);
    }
    children(n, ctx);
  }

  void link(const HtmlNode* n, Ctx& ctx) {
    const std::string* hrefp = n->attr("href");
    std::string href = hrefp ? std::string(trimSpace(*hrefp)) : std::string();
    if (!hrefp || ctx.inLink || dxScriptLink(href)) return children(n, ctx);
    Ctx sub;
    sub.bold = ctx.bold;
    sub.italic = ctx.italic;
    sub.strike = ctx.strike;
    sub.inCell = ctx.inCell;
    sub.inTable = ctx.inTable;
    sub.inLink = true;
    sub.glued = !blank(ctx);
    children(n, sub);
    bool spaceBefore = !sub.inl.empty() && sub.inl[0] == ' ';
    bool spaceAfter = sub.inl.size() > 1 && sub.inl.back() == ' ';
    std::string inner;
    if (!sub.blocks.empty()) {
      flush(sub);
      inner = join(sub.blocks, " ");
      std::replace(inner.begin(), inner.end(), '\n', ' ');
    } else {
      inner = mdTrimBlank(sub.inl);
    }
    if (spaceBefore) ctx.inl += ' ';
    beforeNext(ctx, '[');
    // "!" right before the bracket would make the link a picture.
    if (ctx.inl.ends_with('!')) ctx.inl.insert(ctx.inl.size() - 1, "\\");
    ctx.inl += "[" + inner + "](" + mdLinkDest(href) + mdLinkTitle(n) + ")";
    if (spaceAfter) ctx.inl += ' ';
    ctx.lastWasList = false;
  }

  // A note's mark as a Markdown footnote reference, labelled as its note is.
  void noteMark(const HtmlNode* a, Ctx& ctx) {
    beforeNext(ctx, '[');
    ctx.inl += "[^" + dxNoteLabel(dxNoteTarget(a)) + "]";
    ctx.lastWasList = false;
  }

  // The section of notes: each item of its lists that has an id is a footnote definition.
  void notesSection(const HtmlNode* n, Ctx& ctx) {
    flush(ctx);
    for (const HtmlNode* c : n->children) {
      if (c->isElement("hr")) continue;
      if (!c->isElement("ol") && !c->isElement("ul")) {
        node(c, ctx);
        continue;
      }
      for (const HtmlNode* li : c->children) {
        if (li->isElement("li") && !li->attrOr("id").empty()) noteDef(li, ctx);
        else node(li, ctx);
      }
    }
    flush(ctx);
  }

  // One footnote definition: its label, then its blocks, those after the first indented under it.
  void noteDef(const HtmlNode* el, Ctx& ctx) {
    flush(ctx);
    Ctx sub;
    inNote_ = true;
    children(el, sub);
    flush(sub);
    inNote_ = false;
    std::string body;
    for (const std::string& b : sub.blocks) {
      if (b == "<!--THE END-->") continue;
      if (!body.empty()) body += "\n\n";
      body += b;
    }
    std::string out = "[^" + dxNoteLabel(el->attrOr("id")) + "]: ";
    appendIndented(out, body, 4, false);
    addBlock(ctx, out);
  }

  void image(const HtmlNode* n, Ctx& ctx) {
    std::string src(trimSpace(n->attrOr("src")));
    if (src.empty() || dxScriptLink(src)) return;
    std::string alt = mdEscapeText(mdCollapse(n->attrOr("alt")));
    beforeNext(ctx, '!');
    ctx.inl += "![" + alt + "](" + mdLinkDest(src) + mdLinkTitle(n) + ")";
    ctx.lastWasList = false;
  }

  std::string inlineOf(const HtmlNode* n, const Ctx& parent, bool table = false) {
    Ctx sub;
    sub.inCell = true;  // one line: block children become spaces
    sub.inTable = table;
    sub.bold = parent.bold;
    sub.italic = parent.italic;
    sub.strike = parent.strike;
    children(n, sub);
    flush(sub);
    std::string s = join(sub.blocks, " ");
    std::replace(s.begin(), s.end(), '\n', ' ');
    return mdTrimBlank(s);
  }

  void heading(const HtmlNode* n, Ctx& ctx, int level) {
    if (ctx.inCell) return children(n, ctx);
    flush(ctx);
    std::string text = inlineOf(n, ctx);
    if (text.empty()) return;
    // A closing "#" is taken as the heading's end unless escaped (and it may be already).
    size_t slashes = 0;
    while (slashes + 1 < text.size() && text[text.size() - 2 - slashes] == '\\') ++slashes;
    if (text.ends_with("#") && slashes % 2 == 0) text.insert(text.size() - 1, "\\");
    addBlock(ctx, std::string(level, '#') + " " + text);
  }

  // The text of a pre element; a br inside it is a line end.
  static std::string preText(const HtmlNode* pre) {
    std::string out;
    std::vector<const HtmlNode*> stack{pre};
    while (!stack.empty()) {
      const HtmlNode* n = stack.back();
      stack.pop_back();
      if (n->type == HtmlNode::Text) out += n->text;
      else if (n->isElement("br")) out += '\n';
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
    }
    return out;
  }

  void pre(const HtmlNode* n, Ctx& ctx) {
    std::string code = preText(n);
    if (ctx.inCell) {
      if (!blank(ctx)) ctx.inl += ' ';
      ctx.inl += mdCodeSpan(mdCollapse(code));
      return;
    }
    flush(ctx);
    code = replaceAll(code, "\r\n", "\n");
    while (code.ends_with("\n")) code.pop_back();
    std::string lang;
    const HtmlNode* codeEl = nullptr;
    for (const HtmlNode* c : n->children)
      if (c->isElement("code")) codeEl = c;
    for (const HtmlNode* el : {n, codeEl}) {
      if (!el || !lang.empty()) continue;
      for (const std::string& cls : split(el->attrOr("class"), " ")) {
        if (cls.starts_with("language-")) lang = cls.substr(9);
        else if (cls.starts_with("lang-")) lang = cls.substr(5);
        if (!lang.empty()) break;
      }
    }
    size_t longest = 0, run = 0;
    for (char c : code) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    std::string fence(std::max<size_t>(3, longest + 1), '`');
    addBlock(ctx, fence + lang + "\n" + code + "\n" + fence);
  }

  void quote(const HtmlNode* n, Ctx& ctx) {
    // Deeper quotes add no more markers: each level copies all the text below it once more.
    if (ctx.inCell || quotes_ >= kDxMaxNest) return children(n, ctx);
    Depth in(quotes_);
    flush(ctx);
    Ctx sub;
    children(n, sub);
    flush(sub);
    std::string body = join(sub.blocks, "\n\n");
    if (body.empty()) return;
    std::string out;
    for (const std::string& line : split(body, "\n")) out += (line.empty() ? ">" : "> " + line) + "\n";
    out.pop_back();
    addBlock(ctx, out);
  }

  // One list item: its blocks, the first after the marker, the rest indented under it.
  std::string item(const HtmlNode* li, const std::string& marker, const Ctx& parent) {
    Ctx sub;
    sub.bold = parent.bold;
    sub.italic = parent.italic;
    sub.strike = parent.strike;
    size_t cols = cols_;
    cols_ += marker.size();
    children(li, sub);
    cols_ = cols;
    flush(sub);
    std::string body;
    for (size_t k = 0; k < sub.blocks.size(); ++k) {
      if (k > 0) {
        // A list nested in the item follows its text directly; other blocks stand a blank line apart.
        body += sub.kinds[k] == Kind::List && sub.kinds[k - 1] != Kind::List && sub.blocks[k - 1] != "<!--THE END-->"
                    ? "\n"
                    : "\n\n";
      }
      if (sub.blocks[k] != "<!--THE END-->") body += sub.blocks[k];
    }
    std::string out = marker;
    out.reserve(marker.size() + body.size() + body.size() / 8);
    appendIndented(out, body, marker.size(), false);
    while (out.ends_with(" ")) out.pop_back();
    return out;
  }

  // The lines of text added to out, each but blank ones (and the first unless first) after cols spaces.
  static void appendIndented(std::string& out, std::string_view text, size_t cols, bool first) {
    for (size_t pos = 0;;) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      if (pos > 0) out += '\n';
      if (!line.empty() && (pos > 0 || first)) out.append(cols, ' ');
      out += line;
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  void list(const HtmlNode* n, Ctx& ctx) {
    if (ctx.inTable) return cellList(n, ctx);
    if (ctx.inCell) {
      for (const HtmlNode* c : n->children) {
        if (!blank(ctx)) ctx.inl += ' ';
        node(c, ctx);
      }
      return;
    }
    flush(ctx);
    bool ordered = n->name == "ol";
    size_t count = 0;
    for (const HtmlNode* c : n->children) count += c->isElement("li");
    long long start = 1;
    if (ordered) {
      if (auto s = parseInt(trimSpace(n->attrOr("start"))); s && *s >= 0 && *s < 1000000000) start = *s;
    }
    size_t digits = std::to_string(start + static_cast<long long>(count) - 1).size();
    std::string out;
    long long number = start;
    Depth in(lists_);
    // Lists nested past kDxMaxNest stop nesting, as in the other writers: the outermost list takes
    // them, to write their items after its own item, indented as the deepest level. Indenting
    // them once there, instead of once more at every level, keeps time and output linear.
    std::vector<Hoisted> hoisted;
    std::vector<Hoisted>* outerHoist = hoist_;
    if (lists_ == 1) hoist_ = &hoisted;
    // Items make the list; anything else inside it stands between the items as its own block.
    std::vector<Hoisted> todo;
    for (auto c = n->children.rbegin(); c != n->children.rend(); ++c) todo.push_back({*c, std::string::npos});
    auto takeHoisted = [&] {
      for (auto h = hoisted.rbegin(); h != hoisted.rend(); ++h)
        for (auto k = h->node->children.rbegin(); k != h->node->children.rend(); ++k)
          todo.push_back({*k, h->indent});
      hoisted.clear();
    };
    while (!todo.empty()) {
      auto [c, indent] = todo.back();
      todo.pop_back();
      if (!c->isElement("li")) {
        if (c->type == HtmlNode::Text && trimSpace(c->text).empty()) continue;
        if (c->type != HtmlNode::Text && c->type != HtmlNode::Element) continue;
        addBlock(ctx, std::move(out), Kind::List);
        out.clear();
        node(c, ctx);
        takeHoisted();
        continue;
      }
      flush(ctx);
      std::string marker = "- ";
      if (ordered) {
        std::string num = std::to_string(number++);
        marker = std::string(digits - std::min(digits, num.size()), '0') + num + ". ";
      }
      if (!out.empty()) out += "\n";
      if (indent == std::string::npos) {
        out += item(c, marker, ctx);
      } else {
        int lists = lists_;
        size_t cols = cols_;
        lists_ = kDxMaxNest;
        cols_ = deepCols_ = indent;
        std::string deep = item(c, "- ", ctx);
        lists_ = lists;
        cols_ = cols;
        deepCols_ = std::string::npos;
        appendIndented(out, deep, indent, true);
      }
      takeHoisted();
    }
    hoist_ = outerHoist;
    flush(ctx);
    addBlock(ctx, std::move(out), Kind::List);
  }

  // A list in a table cell stays in its cell: its items on lines of their own, parted by <br>, each
  // after its bullet or number, as the cell's one line allows.
  void cellList(const HtmlNode* n, Ctx& ctx) {
    const bool ordered = n->name == "ol";
    long long number = 1;
    if (ordered)
      if (auto s = parseInt(trimSpace(n->attrOr("start"))); s && *s >= 0 && *s < 1000000000) number = *s;
    for (const HtmlNode* c : n->children) {
      if (!c->isElement("li")) {
        if (c->type == HtmlNode::Element) node(c, ctx);
        continue;
      }
      while (!ctx.inl.empty() && ctx.inl.back() == ' ') ctx.inl.pop_back();
      if (!ctx.inl.empty()) ctx.inl += "<br>";
      ctx.inl += (ordered ? std::to_string(number++) + ". " : std::string("\u2022 ")) + inlineOf(c, ctx, true);
    }
  }

  void table(const HtmlNode* t, Ctx& ctx) {
    struct Row {
      std::vector<std::string> cells;
      std::vector<std::string> align;
      bool head = false;
    };
    std::vector<Row> rows;
    std::vector<std::pair<const HtmlNode*, bool>> trs;
    // Rows in document order, from the table and its row groups (not from nested tables).
    std::function<void(const HtmlNode*, bool)> collect = [&](const HtmlNode* n, bool head) {
      for (const HtmlNode* c : n->children) {
        if (c->type != HtmlNode::Element) continue;
        if (c->name == "tr") trs.push_back({c, head});
        else if (c->name == "thead") collect(c, true);
        else if (c->name == "tbody" || c->name == "tfoot") collect(c, head);
      }
    };
    collect(t, false);
    for (auto [tr, head] : trs) {
      Row row;
      row.head = head;
      bool allTh = true;
      for (const HtmlNode* c : tr->children) {
        if (!c->isElement("td") && !c->isElement("th")) continue;
        allTh = allTh && c->name == "th";
        std::string cell = inlineOf(c, Ctx{}, true);
        row.cells.push_back(cell);
        std::string al = toLowerAscii(c->attrOr("align"));
        row.align.push_back(al);
      }
      if (row.cells.empty()) continue;
      row.head = row.head || allTh;
      rows.push_back(std::move(row));
    }
    if (rows.empty()) return;  // an empty table does not even end the paragraph
    flush(ctx);
    // The caption stands before the table in italics, as the other writers place it.
    for (const HtmlNode* c : t->children) {
      if (!c->isElement("caption")) continue;
      Ctx it;
      it.italic = true;
      if (std::string cap = inlineOf(c, it); !cap.empty()) addBlock(ctx, "*" + cap + "*");
    }
    size_t cols = 0;
    for (auto& r : rows) cols = std::max(cols, r.cells.size());
    for (auto& r : rows) {
      r.cells.resize(cols);
      r.align.resize(cols);
    }
    std::vector<size_t> w(cols, 3);
    for (auto& r : rows)
      for (size_t c = 0; c < cols; ++c) w[c] = std::max(w[c], mdWidth(r.cells[c]));
    auto line = [&](const std::vector<std::string>& cells) {
      std::string s = "|";
      for (size_t c = 0; c < cols; ++c) s += " " + cells[c] + std::string(w[c] - mdWidth(cells[c]), ' ') + " |";
      return s;
    };
    std::string out = line(rows[0].cells) + "\n|";
    for (size_t c = 0; c < cols; ++c) {
      const std::string& al = rows[0].align[c];
      std::string d(w[c], '-');
      if (al == "left" || al == "center") d[0] = ':';
      if (al == "right" || al == "center") d.back() = ':';
      out += " " + d + " |";
    }
    for (size_t r = 1; r < rows.size(); ++r) out += "\n" + line(rows[r].cells);
    addBlock(ctx, out);
  }

  // Counts one more level of nesting while it lives.
  struct Depth {
    explicit Depth(int& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    int& d_;
  };

  struct Hoisted {
    const HtmlNode* node;
    size_t indent;  // columns; npos: the list's own item
  };

  const MdSettings& set_;
  bool inNote_ = false;  // a note's definition, where marks and notes are the links they are
  int lists_ = 0;    // lists open, the one being written included
  int quotes_ = 0;   // quotes likewise
  size_t cols_ = 0;  // the indentation of the item being written
  size_t deepCols_ = std::string::npos;  // the same, while writing a list taken past the deepest level
  std::vector<Hoisted>* hoist_ = nullptr;  // the outermost list's lists to write (see list)
};

}  // namespace

Result<std::string> htmlTreeToMarkdown(const HtmlTree& tree, const MdSettings& settings) {
  try {
    Converter c(settings);
    return c.run(tree.root());
  } catch (const std::exception& e) {  // out of memory on a huge page
    return fail(errorf("could not convert the HTML to Markdown: %s", e.what()));
  }
}

}  // namespace mq
