#include "dataconv/tomlio.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/format.h"
#include "convert/core/converter.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"

namespace mq {

namespace {

using orderMap = std::map<std::vector<std::string>, std::vector<std::string>>;

// Every key of every table (array positions not counted), with where the document states it.
void collect(const toml::table& t, std::vector<std::string>& path, std::vector<std::vector<std::string>>& paths,
             std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::pair<size_t, std::string>>>& out);

void collectNode(const toml::node& n, std::vector<std::string>& path, std::vector<std::vector<std::string>>& paths,
                 std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::pair<size_t, std::string>>>& out) {
  if (auto* t = n.as_table()) {
    collect(*t, path, paths, out);
  } else if (auto* a = n.as_array()) {
    for (auto& e : *a) collectNode(e, path, paths, out);
  }
}

void collect(const toml::table& t, std::vector<std::string>& path, std::vector<std::vector<std::string>>& paths,
             std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::pair<size_t, std::string>>>& out) {
  size_t pi = paths.size();
  paths.push_back(path);
  for (auto& [k, v] : t) {
    auto& b = k.source().begin;
    out.push_back({{b.line, b.column}, {pi, std::string(k.str())}});
    path.emplace_back(k.str());
    collectNode(v, path, paths, out);
    path.pop_back();
  }
}

std::string two(int v) { return sfmt("%02d", v); }

std::string dateText(const toml::date& d) {
  return sfmt("%04d-%02d-%02d", int(d.year), int(d.month), int(d.day));
}

std::string timeText(const toml::time& t) {
  std::string s = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.nanosecond) {
    std::string f = std::to_string(t.nanosecond);
    f.insert(0, 9 - std::min<size_t>(9, f.size()), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

bool midnight(const toml::time& t) { return !t.hour && !t.minute && !t.second && !t.nanosecond; }

std::string offsetText(const toml::time_offset& o) {
  if (o.minutes == 0) return "Z";
  int m = o.minutes < 0 ? -o.minutes : o.minutes;
  return std::string(o.minutes < 0 ? "-" : "+") + two(m / 60) + ":" + two(m % 60);
}

class tomlConv {
 public:
  explicit tomlConv(const orderMap& om) : om_(om) {}

  dValue conv(const toml::node& n, std::vector<std::string>& path) {
    if (auto* i = n.as_integer()) return dValue::number(std::to_string(i->get()));
    if (auto* b = n.as_boolean()) return dValue::boolean(b->get());
    if (auto* s = n.as_string()) return dValue::string(s->get());
    if (auto* f = n.as_floating_point()) {
      double d = f->get();
      if (std::isnan(d)) return dValue::string("NaN");
      if (std::isinf(d)) return dValue::string(d > 0 ? "+Inf" : "-Inf");
      return dValue::number(optNumberText(d));
    }
    if (auto* d = n.as_date()) return dValue::string(dateText(d->get()));
    if (auto* t = n.as_time()) return dValue::string("0000-01-01T" + timeText(t->get()));
    if (auto* dt = n.as_date_time()) {
      const toml::date_time& v = dt->get();
      if (!v.offset) {
        if (midnight(v.time)) return dValue::string(dateText(v.date));
        return dValue::string(dateText(v.date) + "T" + timeText(v.time));
      }
      return dValue::string(dateText(v.date) + "T" + timeText(v.time) + offsetText(*v.offset));
    }
    if (auto* a = n.as_array()) {
      dValue l = dValue::list();
      l.items.reserve(a->size());
      for (auto& e : *a) l.items.push_back(conv(e, path));
      return l;
    }
    if (auto* t = n.as_table()) return table(*t, path);
    return dValue();
  }

  dValue table(const toml::table& t, std::vector<std::string>& path) {
    dValue o = dValue::object();
    std::set<std::string_view> done;
    auto put = [&](const toml::key& k, const toml::node& v) {
      path.emplace_back(k.str());
      o.obj->set(std::string(k.str()), conv(v, path));
      path.pop_back();
    };
    if (auto it = om_.find(path); it != om_.end()) {
      for (auto& k : it->second) {
        auto e = t.find(k);
        if (e == t.end()) continue;
        done.insert(e->first.str());
        put(e->first, e->second);
      }
    }
    // toml++ keeps keys in byte order: the rest follow in that order.
    for (auto& [k, v] : t)
      if (!done.count(k.str())) put(k, v);
    return o;
  }

 private:
  const orderMap& om_;
};

bool bareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A number text TOML reads back as the same number: a double in range, and an integer only within
// 64 bits.
bool tomlNumberOK(const std::string& s) {
  double d;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (s.find_first_of(".eE") == std::string::npos) {
    int64_t i;
    auto ri = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ri.ec != std::errc() || ri.ptr != s.data() + s.size()) return false;
  }
  return true;
}

template <class Sink>
void tomlTable(Sink& w, const std::string& header, const omap& o) {
  std::vector<const std::pair<std::string, dValue>*> tables;
  std::string line;
  for (auto& e : o.entries) {
    if (e.second.kind == dValue::Object || d_isTableArray(e.second)) {
      tables.push_back(&e);
      continue;
    }
    line.clear();
    if (!d_tomlInline(e.second, line)) continue;
    w.put(d_tomlKey(e.first));
    w.put(" = ");
    w.put(line);
    w.put('\n');
  }
  for (auto* e : tables) {
    std::string h = header.empty() ? d_tomlKey(e->first) : header + "." + d_tomlKey(e->first);
    if (e->second.kind == dValue::List) {
      for (auto& x : e->second.items) {
        w.put("\n[[");
        w.put(h);
        w.put("]]\n");
        tomlTable(w, h, *x.obj);
      }
    } else {
      w.put("\n[");
      w.put(h);
      w.put("]\n");
      tomlTable(w, h, *e->second.obj);
    }
  }
}

}  // namespace

Result<dValue> parseTOML(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    auto& b = e.source().begin;
    return fail(errorf("%s (line %d, column %d)", std::string(e.description()), b.line, b.column));
  }
  std::vector<std::string> path;
  std::vector<std::vector<std::string>> paths;
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::pair<size_t, std::string>>> keys;
  collect(root, path, paths, keys);
  std::stable_sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.first < b.first; });
  orderMap om;
  for (auto& [pos, pk] : keys) {
    auto& list = om[paths[pk.first]];
    if (std::find(list.begin(), list.end(), pk.second) == list.end()) list.push_back(pk.second);
  }
  tomlConv c(om);
  path.clear();
  return c.table(root, path);
}

bool d_isTableArray(const dValue& v) {
  if (v.kind != dValue::List || v.items.empty()) return false;
  for (auto& e : v.items)
    if (e.kind != dValue::Object) return false;
  return true;
}

bool d_tomlInline(const dValue& v, std::string& out) {
  switch (v.kind) {
    case dValue::Null: return false;
    case dValue::Bool: out += v.b ? "true" : "false"; return true;
    case dValue::Number: out += tomlNumberOK(v.s) ? v.s : d_tomlString(v.s); return true;
    case dValue::String: out += d_tomlString(v.s); return true;
    case dValue::Object: {
      bool any = false;
      std::string part;
      for (auto& [k, x] : v.obj->entries) {
        part.clear();
        if (!d_tomlInline(x, part)) continue;
        out += any ? ", " : "{ ";
        out += d_tomlKey(k);
        out += " = ";
        out += part;
        any = true;
      }
      out += any ? " }" : "{}";
      return true;
    }
    case dValue::List: {
      out += '[';
      bool any = false;
      std::string part;
      for (auto& x : v.items) {
        part.clear();
        if (!d_tomlInline(x, part)) continue;
        if (any) out += ", ";
        out += part;
        any = true;
      }
      out += ']';
      return true;
    }
  }
  return false;
}

std::string d_tomlKey(std::string_view k) {
  if (!k.empty() && std::all_of(k.begin(), k.end(), bareKeyChar)) return std::string(k);
  return d_tomlString(k);
}

std::string d_tomlString(std::string_view s) {
  std::string out;
  d_quoteEscaped(out, s, true);
  return out;
}

template <class Sink>
Status writeTOML(Sink& w, const dValue& v) {
  if (v.kind == dValue::Object) {
    tomlTable(w, "", *v.obj);
    return {};
  }
  // The wrapping table's one member is written by hand, so the value is not copied.
  std::string key = v.kind == dValue::List ? "rows" : "value";
  if (v.kind == dValue::List && d_isTableArray(v)) {
    for (auto& x : v.items) {
      w.put("\n[[rows]]\n");
      tomlTable(w, "rows", *x.obj);
    }
    return {};
  }
  std::string line;
  if (d_tomlInline(v, line)) {
    w.put(key);
    w.put(" = ");
    w.put(line);
    w.put('\n');
  }
  return {};
}

template <class Sink>
Status writeTOMLRows(Sink& w, const dRowTree& t) {
  if ((*t.sheets)[0].T.Rows.empty()) {
    w.put("rows = []\n");
    return {};
  }
  t.each(0, [&](const dValue& row) {
    w.put("\n[[rows]]\n");
    tomlTable(w, "rows", *row.obj);
  });
  return {};
}

template <class Sink>
Status writeTOMLList(Sink& w, const dListPath& at, bool tables, const dEachValue& each) {
  // A list alone is the one member "rows" of the root; each object around it is a table of one member.
  const dListPath rows = {"rows"};
  const dListPath& keys = at.empty() ? rows : at;
  std::string h;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) h += '.';
    h += d_tomlKey(keys[i]);
    if (i + 1 == keys.size()) break;
    w.put("\n[");
    w.put(h);
    w.put("]\n");
  }
  if (tables)
    return each([&](const dValue& x) {
      w.put("\n[[");
      w.put(h);
      w.put("]]\n");
      tomlTable(w, h, *x.obj);
    });
  w.put(d_tomlKey(keys.back()));
  w.put(" = [");
  bool any = false;
  std::string part;
  Status st = each([&](const dValue& x) {
    part.clear();
    if (!d_tomlInline(x, part)) return;
    if (any) w.put(", ");
    w.put(part);
    any = true;
  });
  w.put("]\n");
  return st;
}

template Status writeTOMLList<outFile>(outFile&, const dListPath&, bool, const dEachValue&);
template Status writeTOMLList<strSink>(strSink&, const dListPath&, bool, const dEachValue&);
template Status writeTOMLRows<outFile>(outFile&, const dRowTree&);
template Status writeTOMLRows<strSink>(strSink&, const dRowTree&);
template Status writeTOML<outFile>(outFile&, const dValue&);
template Status writeTOML<strSink>(strSink&, const dValue&);

}  // namespace mq
