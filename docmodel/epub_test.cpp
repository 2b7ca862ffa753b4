#include "docmodel/epub.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <unistd.h>

#include <cstring>
#include <functional>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/proc.h"
#include "docmodel/markdown.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "docmodel/doc_testutil.h"
#include "docmodel/docx.h"
#include "docmodel/images.h"
#include "docmodel/odt.h"
#include "docmodel/pptx.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

// A 2x1 PNG.
std::string png() {
  static const unsigned char b[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 2,
                                    0, 0, 0, 1, 8, 2, 0, 0, 0, 0, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
std::string write(const std::vector<std::pair<std::string, std::string>>& parts) {
  return dxtest::package(parts, "b.epub");
}
// Whether epubcheck (and the java that runs it) is installed.
bool haveEpubcheck() {
  return access("/usr/share/java/epubcheck.jar", R_OK) == 0 && !findOnPath("java").empty();
}

// What epubcheck prints about a book; the test fails when it cannot run or finds an error.
std::string epubcheckSays(const std::string& book) {
  ProcSpec ps;
  ps.argv = {"java", "-jar", "/usr/share/java/epubcheck.jar", book};
  ps.timeout = std::chrono::seconds(180);
  auto r = runProcess(ps);
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return {};
  EXPECT_EQ(r->status, 0) << r->out << r->errTail;
  return r->out;
}

std::string jpeg() { return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(20, '\0'); }

const char* kContainer =
    "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
    "full-path=\"OEBPS/book.opf\"/></rootfiles></container>";

std::string opf(const std::string& manifest, const std::string& spine) {
  return "<package xmlns=\"http://www.idpf.org/2007/opf\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
         "<dc:title> The Book </dc:title></metadata><manifest>" + manifest + "</manifest><spine>" + spine +
         "</spine></package>";
}

TEST(EPUBReader, ChaptersLinksPictures) {
  std::string ch1 =
      "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>x</title>"
      "<style>p{}</style></head><body onload=\"evil()\"><p>One <a href=\"../Text/ch%202.xhtml#note4\">n</a> "
      "<a href=\"ch%202.xhtml\">c</a> <a href=\"http://x/ch1.xhtml\">w</a> <a href=\"MAILTO:a@b\">m</a> "
      "<a href=\"#here\">h</a> <a href=\"javascript:alert(1)\" onclick=\"x()\">j</a></p>"
      "<img src=\"../Images/p.png?v=1\" alt=\"p\"/><img src=\"../Images/missing.png\"/>"
      "<svg xmlns:xlink=\"http://www.w3.org/1999/xlink\"><image xlink:href=\"../Images/j.png\"/></svg>"
      "<svg><text>drawn</text></svg><script>bad()</script><template>t</template><noscript>n</noscript>"
      "<iframe src=\"x\"></iframe><object data=\" DATA:text/html,x\">fallback</object>"
      "<embed src=\"data:image/svg+xml,zz\"/><br/></body></html>";
  std::string ch2 = "<html><body><h1 id=\"note4\">Two &amp; more</h1></body></html>";
  auto path = write({{"META-INF/container.xml", kContainer},
                     {"OEBPS/book.opf",
                      opf("<item id=\"a\" href=\"Text/ch1.xhtml\"/><item id=\"b\" href=\"Text/ch%201.xhtml\"/>"
                          "<item id=\"c\" href=\"Text/ch%202.xhtml\"/>",
                          "<itemref idref=\"a\"/><itemref idref=\"zz\"/><itemref idref=\"c\" linear=\"no\"/>")},
                     {"OEBPS/Text/ch1.xhtml", ch1},
                     {"OEBPS/Text/ch 2.xhtml", ch2},
                     {"OEBPS/Images/p.png", png()},
                     {"OEBPS/Images/j.png", jpeg()}});
  auto book = dxReadEPUBHTML(path);
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_EQ(book->title, "The Book");
  const std::string& h = book->html;
  EXPECT_TRUE(h.starts_with("<a id=\"epub-ch-1\"></a>\n<p>One <a href=\"#note4\">n</a> <a href=\"#epub-ch-2\">c</a> "
                            "<a href=\"http://x/ch1.xhtml\">w</a> <a href=\"MAILTO:a@b\">m</a> <a href=\"#here\">h</a> "
                            "<a>j</a></p>"))
      << h;
  EXPECT_NE(h.find("<img src=\"data:image/png;base64,"), std::string::npos) << h;
  EXPECT_NE(h.find("<img src=\"../Images/missing.png\">"), std::string::npos) << h;
  EXPECT_NE(h.find("<img src=\"data:image/jpeg;base64,"), std::string::npos) << h;
  for (const char* gone : {"drawn", "bad()", "<template", "<noscript", "iframe", "onload", "onclick", "javascript",
                           "p{}", "text/html", "svg+xml,zz"})
    EXPECT_EQ(h.find(gone), std::string::npos) << gone << " in " << h;
  EXPECT_NE(h.find("<object>fallback</object><embed>"), std::string::npos) << h;
  EXPECT_NE(h.find("<br>"), std::string::npos);
  EXPECT_NE(h.find("\n<a id=\"epub-ch-2\"></a>\n<h1 id=\"note4\">Two &amp; more</h1>\n"), std::string::npos) << h;
}

// A chapter's document type declaration is one declaration, internal subset and all: none of it,
// and nothing of the head, reaches the text.
TEST(EPUBReader, DocumentTypeWithInternalSubset) {
  struct row {
    const char* doctype;
  } rows[] = {
      {"<!DOCTYPE html [ <!ENTITY e \"x\"> ]>"},
      {"<!DOCTYPE html [ <?p > ?> <!-- ]> --> <!ATTLIST p v CDATA '>'> ]>"},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">"},
  };
  for (const auto& r : rows) {
    const std::string ch = std::string("<?xml version=\"1.0\"?>") + r.doctype +
                           "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>ch001.xhtml</title></head>"
                           "<body><p>Text &e; here</p></body></html>";
    auto book = dxReadEPUBHTML(write({{"META-INF/container.xml", kContainer},
                                      {"OEBPS/book.opf", opf("<item id=\"a\" href=\"ch001.xhtml\"/>", "<itemref idref=\"a\"/>")},
                                      {"OEBPS/ch001.xhtml", ch}}));
    ASSERT_TRUE(book) << book.error().text();
    EXPECT_EQ(book->html, "<a id=\"epub-ch-1\"></a>\n<p>Text &amp;e; here</p>\n") << r.doctype;
  }
}

TEST(EPUBReader, PackageRules) {
  const std::string body = "<html><body><p>x</p></body></html>";
  // No container: the first .opf entry; a chapter twice carries its later anchor both times.
  auto twice = write({{"OEBPS/book.opf", opf("<item id=\"a\" href=\"c.xhtml\"/>", "<itemref idref=\"a\"/><itemref idref=\"a\"/>")},
                      {"OEBPS/c.xhtml", body}});
  auto b = dxReadEPUBHTML(twice);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->html, "<a id=\"epub-ch-2\"></a>\n<p>x</p>\n<a id=\"epub-ch-2\"></a>\n<p>x</p>\n");
  // The container names a missing package: no second search.
  auto missing = write({{"META-INF/container.xml", kContainer}, {"other.opf", opf("", "")}});
  EXPECT_EQ(dxReadEPUBHTML(missing).error().text(), "no package (.opf) in this .epub");
  // Without a spine every page entry in archive order.
  auto nospine = write({{"META-INF/container.xml", kContainer},
                        {"OEBPS/book.opf", "<package><manifest/></package>"},
                        {"OEBPS/b.HTM", "<p>b</p>"},
                        {"OEBPS/nav.xhtml", "<p>nav</p>"},
                        {"OEBPS/x.css", "p{}"}});
  auto n = dxReadEPUBHTML(nospine);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->html, "<a id=\"epub-ch-1\"></a>\n<p>b</p>\n<a id=\"epub-ch-2\"></a>\n<p>nav</p>\n");
  EXPECT_EQ(n->title, "");
  auto allMissing = write({{"OEBPS/book.opf", opf("<item id=\"a\" href=\"gone.xhtml\"/>", "<itemref idref=\"a\"/>")}});
  EXPECT_EQ(dxReadEPUBHTML(allMissing).error().text(), "nothing to convert");
  auto empty = write({{"OEBPS/book.opf", opf("<item id=\"a\" href=\"e.xhtml\"/>", "<itemref idref=\"a\"/>")},
                      {"OEBPS/e.xhtml", "<html><body></body></html>"}});
  EXPECT_EQ(dxReadEPUBHTML(empty)->html, "<a id=\"epub-ch-1\"></a>\n\n");
  auto dir = makeTempDir("epubbad");
  ASSERT_TRUE(writeFile(*dir + "/x.epub", "plain text"));
  EXPECT_EQ(dxReadEPUBHTML(*dir + "/x.epub").error().text(), "not a valid .epub: Not a zip archive");
}

// Every read spends the package's budget, the same part read again included.
TEST(EPUBReader, BudgetHolds) {
  auto path = write({{"c.xhtml", std::string(1000, 'x')}, {"p.png", png()}});
  auto z = dxZip::open(path);
  ASSERT_TRUE(z);
  dxPkg pkg(*z, "epub", 2500);
  EXPECT_TRUE(pkg.read("c.xhtml"));
  EXPECT_TRUE(pkg.read("c.xhtml"));
  EXPECT_FALSE(pkg.over());
  EXPECT_FALSE(pkg.read("c.xhtml"));
  EXPECT_TRUE(pkg.over());
  EXPECT_FALSE(pkg.image("p.png", ""));
  EXPECT_EQ(pkg.overError().text(), "this .epub unpacks to more than 1 GiB");
  // A part that is no picture spends its unpacking once and is not read again.
  dxPkg junk(*z, "odt", 1500);
  EXPECT_FALSE(junk.image("c.xhtml", ""));
  EXPECT_FALSE(junk.image("c.xhtml", ""));
  EXPECT_FALSE(junk.over());
  EXPECT_FALSE(junk.read("c.xhtml"));  // 1000 spent on the picture, 500 left
  EXPECT_TRUE(junk.over());
  dxPkg pics(*z, "odt", 70);
  auto a = pics.image("p.png", "");
  ASSERT_TRUE(a);
  EXPECT_EQ(pics.image("p.png", ""), a);  // one record, shown again
  EXPECT_FALSE(pics.image("p.png", "other"));
  EXPECT_TRUE(pics.over());
}

// A small package that names one part again and again: each reader reads it whole within the
// default budget and refuses it in its own words once the reads pass a smaller one.
TEST(PackageReaders, PartReadAgainSpendsTheBudget) {
  std::string chapter = "<html><body><p>x</p></body></html>";
  std::string spine;
  for (int i = 0; i < 10; ++i) spine += "<itemref idref=\"c\"/>";
  std::string book = opf("<item id=\"c\" href=\"c.xhtml\"/>", spine);
  std::string frames;
  for (int i = 0; i < 40; ++i) frames += "<text:p><draw:frame><draw:image xlink:href=\"Pictures/p.png\"/></draw:frame></text:p>";
  std::string content = "<office:document-content><office:body><office:text>" + frames +
                        "</office:text></office:body></office:document-content>";
  std::string slide = "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>s</a:t></a:r></a:p></p:txBody></p:sp>"
                      "</p:spTree></p:cSld></p:sld>";
  std::string ids;
  for (int i = 0; i < 10; ++i) ids += "<p:sldId r:id=\"r1\"/>";
  std::string pres = "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>";
  struct Case {
    std::string path;
    int64_t tight;  // a budget the repeated reads pass
    std::function<Error(const std::string&, int64_t)> read;  // the error; empty text when read
    const char* want;
  } cases[] = {
      {write({{"OEBPS/book.opf", book}, {"OEBPS/c.xhtml", chapter}}), int64_t(book.size() + 3 * chapter.size()),
       [](const std::string& p, int64_t b) { auto r = dxReadEPUBHTML(p, b); return r ? Error("") : r.error(); },
       "this .epub unpacks to more than 1 GiB"},
      {dxtest::package({{"content.xml", content}, {"Pictures/p.png", png()}}, "t.odt"),
       int64_t(content.size() + 5 * png().size()),
       [](const std::string& p, int64_t b) { auto r = dxReadODT(p, b); return r ? Error("") : r.error(); },
       "this .odt unpacks to more than 1 GiB"},
      {dxtest::package({{"ppt/presentation.xml", pres},
                        {"ppt/_rels/presentation.xml.rels",
                         "<Relationships><Relationship Id=\"r1\" Target=\"slides/slide1.xml\"/></Relationships>"},
                        {"ppt/slides/slide1.xml", slide}},
                       "d.pptx"),
       int64_t(pres.size() + 3 * slide.size()),
       [](const std::string& p, int64_t b) { auto r = dxReadPPTX(p, b); return r ? Error("") : r.error(); },
       "this .pptx unpacks to more than 1 GiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(c.path, kDxPackageBudget).text(), "") << c.want;
    EXPECT_EQ(c.read(c.path, c.tight).text(), c.want);
  }
  // Within the default budget every showing is there.
  EXPECT_EQ(dxReadODT(cases[1].path)->Blocks.size(), 40u);
  auto ten = dxReadEPUBHTML(cases[0].path);
  ASSERT_TRUE(ten);
  size_t n = 0;
  for (size_t at = 0; (at = ten->html.find("<p>x</p>", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 10u);
}

// Packages nested far past the trees' depth caps (tables in cells, content controls, links,
// lists, sections, spans, shape groups): each is refused without deep recursion, naming the part and
// the limit, since what stands past the cap would be lost; nested a little less, the deepest text
// converts. Chapter markup keeps what stands past its cap beside it.
TEST(PackageReaders, DeepNestingIsReadOrRefused) {
  auto nest = [](const char* open, const char* close, const std::string& inner, int n = 20000) {
    std::string s;
    s.reserve((strlen(open) + strlen(close)) * n + inner.size());
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  const std::string wp = "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";
  auto docx = [&](const std::string& body) {
    return dxtest::package({{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>top</w:t></w:r>"
                                                  "</w:p>" + body + "</w:body></w:document>"}},
                           "d.docx");
  };
  auto odt = [&](const std::string& text) {
    return dxtest::package({{"content.xml", "<office:document-content><office:body><office:text><text:p>top</text:p>" +
                                                text + "</office:text></office:body></office:document-content>"}},
                           "t.odt");
  };
  const std::string shapeText = "<p:sp><p:txBody><a:p><a:r><a:t>deep</a:t></a:r></a:p></p:txBody></p:sp>";
  auto pptx = [&](const std::string& tree) {
    return dxtest::package(
        {{"ppt/presentation.xml", "<p:presentation><p:sldIdLst><p:sldId r:id=\"r1\"/></p:sldIdLst></p:presentation>"},
         {"ppt/_rels/presentation.xml.rels",
          "<Relationships><Relationship Id=\"r1\" Target=\"slides/slide1.xml\"/></Relationships>"},
         {"ppt/slides/slide1.xml", "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>top</a:t></a:r></a:p>"
                                   "</p:txBody></p:sp>" + tree + "</p:spTree></p:cSld></p:sld>"}},
        "d.pptx");
  };
  auto readODT = [](const std::string& p) { return dxReadODT(p); };
  auto readPPTX = [](const std::string& p) { return dxReadPPTX(p); };
  // Each case is made far past the cap, and at a depth the tree still holds.
  struct Made {
    const char* what;
    std::function<std::string(int)> make;
    int fits;
    Result<dxDoc> (*read)(const std::string&);
    const char* part;
  } cases[] = {
      {"tables in cells", [&](int n) { return docx(nest("<w:tbl><w:tr><w:tc>", "</w:tc></w:tr></w:tbl>", wp, n)); },
       160, dxReadDocx, "the part word/document.xml of this .docx"},
      {"content controls", [&](int n) { return docx(nest("<w:sdt><w:sdtContent>", "</w:sdtContent></w:sdt>", wp, n)); },
       200, dxReadDocx, "the part word/document.xml of this .docx"},
      {"links in links",
       [&](int n) {
         return docx("<w:p>" + nest("<w:hyperlink>", "</w:hyperlink>", "<w:r><w:t>deep</w:t></w:r>", n) + "</w:p>");
       },
       400, dxReadDocx, "the part word/document.xml of this .docx"},
      {"lists",
       [&](int n) {
         return odt(nest("<text:list><text:list-item>", "</text:list-item></text:list>", "<text:p>deep</text:p>", n));
       },
       250, readODT, "the part content.xml of this .odt"},
      {"sections", [&](int n) { return odt(nest("<text:section>", "</text:section>", "<text:p>deep</text:p>", n)); },
       400, readODT, "the part content.xml of this .odt"},
      {"spans", [&](int n) { return odt("<text:p>" + nest("<text:span>", "</text:span>", "deep", n) + "</text:p>"); },
       400, readODT, "the part content.xml of this .odt"},
      {"tables in cells (odt)",
       [&](int n) {
         return odt(nest("<table:table><table:table-row><table:table-cell>",
                           "</table:table-cell></table:table-row></table:table>", "<text:p>deep</text:p>", n));
       },
       160, readODT, "the part content.xml of this .odt"},
      {"shape groups", [&](int n) { return pptx(nest("<p:grpSp>", "</p:grpSp>", shapeText, n)); }, 400, readPPTX,
       "the part ppt/slides/slide1.xml of this .pptx"},
  };
  for (const Made& c : cases) {
    for (int n : {600, 20000}) {
      auto doc = c.read(c.make(n));
      ASSERT_FALSE(doc) << c.what << " " << n;
      EXPECT_EQ(doc.error().text(),
                std::string(c.part) + " nests its content more than 512 levels deep, the most a document may")
          << c.what;
    }
    auto doc = c.read(c.make(c.fits));
    ASSERT_TRUE(doc) << c.what << ": " << doc.error().text();
    const std::string text = dxDocText(*doc);
    EXPECT_NE(text.find("top"), std::string::npos) << c.what;
    EXPECT_NE(text.find("deep"), std::string::npos) << c.what;
    EXPECT_NE(dxDocHTML(*doc, "x").find("deep"), std::string::npos) << c.what;
  }
  // Lists 256 deep already pass the cap: refused, not an empty "ok".
  EXPECT_FALSE(readODT(cases[3].make(256)));
  std::string chapter = "<html><body><p>top</p>" + nest("<div><ul><li>", "</li></ul></div>", "deep", 2000) + "</body></html>";
  auto book = dxReadEPUBHTML(write({{"META-INF/container.xml", kContainer},
                                    {"OEBPS/book.opf", opf("<item id=\"c\" href=\"c.xhtml\"/>", "<itemref idref=\"c\"/>")},
                                    {"OEBPS/c.xhtml", chapter}}));
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_NE(book->html.find("<p>top</p>"), std::string::npos);
  EXPECT_NE(book->html.find("deep"), std::string::npos);
}

// A small package whose spine or slide list names one part thousands of times: the part is read
// once, its copies are shown while they stay within the repeat budget, and past it the reader
// refuses in its own words instead of taking gigabytes.
TEST(PackageReaders, RepeatedPartsAreReadOnceAndCounted) {
  const std::string big = "<html><body><p>" + std::string(64 << 10, 'y') + "</p></body></html>";
  auto spineOf = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<itemref idref=\"c\"/>";
    return s;
  };
  auto book = [&](int n, const std::string& chapter) {
    return write({{"OEBPS/book.opf", opf("<item id=\"c\" href=\"c.xhtml\"/><item id=\"d\" href=\"d.xhtml\"/>",
                                         spineOf(n) + "<itemref idref=\"d\"/>")},
                  {"OEBPS/c.xhtml", chapter},
                  {"OEBPS/d.xhtml", "<html><body><p>end</p></body></html>"}});
  };
  auto many = book(1600, big);
  EXPECT_LT(*fileSize(many), 4096);
  EXPECT_EQ(dxReadEPUBHTML(many).error().text(), "the chapters listed more than once in this .epub add more than 8 MiB");
  auto three = dxReadEPUBHTML(book(3, "<html><body><p>x</p></body></html>"));
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->html, "<a id=\"epub-ch-3\"></a>\n<p>x</p>\n<a id=\"epub-ch-3\"></a>\n<p>x</p>\n"
                         "<a id=\"epub-ch-3\"></a>\n<p>x</p>\n<a id=\"epub-ch-4\"></a>\n<p>end</p>\n");

  const char* ns = "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                   "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                   "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  auto deck = [&](int n, const std::string& text) {
    std::string ids;
    for (int i = 0; i < n; ++i) ids += "<p:sldId r:id=\"r1\"/>";
    std::string body = "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"body\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" +
                       text + "</a:t></a:r></a:p><a:p><a:r><a:t>two</a:t></a:r></a:p></p:txBody></p:sp>";
    std::string title = "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r>"
                        "<a:t>T</a:t></a:r></a:p></p:txBody></p:sp>";
    return dxtest::package(
        {{"ppt/presentation.xml", std::string("<p:presentation ") + ns + "><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>"},
         {"ppt/_rels/presentation.xml.rels",
          "<Relationships><Relationship Id=\"r1\" Target=\"slides/slide1.xml\"/></Relationships>"},
         {"ppt/slides/slide1.xml", std::string("<p:sld ") + ns + "><p:cSld><p:spTree>" + title + body +
                                       "</p:spTree></p:cSld></p:sld>"},
         {"ppt/slides/_rels/slide1.xml.rels",
          "<Relationships><Relationship Id=\"n\" Type=\"x/notesSlide\" Target=\"../notes/n1.xml\"/></Relationships>"},
         {"ppt/notes/n1.xml", std::string("<p:notes ") + ns + "><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph "
                                  "type=\"body\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>note</a:t></a:r></a:p>"
                                  "</p:txBody></p:sp></p:spTree></p:cSld></p:notes>"}},
        "d.pptx");
  };
  auto slides = deck(8000, std::string(2048, 'z'));
  EXPECT_LT(*fileSize(slides), 64 << 10);
  EXPECT_EQ(dxReadPPTX(slides).error().text(), "the slides listed more than once in this .pptx add more than 8 MiB of text");
  auto copies = dxReadPPTX(deck(3, "one"));
  ASSERT_TRUE(copies) << copies.error().text();
  EXPECT_EQ(copies->Title, "T");
  // Each copy's list is a list of its own, as each showing of the slide is read anew.
  EXPECT_EQ(dxtest::shape(*copies),
            "h2:Slide 1: T\nliu0#1:one\nliu0#1:two\np:<i>Notes: note|\n"
            "h2:Slide 2: T\nliu0#2:one\nliu0#2:two\np:<i>Notes: note|\n"
            "h2:Slide 3: T\nliu0#3:one\nliu0#3:two\np:<i>Notes: note|\n");
}

// A part that unpacks past the 300 MiB part cap would be cut there: the reader refuses the package
// naming the part and the cap, whether the part is the document itself or one it refers to.
TEST(PackageReaders, APartPastTheCapFailsTheConversion) {
  auto bomb = [](const std::string& name, const std::string& head, const std::string& unit, const std::string& tail,
                 const std::vector<std::pair<std::string, std::string>>& others) {
    dxZipW w;
    for (auto& [n, b] : others) w.deflate(n, b);
    EXPECT_TRUE(w.begin({.name = name, .method = 8}));
    EXPECT_TRUE(w.write(head));
    std::string chunk;
    while (chunk.size() < (size_t(1) << 20)) chunk += unit;
    for (size_t n = 0; n <= kMaxZipPart; n += chunk.size()) EXPECT_TRUE(w.write(chunk));
    EXPECT_TRUE(w.write(tail));
    EXPECT_TRUE(w.end());
    auto dir = makeTempDir("dxcap");
    std::string path = *dir + "/" + name.substr(name.rfind('/') + 1) + ".pkg";
    EXPECT_TRUE(writeFile(path, *w.bytes()));
    return path;
  };
  const std::string p = "<w:p><w:r><w:t>paragraph</w:t></w:r></w:p>";
  auto docx = bomb("word/document.xml", "<w:document xmlns:w=\"w\"><w:body>", p, "<w:p><w:r><w:t>last</w:t></w:r></w:p></w:body></w:document>", {});
  EXPECT_EQ(dxReadDocx(docx).error().text(),
            "the part word/document.xml of this .docx unpacks to more than 300 MiB, the most one part may hold");
  auto styles = bomb("word/styles.xml", "<w:styles xmlns:w=\"w\">", "<w:style w:styleId=\"s\"/>", "</w:styles>",
                     {{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>" + p + "</w:body></w:document>"}});
  EXPECT_EQ(dxReadDocx(styles).error().text(),
            "the part word/styles.xml of this .docx unpacks to more than 300 MiB, the most one part may hold");
  auto odt = bomb("content.xml", "<office:document-content><office:body><office:text>", "<text:p>paragraph</text:p>",
                  "</office:text></office:body></office:document-content>", {});
  EXPECT_EQ(dxReadODT(odt).error().text(),
            "the part content.xml of this .odt unpacks to more than 300 MiB, the most one part may hold");
}

using dxtest::heading;
using dxtest::para;

// The chapters of the book written: each one's title and the headings and paragraphs it holds.
std::string titles(const dxDoc& d, const std::string& title) {
  auto bytes = dxWriteEPUB(d, title);
  EXPECT_TRUE(bytes);
  auto z = dxZip::fromBytes(bytes ? *bytes : std::string());
  EXPECT_TRUE(z);
  if (!z) return "";
  static const RE2 titleRe("<title>([^<]*)</title>"), blockRe("<(?:h[1-6]|p)[ >]");
  std::string out;
  for (int n = 1;; ++n) {
    auto page = z->read(sfmt("OEBPS/chap%03d.xhtml", n));
    if (!page) break;
    std::string t;
    EXPECT_TRUE(RE2::PartialMatch(*page, titleRe, &t)) << *page;
    re2::StringPiece body(*page);
    body.remove_prefix(std::min(body.size(), page->find("<body>")));
    int blocks = 0;
    while (RE2::FindAndConsume(&body, blockRe)) ++blocks;
    out += t + "(" + std::to_string(blocks) + ") ";
  }
  return out;
}

TEST(EPUBWriter, SplitLevels) {
  struct Case {
    std::vector<dxBlock> blocks;
    const char* want;
  } cases[] = {
      {{heading(1, "A"), para("x")}, "Doc(2) "},
      {{heading(1, "Book"), heading(2, "One"), para("x"), heading(2, "Two")}, "One(3) Two(1) "},
      {{heading(1, "Book"), para("intro"), heading(2, "One"), heading(2, "Two")}, "Doc(2) One(1) Two(1) "},
      {{heading(1, "I"), heading(2, "a"), heading(2, "b"), heading(1, "II"), heading(2, "c")}, "I(3) II(2) "},
      {{heading(2, "a"), heading(2, " "), heading(2, "c")}, "a(1) Part 2(1) c(1) "},
  };
  for (auto& c : cases) {
    dxDoc d;
    d.Blocks = c.blocks;
    EXPECT_EQ(titles(d, "Doc"), c.want);
  }
}

// Footnotes and internal links keep their targets: each name is written once, in the chapter that
// holds it, a link into another chapter names that chapter's file, and each chapter ends with the
// notes its marks name. epubcheck finds no error.
TEST(EPUBWriter, FootnotesAndInternalLinksKeepTheirTargets) {
  auto dir = makeTempDir("epubnotes");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(writeFile(*dir + "/b.md", "# Book\n\n## One\n\nSee the note[^1] and [the second part](#two) and "
                                        "[nowhere](#missing).\n\n## Two\n\nBack to [one](#one), a second note[^n2].\n\n"
                                        "| a | b |\n|---|---|\n| <span id=\"cell\">c</span> | d |\n\n"
                                        "[^1]: The first note.\n[^n2]: The second note.\n"));
  auto doc = dxMDSource(*dir + "/b.md");
  ASSERT_TRUE(doc) << doc.error().text();
  auto bytes = dxWriteEPUB(*doc, "Book");
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(writeFile(*dir + "/b.epub", *bytes));
  auto z = dxZip::open(*dir + "/b.epub");
  ASSERT_TRUE(z);
  const std::string one = *z->read("OEBPS/chap001.xhtml"), two = *z->read("OEBPS/chap002.xhtml");
  for (const char* want : {"<h2><a id=\"one\"></a>One</h2>", "<a href=\"chap002.xhtml#two\">the second part</a>",
                           "See the note<sup><a href=\"#fn1\" id=\"fnref1\" epub:type=\"noteref\" role=\"doc-noteref\">1</a></sup>",
                           "and nowhere.",
                           "<aside id=\"fn1\" epub:type=\"footnote\" role=\"doc-footnote\"><p><a href=\"#fnref1\" "
                           "role=\"doc-backlink\">1.</a> The first note.</p>"})
    EXPECT_NE(one.find(want), std::string::npos) << want << " in\n" << one;
  EXPECT_EQ(one.find("The second note"), std::string::npos) << one;
  for (const char* want : {"<h2><a id=\"two\"></a>Two</h2>", "<a href=\"chap001.xhtml#one\">one</a>",
                           "<a href=\"#fn2\" id=\"fnref2\" epub:type=\"noteref\" role=\"doc-noteref\">2</a>",
                           "<a id=\"cell\"></a><table>", "<aside id=\"fn2\" epub:type=\"footnote\"",
                           "role=\"doc-backlink\">2.</a> The second note.</p>"})
    EXPECT_NE(two.find(want), std::string::npos) << want << " in\n" << two;
  EXPECT_EQ(two.find("The first note"), std::string::npos) << two;
  if (!haveEpubcheck()) GTEST_SKIP() << "epubcheck (and java) is not installed";
  const std::string said = epubcheckSays(*dir + "/b.epub");
  EXPECT_NE(said.find("No errors or warnings detected"), std::string::npos) << said;
}

// A link to a file beside the page is not in the book: its text stays, the link goes (a reading
// system, and epubcheck, refuse a link to a file the book lacks); web, mail and in-book links stay.
TEST(EPUBWriter, LinksOutOfTheBookBecomeText) {
  auto dir = makeTempDir("epublinks");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(writeFile(*dir + "/p.html", "<h1 id=\"top\">Links</h1><p>See <a href=\"other.html\">other</a>, "
                                         "<a href=\"../up/x.html#s\">up</a>, <a href=\"file:///etc/passwd\">file</a>, "
                                         "<a href=\"C:\\\\d\\\\e.doc\">drive</a>, <a href=\"https://example.org/\">web</a>, "
                                         "<a href=\"mailto:a@example.org\">mail</a> and <a href=\"#top\">top</a>.</p>"));
  auto doc = dxHTMLSource(*dir + "/p.html");
  ASSERT_TRUE(doc) << doc.error().text();
  auto bytes = dxWriteEPUB(*doc, "Links");
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(writeFile(*dir + "/b.epub", *bytes));
  auto z = dxZip::open(*dir + "/b.epub");
  ASSERT_TRUE(z);
  const std::string ch = *z->read("OEBPS/chap001.xhtml");
  EXPECT_NE(ch.find("See other, up, file, drive, <a href=\"https://example.org/\">web</a>, "
                    "<a href=\"mailto:a@example.org\">mail</a> and <a href=\"#top\">top</a>."),
            std::string::npos)
      << ch;
  if (!haveEpubcheck()) GTEST_SKIP() << "epubcheck (and java) is not installed";
  const std::string said = epubcheckSays(*dir + "/b.epub");
  EXPECT_EQ(said.find("RSC-007"), std::string::npos) << said;
  removeAll(*dir);
}

TEST(EPUBWriter, Package) {
  EXPECT_EQ(kDxEPUBStyle.size(), 538u);
  std::string u = dxUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(u, dxUUID());
  EXPECT_EQ(dxXMLClean("a\x01" "b\xEF\xBF\xBE" "c\td"), "abc\td");

  auto shown = std::make_shared<dxImg>();
  shown->Data = png();
  shown->Mime = "image/png";
  shown->W = 2;
  shown->H = 1;
  auto twin = std::make_shared<dxImg>(*shown);
  auto webp = std::make_shared<dxImg>(*shown);
  webp->Mime = "image/webp";
  webp->Alt = "the webp";
  dxDoc d;
  dxBlock p = para("pics");
  for (auto& img : {shown, shown, twin, webp}) {
    dxRun r;
    r.Img = img;
    p.Runs.push_back(r);
  }
  d.Blocks = {heading(1, "One"), p, heading(1, "Two & <three> \"q\" it's")};
  auto bytes = dxWriteEPUB(d, "T & <x>");
  ASSERT_TRUE(bytes);
  auto z = dxZip::fromBytes(*bytes);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->order(), (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/chap001.xhtml",
                                                  "OEBPS/chap002.xhtml", "OEBPS/images/img001.png",
                                                  "OEBPS/images/img002.png", "OEBPS/nav.xhtml", "OEBPS/style.css",
                                                  "OEBPS/content.opf"}));
  EXPECT_EQ(bytes->substr(8, 2), std::string("\0\0", 2));  // stored
  EXPECT_EQ(bytes->substr(28, 2), std::string("\0\0", 2));  // no extra field
  EXPECT_EQ(bytes->substr(30, 28), "mimetypeapplication/epub+zip");
  std::string c1 = *z->read("OEBPS/chap001.xhtml");
  EXPECT_NE(c1.find("<img src=\"images/img001.png\" alt=\"\"/><img src=\"images/img001.png\" alt=\"\"/>"
                    "<img src=\"images/img002.png\" alt=\"\"/>the webp"),
            std::string::npos)
      << c1;
  std::string c2 = *z->read("OEBPS/chap002.xhtml");
  EXPECT_NE(c2.find("<title>Two &amp; &lt;three&gt; &quot;q&quot; it's</title>"), std::string::npos) << c2;
  std::string opf = *z->read("OEBPS/content.opf");
  EXPECT_NE(opf.find("<dc:title>T &amp; &lt;x&gt;</dc:title>"), std::string::npos);
  EXPECT_NE(opf.find("<item id=\"i2\" href=\"images/img002.png\" media-type=\"image/png\"/></manifest><spine>"
                     "<itemref idref=\"c1\"/><itemref idref=\"c2\"/></spine>"),
            std::string::npos)
      << opf;
  EXPECT_NE(opf.find("Z</meta>"), std::string::npos);
  EXPECT_EQ(*z->read("OEBPS/style.css"), kDxEPUBStyle);
  EXPECT_NE(z->read("OEBPS/nav.xhtml")->find("<ol><li><a href=\"chap001.xhtml\">One</a></li>"), std::string::npos);
}

}  // namespace
}  // namespace mq
