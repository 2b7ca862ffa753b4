// CSV to NDJSON on every core: the text is cut into pieces at record starts found without reading it
// in order, the pieces are converted on worker threads and written in order, so the output is the
// one-thread stream's byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataconv/csvio.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"

namespace mq {

struct convCtx;

// Turns CSV records into NDJSON lines; the first non-blank record names the columns. Copies are
// independent (one per thread).
class ndjsonRowWriter {
 public:
  ndjsonRowWriter(bool header, bool infer, bool unflatten) : header_(header), infer_(infer), unflatten_(unflatten) {}
  bool ready() const { return nest_.has_value(); }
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
  template <class Sink>
  void write(Sink& out);
  template <class Sink>
  void cell(Sink& out, std::string_view c);

  bool header_, infer_, unflatten_;
  std::optional<d_nester> nest_;
  std::vector<std::string> quotedNames_;
  std::vector<std::string_view> cells_;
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
    quotedNames_.push_back(q_);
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
    dValue v = d_inferScalar(c);
    switch (v.kind) {
      case dValue::Null: out.put("null"); return;
      case dValue::Bool: out.put(v.b ? "true" : "false"); return;
      case dValue::Number: out.put(c); return;
      default: break;
    }
  }
  q_.clear();
  d_jsonQuote(q_, c);
  out.put(q_);
}

template <class Sink>
void ndjsonRowWriter::write(Sink& out) {
  if (!nest_->has) {
    // No column nests: the object is the columns in order, so it is written without building it.
    out.put('{');
    for (size_t i = 0; i < nest_->hdr.size(); ++i) {
      if (i) out.put(',');
      out.put(quotedNames_[i]);
      out.put(':');
      cell(out, i < cells_.size() ? cells_[i] : std::string_view());
    }
    out.put("}\n");
    return;
  }
  (void)writeJSONAt(out, nest_->row(cells_), false, 0);
  out.put('\n');
}

}  // namespace mq
