#include "convert/office_links.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <map>

#include "base/file.h"
#include "base/json.h"
#include "base/landlock.h"
#include "base/path.h"
#include "base/sandbox.h"
#include "base/xml.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "convert/archive_testutil.h"
#include "convert/office.h"
#include "convert/testdata/open_watch.h"
#include "tools/kxcall/harness.h"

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

// Every XML part of the copy is what a strict reader takes: UTF-8, version 1.0, no document type,
// namespace-well-formed (python's expat says so), under gzip too; and it names none of the given
// words, compressed or not.
void expectPlainCopy(const std::string& path, std::vector<std::string> gone) {
  for (const auto& [name, bytes] : parts(path)) {
    for (const std::string& g : gone) EXPECT_EQ(bytes.find(g), std::string::npos) << g << " in " << name << ": " << bytes;
    if (!bytes.starts_with("<?xml")) continue;
    EXPECT_TRUE(bytes.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>")) << name;
    EXPECT_EQ(bytes.find("<!DOCTYPE"), std::string::npos) << name;
  }
  std::vector<std::string> args = {path};
  args.insert(args.end(), gone.begin(), gone.end());
  EXPECT_EQ(archtest::py("import gzip, sys, zipfile, xml.parsers.expat\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "for n in z.namelist():\n"
                         "    b = z.read(n)\n"
                         "    if b.startswith(b'\\x1f\\x8b'):\n"
                         "        b = gzip.decompress(b)\n"
                         "        assert b.startswith(b'<?xml'), n\n"
                         "    for g in sys.argv[2:]:\n"
                         "        assert g.encode() not in b, (g, n)\n"
                         "    if b.startswith(b'<?xml'):\n"
                         "        p = xml.parsers.expat.ParserCreate(namespace_separator=' ')\n"
                         "        p.Parse(b, True)\n"
                         "print('ok')\n",
                         args),
            "ok\n");
}

// A picture's signature: the parts that follow it are kept as pictures.
const std::string kPng = "\x89PNG\r\n\x1A\n";

constexpr const char* kOdfNs =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" xmlns:l=\"http://www.w3.org/1999/xlink\"";
constexpr const char* kRelsNs = "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"";
constexpr const char* kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kA = "http://schemas.openxmlformats.org/drawingml/2006/main";

std::string odt(const std::string& content) {
  return package({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", content}});
}

// ODF: every element that loads by xlink:href loses a local target (whatever the prefix is called)
// and a web address too (remote pictures are never fetched); hyperlinks and the package's own
// pictures stay; formulas that read another file are found but stay. The parts are written again,
// the rest of them as they read.
TEST(OfficeLinks, OpenDocument) {
  tmpDir d;
  const std::string content =
      std::string("<?xml version=\"1.0\"?><office:document-content ") + kOdfNs + "><office:body><office:text>"
      "<text:p><draw:frame><draw:image l:href=\"file:///home/u/secret.pdf\" l:type=\"simple\"/></draw:frame>"
      "<draw:frame><draw:image l:href='/home/u/secret.png'/></draw:frame>"
      "<draw:frame><draw:image l:href=\"Pictures/own.png\"/></draw:frame>"
      "<draw:frame xml:base=\"file:///home/u/\"><draw:image l:href=\"Pictures/own.png\"/></draw:frame>"
      "<draw:frame><draw:image l:href=\"http://127.0.0.1:9/web.png\"/></draw:frame>"
      "<text:a l:href=\"file:///home/u/other.odt\">a link</text:a> &amp; text &#x1F600;<!-- a comment --></text:p>"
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
                                              {"Pictures/own.png", kPng + " own picture"}})));
  auto looked = ofcLocalLinks(d / "a.odt", "odt", false);
  ASSERT_TRUE(looked) << looked.error().text();
  EXPECT_EQ(looked->found, 5);
  EXPECT_EQ(looked->removed, 0);
  EXPECT_EQ(looked->first, "file:///home/u/secret.pdf");
  EXPECT_NE(parts(d / "a.odt").at("content.xml").find("secret.png"), std::string::npos);  // kept

  auto stripped = ofcLocalLinks(d / "a.odt", "odt", true);
  ASSERT_TRUE(stripped) << stripped.error().text();
  EXPECT_EQ(stripped->found, 5);
  EXPECT_EQ(stripped->removed, 4);
  EXPECT_EQ(stripped->remote, 1);
  auto p = parts(d / "a.odt");
  const std::string& c = p.at("content.xml");
  EXPECT_NE(c.find("<draw:image l:href=\"\" l:type=\"simple\"/>"), std::string::npos) << c;
  EXPECT_EQ(c.find("web.png"), std::string::npos) << c;
  EXPECT_EQ(c.find("xml:base"), std::string::npos) << c;  // a base would take the package's names to the disk
  for (const char* kept : {"l:href=\"Pictures/own.png\"",
                           "<text:a l:href=\"file:///home/u/other.odt\">a link</text:a> &amp; text \xF0\x9F\x98\x80</text:p>",
                           "table:formula=\"of:=['file:///home/u/b.ods'#$Sheet1.A1]\""})
    EXPECT_NE(c.find(kept), std::string::npos) << kept << " in " << c;
  EXPECT_EQ(c.find("comment"), std::string::npos);
  EXPECT_EQ(p.at("styles.xml").find("fill.png"), std::string::npos);
  EXPECT_NE(p.at("META-INF/manifest.xml").find("manifest:full-path=\"/home/u/not-a-link\""), std::string::npos);
  EXPECT_EQ(p.at("Pictures/own.png"), kPng + " own picture");
  EXPECT_EQ(p.at("mimetype"), "application/vnd.oasis.opendocument.text");
  auto z = dxZip::open(d / "a.odt");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->order().front(), "mimetype");
  expectPlainCopy(d / "a.odt", {"secret", "notes.odt", "fill.png"});
  // A second look finds only the formula, which stays.
  auto again = ofcLocalLinks(d / "a.odt", "odt", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->found, 1);
  EXPECT_EQ(again->removed, 0);
}

// OOXML: every relationship that points outside the package goes, whatever its type, but for a
// hyperlink to the web; those that load a local file (a picture by r:link, a template) are found,
// a hyperlink's only where a picture names it. Word's loading fields lose their code, however many
// runs it is split over; other fields stay; a field of a kind not known, or one whose kind another
// field computes, loses its code too. Loads from the web go, not counted as links.
TEST(OfficeLinks, OfficeOpenXml) {
  tmpDir d;
  const std::string rels =
      std::string("<?xml version=\"1.0\"?><Relationships ") + kRelsNs + ">"
      "<Relationship Id=\"rId1\" Type=\"" + kR + "/image\" Target=\"file:///home/u/secret.png\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId2\" Type=\"" + kR + "/image\" Target=\"media/image1.png\"/>"
      "<Relationship Id=\"rId3\" Type=\"" + kR + "/hyperlink\" Target=\"file:///home/u/other.docx\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId4\" Type=\"" + kR + "/image\" Target=\"http://127.0.0.1:9/web.png\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId5\" Type=\"" + kR + "/attachedTemplate\" Target=\"C:\\Templates\\t.dotx\" TargetMode=\"External\">"
      "</Relationship>"
      "<Relationship Id=\"rId6\" Type=\"" + kR + "/hyperlink\" Target=\"https://example.com/page\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId7\" Type=\"" + kR + "/hyperlink\" Target=\"http://127.0.0.1:9/pic.png\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId8\" Type=\"" + kR + "/hyperlink\" Target=\"file:///home/u/linked.png\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId9\" Type=\"" + kR + "/image\" Target=\"../../../home/u/climbed.png\"/>"
      "</Relationships>";
  auto complex = [](const std::string& code, const char* shown) {
    return "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\">" + code +
           "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>" + shown +
           "</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
  };
  const std::string doc =
      std::string("<w:document xmlns:w=\"") + kW + "\" xmlns:r=\"" + kR + "\" xmlns:a=\"" + kA + "\"><w:body><w:p>"
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
      "<w:r><w:instrText xml:space=\"preserve\"> INCLUDEPICTURE \"file:///home/</w:instrText></w:r>"
      "<w:r><w:instrText>u/secret.png\" \\d </w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>shown</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
      "<w:fldSimple w:instr=\" INCLUDETEXT /home/u/notes.docx \"><w:r><w:t>x</w:t></w:r></w:fldSimple>"
      "<w:fldSimple w:instr=\"INCLUDEPICTURE &quot;https://example.com/a.png&quot;\"/>" +
      complex("PAGE", "1") + complex("FUTUREFIELD \"/home/u/unknown.txt\"", "2") +
      // A field whose kind a field inside it computes.
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>" + complex("QUOTE \"INCLUDEPICTURE\"", "3") +
      "<w:r><w:instrText> \"/home/u/computed.png\"</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
      // Hyperlinks a click follows, and pictures that name hyperlinks' relationships.
      "<w:hyperlink r:id=\"rId6\"><w:r><w:t>web</w:t></w:r></w:hyperlink>"
      "<w:hyperlink r:id=\"rId3\"><w:r><w:t>file</w:t></w:r></w:hyperlink>"
      "<a:blip r:link=\"rId7\"/><a:blip r:embed=\"rId8\"/><a:blip r:embed=\"rId2\"/>"
      "</w:p></w:body></w:document>";
  ASSERT_TRUE(writeFile(d / "a.docx", package({{"[Content_Types].xml", "<Types/>"},
                                               {"word/_rels/document.xml.rels", rels},
                                               {"word/document.xml", doc},
                                               {"word/media/image1.png", kPng + " own"}})));
  auto s = ofcLocalLinks(d / "a.docx", "docx", true);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->found, 6);
  EXPECT_EQ(s->removed, 6);
  EXPECT_EQ(s->remote, 3);
  EXPECT_EQ(s->first, "file:///home/u/secret.png");
  auto p = parts(d / "a.docx");
  const std::string& r = p.at("word/_rels/document.xml.rels");
  for (const char* gone : {"rId1", "rId3", "rId4", "rId5", "rId8", "rId9", "secret.png", "t.dotx", "other.docx"})
    EXPECT_EQ(r.find(gone), std::string::npos) << gone;
  for (const char* kept : {"rId2", "rId6", "rId7", "</Relationships>"}) EXPECT_NE(r.find(kept), std::string::npos) << kept;
  const std::string& w = p.at("word/document.xml");
  for (const char* gone : {"INCLUDEPICTURE \"file", "u/secret.png", "notes.docx", "unknown.txt", "computed.png",
                           "https://example.com/a.png", "rId7", "rId8"})
    EXPECT_EQ(w.find(gone), std::string::npos) << gone;
  for (const char* kept : {"shown", ">PAGE<", "<w:instrText xml:space=\"preserve\"></w:instrText>",
                           ">QUOTE &quot;INCLUDEPICTURE&quot;<", ">3<", "<w:hyperlink r:id=\"rId6\">",
                           "<w:hyperlink r:id=\"rId3\">", "<a:blip r:link=\"\"/><a:blip r:embed=\"\"/><a:blip r:embed=\"rId2\"/>"})
    EXPECT_NE(w.find(kept), std::string::npos) << kept;
  EXPECT_EQ(p.at("word/media/image1.png"), kPng + " own");
  expectPlainCopy(d / "a.docx", {"/home/u/s", "/home/u/n", "/home/u/u", "/home/u/c", "Templates"});

  // Where Excel saved a workbook last is a name, loaded by nothing; a web query's file is a link.
  const std::string book =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"><mc:AlternateContent><mc:Choice "
      "Requires=\"x15\"><x15ac:absPath xmlns:x15ac=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/ac\" "
      "url=\"C:\\Users\\u\\Documents\\\"/></mc:Choice></mc:AlternateContent></workbook>";
  const std::string query = "<connections xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><connection "
                            "id=\"1\"><webPr url=\"file:///home/u/query.html\"/></connection></connections>";
  ASSERT_TRUE(writeFile(d / "a.xlsx", package({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", book}})));
  auto saved = ofcLocalLinks(d / "a.xlsx", "xlsx", true);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->found, 0);
  EXPECT_NE(parts(d / "a.xlsx").at("xl/workbook.xml").find("url=\"C:\\Users\\u\\Documents\\\""), std::string::npos);
  ASSERT_TRUE(writeFile(d / "a.xlsx", package({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", book},
                                               {"xl/connections.xml", query}})));
  saved = ofcLocalLinks(d / "a.xlsx", "xlsx", true);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->found, 1);
  EXPECT_EQ(saved->first, "file:///home/u/query.html");

  // A presentation's and a workbook's relationships are read the same way; without strip nothing goes.
  ASSERT_TRUE(writeFile(d / "a.pptx", package({{"[Content_Types].xml", "<Types/>"}, {"ppt/slides/_rels/slide1.xml.rels", rels}})));
  auto l = ofcLocalLinks(d / "a.pptx", "pptx", false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->found, 3);
  EXPECT_NE(parts(d / "a.pptx").at("ppt/slides/_rels/slide1.xml.rels").find("secret.png"), std::string::npos);
}

// gzip data of bytes, as .svgz files and compressed metafiles hold it.
std::string gzipped(std::string_view bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// gzip data of mb megabytes of blanks and then tail, made a piece at a time.
std::string gzippedBlanks(size_t mb, std::string_view tail) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string blanks(1 << 20, ' ');
  std::string out, buf(1 << 16, '\0');
  auto put = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  for (size_t i = 0; i < mb; ++i) put(blanks, Z_NO_FLUSH);
  put(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// What a reader of another kind would have taken otherwise: a version 1.1 part, parts in UTF-16
// (either byte order, by mark or not), a document type whose internal subset holds "<" and ">", a
// main part outside word/ or under another name (after blanks), a picture in SVG (also after
// blanks, under gzip, under a picture's name), an object package inside the package, a
// relationship's attribute given again in another namespace, a hyperlink's relationship a picture
// names, a VML drawing with Office's conditional comments. Each link is found and gone; the copy is
// plain XML throughout.
TEST(OfficeLinks, PartsOtherReadersReadOtherwise) {
  tmpDir d;
  auto utf16 = [](std::string_view ascii, bool be, bool mark) {
    std::string out = mark ? (be ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (char c : ascii) {
      out += be ? '\0' : c;
      out += be ? c : '\0';
    }
    return out;
  };
  const std::string image = "<draw:frame><draw:image l:href=\"file:///home/u/secret.png\"/></draw:frame>";
  auto content = [&](const std::string& decl) {
    return decl + "<office:document-content " + kOdfNs + "><office:body><office:text><text:p>" + image +
           "</text:p></office:text></office:body></office:document-content>";
  };
  const std::string rels = std::string("<Relationships ") + kRelsNs + "><Relationship Id=\"rId9\" Type=\"" + kR +
                           "/image\" Target=\"file:///home/u/secret.png\" TargetMode=\"External\"/></Relationships>";
  const std::string mainDoc = std::string("<w:document xmlns:w=\"") + kW +
                              "\"><w:body><w:p><w:fldSimple w:instr=\"INCLUDEPICTURE &quot;/home/u/secret.png&quot;\"/>"
                              "</w:p></w:body></w:document>";
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                          "<image xlink:href=\"file:///home/u/secret.png\"/><image href=\"/home/u/secret.png\"/>"
                          "<rect style=\"fill:url(file:///home/u/secret.svg#p)\"/><style>@import url(/home/u/secret.css);</style>"
                          "<rect fill=\"url(#grad)\"/></svg>";
  const std::string inner = package({{"[Content_Types].xml", "<Types/>"}, {"xl/externalLinks/_rels/externalLink1.xml.rels", rels}});
  const std::string types =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override PartName=\"/main.dat\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  auto mainRel = [](const std::string& target) {
    return std::string("<Relationships ") + kRelsNs + "><Relationship Id=\"r\" Type=\"" + kR + "/officeDocument\" Target=\"" +
           target + "\"/></Relationships>";
  };
  auto relsPart = [](const std::string& rel) {
    return package({{"[Content_Types].xml", "<Types/>"},
                    {"word/_rels/document.xml.rels", std::string("<Relationships ") + kRelsNs + " xmlns:x=\"" + kR + "\">" + rel + "</Relationships>"}});
  };
  struct row {
    const char* name;
    std::string file, format;
    int found;
  } rows[] = {
      {"xml 1.1", odt(content("<?xml version=\"1.1\" encoding=\"UTF-8\"?>")), "odt", 1},
      {"utf-16le content", odt(utf16(content("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), false, true)), "odt", 1},
      {"utf-16be content, no mark", odt(utf16(content("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), true, false)), "odt", 1},
      {"doctype", odt(content("<?xml version=\"1.0\"?><!DOCTYPE x [ <?p < ?> <!ENTITY e \"a > b\"> ]>")), "odt", 1},
      {"doctype, > in the processing instruction", odt(content("<!DOCTYPE x [ <?p > ?> ]>")), "odt", 1},
      {"utf-16 rels", package({{"[Content_Types].xml", "<Types/>"}, {"word/_rels/document.xml.rels", utf16(rels, false, true)}}), "docx", 1},
      {"main part outside word/",
       package({{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", mainRel("elsewhere/main.xml")}, {"elsewhere/main.xml", mainDoc}}),
       "docx", 1},
      {"main part with another name", package({{"[Content_Types].xml", "<Types/>"}, {"doc/body.bin", mainDoc}}), "docx", 1},
      {"main part named main.dat, after 100 blanks",
       package({{"[Content_Types].xml", types}, {"_rels/.rels", mainRel("main.dat")}, {"main.dat", std::string(100, ' ') + mainDoc}}),
       "docx", 1},
      {"svg picture", package({{"[Content_Types].xml", "<Types/>"}, {"word/media/image1.svg", svg}}), "docx", 3},
      {"svg without its namespace",
       package({{"[Content_Types].xml", "<Types/>"},
                {"word/media/image1.svg", "<svg><rect style=\"fill:url(file:///home/u/secret.svg#p)\"/><image href=\"/home/u/secret.png\"/>"
                                          "<style>@import url(/home/u/secret.css);</style><rect fill=\"url( '/home/u/secret.svg#q' )\"/></svg>"}}),
       "docx", 3},
      {"svg after 100 blanks under a picture's name", package({{"[Content_Types].xml", "<Types/>"}, {"word/media/image1.png", std::string(100, ' ') + svg}}), "docx", 3},
      {"svg after 10,000 blanks", package({{"[Content_Types].xml", "<Types/>"}, {"word/media/image1.png", std::string(10000, '\n') + svg}}), "docx", 3},
      {"gzip svg under a picture's name", package({{"[Content_Types].xml", "<Types/>"}, {"word/media/image1.png", gzipped(svg)}}), "docx", 3},
      {"svgz picture", package({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", content("")}, {"Pictures/x.svgz", gzipped(svg)}}), "odt", 4},
      {"package inside", package({{"[Content_Types].xml", "<Types/>"}, {"word/embeddings/book.xlsx", inner}}), "docx", 1},
      {"TargetMode plain and prefixed", relsPart(std::string("<Relationship Id=\"rId1\" Type=\"") + kR + "/image\" Target=\"file:///home/u/secret.png\" TargetMode=\"External\" x:TargetMode=\"Internal\"/>"), "docx", 1},
      {"Type plain and prefixed", relsPart(std::string("<Relationship Id=\"rId1\" Type=\"") + kR + "/image\" x:Type=\"" + kR + "/hyperlink\" Target=\"file:///home/u/secret.png\" TargetMode=\"External\"/>"), "docx", 1},
      {"a hyperlink's relationship named by a slide's picture",
       package({{"[Content_Types].xml", "<Types/>"},
                {"ppt/slides/slide1.xml", std::string("<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" xmlns:a=\"") +
                                              kA + "\" xmlns:r=\"" + kR + "\"><a:blip r:embed=\"rId1\"/></p:sld>"},
                {"ppt/slides/_rels/slide1.xml.rels", std::string("<Relationships ") + kRelsNs + "><Relationship Id=\"rId1\" Type=\"" + kR +
                                                         "/hyperlink\" Target=\"file:///home/u/secret.png\" TargetMode=\"External\"/></Relationships>"}}),
       "pptx", 1},
      {"VML drawing with conditional comments",
       package({{"[Content_Types].xml", "<Types/>"},
                {"ppt/drawings/vmlDrawing1.vml", "<xml xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\">"
                                                 "<v:shape><![if gte mso 9]><v:imagedata src=\"file:///home/u/secret.png\" o:title=\"\"/>"
                                                 "<![endif]><BR></v:shape></xml>"}}),
       "pptx", 1},
  };
  for (const auto& r : rows) {
    const std::string path = d / (std::string("a.") + r.format);
    ASSERT_TRUE(writeFile(path, r.file));
    auto l = ofcLocalLinks(path, r.format, true);
    ASSERT_TRUE(l) << r.name << ": " << l.error().text();
    EXPECT_EQ(l->found, r.found) << r.name;
    EXPECT_FALSE(l->unreadable) << r.name;
    expectPlainCopy(path, {"secret"});
    if (std::string_view(r.name) == "package inside") {
      ASSERT_TRUE(writeFile(d / "inner.xlsx", parts(path).at("word/embeddings/book.xlsx")));
      expectPlainCopy(d / "inner.xlsx", {"secret"});
    }
    if (std::string_view(r.name) == "svg picture") {
      EXPECT_NE(parts(path).at("word/media/image1.svg").find("<rect fill=\"url(#grad)\"/>"), std::string::npos);
    }
  }
}

// Every part is kept for what its bytes are, whatever it is called: pictures known by their
// signature (compressed metafiles too), the package's media type and empty parts as they are;
// PostScript, a program, makes the package unreadable as an object does; printer settings, sounds
// and anything else not known go.
TEST(OfficeLinks, EveryPartIsKeptForWhatItIs) {
  tmpDir d;
  const std::string emf = std::string("\1\0\0\0", 4) + std::string(36, '\0') + " EMF" + std::string(40, '\0');
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"mimetype", "application/vnd.oasis.opendocument.text"},
      {"Pictures/a.png", kPng + "picture"},
      {"Pictures/b.jpeg", "\xFF\xD8\xFF\xE0 picture"},
      {"Pictures/c.emf", emf},
      {"Pictures/d.wmf", "\xD7\xCD\xC6\x9A metafile"},
      {"Pictures/e.emz", gzipped(emf)},
      {"Pictures/f.gif", "GIF89a picture"},
      {"ObjectReplacements/Object 1", "VCLMTF stand-in"},
      {"Configurations2/accelerator/current.xml", ""},
      // Sounds, films and fonts name no file: a presentation keeps its sound, a document its fonts.
      {"media/media1.mp3", "ID3\4 sound"},
      {"media/media2.wav", std::string("RIFF\0\0\0\0WAVEfmt ", 16)},
      {"media/media3.mp4", std::string("\0\0\0\x18" "ftypmp42", 12)},
      {"Fonts/a.ttf", std::string("\0\1\0\0\0\x0A", 6) + "font"},
      {"Fonts/b.otf", "OTTO font"},
  };
  const std::vector<std::pair<std::string, std::string>> gone = {
      {"printerSettings1.bin", std::string("\2\0\0\0\1\0\0\0\x10\x18\0\0<?xml", 16)},
      {"media/hdphoto1.wdp", "II\xBC\1 photo"},
      {"Scripts/run.txt", "words, not XML"},
      {"Pictures/g.png", gzipped("words, not a picture")},
      {"Pictures/i.svgz", gzipped(std::string(100000, ' ') + "<svg/>").substr(0, 40)},  // damaged
  };
  auto all = kept;
  all.insert(all.end(), gone.begin(), gone.end());
  all.emplace_back("content.xml", std::string("<office:document-content ") + kOdfNs + "/>");
  ASSERT_TRUE(writeFile(d / "a.odt", package(all)));
  auto l = ofcLocalLinks(d / "a.odt", "odt", true);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_FALSE(l->unreadable);
  auto p = parts(d / "a.odt");
  for (const auto& [name, bytes] : kept) {
    ASSERT_TRUE(p.contains(name)) << name;
    EXPECT_EQ(p.at(name), bytes) << name;
  }
  for (const auto& [name, bytes] : gone) EXPECT_FALSE(p.contains(name)) << name;

  all.emplace_back("Pictures/h.eps", "%!PS-Adobe-3.0 EPSF-3.0\n(/home/u/secret.txt) (r) file\n");
  ASSERT_TRUE(writeFile(d / "b.odt", package(all)));
  auto eps = ofcLocalLinks(d / "b.odt", "odt", true);
  ASSERT_TRUE(eps) << eps.error().text();
  EXPECT_TRUE(eps->unreadable);
}

// What cannot be read is refused in the program's words, never handed on unread; an object that is
// a document of another format makes the package one whose links cannot be checked; HTML, merged
// into a Word document or not, stays out of the copy.
TEST(OfficeLinks, WhatCannotBeReadIsRefused) {
  tmpDir d;
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // Word documents each broken in one way: the relationship's or the field mark's attribute given
  // twice (also by two prefixes of one namespace), a field mark's type outside Word's namespace,
  // the prefix declared twice or bound to "", a prefix never declared, a main part that is not XML.
  const std::string relsHead = std::string("<Relationships ") + kRelsNs + " xmlns:x=\"urn:other\">";
  auto relsWith = [&](const std::string& rel) {
    return package({{"[Content_Types].xml", "<Types/>"}, {"word/_rels/document.xml.rels", relsHead + rel + "</Relationships>"}});
  };
  const std::string image = std::string("Id=\"rId1\" Type=\"") + kR + "/image\" Target=\"file:///home/u/secret.png\"";
  auto docWith = [&](const std::string& root, const std::string& body) {
    return package({{"[Content_Types].xml", "<Types/>"},
                    {"word/document.xml", "<w:document " + root + "><w:body><w:p>" + body + "</w:p></w:body></w:document>"}});
  };
  const std::string w = std::string("xmlns:w=\"") + kW + "\"";
  const std::string field = "<w:r><w:instrText>INCLUDEPICTURE \"/home/u/secret.png\"</w:instrText></w:r>";
  const std::string types =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override PartName=\"/main.dat\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  struct row {
    const char* name;
    std::string file, format;
    const char* error;
  } rows[] = {
      {"broken", odt(std::string("<office:document-content ") + kOdfNs + "><text:p>x</text:p><"), "odt", "content.xml in the document is not XML the program can read: XML syntax error on line 1: unclosed token"},
      {"version 2", odt("<?xml version=\"2.0\"?><a/>"), "odt", "content.xml in the document is not XML the program can read: XML syntax error on line 1: unsupported version \"2.0\"; only versions 1.x are supported"},
      {"utf-32", odt(std::string("\0\0\0<\0\0\0a\0\0\0/\0\0\0>", 16)), "odt", "content.xml in the document is not XML the program can read: XML syntax error on line 1: not well-formed (invalid token)"},
      {"encoding not known", odt("<?xml version=\"1.0\" encoding=\"x-unknown\"?><a/>"), "odt", "content.xml in the document is not XML the program can read: XML syntax error on line 1: its encoding \"x-unknown\" is not one the program reads"},
      {"too deep", odt(deep), "odt", "content.xml in the document nests elements more than 4096 levels deep"},
      {"entity from outside", odt("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///home/u/secret.txt\">]><a>&e;</a>"), "odt", "content.xml in the document is not XML the program can read: XML syntax error on line 1: its document type declares \"e\", an entity that is not text of its own"},
      {"entity not declared", odt("<!DOCTYPE a SYSTEM \"a.dtd\"><a>&e;</a>"), "odt", "content.xml in the document is not XML the program can read: XML syntax error on line 1: the entity \"e\" is not declared in the document"},
      {"TargetMode twice", relsWith("<Relationship " + image + " TargetMode=\"External\" TargetMode=\"Internal\"/>"), "docx", "word/_rels/document.xml.rels in the document is not XML the program can read: XML syntax error on line 1: duplicate attribute"},
      {"Type twice", relsWith(std::string("<Relationship Type=\"") + kR + "/hyperlink\" " + image + " TargetMode=\"External\"/>"), "docx", "word/_rels/document.xml.rels in the document is not XML the program can read: XML syntax error on line 1: duplicate attribute"},
      {"fldCharType twice", docWith(w, "<w:r><w:fldChar w:fldCharType=\"begin\" w:fldCharType=\"end\"/></w:r>" + field), "docx", "word/document.xml in the document is not XML the program can read: XML syntax error on line 1: duplicate attribute"},
      {"fldCharType under two prefixes of Word's namespace", docWith(w + " xmlns:x=\"" + kW + "\"", "<w:r><w:fldChar w:fldCharType=\"begin\" x:fldCharType=\"end\"/></w:r>" + field), "docx", "word/document.xml in the document is not XML the program can read: XML syntax error on line 1: duplicate attribute"},
      {"fldCharType in another namespace", docWith(w + " xmlns:x=\"urn:other\"", "<w:r><w:fldChar w:fldCharType=\"begin\" x:fldCharType=\"end\"/></w:r>" + field), "docx", "word/document.xml in the document gives the type of a field mark more than once or outside Word's namespace"},
      {"fldCharType without a namespace", docWith(w, "<w:r><w:fldChar fldCharType=\"begin\"/></w:r>" + field), "docx", "word/document.xml in the document gives the type of a field mark more than once or outside Word's namespace"},
      {"xmlns:w twice", docWith(w + " xmlns:w=\"urn:other\"", field), "docx", "word/document.xml in the document is not XML the program can read: XML syntax error on line 1: duplicate attribute"},
      {"xmlns:w empty", docWith(w, "<w:r xmlns:w=\"\">" + field + "</w:r>"), "docx", "word/document.xml in the document is not XML the program can read: XML syntax error on line 1: must not undeclare prefix"},
      {"prefix not declared", docWith("", field), "docx", "word/document.xml in the document is not XML the program can read: XML syntax error on line 1: unbound prefix"},
      {"main part that is not XML", package({{"[Content_Types].xml", types}, {"main.dat", "\x01<w:document " + w + "/>"}}), "docx", "main.dat in the document is not XML the program can read: XML syntax error on line 1: not well-formed (invalid token)"},
      {"gzip that unpacks past the cap", package({{"[Content_Types].xml", "<Types/>"}, {"word/media/image1.png", gzippedBlanks(301, "<svg/>")}}), "docx", "word/media/image1.png in the document unpacks to more than 300 MB, too much to look through"},
      {"picture that also reads as SVG", package({{"[Content_Types].xml", "<Types/>"}, {"word/media/image1.png", kPng + "<svg xmlns=\"http://www.w3.org/2000/svg\"><image href=\"file:///home/u/secret.png\"/></svg>"}}), "docx", "word/media/image1.png in the document is a picture that also reads as SVG"},
  };
  for (const auto& r : rows) {
    const std::string path = d / ("a." + r.format);
    ASSERT_TRUE(writeFile(path, r.file));
    auto l = ofcLocalLinks(path, r.format, true);
    ASSERT_FALSE(l) << r.name;
    EXPECT_EQ(l.error().text(), r.error) << r.name;
  }
  // A format the check does not know is never passed on as looked through.
  auto unknown = ofcLocalLinks(d / "a.odt", "fodt", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "the program cannot look through a .fodt file for links, so LibreOffice is not given it");
  ASSERT_TRUE(writeFile(d / "junk.docx", "not a package"));
  EXPECT_EQ(ofcLocalLinks(d / "junk.docx", "docx", true).error().text(), "not a valid .docx: Not a zip archive");

  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  ASSERT_TRUE(writeFile(d / "obj.docx", package({{"[Content_Types].xml", "<Types/>"}, {"word/embeddings/oleObject1.bin", ole}})));
  auto obj = ofcLocalLinks(d / "obj.docx", "docx", true);
  ASSERT_TRUE(obj) << obj.error().text();
  EXPECT_TRUE(obj->unreadable);
  EXPECT_EQ(parts(d / "obj.docx").at("word/embeddings/oleObject1.bin"), ole);

  const std::string docRels = std::string("<Relationships ") + kRelsNs + "><Relationship Id=\"c\" Type=\"" + kR +
                              "/aFChunk\" Target=\"afchunk.htm\"/><Relationship Id=\"d\" Type=\"" + kR +
                              "/aFChunk\" Target=\"/word/chunk2.rtf\"/><Relationship Id=\"e\" Type=\"" + kR +
                              "/aFChunk\" Target=\"chunk%33.xml\"/></Relationships>";
  // HTML merged into the document, also where its name is escaped, and HTML that nothing merges.
  const std::string xhtml = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body background=\"file:///home/u/secret.png\"/></html>";
  ASSERT_TRUE(writeFile(d / "chunk.docx", package({{"[Content_Types].xml", "<Types/>"},
                                                   {"word/_rels/document.xml.rels", docRels},
                                                   {"word/afchunk.htm", "Hi <img src=file:///home/u/secret.png>"},
                                                   {"word/chunk3.xml", "<doc>words merged as they are</doc>"},
                                                   {"word/page.xhtml", xhtml},
                                                   {"word/chunk2.rtf", "{\\rtf1 {\\field{\\*\\fldinst INCLUDEPICTURE \"/home/u/secret.png\"}{\\fldrslt r}}}"}})));
  auto chunk = ofcLocalLinks(d / "chunk.docx", "docx", true);
  ASSERT_TRUE(chunk) << chunk.error().text();
  EXPECT_EQ(chunk->found, 1);
  auto p = parts(d / "chunk.docx");
  for (const char* gone : {"word/afchunk.htm", "word/chunk3.xml", "word/page.xhtml"}) EXPECT_FALSE(p.contains(gone)) << gone;
  EXPECT_EQ(p.at("word/chunk2.rtf"), "{\\rtf1 {\\field {\\*\\fldinst}{\\fldrslt r}}}");
}

// RTF: a loading field's code goes whatever groups, escapes and blanks it is written with; a
// shape's linked picture, a linked object's data and the template go; the field's result, a
// hyperlink and the document's own picture stay. The copy is written from the tokens: bytes above
// ASCII as escapes, binary data as hexadecimal, field codes as they decode.
TEST(OfficeLinks, RichText) {
  tmpDir d;
  struct row {
    const char* name;
    std::string in, out;
    int found;
  } rows[] = {
      {"split over groups",
       "{\\rtf1{\\field{\\*\\fldinst {\\rtlch INCLUDE}{PICTURE \"file:///home/u/secret.png\" \\\\d}}{\\fldrslt {shown}}}}",
       "{\\rtf1 {\\field {\\*\\fldinst}{\\fldrslt {shown}}}}", 1},
      {"70,000 blanks first", "{\\rtf1{\\field{\\*\\fldinst" + std::string(70000, ' ') + "INCLUDEPICTURE \"file:///home/u/secret.png\"}{\\fldrslt x}}}",
       "{\\rtf1 {\\field {\\*\\fldinst}{\\fldrslt x}}}", 1},
      {"escaped name",
       "{\\rtf1{\\field{\\*\\fldinst \\'49NCLUDE\\u80?ICTURE \"C:\\\\\\\\Users\\\\\\\\u\\\\\\\\secret.png\"}{\\fldrslt x}}}",
       "{\\rtf1 {\\field {\\*\\fldinst}{\\fldrslt x}}}", 1},
      // A remote picture is never fetched: its field loses its code, not counted as a link.
      {"hyperlink stays, web picture goes",
       "{\\rtf1{\\field{\\*\\fldinst HYPERLINK \"file:///home/u/other.rtf\"}{\\fldrslt link}}"
       "{\\field{\\*\\fldinst INCLUDEPICTURE \"http://example.com/a.png\"}{\\fldrslt web}}}",
       "{\\rtf1 {\\field {\\*\\fldinst HYPERLINK \"file:///home/u/other.rtf\"}{\\fldrslt link}}"
       "{\\field {\\*\\fldinst}{\\fldrslt web}}}", 0},
      {"a field whose kind is computed",
       "{\\rtf1{\\field{\\*\\fldinst {\\field{\\*\\fldinst QUOTE \"INCLUDEPICTURE\"}} \"/home/u/secret.png\"}{\\fldrslt x}}}",
       "{\\rtf1 {\\field {\\*\\fldinst}{\\fldrslt x}}}", 0},
      {"linked picture of a shape",
       "{\\rtf1{\\shp{\\*\\shpinst{\\sp{\\sn pibName}{\\sv /home/u/secret.png}}{\\sp{\\sn pibFlags}{\\sv 10}}}}}",
       "{\\rtf1 {\\shp {\\*\\shpinst {\\sp {\\sn pibName}{\\sv}}{\\sp {\\sn pibFlags}{\\sv 10}}}}}", 1},
      {"web picture of a shape",
       "{\\rtf1{\\shp{\\*\\shpinst{\\sp{\\sn pibName}{\\sv http://127.0.0.1:9/a.png}}{\\sp{\\sn wzDescription}{\\sv "
       "http://example.com}}}}}",
       "{\\rtf1 {\\shp {\\*\\shpinst {\\sp {\\sn pibName}{\\sv}}{\\sp {\\sn wzDescription}{\\sv http://example.com}}}}}", 0},
      {"linked object, template",
       "{\\rtf1{\\*\\template C:\\\\secret.dot}{\\object\\objautlink{\\*\\objdata 0105}{\\result r}}}",
       "{\\rtf1 {\\*\\template}{\\object \\objautlink {\\*\\objdata}{\\result r}}}", 2},
      // Binary data hides nothing: it is a picture's hexadecimal digits, elsewhere it goes; a word
      // that is "\bin" in other letters is never written.
      {"binary data",
       "{\\rtf1{\\pict\\pngblip\\bin4 {\\}x}\\bin3 a}b\\BIN2 {\\field{\\*\\fldinst INCLUDEPICTURE \"/home/u/secret.png\"}}}",
       "{\\rtf1 {\\pict \\pngblip 7b5c7d78}{\\field {\\*\\fldinst}}}", 1},
      {"bytes above ASCII, text before the document", "\xEF\xBB\xBF {\\rtf1\\ansi caf\xE9 \\'e9\\u8212?}",
       "{\\rtf1 \\ansi caf\\'e9 \\'e9\\u8212 ?}", 0},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(writeFile(d / "a.rtf", r.in));
    auto s = ofcLocalLinks(d / "a.rtf", "rtf", true);
    ASSERT_TRUE(s) << r.name << ": " << s.error().text();
    EXPECT_EQ(s->found, r.found) << r.name;
    EXPECT_EQ(readFile(d / "a.rtf").value(), r.out) << r.name;
  }
  // An embedded object is a document of its own: the file's links cannot all be checked.
  ASSERT_TRUE(writeFile(d / "a.rtf", "{\\rtf1{\\object\\objemb{\\*\\objdata d0cf11e0}}}"));
  auto emb = ofcLocalLinks(d / "a.rtf", "rtf", true);
  ASSERT_TRUE(emb);
  EXPECT_TRUE(emb->unreadable);
  // Groups nested past the reader's cap are refused, however many there are; the time taken grows
  // with the file alone.
  ASSERT_TRUE(writeFile(d / "deep.rtf", "{\\rtf1 " + std::string(2 << 20, '{')));
  auto deep = ofcLocalLinks(d / "deep.rtf", "rtf", true);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "the document nests groups more than 4096 levels deep");
}

TEST(OfficeLinks, CancelAndTimeLimit) {
  tmpDir d;
  ASSERT_TRUE(writeFile(d / "a.rtf", "{\\rtf1 " + std::string(1 << 20, 'x') + "}"));
  ASSERT_TRUE(writeFile(d / "a.odt", odt(std::string("<office:document-content ") + kOdfNs + "/>")));
  ofcScanLimits cancelled{newCancel()};
  cancelled.cancel->cancel();
  const ofcScanLimits late{nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  for (const char* f : {"rtf", "odt"}) {
    EXPECT_EQ(ofcLocalLinks(d / (std::string("a.") + f), f, true, cancelled).error().text(), "cancelled") << f;
    EXPECT_EQ(ofcLocalLinks(d / (std::string("a.") + f), f, true, late).error().text(), kOfcScanTooLong) << f;
  }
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

// Documents LibreOffice made, linking the user's own picture and text (both 0600), each changed the
// way a reader of another kind takes otherwise (XML 1.1, UTF-16 content and relationships, a
// document type whose internal subset holds "<", the main part outside word/ or renamed after
// blanks, an RTF field after 70,000 blanks, a relationship's attribute again under a prefix, a
// picture that names a hyperlink's relationship, SVG in disguise) or broken the way a check that
// read otherwise than LibreOffice was walked around (an attribute given twice, a field mark's type
// in another namespace, Word's prefix declared twice or bound to ""), converted by the real program
// to PDF and the other formats at all three levels: in bubblewrap, under Landlock where bubblewrap
// is refused (user namespaces forbidden, as in many containers), and where neither holds. Every
// output holds nothing of those files and the document's own picture still shows; the broken ones
// are refused in the program's words at every level; where neither confinement holds, each that
// links is refused before LibreOffice starts, while a document without links still converts. The
// user's files are never even opened.
TEST(OfficeLinksReal, LinkedFilesNeverReachTheOutput) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (ofcPath().empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  const char* src = std::getenv("MQ_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "MQ_SOURCE_DIR is not set (run through ctest)";
  const std::string script = readFile(std::string(src) + "/convert/testdata/linked_docs.py").value_or("");
  // Many offices on fresh profiles, a few at a time: minutes on a loaded machine.
  h.waitSeconds = 3000;
  tmpDir d;
  // The documents are made by LibreOffice, four times on a fresh profile: minutes on a loaded
  // machine, so the limit only guards against a hang.
  {
    ProcSpec make{.argv = {archtest::kPython, "-c", script, "variants", d.path, ofcPath()}};
    make.timeout = std::chrono::seconds(h.waitSeconds);
    auto made = runProcess(make);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_EQ(made->status, 0) << made->errTail;
  }
  const std::string known = d / "known.png";  // the checker compares with a copy: the user's own is watched
  ASSERT_TRUE(copyFile(d / "home/secret.png", known));
  testing::openWatch watch({d / "home/secret.png", d / "home/secret.txt"});
  ASSERT_TRUE(watch.ok());
  auto doc = [&](const std::string& name) { return d / ("docs/" + name); };
  // The documents refused before LibreOffice sees them at every level, and the words that say why.
  const std::map<std::string, std::string> broken = {
      {"twice-mode.docx", "duplicate attribute"},
      {"twice-type.docx", "duplicate attribute"},
      {"field-twice.docx", "duplicate attribute"},
      {"field-prefixed.docx", "gives the type of a field mark more than once or outside Word's namespace"},
      {"field-xmlns-twice.docx", "duplicate attribute"},
      {"field-xmlns-empty.docx", "must not undeclare prefix"},
  };
  const std::vector<std::string> odts = {"xml11.odt", "utf16.odt", "doctype.odt", "svg-blanks.odt", "svg-gzip.odt", "svgz.odt"};
  std::vector<std::string> docxs = {"xml11.docx",         "utf16rels.docx", "doctype.docx",    "elsewhere.docx",
                                    "prefixed-mode.docx", "hyperlink.docx", "svg-blanks.docx", "main-dat.docx"};
  for (const auto& [name, why] : broken) docxs.push_back(name);
  std::vector<std::string> all, toDocx, toOdt, toOdp = {doc("hyperlink-slide.pptx")};
  for (const auto& n : odts) all.push_back(doc(n)), toDocx.push_back(doc(n));
  for (const auto& n : docxs) all.push_back(doc(n)), toOdt.push_back(doc(n));
  all.push_back(doc("spaces.rtf"));
  all.push_back(doc("hyperlink-slide.pptx"));
  toDocx.push_back(doc("spaces.rtf"));
  toOdt.push_back(doc("spaces.rtf"));
  const std::string jobs = kxtest::convStart(all, "pdf", d / "out/pdf") + kxtest::convStart(toDocx, "docx", d / "out/docx") +
                           kxtest::convStart(toOdt, "odt", d / "out/odt") + kxtest::convStart(toOdp, "odp", d / "out/odp");
  const size_t made = all.size() + toDocx.size() + toOdt.size() + toOdp.size();
  auto holdsNothing = [&](const std::string& file) {
    auto j = jsonDecode(archtest::py(script, {"check", file, known}));
    ASSERT_TRUE(j) << file;
    EXPECT_EQ((*j)["secretText"], false) << file;
    EXPECT_EQ((*j)["secretPicture"], false) << file;
    EXPECT_EQ((*j)["ownPicture"], true) << file;
  };
  auto brokenWords = [&](const std::string& in) -> std::string {
    auto it = broken.find(baseName(in));
    return it == broken.end() ? "" : it->second;
  };
  auto linkedWords = [&](const std::string& in, const std::string& why) {
    EXPECT_NE(why.find(baseName(in) + " links to files outside it (file://" + d.path + "/home/secret."), std::string::npos) << why;
    EXPECT_NE(why.find("LibreOffice cannot be kept from them here"), std::string::npos) << why;
  };
  // One job's result: a broken document refused in its words; any other converted, holding nothing
  // of the user's, or, where LibreOffice may not be confined, refused for its links.
  auto expectResult = [&](const std::string& in, const Json& r, bool confined) {
    const std::string why = r.value("error", std::string());
    if (const std::string words = brokenWords(in); !words.empty()) {
      EXPECT_EQ(r["ok"], false) << in << ": " << r.dump();
      EXPECT_NE(why.find(words), std::string::npos) << in << ": " << why;
    } else if (r["ok"] == true) {
      holdsNothing(r["out"].get<std::string>());
    } else if (confined) {
      ADD_FAILURE() << in << ": " << r.dump();
    } else {
      linkedWords(in, why);
    }
  };

  // Dozens of offices on fresh profiles: on a loaded machine one may well take longer than a user's
  // 90 seconds, which is not what this test looks for.
  const std::vector<std::string> slowOK = {"KXCALL_TEST_OFFICE_LIMIT_MS=1200000"};
  if (sandboxAvailable() == sandboxLevel::Full) {
    std::string err;
    h.run(jobs, err, slowOK);
    auto results = kxtest::jobResults(err);
    ASSERT_EQ(results.size(), 4u) << err;
    size_t seen = 0;
    for (auto& [job, byIn] : results)
      for (auto& [in, r] : byIn) {
        ++seen;
        expectResult(in, r, true);
      }
    EXPECT_EQ(seen, made);
  }

  // New user namespaces forbidden, as an ordinary user: bubblewrap is refused for real, and Landlock
  // holds where the system has it. Where it does, every document converts there as in bubblewrap.
  if (findOnPath("bwrap").empty()) GTEST_SKIP() << "bubblewrap is missing, so no place without it can be made";
  const bool landlockThere = landlockAbi() >= 3;
  kxtest::Harness bare;
  bare.waitSeconds = 3000;
  bare.wrap = {findOnPath("bwrap"), "--unshare-user", "--disable-userns", "--uid", "1000", "--gid", "1000", "--dev-bind", "/", "/", "--"};
  std::string err;
  bare.run(jobs + kxtest::convStart({doc("plain.rtf")}, "pdf", d / "bare/plain"), err, slowOK);
  auto results = kxtest::jobResults(err);
  ASSERT_EQ(results.size(), 5u) << err;
  size_t seen = 0;
  for (auto& [job, byIn] : results)
    for (auto& [in, r] : byIn) {
      ++seen;
      if (in == doc("plain.rtf")) {
        EXPECT_EQ(r["ok"], true) << r.dump();
        continue;
      }
      expectResult(in, r, landlockThere);
    }
  EXPECT_EQ(seen, made + 1);

  // Neither confinement: each document that links is refused before LibreOffice starts, whatever it
  // was to become; one that links nothing converts.
  struct restore {
    ~restore() { sandboxLimitForTest(std::nullopt); }
  } restoreAfter;
  sandboxLimitForTest(sandboxLevel::NetworkOnly);
  ASSERT_TRUE(mkdirAll(d / "neither"));
  for (const auto& [list, to] : {std::pair{&all, "pdf"}, {&toDocx, "docx"}, {&toOdt, "odt"}, {&toOdp, "odp"}})
    for (const std::string& in : *list) {
      const std::string out = d / ("neither/" + baseName(in) + "." + to);
      Status st = archtest::runConverter(ofcRun, in, out, d / "neither");
      ASSERT_FALSE(st) << in << " to " << to;
      if (const std::string words = brokenWords(in); !words.empty()) {
        EXPECT_NE(st.error().text().find(words), std::string::npos) << st.error().text();
      } else {
        linkedWords(in, st.error().text());
      }
      EXPECT_FALSE(pathExists(out));
    }
  Status plain = archtest::runConverter(ofcRun, doc("plain.rtf"), d / "neither/plain.pdf", d / "neither");
  EXPECT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(watch.opened(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mq
