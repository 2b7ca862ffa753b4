/*
 * Checks the reading side of the archive converters: the cleaning of entry names, the limits on
 * entries and bytes, and walkArchive over zip, tar, 7z, rar and single compressed files. Inputs
 * are made on the spot by Python, bsdtar or the byte writers of the test helpers, and a test is
 * skipped when its outside tool is missing. Most walks go through walkAll, which drains every
 * reader into a list of seen, and expectEntries compares that list with a table of want. The rest
 * call walkArchive directly to count how many entries arrive before it stops.
 */
#include "convert/archive.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/proc.h"
#include "convert/archive_testutil.h"

namespace mq {
namespace {

using archtest::py;
using archtest::tmpDir;

// Only a whole component of two dots is refused, so "..x/y.." passes, and names that stand for the
// root clean to an empty string without an error. One letter before a colon counts as a drive,
// which makes "a:b" absolute, while "ab:c" and "1:/x" fail on the colon as a character.
TEST(CleanArchiveName, Table) {
  struct {
    // A std::string rather than a char pointer, because one row holds a zero byte in the middle
    // and needs its length.
    std::string in;
    std::string want;  // the cleaned name, or the whole message
    bool ok;
  } cases[] = {
      {"a/./b//c.txt", "a/b/c.txt", true},
      {"dir/", "dir", true},
      {"a\\b\\c.txt", "a/b/c.txt", true},
      {"./", "", true},
      {".", "", true},
      {"./././/", "", true},
      {"..x/y..", "..x/y..", true},
      {"../x", R"(unsafe path (..) in archive: "../x")", false},
      {"a/b/../../../x", R"(unsafe path (..) in archive: "a/b/../../../x")", false},
      {"a\\..\\x", R"(unsafe path (..) in archive: "a\\..\\x")", false},
      {"/etc/x", R"(unsafe absolute path in archive: "/etc/x")", false},
      {"\\etc\\x", R"(unsafe absolute path in archive: "\\etc\\x")", false},
      {"C:/x", R"(unsafe absolute path in archive: "C:/x")", false},
      {"z:x", R"(unsafe absolute path in archive: "z:x")", false},
      {std::string("a\0b", 3), R"(unsafe name in archive: "a\x00b")", false},
      {"ab:c", R"(unsafe character in archive name: "ab:c")", false},
      {"a:b", R"(unsafe absolute path in archive: "a:b")", false},
      {"1:/x", R"(unsafe character in archive name: "1:/x")", false},
      {"d/a*b", R"(unsafe character in archive name: "d/a*b")", false},
      {"a?b", R"(unsafe character in archive name: "a?b")", false},
      {"a\"b", R"(unsafe character in archive name: "a\"b")", false},
      {"a<b", R"(unsafe character in archive name: "a<b")", false},
      {"a>b", R"(unsafe character in archive name: "a>b")", false},
      {"a|b", R"(unsafe character in archive name: "a|b")", false},
      {"\xc3\xa9t\xc3\xa9/\xe6\x97\xa5.txt", "\xc3\xa9t\xc3\xa9/\xe6\x97\xa5.txt", true},
  };
  for (auto& c : cases) {
    auto r = cleanArchiveName(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// Exactly 200000 entries pass and the next one fails, so the limit itself is still allowed.
TEST(Guard, RealLimits) {
  guard g;
  for (int i = 0; i < 200000; ++i) ASSERT_TRUE(g.entry().has_value());
  auto st = g.entry();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "archive has more than 200000 entries; refusing (possible archive bomb)");

  // The byte count runs over all entries: start just below 20 GiB and read past it.
  struct zeros : byteReader {
    // Never reports an end: every read fills the whole buffer, so only the guard can stop it.
    Result<size_t> read(char* buf, size_t n) override {
      memset(buf, 0, n);
      return n;
    }
  } src;
  guard b;
  // Setting the counter by hand spares the test from reading 20 GiB. Ten more bytes land exactly
  // on the limit and pass; the single byte after them goes over.
  b.bytes = archMaxBytes - 10;
  guardReader r(src, b);
  char buf[10];
  EXPECT_TRUE(r.read(buf, 10).has_value());
  auto over = r.read(buf, 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "archive expands to more than 20 GB; refusing (possible archive bomb)");
}

// What walkAll keeps of an entry, with the data read out in full, so that it can be checked after
// the walk is over.
struct seen {
  std::string name;
  bool dir;
  unsigned mode;
  archTime mod;
  int64_t size;
  std::string data;
};

// Each call has its own guard, so the limits start from zero for every archive. If the walk fails,
// the entries gathered so far are dropped and only the error comes back.
Result<std::vector<seen>> walkAll(const std::string& path, const convCtx* ctx = nullptr) {
  guard g;
  std::vector<seen> out;
  auto st = walkArchive(ctx, path, g, [&](archEntry& e) -> Status {
    seen s{e.Name, e.Dir, e.Mode, e.Mod, e.Size, ""};
    // An entry without a reader, such as a folder, keeps empty data.
    if (e.R) {
      char buf[4096];
      for (;;) {
        auto n = e.R->read(buf, sizeof buf);
        // Handing the read error back as the callback's own status ends the walk with that error.
        if (!n) return fail(n.error());
        if (*n == 0) break;
        s.data.append(buf, *n);
      }
    }
    out.push_back(std::move(s));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

// A table row: what a walk must hand over, in order.
struct want {
  std::string name;
  bool dir;
  unsigned mode;
  int64_t sec;  // 0: not checked
  std::string data;
};

// The lengths are compared first because the loop indexes both lists. A failed ASSERT leaves only
// this function; the calling test goes on.
void expectEntries(const std::vector<seen>& got, const std::vector<want>& w, const std::string& what) {
  ASSERT_EQ(got.size(), w.size()) << what;
  for (size_t i = 0; i < w.size(); ++i) {
    SCOPED_TRACE(what + ": " + w[i].name);
    EXPECT_EQ(got[i].name, w[i].name);
    EXPECT_EQ(got[i].dir, w[i].dir);
    // Prints the mode in octal on failure, as the tables write it.
    EXPECT_EQ(got[i].mode, w[i].mode) << std::oct << got[i].mode;
    if (w[i].sec) {
      EXPECT_TRUE(got[i].mod.set);
      EXPECT_EQ(got[i].mod.sec, w[i].sec);
    }
    // The size the entry declares is held against the expected data, apart from the data itself.
    EXPECT_EQ(got[i].size, int64_t(w[i].data.size()));
    EXPECT_EQ(got[i].data, w[i].data);
  }
}

// MS-DOS times are local times; the reader turns them into seconds with the local zone.
int64_t localSeconds(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0: March 2021 is 121 and 2.
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving applied on that day.
  t.tm_isdst = -1;
  return int64_t(mktime(&t));
}

// Ten entries go in and four come out. The link, the fifo, the two devices, the socket and "./"
// are dropped. The setuid bit of 04755 is gone, the folder's 0700 is reported as 0755, and the
// backslash in a name becomes a slash.
TEST(WalkArchive, Zip) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  std::string zip = d / "in.zip";
  py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    def add(name, data, mode, deflate=True):
        i = zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8))
        i.external_attr = mode << 16
        i.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
        z.writestr(i, data)
    add('bin/run.sh', b'#!/bin/sh\n' * 50, 0o104755)
    add('docs/', b'', 0o040700, False)
    add('docs\\note.txt', b'back slash', 0o100640)
    add('link', b'bin/run.sh', 0o120777, False)
    add('fifo', b'', 0o010644, False)
    add('chr', b'', 0o020644, False)
    add('blk', b'', 0o060644, False)
    add('sock', b'', 0o140644, False)
    add('./', b'', 0o040755, False)
    add('empty', b'', 0o100600)
)", {zip});
  auto got = walkAll(zip);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The script's time has an even number of seconds, so the two-second steps of a DOS time do not
  // change it.
  int64_t t = localSeconds(2021, 3, 4, 5, 6, 8);
  expectEntries(*got,
                {{"bin/run.sh", false, 0755, t, [] {
                    std::string s;
                    for (int i = 0; i < 50; ++i) s += "#!/bin/sh\n";
                    return s;
                  }()},
                 {"docs", true, 0755, t, ""},
                 {"docs/note.txt", false, 0640, t, "back slash"},
                 {"empty", false, 0600, t, ""}},
                "zip");
}

// Bit 0 of the flag word marks an entry as encrypted. That word lies 6 bytes into a local header
// and 8 bytes into a central one, and the script sets the bit in both.
TEST(WalkArchive, EncryptedZipIsRefusedBeforeAnyEntry) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  std::string zip = d / "secret.zip";
  // Python cannot encrypt; mark the entries encrypted in the local and central headers instead.
  py(R"(
import sys, zipfile, struct
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', 'hello')
    z.writestr('b.txt', 'world')
b = bytearray(open(sys.argv[1], 'rb').read())
for sig, off in ((b'PK\x03\x04', 6), (b'PK\x01\x02', 8)):
    i = b.find(sig)
    while i >= 0:
        b[i + off] |= 1
        i = b.find(sig, i + 4)
open(sys.argv[1], 'wb').write(b)
)", {zip});
  int calls = 0;
  guard g;
  auto st = walkArchive(nullptr, zip, g, [&](archEntry&) -> Status {
    ++calls;
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "the zip is password protected");
  // A caller never sees part of a protected archive: the refusal comes before the first callback.
  EXPECT_EQ(calls, 0);
}

// The second argument is tarfile's open mode and picks the compression. The PAX format can hold
// the half second in the time, which a plain tar header cannot. Eight members are written, of
// which the walk should keep four.
const char* kTarScript = R"(
import sys, tarfile, io
mode = sys.argv[2]
with tarfile.open(sys.argv[1], mode, format=tarfile.PAX_FORMAT) as t:
    def add(name, kind, data=b'', perm=0o644, link=''):
        i = tarfile.TarInfo(name)
        i.type, i.mode, i.linkname, i.size = kind, perm, link, len(data)
        i.mtime = 1600000000.5
        t.addfile(i, io.BytesIO(data) if data else None)
    add('top', tarfile.DIRTYPE, perm=0o700)
    add('top/a.txt', tarfile.REGTYPE, b'alpha', 0o4755)
    add('top/sym', tarfile.SYMTYPE, link='a.txt')
    add('top/hard', tarfile.LNKTYPE, link='top/a.txt')
    add('top/fifo', tarfile.FIFOTYPE)
    add('top/dev', tarfile.CHRTYPE)
    add('top/\u00e9t\u00e9.txt', tarfile.REGTYPE, b'summer', 0o600)
    add('top/zero', tarfile.REGTYPE, b'', 0)
)";

TEST(WalkArchive, TarAndTarGzDropLinksAndSpecialFiles) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  // The same content under three names shows that .tgz is read just like .tar.gz.
  for (auto [file, mode] : {std::pair{"in.tar", "w"}, {"in.tar.gz", "w:gz"}, {"in.tgz", "w:gz"}}) {
    std::string p = d / file;
    py(kTarScript, {p, mode});
    auto got = walkAll(p);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // 04755 loses its setuid bit and the folder's 0700 becomes 0755, but a file mode of 0 is
    // passed on as 0. Choosing a usable mode is left to the writing side.
    expectEntries(*got,
                  {{"top", true, 0755, 1600000000, ""},
                   {"top/a.txt", false, 0755, 1600000000, "alpha"},
                   {"top/\xc3\xa9t\xc3\xa9.txt", false, 0600, 1600000000, "summer"},
                   {"top/zero", false, 0, 1600000000, ""}},
                  file);
    // Entry 1 is top/a.txt, whose time ends in .5, so the fraction must survive as nanoseconds.
    EXPECT_EQ((*got)[1].mod.nsec, 500000000) << file;
  }
  // A plain tar under the name of a compressed one is not read as one.
  py(kTarScript, {d / "plain.tar.gz", "w"});
  // The name promises gzip and the content has none, so the walk has to fail instead of falling
  // back to plain tar.
  auto plain = walkAll(d / "plain.tar.gz");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text(), "not a valid .tar.gz file");
}

TEST(WalkArchive, SevenZip) {
  std::string bsdtar = findOnPath("bsdtar");
  if (bsdtar.empty()) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
  tmpDir d;
  std::string src = d / "src";
  ASSERT_TRUE(writeFile(src + "/f/run", "run me").has_value());
  ASSERT_TRUE(writeFile(src + "/f/data.txt", "some data").has_value());
  ASSERT_EQ(chmod((src + "/f/run").c_str(), 0750), 0);
  ASSERT_EQ(symlink("data.txt", (src + "/f/link").c_str()), 0);
  // The times are set after the link is made, because adding a name to the folder changes the
  // folder's own time.
  struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
  for (const char* f : {"/f/run", "/f/data.txt", "/f"}) utimensat(AT_FDCWD, (src + f).c_str(), ts, 0);
  ProcSpec spec;
  // -C makes the stored names relative to src, so they start with f/ and not with the temporary
  // path.
  spec.argv = {bsdtar, "--format", "7zip", "-cf", d / "in.7z", "-C", src, "f/data.txt", "f/link", "f/run", "f"};
  auto r = runProcess(spec);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  auto got = walkAll(d / "in.7z");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // bsdtar orders the entries its own way, and the folder adds its members once more.
  std::map<std::string, seen> byName;
  // emplace keeps the first entry of a name and ignores later ones, which removes the members that
  // were added twice.
  for (auto& s : *got) byName.emplace(s.name, s);
  // Collected in a fixed order to match the table. A name that is missing makes the list too
  // short, and the length check in expectEntries reports it.
  std::vector<seen> picked;
  for (const char* n : {"f", "f/data.txt", "f/run"})
    if (byName.count(n)) picked.push_back(byName.at(n));
  expectEntries(picked,
                {{"f", true, 0755, 1500000000, ""},
                 {"f/data.txt", false, 0644, 1500000000, "some data"},
                 {"f/run", false, 0750, 1500000000, "run me"}},
                "7z");
  // The table looks only at three chosen names; this count also catches any other, such as f/link.
  EXPECT_EQ(byName.size(), 3u);  // no link
}

TEST(WalkArchive, Rar4AndRar5) {
  tmpDir d;
  // Packs 2020-07-09 10:11:12 as a DOS time: years since 1980 (40) in the top bits, then month,
  // day, hour, minute and the seconds halved to 6.
  uint32_t dos = (uint32_t(2020 - 1980) << 25) | (7u << 21) | (9u << 16) | (10u << 11) | (11u << 5) | (12u / 2);
  // The DOS time and the Unix time name different moments on purpose, so that the result shows
  // which of the two was read.
  std::vector<archtest::rarItem> items = {
      {.name = "d", .dir = true, .unixMode = 040700, .dosTime = dos, .unixTime = 1590000000},
      {.name = "d/hello.txt", .data = "hello rar", .unixMode = 0100755, .dosTime = dos, .unixTime = 1590000000},
      {.name = "d/link", .data = "hello.txt", .unixMode = 0120777, .dosTime = dos, .unixTime = 1590000000},
  };
  ASSERT_TRUE(writeFile(d / "four.rar", archtest::rar4(items)).has_value());
  items.pop_back();  // RAR 5 marks links in an extra record, which this writer does not make
  ASSERT_TRUE(writeFile(d / "five.rar", archtest::rar5(items)).has_value());
  // The RAR 4 time is local and has to be converted, while the RAR 5 file is expected to give the
  // Unix seconds unchanged.
  int64_t t4 = localSeconds(2020, 7, 9, 10, 11, 12);
  for (auto [file, t] : {std::pair{"four.rar", t4}, {"five.rar", int64_t(1590000000)}}) {
    auto got = walkAll(d / file);
    ASSERT_TRUE(got.has_value()) << file << ": " << got.error().text();
    // The file was stored with 0755 but is expected as 0644, and the folder's 0700 as 0755: the
    // modes in these archives do not come through.
    expectEntries(*got, {{"d", true, 0755, t, ""}, {"d/hello.txt", false, 0644, t, "hello rar"}}, file);
  }
}

TEST(WalkArchive, SingleCompressedFiles) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  std::string tmp = d / "tmp";
  ASSERT_TRUE(mkdirAll(tmp).has_value());
  py(R"(
import sys, gzip, bz2, lzma
d = sys.argv[1]
open(d + '/notes.txt.gz', 'wb').write(gzip.compress(b'notes ' * 1000))
open(d + '/.gz', 'wb').write(gzip.compress(b'dot'))
open(d + '/data.xz', 'wb').write(lzma.compress(b'x' * 70000))
open(d + '/data.bz2', 'wb').write(bz2.compress(b'bz'))
open(d + '/two.gz', 'wb').write(gzip.compress(b'one,') + gzip.compress(b'two'))
open(d + '/empty.gz', 'wb').write(gzip.compress(b''))
)", {d.path});
  // The context supplies the folder for the scratch copy. It is a separate empty one, so that a
  // leftover is easy to see.
  convCtx ctx;
  ctx.Tmp = tmp;
  struct timespec before {};
  // Taken after the inputs are written and before any walk, as the lower bound for the times
  // checked below.
  clock_gettime(CLOCK_REALTIME, &before);
  struct {
    const char* file;
    const char* name;
    std::string data;
  } cases[] = {
      {"notes.txt.gz", "notes.txt", [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "notes ";
         return s;
       }()},
      {".gz", ".gz.out", "dot"},
      {"data.xz", "data", std::string(70000, 'x')},
      {"data.bz2", "data", "bz"},
      {"two.gz", "two", "one,two"},
      {"empty.gz", "empty", ""},
  };
  // The entry's name is the file's name without its ending. For ".gz" nothing would remain, so
  // ".gz.out" is used. two.gz holds two gzip streams back to back, and both must be read, giving
  // "one,two".
  for (auto& c : cases) {
    auto got = walkAll(d / c.file, &ctx);
    ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error().text();
    // The 0 leaves the time out of the table, because it is not known in advance; the next check
    // gives it a lower bound instead.
    expectEntries(*got, {{c.name, false, 0644, 0, c.data}}, c.file);
    EXPECT_GE((*got)[0].mod.sec, int64_t(before.tv_sec)) << c.file;
    // The walk has returned by now, so its scratch file must be gone.
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the scratch copy of " << c.file << " stays";
  }
  // Each decompressor reads only its own kind.
  ASSERT_TRUE(writeFile(d / "fake.xz", "plain text").has_value());
  auto fake = walkAll(d / "fake.xz", &ctx);
  ASSERT_FALSE(fake.has_value());
  EXPECT_EQ(fake.error().text(), "not a valid .xz file");
  // Only notes.txt.gz was written, not notes.txt. The error still speaks of the kind, so the
  // ending is judged before the missing file matters.
  auto other = walkAll(d / "notes.txt");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "cannot read txt as an archive");
}

// The walk ends at the first refused entry: nothing after it is handed over.
TEST(WalkArchive, HostileNamesStopTheWalk) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('ok.txt', 'fine')
    z.writestr('../evil.txt', 'climb')
    z.writestr('after.txt', 'never')
)", {d / "evil.zip"});
  std::vector<std::string> names;
  guard g;
  auto st = walkArchive(nullptr, d / "evil.zip", g, [&](archEntry& e) -> Status {
    names.push_back(e.Name);
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), R"(unsafe path (..) in archive: "../evil.txt")");
  // The entry ahead of the bad name was already handed over when the walk failed, so a failed walk
  // does not mean that the function was never called.
  EXPECT_EQ(names, std::vector<std::string>{"ok.txt"});
}

// 200,000 entries reach the function; the 200,001st stops the walk (the 18 MB archive is the
// cheapest that shows the real limit).
TEST(WalkArchive, EntryLimitIsTheRealOne) {
  tmpDir d;
  std::string p = d / "many.zip";
  ASSERT_TRUE(writeFile(p, archtest::manyEmptyEntriesZip(200001)).has_value());
  int count = 0;
  guard g;
  auto st = walkArchive(nullptr, p, g, [&](archEntry&) -> Status {
    ++count;
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "archive has more than 200000 entries; refusing (possible archive bomb)");
  // The function is not called for the entry that breaks the limit, so the count stops at the
  // limit itself.
  EXPECT_EQ(count, 200000);
}

// Swaps in small limits for one test and puts the old ones back on leaving the scope. A failed
// ASSERT returns early, so the restoring has to sit in a destructor, or the small limits would
// leak into later tests.
struct limitsFor {
  archLimits old;
  explicit limitsFor(archLimits l) : old(setArchiveLimitsForTest(l)) {}
  ~limitsFor() { setArchiveLimitsForTest(old); }
};

TEST(WalkArchive, ByteLimitsWithSmallLimits) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  py(R"(
import sys, zipfile, gzip
d = sys.argv[1]
with zipfile.ZipFile(d + '/big.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('a', b'a' * 3000)
    z.writestr('b', b'b' * 3000)
open(d + '/bomb.gz', 'wb').write(gzip.compress(b'\0' * 5000))
)", {d.path});
  // Both limits are set, but only the bytes matter here: each archive has at most two entries, far
  // below 100.
  limitsFor small({.bytes = 4096, .entries = 100});

  // The count runs across entries: the second one passes the limit while it is read.
  auto zip = walkAll(d / "big.zip");
  ASSERT_FALSE(zip.has_value());
  // The message gives the limit in whole gigabytes, so 4096 bytes show as 0.
  EXPECT_EQ(zip.error().text(), "archive expands to more than 0 GB; refusing (possible archive bomb)");

  // A single compressed file is measured before anything reaches the function.
  std::string tmp = d / "tmp";
  ASSERT_TRUE(mkdirAll(tmp).has_value());
  convCtx ctx;
  ctx.Tmp = tmp;
  int calls = 0;
  guard g;
  auto st = walkArchive(&ctx, d / "bomb.gz", g, [&](archEntry&) -> Status {
    ++calls;
    return {};
  });
  // The 5000 zero bytes pass the limit while the file is being unpacked, before there is an entry
  // to hand over.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "file expands to more than 0 GB; refusing (possible archive bomb)");
  EXPECT_EQ(calls, 0);
  // The scratch copy must be removed on the failing path too.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(WalkArchive, CancellationBetweenEntries) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for n in 'abc':
        z.writestr(n, n * 10)
)", {d / "three.zip"});
  convCtx ctx;
  ctx.Ctx = newCancel();
  int calls = 0;
  guard g;
  auto st = walkArchive(&ctx, d / "three.zip", g, [&](archEntry& e) -> Status {
    ++calls;
    char buf[64];
    auto n = e.R->read(buf, sizeof buf);  // the entry in hand is finished first
    EXPECT_TRUE(n && *n == 10);
    // The callback cancels but still returns success, so the stop can only come from the walk's
    // own check before the next entry.
    ctx.Ctx->cancel();
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cancelled");
  // Three entries are in the archive; the second and third are never handed over.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace mq
