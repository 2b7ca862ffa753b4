// Between tables and trees: rows become ordered objects (dotted column names nest again), records
// are flattened to dotted keys, and a whole document takes the shape its target expects.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "dataconv/model.h"

namespace mq {

struct convCtx;

// Dotted names with more parts than this stay flat.
inline constexpr size_t kMaxNameParts = 1000;

struct d_nester {
  std::vector<std::string> hdr;
  std::vector<std::vector<std::string>> paths;  // empty: the column does not nest
  bool infer = true;
  bool has = false;
  size_t topKeys = 0;     // distinct keys of a row's root object
  bool distinct = false;  // no column nests and no two names are alike: a row's keys need no lookup

  dValue row(const std::vector<std::string_view>& cells) const;
  dValue row(const std::vector<std::string>& cells) const;
};

d_nester d_newNester(std::vector<std::string> header, bool infer, bool unflatten);
void d_arrayify(omap& o);
bool d_allDigits(std::string_view s);
// The value of a text of digits, held at INT64_MAX past it (how digit keys are ordered into lists).
int64_t d_digitValue(std::string_view s);
dValue tableToArray(const convCtx& ctx, const dTable& t);
// The same, releasing each row once it is converted (the document is being written).
dValue tableToArray(const convCtx& ctx, dTable&& t);

struct d_flatRow {
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  // The first key put twice: two values of the record that one column would have to hold.
  std::string dup;
  // False when the key was there already (the later text replaces the earlier, in its place).
  bool put(std::string key, std::string text);
  void clear();

 private:
  std::unordered_map<std::string, size_t> index_;
};

// The refusal of a record two of whose values flatten to one column.
Error d_sharedColumn(std::string_view key);

std::string d_joinKey(std::string_view prefix, std::string_view key);
void d_flattenValue(std::string_view prefix, const dValue& v, d_flatRow& row);
// Hands each flat key and its text to put, in the order d_flattenValue adds them; a key may come
// twice where d_flattenValue would keep one (see d_flatKeysDistinct).
void d_flattenEach(std::string_view prefix, const dValue& v,
                   const std::function<void(std::string&&, std::string&&)>& put);
// True when no two flat keys of the value can be equal: no object key inside it is empty or holds a
// ".", so each flat key spells one path.
bool d_flatKeysDistinct(const dValue& v);
Result<dTable> recordsToTable(const std::vector<const dValue*>& records);
// The table of records taken one at a time, so they need not be held together: the header grows as
// keys are first seen, and a row is as wide as its last filled column (a record filling a few of
// many columns is stored sparse). The cells of the padded table are counted as each record comes,
// and the first record past the limit refuses the table.
class d_tableBuilder {
 public:
  void add(const dValue& record);
  Result<dTable> finish();

 private:
  dTable t_;
  std::unordered_map<std::string, size_t> col_;
  std::vector<size_t> hint_;  // the column of the i-th key of the previous record
  d_flatRow f_;
  std::vector<std::pair<uint32_t, std::string_view>> cells_;
  std::vector<std::string_view> row_;
  uint64_t n_ = 0;
  Error err_;  // the first record that could not become a row
};
std::vector<const dValue*> d_recordsOf(const dValue& v);
// The lines of an NDJSON target: the elements of a list at the top; through objects of one member
// each, only a list of objects, the records those objects are (else the whole value, whose keys a
// line of each element would lose).
std::vector<const dValue*> d_ndjsonRecords(const dValue& v);
Result<std::vector<dSheet>> treeSheets(const dDoc& doc);
// The tree a tree target receives. The document is consumed: its tree is moved out, its rows released.
Result<dValue> docTree(const convCtx& ctx, dDoc& doc, std::string_view target);

// The tree of a table document made one row object at a time, for the targets that can write it so
// (the shape docTree gives: one sheet a list of rows, several an object of lists keyed by sheet).
struct dRowTree {
  const convCtx* ctx = nullptr;
  const std::vector<dSheet>* sheets = nullptr;
  bool keyed() const { return sheets->size() > 1; }
  // Calls f with each row object of sheet i, in order.
  void each(size_t i, const std::function<void(const dValue&)>& f) const;
};
// True when docTree would give that shape to this target: a table document whose sheet names are
// distinct, for a json, ndjson, yaml, xml or (one sheet) toml target.
bool d_streamsRows(const dDoc& doc, std::string_view target);

bool dataInfer(const convCtx& ctx);
bool dataUnflatten(const convCtx& ctx);

}  // namespace mq
