#include "dataconv/xmltree.h"

#include <utf8proc.h>

#include <unordered_set>

#include "base/format.h"
#include "base/str.h"
#include "base/xml.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"
#include "dataconv/sheet.h"
#include "dataconv/textin.h"

namespace mq {

namespace {

// The elements as read, in one pool: built and freed without recursion, however deep.
struct xnode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<uint32_t> kids;
  std::string text;
};

constexpr uint64_t kTreeBytes = uint64_t(1) << 30;
Error errXMLTooLarge() {
  return errorf("the XML file's tree is too large for this conversion (limit %d MB)", kTreeBytes >> 20);
}

dValue scalarOf(std::string_view t, bool infer) { return infer ? d_inferScalar(t) : dValue::string(std::string(t)); }

// cut is set when elements below the depth limit would be left out.
dValue xnodeValue(const std::vector<xnode>& pool, uint32_t i, bool infer, int depth, bool& cut) {
  const xnode& n = pool[i];
  std::string_view t = dTrim(n.text);
  if (n.attrs.empty() && n.kids.empty()) return scalarOf(t, infer);
  dValue o = dValue::object();
  for (auto& [k, v] : n.attrs) o.obj->set("@" + k, scalarOf(v, infer));
  if (depth >= kXMLTreeMaxDepth && !n.kids.empty()) cut = true;
  if (depth < kXMLTreeMaxDepth && !cut) {
    std::unordered_set<std::string> listed;
    for (uint32_t k : n.kids) {
      dValue v = xnodeValue(pool, k, infer, depth + 1, cut);
      const std::string& name = pool[k].name;
      dValue* cur = o.obj->find(name);
      if (!cur) {
        o.obj->set(name, std::move(v));
      } else if (listed.count(name)) {
        cur->items.push_back(std::move(v));
      } else {
        dValue l = dValue::list();
        l.items.push_back(std::move(*cur));
        l.items.push_back(std::move(v));
        *cur = std::move(l);
        listed.insert(name);
      }
    }
  }
  if (!t.empty()) o.obj->set("#text", scalarOf(t, infer));
  return o;
}

bool cp1252Label(std::string_view label) {
  std::string l = toLowerAscii(label);
  for (std::string_view x : {"cp1252", "latin1", "us-ascii", "iso-8859-1", "iso-8859-15", "windows-1252"})
    if (l == x) return true;
  return false;
}

}  // namespace

Result<std::string> xmlCharset(std::string_view label, std::string_view rest) {
  if (cp1252Label(label) && !dValidUTF8(rest)) return dDecodeCP1252(rest);
  return std::string(rest);
}

Result<dValue> parseXMLTree(std::string_view text, bool infer) {
  XmlReaderOptions ro;
  ro.charset = xmlCharset;
  XmlReader r(text, ro);
  std::vector<xnode> pool;
  std::vector<int64_t> open;  // -1: an element kept nowhere (beside the root)
  int64_t root = -1;
  uint64_t bytes = 0;
  XmlToken t;
  for (;;) {
    auto more = r.next(t);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    switch (t.kind) {
      case XmlToken::Kind::Start: {
        bool kept = open.empty() ? root < 0 : open.back() >= 0;
        if (!kept) {
          open.push_back(-1);
          break;
        }
        bytes += sizeof(xnode) + t.name.size() + 8;
        xnode n;
        n.name = std::move(t.name);
        for (auto& a : t.attrs) {
          bytes += a.name.size() + a.value.size() + 64;
          n.attrs.emplace_back(std::move(a.name), std::move(a.value));
        }
        if (bytes > kTreeBytes) return fail(errXMLTooLarge());
        uint32_t i = uint32_t(pool.size());
        pool.push_back(std::move(n));
        if (open.empty()) {
          root = i;
        } else {
          pool[size_t(open.back())].kids.push_back(i);
        }
        open.push_back(i);
        break;
      }
      case XmlToken::Kind::End:
        if (!open.empty()) open.pop_back();
        break;
      case XmlToken::Kind::Text:
        if (!open.empty() && open.back() >= 0) {
          bytes += t.text.size();
          if (bytes > kTreeBytes) return fail(errXMLTooLarge());
          pool[size_t(open.back())].text += t.text;
        }
        break;
      default: break;
    }
  }
  if (root < 0) return fail(Error("no XML element found"));
  dValue o = dValue::object();
  bool cut = false;
  o.obj->set(pool[size_t(root)].name, xnodeValue(pool, uint32_t(root), infer, 0, cut));
  // Leaving the deeper elements out would drop content under an "ok".
  if (cut) return fail(errorf("the XML file nests elements deeper than the limit of %d", kXMLTreeMaxDepth));
  return o;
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
