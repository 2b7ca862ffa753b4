/*
 * Turns table rows into ordered objects and trees back into tables. Towards a tree, d_newNester
 * works out once per header how each column nests, d_nester::row fills an object per row from that
 * plan, and d_arrayify makes lists of the objects whose keys are digits; docTree then wraps the
 * rows for the target, while dRowTree hands out the same rows one at a time. Towards a table,
 * d_recordsOf picks the records, d_flattenEach walks each into dotted keys, and d_tableBuilder
 * gives each new key a column. treeSheets decides whether a tree is one table or several.
 */
#include "dataconv/mapping.h"

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "base/format.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "dataconv/iniio.h"

namespace mq {

bool dataInfer(const convCtx& ctx) { return ctx.infer(); }
bool dataUnflatten(const convCtx& ctx) { return ctx.unflatten(); }

d_nester d_newNester(std::vector<std::string> header, bool infer, bool unflatten) {
  d_nester n;
  n.hdr = std::move(header);
  n.infer = infer;
  n.paths.resize(n.hdr.size());
  // Here paths stay empty, so row takes each whole name as the key. A header of "a,a" gives
  // topKeys 1 and distinct false, which sends row through the lookup.
  if (!unflatten) {
    std::unordered_set<std::string_view> names(n.hdr.begin(), n.hdr.end());
    n.topKeys = names.size();
    n.distinct = names.size() == n.hdr.size();
    return n;
  }
  std::vector<bool> hadPath(n.hdr.size());
  for (size_t i = 0; i < n.hdr.size(); ++i) {
    const std::string& name = n.hdr[i];
    if (name.find('.') == std::string::npos) continue;
    size_t parts = std::count(name.begin(), name.end(), '.') + 1;
    // Counted before splitting, so an overlong name costs no vector of parts and simply stays
    // flat.
    if (parts > kMaxNameParts) continue;
    std::vector<std::string> p;
    p.reserve(parts);
    size_t b = 0;
    bool ok = true;
    for (;;) {
      size_t d = name.find('.', b);
      std::string part = name.substr(b, d == std::string::npos ? std::string::npos : d - b);
      // One empty part, as in "a..b", ".a" or "a.", keeps the whole name flat.
      if (part.empty()) ok = false;
      p.push_back(std::move(part));
      if (d == std::string::npos) break;
      b = d + 1;
    }
    if (ok) {
      n.paths[i] = std::move(p);
      hadPath[i] = true;
    }
  }
  // A column whose name extends another nesting column's name plus "." makes both flat. Names that
  // share such a prefix sit together in sorted order.
  std::vector<size_t> order(n.hdr.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Column indices sorted by name, so the columns below a prefix can be found by binary search
  // while hdr keeps its own order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return n.hdr[a] < n.hdr[b]; });
  std::vector<bool> flat(n.hdr.size());
  for (size_t i = 0; i < n.hdr.size(); ++i) {
    if (!hadPath[i]) continue;
    // For "a.b" the search key is "a.b.": lower_bound lands on "a.b.c" if it exists, and the scan
    // ends at the first name without that prefix. Both names are marked flat, as one key cannot
    // hold a value and an object. Only names with a path start a search, so a plain "a" beside
    // "a.b" is left for row to settle.
    std::string key = n.hdr[i] + ".";
    auto it = std::lower_bound(order.begin(), order.end(), key,
                               [&](size_t a, const std::string& k) { return n.hdr[a] < k; });
    for (; it != order.end() && n.hdr[*it].compare(0, key.size(), key) == 0; ++it) {
      if (*it == i) continue;
      flat[*it] = flat[i] = true;
    }
  }
  // Root keys are counted once the flat columns are settled: "a.b,a.c,d" has the two keys a and d.
  // The views point into hdr and paths, so a path must be cleared before its column is entered
  // here.
  std::unordered_map<std::string_view, bool> top;
  for (size_t i = 0; i < n.hdr.size(); ++i) {
    if (flat[i]) n.paths[i].clear();
    if (!n.paths[i].empty()) n.has = true;
    top.emplace(n.paths[i].empty() ? std::string_view(n.hdr[i]) : std::string_view(n.paths[i][0]), true);
  }
  n.topKeys = top.size();
  n.distinct = !n.has && top.size() == n.hdr.size();
  return n;
}

dValue d_nester::row(const std::vector<std::string>& cells) const {
  std::vector<std::string_view> v(cells.begin(), cells.end());
  return row(v);
}

dValue d_nester::row(const std::vector<std::string_view>& cells) const {
  dValue root = dValue::object();
  // Sized once: growing many small objects step by step fragments the heap badly.
  root.obj->entries.reserve(topKeys);
  for (size_t i = 0; i < hdr.size(); ++i) {
    // A row shorter than the header reads as if padded with empty cells; cells past the header are
    // ignored.
    std::string_view cell = i < cells.size() ? cells[i] : std::string_view();
    const auto& path = paths[i];
    if (path.empty()) {
      dValue v = infer ? d_inferScalar(cell) : dValue::string(std::string(cell));
      // Without nesting, distinct header names need no lookup.
      if (distinct) {
        root.obj->append(hdr[i], std::move(v));
      } else {
        root.obj->set(hdr[i], std::move(v));
      }
      continue;
    }
    // A blank cell under a nesting column adds no key, so blank trailing tags shorten the list and
    // a group of blanks creates no object. A flat column keeps its key even when blank.
    if (cell.empty()) continue;
    omap* cur = root.obj.get();
    for (size_t k = 0; k + 1 < path.size(); ++k) {
      dValue* m = cur->find(path[k]);
      // A scalar in the way gives way to an object: "a,a.b" with cells 1 and 2 ends as
      // {"a":{"b":2}}. The true marks the object as built from names, which d_arrayify requires.
      // The second find fetches the address of the stored object.
      if (!m || m->kind != dValue::Object) {
        cur->set(path[k], dValue::object(true));
        m = cur->find(path[k]);
      }
      cur = m->obj.get();
    }
    cur->set(path.back(), infer ? d_inferScalar(cell) : dValue::string(std::string(cell)));
  }
  // Runs after the last column, because only then is it known whether an object's keys are all
  // digits.
  if (has) d_arrayify(*root.obj);
  return root;
}

bool d_allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only, as d_allDigits confirms. The test before the multiplication stops v * 10 +
// d from overflowing, so longer numbers all compare equal at INT64_MAX. Leading zeros add nothing:
// "009" is 9.
int64_t d_digitValue(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return INT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// Nesting depth is bounded by the dotted names (at most kMaxNameParts levels).
void d_arrayify(omap& o) {
  // Only the members of o can become lists, never o itself, so a row's root object stays an
  // object.
  for (auto& [key, val] : o.entries) {
    if (val.kind != dValue::Object) continue;
    omap& c = *val.obj;
    // Inner objects go first, while c is still in place; the assignment to val below destroys it.
    d_arrayify(c);
    // Objects that were not built from dotted names stay objects, even with keys such as "0" and
    // "1".
    if (!c.isAuto || c.size() == 0) continue;
    bool digits = true;
    for (auto& e : c.entries)
      if (!d_allDigits(e.first)) {
        digits = false;
        break;
      }
    if (!digits) continue;
    std::vector<size_t> idx(c.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Ordered by number, so 9 comes before 10. Stability keeps equal numbers, such as "1" and
    // "01", in column order.
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      return d_digitValue(c.entries[a].first) < d_digitValue(c.entries[b].first);
    });
    dValue list = dValue::list();
    list.items.reserve(idx.size());
    // Positions are not kept: keys 0, 2 and 5 become a list of three items. The values are moved
    // out of c, so the list has to be complete before it replaces val.
    for (size_t i : idx) list.items.push_back(std::move(c.entries[i].second));
    val = std::move(list);
  }
}

dValue tableToArray(const convCtx& ctx, const dTable& t) {
  d_nester n = d_newNester(t.Header, dataInfer(ctx), dataUnflatten(ctx));
  dValue out = dValue::list();
  out.items.reserve(t.Rows.size());
  std::vector<std::string_view> cells;
  for (auto r : t.Rows) {
    // The views in cells are good for this row only; row copies the text into the values it
    // builds, so the buffer can be used again.
    cells.assign(r.begin(), r.end());
    out.items.push_back(n.row(cells));
  }
  return out;
}

namespace {
// A table of sections, keys and values, which an INI target takes as such.
bool iniShaped(const dTable& t) {
  return t.Header.size() == 3 && iequalsAscii(t.Header[0], "section") && iequalsAscii(t.Header[1], "key") &&
         iequalsAscii(t.Header[2], "value");
}
}  // namespace

// Builds the nester once per call, then makes each row object as a temporary. It is gone when f
// returns, so f must not keep a reference to it.
void dRowTree::each(size_t i, const std::function<void(const dValue&)>& f) const {
  const dTable& t = (*sheets)[i].T;
  d_nester n = d_newNester(t.Header, dataInfer(*ctx), dataUnflatten(*ctx));
  std::vector<std::string_view> cells;
  for (auto r : t.Rows) {
    cells.assign(r.begin(), r.end());
    f(n.row(cells));
  }
}

bool d_streamsRows(const dDoc& doc, std::string_view target) {
  if (doc.IsTree || doc.Sheets.empty()) return false;
  bool several = doc.Sheets.size() > 1;
  // TOML puts a workbook's empty sheets before the others; XML makes some sheet names attributes.
  if ((target == "toml" || target == "ini") && several) return false;
  // docTree turns such a table into sections, not into a list of rows.
  if (target == "ini" && iniShaped(doc.Sheets[0].T)) return false;
  if (target != "json" && target != "ndjson" && target != "yaml" && target != "toml" && target != "xml" &&
      target != "ini")
    return false;
  std::unordered_set<std::string_view> names;
  for (auto& s : doc.Sheets) {
    // With a repeated name, docTree's set would keep one sheet for both, which writing the sheets
    // one after another could not match.
    if (!names.insert(s.Name).second) return false;
    if (target == "xml" && several && (s.Name.starts_with("@") || s.Name == "#text")) return false;
  }
  return true;
}

dValue tableToArray(const convCtx& ctx, dTable&& t) {
  dValue out = tableToArray(ctx, static_cast<const dTable&>(t));
  t.Rows.clear();
  return out;
}

bool d_flatRow::put(std::string key, std::string text) {
  size_t at = SIZE_MAX;
  // Short rows are scanned. The first put that finds 16 keys enters them all in the index; from
  // then on emplace both looks a key up and registers a new one at keys.size(), the place it takes
  // below.
  if (keys.size() >= 16) {
    if (index_.empty())
      for (size_t i = 0; i < keys.size(); ++i) index_.emplace(keys[i], i);
    auto [it, fresh] = index_.emplace(key, keys.size());
    if (!fresh) at = it->second;
  } else {
    for (size_t i = 0; i < keys.size() && at == SIZE_MAX; ++i)
      if (keys[i] == key) at = i;
  }
  if (at != SIZE_MAX) {
    // The first repeated key is kept for the error message. The new text goes in the old place, so
    // the order of keys does not change.
    if (dup.empty()) dup = keys[at];
    vals[at] = std::move(text);
    return false;
  }
  keys.push_back(std::move(key));
  vals.push_back(std::move(text));
  return true;
}

// The index has to go with the keys: put rebuilds it only when it is empty, and old positions
// would point past the new keys.
void d_flatRow::clear() {
  keys.clear();
  vals.clear();
  dup.clear();
  index_.clear();
}

Error d_sharedColumn(std::string_view key) {
  return errorf("two values of one record would share the column \"%s\"", key);
}

// An empty prefix adds no dot, so keys at the root stay bare: "" and "a" give "a", then "a" and
// "0" give "a.0".
std::string d_joinKey(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  std::string k;
  k.reserve(prefix.size() + 1 + key.size());
  k.append(prefix).append(".").append(key);
  return k;
}

// Walks depth first in document order with a stack of its own, so deep nesting does not use up the
// call stack. The frames point into v, which must not change while put is being called.
void d_flattenEach(std::string_view prefix, const dValue& v,
                   const std::function<void(std::string&&, std::string&&)>& put) {
  struct frame {
    const dValue* v;
    std::string prefix;
    size_t i;
  };
  auto leafOrOpen = [&](const dValue& x, std::string p, std::vector<frame>& st) {
    if (x.kind == dValue::Object || x.kind == dValue::List) {
      size_t n = x.kind == dValue::Object ? x.obj->size() : x.items.size();
      if (n == 0) {
        // An empty container below the root leaves its key with empty text, so its column still
        // exists; an empty root yields nothing.
        if (!p.empty()) put(std::move(p), {});
        return;
      }
      st.push_back({&x, std::move(p), 0});
      return;
    }
    // A scalar with no key of its own, such as a bare root, takes the key "value".
    if (p.empty()) p = "value";
    put(std::move(p), d_scalarString(x));
  };
  std::vector<frame> st;
  leafOrOpen(v, std::string(prefix), st);
  while (!st.empty()) {
    frame& f = st.back();
    bool isObj = f.v->kind == dValue::Object;
    size_t n = isObj ? f.v->obj->size() : f.v->items.size();
    if (f.i == n) {
      st.pop_back();
      continue;
    }
    // The counter moves on before leafOrOpen is called, because pushing a frame may reallocate the
    // stack and leave f dangling. Nothing reads f after that call.
    size_t i = f.i++;
    if (isObj) {
      auto& e = f.v->obj->entries[i];
      std::string p = d_joinKey(f.prefix, e.first);
      leafOrOpen(e.second, std::move(p), st);
    } else {
      std::string p = d_joinKey(f.prefix, std::to_string(i));
      leafOrOpen(f.v->items[i], std::move(p), st);
    }
  }
}

// Adds to whatever row already holds, so the caller clears it first. A repeated key shows up
// afterwards in row.dup.
void d_flattenValue(std::string_view prefix, const dValue& v, d_flatRow& row) {
  d_flattenEach(prefix, v, [&](std::string&& k, std::string&& text) { row.put(std::move(k), std::move(text)); });
}

// Errs towards false: {"a.b":1} alone fails although its keys differ. Empty keys count against it
// because they vanish in joining: {"":{"a":1},"a":2} gives "a" twice.
bool d_flatKeysDistinct(const dValue& v) {
  std::vector<const dValue*> st = {&v};
  while (!st.empty()) {
    const dValue* x = st.back();
    st.pop_back();
    if (x->kind == dValue::List) {
      for (auto& e : x->items) st.push_back(&e);
    } else if (x->kind == dValue::Object) {
      for (auto& [k, e] : x->obj->entries) {
        if (k.empty() || k.find('.') != std::string::npos) return false;
        st.push_back(&e);
      }
    }
  }
  return true;
}

void d_tableBuilder::add(const dValue& record) {
  // After a refusal later records are ignored, so finish reports the first error.
  if (!err_.empty()) return;
  f_.clear();
  d_flattenValue("", record, f_);
  // Keys are joined without escaping: {"a.b": 1, "a": {"b": 2}} has two values for "a.b".
  if (!f_.dup.empty()) {
    err_ = d_sharedColumn(f_.dup);
    return;
  }
  cells_.clear();
  if (hint_.size() < f_.keys.size()) hint_.resize(f_.keys.size(), SIZE_MAX);
  size_t last = 0;
  for (size_t i = 0; i < f_.keys.size(); ++i) {
    // Records tend to repeat their keys in one order, so the column the i-th key had last time is
    // tried first. The guess counts only if the header agrees; SIZE_MAX is past any column and
    // falls through to the map.
    size_t c = hint_[i];
    if (c >= t_.Header.size() || t_.Header[c] != f_.keys[i]) {
      // A new key gets the next free column, which keeps col_ and the header the same length.
      auto [it, fresh] = col_.emplace(f_.keys[i], t_.Header.size());
      if (fresh) t_.Header.push_back(f_.keys[i]);
      c = hint_[i] = it->second;
    }
    // The views borrow from f_.vals and last until the next record clears it.
    cells_.emplace_back(uint32_t(c), f_.vals[i]);
    last = std::max(last, c);
  }
  ++n_;
  // The cells the table holds as the rows are padded to its width, counted as each row comes: a
  // few kilobytes of records each with keys of its own are refused here, not after gigabytes.
  if (auto st = dataCheckCells(n_, t_.Header.size()); !st) {
    err_ = st.error();
    return;
  }
  // Three values reaching column 9 make 10 > 6 and go sparse; reaching column 4 they make 5 > 6,
  // which is false, and the row is stored dense.
  if (last + 1 > 2 * cells_.size()) {
    // Ragged: a record that fills a few of many columns keeps only what it fills.
    std::sort(cells_.begin(), cells_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    t_.Rows.pushSparse(cells_);
    return;
  }
  row_.assign(cells_.empty() ? 0 : last + 1, std::string_view());
  for (auto& [c, v] : cells_) row_[c] = v;
  t_.Rows.push_back(row_);
}

Result<dTable> d_tableBuilder::finish() {
  if (!err_.empty()) return fail(err_);
  if (t_.Header.empty()) t_.Header = {"value"};
  // The table is moved out, so finish comes once, after the last add.
  return std::move(t_);
}

Result<dTable> recordsToTable(const std::vector<const dValue*>& records) {
  d_tableBuilder b;
  for (auto* r : records) b.add(*r);
  return b.finish();
}

// Opens wrappers of one member until it meets a list, whose elements are the records, or an object
// that is itself the record. {"only":5} is not opened, since a scalar makes no record there. The
// pointers borrow from v, which must outlive them.
std::vector<const dValue*> d_recordsOf(const dValue& v) {
  const dValue* cur = &v;
  while (cur->kind == dValue::Object && cur->obj->size() == 1) {
    const dValue& m = cur->obj->entries[0].second;
    if (m.kind != dValue::Object && m.kind != dValue::List) break;
    cur = &m;
  }
  std::vector<const dValue*> out;
  if (cur->kind == dValue::List) {
    out.reserve(cur->items.size());
    for (auto& e : cur->items) out.push_back(&e);
  } else {
    out.push_back(cur);
  }
  return out;
}

std::vector<const dValue*> d_ndjsonRecords(const dValue& v) {
  if (v.kind != dValue::Object) return d_recordsOf(v);
  const dValue* cur = &v;
  while (cur->kind == dValue::Object && cur->obj->size() == 1) {
    const dValue& m = cur->obj->entries[0].second;
    if (m.kind != dValue::Object && m.kind != dValue::List) break;
    cur = &m;
  }
  // An empty list does not count, so {"a":[]} becomes one line holding the whole value instead of
  // no lines.
  bool objects = cur->kind == dValue::List && !cur->items.empty();
  for (size_t i = 0; objects && i < cur->items.size(); ++i) objects = cur->items[i].kind == dValue::Object;
  if (!objects) return {&v};
  return d_recordsOf(v);
}

Result<std::vector<dSheet>> treeSheets(const dDoc& doc) {
  std::vector<dSheet> out;
  const dValue& t = doc.Tree;
  if (doc.Src == "ini") {
    out.push_back({"Sheet1", d_iniTable(t)});
    return out;
  }
  // Several sheets need two or more members, each a non-empty list of objects. One member that
  // fails makes the whole tree a single table, so no data is left out.
  bool sheets = t.kind == dValue::Object && t.obj->size() >= 2;
  if (sheets) {
    for (auto& [k, v] : t.obj->entries) {
      bool ok = v.kind == dValue::List && !v.items.empty();
      if (ok)
        for (auto& e : v.items)
          if (e.kind != dValue::Object) {
            ok = false;
            break;
          }
      if (!ok) {
        sheets = false;
        break;
      }
    }
  }
  if (sheets) {
    for (auto& [k, v] : t.obj->entries) {
      std::vector<const dValue*> recs;
      for (auto& e : v.items) recs.push_back(&e);
      auto tab = recordsToTable(recs);
      if (!tab) return std::unexpected(tab.error());
      out.push_back({k, std::move(*tab)});
    }
    return out;
  }
  auto tab = recordsToTable(d_recordsOf(t));
  if (!tab) return std::unexpected(tab.error());
  out.push_back({"Sheet1", std::move(*tab)});
  return out;
}

Result<dValue> docTree(const convCtx& ctx, dDoc& doc, std::string_view target) {
  if (doc.IsTree) return std::move(doc.Tree);
  if (target == "ini" && !doc.Sheets.empty()) {
    const dTable& t = doc.Sheets[0].T;
    if (iniShaped(t)) {
      dValue root = dValue::object();
      for (auto r : t.Rows) {
        std::string sec(dTable::cell(r, 0)), key(dTable::cell(r, 1)), val(dTable::cell(r, 2));
        omap* into = root.obj.get();
        // A row with an empty section puts its key at the root.
        if (!sec.empty()) {
          dValue* m = root.obj->find(sec);
          // A plain root key of the same name is replaced by the section: rows ",s,1" and "s,k,2"
          // give {"s":{"k":"2"}}.
          if (!m || m->kind != dValue::Object) {
            root.obj->set(sec, dValue::object());
            m = root.obj->find(sec);
          }
          into = m->obj.get();
        }
        into->set(std::move(key), dValue::string(std::move(val)));
      }
      return root;
    }
  }
  // The sheets are not needed after this: their rows are released as they become objects.
  dValue v;
  if (doc.Sheets.size() == 1) {
    v = tableToArray(ctx, std::move(doc.Sheets[0].T));
  } else {
    v = dValue::object();
    for (auto& s : doc.Sheets) v.obj->set(s.Name, tableToArray(ctx, std::move(s.T)));
  }
  // An XML document has exactly one root element, so the rows are wrapped: one sheet as rows/row,
  // several as workbook/name/row.
  if (target != "xml") return v;
  dValue root = dValue::object();
  if (doc.Sheets.size() == 1) {
    dValue rows = dValue::object();
    rows.obj->set("row", std::move(v));
    root.obj->set("rows", std::move(rows));
    return root;
  }
  dValue wb = dValue::object();
  for (auto& [name, list] : v.obj->entries) {
    dValue sheet = dValue::object();
    sheet.obj->set("row", std::move(list));
    wb.obj->set(name, std::move(sheet));
  }
  root.obj->set("workbook", std::move(wb));
  return root;
}

}  // namespace mq
