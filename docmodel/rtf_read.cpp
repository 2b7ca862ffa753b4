#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/file.h"
#include "base/str.h"
#include "base/zip.h"
#include "docmodel/docx.h"
#include "docmodel/images.h"
#include "docmodel/rtf.h"
#include "docmodel/rtf_lex.h"
#include "docmodel/text.h"

namespace mq {
namespace {

const std::set<std::string, std::less<>>& skipWords() {
  static const std::set<std::string, std::less<>> words = {
      "colortbl", "info", "header", "footer", "headerl", "headerr", "headerf", "footerl", "footerr",
      "footerf", "listtable", "listoverridetable", "rsidtbl", "generator", "themedata",
      "colorschememapping", "latentstyles", "datastore", "xmlnstbl", "nonshppict", "revtbl", "bkmkstart",
      "bkmkend", "object", "objdata", "pn", "private", "mmathPr", "fontemb", "template", "filetbl",
      "shprslt", "falt", "panose", "formfield", "annotation", "atnauthor", "pgdsctbl", "listlevel",
      "protusertbl", "wgrffmtfilter", "defchp", "defpap",
      // A shape's properties: names and values, no text (its text is in \shptxt).
      "sp",
      // What a reader without nested tables shows in their place: the nested table itself is read.
      "nonesttables"};
  return words;
}

const std::unordered_map<std::string_view, std::string_view>& symbols() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"emdash", "\u2014"},    {"endash", "\u2013"},    {"bullet", "\u2022"},   {"lquote", "\u2018"},
      {"rquote", "\u2019"},    {"ldblquote", "\u201C"}, {"rdblquote", "\u201D"}, {"emspace", " "},
      {"enspace", " "},        {"qmspace", " "},        {"zwj", "\u200D"},      {"zwnj", "\u200C"}};
  return m;
}

const re2::RE2& bulletRe() {
  static const re2::RE2 re("^[\\x{2022}\\x{25AA}\\x{25E6}\\x{00B7}\\x{F0B7}\\-\\*o]\\t+");
  return re;
}
const re2::RE2& numberRe() {
  static const re2::RE2 re("^(?:\\d+|[a-zA-Z]|[ivxIVX]+)[.)]\\t+");
  return re;
}
const re2::RE2& labelRe() {
  static const re2::RE2 re("^\\s*(?:\\d+|[a-zA-Z]|[ivxIVX]+)[.)]");
  return re;
}

// An ordered label as the document wrote it ("7.", "(g)", "VII.", "b)"): how its number is
// written and the number, or nothing. A lone letter that is also a roman digit is read as the
// level's earlier items were (a letter after "h", else "i" a roman one).
std::optional<std::pair<dxNumFmt, int>> labelNumber(std::string_view label, std::optional<dxNumFmt> before) {
  std::string_view l = trimSpace(label);
  if (l.starts_with('(')) l.remove_prefix(1);
  while (!l.empty() && (l.back() == '.' || l.back() == ')' || l.back() == '\t' || l.back() == ' ')) l.remove_suffix(1);
  if (l.empty() || l.size() > 15) return std::nullopt;
  if (std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto v = parseInt(l);
    if (!v || *v > INT32_MAX) return std::nullopt;
    return std::pair{dxNumFmt::Decimal, static_cast<int>(*v)};
  }
  const bool upper = l[0] >= 'A' && l[0] <= 'Z';
  auto roman = [&]() -> int {
    static constexpr std::pair<char, int> kDigits[] = {{'i', 1}, {'v', 5}, {'x', 10}, {'l', 50}, {'c', 100}, {'d', 500}, {'m', 1000}};
    int total = 0, prev = 0;
    for (size_t k = l.size(); k-- > 0;) {
      const char c = static_cast<char>(l[k] | 0x20);
      if (((l[k] >= 'A' && l[k] <= 'Z') != upper)) return 0;
      int v = 0;
      for (auto [d, n] : kDigits)
        if (d == c) v = n;
      if (v == 0) return 0;
      total += v < prev ? -v : v;
      prev = std::max(prev, v);
    }
    // Only the number's own spelling: "iiii" or "vx" are not roman numbers.
    return total > 0 && dxNumLabel(total, dxNumFmt::LowerRoman) == dxFoldCase(l) ? total : 0;
  };
  const int r = roman();
  const bool letter = l.size() == 1 && ((l[0] >= 'a' && l[0] <= 'z') || upper);
  const bool wasLetter = before == dxNumFmt::LowerLetter || before == dxNumFmt::UpperLetter;
  const bool wasRoman = before == dxNumFmt::LowerRoman || before == dxNumFmt::UpperRoman;
  if (r > 0 && (!letter || wasRoman || (!wasLetter && (l[0] | 0x20) == 'i')))
    return std::pair{upper ? dxNumFmt::UpperRoman : dxNumFmt::LowerRoman, r};
  if (letter) return std::pair{upper ? dxNumFmt::UpperLetter : dxNumFmt::LowerLetter, (l[0] | 0x20) - 'a' + 1};
  return std::nullopt;
}

// The base text of ruby written as an EQ field: EQ … \o\ad(\s\up 9(reading),base).
std::optional<std::string> rubyBase(std::string_view instr) {
  static const re2::RE2 re("(?is)^\\s*EQ\\s.*\\\\o(?:\\\\a[a-z]*)?\\s*\\(\\s*\\\\s\\s*\\\\up\\s*-?\\d*\\s*\\([^)]*\\)\\s*,\\s*([^)]*)\\)");
  std::string base;
  if (!re2::RE2::PartialMatch(instr, re, &base)) return std::nullopt;
  return base;
}

int clampInt(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}
int clampDepth(int v) { return v < 0 ? 0 : v > 8 ? 8 : v; }

bool monoName(std::string_view name) {
  std::string l = dxFoldCase(name);
  return l.find("courier") != std::string::npos || l.find("consolas") != std::string::npos ||
         l.find("mono") != std::string::npos;
}

// Leading blank runs and blank characters off, the end left alone (a typed marker's tab counts).
std::vector<dxRun> trimFront(std::vector<dxRun> runs) {
  size_t i = 0;
  while (i < runs.size() && (runs[i].Br || (runs[i].isText() && trimSpace(runs[i].Text).empty() &&
                                            runs[i].Text.find_first_not_of(" \t\r\n") == std::string::npos)))
    ++i;
  runs.erase(runs.begin(), runs.begin() + static_cast<long>(i));
  if (!runs.empty() && runs[0].isText()) {
    size_t k = runs[0].Text.find_first_not_of(" \t\r\n");
    runs[0].Text.erase(0, k == std::string::npos ? runs[0].Text.size() : k);
  }
  return runs;
}

}  // namespace

dxRTF::dxRTF() { stack.emplace_back(); }

void dxRTF::push() {
  skipN = 0;
  if (stack.size() >= kRTFMaxGroups) {
    ++shared;
  } else {
    dxRTFState st = stack.back();
    st.owns = false;
    stack.push_back(std::move(st));
  }
  if (stack.back().cap == "stylesheet") tblStyle = -1;
  if (stack.back().cap == "fonttbl") tblFont = -1;
}

bool dxRTF::pop() {
  if (shared > 0) {
    --shared;
    skipN = 0;
    return true;
  }
  if (stack.size() <= 1) return false;
  dxRTFState st = std::move(stack.back());
  stack.pop_back();
  skipN = 0;
  if (st.owns && st.cap == "pict") finishPicture(st);
  if (st.owns && st.cap == "footnote") endNote();
  if (st.owns && st.cap == "shptxt") endBox();
  return true;
}

void dxRTF::beginNote(bool box) {
  auto o = std::make_unique<outerText>();
  o->blocks = std::move(doc.Blocks);
  o->cur = std::move(cur);
  o->inTbl = inTbl;
  o->ls = ls;
  o->ilvl = ilvl;
  o->li = li;
  o->sN = sN;
  o->outline = outline;
  o->row = std::move(row);
  o->rows = std::move(rows);
  o->rowHead = rowHead;
  o->listText = std::move(listText);
  o->lastListID = lastListID;
  o->lastOrd = lastOrd;
  doc.Blocks.clear();
  cur.clear();
  row.clear();
  rows.clear();
  listText.clear();
  rowHead = false;
  lastListID = 0;
  pard();
  o->box = box;
  outer = std::move(o);
}

void dxRTF::restoreOuter() {
  outerText& o = *outer;
  doc.Blocks = std::move(o.blocks);
  cur = std::move(o.cur);
  inTbl = o.inTbl;
  ls = o.ls;
  ilvl = o.ilvl;
  li = o.li;
  sN = o.sN;
  outline = o.outline;
  row = std::move(o.row);
  rows = std::move(o.rows);
  rowHead = o.rowHead;
  listText = std::move(o.listText);
  lastListID = o.lastListID;
  lastOrd = o.lastOrd;
  outer.reset();
}

void dxRTF::endNote() {
  if (!outer || outer->box) return;
  // What the note left open ends with it.
  inTbl = false;
  endPara();
  flushTable();
  dxNote note;
  note.End = outer->end;
  note.Blocks = std::move(doc.Blocks);
  {
    dxDoc one;
    one.Blocks = std::move(note.Blocks);
    dxMergeCode(one);
    note.Blocks = std::move(one.Blocks);
  }
  restoreOuter();
  doc.Notes.push_back(std::move(note));
  cur.push_back(dxMark(static_cast<int>(doc.Notes.size())));
}

void dxRTF::endBox() {
  if (!outer || !outer->box) return;
  inTbl = false;
  endPara();
  flushTable();
  std::vector<dxBlock> box = std::move(doc.Blocks);
  restoreOuter();
  for (dxBlock& b : box) doc.Blocks.push_back(std::move(b));
}

void dxRTF::finishPicture(const dxRTFState& st) {
  if (!pictType.empty() && pictHex.size() % 2 == 0 && !st.hidden && !st.deleted) {
    std::string bytes;
    bytes.reserve(pictHex.size() / 2);
    for (size_t k = 0; k < pictHex.size(); k += 2)
      bytes += static_cast<char>(hexDigit(pictHex[k]) * 16 + hexDigit(pictHex[k + 1]));
    if (auto img = dxImageFromBytes(std::move(bytes), "")) {
      if (img->W > 0) {
        dxRun r;
        r.Img = std::move(img);
        if (st.link) r.Link = *st.link;
        cur.push_back(std::move(r));
      }
    }
  }
  pictHex.clear();
  pictType.clear();
}

void dxRTF::emit(std::string_view text) {
  dxRTFState& st = top();
  if (text.empty() || st.skip) return;
  if (st.cap == "pict") {
    for (char c : text)
      if (hexDigit(c) >= 0) pictHex += c;
    return;
  }
  if (st.cap == "fldinst") {
    instr += text;
    return;
  }
  if (st.cap == "listtext") {
    listText += text;
    return;
  }
  if (st.cap == "fonttbl" || st.cap == "stylesheet") {
    bool font = st.cap == "fonttbl";
    for (char c : text) {
      if (c != ';') {
        capName += c;
        continue;
      }
      std::string name(trimSpace(capName));
      if (font && tblFont >= 0) {
        monoFont[tblFont] = monoName(name);
        fonts[tblFont] = std::move(name);
      } else if (!font && tblStyle >= 0) {
        styles[tblStyle] = std::move(name);
      }
      capName.clear();
    }
    return;
  }
  // Left out as the document reads: hidden text, and text a tracked change deleted.
  if (st.hidden || st.deleted) return;
  dxRun r;
  r.B = st.b;
  r.I = st.i;
  r.S = st.s;
  if (st.link) r.Link = *st.link;
  r.U = st.u && r.Link.empty();
  auto m = monoFont.find(st.font);
  r.Code = m != monoFont.end() && m->second;
  // Joined at once: a paragraph of many small pieces stays one run.
  if (!cur.empty() && cur.back().isText() && cur.back().sameFmt(r)) {
    cur.back().Text += text;
    return;
  }
  r.Text = std::string(text);
  cur.push_back(std::move(r));
}

void dxRTF::unicode(int64_t n) {
  int64_t v = n < 0 ? n + 65536 : n;
  skipN = top().uc;
  if (v >= 0xD800 && v <= 0xDBFF) {
    hiSur = static_cast<int32_t>(v);
    return;
  }
  char32_t c;
  if (v >= 0xDC00 && v <= 0xDFFF && hiSur) {
    c = static_cast<char32_t>(0x10000 + ((hiSur - 0xD800) << 10) + (v - 0xDC00));
    hiSur = 0;
  } else if (v < 0 || v > 0xFFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    c = 0xFFFD;
  } else {
    c = static_cast<char32_t>(v);
  }
  std::string out;
  utf8Append(out, c);
  emit(out);
}

void dxRTF::pard() {
  inTbl = false;
  ls = -1;
  ilvl = 0;
  li = 0;
  sN = 0;
  outline = -1;
}

void dxRTF::ctrl(std::string_view w, int64_t param, bool hasParam) {
  dxRTFState& st = top();
  if (star) {
    star = false;
    // A shape's instructions are read for the text box they may hold (\shptxt).
    if (w != "shppict" && w != "fldinst" && w != "listtext" && w != "pntext" && w != "pict" && w != "footnote" &&
        w != "shpinst")
      st.skip = true;
  }
  if (skipWords().contains(w)) {
    st.skip = true;
    return;
  }
  if (codePages.word(w, param, hasParam, st.cap == "fonttbl" ? tblFont : -1)) {
    // The default font is the font of text before any \f, and the one \plain goes back to.
    if (w == "deff") st.font = codePages.defaultFont();
    return;
  }
  const bool on = !(hasParam && param == 0);
  const int p = clampInt(param);
  // List labels that Word and LibreOffice write repeat paragraph words; they must not reset the
  // paragraph they label.
  const bool inLabel = st.cap == "listtext";
  if (w == "b") st.b = on;
  else if (w == "i") st.i = on;
  else if (w == "ul" || w == "uld" || w == "ulw" || w == "uldb" || w == "ulth" || w == "ulwave") st.u = on;
  else if (w == "ulnone") st.u = false;
  else if (w == "strike" || w == "striked") st.s = on;
  else if (w == "footnote") {
    // A note is read in its own paragraphs; one where no text is read, or inside another, is not.
    if (st.skip || st.hidden || st.deleted || !st.cap.empty() || outer) {
      st.skip = true;
    } else {
      st.cap = "footnote";
      st.owns = true;
      beginNote();
    }
  } else if (w == "shptxt") {
    // A text box's paragraphs are read apart from the paragraph the shape is anchored in.
    if (!st.skip && !st.hidden && !st.deleted && st.cap.empty() && !outer) {
      st.cap = "shptxt";
      st.owns = true;
      beginNote(true);
    }
  } else if (w == "ftnalt") {
    if (outer && st.cap == "footnote") outer->end = true;
  } else if (w == "v") st.hidden = on;
  else if (w == "deleted") st.deleted = on;
  else if (w == "plain") {
    st.b = st.i = st.u = st.s = st.hidden = st.deleted = false;
    st.font = codePages.defaultFont();
  } else if (w == "f") {
    st.font = p;
    if (st.cap == "fonttbl") {
      tblFont = p;
      capName.clear();
    }
  } else if (w == "s") {
    if (st.cap == "stylesheet") {
      tblStyle = p;
      capName.clear();
    } else if (!inLabel) {
      sN = p;
    }
  } else if (w == "uc") st.uc = std::clamp(p, 0, 1 << 20);
  else if (w == "u") unicode(std::clamp<int64_t>(param, -65536, 65536 * 2));
  else if (w == "pard") {
    if (!inLabel) pard();
  } else if (w == "li") {
    if (!inLabel) li = p;
  } else if (w == "ls") {
    if (!inLabel) ls = p;
  } else if (w == "ilvl") {
    if (!inLabel) ilvl = p;
  } else if (w == "outlinelevel") {
    if (!inLabel) outline = p;
  } else if (w == "intbl") {
    if (!inLabel) inTbl = true;
  } else if (w == "trhdr") rowHead = true;
  else if (w == "cell") {
    dxCell c;
    c.Runs = dxTrimRuns(dxMergeRuns(cur));
    c.Head = rowHead;
    cur.clear();
    row.push_back(std::move(c));
  } else if (w == "row") {
    endRow();
  } else if (w == "nestcell") {
    // A nested table stays text of its cell: its cells apart by tabs, its rows by line breaks.
    emit("\t");
  } else if (w == "nestrow") {
    if (!cur.empty() && cur.back().isText() && cur.back().Text.ends_with('\t')) cur.back().Text.pop_back();
    if (!cur.empty() && !cur.back().Br) cur.push_back(dxBreak());
  } else if (w == "par" || w == "sect" || w == "page") {
    // A destination no one reads (a shape's fallback copy, an unknown "{\*") ends no paragraph of the text.
    if (!st.skip) endPara();
  } else if (w == "line") {
    if (!st.skip) cur.push_back(dxBreak());
  }
  else if (w == "tab") emit("\t");
  else if (w == "pict") {
    st.cap = "pict";
    st.owns = true;
    pictHex.clear();
    pictType.clear();
  } else if (w == "pngblip" || w == "jpegblip") pictType = std::string(w);
  else if (w == "fldinst") {
    st.cap = "fldinst";
    st.owns = true;
    instr.clear();
  } else if (w == "fldrslt") {
    std::string t = dxHyperTarget(instr);
    if (!t.empty()) {
      st.link = std::make_shared<const std::string>(std::move(t));
    } else if (auto base = rubyBase(instr)) {
      // Ruby, as Word writes it: the base text reads in the line; the result is only its drawing.
      emit(*base);
      st.skip = true;
    }
    instr.clear();
  } else if (w == "listtext" || w == "pntext") {
    st.cap = "listtext";
    st.owns = true;
  } else if (w == "fonttbl") {
    st.cap = "fonttbl";
    st.owns = true;
    capName.clear();
  } else if (w == "stylesheet") {
    st.cap = "stylesheet";
    st.owns = true;
    capName.clear();
  } else if (auto sym = symbols().find(w); sym != symbols().end()) {
    emit(sym->second);
  }
}

void dxRTF::endRow() {
  if (!row.empty()) {
    if (rowHead)
      for (auto& c : row) c.Head = true;
    rows.push_back(std::move(row));
  }
  row.clear();
  rowHead = false;
}

void dxRTF::flushTable() {
  // Cells that never reached a \row are a row of their own.
  if (!row.empty()) endRow();
  if (rows.empty()) return;
  dxBlock t;
  t.Kind = "table";
  t.Rows = std::move(rows);
  rows.clear();
  doc.Blocks.push_back(std::move(t));
  lastListID = 0;
}

void dxRTF::endPara() {
  if (inTbl) {
    if (!cur.empty() && !cur.back().Br) cur.push_back(dxBreak());
    return;
  }
  flushTable();
  std::vector<dxRun> merged = dxMergeRuns(cur);
  std::vector<dxRun> runs = dxTrimRuns(merged);
  cur.clear();
  std::string label = std::move(listText);
  listText.clear();
  if (runs.empty()) return;
  dxBlock b;
  b.Kind = "p";
  int level = 0;
  auto name = styles.find(sN);
  std::string lower = name == styles.end() ? "" : dxFoldCase(name->second);
  std::string digit;
  if (re2::RE2::FullMatch(lower, dxHeadingRe(), &digit)) level = digit[0] - '0';
  else if (lower == "title") level = 1;
  else if (outline >= 0 && outline <= 8) level = outline + 1;
  bool isItem = false, ordered = false;
  int depth = 0;
  std::string typed;  // the label the paragraph's own text began with
  if (level >= 1) {
    b.Kind = "h";
    b.Level = std::min(level, 6);
    for (auto& r : runs) r.B = false;
  } else if (ls >= 0 || !label.empty()) {
    isItem = true;
    std::string l(trimSpace(label));
    ordered = re2::RE2::PartialMatch(l, labelRe());
    depth = clampDepth(ilvl);
  } else if (runs[0].isText()) {
    std::vector<dxRun> front = trimFront(merged);
    if (!front.empty() && front[0].isText()) {
      re2::StringPiece text(front[0].Text);
      bool bullet = re2::RE2::Consume(&text, bulletRe());
      bool number = !bullet && re2::RE2::Consume(&text, numberRe());
      if (number) typed = front[0].Text.substr(0, front[0].Text.size() - text.size());
      if (bullet || number) {
        front[0].Text = std::string(text.data(), text.size());
        runs = dxTrimRuns(std::move(front));
        isItem = true;
        ordered = number;
        depth = clampDepth(li / 720 - 1);
      }
    }
  }
  if (isItem && !runs.empty()) {
    b.Kind = "li";
    b.Ordered = ordered;
    b.Depth = depth;
    // Another list override is another list, as Word numbers them.
    if (lastListID == 0 || lastOrd != ordered || (ls >= 0 && lastLs >= 0 && ls != lastLs)) {
      lastListID = ++nextID;
      lastFmt.clear();
    }
    lastOrd = ordered;
    lastLs = ls;
    b.ListID = lastListID;
    // The number as the label writes it: its format, and the item's own number.
    const size_t d = static_cast<size_t>(depth);
    lastFmt.resize(d + 1);  // an item ends its list's deeper levels
    if (ordered)
      if (auto n = labelNumber(typed.empty() ? label : typed, lastFmt[d])) {
        b.NumFmt = n->first;
        b.Restart = true;
        b.Start = n->second;
        lastFmt[d] = n->first;
      }
  } else {
    lastListID = 0;
  }
  b.Runs = std::move(runs);
  doc.Blocks.push_back(std::move(b));
}

namespace {

// The data begins as an RTF file does (after a byte-order mark and blanks).
bool startsAsRTF(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
  return d.substr(i).starts_with("{\\rtf");
}

}  // namespace

std::unique_ptr<dxRTF> dxReadRTF(std::string_view data) {
  auto rtf = std::make_unique<dxRTF>();
  dxRTF& r = *rtf;
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  // An RTF file ends where its first group does: what follows is no part of it.
  const bool rtfFile = startsAsRTF(data);
  auto skipped = [&r] {
    if (r.skipN <= 0) return false;
    --r.skipN;
    return true;
  };
  // Text bytes wait here until a token that is not text: a character of a double-byte code page
  // may be written as two escapes.
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    const dxRTFState& st = r.top();
    // Text no one reads (skipped or hidden, a font's name) needs no code page of its own.
    const bool unread = st.skip || st.hidden || st.deleted || st.cap == "fonttbl" || st.cap == "stylesheet";
    if (!unread || r.codePages.knows(st.font)) {
      r.emit(r.codePages.decode(pending, st.font));
    } else {
      // Its ASCII still counts: the ";" that ends a font's entry.
      std::string ascii;
      for (char c : pending) ascii += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : "\uFFFD";
      r.emit(ascii);
    }
    pending.clear();
  };
  dxRTFLexer lex(data);
  dxRTFToken t;
  bool opened = false;  // the token before was "{": only there does "\*" mark a destination
  bool ended = false;
  while (!ended && lex.next(t)) {
    const bool afterOpen = opened;
    opened = false;
    if (t.kind != dxRTFToken::Kind::Word) r.star = false;
    if (t.kind != dxRTFToken::Kind::Text && t.kind != dxRTFToken::Kind::Hex) flush();
    switch (t.kind) {
      case dxRTFToken::Kind::Open:
        r.push();
        opened = true;
        break;
      case dxRTFToken::Kind::Close:
        ended = r.pop() && rtfFile && r.stack.size() == 1 && r.shared == 0;
        break;
      case dxRTFToken::Kind::Word:
        r.ctrl(t.text, t.param, t.hasParam);
        break;
      case dxRTFToken::Kind::Hex:
        if (t.valid && !skipped()) pending += static_cast<char>(t.byte);
        break;
      case dxRTFToken::Kind::Symbol:
        if (t.symbol == '\\' || t.symbol == '{' || t.symbol == '}') {
          if (!skipped()) r.emit(std::string_view(&t.symbol, 1));
        } else if (t.symbol == '~') {
          r.emit("\u00A0");
        } else if (t.symbol == '_') {
          r.emit("\u2011");
        } else if (t.symbol == '*') {
          r.star = afterOpen;
        } else if (t.symbol == '\n') {
          if (!r.top().skip) r.endPara();
        }
        break;
      case dxRTFToken::Kind::Text: {
        std::string_view chunk = t.text;
        if (r.skipN > 0) {
          size_t drop = std::min<size_t>(static_cast<size_t>(r.skipN), chunk.size());
          chunk.remove_prefix(drop);
          r.skipN -= static_cast<int>(drop);
        }
        pending += chunk;
        break;
      }
      case dxRTFToken::Kind::Binary:
        break;  // binary data (a picture's) is never text
    }
  }
  flush();
  r.endNote();  // a note or a text box left open at the end of the data
  r.endBox();
  r.endPara();
  r.flushTable();
  return rtf;
}

Result<dxDoc> dxRTFSource(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error());
  auto rtf = dxReadRTF(*bytes);
  if (int cp = rtf->codePages.unknown()) return fail(dxRTFUnknownCodePage(cp));
  return std::move(rtf->doc);
}

}  // namespace mq
