// Inputs that multiply: small workbooks whose repeats, spaces and far columns would expand past any
// real file, YAML aliases of aliases, tables much longer than wide. Each conversion runs in a child
// held to a small address space, so one that holds more than its input justifies ends there instead
// of passing on a large machine.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/addrcap.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

using testkit::ConvTest;

class Limits : public ConvTest {
 protected:
  // The conversion's outcome in a child whose address space is capped: "ok" or the refusal's words,
  // or what ended the child. With room, the cap is what the child already maps plus asBytes: the
  // tests before it leave the process larger or smaller, the conversion's own need is measured.
  std::string convCapped(std::string_view src, std::string_view dst, const std::string& in, uint64_t asBytes,
                         bool room = false) {
    std::string out = path(std::string("out") + std::to_string(++n_) + "." + std::string(dst));
    return testkit::inChild([&] {
      capAddressSpace(room ? mappedBytes() + asBytes : asBytes);
      try {
        auto st = dataConvert(ctx, src, dst, in, out);
        return st ? std::string("ok") : st.error().text();
      } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
      }
    });
  }
  std::string ods(const std::string& name, const std::string& rows) {
    dxZipW z;
    z.store("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
    z.deflate("content.xml",
              "<office:document-content xmlns:office='o' xmlns:table='t' xmlns:text='x'><office:body>"
              "<office:spreadsheet><table:table table:name='S'>" +
                  rows + "</table:table></office:spreadsheet></office:body></office:document-content>");
    auto b = z.bytes();
    EXPECT_TRUE(b.has_value());
    return put(name, b ? *b : "");
  }
  // A workbook of one sheet whose sheetData holds rows.
  std::string xlsx(const std::string& name, const std::string& rows) {
    dxZipW z;
    z.deflate("xl/workbook.xml",
              "<workbook xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'><sheets>"
              "<sheet name='S' r:id='rId1'/></sheets></workbook>");
    z.deflate("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>");
    auto b = z.bytes();
    EXPECT_TRUE(b.has_value());
    return put(name, b ? *b : "");
  }
  static std::string cell(const std::string& text, int rep = 1) {
    std::string r = rep > 1 ? " table:number-columns-repeated='" + std::to_string(rep) + "'" : "";
    return "<table:table-cell" + r + "><text:p>" + text + "</text:p></table:table-cell>";
  }
  static std::string row(const std::string& cells, int rep = 1) {
    std::string r = rep > 1 ? " table:number-rows-repeated='" + std::to_string(rep) + "'" : "";
    return "<table:table-row" + r + ">" + cells + "</table:table-row>";
  }
  static constexpr uint64_t kCap = uint64_t(512) << 20;
  // Room for a conversion of a long JSON list that holds one record at a time: its whole tree takes
  // about twice this.
  static constexpr uint64_t kRoom = uint64_t(48) << 20;
};

TEST_F(Limits, SmallWorkbooksThatMultiplyAreRefusedInTheirWords) {
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += cell("v" + std::to_string(i), 1024);
  std::string long40;  // one row of 40 texts of 1,000 bytes, each repeated across 1,024 columns
  for (int i = 0; i < 40; ++i) long40 += cell(std::string(1000, char('a' + i % 26)), 1024);
  struct {
    const char* name;
    std::string body;
    const char* to;
    const char* want;
  } cases[] = {
      {"wide.ods", row(wide, 1000), "json", "the spreadsheet's repeated rows expand too far (limit 32 MB for this file)"},
      {"two.ods", row(cell("x", 1024) + cell("y", 1024), 1000), "yaml",
       "the spreadsheet's repeated rows expand too far (limit 32 MB for this file)"},
      {"cells.ods", row(long40), "csv", "the spreadsheet's repeated cells expand too far (limit 32 MB for this file)"},
      {"spaces.ods",
       row("<table:table-cell><text:p>a<text:s text:c='100000000'/>b</text:p></table:table-cell>"), "csv",
       "the spreadsheet's repeated spaces expand too far (limit 32 MB for this file)"},
  };
  for (auto& c : cases) EXPECT_EQ(convCapped("ods", c.to, ods(c.name, c.body), kCap), c.want) << c.name;
}

TEST_F(Limits, EmptyRowsAndColumnsToTheSheetsEndCostNothing) {
  // As LibreOffice writes a sheet: its data, then empty cells and rows repeated to the sheet's edge.
  std::string rows;
  for (int r = 0; r < 3; ++r)
    rows += row(cell("r" + std::to_string(r) + "a") + cell("b") + "<table:table-cell table:number-columns-repeated='16381'/>");
  rows += row("<table:table-cell table:number-columns-repeated='16384'/>", 1048573);
  std::string in = ods("lo.ods", rows);
  EXPECT_EQ(convCapped("ods", "csv", in, kCap), "ok");
  std::string out = get(path("out" + std::to_string(n_) + ".csv"));
  EXPECT_EQ(out, "r0a,b\nr1a,b\nr2a,b\n");
}

TEST_F(Limits, RepeatsWithinTheBudgetExpandWhole) {
  // 1,000 rows of 300 cells from a few hundred bytes: within the budget of any file.
  std::string in = ods("ok.ods", row(cell("h", 300)) + row(cell("1", 300), 1000));
  EXPECT_EQ(convCapped("ods", "csv", in, kCap), "ok");
  std::string out = get(path("out" + std::to_string(n_) + ".csv"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1001);
  EXPECT_EQ(out.substr(out.size() - 7), ",1,1,1\n");
}

TEST_F(Limits, XLSXCellsFarAcrossAreGapsThatSpendTheBudget) {
  // Every row one cell in the last column: 16,383 empty cells before it, a row at a time.
  std::string rows;
  for (int r = 1; r <= 4000; ++r) rows += "<row><c r='XFD" + std::to_string(r) + "' t='inlineStr'><is><t>x</t></is></c></row>";
  EXPECT_EQ(convCapped("xlsx", "json", xlsx("far.xlsx", rows), kCap),
            "the spreadsheet's gaps before far columns expand too far (limit 32 MB for this file)");
  // An empty cell far across is no gap: nothing follows it.
  std::string empties;
  for (int r = 1; r <= 4000; ++r)
    empties += "<row><c r='A" + std::to_string(r) + "'><v>" + std::to_string(r) + "</v></c><c r='XFD" + std::to_string(r) + "'/></row>";
  EXPECT_EQ(convCapped("xlsx", "csv", xlsx("empties.xlsx", empties), kCap), "ok");
  std::string out = get(path("out" + std::to_string(n_) + ".csv"));
  EXPECT_EQ(out.substr(0, 4), "1\n2\n");
}

TEST_F(Limits, YAMLAliasesOfAliasesAreRefusedBeforeTheyExpand) {
  std::string y = "a0: &a0 [x]\n";
  for (int i = 1; i <= 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 7; ++k) y += ", " + prev;
    y += "]\n";
  }
  y += "top: *a8\n";
  std::string said = convCapped("yaml", "csv", put("laughs.yaml", y), uint64_t(256) << 20);
  EXPECT_TRUE(said.starts_with("the YAML file's aliases expand too far (")) << said;
  EXPECT_TRUE(said.ends_with(" nodes, limit 1000000)")) << said;
}

// Records each with a key of its own make a table as wide as it is long: its cells are counted as
// each record comes, so 769 KB of them are refused in our words within a small address space, not
// after gigabytes of padding; ragged records below the limit keep only what they fill.
TEST_F(Limits, RecordsOfNewKeysAreRefusedAsTheyCome) {
  std::string json = "[";
  for (int i = 0; i < 60000; ++i) json += (i ? ",{\"k" : "{\"k") + std::to_string(i) + "\":" + std::to_string(i % 10) + "}";
  json += "]";
  std::string in = put("keys.json", json);
  for (const char* to : {"csv", "xlsx", "html"}) {
    std::string said = convCapped("json", to, in, uint64_t(256) << 20, true);
    EXPECT_TRUE(said.starts_with("the table is too large for this conversion (") &&
                said.ends_with(" columns, limit 1073741824 cells)"))
        << to << ": " << said;
  }
  // The same records as NDJSON, and a JSON object whose one member holds them: the same words.
  std::string nd;
  for (int i = 0; i < 60000; ++i) nd += "{\"k" + std::to_string(i) + "\":1}\n";
  std::string said = convCapped("ndjson", "xlsx", put("keys.ndjson", nd), uint64_t(256) << 20, true);
  EXPECT_TRUE(said.starts_with("the table is too large for this conversion (")) << said;
  said = convCapped("json", "md", put("wrapped.json", "{\"data\":" + json + "}"), uint64_t(256) << 20, true);
  EXPECT_TRUE(said.starts_with("the table is too large for this conversion (")) << said;
  // 3,000 such records are a table of 9 million cells, nearly all empty: held in little room.
  std::string few = "[";
  for (int i = 0; i < 3000; ++i) few += (i ? ",{\"k" : "{\"k") + std::to_string(i) + "\":" + std::to_string(i) + "}";
  few += "]";
  EXPECT_EQ(convCapped("json", "xlsx", put("few.json", few), uint64_t(64) << 20, true), "ok");
}

TEST_F(Limits, DeepTOMLHeadersAreRefusedBeforeTheyAreRead) {
  // 32 KB, one table header 16,000 keys deep: refused with the limit, in a small address space.
  std::string h = "[a";
  for (int i = 1; i < 16000; ++i) h += ".a";
  std::string in = put("deep.toml", h + "]\nx = 1\n");
  EXPECT_EQ(convCapped("toml", "json", in, uint64_t(64) << 20, true),
            "the TOML file nests tables and lists deeper than the limit of 1000");
  // Many keys of one table and many tables read in time and room linear in the file.
  std::string wide, tables;
  for (int i = 0; i < 200000; ++i) wide += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  for (int i = 0; i < 20000; ++i) tables += "[t" + std::to_string(i % 100) + ".a.b.c.d.e.f.g.h.s" + std::to_string(i) + "]\nx = 1\n";
  EXPECT_EQ(convCapped("toml", "json", put("wide.toml", wide), uint64_t(256) << 20, true), "ok");
  EXPECT_EQ(convCapped("toml", "json", put("tables.toml", tables), uint64_t(256) << 20, true), "ok");
  std::string out = get(path("out" + std::to_string(n_) + ".json"));
  EXPECT_TRUE(out.starts_with("{\n  \"t0\": {\n    \"a\": {\n")) << out.substr(0, 40);
}

TEST_F(Limits, LongTablesToTreeTargetsHoldNoTree) {
  // 400,000 rows (about 14 MB) would take far more than the cap as a tree of row objects.
  std::string csv = "id,name.first,name.last,n\n";
  for (int i = 0; i < 400000; ++i) csv += std::to_string(i) + ",Ann,Lee," + std::to_string(i % 97) + ".5\n";
  std::string in = put("long.csv", csv);
  for (const char* to : {"json", "ndjson", "yaml"}) EXPECT_EQ(convCapped("csv", to, in, uint64_t(160) << 20), "ok") << to;
  std::string nd = get(path("out" + std::to_string(n_ - 1) + ".ndjson"));
  EXPECT_EQ(std::count(nd.begin(), nd.end(), '\n'), 400000);
  EXPECT_EQ(nd.substr(0, 52), "{\"id\":0,\"name\":{\"first\":\"Ann\",\"last\":\"Lee\"},\"n\":0.5}");
  std::string y = get(path("out" + std::to_string(n_) + ".yaml"));
  EXPECT_EQ(y.substr(0, 50), "- id: 0\n  name:\n    first: Ann\n    last: Lee\n  n: ");
}

TEST_F(Limits, LongJSONListsHoldNoTree) {
  // 100,000 records (about 9 MB) would take more than the cap as a tree, as a list and as the
  // one member of an object alike; every target is written from one record at a time.
  std::string list = "[";
  for (int i = 0; i < 100000; ++i)
    list += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"name\":{\"first\":\"Ann\",\"last\":\"Lee\"},\"n\":" +
            std::to_string(i % 97) + ".50,\"tags\":[\"x\",null]}";
  list += "]";
  std::string in = put("long.json", list), wrapped = put("wrapped.json", "{\"rows\":" + list + "}");
  for (const char* to : {"csv", "tsv", "xlsx", "ods", "html", "md", "ndjson", "yaml", "toml", "xml", "ini", "sql", "txt"}) {
    EXPECT_EQ(convCapped("json", to, in, kRoom, true), "ok") << to;
    EXPECT_EQ(convCapped("json", to, wrapped, kRoom, true), "ok") << to << " wrapped";
  }
  std::string csv = get(path("out1.csv"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 100001);
  EXPECT_EQ(csv.substr(0, 60), "id,name.first,name.last,n,tags.0,tags.1\n0,Ann,Lee,0.50,x,\n1,");
  std::string txt = get(path("out" + std::to_string(n_) + ".txt"));
  EXPECT_EQ(txt.substr(0, 48), "id     name.first  name.last  n      tags.0  tag");
  // Objects of several members reach table targets member by member: one sheet per list of records,
  // or the one row the whole object flattens to.
  std::string sheets = put("sheets.json", "{\"a\":" + list + ",\"b\":" + list + "}");
  std::string record = put("record.json", "{\"rows\":" + list + ",\"source\":\"x\"}");
  EXPECT_EQ(convCapped("json", "xlsx", sheets, kRoom, true), "ok");
  EXPECT_EQ(convCapped("json", "csv", record, kRoom, true), "ok");
  std::string row = get(path("out" + std::to_string(n_) + ".csv"));
  EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 2);
  EXPECT_EQ(row.substr(0, 30), "rows.0.id,rows.0.name.first,ro");
}

}  // namespace
}  // namespace mq
