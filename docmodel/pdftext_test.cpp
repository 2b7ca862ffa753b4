/*
 * Checks the PDF text path from both ends. The first tests call dxPDFParas, dxJoinPara and the
 * writers directly, with pieces at chosen coordinates. The PDFFiles tests put real files in a
 * temporary directory and read them through the registered converters or dxReadPDF, which starts
 * the separate reader program. Some of those PDFs are written by hand with the helpers of
 * pdf_testutil, others are printed by chromium or soffice. Checks that need a tool which is not
 * installed are skipped.
 */
#include "docmodel/pdftext.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/proc.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "docmodel/pdf_testutil.h"
#include "docmodel/register.h"

namespace mq {
namespace {

using pdftest::makePDF;
using pdftest::text;

// Takes y first because that is what most cases vary, while dxPDFPiece itself begins with size, x,
// y. The defaults put a piece of size 10 and width 20 at x 72.
dxPDFPiece piece(double y, std::string text, double x = 72, double w = 20, double size = 10) {
  return {size, x, y, w, std::move(text)};
}

// Each row must give one paragraph of one line. In the fourth, the piece holding just a newline is
// dropped, so "c" at x 100 is measured from the end of "a" at 82; the gap of 18 gives a space, and
// the height difference of 1 keeps both on one line.
TEST(PDFText, LinesAndSpaces) {
  struct Row {
    std::vector<dxPDFPiece> pieces;
    std::string want;
  } rows[] = {
      {{piece(700, "a", 72, 10), piece(700, "b", 84, 10)}, "a b"},        // gap 2 > 1.4
      {{piece(700, "a", 72, 10), piece(700, "b", 82, 10)}, "ab"},         // touching
      {{piece(700, "a", 72, 10), piece(700, " b", 90, 10)}, "a b"},       // already spaced
      {{piece(700, "a\r\n", 72, 10), piece(700, "\n"), piece(701, "c", 100, 5)}, "a c"},
      // Right-to-left words are drawn from the left, each letter where it shows: the line reads
      // them back in their own order, numbers among them left as they are.
      {{piece(700, "go", 72, 10), piece(700, "\u05dd\u05dc\u05d5\u05e2", 90, 10),
        piece(700, "\u05dd\u05d5\u05dc\u05e9", 108, 10), piece(700, "now", 126, 10)},
       "go \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd now"},
      {{piece(700, "\u05d0", 72, 10), piece(700, "12", 90, 10), piece(700, "\u05d1.", 108, 10)},
       "\u05d1 12 \u05d0."},
  };
  for (const auto& r : rows) {
    dxPDFPage p = dxPDFParas(r.pieces, "");
    // An ASSERT, since p[0] is read next.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], std::vector<std::string>{r.want});
  }
}

// Lines are joined with "/" and paragraphs are separate strings, so both kinds of break show in
// the expected value.
TEST(PDFText, Paragraphs) {
  auto paras = [](std::vector<dxPDFPiece> ps) {
    std::vector<std::string> out;
    for (const auto& para : dxPDFParas(ps, "")) out.push_back(join(para, "/"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paras({piece(700, "a"), piece(688, "b"), piece(676, "c")}), (V{"a/b/c"}));
  // The descents are 12, 12 and 20. The spacing is taken as 12 and the limit is 15, so "d" alone
  // is cut off.
  EXPECT_EQ(paras({piece(700, "a"), piece(688, "b"), piece(676, "c"), piece(656, "d")}), (V{"a/b/c", "d"}));
  // The last descent is 14, still under the limit of 15, so the change from size 10 to 14 is what
  // cuts here.
  EXPECT_EQ(paras({piece(700, "a"), piece(688, "b"), piece(674, "c", 72, 20, 14)}), (V{"a/b", "c"}));
  // The spacing is even, so the markers alone cut. "2024. d" has four digits and stays with the
  // line above.
  EXPECT_EQ(paras({piece(700, "a"), piece(688, "\xE2\x80\xA2 b"), piece(676, "2) c"), piece(664, "2024. d")}),
            (V{"a", "\xE2\x80\xA2 b", "2) c/2024. d"}));
  // The second piece lies 20 points higher, a negative descent, and so starts a paragraph.
  EXPECT_EQ(paras({piece(700, "a"), piece(720, "above")}), (V{"a", "above"}));
  // Descents below 0.6 of the size are no spacing: close lines stay together.
  EXPECT_EQ(paras({piece(700, "a"), piece(695, "b")}), (V{"a/b"}));
  // A line of only U+FFFD is skipped but still measures the next descent.
  EXPECT_EQ(paras({piece(700, "a"), piece(688, "\xEF\xBF\xBD"), piece(676, "b")}), (V{"a/b"}));
  // No pieces: the plain text by blank lines.
  dxPDFPage plain = dxPDFParas({}, " one \r\ntwo\n \n\n three\n\n\n");
  // The newlines at the end leave an empty last piece after the split. It yields no lines and must
  // not add a third, empty paragraph.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0], (V{"one", "two"}));
  EXPECT_EQ(plain[1], (V{"three"}));
}

TEST(PDFText, JoinAndWrite) {
  EXPECT_EQ(dxJoinPara({"infor-", "mation"}), "information");
  // A capital after the hyphen suggests a compound name, so the hyphen is kept.
  EXPECT_EQ(dxJoinPara({"Jean-", "Paul"}), "Jean- Paul");
  EXPECT_EQ(dxJoinPara({"page 4-", "five"}), "page 4- five");
  // Both letters take two bytes in UTF-8, so the test fails if the code looks at bytes instead of
  // code points.
  EXPECT_EQ(dxJoinPara({"é-", "ça"}), "éça");
  // The middle page is empty and must leave no extra blank line in the output. The other texts
  // hold characters that Markdown or HTML would take for markup.
  std::vector<dxPDFPage> pages = {{{"# Title"}, {"1. first", "line"}, {"snake_case *x*"}}, {}, {{"- dash"}, {"<b> [x] | \\"}}};
  // Plain text keeps the break between "1. first" and "line" and escapes nothing, unlike the two
  // formats below.
  EXPECT_EQ(dxPDFText(pages), "# Title\n\n1. first\nline\n\nsnake_case *x*\n\n- dash\n\n<b> [x] | \\\n");
  EXPECT_EQ(dxPDFMarkdown(pages),
            "\\# Title\n\n1\\. first line\n\nsnake\\_case \\*x\\*\n\n\\- dash\n\n\\<b> \\[x\\] \\| \\\\\n");
  // Looks for fragments, so the check does not depend on the rest of the page that dxPageHTML
  // builds around the body.
  std::string html = dxPDFHTML(pages, "T");
  EXPECT_NE(html.find("<p>1. first line</p>\n<p>snake_case *x*</p>\n"), std::string::npos);
  EXPECT_NE(html.find("<p>&lt;b&gt; [x] | \\</p>"), std::string::npos);
  EXPECT_NE(html.find("<title>T</title>"), std::string::npos);
}

// Gives each test its own directory and a registry holding the document converters.
class PDFFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("pdftest");
    ASSERT_TRUE(d);
    dir = *d;
    // registry() is shared by the whole test program, so it is emptied before and after each test;
    // otherwise converters from one test would be seen by another.
    registry().clearForTest();
    registerDocConverters();
  }
  void TearDown() override {
    (void)removeAll(dir);
    registry().clearForTest();
  }
  // Runs the registered converter from pdf to the given format, the way in that a real conversion
  // uses. If several records match, the last one wins. Run is copied out, so no record is touched
  // after withRecords returns.
  Status convert(const std::string& in, const std::string& to, const std::string& out) {
    convRun run;
    registry().withRecords([&](const std::vector<converter>& recs) {
      for (const auto& c : recs)
        if (c.From[0] == "pdf" && c.To == to) run = c.Run;
      return 0;
    });
    // An empty run means that no record matched; calling it would throw.
    if (!run) return fail("no converter");
    convCtx ctx;
    return run(ctx, in, out);
  }
  std::string dir;
};

TEST_F(PDFFiles, TwoPagesAndADamagedOne) {
  // The first three lines are 12 points apart and the last one 26 below them, so a second
  // paragraph starts there.
  std::string page1 = text(10, 72, 700, "Hello world") + text(10, 72, 688, "infor-") + text(10, 72, 676, "mation here") +
                      text(10, 72, 650, "# Second para_x");
  // The string opened by the parenthesis is never closed, so this page gives no text. The pages on
  // either side must come through unharmed.
  std::string damaged = "BT /F1 10 Tf 72 700 Td (unclosed Tj ET\n((( ] >> garbage";
  // Both the drop from size 14 to 10 and the "1. " marker make the second line a paragraph of its
  // own.
  std::string page3 = text(14, 72, 700, "Big line") + text(10, 72, 684, "1. item");
  std::string path = dir + "/doc.pdf";
  ASSERT_TRUE(writeFile(path, makePDF({page1, damaged, page3})));
  ASSERT_TRUE(convert(path, "txt", dir + "/o.txt"));
  // The text output shows the lines as drawn, with "infor-" still broken; the Markdown check below
  // expects the joined word.
  EXPECT_EQ(*readFile(dir + "/o.txt"), "Hello world\ninfor-\nmation here\n\n# Second para_x\n\nBig line\n\n1. item\n");
  ASSERT_TRUE(convert(path, "md", dir + "/o.md"));
  EXPECT_EQ(*readFile(dir + "/o.md"), "Hello world information here\n\n\\# Second para\\_x\n\nBig line\n\n1\\. item\n");
  ASSERT_TRUE(convert(path, "html", dir + "/o.html"));
  // The title comes from the file name without its extension.
  EXPECT_NE(readFile(dir + "/o.html")->find("<title>doc</title>"), std::string::npos);
  // pdftotext, a second opinion, finds the same words.
  if (findOnPath("pdftotext").empty()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  ProcSpec ps;
  // The "-" sends the text to standard output, where r->out picks it up.
  ps.argv = {"pdftotext", path, "-"};
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0);
  for (const char* w : {"Hello world", "mation here", "Big line", "1. item"}) EXPECT_NE(r->out.find(w), std::string::npos) << w;
}

TEST_F(PDFFiles, NoTextAndBadFiles) {
  std::string path = dir + "/scan.pdf";
  // The page fills a blue rectangle and shows no text, like a scan without a text layer.
  ASSERT_TRUE(writeFile(path, makePDF({"0 0 1 rg 10 10 100 100 re f\n"})));
  for (const char* to : {"txt", "md", "html"}) {
    std::string out = dir + "/scan." + to;
    auto st = convert(path, to, out);
    ASSERT_FALSE(st) << to;
    EXPECT_EQ(st.error().text(), "this PDF has no text that can be extracted (it may be scanned images)");
    // A failed conversion must not leave an output file behind.
    EXPECT_FALSE(pathExists(out));
  }
  ASSERT_TRUE(writeFile(dir + "/bad.pdf", "not a pdf at all"));
  auto bad = dxReadPDF(dir + "/bad.pdf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not a readable PDF");
  // A missing file is caught by dxReadPDF's own open, before any reader is started, so the
  // system's reason appears in the message.
  auto missing = dxReadPDF(dir + "/none.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir + "/none.pdf: No such file or directory");
}

// A page whose content is a JBIG2 stream claiming a blank page of 2 GB is left empty before it is
// decoded, as is one whose content the reader cannot get through within its memory; the other pages
// are read. A cancelled job stops the reader.
TEST_F(PDFFiles, PagesThatClaimHugePicturesAreLeftEmpty) {
  // Builds one page information segment and no image data. The claimed size is width times height
  // over 8: 524288 x 32000 gives 2,097,152,000 bytes from a stream of 30 bytes.
  auto jbig2 = [](uint32_t w, uint32_t h) {
    std::string seg;
    // Most significant byte first, as JBIG2 stores its numbers: 19 becomes 00 00 00 13 in
    // hexadecimal.
    auto be32 = [&](uint32_t v) {
      for (int k = 3; k >= 0; --k) seg += char((v >> (8 * k)) & 0xFF);
    };
    // Segment 0 of type 48 (page information), page 1, 19 bytes: width, height, resolutions, flags.
    be32(0);
    seg += char(48);
    seg += char(0);
    seg += char(1);
    be32(19);
    be32(w);
    be32(h);
    be32(0);
    be32(0);
    // The four 32-bit fields fill 16 of the 19 bytes announced, and these three complete them.
    seg += std::string(3, '\0');
    return seg;
  };
  std::string path = dir + "/claims.pdf";
  // The second list is matched to the pages by index, so the empty string leaves the middle page's
  // stream without a filter.
  ASSERT_TRUE(writeFile(path, makePDF({jbig2(524288, 32000), text(12, 72, 700, "After the picture"),
                                       jbig2(524288, 32000)},
                                      {"/Filter /JBIG2Decode", "", "/Filter [/FlateDecode /JBIG2Decode]"})));
  auto pages = dxReadPDF(path);
  ASSERT_TRUE(pages) << pages.error().text();
  // Unreadable pages keep their place, so an index into the result is still the page's position in
  // the file.
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_TRUE((*pages)[0].empty());
  // Nothing marks the empty pages in the text, not even a blank line.
  EXPECT_EQ(dxPDFText(*pages), "After the picture\n");
  EXPECT_TRUE((*pages)[2].empty());

  // A form drawn through another form whose content claims 786 MB, which fits the reader's memory and
  // would take it minutes to go through: refused before it is decoded.
  const std::string claim = jbig2(524288, 12000);
  std::string nested = dir + "/nested.pdf";
  // An object's number is its place in this list, counted from 1, and the references rely on it.
  // Page 3 draws form 5, which draws form 6 with the claim; page 7 has plain text. Adding or
  // moving an entry means renumbering the references.
  ASSERT_TRUE(writeFile(nested, pdftest::pdfFromObjects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /X1 5 0 R >> >> >>",
      "<< /Length 6 >>\nstream\n/X1 Do\nendstream",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /XObject << /X2 6 0 R >> >> /Length 6 >>\nstream\n"
      "/X2 Do\nendstream",
      sfmt("<< /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Filter /JBIG2Decode /Length %d >>\nstream\n", claim.size()) +
          claim + "\nendstream",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 8 0 R /Resources << /Font << /F1 9 0 R >> >> >>",
      sfmt("<< /Length %d >>\nstream\n", text(12, 72, 700, "The second page").size()) + text(12, 72, 700, "The second page") +
          "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  })));
  auto formPages = dxReadPDF(nested);
  ASSERT_TRUE(formPages) << formPages.error().text();
  // The first page is given up and the second still read, so the refusal costs one page and not
  // the file.
  EXPECT_EQ(dxPDFText(*formPages), "The second page\n");

  // Cancelled before the call, on a file that was read successfully above, so the error can come
  // from the cancellation alone.
  Cancel stopped = newCancel();
  stopped->cancel();
  auto cancelled = dxReadPDF(path, stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "cancelled");
}

// PDFs made by the programs users print from, and one locked by a password.
TEST_F(PDFFiles, PrintedByOtherProgramsAndLocked) {
  ASSERT_TRUE(writeFile(dir + "/page.html",
                        "<!doctype html><meta charset=utf-8><h1>Quarterly notes</h1><p>First paragraph of the page.</p>"
                        "<p>Second paragraph, after it.</p>"));
  ASSERT_TRUE(writeFile(dir + "/letter.txt", "Dear reader,\n\nThis letter came from a word processor.\n"));
  // One program to try: the name looked up on the path, the PDF it will write, its command line
  // and the texts expected. The newline ending each text checks that the line stops there and is
  // not run together with the next.
  struct Maker {
    const char* tool;
    std::string pdf;
    std::vector<std::string> argv;
    std::vector<const char*> want;
  };
  // Each program gets a profile directory inside the test's own, so the run neither depends on the
  // user's settings nor changes them.
  std::vector<Maker> makers = {
      {"chromium", dir + "/page.pdf",
       {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + dir + "/chr",
        "--no-pdf-header-footer", "--print-to-pdf=" + dir + "/page.pdf", "file://" + dir + "/page.html"},
       {"Quarterly notes\n", "First paragraph of the page.\n", "Second paragraph, after it.\n"}},
      {"soffice", dir + "/letter.pdf",
       {"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless", "--convert-to", "pdf",
        "--outdir", dir, dir + "/letter.txt"},
       {"Dear reader,\n", "This letter came from a word processor.\n"}},
  };
  // The last PDF that was made, used below as the file to lock.
  std::string anyPdf;
  for (auto& m : makers) {
    if (findOnPath(m.tool).empty()) {
      std::printf("skipped: %s is not installed\n", m.tool);
      // Goes on to the next program; GTEST_SKIP here would leave the test and lose the other one's
      // check.
      continue;
    }
    ProcSpec ps;
    ps.argv = m.argv;
    auto r = runProcess(ps);
    // The exit status is not enough: the file must also exist, as it is converted next.
    ASSERT_TRUE(r && r->status == 0 && pathExists(m.pdf)) << m.tool;
    std::string out = m.pdf + ".txt";
    ASSERT_TRUE(convert(m.pdf, "txt", out)) << m.tool;
    std::string got = *readFile(out);
    for (const char* w : m.want) EXPECT_NE(got.find(w), std::string::npos) << m.tool << ": " << w << " in\n" << got;
    anyPdf = m.pdf;
  }
  // Reached with an empty name when neither program was found, and then there is nothing to
  // encrypt.
  if (anyPdf.empty()) GTEST_SKIP() << "neither chromium nor soffice is installed";
  if (findOnPath("qpdf").empty()) GTEST_SKIP() << "qpdf is not installed";
  ProcSpec ps;
  // The two words after --encrypt are the password that opens the file and the owner's, and 256 is
  // the key length in bits. A password is needed just to open the result, and the conversion gives
  // none.
  ps.argv = {"qpdf", "--encrypt", "secret", "owner", "256", "--", anyPdf, dir + "/locked.pdf"};
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0);
  auto st = convert(dir + "/locked.pdf", "txt", dir + "/locked.txt");
  ASSERT_FALSE(st);
  // A locked file must be told apart from a damaged one, which reports "not a readable PDF".
  EXPECT_EQ(st.error().text(), "this PDF is protected by a password");
  EXPECT_FALSE(pathExists(dir + "/locked.txt"));
}

// A LibreOffice PDF of a list, a table, right-to-left text and two columns: the pieces come in the
// page's drawing order, as pdftotext -raw prints them, with each right-to-left run in its logical
// order (the page draws such a run's words from the left).
TEST_F(PDFFiles, DrawingOrderAsLibreOfficeWroteIt) {
  if (findOnPath("soffice").empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  const std::string ns =
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\"";
  // The bullet character is one that listRe knows, so the items can be cut apart. The "Next" style
  // forces a column break, which puts the right-hand text in the second column however short the
  // first is.
  const std::string styles =
      "<office:automatic-styles><text:list-style style:name=\"L1\"><text:list-level-style-bullet text:level=\"1\" "
      "text:bullet-char=\"\u2022\"><style:list-level-properties text:list-level-position-and-space-mode=\"label-alignment\">"
      "<style:list-level-label-alignment text:label-followed-by=\"listtab\" text:list-tab-stop-position=\"0.5in\" "
      "fo:text-indent=\"-0.25in\" fo:margin-left=\"0.5in\"/></style:list-level-properties></text:list-level-style-bullet>"
      "</text:list-style>"
      "<style:style style:name=\"Cols\" style:family=\"section\"><style:section-properties><style:columns "
      "fo:column-count=\"2\" fo:column-gap=\"0.5in\"/></style:section-properties></style:style>"
      "<style:style style:name=\"Next\" style:family=\"paragraph\"><style:paragraph-properties "
      "fo:break-before=\"column\"/></style:style>"
      "<style:style style:name=\"RTL\" style:family=\"paragraph\"><style:paragraph-properties "
      "style:writing-mode=\"rl-tb\" fo:text-align=\"end\"/></style:style></office:automatic-styles>";
  // Inserts the text without escaping, so it suits plain words like those below.
  auto cell = [](const char* t) { return std::string("<table:table-cell><text:p>") + t + "</text:p></table:table-cell>"; };
  // The words of a table row are separate pieces at one height, so the gaps between them must turn
  // into spaces: "Left Center Right". The mixed sentence and the right-to-left paragraph test the
  // reordering both inside a line and over a whole one.
  const std::string body =
      "<text:list text:style-name=\"L1\"><text:list-item><text:p>bullet one</text:p></text:list-item><text:list-item>"
      "<text:p>bullet two</text:p></text:list-item></text:list>"
      "<table:table><table:table-column table:number-columns-repeated=\"3\"/><table:table-row>" + cell("Left") +
      cell("Center") + cell("Right") + "</table:table-row><table:table-row>" + cell("a") + cell("bold cell") + cell("b") +
      "</table:table-row></table:table>"
      "<text:p>English then \u0639\u0631\u0628\u064a \u0646\u0635 and \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd end.</text:p>"
      "<text:p text:style-name=\"RTL\">\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd</text:p>"
      "<text:section text:style-name=\"Cols\" text:name=\"S\"><text:p>Left column words.</text:p><text:p>Left "
      "second line.</text:p><text:p text:style-name=\"Next\">Right column words.</text:p><text:p>Right second "
      "line.</text:p></text:section>";
  // The flat form of an OpenDocument text is a single XML file, so the test needs no zip archive.
  ASSERT_TRUE(writeFile(dir + "/made.fodt", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document " + ns +
                                                " office:version=\"1.3\" office:mimetype=\"application/vnd.oasis."
                                                "opendocument.text\">" + styles + "<office:body><office:text>" + body +
                                                "</office:text></office:body></office:document>"));
  ProcSpec ps;
  ps.argv = {"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless", "--convert-to", "pdf",
             "--outdir", dir, dir + "/made.fodt"};
  auto made = runProcess(ps);
  ASSERT_TRUE(made && made->status == 0 && pathExists(dir + "/made.pdf"));
  ASSERT_TRUE(convert(dir + "/made.pdf", "txt", dir + "/made.txt"));
  const std::string got = *readFile(dir + "/made.txt");
  // Each list item is a paragraph of its own, as a line that starts with a marker is.
  for (const char* want : {"\u2022 bullet one\n\n\u2022 bullet two\n", "Left Center Right\na bold cell b\n",
                           "English then \u0639\u0631\u0628\u064a \u0646\u0635 and \u05e9\u05dc\u05d5\u05dd "
                           "\u05e2\u05d5\u05dc\u05dd end.\n",
                           "\n\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd\n",
                           "Left column words.\nLeft second line.\n", "Right column words.\nRight second line.\n"})
    EXPECT_NE(got.find(want), std::string::npos) << want << " in\n" << got;
  // The columns must follow one another and not be interleaved line by line, although their lines
  // stand at the same heights.
  EXPECT_LT(got.find("Left column words."), got.find("Right column words."));
  // pdftotext -raw, the same library's own drawing-order text, reads the left-to-right lines alike.
  if (findOnPath("pdftotext").empty()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  // Replaces the command line of the soffice run and keeps the rest of ps.
  ps.argv = {"pdftotext", "-raw", dir + "/made.pdf", "-"};
  auto raw = runProcess(ps);
  ASSERT_TRUE(raw && raw->status == 0);
  // Here the two bullets stand on neighbouring lines, because the raw output has no blank line
  // between list items as the converter's has.
  for (const char* line : {"\u2022 bullet one\n\u2022 bullet two\n", "Left Center Right\na bold cell b\n"})
    EXPECT_NE(raw->out.find(line), std::string::npos) << line << " in\n" << raw->out;
}

}  // namespace
}  // namespace mq
