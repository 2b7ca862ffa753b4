// CSV to NDJSON on every core: the text is cut into pieces at record starts found without reading it
// in order, the pieces are converted on worker threads and written in order, so the output is the
// one-thread stream's byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataconv/csvio.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"
#include "dataconv/output.h"

namespace mq {

struct convCtx;

// The objects a row nests into, laid out once from the column names, so that rows are written
// without building their trees: per row only which values are there (empty nested cells are left
// out) decides the order of keys and which objects of digit keys become lists. None when a name is
// both a value and an object; the tree then decides each row.
struct rowShape {
  struct node {
    std::string key;      // quoted, with its colon
    int64_t index = -1;   // the key's value when it is all digits: a list position
    uint32_t parent = 0;
    int32_t col = -1;     // a value: its column
    bool always = false;  // a value that is there even when its cell is empty
    std::vector<uint32_t> kids;
  };
  std::vector<node> nodes;  // parents before their children; 0 is the row
  size_t depth = 0;
  static std::optional<rowShape> of(const d_nester& n);
};

// Turns CSV records into NDJSON lines; the first non-blank record names the columns. Copies are
// independent (one per thread).
class ndjsonRowWriter {
 public:
  ndjsonRowWriter(bool header, bool infer, bool unflatten) : header_(header), infer_(infer), unflatten_(unflatten) {}
  bool ready() const { return nest_.has_value(); }
  // Whether nested rows are written from the laid-out shape (else through their trees).
  bool shaped() const { return shape_.has_value(); }
  // The first non-blank record: sets the names and, with header false, writes it as the first row.
  template <class Sink>
  Status first(Sink& out, const csvRecord& rec);
  // A data row: cells past the names are ignored, missing ones read as empty.
  template <class Sink>
  void row(Sink& out, const csvRecord& rec) {
    cells_.clear();
    for (size_t i = 0; i < rec.size() && i < nest_->hdr.size(); ++i) cells_.push_back(rec[i]);
    write(out);
  }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  template <class Sink>
  void write(Sink& out);
  template <class Sink>
  void object(Sink& out, uint32_t k, size_t depth);
  template <class Sink>
  void cell(Sink& out, std::string_view c);
  std::string_view at(size_t i) const { return i < cells_.size() ? cells_[i] : std::string_view(); }

  bool header_, infer_, unflatten_;
  std::optional<d_nester> nest_;
  std::optional<rowShape> shape_;
  std::vector<std::string> quotedNames_;
  std::vector<std::string_view> cells_;
  std::vector<uint32_t> touch_;               // per node: the first column that puts it in the row
  std::vector<std::vector<uint32_t>> kids_;  // per depth: the kids there, in order
  std::string q_;
};

// How the parallel path cuts its work; tests make the pieces tiny so that edges fall everywhere.
struct csvParPlan {
  int64_t minBytes = int64_t{8} << 20;  // smaller texts go on one thread
  size_t piece = size_t{512} << 10;     // bytes per piece
  unsigned threads = 0;                 // 0: the usable cores; 1: always one thread
  size_t maxSpan = 16;                  // a record spanning more pieces than this sends the file to one thread
};

// The conversion on several threads, or none when it does not apply (small, decoded or special
// input, one core, a record too long to cut around); then nothing has been written.
std::optional<Status> csvParToNDJSON(const convCtx& ctx, std::optional<char32_t> delim, const std::string& in,
                                     const std::string& out, const csvParPlan& plan);

template <class Sink>
Status ndjsonRowWriter::first(Sink& out, const csvRecord& rec) {
  std::vector<std::vector<std::string>> one;
  one.push_back(rec.strings());
  auto t = d_tableFromRecords(std::move(one), header_);
  if (!t) return std::unexpected(t.error());
  nest_ = d_newNester(t->Header, infer_, unflatten_);
  for (auto& h : nest_->hdr) {
    q_.clear();
    d_jsonQuote(q_, h);
    quotedNames_.push_back(q_ + ':');
  }
  if (nest_->has) {
    shape_ = rowShape::of(*nest_);
    if (shape_) {
      touch_.resize(shape_->nodes.size());
      kids_.resize(shape_->depth + 1);
    }
  }
  if (header_) return {};
  cells_.assign(t->Rows[0].begin(), t->Rows[0].end());
  write(out);
  return {};
}

// A cell typed the way d_inferScalar types it, written straight as JSON.
template <class Sink>
void ndjsonRowWriter::cell(Sink& out, std::string_view c) {
  if (infer_) {
    switch (d_inferKind(c)) {
      case dValue::Null: out.put("null"); return;
      case dValue::Bool: out.put(c.size() == 4 ? "true" : "false"); return;
      case dValue::Number: out.put(c); return;
      default: break;
    }
  }
  if constexpr (requires { out.room(size_t(1)); }) {
    d_jsonQuoteInto(out, c);
  } else {
    q_.clear();
    d_jsonQuote(q_, c);
    out.put(q_);
  }
}

// One object of the shape as the tree would hold it: its kids in the order the row's columns first
// reach them; one below the row whose keys are all digits is a list ordered by their values.
template <class Sink>
void ndjsonRowWriter::object(Sink& out, uint32_t k, size_t depth) {
  const auto& nodes = shape_->nodes;
  auto& kids = kids_[depth];
  kids.clear();
  bool list = k != 0;
  for (uint32_t c : nodes[k].kids)
    if (touch_[c] != kAbsent) {
      kids.push_back(c);
      list &= nodes[c].index >= 0;
    }
  auto byTouch = [&](uint32_t a, uint32_t b) { return touch_[a] < touch_[b]; };
  if (!std::is_sorted(kids.begin(), kids.end(), byTouch)) std::sort(kids.begin(), kids.end(), byTouch);
  auto byIndex = [&](uint32_t a, uint32_t b) { return nodes[a].index < nodes[b].index; };
  if (list && !std::is_sorted(kids.begin(), kids.end(), byIndex)) std::stable_sort(kids.begin(), kids.end(), byIndex);
  out.put(list ? '[' : '{');
  for (size_t i = 0; i < kids.size(); ++i) {
    const auto& kid = nodes[kids[i]];
    if (i) out.put(',');
    if (!list) out.put(kid.key);
    if (kid.col >= 0)
      cell(out, at(size_t(kid.col)));
    else
      object(out, kids[i], depth + 1);
  }
  out.put(list ? ']' : '}');
}

template <class Sink>
void ndjsonRowWriter::write(Sink& out) {
  if (!nest_->has) {
    // No column nests: the object is the columns in order, so it is written without building it.
    out.put('{');
    for (size_t i = 0; i < nest_->hdr.size(); ++i) {
      if (i) out.put(',');
      out.put(quotedNames_[i]);
      cell(out, at(i));
    }
    out.put("}\n");
    return;
  }
  if (shape_) {
    const auto& nodes = shape_->nodes;
    std::fill(touch_.begin(), touch_.end(), kAbsent);
    for (size_t k = nodes.size(); k-- > 1;) {
      const auto& n = nodes[k];
      if (n.col >= 0 && (n.always || !at(size_t(n.col)).empty())) touch_[k] = uint32_t(n.col);
      touch_[n.parent] = std::min(touch_[n.parent], touch_[k]);
    }
    object(out, 0, 0);
    out.put('\n');
    return;
  }
  (void)writeJSONAt(out, nest_->row(cells_), false, 0);
  out.put('\n');
}

}  // namespace mq
