// The XML parts of a package, written again from the tokens of the program's one XML reader, with
// what would load a file left out. Rules by namespace, not by part name: a main part may live
// anywhere in its package, and so may pictures, objects and relationships.
#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/oneof.h"
#include "base/str.h"
#include "base/xml.h"
#include "convert/office_links_scan.h"
#include "media/textcodec.h"

namespace mq {

namespace {

constexpr std::string_view kXlink = "http://www.w3.org/1999/xlink";
constexpr std::string_view kOdfPrefix = "urn:oasis:names:tc:opendocument:xmlns:";
constexpr std::string_view kSvg = "http://www.w3.org/2000/svg";
constexpr std::string_view kWordNs[] = {"http://schemas.openxmlformats.org/wordprocessingml/2006/main",
                                        "http://purl.oclc.org/ooxml/wordprocessingml/main"};
// Elements followed only by a reader's click, whatever they name.
constexpr std::string_view kClickElements[] = {"a", "hyperlink", "event-listener"};
// Open elements past this are refused: no office part nests so deep, and the copy keeps a stack.
constexpr size_t kMaxOpen = 4096;

bool wordNs(std::string_view ns) { return isOneOf(kWordNs, ns); }

// Attribute values keep the white space they were read with (a parser would fold a raw tab,
// line feed or carriage return to a space).
void appendEscaped(std::string& out, std::string_view v, bool attribute) {
  size_t from = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const char* ref = c == '\r' ? "&#13;" : attribute && c == '\n' ? "&#10;" : attribute && c == '\t' ? "&#9;" : nullptr;
    if (!ref) continue;
    dxXEAppend(out, v.substr(from, i - from));
    out += ref;
    from = i + 1;
  }
  dxXEAppend(out, v.substr(from));
}

// Every url(...) of a style value names something inside the document.
bool styleLoadsLocal(std::string_view v) {
  std::string low = toLowerAscii(v);
  if (low.find("@import") != std::string::npos) return true;
  for (size_t at = 0; (at = low.find("url(", at)) != std::string::npos;) {
    at += 4;
    size_t close = v.find(')', at);
    std::string_view target = trimSpace(v.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at));
    if (!target.empty() && (target[0] == '"' || target[0] == '\'')) target = trimSpace(target.substr(1, target.size() - 2));
    if (close == std::string_view::npos || ofcLocalTarget(target, false)) return true;
  }
  return false;
}

Result<std::string> charset(std::string_view label, std::string_view rest) {
  // A UTF-16 or UTF-32 label on text that is not: read as it is (the reader knows UTF-16 by itself).
  if (istartsWith(label, "utf-16") || istartsWith(label, "utf16") || istartsWith(label, "ucs-2") ||
      istartsWith(label, "utf-32") || istartsWith(label, "ucs-4"))
    return std::string(rest);
  if (auto text = decodeCharset(rest, label)) return std::move(*text);
  return fail(sfmt("its encoding %q is not one the program reads", label));
}

// A Word field being read: its code's spans in the copy, and what it holds.
struct wordField {
  std::string code;
  std::vector<std::pair<size_t, size_t>> spans;  // [at, len) of its code in the copy
  bool result = false;  // past its separate mark
  bool nested = false, nestedFirst = false;
};

}  // namespace

Result<std::string> ofcRewriteXml(std::string_view bytes, const std::string& where, ofcScan& s) {
  XmlReader r(bytes, {.resolveNs = true, .charset = charset});
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  out.reserve(bytes.size() + 64);
  std::vector<std::string> open;
  bool rootDone = false;
  bool swallowEnd = false;  // the End token of an element written as <a/>
  size_t dropping = 0;      // open elements of one left out whole
  bool inInstr = false, inSvgStyle = false;
  std::vector<wordField> fields;
  std::vector<std::pair<size_t, size_t>> cuts;  // spans of the copy taken out at the end
  // A field loses its code when it loads a file or cannot be judged; its shown result stays.
  auto judge = [&](std::string_view code, bool nested, bool nestedFirst) {
    ofcField v = ofcJudgeField(code, nested, nestedFirst);
    if (v == ofcField::Link) s.found(ofcFieldArgument(trimSpace(code)));
    return s.strip && v != ofcField::Keep;
  };
  auto closeField = [&](wordField& f) {
    if (judge(f.code, f.nested, f.nestedFirst)) cuts.insert(cuts.end(), f.spans.begin(), f.spans.end());
  };
  // How many elements are open outside the instrText or style element being read.
  size_t instrAt = 0, styleAt = 0;
  XmlToken t;
  while (!rootDone) {
    if (Status st = s.tick(); !st) return fail(st.error());
    auto more = r.next(t);
    if (!more) return fail(errorf("%s is not XML the program can read: %v", where, more.error()));
    if (!*more) break;
    if (t.kind == XmlToken::Kind::End) {
      if (swallowEnd) {
        swallowEnd = false;
        continue;
      }
      if (dropping) {
        --dropping;
        continue;
      }
      if (open.empty()) continue;
      // An end tag closes the element open innermost, whatever it names, as the program's readers
      // take it.
      out += "</" + open.back() + ">";
      open.pop_back();
      if (open.size() == instrAt) inInstr = false;
      if (open.size() == styleAt) inSvgStyle = false;
      rootDone = open.empty();
      continue;
    }
    if (t.kind == XmlToken::Kind::Text) {
      if (open.empty() || dropping) continue;
      if (inSvgStyle && styleLoadsLocal(t.text)) continue;  // a style sheet that loads: gone, not a link
      const size_t at = out.size();
      appendEscaped(out, t.text, false);
      if (inInstr) {
        // The code of an open field before its result; any other is not a field's at all.
        if (!fields.empty() && !fields.back().result) {
          fields.back().code += t.text;
          fields.back().spans.emplace_back(at, out.size() - at);
        } else {
          cuts.emplace_back(at, out.size() - at);
        }
      }
      continue;
    }
    if (t.kind != XmlToken::Kind::Start) continue;  // comments, processing instructions, the DTD: gone
    if (dropping) {
      if (!t.selfClosing) ++dropping;
      else swallowEnd = true;
      continue;
    }
    const std::string_view local = xmlLocal(t.name);
    const bool word = wordNs(t.ns);
    // A relationship to an external file that is loaded (hyperlinks are clicks) goes whole.
    if (local == "Relationship" && !open.empty()) {
      std::string target, type, mode;
      for (const XmlAttr& a : t.attrs) {
        std::string_view n = xmlLocal(a.name);
        if (n == "Target") target = a.value;
        else if (n == "Type") type = a.value;
        else if (n == "TargetMode") mode = a.value;
      }
      if (iequalsAscii(trimSpace(mode), "External") && !type.ends_with("/hyperlink") && ofcLocalTarget(target, true)) {
        s.found(target);
        if (s.strip) {
          if (t.selfClosing) swallowEnd = true;
          else dropping = 1;
          continue;
        }
      }
    }
    if (word && local == "fldChar") {
      std::string type;
      for (const XmlAttr& a : t.attrs)
        if (xmlLocal(a.name) == "fldCharType") type = trimSpace(a.value);
      if (type == "begin") {
        if (!fields.empty() && !fields.back().result) {
          fields.back().nested = true;
          if (trimSpace(fields.back().code).empty()) fields.back().nestedFirst = true;
        }
        fields.emplace_back();
      } else if (type == "separate" && !fields.empty()) {
        fields.back().result = true;
      } else if (type == "end" && !fields.empty()) {
        closeField(fields.back());
        fields.pop_back();
      }
    } else if (word && (local == "instrText" || local == "delInstrText") && !t.selfClosing) {
      inInstr = true;
      instrAt = open.size();
    }
    if (open.size() >= kMaxOpen) return fail(sfmt("%s nests elements more than %d levels deep", where, int(kMaxOpen)));
    const bool click = isOneOf(kClickElements, local);
    const bool svg = t.ns == kSvg;
    out += "<" + t.name;
    std::set<std::string> names, expanded;
    for (XmlAttr& a : t.attrs) {
      // One value per name: the first, as the program's readers take it.
      std::string_view n = xmlLocal(a.name);
      if (t.attrs.size() > 1) {
        if (!names.insert(a.name).second) continue;
        if (a.name.find(':') != std::string::npos && !a.name.starts_with("xmlns:") &&
            !expanded.insert(a.ns + "\n" + std::string(n)).second)
          continue;
      }
      bool loads = false;
      if (n == "href" || n == "src") loads = !click && ofcLocalTarget(a.value, false);
      else if (n == "url") loads = ofcLocalTarget(a.value, false);
      else if (n == "sourceFile") loads = ofcLocalTarget(a.value, true);
      else if (a.ns.starts_with(kOdfPrefix) && (n == "image-data" || n == "dde-topic"))
        loads = ofcLocalTarget(a.value, n == "dde-topic");
      else if (svg && n == "style") loads = styleLoadsLocal(a.value);
      else if (svg && a.value.find("url(") != std::string::npos) loads = styleLoadsLocal(a.value);
      else if (word && local == "fldSimple" && n == "instr") {
        if (judge(a.value, false, false)) a.value.clear();
      } else if (a.ns.starts_with(kOdfPrefix) && (n == "formula" || n == "expression")) {
        // A formula that reads another file is found, not taken out: what it shows would change.
        std::string low = toLowerAscii(a.value);
        if (low.find("file:") != std::string::npos || low.find("'#") != std::string::npos) s.found(a.value, false);
      }
      if (loads) {
        s.found(a.value);
        if (s.strip) a.value.clear();
      }
      out += " " + a.name + "=\"";
      appendEscaped(out, a.value, true);
      out += "\"";
    }
    if (t.selfClosing) {
      out += "/>";
      swallowEnd = true;
      if (open.empty()) rootDone = true;
      continue;
    }
    out += ">";
    if (svg && local == "style") {
      inSvgStyle = true;
      styleAt = open.size();
    }
    open.push_back(t.name);
  }
  for (wordField& f : fields) closeField(f);
  while (!open.empty()) {
    out += "</" + open.back() + ">";
    open.pop_back();
  }
  if (cuts.empty()) return out;
  std::sort(cuts.begin(), cuts.end());
  std::string cut;
  cut.reserve(out.size());
  size_t from = 0;
  for (const auto& [at, len] : cuts) {
    if (at < from) continue;
    cut.append(out, from, at - from);
    from = at + len;
  }
  cut.append(out, from);
  return cut;
}

}  // namespace mq
