// The font converters end to end, checked by fontTools and against the fonts Debian ships.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/addrcap.h"
#include "base/file.h"
#include "base/proc.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "media/byteorder.h"
#include "media/font.h"
#include "media/font_testutil.h"
#include "media/image_testutil.h"

namespace mq {
namespace {

// One font of each outline kind, TrueType here and CFF below, so that both plain targets are
// covered.
const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kNimbus = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

using fonttest::fontToolsPython;
using fonttest::kBuildFonts;
using fonttest::kOutlines;
using fonttest::runPy;
using imgtest::TempDir;

// Every table of the second font equals the first's byte for byte, but for head's checkSumAdjustment
// and, when asked, flag bit 11 of head that WOFF2 encoders set after transforming glyf.
const char* kSameTables = R"(
import sys
from fontTools.ttLib import TTFont
a = TTFont(sys.argv[1]); b = TTFont(sys.argv[2])
bit11 = len(sys.argv) > 3
ta = sorted(a.reader.keys()); tb = sorted(b.reader.keys())
if ta != tb:
    print("tables differ:", ta, tb); sys.exit(0)
bad = []
for t in ta:
    x = bytearray(a.reader[t]); y = bytearray(b.reader[t])
    if t == 'head':
        x[8:12] = y[8:12] = b'\0\0\0\0'
        if bit11:
            x[16] |= 0x08; y[16] |= 0x08
    if x != y: bad.append(t)
print("ok" if not bad else "differ: " + " ".join(bad))
)";

// Every glyph of the rebuilt font matches the source: contours, points, on-curve flags, components,
// instructions and bounding box; and every horizontal metric.
const char* kSameGlyphs = R"(
import sys
from fontTools.ttLib import TTFont
a = TTFont(sys.argv[1]); b = TTFont(sys.argv[2])
ga = a['glyf']; gb = b['glyf']
bad = []
def prog(g):
    return g.program.getBytecode() if hasattr(g, 'program') else b''
for name in a.getGlyphOrder():
    x = ga[name]; y = gb[name]
    kx = (x.numberOfContours, getattr(x, 'xMin', 0), getattr(x, 'yMin', 0), getattr(x, 'xMax', 0), getattr(x, 'yMax', 0), prog(x))
    ky = (y.numberOfContours, getattr(y, 'xMin', 0), getattr(y, 'yMin', 0), getattr(y, 'xMax', 0), getattr(y, 'yMax', 0), prog(y))
    if x.numberOfContours > 0:
        kx += (list(x.coordinates), list(x.endPtsOfContours), [f & 1 for f in x.flags])
        ky += (list(y.coordinates), list(y.endPtsOfContours), [f & 1 for f in y.flags])
    elif x.isComposite():
        kx += ([(c.glyphName, c.x, c.y, c.flags & ~0x0120, getattr(c, 'transform', None)) for c in x.components],)
        ky += ([(c.glyphName, c.x, c.y, c.flags & ~0x0120, getattr(c, 'transform', None)) for c in y.components],)
    if kx != ky: bad.append(name)
if a['hmtx'].metrics != b['hmtx'].metrics: bad.append('hmtx')
print("ok" if not bad else "differ (%d): %s" % (len(bad), " ".join(bad[:10])))
)";

// Prints nothing of its own, so the test expects empty output. Asking for hmtx as well makes the
// decoder rebuild the side bearings and not only the glyphs.
const char* kTransformedWoff2 = R"(
import sys
from fontTools.ttLib import woff2
woff2.compress(sys.argv[1], sys.argv[2], transform_tables={"glyf", "loca", "hmtx"})
)";

// Names the glyph tables stored in compact form. Without this check a file with untransformed
// tables would pass the test and never reach the rebuild.
const char* kTransformed = R"(
import sys
from fontTools.ttLib import woff2
r = woff2.WOFF2Reader(open(sys.argv[1], 'rb'))
print(" ".join(t for t in ("glyf", "loca") if r.tables[t].transformed))
)";

// The sum of a file's big-endian 32-bit words.
uint32_t wordSum(std::string_view d) { return tableChecksum(d); }

// Needs both the Python tools and the system fonts, and skips when either is absent. Each test
// gets its own fixture object and with it a fresh directory.
class FontPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fontToolsPython().empty()) GTEST_SKIP() << "python3 with fontTools and brotli (python3-fonttools, python3-brotli) is not installed";
    if (!isRegular(kDejaVu) || !isRegular(kNimbus))
      GTEST_SKIP() << "the DejaVu and URW fonts (fonts-dejavu-core, fonts-urw-base35) are not installed";
  }
  TempDir dir;
};

// Packs each font, compares the packed file with the source, then unpacks it and compares again.
// The first comparison goes through fontTools, so an encoder error cannot be hidden by a matching
// error in the decoder.
TEST_F(FontPeers, WebFontsCarryEveryTableAndComeBackWhole) {
  struct Case {
    std::string src, plain;
  } cases[] = {{kDejaVu, "ttf"}, {kNimbus, "otf"}};
  for (const Case& c : cases) {
    for (std::string web : {"woff", "woff2"}) {
      SCOPED_TRACE(c.src + " via " + web);
      std::string packed = dir.file("f." + web), back = dir.file("back." + c.plain);
      ASSERT_TRUE(fontEncode(c.src, packed, web));
      // Without a third argument the script also compares flag bit 11 of head, so the encoder must
      // leave that bit as the source had it.
      EXPECT_EQ(runPy(kSameTables, {c.src, packed}), "ok");
      ASSERT_TRUE(fontDecode(packed, back, web, c.plain));
      EXPECT_EQ(runPy(kSameTables, {c.src, back}), "ok");
      auto bytes = readFile(back);
      ASSERT_TRUE(bytes);
      // Holds because each table, the last one included, is padded to four bytes.
      EXPECT_EQ(bytes->size() % 4, 0u);
      // In an sfnt file, head's checkSumAdjustment is chosen so that the words of the whole file
      // add up to this constant. A wrong adjustment or padding that is not zero would change the
      // sum.
      EXPECT_EQ(wordSum(*bytes), 0xB1B0AFBAu);
    }
  }
}

// Feeds the decoder compact glyph tables written by other encoders, since the encoder here stores
// glyf without the transform and cannot produce such input.
TEST_F(FontPeers, TransformedWoff2FromOtherToolsRebuildsEveryGlyph) {
  std::vector<std::pair<std::string, std::string>> inputs;
  std::string ft = dir.file("fonttools.woff2");
  ASSERT_EQ(runPy(kTransformedWoff2, {kDejaVu, ft}), "");
  inputs.push_back({"fontTools", ft});
  if (std::string wc = findOnPath("woff2_compress"); !wc.empty()) {
    // The tool is given a copy in the temporary directory, because its output, ref.woff2, is then
    // picked up beside the input.
    std::string copy = dir.file("ref.ttf");
    ASSERT_TRUE(writeFile(copy, *readFile(kDejaVu)));
    auto r = runProcess(ProcSpec{.argv = {wc, copy}});
    ASSERT_TRUE(r && r->status == 0);
    inputs.push_back({"woff2_compress", dir.file("ref.woff2")});
  } else {
    // A missing reference tool fails the test but does not stop it, so the fontTools file is still
    // checked below.
    ADD_FAILURE() << "woff2_compress (woff2) is not installed";
  }
  for (auto& [who, file] : inputs) {
    SCOPED_TRACE(who);
    EXPECT_EQ(runPy(kTransformed, {file}), "glyf loca") << "the compact glyph form is not there";
    std::string back = dir.file(who + ".ttf");
    ASSERT_TRUE(fontDecode(file, back, "woff2", "ttf"));
    // Compares decoded glyphs and metrics instead of table bytes: the rebuild writes one flag byte
    // per point and no repeat counts, so glyf may differ from the source in bytes and still draw
    // the same.
    EXPECT_EQ(runPy(kSameGlyphs, {kDejaVu, back}), "ok");
    EXPECT_EQ(wordSum(*readFile(back)), 0xB1B0AFBAu);
  }
}

// fontDecode compares the font's flavour with the target before it writes, so a refusal must leave
// no output file behind.
TEST_F(FontPeers, TheWrongOutlineKindNamesTheRightOneAndWritesNothing) {
  std::string ttfWoff2 = dir.file("t.woff2"), cffWoff = dir.file("c.woff");
  ASSERT_TRUE(fontEncode(kDejaVu, ttfWoff2, "woff2"));
  ASSERT_TRUE(fontEncode(kNimbus, cffWoff, "woff"));
  Status s = fontDecode(ttfWoff2, dir.file("x.otf"), "woff2", "otf");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "this font has TrueType outlines; convert it to ttf, not otf");
  EXPECT_FALSE(pathExists(dir.file("x.otf")));
  s = fontDecode(cffWoff, dir.file("x.ttf"), "woff", "ttf");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "this font has PostScript (CFF) outlines; convert it to otf, not ttf");
  EXPECT_FALSE(pathExists(dir.file("x.ttf")));
}

// Works on fonts that a script builds into the temporary directory, one CFF and one TrueType in
// several containers, so the system fonts are not needed. A failed build is a fatal failure in
// SetUp, which keeps the test body from running.
class FontKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fontToolsPython().empty()) GTEST_SKIP() << "python3 with fontTools and brotli (python3-fonttools, python3-brotli) is not installed";
    ASSERT_EQ(runPy(kBuildFonts, {dir.path}), "");
  }
  TempDir dir;
  std::string outlines(const std::string& file) { return runPy(kOutlines, {file}); }
  static std::string drawing(const std::string& read) { return fonttest::drawing(read); }
};

// A web font becomes the other web font directly: its outlines stay what they are, CFF included,
// and every glyph reads back as drawn; fontTools' compact WOFF2 glyphs come out whole too.
TEST_F(FontKinds, WebFontsRepackKeepingTheirOutlines) {
  // Each outline kind goes both ways between the web containers. The plain font named by kind
  // serves as the reference for the drawing.
  struct Case {
    std::string in, to, kind;
  } cases[] = {
      {"cff.woff", "woff2", "CFF"}, {"cff.woff2", "woff", "CFF"}, {"tt.woff", "woff2", "TrueType"}, {"tt.woff2", "woff", "TrueType"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = dir.file("re-" + c.in + "." + c.to);
    ASSERT_TRUE(fontEncode(dir.file(c.in), out, c.to));
    const std::string plain = dir.file(c.kind == "CFF" ? "cff.otf" : "tt.ttf");
    const std::string got = outlines(out), want = outlines(plain);
    // The prefix ties the outline kind to the new container: the format has to change while the
    // kind stays.
    EXPECT_TRUE(got.starts_with(c.kind + " " + c.to + " [")) << got;
    EXPECT_EQ(drawing(got), drawing(want));
  }
}

// The outlines pick between ttf and otf: the one that cannot hold them is refused in words that
// name them and the targets that fit; every other target is the converters' to judge.
TEST_F(FontKinds, TheOutlinesPickTtfOrOtf) {
  // Registering fills two places, the converter registry and the map of source checks. The second
  // clear drops the converters again, and the checks that checkSource needs remain.
  registry().clearForTest();
  registerFontConverters();
  registry().clearForTest();
  // These two copies carry one kind of outlines under the other kind's extension. The check reads
  // the first bytes of the file, not its name, and so can ask for a rename instead of a
  // conversion.
  ASSERT_TRUE(copyFile(dir.file("cff.otf"), dir.file("cff-named.ttf")));
  ASSERT_TRUE(copyFile(dir.file("tt.ttf"), dir.file("tt-named.otf")));
  // Long enough for the eight bytes the check reads, but with no known signature. No flavour is
  // found, so the check lets the file pass and leaves the refusal to the converter.
  ASSERT_TRUE(writeFile(dir.file("junk.woff"), "not a font at all"));
  const std::string tt = "this font has TrueType outlines; convert it to ", cff = "this font has PostScript (CFF) outlines; convert it to ";
  // A web font with the wrong target is pointed to the plain format that fits, a plain font to
  // woff or woff2. Targets other than ttf and otf pass unexamined, as the zip row shows.
  struct Case {
    std::string file, format, target, error;  // error empty: the target fits
  } cases[] = {
      {"cff.woff", "woff", "otf", ""},
      {"cff.woff", "woff", "ttf", cff + "otf, not ttf"},
      {"cff.woff2", "woff2", "ttf", cff + "otf, not ttf"},
      {"cff.woff", "woff", "woff2", ""},
      {"tt.woff2", "woff2", "ttf", ""},
      {"tt.woff2", "woff2", "otf", tt + "ttf, not otf"},
      {"tt.woff", "woff", "otf", tt + "ttf, not otf"},
      {"tt.ttf", "ttf", "otf", tt + "woff or woff2, not otf"},
      {"cff.otf", "otf", "ttf", cff + "woff or woff2, not ttf"},
      {"tt.ttf", "ttf", "woff2", ""},
      {"cff-named.ttf", "ttf", "otf", "this font has PostScript (CFF) outlines, so it is an otf font already; rename it to .otf"},
      {"tt-named.otf", "otf", "ttf", "this font has TrueType outlines, so it is a ttf font already; rename it to .ttf"},
      {"junk.woff", "woff", "ttf", ""},
      {"cff.otf", "otf", "zip", ""},
  };
  for (const Case& c : cases) {
    Status st = checkSource(dir.file(c.file), c.format, c.target);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.file << " -> " << c.target;
  }
  // The decoders refuse in the same words, and write nothing.
  Status s = fontDecode(dir.file("cff.woff2"), dir.file("x.ttf"), "woff2", "ttf");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), cff + "otf, not ttf");
  EXPECT_FALSE(pathExists(dir.file("x.ttf")));
  ASSERT_TRUE(fontDecode(dir.file("cff.woff2"), dir.file("x.otf"), "woff2", "otf"));
  EXPECT_EQ(drawing(outlines(dir.file("x.otf"))), drawing(outlines(dir.file("cff.otf"))));
  // The checks are global state, so they are emptied to keep them from reaching other tests in the
  // same process.
  sourceChecks().clear();
}

// One input cannot be read and the other has a WOFF2 signature with too little behind it. Both
// calls stop before writeFile, so neither output may exist.
TEST(FontConvert, ReadErrorsAndDamagedInputWriteNothing) {
  TempDir dir;
  Status s = fontEncode(dir.file("missing.ttf"), dir.file("o.woff"), "woff");
  EXPECT_FALSE(s);
  ASSERT_TRUE(writeFile(dir.file("junk.woff2"), "wOF2 but nothing more"));
  s = fontDecode(dir.file("junk.woff2"), dir.file("o.ttf"), "woff2", "ttf");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "not a WOFF2 file");
  EXPECT_FALSE(pathExists(dir.file("o.ttf")));
  EXPECT_FALSE(pathExists(dir.file("o.woff")));
}

// The size limit is the 1 GiB table cap plus 16 MiB for directories and overhead, and it is tested
// on the file size alone. All three files hold the same four bytes, because the signature is never
// reached.
TEST(FontConvert, AFileFarPastTheCapIsRefusedBeforeItIsRead) {
  TempDir dir;
  for (const char* name : {"big.ttf", "big.woff", "big.woff2"}) {
    std::string p = dir.file(name);
    ASSERT_TRUE(writeFile(p, "wOF2"));
    // truncate extends the file to 5 GiB, well past the limit, without using that much disk.
    ASSERT_EQ(truncate(p.c_str(), (int64_t(5) << 30)), 0);  // sparse: nothing is stored
  }
  const std::string cap = "font is too large (its tables add up to more than 1 GiB)";
  Status s = fontEncode(dir.file("big.ttf"), dir.file("o.woff"), "woff");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), cap);
  for (std::string web : {"woff", "woff2"}) {
    s = fontDecode(dir.file("big." + web), dir.file("o.ttf"), web, "ttf");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), cap) << web;
  }
  EXPECT_FALSE(pathExists(dir.file("o.woff")));
  EXPECT_FALSE(pathExists(dir.file("o.ttf")));
}

TEST(FontConvert, HostileFontsAreRefusedUnderAnAddressSpaceLimit) {
  TempDir dir;
  // A WOFF whose 64 tables share one zlib stream, each claiming 256 MiB; a WOFF2 claiming 4 GiB.
  std::string bomb = fonttest::zlibZeros(8);
  std::vector<fonttest::wrec> recs;
  // Every record points at offset 44 + 20 * 64 = 1324, just behind the header and the directory.
  // Each claim of 256 MiB is within the limit for one table, but 64 of them add up to 16 GiB, so
  // only the limit on the total can refuse the font.
  for (int i = 0; i < 64; ++i) recs.push_back({"t" + std::to_string(100 + i), 44 + 20 * 64, uint32_t(bomb.size()), 0x10000000});
  ASSERT_TRUE(writeFile(dir.file("bomb.woff"), fonttest::rawWoff(recs, bomb)));
  std::string w2dir;
  for (int i = 0; i < 16; ++i) {
    // Index 63 lies just past the 63 known tags and announces a tag written out in full, so four
    // tag bytes follow.
    w2dir += char(63) + ("t" + std::to_string(100 + i));
    // Sixteen claims of 256 MiB make 4 GiB, while the compressed stream behind them holds 1 MiB.
    putBase128(w2dir, 0x10000000);
  }
  ASSERT_TRUE(writeFile(dir.file("huge.woff2"), fonttest::rawWoff2(16, w2dir, fonttest::brotli(std::string(1 << 20, 'x')))));
  // The address space limit cannot be confined to part of a process, so the decoding runs in a
  // child and the test process keeps its own memory.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 6 GiB leaves room for normal work but not for the 16 GiB the first font claims, so a decoder
    // that trusted the directory would fail here.
    capAddressSpace(6ull << 30);
    const std::string cap = "font is too large (its tables add up to more than 1 GiB)";
    Status a = fontDecode(dir.file("bomb.woff"), dir.file("a.ttf"), "woff", "ttf");
    Status b = fontDecode(dir.file("huge.woff2"), dir.file("b.ttf"), "woff2", "ttf");
    // _exit leaves without running the test framework's cleanup a second time in the child. Code 0
    // requires both refusals in the exact words of the cap; a crash or another error shows up in
    // the status the parent reads.
    _exit(!a && a.error().text() == cap && !b && b.error().text() == cap ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(pathExists(dir.file("a.ttf")));
  EXPECT_FALSE(pathExists(dir.file("b.ttf")));
}

// The order follows the loops in registerFontConverters: for each web format first the encoder
// into it, then the decoders to ttf and otf.
TEST(FontConvert, SixRecordsInOrder) {
  registry().clearForTest();
  registerFontConverters();
  registry().withRecords([](const std::vector<converter>& r) {
    const std::string w2 = "lossless; glyph tables stored without the WOFF2 transform (valid, a little larger)";
    struct Want {
      std::vector<std::string> from;
      std::string to, label;
    } want[] = {{{"ttf", "otf", "woff2"}, "woff", "lossless"}, {{"woff"}, "ttf", "lossless"},  {{"woff"}, "otf", "lossless"},
                {{"ttf", "otf", "woff"}, "woff2", w2},        {{"woff2"}, "ttf", "lossless"}, {{"woff2"}, "otf", "lossless"}};
    EXPECT_EQ(r.size(), 6u);
    // The size check above does not stop the test, so the loop is bounded by the shorter length to
    // avoid reading past either list.
    for (size_t i = 0; i < std::min<size_t>(r.size(), 6); ++i) {
      EXPECT_EQ(r[i].From, want[i].from) << i;
      EXPECT_EQ(r[i].To, want[i].to) << i;
      EXPECT_EQ(r[i].Label, want[i].label) << i;
      EXPECT_EQ(r[i].Cost, 2) << i;
      // Engine and Multi are not set at registration, so these two lines pin the defaults of the
      // converter type.
      EXPECT_EQ(r[i].Engine, "builtin") << i;
      EXPECT_FALSE(r[i].Multi) << i;
    }
    return 0;
  });
  registry().clearForTest();
}

}  // namespace
}  // namespace mq
