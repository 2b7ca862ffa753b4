/*
 * Tests the file record from its smallest parts up to loadFile. The docx tests start with bare XML
 * fragments, go on to archives built here and end with a document from an external tool and one
 * that is too large. The loadFile tests put small files into a temporary folder and compare the
 * record, and often its JSON form, with what the kind of file calls for. Size limits, missing
 * files, folders, pipes and picture metadata have cases of their own.
 */
#include "app/fileinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/ole_testutil.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/zipwrite.h"
#include "media/exif_testutil.h"

namespace mq {
namespace {

// Scratch folder for one test, removed with its contents when the object goes out of scope, so
// paths from put are good only until then.
struct TempDir {
  std::string path = *makeTempDir("fileinfo");
  ~TempDir() { (void)removeAll(path); }
  std::string put(const std::string& name, std::string_view bytes) const {
    std::string p = path + "/" + name;
    EXPECT_TRUE(writeFile(p, bytes));
    return p;
  }
};

// A ZIP archive with the given entries, in order.
std::string makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Equal names are passed on as given, which the archive with two main parts depends on.
  dxZipW z;
  for (const auto& [name, data] : entries) z.deflate(name, data);
  auto bytes = z.bytes();
  EXPECT_TRUE(bytes);
  EXPECT_TRUE(writeFile(path, *bytes));
  return path;
}

// inner goes into the XML unescaped, so callers write entities themselves and can leave raw spaces
// or tabs at its end.
std::string para(const std::string& inner) { return "<w:p><w:r><w:t>" + inner + "</w:t></w:r></w:p>"; }

// Each row pairs an XML fragment with the exact text expected. In the first, the self-closed
// paragraph vanishes as a plain tag, while the two empty ones add a newline each; that run shrinks
// to a single blank line between A and B.
TEST(DocxText, Patterns) {
  struct Case {
    std::string name, xml, want;
  } cases[] = {
      {"paragraphs and blank runs", para("A") + "<w:p/><w:p></w:p><w:p></w:p>" + para("B"), "A\n\nB\n"},
      {"leading blanks dropped", "<w:p></w:p><w:p></w:p>" + para("X"), "X\n"},
      {"tab and line break", "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br w:type=\"page\"/><w:t>c</w:t></w:r></w:p>",
       "a\tb\nc\n"},
      {"references", para("Tom &amp; Jerry &lt;3 &#65;&#x42; &quot;q&quot; &bogus; & x"),
       "Tom & Jerry <3 AB \"q\" &bogus; & x\n"},
      {"trailing spaces trimmed", para("end   \t"), "end\n"},
      {"table rows", "<w:tbl><w:tr><w:tc>" + para("c1") + "</w:tc><w:tc>" + para("c2") + "</w:tc></w:tr><w:tr><w:tc>" +
                         para("d1") + "</w:tc><w:tc>" + para("d2") + "</w:tc></w:tr></w:tbl>" + para("after"),
       "c1\tc2\nd1\td2\nafter\n"},
      {"text without paragraphs", "<w:t>plain</w:t>", "plain"},
      // A blank line keeps what trimming spaces and tabs left of it; a run still becomes one line.
      {"no-break space paragraph", para("A") + para("&#160;") + para("&#160;") + para("B"), "A\n\xC2\xA0\nB\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(docxXmlText(c.xml), c.want) << c.name;
}

TEST(DocxText, FromArchive) {
  TempDir d;
  std::string body = "<?xml version=\"1.0\"?><w:document><w:body>" + para("Hello") + para("World") + "</w:body></w:document>";
  std::string p = makeZip(d.path + "/a.docx", {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", body}});
  EXPECT_EQ(*docxText(p), "Hello\nWorld\n");

  // Exact names only, and the first of two equal ones.
  std::string twice = makeZip(d.path + "/t.docx", {{"word/document.xml", body}, {"word/document.xml", para("later")}});
  EXPECT_EQ(*docxText(twice), "Hello\nWorld\n");
  std::string noMain = makeZip(d.path + "/b.docx", {{"Word/Document.xml", body}});
  EXPECT_EQ(docxText(noMain).error().text(), "word/document.xml not found");

  // A broken archive does not fail loadFile itself, so the record is checked for the message
  // instead.
  auto f = loadFile(d.put("c.docx", "this is not a zip"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->text.starts_with("Could not read this document: ")) << f->text;
  EXPECT_FALSE(f->editable);
  // A document locked by a password says so.
  auto locked = loadFile(d.put("locked.docx", oletest::compoundFile({"EncryptionInfo", "EncryptedPackage"})));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->text, "Could not read this document: this .docx is protected by a password");
}

// Runs the patterns over XML that was not written by hand for them, including a table whose rows
// must come out as tab-separated lines. Skipped where the tool is not on the path.
TEST(DocxText, WordDocumentWrittenByPandoc) {
  std::string pandoc = findOnPath("pandoc");
  if (pandoc.empty()) GTEST_SKIP() << "pandoc is not installed";
  TempDir d;
  std::string md = d.put("in.md", "First para\n\nSecond & para\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\nLast\n");
  std::string docx = d.path + "/out.docx";
  auto r = runProcess({.argv = {pandoc, md, "-o", docx}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 0) << r->errTail;
  auto f = loadFile(docx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "docx");
  EXPECT_EQ(f->text, "First para\nSecond & para\na\tb\n1\t2\n3\t4\nLast\n");
}

TEST(DocxText, HugeMainPartIsRefusedWithTheReason) {
  TempDir d;
  // Compresses to a few kilobytes, unpacks past the bound.
  std::string big(size_t(kMaxDocxPart) + 16, ' ');
  std::string p = makeZip(d.path + "/bomb.docx", {{"word/document.xml", big}});
  auto f = loadFile(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "Could not read this document: the document text is larger than 64 MiB uncompressed");
}

// A zero fraction leaves out the point as well. The other two values show that trailing zeros go
// while leading ones stay.
TEST(ModString, Layout) {
  EXPECT_EQ(modString(1714558830, 0), "2024-05-01T10:20:30Z");
  EXPECT_EQ(modString(1714558830, 123456700), "2024-05-01T10:20:30.1234567Z");
  EXPECT_EQ(modString(1714558830, 5), "2024-05-01T10:20:30.000000005Z");
}

// The latin1 rows hold the byte E9, which opens a three-byte UTF-8 sequence that is not completed;
// cut.html has two bytes of such a sequence and then a plain character. All three are still read,
// and the Markdown one is still rendered.
TEST(LoadFile, PerKind) {
  TempDir d;
  struct Case {
    std::string name, bytes, kind;
    // notUtf8 comes last and has a default, so only the rows with broken bytes need to spell it
    // out.
    bool editable, hasContent, hasHTML, notUtf8 = false;
  } cases[] = {
      {"Notes.MD", "# Title\n", "md", true, true, true},
      {"empty.md", "", "md", true, false, false},
      {"a.txt", "hello\r\n", "text", true, true, false},
      {"latin1.txt", "caf\xE9", "text", false, true, false, true},
      {"latin1.md", "# caf\xE9\n", "md", false, true, true, true},
      {"cut.html", "<p>\xE2\x82</p>", "html", false, true, false, true},
      {"p.html", "<p>x</p>", "html", true, true, false},
      {"archive.tar.gz", "\x1f\x8b", "other", false, false, false},
      {"Makefile", "all:\n", "other", false, false, false},
      {"doc.pdf", "%PDF-1.4", "pdf", false, false, false},
      {"f.ttf", "\0\1\0\0", "font", false, false, false},
      {"s.mp3", "ID3", "audio", false, false, false},
      {"v.mp4", "....ftyp", "video", false, false, false},
  };
  for (const auto& c : cases) {
    std::string p = d.put(c.name, c.bytes);
    auto f = loadFile(p);
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
    EXPECT_EQ(f->kind, c.kind) << c.name;
    EXPECT_EQ(f->editable, c.editable) << c.name;
    EXPECT_EQ(f->path, p);
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->dir, d.path);
    EXPECT_EQ(f->size, int64_t(c.bytes.size()));
    EXPECT_EQ(f->url, fileURL(p));
    Json j = fileInfoJson(*f);
    // empty.md is read and editable, yet its key is absent because fileInfoJson omits empty
    // content.
    EXPECT_EQ(j.contains("content"), c.hasContent) << c.name;
    EXPECT_EQ(j.contains("html"), c.hasHTML) << c.name;
    EXPECT_EQ(f->notUtf8, c.notUtf8) << c.name;
    // The key is written only when true, so value supplies false for the other rows.
    EXPECT_EQ(j.value("notUtf8", false), c.notUtf8) << c.name;
    if (c.hasContent) {
      EXPECT_EQ(f->content, c.bytes) << "bytes unchanged: " << c.name;
    }
    EXPECT_FALSE(j.contains("exif"));
    EXPECT_EQ(j["mod"], f->mod);
  }
}

TEST(LoadFile, SizeLimit) {
  TempDir d;
  // Exactly 8388608 bytes are still accepted because loadFile compares with greater-than; one byte
  // more is refused.
  std::string at = d.put("at.txt", std::string(size_t(kMaxTextBytes), 'a'));
  auto f = loadFile(at);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->editable);
  EXPECT_EQ(f->content.size(), size_t(kMaxTextBytes));
  std::string over = d.put("over.md", std::string(size_t(kMaxTextBytes) + 1, 'a'));
  EXPECT_EQ(loadFile(over).error().text(), "this file is larger than 8 MB; open it in another editor");
  // Size does not matter for kinds that are not read.
  std::string pdf = d.put("big.pdf", std::string(size_t(kMaxTextBytes) + 1, 'a'));
  EXPECT_TRUE(loadFile(pdf));
}

TEST(LoadFile, Errors) {
  TempDir d;
  EXPECT_EQ(loadFile(d.path + "/missing.md").error().text(), "file not found: " + d.path + "/missing.md");
  EXPECT_EQ(loadFile(d.path).error().text(), "that is a folder: " + d.path);
  std::string fifo = d.path + "/pipe.txt";
  // Opening a FIFO for reading normally waits for a writer. There is none here, so an attempt to
  // read it would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto f = loadFile(fifo);  // must not block
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->editable);
  EXPECT_FALSE(f->notUtf8);  // not read at all, so no word about its bytes
  // Nor under the name of a Word document or a picture.
  std::string docx = d.path + "/pipe.docx", jpg = d.path + "/pipe.jpg";
  // loadFile asks for a regular file only before reading text kinds, so these two cases rest on
  // docxText and readExif returning without a wait.
  ASSERT_EQ(mkfifo(docx.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(jpg.c_str(), 0600), 0);
  auto fd = loadFile(docx);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fd->text.starts_with("Could not read this document: ")) << fd->text;
  auto fj = loadFile(jpg);
  ASSERT_TRUE(fj);
  EXPECT_EQ(fj->kind, "image");
  EXPECT_TRUE(fj->exif.empty());
}

TEST(LoadFile, PictureMetadata) {
  TempDir d;
  exiftest::Writer w;
  std::string jpg = exiftest::jpegWith(w.tiff({w.ascii(0x010F, "Apple"), w.shortv(0x0112, 6)}, {},
                                              {w.ascii(0x0001, "N"), w.rationals(0x0002, {{48, 1}, {51, 1}, {3013, 100}}),
                                               w.ascii(0x0003, "E"), w.rationals(0x0004, {{2, 1}, {17, 1}, {4013, 100}})}));
  auto f = loadFile(d.put("p.jpg", jpg));
  ASSERT_TRUE(f);
  Json j = fileInfoJson(*f);
  ASSERT_TRUE(j.contains("exif"));
  EXPECT_EQ(j["exif"][0], (Json{{"k", "Camera"}, {"v", "Apple"}}));
  ASSERT_EQ(f->gps.size(), 2u);
  // Latitude is stored as three fractions for degrees, minutes and seconds: 48 + 51/60 +
  // 30.13/3600 = 48.858369, positive because the reference is N.
  EXPECT_NEAR(f->gps[0], 48.858369, 1e-6);
  // With no metadata found, both lists stay empty and both keys must be missing from the JSON, not
  // present as empty arrays.
  auto svg = loadFile(d.put("drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
  ASSERT_TRUE(svg);
  EXPECT_FALSE(fileInfoJson(*svg).contains("exif"));
  EXPECT_FALSE(fileInfoJson(*svg).contains("gps"));
  auto png = loadFile(d.put("plain.png", exiftest::pngWith("")));
  ASSERT_TRUE(png);
  EXPECT_FALSE(fileInfoJson(*png).contains("exif"));
  EXPECT_FALSE(fileInfoJson(*png).contains("gps"));
}

}  // namespace
}  // namespace mq
