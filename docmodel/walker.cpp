#include "docmodel/walker.h"

#include <re2/re2.h>

#include <initializer_list>
#include <memory>
#include <unordered_map>

#include "base/str.h"
#include "docmodel/html_notes.h"
#include "docmodel/images.h"
#include "docmodel/links.h"

namespace mq {
namespace {

enum class Act { Bold, Italic, Under, Strike, Code, Br, Img, Skip, Block, Dt, List, Li, Heading, Hr, Quote, Pre,
                 Table, Head, Link };

const std::unordered_map<std::string_view, Act>& actions() {
  static const std::unordered_map<std::string_view, Act> table = [] {
    std::unordered_map<std::string_view, Act> t;
    auto set = [&t](std::initializer_list<std::string_view> names, Act a) {
      for (auto n : names) t.emplace(n, a);
    };
    set({"a"}, Act::Link);
    set({"b", "strong"}, Act::Bold);
    set({"i", "em", "dfn", "var", "cite"}, Act::Italic);
    set({"u", "ins"}, Act::Under);
    set({"s", "strike", "del"}, Act::Strike);
    set({"code", "tt", "samp", "kbd"}, Act::Code);
    set({"br"}, Act::Br);
    set({"img"}, Act::Img);
    set({"script", "style", "svg", "template", "iframe", "noscript", "object", "video", "audio", "canvas", "button",
         "select"},
        Act::Skip);
    set({"p", "div", "section", "article", "header", "footer", "main", "nav", "aside", "figure", "figcaption",
         "caption", "details", "summary", "form", "fieldset", "address", "center", "dl", "dd", "html", "body",
         "dialog", "hgroup", "menu", "legend"},
        Act::Block);
    set({"dt"}, Act::Dt);
    set({"ul", "ol"}, Act::List);
    set({"li"}, Act::Li);
    set({"h1", "h2", "h3", "h4", "h5", "h6"}, Act::Heading);
    set({"hr"}, Act::Hr);
    set({"blockquote"}, Act::Quote);
    set({"pre"}, Act::Pre);
    set({"table"}, Act::Table);
    set({"head"}, Act::Head);
    return t;
  }();
  return table;
}

struct Fmt {
  bool B = false, I = false, U = false, S = false, Code = false;
  std::string link;
};

struct ListSt {
  bool ordered;
  int id;
  dxNumFmt fmt = dxNumFmt::Decimal;
  int start = 0;
};

// An ordered list's numbering as its attributes give it: type (a, A, i, I, 1) and start.
ListSt listOf(const HtmlNode* n, int id) {
  ListSt l{n->name == "ol", id};
  if (!l.ordered) return l;
  const std::string type = n->attrOr("type");
  l.fmt = type == "a" ? dxNumFmt::LowerLetter : type == "A" ? dxNumFmt::UpperLetter
          : type == "i" ? dxNumFmt::LowerRoman : type == "I" ? dxNumFmt::UpperRoman : dxNumFmt::Decimal;
  if (auto v = parseInt(trimSpace(n->attrOr("start"))); v && *v >= INT32_MIN && *v <= INT32_MAX)
    l.start = static_cast<int>(*v);
  return l;
}

// The notes of one page, shared by the walkers of its cells: each mark met numbers the note it
// points at; the note is filled in when the walk meets it, which may be pieces later.
struct NoteState {
  std::unordered_map<std::string, int> byID;
  std::vector<std::pair<std::string, std::string>> marks;  // each mark's own text and link
  std::vector<dxNote> notes;
  std::vector<bool> found;
};

struct Desc {
  std::string kind;  // "h", "li", "code"
  int level = 0;
  bool ordered = false;
  int depth = 0;
  int id = 0;
  bool used = false;
  dxNumFmt fmt = dxNumFmt::Decimal;
  int start = 0;
  bool restart = false;
};

std::string collapseSpace(std::string_view s) {
  static const RE2 space("[ \t\r\n\f]+");
  std::string out(s);
  RE2::GlobalReplace(&out, space, " ");
  return out;
}

class Walker {
 public:
  Walker(dxDoc& doc, std::string_view base, int& nextID, NoteState& notes)
      : doc_(doc), base_(base), nextID_(nextID), notes_(notes) {}

  void walk(const HtmlNode* n, const Fmt& f) {
    switch (n->type) {
      case HtmlNode::Text:
        addText(n->text, f);
        return;
      case HtmlNode::Document:
        children(n, f);
        return;
      case HtmlNode::Comment:
      case HtmlNode::Doctype:
        return;
      case HtmlNode::Element:
        break;
    }
    if (!inNote_ && dxNoteMark(n) && mark(n)) return;
    if (dxNoteBack(n)) return;
    if (!inNote_ && dxNotesSection(n)) return notesSection(n, f);
    if (!inNote_ && dxNoteAlone(n) && note(n)) return;
    auto it = actions().find(n->name);
    if (it == actions().end()) {
      if (const std::string* id = n->attr("id"); id && !id->empty()) pending_.push_back(*id);
      children(n, f);
      return;
    }
    if (const std::string* id = n->attr("id"); id && !id->empty()) {
      // A block element's id names its own block: what came before is cut off first (as the
      // element itself would), so the name goes to the next block made.
      switch (it->second) {
        case Act::Block: case Act::Dt: case Act::List: case Act::Li: case Act::Heading: case Act::Hr:
        case Act::Quote: case Act::Pre: case Act::Table:
          flush();
          break;
        default:
          break;
      }
      pending_.push_back(*id);
    }
    Fmt g = f;
    switch (it->second) {
      case Act::Link: {
        const std::string* href = n->attr("href");
        if (href) {
          std::string h(trimSpace(*href));
          if (!h.empty() && !dxScriptLink(h)) g.link = std::move(h);
        }
        children(n, g);
        break;
      }
      case Act::Bold: g.B = true; children(n, g); break;
      case Act::Italic: g.I = true; children(n, g); break;
      case Act::Under: g.U = true; children(n, g); break;
      case Act::Strike: g.S = true; children(n, g); break;
      case Act::Code: g.Code = true; children(n, g); break;
      case Act::Br: push(dxBreak()); break;
      case Act::Img: image(n, f); break;
      case Act::Skip: break;
      case Act::Block:
        flush();
        children(n, f);
        flush();
        break;
      case Act::Dt:
        flush();
        g.B = true;
        children(n, g);
        flush();
        break;
      case Act::List: {
        flush();
        lists_.push_back(listOf(n, ++nextID_));
        children(n, f);
        flush();
        lists_.pop_back();
        break;
      }
      case Act::Li: {
        Desc d;
        d.kind = "li";
        if (!lists_.empty()) {
          d.ordered = lists_.back().ordered;
          d.id = lists_.back().id;
          d.depth = static_cast<int>(lists_.size()) - 1;
          d.fmt = lists_.back().fmt;
          d.start = lists_.back().start;
          // An item may number itself again (its value).
          if (auto v = parseInt(trimSpace(n->attrOr("value"))); d.ordered && v && *v >= INT32_MIN && *v <= INT32_MAX) {
            d.start = static_cast<int>(*v);
            d.restart = true;
          }
        } else {
          d.id = ++nextID_;
        }
        withDesc(std::move(d), n, f);
        break;
      }
      case Act::Heading: {
        Desc d;
        d.kind = "h";
        d.level = n->name[1] - '0';
        withDesc(std::move(d), n, f);
        break;
      }
      case Act::Hr: {
        flush();
        dxBlock b;
        b.Kind = "hr";
        b.Quote = quote_;
        append(std::move(b));
        break;
      }
      case Act::Quote:
        flush();
        ++quote_;
        children(n, f);
        flush();
        --quote_;
        break;
      case Act::Pre: {
        bool was = pre_;
        pre_ = true;
        Desc d;
        d.kind = "code";
        withDesc(std::move(d), n, f);
        pre_ = was;
        break;
      }
      case Act::Table:
        flush();
        table(n);
        break;
      case Act::Head:
        for (const HtmlNode* c : n->children) {
          if (c->isElement("title") && doc_.Title.empty())
            doc_.Title = std::string(trimSpace(collapseSpace(dxNodeText(c))));
        }
        break;
    }
  }

  void flush() {
    std::vector<dxRun> runs = std::move(cur_);
    cur_.clear();
    if (desc_ && desc_->kind == "code") {
      while (!runs.empty() && runs.back().isText() && runs.back().Text.find_first_not_of('\n') == std::string::npos)
        runs.pop_back();
      if (!runs.empty()) {
        if (runs.front().isText() && !runs.front().Text.empty() && runs.front().Text[0] == '\n')
          runs.front().Text.erase(0, 1);
        if (runs.back().isText()) {
          std::string& t = runs.back().Text;
          while (!t.empty() && t.back() == '\n') t.pop_back();
        }
      }
    } else {
      runs = dxTrimRuns(std::move(runs));
    }
    if (runs.empty()) return;
    dxBlock b;
    b.Kind = "p";
    b.Quote = quote_;
    b.Runs = dxMergeRuns(runs);
    if (desc_) {
      if (desc_->kind == "h") {
        b.Kind = "h";
        b.Level = desc_->level;
      } else if (desc_->kind == "li" && !desc_->used) {
        b.Kind = "li";
        b.Ordered = desc_->ordered;
        b.Depth = desc_->depth;
        b.ListID = desc_->id;
        if (b.Ordered) {
          b.NumFmt = desc_->fmt;
          b.Start = desc_->start;
          b.Restart = desc_->restart;
        }
        desc_->used = true;
      } else if (desc_->kind == "code") {
        b.Kind = "code";
      }
    }
    append(std::move(b));
  }

  // Names met after the last block go to it; with no block at all there is nothing to point at.
  // A mark whose note the page lacks is the link it was.
  void finish() {
    doc_.Notes = std::move(notes_.notes);
    dxSettleNotes(doc_, notes_.found, [this](dxRun& r, int note) {
      r.Text = notes_.marks[static_cast<size_t>(note - 1)].first;
      r.Link = notes_.marks[static_cast<size_t>(note - 1)].second;
    });
    if (doc_.Blocks.empty()) return;
    for (std::string& id : pending_) doc_.Anchors.push_back({doc_.Blocks.size() - 1, std::move(id)});
    pending_.clear();
  }

  // Names met after the last block, which finish() gives it.
  bool pendingNames() const { return !pending_.empty(); }

  // Names a cell holds go to its table.
  std::vector<std::string> takeNames() {
    std::vector<std::string> out;
    for (dxAnchor& a : doc_.Anchors) out.push_back(std::move(a.ID));
    for (std::string& id : pending_) out.push_back(std::move(id));
    doc_.Anchors.clear();
    pending_.clear();
    return out;
  }

 private:
  void children(const HtmlNode* n, const Fmt& f) {
    for (const HtmlNode* c : n->children) walk(c, f);
  }

  void push(dxRun r) { cur_.push_back(std::move(r)); }

  void append(dxBlock b) {
    for (std::string& id : pending_) doc_.Anchors.push_back({doc_.Blocks.size(), std::move(id)});
    pending_.clear();
    doc_.Blocks.push_back(std::move(b));
  }

  void addText(std::string_view text, const Fmt& f) {
    std::string t;
    if (pre_) {
      t.reserve(text.size());
      for (char c : text)
        if (c != '\r') t.push_back(c);
      if (t.empty()) return;
    } else {
      t = collapseSpace(text);
      if (t.empty()) return;
      if (t[0] == ' ') {
        bool drop = cur_.empty() || cur_.back().Br ||
                    (cur_.back().isText() && !cur_.back().Text.empty() && cur_.back().Text.back() == ' ');
        if (drop) t.erase(0, 1);
      }
      if (t.empty()) return;
    }
    dxRun r;
    r.Text = std::move(t);
    r.B = f.B;
    r.I = f.I;
    r.U = f.U;
    r.S = f.S;
    r.Code = f.Code;
    r.Link = f.link;
    push(std::move(r));
  }

  void image(const HtmlNode* n, const Fmt& f) {
    std::string alt = n->attrOr("alt");
    std::string src = n->attrOr("src");
    auto img = dxLoadImage(src, base_, alt);
    if (img && img->W != 0) {
      dxRun r;
      r.Img = std::move(img);
      r.Link = f.link;
      push(std::move(r));
    } else if (!alt.empty()) {
      addText(alt, f);
    }
  }

  // A note's mark: the next number, for the note its link points at. A second mark of one note
  // stays the link it is.
  bool mark(const HtmlNode* a) {
    std::string id = dxNoteTarget(a);
    if (id.empty() || notes_.byID.contains(id)) return false;
    const int n = static_cast<int>(notes_.marks.size()) + 1;
    notes_.byID.emplace(std::move(id), n);
    notes_.marks.push_back({std::string(trimSpace(collapseSpace(dxNodeText(a)))), a->attrOr("href")});
    notes_.notes.emplace_back();
    notes_.found.push_back(false);
    push(dxMark(n));
    return true;
  }

  // A note whose mark came before: its content becomes the note's blocks. Any other is content of
  // the page as it stands.
  bool note(const HtmlNode* el) {
    auto it = notes_.byID.find(el->attrOr("id"));
    if (it == notes_.byID.end() || notes_.found[static_cast<size_t>(it->second - 1)]) return false;
    const size_t i = static_cast<size_t>(it->second - 1);
    notes_.found[i] = true;
    dxDoc noteDoc;
    Walker w(noteDoc, base_, nextID_, notes_);
    w.inNote_ = true;
    for (const HtmlNode* k : el->children) w.walk(k, Fmt{});
    w.flush();
    dxMergeCode(noteDoc);
    notes_.notes[i].Blocks = std::move(noteDoc.Blocks);
    return true;
  }

  // The page's section of notes: the items of its lists are its notes, its rule is the page's
  // way of setting them apart.
  void notesSection(const HtmlNode* n, const Fmt& f) {
    flush();
    for (const HtmlNode* c : n->children) {
      if (c->isElement("hr")) continue;
      if (!c->isElement("ol") && !c->isElement("ul")) {
        walk(c, f);
        continue;
      }
      lists_.push_back(listOf(c, ++nextID_));
      for (const HtmlNode* li : c->children)
        if (!(li->isElement("li") && note(li))) walk(li, f);
      flush();
      lists_.pop_back();
    }
    flush();
  }

  void withDesc(Desc d, const HtmlNode* n, const Fmt& f) {
    flush();
    auto saved = std::move(desc_);
    desc_ = std::make_unique<Desc>(std::move(d));
    children(n, f);
    flush();
    desc_ = std::move(saved);
  }

  void table(const HtmlNode* t) {
    std::vector<std::vector<dxCell>> rows;
    collectRows(t, false, rows);
    if (rows.empty()) return;
    dxBlock b;
    b.Kind = "table";
    b.Quote = quote_;
    b.Rows = std::move(rows);
    append(std::move(b));
  }

  // A cell's content: its element's children, and what the tree's depth cap set beside it.
  struct CellSrc {
    bool th = false, head = false;
    std::vector<const HtmlNode*> nodes;
  };

  // Content of a row or a table that is neither a cell nor a row: past the tree's depth cap the
  // content of a cell stands beside it (in its row or its table), and is still that cell's.
  static bool strayContent(const HtmlNode* c) {
    if (c->type == HtmlNode::Text) return !trimSpace(c->text).empty();
    return c->type == HtmlNode::Element && c->name != "colgroup" && c->name != "col" && c->name != "caption";
  }

  void collectRows(const HtmlNode* n, bool head, std::vector<std::vector<dxCell>>& rows) {
    std::vector<CellSrc> stray;  // cells and content standing in the table itself, as one row
    auto endStray = [&] {
      if (!stray.empty()) rows.push_back(walkRow(stray));
      stray.clear();
    };
    for (const HtmlNode* c : n->children) {
      if (c->isElement("thead")) {
        endStray();
        collectRows(c, true, rows);
      } else if (c->isElement("tbody") || c->isElement("tfoot")) {
        endStray();
        collectRows(c, head, rows);
      } else if (c->isElement("tr")) {
        endStray();
        std::vector<CellSrc> row;
        addCells(c->children, head, row);
        if (!row.empty()) rows.push_back(walkRow(row));
      } else if (c->isElement("td") || c->isElement("th") || strayContent(c)) {
        addCell(c, head, stray);
      } else if (c->isElement("caption")) {
        flush();
        Fmt f;
        f.I = true;
        children(c, f);
        flush();
      }
    }
    endStray();
  }

  // The cells of a row's children: each td or th one, the content beside a cell its own.
  static void addCells(const std::vector<HtmlNode*>& kids, bool head, std::vector<CellSrc>& row) {
    for (const HtmlNode* cell : kids) addCell(cell, head, row);
  }
  static void addCell(const HtmlNode* cell, bool head, std::vector<CellSrc>& row) {
    if (cell->isElement("td") || cell->isElement("th")) {
      CellSrc src;
      src.th = cell->name == "th";
      src.head = head;
      src.nodes.assign(cell->children.begin(), cell->children.end());
      row.push_back(std::move(src));
    } else if (strayContent(cell)) {
      if (row.empty()) row.push_back({false, head, {}});
      row.back().nodes.push_back(cell);
    }
  }

  std::vector<dxCell> walkRow(const std::vector<CellSrc>& row) {
    std::vector<dxCell> out;
    for (const CellSrc& src : row) {
      dxDoc cellDoc;
      Walker w(cellDoc, base_, nextID_, notes_);
      w.inNote_ = inNote_;
      Fmt f;
      f.B = src.th;
      for (const HtmlNode* k : src.nodes) w.walk(k, f);
      w.flush();
      for (std::string& id : w.takeNames()) pending_.push_back(std::move(id));
      dxCell cell;
      cell.Runs = dxMergeRuns(dxBlocksRuns(cellDoc.Blocks));
      cell.Head = src.th || src.head;
      out.push_back(std::move(cell));
    }
    return out;
  }

  dxDoc& doc_;
  std::vector<dxRun> cur_;
  std::string base_;
  std::vector<ListSt> lists_;
  int& nextID_;
  NoteState& notes_;
  bool inNote_ = false;  // a note's own walk, where marks and notes are the links and text they are
  int quote_ = 0;
  bool pre_ = false;
  std::unique_ptr<Desc> desc_;
  std::vector<std::string> pending_;  // ids met since the last block, for the next one
};

}  // namespace

dxDoc dxWalkTree(const HtmlTree& tree, std::string_view baseDir) {
  dxDoc doc;
  int nextID = 0;
  NoteState notes;
  Walker w(doc, baseDir, nextID, notes);
  w.walk(tree.root(), Fmt{});
  w.flush();
  w.finish();
  dxMergeCode(doc);
  return doc;
}

struct dxPieceWalk::State {
  State(dxDoc& doc, std::string_view base) : w(doc, base, nextID, notes) {}
  int nextID = 0;
  NoteState notes;
  Walker w;
};

dxPieceWalk::dxPieceWalk(std::string_view baseDir) : st_(std::make_unique<State>(doc_, baseDir)) {}
dxPieceWalk::~dxPieceWalk() = default;

bool dxPieceWalk::pendingNames() const { return st_->w.pendingNames(); }

void dxPieceWalk::walk(std::string_view html) {
  HtmlTree tree = parseHtml(html);
  st_->w.walk(tree.root(), Fmt{});
  st_->w.flush();
  // Code blocks are joined within what doc() holds: a Markdown piece starts with a line of text,
  // never with code that would join the last piece's.
  dxMergeCode(doc_);
}

bool dxBlockEnds(std::string_view tag) {
  auto it = actions().find(tag);
  if (it == actions().end()) return false;
  switch (it->second) {
    case Act::Block: case Act::Dt: case Act::List: case Act::Li: case Act::Heading: case Act::Quote:
    case Act::Pre:
      return tag != "html" && tag != "body";
    default:
      // A table without rows ends no paragraph of the Markdown converter.
      return false;
  }
}

dxHtmlRole dxElementRole(std::string_view tag) {
  auto it = actions().find(tag);
  if (it == actions().end()) return dxHtmlRole::Other;
  if (it->second == Act::Skip) return dxHtmlRole::Skip;
  if (it->second == Act::Block || it->second == Act::Dt) return dxHtmlRole::Block;
  return dxHtmlRole::Other;
}

dxDoc dxParseHTML(std::string_view html, std::string_view baseDir, size_t pieceBytes) {
  // A large page is parsed a piece at a time: the parser's tree and ours of the whole page would
  // be many times the text it holds.
  dxDoc doc;
  int nextID = 0;
  NoteState notes;
  Walker w(doc, baseDir, nextID, notes);
  parseHtmlPieces(html, pieceBytes, dxBlockEnds, [&](std::string_view, HtmlTree& tree) {
    w.walk(tree.root(), Fmt{});
    w.flush();
    return true;
  });
  w.finish();
  dxMergeCode(doc);
  return doc;
}

}  // namespace mq
