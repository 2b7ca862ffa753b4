// The in-memory form of a data conversion: tables (rows stay ragged) and ordered trees whose numbers
// keep their literal text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mq {

struct omap;

// One tree value: null, boolean, number (its decimal text), string, list or ordered object.
struct dValue {
  enum Kind : uint8_t { Null, Bool, Number, String, List, Object };
  Kind kind = Null;
  bool b = false;
  std::string s;              // number text or string
  std::vector<dValue> items;  // List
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

// An object that keeps its keys in the order they were first set.
struct omap {
  std::vector<std::pair<std::string, dValue>> entries;
  bool isAuto = false;  // made while nesting dotted column names; only these may become lists

  // A new key is appended; a present key keeps its place and takes the new value.
  void set(std::string key, dValue v);
  dValue* find(std::string_view key);
  const dValue* find(std::string_view key) const;
  size_t size() const { return entries.size(); }

 private:
  struct svHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Built once an object grows past a few keys, so wide objects stay linear to fill.
  using indexMap = std::unordered_map<std::string, size_t, svHash, std::equal_to<>>;
  std::unique_ptr<indexMap> index_;  // held apart: most objects are small and never need it
};

omap newOmap();

// One table. Rows may be shorter than the header: a missing cell reads as empty.
struct dTable {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;

  // Names every column (trimmed, "colN" for blanks, "_2", "_3" for repeats) and widens the header to
  // the widest row. Rows are not padded; a table whose padded size exceeds the cell budget is refused.
  Status normalize();
  static std::string_view cell(const std::vector<std::string>& row, size_t i) {
    return i < row.size() ? std::string_view(row[i]) : std::string_view();
  }
};

struct dSheet {
  std::string Name;
  dTable T;
};

struct dDoc {
  std::vector<dSheet> Sheets;
  dValue Tree;
  bool IsTree = false;
  std::string Src;
};

// Cells one document may hold, counted as the padded table would hold them.
inline constexpr uint64_t kDataCellBudget = uint64_t{1} << 25;
// Checks that rows x width cells fit the budget; "the table is too large for this conversion".
Status dataCheckCells(uint64_t rows, uint64_t width);

const Error& errNoData();      // "the file has no data"
const Error& errTableTooLarge();  // "the table is too large for this conversion"
const Error& errDataCancelled();  // "cancelled"

dValue d_inferScalar(std::string_view cell);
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
