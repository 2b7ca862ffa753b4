#include <re2/re2.h>

#include "base/format.h"
#include "base/ole.h"
#include "base/str.h"
#include "docmodel/docx.h"
#include "docmodel/images.h"

namespace mq {

const re2::RE2& dxHeadingRe() {
  static const re2::RE2 re("^(?:heading|überschrift|titre|titolo|título)\\s*([1-9])$");
  return re;
}

const re2::RE2& dxHyperlinkRe() {
  static const re2::RE2 re("(?i)HYPERLINK\\s+(?:\\\\l\\s+)?\"([^\"]*)\"");
  return re;
}

namespace {

constexpr size_t kChain = 8;
constexpr int kMaxWalk = kMaxXmlDepth;  // the tree is no deeper; the walk stops there too

// A whole number as written; nullopt when unreadable.
std::optional<int64_t> whole(std::string_view s) { return parseInt(trimSpace(s)); }

int clampLevel(int64_t v) { return v < 0 ? 0 : v > 8 ? 8 : static_cast<int>(v); }

}  // namespace

// ---- Styles and numbering ----

void dxDocx::readStyles(const dxNode* top) {
  if (!top) return;
  for (const dxNode* s : top->kids("style")) {
    dxStyle st;
    st.Name = dxAttr(s->kid("name"), "val");
    st.Based = dxAttr(s->kid("basedOn"), "val");
    const dxNode* ppr = s->kid("pPr");
    if (const dxNode* o = dxKid(ppr, "outlineLvl")) {
      auto v = whole(o->attr("val"));
      st.Outline = v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : -1;
    }
    const dxNode* num = dxKid(ppr, "numPr");
    st.NumID = dxAttr(dxKid(num, "numId"), "val");
    if (auto v = whole(dxAttr(dxKid(num, "ilvl"), "val"))) st.ILvl = clampLevel(*v);
    styles[s->attr("styleId")] = std::move(st);
  }
}

void dxDocx::readNumbering(const dxNode* top) {
  if (!top) return;
  for (const dxNode* a : top->kids("abstractNum")) {
    std::map<int, std::string> levels;
    for (const dxNode* l : a->kids("lvl")) {
      auto v = whole(l->attr("ilvl"));
      int lvl = v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : 0;
      levels[lvl] = dxAttr(l->kid("numFmt"), "val");
    }
    absFmts[a->attr("abstractNumId")] = std::move(levels);
  }
  for (const dxNode* n : top->kids("num")) numAbs[n->attr("numId")] = dxAttr(n->kid("abstractNumId"), "val");
}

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

std::pair<std::string, int> dxDocx::styleNum(const std::string& id) const {
  for (const dxStyle* s : styleChain(id))
    if (!s->NumID.empty()) return {s->NumID, s->ILvl};
  return {"", 0};
}

bool dxDocx::ordered(const std::string& numId, int level) const {
  auto a = numAbs.find(numId);
  if (a == numAbs.end()) return false;
  auto f = absFmts.find(a->second);
  if (f == absFmts.end()) return false;
  auto l = f->second.find(level);
  if (l == f->second.end()) return false;
  return !l->second.empty() && l->second != "bullet" && l->second != "none";
}

// ---- Plain helpers ----

bool dxOn(const dxNode* prop) {
  if (!prop) return false;
  std::string v = toLowerAscii(prop->attr("val"));
  return !(v == "0" || v == "off" || v == "none" || v == "false");
}

std::string dxHyperTarget(std::string_view instr) {
  std::string target;
  if (!re2::RE2::PartialMatch(instr, dxHyperlinkRe(), &target)) return "";
  if (instr.find("\\l") != std::string_view::npos) return "#" + target;
  return target;
}

int dxTrailingNum(std::string_view names) {
  std::string_view own = trimSpace(names.substr(0, names.find('|')));
  if (!own.empty() && own.back() >= '1' && own.back() <= '9') return own.back() - '0';
  return 1;
}

// ---- Body ----

void dxDocx::blocks(const dxNode& container, std::vector<dxBlock>& out, int depth) {
  if (depth > kMaxWalk) return;
  for (const dxNode& k : container.Kids) block(k, out, depth);
}

void dxDocx::block(const dxNode& k, std::vector<dxBlock>& out, int depth) {
  if (k.Name == "p") {
    para(k, out);
  } else if (k.Name == "tbl") {
    dxBlock t;
    if (table(k, t, depth)) out.push_back(std::move(t));
  } else if (k.Name == "sdt") {
    if (const dxNode* c = k.kid("sdtContent")) blocks(*c, out, depth + 1);
  } else if (k.Name == "ins" || k.Name == "customXml" || k.Name == "sdtContent") {
    blocks(k, out, depth + 1);
  }
}

bool dxDocx::table(const dxNode& tbl, dxBlock& out, int depth) {
  bool head = false;
  if (const dxNode* look = dxKid(tbl.kid("tblPr"), "tblLook")) {
    if (look->attr("firstRow") == "1") head = true;
    std::string_view v = trimSpace(look->attr("val"));
    unsigned long long bits = 0;
    bool ok = !v.empty() && v.size() <= 16;
    for (char c : v) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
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
    bool rowHead = (head && i == 0) || dxFind(tr->kid("trPr"), "tblHeader");
    ++i;
    std::vector<dxCell> row;
    for (const dxNode* tc : wrapped(*tr, "tc", depth)) {
      std::vector<dxBlock> inner;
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

void dxDocx::para(const dxNode& p, std::vector<dxBlock>& out) {
  const dxNode* ppr = p.kid("pPr");
  std::string styleId = dxAttr(dxKid(ppr, "pStyle"), "val");
  std::vector<dxRun> runs = dxTrimRuns(dxMergeRuns(inlineRuns(p, "")));
  if (runs.empty()) return;
  std::string names = styleNames(styleId);
  int level = styleHeading(styleId);
  if (level == 0) {
    if (const dxNode* o = dxKid(ppr, "outlineLvl")) {
      auto v = whole(o->attr("val"));
      if (v && *v >= 0 && *v <= 8) level = std::min<int>(int(*v) + 1, 6);
    }
  }
  dxBlock b;
  b.Runs = std::move(runs);
  if (level > 0) {
    b.Kind = "h";
    b.Level = level;
    out.push_back(std::move(b));
    return;
  }
  if (names.find("code") != std::string::npos || names.find("preformatted") != std::string::npos ||
      names.find("macro text") != std::string::npos) {
    b.Kind = "code";
    out.push_back(std::move(b));
    return;
  }
  b.Kind = "p";
  std::string numId;
  int ilvl = 0;
  if (const dxNode* numPr = dxKid(ppr, "numPr")) {
    numId = dxAttr(numPr->kid("numId"), "val");
    if (auto v = whole(dxAttr(numPr->kid("ilvl"), "val"))) ilvl = clampLevel(*v);
  } else {
    std::tie(numId, ilvl) = styleNum(styleId);
  }
  if (!numId.empty() && numId != "0") {
    b.Kind = "li";
    b.Depth = ilvl;
    auto id = whole(numId);
    b.ListID = id && *id >= INT32_MIN && *id <= INT32_MAX ? static_cast<int>(*id) : 0;
    b.Ordered = ordered(numId, ilvl);
  } else if (names.find("list bullet") != std::string::npos) {
    b.Kind = "li";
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
}

std::vector<dxRun> dxDocx::inlineRuns(const dxNode& el, const std::string& link, int depth) {
  std::vector<dxRun> out;
  if (depth > kMaxWalk) return out;
  auto append = [&out](std::vector<dxRun> more) {
    for (auto& r : more) out.push_back(std::move(r));
  };
  for (const dxNode& k : el.Kids) {
    const std::string& n = k.Name;
    if (n == "r") {
      run(k, link, out);
    } else if (n == "hyperlink") {
      std::string l = link;
      const std::string& rid = k.attr("r:id");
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
  for (size_t i = fields.size(); i-- > 0;)
    if (!fields[i].link.empty()) return fields[i].link;
  return "";
}

void dxDocx::run(const dxNode& r, const std::string& link, std::vector<dxRun>& out) {
  dxRun fmt;
  if (const dxNode* rpr = r.kid("rPr")) {
    if (rpr->kid("vanish")) return;
    fmt.B = dxOn(rpr->kid("b"));
    fmt.I = dxOn(rpr->kid("i"));
    fmt.S = dxOn(rpr->kid("strike")) || dxOn(rpr->kid("dstrike"));
    fmt.U = dxOn(rpr->kid("u"));
    std::string font = toLowerAscii(dxAttr(rpr->kid("rFonts"), "ascii"));
    if (font.find("consolas") != std::string::npos || font.find("courier") != std::string::npos ||
        font.find("mono") != std::string::npos)
      fmt.Code = true;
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
  for (const dxNode& k : r.Kids) {
    const std::string& n = k.Name;
    auto textRun = [&](std::string text) {
      dxRun t = fmt;
      t.Text = std::move(text);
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
      if (k.attr("type") != "page") out.push_back(dxBreak());
    } else if (n == "drawing" || n == "pict" || n == "object") {
      if (auto img = image(k)) {
        dxRun p;
        p.Img = std::move(img);
        p.Link = link;
        out.push_back(std::move(p));
      }
    } else if (n == "fldChar") {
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
      if (!fields.empty() && fields.back().phase == 0) fields.back().instr += k.Text;
    } else if ((n == "footnoteReference" || n == "endnoteReference") && !inNote_) {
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
}

Status dxDocx::readNotes(const dxZip& z, dxDoc& doc) {
  doc.Notes.resize(marks.size());
  for (size_t i = 0; i < marks.size(); ++i) doc.Notes[i].End = marks[i].first;
  std::vector<bool> found(marks.size(), false);
  const auto bodyRels = rels;
  auto bodyFields = std::move(fields);
  inNote_ = true;
  for (const bool end : {false, true}) {
    std::string part = dxResolve(dir, end ? "endnotes.xml" : "footnotes.xml");
    for (const auto& [id, rel] : bodyRels)
      if (rel.Type.ends_with(end ? "/endnotes" : "/footnotes") && rel.Mode != "External") part = dxResolve(dir, rel.Target);
    auto bytes = z.read(part);
    if (!bytes) continue;
    const std::string_view kind = end ? "endnote" : "footnote";
    rels = dxReadRels(z, dxRelsPathFor(part));
    fields.clear();
    // A note's paragraphs one at a time as the parser ends them, as the body's are read.
    dxParseOptions po;
    po.refuseDeep = true;
    po.spill = [&](const dxNode&, const dxNode& note, dxNode&& kid) {
      if (note.Name != kind) return;
      auto it = markOf.find({end, note.attr("id")});
      if (it == markOf.end()) return;
      const size_t i = static_cast<size_t>(it->second - 1);
      found[i] = true;
      block(kid, doc.Notes[i].Blocks, 0);
    };
    auto top = dxParseXML(*bytes, po);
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
  std::string id;
  if (const dxNode* blip = el.find("blip")) id = blip->attr("r:embed");
  else if (const dxNode* data = el.find("imagedata")) id = data->attr("r:id");
  std::string alt;
  if (const dxNode* pr = el.find("docPr")) {
    alt = pr->attr("descr");
    if (alt.empty()) alt = pr->attr("title");
  }
  auto rel = rels.find(id);
  if (rel == rels.end() || rel->second.Mode == "External" || !pics) return nullptr;
  return pics->image(dxResolve(dir, rel->second.Target), alt);
}

// ---- The package ----

Result<dxDoc> dxReadDocx(const std::string& path) {
  auto z = dxZip::open(path);
  if (!z) {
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
  d.dir = slash == std::string::npos ? "" : main.substr(0, slash);
  d.rels = dxReadRels(*z, dxRelsPathFor(main));
  {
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
  if (!d.marks.empty())
    if (Status st = d.readNotes(*z, doc); !st) return fail(st.error());
  // A styles, numbering, notes or picture part cut at the cap would change what the document says.
  if (!z->capped().empty()) return fail(dxCappedError(*z, "docx"));
  dxMergeCode(doc);
  return doc;
}

}  // namespace mq
