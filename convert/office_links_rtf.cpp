// An RTF file written again from the tokens of the RTF reader's own tokenizer. What decides what a
// reader loads (field codes, shape properties, templates, file tables) is written again from what
// it decodes to, so LibreOffice reads the very text judged here; a kept field code that is only
// text and byte escapes, its first word in ASCII bytes, keeps its bytes (no code page changes its
// kind). The rest is written token by token in a form no reader can take two ways: control words
// of at most 32 letters, bytes above ASCII as hexadecimal escapes, binary data as hexadecimal
// digits (never "\bin").
#include <algorithm>
#include <climits>
#include <vector>

#include "base/format.h"
#include "base/str.h"
#include "convert/office_links_scan.h"
#include "docmodel/rtf.h"
#include "docmodel/rtf_lex.h"

namespace mq {

namespace {

// Groups whose text is judged, and written again from it.
enum class judged { None, Field, PropName, PropValue, Template, FileTable, ObjectData };

struct group {
  size_t openAt = 0;  // its "{" in the copy
  int uc = 1;
  bool picture = false;   // a picture's or an object's data: binary data goes in as hexadecimal
  int root = -1;          // the judged group it is part of (an index of the stack), or -1
  judged kind = judged::None;
  std::string text;       // a judged group's decoded text
  bool groups = false;    // a judged group holding groups of its own
  // A judged group whose text is more than its bytes: Unicode escapes, breaks, symbols other than
  // an escaped brace or backslash.
  bool decoded = false;
  bool lettered = false;  // an ASCII letter came before any byte above ASCII
  bool nested = false, nestedFirst = false;  // a field code holding a field
  bool object = false, linked = false;       // an \object group, and whether it links its data
  int font = 0;            // the font of its text, whose code page decodes it
  bool fontTable = false;  // part of the font table
};

// Control words that decide what is read, matched without regard to case: a word that differs from
// one of them only in case is never written, so no reader can take it for that word.
constexpr std::string_view kDeciding[] = {"bin", "fldinst", "field", "fldrslt", "sn", "sv", "sp", "object", "objdata",
                                          "objlink", "objautlink", "template", "filetbl", "pict", "u", "uc", "upr", "ud"};
// Shape properties that name a file.
constexpr std::string_view kFileProps[] = {"pibname", "fillblipname"};

judged judgedWord(std::string_view w) {
  if (w == "fldinst") return judged::Field;
  if (w == "sn") return judged::PropName;
  if (w == "sv") return judged::PropValue;
  if (w == "template") return judged::Template;
  if (w == "filetbl") return judged::FileTable;
  if (w == "objdata") return judged::ObjectData;
  return judged::None;
}

// Decoded text written as RTF text: ASCII as it is, the rest as Unicode escapes with no fallback.
std::string encodeText(std::string_view text) {
  std::string out;
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  out += ascii ? " " : "\\uc0 ";
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '\\' || c == '{' || c == '}') out += '\\';
      if (c == '\t') out += "\\tab ";
      else if (static_cast<unsigned char>(c) >= 0x20) out += c;
      ++i;
      continue;
    }
    char32_t cp = utf8Next(text, i);
    auto unit = [&](unsigned u) { out += sfmt("\\u%d ", u > 0x7FFF ? int(u) - 0x10000 : int(u)); };
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

// The copy being written, token by token.
class rtfCopy {
 public:
  rtfCopy(std::string_view bytes, const std::string& where, ofcScan& s) : bytes_(bytes), where_(where), s_(s) {
    out_.reserve(bytes.size() + bytes.size() / 8);
  }
  Result<std::string> run();

 private:
  group& top() { return stack_.back(); }
  void addText(std::string_view text) {
    if (top().root >= 0) stack_[top().root].text += text;
  }
  bool skipped() {
    if (skipN_ <= 0) return false;
    --skipN_;
    return true;
  }
  // Text bytes of a judged group wait for the token after them: a character of a double-byte code
  // page may be written as two escapes.
  void flush() {
    if (pending_.empty()) return;
    addText(codePages_.decode(pending_, top().font));
    pending_.clear();
  }
  Status textBytes(std::string_view b);
  void open();
  bool close();  // true when the document's own group ended
  Status word(const dxRTFToken& t);
  void symbol(char c);
  void finish(group& g);

  std::string_view bytes_;
  const std::string& where_;
  ofcScan& s_;
  std::string out_;
  std::vector<group> stack_{1};  // the level outside every group
  int skipN_ = 0;
  char32_t hiSur_ = 0;
  std::string propName_;  // the last shape property's name, lower case
  dxRTFCodePages codePages_;
  int tblFont_ = -1;      // the font-table entry being read
  std::string pending_;
  bool binWord_ = false;  // the last token was "\bin": its data follows
};

Status rtfCopy::textBytes(std::string_view b) {
  // Text in a code page that cannot be read is refused, so that no copy reads otherwise than judged.
  if (std::any_of(b.begin(), b.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
      !codePages_.readable(top().font))
    return fail(sfmt("%s: %s", where_, dxRTFUnknownCodePage(codePages_.unknown())));
  if (top().root < 0) return {};
  pending_ += b;
  // A code whose first word is in bytes above ASCII is read by its code page: written from it.
  group& r = stack_[top().root];
  for (size_t i = 0; i < b.size() && !r.lettered; ++i) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c >= 0x80) r.decoded = true;
    r.lettered = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return {};
}

void rtfCopy::open() {
  skipN_ = 0;
  group g;
  g.openAt = out_.size();
  g.uc = top().uc;
  g.picture = top().picture;
  g.root = top().root;
  g.font = top().font;
  g.fontTable = top().fontTable;
  if (g.fontTable) tblFont_ = -1;  // each entry names its own font
  if (g.root >= 0) stack_[g.root].groups = true;
  stack_.push_back(std::move(g));
  out_ += '{';
}

bool rtfCopy::close() {
  skipN_ = 0;
  out_ += '}';
  group g = std::move(stack_.back());
  stack_.pop_back();
  if (g.kind != judged::None) finish(g);
  return stack_.size() == 1;
}

Status rtfCopy::word(const dxRTFToken& t) {
  const std::string_view w = t.text;
  std::string low = toLowerAscii(w);
  bool deciding = std::find(std::begin(kDeciding), std::end(kDeciding), low) != std::end(kDeciding);
  if (w.size() > 32 || (deciding && low != w)) return {};
  if (w == "bin") {
    binWord_ = true;
    return {};
  }
  group& g = top();
  const int p = static_cast<int>(std::clamp<int64_t>(t.param, INT32_MIN, INT32_MAX));
  if (codePages_.word(w, t.param, t.hasParam, g.fontTable ? tblFont_ : -1)) {
    if (w == "deff") g.font = codePages_.defaultFont();
  } else if (w == "f") {
    g.font = p;
    if (g.fontTable) tblFont_ = p;
  } else if (w == "plain") {
    g.font = codePages_.defaultFont();
  } else if (w == "fonttbl") {
    g.fontTable = true;
  } else if (w == "uc") {
    g.uc = static_cast<int>(std::clamp<int64_t>(t.param, 0, 1 << 20));
  } else if (w == "pict") {
    g.picture = true;
  } else if (w == "object") {
    g.object = true;
  } else if (w == "objlink" || w == "objautlink") {
    for (size_t k = stack_.size(); k-- > 1;)
      if (stack_[k].object) {
        stack_[k].linked = true;
        break;
      }
  } else if (w == "u") {
    if (g.root >= 0) stack_[g.root].decoded = true;
    int64_t v = t.param < 0 ? t.param + 65536 : t.param;
    skipN_ = g.uc;
    char32_t c = 0;
    if (v >= 0xD800 && v <= 0xDBFF) hiSur_ = static_cast<char32_t>(v);
    else if (v >= 0xDC00 && v <= 0xDFFF && hiSur_) c = 0x10000 + ((hiSur_ - 0xD800) << 10) + (v - 0xDC00), hiSur_ = 0;
    else c = v < 0 || v > 0xFFFF ? 0xFFFD : static_cast<char32_t>(v);
    if (c) {
      std::string one;
      utf8Append(one, c);
      addText(one);
    }
  } else if (w == "tab" || w == "par" || w == "line") {
    if (g.root >= 0) stack_[g.root].decoded = true;
    addText(" ");
  } else if (w == "field" && g.root >= 0 && stack_[g.root].kind == judged::Field) {
    group& f = stack_[g.root];
    f.nested = true;
    if (trimSpace(f.text).empty()) f.nestedFirst = true;
  }
  judged kind = judgedWord(w);
  if (kind == judged::Field && g.root >= 0 && stack_[g.root].kind == judged::Field) {
    stack_[g.root].nested = true;  // a field's code inside a field's code
  } else if (kind != judged::None) {
    g.kind = kind;
    g.root = static_cast<int>(stack_.size() - 1);
    g.text.clear();
    g.groups = false;
    g.decoded = false;
    g.lettered = false;
    if (kind == judged::ObjectData) g.picture = true;
  }
  out_ += '\\';
  out_ += w;
  if (t.hasParam) out_ += std::to_string(t.param);
  out_ += ' ';
  return {};
}

void rtfCopy::symbol(char c) {
  if (top().root >= 0 && c != '\\' && c != '{' && c != '}') stack_[top().root].decoded = true;
  if (c == '\n') {
    out_ += "\\par ";
    addText(" ");
  } else if (c == '\\' || c == '{' || c == '}') {
    out_ += '\\';
    out_ += c;
    if (!skipped()) addText(std::string_view(&c, 1));
  } else if (c > 0x20 && c < 0x7F) {
    out_ += '\\';
    out_ += c;
    if (c == '~') addText("\u00A0");
  }
}

// A judged group ends: written again from its text, or without it.
void rtfCopy::finish(group& g) {
  std::string text(trimSpace(g.text));
  bool keep = false;
  switch (g.kind) {
    case judged::Field: {
      ofcField v = ofcJudgeField(g.text, g.nested, g.nestedFirst);
      if (v == ofcField::Link) s_.found(ofcFieldArgument(text));
      keep = v == ofcField::Keep || !s_.strip;
      // A kept code of plain text and byte escapes stays as written: its bytes, in whatever code
      // page LibreOffice reads them. Anything more is written from what it decoded to, so no
      // reader can take it otherwise than judged.
      if (keep && !g.groups && !g.decoded) return;
      out_.resize(g.openAt);
      out_ += "{\\*\\fldinst" + (keep ? encodeText(g.text) : std::string()) + "}";
      return;
    }
    case judged::PropName:
      propName_ = toLowerAscii(text);
      keep = true;
      break;
    case judged::PropValue: {
      bool file = std::find(std::begin(kFileProps), std::end(kFileProps), propName_) != std::end(kFileProps);
      const ofcTargetKind target = ofcTargetOf(text, file);
      bool local = target == ofcTargetKind::Local;
      // A picture a shape names on the web is never fetched either.
      bool web = file && target == ofcTargetKind::Web;
      if (local) s_.found(text);
      if (web) s_.remote();
      keep = !(local || web) || !s_.strip;
      break;
    }
    case judged::Template:
    case judged::FileTable:
      if (!text.empty()) s_.found(text);
      keep = text.empty() || !s_.strip;
      break;
    case judged::ObjectData: {
      // Which object it belongs to: the innermost \object group around it.
      bool linked = false;
      for (size_t k = stack_.size(); k-- > 1;)
        if (stack_[k].object) {
          linked = stack_[k].linked;
          break;
        }
      if (linked) {
        s_.found("an object linked to another file");
        if (s_.strip) {
          out_.resize(g.openAt);
          out_ += "{\\*\\objdata}";
        }
      } else {
        s_.links.unreadable = true;  // an embedded object: a document of its own, not read here
      }
      return;
    }
    case judged::None:
      return;
  }
  // Groups inside (a shape's picture in its property value) are kept as they were written.
  if (g.groups && keep) return;
  const char* word = g.kind == judged::PropName ? "sn" : g.kind == judged::PropValue ? "sv"
                     : g.kind == judged::Template ? "*\\template" : "*\\filetbl";
  out_.resize(g.openAt);
  out_ += "{\\" + std::string(word) + (keep ? encodeText(g.text) : std::string()) + "}";
}

Result<std::string> rtfCopy::run() {
  dxRTFLexer lex(bytes_);
  dxRTFToken t;
  bool started = false;
  while (lex.next(t)) {
    if (Status st = s_.tick(); !st) return fail(st.error());
    const bool afterBin = binWord_;
    binWord_ = false;
    // A reader knows an RTF file by its first "{\rtf", and the file ends where that group does.
    if (!started && t.kind != dxRTFToken::Kind::Open) continue;
    if (t.kind != dxRTFToken::Kind::Text && t.kind != dxRTFToken::Kind::Hex) flush();
    switch (t.kind) {
      case dxRTFToken::Kind::Open:
        if (stack_.size() > kRTFMaxGroups)
          return fail(sfmt("%s nests groups more than %d levels deep", where_, int(kRTFMaxGroups)));
        started = true;
        open();
        break;
      case dxRTFToken::Kind::Close:
        if (close()) return std::move(out_);
        break;
      case dxRTFToken::Kind::Word:
        if (Status st = word(t); !st) return fail(st.error());
        break;
      case dxRTFToken::Kind::Symbol:
        symbol(t.symbol);
        break;
      case dxRTFToken::Kind::Hex: {
        if (!t.valid) break;  // a damaged escape is left out, as the reader leaves it out
        const char b = static_cast<char>(t.byte);
        out_ += "\\'";
        appendHex(out_, std::string_view(&b, 1));
        if (!skipped())
          if (Status st = textBytes(std::string_view(&b, 1)); !st) return fail(st.error());
        break;
      }
      case dxRTFToken::Kind::Text: {
        for (char c : t.text) {
          if (static_cast<unsigned char>(c) < 0x80) {
            out_ += c;
          } else {
            out_ += "\\'";
            appendHex(out_, std::string_view(&c, 1));
          }
        }
        std::string_view chunk = t.text;
        size_t drop = std::min<size_t>(static_cast<size_t>(std::max(skipN_, 0)), chunk.size());
        chunk.remove_prefix(drop);
        skipN_ -= static_cast<int>(drop);
        if (Status st = textBytes(chunk); !st) return fail(st.error());
        break;
      }
      case dxRTFToken::Kind::Binary:
        // A picture's or an object's data as the digits a reader takes in its place; anywhere else
        // binary data means nothing and goes.
        if (afterBin && top().picture) appendHex(out_, t.text);
        break;
    }
  }
  flush();
  // Groups left open end here, each judged as it closes.
  while (stack_.size() > 1) close();
  return std::move(out_);
}

}  // namespace

Result<std::string> ofcRewriteRtf(std::string_view bytes, const std::string& where, ofcScan& s) {
  return rtfCopy(bytes, where, s).run();
}

}  // namespace mq
