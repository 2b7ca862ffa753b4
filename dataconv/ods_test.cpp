/*
 * Checks the reader and writer of OpenDocument spreadsheets on whole packages. The reading tests
 * build a zip with dxZipW, save it and give its path to readODS; pack() does this around a table
 * fragment, while the tests for a missing or encrypted content.xml build their own. Writing runs
 * through dataConvert from CSV, then the package's XML is searched for exact fragments and
 * converted back. Error texts are compared word for word, so rewording one breaks a test.
 */
#include "dataconv/ods.h"

#include <gtest/gtest.h>

#include "base/zip.h"
#include "base/zipwrite.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

using rows = std::vector<std::vector<std::string>>;

// Blanks in a run would be collapsed on reading, so only a single blank after other text stays
// literal and the rest become text:s. Two blanks after a letter give one blank and one text:s;
// three at the start are all encoded, with a count of 3.
TEST(ODSText, Paragraphs) {
  EXPECT_EQ(d_odsText("a  b"), "<text:p>a <text:s/>b</text:p>");
  EXPECT_EQ(d_odsText("   x"), "<text:p><text:s text:c=\"3\"/>x</text:p>");
  EXPECT_EQ(d_odsText("x\ty"), "<text:p>x<text:tab/>y</text:p>");
  // CR LF is one break. Counted as two, it would leave an empty paragraph between a and b.
  EXPECT_EQ(d_odsText("a\r\nb"), "<text:p>a</text:p><text:p>b</text:p>");
  EXPECT_EQ(d_odsText("a & b"), "<text:p>a &amp; b</text:p>");
  EXPECT_EQ(d_odsText(""), "<text:p></text:p>");
  EXPECT_EQ(d_odsText("x  "), "<text:p>x <text:s/></text:p>");
}

class ODSTest : public testkit::ConvTest {
 protected:
  // Returns what put() gives, which the tests pass on as the path. The prefixes are bound to
  // single letters, so these tests pass only while the reader does not insist on the real
  // namespace URIs.
  std::string pack(const std::string& body, const std::string& name = "t.ods") {
    dxZipW z;
    z.store("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
    z.deflate("content.xml",
              "<office:document-content xmlns:office='o' xmlns:table='t' xmlns:text='x'><office:body><office:spreadsheet>" +
                  body + "</office:spreadsheet></office:body></office:document-content>");
    auto b = z.bytes();
    EXPECT_TRUE(b.has_value());
    return put(name, b ? *b : "");
  }
};

// The first row becomes the header, so Rows starts at the second. Typed attributes win over
// displayed text: 3 is read rather than 3.00, and true rather than TRUE. A date at midnight drops
// its time, while 13:30 keeps it.
TEST_F(ODSTest, ReadsValuesAndRepeats) {
  std::string body =
      "<table:table table:name='S'><table:table-row><table:table-cell><text:p>h</text:p></table:table-cell>"
      "<table:table-cell><text:p>i</text:p></table:table-cell></table:table-row>"
      "<table:table-row><table:table-cell office:value-type='float' office:value='3'><text:p>3.00</text:p>"
      "</table:table-cell><table:table-cell office:value-type='percentage' office:value='0.5'/></table:table-row>"
      "<table:table-row><table:table-cell office:value-type='date' office:date-value='2024-05-01T00:00:00'/>"
      "<table:table-cell office:value-type='date' office:date-value='2024-05-01T13:30:00'/></table:table-row>"
      "<table:table-row><table:table-cell office:value-type='time' office:time-value='PT01H02M03S'/>"
      "<table:table-cell office:value-type='boolean' office:boolean-value='true'><text:p>TRUE</text:p>"
      "</table:table-cell></table:table-row>"
      "<table:table-row><table:table-cell office:value-type='string'><text:p>a</text:p><text:p>b</text:p>"
      "</table:table-cell><table:table-cell><text:p>a<text:s text:c='3'/>b<text:tab/><text:span>c</text:span>"
      "<text:line-break/>d</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated='1048576'><table:table-cell table:number-columns-repeated='1024'/>"
      "</table:table-row>"
      "<table:table-row table:number-rows-repeated='3'><table:table-cell><text:p>r</text:p></table:table-cell>"
      "</table:table-row>"
      "<table:table-row><table:table-cell table:number-columns-repeated='300'/><table:table-cell><text:p>y</text:p>"
      "</table:table-cell></table:table-row>"
      "</table:table><table:table table:name='Empty'><table:table-row><table:table-cell/></table:table-row></table:table>";
  auto s = readODS(ctx, pack(body));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].Name, "S");
  // The 1,048,576 blank rows leave no gap before the three copies of r. The 300 blank cells before
  // y shrink to one, though CapsAndErrors keeps a run of 200 whole. Short rows are not padded to
  // the header's width.
  EXPECT_EQ((*s)[0].T.Rows, (rows{{"3", "0.5"},
                                  {"2024-05-01", "2024-05-01T13:30:00"},
                                  {"01:02:03", "true"},
                                  {"a\nb", "a   b\tc\nd"},
                                  {"r"},
                                  {"r"},
                                  {"r"},
                                  {"", "y"}}));
}

TEST_F(ODSTest, CapsAndErrors) {
  auto s = readODS(ctx, pack("<table:table table:name='C'><table:table-row><table:table-cell><text:p>h</text:p>"
                             "</table:table-cell></table:table-row><table:table-row table:number-rows-repeated='5000'>"
                             "<table:table-cell table:number-columns-repeated='2000'><text:p>x</text:p></table:table-cell>"
                             "</table:table-row><table:table-row><table:table-cell table:number-columns-repeated='200'/>"
                             "<table:table-cell><text:p>y</text:p></table:table-cell></table:table-row></table:table>"));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto& t = (*s)[0].T;
  // The row repeated 5,000 times is kept 1,000 times, and the row with y makes 1,001. Its 2,000
  // columns are cut to 1,024, and the header, one cell in the file, is widened to match. All 200
  // blanks before y survive, which puts it at index 200.
  EXPECT_EQ(t.Rows.size(), 1001u);
  EXPECT_EQ(t.Header.size(), 1024u);
  EXPECT_EQ(t.Rows[0].size(), 1024u);
  EXPECT_EQ(t.Rows[1000][200], "y");

  auto none = readODS(ctx, pack("<table:table><table:table-row><table:table-cell/></table:table-row></table:table>", "n.ods"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "the file has no data");
  dxZipW z;
  z.store("mimetype", "x");
  auto b = z.bytes();
  auto missing = readODS(ctx, put("m.ods", *b));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "not a valid ods file: content.xml missing");
}

// A sheet saved with a password keeps its parts as ciphertext and says so in its manifest, as
// LibreOffice writes it: the refusal says the file is locked, not that its XML is broken.
TEST_F(ODSTest, LockedByAPassword) {
  dxZipW z;
  z.store("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
  z.deflate("META-INF/manifest.xml",
            "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
            "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\" manifest:size=\"900\">"
            "<manifest:encryption-data manifest:checksum-type=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#sha256-1k\">"
            "<manifest:algorithm manifest:algorithm-name=\"http://www.w3.org/2001/04/xmlenc#aes256-cbc\"/>"
            "</manifest:encryption-data></manifest:file-entry></manifest:manifest>");
  // The length is given because a NUL among the bytes would end a plain C string: 3 bytes, 12 for
  // the word and its blanks, then 2 make 17.
  z.store("content.xml", std::string("\x8f\x01\xe3 ciphertext \x00\x7f", 17));
  auto b = z.bytes();
  ASSERT_TRUE(b.has_value());
  auto s = readODS(ctx, put("locked.ods", *b));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "this .ods is protected by a password");
}

TEST_F(ODSTest, ASmallPackageCannotExpandWithoutBound) {
  std::string spaces;
  // One element alone asks for 500,000,000 blanks, already past the limit; the three take under
  // 100 bytes of markup.
  for (int i = 0; i < 3; ++i) spaces += "<text:s text:c='500000000'/>";
  auto s = readODS(ctx, pack("<table:table><table:table-row><table:table-cell><text:p>a" + spaces +
                             "</text:p></table:table-cell></table:table-row></table:table>",
                             "bomb.ods"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "the spreadsheet's repeated spaces expand too far (limit 32 MB for this file)");
  // 64 KiB copied into 1,024 cells: within the text a small file's cells may hold, past what its
  // repeats may expand to.
  std::string big(1 << 16, 'y');
  // A single row comes to 65,536 x 1,024 = 67,108,864 bytes, about twice the limit, before its
  // 1,000 repeats count.
  auto r = readODS(ctx, pack("<table:table><table:table-row table:number-rows-repeated='1000'><table:table-cell "
                             "table:number-columns-repeated='1024'><text:p>" + big +
                             "</text:p></table:table-cell></table:table-row></table:table>",
                             "bomb2.ods"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the spreadsheet's repeated cells expand too far (limit 32 MB for this file)");
}

TEST_F(ODSTest, WritesPackage) {
  // 42 and -0.5 must be written as floats, while 042 stays a string because a number would lose
  // its leading zero. The empty field becomes a bare cell with no type or paragraph.
  std::string in = put("w.csv", "name,n\nAnn,42\nBo,042\n,-0.5\nx,1e3\n");
  std::string out = path("w.ods");
  ASSERT_TRUE(dataConvert(ctx, "csv", "ods", in, out).has_value());
  auto z = dxZip::open(out);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->order(), (std::vector<std::string>{"mimetype", "META-INF/manifest.xml", "content.xml"}));
  EXPECT_EQ(*z->read("mimetype"), "application/vnd.oasis.opendocument.spreadsheet");
  std::string c = *z->read("content.xml");
  // The longest text in both columns has four characters (name and -0.5), and both share co1. The
  // match runs to the closing automatic-styles tag, so no further style may follow.
  EXPECT_NE(c.find("<style:style style:name=\"co1\" style:family=\"table-column\"><style:table-column-properties "
                   "style:column-width=\"1.52cm\"/></style:style></office:automatic-styles>"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("<table:table table:name=\"Sheet1\"><table:table-column table:style-name=\"co1\"/><table:table-column "
                   "table:style-name=\"co1\"/><table:table-row><table:table-cell table:style-name=\"hd\" "
                   "office:value-type=\"string\"><text:p>name</text:p></table:table-cell>"),
            std::string::npos);
  EXPECT_NE(c.find("<table:table-cell office:value-type=\"float\" office:value=\"42\"><text:p>42</text:p></table:table-cell>"),
            std::string::npos);
  EXPECT_NE(c.find("<table:table-row><table:table-cell/><table:table-cell office:value-type=\"float\" "
                   "office:value=\"-0.5\"><text:p>-0.5</text:p></table:table-cell></table:table-row>"),
            std::string::npos);
  EXPECT_NE(c.find("<table:table-cell office:value-type=\"string\"><text:p>042</text:p></table:table-cell>"), std::string::npos);
  // The way back must restore the CSV byte for byte: 1e3 must not return as 1000.
  EXPECT_EQ(conv("ods", "csv", get(out)), "name,n\nAnn,42\nBo,042\n,-0.5\nx,1e3\n");
}

}  // namespace
}  // namespace mq
