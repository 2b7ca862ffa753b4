#include "convert/office_links.h"

#include <gtest/gtest.h>

#include <map>

#include "base/file.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "convert/archive_testutil.h"

namespace mq {
namespace {

using archtest::tmpDir;

TEST(OfficeLinks, LocalTargets) {
  struct row {
    const char* target;
    bool external, local;
  } rows[] = {
      {"file:///home/u/secret.pdf", false, true},
      {"FILE:/etc/passwd", false, true},
      {"  file://localhost/x.png", false, true},
      {"/home/u/secret.png", false, true},
      {"\\\\server\\share\\x.png", false, true},
      {"C:\\Users\\u\\x.png", false, true},
      {"c:/x.png", false, true},
      {"../secret.png", false, true},
      {"Pictures/../../secret.png", false, true},
      {"%2e%2e/secret.png", false, true},
      {"smb://host/share/x.png", false, true},
      {"vnd.sun.star.expand:$UNO_USER_INSTALLATION/x", false, true},
      {"Pictures/100000000000.png", false, false},
      {"./Object 1", false, false},
      {"Pictures/./a/../b.png", false, false},
      {"vnd.sun.star.Package:Pictures/a.png", false, false},
      {"#Slide 2", false, false},
      {"", false, false},
      {"http://example.com/a.png", false, false},
      {"HTTPS://example.com/a.png", true, false},
      {"data:image/png;base64,AAAA", true, false},
      {"mailto:a@b.c", true, false},
      // Meant outside the package: relative to the document's own folder, so on the disk.
      {"media/pic.png", true, true},
      {"pic.png", true, true},
  };
  for (const auto& r : rows) EXPECT_EQ(ofcLocalTarget(r.target, r.external), r.local) << r.target << " " << r.external;
}

// A package made of the given parts, in order (mimetype first and stored, as an ODF package has it).
std::string package(const std::vector<std::pair<std::string, std::string>>& parts) {
  dxZipW z;
  for (const auto& [name, bytes] : parts) z.add(name, bytes, name == "mimetype" ? 0 : 8);
  return z.bytes().value();
}

std::map<std::string, std::string> parts(const std::string& path) {
  std::map<std::string, std::string> out;
  auto z = dxZip::open(path);
  if (!z) return out;
  for (const auto& n : z->order()) out[n] = z->read(n).value_or("");
  return out;
}

constexpr const char* kOdfHead =
    "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" xmlns:l=\"http://www.w3.org/1999/xlink\">"
    "<office:body><office:text>";

// ODF: every element that loads by xlink:href loses a local target (whatever the prefix is called);
// hyperlinks, the package's own pictures and web addresses stay; formulas that read another file
// are found but stay.
TEST(OfficeLinks, OpenDocument) {
  tmpDir d;
  const std::string content =
      std::string(kOdfHead) +
      "<text:p><draw:frame><draw:image l:href=\"file:///home/u/secret.pdf\" l:type=\"simple\"/></draw:frame>"
      "<draw:frame><draw:image l:href='/home/u/secret.png'/></draw:frame>"
      "<draw:frame><draw:image l:href=\"Pictures/own.png\"/></draw:frame>"
      "<draw:frame><draw:image l:href=\"http://127.0.0.1:9/web.png\"/></draw:frame>"
      "<text:a l:href=\"file:///home/u/other.odt\">a link</text:a></text:p>"
      "<text:section text:name=\"s\"><text:section-source l:href=\"../notes.odt\"/></text:section>"
      "<table:table><table:table-row><table:table-cell table:formula=\"of:=['file:///home/u/b.ods'#$Sheet1.A1]\"/>"
      "</table:table-row></table:table></office:text></office:body></office:document-content>";
  const std::string styles =
      "<office:document-styles xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
      "<draw:fill-image draw:name=\"f\" xlink:href=\"file:///home/u/fill.png\"/></office:document-styles>";
  const std::string manifest = "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
                               "<manifest:file-entry manifest:full-path=\"/home/u/not-a-link\"/></manifest:manifest>";
  ASSERT_TRUE(writeFile(d / "a.odt", package({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                              {"META-INF/manifest.xml", manifest},
                                              {"content.xml", content},
                                              {"styles.xml", styles},
                                              {"Pictures/own.png", "own picture"}})));
  auto looked = ofcLocalLinks(d / "a.odt", "odt", false);
  ASSERT_TRUE(looked) << looked.error().text();
  EXPECT_EQ(looked->found, 5);
  EXPECT_EQ(looked->removed, 0);
  EXPECT_EQ(looked->first, "file:///home/u/secret.pdf");
  EXPECT_EQ(parts(d / "a.odt").at("content.xml"), content);  // only looked at

  auto stripped = ofcLocalLinks(d / "a.odt", "odt", true);
  ASSERT_TRUE(stripped) << stripped.error().text();
  EXPECT_EQ(stripped->found, 5);
  EXPECT_EQ(stripped->removed, 4);
  auto p = parts(d / "a.odt");
  std::string want = content;
  for (const char* gone : {"file:///home/u/secret.pdf", "/home/u/secret.png", "../notes.odt"})
    want.erase(want.find(gone), std::string_view(gone).size());
  EXPECT_EQ(p.at("content.xml"), want);
  EXPECT_EQ(p.at("styles.xml").find("fill.png"), std::string::npos);
  EXPECT_EQ(p.at("META-INF/manifest.xml"), manifest);
  EXPECT_EQ(p.at("Pictures/own.png"), "own picture");
  EXPECT_EQ(p.at("mimetype"), "application/vnd.oasis.opendocument.text");
  auto z = dxZip::open(d / "a.odt");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->order().front(), "mimetype");
  // A second look finds only the formula, which stays.
  auto again = ofcLocalLinks(d / "a.odt", "odt", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->found, 1);
  EXPECT_EQ(again->removed, 0);
}

constexpr const char* kRelsHead = "<?xml version=\"1.0\"?><Relationships "
                                  "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// OOXML: external relationships to local files that are loaded go (a picture by r:link, a template);
// hyperlinks and the package's own parts stay. Word's loading fields lose their code, however many
// runs it is split over; other fields and web pictures stay.
TEST(OfficeLinks, OfficeOpenXml) {
  tmpDir d;
  const std::string rels =
      std::string(kRelsHead) +
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
      "Target=\"file:///home/u/secret.png\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
      "Target=\"media/image1.png\"/>"
      "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
      "Target=\"file:///home/u/other.docx\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
      "Target=\"http://127.0.0.1:9/web.png\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId5\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/attachedTemplate\" "
      "Target=\"C:\\Templates\\t.dotx\" TargetMode=\"External\"></Relationship>"
      "</Relationships>";
  const std::string doc = std::string("<w:document xmlns:w=\"") + kW +
                          "\"><w:body><w:p>"
                          "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
                          "<w:r><w:instrText xml:space=\"preserve\"> INCLUDEPICTURE \"file:///home/</w:instrText></w:r>"
                          "<w:r><w:instrText>u/secret.png\" \\d </w:instrText></w:r>"
                          "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>shown</w:t></w:r>"
                          "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
                          "<w:fldSimple w:instr=\" INCLUDETEXT /home/u/notes.docx \"><w:r><w:t>x</w:t></w:r></w:fldSimple>"
                          "<w:fldSimple w:instr=\"INCLUDEPICTURE &quot;https://example.com/a.png&quot;\"/>"
                          "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
                          "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
                          "</w:p></w:body></w:document>";
  ASSERT_TRUE(writeFile(d / "a.docx", package({{"[Content_Types].xml", "<Types/>"},
                                               {"word/_rels/document.xml.rels", rels},
                                               {"word/document.xml", doc},
                                               {"word/media/image1.png", "own"}})));
  auto s = ofcLocalLinks(d / "a.docx", "docx", true);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->found, 4);
  EXPECT_EQ(s->removed, 4);
  EXPECT_EQ(s->first, "file:///home/u/secret.png");
  auto p = parts(d / "a.docx");
  const std::string& r = p.at("word/_rels/document.xml.rels");
  for (const char* gone : {"rId1", "rId5", "secret.png", "t.dotx"}) EXPECT_EQ(r.find(gone), std::string::npos) << gone;
  for (const char* kept : {"rId2", "rId3", "rId4", "</Relationships>"}) EXPECT_NE(r.find(kept), std::string::npos) << kept;
  const std::string& w = p.at("word/document.xml");
  for (const char* gone : {"INCLUDEPICTURE \"file", "u/secret.png", "notes.docx"}) EXPECT_EQ(w.find(gone), std::string::npos) << gone;
  for (const char* kept : {"shown", "https://example.com/a.png", ">PAGE<", "<w:instrText xml:space=\"preserve\"></w:instrText>"})
    EXPECT_NE(w.find(kept), std::string::npos) << kept;
  EXPECT_EQ(p.at("word/media/image1.png"), "own");

  // A presentation's and a workbook's relationships are read the same way; without strip nothing changes.
  const std::string pres = package({{"[Content_Types].xml", "<Types/>"}, {"ppt/slides/_rels/slide1.xml.rels", rels}});
  ASSERT_TRUE(writeFile(d / "a.pptx", pres));
  auto l = ofcLocalLinks(d / "a.pptx", "pptx", false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->found, 2);
  EXPECT_EQ(readFile(d / "a.pptx").value(), pres);
}

// RTF: a loading field's code goes whatever groups it is split into, and so does a shape's linked
// picture; the field's result, hyperlinks and the rest stay byte for byte.
TEST(OfficeLinks, RichText) {
  tmpDir d;
  const std::string rtf =
      "{\\rtf1\\ansi{\\field{\\*\\fldinst {\\rtlch INCLUDE}{PICTURE \"file:///home/u/secret.png\" \\\\d}}{\\fldrslt "
      "{shown}}}\n"
      "{\\field{\\*\\fldinst INCLUDEPICTURE \"C:\\\\\\\\Users\\\\\\\\u\\\\\\\\x.png\"}{\\fldrslt x}}\n"
      "{\\field{\\*\\fldinst HYPERLINK \"file:///home/u/other.rtf\"}{\\fldrslt link}}\n"
      "{\\field{\\*\\fldinst INCLUDEPICTURE \"http://example.com/a.png\"}{\\fldrslt web}}\n"
      "{\\shp{\\*\\shpinst{\\sp{\\sn pibName}{\\sv /home/u/linked.png}}{\\sp{\\sn pibFlags}{\\sv 10}}}}\n"
      "{\\*\\bin no}\\bin4 {{}}after}";
  ASSERT_TRUE(writeFile(d / "a.rtf", rtf));
  auto s = ofcLocalLinks(d / "a.rtf", "rtf", true);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->found, 3);
  EXPECT_EQ(s->removed, 3);
  EXPECT_EQ(s->first, "file:///home/u/secret.png");
  const std::string out = readFile(d / "a.rtf").value();
  std::string want = rtf;
  for (const char* gone : {"{\\rtlch INCLUDE}{PICTURE \"file:///home/u/secret.png\" \\\\d}",
                           "INCLUDEPICTURE \"C:\\\\\\\\Users\\\\\\\\u\\\\\\\\x.png\"", "/home/u/linked.png"})
    want.erase(want.find(gone), std::string_view(gone).size());
  EXPECT_EQ(out, want);
}

TEST(OfficeLinks, FormatsWithoutLinksOrUnreadable) {
  tmpDir d;
  ASSERT_TRUE(writeFile(d / "a.csv", "a,file:///home/u/x\n"));
  auto csv = ofcLocalLinks(d / "a.csv", "csv", true);
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->found, 0);
  EXPECT_FALSE(csv->unreadable);
  for (const char* f : {"doc", "xls", "ppt", "wps"}) {
    auto b = ofcLocalLinks(d / "a.csv", f, true);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->unreadable) << f;
  }
  // A package whose part cannot be read is not passed on as looked through.
  dxZipW z;
  z.deflate("word/document.xml", std::string(1000, 'x'));
  std::string bytes = z.bytes().value();
  size_t at = bytes.find("word/document.xml") + 17;
  for (size_t i = at; i < at + 8; ++i) bytes[i] ^= 0x5A;  // the deflated data, after the local header's name
  ASSERT_TRUE(writeFile(d / "bad.docx", bytes));
  auto bad = ofcLocalLinks(d / "bad.docx", "docx", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("could not read word/document.xml in bad.docx: ")) << bad.error().text();
}

}  // namespace
}  // namespace mq
