/*
 * Builds small .pptx packages from strings of XML, reads them back with dxReadPPTX and compares
 * the resulting blocks, title and error texts with literal expectations. The string helpers nest:
 * paragraphs go into shapes, shapes into a slide, and the slide becomes one part of a package
 * written to disk, whose path the reader gets. The hand-written decks have no layout or master, so
 * text shown from behind a slide is exercised by the LibreOffice deck, which is skipped when the
 * external tools are absent.
 */
#include "docmodel/pptx.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.h"
#include "base/proc.h"
#include "base/zipwrite.h"
#include "docmodel/doc_testutil.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

using dxtest::shape;
// Each pair is a part's path inside the package and its content. The paths matter, since the
// reader finds relationships and fallback slides by them.
std::string write(const std::vector<std::pair<std::string, std::string>>& parts) {
  return dxtest::package(parts, "d.pptx");
}

// Goes inside a root element's start tag, so that the p:, a: and r: prefixes used by the fixtures
// are declared.
const char* kP = "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                 "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                 "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
// Only the opening tag: each use appends its Relationship elements and the closing tag.
const char* kRels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";

// An empty ph makes an ordinary shape, whose paragraphs are list items only if they carry a bullet
// of their own.
std::string sp(const std::string& ph, const std::string& paras) {
  return "<p:sp><p:nvSpPr><p:nvPr>" + ph + "</p:nvPr></p:nvSpPr><p:txBody>" + paras + "</p:txBody></p:sp>";
}
// The text goes in as raw XML, so a caller must escape markup characters. ppr precedes the run
// because it belongs to the paragraph, while rpr sits inside the run it formats.
std::string para(const std::string& text, const std::string& ppr = "", const std::string& rpr = "") {
  return "<a:p>" + ppr + "<a:r>" + rpr + "<a:t>" + text + "</a:t></a:r></a:p>";
}
std::string slide(const std::string& shapes) {
  return std::string("<p:sld ") + kP + "><p:cSld><p:spTree>" + shapes + "</p:spTree></p:cSld></p:sld>";
}

TEST(PPTXReader, SlidesShapesNotes) {
  // The body placeholder makes its paragraphs list items without any bullet markup. Level 12 is
  // capped at 8, buNone alone gives a plain paragraph, and buAutoNum wins over a buNone beside it.
  // The paragraph without runs and the table row without cells must both vanish. The slide number
  // is a plain run here, not a field, so its 7 stays although this is slide 1.
  std::string s1 = slide(
      sp("<p:ph type=\"ctrTitle\"/>", para("Quarterly") + para("review")) +
      sp("<p:ph type=\"body\" idx=\"1\"/>",
         para("one") + para("two", "<a:pPr lvl=\"2\"/>") + para("deep", "<a:pPr lvl=\"12\"/>") +
             para("plain", "<a:pPr><a:buNone/></a:pPr>") + para("num", "<a:pPr><a:buNone/><a:buAutoNum/></a:pPr>") +
             "<a:p><a:pPr/></a:p>") +
      sp("<p:ph type=\"sldNum\"/>", para("7")) + sp("<p:ph type=\"ftr\"/>", para("footer")) +
      "<p:grpSp>" + sp("", para("box") + para("dot", "<a:pPr><a:buChar char=\"x\"/></a:pPr>")) + "</p:grpSp>" +
      sp("", para("B", "", "<a:rPr b=\"1\" u=\"sng\"/>") + para("notbold", "", "<a:rPr b=\"true\" u=\"none\"/>")) +
      "<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody>" + para("H1") + para("H2") +
      "</a:txBody></a:tc></a:tr><a:tr><a:tc><a:txBody>" + para("v") + "</a:txBody></a:tc><a:tc/></a:tr><a:tr/>"
      "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>");
  // A placeholder with an index but no type counts as a body, so its paragraph becomes a list
  // item.
  std::string s3 = slide(sp("<p:ph type=\"title\"/>", para("Results")) + sp("<p:ph idx=\"1\"/>", para("again")));
  // Only the body placeholder feeds the notes: the slide image's text is left out, and the blank
  // paragraph is trimmed away before the join.
  std::string notes = std::string("<p:notes ") + kP + "><p:cSld><p:spTree>" + sp("<p:ph type=\"sldImg\"/>", para("img")) +
                      sp("<p:ph type=\"body\"/>", para("First") + para(" ") + para("Second")) +
                      "</p:spTree></p:cSld></p:notes>";
  // The id list sets the slide order, not the file names: slide2, slide10, slide3. rId9 has no
  // relationship and takes no place, whereas slide10 resolves to a part that is absent and keeps
  // its number, so slide3 is headed Slide 3. One target is absolute and the others relative to
  // ppt, to cover both forms.
  auto path = write({
      {"ppt/presentation.xml", std::string("<p:presentation ") + kP +
                                   "><p:sldIdLst><p:sldId r:id=\"rId3\"/><p:sldId r:id=\"rId2\"/><p:sldId r:id=\"rId9\"/>"
                                   "<p:sldId r:id=\"rId4\"/></p:sldIdLst></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels",
       std::string(kRels) + "<Relationship Id=\"rId2\" Target=\"slides/slide10.xml\"/><Relationship Id=\"rId3\" "
                            "Target=\"/ppt/slides/slide2.xml\"/><Relationship Id=\"rId4\" Target=\"slides/slide3.xml\"/>"
                            "</Relationships>"},
      {"ppt/slides/slide2.xml", s1},
      {"ppt/slides/_rels/slide2.xml.rels",
       std::string(kRels) + "<Relationship Id=\"rId1\" Type=\"http://x/relationships/notesSlide\" "
                            "Target=\"../notesSlides/notesSlide1.xml\"/></Relationships>"},
      {"ppt/notesSlides/notesSlide1.xml", notes},
      {"ppt/slides/slide3.xml", s3},
  });
  auto d = dxReadPPTX(path);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Title, "Quarterly review");
  // slide10 is listed but missing: its place stays empty.
  EXPECT_EQ(shape(*d),
            "h2:Slide 1: Quarterly review\n"
            "liu0#1:one\nliu2#1:two\nliu8#1:deep\np:plain\nlio0#1:num\n"
            "p:7\np:footer\n"
            "p:box\nliu0#2:dot\n"
            "p:<bu>B|\np:notbold\n"
            "table[*H1\nH2|][v||]:\n"
            "p:<i>Notes: First Second|\n"
            "h2:Slide 3: Results\n"
            "liu0#4:again\n");
}

TEST(PPTXReader, FallbackOrderAndRefusals) {
  // Without a presentation part the slides are found by name and sorted by number, so 2 comes
  // before 10, although slide10 is stored first and would also sort first as text. Headings count
  // positions, which makes slide2.xml Slide 1.
  auto path = write({{"ppt/slides/slide10.xml", slide(sp("", para("ten")))},
                     {"ppt/slides/slide2.xml", slide(sp("", para("two")))},
                     {"docProps/core.xml", "<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:title> Deck </dc:title>"
                                           "</cp:coreProperties>"}});
  auto d = dxReadPPTX(path);
  ASSERT_TRUE(d);
  // The core properties' title is trimmed, and it would take precedence over a first slide's
  // title.
  EXPECT_EQ(d->Title, "Deck");
  EXPECT_EQ(shape(*d), "h2:Slide 1\np:two\nh2:Slide 2\np:ten\n");
  EXPECT_EQ(dxReadPPTX(write({{"ppt/other.xml", "<x/>"}})).error().text(), "no slides found in this .pptx");
  auto dir = makeTempDir("pptxbad");
  ASSERT_TRUE(writeFile(*dir + "/x.pptx", "nope"));
  EXPECT_EQ(dxReadPPTX(*dir + "/x.pptx").error().text(), "not a valid .pptx: Not a zip archive");
}

// A deck LibreOffice saves with a footer on each slide and a banner on its master: each slide's
// text holds what LibreOffice draws on it (its PDF, read by pdftotext), footer and banner included,
// and the layout's own placeholder text ("Footer") shows nowhere.
TEST(PPTXReader, LibreOfficeFooterAndMaster) {
  if (findOnPath("soffice").empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  if (findOnPath("pdftotext").empty()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  auto dir = makeTempDir("pptxlo");
  ASSERT_TRUE(dir);
  // The banner is a plain frame on the master, while the footer frame there holds just a field.
  // Its words come from the declaration ftr1, which both pages name.
  const std::string fodp = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:styles/>
<office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm"/></style:page-layout></office:automatic-styles>
<office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1">
<draw:frame svg:x="1cm" svg:y="0.5cm" svg:width="10cm" svg:height="1cm"><draw:text-box><text:p>Masthead banner words</text:p></draw:text-box></draw:frame>
<draw:frame presentation:class="footer" svg:x="9cm" svg:y="14cm" svg:width="10cm" svg:height="1cm"><draw:text-box><text:p><presentation:footer/></text:p></draw:text-box></draw:frame>
</style:master-page></office:master-styles>
<office:body><office:presentation>
<presentation:footer-decl presentation:name="ftr1">Quarterly footer line</presentation:footer-decl>
<draw:page draw:name="p1" draw:master-page-name="Default" presentation:use-footer-name="ftr1">
<draw:frame presentation:class="title" svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="2cm"><draw:text-box><text:p>Opening slide</text:p></draw:text-box></draw:frame>
<draw:frame presentation:class="outline" svg:x="2cm" svg:y="5cm" svg:width="20cm" svg:height="6cm"><draw:text-box><text:list><text:list-item><text:p>First point</text:p></text:list-item></text:list></draw:text-box></draw:frame>
</draw:page>
<draw:page draw:name="p2" draw:master-page-name="Default" presentation:use-footer-name="ftr1">
<draw:frame presentation:class="title" svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="2cm"><draw:text-box><text:p>Second slide</text:p></draw:text-box></draw:frame>
</draw:page>
</office:presentation></office:body></office:document>
)";
  ASSERT_TRUE(writeFile(*dir + "/deck.fodp", fodp));
  std::string why;
  const std::string deck = dxtest::office(*dir + "/deck.fodp", "pptx", *dir, &why);
  ASSERT_FALSE(deck.empty()) << why;
  // The PDF is made from the converted deck, not from the source, so both sides of the comparison
  // start from the same .pptx.
  const std::string pdf = dxtest::office(deck, "pdf", *dir, &why);
  ASSERT_FALSE(pdf.empty()) << why;
  ProcSpec ps;
  ps.argv = {"pdftotext", "-enc", "UTF-8", pdf, "-"};
  auto drawn = runProcess(ps);
  ASSERT_TRUE(drawn && drawn->status == 0);
  auto d = dxReadPPTX(deck);
  ASSERT_TRUE(d) << d.error().text();
  const std::string text = dxDocText(*d);
  // Every word drawn is read (the slides' shapes come in their order, not the page's).
  const auto ours = dxtest::words(text);
  // One occurrence anywhere satisfies a word, so a footer read on just one slide would still pass
  // here. The per-slide check below covers that.
  for (const std::string& w : dxtest::words(drawn->out))
    EXPECT_NE(std::find(ours.begin(), ours.end(), w), ours.end()) << w << " in\n" << text;
  // The second slide's heading divides the text: what precedes it belongs to the first slide.
  const size_t second = text.find("Slide 2");
  ASSERT_NE(second, std::string::npos) << text;
  for (const std::string& part : {text.substr(0, second), text.substr(second)})
    for (const char* want : {"Quarterly footer line", "Masthead banner words"})
      EXPECT_NE(part.find(want), std::string::npos) << want << " in\n" << part;
  // The search is case-sensitive and includes the line end, so the real footer line, with its
  // small f, doesn't match.
  EXPECT_EQ(text.find("Footer\n"), std::string::npos) << text;
  removeAll(*dir);
}

}  // namespace
}  // namespace mq
