/*
 * Checks the OpenDocument reader and writer against small documents built in the tests. Reader
 * tests wrap XML fragments in a package, run dxReadODT on its path and compare a text dump of the
 * model, one line for each block. Writer tests look for exact fragments in the XML and check the
 * archive's layout, and one reads the written file back. A change to the dump format of shape or
 * notesShape therefore touches the expected strings throughout.
 */
#include "docmodel/odt.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/proc.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "docmodel/doc_runs.h"
#include "docmodel/doc_testutil.h"
#include "docmodel/images.h"
#include "docmodel/rtf.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

using dxtest::shape;
// Takes whether the item is numbered, its depth from 0, its list id and its text.
constexpr auto li = dxtest::item;
// Gives back a path, since dxReadODT opens a file and not bytes.
std::string package(const std::vector<std::pair<std::string, std::string>>& parts) {
  return dxtest::package(parts, "t.odt");
}

// Each root element must declare the prefixes that the fragments use. The reader itself compares
// names without their prefix.
const char* kNS =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\"";

// Builds content.xml around the fragments, with the automatic styles before or after the body, and
// adds styles.xml only when styles is given. A failed read is reported and yields an empty
// document, so the caller's comparison still runs and fails too. The streamed error text is
// evaluated just on failure, when d does hold an error.
dxDoc readBody(const std::string& autoStyles, const std::string& body, const std::string& styles = "",
               bool stylesAfter = false) {
  std::string autos = "<office:automatic-styles>" + autoStyles + "</office:automatic-styles>";
  std::string content = std::string("<office:document-content ") + kNS + ">" + (stylesAfter ? "" : autos) +
                        "<office:body><office:text>" + body + "</office:text></office:body>" +
                        (stylesAfter ? autos : "") + "</office:document-content>";
  std::vector<std::pair<std::string, std::string>> parts = {{"content.xml", content}};
  if (!styles.empty())
    parts.push_back({"styles.xml", std::string("<office:document-styles ") + kNS + "><office:styles>" + styles +
                                       "</office:styles></office:document-styles>"});
  auto d = dxReadODT(package(parts));
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : dxDoc();
}

TEST(ODTReader, StylesListsTablesInline) {
  // s1 to s9 form a chain of nine parents with italic on the last. The reader follows eight, s1 to
  // s8, so the paragraph in s1 must come out without italic. List style N is numbered at level 1
  // and bulleted at level 2, which the unstyled inner list relies on.
  const std::string styles =
      "<style:style style:name=\"Strong\"><style:text-properties fo:font-weight=\"bold\"/></style:style>"
      "<style:style style:name=\"BoldPara\"><style:text-properties fo:font-weight=\"700\"/></style:style>"
      "<style:style style:name=\"Preformatted_20_Text\"/>"
      "<style:style style:name=\"Quotations\"/>"
      "<style:style style:name=\"c1\"><style:text-properties style:font-name=\"Courier New\"/></style:style>"
      "<style:style style:name=\"s1\" style:parent-style-name=\"s2\"/><style:style style:name=\"s2\" "
      "style:parent-style-name=\"s3\"/><style:style style:name=\"s3\" style:parent-style-name=\"s4\"/>"
      "<style:style style:name=\"s4\" style:parent-style-name=\"s5\"/><style:style style:name=\"s5\" "
      "style:parent-style-name=\"s6\"/><style:style style:name=\"s6\" style:parent-style-name=\"s7\"/>"
      "<style:style style:name=\"s7\" style:parent-style-name=\"s8\"/><style:style style:name=\"s8\" "
      "style:parent-style-name=\"s9\"/><style:style style:name=\"s9\"><style:text-properties "
      "fo:font-style=\"italic\"/></style:style>"
      "<text:list-style style:name=\"N\"><text:list-level-style-number text:level=\"1\"/>"
      "<text:list-level-style-bullet text:level=\"2\"/></text:list-style>";
  // T1 has bold from its parent alone, T2 switches bold off inside a bold paragraph, and P1 is
  // code through its parent's name.
  const std::string autos =
      "<style:style style:name=\"T1\" style:parent-style-name=\"Strong\"/>"
      "<style:style style:name=\"T2\"><style:text-properties fo:font-weight=\"normal\"/></style:style>"
      "<style:style style:name=\"P1\" style:parent-style-name=\"Preformatted_20_Text\"/>";
  // Each piece aims at one rule: an outline level above 6 and one left out, blanks from s elements
  // beside blanks of the XML source, a second paragraph in a list item, a list that continues and
  // one that does not, a covered cell, and a table inside a section.
  const std::string body =
      "<text:h text:style-name=\"BoldPara\" text:outline-level=\"9\">Top <text:span text:style-name=\"T1\">b</text:span></text:h>"
      "<text:h>One</text:h>"
      "<text:p text:style-name=\"BoldPara\">x<text:span text:style-name=\"T2\">n</text:span></text:p>"
      "<text:p text:style-name=\"s1\">chain</text:p>"
      "<text:p text:style-name=\"P1\">code 1</text:p><text:p text:style-name=\"P1\">code 2</text:p>"
      "<text:p text:style-name=\"Quotations\">q</text:p><text:p text:style-name=\"Text_20_body\">t</text:p>"
      "<text:p>a<text:s text:c=\"3\"/>b<text:s/>c<text:tab/>d<text:line-break/>e  \n f"
      "<text:note><text:note-citation>1</text:note-citation><text:note-body><text:p>foot</text:p></text:note-body></text:note>"
      "</text:p>"
      "<text:p><text:a xlink:href=\"http://x\"><text:span text:style-name=\"u\">link</text:span></text:a> "
      "<text:span text:style-name=\"c1\">mono</text:span></text:p>"
      "<text:list text:style-name=\"N\"><text:list-item><text:p>n1</text:p><text:p>more</text:p>"
      "<text:list><text:list-item><text:p>inner</text:p></text:list-item></text:list></text:list-item></text:list>"
      "<text:list text:style-name=\"N\"><text:list-item><text:p>other</text:p></text:list-item></text:list>"
      "<text:list text:style-name=\"N\" text:continue-numbering=\"true\"><text:list-item><text:p>cont</text:p>"
      "</text:list-item></text:list>"
      "<text:section><table:table><table:table-column/><table:table-header-rows><table:table-row>"
      "<table:table-cell><text:p>H</text:p></table:table-cell><table:covered-table-cell/></table:table-row>"
      "</table:table-header-rows><table:table-row><table:table-cell><text:p>v</text:p>"
      "<text:list><text:list-item><text:p>in cell</text:p></text:list-item></text:list></table:table-cell>"
      "</table:table-row></table:table></text:section>";
  // Underlined text within a link, whose underline the reader drops: the expected line shows the
  // link and no u.
  const std::string uStyle = "<style:style style:name=\"u\"><style:text-properties style:text-underline-style=\"solid\"/></style:style>";
  // In a list line, o or u stands for numbered or not, then come the depth and the list id after
  // #. The inner list takes id 2, so the next top list is 3, and the one that continues numbering
  // stays 3. A head cell starts with *, and ^1 is the mark of the first note. The heading's own
  // bold style does not show, but the bold of the span in it does.
  EXPECT_EQ(shape(readBody(autos + uStyle, body, styles)),
            "h6:Top <b>b|\n"
            "h1:One\n"
            "p:<b>x|n\n"
            "p:chain\n"
            "code:code 1\\ncode 2\n"
            "p>:q\n"
            "p:t\n"
            "p:a   b c\td\\ne f^1\n"
            "p:<@http://x>link| <c>mono|\n"
            "lio0#1:n1\n"
            "p:more\n"
            "liu1#2:inner\n"
            "lio0#3:other\n"
            "lio0#3:cont\n"
            "table[*H|][v\n\u2022 in cell|]:\n");
}

// The body is read as it is parsed; automatic styles that a file puts after it still count, and
// the lists are numbered once.
TEST(ODTReader, AutomaticStylesAfterTheBody) {
  // Both definitions matter to the result: without T1 the b would be plain, and without L1 the
  // items would be unnumbered.
  const std::string autos =
      "<style:style style:name=\"T1\"><style:text-properties fo:font-weight=\"bold\"/></style:style>"
      "<text:list-style style:name=\"L1\"><text:list-level-style-number text:level=\"1\"/></text:list-style>";
  const std::string body =
      "<text:p>a <text:span text:style-name=\"T1\">b</text:span></text:p>"
      "<text:list text:style-name=\"L1\"><text:list-item><text:p>one</text:p></text:list-item></text:list>"
      "<text:list text:style-name=\"L1\"><text:list-item><text:p>two</text:p></text:list-item></text:list>";
  // The same text is wanted for both orders. Ids 1 and 2 show that the list counter started over
  // for the second walk; left running, it would give 3 and 4.
  const std::string want = "p:a <b>b|\nlio0#1:one\nlio0#2:two\n";
  EXPECT_EQ(shape(readBody(autos, body)), want);
  EXPECT_EQ(shape(readBody(autos, body, "", true)), want);
}

// A file that is no archive passes on the archive's own error after the reader's words, while a
// readable archive without content.xml gets a message of its own. Each ASSERT_FALSE has to come
// first, as error() may be called only on a failed result.
TEST(ODTReader, Refusals) {
  auto dir = makeTempDir("odtbad");
  ASSERT_TRUE(writeFile(*dir + "/x.odt", "not a zip"));
  auto bad = dxReadODT(*dir + "/x.odt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not a valid .odt: Not a zip archive");
  auto none = dxReadODT(package({{"meta.xml", "<x/>"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no content.xml in this .odt");
}

TEST(ODTWriter, TextListsTablesStyles) {
  // Readers of the format fold a run of blanks into one, so the first space is written as it is
  // and the rest as a counted element: three spaces become a space and a count of 2. A space at
  // the start has no text before it to keep it, so it is written as an element at once.
  EXPECT_EQ(dxODTText("a  b"), "a <text:s text:c=\"1\"/>b");
  EXPECT_EQ(dxODTText(" x"), "<text:s text:c=\"1\"/>x");
  EXPECT_EQ(dxODTText("a   b\tc\nd"), "a <text:s text:c=\"2\"/>b<text:tab/>c<text:line-break/>d");
  // One writer serves the checks that follow, so its state builds up: style names, picture numbers
  // and media carry over from call to call.
  dxODTW w;
  dxRun b = dxText("B");
  b.B = true;
  dxRun bi = b;
  bi.I = true;
  // The same format used twice shares T1; bold with italic is a new combination and gets T2.
  EXPECT_EQ(w.runs({b, dxText("p"), b, bi}),
            "<text:span text:style-name=\"T1\">B</text:span>p<text:span text:style-name=\"T1\">B</text:span>"
            "<text:span text:style-name=\"T2\">B</text:span>");
  // Neighbouring runs with one address share a single anchor, even with a picture between them.
  // The plain run gap closes it, so the last run opens a second anchor.
  dxRun l1 = dxText("a"), l2 = dxText("c");
  l1.Link = l2.Link = "#x";
  auto pic = std::make_shared<dxImg>();
  pic->Mime = "image/png";
  // At 96 pixels to the inch this would be 12.5 inches wide; it is held to 6 and the height
  // follows in proportion, 6 * 600 / 1200 = 3.
  pic->W = 1200;
  pic->H = 600;
  pic->Data = "P";
  dxRun lp;
  lp.Img = pic;
  lp.Link = "#x";
  std::string linked = w.runs({l1, lp, l2, dxText("gap"), l1});
  EXPECT_EQ(linked.find("<text:a xlink:type=\"simple\" xlink:href=\"#x\">a<draw:frame draw:name=\"Image1\" "
                        "text:anchor-type=\"as-char\" svg:width=\"6.000in\" svg:height=\"3.000in\">"),
            0u)
      << linked;
  EXPECT_NE(linked.find("</draw:frame>c</text:a>gap<text:a"), std::string::npos) << linked;
  // Small enough to keep its size: 300 / 96 = 3.125 and 200 / 96 = 2.083.
  pic->W = 300;
  pic->H = 200;
  EXPECT_NE(w.image(*pic).find("svg:width=\"3.125in\" svg:height=\"2.083in\""), std::string::npos);
  // Writing the same picture a second time adds a second entry, hence image2.
  EXPECT_EQ(w.media.size(), 2u);
  EXPECT_EQ(w.media[1].name, "Pictures/image2.png");
  // A picture of this type is not written; its alternative text stands in, escaped for XML.
  pic->Mime = "image/webp";
  pic->Alt = "a & b";
  EXPECT_EQ(w.image(*pic), "a &amp; b");

  dxDoc d;
  // Level 0 is expected back as level 1.
  d.Blocks.push_back(dxtest::heading(0, "T"));
  // Item b goes one level down and c comes back up, so b's list must open and close inside a's
  // item. The change to list 2 must end the bullets and start a numbered list.
  d.Blocks.push_back(li(false, 0, 1, "a"));
  d.Blocks.push_back(li(false, 1, 1, "b"));
  d.Blocks.push_back(li(false, 0, 1, "c"));
  d.Blocks.push_back(li(true, 0, 2, "n"));
  d.Blocks.push_back(li(false, 12, 3, "deep"));
  dxBlock t;
  t.Kind = "table";
  // The longest row sets three columns, and the first is filled up with an empty cell. Head, body
  // and head again need a second group of header rows after the body row.
  t.Rows = {{dxCell{{dxText("A")}, true}, dxCell{{dxText("B")}, true}},
            {dxCell{{dxText("1")}, false}, dxCell{{dxText("2")}, false}, dxCell{{dxText("3")}, false}},
            {dxCell{{dxText("H2")}, true}}};
  d.Blocks.push_back(t);
  auto bytes = dxWriteODT(d, "x < & y");
  ASSERT_TRUE(bytes);
  auto z = dxZip::fromBytes(*bytes);
  ASSERT_TRUE(z);
  // The mimetype entry has to come first and be stored without compression, so that programs can
  // tell the file's type from its opening bytes. A zip entry's fixed header takes 30 bytes, then
  // comes the 8-letter name, so the 39 characters of the type start at 38.
  EXPECT_EQ(z->order(), (std::vector<std::string>{"mimetype", "content.xml", "styles.xml", "meta.xml",
                                                  "META-INF/manifest.xml"}));
  EXPECT_EQ(bytes->substr(30, 8), "mimetype");
  EXPECT_EQ(bytes->substr(38, 39), "application/vnd.oasis.opendocument.text");
  std::string content = *z->read("content.xml");
  for (const char* want :
       {"<text:h text:style-name=\"Heading_20_1\" text:outline-level=\"1\">T</text:h>",
        "<text:list text:style-name=\"LBullet\"><text:list-item><text:p text:style-name=\"List_20_Paragraph\">a</text:p>"
        "<text:list text:style-name=\"LBullet\"><text:list-item><text:p text:style-name=\"List_20_Paragraph\">b</text:p>"
        "</text:list-item></text:list></text:list-item><text:list-item>",
        "</text:list><text:list text:style-name=\"LNumber\"><text:list-item>",
        "<table:table-column table:style-name=\"TblCol\" table:number-columns-repeated=\"3\"/><table:table-header-rows>",
        "<table:table-cell table:style-name=\"TblCell\" office:value-type=\"string\"><text:p "
        "text:style-name=\"Table_20_Contents\"></text:p></table:table-cell></table:table-row></table:table-header-rows>"
        "<table:table-row>",
        "</table:table-row><table:table-header-rows><table:table-row>"})
    EXPECT_NE(content.find(want), std::string::npos) << want << "\n" << content;
  EXPECT_EQ(content.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content"), true);
  // An item at depth 12 stands at depth 9: nine more lists open inside the numbered item before it.
  std::string between = content.substr(content.find(">n</text:p>"), content.find("deep") - content.find(">n</text:p>"));
  size_t lists = 0;
  // The space in the search text keeps list-item elements out of the count.
  for (size_t at = between.find("<text:list "); at != std::string::npos; at = between.find("<text:list ", at + 1)) ++lists;
  EXPECT_EQ(lists, 9u) << between;
  EXPECT_NE(z->read("meta.xml")->find("<dc:title>x &lt; &amp; y</dc:title>"), std::string::npos);
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

// Footnotes and endnotes: each note's body becomes its note, its mark stays where the note stood; a
// list in a note continues none of the text's, and a note in a note is left out.
TEST(ODTReader, Notes) {
  // Wraps a body as a note of the given class, and can be nested to put one note inside another.
  auto note = [](const char* cls, const std::string& body) {
    return std::string("<text:note text:note-class=\"") + cls + "\"><text:note-citation>1</text:note-citation>"
           "<text:note-body>" + body + "</text:note-body></text:note>";
  };
  // List style L is not defined, so its items are unnumbered. The first note opens with a space to
  // be trimmed and holds an inner note and a list; a numbering that continues follows the notes,
  // and the last note sits in a table cell.
  dxDoc d = readBody(
      "", "<text:list text:style-name=\"L\"><text:list-item><text:p>one</text:p></text:list-item></text:list>"
          "<text:p>Text" + note("footnote", "<text:p><text:s/>First <text:span>note</text:span>" +
                                                note("footnote", "<text:p>inner</text:p>") + "</text:p>"
                                                "<text:list><text:list-item><text:p>in note</text:p></text:list-item>"
                                                "</text:list>") +
          " and" + note("endnote", "<text:p>Last</text:p>") + ".</text:p>"
          "<text:list text:continue-numbering=\"true\"><text:list-item><text:p>two</text:p></text:list-item>"
          "</text:list>"
          "<table:table><table:table-row><table:table-cell><text:p>cell" + note("footnote", "<text:p>In cell</text:p>") +
          "</text:p></table:table-cell></table:table-row></table:table>");
  // The item two still belongs to list 1, although the list in the note was read in between and
  // took id 2. The inner note leaves neither text nor mark, so the endnote is number 2. In a cell
  // the mark shows as [3].
  EXPECT_EQ(shape(d), "liu0#1:one\np:Text^1 and^2.\nliu0#1:two\ntable[cell[3]|]:\n");
  EXPECT_EQ(dxtest::notesShape(d), "note 1\n  p:First note\n  liu0#2:in note\nendnote 2\n  p:Last\nnote 3\n  p:In cell\n");
}

// Each note stands where its mark is, its text inside it, footnotes and endnotes numbered apart;
// the program reads them back as they were.
TEST(ODTWriter, Notes) {
  dxDoc d = dxtest::withNotes();
  auto bytes = dxWriteODT(d, "T");
  ASSERT_TRUE(bytes);
  auto z = dxZip::fromBytes(*bytes);
  ASSERT_TRUE(z);
  std::string content = *z->read("content.xml");
  // ftn3 is the third footnote but the fourth note of the document, as the endnote counts apart
  // and is edn1 with citation 1.
  for (const char* want : {"Head<text:note text:id=\"ftn1\" text:note-class=\"footnote\"><text:note-citation>1"
                           "</text:note-citation><text:note-body><text:p text:style-name=\"Text_20_body\">First</text:p>"
                           "</text:note-body></text:note></text:h>",
                           "<text:note text:id=\"edn1\" text:note-class=\"endnote\"><text:note-citation>1</text:note-citation>",
                           "<text:note text:id=\"ftn3\" text:note-class=\"footnote\">"})
    EXPECT_NE(content.find(want), std::string::npos) << want << "\n" << content;
  // The helper is used here for a path; the writer's bytes then replace what it put there.
  std::string path = dxtest::package({}, "n.odt");
  ASSERT_TRUE(writeFile(path, *bytes));
  auto back = dxReadODT(path);
  ASSERT_TRUE(back) << back.error().text();
  // The kinds of block inside the notes survive too: two separate paragraphs, a list item and a
  // table.
  EXPECT_EQ(shape(*back), "h1:Head^1\np:Text^2 and more\ncode:<c>x = 1|^3\ntable[cell[4]|]:\n");
  EXPECT_EQ(dxtest::notesShape(*back), "note 1\n  p:First\nendnote 2\n  p:Second a\n  p:Second b\nnote 3\n"
                                       "  liu0#1:item in note\nnote 4\n  table[in note|]:\n");
}

// LibreOffice's document of text boxes, a captioned picture, ruby and a numbered list reads back
// word for word.
TEST(ODTReader, LibreOfficeBoxesCaptionsRubyAndLists) {
  // The lambda is needed because dxReadODT has a second parameter, whose default does not carry
  // over when the function itself is passed.
  dxtest::boxesAndLists("odt", [](const std::string& p) { return dxReadODT(p); });
}

}  // namespace
}  // namespace mq
