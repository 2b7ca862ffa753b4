/*
 * Turns vCard and iCalendar text into CSV tables and back. Towards CSV, folds and soft breaks are
 * joined before each logical line is split into a contentLine; the converter gathers properties
 * between BEGIN and END and adds a row when the card or event closes. Towards vCard or iCalendar,
 * columns are found by header name, and the whole output is built in memory and written last, so a
 * row that fails the conversion leaves nothing written. Calendar dates pass through matchLayout
 * both ways. Calls share no state beyond their arguments and results.
 */
#include "media/contacts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/str.h"
#include "dataconv/csvio.h"
#include "dataconv/output.h"
#include "media/textcodec.h"

namespace mq {

namespace {

// Decoded text handed to the data core's CSV reader.
class textStream : public dataStream {
 public:
  explicit textStream(std::string t) : t_(std::move(t)) {}
  // Returns 0 once the text is used up. at_ never passes t_.size(), so the subtraction cannot
  // wrap.
  Result<size_t> read(char* p, size_t n) override {
    size_t k = std::min(n, t_.size() - at_);
    std::memcpy(p, t_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string t_;
  size_t at_ = 0;
};

// Keeps the decoded text and drops the detected encoding; readUnfolded needs that encoding and so
// reads the file itself.
Result<std::string> readDecoded(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(data.error());
  return decodeText(*data).text;
}

// Line breaks become the two characters \n, so a cell written as it stands cannot add a property.
std::string oneLine(std::string_view s) { return replaceAll(replaceAll(replaceAll(s, "\r\n", "\\n"), "\r", "\\n"), "\n", "\\n"); }

// Cut at every semicolon that is not escaped: an escaped one belongs to the piece's text.
std::vector<std::string> splitValue(std::string_view v) {
  // Starting with one empty piece means the result is never empty: callers may read piece 0 even
  // for an empty value.
  std::vector<std::string> out(1);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      // The backslash stays, because icsUnescape runs on the pieces afterwards. Taking the pair
      // together also keeps "\\;" right: the backslash is the escaped character, and the semicolon
      // after it still cuts.
      out.back() += v.substr(i, 2);
      ++i;
    } else if (v[i] == ';') {
      out.emplace_back();
    } else {
      out.back() += v[i];
    }
  }
  return out;
}

std::string joinVals(const std::vector<std::string>& v) { return join(v, "; "); }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table.
int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}
bool validDate(const dateTime& t) {
  // The month is tested before daysIn uses it as an index, so this order must stay. Lower bounds
  // for the time are not needed: the fields come from digits and cannot be negative.
  return t.mo >= 1 && t.mo <= 12 && t.d >= 1 && t.d <= daysIn(t.y, t.mo) && t.h <= 23 && t.mi <= 59 && t.s <= 59;
}

// Matches text against a layout of YYYY, MM, DD, mm, ss (fixed digits), M, D, HH (one or two
// digits) and literal characters; a fraction after the seconds is accepted and dropped.
bool matchLayout(std::string_view lay, std::string_view s, dateTime t, dateTime& out) {
  // The layout is used up, so the text must be too. The date is checked here, at the end of a
  // branch, which lets an impossible date send the callers back to try another digit count. out is
  // set on success and otherwise left alone.
  if (lay.empty()) {
    if (!s.empty() || !validDate(t)) return false;
    out = t;
    return true;
  }
  struct tok {
    std::string_view name;
    int minD, maxD;
    int dateTime::*field;
  };
  // The first name that fits wins, so "MM" and "DD" have to stand before "M" and "D". Case
  // matters: "MM" is the month and "mm" the minutes.
  static constexpr tok kToks[] = {
      {"YYYY", 4, 4, &dateTime::y}, {"MM", 2, 2, &dateTime::mo}, {"DD", 2, 2, &dateTime::d},
      {"HH", 1, 2, &dateTime::h},   {"mm", 2, 2, &dateTime::mi}, {"ss", 2, 2, &dateTime::s},
      {"M", 1, 2, &dateTime::mo},   {"D", 1, 2, &dateTime::d},
  };
  for (const tok& k : kToks) {
    if (!lay.starts_with(k.name)) continue;
    // The longest digit count is tried first. For HH and "9:30", two digits fail on the colon and
    // one digit gives 9.
    for (int n = k.maxD; n >= k.minD; --n) {
      if (s.size() < size_t(n)) continue;
      int v = 0;
      bool digits = true;
      for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') digits = false;
        // A non-digit makes v meaningless, but the digits test below drops it. At most four digits
        // are read, so v cannot overflow.
        v = v * 10 + (s[i] - '0');
      }
      if (!digits) continue;
      // A fresh copy for each try, so a failed branch leaves no field behind for the next.
      dateTime u = t;
      u.*k.field = v;
      std::string_view rest = s.substr(n);
      // A separator without a digit after it is no fraction and is left for the layout to match.
      if (k.name == "ss" && rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
        size_t e = 1;
        while (e < rest.size() && rest[e] >= '0' && rest[e] <= '9') ++e;
        // With "15.250Z" the seconds are 15, e becomes 4 and "Z" is left for the rest of the
        // layout. When that fails, the text is tried again below with the fraction still in place.
        if (matchLayout(lay.substr(k.name.size()), rest.substr(e), u, out)) return true;
      }
      if (matchLayout(lay.substr(k.name.size()), rest, u, out)) return true;
    }
    // The layout asks for a number here and the text has none that works, so neither a shorter
    // name such as "M" nor a literal may be tried.
    return false;
  }
  if (s.empty() || s[0] != lay[0]) return false;
  return matchLayout(lay.substr(1), s.substr(1), t, out);
}

std::string ymd(const dateTime& t, std::string_view sep) { return sfmt("%04d%s%02d%s%02d", t.y, sep, t.mo, sep, t.d); }
// Without a trailing "Z" or a zone, for example 20241225T180000: the numbers are wall-clock time.
std::string stamp(const dateTime& t) { return ymd(t, "") + sfmt("T%02d%02d%02d", t.h, t.mi, t.s); }

// Needs a valid date. 2024-12-31 becomes day 32, then day 1 of month 13, then 2025-01-01.
dateTime nextDay(dateTime t) {
  if (++t.d > daysIn(t.y, t.mo)) {
    t.d = 1;
    if (++t.mo > 12) t.mo = 1, ++t.y;
  }
  return t;
}

dateTime previousDay(dateTime t) {
  if (--t.d < 1) {
    if (--t.mo < 1) t.mo = 12, --t.y;
    // The month and year have to be stepped back first, since the day is the last one of the new
    // month: 2024-03-01 gives 2024-02-29.
    t.d = daysIn(t.y, t.mo);
  }
  return t;
}

// Columns whose header, trimmed and in lower case, begins with one of the prefixes, in header order.
std::vector<int> columnsStarting(const std::vector<std::string>& header, std::initializer_list<std::string_view> prefixes) {
  std::vector<int> cols;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string h = toLowerAscii(trimSpace(header[i]));
    for (auto p : prefixes)
      if (h.starts_with(p)) {
        cols.push_back(int(i));
        // One hit is enough; going on could list the same column twice.
        break;
      }
  }
  return cols;
}

}  // namespace

Result<csvRows> readCSVFile(const std::string& path) {
  auto text = readDecoded(path);
  if (!text) return std::unexpected(text.error());
  // Without a line end, find gives npos and the first line is the whole text.
  std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  auto count = [&](char c) { return std::count(first.begin(), first.end(), c); };
  // A tie goes to the comma. "Name;Phone,x;Email" has two semicolons against one comma, so the
  // semicolon wins.
  char sep = count(';') > count(',') ? ';' : ',';
  // A TAB has to outnumber the winner of the first comparison, not just be present.
  if (count('\t') > count(sep)) sep = '\t';
  // The text is moved away here, so first and count must not be used from this point on.
  csvReader rd(std::make_unique<textStream>(std::move(*text)), std::string(1, sep));
  csvRows rows;
  csvRecord rec;
  for (;;) {
    // Three outcomes: an error, false at the end of the data, or true with a record in rec.
    auto more = rd.next(rec);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    rows.push_back(rec.strings());
  }
  return rows;
}

Status writeCSVFile(const std::string& path, const csvRows& records) {
  outFile out;
  if (auto st = out.open(path, nullptr); !st) return st;
  // The mark has to be the first bytes of the file, so it goes out before the writer is set up.
  out.put("\xEF\xBB\xBF");
  csvWriter w(out, ',', true);
  for (auto& r : records) {
    for (auto& f : r) w.field(f);
    w.end();
  }
  // The status of close() is the result of the whole write, so it must be passed on.
  return out.close();
}

// The order of names is the priority, ahead of the column order: asked for "Name" then "Full
// Name", it takes a "Name" column even when "Full Name" stands further left. Of two equal headers
// the leftmost wins. The -1 for no match can go straight to cell().
int headerIndex(const std::vector<std::string>& header, const std::vector<std::string_view>& names) {
  for (auto n : names)
    for (size_t i = 0; i < header.size(); ++i)
      if (iequalsAscii(trimSpace(header[i]), n)) return int(i);
  return -1;
}

std::string cell(const std::vector<std::string>& r, int i) {
  // An absent column (-1) and a record shorter than the header both read as empty, so callers need
  // no check of their own.
  if (i < 0 || size_t(i) >= r.size()) return "";
  return std::string(trimSpace(r[size_t(i)]));
}

std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> out;
  std::string t = normalizeNewlines(text, false);
  bool first = true;
  for (auto& line : split(t, "\n")) {
    // One leading blank marks a fold and is dropped; further blanks belong to the text. The very
    // first line has nothing before it to join, so it is kept even when it starts with a blank.
    if (!first && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
      out.back() += line.substr(1);
    else
      out.push_back(line);
    first = false;
  }
  return out;
}

// Expects params in upper case, as splitProp returns them. A bare QUOTED-PRINTABLE without
// "ENCODING=" counts as well.
bool isQP(std::string_view params) { return params.find("QUOTED-PRINTABLE") != std::string_view::npos; }

// A quoted-printable value (vCard 2.1) goes on past a line that ends in "=", a soft line break, to
// the start of the next line.
std::vector<std::string> joinSoftBreaks(std::vector<std::string> lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  // True while the last line in out ends in a soft break and waits for the next one.
  bool open = false;
  for (auto& line : lines) {
    if (open) {
      std::string& last = out.back();
      // Blanks after the "=" are cut first, so that pop_back removes the "=" and not a blank.
      last.erase(last.find_last_not_of(" \t") + 1);
      last.pop_back();  // the "="
      last += line;
    } else {
      out.push_back(std::move(line));
    }
    std::string_view l = trimSpace(out.back());
    contentLine p = splitProp(l);
    // Tested on the joined line, whose start still has the parameters, so a value may run over
    // several breaks. The encoding test matters: a Base64 value may end in "=" as padding and must
    // not swallow the next property.
    open = p.ok && !p.value.empty() && l.ends_with('=') && isQP(p.params);
  }
  return out;
}

// The file's content lines. A fold may fall inside a multi-byte character, so the lines are
// unfolded as bytes before the text is decoded; only UTF-16 is decoded first.
Result<std::vector<std::string>> readUnfolded(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(data.error());
  // Decoded in full to learn the encoding; the text itself is used for UTF-16 alone.
  decodedText whole = decodeText(*data);
  if (whole.encoding.starts_with("utf-16")) return joinSoftBreaks(unfold(whole.text));
  // The lines are joined again before decoding, so the encoding is judged on the whole file rather
  // than line by line.
  return split(decodeText(join(joinSoftBreaks(unfold(*data)), "\n")).text, "\n");
}

// The property of a logical line, its quoted-printable value decoded.
contentLine readProp(std::string_view raw) {
  contentLine p = splitProp(trimSpace(raw));
  if (p.ok && isQP(p.params)) p.value = decodeQP(p.value, p.params);
  return p;
}

contentLine splitProp(std::string_view line) {
  contentLine c;
  // The value starts after the first colon outside quotes: a quoted parameter value may hold
  // colons and semicolons (TZID="(UTC-03:00) Brasília"). A quote left open is no quote.
  size_t semi = std::string_view::npos, colon = std::string_view::npos;
  bool quoted = false;
  for (size_t i = 0; i < line.size() && colon == std::string_view::npos; ++i) {
    const char ch = line[i];
    // Quotes count after the first semicolon, inside the parameters. Before it, the first colon
    // ends the name, so SUMMARY:He said "a: b" splits right after SUMMARY.
    if (semi == std::string_view::npos) {
      if (ch == ';') semi = i;
      else if (ch == ':') colon = i;
    } else if (ch == '"') {
      quoted = !quoted;
    } else if (ch == ':' && !quoted) {
      colon = i;
    }
  }
  // No colon was found outside quotes, so the quote was left open: NOTE;X="open:value splits at
  // its first colon.
  if (colon == std::string_view::npos) colon = line.find(':');
  if (colon == std::string_view::npos) return c;
  if (semi > colon) semi = std::string_view::npos;
  // npos is the largest size_t, so without parameters the minimum is the colon.
  std::string_view name = line.substr(0, std::min(semi, colon));
  // Drops a group prefix: "item1.EMAIL" becomes "EMAIL".
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  c.name = toUpperAscii(name);
  // Upper case throughout, quoted text included, so isQP and icsTime can search with plain find.
  if (semi != std::string_view::npos) c.params = toUpperAscii(line.substr(semi + 1, colon - semi - 1));
  c.value = std::string(line.substr(colon + 1));
  c.ok = true;
  return c;
}

// Works from left to right and takes each pair at once, so "\\n" is a backslash and an n, not a
// line break. An unknown pair such as "\x" and a backslash at the end stay as they are.
std::string icsUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n' || n == 'N') {
        out += '\n', ++i;
        continue;
      }
      if (n == ',' || n == ';' || n == '\\') {
        out += n, ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// icsUnescape reverses this, except that CR LF and a lone CR come back as LF.
std::string icsEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' || c == ';' || c == ',') {
      out += '\\', out += c;
    } else if (c == '\r') {
      // A lone CR is a line end to many readers: it cannot stay raw.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Lines hold at most 75 bytes without the line end. "NOTE:" with 75 letters is 80 bytes: 75 go on
// the first line, and a space with the last 5 on the second.
std::string foldLine(std::string_view line) {
  if (line.size() <= 75) return std::string(line);
  std::string out;
  size_t col = 0;
  for (size_t i = 0; i < line.size();) {
    // Moves i past a whole character, so a fold never falls between the bytes of one.
    char32_t c = utf8Next(line, i);
    std::string ch;
    utf8Append(ch, c);
    if (col + ch.size() > 75) {
      out += "\r\n ";
      // The space that marks the fold counts towards the next line's 75 bytes.
      col = 1;
    }
    out += ch;
    col += ch.size();
  }
  return out;
}

std::string decodeQP(std::string_view v, std::string_view params) {
  std::string bytes;
  for (size_t i = 0; i < v.size(); ++i) {
    // An "=" without two hex digits after it is kept as text, so "=41=6a=ZZ=" gives "Aj=ZZ=".
    if (v[i] == '=' && i + 2 < v.size() && hexDigit(v[i + 1]) >= 0 && hexDigit(v[i + 2]) >= 0) {
      bytes += static_cast<char>(hexDigit(v[i + 1]) * 16 + hexDigit(v[i + 2]));
      i += 2;
    } else {
      bytes += v[i];
    }
  }
  // The CHARSET parameter (vCard 2.1) names the bytes' character set; without it they are guessed.
  for (std::string_view p : split(params, ";")) {
    p = trimSpace(p);
    if (!istartsWith(p, "CHARSET=")) continue;
    // A character set that cannot be decoded is no error: the guess below takes over.
    if (auto text = decodeCharset(bytes, trimSpace(p.substr(8)))) return *text;
  }
  return decodeText(bytes).text;
}

// Keeps the wall-clock numbers: neither a TZID nor a trailing "Z" shifts the time.
icsValue icsTime(std::string_view value, std::string_view params) {
  std::string_view v = trimSpace(value);
  dateTime t;
  bool dateParam = params.find("VALUE=DATE") != std::string_view::npos && params.find("DATE-TIME") == std::string_view::npos;
  // Eight digits that form a real date count as a date even without VALUE=DATE.
  if ((dateParam || v.size() == 8) && v.size() == 8 && matchLayout("YYYYMMDD", v, {}, t)) return {ymd(t, "-"), true};
  // Exactly two digits per field here: these are the iCalendar forms, not the CSV ones.
  for (std::string_view lay : {"YYYYMMDDTHHmmssZ", "YYYYMMDDTHHmmss"})
    if (v.size() == lay.size() && matchLayout(lay, v, {}, t))
      return {ymd(t, "-") + sfmt(" %02d:%02d:%02d", t.h, t.mi, t.s), false};
  // Text in another form is passed on trimmed rather than refused.
  return {std::string(v), false};
}

// The first layout that fits wins, so their order settles doubtful dates. "05/03/2024" fits DD/MM
// and is 5 March; "5/3/2024" lacks the two digits DD needs and is 3 May; "12/25/2024" has no month
// 25, so M/D makes it 25 December.
Result<dateTime> parseAnyDate(std::string_view text) {
  static constexpr std::string_view kLayouts[] = {
      "YYYY-MM-DD HH:mm:ss", "YYYY-MM-DD HH:mm", "YYYY-MM-DDTHH:mm:ss", "YYYY-MM-DDTHH:mm:ssZ", "YYYY-MM-DDTHH:mm",
      "YYYY-MM-DD",          "DD/MM/YYYY HH:mm:ss", "DD/MM/YYYY HH:mm",  "DD/MM/YYYY",           "M/D/YYYY HH:mm:ss",
      "M/D/YYYY HH:mm",      "M/D/YYYY",            "DD.MM.YYYY HH:mm",  "DD.MM.YYYY",           "YYYYMMDDTHHmmss",
      "YYYYMMDD",
  };
  std::string_view s = trimSpace(text);
  for (std::string_view lay : kLayouts) {
    dateTime t;
    if (matchLayout(lay, s, {}, t)) {
      // Taken from the layout and not from the values, so midnight written as 00:00 is still a
      // time.
      t.dateOnly = lay.find("HH") == std::string_view::npos;
      return t;
    }
  }
  return fail(sfmt("unrecognised date %q", s));
}

Status vcfToCsv(convCtx&, const std::string& in, const std::string& out) {
  auto lines = readUnfolded(in);
  if (!lines) return std::unexpected(lines.error());
  csvRows rows{{"Name", "First Name", "Last Name", "Organization", "Title", "Phone 1", "Phone 2", "Phone 3", "Email 1",
                "Email 2", "Email 3", "Address", "Website", "Birthday", "Note"}};
  struct card {
    std::map<std::string, std::vector<std::string>> props;
    std::string last, first, nFallback;
    bool haveFallback = false;
  };
  // Set between BEGIN and END. Properties outside a card are skipped, and a card without its END
  // gives no row.
  std::optional<card> cur;
  size_t cards = 0;
  for (const std::string& raw : *lines) {
    contentLine p = readProp(raw);
    if (!p.ok) continue;
    if (p.name == "BEGIN") {
      cur.emplace();
      continue;
    }
    if (p.name == "END") {
      if (!cur) continue;
      auto& c = *cur;
      // Gives the i-th value or an empty cell; a fourth phone or email has no column and is left
      // out.
      auto nth = [&](const char* k, size_t i) {
        auto it = c.props.find(k);
        return it != c.props.end() && i < it->second.size() ? it->second[i] : std::string();
      };
      auto all = [&](const char* k) {
        auto it = c.props.find(k);
        return it == c.props.end() ? std::string() : joinVals(it->second);
      };
      std::string name = all("FN");
      // Without an FN the name is built from N.
      if (c.props.find("FN") == c.props.end() || c.props["FN"].empty()) name = c.nFallback;
      rows.push_back({name, c.first, c.last, all("ORG"), all("TITLE"), nth("TEL", 0), nth("TEL", 1), nth("TEL", 2),
                      nth("EMAIL", 0), nth("EMAIL", 1), nth("EMAIL", 2), all("ADR"), all("URL"), all("BDAY"), all("NOTE")});
      ++cards;
      cur.reset();
      continue;
    }
    if (!cur) continue;
    auto& c = *cur;
    if (p.name == "N") {
      // Cut before unescaping; the other way round, an escaped semicolon would look like a
      // separator.
      auto pieces = splitValue(p.value);
      c.last = icsUnescape(pieces[0]);
      if (pieces.size() > 1) c.first = icsUnescape(pieces[1]);
      // A later N replaces the first and last name, but the fallback stays with the first N that
      // has two pieces.
      if (pieces.size() >= 2 && !c.haveFallback) {
        c.nFallback = std::string(trimSpace(icsUnescape(pieces[1]) + " " + icsUnescape(pieces[0])));
        c.haveFallback = true;
      }
    } else if (p.name == "FN" || p.name == "TEL" || p.name == "EMAIL" || p.name == "URL" || p.name == "BDAY" ||
               p.name == "NOTE" || p.name == "TITLE") {
      c.props[p.name].push_back(icsUnescape(p.value));
    } else if (p.name == "ADR") {
      std::vector<std::string> parts;
      // Empty parts are dropped: ";;1 Main St;Springfield;;12345;USA" becomes "1 Main St,
      // Springfield, 12345, USA".
      for (auto& piece : splitValue(p.value))
        if (std::string t(trimSpace(icsUnescape(piece))); !t.empty()) parts.push_back(t);
      c.props["ADR"].push_back(join(parts, ", "));
    } else if (p.name == "ORG") {
      // An empty unit leaves two spaces, which are made one: "A;;B" gives "A B".
      std::string v = replaceAll(icsUnescape(join(splitValue(p.value), " ")), "  ", " ");
      c.props["ORG"].push_back(std::string(trimSpace(v)));
    }
  }
  if (cards == 0) return fail("no vCards found");
  return writeCSVFile(out, rows);
}

Status csvToVcf(convCtx&, const std::string& in, const std::string& out) {
  auto rows = readCSVFile(in);
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() < 2) return fail("the csv has no data rows");
  const auto& h = (*rows)[0];
  int full = headerIndex(h, {"Name", "Full Name", "Display Name", "FN"});
  int first = headerIndex(h, {"First Name", "Given Name", "Firstname"});
  int last = headerIndex(h, {"Last Name", "Family Name", "Surname", "Lastname"});
  if (full < 0 && first < 0 && last < 0) return fail("no Name (or First Name / Last Name) column found in the header row");
  int org = headerIndex(h, {"Organization", "Company", "Org"});
  int title = headerIndex(h, {"Title", "Job Title"});
  int note = headerIndex(h, {"Note", "Notes"});
  int adr = headerIndex(h, {"Address"});
  int web = headerIndex(h, {"Website", "Url", "Web"});
  int bday = headerIndex(h, {"Birthday", "Bday"});
  auto phones = columnsStarting(h, {"phone", "mobile", "tel"});
  std::vector<int> mails;
  for (int i : columnsStarting(h, {"email", "e-mail", "mail"}))
    if (std::find(phones.begin(), phones.end(), i) == phones.end()) mails.push_back(i);
  std::string text;
  auto line = [&](const std::string& l) { text += l + "\r\n"; };
  for (size_t r = 1; r < rows->size(); ++r) {
    const auto& rec = (*rows)[r];
    std::string fn = cell(rec, full);
    // trimSpace removes the joining space when one or both names are missing.
    if (fn.empty()) fn = std::string(trimSpace(cell(rec, first) + " " + cell(rec, last)));
    line("BEGIN:VCARD");
    line("VERSION:3.0");
    if (std::string e = icsEscape(fn); !e.empty()) line(foldLine("FN:" + e));
    // Written even when both names are empty. The five parts are last name, first name and three
    // empty ones.
    line("N:" + icsEscape(cell(rec, last)) + ";" + icsEscape(cell(rec, first)) + ";;;");
    if (std::string v = cell(rec, org); !v.empty()) line(foldLine("ORG:" + icsEscape(v)));
    if (std::string v = cell(rec, title); !v.empty()) line(foldLine("TITLE:" + icsEscape(v)));
    for (int i : phones)
      if (std::string v = cell(rec, i); !v.empty()) line(foldLine("TEL;TYPE=VOICE:" + oneLine(v)));
    for (int i : mails)
      if (std::string v = cell(rec, i); !v.empty()) line(foldLine("EMAIL;TYPE=INTERNET:" + oneLine(v)));
    // The whole address goes into the street, the third of seven parts, with its own semicolons
    // escaped.
    if (std::string v = cell(rec, adr); !v.empty()) line(foldLine("ADR;TYPE=HOME:;;" + icsEscape(v) + ";;;;"));
    if (std::string v = cell(rec, web); !v.empty()) line(foldLine("URL:" + oneLine(v)));
    if (std::string v = cell(rec, bday); !v.empty()) line(foldLine("BDAY:" + oneLine(v)));
    if (std::string v = cell(rec, note); !v.empty()) line(foldLine("NOTE:" + icsEscape(v)));
    line("END:VCARD");
  }
  return writeFile(out, text);
}

Status icsToCsv(convCtx&, const std::string& in, const std::string& out) {
  auto lines = readUnfolded(in);
  if (!lines) return std::unexpected(lines.error());
  csvRows rows{{"Summary", "Start", "End", "All Day", "Location", "Description"}};
  struct event {
    std::map<std::string, std::string> v;
    bool allDay = false, endIsDate = false;
  };
  std::optional<event> cur;
  // Components inside the event (its reminders, VALARM) have properties of their own: an alarm's
  // SUMMARY or DESCRIPTION ("Alarm notification") never describes the event.
  size_t nested = 0;
  for (const std::string& raw : *lines) {
    contentLine p = readProp(raw);
    if (!p.ok) continue;
    // A new VEVENT replaces one that was never closed.
    if (p.name == "BEGIN" && iequalsAscii(trimSpace(p.value), "VEVENT")) {
      cur.emplace();
      nested = 0;
      continue;
    }
    if (cur && p.name == "BEGIN") {
      ++nested;
      continue;
    }
    // END:VEVENT is left out here, so it closes the event even when an inner component lacks its
    // END.
    if (cur && nested > 0 && p.name == "END" && !iequalsAscii(trimSpace(p.value), "VEVENT")) {
      --nested;
      continue;
    }
    if (p.name == "END" && iequalsAscii(trimSpace(p.value), "VEVENT")) {
      if (cur) {
        auto& e = cur->v;
        // An all-day end is stored as the day after the event; the End column holds the last
        // day itself, as the way back reads it.
        dateTime last;
        // Done at END because DTEND may come before DTSTART. Both dates are YYYY-MM-DD, so
        // comparing them as text gives their order. 2024-05-04 becomes 2024-05-03; an end equal to
        // the start is left as it is.
        if (cur->allDay && cur->endIsDate && matchLayout("YYYY-MM-DD", e["DTEND"], {}, last) &&
            e["DTEND"] > e["DTSTART"])
          e["DTEND"] = ymd(previousDay(last), "-");
        // Follows the order of the header row. A property the event lacks gives an empty cell.
        rows.push_back({e["SUMMARY"], e["DTSTART"], e["DTEND"], cur->allDay ? "yes" : "", e["LOCATION"], e["DESCRIPTION"]});
        cur.reset();
      }
      continue;
    }
    if (!cur || nested > 0) continue;
    if (p.name == "DTSTART" || p.name == "DTEND") {
      icsValue t = icsTime(p.value, p.params);
      cur->v[p.name] = t.text;
      if (p.name == "DTSTART") cur->allDay = t.date;
      else cur->endIsDate = t.date;
    } else if (p.name == "SUMMARY" || p.name == "LOCATION" || p.name == "DESCRIPTION") {
      cur->v[p.name] = icsUnescape(p.value);
    }
  }
  if (rows.size() < 2) return fail("no events found");
  return writeCSVFile(out, rows);
}

Status csvToIcs(convCtx&, const std::string& in, const std::string& out) {
  auto rows = readCSVFile(in);
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() < 2) return fail("the csv has no data rows");
  const auto& h = (*rows)[0];
  int summary = headerIndex(h, {"Summary", "Subject", "Title", "Name", "Event"});
  int start = headerIndex(h, {"Start", "Start Date", "DTSTART", "Begin", "Date"});
  if (summary < 0 || start < 0)
    return fail("the csv needs a Summary (or Subject/Title) and a Start (or Start Date) column");
  int end = headerIndex(h, {"End", "End Date", "DTEND"});
  int loc = headerIndex(h, {"Location", "Place"});
  int desc = headerIndex(h, {"Description", "Notes", "Note"});
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Marrowquill//EN\r\nCALSCALE:GREGORIAN\r\n";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::string runStamp = sfmt("%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec);
  auto line = [&](const std::string& l) { text += l + "\r\n"; };
  size_t events = 0;
  // i counts data rows from 0, so the row number in messages is i + 2, with the header as row 1.
  for (size_t i = 0; i + 1 < rows->size(); ++i) {
    const auto& rec = (*rows)[i + 1];
    std::string sum = cell(rec, summary), st = cell(rec, start);
    if (sum.empty() && st.empty()) continue;
    auto from = parseAnyDate(st);
    // One unreadable start stops the conversion before anything is written.
    if (!from) return fail(errorf("row %d: %v", i + 2, from.error()));
    std::optional<dateTime> to;
    if (std::string e = cell(rec, end); !e.empty())
      if (auto t = parseAnyDate(e)) to = *t;
    line("BEGIN:VEVENT");
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The index keeps the ids of one run apart even if the clock gives the same value twice.
    line(sfmt("UID:wj-%d-%d@marrowquill", ns, i));
    line("DTSTAMP:" + runStamp);
    // The start alone decides between an all-day and a timed event.
    if (from->dateOnly) {
      line("DTSTART;VALUE=DATE:" + ymd(*from, ""));
      // The End column holds the last day, while DTEND is the day after it: 2024-05-03 is written
      // as 20240504. icsToCsv takes the day off again.
      if (to) line("DTEND;VALUE=DATE:" + ymd(nextDay(*to), ""));
    } else {
      line("DTSTART:" + stamp(*from));
      if (to) line("DTEND:" + stamp(*to));
    }
    line(foldLine("SUMMARY:" + icsEscape(sum)));
    if (std::string v = cell(rec, loc); !v.empty()) line(foldLine("LOCATION:" + icsEscape(v)));
    if (std::string v = cell(rec, desc); !v.empty()) line(foldLine("DESCRIPTION:" + icsEscape(v)));
    line("END:VEVENT");
    ++events;
  }
  if (events == 0) return fail("no events found");
  text += "END:VCALENDAR\r\n";
  return writeFile(out, text);
}

}  // namespace mq
