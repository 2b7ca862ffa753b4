/*
 * Writes parsed tables as a SQL script or as padded plain text. For SQL, a column is typed from
 * all its cells before the rows go out, because the type decides whether a cell is written bare or
 * quoted. For text, the table is gone over twice, to measure and then to print, and both passes
 * must clean cells alike or the widths would not fit. Both stop their rows at a failed write and
 * return what close() gives.
 */
#include "dataconv/sqltxt.h"

#include <algorithm>

#include "base/path.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "dataconv/output.h"
#include "dataconv/sheet.h"

namespace mq {

namespace {

// -?(0|[1-9][0-9]{0,17})
bool sqlInteger(std::string_view s) {
  // At most 18 digits, so the largest, 999999999999999999, stays under the signed 64-bit limit of
  // 9223372036854775807. A leading zero fails, so 007 keeps its zeros as text, while -0 passes.
  size_t i = s.size() && s[0] == '-' ? 1 : 0;
  std::string_view d = s.substr(i);
  if (d == "0") return true;
  if (d.empty() || d.size() > 18 || d[0] < '1' || d[0] > '9') return false;
  return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// U+0000 ends a line for sqlite3's shell, whose next line could then run as a dot-command: it never
// reaches the script in identifiers, nor in standard literals; MySQL's literals spell it \0.
std::string quoteIdent(std::string_view name, bool mysql) {
  char q = mysql ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    if (c == '\0') continue;
    out += c;
    if (c == q) out += c;
  }
  out += q;
  return out;
}

// Doubles a quote in either dialect, but a backslash for MySQL alone, where it starts an escape;
// doubling it in a standard literal would change the data.
void literal(outFile& w, std::string_view s, bool mysql) {
  w.put('\'');
  for (char c : s) {
    if (c == '\0') {
      if (mysql) w.put("\\0");
      continue;
    }
    if (c == '\'') w.put('\'');
    if (mysql && c == '\\') w.put('\\');
    w.put(c);
  }
  w.put('\'');
}

}  // namespace

std::string_view d_sqlColumnType(const dTable& t, size_t c) {
  bool any = false, allInt = true, allReal = true;
  for (auto r : t.Rows) {
    std::string_view v = dTable::cell(r, c);
    if (v.empty()) continue;
    any = true;
    // Cells seen while allInt still held skip the REAL test, which loses nothing, as every integer
    // form is a real form too: 1 then 2.5 gives REAL, 1 then 1e5 gives TEXT.
    if (allInt && !sqlInteger(v)) allInt = false;
    if (!allInt && allReal) {
      std::string_view u = v[0] == '-' ? v.substr(1) : v;
      // -?(0|[1-9][0-9]*)(\.[0-9]+)? with no length limit
      bool ok = !u.empty() && (u[0] != '0' || u.size() == 1 || u[1] == '.');
      size_t i = 0;
      while (ok && i < u.size() && u[i] >= '0' && u[i] <= '9') ++i;
      if (ok && i == 0) ok = false;
      if (ok && i < u.size()) {
        ok = u[i] == '.' && i + 1 < u.size();
        for (size_t k = i + 1; ok && k < u.size(); ++k) ok = u[k] >= '0' && u[k] <= '9';
      }
      if (!ok) allReal = false;
    }
    if (!allInt && !allReal) return "TEXT";
  }
  if (!any) return "TEXT";
  return allInt ? "INTEGER" : "REAL";
}

// Turns each run of other bytes into one underscore, then trims underscores at both ends: "2024
// sales!" becomes 2024_sales_, then 2024_sales, then t_2024_sales because of the leading digit.
// Underscores already in the input are not merged, so a__b stays.
std::string d_sqlTableName(std::string_view raw) {
  std::string out;
  bool run = false;
  for (char c : raw) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (ok) {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  size_t b = out.find_first_not_of('_');
  out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of('_') - b + 1);
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "t_" + out;
  return out;
}

Status writeSQL(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets) {
  bool mysql = toLowerAscii(ctx.Opts.Str("dialect", "sqlite")) == "mysql";
  std::string tableOpt = ctx.Opts.Str("table", "");
  outFile w;
  if (auto st = w.open(path, &ctx); !st) return st;
  for (size_t s = 0; s < sheets.size(); ++s) {
    const dTable& t = sheets[s].T;
    std::string raw;
    // The table option names a lone sheet only; several sheets would all get the same name from
    // it.
    if (sheets.size() == 1) {
      raw = tableOpt;
      if (raw.empty()) {
        raw = baseName(path);  // the output's own name, which its part has too
        if (size_t dot = raw.rfind('.'); dot != std::string::npos) raw.resize(dot);
      }
    } else {
      raw = sheets[s].Name;
    }
    std::string table = quoteIdent(d_sqlTableName(raw), mysql);
    if (s) w.put('\n');
    w.put("CREATE TABLE ");
    w.put(table);
    w.put(" (\n");
    std::vector<std::string_view> types;
    std::string cols;
    for (size_t c = 0; c < t.Header.size(); ++c) {
      types.push_back(d_sqlColumnType(t, c));
      std::string q = quoteIdent(t.Header[c], mysql);
      w.put("  ");
      w.put(q);
      w.put(' ');
      w.put(types.back());
      if (c + 1 < t.Header.size()) w.put(',');
      w.put('\n');
      if (c) cols += ", ";
      cols += q;
    }
    w.put(");\n");
    for (size_t m = 0; m < t.Rows.size() && w.ok(); ++m) {
      // Rows 0, 100, 200 and so on open a new INSERT, after ending the one before.
      if (m % 100 == 0) {
        if (m) w.put(";\n");
        w.put("INSERT INTO ");
        w.put(table);
        w.put(" (");
        w.put(cols);
        w.put(") VALUES\n");
      } else {
        w.put(",\n");
      }
      w.put("  (");
      for (size_t c = 0; c < t.Header.size(); ++c) {
        if (c) w.put(", ");
        std::string_view v = dTable::cell(t.Rows[m], c);
        // NULL in TEXT columns too. Typing skips empty cells, so a gap does not turn a number
        // column into text.
        if (v.empty()) {
          w.put("NULL");
        } else if (types[c] == "TEXT") {
          literal(w, v, mysql);
        } else {
          // Needs no quotes: d_sqlColumnType has checked every non-empty cell of this column, so
          // it holds only digits, a minus and a point.
          w.put(v);
        }
      }
      w.put(')');
    }
    if (!t.Rows.empty()) w.put(";\n");
  }
  return w.close();
}

namespace {

std::string cleanCell(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += " / ";
    } else if (c == '\t') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Status writeTXT(const convCtx& ctx, const std::string& path, const dTable& t) {
  size_t n = t.Header.size();
  std::vector<size_t> width(n);
  for (size_t c = 0; c < n; ++c) {
    width[c] = dCharCount(cleanCell(t.Header[c]));
    for (auto r : t.Rows) width[c] = std::max(width[c], dCharCount(cleanCell(dTable::cell(r, c))));
  }
  outFile w;
  if (auto st = w.open(path, &ctx); !st) return st;
  std::string line;
  auto emit = [&](auto cellOf) {
    line.clear();
    for (size_t c = 0; c < n; ++c) {
      std::string cell = cellOf(c);
      line += cell;
      // Pads to the column width plus a gap of two: Ann in a column of width 5 gets 2 + 2 spaces.
      // The max keeps the unsigned subtraction from wrapping when the cell is wider, as the one
      // dash under a column of width 0 is.
      if (c + 1 < n) line.append(std::max(width[c], dCharCount(cell)) - dCharCount(cell) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    w.put(line);
  };
  emit([&](size_t c) { return cleanCell(t.Header[c]); });
  emit([&](size_t c) { return std::string(std::max<size_t>(width[c], 1), '-'); });
  // A failed write (a full disk, the output limit) ends the rows: nothing more can reach the file.
  for (auto r : t.Rows) {
    if (!w.ok()) break;
    emit([&](size_t c) { return cleanCell(dTable::cell(r, c)); });
  }
  return w.close();
}

}  // namespace mq
