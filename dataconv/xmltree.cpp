#include "dataconv/xmltree.h"

#include <utf8proc.h>

#include <unordered_set>

#include "base/format.h"
#include "base/str.h"
#include "base/xml_strict.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"
#include "dataconv/sheet.h"
#include "dataconv/textin.h"
#include "docmodel/text.h"

namespace mq {

namespace {

dValue scalarOf(std::string_view t, bool infer) { return infer ? d_inferScalar(t) : dValue::string(std::string(t)); }

bool cp1252Label(std::string_view label) {
  std::string l = toLowerAscii(label);
  for (std::string_view x : {"cp1252", "latin1", "us-ascii", "iso-8859-1", "iso-8859-15", "windows-1252"})
    if (l == x) return true;
  return false;
}

// Builds the tree as the exact reader hands the elements over: an element's value is made when it
// ends and goes straight into its parent, so no second tree of the whole document is ever held.
class treeBuilder : public StrictXmlHandler {
 public:
  explicit treeBuilder(bool infer) : infer_(infer) {
    namesAsWritten = true;
    bareDoctypeOK = true;
    encoding = "UTF-8";
  }

  void start(std::string_view name, const StrictXmlAttrs& attrs) override {
    // The root stands at depth 0; an element below depth 500 would be left out.
    if (open_.size() > size_t(kXMLTreeMaxDepth)) {
      stop = errorf("the XML file nests elements deeper than the limit of %d", kXMLTreeMaxDepth);
      return;
    }
    started_ = true;
    open_.emplace_back();
    elem& e = open_.back();
    e.name.assign(name);
    for (const char** a = attrs.a; a && *a; a += 2) {
      if (e.v.kind != dValue::Object) e.v = dValue::object();
      e.v.obj->set("@" + std::string(a[0]), scalarOf(a[1], infer_));
    }
  }

  void end(std::string_view) override {
    elem e = std::move(open_.back());
    open_.pop_back();
    std::string_view t = dTrim(e.text);
    dValue v;
    if (e.v.kind != dValue::Object) {
      v = scalarOf(t, infer_);
    } else {
      if (!t.empty()) e.v.obj->set("#text", scalarOf(t, infer_));
      e.v.obj->entries.shrink_to_fit();
      v = std::move(e.v);
    }
    if (open_.empty()) {
      root_ = dValue::object();
      root_.obj->set(std::move(e.name), std::move(v));
      return;
    }
    dValue& parent = open_.back().v;
    if (parent.kind != dValue::Object) parent = dValue::object();
    // A child's value is never a list, nor is an attribute's: a list in the parent is one that
    // repeated children made.
    if (dValue* cur = parent.obj->find(e.name)) {
      if (cur->kind != dValue::List) {
        dValue l = dValue::list();
        l.items.push_back(std::move(*cur));
        *cur = std::move(l);
      }
      cur->items.push_back(std::move(v));
    } else {
      parent.obj->set(std::move(e.name), std::move(v));
    }
  }

  void text(std::string_view s) override {
    if (!open_.empty()) open_.back().text.append(s);
  }

  dValue take() { return std::move(root_); }
  bool found() const { return root_.kind == dValue::Object; }
  bool started() const { return started_; }

 private:
  struct elem {
    std::string name;
    dValue v;  // null until the element has an attribute or a child
    std::string text;
  };
  bool infer_;
  bool started_ = false;
  std::vector<elem> open_;
  dValue root_;
};

}  // namespace

Result<std::string> xmlCharset(std::string_view label, std::string_view rest) {
  if (cp1252Label(label) && !dValidUTF8(rest)) return dxFromCP1252(rest);
  return std::string(rest);
}

Result<dValue> parseXMLTree(std::string_view text, bool infer) {
  // The text input decoded the file already, unless its first bytes passed for UTF-8; then a
  // Windows-1252 declaration decides what the rest is, so the text is decoded exactly once.
  std::string decoded;
  if (!dValidUTF8(text)) {
    auto d = xmlCharset(xmlDeclaredEncoding(text), text);
    if (!d) return std::unexpected(d.error());
    decoded = std::move(*d);
    text = decoded;
  }
  treeBuilder b(infer);
  StrictXmlParser p(b);
  // A piece at a time, so that what the text cost can go as the tree grows.
  constexpr size_t kPiece = size_t(1) << 20;
  for (size_t at = 0;;) {
    size_t n = std::min(kPiece, text.size() - at);
    if (!p.feed(text.substr(at, n), at + n == text.size())) break;
    at += n;
    if (at == text.size()) break;
  }
  if (auto st = p.result(); !st) {
    // A text with no element at all is told as such; the parser says "no element found" of an
    // element left open at the end too.
    if (!b.started() && b.stop.empty() && st.error().text().ends_with(": no element found"))
      return fail(Error("no XML element found"));
    return std::unexpected(st.error());
  }
  if (!b.found()) return fail(Error("no XML element found"));
  return b.take();
}

std::string d_xmlName(std::string_view key) {
  std::string out;
  bool first = true, firstOK = false;
  for (size_t i = 0; i < key.size();) {
    char32_t cp = utf8Next(key, i);
    auto cat = utf8proc_category(utf8proc_int32_t(cp));
    bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
    bool number = cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
    bool ok = letter || number || cp == '_' || cp == '.' || cp == ':' || cp == '-';
    if (first) firstOK = letter || cp == '_' || cp == ':' || !ok;  // a replaced first character is "_"
    first = false;
    if (ok) {
      utf8Append(out, cp);
    } else {
      out += '_';
    }
  }
  if (out.empty()) return "_";
  if (!firstOK) out = "_" + out;
  return out;
}

namespace {

// The text of an attribute or "#text" value: a list or object takes its compact JSON text.
std::string valueText(const dValue& v) {
  if (v.isScalar()) return d_scalarString(v);
  strSink w;
  (void)writeJSONAt(w, v, false, 0);
  return w.s;
}

template <class Sink>
void indent(Sink& w, size_t depth) {
  for (size_t i = 0; i < depth; ++i) w.put("  ");
}

template <class Sink>
void writeXMLElem(Sink& w, std::string_view name, const dValue& v, size_t depth);

// One element of a list written under the list's name: a list in a list is wrapped in an element.
template <class Sink>
void writeXMLItem(Sink& w, std::string_view name, const dValue& e, size_t depth) {
  if (e.kind != dValue::List) return writeXMLElem(w, name, e, depth);
  std::string n = d_xmlName(name);
  indent(w, depth);
  w.put('<');
  w.put(n);
  w.put(">\n");
  writeXMLElem(w, "item", e, depth + 1);
  indent(w, depth);
  w.put("</");
  w.put(n);
  w.put(">\n");
}

template <class Sink>
void writeXMLElem(Sink& w, std::string_view name, const dValue& v, size_t depth) {
  std::string n = d_xmlName(name);
  switch (v.kind) {
    case dValue::Null:
      indent(w, depth);
      w.put('<');
      w.put(n);
      w.put("/>\n");
      return;
    case dValue::List:
      for (auto& e : v.items) {
        writeXMLItem(w, name, e, depth);
      }
      return;
    case dValue::Object: {
      indent(w, depth);
      w.put('<');
      w.put(n);
      std::unordered_set<std::string> attrNames;
      const dValue* text = nullptr;
      std::vector<const std::pair<std::string, dValue>*> kids;
      for (auto& e : v.obj->entries) {
        if (e.first.size() > 1 && e.first[0] == '@') {
          std::string an = d_xmlName(std::string_view(e.first).substr(1));
          // Names that become equal once made valid would make the element malformed.
          if (!attrNames.insert(an).second) continue;
          w.put(' ');
          w.put(an);
          w.put("=\"");
          d_xmlEscTo(w, valueText(e.second), true);
          w.put('"');
        } else if (e.first == "#text") {
          text = &e.second;
        } else {
          kids.push_back(&e);
        }
      }
      if (!kids.empty()) {
        w.put(">\n");
        if (text) {
          indent(w, depth + 1);
          d_xmlEscTo(w, valueText(*text), false);
          w.put('\n');
        }
        for (auto* k : kids) writeXMLElem(w, k->first, k->second, depth + 1);
        indent(w, depth);
        w.put("</");
        w.put(n);
        w.put(">\n");
      } else if (text) {
        w.put('>');
        d_xmlEscTo(w, valueText(*text), false);
        w.put("</");
        w.put(n);
        w.put(">\n");
      } else {
        w.put("/>\n");
      }
      return;
    }
    default:
      indent(w, depth);
      w.put('<');
      w.put(n);
      w.put('>');
      d_xmlEscTo(w, d_scalarString(v), false);
      w.put("</");
      w.put(n);
      w.put(">\n");
  }
}

}  // namespace

template <class Sink>
void writeXML(Sink& w, const dValue& v) {
  w.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  std::string rootName = "root";
  const dValue* content = &v;
  if (v.kind == dValue::Object && v.obj->size() == 1) {
    auto& [k, x] = v.obj->entries[0];
    if (!(k.size() && k[0] == '@') && k != "#text" && x.kind != dValue::List) {
      rootName = k;
      content = &x;
    }
  }
  if (content->kind == dValue::List) {
    // Written as the object {"item": list} without copying the list.
    indent(w, 0);
    std::string n = d_xmlName(rootName);
    w.put('<');
    w.put(n);
    w.put(">\n");
    writeXMLElem(w, "item", *content, 1);
    w.put("</");
    w.put(n);
    w.put(">\n");
    return;
  }
  writeXMLElem(w, rootName, *content, 0);
}

template <class Sink>
void writeXMLRows(Sink& w, const dRowTree& t) {
  w.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  auto rows = [&](size_t i, size_t depth) {
    t.each(i, [&](const dValue& row) { writeXMLElem(w, "row", row, depth); });
  };
  if (!t.keyed()) {
    w.put("<rows>\n");
    rows(0, 1);
    w.put("</rows>\n");
    return;
  }
  w.put("<workbook>\n");
  for (size_t i = 0; i < t.sheets->size(); ++i) {
    std::string n = d_xmlName((*t.sheets)[i].Name);
    indent(w, 1);
    w.put('<');
    w.put(n);
    w.put(">\n");
    rows(i, 2);
    indent(w, 1);
    w.put("</");
    w.put(n);
    w.put(">\n");
  }
  w.put("</workbook>\n");
}

bool d_xmlListPath(const dListPath& at) {
  for (auto& k : at)
    if (k.starts_with("@") || k == "#text") return false;
  return true;
}

template <class Sink>
Status writeXMLList(Sink& w, const dListPath& at, const dEachValue& each) {
  // A list alone is the element "root" holding "item" elements; so is an object whose one member
  // holds the list, the items named after the member. Deeper objects are elements of their own.
  std::vector<std::string> elems;
  std::string item = at.empty() ? "item" : at.back();
  if (at.size() < 2) {
    elems.push_back("root");
  } else {
    for (size_t i = 0; i + 1 < at.size(); ++i) elems.push_back(d_xmlName(at[i]));
  }
  w.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  for (size_t i = 0; i < elems.size(); ++i) {
    indent(w, i);
    w.put('<');
    w.put(elems[i]);
    w.put(">\n");
  }
  Status st = each([&](const dValue& x) { writeXMLItem(w, item, x, elems.size()); });
  for (size_t i = elems.size(); i-- > 0;) {
    indent(w, i);
    w.put("</");
    w.put(elems[i]);
    w.put(">\n");
  }
  return st;
}

template Status writeXMLList<outFile>(outFile&, const dListPath&, const dEachValue&);
template Status writeXMLList<strSink>(strSink&, const dListPath&, const dEachValue&);
template void writeXMLRows<outFile>(outFile&, const dRowTree&);
template void writeXMLRows<strSink>(strSink&, const dRowTree&);
template void writeXML<outFile>(outFile&, const dValue&);
template void writeXML<strSink>(strSink&, const dValue&);

}  // namespace mq
