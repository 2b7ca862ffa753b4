// CSV and TSV: delimiter guess, a record reader with lenient quotes, the whole-table loader and the
// writer whose quoting every CSV and TSV output shares.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataconv/model.h"
#include "dataconv/output.h"
#include "dataconv/textin.h"

namespace mq {

struct convCtx;

// One record: the fields share one buffer.
struct csvRecord {
  std::string buf;
  std::vector<size_t> ends;
  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    size_t b = i ? ends[i - 1] : 0;
    return std::string_view(buf).substr(b, ends[i] - b);
  }
  void clear() {
    buf.clear();
    ends.clear();
  }
  std::vector<std::string> strings() const;
};

class csvReader {
 public:
  csvReader(std::unique_ptr<dataStream> s, std::string delim, size_t bufSize = 65536);
  // Over text held whole in memory.
  csvReader(std::string_view text, std::string delim);
  // The next record; false at the end of the input. Fails only when the text cannot be read.
  Result<bool> next(csvRecord& rec);
  const std::string& delimiter() const { return delim_; }

 private:
  enum class fieldEnd { delim, record };
  fieldEnd unquoted(csvRecord& rec);
  fieldEnd quoted(csvRecord& rec);
  bool atDelim();
  void setMarks();
  friend Result<std::unique_ptr<csvReader>> d_newCSVReader(const std::string&, std::optional<char32_t>);

  textBuf tb_;
  std::string delim_;
  bool special_[256] = {};
  bool specialQ_[256] = {};
};

char32_t d_detectDelim(std::string_view sample);
// Opens the file's text; with no delimiter given it is guessed from the first 32,768 bytes.
Result<std::unique_ptr<csvReader>> d_newCSVReader(const std::string& path, std::optional<char32_t> delim);
bool d_blankRecord(const csvRecord& rec);
bool d_blankRecord(const std::vector<std::string>& rec);
// The delimiter option: "tab" or "\t" give TAB, any other text its first character; unset or empty
// gives none.
std::optional<char32_t> dataDelimOption(const convCtx& ctx);
Result<dTable> loadCSV(const convCtx& ctx, const std::string& path, std::optional<char32_t> defDelim);
Result<dTable> d_tableFromRecords(dRows records, bool header);
Result<dTable> d_tableFromRecords(const std::vector<std::vector<std::string>>& records, bool header);
Status writeCSVTable(const convCtx& ctx, const std::string& path, const dTable& t, char32_t delim);
// The CSV file as the program reads it (its encoding decoded, its delimiter the option's or the one
// found), every record written again in UTF-8 with commas and double quotes: the one form another
// program is told to read. Every cell that is not a number as the program's own sheets write one
// (leading zeros, long digit strings, "1.50", dates, words) is quoted, for a reader told that a
// quoted field is text.
Status dataCSVAsUTF8(const convCtx& ctx, const std::string& in, const std::string& out);

// Writes records with the program's quoting rules and a line feed after each record. With crlf,
// records end in CR LF and inside a field each LF is written as CR LF and each CR is left out.
class csvWriter {
 public:
  csvWriter(outFile& out, char32_t delim, bool crlf = false);
  void field(std::string_view f);
  // quote: in double quotes even when it needs none (an empty field never is).
  void field(std::string_view f, bool quote);
  void end();
  bool needsQuotes(std::string_view f) const;

 private:
  outFile& out_;
  std::string delim_;
  bool mark_[256] = {};
  bool first_ = true;
  bool crlf_ = false;
  size_t fields_ = 0;      // of the record being written
  bool lastEmpty_ = false;  // whether its last field was empty
};

std::string dEncodeUTF8(char32_t c);

}  // namespace mq
