// An RTF file written again from the tokens of the RTF reader's own tokenizer. What decides what a
// reader loads (field codes, shape properties, templates, file tables) is written again from what
// it decodes to, so LibreOffice reads the very text judged here; the rest is written token by
// token in a form no reader can take two ways: control words of at most 32 letters, bytes above
// ASCII as hexadecimal escapes, binary data as hexadecimal digits (never "\bin").
#include <algorithm>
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
  bool nested = false, nestedFirst = false;  // a field code holding a field
  bool object = false, linked = false;       // an \object group, and whether it links its data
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

}  // namespace

Result<std::string> ofcRewriteRtf(std::string_view bytes, const std::string& where, ofcScan& s) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  std::vector<group> stack(1);  // the level outside every group
  int skipN = 0;
  int cp = 1252;
  char32_t hiSur = 0;
  std::string propName;  // the last shape property's name, lower case
  auto top = [&]() -> group& { return stack.back(); };
  auto addText = [&](std::string_view text) {
    if (top().root >= 0) stack[top().root].text += text;
  };
  auto skipped = [&] {
    if (skipN <= 0) return false;
    --skipN;
    return true;
  };
  // A judged group ends: written again from its text, or without it.
  auto finish = [&](group& g) {
    std::string text(trimSpace(g.text));
    bool keep = false;
    switch (g.kind) {
      case judged::Field: {
        ofcField v = ofcJudgeField(g.text, g.nested, g.nestedFirst);
        if (v == ofcField::Link) s.found(ofcFieldArgument(text));
        keep = v == ofcField::Keep || !s.strip;
        out.resize(g.openAt);
        out += "{\\*\\fldinst" + (keep ? encodeText(g.text) : std::string()) + "}";
        return;
      }
      case judged::PropName:
        propName = toLowerAscii(text);
        keep = true;
        break;
      case judged::PropValue: {
        bool file = std::find(std::begin(kFileProps), std::end(kFileProps), propName) != std::end(kFileProps);
        bool local = ofcLocalTarget(text, file);
        if (local) s.found(text);
        keep = !local || !s.strip;
        break;
      }
      case judged::Template:
      case judged::FileTable:
        if (!text.empty()) s.found(text);
        keep = text.empty() || !s.strip;
        break;
      case judged::ObjectData: {
        // Which object it belongs to: the innermost \object group around it.
        bool linked = false;
        for (size_t k = stack.size(); k-- > 1;)
          if (stack[k].object) {
            linked = stack[k].linked;
            break;
          }
        if (linked) {
          s.found("an object linked to another file");
          if (s.strip) {
            out.resize(g.openAt);
            out += "{\\*\\objdata}";
          }
        } else {
          s.links.unreadable = true;  // an embedded object: a document of its own, not read here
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
    out.resize(g.openAt);
    out += "{\\" + std::string(word) + (keep ? encodeText(g.text) : std::string()) + "}";
  };

  dxRTFLexer lex(bytes);
  dxRTFToken t;
  bool binWord = false;  // the last token was "\bin": its data follows
  while (lex.next(t)) {
    if (Status st = s.tick(); !st) return fail(st.error());
    const bool afterBin = binWord;
    binWord = false;
    // Outside every group only groups are written: a reader knows an RTF file by its first "{\rtf".
    if (stack.size() == 1 && t.kind != dxRTFToken::Kind::Open && t.kind != dxRTFToken::Kind::Close) continue;
    switch (t.kind) {
      case dxRTFToken::Kind::Open: {
        if (stack.size() > kRTFMaxGroups)
          return fail(sfmt("%s nests groups more than %d levels deep", where, int(kRTFMaxGroups)));
        skipN = 0;
        group g;
        g.openAt = out.size();
        g.uc = top().uc;
        g.picture = top().picture;
        g.root = top().root;
        if (g.root >= 0) stack[g.root].groups = true;
        stack.push_back(std::move(g));
        out += '{';
        break;
      }
      case dxRTFToken::Kind::Close: {
        if (stack.size() == 1) break;  // one too many: the document ended before it
        skipN = 0;
        out += '}';
        group g = std::move(stack.back());
        stack.pop_back();
        if (g.kind != judged::None) finish(g);
        break;
      }
      case dxRTFToken::Kind::Word: {
        const std::string_view w = t.text;
        std::string low = toLowerAscii(w);
        bool deciding = std::find(std::begin(kDeciding), std::end(kDeciding), low) != std::end(kDeciding);
        if (w.size() > 32 || (deciding && low != w)) break;
        if (w == "bin") {
          binWord = true;
          break;
        }
        group& g = top();
        if (w == "uc") {
          g.uc = static_cast<int>(std::clamp<int64_t>(t.param, 0, 1 << 20));
        } else if (w == "ansicpg") {
          cp = static_cast<int>(std::clamp<int64_t>(t.param, 0, 1 << 20));
        } else if (w == "pict") {
          g.picture = true;
        } else if (w == "object") {
          g.object = true;
        } else if (w == "objlink" || w == "objautlink") {
          for (size_t k = stack.size(); k-- > 1;)
            if (stack[k].object) {
              stack[k].linked = true;
              break;
            }
        } else if (w == "u") {
          int64_t v = t.param < 0 ? t.param + 65536 : t.param;
          skipN = g.uc;
          char32_t c = 0;
          if (v >= 0xD800 && v <= 0xDBFF) hiSur = static_cast<char32_t>(v);
          else if (v >= 0xDC00 && v <= 0xDFFF && hiSur) c = 0x10000 + ((hiSur - 0xD800) << 10) + (v - 0xDC00), hiSur = 0;
          else c = v < 0 || v > 0xFFFF ? 0xFFFD : static_cast<char32_t>(v);
          if (c) {
            std::string one;
            utf8Append(one, c);
            addText(one);
          }
        } else if (w == "tab" || w == "par" || w == "line") {
          addText(" ");
        } else if (w == "field" && g.root >= 0 && stack[g.root].kind == judged::Field) {
          group& f = stack[g.root];
          f.nested = true;
          if (trimSpace(f.text).empty()) f.nestedFirst = true;
        }
        judged kind = judgedWord(w);
        if (kind == judged::Field && g.root >= 0 && stack[g.root].kind == judged::Field) {
          stack[g.root].nested = true;  // a field's code inside a field's code
        } else if (kind != judged::None) {
          g.kind = kind;
          g.root = static_cast<int>(stack.size() - 1);
          g.text.clear();
          g.groups = false;
          if (kind == judged::ObjectData) g.picture = true;
        }
        out += '\\';
        out += w;
        if (t.hasParam) out += std::to_string(t.param);
        out += ' ';
        break;
      }
      case dxRTFToken::Kind::Symbol: {
        const char c = t.symbol;
        if (c == '\n') {
          out += "\\par ";
          addText(" ");
        } else if (c == '\\' || c == '{' || c == '}') {
          out += '\\';
          out += c;
          if (!skipped()) addText(std::string_view(&c, 1));
        } else if (c > 0x20 && c < 0x7F) {
          out += '\\';
          out += c;
          if (c == '~') addText("\u00A0");
        }
        break;
      }
      case dxRTFToken::Kind::Hex:
        if (!t.valid) break;
        out += "\\'";
        appendHex(out, std::string_view(reinterpret_cast<const char*>(&t.byte), 1));
        if (!skipped()) {
          const char b = static_cast<char>(t.byte);
          addText(dxRTFText(std::string_view(&b, 1), cp));
        }
        break;
      case dxRTFToken::Kind::Text: {
        for (char c : t.text) {
          if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
          } else {
            out += "\\'";
            appendHex(out, std::string_view(&c, 1));
          }
        }
        std::string_view chunk = t.text;
        size_t drop = std::min<size_t>(static_cast<size_t>(std::max(skipN, 0)), chunk.size());
        chunk.remove_prefix(drop);
        skipN -= static_cast<int>(drop);
        if (!chunk.empty()) addText(dxRTFText(chunk, cp));
        break;
      }
      case dxRTFToken::Kind::Binary:
        // A picture's or an object's data as the digits a reader takes in its place; anywhere else
        // binary data means nothing and goes.
        if (afterBin && top().picture) appendHex(out, t.text);
        break;
    }
  }
  // Groups left open end here, each judged as it closes.
  while (stack.size() > 1) {
    out += '}';
    group g = std::move(stack.back());
    stack.pop_back();
    if (g.kind != judged::None) finish(g);
  }
  return out;
}

}  // namespace mq
