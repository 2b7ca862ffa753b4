#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "convert/archive.h"
#include "convert/archive_testutil.h"
#include "convcore/file_kinds.h"
#include "convert/register_all.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

using archtest::py;
using archtest::tmpDir;

std::vector<std::string> listOf(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(ArchiveRegistration, SixRecordsInOrderAfterTheAliases) {
  registry().clearForTest();
  registerAllConverters();
  std::vector<std::string> common(commonFileExts().begin(), commonFileExts().end());
  common.insert(common.end(), moreFileExts().begin(), moreFileExts().end());
  std::vector<std::string> gzFrom = common;
  for (const char* k : {"tar", "zip", "7z", "rar"}) gzFrom.push_back(k);
  struct row {
    std::vector<std::string> from;
    const char* to;
    int cost;
    const char* label;
    bool multi;
  } want[] = {
      {listOf({"tar", "tar.gz", "gz", "bz2", "xz", "7z", "rar"}), "zip", 2, "re-packed, contents unchanged", false},
      {listOf({"zip", "tar.gz", "gz", "bz2", "xz", "7z", "rar"}), "tar", 2, "re-packed, contents unchanged", false},
      {listOf({"zip", "tar", "gz", "bz2", "xz", "7z", "rar"}), "tar.gz", 2, "re-packed, contents unchanged", false},
      {listOf({"zip", "tar", "tar.gz", "gz", "bz2", "xz", "7z", "rar"}), "folder", 2, "extracted into a folder", true},
      {common, "zip", 4, "lossless (zipped)", false},
      {gzFrom, "gz", 4, "lossless (gzip)", false},
  };
  registry().withRecords([&](const std::vector<converter>& r) {
    size_t first = r.size();
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i].Label == "re-packed, contents unchanged") {
        first = i;
        break;
      }
    EXPECT_GE(r.size(), first + 6);
    if (r.size() < first + 6) return 0;
    // The step sits after the pictures, and no record of it comes before its aliases apply.
    EXPECT_GT(first, 0u);
    for (size_t i = 0; i < 6; ++i) {
      const converter& c = r[first + i];
      SCOPED_TRACE(want[i].to);
      EXPECT_EQ(c.From, want[i].from);
      EXPECT_EQ(c.To, want[i].to);
      EXPECT_EQ(c.Engine, "builtin");
      EXPECT_EQ(c.Cost, want[i].cost);
      EXPECT_EQ(c.Label, want[i].label);
      EXPECT_TRUE(c.FirstStepOnly);  // the user's own file, never a converted one
      EXPECT_EQ(c.Multi, want[i].multi);
      EXPECT_TRUE(bool(c.Run));
    }
    size_t steps = 0;
    for (const auto& c : r)
      if (c.Label == "re-packed, contents unchanged" || c.Label == "extracted into a folder" ||
          c.Label == "lossless (zipped)" || c.Label == "lossless (gzip)")
        ++steps;
    EXPECT_EQ(steps, 6u);
    return 0;
  });
  registry().clearForTest();
}

void setTime(const std::string& p, int64_t sec) {
  struct timespec ts[2] = {{time_t(sec), 0}, {time_t(sec), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

const char* kLinksTar = R"(
import sys, tarfile, io
with tarfile.open(sys.argv[1], 'w') as t:
    def add(name, kind, data=b'', link=''):
        i = tarfile.TarInfo(name)
        i.type, i.linkname, i.size, i.mtime, i.mode = kind, link, len(data), 1600000000, 0o640
        t.addfile(i, io.BytesIO(data) if data else None)
    add('keep', tarfile.DIRTYPE)
    add('keep/a.txt', tarfile.REGTYPE, b'alpha')
    add('keep/sym', tarfile.SYMTYPE, link='a.txt')
    add('keep/hard', tarfile.LNKTYPE, link='keep/a.txt')
)";

TEST(Repack, ContentsAndTimesKeptLinksDropped) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  std::string tar = d / "links.tar";
  py(kLinksTar, {tar});
  convCtx ctx;
  ASSERT_TRUE(repack(ctx, tar, d / "out.zip", "zip").has_value());
  EXPECT_EQ(py(R"(
import sys, zipfile, time
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        same = i.date_time == time.localtime(1600000000)[:6]
        print(i.filename, oct(i.external_attr >> 16), same, z.read(i).decode())
)", {d / "out.zip"}),
            "keep/ 0o40755 True \nkeep/a.txt 0o100640 True alpha\n");

  ASSERT_TRUE(repack(ctx, tar, d / "out.tar.gz", "tar.gz").has_value());
  EXPECT_EQ(py(R"(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    print([(m.name, m.type.decode(), int(m.mtime)) for m in t.getmembers()])
)", {d / "out.tar.gz"}),
            "[('keep', '5', 1600000000), ('keep/a.txt', '0', 1600000000)]\n");

  std::string dir = d / "out";
  ASSERT_TRUE(mkdirAll(dir).has_value());
  ASSERT_TRUE(repack(ctx, tar, dir, "folder").has_value());
  struct stat st {};
  ASSERT_EQ(stat((dir + "/keep/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_FALSE(pathExists(dir + "/keep/sym"));
  EXPECT_FALSE(pathExists(dir + "/keep/hard"));
}

TEST(Repack, FailedOutputIsRemoved) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + '/evil.zip', 'w') as z:
    z.writestr('fine.txt', 'fine')
    z.writestr('C:/windows/x', 'evil')
with zipfile.ZipFile(sys.argv[1] + '/evil.tar.gz', 'w') as z:  # a ZIP under a tar.gz name
    z.writestr('a', 'b')
)", {d.path});
  convCtx ctx;
  for (const char* kind : {"tar", "tar.gz"}) {
    std::string out = d / (std::string("out.") + kind);
    auto st = repack(ctx, d / "evil.zip", out, kind);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), R"(unsafe absolute path in archive: "C:/windows/x")");
    EXPECT_FALSE(pathExists(out)) << kind;
  }
  auto st = repack(ctx, d / "evil.tar.gz", d / "out.zip", "zip");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "not a valid .tar.gz file");
  EXPECT_FALSE(pathExists(d / "out.zip"));
}

TEST(Repack, PlainFileIntoZip) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  std::string png = d / "photo.png";
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p');
  ASSERT_TRUE(writeFile(png, bytes).has_value());
  setTime(png, 1650000000);
  convCtx ctx;
  ASSERT_TRUE(repack(ctx, png, d / "photo.zip", "zip").has_value());
  EXPECT_EQ(py(R"(
import sys, zipfile, time
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.compress_type == zipfile.ZIP_DEFLATED, i.date_time == time.localtime(1650000000)[:6],
              len(z.read(i)))
)", {d / "photo.zip"}),
            "photo.png True True 5008\n");
}

// The gzip header, as RFC 1952 lays it out, read by python.
const char* kGzipHeader = R"(
import sys, gzip, struct
b = open(sys.argv[1], 'rb').read()
flg, mtime, xfl = b[3], struct.unpack('<I', b[4:8])[0], b[8]
name = b[10:b.index(b'\0', 10)] if flg & 8 else b''
print(name.decode('latin-1'), mtime, xfl, len(gzip.decompress(b)))
)";

TEST(GzipFile, HeaderNameAndTime) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  convCtx ctx;
  std::string png = d / "photo.png";
  ASSERT_TRUE(writeFile(png, std::string(100000, 'x')).has_value());
  setTime(png, 1650000000);
  ASSERT_TRUE(gzipFile(ctx, png, d / "photo.png.gz").has_value());
  EXPECT_EQ(py(kGzipHeader, {d / "photo.png.gz"}), "photo.png 1650000000 2 100000\n");

  // ISO 8859-1 fits the header; anything beyond it does not, and nothing is left behind.
  std::string cafe = d / "caf\xc3\xa9.txt";
  ASSERT_TRUE(writeFile(cafe, "coffee").has_value());
  ASSERT_TRUE(gzipFile(ctx, cafe, d / "cafe.gz").has_value());
  EXPECT_EQ(py(kGzipHeader + std::string("\nprint(name == b'caf\\xe9.txt')"), {d / "cafe.gz"}).substr(0, 9), "caf\xc3\xa9.txt");
  std::string jp = d / "\xe6\x97\xa5\xe6\x9c\xac.txt";
  ASSERT_TRUE(writeFile(jp, "japan").has_value());
  auto st = gzipFile(ctx, jp, d / "jp.gz");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "the name \"\xe6\x97\xa5\xe6\x9c\xac.txt\" cannot go into a gzip header (only ISO 8859-1 characters fit)");
  EXPECT_FALSE(pathExists(d / "jp.gz"));
}

// The real program, driven through the bridge harness: the targets the Convert screen gets and
// whole conversion jobs with their results.
TEST(ArchiveHarness, TargetsAndConversionsThroughTheProgram) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  std::string bsdtar = findOnPath("bsdtar");
  tmpDir d;
  py(kLinksTar, {d / "links.tar"});
  py(R"(
import sys, zipfile, gzip, bz2, lzma, struct
d = sys.argv[1]
open(d + '/notes.txt.gz', 'wb').write(gzip.compress(b'notes'))
open(d + '/data.xz', 'wb').write(lzma.compress(b'xz data'))
open(d + '/table.csv.bz2', 'wb').write(bz2.compress(b'a,b\n'))
with zipfile.ZipFile(d + '/evil.zip', 'w') as z:
    z.writestr('../evil.txt', 'climb')
with zipfile.ZipFile(d + '/secret.zip', 'w') as z:
    z.writestr('a.txt', 'hello')
b = bytearray(open(d + '/secret.zip', 'rb').read())
for sig, off in ((b'PK\x03\x04', 6), (b'PK\x01\x02', 8)):
    b[b.find(sig) + off] |= 1
open(d + '/secret.zip', 'wb').write(b)
)", {d.path});
  ASSERT_TRUE(writeFile(d / "many.zip", archtest::manyEmptyEntriesZip(200001)).has_value());
  std::string png = d / "photo.png";
  ASSERT_TRUE(writeFile(png, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p')).has_value());
  setTime(png, 1650000000);
  bool seven = !bsdtar.empty();
  if (seven) {
    ASSERT_TRUE(writeFile(d / "src/in7/x.txt", "from 7z").has_value());
    ProcSpec spec;
    spec.argv = {bsdtar, "--format", "7zip", "-cf", d / "box.7z", "-C", d / "src", "in7"};
    auto r = runProcess(spec);
    ASSERT_TRUE(r && r->status == 0);
  }
  std::string out = d / "out";
  auto job = [&](std::vector<std::string> files, const char* to) { return kxtest::convStart(files, to, out); };
  std::vector<std::string> toFolder = {d / "links.tar", d / "data.xz", d / "table.csv.bz2"};
  if (seven) toFolder.push_back(d / "box.7z");
  std::string lines = "[\"kxConvTargets\", \"zip\"]\n[\"kxConvTargets\", \"txt\"]\n" +
                      job({d / "links.tar", d / "notes.txt.gz"}, "zip") + job(toFolder, "folder") +
                      job({png}, "gz") + job({d / "evil.zip", d / "secret.zip", d / "many.zip"}, "tar.gz");
  std::string err;
  std::string res = h.run(lines, err);
  auto outs = split(res, "\n");
  ASSERT_GE(outs.size(), 2u) << res << err;

  auto zipTargets = jsonDecode(outs[0]);
  ASSERT_TRUE(zipTargets && zipTargets->is_array()) << outs[0];
  std::map<std::string, Json> byTo;
  for (auto& t : *zipTargets) byTo[t["to"].get<std::string>()] = t;
  for (const char* to : {"tar", "tar.gz", "folder"}) {
    ASSERT_TRUE(byTo.count(to)) << to << " " << outs[0];
    EXPECT_EQ(byTo[to]["steps"].size(), 2u) << to;
    EXPECT_TRUE(byTo[to]["engines"].is_null()) << byTo[to].dump();  // built in: no engine named
  }
  EXPECT_EQ(byTo["tar"]["label"], "re-packed, contents unchanged");
  EXPECT_EQ(byTo["folder"]["label"], "extracted into a folder");
  EXPECT_EQ(byTo["folder"]["multi"], true);
  auto txtTargets = jsonDecode(outs[1]);
  ASSERT_TRUE(txtTargets && txtTargets->is_array());
  std::map<std::string, Json> txtTo;
  for (auto& t : *txtTargets) txtTo[t["to"].get<std::string>()] = t;
  ASSERT_TRUE(txtTo.count("zip") && txtTo.count("gz")) << outs[1];
  EXPECT_EQ(txtTo["zip"]["label"], "lossless (zipped)");
  EXPECT_EQ(txtTo["gz"]["label"], "lossless (gzip)");

  auto jobs = kxtest::jobResults(err);
  auto ok = [&](int job, const std::string& in) {
    auto& rs = jobs[job];
    EXPECT_TRUE(rs.count(in) && rs[in]["ok"] == true) << in << ": " << (rs.count(in) ? rs[in].dump() : err);
    return rs.count(in) ? rs[in].value("out", std::string()) : std::string();
  };
  // Re-packed with contents and times, links dropped.
  EXPECT_EQ(py(R"(
import sys, zipfile, time
with zipfile.ZipFile(sys.argv[1]) as z:
    print([(i.filename, i.date_time == time.localtime(1600000000)[:6]) for i in z.infolist()])
)", {ok(1, d / "links.tar")}),
            "[('keep/', True), ('keep/a.txt', True)]\n");
  EXPECT_EQ(py("import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.namelist(), z.read('notes.txt'))",
               {ok(1, d / "notes.txt.gz")}),
            "['notes.txt'] b'notes'\n");
  // Extracted into folders named after each source.
  EXPECT_EQ(ok(1, d / "links.tar"), out + "/links.zip");
  EXPECT_EQ(ok(2, d / "links.tar"), out + "/links (folder)");
  struct stat st {};
  for (auto& [in, want] : std::vector<std::pair<std::string, std::pair<std::string, std::string>>>{
           {d / "links.tar", {"links (folder)/keep/a.txt", "alpha"}},
           {d / "data.xz", {"data (folder)/data", "xz data"}},
           {d / "table.csv.bz2", {"table.csv (folder)/table.csv", "a,b\n"}}}) {
    auto got = readFile(out + "/" + want.first);
    EXPECT_TRUE(got && *got == want.second) << want.first << " from " << in << ": " << err;
  }
  ASSERT_EQ(stat((out + "/links (folder)/keep/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_FALSE(pathExists(out + "/links (folder)/keep/sym"));
  EXPECT_FALSE(pathExists(out + "/links (folder)/keep/hard"));
  if (seven) {
    auto got = readFile(out + "/box (folder)/in7/x.txt");
    EXPECT_TRUE(got && *got == "from 7z") << err;
  }
  // The gzip header carries the name and the time.
  EXPECT_EQ(py(kGzipHeader, {ok(3, png)}), "photo.png 1650000000 2 3008\n");

  // Refusals, each with its reason and no output left.
  struct refusal {
    std::string in, msg;
  } refusals[] = {
      {d / "evil.zip", R"(unsafe path (..) in archive: "../evil.txt")"},
      {d / "secret.zip", "the zip is password protected"},
      {d / "many.zip", "archive has more than 200000 entries; refusing (possible archive bomb)"},
  };
  auto& rs = jobs[4];
  for (auto& r : refusals) {
    ASSERT_TRUE(rs.count(r.in)) << r.in << err;
    EXPECT_EQ(rs[r.in]["ok"], false);
    EXPECT_EQ(rs[r.in]["error"], r.msg);
  }
  for (const char* gone : {"/evil.tar.gz", "/secret.tar.gz", "/many.tar.gz"})
    EXPECT_FALSE(pathExists(out + gone)) << gone;
}

}  // namespace
}  // namespace mq
