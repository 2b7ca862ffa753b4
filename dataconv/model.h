// The in-memory form of a data conversion: tables (rows stay ragged) and ordered trees whose numbers
// keep their literal text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mq {

struct convCtx;
struct omap;
struct dValue;

// The elements of a list, held apart (most values are no list, and a tree holds many values): what
// of a vector the trees use, at the size of one pointer.
class dList {
 public:
  using iterator = dValue*;
  using const_iterator = const dValue*;
  size_t size() const;
  bool empty() const { return size() == 0; }
  size_t capacity() const;
  void reserve(size_t n);
  void shrink_to_fit();
  void push_back(dValue&& v);
  dValue& operator[](size_t i);
  const dValue& operator[](size_t i) const;
  dValue& back() { return (*this)[size() - 1]; }
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

 private:
  std::vector<dValue>& own();
  std::unique_ptr<std::vector<dValue>> v_;
};

// One tree value: null, boolean, number (its decimal text), string, list or ordered object.
struct dValue {
  enum Kind : uint8_t { Null, Bool, Number, String, List, Object };
  Kind kind = Null;
  bool b = false;
  std::string s;              // number text or string
  dList items;                // List
  std::unique_ptr<omap> obj;  // Object

  dValue();
  ~dValue();
  dValue(dValue&&) noexcept;
  dValue& operator=(dValue&&) noexcept;
  dValue(const dValue&) = delete;
  dValue& operator=(const dValue&) = delete;

  static dValue boolean(bool v);
  static dValue number(std::string text);
  static dValue string(std::string text);
  static dValue list();
  static dValue object(bool isAuto = false);

  bool isScalar() const { return kind <= String; }
};

inline std::vector<dValue>& dList::own() {
  if (!v_) v_ = std::make_unique<std::vector<dValue>>();
  return *v_;
}
inline size_t dList::size() const { return v_ ? v_->size() : 0; }
inline size_t dList::capacity() const { return v_ ? v_->capacity() : 0; }
inline void dList::reserve(size_t n) {
  if (n) own().reserve(n);
}
inline void dList::shrink_to_fit() {
  if (v_) v_->shrink_to_fit();
}
inline void dList::push_back(dValue&& v) { own().push_back(std::move(v)); }
inline dValue& dList::operator[](size_t i) { return (*v_)[i]; }
inline const dValue& dList::operator[](size_t i) const { return (*v_)[i]; }
inline dList::iterator dList::begin() { return v_ ? v_->data() : nullptr; }
inline dList::iterator dList::end() { return v_ ? v_->data() + v_->size() : nullptr; }
inline dList::const_iterator dList::begin() const { return v_ ? v_->data() : nullptr; }
inline dList::const_iterator dList::end() const { return v_ ? v_->data() + v_->size() : nullptr; }

// An object that keeps its keys in the order they were first set.
struct omap {
  std::vector<std::pair<std::string, dValue>> entries;
  bool isAuto = false;  // made while nesting dotted column names; only these may become lists

  // A new key is appended; a present key keeps its place and takes the new value.
  void set(std::string key, dValue v);
  // Appends a key the caller knows is not there yet (the names of a normalised header), without
  // looking it up.
  void append(std::string key, dValue v) { entries.emplace_back(std::move(key), std::move(v)); }
  dValue* find(std::string_view key);
  const dValue* find(std::string_view key) const;
  size_t size() const { return entries.size(); }

 private:
  struct svHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Built on the first lookup in an object past a few keys, so wide objects stay linear to fill and
  // objects filled by append() (a row of a table, written and dropped) never need one.
  using indexMap = std::unordered_map<std::string, size_t, svHash, std::equal_to<>>;
  mutable std::unique_ptr<indexMap> index_;  // held apart: most objects are small and never need it
  mutable size_t indexed_ = 0;               // entries the index holds
};

// Copies n bytes; the short texts most cells hold go without a call.
inline void dCopyBytes(char* to, const char* from, size_t n) {
  if (n <= 16) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// Storage that never moves what it holds: elements are handed out in blocks that only grow, so a
// table of many small cells costs its bytes plus a few bytes a cell, and growing never copies.
template <class T>
class dPool {
 public:
  dPool() = default;
  dPool(dPool&&) noexcept = default;
  dPool& operator=(dPool&&) noexcept = default;
  // n contiguous elements, valid while the pool lives.
  T* alloc(size_t n) {
    if (n > left_) {
      size_t sz = std::max(n, next_);
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(sz));
      cur_ = blocks_.back().get();
      left_ = sz;
      if (next_ < kMaxBlock) next_ *= 2;
    }
    T* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }
  void clear() {
    blocks_.clear();
    cur_ = nullptr;
    left_ = 0;
    next_ = kFirstBlock;
  }

 private:
  static constexpr size_t kFirstBlock = 4096 / sizeof(T) + 1, kMaxBlock = (size_t(1) << 20) / sizeof(T);
  std::vector<std::unique_ptr<T[]>> blocks_;
  T* cur_ = nullptr;
  size_t left_ = 0, next_ = kFirstBlock;
};

// One row of a table as it is stored: its cells' bytes in one stretch, and where each cell ends. A
// sparse row (a record that fills a few of many columns) stores only its filled cells, each with its
// column; it reads as a row as wide as its last filled column.
struct dRowView {
  const char* base = nullptr;
  const uint32_t* ends = nullptr;
  uint32_t n = 0;                   // cells stored
  const uint32_t* cols = nullptr;  // sparse: the column of each stored cell, ascending

  size_t size() const { return cols ? (n ? size_t(cols[n - 1]) + 1 : 0) : n; }
  bool empty() const { return n == 0; }
  std::string_view stored(size_t k) const {
    uint32_t b = k ? ends[k - 1] : 0;
    return std::string_view(base + b, ends[k] - b);
  }
  std::string_view operator[](size_t j) const {
    if (!cols) return stored(j);
    const uint32_t* at = std::lower_bound(cols, cols + n, uint32_t(j));
    return at != cols + n && *at == j ? stored(size_t(at - cols)) : std::string_view();
  }
  std::string_view back() const { return (*this)[size() - 1]; }
  // The bytes of all cells.
  size_t bytes() const { return n ? ends[n - 1] : 0; }
  struct iterator {
    const dRowView* r;
    size_t j;
    std::string_view operator*() const { return (*r)[j]; }
    iterator& operator++() {
      ++j;
      return *this;
    }
    bool operator==(const iterator& o) const { return j == o.j; }
    using value_type = std::string_view;
    using reference = std::string_view;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  std::vector<std::string> strings() const;
};
bool operator==(const dRowView& a, const std::vector<std::string>& b);

// The rows of a table, held compactly (see dPool). Rows are appended and never changed; a repeated
// row shares the storage of the row it repeats.
class dRows {
 public:
  dRows() = default;
  dRows(dRows&&) noexcept = default;
  dRows& operator=(dRows&&) noexcept = default;
  // A copy packs the rows anew.
  dRows(const dRows& o) { *this = o; }
  dRows& operator=(const dRows& o) {
    if (this == &o) return *this;
    dRows c;
    for (auto r : o) c.push_back(r);
    return *this = std::move(c);
  }
  dRows& operator=(const std::vector<std::vector<std::string>>& rows);

  size_t size() const { return size_ - first_; }
  bool empty() const { return size() == 0; }
  dRowView operator[](size_t i) const { return rec(first_ + i); }
  dRowView front() const { return (*this)[0]; }
  dRowView back() const { return (*this)[size() - 1]; }

  template <class Range>
  void push_back(const Range& cells) {
    size_t n = 0, bytes = 0;
    for (auto&& c : cells) {
      bytes += std::string_view(c).size();
      ++n;
    }
    char* base = bytes_.alloc(bytes);
    uint32_t* ends = n ? ends_.alloc(n) : nullptr;
    size_t at = 0, j = 0;
    for (auto&& c : cells) {
      std::string_view v(c);
      dCopyBytes(base + at, v.data(), v.size());
      at += v.size();
      ends[j++] = checkedEnd(at);
    }
    add({base, ends, uint32_t(n)});
  }
  // A row of n cells, cell j being get(j).
  template <class Get>
  void pushWith(size_t n, Get get) {
    size_t bytes = 0;
    for (size_t j = 0; j < n; ++j) bytes += std::string_view(get(j)).size();
    char* base = bytes_.alloc(bytes);
    uint32_t* ends = n ? ends_.alloc(n) : nullptr;
    size_t at = 0;
    for (size_t j = 0; j < n; ++j) {
      std::string_view v(get(j));
      dCopyBytes(base + at, v.data(), v.size());
      at += v.size();
      ends[j] = checkedEnd(at);
    }
    add({base, ends, uint32_t(n)});
  }
  void push_back(std::initializer_list<std::string_view> cells) { push_back<std::initializer_list<std::string_view>>(cells); }
  // A row as another table stores it (a sparse one stays sparse).
  void push_back(const dRowView& r) {
    if (!r.cols) return push_back<dRowView>(r);
    std::vector<std::pair<uint32_t, std::string_view>> cells;
    cells.reserve(r.n);
    for (size_t k = 0; k < r.n; ++k) cells.emplace_back(r.cols[k], r.stored(k));
    pushSparse(cells);
  }
  // A sparse row: the cells given, each (column, text) with the columns ascending; the columns
  // between hold nothing.
  void pushSparse(const std::vector<std::pair<uint32_t, std::string_view>>& cells) {
    size_t bytes = 0;
    for (auto& c : cells) bytes += c.second.size();
    const size_t n = cells.size();
    char* base = bytes_.alloc(bytes);
    uint32_t* ends = n ? ends_.alloc(2 * n) : nullptr;
    uint32_t* cols = n ? ends + n : nullptr;
    size_t at = 0;
    for (size_t k = 0; k < n; ++k) {
      dCopyBytes(base + at, cells[k].second.data(), cells[k].second.size());
      at += cells[k].second.size();
      ends[k] = checkedEnd(at);
      cols[k] = cells[k].first;
    }
    add({base, ends, uint32_t(n), cols});
  }
  // The last row again, times more, sharing its storage.
  void repeatLast(size_t times) {
    dRowView r = back();
    for (size_t i = 0; i < times; ++i) add(r);
  }
  // Grows with rows that have no cells, or drops rows from the end.
  void resize(size_t n);
  void popFront() { ++first_; }
  void clear();

  struct iterator {
    const dRows* t;
    size_t i;
    dRowView operator*() const { return (*t)[i]; }
    iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator==(const iterator& o) const { return i == o.i; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  static constexpr size_t kShift = 14, kBlock = size_t(1) << kShift;
  static uint32_t checkedEnd(size_t at);
  void add(dRowView r) {
    if ((size_ >> kShift) == recs_.size()) recs_.push_back(std::make_unique_for_overwrite<dRowView[]>(kBlock));
    recs_[size_ >> kShift][size_ & (kBlock - 1)] = r;
    ++size_;
  }
  dRowView rec(size_t i) const { return recs_[i >> kShift][i & (kBlock - 1)]; }
  dPool<char> bytes_;
  dPool<uint32_t> ends_;
  std::vector<std::unique_ptr<dRowView[]>> recs_;
  size_t size_ = 0, first_ = 0;
};
bool operator==(const dRows& a, const std::vector<std::vector<std::string>>& b);

// One table. Rows may be shorter than the header: a missing cell reads as empty.
struct dTable {
  std::vector<std::string> Header;
  dRows Rows;

  // Names every column (trimmed, "colN" for blanks, "_2", "_3" for repeats) and widens the header to
  // the widest row. Rows are not padded; a table whose padded size exceeds the cell limit is refused.
  Status normalize();
  static std::string_view cell(const dRowView& row, size_t i) { return i < row.size() ? row[i] : std::string_view(); }
  static std::string_view cell(const std::vector<std::string>& row, size_t i) {
    return i < row.size() ? std::string_view(row[i]) : std::string_view();
  }
};

struct dSheet {
  std::string Name;
  dTable T;
  // Cells whose formula the file keeps without the value it gave: empty here.
  uint64_t Unvalued = 0;
};
// "12 formula cells have no saved value and are empty", told with the result of a conversion whose
// output holds sheets[0..n).
void dataNoteUnvalued(const convCtx& ctx, const std::vector<dSheet>& sheets, size_t n);

// Hands each value of a list to f, in order: the records of a file read one at a time, so a pass over
// them may fail.
using dEachValue = std::function<Status(const std::function<void(const dValue&)>& f)>;
// Where a list of records sits in its tree: the keys of the objects of one member each that hold it,
// outermost first; none when the tree is the list itself.
using dListPath = std::vector<std::string>;

struct dDoc {
  std::vector<dSheet> Sheets;
  dValue Tree;
  bool IsTree = false;
  std::string Src;
};

// Cells one table may hold, counted as the padded table would hold them: far past what any file
// within the input limit holds, so only a ragged or repeated table that multiplies its input meets it.
inline constexpr uint64_t kDataCellLimit = uint64_t{1} << 30;
// Checks that rows x width cells fit the limit; the refusal gives both numbers and the limit.
Status dataCheckCells(uint64_t rows, uint64_t width);

const Error& errNoData();      // "the file has no data"
const Error& errDataCancelled();  // "cancelled"

dValue d_inferScalar(std::string_view cell);
// The kind d_inferScalar gives the cell (Null, Bool, Number or String), without building the value.
dValue::Kind d_inferKind(std::string_view cell);
std::string d_scalarString(const dValue& v);
// True for the numbers d_inferScalar accepts.
bool d_isPlainNumber(std::string_view s);

// Unicode white space (as the CSV rules and trimming use it).
bool dIsSpace(char32_t c);
// Decodes one UTF-8 sequence at p (n bytes available); returns its length, or 0 for an invalid byte.
size_t dDecodeUTF8(const unsigned char* p, size_t n, char32_t& cp);
bool dValidUTF8(std::string_view s);
// White space (Unicode) removed from both ends.
std::string_view dTrim(std::string_view s);

}  // namespace mq
