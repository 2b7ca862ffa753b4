/*
 * Tests the XLSX reader and writer from both sides. Hand-made XML parts are zipped into small
 * workbooks and read back through readXLSX, which pins down cell types, styles, fallbacks,
 * refusals and budgets. For writing, a CSV goes through dataConvert and the resulting parts are
 * compared byte for byte, then read again. The last group exchanges workbooks with LibreOffice and
 * openpyxl, so the two directions are also checked against programs that share none of this code.
 * Conversions run on the fixture's ctx, whose Notes have to be emptied before a test compares
 * them.
 */
#include "dataconv/xlsx.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

using rows = std::vector<std::vector<std::string>>;

// Serials count days, and the fraction is the time of day: 45000.5 is noon on 2023-03-15. With
// d1904 false, day 0 is 1899-12-30, so 1 gives 1899-12-31 and 61 gives 1900-03-01. With d1904
// true, day 0 is 1904-01-01. From 0 up to 1 only the time is printed, and a whole positive serial
// prints only the date, yet -1 keeps its 00:00:00. 2958465 is the last day of year 9999, so one
// more falls back to the number's text, as does -700000, which lies before year 0.
TEST(XLSXDates, Serials) {
  struct {
    bool d1904;
    double serial;
    const char* out;
  } cases[] = {
      {false, 45000, "2023-03-15"},         {false, 45000.5, "2023-03-15 12:00:00"}, {false, 0.75, "18:00:00"},
      {false, 1, "1899-12-31"},             {false, 61, "1900-03-01"},               {false, -1, "1899-12-29 00:00:00"},
      {true, 0.5, "12:00:00"},              {true, 1, "1904-01-02"},                 {false, 2958465, "9999-12-31"},
      {false, 150000, "2310-09-07"},        {false, 2958466, "2958466"},              {false, -700000, "-700000"},
      {false, 1e300, "1e+300"},             {false, 0, "00:00:00"},
  };
  for (auto& c : cases) EXPECT_EQ(d_serialToTime(c.d1904, c.serial), c.out) << c.serial;
}

// A format is a date format when a date or time letter stands in it as a code, not as literal
// text.
TEST(XLSXDates, FormatCodes) {
  // Brackets need care: [h] is elapsed hours and counts as time, while the locale tag [$-409] must
  // be passed over without hiding the d-mmm-yy after it.
  for (const char* d : {"yyyy-mm-dd", "[h]:mm:ss", "[$-409]d-mmm-yy", "mm:ss", "d/m/yyyy"}) EXPECT_TRUE(d_isDateFormat(d)) << d;
  // Here a d is present but is no day code: inside the colour name [Red], inside quotes, or right
  // after a backslash, an underscore or an asterisk, each of which takes the next character
  // literally. Treating one of these as a date would turn plain numbers into dates.
  for (const char* n : {"0.00", "#,##0", "0.00E+00", "General", "[Red]0.00", "0.0\"d\"", "\\d0", "_d0", "*d0"})
    EXPECT_FALSE(d_isDateFormat(n)) << n;
}

// Fixture for the tests on hand-made packages: pack zips the parts and returns the path of the
// file, sheetXML wraps rows into a worksheet, and read runs the reader with the fixture's ctx. A
// test that packs several workbooks gives each its own name so that they do not overwrite one
// another.
class XLSXTest : public testkit::ConvTest {
 protected:
  // A workbook made of the given parts (name, content).
  std::string pack(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& name = "t.xlsx") {
    dxZipW z;
    for (auto& [n, c] : parts) z.deflate(n, c);
    auto b = z.bytes();
    // A failed pack is recorded without stopping the test. An empty file is then written in place
    // of the package, so the optional is not dereferenced while empty.
    EXPECT_TRUE(b.has_value());
    return put(name, b ? *b : "");
  }
  static std::string sheetXML(const std::string& data) {
    return "<worksheet xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main'><sheetData>" + data +
           "</sheetData></worksheet>";
  }
  Result<std::vector<dSheet>> read(const std::string& p) { return readXLSX(ctx, p); }
};

// One sheet, tied to its part only through rId1. Tests that pack no relationships part therefore
// exercise the fallback to xl/worksheets/sheet1.xml.
const char* kWorkbook =
    "<workbook xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'><sheets>"
    "<sheet name='One' sheetId='1' r:id='rId1'/></sheets></workbook>";

// One workbook covers the cell types, style lookups, missing references and out-of-range indexes
// together; the expected rows below follow the data rows in order.
TEST_F(XLSXTest, ReadsCells) {
  // A cell's s attribute indexes the xf entries of cellXfs alone. If the one in cellStyleXfs were
  // counted too, s='1' would land on numFmtId 0 and A3 would stay 45000. Format 14 is redeclared
  // here as 0.00, yet A3 is expected as a date, so the built-in meaning of 14 wins. Format 164 is
  // a date through its declared code.
  std::string styles =
      "<styleSheet><numFmts><numFmt numFmtId='164' formatCode='d/m/yyyy'/><numFmt numFmtId='14' formatCode='0.00'/>"
      "</numFmts><cellStyleXfs><xf numFmtId='14'/></cellStyleXfs><cellXfs><xf numFmtId='0'/><xf numFmtId='14'/>"
      "<xf numFmtId='164'/></cellXfs></styleSheet>";
  // The third string is split into runs, which join to Hello; the x sits in a phonetic run (rPh)
  // and must stay out of the text.
  std::string shared =
      "<sst><si><t>h1</t></si><si><t>h2</t></si><si><r><t>Hel</t></r><rPh><t>x</t></rPh><r><t>lo</t></r></si></sst>";
  // Rows and cells may lack r, in which case they follow on from the previous one. C3 comes before
  // A3, so position comes from the reference and not from the order in the XML. Shared indexes 7
  // and -1 do not exist and give empty cells; styles -1 and 99 do not exist and leave 45000 a
  // number. XFE is column 16385, one past the last column XFD, so that cell is dropped.
  std::string data =
      "<row r='1'><c r='A1' t='s'><v>0</v></c><c r='C1' t='s'><v>1</v></c></row>"
      "<row r='3'><c r='C3'><v>1.0</v></c><c r='A3' s='1'><v>45000</v></c><c r='B3' s='2'><v>45000.5</v></c></row>"
      "<row><c t='s'><v>2</v></c><c t='s'><v>7</v></c><c t='s'><v>-1</v></c><c t='b'><v>0</v></c>"
      "<c t='e'><v>#DIV/0!</v></c></row>"
      "<row><c><v> 42 </v></c><c><v>abc</v></c><c s='-1'><v>45000</v></c><c s='99'><v>45000</v></c>"
      "<c t='inlineStr'><is><t>in</t><r><t>line</t></r></is></c><c><f>A1</f><v>1E3</v></c></row>"
      "<row><c r='XFE5'><v>9</v></c><c r='A5'><v>x</v></c></row>";
  // The relationship target is relative to xl/ and has a .. step, so it resolves to
  // xl/worksheets/s.xml. The entry is stored as XL/Worksheets/S.XML, which is found only if case
  // is ignored.
  std::string p = pack({{"[Content_Types].xml", "<Types/>"},
                        {"xl/workbook.xml", kWorkbook},
                        {"xl/_rels/workbook.xml.rels",
                         "<Relationships><Relationship Id='rId1' Target='worksheets/../worksheets/s.xml'/></Relationships>"},
                        {"xl/sharedStrings.xml", shared},
                        {"xl/styles.xml", styles},
                        {"XL/Worksheets/S.XML", sheetXML(data)}});
  auto s = read(p);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].Name, "One");
  // Row 1 has no B1, and the widest row has six cells, so the unnamed columns get col and their
  // 1-based number: col2, then col4 to col6. Had XFE5 been kept, the header would be 16385 names
  // long.
  EXPECT_EQ((*s)[0].T.Header, (std::vector<std::string>{"h1", "col2", "h2", "col4", "col5", "col6"}));
  // The gap at row 2 adds no empty row. Numbers come out in canonical form (1.0 as 1, 1E3 as
  // 1000), and dates in ISO form whatever the order in their format code. Rows may be shorter than
  // the header, as the last one is.
  EXPECT_EQ((*s)[0].T.Rows, (rows{{"2023-03-15", "2023-03-15 12:00:00", "1"},
                                  {"Hello", "", "", "false", "#DIV/0!"},
                                  {"42", "abc", "45000", "45000", "inline", "1000"},
                                  {"x"}}));
}

TEST_F(XLSXTest, MissingPartsAndErrors) {
  // No relationships: the first sheet is at its default path.
  std::string p = pack({{"xl/workbook.xml", kWorkbook}, {"xl/worksheets/sheet1.xml", sheetXML("<row><c><v>1</v></c></row>")}});
  auto s = read(p);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ((*s)[0].T.Header, (std::vector<std::string>{"1"}));

  // A row without cells and a cell with an empty value both count as nothing, so the workbook as a
  // whole is refused instead of giving an empty table.
  auto empty = read(pack({{"xl/workbook.xml", kWorkbook}, {"xl/worksheets/sheet1.xml", sheetXML("<row/><row><c><v></v></c></row>")}}, "e.xlsx"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "the file has no data");

  auto noWb = read(pack({{"x.xml", "<x/>"}}, "n.xlsx"));
  ASSERT_FALSE(noWb.has_value());
  EXPECT_EQ(noWb.error().text(), "not a valid xlsx file: file does not exist");

  // The rest of the message comes from the ZIP layer, so only the 23 characters of the prefix are
  // compared.
  auto notZip = read(put("z.xlsx", "not a zip"));
  ASSERT_FALSE(notZip.has_value());
  EXPECT_EQ(notZip.error().text().substr(0, 23), "not a valid xlsx file: ");

  auto broken = read(pack({{"xl/workbook.xml", kWorkbook}, {"xl/worksheets/sheet1.xml", "<worksheet><row>"}}, "b.xlsx"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().text().find("XML syntax error"), std::string::npos);

  // Entity declarations are never read.
  auto dtd = read(pack({{"xl/workbook.xml", kWorkbook},
                        {"xl/worksheets/sheet1.xml",
                         "<!DOCTYPE x [<!ENTITY a 'aaaa'>]><worksheet><sheetData><row><c t='str'><v>&a;</v></c></row>"
                         "</sheetData></worksheet>"}},
                       "d.xlsx"));
  ASSERT_FALSE(dtd.has_value());
}

TEST_F(XLSXTest, ASmallPackageCannotExpandWithoutBound) {
  // One shared string of 1 MiB copied into 2,000 cells would be 2 GiB of text; a file this small may
  // hold no more than its output may (256 MiB).
  std::string cells;
  // The 256 MiB limit is filled by 256 copies of the 1 MiB string, so the reader has to stop long
  // before the 2,000th cell.
  for (int i = 0; i < 2000; ++i) cells += "<c t='s'><v>0</v></c>";
  std::string p = pack({{"xl/workbook.xml", kWorkbook},
                        {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(1 << 20, 'x') + "</t></si></sst>"},
                        {"xl/worksheets/sheet1.xml", sheetXML("<row>" + cells + "</row>")}},
                       "bomb.xlsx");
  auto s = read(p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "the workbook's cells hold too much text for this conversion (limit 256 MB)");
}

// Shared strings spend the expansion budget as they are read: a part of millions of tiny strings,
// packed small, is refused before any cell uses them, while those of an ordinary workbook read.
TEST_F(XLSXTest, SharedStringsAreHeldToTheBudgetAsTheyAreRead) {
  // Each entry is 5 bytes of XML, 30 MB in all, which is far below the 1 GiB a workbook may
  // unpack, so the refusal has to come from the expansion budget. The strings are empty, so what
  // is charged is the cost of holding them: the 32 MiB floor is passed once each costs about 5.6
  // bytes.
  std::string many = "<sst>";
  for (int i = 0; i < 6000000; ++i) many += "<si/>";
  many += "</sst>";
  std::string p = pack({{"xl/workbook.xml", kWorkbook},
                        {"xl/sharedStrings.xml", many},
                        {"xl/worksheets/sheet1.xml", sheetXML("<row><c t='s'><v>0</v></c></row>")}},
                       "strings.xlsx");
  auto s = read(p);
  ASSERT_FALSE(s.has_value());
  // The limit depends on the packed size, which varies with the compressor, so it is worked out
  // from the file just written. The message shows it in whole MiB, rounded down.
  const uint64_t limit = kExpandFloor + kExpandPerByte * uint64_t(fileSize(p).value_or(0));
  EXPECT_EQ(s.error().text(), sfmt("the spreadsheet's shared strings expand too far (limit %d MB for this file)", limit >> 20));

  // The cells use the strings out of order, and the last one asks for index 2 of a table that
  // holds only 0 and 1.
  std::string p2 = pack({{"xl/workbook.xml", kWorkbook},
                         {"xl/sharedStrings.xml", "<sst><si><t>Hel</t><rPh><t>x</t></rPh><t>lo</t></si><si><t>b</t></si></sst>"},
                         {"xl/worksheets/sheet1.xml", sheetXML("<row><c t='s'><v>1</v></c><c t='s'><v>0</v></c></row>"
                                                               "<row><c t='s'><v>0</v></c><c t='s'><v>2</v></c></row>")}},
                        "few.xlsx");
  auto ok = read(p2);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].T.Header, (std::vector<std::string>{"b", "Hello"}));
  ASSERT_EQ((*ok)[0].T.Rows.size(), 1u);
  EXPECT_EQ((*ok)[0].T.Rows[0], (std::vector<std::string>{"Hello"}));  // the empty cell at the end is not kept
}

TEST_F(XLSXTest, WritesFixedPartsAndCells) {
  // Each field tests one choice of the writer: a header that looks like a number, a number with a
  // trailing zero, a leading space, a line break inside a field, and a last row of empty fields.
  std::string in = put("w.csv", "name,12,note\nAnn,12,1.50\n\" a\",-3.5,\"x\ny\"\n,,\n");
  std::string out = path("w.xlsx");
  ASSERT_TRUE(dataConvert(ctx, "csv", "xlsx", in, out).has_value());
  auto z = dxZip::open(out);
  ASSERT_TRUE(z.has_value());
  // The order of the entries is part of the check. There is no shared strings part, because text
  // is written inline in the cells.
  EXPECT_EQ(z->order(), (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                                  "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                                  "xl/worksheets/sheet1.xml"}));
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  EXPECT_EQ(*z->read("_rels/.rels"),
            decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                   "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                   "Target=\"xl/workbook.xml\"/></Relationships>");
  EXPECT_EQ(*z->read("xl/workbook.xml"),
            decl + "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                   "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet "
                   "name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  // The header 12 is text, while the 12 below it is a number. 1.50 stays text because a number
  // cell would read back as 1.5. Text with a leading space or a line break carries xml:space,
  // without which a reader may drop that whitespace. The row of empty fields leaves no row
  // element, which is why the CSV read back below is one line shorter than the input.
  EXPECT_EQ(*z->read("xl/worksheets/sheet1.xml"),
            decl + "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetViews><sheetView "
                   "workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
                   "</sheetView></sheetViews><cols><col min=\"1\" max=\"1\" width=\"8.0\" customWidth=\"1\"/><col min=\"2\" "
                   "max=\"2\" width=\"8.0\" customWidth=\"1\"/><col min=\"3\" max=\"3\" width=\"8.0\" customWidth=\"1\"/></cols>"
                   "<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t>name</t></is></c><c r=\"B1\" s=\"1\" "
                   "t=\"inlineStr\"><is><t>12</t></is></c><c r=\"C1\" s=\"1\" t=\"inlineStr\"><is><t>note</t></is></c></row>"
                   "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Ann</t></is></c><c r=\"B2\"><v>12</v></c><c r=\"C2\" "
                   "t=\"inlineStr\"><is><t>1.50</t></is></c></row><row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t "
                   "xml:space=\"preserve\"> a</t></is></c><c r=\"B3\"><v>-3.5</v></c><c r=\"C3\" t=\"inlineStr\"><is><t "
                   "xml:space=\"preserve\">x\ny</t></is></c></row></sheetData></worksheet>");
  // Our reader reads it back.
  EXPECT_EQ(conv("xlsx", "csv", get(out)), "name,12,note\nAnn,12,1.50\n\" a\",-3.5,\"x\ny\"\n");
}

TEST_F(XLSXTest, LimitsAndLongText) {
  dSheet wide;
  wide.Name = "w";
  // 16384 columns, up to XFD, is the most a sheet can have; this is one more.
  for (int i = 0; i < 16385; ++i) wide.T.Header.push_back("c" + std::to_string(i));
  auto st = writeXLSX(ctx, path("wide.xlsx"), {std::move(wide)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "too many columns for an xlsx sheet (16385, limit 16384)");
  dSheet tall;
  tall.Name = "t";
  tall.T.Header = {"a"};
  // The header takes a row of its own, so this many data rows need 1048577 rows in the sheet. The
  // count in the message is that of the data rows.
  tall.T.Rows.resize(1048576);
  st = writeXLSX(ctx, path("tall.xlsx"), {std::move(tall)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "too many rows for an xlsx sheet (1048576, limit 1048576)");
  dSheet big;
  big.Name = "b";
  big.T.Header = {"a"};
  // Text past the 32767 characters a cell can hold is cut, and the write still succeeds.
  big.T.Rows = {{std::string(40000, 'x')}};
  ASSERT_TRUE(writeXLSX(ctx, path("big.xlsx"), {std::move(big)}).has_value());
  auto back = readXLSX(ctx, path("big.xlsx"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].T.Rows[0][0].size(), 32767u);
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

// LibreOffice opens what we write and exports every sheet back as the CSV we started from; its own
// workbooks of that CSV (shared strings, dates, repeated cells) read back to it.
class OfficePeer : public testkit::ConvTest {};

// The values are already in the form a round trip gives back: ISO dates, numbers without spare
// zeros, and quotes only around fields with a comma, a line break or a quote. That allows
// comparing whole files byte for byte. The last row has two empty cells before a filled one, so
// its note must not slide to the left.
const char* kPeerCSV =
    "name,n,when,note\nAnn,12,2024-05-01,\"x, y\"\nBo,-3.5,2023-12-31,\"two\nlines\"\nCy,0.25,1999-01-02,plain\n"
    "Di,,,\"q\"\"uote\"\n";

TEST_F(OfficePeer, OpensOurWorkbooks) {
  MQ_NEED_OFFICE();
  std::string csv = put("in.csv", kPeerCSV);
  std::string wb = put("two.json", R"({"First":[{"a":"1","b":"x"}],"Second":[{"c":"é ü","d":"2.5"}]})");
  // The exported CSV files are named after the workbook and the sheet, without the workbook's
  // extension. The ODS files therefore have base names of their own (ours2, two2); otherwise the
  // exports of the two formats would land on the same names.
  ASSERT_TRUE(dataConvert(ctx, "csv", "xlsx", csv, path("ours.xlsx")).has_value());
  ASSERT_TRUE(dataConvert(ctx, "csv", "ods", csv, path("ours2.ods")).has_value());
  ASSERT_TRUE(dataConvert(ctx, "json", "xlsx", wb, path("two.xlsx")).has_value());
  ASSERT_TRUE(dataConvert(ctx, "json", "ods", wb, path("two2.ods")).has_value());
  std::string out = path("lo");
  ASSERT_TRUE(mkdirAll(out).has_value());
  testkit::officeConvert(dir, {"--convert-to", testkit::kOfficeCSVAll, path("ours.xlsx"), path("ours2.ods"),
                               path("two.xlsx"), path("two2.ods")},
                         out);
  std::string names;
  // Lists what LibreOffice produced, so a failure below shows whether an export is missing or
  // differs.
  for (auto& e : std::filesystem::directory_iterator(out)) names += e.path().filename().string() + " ";
  SCOPED_TRACE(names);
  EXPECT_EQ(get(out + "/ours-Sheet1.csv"), kPeerCSV);
  EXPECT_EQ(get(out + "/ours2-Sheet1.csv"), kPeerCSV);
  for (const char* base : {"two", "two2"}) {
    EXPECT_EQ(get(out + "/" + std::string(base) + "-First.csv"), "a,b\n1,x\n") << base;
    EXPECT_EQ(get(out + "/" + std::string(base) + "-Second.csv"), "c,d\né ü,2.5\n") << base;
  }
}

// openpyxl writes formulas without computing them: their cells come out empty, and the result says
// how many; a workbook whose program saved the values (LibreOffice's, here) reads them and says
// nothing. A CSV target counts the first sheet only, since it writes no other.
TEST_F(OfficePeer, FormulasWithoutSavedValuesAreCounted) {
  MQ_NEED_PYTHON();
  if (!testkit::havePyModule("openpyxl")) GTEST_SKIP() << "openpyxl (python3-openpyxl) is not installed";
  std::string wb = path("formulas.xlsx");
  // Sheet S has three formulas (C2, C3 and D1) and sheet T has one (A2), which gives 3 notes'
  // worth for the CSV target and 4 for JSON.
  testkit::run({testkit::python(), "-c",
                "import openpyxl,sys\nwb = openpyxl.Workbook(); ws = wb.active; ws.title = 'S'\n"
                "ws.append(['a', 'b', 'sum']); ws.append([1, 2, '=A2+B2']); ws.append([3, 4, '=A3*B3'])\n"
                "ws['D1'] = '=SUM(A2:A3)'\nws2 = wb.create_sheet('T'); ws2.append(['x']); ws2.append(['=1+1'])\n"
                "wb.save(sys.argv[1])",
                wb});
  struct Case {
    const char* to;
    std::vector<std::string> notes;
  } cases[] = {{"csv", {"3 formula cells have no saved value and are empty"}},
               {"json", {"4 formula cells have no saved value and are empty"}}};
  for (const Case& c : cases) {
    // Emptied before each conversion so that the comparison sees the notes of this one alone.
    ctx.Notes.clear();
    std::string out = path(std::string("formulas.") + c.to);
    ASSERT_TRUE(dataConvert(ctx, "xlsx", c.to, wb, out).has_value()) << c.to;
    EXPECT_EQ(ctx.Notes, c.notes) << c.to;
    // D1 is a formula without a value, so the fourth column has no content at all and does not
    // appear. C2 and C3 are empty too, but their column is kept by its header, sum.
    if (std::string_view(c.to) == "csv") {
      EXPECT_EQ(testkit::pyCSV(out), "[\"a\", \"b\", \"sum\"]\n[\"1\", \"2\", \"\"]\n[\"3\", \"4\", \"\"]\n");
    }
  }
  ctx.Notes.clear();
  // A single formula, to check the singular wording of the note.
  std::string one = path("one.xlsx");
  testkit::run({testkit::python(), "-c",
                "import openpyxl,sys\nwb = openpyxl.Workbook(); ws = wb.active\nws.append(['n', 'f']); "
                "ws.append([1, '=A2*2'])\nwb.save(sys.argv[1])",
                one});
  ASSERT_TRUE(dataConvert(ctx, "xlsx", "csv", one, path("one.csv")).has_value());
  EXPECT_EQ(ctx.Notes, std::vector<std::string>{"1 formula cell has no saved value and is empty"});
  // LibreOffice is asked for only here, so the checks above need nothing but Python and openpyxl.
  MQ_NEED_OFFICE();
  ctx.Notes.clear();
  std::string out = path("saved");
  ASSERT_TRUE(mkdirAll(out).has_value());
  // Converting xlsx to xlsx makes LibreOffice calculate the formulas and save their values next to
  // them.
  testkit::officeConvert(dir, {"--convert-to", "xlsx", wb}, out);
  std::string csv = path("saved.csv");
  ASSERT_TRUE(dataConvert(ctx, "xlsx", "csv", out + "/formulas.xlsx", csv).has_value());
  EXPECT_EQ(ctx.Notes, std::vector<std::string>{});
  // With values saved, D1 holds 1 + 3 = 4 and becomes the header of a fourth column, which pads
  // the other rows with an empty field. C2 is 1 + 2 = 3 and C3 is 3 * 4 = 12.
  EXPECT_EQ(testkit::pyCSV(csv), "[\"a\", \"b\", \"sum\", \"4\"]\n[\"1\", \"2\", \"3\", \"\"]\n[\"3\", \"4\", \"12\", \"\"]\n");
}

TEST_F(OfficePeer, ItsWorkbooksReadBack) {
  MQ_NEED_OFFICE();
  // The added row brings a leap day and a second plain, so the same text occurs in two cells of
  // the workbook.
  std::string csv = put("src.csv", std::string(kPeerCSV) + "Ed,7,2024-02-29,plain\n");
  std::string out = path("lo");
  ASSERT_TRUE(mkdirAll(out).has_value());
  // Import options for the CSV: 44 and 34 are the character codes of the comma and the double
  // quote, and the final true turns on the detection of dates. Without it the when column would be
  // stored as text and the reading of date cells would go untested.
  const char* in = "--infilter=Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true";
  testkit::officeConvert(dir, {in, "--convert-to", "xlsx", csv}, out);
  testkit::officeConvert(dir, {in, "--convert-to", "ods", csv}, out);
  for (const char* f : {"xlsx", "ods"}) {
    std::string got = path(std::string("back.") + f + ".csv");
    auto st = dataConvert(ctx, f, "csv", out + "/src." + f, got);
    ASSERT_TRUE(st.has_value()) << f << ": " << st.error().text();
    EXPECT_EQ(get(got), get(csv)) << f;
  }
  // Each sheet becomes its own CSV file, named after the sheet.
  std::string folder = path("sheets");
  // LibreOffice names the sheet of an imported CSV after the file, so src.csv gives a sheet src,
  // and the file written for it is src.csv again.
  ASSERT_TRUE(mkdirAll(folder).has_value());
  ASSERT_TRUE(dataSheetsToCSVs(ctx, out + "/src.xlsx", folder).has_value());
  EXPECT_EQ(get(folder + "/src.csv"), get(csv));
}

}  // namespace
}  // namespace mq
