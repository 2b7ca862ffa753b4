/*
 * Writes small archives and folders through newSink and checks what ends up on disk. Entries are
 * built by hand with fileEntry and dirEntry, their data coming from a textReader, and pass through
 * add and close as in real use. Tar and ZIP output is read back by Python, so that the writers are
 * judged by an independent reader; those tests are skipped where python3 is missing. The others
 * cover wrong sizes, names that climb out of the folder, existing links and an unknown kind.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "convert/archive.h"
#include "convert/archive_testutil.h"

namespace mq {
namespace {

using archtest::py;
using archtest::tmpDir;

// Gives its text, whatever the entry claims.
struct textReader : byteReader {
  std::string s;
  size_t at = 0;
  explicit textReader(std::string t) : s(std::move(t)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // At the end of the text n becomes 0, which tells the caller that the data is over.
    n = std::min(n, s.size() - at);
    memcpy(buf, s.data() + at, n);
    at += n;
    return n;
  }
};

// The size is passed apart from the text so that a test can make the two disagree. The entry keeps
// only a pointer to r, so the reader must outlive it.
archEntry fileEntry(std::string name, byteReader& r, int64_t size, unsigned mode = 0644, int64_t sec = 1700000000) {
  archEntry e;
  e.Name = std::move(name);
  e.Mode = mode;
  e.Mod = {sec, 250000000, true};
  e.Size = size;
  e.R = &r;
  return e;
}

// No reader is set, since a folder has no data.
archEntry dirEntry(std::string name, int64_t sec = 1700000000) {
  archEntry e;
  e.Name = std::move(name);
  e.Dir = true;
  e.Mode = 0755;
  e.Mod = {sec, 0, true};
  return e;
}

// Python lists what it reads back: name, kind, mode, time, data, one line an entry.
const char* kListTar = R"(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t.getmembers():
        data = t.extractfile(m).read().decode() if m.isfile() else ''
        print(m.name, m.type.decode(), oct(m.mode), int(m.mtime), data)
)";

// The Unix mode sits in the upper 16 bits of the external attributes. A compression method other
// than 0 or 8 makes the script fail.
const char* kListZip = R"(
import sys, zipfile, datetime
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        kind = {0: 'stored', 8: 'deflated'}[i.compress_type]
        print(i.filename, kind, oct(i.external_attr >> 16), '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, z.read(i).decode())
)";

TEST(Sinks, TarAndTarGzAreReadBackByPython) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  for (const char* kind : {"tar", "tar.gz"}) {
    std::string out = d / (std::string("out.") + kind);
    auto s = newSink(kind, out);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    textReader a("alpha"), b("beta"), c("");
    archEntry dir = dirEntry("d");
    archEntry fa = fileEntry("d/a.txt", a, 5, 0750);
    archEntry fb = fileEntry("d/\xc3\xa9t\xc3\xa9.txt", b, 4, 0);  // no permission bits: 0644
    // At 159 bytes the name is longer than the 100-byte name field of a tar header.
    std::string longName = std::string(150, 'n') + "/long.txt";
    archEntry fc = fileEntry(longName, c, 0, 0600);
    for (archEntry* e : {&dir, &fa, &fb, &fc}) ASSERT_TRUE((*s)->add(*e).has_value()) << e->Name;
    ASSERT_TRUE((*s)->close().has_value());
    // Type 5 is a folder and 0 a regular file. int() drops the quarter second that fileEntry adds
    // to the time.
    EXPECT_EQ(py(kListTar, {out}), "d 5 0o755 1700000000 \n"
                                   "d/a.txt 0 0o750 1700000000 alpha\n"
                                   "d/\xc3\xa9t\xc3\xa9.txt 0 0o644 1700000000 beta\n" +
                                       longName + " 0 0o600 1700000000 \n")
        << kind;
  }
  // tar.gz is a gzip stream.
  EXPECT_EQ(py("import sys, gzip; gzip.open(sys.argv[1]).read(); print('ok')", {d / "out.tar.gz"}), "ok\n");
}

TEST(Sinks, ZipIsReadBackByPython) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  std::string out = d / "out.zip";
  auto s = newSink("zip", out);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  textReader a(std::string(1000, 'a'));
  // Times go in as local DOS times; pick one that reads back the same in any zone.
  struct tm t {};
  // The month counts from 0, so 4 is May. The seconds are even because a DOS time has steps of two
  // seconds, and -1 lets mktime work out daylight saving itself.
  t.tm_year = 2022 - 1900, t.tm_mon = 4, t.tm_mday = 6, t.tm_hour = 7, t.tm_min = 8, t.tm_sec = 10, t.tm_isdst = -1;
  int64_t sec = int64_t(mktime(&t));
  archEntry dir = dirEntry("d", sec);
  archEntry fa = fileEntry("d/a.txt", a, 1000, 0750, sec);
  ASSERT_TRUE((*s)->add(dir).has_value());
  ASSERT_TRUE((*s)->add(fa).has_value());
  ASSERT_TRUE((*s)->close().has_value());
  // The modes carry the file type too: 040000 for the folder, 0100000 for the file.
  EXPECT_EQ(py(kListZip, {out}), "d/ stored 0o40755 2022-05-06 07:08:10 \n"
                                 "d/a.txt deflated 0o100750 2022-05-06 07:08:10 " + std::string(1000, 'a') + "\n");
}

// The header is wrong in both directions. With 3 claimed and 8 given, only three bytes go into the
// tar, yet the message reports 8, because the sink counts everything it reads.
TEST(Sinks, TarSizeMismatch) {
  tmpDir d;
  for (auto [claimed, text, msg] :
       {std::tuple{10, "short", "a.txt: size in the archive header (10) does not match its data (5)"},
        {3, "too long", "a.txt: size in the archive header (3) does not match its data (8)"}}) {
    auto s = newSink("tar", d / "out.tar");
    ASSERT_TRUE(s.has_value());
    textReader r(text);
    archEntry e = fileEntry("a.txt", r, claimed);
    auto st = (*s)->add(e);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), msg);
    (void)(*s)->close();
  }
}

TEST(Sinks, FolderKeepsTimesAndStaysInside) {
  tmpDir d;
  std::string root = d / "out";
  ASSERT_TRUE(mkdirAll(root).has_value());
  auto s = newSink("folder", root);
  ASSERT_TRUE(s.has_value());
  textReader a("alpha");
  archEntry dir = dirEntry("x/y");
  // The mode 0700 differs from the 0644 the sink creates files with, so the check below can tell
  // which was used.
  archEntry fa = fileEntry("x/y/a.txt", a, 5, 0700, 1234567890);
  ASSERT_TRUE((*s)->add(dir).has_value());
  ASSERT_TRUE((*s)->add(fa).has_value());
  struct stat st {};
  ASSERT_EQ(stat((root + "/x/y/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  // The umask also applies to the created file, so this expects one that leaves 0644 intact, such
  // as 022.
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the mode is not applied
  auto got = readFile(root + "/x/y/a.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "alpha");

  // Names the readers would have refused are refused here too.
  for (const char* bad : {"..", "../x", "a/../../x"}) {
    textReader r("evil");
    archEntry e = fileEntry(bad, r, 4);
    // The joined path is cleaned before it is compared: "a/../../x" under out becomes x beside
    // out, which lacks the out/ prefix.
    auto res = (*s)->add(e);
    ASSERT_FALSE(res.has_value()) << bad;
    EXPECT_EQ(res.error().text(), sfmt("unsafe path in archive: %q", bad));
  }
  EXPECT_FALSE(pathExists(d / "x"));
  EXPECT_FALSE(pathExists(d / "evil"));

  // A link already in the folder is not followed out of it.
  ASSERT_TRUE(writeFile(d / "outside.txt", "keep").has_value());
  ASSERT_EQ(symlink((d / "outside.txt").c_str(), (root + "/link").c_str()), 0);
  textReader r("overwrite");
  archEntry e = fileEntry("link", r, 9);
  // The last path component is itself a link, so O_NOFOLLOW makes the open fail before anything is
  // truncated.
  EXPECT_FALSE((*s)->add(e).has_value());
  EXPECT_EQ(*readFile(d / "outside.txt"), "keep");
  EXPECT_TRUE((*s)->close().has_value());
}

TEST(Sinks, UnknownKind) {
  // The kind is refused before the path is used, so no file is made.
  auto s = newSink("rar", "/tmp/never");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "unknown archive kind rar");
}

}  // namespace
}  // namespace mq
