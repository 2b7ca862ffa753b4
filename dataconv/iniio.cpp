/*
 * Reads INI text into a tree of root keys and sections, and writes trees, table rows and streamed
 * lists back as INI. The reader trims a line, cuts its comment, unquotes the value and stores it
 * in the current section, which starts as the root. The writers put plain root values before the
 * sections, because a line after a header belongs to that section. Their lines go through one
 * helper that quotes values so the reader gets the same text back. Nested keys joined with dots
 * can coincide; the writers then return an error, though earlier output may already be in the
 * sink.
 */
#include "dataconv/iniio.h"

#include "base/format.h"
#include "dataconv/mapping.h"
#include "dataconv/sheet.h"

namespace mq {

namespace {

std::string_view trimWS(std::string_view s) { return dTrim(s); }

}  // namespace

// The first and last character must be the same quote, so "x" ; note comes back whole and marked
// unquoted. Single quotes keep their inside as it stands.
std::pair<std::string, bool> d_iniUnquote(std::string_view v) {
  if (v.size() < 2 || (v[0] != '"' && v[0] != '\'') || v.back() != v[0]) return {std::string(v), false};
  std::string_view in = v.substr(1, v.size() - 2);
  if (v[0] == '\'') return {std::string(in), true};
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return {out, true};
}

// Once a header is met, cur never returns to the root, so root keys can only stand before the
// first section. A section named twice is found again and filled further.
dValue d_parseINI(std::string_view text, bool infer) {
  dValue root = dValue::object();
  omap* cur = root.obj.get();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // CR LF pairs count as one line feed; a lone CR stays in the line (trimmed at its ends).
    line = trimWS(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string name(trimWS(line.substr(1, line.size() - 2)));
      dValue* m = root.obj->find(name);
      // A root value gives way to a section of its name: s = 1 followed by [s] leaves only the
      // object.
      if (!m || m->kind != dValue::Object) {
        root.obj->set(name, dValue::object());
        m = root.obj->find(name);
      }
      cur = m->obj.get();
      continue;
    }
    size_t sep = line.find_first_of("=:");
    std::string key, val;
    if (sep == std::string_view::npos) {
      key = std::string(trimWS(line));
    } else {
      key = std::string(trimWS(line.substr(0, sep)));
      val = std::string(trimWS(line.substr(sep + 1)));
    }
    // In a bare value a comment mark counts only after a space or tab: b #c is cut to b, while b#c
    // stays whole. A value opening with a quote is not cut, so 'x ; y' keeps its semicolon.
    if (!val.empty() && val[0] != '"' && val[0] != '\'') {
      for (std::string_view mark : {" ;", " #", "\t;", "\t#"}) {
        size_t at = val.find(mark);
        if (at != std::string::npos) val = std::string(trimWS(std::string_view(val).substr(0, at)));
      }
    }
    auto [unq, quoted] = d_iniUnquote(val);
    dValue v;
    // Quoting settles the type: "5" stays a string even when infer is set.
    if (quoted) {
      v = dValue::string(std::move(unq));
    } else if (val.empty()) {
      v = dValue::string("");
    } else {
      v = infer ? d_inferScalar(val) : dValue::string(val);
    }
    cur->set(std::move(key), std::move(v));
  }
  return root;
}

std::string d_iniValue(std::string_view v) {
  bool quote = !v.empty() && (dTrim(v).size() != v.size() || v.find_first_of(";#\n\r\t\"") != std::string_view::npos ||
                              v[0] == '\'');
  if (!quote) return v.empty() ? "\"\"" : std::string(v);
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

namespace {
// A name or key cannot break its line: control characters become blanks.
template <class Sink>
void iniLine(Sink& w, std::string_view key, std::string_view text) {
  w.put(dNoControls(key));
  w.put(" = ");
  w.put(d_iniValue(text));
  w.put('\n');
}
}  // namespace

namespace {
Error errSharedKey(std::string_view key) { return errorf("two values would share the INI key \"%s\"", key); }
// An empty key is not plain because it adds no prefix: what is nested under it flattens to the
// bare inner key, which a neighbour may also have.
bool plainKey(std::string_view k) { return !k.empty() && k.find('.') == std::string_view::npos; }
}  // namespace

// A root list numbers its members from 1, while lists deeper down count from 0, as in tags.0. A
// lone scalar goes under the key "value".
template <class Sink>
Status d_writeINI(Sink& w, const dValue& v) {
  std::vector<std::pair<std::string, const dValue*>> members;
  if (v.kind == dValue::Object) {
    for (auto& [k, x] : v.obj->entries) members.push_back({k, &x});
  } else if (v.kind == dValue::List) {
    for (size_t i = 0; i < v.items.size(); ++i) members.push_back({std::to_string(i + 1), &v.items[i]});
  } else {
    members.push_back({"value", &v});
  }
  // Keys are joined without escaping, so "a.0" and the first of the list "a" both give the key
  // a.0. Root keys without a "." cannot meet another's; otherwise every root key is kept to compare.
  bool plain = true;
  for (auto& [k, x] : members) plain = plain && plainKey(k);
  d_flatRow rootKeys;
  // The lines of a value flattened under a prefix; whether there were any. A value as large as the
  // whole file goes line by line unless two of its keys could flatten alike.
  d_flatRow row;
  // Without keep and with distinct keys, lines stream straight out. Otherwise row gathers the
  // value first, so a clash inside it is found before its first line is written. keep also catches
  // a clash with an earlier root value, as when the key "a.0" is followed by the list "a".
  auto lines = [&](const std::string& prefix, const dValue& x, d_flatRow* keep) -> Result<bool> {
    bool any = false;
    if (!keep && d_flatKeysDistinct(x)) {
      d_flattenEach(prefix, x, [&](std::string&& k, std::string&& text) {
        iniLine(w, k, text);
        any = true;
      });
      return any;
    }
    row.clear();
    d_flattenValue(prefix, x, row);
    if (!row.dup.empty()) return fail(errSharedKey(row.dup));
    for (size_t i = 0; i < row.keys.size(); ++i) {
      if (keep && !keep->put(row.keys[i], {})) return fail(errSharedKey(row.keys[i]));
      iniLine(w, row.keys[i], row.vals[i]);
    }
    return !row.keys.empty();
  };
  bool wrote = false;
  std::vector<std::pair<std::string, const dValue*>> sections;
  for (auto& [k, x] : members) {
    if (x->kind == dValue::Object) {
      sections.push_back({k, x});
      continue;
    }
    auto any = lines(k, *x, plain ? nullptr : &rootKeys);
    if (!any) return std::unexpected(any.error());
    wrote = *any || wrote;
  }
  for (size_t s = 0; s < sections.size(); ++s) {
    // A section of a root key's name would take its place when read back.
    if (!plain && !rootKeys.put(sections[s].first, {})) return fail(errSharedKey(sections[s].first));
    if (s > 0 || wrote) w.put('\n');
    w.put('[');
    w.put(dNoControls(sections[s].first));
    w.put("]\n");
    if (auto any = lines("", *sections[s].second, nullptr); !any) return std::unexpected(any.error());
  }
  return {};
}

template <class Sink>
Status writeINIRows(Sink& w, const dRowTree& t) {
  d_flatRow row;
  size_t n = 0;
  Error err;
  t.each(0, [&](const dValue& r) {
    // The callback cannot stop the walk, so after a clash the remaining rows are passed over and
    // the error is returned at the end.
    if (!err.empty()) return;
    if (n) w.put('\n');
    w.put('[');
    w.put(std::to_string(++n));
    w.put("]\n");
    row.clear();
    d_flattenValue("", r, row);
    if (!row.dup.empty()) err = errSharedKey(row.dup);
    for (size_t i = 0; i < row.keys.size(); ++i) iniLine(w, row.keys[i], row.vals[i]);
  });
  if (!err.empty()) return fail(err);
  return {};
}

// The path names the keys leading to the list: for a, b, c the header is [a] and the first
// record's keys start with b.c.0; for a alone they are root lines starting with a.0.
template <class Sink>
Status writeINIList(Sink& w, const dListPath& at, const dEachValue& each) {
  auto line = [&](const std::string& k, const std::string& text) { iniLine(w, k, text); };
  d_flatRow row;
  Error err;
  // One record's lines, flattened under prefix; a record whose values share a key is refused.
  auto record = [&](const std::string& prefix, const dValue& x) {
    if (!err.empty()) return false;
    row.clear();
    d_flattenValue(prefix, x, row);
    if (!row.dup.empty()) {
      err = errSharedKey(row.dup);
      return false;
    }
    for (size_t j = 0; j < row.keys.size(); ++j) line(row.keys[j], row.vals[j]);
    return true;
  };
  auto done = [&](Status st) -> Status {
    if (!err.empty()) return fail(err);
    return st;
  };
  size_t i = 0;
  if (!at.empty()) {
    // The outermost object's one member is a section when it holds an object, else root lines; the
    // list flattens under the keys inside.
    std::string prefix = at.size() == 1 ? at[0] : "";
    if (at.size() > 1) {
      w.put('[');
      w.put(dNoControls(at[0]));
      w.put("]\n");
      for (size_t j = 1; j < at.size(); ++j) prefix = d_joinKey(prefix, at[j]);
    }
    Status st = each([&](const dValue& x) { record(d_joinKey(prefix, std::to_string(i++)), x); });
    // An empty list hands out no record, so its key gets an empty value, as flattening gives for
    // an empty container.
    if (st && err.empty() && i == 0 && !prefix.empty()) line(prefix, "");
    return done(st);
  }
  bool wrote = false;
  // i counts the skipped objects too, so a number is the member's place in the list: an object, 5
  // and an object give 2 = 5, then [1] and [3].
  Status st = each([&](const dValue& x) {
    std::string k = std::to_string(++i);
    if (x.kind == dValue::Object) return;
    if (record(k, x)) wrote = wrote || !row.keys.empty();
  });
  if (!st || !err.empty()) return done(st);
  size_t sections = 0;
  // Counting starts over, so each must hand out the same values in the same order on both passes.
  i = 0;
  return done(each([&](const dValue& x) {
    std::string k = std::to_string(++i);
    if (x.kind != dValue::Object || !err.empty()) return;
    if (sections++ > 0 || wrote) w.put('\n');
    w.put('[');
    w.put(k);
    w.put("]\n");
    record("", x);
  }));
}

// The templates are defined in this source, so another sink type needs its own lines here to link.
template Status writeINIList<outFile>(outFile&, const dListPath&, const dEachValue&);
template Status writeINIList<strSink>(strSink&, const dListPath&, const dEachValue&);
template Status writeINIRows<outFile>(outFile&, const dRowTree&);
template Status writeINIRows<strSink>(strSink&, const dRowTree&);
template Status d_writeINI<outFile>(outFile&, const dValue&);
template Status d_writeINI<strSink>(strSink&, const dValue&);

dTable d_iniTable(const dValue& v) {
  dTable t;
  t.Header = {"section", "key", "value"};
  if (v.kind != dValue::Object) return t;
  d_flatRow row;
  for (auto& [k, x] : v.obj->entries) {
    row.clear();
    if (x.kind == dValue::Object) {
      d_flattenValue("", x, row);
      // A section without keys still gets a row, or it would vanish from the table.
      if (row.keys.empty()) t.Rows.push_back({k, "", ""});
      for (size_t i = 0; i < row.keys.size(); ++i) t.Rows.push_back({k, row.keys[i], row.vals[i]});
    } else {
      d_flattenValue(k, x, row);
      for (size_t i = 0; i < row.keys.size(); ++i) t.Rows.push_back({"", row.keys[i], row.vals[i]});
    }
  }
  return t;
}

}  // namespace mq
