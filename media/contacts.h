// Address books (vCard) and calendars (iCalendar) to and from CSV.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

struct convCtx;

using csvRows = std::vector<std::vector<std::string>>;

// The separator is guessed from the first line (semicolon, comma or TAB); blank lines are skipped.
Result<csvRows> readCSVFile(const std::string& path);
// UTF-8 mark, comma separator, CR LF after each record.
Status writeCSVFile(const std::string& path, const csvRows& records);
int headerIndex(const std::vector<std::string>& header, const std::vector<std::string_view>& names);
std::string cell(const std::vector<std::string>& record, int index);

std::vector<std::string> unfold(std::string_view text);
struct contentLine {
  std::string name, params, value;
  bool ok = false;
};
contentLine splitProp(std::string_view line);
std::string icsUnescape(std::string_view s);
std::string icsEscape(std::string_view s);
std::string foldLine(std::string_view line);
// With params, their CHARSET names the decoded bytes' character set.
std::string decodeQP(std::string_view value, std::string_view params = {});

struct icsValue {
  std::string text;
  bool date = false;
};
icsValue icsTime(std::string_view value, std::string_view params);

struct dateTime {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool dateOnly = false;
};
Result<dateTime> parseAnyDate(std::string_view text);

Status vcfToCsv(convCtx& ctx, const std::string& in, const std::string& out);
Status csvToVcf(convCtx& ctx, const std::string& in, const std::string& out);
Status icsToCsv(convCtx& ctx, const std::string& in, const std::string& out);
Status csvToIcs(convCtx& ctx, const std::string& in, const std::string& out);

}  // namespace mq
