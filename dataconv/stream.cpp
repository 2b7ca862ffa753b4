#include "dataconv/stream.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "convcore/converter.h"
#include "dataconv/csvio.h"
#include "dataconv/csvpar.h"
#include "dataconv/iniio.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"
#include "dataconv/tomlio.h"
#include "dataconv/xmltree.h"
#include "dataconv/yamlio.h"

namespace mq {

namespace {

constexpr uint64_t kCancelRows = 8192;

std::optional<char32_t> srcDelim(std::string_view src) {
  if (src == "tsv") return U'\t';
  return std::nullopt;  // csv: guessed
}

Status cancelTest(const convCtx& ctx) {
  if (ctx.cancelled()) return fail(errDataCancelled());
  return {};
}

}  // namespace

Status dataStreamDelim(const convCtx& ctx, std::string_view src, std::string_view dst, const std::string& in,
                       const std::string& outPath) {
  auto rd = d_newCSVReader(in, srcDelim(src));
  if (!rd) return std::unexpected(rd.error());
  outFile out;
  if (auto st = out.open(outPath, &ctx); !st) return st;
  if (ctx.Opts.Bool("bom", false)) out.put("\xEF\xBB\xBF");
  csvWriter w(out, dst == "tsv" ? U'\t' : U',');
  csvRecord rec;
  uint64_t n = 0;
  for (;;) {
    auto more = (*rd)->next(rec);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (d_blankRecord(rec)) continue;
    for (size_t i = 0; i < rec.size(); ++i) w.field(rec[i]);
    w.end();
    if (!out.ok()) return out.close();
    if (++n % kCancelRows == 0)
      if (auto st = cancelTest(ctx); !st) return st;
  }
  if (n == 0) return fail(errNoData());
  return out.close();
}

Status dataStreamToNDJSON(const convCtx& ctx, std::string_view src, const std::string& in,
                          const std::string& outPath, const csvParPlan& plan) {
  if (auto par = csvParToNDJSON(ctx, srcDelim(src), in, outPath, plan)) return *par;
  auto rd = d_newCSVReader(in, srcDelim(src));
  if (!rd) return std::unexpected(rd.error());
  outFile out;
  if (auto st = out.open(outPath, &ctx); !st) return st;
  ndjsonRowWriter w(ctx.Opts.Bool("header", true), dataInfer(ctx), dataUnflatten(ctx));
  csvRecord rec;
  uint64_t n = 0;
  for (;;) {
    auto more = (*rd)->next(rec);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (d_blankRecord(rec)) continue;
    if (!w.ready()) {
      if (auto st = w.first(out, rec); !st) return st;
      if (ctx.Opts.Bool("header", true)) continue;
    } else {
      w.row(out, rec);
    }
    if (!out.ok()) return out.close();
    if (++n % kCancelRows == 0)
      if (auto st = cancelTest(ctx); !st) return st;
  }
  if (!w.ready()) return fail(errNoData());
  return out.close();
}

namespace {

// Reads the records of an NDJSON file one at a time, each flattened; a top-level list stands for its
// elements.
class ndjsonScan {
 public:
  Status open(const std::string& path) {
    auto s = dataOpenText(path);
    if (!s) return std::unexpected(s.error());
    tb_ = std::make_unique<textBuf>(std::move(*s));
    rd_ = std::make_unique<jsonReader>(*tb_);
    return {};
  }
  Result<bool> next(d_flatRow& flat) {
    auto rec = rd_->record();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) return false;
    flat.clear();
    d_flattenValue("", **rec, flat);
    if (!flat.dup.empty()) return fail(d_sharedColumn(flat.dup));
    return true;
  }

 private:
  std::unique_ptr<textBuf> tb_;
  std::unique_ptr<jsonReader> rd_;
};

}  // namespace

namespace {
// Reads the objects of one member each down to the list they hold, at the keys given; false when the
// file no longer has them.
Result<bool> enterList(jsonReader& rd, const dListPath& at) {
  for (auto& k : at) {
    auto m = rd.openMember();
    if (!m) return std::unexpected(m.error());
    if (!*m || **m != k) return false;
  }
  auto list = rd.openList();
  if (!list) return std::unexpected(list.error());
  return *list && **list;
}

// One pass over the members of the object a JSON file starts with: member(key, list) for each, then
// element(v) for each element of a member that holds a list, or value(v) for any other member. Any
// callback may give up (false). Gives false when it gave up or the file is not such an object (the
// file's one value) or not well formed; an error only when the file cannot be read or the job is cancelled.
struct memberWalk {
  std::function<bool(const std::string&, bool)> member;
  std::function<bool(const dValue&)> element, value;
};

Result<bool> walkMembers(const convCtx& ctx, const std::string& path, const memberWalk& walk) {
  auto s = dataOpenText(path);
  if (!s) return std::unexpected(s.error());
  textBuf tb(std::move(*s));
  jsonReader rd(tb);
  auto first = rd.openMember();
  if (!first || !*first) return false;
  std::string key = std::move(**first);
  uint64_t n = 0;
  for (;;) {
    auto list = rd.openList();
    if (!list || !*list) return false;
    if (!walk.member(key, **list)) return false;
    if (**list) {
      for (;;) {
        auto e = rd.element();
        if (!e) return false;
        if (!*e) break;
        if (!walk.element(**e)) return false;
        if (++n % kCancelRows == 0)
          if (auto st = cancelTest(ctx); !st) return std::unexpected(st.error());
      }
    } else {
      auto v = rd.value();
      if (!v || !*v || !walk.value(**v)) return false;
    }
    auto closed = rd.closeMember();
    if (!closed) return false;
    if (*closed) return rd.end().has_value();
    auto next = rd.nextMember();
    if (!next) return false;
    key = std::move(*next);
  }
}

}  // namespace

Result<std::optional<std::vector<dSheet>>> dataJSONObjectSheets(const convCtx& ctx, const std::string& path) {
  using none = std::optional<std::vector<dSheet>>;
  // First a look at the shape: the members' keys, and whether each holds a non-empty list of objects.
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  bool sheets = true, listed = false;
  auto plain = [](const std::string& k) { return !k.empty() && k.find('.') == std::string::npos; };
  auto shape = walkMembers(ctx, path,
                           {[&](const std::string& k, bool list) {
                              if (!plain(k) || !seen.insert(k).second) return false;
                              if (!keys.empty()) sheets = sheets && listed;
                              keys.push_back(k);
                              listed = false;
                              sheets = sheets && list;
                              return true;
                            },
                            [&](const dValue& e) {
                              listed = true;
                              sheets = sheets && e.kind == dValue::Object;
                              return d_flatKeysDistinct(e);
                            },
                            [&](const dValue& v) { return d_flatKeysDistinct(v); }});
  if (!shape) return std::unexpected(shape.error());
  if (!*shape || keys.size() < 2) return none();
  sheets = sheets && listed;
  std::vector<dSheet> out;
  if (sheets) {
    // Each member a sheet of its records.
    std::vector<d_tableBuilder> b(keys.size());
    size_t at = 0;
    auto built = walkMembers(ctx, path,
                             {[&](const std::string& k, bool) { return at < keys.size() && k == keys[at++]; },
                              [&](const dValue& e) {
                                b[at - 1].add(e);
                                return true;
                              },
                              [](const dValue&) { return false; }});
    if (!built) return std::unexpected(built.error());
    if (!*built || at != keys.size()) return none();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto t = b[i].finish();
      if (!t) return std::unexpected(t.error());
      out.push_back({keys[i], std::move(*t)});
    }
    return std::optional<std::vector<dSheet>>(std::move(out));
  }
  // The whole object is one record: one row, a column per flat key. No two keys can be alike, so the
  // keys go straight into the header and the texts into one stretch.
  dTable t;
  std::string texts;
  std::vector<size_t> ends;
  auto put = [&](std::string&& k, std::string&& text) {
    t.Header.push_back(std::move(k));
    texts += text;
    ends.push_back(texts.size());
  };
  std::string key;
  size_t i = 0;
  bool empty = false;
  auto built = walkMembers(ctx, path,
                           {[&](const std::string& k, bool list) {
                              if (empty) put(std::string(key), {});
                              key = k;
                              i = 0;
                              empty = list;
                              return true;
                            },
                            [&](const dValue& e) {
                              empty = false;
                              d_flattenEach(d_joinKey(key, std::to_string(i++)), e, put);
                              return true;
                            },
                            [&](const dValue& v) {
                              d_flattenEach(key, v, put);
                              return true;
                            }});
  if (!built) return std::unexpected(built.error());
  if (!*built) return none();
  if (empty) put(std::string(key), {});
  if (auto st = dataCheckCells(1, t.Header.size()); !st) return std::unexpected(st.error());
  t.Rows.pushWith(ends.size(), [&](size_t j) {
    size_t b = j ? ends[j - 1] : 0;
    return std::string_view(texts).substr(b, ends[j] - b);
  });
  out.push_back({"Sheet1", std::move(t)});
  return std::optional<std::vector<dSheet>>(std::move(out));
}

Result<std::optional<dJSONRecords>> dJSONRecords::open(const convCtx& ctx, const std::string& path, bool ndjson) {
  dJSONRecords r;
  r.ctx_ = &ctx;
  r.path_ = path;
  auto s = dataOpenText(path);
  if (!s) return std::unexpected(s.error());
  textBuf tb(std::move(*s));
  jsonReader rd(tb);
  auto list = rd.openList();
  if (!list) return std::unexpected(list.error());
  if (!*list) {
    // An NDJSON file of no lines is a stream of no values; JSON says it has no data, read whole.
    if (!ndjson) return std::optional<dJSONRecords>();
    r.values_ = true;
    return std::optional<dJSONRecords>(std::move(r));
  }
  auto elements = [&]() -> Status {
    bool tables = true, any = false;
    for (;;) {
      auto e = rd.element();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      any = true;
      tables = tables && (*e)->kind == dValue::Object;
    }
    r.tables_ = tables && any;
    return {};
  };
  if (ndjson) {
    if (!**list) {
      r.values_ = true;
      return std::optional<dJSONRecords>(std::move(r));
    }
    // An NDJSON file that starts with a list: its records are that list's elements only when no
    // value follows.
    if (auto st = elements(); !st) return std::unexpected(st.error());
    auto next = rd.openList();
    if (!next) return std::unexpected(next.error());
    r.values_ = next->has_value();
    if (r.values_) r.tables_.reset();
    return std::optional<dJSONRecords>(std::move(r));
  }
  if (**list) return std::optional<dJSONRecords>(std::move(r));
  // A JSON object: streamed when each object down to a list has one member, which takes a look at
  // the whole file. Anything else, a broken file included, is read whole, which says what is wrong.
  for (;;) {
    auto m = rd.openMember();
    if (!m || !*m) return std::optional<dJSONRecords>();
    r.at_.push_back(std::move(**m));
    auto l = rd.openList();
    if (!l || !*l) return std::optional<dJSONRecords>();
    if (**l) break;
  }
  if (!elements()) return std::optional<dJSONRecords>();
  for (size_t i = 0; i < r.at_.size(); ++i) {
    auto closed = rd.closeMember();
    if (!closed || !*closed) return std::optional<dJSONRecords>();
  }
  if (!rd.end()) return std::optional<dJSONRecords>();
  return std::optional<dJSONRecords>(std::move(r));
}

Status dJSONRecords::each(const std::function<void(const dValue&)>& f) const {
  auto s = dataOpenText(path_);
  if (!s) return std::unexpected(s.error());
  textBuf tb(std::move(*s));
  jsonReader rd(tb);
  uint64_t n = 0;
  auto give = [&](const dValue& v) -> Status {
    f(v);
    if (++n % kCancelRows == 0) return cancelTest(*ctx_);
    return {};
  };
  if (values_) {
    for (;;) {
      auto v = rd.value();
      if (!v) return std::unexpected(v.error());
      if (!*v) return {};
      if (auto st = give(**v); !st) return st;
    }
  }
  auto in = enterList(rd, at_);
  if (!in) return std::unexpected(in.error());
  if (!*in) return {};  // the file changed since it was opened
  for (;;) {
    auto e = rd.element();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    if (auto st = give(**e); !st) return st;
  }
  // The list was the file's one value: a second one is refused, not dropped.
  for (size_t i = 0; i < at_.size(); ++i) {
    auto closed = rd.closeMember();
    if (!closed) return std::unexpected(closed.error());
    if (!*closed) return {};  // the file changed since it was opened
  }
  return rd.end();
}

Result<dTable> dJSONRecords::table() const {
  d_tableBuilder b;
  if (auto st = each([&](const dValue& v) { b.add(v); }); !st) return std::unexpected(st.error());
  return b.finish();
}

std::optional<Status> dJSONRecords::write(std::string_view dst, const std::string& outPath) const {
  if (dst == "xml" && !d_xmlListPath(at_)) return std::nullopt;
  auto pass = [this](const std::function<void(const dValue&)>& f) { return each(f); };
  // TOML writes a list of objects as tables, anything else inline: known only after a look at all.
  bool tables = tables_.value_or(true);
  if (dst == "toml" && !tables_) {
    uint64_t n = 0;
    if (auto st = each([&](const dValue& v) {
          ++n;
          tables = tables && v.kind == dValue::Object;
        });
        !st)
      return st;
    tables = tables && n > 0;
  }
  outFile out;
  if (auto st = out.open(outPath, ctx_); !st) return st;
  Status st;
  if (dst == "json") {
    st = writeJSONList(out, at_, pass, !ctx_->Opts.Bool("compact", false));
    out.put('\n');
  } else if (dst == "ndjson" && !at_.empty() && !tables_.value_or(false)) {
    // Held by objects, a list of anything but objects is one line of the whole: a line of each
    // element would lose the keys.
    st = writeJSONList(out, at_, pass, false);
    out.put('\n');
  } else if (dst == "ndjson") {
    st = each([&](const dValue& v) {
      (void)writeJSONAt(out, v, false, 0);
      out.put('\n');
    });
  } else if (dst == "yaml") {
    st = writeYAMLList(out, at_, pass);
  } else if (dst == "toml") {
    size_t asText = 0;
    st = writeTOMLList(out, at_, tables, pass, &asText);
    d_noteTomlText(*ctx_, asText);
  } else if (dst == "xml") {
    st = writeXMLList(out, at_, pass);
  } else {
    st = writeINIList(out, at_, pass);
  }
  if (!st) return st;
  return out.close();
}

Status dataStreamFromNDJSON(const convCtx& ctx, std::string_view dst, const std::string& in,
                            const std::string& outPath) {
  std::vector<std::string> header;
  std::unordered_map<std::string, size_t> col;
  d_flatRow flat;
  uint64_t n = 0;
  {
    ndjsonScan scan;
    if (auto st = scan.open(in); !st) return st;
    for (;;) {
      auto more = scan.next(flat);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      for (auto& k : flat.keys)
        if (col.emplace(k, header.size()).second) header.push_back(k);
      if (++n % kCancelRows == 0)
        if (auto st = cancelTest(ctx); !st) return st;
    }
  }
  // No values at all (an empty file) is the table of no records, as the whole tree gives it.
  if (header.empty() && n > 0) return fail(errNoData());
  if (header.empty()) header.push_back("value");
  // Every row is written as wide as the header: refused before any output when that multiplies far
  // past what the file holds.
  if (auto st = dataCheckCells(n, header.size()); !st) return st;
  outFile out;
  if (auto st = out.open(outPath, &ctx); !st) return st;
  if (ctx.Opts.Bool("bom", false)) out.put("\xEF\xBB\xBF");
  csvWriter w(out, dst == "tsv" ? U'\t' : U',');
  for (auto& h : header) w.field(h);
  w.end();
  ndjsonScan scan;
  if (auto st = scan.open(in); !st) return st;
  std::vector<std::string_view> row(header.size());
  std::vector<size_t> hint;  // the column of the i-th key of the previous record
  n = 0;
  for (;;) {
    auto more = scan.next(flat);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (++n % kCancelRows == 0)
      if (auto st = cancelTest(ctx); !st) return st;
    std::fill(row.begin(), row.end(), std::string_view());
    if (hint.size() < flat.keys.size()) hint.resize(flat.keys.size(), SIZE_MAX);
    for (size_t i = 0; i < flat.keys.size(); ++i) {
      size_t c = hint[i];
      if (c >= header.size() || header[c] != flat.keys[i]) {
        auto it = col.find(flat.keys[i]);
        // A key the first pass did not see (the file changed meanwhile) is left out.
        if (it == col.end()) continue;
        c = hint[i] = it->second;
      }
      row[c] = flat.vals[i];
    }
    for (auto& cell : row) w.field(cell);
    w.end();
    if (!out.ok()) return out.close();
  }
  return out.close();
}

}  // namespace mq
