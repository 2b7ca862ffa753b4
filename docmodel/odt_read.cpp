/*
 * Turns an OpenDocument text package into the document model. dxReadODT fills the style maps, then
 * hands each child of the body to blocks, which passes lists, tables and frames to their own
 * methods and paragraph text to inlineRuns. Styles must be in the maps before the text that names
 * them, as formats, code paragraphs and list kinds are looked up during the walk. List ids by
 * depth, notes and the waiting blocks of text boxes are kept in the reader between calls. The nest
 * argument bounds the recursion; what lies deeper is dropped without an error.
 */
#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "base/str.h"
#include "docmodel/images.h"
#include "docmodel/odt.h"

namespace mq {
namespace {

// The most styles followed from child to parent, which also ends a loop of styles that name each
// other. In a chain s1 to s9, s9 is not reached.
constexpr int kChain = 8;
constexpr int kMaxWalk = kMaxXmlDepth;

// Missing, malformed and out-of-range numbers all give dflt, so a bad attribute does not fail the
// document.
int wholeOr(std::string_view s, int dflt) {
  auto v = parseInt(trimSpace(s));
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return dflt;
  return static_cast<int>(*v);
}

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Drawing shapes that may hold text of their own, and groups of them.
bool drawingShape(std::string_view n) {
  static constexpr std::string_view kShapes[] = {"custom-shape", "rect", "ellipse", "circle", "polygon", "polyline",
                                                 "regular-polygon", "path", "line", "connector", "measure",
                                                 "caption", "g"};
  return std::find(std::begin(kShapes), std::end(kShapes), n) != std::end(kShapes);
}

const re2::RE2& spaceRe() {
  static const re2::RE2 re("[ \\t\\r\\n\\f]+");
  return re;
}

}  // namespace

// Adds a container's styles to the maps; null adds nothing. A name met again replaces the earlier
// entry, so the order of the calls decides which definition counts.
void dxODT::readStyles(const dxNode* container) {
  if (!container) return;
  for (const dxNode& k : container->Kids) {
    if (k.Name == "style") {
      dxOStyle st;
      st.Parent = k.attr("parent-style-name");
      if (const dxNode* tp = k.kid("text-properties")) {
        // The has flags tell a property switched off from one not mentioned: a weight of normal
        // sets hasB with B false and cancels an inherited bold, while no attribute lets the
        // parent's value stand.
        if (const std::string& v = tp->attr("font-weight"); !v.empty()) {
          st.hasB = true;
          st.B = v == "bold" || v == "700" || v == "800" || v == "900";
        }
        if (const std::string& v = tp->attr("font-style"); !v.empty()) {
          st.hasI = true;
          st.I = v == "italic" || v == "oblique";
        }
        if (const std::string& v = tp->attr("text-underline-style"); !v.empty()) {
          st.hasU = true;
          st.U = v != "none";
        }
        if (const std::string& v = tp->attr("text-line-through-style"); !v.empty()) {
          st.hasS = true;
          st.S = v != "none";
        }
        // Matched by part of the name, so Courier New counts. A style can turn code on but not
        // off.
        std::string font = dxFoldCase(tp->attr("font-name") + tp->attr("font-family"));
        st.Code = has(font, "courier") || has(font, "consolas") || has(font, "mono");
      }
      styles[k.attr("name")] = std::move(st);
    } else if (k.Name == "list-style") {
      std::map<int, dxOListLevel> levels;
      for (const dxNode& l : k.Kids) {
        if (l.Name == "list-level-style-number") {
          dxOListLevel lv;
          // A level that writes no number ("") shows none: it numbers nothing.
          const std::string& f = l.attr("num-format");
          lv.numbered = !(l.hasAttr("num-format") && f.empty());
          lv.fmt = f == "a" ? dxNumFmt::LowerLetter : f == "A" ? dxNumFmt::UpperLetter
                   : f == "i" ? dxNumFmt::LowerRoman : f == "I" ? dxNumFmt::UpperRoman : dxNumFmt::Decimal;
          lv.start = wholeOr(l.attr("start-value"), 0);
          levels[wholeOr(l.attr("level"), 0)] = lv;
        } else if (l.Name == "list-level-style-bullet" || l.Name == "list-level-style-image") {
          levels[wholeOr(l.attr("level"), 0)] = dxOListLevel{};
        }
      }
      listStyles[k.attr("name")] = std::move(levels);
    }
  }
}

// Gathers the chain from the style upwards, then applies it from the farthest ancestor down, so
// the nearest style that mentions a property wins. T1 with the bold parent Strong gives bold; T2
// saying normal gives plain text even in a bold paragraph. An unknown name returns inherited
// unchanged.
dxRun dxODT::fmtOf(const std::string& style, const dxRun& inherited) const {
  std::vector<const dxOStyle*> chain;
  std::string cur = style;
  while (!cur.empty() && chain.size() < kChain) {
    auto it = styles.find(cur);
    if (it == styles.end()) break;
    chain.push_back(&it->second);
    cur = it->second.Parent;
  }
  dxRun f = inherited;
  for (size_t i = chain.size(); i-- > 0;) {
    const dxOStyle& s = *chain[i];
    if (s.hasB) f.B = s.B;
    if (s.hasI) f.I = s.I;
    if (s.hasU) f.U = s.U;
    if (s.hasS) f.S = s.S;
    if (s.Code) f.Code = true;
  }
  return f;
}

// Folded names of a style and its ancestors, nearest first, for blocks to search. A name is added
// before it is looked up, so a style the package does not define still counts by name.
std::string dxODT::styleTrail(const std::string& style) const {
  std::vector<std::string> names;
  std::string cur = style;
  while (!cur.empty() && names.size() < kChain) {
    names.push_back(dxFoldCase(cur));
    auto it = styles.find(cur);
    if (it == styles.end()) break;
    cur = it->second.Parent;
  }
  return join(names, "|");
}

std::vector<dxRun> dxODT::paraRuns(const dxNode& p, int nest) {
  return dxTrimRuns(dxMergeRuns(inlineRuns(p, fmtOf(p.attr("style-name"), dxRun()), "", nest + 1)));
}

// Called after the paragraph's own block is pushed, so that boxes follow their text, and also for
// an empty paragraph, which may hold nothing but a box.
void dxODT::takeBoxes(std::vector<dxBlock>& out) {
  for (dxBlock& b : boxes_) out.push_back(std::move(b));
  boxes_.clear();
}

void dxODT::shapeBlocks(const dxNode& shape, std::vector<dxBlock>& out, int nest) {
  if (nest > kMaxWalk) return;
  // Read into a list of their own, as the paragraph that holds the shape takes them after it.
  auto outer = std::move(boxes_);
  boxes_.clear();
  std::vector<dxBlock> inner;
  if (shape.Name == "frame") {
    if (const dxNode* box = shape.kid("text-box")) {
      blocks(*box, inner, 0, "", nest + 1);
    } else if (auto img = image(shape)) {
      dxBlock b;
      b.Kind = "p";
      dxRun r;
      r.Img = std::move(img);
      b.Runs = {std::move(r)};
      inner.push_back(std::move(b));
    }
  } else {
    blocks(shape, inner, 0, "", nest + 1);
  }
  // Restored before the append because out is boxes_ itself when inlineRuns calls; the other order
  // would overwrite the blocks just added.
  boxes_ = std::move(outer);
  for (dxBlock& b : inner) out.push_back(std::move(b));
}

// Appends block elements in document order. Elements not named here are skipped with their
// content, whereas inlineRuns walks into unknown ones for their text.
void dxODT::blocks(const dxNode& container, std::vector<dxBlock>& out, int depth, const std::string& listStyle,
                   int nest) {
  if (nest > kMaxWalk) return;
  for (const dxNode& k : container.Kids) {
    const std::string& n = k.Name;
    if (n == "h") {
      // Starts from a plain run, so a bold heading style adds no bold, while a bold span inside
      // still shows.
      auto runs = dxTrimRuns(dxMergeRuns(inlineRuns(k, dxRun(), "", nest + 1)));
      if (!runs.empty()) {
        dxBlock b;
        b.Kind = "h";
        b.Level = std::clamp(wholeOr(k.attr("outline-level"), 1), 1, 6);
        b.Runs = std::move(runs);
        out.push_back(std::move(b));
      }
      takeBoxes(out);
    } else if (n == "p") {
      auto runs = paraRuns(k, nest);
      if (!runs.empty()) {
        dxBlock b;
        b.Kind = "p";
        b.Runs = std::move(runs);
        std::string trail = styleTrail(k.attr("style-name"));
        if (has(trail, "preformatted")) b.Kind = "code";
        else if (has(trail, "quotations") || has(trail, "quote")) b.Quote = 1;
        out.push_back(std::move(b));
      }
      takeBoxes(out);
    } else if (n == "frame" || drawingShape(n)) {
      // Anchored to the page: it stands where the text names it.
      shapeBlocks(k, out, nest + 1);
    } else if (n == "list") {
      list(k, out, depth, listStyle, nest + 1);
    } else if (n == "table") {
      dxBlock t;
      if (table(k, t, nest + 1)) out.push_back(std::move(t));
    } else if (n == "section" || n == "table-of-content" || n == "index-body" || n == "index-title" ||
               n == "user-index" || n == "table-index" || n == "bibliography" || n == "object-index" ||
               n == "alphabetical-index" || n == "illustration-index") {
      blocks(k, out, depth, listStyle, nest + 1);
    }
  }
}

// Flattens a list into blocks: nesting survives as Depth, and ListID tells which items count
// together. A list takes a new id unless it asks to continue and one was read at this depth, whose
// latest id it then shares. Two top lists with an inner one in the first get 1, 2 (inner) and 3; a
// continuing third stays 3.
void dxODT::list(const dxNode& l, std::vector<dxBlock>& out, int depth, const std::string& inherited, int nest) {
  if (nest > kMaxWalk) return;
  int id;
  auto known = listIDs.find(depth);
  if (known != listIDs.end() && (l.attr("continue-numbering") == "true" || !l.attr("continue-list").empty())) {
    id = known->second;
  } else {
    id = ++listCounter;
  }
  listIDs[depth] = id;
  std::string styleName = l.attr("style-name");
  // With a style numbered at level 1 and bulleted at level 2, an inner list that names no style
  // gets bullets.
  if (styleName.empty()) styleName = inherited;
  dxOListLevel level;
  if (auto st = listStyles.find(styleName); st != listStyles.end())
    if (auto lv = st->second.find(depth + 1); lv != st->second.end()) level = lv->second;
  // Depths past the model's deepest list stand at that depth.
  const int shown = std::min(depth, 8);
  for (const dxNode& item : l.Kids) {
    if (item.Name != "list-item" && item.Name != "list-header") continue;
    // The first paragraph with content becomes the item and later ones plain paragraphs; an empty
    // one in front does not use up the mark.
    bool first = true;
    for (const dxNode& k : item.Kids) {
      if (k.Name == "p" || k.Name == "h") {
        auto runs = paraRuns(k, nest);
        if (runs.empty()) {
          takeBoxes(out);
          continue;
        }
        dxBlock b;
        b.Runs = std::move(runs);
        if (first) {
          b.Kind = "li";
          b.Ordered = level.numbered;
          b.Depth = shown;
          b.ListID = id;
          if (b.Ordered) {
            b.NumFmt = level.fmt;
            b.Start = level.start;
            // An item may number itself again.
            if (const std::string& v = item.attr("start-value"); !v.empty()) {
              b.Start = wholeOr(v, 1);
              b.Restart = true;
            }
          }
          first = false;
        } else {
          b.Kind = "p";
        }
        out.push_back(std::move(b));
        takeBoxes(out);
      } else if (k.Name == "list") {
        list(k, out, depth + 1, styleName, nest + 1);
      }
    }
  }
}

// head is passed down, so row groups inside the header rows count as head too. A covered cell adds
// nothing, which leaves its row shorter than the grid.
void dxODT::tableRows(const dxNode& group, bool head, dxBlock& out, int nest) {
  if (nest > kMaxWalk) return;
  for (const dxNode& k : group.Kids) {
    if (k.Name == "table-row") {
      std::vector<dxCell> row;
      for (const dxNode& c : k.Kids) {
        if (c.Name != "table-cell") continue;
        std::vector<dxBlock> inner;
        blocks(c, inner, 0, "", nest + 1);
        dxCell cell;
        cell.Runs = dxMergeRuns(dxBlocksRuns(inner));
        cell.Head = head;
        row.push_back(std::move(cell));
      }
      if (!row.empty()) out.Rows.push_back(std::move(row));
    } else if (k.Name == "table-rows" || k.Name == "table-row-group") {
      tableRows(k, head, out, nest + 1);
    } else if (k.Name == "table-header-rows") {
      tableRows(k, true, out, nest + 1);
    }
  }
}

bool dxODT::table(const dxNode& tbl, dxBlock& out, int nest) {
  out.Kind = "table";
  tableRows(tbl, false, out, nest);
  return !out.Rows.empty();
}

// fmt and link come from the enclosing spans and anchors, and each change holds for that element's
// content alone. Boxes go to boxes_, so the caller must run takeBoxes afterwards.
std::vector<dxRun> dxODT::inlineRuns(const dxNode& el, const dxRun& fmt, const std::string& link, int nest) {
  std::vector<dxRun> out;
  if (nest > kMaxWalk) return out;
  auto text = [&](std::string t) {
    if (t.empty()) return;
    dxRun r = fmt;
    r.Text = std::move(t);
    r.Link = link;
    // Link text drops its underline; the link itself already sets it apart.
    r.U = fmt.U && link.empty();
    r.Img = nullptr;
    r.Br = false;
    out.push_back(std::move(r));
  };
  auto append = [&out](std::vector<dxRun> more) {
    for (auto& r : more) out.push_back(std::move(r));
  };
  for (const dxNode& k : el.Kids) {
    const std::string& n = k.Name;
    if (k.isText()) {
      std::string t = k.Text;
      // Line feeds and indentation in the XML count as blanks. Spaces meant to stay come as s
      // elements.
      re2::RE2::GlobalReplace(&t, spaceRe(), " ");
      text(std::move(t));
    } else if (n == "s") {
      int c = wholeOr(k.attr("c"), 1);
      // Held to 1 to 65536, so a huge count cannot demand a string of that size.
      text(std::string(static_cast<size_t>(std::clamp(c, 1, 1 << 16)), ' '));
    } else if (n == "tab") {
      text("\t");
    } else if (n == "line-break") {
      out.push_back(dxBreak());
    } else if (n == "span") {
      append(inlineRuns(k, fmtOf(k.attr("style-name"), fmt), link, nest + 1));
    } else if (n == "a") {
      const std::string& href = k.attr("href");
      append(inlineRuns(k, fmt, href.empty() ? link : href, nest + 1));
    } else if (n == "image" || (n == "frame" && !k.kid("text-box"))) {
      if (auto img = image(k)) {
        dxRun r;
        r.Img = std::move(img);
        r.Link = link;
        out.push_back(std::move(r));
      }
    } else if (n == "frame" || drawingShape(n)) {
      // A text box, a picture with its caption, a shape's text: blocks after the paragraph.
      shapeBlocks(k, boxes_, nest + 1);
    } else if (n == "ruby") {
      // The base text reads in the line; the reading set above it is an aid.
      if (const dxNode* base = k.kid("ruby-base")) append(inlineRuns(*base, fmt, link, nest + 1));
    } else if (n == "note") {
      if (!inNote_) out.push_back(note(k, nest + 1));
    } else if (n == "annotation" || n == "annotation-end" || n == "bookmark" ||
               n == "bookmark-start" || n == "bookmark-end" || n == "change" || n == "change-start" ||
               n == "change-end" || n == "soft-page-break") {
      // Without this branch the last one would add an annotation's words to the line.
      continue;
    } else {
      append(inlineRuns(k, fmt, link, nest + 1));
    }
  }
  return out;
}

// A footnote or endnote: its mark where it stands, its body as the note's blocks. A note inside a
// note is left out.
dxRun dxODT::note(const dxNode& n, int nest) {
  dxNote nt;
  nt.End = n.attr("note-class") == "endnote";
  // A list in the note continues none of the text's.
  auto lists = std::move(listIDs);
  // listCounter runs on, so lists in the note get ids that differ from the text's.
  listIDs.clear();
  auto boxes = std::move(boxes_);  // those of the paragraph that holds the mark
  boxes_.clear();
  inNote_ = true;
  if (const dxNode* body = n.kid("note-body")) blocks(*body, nt.Blocks, 0, "", nest + 1);
  inNote_ = false;
  boxes_ = std::move(boxes);
  listIDs = std::move(lists);
  dxDoc one;
  one.Blocks = std::move(nt.Blocks);
  dxMergeCode(one);
  nt.Blocks = std::move(one.Blocks);
  // A mark's number is its note's place in this list, counted from 1.
  notes.push_back(std::move(nt));
  return dxMark(static_cast<int>(notes.size()));
}

// Null when there is no picture, no address, or an address with a scheme, which points outside the
// package. The alternative text is the description, or the title where that is blank.
std::shared_ptr<dxImg> dxODT::image(const dxNode& el) {
  const dxNode* img = el.Name == "image" ? &el : el.find("image");
  if (!img) return nullptr;
  std::string href = img->attr("href");
  if (href.starts_with("./")) href.erase(0, 2);
  if (href.empty() || has(href, "://")) return nullptr;
  std::string alt(trimSpace(dxAllText(el.find("desc"))));
  if (alt.empty()) alt = std::string(trimSpace(dxAllText(el.find("title"))));
  return pkg_.image(href, alt);
}

// content.xml is required; styles.xml and meta.xml may be missing. After a failed read the budget
// is asked first, because running over it has a message of its own.
Result<dxDoc> dxReadODT(const std::string& path, int64_t budget) {
  auto z = dxZip::open(path);
  if (!z) return std::unexpected(errorf("not a valid .odt: %w", z.error()));
  if (auto locked = odfLockedMessage(*z, "odt")) return fail(*locked);
  dxPkg pkg(*z, "odt", budget);
  auto bytes = pkg.read("content.xml");
  if (!bytes) {
    if (pkg.over()) return fail(pkg.overError());
    return fail("no content.xml in this .odt");
  }
  dxODT r(pkg);
  // Read before the styles of content.xml, which replace any of the same name.
  if (auto styles = pkg.xml("styles.xml")) {
    r.readStyles(styles->kid("styles"));
    r.readStyles(styles->kid("automatic-styles"));
  }
  dxDoc doc;
  if (auto meta = pkg.xml("meta.xml"))
    if (const dxNode* t = meta->find("title")) doc.Title = std::string(trimSpace(t->allText()));
  // The body is walked a child at a time as the parser ends each one: the tree of the whole part
  // is many times the text it holds. The automatic styles stand before the body in every file that
  // follows the format; where they come after it, the body is walked again once they are read.
  bool early = false, late = false;
  dxNode one("text");
  dxParseOptions po;
  po.spillFrom = [](const dxNode& top, const dxNode& el) { return &el == dxKid(top.kid("body"), "text"); };
  po.spill = [&](const dxNode& top, const dxNode&, dxNode&& kid) {
    // Decided once, at the first child: either the automatic styles are already parsed, or the
    // text came first and late asks for a second walk.
    if (!early && !late) {
      if (const dxNode* st = top.kid("automatic-styles")) {
        r.readStyles(st);
        early = true;
      } else {
        late = true;
      }
    }
    // One child at a time in a container of its own, whose room is kept from one to the next.
    one.Kids.clear();
    one.Kids.push_back(std::move(kid));
    r.blocks(one, doc.Blocks, 0, "");
  };
  auto content = pkg.parse("content.xml", *bytes, po);
  if (!content) {
    if (pkg.over()) return fail(pkg.overError());
    return fail("no content.xml in this .odt");
  }
  // A body without children also arrives here with early false, but late is false too, so nothing
  // is walked again.
  if (const dxNode* st = content->kid("automatic-styles"); st && !early) {
    r.readStyles(st);
    if (late) {
      // Without these resets the text would stand twice, and lists 1 and 2 would come back as 3
      // and 4.
      doc.Blocks.clear();
      r.listCounter = 0;
      r.listIDs.clear();
      early = true;
      if (!pkg.parse("content.xml", *bytes, po) && !pkg.over()) return fail("no content.xml in this .odt");
    }
  }
  if (pkg.over()) return fail(pkg.overError());
  doc.Notes = std::move(r.notes);
  // Done once the body is complete, as neighbouring code paragraphs arrive in separate calls of
  // blocks.
  dxMergeCode(doc);
  return doc;
}

}  // namespace mq
