/*
 * Turns a .docx package into the document model. Styles and numbering are loaded into lookup maps
 * first, because each paragraph asks them whether it is a heading, code, a quote or a list item.
 * The body then arrives one child at a time and goes down from block to paragraph to inline runs
 * to the parts of a run; table cells and text boxes lead back up to the block walk. Open fields, a
 * waiting drop cap, gathered text boxes and the note marks are kept on the reader between those
 * calls. Notes come last, since the marks met in the body decide which are kept and their order.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "base/format.h"
#include "base/ole.h"
#include "base/str.h"
#include "docmodel/docx.h"
#include "docmodel/images.h"

namespace mq {

// Needs a name already trimmed and folded to lower case. "heading 2" and "heading2" both capture
// "2"; "heading 10" does not match, as a single digit from 1 to 9 must end the name.
const re2::RE2& dxHeadingRe() {
  static const re2::RE2 re("^(?:heading|überschrift|titre|titolo|título)\\s*([1-9])$");
  return re;
}

// Captures what stands between the quotes, in any letter case of the keyword, with or without a \l
// switch before it. A target written without quotes does not match.
const re2::RE2& dxHyperlinkRe() {
  static const re2::RE2 re("(?i)HYPERLINK\\s+(?:\\\\l\\s+)?\"([^\"]*)\"");
  return re;
}

namespace {

// The most styles followed along basedOn. It also ends the walk when styles are based on each
// other in a circle.
constexpr size_t kChain = 8;
constexpr int kMaxWalk = kMaxXmlDepth;  // the tree is no deeper; the walk stops there too

// A whole number as written; nullopt when unreadable.
std::optional<int64_t> whole(std::string_view s) { return parseInt(trimSpace(s)); }

// List levels run from 0 to 8, so a paragraph's or style's level outside that is pulled to the
// nearer end.
int clampLevel(int64_t v) { return v < 0 ? 0 : v > 8 ? 8 : static_cast<int>(v); }

}  // namespace

// ---- Styles and numbering ----

void dxDocx::readStyles(const dxNode* top) {
  // A null top, passed when the part could not be read, leaves the map empty; paragraphs then read
  // as if they had no style.
  if (!top) return;
  for (const dxNode* s : top->kids("style")) {
    dxStyle st;
    st.Name = dxAttr(s->kid("name"), "val");
    st.Based = dxAttr(s->kid("basedOn"), "val");
    const dxNode* ppr = s->kid("pPr");
    if (const dxNode* o = dxKid(ppr, "outlineLvl")) {
      auto v = whole(o->attr("val"));
      // The range is checked before the cast, as a 64-bit value could otherwise wrap into a valid
      // level: 4294967296 would become 0. Unreadable or out of range gives -1, no outline.
      st.Outline = v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : -1;
    }
    const dxNode* num = dxKid(ppr, "numPr");
    st.NumID = dxAttr(dxKid(num, "numId"), "val");
    if (auto v = whole(dxAttr(dxKid(num, "ilvl"), "val"))) st.ILvl = clampLevel(*v);
    styles[s->attr("styleId")] = std::move(st);
  }
}

namespace {

// An unreadable or oversized level counts as level 0. Other values are kept as written, without
// the clamp paragraphs get.
int levelOf(const dxNode& l) {
  auto v = whole(l.attr("ilvl"));
  return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : 0;
}

// A start value as written, or nullopt.
std::optional<int> startOf(const dxNode* start) {
  if (!start) return std::nullopt;
  auto v = whole(start->attr("val"));
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

// A num points to an abstractNum by id, and that link is followed only on lookup. The maps
// therefore keep the shared definition and the list's own changes apart, and neither loop depends
// on the other having run.
void dxDocx::readNumbering(const dxNode* top) {
  if (!top) return;
  for (const dxNode* a : top->kids("abstractNum")) {
    std::map<int, std::string> levels;
    std::map<int, int> starts;
    for (const dxNode* l : a->kids("lvl")) {
      const int lvl = levelOf(*l);
      levels[lvl] = dxAttr(l->kid("numFmt"), "val");
      // When a level is given twice the last one wins. Erasing the earlier start keeps the format
      // and the start from coming from two different definitions.
      if (auto st = startOf(l->kid("start"))) starts[lvl] = *st;
      else starts.erase(lvl);
    }
    absFmts[a->attr("abstractNumId")] = std::move(levels);
    absStarts[a->attr("abstractNumId")] = std::move(starts);
  }
  for (const dxNode* n : top->kids("num")) {
    const std::string& id = n->attr("numId");
    numAbs[id] = dxAttr(n->kid("abstractNumId"), "val");
    // A list that starts a level again (Word's "restart numbering"), or redefines it.
    std::map<int, int> starts;
    std::map<int, std::string> fmts;
    for (const dxNode* o : n->kids("lvlOverride")) {
      const int lvl = levelOf(*o);
      const dxNode* own = o->kid("lvl");
      // Stored only if the override really gives a format; an entry here hides the abstract list's
      // format for that level.
      if (own && own->kid("numFmt")) fmts[lvl] = dxAttr(own->kid("numFmt"), "val");
      // A startOverride comes before the start inside a redefined level. With neither, nothing is
      // stored and numStart falls back to the abstract list.
      if (auto st = startOf(o->kid("startOverride"))) starts[lvl] = *st;
      else if (auto st2 = startOf(dxKid(own, "start"))) starts[lvl] = *st2;
    }
    numStarts[id] = std::move(starts);
    numFmts[id] = std::move(fmts);
  }
}

// Gives the style itself first, then what it is based on, nearest first. It stops at an unknown
// id, at a style based on nothing or after kChain styles. The pointers lead into the styles map,
// so they hold only while its entries stay.
std::vector<const dxStyle*> dxDocx::styleChain(const std::string& id) const {
  std::vector<const dxStyle*> out;
  std::string cur = id;
  while (!cur.empty() && out.size() < kChain) {
    auto it = styles.find(cur);
    if (it == styles.end()) break;
    out.push_back(&it->second);
    cur = it->second.Based;
  }
  return out;
}

// The nearest style that gives a level decides, and within one style the name goes before the
// outline. Outline 0 is level 1, and levels past 6 become 6, so "heading 8" gives 6. Returns 0
// when no style in the chain is a heading.
int dxDocx::styleHeading(const std::string& id) const {
  for (const dxStyle* s : styleChain(id)) {
    std::string name = dxFoldCase(trimSpace(s->Name));
    std::string digit;
    int level = 0;
    if (re2::RE2::FullMatch(name, dxHeadingRe(), &digit)) level = digit[0] - '0';
    else if (name == "title") level = 1;
    else if (s->Outline >= 0 && s->Outline <= 8) level = s->Outline + 1;
    if (level > 0) return std::min(level, 6);
  }
  return 0;
}

// Joins the folded names with "|", the style's own first, as in "my code|html code". A search for
// a substring thus also sees the base styles, while a test of the start sees only the style's own
// name.
std::string dxDocx::styleNames(const std::string& id) const {
  std::string out;
  bool first = true;
  for (const dxStyle* s : styleChain(id)) {
    if (!first) out += "|";
    out += dxFoldCase(s->Name);
    first = false;
  }
  return out;
}

// Number and level come from the same style, the nearest that names a list. A NumID of "0" is
// returned too, so it stops the search before a base style's list is reached.
std::pair<std::string, int> dxDocx::styleNum(const std::string& id) const {
  for (const dxStyle* s : styleChain(id))
    if (!s->NumID.empty()) return {s->NumID, s->ILvl};
  return {"", 0};
}

namespace {

// The value stored for level in the map of key, or nullptr.
template <typename V>
const V* levelIn(const std::map<std::string, std::map<int, V>>& m, const std::string& key, int level) {
  // A missing key and a missing level both give nullptr, which lets callers fall back from a
  // list's own values to the abstract list's. The pointer leads into the map.
  auto k = m.find(key);
  if (k == m.end()) return nullptr;
  auto l = k->second.find(level);
  return l == k->second.end() ? nullptr : &l->second;
}

}  // namespace

// The list's own format wins over the abstract one. An unknown list, an unknown level, an empty
// format, "bullet" and "none" all count as unordered.
bool dxDocx::ordered(const std::string& numId, int level) const {
  const std::string* fmt = levelIn(numFmts, numId, level);
  if (!fmt) {
    auto a = numAbs.find(numId);
    if (a == numAbs.end()) return false;
    fmt = levelIn(absFmts, a->second, level);
  }
  return fmt && !fmt->empty() && *fmt != "bullet" && *fmt != "none";
}

dxNumFmt dxDocx::numFmt(const std::string& numId, int level) const {
  const std::string* fmt = levelIn(numFmts, numId, level);
  if (!fmt)
    if (auto a = numAbs.find(numId); a != numAbs.end()) fmt = levelIn(absFmts, a->second, level);
  // Formats outside the table below, and levels without a format, are numbered in decimal.
  if (!fmt) return dxNumFmt::Decimal;
  static const std::pair<std::string_view, dxNumFmt> kFmts[] = {{"lowerLetter", dxNumFmt::LowerLetter},
                                                                {"upperLetter", dxNumFmt::UpperLetter},
                                                                {"lowerRoman", dxNumFmt::LowerRoman},
                                                                {"upperRoman", dxNumFmt::UpperRoman}};
  for (auto [name, f] : kFmts)
    if (*fmt == name) return f;
  return dxNumFmt::Decimal;
}

int dxDocx::numStart(const std::string& numId, int level) const {
  if (const int* st = levelIn(numStarts, numId, level)) return *st;
  auto a = numAbs.find(numId);
  if (a == numAbs.end()) return 0;
  const int* st = levelIn(absStarts, a->second, level);
  return st ? *st : 0;
}

// ---- Plain helpers ----

bool dxOn(const dxNode* prop) {
  // A property that is present is on unless its value is one of the off words, so a bare b element
  // means bold. "none" is among them for underlines, whose value names a line style.
  if (!prop) return false;
  std::string v = toLowerAscii(prop->attr("val"));
  return !(v == "0" || v == "off" || v == "none" || v == "false");
}

// HYPERLINK \l "intro" gives "#intro", a place in the same document. Instructions of other kinds,
// such as PAGE, give "".
std::string dxHyperTarget(std::string_view instr) {
  std::string target;
  if (!re2::RE2::PartialMatch(instr, dxHyperlinkRe(), &target)) return "";
  if (instr.find("\\l") != std::string_view::npos) return "#" + target;
  return target;
}

// Looks at the style's own name only, the part before the first "|": "list bullet 3|list bullet"
// gives 3 and "list bullet" gives 1. Callers subtract 1 to get a depth from 0.
int dxTrailingNum(std::string_view names) {
  std::string_view own = trimSpace(names.substr(0, names.find('|')));
  if (!own.empty() && own.back() >= '1' && own.back() <= '9') return own.back() - '0';
  return 1;
}

// ---- Body ----

const dxNode* dxAltBranch(const dxNode& alt) {
  // The markup of choices this reader reads: shapes, groups, canvases, ink and the later Word
  // and drawing additions to them; a chart or 3D model has its picture in the fallback.
  static constexpr std::string_view kRead[] = {"wps", "wpg", "wpc", "wpi", "w14", "w15", "w16", "wp14", "a14", "v", "o"};
  for (const dxNode& c : alt.Kids) {
    if (c.Name != "Choice") continue;
    // One unread prefix rules the choice out: "wps wp14" passes, "wps c" does not. A choice that
    // requires nothing passes. With no choice taken and no Fallback the result is null, which
    // callers must test.
    bool known = true;
    for (const std::string& need : split(std::string(trimSpace(c.attr("Requires"))), " "))
      if (!need.empty() && std::find(std::begin(kRead), std::end(kRead), need) == std::end(kRead)) known = false;
    if (known) return &c;
  }
  return alt.kid("Fallback");
}

void dxDocx::blocks(const dxNode& container, std::vector<dxBlock>& out, int depth) {
  if (depth > kMaxWalk) return;
  for (const dxNode& k : container.Kids) block(k, out, depth);
  // A letter still waiting when the container ends becomes a paragraph inside it, so it cannot
  // join text beyond a cell, text box or content control.
  endDropCap(out);
}

// Elements not named here give nothing. The body and notes are fed to this a child at a time
// without going through blocks, so those callers must call endDropCap themselves at the end.
void dxDocx::block(const dxNode& k, std::vector<dxBlock>& out, int depth) {
  if (k.Name == "p") {
    para(k, out, depth + 1);
  } else if (k.Name == "tbl") {
    // The waiting letter stands before the table; left waiting, it would join the first paragraph
    // after it and change the reading order.
    endDropCap(out);
    dxBlock t;
    if (table(k, t, depth)) out.push_back(std::move(t));
  } else if (k.Name == "sdt") {
    if (const dxNode* c = k.kid("sdtContent")) blocks(*c, out, depth + 1);
  } else if (k.Name == "ins" || k.Name == "customXml" || k.Name == "sdtContent") {
    blocks(k, out, depth + 1);
  } else if (k.Name == "AlternateContent") {
    if (const dxNode* b = dxAltBranch(k)) blocks(*b, out, depth + 1);
  }
}

void dxDocx::endDropCap(std::vector<dxBlock>& out) {
  if (dropCap_.empty()) return;
  dxBlock b;
  b.Kind = "p";
  b.Runs = std::move(dropCap_);
  // A moved-from vector has no promised content. Clearing it makes the next empty() test hold.
  dropCap_.clear();
  out.push_back(std::move(b));
}

bool dxDocx::table(const dxNode& tbl, dxBlock& out, int depth) {
  bool head = false;
  if (const dxNode* look = dxKid(tbl.kid("tblPr"), "tblLook")) {
    if (look->attr("firstRow") == "1") head = true;
    // The look may also be given as hex flags, where 0x20 marks the first row as a header: "04A0"
    // has that bit, "0480" does not. Either form is enough.
    std::string_view v = trimSpace(look->attr("val"));
    unsigned long long bits = 0;
    // Sixteen hex digits just fill the 64 bits, so a longer value is not used.
    bool ok = !v.empty() && v.size() <= 16;
    for (char c : v) {
      int d = hexDigit(c);
      if (d < 0) {
        ok = false;
        break;
      }
      bits = bits * 16 + unsigned(d);
    }
    if (ok && (bits & 0x20)) head = true;
  }
  out.Kind = "table";
  int i = 0;
  for (const dxNode* tr : wrapped(tbl, "tr", depth)) {
    // A row is a header if the table's look says so for the first row, or if the row itself
    // carries tblHeader; several rows can be headers.
    bool rowHead = (head && i == 0) || dxFind(tr->kid("trPr"), "tblHeader");
    ++i;
    std::vector<dxCell> row;
    for (const dxNode* tc : wrapped(*tr, "tc", depth)) {
      std::vector<dxBlock> inner;
      // A model cell holds runs, not blocks, so its content is read as blocks and then flattened.
      // Tables nested in the cell take the same path.
      blocks(*tc, inner, depth + 1);
      dxCell c;
      c.Runs = dxMergeRuns(dxBlocksRuns(inner));
      c.Head = rowHead;
      row.push_back(std::move(c));
    }
    if (!row.empty()) out.Rows.push_back(std::move(row));
  }
  return !out.Rows.empty();
}

// The children named name, also those that content controls and custom XML wrap: a row or a cell
// in a control is one of its table's rows or cells, where it stands.
std::vector<const dxNode*> dxDocx::wrapped(const dxNode& parent, std::string_view name, int depth) const {
  std::vector<const dxNode*> out;
  // Depth first, in document order: the stack holds what is still to be looked through.
  std::vector<std::pair<const dxNode*, size_t>> stack{{&parent, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next >= node->Kids.size() || depth + int(stack.size()) > kMaxWalk) {
      stack.pop_back();
      continue;
    }
    // The index moves on before anything is pushed, because push_back can move the stack's storage
    // and leave node and next dangling. Matches are not entered, so rows of a table nested in a
    // cell are not taken for this table's.
    const dxNode& k = node->Kids[next++];
    if (k.Name == name) out.push_back(&k);
    else if (k.Name == "sdt") {
      if (const dxNode* c = k.kid("sdtContent")) stack.push_back({c, 0});
    } else if (k.Name == "customXml" || k.Name == "sdtContent") {
      stack.push_back({&k, 0});
    }
  }
  return out;
}

void dxDocx::para(const dxNode& p, std::vector<dxBlock>& out, int depth) {
  if (depth > kMaxWalk) return;
  const dxNode* ppr = p.kid("pPr");
  std::string styleId = dxAttr(dxKid(ppr, "pStyle"), "val");
  // The text boxes this paragraph holds follow it; those of the paragraphs inside them follow theirs.
  auto outerBoxes = std::move(boxes_);
  // Reading the runs can reach a text box whose paragraphs come through here again. Each call
  // starts with an empty list and puts the outer one back, so boxes stay with the paragraph that
  // holds them.
  boxes_.clear();
  std::vector<dxRun> runs = dxTrimRuns(dxMergeRuns(inlineRuns(p, "", depth + 1)));
  auto boxes = std::move(boxes_);
  boxes_ = std::move(outerBoxes);
  // The boxes now live only in this local list, so each return below has to run this or their text
  // is lost.
  auto thenBoxes = [&] {
    for (dxBlock& b : boxes) out.push_back(std::move(b));
  };
  // A drop cap is the first letter of the next paragraph, set large beside it.
  const std::string& drop = dxAttr(dxKid(ppr, "framePr"), "dropCap");
  if ((drop == "drop" || drop == "margin") && !runs.empty()) {
    // A second drop cap before any text releases the first as a paragraph of its own.
    endDropCap(out);
    dropCap_ = std::move(runs);
    return thenBoxes();
  }
  if (!runs.empty() && !dropCap_.empty()) {
    // The letter goes in front: "O" and "nce" become "Once", with the style of this paragraph. An
    // empty paragraph in between does not use the letter up; it goes on waiting.
    dropCap_.insert(dropCap_.end(), std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
    runs = dxMergeRuns(dropCap_);
    dropCap_.clear();
  }
  if (runs.empty()) return thenBoxes();
  std::string names = styleNames(styleId);
  int level = styleHeading(styleId);
  // The paragraph's own outline level counts only when its style makes it no heading.
  if (level == 0) {
    if (const dxNode* o = dxKid(ppr, "outlineLvl")) {
      auto v = whole(o->attr("val"));
      if (v && *v >= 0 && *v <= 8) level = std::min<int>(int(*v) + 1, 6);
    }
  }
  dxBlock b;
  b.Runs = std::move(runs);
  // Headings are settled before code and lists, so a numbered heading stays a heading and its
  // numbering is not kept.
  if (level > 0) {
    b.Kind = "h";
    b.Level = level;
    out.push_back(std::move(b));
    return thenBoxes();
  }
  if (names.find("code") != std::string::npos || names.find("preformatted") != std::string::npos ||
      names.find("macro text") != std::string::npos) {
    b.Kind = "code";
    out.push_back(std::move(b));
    return thenBoxes();
  }
  b.Kind = "p";
  std::string numId;
  int ilvl = 0;
  // The paragraph's own numPr replaces the style's numbering as a whole; number and level are not
  // mixed from the two.
  if (const dxNode* numPr = dxKid(ppr, "numPr")) {
    numId = dxAttr(numPr->kid("numId"), "val");
    if (auto v = whole(dxAttr(numPr->kid("ilvl"), "val"))) ilvl = clampLevel(*v);
  } else {
    std::tie(numId, ilvl) = styleNum(styleId);
  }
  // An empty or "0" numId names no list, and the style's names are tried instead.
  if (!numId.empty() && numId != "0") {
    b.Kind = "li";
    b.Depth = ilvl;
    auto id = whole(numId);
    // ListID falls back to 0 when the id is no int, but the item stays a list item, as the lookups
    // below use the id's text.
    b.ListID = id && *id >= INT32_MIN && *id <= INT32_MAX ? static_cast<int>(*id) : 0;
    b.Ordered = ordered(numId, ilvl);
    if (b.Ordered) {
      b.NumFmt = numFmt(numId, ilvl);
      b.Start = numStart(numId, ilvl);
    }
  } else if (names.find("list bullet") != std::string::npos) {
    b.Kind = "li";
    // Items known as bullets only by their style's name share this one id; numbered ones share the
    // other below. "list bullet 3" gives depth 2.
    b.ListID = 900001;
    b.Depth = dxTrailingNum(names) - 1;
  } else if (names.find("list number") != std::string::npos) {
    b.Kind = "li";
    b.Ordered = true;
    b.ListID = 900002;
    b.Depth = dxTrailingNum(names) - 1;
  }
  if (names.starts_with("quote") || names.starts_with("intense quote") || names.starts_with("block text"))
    b.Quote = 1;
  if (b.Depth < 0) b.Depth = 0;
  out.push_back(std::move(b));
  thenBoxes();
}

// The link is handed down, so text inside a content control or insertion within a hyperlink keeps
// it. Elements not named here are skipped, which leaves out deleted text (del) and the old place
// of moved text (moveFrom).
std::vector<dxRun> dxDocx::inlineRuns(const dxNode& el, const std::string& link, int depth) {
  std::vector<dxRun> out;
  if (depth > kMaxWalk) return out;
  auto append = [&out](std::vector<dxRun> more) {
    for (auto& r : more) out.push_back(std::move(r));
  };
  for (const dxNode& k : el.Kids) {
    const std::string& n = k.Name;
    if (n == "r") {
      run(k, link, out, depth + 1);
    } else if (n == "AlternateContent") {
      if (const dxNode* b = dxAltBranch(k)) append(inlineRuns(*b, link, depth + 1));
    } else if (n == "hyperlink") {
      std::string l = link;
      const std::string& rid = k.attr("r:id");
      // A relationship id goes before an anchor. If the id is unknown, the link from outside stays
      // in force.
      if (!rid.empty()) {
        auto it = rels.find(rid);
        if (it != rels.end()) l = it->second.Target;
      } else if (!k.attr("anchor").empty()) {
        l = "#" + k.attr("anchor");
      }
      append(inlineRuns(k, l, depth + 1));
    } else if (n == "fldSimple") {
      std::string t = dxHyperTarget(k.attr("instr"));
      append(inlineRuns(k, t.empty() ? link : t, depth + 1));
    } else if (n == "sdt") {
      if (const dxNode* c = k.kid("sdtContent")) append(inlineRuns(*c, link, depth + 1));
    } else if (n == "ins" || n == "moveTo" || n == "smartTag" || n == "customXml" || n == "bdo" || n == "dir" ||
               n == "sdtContent") {
      append(inlineRuns(k, link, depth + 1));
    }
  }
  return out;
}

std::string dxDocx::fieldLink() const {
  // Searches from the innermost open field outwards, so the result of a PAGE field nested in a
  // HYPERLINK field still carries the outer link.
  for (size_t i = fields.size(); i-- > 0;)
    if (!fields[i].link.empty()) return fields[i].link;
  return "";
}

void dxDocx::run(const dxNode& r, const std::string& link, std::vector<dxRun>& out, int depth) {
  if (depth > kMaxWalk) return;
  dxRun fmt;
  if (const dxNode* rpr = r.kid("rPr")) {
    if (rpr->kid("vanish")) return;
    fmt.B = dxOn(rpr->kid("b"));
    fmt.I = dxOn(rpr->kid("i"));
    fmt.S = dxOn(rpr->kid("strike")) || dxOn(rpr->kid("dstrike"));
    fmt.U = dxOn(rpr->kid("u"));
    std::string font = toLowerAscii(dxAttr(rpr->kid("rFonts"), "ascii"));
    // Code is recognised by part of the font's name, so "Courier New" and "DejaVu Sans Mono" both
    // count.
    if (font.find("consolas") != std::string::npos || font.find("courier") != std::string::npos ||
        font.find("mono") != std::string::npos)
      fmt.Code = true;
    // A character style can only switch formatting on here, and just its own name is looked at,
    // not the styles it is based on.
    if (const dxNode* rs = rpr->kid("rStyle")) {
      auto it = styles.find(rs->attr("val"));
      if (it != styles.end()) {
        std::string name = dxFoldCase(it->second.Name);
        if (name == "strong") fmt.B = true;
        if (name == "emphasis") fmt.I = true;
        if (name.find("code") != std::string::npos) fmt.Code = true;
      }
    }
  }
  for (const dxNode& k : r.Kids) runKid(k, fmt, link, out, depth + 1);
}

void dxDocx::runKid(const dxNode& k, const dxRun& fmt, const std::string& link, std::vector<dxRun>& out, int depth) {
  if (depth > kMaxWalk) return;
  const std::string& n = k.Name;
  auto textRun = [&](std::string text) {
    dxRun t = fmt;
    t.Text = std::move(text);
    // An enclosing hyperlink goes before an open field. A linked run then drops its underline, so
    // U is left for underlining outside links.
    t.Link = link.empty() ? fieldLink() : link;
    if (!t.Link.empty()) t.U = false;
    out.push_back(std::move(t));
  };
  if (n == "t") {
    if (!k.Text.empty()) textRun(k.Text);
  } else if (n == "tab") {
    textRun("\t");
  } else if (n == "noBreakHyphen") {
    textRun("-");
  } else if (n == "br" || n == "cr") {
    // Page breaks leave nothing; other breaks become a line break in the run list.
    if (k.attr("type") != "page") out.push_back(dxBreak());
  } else if (n == "AlternateContent") {
    if (const dxNode* b = dxAltBranch(k))
      for (const dxNode& c : b->Kids) runKid(c, fmt, link, out, depth + 1);
  } else if (n == "ruby") {
    // The base text reads in the line; the reading set above it is an aid.
    if (const dxNode* base = k.kid("rubyBase"))
      for (dxRun& x : inlineRuns(*base, link, depth + 1)) out.push_back(std::move(x));
  } else if (n == "drawing" || n == "pict" || n == "object") {
    if (auto img = image(k)) {
      dxRun p;
      p.Img = std::move(img);
      p.Link = link;
      out.push_back(std::move(p));
    }
    // Read even when there is no picture. image passes over txbxContent and this takes it, so a
    // picture inside a text box appears once, in its own paragraph.
    textBoxes(k, depth + 1);
  } else if (n == "fldChar") {
    // Fields nest, and one may run across paragraphs, hence a stack on the reader. begin opens
    // one, instrText builds its instruction, separate works out the link for the text that
    // follows, and end closes it. A separate or end without a begin is ignored.
    const std::string& type = k.attr("fldCharType");
    if (type == "begin") {
      fields.push_back({});
    } else if (type == "separate") {
      if (!fields.empty()) {
        fields.back().phase = 1;
        fields.back().link = dxHyperTarget(fields.back().instr);
      }
    } else if (type == "end") {
      if (!fields.empty()) fields.pop_back();
    }
  } else if (n == "instrText") {
    // An instruction may be split over several runs, so the pieces are joined and parsed only at
    // separate.
    if (!fields.empty() && fields.back().phase == 0) fields.back().instr += k.Text;
  } else if ((n == "footnoteReference" || n == "endnoteReference") && !inNote_) {
    // Footnote and endnote ids are counted apart, so the kind is part of the key. Footnote 2,
    // endnote 2 and footnote 2 again give mark 1, mark 2 and the plain text "1". Marks inside
    // notes are left out, which keeps marks the size readNotes gave doc.Notes.
    std::pair<bool, std::string> key{n[0] == 'e', k.attr("id")};
    auto [it, fresh] = markOf.try_emplace(key, static_cast<int>(marks.size()) + 1);
    if (fresh) {
      marks.push_back(std::move(key));
      out.push_back(dxMark(it->second));
    } else {
      out.push_back(dxText(std::to_string(it->second)));  // a note has one mark; again it is its number
    }
  }
}

namespace {

// Calls fn on each element below el that a drawing shows (one branch of alternate content), not
// looking inside the elements fn takes (it returns true for those).
void eachShown(const dxNode& el, int depth, const std::function<bool(const dxNode&)>& fn) {
  // Depth first, in document order, without recursion: the stack holds what is still to be seen.
  std::vector<std::pair<const dxNode*, size_t>> stack{{&el, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next >= node->Kids.size() || depth + int(stack.size()) > kMaxWalk) {
      stack.pop_back();
      continue;
    }
    // As in wrapped, the index moves on before a push can move the stack's storage.
    const dxNode& k = node->Kids[next++];
    if (k.isText() || fn(k)) continue;
    if (k.Name == "AlternateContent") {
      if (const dxNode* b = dxAltBranch(k)) stack.push_back({b, 0});
    } else {
      stack.push_back({&k, 0});
    }
  }
}

}  // namespace

void dxDocx::textBoxes(const dxNode& el, int depth) {
  eachShown(el, depth, [&](const dxNode& k) {
    if (k.Name != "txbxContent") return false;
    // Read into a list of their own: the paragraph they stand in takes them once it is read.
    auto outer = std::move(dropCap_);
    // A letter waiting in the body must not join the box's first paragraph. It is put aside and
    // restored afterwards; blocks has by then released any letter of the box's own.
    dropCap_.clear();
    std::vector<dxBlock> inner;
    blocks(k, inner, depth + 1);
    dropCap_ = std::move(outer);
    for (dxBlock& b : inner) boxes_.push_back(std::move(b));
    return true;
  });
}

Status dxDocx::readNotes(const dxZip& z, dxDoc& doc) {
  // Note i belongs to mark i + 1, so the notes stand in the order their marks were met, footnotes
  // and endnotes mixed.
  doc.Notes.resize(marks.size());
  for (size_t i = 0; i < marks.size(); ++i) doc.Notes[i].End = marks[i].first;
  std::vector<bool> found(marks.size(), false);
  const auto bodyRels = rels;
  // Fields left open in the body are put aside, or their links would spread to text in the notes.
  auto bodyFields = std::move(fields);
  inNote_ = true;
  for (const bool end : {false, true}) {
    std::string part = dxResolve(dir, end ? "endnotes.xml" : "footnotes.xml");
    for (const auto& [id, rel] : bodyRels)
      if (rel.Type.ends_with(end ? "/endnotes" : "/footnotes") && rel.Mode != "External") part = dxResolve(dir, rel.Target);
    auto bytes = z.read(part);
    // Without the part its notes stay unfound, and the settling step at the end deals with their
    // marks.
    if (!bytes) continue;
    const std::string_view kind = end ? "endnote" : "footnote";
    // Relationship ids are valid only within one part: the same id in the notes part may name
    // another link or picture than in the body.
    rels = dxReadRels(z, dxRelsPathFor(part));
    fields.clear();
    // A note's paragraphs one at a time as the parser ends them, as the body's are read.
    dxParseOptions po;
    po.refuseDeep = true;
    size_t last = SIZE_MAX;  // the note read last, whose drop cap ends with it
    po.spill = [&](const dxNode&, const dxNode& note, dxNode&& kid) {
      if (note.Name != kind) return;
      auto it = markOf.find({end, note.attr("id")});
      // Notes that no mark refers to are skipped.
      if (it == markOf.end()) return;
      const size_t i = static_cast<size_t>(it->second - 1);
      // A letter left waiting belongs to the note before, so it is released there before this
      // note's first paragraph is read.
      if (last != SIZE_MAX && last != i) endDropCap(doc.Notes[last].Blocks);
      last = i;
      found[i] = true;
      block(kid, doc.Notes[i].Blocks, 0);
    };
    auto top = dxParseXML(*bytes, po);
    if (last != SIZE_MAX) endDropCap(doc.Notes[last].Blocks);
    // Only nesting that is too deep fails the read. After another parse error, the paragraphs
    // already taken stand.
    if (!top && top.error().text() == kXmlTooDeep) return fail(dxTooDeepError(part, "docx"));
    // A note whose part holds it but no paragraph is found all the same.
    if (top)
      for (const dxNode& n : top->Kids)
        if (n.Name == kind)
          if (auto it = markOf.find({end, n.attr("id")}); it != markOf.end()) found[size_t(it->second - 1)] = true;
  }
  inNote_ = false;
  rels = bodyRels;
  fields = std::move(bodyFields);
  for (dxNote& n : doc.Notes) {
    // dxMergeCode works on a whole document, so each note's blocks are lent to a temporary one.
    dxDoc one;
    one.Blocks = std::move(n.Blocks);
    dxMergeCode(one);
    n.Blocks = std::move(one.Blocks);
  }
  // A mark whose note is nowhere leaves nothing behind.
  dxSettleNotes(doc, found, [](dxRun&, int) {});
  return {};
}

std::shared_ptr<dxImg> dxDocx::image(const dxNode& el) {
  // The drawing's own picture: one inside its text boxes belongs to their paragraphs.
  const dxNode *blip = nullptr, *data = nullptr, *pr = nullptr;
  eachShown(el, 0, [&](const dxNode& k) {
    if (k.Name == "txbxContent") return true;
    if (k.Name == "blip" && !blip) blip = &k;
    else if (k.Name == "imagedata" && !data) data = &k;
    else if (k.Name == "docPr" && !pr) pr = &k;
    return false;
  });
  std::string id;
  // A DrawingML blip is preferred to VML image data; of each kind the first met is used.
  if (blip) id = blip->attr("r:embed");
  else if (data) id = data->attr("r:id");
  std::string alt;
  if (pr) {
    alt = pr->attr("descr");
    if (alt.empty()) alt = pr->attr("title");
  }
  auto rel = rels.find(id);
  // An external picture lies outside the package, so it gives no image, just like an unknown id.
  if (rel == rels.end() || rel->second.Mode == "External" || !pics) return nullptr;
  return pics->image(dxResolve(dir, rel->second.Target), alt);
}

// ---- The package ----

Result<dxDoc> dxReadDocx(const std::string& path) {
  auto z = dxZip::open(path);
  if (!z) {
    // An encrypted .docx is an OLE container rather than a zip, so opening it fails here; that
    // case is tried before the general error.
    if (auto locked = oleLockedMessage(path, "docx")) return fail(*locked);
    return std::unexpected(errorf("not a valid .docx: %w", z.error()));
  }
  std::string main = "word/document.xml";
  for (const auto& [id, rel] : dxReadRels(*z, "_rels/.rels")) {
    if (rel.Type.ends_with("/officeDocument")) {
      main = dxResolve("", rel.Target);
      break;
    }
  }
  auto bytes = z->read(main);
  if (bytes && !z->capped().empty()) return fail(dxCappedError(*z, "docx"));
  if (!bytes) return fail("no document.xml in this .docx");
  dxDocx d;
  d.pics.emplace(*z, "docx");
  size_t slash = main.rfind('/');
  // Targets in the main part's relationships are relative to its folder: "word" for
  // "word/document.xml", empty for a part at the root.
  d.dir = slash == std::string::npos ? "" : main.substr(0, slash);
  d.rels = dxReadRels(*z, dxRelsPathFor(main));
  {
    // The inner scope frees both trees once the maps are filled, before the body is parsed.
    auto styles = z->xml(dxResolve(d.dir, "styles.xml"));
    d.readStyles(styles ? &*styles : nullptr);
    auto numbering = z->xml(dxResolve(d.dir, "numbering.xml"));
    d.readNumbering(numbering ? &*numbering : nullptr);
  }
  dxDoc doc;
  if (auto core = z->xml("docProps/core.xml"))
    if (const dxNode* t = core->find("title")) doc.Title = std::string(trimSpace(t->allText()));
  // The body is walked a child at a time as the parser ends each one: the tree of the whole part
  // is many times the text it holds. Only the top element's first "body" counts.
  dxParseOptions po;
  po.refuseDeep = true;
  po.spill = [&](const dxNode& top, const dxNode& parent, dxNode&& kid) {
    if (top.kid("body") == &parent) d.block(kid, doc.Blocks, 0);
  };
  auto top = dxParseXML(*bytes, po);
  if (!top && top.error().text() == kXmlTooDeep) return fail(dxTooDeepError(main, "docx"));
  if (!top) return fail("no document.xml in this .docx");
  // Must come before readNotes, which uses the same waiting letter: one left from the body's end
  // would otherwise turn up in a note.
  d.endDropCap(doc.Blocks);
  if (!d.marks.empty())
    if (Status st = d.readNotes(*z, doc); !st) return fail(st.error());
  // A styles, numbering, notes or picture part cut at the cap would change what the document says.
  if (!z->capped().empty()) return fail(dxCappedError(*z, "docx"));
  dxMergeCode(doc);
  return doc;
}

}  // namespace mq
