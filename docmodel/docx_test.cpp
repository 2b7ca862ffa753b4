/*
 * Tests the reading and writing of DOCX packages from both ends. Reader tests zip hand-written XML
 * parts in memory, save them to the fixture's folder, read the file back and compare the resulting
 * blocks, or the error, with what is expected. Writer tests build a document in code, write it and
 * search the package's parts for exact markup, and round trips join the two halves. The style and
 * numbering tests skip the package and hand XML fragments to dxDocx directly. Later tests compare
 * packages through Python or have pandoc and LibreOffice open them. Tests share just the constants
 * and small builders at the top, so each can run alone.
 */
#include "docmodel/docx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "base/files_testutil.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/zipwrite.h"
#include "base/format.h"
#include "docmodel/doc_runs.h"
#include "docmodel/doc_testutil.h"
#include "docmodel/epub.h"
#include "docmodel/markdown.h"
#include "docmodel/markdown_render.h"
#include "docmodel/odt.h"
#include "docmodel/text.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

// Pasted into the root element of hand-written parts so that the w: and r: prefixes resolve. It
// has no leading space, so the caller puts one after the element name. Attributes in the fixtures
// are single-quoted, which keeps the C++ strings free of escapes.
const std::string kW = "xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main' "
                       "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'";
// The length is given because the data holds zero bytes: built from a plain C string it would end
// after the eight-byte signature. It stops before any checksum or pixel data, so it serves where a
// reader needs the type and size but not where a picture must be decoded.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x04\xb0\0\0\x03\x20\x08\x06\0\0\0", 29);  // 1200 x 800

// Reports a parse failure and then hands back an empty node, so the test goes on. An ASSERT can't
// be used here, because it returns without a value.
dxNode xml(const std::string& s) {
  auto r = dxParseXML(s);
  EXPECT_TRUE(r) << s;
  return r ? std::move(*r) : dxNode();
}

// Numbering is read just when a fragment is given, so the style tests also cover a document that
// has none. Both parsed trees are locals that end with this call, so the returned object must not
// depend on pointers into them.
dxDocx stylesOf(const std::string& styles, const std::string& numbering = "") {
  dxDocx d;
  dxNode s = xml("<w:styles " + kW + ">" + styles + "</w:styles>");
  d.readStyles(&s);
  if (!numbering.empty()) {
    dxNode n = xml("<w:numbering " + kW + ">" + numbering + "</w:numbering>");
    d.readNumbering(&n);
  }
  return d;
}

// Other styles and paragraphs refer to the id, while the heading tests turn on the name. The
// arguments go into the XML unescaped, so they must not hold a single quote or markup; only ppr is
// meant to be XML.
std::string style(const std::string& id, const std::string& name, const std::string& based = "",
                  const std::string& ppr = "") {
  std::string s = "<w:style w:styleId='" + id + "'><w:name w:val='" + name + "'/>";
  if (!based.empty()) s += "<w:basedOn w:val='" + based + "'/>";
  if (!ppr.empty()) s += "<w:pPr>" + ppr + "</w:pPr>";
  return s + "</w:style>";
}

TEST(DocxStyles, HeadingLevels) {
  // The wanted level is 0 for "not a heading". Names match whatever their case, outer spaces or
  // language, accented capitals included. Level 8 is held to 6, but 10 and 0 give no heading at
  // all, and a plain title counts as level 1. outlineLvl counts from zero, so '0' gives 1, and '9'
  // means body text and gives 0.
  struct Row {
    std::string name, ppr;
    int want;
  } rows[] = {
      {"Heading 1", "", 1}, {"heading1", "", 1},   {"HEADING 1", "", 1},     {" Heading 1 ", "", 1},
      {"Überschrift 3", "", 3}, {"ÜBERSCHRIFT 3", "", 3}, {"Título 2", "", 2}, {"Heading 8", "", 6},
      {"Heading 10", "", 0}, {"Heading 0", "", 0}, {"Title", "", 1},       {"Subtitle", "", 0},
      {"Body", "<w:outlineLvl w:val='0'/>", 1}, {"Body", "<w:outlineLvl w:val='9'/>", 0},
  };
  for (const auto& r : rows) {
    dxDocx d = stylesOf(style("S", r.name, "", r.ppr));
    EXPECT_EQ(d.styleHeading("S"), r.want) << r.name << r.ppr;
  }
  // "My Heading" has no number in its own name, so the level 2 can only come from the style it is
  // based on.
  dxDocx based = stylesOf(style("H2", "heading 2") + style("My", "My Heading", "H2"));
  EXPECT_EQ(based.styleHeading("My"), 2);
  // Only eight styles are looked at; a cycle ends.
  std::string chain;
  // Builds s1 based on s2 and so on up to s10, the one heading. From s1 the eight styles looked at
  // are s1 to s8, so the heading is out of reach and the level is 0; from s3 they are s3 to s10,
  // and the last gives 4.
  for (int i = 1; i <= 10; ++i)
    chain += style("s" + std::to_string(i), i == 10 ? "heading 4" : "x", i < 10 ? "s" + std::to_string(i + 1) : "");
  EXPECT_EQ(stylesOf(chain).styleHeading("s1"), 0);
  EXPECT_EQ(stylesOf(chain).styleHeading("s3"), 4);
  // Two styles based on each other. The chain repeats a and b until it holds eight entries, so the
  // limit on its length ends the walk, not a check for styles already seen.
  dxDocx cycle = stylesOf(style("a", "x", "b") + style("b", "y", "a"));
  EXPECT_EQ(cycle.styleChain("a").size(), 8u);
  EXPECT_EQ(cycle.styleHeading("a"), 0);
}

TEST(DocxStyles, NamesNumberingAndOrder) {
  // LB2 comes before the LB it is based on, so styles must resolve whatever their order in the
  // part. Numbering has one more step: a style names num 5, which points to abstractNum 3, and
  // that holds the level formats. The four levels cover a counting format, a bullet, 'none' and a
  // level with no format given.
  dxDocx d = stylesOf(style("LB2", "List Bullet 2", "LB") + style("LB", "List Bullet", "Normal") +
                          style("Normal", "Normal") +
                          style("N5", "Numbered", "", "<w:numPr><w:numId w:val='5'/><w:ilvl w:val='1'/></w:numPr>") +
                          style("Kid", "Kid", "N5") +
                          style("Huge", "Huge", "", "<w:numPr><w:numId w:val='5'/><w:ilvl w:val='2000000000'/></w:numPr>"),
                      "<w:abstractNum w:abstractNumId='3'><w:lvl w:ilvl='0'><w:numFmt w:val='lowerRoman'/></w:lvl>"
                      "<w:lvl w:ilvl='1'><w:numFmt w:val='bullet'/></w:lvl><w:lvl w:ilvl='2'><w:numFmt w:val='none'/>"
                      "</w:lvl><w:lvl w:ilvl='3'/></w:abstractNum><w:num w:numId='5'><w:abstractNumId w:val='3'/></w:num>");
  // The names run from the style itself up to its root, in lower case and joined by '|'. An
  // unknown id gives an empty string rather than an error.
  EXPECT_EQ(d.styleNames("LB2"), "list bullet 2|list bullet|normal");
  EXPECT_EQ(d.styleNames("none"), "");
  // Kid has no numbering of its own and takes both the list id and the level from N5.
  EXPECT_EQ(d.styleNum("Kid"), std::make_pair(std::string("5"), 1));
  EXPECT_EQ(d.styleNum("Normal"), std::make_pair(std::string(""), 0));
  EXPECT_EQ(d.styleNum("Huge").second, 8);  // a level past what the format has
  // Of these, only the lowerRoman level counts as ordered. A bullet, the format 'none', a level
  // without a format and a list id that was never defined all give false.
  EXPECT_TRUE(d.ordered("5", 0));
  EXPECT_FALSE(d.ordered("5", 1));
  EXPECT_FALSE(d.ordered("5", 2));
  EXPECT_FALSE(d.ordered("5", 3));
  EXPECT_FALSE(d.ordered("9", 0));
  // The number is taken from the first name of the chain. In the second case the 4 belongs to a
  // later name and is passed over, so the result falls back to 1.
  EXPECT_EQ(dxTrailingNum("list bullet 3|list bullet"), 3);
  EXPECT_EQ(dxTrailingNum("list bullet|x 4"), 1);
}

TEST(DocxRead, Helpers) {
  // The keyword matches in any case and with spaces around it. The \l switch names a place inside
  // the document, so its target gets a '#', and a field of another kind gives no target.
  EXPECT_EQ(dxHyperTarget("HYPERLINK \"x\""), "x");
  EXPECT_EQ(dxHyperTarget(" hyperlink \\l \"sec\" "), "#sec");
  EXPECT_EQ(dxHyperTarget("PAGE"), "");
  // An on/off property is on by its mere presence, and also when its value is empty. '0' and 'Off'
  // turn it off, in any case and with or without a prefix on the attribute, and a missing element,
  // passed as null, is off.
  dxNode on = xml("<a><b/><i w:val='0' " + kW + "/><u val='Off'/><s val=''/></a>");
  EXPECT_TRUE(dxOn(on.kid("b")));
  EXPECT_FALSE(dxOn(on.kid("i")));
  EXPECT_FALSE(dxOn(on.kid("u")));
  EXPECT_TRUE(dxOn(on.kid("s")));
  EXPECT_FALSE(dxOn(nullptr));
}

using DocxFiles = testing::FolderTest;

// A package by hand: main part named by its relationship, a localised heading style, fields,
// hidden runs, links, tables, lists and pictures.
TEST_F(DocxFiles, HandMadePackage) {
  dxZipW z;
  // The target is absolute, with a leading slash that the zip entry's own name doesn't have, so
  // the reader has to strip it to find the part.
  z.deflate("_rels/.rels",
            "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
            "<Relationship Id='rId1' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "officeDocument' Target='/word/document2.xml'/></Relationships>");
  // The name of this part follows from the main part's: its folder, then _rels, then its file name
  // with .rels added. Relative targets start from the main part's folder, so 'media/p.png' is
  // word/media/p.png. P2 points outside the package and P3 to an entry that isn't there, and
  // neither may give a picture.
  z.deflate("word/_rels/document2.xml.rels",
            "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
            "<Relationship Id='L1' Type='t/hyperlink' Target='https://example.com/a' TargetMode='External'/>"
            "<Relationship Id='P1' Type='t/image' Target='media/p.png'/>"
            "<Relationship Id='P2' Type='t/image' Target='https://x/y.png' TargetMode='External'/>"
            "<Relationship Id='P3' Type='t/image' Target='media/missing.png'/></Relationships>");
  z.store("word/media/p.png", kPng);
  // The ids are arbitrary and the names carry the meaning, so the quote, code, list and bold
  // results below must come from looking up the names.
  z.deflate("word/styles.xml", "<w:styles " + kW + ">" + style("U2", "Überschrift 2") + style("T", "Title") +
                                   style("LB2", "List Bullet 2") + style("Q", "Intense Quote") +
                                   style("C", "HTML Preformatted") + style("St", "Strong") + "</w:styles>");
  // The prefixes are bound to made-up namespaces and the title is padded with spaces, so it has to
  // be found by its element name and trimmed.
  z.deflate("docProps/core.xml",
            "<cp:coreProperties xmlns:cp='c' xmlns:dc='d'><dc:title>  My title </dc:title></cp:coreProperties>");
  auto p = [](const std::string& ppr, const std::string& content) {
    return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + content + "</w:p>";
  };
  // xml:space='preserve' is needed for texts such as " after", whose leading space is part of the
  // expected result.
  auto r = [](const std::string& text, const std::string& rpr = "") {
    return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space='preserve'>" + text +
           "</w:t></w:r>";
  };
  // The lambda is called on the spot, so this is a finished string and not a function. descr
  // carries the alternative text and r:embed names the relationship; the r prefix is declared at
  // the document's root, while wp and a are declared here.
  std::string drawing = [](const std::string& id, const std::string& alt) {
    return "<w:r><w:drawing><wp:inline xmlns:wp='wp'><wp:docPr id='1' descr='" + alt +
           "'/><a:graphic xmlns:a='a'><a:blip r:embed='" + id + "'/></a:graphic></wp:inline></w:drawing></w:r>";
  }("P1", "pic");
  // The order here fixes the indexes used in the checks below, so a paragraph added in the middle
  // shifts them all. Several items are about what must not happen: a title of blanks gives no
  // block, vanish with the value 0 hides nothing, numId 0 takes a paragraph out of any list, and
  // deleted text disappears. List 4 is defined nowhere, as the package has no numbering part, yet
  // its paragraph must still become a list item.
  std::string body =
      p("<w:pStyle w:val='U2'/>", r("Zwei")) + p("<w:pStyle w:val='T'/>", r("   ")) +
      p("<w:outlineLvl w:val='3'/>", r("Four")) + p("<w:outlineLvl w:val='9'/>", r("plain")) +
      p("", r("shown") + r(" hidden", "<w:vanish w:val='0'/>")) +
      p("", "<w:hyperlink r:id='L1'>" + r("ext", "<w:u w:val='single'/>") + "</w:hyperlink>" +
                "<w:hyperlink w:anchor='_Toc1'>" + r("toc") + "</w:hyperlink>") +
      p("", "<w:r><w:fldChar w:fldCharType='begin'/></w:r><w:r><w:instrText>HYPERLINK \"x\"</w:instrText></w:r>"
            "<w:r><w:fldChar w:fldCharType='separate'/></w:r>" + r("click") +
            "<w:r><w:fldChar w:fldCharType='end'/></w:r>" + r(" after")) +
      p("", "<w:fldSimple w:instr='HYPERLINK \\l \"sec\"'>" + r("jump") + "</w:fldSimple>") +
      p("<w:pStyle w:val='LB2'/>", r("bullet")) + p("<w:numPr><w:numId w:val='0'/></w:numPr>", r("np")) +
      p("<w:numPr><w:ilvl w:val='2000000000'/><w:numId w:val='4'/></w:numPr>", r("deep")) +
      p("<w:pStyle w:val='Q'/>", r("quoted")) + p("<w:pStyle w:val='C'/>", r("code1")) +
      p("<w:pStyle w:val='C'/>", r("code2")) +
      p("", r("b", "<w:rStyle w:val='St'/>") + r("m", "<w:rFonts w:ascii='Courier New'/>")) +
      p("", drawing + "<w:r><w:drawing><a:blip xmlns:a='a' r:embed='P2'/></w:drawing></w:r>"
                      "<w:r><w:drawing><a:blip xmlns:a='a' r:embed='P3'/></w:drawing></w:r>") +
      "<w:tbl><w:tblPr><w:tblLook w:val='04A0'/></w:tblPr><w:tr><w:tc>" + p("", r("h")) + "</w:tc></w:tr>"
      "<w:tr><w:tc><w:tbl><w:tr><w:tc>" + p("", r("nested")) + "</w:tc></w:tr></w:tbl></w:tc></w:tr></w:tbl>" +
      "<w:tbl><w:tblPr><w:tblLook w:firstRow='0' w:val='0400'/></w:tblPr><w:tr><w:tc>" + p("", r("x")) +
      "</w:tc></w:tr><w:tr><w:trPr><w:tblHeader w:val='0'/></w:trPr><w:tc>" + p("", r("y")) + "</w:tc></w:tr>"
      "<w:tr></w:tr></w:tbl>" +
      "<w:sdt><w:sdtContent>" + p("", r("in control")) + "</w:sdtContent></w:sdt><w:del>" + p("", r("gone")) +
      "</w:del>";
  z.deflate("word/document2.xml", "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>");
  // A decoy under the usual name. A reader that went by the name instead of the root relationship
  // would return "wrong part".
  z.deflate("word/document.xml", "<w:document " + kW + "><w:body><w:p><w:r><w:t>wrong part</w:t></w:r></w:p></w:body></w:document>");
  auto doc = dxReadDocx(save("h.docx", *z.bytes()));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->Title, "My title");
  // Flattens each block to its kind, the level for headings, and its text, so that one comparison
  // covers both the sequence and the content.
  std::vector<std::string> kinds;
  for (const auto& b : doc->Blocks)
    kinds.push_back(std::string(b.Kind.name()) + (b.Kind == "h" ? std::to_string(b.Level) : "") + ":" +
                    dxRunsText(b.Runs));
  // The blank title and the deleted paragraph leave no entry. Two neighbouring code paragraphs
  // join into one block with a newline between them, a picture counts as its alternative text, and
  // a table shows no text because its content is in its rows.
  std::vector<std::string> want = {"h2:Zwei",     "h4:Four",   "p:plain",      "p:shown",      "p:exttoc",
                                   "p:click after", "p:jump",  "li:bullet",    "p:np",         "li:deep",
                                   "p:quoted",    "code:code1\ncode2", "p:bm", "p:pic",        "table:",
                                   "table:",      "p:in control"};
  EXPECT_EQ(kinds, want);
  const auto& B = doc->Blocks;
  EXPECT_EQ(B[4].Runs[0].Link, "https://example.com/a");
  // The source underlines this run, but on a link the underline is taken as part of the link's
  // look and isn't kept as formatting.
  EXPECT_FALSE(B[4].Runs[0].U);
  EXPECT_EQ(B[4].Runs[1].Link, "#_Toc1");
  // The link covers just the runs between the field's 'separate' and 'end' marks, so " after" in
  // the same paragraph has none.
  EXPECT_EQ(B[5].Runs[0].Link, "x");
  EXPECT_EQ(B[5].Runs[1].Link, "");
  EXPECT_EQ(B[6].Runs[0].Link, "#sec");
  // The style "List Bullet 2" comes with no numbering entry, so the reader supplies this list id
  // itself. The depth comes from the 2 in the name, counted from zero.
  EXPECT_EQ(B[7].ListID, 900001);
  EXPECT_EQ(B[7].Depth, 1);
  EXPECT_FALSE(B[7].Ordered);
  // The level of two billion is held to 8, the last of nine levels counted from zero.
  EXPECT_EQ(B[9].Depth, 8);
  EXPECT_EQ(B[10].Quote, 1);
  // Bold comes from the character style named Strong, and code from the fixed-width font, though
  // neither run sets the property directly.
  EXPECT_TRUE(B[12].Runs[0].B);
  EXPECT_TRUE(B[12].Runs[1].Code);
  // Of the three drawings only P1 leaves a run; the external picture and the missing one give
  // nothing, not even an empty run.
  ASSERT_EQ(B[13].Runs.size(), 1u);
  ASSERT_TRUE(B[13].Runs[0].Img);
  // The drawing states no size of its own, so the width has to be read from the PNG header.
  EXPECT_EQ(B[13].Runs[0].Img->W, 1200);
  EXPECT_EQ(B[13].Runs[0].Img->Alt, "pic");
  ASSERT_EQ(B[14].Rows.size(), 2u);
  // The first table's tblLook makes its first row a header. The second table's firstRow='0' turns
  // that off for its own first row.
  EXPECT_TRUE(B[14].Rows[0][0].Head);
  EXPECT_FALSE(B[14].Rows[1][0].Head);
  // A table inside a cell isn't kept as a table: its text becomes part of the outer cell.
  EXPECT_EQ(dxRunsText(B[14].Rows[1][0].Runs), "nested");
  // The source has three rows, and the last, with no cells, is dropped.
  ASSERT_EQ(B[15].Rows.size(), 2u);
  EXPECT_FALSE(B[15].Rows[0][0].Head);
  EXPECT_TRUE(B[15].Rows[1][0].Head);
}

// Content controls and custom XML around rows, cells, paragraphs and runs keep what they hold,
// each cell in its own column.
TEST_F(DocxFiles, ContentControlsAtEveryLevel) {
  auto cell = [](const std::string& text) {
    return "<w:tc><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:tc>";
  };
  // The empty sdtPr stands where a control's settings go, next to the content, and must add
  // nothing to the result.
  auto sdt = [](const std::string& inner) { return "<w:sdt><w:sdtPr/><w:sdtContent>" + inner + "</w:sdtContent></w:sdt>"; };
  // Each row tries one kind of wrapping: a control around a cell, a control around a whole row
  // with a cell wrapped twice inside it, custom XML at both levels, and a control with nothing in
  // it. The wrappers may neither lose a cell nor take up a column themselves.
  std::string body =
      "<w:tbl><w:tr>" + cell("a") + sdt(cell("cellsdt1")) + cell("after-cellsdt") + "</w:tr>" +
      sdt("<w:tr>" + cell("rowsdt1") + sdt(sdt(cell("deep"))) + "</w:tr>") +
      "<w:customXml><w:tr><w:customXml>" + cell("custom") + "</w:customXml>" + cell("c2") + "</w:tr></w:customXml>" +
      "<w:tr>" + sdt("") + cell("after-empty") + "</w:tr></w:tbl>" +
      sdt("<w:p><w:r><w:t>body</w:t></w:r></w:p>") +
      "<w:p><w:r><w:t>run </w:t></w:r>" + sdt("<w:r><w:t>control</w:t></w:r>") + "</w:p>";
  dxZipW z;
  z.deflate("word/document.xml", "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>");
  auto doc = dxReadDocx(save("sdt.docx", *z.bytes()));
  ASSERT_TRUE(doc) << doc.error().text();
  // The shape puts each row in brackets and ends each cell with '|', so a lost, merged or shifted
  // cell shows. The empty control adds no column, which leaves "after-empty" first in its row.
  EXPECT_EQ(dxtest::shape(*doc),
            "table[a|cellsdt1|after-cellsdt|][rowsdt1|deep|][custom|c2|][after-empty|]:\n"
            "p:body\n"
            "p:run control\n");
}

// Text outside the main flow, where it stands: a text box follows the paragraph that holds it and
// is read once from alternate content (its choice, not its fallback too), a drop cap begins its
// paragraph, ruby keeps its base; lists number each level in its own format from its start.
TEST_F(DocxFiles, BoxesDropCapsRubyAndNumbering) {
  auto box = [](const std::string& text) {
    return "<w:txbxContent><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:txbxContent>";
  };
  // Both branches hold the same text, as real files do for older readers, so reading both would
  // show "Boxed once" twice.
  const std::string alt = "<mc:AlternateContent><mc:Choice Requires='wps'><w:drawing><wp:anchor><a:graphic><a:graphicData>"
                          "<wps:wsp><wps:txbx>" + box("Boxed once") + "</wps:txbx></wps:wsp></a:graphicData></a:graphic>"
                          "</wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape><v:textbox>" +
                          box("Boxed once") + "</v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent>";
  // The opposite case: the choice holds just an empty drawing, so the text has to come from the
  // fallback.
  const std::string chart = "<mc:AlternateContent><mc:Choice Requires='cx1'><w:drawing/></mc:Choice><mc:Fallback>"
                            "<w:pict><v:shape><v:textbox>" + box("From the fallback") +
                            "</v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent>";
  auto li = [](int lvl, const std::string& text) {
    return "<w:p><w:pPr><w:numPr><w:ilvl w:val='" + std::to_string(lvl) + "'/><w:numId w:val='3'/></w:numPr></w:pPr>"
           "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
  };
  // The two list items at level 1 before "Roman" and the one after "Three" show how a level goes
  // on counting and when it starts again. The last paragraph is a drop cap with nothing after it
  // to join, so it must survive on its own.
  std::string body =
      "<w:p><w:r><w:t>Anchor text.</w:t></w:r><w:r>" + alt + "</w:r></w:p>" +
      "<w:p><w:r>" + chart + "</w:r></w:p>" +
      "<w:p><w:pPr><w:framePr w:dropCap='drop' w:lines='3'/></w:pPr><w:r><w:t>D</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>rop cap.</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Ruby: </w:t></w:r><w:r><w:ruby><w:rubyPr/><w:rt><w:r><w:t>\u3068\u3046\u304d\u3087\u3046</w:t></w:r></w:rt>"
      "<w:rubyBase><w:r><w:t>\u6771\u4eac</w:t></w:r></w:rubyBase></w:ruby></w:r></w:p>" +
      li(0, "One") + li(0, "Two") + li(1, "Seventh") + li(1, "Eighth") + li(2, "Roman") + li(0, "Three") + li(1, "Again") +
      "<w:p><w:pPr><w:framePr w:dropCap='margin'/></w:pPr><w:r><w:t>Lone cap</w:t></w:r></w:p>";
  // Level 1 starts at 7 in lower-case letters, so its first label is "g". A start other than 1
  // shows that the value is really read.
  const std::string numbering =
      "<w:numbering " + kW + "><w:abstractNum w:abstractNumId='5'>"
      "<w:lvl w:ilvl='0'><w:start w:val='1'/><w:numFmt w:val='decimal'/></w:lvl>"
      "<w:lvl w:ilvl='1'><w:start w:val='7'/><w:numFmt w:val='lowerLetter'/></w:lvl>"
      "<w:lvl w:ilvl='2'><w:start w:val='1'/><w:numFmt w:val='upperRoman'/></w:lvl></w:abstractNum>"
      "<w:num w:numId='3'><w:abstractNumId w:val='5'/></w:num></w:numbering>";
  dxZipW z;
  z.deflate("word/document.xml",
            "<w:document " + kW + " xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006' "
            "xmlns:wp='w' xmlns:a='a' xmlns:wps='s' xmlns:v='v'><w:body>" + body + "</w:body></w:document>");
  z.deflate("word/numbering.xml", numbering);
  auto doc = dxReadDocx(save("boxes.docx", *z.bytes()));
  ASSERT_TRUE(doc) << doc.error().text();
  // The top level goes on through the nested items as 1, 2, 3. The second level gives g and h, and
  // begins at g again after item 3 because a higher level has moved on. "D" and "rop cap." are
  // joined without a space, and the ruby's reading is left out.
  EXPECT_EQ(dxDocText(*doc),
            "Anchor text.\n\nBoxed once\n\nFrom the fallback\n\nDrop cap.\n\nRuby: \u6771\u4eac\n\n"
            "1. One\n2. Two\n  g. Seventh\n  h. Eighth\n    I. Roman\n3. Three\n  g. Again\n\nLone cap\n");
}

// Footnotes and endnotes: each mark numbers its note in reading order, the notes' parts give their
// paragraphs (with the links their own relationships name); a second mark of one note is its
// number, a mark whose note is missing leaves nothing, and a mark inside a note is dropped.
TEST_F(DocxFiles, FootnotesAndEndnotes) {
  // The kind gives the element its name, footnoteReference or endnoteReference. Both use the same
  // character style here, so the two must be told apart by the element and not by the style.
  auto ref = [](const char* kind, const char* id) {
    return std::string("<w:r><w:rPr><w:rStyle w:val='FootnoteReference'/></w:rPr><w:") + kind + "Reference w:id='" +
           id + "'/></w:r>";
  };
  auto r = [](const char* t) { return std::string("<w:r><w:t xml:space='preserve'>") + t + "</w:t></w:r>"; };
  // The mark a note shows at the start of its own text. The reader must drop it along with the
  // space that follows, so that " Note two" comes back as "Note two".
  auto own = [](const char* kind) { return std::string("<w:r><w:") + kind + "Ref/></w:r>"; };
  // Footnote 2 is marked twice, with an endnote between the marks. Id 9 has no note, and footnote
  // 3 is marked only inside a table cell, so marks must be collected from cells as well as from
  // paragraphs.
  std::string body = "<w:p>" + r("Text") + ref("footnote", "2") + r(" more") + ref("endnote", "1") + r(" again") +
                     ref("footnote", "2") + r(" lost") + ref("footnote", "9") + "</w:p>" +
                     "<w:tbl><w:tr><w:tc><w:p>" + r("cell") + ref("footnote", "3") + "</w:p></w:tc></w:tr></w:tbl>";
  // The rules drawn above notes are stored as notes too, told apart by their type and with ids
  // below 1. They must not turn up among the notes that are read.
  std::string seps = "<w:footnote w:type='separator' w:id='-1'><w:p><w:r><w:separator/></w:r></w:p></w:footnote>"
                     "<w:footnote w:type='continuationSeparator' w:id='0'><w:p><w:r><w:continuationSeparator/></w:r>"
                     "</w:p></w:footnote>";
  dxZipW z;
  // The footnotes lie in a folder and under a name of their own, so they can be found only through
  // this relationship.
  z.deflate("word/_rels/document.xml.rels",
            "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
            "<Relationship Id='rF' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes' "
            "Target='notes/foot.xml'/>"
            "<Relationship Id='rE' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/endnotes' "
            "Target='endnotes.xml'/></Relationships>");
  // The link's id is looked up in the relationships of the notes' part, which lie next to that
  // part and not next to the main document. The main part's relationships have no entry "L".
  z.deflate("word/notes/_rels/foot.xml.rels",
            "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
            "<Relationship Id='L' Type='t/hyperlink' Target='https://n.example/' TargetMode='External'/>"
            "</Relationships>");
  // Note 2 contains a mark for note 3, which must be dropped without changing the numbering, and
  // note 7 is never marked, so it must not be returned.
  z.deflate("word/notes/foot.xml",
            "<w:footnotes " + kW + ">" + seps + "<w:footnote w:id='2'><w:p>" + own("footnote") + r(" Note two") +
                ref("footnote", "3") + "</w:p><w:p><w:hyperlink r:id='L'>" + r("linked") + "</w:hyperlink></w:p>"
                "</w:footnote><w:footnote w:id='3'><w:p>" + own("footnote") + r(" In cell") + "</w:p></w:footnote>"
                "<w:footnote w:id='7'><w:p>" + r("never marked") + "</w:p></w:footnote></w:footnotes>");
  z.deflate("word/endnotes.xml", "<w:endnotes " + kW + "><w:endnote w:id='1'><w:p>" + own("endnote") +
                                     r(" End one") + "</w:p></w:endnote></w:endnotes>");
  z.deflate("word/document.xml", "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>");
  auto doc = dxReadDocx(save("notes.docx", *z.bytes()));
  ASSERT_TRUE(doc) << doc.error().text();
  // Footnotes and endnotes share one run of numbers: footnote 2 is shown as 1, the endnote as 2,
  // and the footnote in the cell as 3. The second mark of footnote 2 is just the digit 1 in the
  // text, and the mark for id 9 leaves " lost" as it is.
  EXPECT_EQ(dxtest::shape(*doc), "p:Text^1 more^2 again1 lost\ntable[cell[3]|]:\n");
  EXPECT_EQ(dxtest::notesShape(*doc),
            "note 1\n  p:Note two\n  p:<@https://n.example/>linked|\nendnote 2\n  p:End one\nnote 3\n  p:In cell\n");
}

TEST_F(DocxFiles, BrokenPackages) {
  // The message names the format first and then gives the zip reader's reason, so both halves are
  // fixed here.
  auto notZip = dxReadDocx(save("a.docx", "plain text"));
  ASSERT_FALSE(notZip);
  EXPECT_EQ(notZip.error().text(), "not a valid .docx: Not a zip archive");
  dxZipW z;
  z.deflate("word/other.xml", "<a/>");
  // The archive itself is valid but has neither a root relationship nor a part under the usual
  // name, which is a different error from a file that isn't a zip.
  auto noMain = dxReadDocx(save("b.docx", *z.bytes()));
  ASSERT_FALSE(noMain);
  EXPECT_EQ(noMain.error().text(), "no document.xml in this .docx");
  // A main part cut short still gives what came before the break.
  dxZipW cut;
  // The break falls inside the second paragraph's text. The check below asks for at least one
  // block, not exactly one, so what the torn paragraph gives is left open.
  cut.deflate("word/document.xml", "<w:document " + kW + "><w:body><w:p><w:r><w:t>kept</w:t></w:r></w:p><w:p><w:r><w:t>lo");
  auto partial = dxReadDocx(save("c.docx", *cut.bytes()));
  ASSERT_TRUE(partial);
  ASSERT_GE(partial->Blocks.size(), 1u);
  EXPECT_EQ(dxRunsText(partial->Blocks[0].Runs), "kept");
}

// Complex fields: a PAGE field's result is plain text; inside a HYPERLINK field's result, a nested
// field of another kind keeps the outer link; a stray end is ignored and a field left open at the
// end of the body is dropped with its link.
TEST_F(DocxFiles, NestedAndUnbalancedFields) {
  auto fc = [](const char* type) { return std::string("<w:r><w:fldChar w:fldCharType='") + type + "'/></w:r>"; };
  auto in = [](const char* instr) { return std::string("<w:r><w:instrText>") + instr + "</w:instrText></w:r>"; };
  auto r = [](const char* t) { return std::string("<w:r><w:t>") + t + "</w:t></w:r>"; };
  // The HYPERLINK instruction is split over two instrText runs that have to be joined before it
  // can be read. The nested PAGE field has its own begin, separate and end, so its end must close
  // the inner field alone and leave "tail" linked. The last paragraph opens with an end that
  // matches nothing and then starts a field that never ends.
  std::string body =
      "<w:p>" + fc("begin") + in(" PAGE ") + fc("separate") + r("7") + fc("end") + "</w:p>" +
      "<w:p>" + fc("begin") + in(" HYPERLINK ") + in("\"https://e.org/o\"") + fc("separate") + r("outer") + fc("begin") +
      in(" PAGE ") + fc("separate") + r("inner") + fc("end") + r("tail") + fc("end") + r("free") + "</w:p>" +
      "<w:p>" + fc("end") + r("stray") + fc("begin") + in("HYPERLINK \"https://e.org/left\"") + fc("separate") +
      r("open") + "</w:p>";
  dxZipW z;
  z.deflate("word/document.xml", "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>");
  auto doc = dxReadDocx(save("f.docx", *z.bytes()));
  ASSERT_TRUE(doc) << doc.error().text();
  std::vector<std::string> got;
  for (const auto& b : doc->Blocks)
    for (const auto& run : b.Runs) got.push_back(run.Text + ">" + run.Link.str());
  // Neighbouring runs with the same link are merged, so "outer", "inner" and "tail" come back as
  // one run, while "free" lies past the outer field's end and has no link. The stray end does not
  // disturb the field that follows it: "open" still carries that field's link.
  EXPECT_EQ(got, (std::vector<std::string>{"7>", "outerinnertail>https://e.org/o", "free>", "stray>",
                                           "open>https://e.org/left"}));
}

// One small, highly compressed picture part shown ten thousand times: the pictures stop at the
// document's budget and neither reading nor writing runs out of memory.
TEST_F(DocxFiles, PictureShownTenThousandTimes) {
  // A valid header followed by 1 MiB of zeros, 1,048,605 bytes in all. The zeros shrink to almost
  // nothing in the zip but count in full once unpacked.
  std::string png = kPng + std::string(1 << 20, '\0');
  dxZipW z;
  z.deflate("word/media/p.png", png);
  z.deflate("word/_rels/document.xml.rels",
            "<Relationships><Relationship Id='P' Type='t' Target='media/p.png'/></Relationships>");
  std::string body;
  for (int i = 0; i < 10000; ++i) body += "<w:p><w:r><w:drawing><a:blip xmlns:a='a' r:embed='P'/></w:drawing></w:r></w:p>";
  z.deflate("word/document.xml", "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>");
  auto bytes = z.bytes();
  // Makes sure the package itself is small, so that a limit on the file's size could not be what
  // stops the pictures.
  ASSERT_LT(bytes->size(), 1u << 20);
  auto doc = dxReadDocx(save("many.docx", *bytes));
  ASSERT_TRUE(doc);
  size_t pics = 0;
  for (const auto& b : doc->Blocks)
    for (const auto& r : b.Runs) pics += r.Img ? 1 : 0;
  // Each showing counts at its full unpacked size although all of them name the same part, and the
  // division rounds down because a picture that doesn't fit whole is left out. The sum holds only
  // while the budget is no more than ten thousand copies, about 10.5 billion bytes.
  EXPECT_EQ(pics, size_t(kDxPackageBudget / int64_t(png.size())));
}

// Notes go to the notes' parts, under the ids their marks give them, with the separators, styles
// and settings Word expects; the program reads them back as they were.
TEST_F(DocxFiles, WrittenNotesReadBack) {
  dxDoc d = dxtest::withNotes();
  auto bytes = dxWriteDocx(d, "T");
  ASSERT_TRUE(bytes);
  auto z = dxZip::fromBytes(*bytes);
  ASSERT_TRUE(z);
  // The exact list and order of the entries is fixed. The notes account for five of the thirteen:
  // two parts, a relationships part for each, and the settings.
  EXPECT_EQ(z->order(), (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "docProps/core.xml",
                                                  "docProps/app.xml", "word/document.xml", "word/styles.xml",
                                                  "word/numbering.xml", "word/footnotes.xml",
                                                  "word/_rels/footnotes.xml.rels", "word/endnotes.xml",
                                                  "word/_rels/endnotes.xml.rels", "word/settings.xml",
                                                  "word/_rels/document.xml.rels"}));
  const std::string main = *z->read("word/document.xml"), foot = *z->read("word/footnotes.xml");
  // The ids in the file are not the numbers a reader sees. Endnotes count apart from footnotes, so
  // the endnote shown as 2 has the id 1.
  for (const char* want : {"<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr><w:footnoteReference w:id=\"1\"/></w:r>",
                           "<w:endnoteReference w:id=\"1\"/>", "<w:footnoteReference w:id=\"3\"/>"})
    EXPECT_NE(main.find(want), std::string::npos) << want;
  // A written note begins with its own mark and a run holding one space, then its text. The reader
  // takes both off again, which is why the note comes back as plain "First" below.
  for (const char* want : {"<w:footnote w:type=\"separator\" w:id=\"-1\">", "<w:footnote w:id=\"1\"><w:p><w:pPr>"
                           "<w:pStyle w:val=\"FootnoteText\"/></w:pPr><w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/>"
                           "</w:rPr><w:footnoteRef/></w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r><w:r><w:t "
                           "xml:space=\"preserve\">First</w:t></w:r></w:p></w:footnote>"})
    EXPECT_NE(foot.find(want), std::string::npos) << want << "\n" << foot;
  EXPECT_NE(z->read("word/styles.xml")->find("w:styleId=\"EndnoteReference\""), std::string::npos);
  EXPECT_NE(z->read("[Content_Types].xml")->find("/word/footnotes.xml"), std::string::npos);
  EXPECT_NE(z->read("word/_rels/document.xml.rels")->find("Target=\"endnotes.xml\""), std::string::npos);
  // Closes the circle: the marks, the kinds of notes and the blocks inside them, a list item and a
  // table among them, must survive writing and reading.
  auto back = dxReadDocx(save("notes.docx", *bytes));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(dxtest::shape(*back), "h1:Head^1\np:Text^2 and more\ncode:x = 1^3\ntable[cell[4]|]:\n");
  EXPECT_EQ(dxtest::notesShape(*back), "note 1\n  p:First\nendnote 2\n  p:Second a\n  p:Second b\nnote 3\n"
                                       "  liu0#1:item in note\nnote 4\n  table[in note|]:\n");
  // A document without notes has none of their parts.
  dxDoc plain;
  plain.Blocks = {dxtest::para("p")};
  // Eight is the fixed set: the thirteen entries above less the five for notes.
  auto z2 = dxZip::fromBytes(*dxWriteDocx(plain, "T"));
  ASSERT_TRUE(z2);
  EXPECT_EQ(z2->order().size(), 8u);
}

// The writer's fixed rules on a document made here.
TEST(DocxWrite, Markup) {
  // The data is the same PNG header whatever the arguments say, so the sizes checked below must
  // come from W and H and not from the bytes.
  auto img = [](int w, int h, std::string mime) {
    auto i = std::make_shared<dxImg>();
    i->W = w;
    i->H = h;
    i->Mime = std::move(mime);
    i->Data = kPng;
    i->Alt = "alt";
    return i;
  };
  dxRun link = dxText("site");
  // The '&' checks that targets are escaped in the relationships part. The same run is used on
  // both sides of a picture below, to see whether one address gets one relationship.
  link.Link = "https://e.com/?a=1&b=2";
  link.U = true;
  dxRun top = dxText("top");
  top.Link = "#top";
  dxRun under = dxText("u");
  under.U = true;
  dxRun big, small, webp;
  big.Img = img(1200, 800, "image/png");
  small.Img = img(300, 200, "image/png");
  webp.Img = img(10, 10, "image/webp");
  dxDoc doc;
  auto para = [](std::vector<dxRun> runs, std::string kind = "p") {
    dxBlock b;
    b.Kind = std::move(kind);
    b.Runs = std::move(runs);
    return b;
  };
  doc.Blocks.push_back(para({link, big, link, top, under}));
  doc.Blocks.push_back(para({small, webp, dxText("a\tb\nc")}));
  // The level is left unset for the first heading and set to 9 for the second, one case at each
  // end of the range. The first push stores a copy, so h can be changed and used again.
  dxBlock h = para({dxText("h0")}, "h");
  doc.Blocks.push_back(h);
  h.Level = 9;
  doc.Blocks.push_back(h);
  // Two lists in the order 7, 3, 7, so the last item returns to the first list after another has
  // come between. Depth 12 lies past the deepest level the format has.
  for (int id : {7, 3, 7}) {
    dxBlock li = para({dxText("n")}, "li");
    li.Ordered = true;
    li.ListID = id;
    li.Depth = 12;
    doc.Blocks.push_back(li);
  }
  dxBlock bullet = para({dxText("b")}, "li");
  doc.Blocks.push_back(bullet);
  dxBlock t;
  t.Kind = "table";
  // The rows have three, one and two cells, so the grid has to be made for the widest row.
  t.Rows = {{dxCell{{dxText("1")}, true}, dxCell{{dxText("2")}, true}, dxCell{{dxText("3")}, true}},
            {dxCell{{dxText("4")}, false}},
            {dxCell{{dxText("5")}, false}, dxCell{{dxText("6")}, false}}};
  doc.Blocks.push_back(t);
  dxBlock emptyTable;
  emptyTable.Kind = "table";
  // Rows exist but hold no cells, which is a different case from a table with no rows.
  emptyTable.Rows = {{}, {}};
  doc.Blocks.push_back(emptyTable);
  auto bytes = dxWriteDocx(doc, "T<>");
  ASSERT_TRUE(bytes);
  auto z = dxZip::fromBytes(*bytes);
  ASSERT_TRUE(z);
  // Two media entries for three pictures: the WebP one isn't stored and appears as its alternative
  // text instead. With no notes in the document there are no note parts either.
  std::vector<std::string> order = {"[Content_Types].xml", "_rels/.rels", "docProps/core.xml", "docProps/app.xml",
                                    "word/document.xml",   "word/styles.xml", "word/numbering.xml",
                                    "word/_rels/document.xml.rels", "word/media/image1.png", "word/media/image2.png"};
  EXPECT_EQ(z->order(), order);
  std::string main = *z->read("word/document.xml");
  std::string rels = *z->read("word/_rels/document.xml.rels");
  auto has = [](const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; };
  EXPECT_TRUE(has(rels, "<Relationship Id=\"rId11\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                        "relationships/hyperlink\" Target=\"https://e.com/?a=1&amp;b=2\" TargetMode=\"External\"/>"));
  EXPECT_TRUE(has(rels, "Id=\"rId12\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                        "image\" Target=\"media/image1.png\"/>"));
  EXPECT_FALSE(has(rels, "rId14\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink"));
  // Both uses of the address must name rId11. If the first search finds nothing, first + 1 wraps
  // round to 0 and the second search fails as well, so the one check covers both.
  size_t first = main.find("<w:hyperlink r:id=\"rId11\""), second = main.find("<w:hyperlink r:id=\"rId11\"", first + 1);
  EXPECT_NE(second, std::string::npos);
  // The run is underlined and linked, but just the Hyperlink style is written. An underline of its
  // own appears only on the unlinked run checked below.
  EXPECT_TRUE(has(main, "<w:rPr><w:rStyle w:val=\"Hyperlink\"/></w:rPr><w:t xml:space=\"preserve\">site"));
  // A link to "#top" is written as plain text, with no run properties.
  EXPECT_TRUE(has(main, "<w:r><w:t xml:space=\"preserve\">top</w:t></w:r>"));
  EXPECT_TRUE(has(main, "<w:rPr><w:u w:val=\"single\"/></w:rPr><w:t xml:space=\"preserve\">u"));
  // Sizes are in the format's own unit, 9525 to a pixel at 96 dots per inch. The 1200 by 800
  // picture is halved to 600 by 400, so 5,715,000 by 3,810,000, keeping its proportions; the 300
  // by 200 one is neither shrunk nor enlarged.
  EXPECT_TRUE(has(main, sfmt("<wp:extent cx=\"%d\" cy=\"%d\"/>", 600 * 9525, 400 * 9525)));
  EXPECT_TRUE(has(main, sfmt("<wp:extent cx=\"%d\" cy=\"%d\"/>", 300 * 9525, 200 * 9525)));
  // A tab and a line break are elements, not characters, so "a\tb\nc" is split into five runs. The
  // text before them is what stands in for the WebP picture.
  EXPECT_TRUE(has(main, "<w:r><w:t>alt</w:t></w:r><w:r><w:t xml:space=\"preserve\">a</w:t></w:r><w:r><w:tab/></w:r>"
                        "<w:r><w:t xml:space=\"preserve\">b</w:t></w:r><w:r><w:br/></w:r>"
                        "<w:r><w:t xml:space=\"preserve\">c</w:t></w:r>"));
  // An unset level is raised to Heading1 and level 9 is held to Heading6.
  EXPECT_TRUE(has(main, "<w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">h0"));
  EXPECT_TRUE(has(main, "<w:pStyle w:val=\"Heading6\"/>"));
  // The document's list ids 7 and 3 aren't written as they are: ordered lists get 2 and 3, and 1
  // serves the bullets. Depth 12 becomes 8, the deepest level.
  EXPECT_TRUE(has(main, "<w:ilvl w:val=\"8\"/><w:numId w:val=\"2\"/>"));
  EXPECT_TRUE(has(main, "<w:ilvl w:val=\"8\"/><w:numId w:val=\"3\"/>"));
  EXPECT_TRUE(has(main, "<w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/>"));
  // Three columns of equal width, from the widest row, though the other rows have fewer cells.
  EXPECT_TRUE(has(main, "<w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid>"));
  EXPECT_EQ(main.find("<w:tbl>", main.find("<w:tbl>") + 1), std::string::npos);  // the empty table gives nothing
  std::string numbering = *z->read("word/numbering.xml");
  // The second ordered list shares its level definitions through abstractNum 1 and needs a num
  // entry with its own overrides to be counted separately.
  EXPECT_TRUE(has(numbering, "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\">"));
  EXPECT_TRUE(has(*z->read("docProps/core.xml"), "<dc:title>T&lt;&gt;</dc:title>"));
}

// Python's zipfile reads every entry and every part parses as XML; pandoc finds the structure.
TEST_F(DocxFiles, PeersReadOurPackage) {
  std::string png;
  {
    ProcSpec ps;  // a real 1 x 1 PNG from python, so every reader can decode it
    // The script's helper writes a PNG chunk as length, type, data and a checksum over type and
    // data. The pixel row is one filter byte followed by three colour bytes. The header constant
    // used elsewhere would not do, because other programs have to decode this picture.
    ps.argv = {"/usr/bin/python3", "-c",
               "import sys,zlib,struct\n"
               "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
               "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',1,1,8,2,0,0,0))"
               "+c(b'IDAT',zlib.compress(b'\\0\\xff\\0\\0'))+c(b'IEND',b''))"};
    auto r = runProcess(ps);
    if (!r || r->status != 0) GTEST_SKIP() << "python3 is missing, so nothing outside checks the package";
    png = r->out;
  }
  // Saved first, under the name the Markdown uses, because the picture is looked up next to the
  // document.
  save("p.png", png);
  std::string md = save("in.md",
                        "# Title here\n\nSome *emphasis* and a [link](https://example.com/x).\n\n"
                        "- one\n- two\n  - nested\n\n1. first\n2. second\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
                        "![a picture](p.png)\n\n> quoted\n\n```\ncode line\n```\n");
  auto doc = dxMDSource(md);
  ASSERT_TRUE(doc);
  auto bytes = dxWriteDocx(*doc, "Title here");
  ASSERT_TRUE(bytes);
  std::string out = save("out.docx", *bytes);
  ProcSpec check;
  // testzip returns None when each entry's checksum is right, and minidom raises an exception on
  // malformed XML. Either failure ends Python with a non-zero status, which the check below
  // reports along with its error output.
  check.argv = {"/usr/bin/python3", "-c",
                "import sys, zipfile, xml.dom.minidom\n"
                "z = zipfile.ZipFile(sys.argv[1])\n"
                "assert z.testzip() is None\n"
                "for n in z.namelist():\n"
                "    if n.endswith('.xml') or n.endswith('.rels'): xml.dom.minidom.parseString(z.read(n))\n"
                "print(len(z.namelist()))\n",
                out};
  auto r = runProcess(check);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->errTail;
  // The eight fixed entries and the one picture.
  EXPECT_EQ(r->out, "9\n");
  // By this point the Python checks have run and any failure is recorded; only the part that needs
  // pandoc is skipped.
  if (findOnPath("pandoc").empty()) GTEST_SKIP() << "pandoc is not installed";
  ProcSpec pd;
  pd.argv = {"pandoc", "-f", "docx", "-t", "json", out};
  auto j = runProcess(pd);
  ASSERT_TRUE(j && j->status == 0) << (j ? j->errTail : "");
  // Looks for the names of pandoc's node types in its JSON, not for exact output, so the test
  // doesn't hang on details of its layout. Pandoc splits text at spaces, so the title is sought as
  // a single word.
  for (const char* want : {"\"Header\"", "\"BulletList\"", "\"OrderedList\"", "\"Table\"", "https://example.com/x",
                           "\"Image\"", "\"Title\"", "nested"})
    EXPECT_NE(j->out.find(want), std::string::npos) << want;
}

// Markdown of many pieces is written a piece at a time, into the DOCX, ODT or EPUB package the
// whole document gives: python's zipfile finds every entry alike in name, order, method, checksum and
// compressed size (but the parts that hold the time or a fresh name). Texts with a footnote, a link reference or
// markup of their own are walked whole, and their notes kept.
TEST_F(DocxFiles, MarkdownInPiecesAsWholeDocument) {
  save("p.png", kPng);
  // One of nearly each construct: inline marks, three kinds of link, nested lists and quotes,
  // fenced and indented code, a table, a task item, a rule, a hard break, a bare address and a
  // picture. It has no heading, so the cases below can decide where the first one comes.
  std::string plain =
      "Some *emphasis*, **strong**, ~~gone~~ and `code` with [a link](https://example.com/x), "
      "[inside](#part-two) and [a file](notes.txt).\n\n- a\n- b\n  - nested\n\n1. one\n2. two\n\n"
      "> quote\n>\n> > deeper\n\n```\ncode\n```\n\n```\nmore\n```\n\n    indented\n\n"
      "| h | i |\n|---|---|\n| - | **x** |\n\n- [x] done\n\n* * *\n\nline  \nbreak www.example.com\n\n"
      "![a picture](p.png)\n\n";
  // Forty sentences in a single paragraph give a long stretch with no blank line where the text
  // could be divided.
  for (int i = 0; i < 40; ++i) plain += "Words of a long paragraph " + std::to_string(i) + ". ";
  plain += "\n\n";
  // Adds headings in both forms, with '#' and underlined, and supplies the "Part two" that the
  // inside link points to.
  const std::string unit = "# Title\n\n" + plain + "## Part two\n\nSetext\n---\n\n";
  std::string big, late;
  while (big.size() < 3 * kMarkdownPieceBytes) big += unit;
  while (late.size() < 2 * kMarkdownPieceBytes) late += plain;
  // The first heading comes only after at least two pieces' worth of text, so the title isn't
  // known while the earliest pieces are being read. Cutting this string at that length gives the
  // case with no title at all.
  late += "Late title\n===\n\n" + plain;
  // Nothing that could make a heading: no '#', no line that starts with '=' or '-'.
  std::string bare;
  while (bare.size() < 2 * kMarkdownPieceBytes) bare += replaceAll(replaceAll(plain, "- ", "* "), "(#part-two)", "(two)");
  size_t pieces = 0;
  // Shows that the text really is divided, by counting the calls. Without this the comparison
  // below would prove little, since a renderer that handed over everything at once would pass it
  // too.
  ASSERT_TRUE(renderMarkdownPieces(big, dir, false, kMarkdownPieceBytes, [&](std::string&) { return ++pieces, true; }));
  ASSERT_GE(pieces, 3u);
  // Both definitions come at the very end, far from the start of a long text. The apostrophe is
  // deliberate: a writer may escape it, and the script undoes two such forms before it searches.
  const std::string notes = "A note[^1] and a [reference][r].\n\n[^1]: The note's own text.\n\n[r]: https://example.com/r\n";
  // An empty note means that the script doesn't look for one and prints no last line about it.
  const struct {
    std::string name, md, note;
  } cases[] = {
      {"pieces", big, ""},
      {"pieces titled late", late, ""},
      {"untitled pieces", late.substr(0, 2 * kMarkdownPieceBytes), ""},
      {"pieces without a heading", bare, ""},
      {"footnote and reference", big + notes, "The note's own text."},
      {"small, with a footnote", unit + notes, "The note's own text."},
      {"markup of its own", "<div>\n\n" + big + "</div>\n", ""},
  };
  // Each entry as a line, the part that holds the time by its name only; then whether the note's
  // text is in the part that holds the notes.
  const std::string entries =
      "import sys, zipfile, re\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, *(() if i.filename == sys.argv[2] else (i.compress_type, i.CRC, i.compress_size)))\n"
      "if sys.argv[4]:\n"
      "    parts = [n for n in z.namelist() if n.endswith('.xhtml')] if sys.argv[3] == '*' else [sys.argv[3]]\n"
      "    text = re.sub(r'<[^>]*>', '', ''.join(z.read(n).decode() for n in parts))\n"
      "    print('note' if sys.argv[4] in text.replace('&apos;', \"'\").replace('&#39;', \"'\") else 'no note')\n";
  // timePart is the entry listed by name alone. notesPart is where the note's text must be, with
  // '*' for any XHTML entry, as the EPUB's chapters are several. mainPart is the start of a
  // listing line: the name, then 8, the zip number for deflate.
  const struct {
    std::string ext, timePart, notesPart, mainPart, media;
    dxWriter whole;
    // Takes the Markdown text, the folder its pictures are found in and the name to use when the
    // text has no title.
    Result<std::string> (*pieces)(std::string_view, std::string_view, std::string_view);
  } writers[] = {
      {"docx", "docProps/core.xml", "word/footnotes.xml", "word/document.xml 8 ", "word/media/image", dxWriteDocx,
       dxMarkdownDocx},
      {"odt", "meta.xml", "content.xml", "content.xml 8 ", "Pictures/image", dxWriteODT, dxMarkdownODT},
      {"epub", "OEBPS/content.opf", "*", "OEBPS/chap001.xhtml 8 ", "OEBPS/images/img", dxWriteEPUB, dxMarkdownEPUB},
  };
  for (const auto& c : cases)
    for (const auto& w : writers) {
      // Names the text and the format in any failure, since the same lines run for each of the 21
      // pairs.
      SCOPED_TRACE(c.name + " to " + w.ext);
      std::string in = save("in.md", c.md);
      auto doc = dxMDSource(in);
      ASSERT_TRUE(doc);
      // Both ways get the same fallback name, "in", which matters for the texts without a heading:
      // a different title would make the packages differ for no real reason.
      auto whole = w.whole(*doc, dxDocTitle(*doc, "in"));
      auto each = w.pieces(c.md, dir, "in");
      ASSERT_TRUE(whole && each);
      // A failure is reported and an empty listing returned, because an ASSERT can't be used in a
      // lambda that returns a value.
      auto listing = [&](const std::string& path) {
        ProcSpec ps;
        ps.argv = {"/usr/bin/python3", "-c", entries, path, w.timePart, w.notesPart, c.note};
        auto r = runProcess(ps);
        EXPECT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
        return r ? r->out : std::string();
      };
      std::string want = listing(save("whole." + w.ext, *whole)), got = listing(save("each." + w.ext, *each));
      // The first entry that differs, rather than the hundreds of entries.
      const auto wantLines = split(want, "\n"), gotLines = split(got, "\n");
      // Counts the lines both listings share from the start. It stops at the end of the shorter
      // one, so a missing or extra entry shows as "(none)" on one side.
      size_t at = 0;
      while (at < wantLines.size() && at < gotLines.size() && wantLines[at] == gotLines[at]) ++at;
      EXPECT_TRUE(got == want) << "entry " << at << ": "
                               << (at < gotLines.size() ? gotLines[at] : "(none)") << " where the whole gives "
                               << (at < wantLines.size() ? wantLines[at] : "(none)");
      // Two equal listings could still both lack something, so the main part, deflated, and a
      // stored picture are looked for by name.
      EXPECT_NE(got.find(w.mainPart), std::string::npos) << got;
      EXPECT_NE(got.find(w.media), std::string::npos) << got;
      if (!c.note.empty()) {
        // The script prints its verdict last. The line break before "note" keeps a listing that
        // ends in "no note" from passing.
        EXPECT_TRUE(got.ends_with("\nnote\n")) << got;
      }
    }
}

// LibreOffice opens our package and gives back its text.
TEST_F(DocxFiles, LibreOfficeReadsOurPackage) {
  std::string soffice = findOnPath("soffice");
  if (soffice.empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  // The '&' has to be escaped in the XML and come back as a plain character.
  dxDoc doc = dxTextDoc("First paragraph\n\nSecond & last");
  auto bytes = dxWriteDocx(doc, "t");
  ASSERT_TRUE(bytes);
  std::string in = save("lo.docx", *bytes);
  ProcSpec ps;
  // A profile inside the test's own folder keeps the run apart from the user's settings and from a
  // LibreOffice that is already open, which could otherwise take over the command. The output
  // keeps the input's base name, so lo.docx gives lo/lo.txt.
  ps.argv = {soffice, "-env:UserInstallation=file://" + dir + "/profile", "--headless", "--convert-to", "txt:Text",
             "--outdir", dir + "/lo", in};
  // Starting with an empty profile means it is first set up, which can be slow.
  ps.timeout = std::chrono::seconds(180);
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  auto text = readFile(dir + "/lo/lo.txt");
  // The converter may finish with status 0 and still write no file, so its output is printed when
  // the text is missing.
  ASSERT_TRUE(text) << r->out << r->errTail;
  std::string t = *text;
  // The text export may begin with a three-byte UTF-8 mark, which is removed before the text is
  // searched.
  if (t.starts_with("\xEF\xBB\xBF")) t = t.substr(3);
  EXPECT_NE(t.find("First paragraph"), std::string::npos) << t;
  EXPECT_NE(t.find("Second & last"), std::string::npos) << t;
}

// LibreOffice's Word document of text boxes, a captioned picture, ruby and a numbered list reads back
// word for word.
TEST(DocxReader, LibreOfficeBoxesCaptionsRubyAndLists) { dxtest::boxesAndLists("docx", dxReadDocx); }

}  // namespace
}  // namespace mq
