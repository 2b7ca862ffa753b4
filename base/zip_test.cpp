/*
 * The tests build archives with the writer, or with python for the reader's fixtures, and check
 * each side against something independent of it. Writer output goes through python's zipfile and,
 * for one package, LibreOffice; reader results are compared with contents whose order and bytes
 * the fixture fixes. In the writer, begin, write and end must follow one another for an entry, and
 * finish or bytes() then adds the central directory. A test that needs python skips itself when
 * python is missing, so a pass on such a machine proves less.
 */
#include "base/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/file.h"
#include "base/files_testutil.h"
#include "base/format.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/zipwrite.h"

namespace mq {
namespace {

// An absolute path, because access() does not search PATH the way a shell would.
const char* kPython = "/usr/bin/python3";

// What python's zipfile makes of an archive: one line per entry (name, size, method, DOS time,
// Unix mode in octal, the first bytes), after testzip has checked every checksum.
std::string pyList(const std::string& path) {
  // The count on the first line covers the whole archive, but only the first eight entries are
  // listed, which keeps the output short for archives of thousands of entries.
  const char* script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
print("bad" if bad else "ok", len(z.infolist()))
for i in z.infolist()[:8]:
    data = z.read(i)
    print(i.filename, i.file_size, i.compress_type, "%04d-%02d-%02d %02d:%02d:%02d" % i.date_time,
          oct(i.external_attr >> 16), data[:12].decode("utf-8", "replace"))
)";
  // Failures come back as text instead of stopping the test here, so the caller's comparison fails
  // and prints the reason.
  ProcSpec ps;
  ps.argv = {kPython, "-c", script, path};
  auto r = runProcess(ps);
  if (!r) return "could not run python: " + r.error().text();
  if (r->status != 0) return "python failed: " + r->errTail;
  return r->out;
}

// The writer also converts through localtime_r, so both sides agree in whatever time zone the test
// runs. DOS time counts seconds in twos, hence the rounding down: 13:05:41 is expected as
// 13:05:40.
std::string dosText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  return sfmt("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min, tm.tm_sec / 2 * 2);
}

using ZipTest = testing::FolderTest;

TEST_F(ZipTest, MemoryWriterReadByPython) {
  bool havePython = access(kPython, X_OK) == 0;
  if (!havePython) GTEST_SKIP() << "python3 is missing, so nothing outside checks the archive";
  dxZipW w = dxNewZipW();
  w.store("mimetype", "application/epub+zip");
  std::string big(200000, 'a');
  w.deflate("word/document.xml", big);
  // The name has bytes above 0x7F and is valid UTF-8, so begin sets flag 0x800 and python decodes
  // it as UTF-8.
  w.deflate("é/ü.txt", "unicode name");
  // No data ever reaches write's loop here; end() still makes deflate finish its stream, so the
  // entry stays method 8 with size 0.
  w.deflate("empty", "");
  auto bytes = w.bytes();
  ASSERT_TRUE(bytes);
  // The first entry carries no extra field, so its data starts at byte 38.
  EXPECT_EQ(bytes->substr(30, 8), "mimetype");
  // The 30 fixed header bytes plus the 8 of the name give 38. This holds because addEntry
  // announces the size: 20 bytes are far below the limit, so begin keeps no ZIP64 room after the
  // name.
  EXPECT_EQ(bytes->substr(38, 20), "application/epub+zip");
  EXPECT_LT(bytes->size(), 5000u);  // deflated
  std::string out = pyList(save("a.zip", *bytes));
  // The writer takes its time once, when it is made, so asking for it after the entries are
  // written still gives the time they carry.
  std::string t = dosText(w.now());
  EXPECT_EQ(out, "ok 4\n"
                 "mimetype 20 0 " + t + " 0o0 application/\n"
                 "word/document.xml 200000 8 " + t + " 0o0 aaaaaaaaaaaa\n"
                 "é/ü.txt 12 8 " + t + " 0o0 unicode name\n"
                 "empty 0 8 " + t + " 0o0 \n");
}

// A file name that is not UTF-8 is stored as its bytes, without the flag that would call it UTF-8.
TEST_F(ZipTest, NamesThatAreNotUtf8KeepTheirBytes) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is missing, so nothing outside checks the archive";
  dxZipW w = dxNewZipW();
  w.deflate("a.txt", "1");
  w.deflate("\xc3\xa9.txt", "2");
  w.deflate("bad\xff.txt", "3");
  auto bytes = w.bytes();
  ASSERT_TRUE(bytes);
  // Without the UTF-8 flag python decodes a name as cp437, which has a character for each byte
  // value. Encoding it back the same way therefore recovers the stored bytes exactly.
  const char* script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    raw = i.filename.encode("utf-8") if i.flag_bits & 0x800 else i.filename.encode("cp437")
    print(i.flag_bits & 0x800, raw.hex(), z.read(i).decode())
)";
  ProcSpec ps;
  ps.argv = {kPython, "-c", script, save("names.zip", *bytes)};
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  // 2048 is 0x800, the UTF-8 flag. The ASCII name goes without it because it reads the same either
  // way, and the name with byte ff because it is not valid UTF-8.
  EXPECT_EQ(r->out, "0 612e747874 1\n2048 c3a92e747874 2\n0 626164ff2e747874 3\n");
}

TEST_F(ZipTest, StreamedFileWithTimesModesAndZip64) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is missing, so nothing outside checks the archive";
  std::string path = joinPath(dir, "s.zip");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    // The archive starts at the descriptor's current offset, 0 for this new file. The writer
    // neither closes the descriptor nor writes out its buffer when destroyed, so finish() has to
    // run before the close.
    dxZipW w = dxZipW::toFile(fd);
    // Low limits stand in for 4 GiB and 65,535 entries: the same records, cheaply.
    w.setLimitsForTest(3000, 10);
    int64_t when = 1700000000;  // 2023-11-14
    // The trailing slash is what makes this a folder: begin then forces method 0, and write would
    // refuse any data for it.
    ASSERT_TRUE(w.addEntry({.name = "dir/", .mtime = when, .mode = 040755}, ""));
    // utcTime adds a 9-byte extra field with the time in UTC seconds, beside the local DOS time.
    ASSERT_TRUE(w.addEntry({.name = "dir/run.sh", .method = 0, .mtime = when, .mode = 0100755, .utcTime = true},
                           "#!/bin/sh\n"));
    // Written in pieces with no size known: room for ZIP64 sizes is kept and used.
    ASSERT_TRUE(w.begin({.name = "big.bin", .method = 0, .mtime = when, .mode = 0100644}));
    // The ten pieces make 10,000 bytes, past the limit of 3,000, so end() fills the kept ZIP64
    // field with the real sizes and leaves 0xFFFFFFFF in the classic ones.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.write(std::string(1000, char('0' + i))));
    ASSERT_TRUE(w.end());
    // Time 0 falls before 1980, where DOS dates begin, so it is moved to 1980-01-01. The entry
    // also starts beyond offset 3,000, so its central record carries a ZIP64 offset although its
    // sizes are small.
    ASSERT_TRUE(w.addEntry({.name = "old.txt", .mtime = 0}, "before 1980"));
    // With no time given, the DOS date and time stay zero, which python shows as month 0 and day
    // 0. These twelve bring the total to 16, past the limit of 10, so finish() writes the ZIP64
    // end records.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.addEntry({.name = "n" + std::to_string(i)}, "x"));
    ASSERT_TRUE(w.finish());
  }
  ::close(fd);
  std::string out = pyList(path);
  std::string t = dosText(1700000000);
  // Four named entries and n0 to n3 fill the eight lines pyList prints. The empty line after
  // run.sh comes from the newline that ends its own data.
  EXPECT_EQ(out, "ok 16\n"
                 "dir/ 0 0 " + t + " 0o40755 \n"
                 "dir/run.sh 10 0 " + t + " 0o100755 #!/bin/sh\n\n"
                 "big.bin 10000 0 " + t + " 0o100644 000000000000\n"
                 "old.txt 11 8 1980-01-01 00:00:00 0o0 before 1980\n"
                 "n0 1 8 1980-00-00 00:00:00 0o0 x\n"
                 "n1 1 8 1980-00-00 00:00:00 0o0 x\n"
                 "n2 1 8 1980-00-00 00:00:00 0o0 x\n"
                 "n3 1 8 1980-00-00 00:00:00 0o0 x\n");
  // Our reader opens it too.
  auto z = dxZip::open(path);
  ASSERT_TRUE(z) << z.error().text();
  EXPECT_EQ(z->order().size(), 16u);
  // The pieces held the digits 0 to 9 in turn, so the last ten bytes show that the tail of the
  // final piece arrived in its place.
  EXPECT_EQ(z->read("big.bin")->substr(9990), "9999999999");
}

// Entries written in pieces with no size known but staying small end with classic headers only:
// LibreOffice refuses a package whose small entries carry ZIP64 sizes.
TEST_F(ZipTest, StreamedSmallEntriesStayClassic) {
  std::string path = joinPath(dir, "small.docx");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const char* decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  // The order matters below: the header checks read parts[0] at the start of the file, and
  // parts[1] is the stored entry.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       std::string(decl) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       std::string(decl) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml",
       std::string(decl) +
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
           "<w:p><w:r><w:t>streamed words</w:t></w:r></w:p></w:body></w:document>"},
  };
  {
    dxZipW w = dxZipW::toFile(fd);
    for (auto& [name, text] : parts) {
      // One part is stored and the others deflated, so both methods go through the change back to
      // a classic header. Without a sizeHint, begin has to reserve the ZIP64 field.
      ASSERT_TRUE(w.begin({.name = name, .method = name == "_rels/.rels" ? 0 : 8}));
      // Pieces of 7 bytes cut across tags and words; substr shortens the last one by itself.
      for (size_t k = 0; k < text.size(); k += 7) ASSERT_TRUE(w.write(std::string_view(text).substr(k, 7)));
      ASSERT_TRUE(w.end());
    }
    ASSERT_TRUE(w.finish());
  }
  ::close(fd);
  auto bytes = readFile(path);
  ASSERT_TRUE(bytes);
  // The first local header: version 2.0, real sizes, and its kept room is a padding field.
  auto le16 = [&](size_t at) { return uint32_t(uint8_t((*bytes)[at])) | uint32_t(uint8_t((*bytes)[at + 1])) << 8; };
  // ZIP numbers are little-endian. In a local header the version is at byte 4, the compressed size
  // at 18, the plain size at 22 and the name at 30.
  auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
  EXPECT_EQ(le16(4), 20u);
  EXPECT_NE(le32(18), 0xFFFFFFFFu);
  EXPECT_EQ(le32(22), parts[0].second.size());
  // The extra field follows the name: 30 + 19 puts its id at byte 49. end() patches the same
  // place, counting 14 + 16 + 19 from the start of the entry.
  EXPECT_EQ(le16(30 + parts[0].first.size()), 0xD935u);
  // The length 4 is needed because the pattern holds zero bytes, at the first of which a plain C
  // string would end.
  EXPECT_EQ(bytes->find(std::string("\x01\x00\x10\x00", 4)), std::string::npos);  // no ZIP64 field anywhere
  // The skip stands after the byte checks, so those run on machines without python too.
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is missing, so nothing outside checks the archive";
  std::string out = pyList(path);
  EXPECT_TRUE(out.starts_with("ok 3\n")) << out;
  EXPECT_NE(out.find("_rels/.rels " + std::to_string(parts[1].second.size()) + " 0 "), std::string::npos) << out;
  std::string soffice = findOnPath("soffice");
  if (soffice.empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  ProcSpec ps;
  // A profile of its own keeps this run apart from a LibreOffice the user may have open and from
  // that user's settings.
  ps.argv = {soffice, "-env:UserInstallation=file://" + dir + "/profile", "--headless", "--convert-to", "txt:Text",
             "--outdir", dir + "/lo", path};
  ps.timeout = std::chrono::seconds(180);
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  // An exit status of 0 is not taken as proof of a conversion; the text file must exist and hold
  // the words.
  auto text = readFile(dir + "/lo/small.txt");
  ASSERT_TRUE(text) << r->out << r->errTail;
  EXPECT_NE(text->find("streamed words"), std::string::npos) << *text;
}

TEST_F(ZipTest, RealZip64PastEntryCount) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is missing, so nothing outside checks the archive";
  // The real limits apply here: 66,000 is more than the 65,535 a classic end record can count, so
  // that record holds 0xFFFF and the ZIP64 one the true number. Empty entries keep the test cheap.
  dxZipW w;
  for (int i = 0; i < 66000; ++i) w.store("e" + std::to_string(i), "");
  auto bytes = w.bytes();
  ASSERT_TRUE(bytes);
  std::string out = pyList(save("many.zip", *bytes));
  EXPECT_TRUE(out.starts_with("ok 66000\n")) << out.substr(0, 200);
}

TEST_F(ZipTest, AnnouncedSizeIsHeld) {
  dxZipW w;
  // The limit must exceed 1,034. begin adds 1,024 bytes of slack to the announced 10, and with a
  // limit at or below that sum it would keep ZIP64 room and the entry would succeed.
  w.setLimitsForTest(5000, 0xFFFF);
  ASSERT_TRUE(w.begin({.name = "a", .method = 0, .sizeHint = 10}));
  // write does not compare sizes, so all 6,000 bytes are accepted; end() is where the entry is
  // found too big for its header.
  ASSERT_TRUE(w.write(std::string(6000, 'x')));
  auto st = w.end();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "an entry grew past the size it was announced with");
  // The writer keeps its first error, so finish(), called from bytes(), returns it and no archive
  // with cut sizes gets out.
  EXPECT_FALSE(w.bytes());
}

// A package made by python with a duplicate, a case-folded name and a damaged entry.
TEST_F(ZipTest, ReaderLookupAndDamage) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is missing, so the fixture cannot be made";
  std::string path = joinPath(dir, "p.zip");
  // Later checks use entry numbers, so the order counts: the two dups are 2 and 3, and bad is 5.
  // That entry is stored so its text can be found in the file, and changing one byte in place
  // leaves the offsets right.
  const char* script = R"(
import sys, zipfile, warnings
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("word/document.xml", "<w:document xmlns:w='u'><w:body>hi</w:body></w:document>")
    z.writestr("Word/Styles.XML", "<styles/>")
    z.writestr("dup", "first")
    z.writestr("dup", "second")
    z.writestr("ÜBER.txt", "folded")
    z.writestr(zipfile.ZipInfo("bad"), "damaged entry data", compress_type=zipfile.ZIP_STORED)
    z.writestr("notxml", "<<<")
    z.writestr("word/_rels/document.xml.rels",
      "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
      "<Relationship Id='rId1' Type='t/image' Target='media/a%20b.png'/>"
      "<Relationship Id='rId2' Type='t/link' Target='https://x.y/' TargetMode='External'/>"
      "<Relationship Id='rId1' Type='t/later' Target='later'/><Other Id='rId9'/>"
      "</Relationships>")
data = bytearray(open(sys.argv[1], "rb").read())
i = data.find(b"damaged entry data")
data[i] = ord("D")  # the checksum no longer matches
open(sys.argv[1], "wb").write(data)
)";
  ProcSpec ps;
  ps.argv = {kPython, "-c", script, path};
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  auto z = dxZip::open(path);
  ASSERT_TRUE(z) << z.error().text();
  EXPECT_EQ(z->order().size(), 8u);
  EXPECT_EQ(*z->read("dup"), "second");  // the later of equal names
  // The earlier of two equal names stays in the order and can be reached by its number.
  EXPECT_EQ(*z->readIndex(2, 100), "first");
  EXPECT_EQ(*z->read("word/styles.xml"), "<styles/>");
  EXPECT_EQ(*z->read("WORD/DOCUMENT.XML"), *z->read("word/document.xml"));
  EXPECT_EQ(*z->read("über.TXT"), "folded");
  EXPECT_FALSE(z->read("missing"));
  // A checksum mismatch at the end still gives the bytes; the strict read names the fault.
  EXPECT_EQ(*z->read("bad"), "Damaged entry data");
  // The limit of 100 is above the entry's 18 bytes, so the read gets to the end, where the
  // checksum is compared.
  auto strict = z->readIndex(z->index("bad"), 100);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "could not read bad in " + baseName(path) + ": CRC error");
  // Stopping at the limit counts as success, not as a damaged entry.
  EXPECT_EQ(z->readIndex(0, 4)->size(), 4u);
  // In pieces: the same bytes; a sink may stop early; the damaged entry names its fault.
  std::string pieces;
  auto collect = [&](std::string_view s) {
    pieces += s;
    return true;
  };
  ASSERT_TRUE(z->readChunks(z->index("word/document.xml"), collect));
  EXPECT_EQ(pieces, *z->read("word/document.xml"));
  int calls = 0;
  // The sink counts the call and then returns false. Stopping that way is the caller's choice, so
  // the result is still a success.
  EXPECT_TRUE(z->readChunks(0, [&](std::string_view) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
  pieces.clear();
  Status chunks = z->readChunks(z->index("bad"), collect);
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error().text(), "could not read bad in " + baseName(path) + ": CRC error");
  // index gives -1 for a name it does not know, so a failed lookup can be passed on and is refused
  // here.
  EXPECT_FALSE(z->readChunks(-1, collect));
  // The element is written w:body, yet it is found by its name without the prefix.
  EXPECT_EQ(z->xml("word/document.xml")->find("body")->Text, "hi");
  EXPECT_FALSE(z->xml("notxml"));
  EXPECT_FALSE(z->xml("missing"));

  auto rels = dxReadRels(*z, dxRelsPathFor("word/document.xml"));
  // Three Relationship elements share two ids and the later rId1 replaces the earlier; the Other
  // element is not counted.
  ASSERT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels["rId1"].Target, "later");
  EXPECT_EQ(rels["rId2"].Target, "https://x.y/");
  EXPECT_EQ(rels["rId2"].Mode, "External");
  // A missing part, one that is not XML and one without relationships all give an empty result, so
  // a caller cannot tell them apart by it.
  EXPECT_TRUE(dxReadRels(*z, "missing.rels").empty());
  EXPECT_TRUE(dxReadRels(*z, "notxml").empty());
  EXPECT_TRUE(dxReadRels(*z, "Word/Styles.XML").empty());
}

TEST(ZipChunks, ALargePartComesInPieces) {
  std::string big;
  // The scattered numbers give text with little repetition. About 51,000 rounds are needed, so the
  // product stays near 400 million, within an int.
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  dxZipW w;
  w.deflate("big.txt", big);
  auto bytes = w.bytes();
  ASSERT_TRUE(bytes);
  auto z = dxZip::fromBytes(*bytes);
  ASSERT_TRUE(z) << z.error().text();
  std::string got;
  size_t pieces = 0, largest = 0;
  ASSERT_TRUE(z->readChunks(z->index("big.txt"), [&](std::string_view s) {
    got += s;
    ++pieces;
    largest = std::max(largest, s.size());
    return true;
  }));
  EXPECT_EQ(got, big);
  // With pieces of at most 65,536 bytes, 300,000 bytes need at least five, since four carry just
  // 262,144.
  EXPECT_GE(pieces, 5u);
  EXPECT_LE(largest, size_t(65536));
}

// A package of a few hundred KiB whose one part unpacks past the cap: read stops at 300 MiB and
// names the part in capped(), readIndex stops at what its caller allows.
TEST(ZipCap, APartPastTheCapIsCut) {
  dxZipW w;
  ASSERT_TRUE(w.begin({.name = "bomb", .method = 8}));
  const std::string zeros(size_t(1) << 20, '\0');
  // The division gives 300 pieces of 1 MiB and the 2 more put the part past the cap, which would
  // hold even for a cap that is not a whole number of MiB.
  for (size_t i = 0; i < kMaxZipPart / zeros.size() + 2; ++i) ASSERT_TRUE(w.write(zeros));
  ASSERT_TRUE(w.end());
  auto bytes = w.bytes();
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->size(), size_t(1) << 20);
  auto z = dxZip::fromBytes(std::move(*bytes));
  ASSERT_TRUE(z) << z.error().text();
  auto some = z->readIndex(z->index("bomb"), 1000);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 1000u);
  // A cut at the caller's own limit is not reported as capped; the caller knows what it asked for.
  EXPECT_EQ(z->capped(), "");
  auto part = z->read("bomb");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), kMaxZipPart);
  // The cut is told, so a reader can refuse instead of converting the cut part.
  EXPECT_EQ(z->capped(), "bomb");
}

TEST_F(ZipTest, NotAZip) {
  auto z = dxZip::open(save("x.zip", "not a zip at all, just text"));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "Not a zip archive");
  // Five bytes cannot hold even the 22-byte end record of an empty archive.
  EXPECT_FALSE(dxZip::fromBytes("short"));
  EXPECT_FALSE(dxZip::open(joinPath(dir, "none.zip")));
}

TEST_F(ZipTest, FromBytesRoundTrip) {
  dxZipW w;
  w.deflate("a.xml", "<a>1</a>");
  w.store("b", "2");
  auto z = dxZip::fromBytes(*w.bytes());
  ASSERT_TRUE(z);
  // The reads below go through the moved object, so the open archive has to travel with it.
  dxZip moved = std::move(*z);
  EXPECT_EQ(moved.xml("a.xml")->Text, "1");
  EXPECT_EQ(*moved.read("b"), "2");
  EXPECT_EQ(moved.size(moved.index("b")), 1u);
}

// Part names as packages match them: folders written with "\\" are read with "/", the content-types
// part has its one name in any letter case, and other parts are found without regard to case.
TEST_F(ZipTest, PartNamesAsPackagesMatchThem) {
  dxZipW w;
  w.deflate("[content_types].xml", "<Types/>");
  w.deflate("_rels\\.rels", "<Relationships/>");
  w.deflate("word\\Document.xml", "<document/>");
  w.deflate("Pictures\\a\\b.png", "png");
  auto z = dxZip::fromBytes(*w.bytes());
  ASSERT_TRUE(z);
  // The content-types part gets its fixed spelling, while word/Document.xml keeps its capital D:
  // other names have just their separators changed.
  EXPECT_EQ(z->order(), (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/Document.xml", "Pictures/a/b.png"}));
  EXPECT_EQ(*z->read("[Content_Types].xml"), "<Types/>");
  EXPECT_EQ(*z->read("_rels/.rels"), "<Relationships/>");
  EXPECT_EQ(*z->read("word/document.xml"), "<document/>");
  // read accepts a backslash in the name asked for as well, unlike index below.
  EXPECT_EQ(*z->read("word\\document.xml"), "<document/>");
  EXPECT_EQ(z->index("Pictures/a/b.png"), 3);
  EXPECT_EQ(z->index("Pictures\\a\\b.png"), -1);  // the exact index knows part names only
  EXPECT_EQ(*z->read("pictures/A/B.PNG"), "png");
}

TEST_F(ZipTest, UnixModeOnlyWhereTheEntryRecordsOne) {
  dxZipW w;
  // 010644 has the file type of a named pipe. The writer stores the type bits as given, so a
  // reader can tell such an entry from a regular file.
  ASSERT_TRUE(w.addEntry({.name = "fifo", .method = 0, .mode = 010644}, ""));
  ASSERT_TRUE(w.addEntry({.name = "run.sh", .mode = 0100755}, "#!/bin/sh\n"));
  w.store("plain", "no mode");
  auto z = dxZip::fromBytes(*w.bytes());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->unixMode(z->index("fifo")), 010644u);
  EXPECT_EQ(z->unixMode(z->index("run.sh")), 0100755u);
  // Given a mode, the writer marks the entry as made on Unix and puts the mode in the upper 16
  // attribute bits. Without one it does neither, which gives nullopt here and not a mode of 0.
  EXPECT_EQ(z->unixMode(z->index("plain")), std::nullopt);
  EXPECT_EQ(z->unixMode(-1), std::nullopt);
}

TEST(ZipPaths, RelsAndResolve) {
  EXPECT_EQ(dxRelsPathFor("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(dxRelsPathFor("presentation.xml"), "_rels/presentation.xml.rels");
  EXPECT_EQ(dxRelsPathFor("ppt/slides/slide1.xml"), "ppt/slides/_rels/slide1.xml.rels");
  // A relative target is joined to the base, with ".." removing a folder and "." and empty steps
  // dropped: ppt/slides with ../media/a.png gives ppt/media/a.png. A target starting with a slash
  // ignores the base and loses that one slash, the rest staying as written. Percent escapes are
  // not decoded.
  struct Row {
    std::string base, target, want;
  } rows[] = {
      {"word", "media/image1.png", "word/media/image1.png"},
      {"ppt/slides", "../media/a.png", "ppt/media/a.png"},
      {"word", "/word/media/x.png", "word/media/x.png"},
      {"word", "//x/./y", "/x/./y"},
      {"word", "media/../x.png", "word/x.png"},
      {"", "word/document.xml", "word/document.xml"},
      {"word", "./a//b", "word/a/b"},
      {"word", "a%20b.png", "word/a%20b.png"},
  };
  for (const auto& r : rows) EXPECT_EQ(dxResolve(r.base, r.target), r.want) << r.base << " " << r.target;
}

TEST(ZipPaths, FoldCase) {
  EXPECT_EQ(dxFoldCase("Word/ÜBER.XML"), "word/über.xml");
  // A byte that is not valid UTF-8 passes through unchanged, and folding goes on with the letter
  // after it.
  EXPECT_EQ(dxFoldCase("a\xffZ"), "a\xffz");
}

}  // namespace
}  // namespace mq
