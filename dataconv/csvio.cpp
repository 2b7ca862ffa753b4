/*
 * Turns delimited text into records and tables, and writes them back with quotes where needed.
 * Reading goes through d_newCSVReader, which settles the delimiter before the first record, then
 * through repeated calls to next, which splits a record with unquoted and quoted into one shared
 * buffer. loadCSV gathers the records that are not blank and d_tableFromRecords makes a table of
 * them, while dataCSVAsUTF8 passes records straight to a csvWriter without building a table. The
 * writer keeps state between calls: fields go out through field, and end must close a record
 * before the next one starts.
 */
#include "dataconv/csvio.h"

#include <array>

#include "base/format.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "dataconv/sheet.h"

namespace mq {

std::string dEncodeUTF8(char32_t c) {
  std::string out;
  utf8Append(out, c);
  return out;
}

// Copies the fields, since the views operator[] gives point into buf and do not outlast the next
// clear.
std::vector<std::string> csvRecord::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

csvReader::csvReader(std::unique_ptr<dataStream> s, std::string delim, size_t bufSize)
    : tb_(std::move(s), bufSize), delim_(std::move(delim)) {
  setMarks();
}

csvReader::csvReader(std::string_view text, std::string delim) : tb_(text), delim_(std::move(delim)) {
  setMarks();
}

// Marks the bytes at which the scanning loops must stop; runs of other bytes are appended in one
// go. A line feed is left out of the quoted table because inside quotes it is plain text. For a
// delimiter of several bytes only the first is marked, so a stop there is a candidate that atDelim
// must confirm.
void csvReader::setMarks() {
  special_[uint8_t('\n')] = special_[uint8_t('\r')] = true;
  if (!delim_.empty()) special_[uint8_t(delim_[0])] = true;
  specialQ_[uint8_t('"')] = specialQ_[uint8_t('\r')] = true;
}

bool csvReader::atDelim() {
  if (delim_.size() == 1) return *tb_.p == delim_[0];
  return tb_.avail(delim_.size()) && std::memcmp(tb_.p, delim_.data(), delim_.size()) == 0;
}

// An unquoted field runs to the delimiter or the line end; quotes in it are ordinary characters.
csvReader::fieldEnd csvReader::unquoted(csvRecord& rec) {
  for (;;) {
    const char* s = tb_.p;
    const char* e = tb_.e;
    while (s < e && !special_[uint8_t(*s)]) ++s;
    rec.buf.append(tb_.p, size_t(s - tb_.p));
    tb_.p = s;
    if (s == e) {
      // Running out of input ends the field like a line end; a failed read looks the same here and
      // is told apart by the last check in next.
      if (!tb_.avail(1)) return fieldEnd::record;
      continue;
    }
    char c = *s;
    if (c == '\n') {
      ++tb_.p;
      return fieldEnd::record;
    }
    if (c == '\r') {
      if (!tb_.avail(2)) {  // a carriage return just before the end is dropped
        ++tb_.p;
        return fieldEnd::record;
      }
      if (tb_.p[1] == '\n') {
        tb_.p += 2;
        return fieldEnd::record;
      }
      // With no line feed after it, a carriage return is text and the field goes on.
      rec.buf += '\r';
      ++tb_.p;
      continue;
    }
    if (atDelim()) {
      tb_.p += delim_.size();
      return fieldEnd::delim;
    }
    // Only the first byte of a longer delimiter matched, so this byte belongs to some other
    // character and is kept.
    rec.buf += c;
    ++tb_.p;
  }
}

// After the opening quote: a doubled quote is one quote; a quote before the delimiter or a line end
// closes the field; any other quote is kept as text. An unclosed field runs to the end of the input.
csvReader::fieldEnd csvReader::quoted(csvRecord& rec) {
  for (;;) {
    const char* s = tb_.p;
    const char* e = tb_.e;
    while (s < e && !specialQ_[uint8_t(*s)]) ++s;
    rec.buf.append(tb_.p, size_t(s - tb_.p));
    tb_.p = s;
    if (s == e) {
      if (!tb_.avail(1)) return fieldEnd::record;
      continue;
    }
    if (*s == '\r') {
      if (!tb_.avail(2)) {
        ++tb_.p;
        return fieldEnd::record;
      }
      if (tb_.p[1] == '\n') {
        // Inside quotes CR LF is stored as one LF, while a lone CR is kept.
        rec.buf += '\n';
        tb_.p += 2;
      } else {
        rec.buf += '\r';
        ++tb_.p;
      }
      continue;
    }
    ++tb_.p;  // the quote
    if (!tb_.avail(1)) return fieldEnd::record;
    char n = *tb_.p;
    if (n == '"') {
      rec.buf += '"';
      ++tb_.p;
      continue;
    }
    if (n == '\n') {
      ++tb_.p;
      return fieldEnd::record;
    }
    if (n == '\r') {
      if (!tb_.avail(2)) {
        ++tb_.p;
        return fieldEnd::record;
      }
      if (tb_.p[1] == '\n') {
        tb_.p += 2;
        return fieldEnd::record;
      }
    }
    if (atDelim()) {
      tb_.p += delim_.size();
      return fieldEnd::delim;
    }
    // The quote closed nothing, so it is put back as text and the field stays open; the byte after
    // it is not consumed yet. With a comma as delimiter, "a"b",c gives the fields a"b and c.
    rec.buf += '"';
  }
}

// Fields are laid end to end in rec.buf and ends holds where each stops: ab,c gives buf abc and
// ends 2, 3.
Result<bool> csvReader::next(csvRecord& rec) {
  rec.clear();
  for (;;) {  // empty lines are skipped
    if (!tb_.avail(1)) {
      if (tb_.failed()) return std::unexpected(tb_.error());
      return false;
    }
    char c = *tb_.p;
    if (c == '\n') {
      ++tb_.p;
      continue;
    }
    if (c == '\r') {
      if (!tb_.avail(2)) {
        ++tb_.p;
        continue;
      }
      if (tb_.p[1] == '\n') {
        tb_.p += 2;
        continue;
      }
    }
    break;
  }
  for (;;) {
    fieldEnd end;
    // Nothing can be left here only after a delimiter, so a, at the end of the input gives two
    // fields, the second empty.
    if (!tb_.avail(1)) {
      end = fieldEnd::record;
    } else if (*tb_.p == '"') {
      ++tb_.p;
      end = quoted(rec);
    } else {
      end = unquoted(rec);
    }
    rec.ends.push_back(rec.buf.size());
    if (end == fieldEnd::record) break;
  }
  // A failed read may have cut the record short, so it is reported instead of handing out the part
  // as whole.
  if (tb_.failed()) return std::unexpected(tb_.error());
  return true;
}

// Scores a candidate by how many lines hold it as often as the first line does, outside quotes.
// For the lines a;b,c;d and 1;2;3 the comma counts 1 then 0 and scores 1, the semicolon counts 2
// and 2 and scores 2, so the semicolon wins.
char32_t d_detectDelim(std::string_view sample) {
  static constexpr char kCand[4] = {',', ';', '\t', '|'};
  std::vector<std::array<int, 4>> lines;
  std::array<int, 4> cur{};
  bool inQuotes = false;
  for (char c : sample) {
    if (c == '"') {
      // A doubled quote flips this twice and so changes nothing.
      inQuotes = !inQuotes;
      continue;
    }
    if (inQuotes) continue;
    if (c == '\n') {
      lines.push_back(cur);
      cur = {};
      if (lines.size() == 30) break;
      continue;
    }
    for (int i = 0; i < 4; ++i)
      if (c == kCand[i]) ++cur[i];
  }
  // Only lines closed by a line feed were counted, so a sample without one gives a comma.
  if (lines.empty()) return ',';
  int best = -1, bestScore = 0, bestFirst = 0;
  for (int i = 0; i < 4; ++i) {
    int first = lines[0][i];
    if (first == 0) continue;
    int score = 0;
    for (auto& l : lines) score += l[i] == first;
    // On equal scores the candidate seen more often in the first line wins, then the one earlier
    // in kCand.
    if (best < 0 || score > bestScore || (score == bestScore && first > bestFirst)) {
      best = i, bestScore = score, bestFirst = first;
    }
  }
  return best < 0 ? U',' : char32_t(kCand[best]);
}

Result<std::unique_ptr<csvReader>> d_newCSVReader(const std::string& path, std::optional<char32_t> delim) {
  if (delim) {
    char32_t d = *delim;
    // 0xFFFD is what dataDelimOption returns for text it cannot decode, so a bad option is refused
    // here.
    if (d == 0 || d == '"' || d == '\r' || d == '\n' || d == 0xFFFD || d > 0x10FFFF || (d >= 0xD800 && d <= 0xDFFF))
      return fail(errorf("the delimiter %q cannot be used in CSV", dEncodeUTF8(d)));
  }
  auto s = dataOpenText(path);
  if (!s) return std::unexpected(s.error());
  char32_t d = delim ? *delim : 0;
  // Starts without a delimiter because the guess needs the reader's own buffer; delim_ and its
  // mark must both be set before next is called.
  auto r = std::make_unique<csvReader>(std::move(*s), std::string());
  if (!delim) {
    // Look at the start of the text without consuming it.
    auto& tb = r->tb_;
    tb.avail(32768);
    if (tb.failed()) return std::unexpected(tb.error());
    d = d_detectDelim(std::string_view(tb.p, std::min<size_t>(tb.e - tb.p, 32768)));
  }
  r->delim_ = dEncodeUTF8(d);
  r->special_[uint8_t(r->delim_[0])] = true;
  return r;
}

bool d_blankRecord(const csvRecord& rec) {
  for (size_t i = 0; i < rec.size(); ++i)
    if (!dTrim(rec[i]).empty()) return false;
  return true;
}

bool d_blankRecord(const std::vector<std::string>& rec) {
  for (auto& f : rec)
    if (!dTrim(f).empty()) return false;
  return true;
}

std::optional<char32_t> dataDelimOption(const convCtx& ctx) {
  std::string v = ctx.Opts.Str("delimiter", "");
  if (v.empty()) return std::nullopt;
  if (v == "tab" || v == "\\t") return U'\t';
  char32_t cp;
  size_t l = dDecodeUTF8(reinterpret_cast<const unsigned char*>(v.data()), v.size(), cp);
  return l ? cp : char32_t(0xFFFD);
}

Result<dTable> loadCSV(const convCtx& ctx, const std::string& path, std::optional<char32_t> defDelim) {
  if (auto st = dataCheckSize(path); !st) return std::unexpected(st.error());
  std::optional<char32_t> delim = dataDelimOption(ctx);
  // The user's option wins over the caller's default; with neither, the delimiter is guessed.
  if (!delim) delim = defDelim;
  auto rd = d_newCSVReader(path, delim);
  if (!rd) return std::unexpected(rd.error());
  dRows records;
  csvRecord rec;
  for (;;) {
    auto more = (*rd)->next(rec);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Dropped before the header is chosen, so blank records above the header do not become it.
    if (d_blankRecord(rec)) continue;
    records.pushWith(rec.size(), [&](size_t j) { return rec[j]; });
  }
  return d_tableFromRecords(std::move(records), ctx.Opts.Bool("header", true));
}

Status dataCSVAsUTF8(const convCtx& ctx, const std::string& in, const std::string& outPath) {
  if (auto st = dataCheckSize(in); !st) return st;
  auto rd = d_newCSVReader(in, dataDelimOption(ctx));
  if (!rd) return std::unexpected(rd.error());
  outFile out;
  if (auto st = out.open(outPath, &ctx); !st) return st;
  csvWriter w(out, U',');
  csvRecord rec;
  for (;;) {
    auto more = (*rd)->next(rec);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // An empty cell stays unquoted even though it is not a number.
    for (size_t i = 0; i < rec.size(); ++i) w.field(rec[i], !d_isSheetNumber(rec[i]));
    w.end();
    if (!out.ok()) break;
  }
  return out.close();
}

Result<dTable> d_tableFromRecords(dRows records, bool header) {
  if (records.empty()) return fail(errNoData());
  dTable t;
  // The first record becomes the header and leaves the rows; a header alone still makes a table
  // with no rows.
  if (header) {
    t.Header = records.front().strings();
    records.popFront();
  }
  t.Rows = std::move(records);
  if (auto st = t.normalize(); !st) return std::unexpected(st.error());
  return t;
}

Result<dTable> d_tableFromRecords(const std::vector<std::vector<std::string>>& records, bool header) {
  dRows rows;
  rows = records;
  return d_tableFromRecords(std::move(rows), header);
}

csvWriter::csvWriter(outFile& out, char32_t delim, bool crlf) : out_(out), delim_(dEncodeUTF8(delim)), crlf_(crlf) {
  mark_[uint8_t('"')] = mark_[uint8_t('\r')] = mark_[uint8_t('\n')] = true;
  mark_[uint8_t(delim_[0])] = true;
}

bool csvWriter::needsQuotes(std::string_view f) const {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (size_t i = 0; i < f.size(); ++i) {
    if (!mark_[uint8_t(f[i])]) continue;
    char c = f[i];
    if (c == '"' || c == '\r' || c == '\n') return true;
    if (f.compare(i, delim_.size(), delim_) == 0) return true;
  }
  char32_t cp;
  size_t l = dDecodeUTF8(reinterpret_cast<const unsigned char*>(f.data()), f.size(), cp);
  // A field that starts with white space is quoted; white space at its end alone does not cause
  // it.
  return l && dIsSpace(cp);
}

void csvWriter::field(std::string_view f) { field(f, false); }

void csvWriter::field(std::string_view f, bool always) {
  if (!first_) out_.put(delim_);
  first_ = false;
  ++fields_;
  lastEmpty_ = f.empty();
  // Decided on the text as given, before its line ends are rewritten below.
  bool quote = (always && !f.empty()) || needsQuotes(f);
  // Declared outside the block because f may point into it until the field is written.
  std::string lines;
  if (crlf_ && f.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : f)
      if (c == '\n')
        lines += "\r\n";
      else if (c != '\r')
        lines += c;
    f = lines;
  }
  if (!quote) {
    out_.put(f);
    return;
  }
  out_.put('"');
  size_t start = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '"') {
      // Writes up to and including the quote, then a second one, so a"b goes out as "a""b".
      out_.put(f.substr(start, i + 1 - start));
      out_.put('"');
      start = i + 1;
    }
  }
  out_.put(f.substr(start));
  out_.put('"');
}

void csvWriter::end() {
  // One empty field alone would be an empty line, which readers skip: it is written quoted.
  if (fields_ == 1 && lastEmpty_) out_.put("\"\"");
  if (crlf_) out_.put('\r');
  out_.put('\n');
  first_ = true;
  fields_ = 0;
}

Status writeCSVTable(const convCtx& ctx, const std::string& path, const dTable& t, char32_t delim) {
  outFile out;
  if (auto st = out.open(path, &ctx); !st) return st;
  // The byte order mark has to come before the header, as the first bytes of the file.
  if (ctx.Opts.Bool("bom", false)) out.put("\xEF\xBB\xBF");
  csvWriter w(out, delim);
  for (auto& h : t.Header) w.field(h);
  w.end();
  size_t width = t.Header.size();
  for (auto row : t.Rows) {
    // Rows are kept ragged in memory; the file gets them padded to the header.
    size_t n = std::max(width, row.size());
    for (size_t i = 0; i < n; ++i) w.field(dTable::cell(row, i));
    w.end();
    if (!out.ok()) break;
  }
  return out.close();
}

}  // namespace mq
