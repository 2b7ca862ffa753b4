// The RTF copy LibreOffice reads: written from the RTF reader's tokens and code pages, so it reads as
// the program's own reader reads the original.
#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/sandbox.h"
#include "base/zip.h"
#include "convert/archive_testutil.h"
#include "convert/office.h"
#include "convert/office_links.h"
#include "docmodel/rtf.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

using archtest::tmpDir;

std::string text(std::string_view rtf) { return dxDocText(dxReadRTF(rtf)->doc); }

// The copy of each file reads as the reader reads the file: a damaged escape takes no brace with
// it, the file ends with its first group, a kept field keeps its characters in any code page (its
// bytes where it is written in bytes), and a field in a font of another script is judged by what
// it says in that script.
TEST(OfficeLinksRtf, TheCopyReadsAsTheOriginal) {
  tmpDir d;
  struct row {
    const char* name;
    std::string in;
    int found;
  } rows[] = {
      {"damaged escape", "{\\rtf1\\ansi before \\'{\\} after\\par more text\\par}", 0},
      {"damaged escape in a group", "{\\rtf1\\ansi A \\'4{\\i B} C\\par D\\par}", 0},
      {"bytes after the document", "{\\rtf1\\ansi inside\\par}outside {\\field{\\*\\fldinst INCLUDEPICTURE \"/x\"}}", 0},
      {"Windows-1250 hyperlink",
       "{\\rtf1\\ansi\\ansicpg1250{\\fonttbl{\\f0\\fcharset238 Arial;}}\\f0 {\\field{\\*\\fldinst HYPERLINK "
       "\"http://example.com/\\'8a\\'e8\"}{\\fldrslt \\'8a\\'e8 link}}\\par}",
       0},
      {"Windows-1250 hyperlink in a Western font",
       "{\\rtf1\\ansi\\ansicpg1250{\\fonttbl{\\f0\\fcharset0 Arial;}}\\f0 {\\field{\\*\\fldinst HYPERLINK "
       "\"http://example.com/\\'8a\\'e8\"}{\\fldrslt \\'8a\\'e8 link}}\\par}",
       0},
      {"hyperlink in Unicode escapes",
       "{\\rtf1\\ansi\\uc1{\\field{\\*\\fldinst HYPERLINK \"http://example.com/\\u352\\'8a\\u269\\'3f\"}"
       "{\\fldrslt link}}\\par}",
       0},
      {"Shift-JIS field in its font",
       "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset128 MS Mincho;}}{\\f1 {\\field{\\*\\fldinst INCLUDEPICTURE "
       "\"/home/u/\\'82\\'b1.png\"}{\\fldrslt x}}}\\par}",
       1},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(writeFile(d / "a.rtf", r.in));
    auto s = ofcLocalLinks(d / "a.rtf", "rtf", false);
    ASSERT_TRUE(s) << r.name << ": " << s.error().text();
    EXPECT_EQ(s->found, r.found) << r.name;
    std::string copy = readFile(d / "a.rtf").value();
    EXPECT_EQ(text(copy), text(r.in)) << r.name << "\n" << copy;
  }
  EXPECT_EQ(text("{\\rtf1\\ansi before \\'{\\} after\\par more text\\par}"), "before } after\n\nmore text\n");
  // A kept field written in bytes keeps them, whatever code page they are read in.
  for (int i : {3, 4}) {
    ASSERT_TRUE(writeFile(d / "a.rtf", rows[i].in));
    ASSERT_TRUE(ofcLocalLinks(d / "a.rtf", "rtf", true));
    EXPECT_NE(readFile(d / "a.rtf").value().find("{\\*\\fldinst HYPERLINK \"http://example.com/\\'8a\\'e8\"}"), std::string::npos)
        << rows[i].name << "\n" << readFile(d / "a.rtf").value();
  }
  // One in Unicode escapes is written from its characters.
  ASSERT_TRUE(writeFile(d / "a.rtf", rows[5].in));
  ASSERT_TRUE(ofcLocalLinks(d / "a.rtf", "rtf", true));
  EXPECT_EQ(dxReadRTF(readFile(d / "a.rtf").value())->doc.Blocks[0].Runs[0].Link.str(), "http://example.com/Šč");
  // The link's characters, as LibreOffice will read them from the copy.
  ASSERT_TRUE(writeFile(d / "a.rtf", rows[3].in));
  ASSERT_TRUE(ofcLocalLinks(d / "a.rtf", "rtf", true));
  auto linked = dxReadRTF(readFile(d / "a.rtf").value())->doc;
  ASSERT_EQ(linked.Blocks.size(), 1u);
  EXPECT_EQ(linked.Blocks[0].Runs[0].Link.str(), "http://example.com/Šč");
  // The first link found names the file as it is written in its script.
  ASSERT_TRUE(writeFile(d / "a.rtf", rows[6].in));
  auto jp = ofcLocalLinks(d / "a.rtf", "rtf", true);
  ASSERT_TRUE(jp);
  EXPECT_EQ(jp->first, "/home/u/こ.png");
}

// Text in a code page that cannot be read leaves nothing for LibreOffice to read otherwise: the copy
// is refused in words that name it; ASCII text and Unicode escapes in it are no trouble.
TEST(OfficeLinksRtf, UnknownCodePage) {
  tmpDir d;
  ASSERT_TRUE(writeFile(d / "a.rtf", "{\\rtf1\\ansicpg9999 caf\\'e9\\par}"));
  auto bad = ofcLocalLinks(d / "a.rtf", "rtf", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the document: this RTF file's text is in code page 9999, which the program cannot read");
  ASSERT_TRUE(writeFile(d / "b.rtf", "{\\rtf1\\ansicpg9999 caf\\u233?\\par}"));
  EXPECT_TRUE(ofcLocalLinks(d / "b.rtf", "rtf", true));
}

// LibreOffice itself reads our copies: the text after a damaged escape is there, a Windows-1250
// hyperlink keeps its characters, and one in a font LibreOffice reads in another code page reads
// from the copy as LibreOffice reads it from the original.
TEST(OfficeLinksRtf, LibreOfficeReadsTheCopy) {
  if (ofcPath().empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  tmpDir d;
  ASSERT_TRUE(writeFile(d / "damaged.rtf", "{\\rtf1\\ansi before \\'{\\} after\\par more text\\par}"));
  ASSERT_TRUE(writeFile(d / "link.rtf",
                        "{\\rtf1\\ansi\\ansicpg1250{\\fonttbl{\\f0\\fcharset238 Arial;}}\\f0 {\\field{\\*\\fldinst "
                        "HYPERLINK \"http://example.com/\\'8a\\'e8\"}{\\fldrslt \\'8a\\'e8 odkaz}}\\par}"));
  ASSERT_TRUE(writeFile(d / "west.rtf",
                        "{\\rtf1\\ansi\\ansicpg1250{\\fonttbl{\\f0\\fcharset0 Arial;}}\\f0 {\\field{\\*\\fldinst "
                        "HYPERLINK \"http://example.com/\\'8a\\'e8\"}{\\fldrslt odkaz}}\\par}"));
  Status damaged, link, west;
  Result<ProcResult> original = fail("not run");
  std::thread a([&] { damaged = archtest::runConverter(ofcRun, d / "damaged.rtf", d / "damaged.txt", d.path); });
  std::thread b([&] { link = archtest::runConverter(ofcRun, d / "link.rtf", d / "link.odt", d.path); });
  std::thread c([&] { west = archtest::runConverter(ofcRun, d / "west.rtf", d / "west.odt", d.path); });
  // LibreOffice on the original, on a profile of its own.
  std::thread e([&] {
    ProcSpec spec{.argv = {ofcPath(), "-env:UserInstallation=" + fileURL(d / "profile"), "--headless", "--norestore",
                           "--convert-to", "odt", "--outdir", d / "original", d / "west.rtf"}};
    spec.timeout = std::chrono::seconds(600);  // against a hang only
    original = runProcess(spec);
  });
  for (std::thread* t : {&a, &b, &c, &e}) t->join();
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_NE(readFile(d / "damaged.txt").value_or("").find("more text"), std::string::npos);
  ASSERT_TRUE(link) << link.error().text();
  auto odt = dxZip::open(d / "link.odt");
  ASSERT_TRUE(odt);
  std::string content = odt->read("content.xml").value_or("");
  EXPECT_NE(content.find("xlink:href=\"http://example.com/Šč\""), std::string::npos) << content;
  EXPECT_NE(content.find("Šč odkaz"), std::string::npos) << content;
  ASSERT_TRUE(west) << west.error().text();
  ASSERT_TRUE(original) << original.error().text();
  auto href = [](const std::string& odt) {
    auto z = dxZip::open(odt);
    std::string c = z ? z->read("content.xml").value_or("") : "";
    size_t at = c.find("xlink:href=\"");
    return at == std::string::npos ? std::string() : c.substr(at, c.find('"', at + 12) + 1 - at);
  };
  EXPECT_NE(href(d / "original/west.odt"), "");
  EXPECT_EQ(href(d / "west.odt"), href(d / "original/west.odt"));
}

}  // namespace
}  // namespace mq
