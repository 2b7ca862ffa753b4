// The XML parts of a package, written again from one parse by the exact reader (expat, with
// namespaces), with what would load a file left out. Rules by namespace, not by part name: a main
// part may live anywhere in its package, and so may pictures, objects and relationships. Where a
// rule reads an attribute that a document may give in more than one namespace, every one of them
// counts: no rule takes the first or the last.
#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/oneof.h"
#include "base/path.h"
#include "base/str.h"
#include "base/xml.h"  // the program's one XML escaping (dxXEAppend), not its lenient reader
#include "base/xml_strict.h"
#include "base/zip.h"
#include "convert/office_links_scan.h"
#include "media/textcodec.h"

namespace mq {

namespace {

constexpr std::string_view kOdfPrefix = "urn:oasis:names:tc:opendocument:xmlns:";
constexpr std::string_view kSvg = "http://www.w3.org/2000/svg";
constexpr std::string_view kXhtml = "http://www.w3.org/1999/xhtml";
constexpr std::string_view kVmlOffice = "urn:schemas-microsoft-com:office:office";
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
// Where Excel saved a workbook last (it writes this into every workbook): a name nothing loads.
constexpr std::string_view kSavedAtNs = "http://schemas.microsoft.com/office/spreadsheetml/2010/11/ac";
constexpr std::string_view kWordNs[] = {"http://schemas.openxmlformats.org/wordprocessingml/2006/main",
                                        "http://purl.oclc.org/ooxml/wordprocessingml/main"};
// The type of a hyperlink relationship, in both namespaces of the relationships.
constexpr std::string_view kHyperlinkTypes[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/hyperlink"};
// Elements followed only by a reader's click, whatever they name.
constexpr std::string_view kClickElements[] = {"a",          "hyperlink",  "event-listener",
                                               "hlinkClick", "hlinkHover", "hlinkMouseOver"};
// Open elements past this are refused: no office part nests so deep, and the copy keeps a stack.
constexpr size_t kMaxOpen = 4096;

bool wordNs(std::string_view ns) { return isOneOf(kWordNs, ns); }

std::string qname(const StrictXmlName& n) {
  if (n.prefix.empty()) return std::string(n.local);
  std::string q(n.prefix);
  q += ':';
  q += n.local;
  return q;
}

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

// What the url(...) of a style value name: the worst of them. An @import, or a url( left open,
// may load anything.
ofcTargetKind styleLoads(std::string_view v) {
  std::string low = toLowerAscii(v);
  if (low.find("@import") != std::string::npos) return ofcTargetKind::Local;
  ofcTargetKind worst = ofcTargetKind::None;
  for (size_t at = 0; (at = low.find("url(", at)) != std::string::npos;) {
    at += 4;
    size_t close = v.find(')', at);
    if (close == std::string_view::npos) return ofcTargetKind::Local;
    std::string_view target = trimSpace(v.substr(at, close - at));
    if (!target.empty() && (target[0] == '"' || target[0] == '\'')) target = trimSpace(target.substr(1, target.size() - 2));
    worst = std::max(worst, ofcTargetOf(target, false));
  }
  return worst == ofcTargetKind::Package ? ofcTargetKind::None : worst;
}

Result<std::string> charset(std::string_view label, std::string_view bytes) {
  if (auto text = decodeCharset(bytes, label)) return std::move(*text);
  return fail(sfmt("its encoding %q is not one the program reads", label));
}

// A VML drawing as LibreOffice hands it to its XML reader: Office's conditional comments left out
// and a bare <br> closed, comments and CDATA sections as they are. Elements run to the next ">".
std::string vmlAsXml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    const std::string_view rest = s.substr(lt);
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"<!--", "-->"}, {"<![CDATA[", "]]>"}})
      if (rest.starts_with(open)) {
        size_t end = rest.find(close, open.size());
        end = end == std::string_view::npos ? rest.size() : end + close.size();
        out.append(rest.substr(0, end));
        i = lt + end;
        break;
      }
    if (i > lt) continue;
    const size_t gt = rest.find('>');
    if (gt == std::string_view::npos) {
      out.append(rest);
      break;
    }
    const std::string_view element = rest.substr(0, gt + 1);
    if (element.starts_with("<![")) {
      // a conditional comment: gone
    } else if (iequalsAscii(element, "<br>")) {
      out += "<br/>";
    } else {
      out.append(element);
    }
    i = lt + gt + 1;
  }
  return out;
}

// A Word field being read: its code's spans in the copy, and what it holds.
struct wordField {
  std::string code;
  std::vector<std::pair<size_t, size_t>> spans;  // [at, len) of its code in the copy
  bool result = false;  // past its separate mark
  bool nested = false, nestedFirst = false;
};

// The copy, written as the parse goes.
class rewriter final : public StrictXmlNsHandler {
 public:
  rewriter(const ofcXmlPart& part, ofcScan& s) : p_(part), s_(s) {
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    out_.reserve(part.bytes.size() + 64);
  }

  void declare(std::string_view prefix, std::string_view uri) override { ns_.emplace_back(prefix, uri); }

  void start(const StrictXmlName& name, std::span<const StrictXmlNsAttr> attrs) override {
    if (Status st = s_.tick(); !st) return halt(st.error());
    closeTag();
    std::vector<std::pair<std::string, std::string>> decls = std::move(ns_);
    ns_.clear();
    if (dropping_ || inStyle_) {
      // Inside an element left out, or an element in a style sheet (whose text is judged whole):
      // not written.
      ++dropping_;
      return;
    }
    const std::string_view local = name.local;
    const bool word = wordNs(name.ns);
    if (local == "Relationship" && !relationship(attrs)) {
      if (open_.empty()) return halt(Error(sfmt("%s is a relationship where a list of them belongs", p_.where)));
      dropping_ = 1;
      return;
    }
    if (p_.typesOut && (local == "Default" || local == "Override")) contentType(local, attrs);
    if (word && local == "fldChar") {
      if (!fieldMark(attrs)) return;
    } else if (word && (local == "instrText" || local == "delInstrText")) {
      inInstr_ = true;
      instrAt_ = open_.size();
    }
    if (open_.size() >= kMaxOpen) return halt(Error(sfmt("%s nests elements more than %d levels deep", p_.where, int(kMaxOpen))));
    if (open_.empty() && p_.rootOut) *p_.rootOut = std::string(local);
    const bool click = isOneOf(kClickElements, local);
    // Where CSS may stand in attributes and style elements: SVG (a reader may take one without its
    // namespace for SVG too) and XHTML.
    const bool css = name.ns == kSvg || name.ns == kXhtml || name.ns.empty();
    std::string q = qname(name);
    out_ += '<';
    out_ += q;
    for (const auto& [prefix, uri] : decls) {
      out_ += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
      appendEscaped(out_, uri, true);
      out_ += '"';
    }
    for (const StrictXmlNsAttr& a : attrs) {
      std::string_view v = a.value;
      const std::string_view n = a.name.local, ans = a.name.ns;
      // A base for the addresses below it would make a relative one, judged as the package's, the
      // disk's: none is kept.
      if (ans == kXmlNs && n == "base") continue;
      ofcTargetKind loads = ofcTargetKind::None;
      if (n == "href" || n == "src") {
        if (!click) loads = ofcTargetOf(v, false);
      } else if (n == "url") {
        if (!(local == "absPath" && name.ns == kSavedAtNs)) loads = ofcTargetOf(v, false);
      } else if (n == "sourceFile") {
        loads = ofcTargetOf(v, true);
      } else if (ans.starts_with(kOdfPrefix) && (n == "image-data" || n == "dde-topic")) {
        loads = ofcTargetOf(v, n == "dde-topic");
      } else if (n == "style" || (css && v.find("url(") != std::string::npos)) {
        loads = styleLoads(v);
      } else if (word && local == "fldSimple" && n == "instr") {
        if (judge(v, false, false)) v = {};
      } else if (ans.starts_with(kOdfPrefix) && (n == "formula" || n == "expression")) {
        // A formula that reads another file is found, not taken out: what it shows would change.
        std::string low = toLowerAscii(v);
        if (low.find("file:") != std::string::npos || low.find("'#") != std::string::npos) s_.found(v, false);
      }
      // A picture, object or frame that names a hyperlink's relationship loads what it points to.
      if (!click && (ans.ends_with("/relationships") || (ans == kVmlOffice && n == "relid")) && throughHyperlink(v) &&
          s_.strip)
        v = {};
      if (loads == ofcTargetKind::Local) s_.found(v);
      if (loads == ofcTargetKind::Web) s_.remote();
      if ((loads == ofcTargetKind::Local || loads == ofcTargetKind::Web) && s_.strip) v = {};
      out_ += ' ';
      out_ += qname(a.name);
      out_ += "=\"";
      appendEscaped(out_, v, true);
      out_ += '"';
    }
    tagOpen_ = true;
    if (css && local == "style") {
      inStyle_ = true;
      styleText_.clear();
    }
    open_.push_back(std::move(q));
  }

  void end(const StrictXmlName&) override {
    if (dropping_) {
      --dropping_;
      return;
    }
    if (inStyle_) {
      // A style sheet that loads anything goes whole, not counted as a link.
      inStyle_ = false;
      if (styleLoads(styleText_) == ofcTargetKind::None && !styleText_.empty()) {
        closeTag();
        appendEscaped(out_, styleText_, false);
      }
    }
    if (tagOpen_) {
      out_ += "/>";
      tagOpen_ = false;
    } else {
      out_ += "</" + open_.back() + ">";
    }
    open_.pop_back();
    if (open_.size() == instrAt_) inInstr_ = false;
  }

  void text(std::string_view t) override {
    if (open_.empty()) return;
    if (inStyle_) {
      styleText_ += t;
      return;
    }
    if (dropping_) return;
    closeTag();
    const size_t at = out_.size();
    appendEscaped(out_, t, false);
    if (inInstr_) {
      // The code of an open field before its result; any other is not a field's at all.
      if (!fields_.empty() && !fields_.back().result) {
        fields_.back().code += t;
        fields_.back().spans.emplace_back(at, out_.size() - at);
      } else {
        cuts_.emplace_back(at, out_.size() - at);
      }
    }
  }

  // The copy, once the parse has ended well.
  std::string finish() {
    for (wordField& f : fields_) closeField(f);
    if (cuts_.empty()) return std::move(out_);
    std::sort(cuts_.begin(), cuts_.end());
    std::string cut;
    cut.reserve(out_.size());
    size_t from = 0;
    for (const auto& [at, len] : cuts_) {
      if (at < from) continue;
      cut.append(out_, from, at - from);
      from = at + len;
    }
    cut.append(out_, from);
    return cut;
  }

 private:
  void halt(Error e) {
    if (stop.empty()) stop = std::move(e);
  }
  void closeTag() {
    if (!tagOpen_) return;
    out_ += '>';
    tagOpen_ = false;
  }

  // A field loses its code when it loads anything or cannot be judged; its shown result stays.
  bool judge(std::string_view code, bool nested, bool nestedFirst) {
    ofcField v = ofcJudgeField(code, nested, nestedFirst);
    if (v == ofcField::Link) s_.found(ofcFieldArgument(trimSpace(code)));
    if (v == ofcField::Remote) s_.remote();
    return s_.strip && v != ofcField::Keep;
  }
  void closeField(wordField& f) {
    if (judge(f.code, f.nested, f.nestedFirst)) cuts_.insert(cuts_.end(), f.spans.begin(), f.spans.end());
  }

  // A field's begin, separate or end mark. Its type is read only where Word reads it, in Word's
  // namespace, once: a mark that gives it otherwise is refused (false).
  bool fieldMark(std::span<const StrictXmlNsAttr> attrs) {
    std::string_view type;
    int given = 0;
    bool foreign = false;
    for (const StrictXmlNsAttr& a : attrs)
      if (a.name.local == "fldCharType") {
        ++given;
        foreign = foreign || !wordNs(a.name.ns);
        type = trimSpace(a.value);
      }
    if (given > 1 || foreign) {
      halt(Error(sfmt("%s gives the type of a field mark more than once or outside Word's namespace", p_.where)));
      return false;
    }
    if (type == "begin") {
      if (!fields_.empty() && !fields_.back().result) {
        fields_.back().nested = true;
        if (trimSpace(fields_.back().code).empty()) fields_.back().nestedFirst = true;
      }
      fields_.emplace_back();
    } else if (type == "separate" && !fields_.empty()) {
      fields_.back().result = true;
    } else if (type == "end" && !fields_.empty()) {
      closeField(fields_.back());
      fields_.pop_back();
    }
    return true;
  }

  // A package relationship: false when it goes. Only a hyperlink to the web stays of those that
  // point outside the package; the rest are found (or counted as loads from the web) and go.
  bool relationship(std::span<const StrictXmlNsAttr> attrs) {
    ofcRel rel;
    std::vector<std::string_view> targets, ids;
    bool external = false, typed = false, hyperlinkOnly = true;
    for (const StrictXmlNsAttr& a : attrs) {
      const std::string_view n = a.name.local;
      if (n == "Target") {
        targets.push_back(a.value);
        rel.targets.emplace_back(a.value);
        if (a.name.ns.empty() || rel.target.empty()) rel.target = std::string(a.value);
      } else if (n == "Type") {
        typed = true;
        hyperlinkOnly = hyperlinkOnly && isOneOf(kHyperlinkTypes, a.value);
        rel.types.emplace_back(a.value);
      } else if (n == "TargetMode") {
        external = external || iequalsAscii(trimSpace(a.value), "External");
      } else if (n == "Id") {
        ids.push_back(a.value);
      }
    }
    rel.hyperlink = typed && hyperlinkOnly;
    bool web = !targets.empty(), anyWeb = false;
    std::string_view localTarget;
    for (std::string_view t : targets) {
      const bool out = external || ofcOutsidePackage(t, p_.folder);
      rel.outside = rel.outside || out;
      const ofcTargetKind kind = ofcTargetOf(t, true);
      if (out && kind == ofcTargetKind::Local && localTarget.empty()) localTarget = t;
      anyWeb = anyWeb || (out && kind == ofcTargetKind::Web);
      web = web && ofcWebClick(t);
    }
    rel.local = !localTarget.empty();
    if (rel.local) rel.target = std::string(localTarget);
    if (p_.relsOut)
      for (std::string_view id : ids) p_.relsOut->emplace(std::string(id), rel);
    if (!rel.outside || (rel.hyperlink && web)) return true;
    // A hyperlink's target is loaded only by what names it for a picture or an object: counted there.
    if (!rel.hyperlink) {
      if (rel.local) s_.found(localTarget);
      else if (anyWeb) s_.remote();
    }
    return !s_.strip;
  }

  // Whether a reference (an Id of the part's own relationships) names a hyperlink's relationship
  // outside the package; such a load is found (or counted) here.
  bool throughHyperlink(std::string_view id) {
    if (!p_.rels) return false;
    for (std::string_view key : {id, trimSpace(id)}) {
      auto [from, to] = p_.rels->equal_range(std::string(key));
      for (auto it = from; it != to; ++it) {
        const ofcRel& r = it->second;
        if (!r.outside || !r.hyperlink) continue;
        if (r.local) s_.found(r.target);
        else s_.remote();
        return true;
      }
    }
    return false;
  }

  // What the package's content types declare as XML: by part and by extension.
  void contentType(std::string_view local, std::span<const StrictXmlNsAttr> attrs) {
    std::vector<std::string_view> names;
    bool xml = false, vml = false;
    for (const StrictXmlNsAttr& a : attrs) {
      if (a.name.local == "ContentType") {
        std::string t = toLowerAscii(trimSpace(a.value.substr(0, a.value.find(';'))));
        xml = xml || t.ends_with("xml");
        vml = vml || t.find("vmldrawing") != std::string::npos;
      } else if (a.name.local == (local == "Default" ? "Extension" : "PartName")) {
        names.push_back(a.value);
      }
    }
    if (!xml && !vml) return;
    for (std::string_view n : names) {
      if (local == "Default") {
        (vml ? p_.typesOut->vmlExtensions : p_.typesOut->xmlExtensions).insert(toLowerAscii(trimSpace(n)));
        continue;
      }
      for (std::string name : {std::string(n), percentDecode(n).value_or(std::string(n))}) {
        while (name.starts_with('/')) name.erase(0, 1);
        (vml ? p_.typesOut->vmlParts : p_.typesOut->xmlParts).insert(dxFoldCase(name));
      }
    }
  }

  const ofcXmlPart& p_;
  ofcScan& s_;
  std::string out_;
  std::vector<std::pair<std::string, std::string>> ns_;  // declarations of the element to come
  std::vector<std::string> open_;                         // names of the open elements written
  bool tagOpen_ = false;  // the last start tag lacks its ">" (so an empty element is written "<a/>")
  size_t dropping_ = 0;   // open elements of one left out whole
  bool inInstr_ = false;
  size_t instrAt_ = 0;    // elements open outside the instrText being read
  bool inStyle_ = false;
  std::string styleText_;
  std::vector<wordField> fields_;
  std::vector<std::pair<size_t, size_t>> cuts_;  // spans of the copy taken out at the end
};

}  // namespace

Result<std::string> ofcRewriteXml(const ofcXmlPart& part, ofcScan& s) {
  rewriter w(part, s);
  const std::string vml = part.vml ? vmlAsXml(part.bytes) : std::string();
  Status st = parseStrictXmlNs(part.vml ? std::string_view(vml) : part.bytes, w, {.internalSubset = true, .transcode = charset});
  if (!w.stop.empty()) return fail(w.stop);
  if (!st) return fail(errorf("%s is not XML the program can read: %v", part.where, st.error()));
  return w.finish();
}

}  // namespace mq
