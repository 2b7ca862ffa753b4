#include "convert/magick.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <tuple>

#include "base/file.h"
#include "base/format.h"
#include "base/proc.h"
#include "base/askonce.h"
#include "base/sandbox.h"
#include "base/str.h"
#include "convert/archive_testutil.h"
#include "convert/testdata/loopback_https.h"
#include "convert/testdata/open_watch.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

using archtest::py;
using archtest::tmpDir;

// What finding ImageMagick keeps in the cache folder goes to a folder of this run, not the user's.
class PrivateCache : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CACHE_HOME")) saved = v;
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
  }
  tmpDir dir;
  std::optional<std::string> saved;
};
[[maybe_unused]] ::testing::Environment* const privateCache = ::testing::AddGlobalTestEnvironment(new PrivateCache);

convOpts opts(std::initializer_list<std::pair<const char*, optValue>> l) {
  convOpts o;
  for (auto& [k, v] : l) o.set(k, v);
  return o;
}
optValue num(double d) { return {.kind = optValue::Number, .number = d}; }
optValue text(const char* s) { return {.kind = optValue::Text, .text = s}; }
optValue boolean(bool b) { return {.kind = optValue::Boolean, .boolean = b}; }

std::string joined(const std::vector<std::string>& v) { return join(v, " "); }

TEST(Magick, CommandLines) {
  struct row {
    const char* source;
    const char* target;
    convOpts o;
    const char* want;
  } rows[] = {
      // The flattened composite of layered sources, unless the target keeps every layer or page.
      {"psd", "png", {}, "PSD:/w/in.psd[0] -auto-orient +repage PNG:/w/out.png"},
      {"psd", "tiff", {}, "PSD:/w/in.psd -auto-orient +repage -compress zip TIFF:/w/out.tiff"},
      {"psd", "pdf", {}, "PSD:/w/in.psd -auto-orient +repage -units PixelsPerInch -density 150 -compress jpeg -quality 90 PDF:/w/out.pdf"},
      {"gif", "avif", {}, "GIF:/w/in.gif[0] -background none -flatten -auto-orient +repage -quality 60 AVIF:/w/out.avif"},
      {"cr2", "png", {}, "CR2:/w/in.cr2 -auto-orient +repage PNG:/w/out.png"},
      {"jpf", "png", {}, "JP2:/w/in.jpf -auto-orient +repage PNG:/w/out.png"},
      {"png", "jxl", {}, "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -quality 90 JXL:/w/out.jxl"},
      // Resizing: the first rule that applies.
      {"png", "jp2", opts({{"maxside", num(1024)}, {"width", num(800)}}), "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -resize 1024x1024> -depth 8 -quality 80 JP2:/w/out.jp2"},
      {"png", "dds", opts({{"width", num(800)}}), "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -resize 800x -define dds:compression=none DDS:/w/out.dds"},
      {"png", "dds", opts({{"height", num(600)}}), "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -resize x600 -define dds:compression=none DDS:/w/out.dds"},
      {"png", "dds", opts({{"width", num(800)}, {"height", num(600)}}), "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -resize 800x600 -define dds:compression=none DDS:/w/out.dds"},
      // Quality: the default for 0, absent or negative; capped at 100.
      {"tga", "jpg", opts({{"quality", num(0)}}), "TGA:/w/in.tga -auto-orient +repage -background white -alpha remove -alpha off -quality 90 JPG:/w/out.jpg"},
      {"heic", "webp", opts({{"quality", num(150)}}), "HEIC:/w/in.heic[0] -auto-orient +repage -quality 100 WEBP:/w/out.webp"},
      {"heic", "webp", opts({{"quality", num(-5)}}), "HEIC:/w/in.heic[0] -auto-orient +repage -quality 85 WEBP:/w/out.webp"},
      {"bmp", "pdf", opts({{"dpi", num(300)}}), "BMP:/w/in.bmp -auto-orient +repage -units PixelsPerInch -density 300 -compress jpeg -quality 90 PDF:/w/out.pdf"},
      {"png", "ico", opts({{"sizes", text("256, 48, 16")}}), "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -background none -define icon:auto-resize=256,48,16 ICO:/w/out.ico"},
      {"png", "ico", {}, "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -background none -define icon:auto-resize=256,128,64,48,32,16 ICO:/w/out.ico"},
      {"png", "pcx", opts({{"autoorient", boolean(false)}, {"strip", boolean(true)}}),
       "PNG:/w/in.png -set colorspace sRGB -background white -alpha remove -alpha off -type TrueColor -strip PCX:/w/out.pcx"},
      // sRGB by either spelling or by the switch; the British key wins when both are given.
      {"exr", "png", opts({{"colourspace", text("SRGB")}}), "EXR:/w/in.exr[0] -auto-orient +repage -colorspace sRGB PNG:/w/out.png"},
      {"exr", "png", opts({{"colorspace", text("sRGB")}}), "EXR:/w/in.exr[0] -auto-orient +repage -colorspace sRGB PNG:/w/out.png"},
      {"exr", "png", opts({{"colourspace", text("cmyk")}, {"colorspace", text("srgb")}}), "EXR:/w/in.exr[0] -auto-orient +repage PNG:/w/out.png"},
      {"exr", "png", opts({{"srgb", boolean(true)}}), "EXR:/w/in.exr[0] -auto-orient +repage -colorspace sRGB PNG:/w/out.png"},
      {"exr", "png", opts({{"autoorient", text("false")}}), "EXR:/w/in.exr[0] -auto-orient +repage PNG:/w/out.png"},
  };
  for (auto& r : rows) {
    std::string in = std::string("/w/in.") + r.source, out = std::string("/w/out.") + r.target;
    EXPECT_EQ(joined(mgkArgs(in, out, r.source, r.target, r.o)), r.want) << r.source << " -> " << r.target;
  }
}

// What the run learned of the picture: PSDs that other readers open, a 1-bit PCX read the way they
// read it, a WebP's EXIF orientation applied as ImageMagick does not.
TEST(Magick, CommandLinesForWhatThePictureIs) {
  struct row {
    const char* source;
    const char* target;
    mgkSource facts;
    const char* want;
  } rows[] = {
      {"png", "psd", {}, "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -depth 8 -type TrueColor PSD:/w/out.psd"},
      {"gif", "psd", {.alpha = true}, "GIF:/w/in.gif[0] -background none -flatten -auto-orient +repage -depth 8 -type TrueColorAlpha PSD:/w/out.psd"},
      {"png", "psd", {.alpha = true, .grey = true},
       "PNG:/w/in.png -set colorspace sRGB -auto-orient +repage -background white -alpha remove -alpha off -depth 8 -type TrueColor PSD:/w/out.psd"},
      {"tiff", "psd", {.grey = true}, "TIFF:/w/in.tiff[0] -auto-orient +repage -depth 8 -type TrueColor PSD:/w/out.psd"},
      {"gif", "tiff", {}, "GIF:/w/in.gif -coalesce -auto-orient +repage -compress zip TIFF:/w/out.tiff"},
      {"pcx", "png", {.negative = true}, "PCX:/w/in.pcx -negate -auto-orient +repage PNG:/w/out.png"},
      {"tiff", "pcx", {.oldJPEG = true},
       "TIFF:/w/in.tiff[0] -set colorspace sRGB -auto-orient +repage -background white -alpha remove -alpha off -type TrueColor PCX:/w/out.pcx"},
      {"webp", "jp2", {.orient = 6}, "WEBP:/w/in.webp[0] -auto-orient -rotate 90 +repage -depth 8 -quality 80 JP2:/w/out.jp2"},
      {"webp", "tga", {.orient = 2}, "WEBP:/w/in.webp[0] -auto-orient -flop +repage TGA:/w/out.tga"},
      // An animated WebP's first frame for one picture, every frame for a PDF.
      {"webp", "pcx", {}, "WEBP:/w/in.webp[0] -auto-orient +repage -background white -alpha remove -alpha off -type TrueColor PCX:/w/out.pcx"},
      {"webp", "pdf", {}, "WEBP:/w/in.webp -auto-orient +repage -units PixelsPerInch -density 150 -compress jpeg -quality 90 PDF:/w/out.pdf"},
  };
  for (auto& r : rows) {
    std::string in = std::string("/w/in.") + r.source, out = std::string("/w/out.") + r.target;
    EXPECT_EQ(joined(mgkArgs(in, out, r.source, r.target, {}, r.facts)), r.want) << r.source << " -> " << r.target;
  }
  // With the orientation turned off, nothing is turned.
  convOpts off;
  off.setBool("autoorient", false);
  EXPECT_EQ(joined(mgkArgs("/w/in.webp", "/w/out.tga", "webp", "tga", off, {.orient = 6})), "WEBP:/w/in.webp[0] TGA:/w/out.tga");
}

TEST(Magick, FriendlyErrors) {
  struct row {
    const char* line;
    const char* want;
  } rows[] = {
      {"convert-im6.q16: no decode delegate for this image format `EMF' @ error/constitute.c/ReadImage/575.",
       "ImageMagick has no decoder for this file type"},
      {"magick: No Encode Delegate for this image format `JXL'", "ImageMagick has no encoder for this output type"},
      {"magick: FailedToExecuteCommand `\"gswin64c.exe\" ...'",
       "this file type needs Ghostscript, which is not installed (install the ghostscript package)"},
      {"delegate library support not built-in (Ghostscript)",
       "this file type needs Ghostscript, which is not installed (install the ghostscript package)"},
      {"convert: improper image header `in.tga'", "convert: improper image header `in.tga'"},
  };
  for (auto& r : rows) EXPECT_EQ(mgkFriendlyError(r.line), r.want);
}

TEST(Magick, ErrorsInTheUsersNames) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/tmp/marrowquill-conv-1/mgk-2/in.psd", "holiday.psd"},
      {"/tmp/marrowquill-conv-1/mgk-2/out.png", "holiday.png"},
      {"/tmp/marrowquill-conv-1/mgk-2/", ""},
      {"/tmp/marrowquill-conv-1/", ""}};
  struct row {
    const char* line;
    const char* want;
  } rows[] = {
      {"convert-im6.q16: improper image header `/tmp/marrowquill-conv-1/mgk-2/in.psd' @ error/psd.c/ReadPSDImage/2175.",
       "improper image header `holiday.psd'"},
      {"magick: unable to open image '/tmp/marrowquill-conv-1/mgk-2/in.psd[0]': No such file @ error/blob.c/OpenBlob/3596.",
       "unable to open image 'holiday.psd[0]': No such file"},
      {"magick: no images defined `PNG:/tmp/marrowquill-conv-1/mgk-2/out.png' @ error/convert.c/ConvertImageCommand/3234.",
       "no images defined `PNG:holiday.png'"},
      {"convert-im6.q16: cache resources exhausted `/tmp/marrowquill-conv-1/magick-XYZ' @ warning/cache.c/x/1.",
       "cache resources exhausted `magick-XYZ'"},
      {"something else entirely", "something else entirely"},
  };
  for (auto& r : rows) EXPECT_EQ(mgkTidyError(r.line, "convert-im6.q16", names), r.want) << r.line;
}

TEST(Magick, RecordsOfTheStep) {
  registry().clearForTest();
  registerMagickConverters();
  EXPECT_EQ(engineChecks().count("magick"), 1u);
  EXPECT_EQ(engineInstallers().count("magick"), 1u);
  std::vector<std::string> exotic(mgkExoticSources().begin(), mgkExoticSources().end());
  EXPECT_EQ(exotic.size(), 27u);
  EXPECT_EQ(mgkLayered().size(), 14u);
  // The exotic sources' five rows, then each one-picture target of the common sources: first those
  // of one picture, then each kind that may hold frames or pages under a note of its own; the PDF
  // keeps every frame.
  using recs = std::vector<std::tuple<std::vector<std::string>, std::string, int, std::string>>;
  recs want = {{exotic, "png", 5, "lossless"},
               {exotic, "jpg", 5, "re-encoded (lossy)"},
               {exotic, "webp", 5, "re-encoded (lossy)"},
               {exotic, "tiff", 5, "lossless"},
               {exotic, "pdf", 5, "image placed in a PDF"}};
  const std::pair<const char*, const char*> targets[] = {
      {"avif", "re-encoded (lossy by default, 8 bits per channel)"},
      {"jxl", "re-encoded (lossy by default)"},
      {"jp2", "re-encoded (lossy by default, 8 bits per channel)"},
      {"dds", "lossless (flattened, no layers, 8 bits per channel)"},
      {"tga", "lossless (flattened, no layers, 8 bits per channel)"},
      {"pcx", "lossless (flattened, no layers, 8 bits per channel)"},
      {"psd", "lossless (flattened, no layers, 8 bits per channel)"},
      {"ico", "icon sizes (resized)"}};
  for (const auto& [to, label] : targets) {
    const std::string l = label;
    want.push_back({{"jpg", "bmp"}, to, 6, l});
    want.push_back({{"png"}, to, 6, l + ", first frame if animated"});
    want.push_back({{"webp"}, to, 6, l + ", first frame if animated"});
    want.push_back({{"tiff"}, to, 6, l + ", first page only"});
    want.push_back({{"gif"}, to, 6, l + ", first frame only"});
  }
  want.push_back({{"png", "jpg", "webp", "tiff", "bmp", "gif"}, "pdf", 6, "image placed in a PDF"});
  registry().withRecords([&](const std::vector<converter>& r) {
    recs got;
    for (const converter& c : r) {
      EXPECT_EQ(c.Engine, "magick");
      got.push_back({c.From, c.To, c.Cost, c.Label});
    }
    EXPECT_EQ(got, want);
    return 0;
  });
  registry().clearForTest();
}

TEST(Magick, ArchiveRootAndNames) {
  auto files = [](std::initializer_list<const char*> names) {
    std::vector<engEntry> v;
    for (const char* n : names) v.push_back({n, true});
    return v;
  };
  EXPECT_EQ(mgkArchiveRoot(files({"IM-7/magick", "IM-7/lib/x.so", "IM-7/deep/er/magick"})), "IM-7");
  EXPECT_EQ(mgkArchiveRoot(files({"a/b/magick", "c/magick", "d/magick"})), "c");  // shallowest, first on ties
  EXPECT_EQ(mgkArchiveRoot(files({"IM-7\\bin\\magick"})), "IM-7/bin");
  EXPECT_EQ(mgkArchiveRoot(files({"magick", "lib/x"})), "");
  EXPECT_EQ(mgkArchiveRoot(files({"IM/magick.exe", "IM/magickx"})), std::nullopt);

  struct row {
    const char* root;
    const char* stored;
    const char* want;  // "" when outside
  } rows[] = {{"IM-7", "IM-7/magick", "magick"}, {"IM-7", "IM-7\\lib\\a.so", "lib/a.so"}, {"IM-7", "IM-7", ""},
              {"IM-7", "IM-7/", ""},               {"IM-7", "IM-8/magick", ""},              {"IM-7", "IM-77/x", ""},
              {"", "x/y", "x/y"}};
  for (auto& r : rows) {
    std::string name;
    bool in = mgkRel(r.root, r.stored, name);
    EXPECT_EQ(in ? name : "", r.want) << r.root << " " << r.stored;
  }
}

// A 7z archive of the given files (name, bytes; a name ending in "/" is a folder).
std::string sevenZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  out.resize(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (auto& [name, bytes] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    bool dir = name.ends_with("/");
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir || name.ends_with("magick") ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(bytes.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    if (!dir) archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

const std::string kFakeMagick = "#!/bin/sh\necho 'Version: ImageMagick 7.1.2-33 Q16-HDRI x86_64'\n";

// A private home and PATH, so that only the test's programs are found.
class MagickFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"PATH", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(k);
      saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("PATH", (d / "path").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
    ASSERT_TRUE(mkdirAll(d / "path"));
    mgkResetCache();
  }
  void TearDown() override {
    for (auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    mgkResetCache();
    mgkSetDownloadForTest({});
    engSetCAFileForTest("");
  }
  void program(const std::string& path, const std::string& body) {
    ASSERT_TRUE(writeFile(path, body));
    ::chmod(path.c_str(), 0755);
  }
  std::string engines() const { return d / "data/Marrowquill/engines/magick"; }
  tmpDir d;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(MagickFakes, OnlyImageMagickIsTaken) {
  EXPECT_EQ(mgkPath(), "");
  convCtx ctx;
  EXPECT_EQ(mgkRun(ctx, d / "a.psd", d / "a.png").error().text(), "ImageMagick is not available");
  // A convert that is some other program is passed over; ImageMagick 6's own name comes before it.
  program(d / "path/convert", "#!/bin/sh\necho 'convert: some other tool'\n");
  EXPECT_FALSE(mgkAvailable());
  program(d / "path/convert-im6.q16", kFakeMagick);
  EXPECT_EQ(mgkPath(), d / "path/convert-im6.q16");
  program(d / "path/magick", kFakeMagick);
  EXPECT_EQ(mgkPath(), d / "path/convert-im6.q16");  // cached while it exists
  mgkResetCache();
  EXPECT_EQ(mgkPath(), d / "path/magick");
  program(engines() + "/magick", kFakeMagick);
  mgkResetCache();
  EXPECT_EQ(mgkPath(), engines() + "/magick");
  ASSERT_TRUE(removeAll(engines()));
  EXPECT_EQ(mgkPath(), d / "path/magick");  // the cached file is gone: searched again
}

TEST_F(MagickFakes, TheVersionCheckIsKeptUntilTheProgramChanges) {
  // Each "-version" is counted in a file beside it.
  auto fake = [&](const std::string& says) {
    return "#!/bin/sh\necho x >> '" + d / "asked" + "'\necho '" + says + "'\n";
  };
  auto asked = [&] { return split(std::string(trimSpace(readFile(d / "asked").value_or(""))), "\n").size(); };
  // A later start: the program's own memory of the answer is gone, the cache folder's is not.
  auto restart = [] {
    mgkResetCache();
    askOnceForgetForTest();
  };
  const std::string prog = d / "path/magick";
  program(prog, fake("Version: ImageMagick 7.1.2-33 Q16-HDRI x86_64"));
  EXPECT_EQ(mgkPath(), prog);
  EXPECT_EQ(asked(), 1u);
  // A later start (the run's own memory gone) takes it without asking.
  restart();
  EXPECT_EQ(mgkPath(), prog);
  EXPECT_EQ(asked(), 1u);
  struct stat st;
  ASSERT_EQ(::stat((d / "cache/Marrowquill").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d / "cache/Marrowquill/answers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto kept = py("import os, sys; d = sys.argv[1]; print([oct(os.stat(os.path.join(d, f)).st_mode & 0o777) for f in os.listdir(d)])",
                 {d / "cache/Marrowquill/answers"});
  EXPECT_EQ(kept, "['0o600']\n");
  // Another build at the same path is asked again: new contents, or the same bytes with a new time.
  program(prog, fake("Version: ImageMagick 7.1.2-34 Q16-HDRI x86_64"));
  restart();
  EXPECT_EQ(mgkPath(), prog);
  EXPECT_EQ(asked(), 2u);
  timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, prog.c_str(), times, 0), 0);
  restart();
  EXPECT_EQ(mgkPath(), prog);
  EXPECT_EQ(asked(), 3u);
  restart();
  EXPECT_EQ(mgkPath(), prog);
  EXPECT_EQ(asked(), 3u);
  // Replaced by something else under the same name: not taken, and not remembered as ImageMagick.
  program(prog, fake("magick: some other tool"));
  restart();
  EXPECT_EQ(mgkPath(), "");
  EXPECT_EQ(mgkPath(), "");
  EXPECT_EQ(asked(), 5u);
  // A cache that cannot be written costs only the question.
  program(prog, fake("Version: ImageMagick 7.1.2-33 Q16-HDRI x86_64"));
  ASSERT_TRUE(removeAll(d / "cache"));
  ASSERT_TRUE(writeFile(d / "cache", "a file where the folder would be"));
  restart();
  EXPECT_EQ(mgkPath(), prog);
  restart();
  EXPECT_EQ(mgkPath(), prog);
  EXPECT_EQ(asked(), 7u);
}

// The user's file reaches ImageMagick read-only under our name, whatever its own name: shown in
// bubblewrap's sandbox, through a link under Landlock, and as a copy where neither keeps it. A fake
// that tries to change its input changes nothing of the user's.
TEST_F(MagickFakes, TheSourceIsShownReadOnly) {
  // The fake prints its input argument, the file's inode, then whether writing it was refused.
  program(d / "path/magick", kFakeMagick.substr(0, kFakeMagick.size() - 1) +
                                 " && [ \"$1\" = -version ] && exit 0\n[ \"$1\" = -list ] && exit 0\n"
                                 "for a; do last=$a; done\n"
                                 "PATH=/usr/bin:/bin; in=${1#PSD:}; in=${in%\\[0\\]}\n"
                                 "{ printf '%s\\n' \"$1\"; stat -L -c %i \"$in\";"
                                 " { echo changed > \"$in\"; } 2>/dev/null && echo written || echo refused; }"
                                 " > \"${last#*:}\"\n");
  ASSERT_TRUE(mkdirAll(d / "tmp"));
  ASSERT_TRUE(mkdirAll(d / "src/sub"));
  ASSERT_TRUE(writeFile(d / "src/real.psd", "8BPS and the rest"));
  ASSERT_EQ(::symlink("real.psd", (d / "src/sub/../near.psd").c_str()), 0);
  ASSERT_EQ(::symlink("../real.psd", (d / "src/sub/far.psd").c_str()), 0);
  auto inode = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? std::to_string(st.st_ino) : std::string("none");
  };
  convCtx ctx;
  ctx.Tmp = d / "tmp";
  struct row {
    std::string name;
    bool own;  // a file of its own, written by its name
  } rows[] = {{"-x.psd", true}, {"a:b.psd", true}, {"PNG:x.psd", true}, {"--help.psd", true}, {"50%d [0] @x.psd", true},
              {"sub/far.psd", false}, {"near.psd", false}};
  struct restore {
    ~restore() { sandboxLimitForTest(std::nullopt); }
  } restoreAfter;
  for (sandboxLevel level : {sandboxLevel::Full, sandboxLevel::Landlock, sandboxLevel::None}) {
    sandboxLimitForTest(level);
    if (sandboxAvailable() != level) continue;
    for (const row& r : rows) {
      const std::string src = d / ("src/" + r.name);
      const std::string body = r.own ? "8BPS " + r.name : "8BPS and the rest";
      ASSERT_TRUE(writeFile(realPath(src).empty() ? src : realPath(src), body));
      const std::string out = d / "out.png";
      auto st = mgkRun(ctx, src, out);
      ASSERT_TRUE(st) << r.name << ": " << st.error().text();
      auto lines = split(std::string(trimSpace(readFile(out).value_or(""))), "\n");
      ASSERT_EQ(lines.size(), 3u) << r.name << ": " << join(lines, "|");
      // Ours alone is named, with its coder: no option, no other coder, no pattern.
      EXPECT_TRUE(lines[0].starts_with("PSD:" + d.path + "/tmp/mgk-") && lines[0].ends_with("/in.psd[0]")) << lines[0];
      // Kept from it: the very file, read-only; else a copy, which is all it changes.
      const bool kept = level != sandboxLevel::None;
      EXPECT_EQ(lines[1] == inode(src), kept) << r.name << " " << static_cast<int>(level);
      EXPECT_EQ(lines[2], kept ? "refused" : "written") << r.name << " " << static_cast<int>(level);
      EXPECT_EQ(readFile(src).value_or(""), body) << r.name;
      ASSERT_TRUE(removeAll(out));
    }
    EXPECT_EQ(py("import os, sys; print(os.listdir(sys.argv[1]))", {d / "tmp"}), "[]\n");
  }
  EXPECT_EQ(inode(d / "src/real.psd"), inode(d / "src/near.psd"));
  EXPECT_FALSE(hasOtherNames(d / "src/real.psd"));
}

TEST_F(MagickFakes, RunsOnOurCopiesAndReportsInItsWords) {
  // The fake writes what it was given into the output named by its last argument (after the coder).
  program(d / "path/magick", kFakeMagick.substr(0, kFakeMagick.size() - 1) +
                                 " && [ \"$1\" = -version ] && exit 0\n[ \"$1\" = -list ] && exit 0\n"
                                 "for a; do last=$a; done\n"
                                 "printf '%s\\n' \"$@\" > \"${last#*:}\"\n"
                                 "echo \"$MAGICK_TEMPORARY_PATH\" >> \"${last#*:}\"\n"
                                 "pwd >> \"${last#*:}\"\n");
  ASSERT_TRUE(writeFile(d / "50%d [0] @x.psd", "8BPS"));
  ASSERT_TRUE(mkdirAll(d / "tmp"));
  convCtx ctx;
  ctx.Tmp = d / "tmp";
  std::vector<double> seen;
  ctx.Progress = [&](double f) { seen.push_back(f); };
  auto st = mgkRun(ctx, d / "50%d [0] @x.psd", d / "out dir/x.png");
  ASSERT_FALSE(st);  // the output folder does not exist: the move fails, nothing is half there
  ASSERT_TRUE(mkdirAll(d / "out dir"));
  st = mgkRun(ctx, d / "50%d [0] @x.psd", d / "out dir/x.png");
  ASSERT_TRUE(st) << st.error().text();
  auto lines = split(std::string(trimSpace(readFile(d / "out dir/x.png").value())), "\n");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("PSD:" + d.path + "/tmp/mgk-") && lines[0].ends_with("/in.psd[0]")) << lines[0];
  EXPECT_EQ(lines[1], "-auto-orient");
  EXPECT_EQ(lines[2], "+repage");
  EXPECT_TRUE(lines[3].starts_with("PNG:" + d.path + "/tmp/mgk-") && lines[3].ends_with("/out.png")) << lines[3];
  EXPECT_EQ(lines[4], d / "tmp");
  EXPECT_EQ(lines[5], d / "path");  // run in the folder that holds the program
  EXPECT_EQ(seen, (std::vector<double>{0.1, 0.1, 1}));
  EXPECT_EQ(py("import os, sys; print(os.listdir(sys.argv[1]))", {d / "tmp"}), "[]\n");  // nothing left behind

  program(d / "path/magick", kFakeMagick.substr(0, kFakeMagick.size() - 1) +
                                 " && [ \"$1\" = -version ] && exit 0\n[ \"$1\" = -list ] && exit 0\n"
                                 "echo 'magick: no decode delegate for this image format EMF @ x.c/1.' >&2\n"
                                 "echo 'magick: second line' >&2\nexit 1\n");
  mgkResetCache();
  // An EMF header as far as its signature.
  std::string emf(44, '\0');
  emf[0] = 1;
  emf.replace(40, 4, " EMF");
  ASSERT_TRUE(writeFile(d / "a.emf", emf));
  EXPECT_EQ(mgkRun(ctx, d / "a.emf", d / "a.png").error().text(), "ImageMagick failed: ImageMagick has no decoder for this file type");
  program(d / "path/magick", kFakeMagick.substr(0, kFakeMagick.size() - 1) + " && [ \"$1\" = -version ] && exit 0\n[ \"$1\" = -list ] && exit 0\nexit 0\n");
  mgkResetCache();
  EXPECT_EQ(mgkRun(ctx, d / "a.emf", d / "a.png").error().text(), "ImageMagick produced no output");
  EXPECT_FALSE(pathExists(d / "a.png"));
  // Its error names the user's file, not our copy.
  program(d / "path/magick", kFakeMagick.substr(0, kFakeMagick.size() - 1) +
                                 " && [ \"$1\" = -version ] && exit 0\n[ \"$1\" = -list ] && exit 0\n"
                                 "echo \"magick: improper image header \\`${1#*:}' @ error/emf.c/ReadEMFImage/1.\" >&2\nexit 1\n");
  mgkResetCache();
  EXPECT_EQ(mgkRun(ctx, d / "a.emf", d / "a.png").error().text(), "ImageMagick failed: improper image header `a.emf[0]'");
  // A file without its kind's signature never reaches ImageMagick.
  for (const char* junk : {"junk.psd", "junk.emf", "junk.heic", "junk.png"}) {
    ASSERT_TRUE(writeFile(d / junk, "<svg xmlns='http://www.w3.org/2000/svg'/>"));
    EXPECT_EQ(mgkRun(ctx, d / junk, d / "junk.avif").error().text(), std::string("not a recognised image: ") + junk);
  }
  EXPECT_FALSE(pathExists(d / "junk.avif"));
}

// A coder this ImageMagick does not list is named before it runs: it would read the name as a file
// name, or write nothing.
TEST_F(MagickFakes, CodersItLacksAreNamed) {
  program(d / "path/magick", kFakeMagick.substr(0, kFakeMagick.size() - 1) +
                                 " && [ \"$1\" = -version ] && exit 0\n"
                                 "if [ \"$1\" = -list ]; then printf '   Format  Module    Mode  Description\\n"
                                 "------\\n      PNG* PNG       rw-   PNG\\n      PSD* PSD       rw+   Photoshop\\n"
                                 "      WMF* WMF       r--   WMF\\n      BMP* BMP       rw-   BMP\\n      GIF* GIF       rw+   GIF\\n"
                                 "      JPG* JPEG      rw-   JPEG\\n      TIFF* TIFF     rw+   TIFF\\n      WEBP* WEBP     rw+   WebP\\n"
                                 "      ICO* ICON      rw+   icon\\n      TGA* TGA       rw-   TGA\\n'; exit 0; fi\n"
                                 "/usr/bin/touch " + d / "ran" + "\nexit 1\n");
  sandboxShowAlsoForTest({d.path});  // where the fake leaves its mark
  struct restore {
    ~restore() { sandboxShowAlsoForTest({}); }
  } restoreAfter;
  ASSERT_TRUE(mkdirAll(d / "tmp"));
  convCtx ctx;
  ctx.Tmp = d / "tmp";
  ASSERT_TRUE(writeFile(d / "p.png", "\x89PNG\r\n\x1A\nrest"));
  ASSERT_TRUE(writeFile(d / "i.jxl", "\xFF\x0A rest"));
  ASSERT_TRUE(writeFile(d / "m.wmf", "\xD7\xCD\xC6\x9A rest"));
  struct row {
    const char *in, *out, *error;
  } rows[] = {
      {"p.png", "p.jxl", "this ImageMagick cannot write .jxl files (it has no JXL coder)"},
      {"i.jxl", "i.png", "this ImageMagick cannot read .jxl files (it has no JXL coder)"},
      {"p.png", "p.pcx", "this ImageMagick cannot write .pcx files (it has no PCX coder)"},
  };
  for (const auto& r : rows) {
    auto st = mgkRun(ctx, d / r.in, d / r.out);
    ASSERT_FALSE(st) << r.out;
    EXPECT_EQ(st.error().text(), r.error);
    EXPECT_FALSE(pathExists(d / "ran")) << r.out;
    EXPECT_FALSE(pathExists(d / r.out));
  }
  // What it lists runs.
  EXPECT_FALSE(mgkRun(ctx, d / "m.wmf", d / "m.png"));
  EXPECT_TRUE(pathExists(d / "ran"));
}

TEST_F(MagickFakes, InstallerAndUnpacking) {
  EXPECT_EQ(mgkEnsure(nullptr, nullptr).error().text(),
            "no ImageMagick download is set up in this build; install the imagemagick package");
  const std::string good = sevenZip({{"ImageMagick-7.1.2/", ""},
                                     {"ImageMagick-7.1.2/magick", kFakeMagick},
                                     {"ImageMagick-7.1.2/lib/libMagick.so", "lib"},
                                     {"ImageMagick-7.1.2/deeper/magick", "#!/bin/sh\nexit 1\n"},
                                     {"readme.txt", "beside the root"}});
  const std::string none = sevenZip({{"IM/convert", kFakeMagick}});
  const std::string climbs = sevenZip({{"magick", kFakeMagick}, {"../evil", "x"}});
  const std::string absolute = sevenZip({{"magick", kFakeMagick}, {"/tmp/evil", "x"}});
  testing::loopbackHttps server(d.path, [&](const std::string& path) {
    testing::httpReply r;
    if (path == "/good.7z") r.body = good;
    else if (path == "/none.7z") r.body = none;
    else if (path == "/climbs.7z") r.body = climbs;
    else if (path == "/absolute.7z") r.body = absolute;
    else r.status = 404;
    return r;
  });
  engSetCAFileForTest(server.caFile());
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const char* s : {".7z", ".7z.part", ".new", ".old"})
      if (pathExists(engines() + s)) found.push_back(s);
    return found;
  };
  auto ensure = [&](const std::string& path, const std::string& digest) {
    mgkSetDownloadForTest({server.url(path), digest, "7.1.2-33"});
    return mgkEnsure(nullptr, nullptr);
  };

  auto st = ensure("/good.7z", std::string(64, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the ImageMagick download does not match the pinned checksum (got " + testing::sha256Hex(good) + ")");
  EXPECT_FALSE(pathExists(engines()));
  EXPECT_TRUE(leftovers().empty());

  st = ensure("/none.7z", testing::sha256Hex(none));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the ImageMagick download did not contain magick");
  EXPECT_TRUE(leftovers().empty());
  for (const auto& [path, bytes, name] : {std::tuple{"/climbs.7z", climbs, "../evil"}, std::tuple{"/absolute.7z", absolute, "/tmp/evil"}}) {
    st = ensure(path, testing::sha256Hex(bytes));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), std::string("unsafe path in archive: ") + name);
    EXPECT_FALSE(pathExists(engines()));
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_FALSE(pathExists("/tmp/evil"));
  EXPECT_FALSE(pathExists(d.path + "/../evil"));

  std::vector<double> seen;
  mgkSetDownloadForTest({server.url("/good.7z"), toUpperAscii(testing::sha256Hex(good)), "7.1.2-33"});
  st = mgkEnsure(nullptr, [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(mgkPath(), engines() + "/magick");
  EXPECT_TRUE(isRegular(engines() + "/lib/libMagick.so"));
  EXPECT_TRUE(isRegular(engines() + "/deeper/magick"));
  EXPECT_FALSE(pathExists(engines() + "/readme.txt"));
  EXPECT_TRUE(leftovers().empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i], seen[i + 1]);
  auto lines = split(readFile(engines() + "/MARROWQUILL-NOTICE.txt").value_or(""), "\r\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("ImageMagick 7.1.2-33 portable is run as a separate program")) << lines[0];
  EXPECT_EQ(lines[1], "Downloaded from " + server.url("/good.7z"));
  EXPECT_EQ(lines[2], "SHA-256: " + testing::sha256Hex(good));
  // Installed: nothing is fetched again.
  int before = server.requests();
  EXPECT_TRUE(ensure("/gone.7z", testing::sha256Hex(good)));
  EXPECT_EQ(server.requests(), before);
}

// The real ImageMagick, with python's PIL reading the results back.
class MagickReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mgkPath().empty()) GTEST_SKIP() << "ImageMagick is not installed";
    if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
    if (py("import importlib.util; print(importlib.util.find_spec('PIL') is not None)") != "True\n")
      GTEST_SKIP() << "python3-pil is missing";
  }
  Status convert(const std::string& in, const std::string& out) { return archtest::runConverter(mgkRun, in, out, d.path); }
  tmpDir d;
};

TEST_F(MagickReal, PicturesBothWays) {
  py("import sys; from PIL import Image; im = Image.new('RGBA', (40, 30), (200, 30, 30, 128)); im.save(sys.argv[1])",
     {d / "photo.png"});
  ASSERT_TRUE(mkdirAll(d / "out"));
  for (const char* to : {"jp2", "pcx", "dds", "psd", "avif", "ico", "tiff", "tga"}) {
    std::string out = d / (std::string("out/photo.") + to);
    auto st = convert(d / "photo.png", out);
    EXPECT_TRUE(st) << to << ": " << st.error().text();
  }
  EXPECT_EQ(py(R"(
import sys, os
from PIL import Image
d = sys.argv[1]
for ext in ['jp2', 'pcx', 'dds', 'psd', 'tiff', 'tga']:
    im = Image.open(os.path.join(d, 'photo.' + ext))
    print(ext, im.format, im.size)
im = Image.open(os.path.join(d, 'photo.ico'))
print('ico', im.format, sorted(im.info['sizes']))
b = open(os.path.join(d, 'photo.avif'), 'rb').read(12)
print('avif', b[4:12] == b'ftypavif')
print(sorted(os.listdir(d)))
)", {d / "out"}),
            "jp2 JPEG2000 (40, 30)\npcx PCX (40, 30)\ndds DDS (40, 30)\npsd PSD (40, 30)\n"
            "tiff TIFF (40, 30)\ntga TGA (40, 30)\n"
            "ico ICO [(16, 16), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)]\navif True\n"
            "['photo.avif', 'photo.dds', 'photo.ico', 'photo.jp2', 'photo.pcx', 'photo.psd', 'photo.tga', 'photo.tiff']\n");
  // The PSD back to PNG under a name full of what ImageMagick would read as patterns.
  ASSERT_TRUE(copyFile(d / "out/photo.psd", d / "50%d [0] @x.psd"));
  auto st = convert(d / "50%d [0] @x.psd", d / "back.png");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(py("import sys; from PIL import Image; im = Image.open(sys.argv[1]); print(im.format, im.size)", {d / "back.png"}),
            "PNG (40, 30)\n");
  // Names that would be an option or a coder on ImageMagick's command line: the picture all the same.
  for (const char* name : {"-x.psd", "a:b.psd", "PNG:x.psd", "-write x.psd"}) {
    ASSERT_TRUE(copyFile(d / "out/photo.psd", d / name));
    st = convert(d / name, d / "named.png");
    ASSERT_TRUE(st) << name << ": " << st.error().text();
    EXPECT_EQ(py("import sys; from PIL import Image; im = Image.open(sys.argv[1]); print(im.format, im.size)", {d / "named.png"}),
              "PNG (40, 30)\n")
        << name;
    ASSERT_TRUE(removeAll(d / "named.png"));
  }
  EXPECT_FALSE(pathExists(d / "x.psd"));
  // A pixel is kept: transparency flattened onto white for JPEG.
  ASSERT_TRUE(convert(d / "out/photo.tga", d / "flat.jpg"));
  EXPECT_EQ(py("import sys; from PIL import Image; r, g, b = Image.open(sys.argv[1]).convert('RGB').getpixel((5, 5)); "
               "print(r > 200, 120 < g < 160, 120 < b < 160)", {d / "flat.jpg"}),
            "True True True\n");
}

// A TIFF in old-style JPEG, as libtiff's own test images hold it (nothing here writes one), to
// each of ImageMagick's one-picture targets: the colours PIL reads, not the YCbCr conversion done
// twice (a green picture). Read from the shared corpora beside the work tree.
TEST_F(MagickReal, OldStyleJpegTiffKeepsItsColours) {
  std::string corpora;
  if (const char* src = std::getenv("MQ_SOURCE_DIR"))
    for (const char* up : {"/../shared/corpora/files", "/../../shared/corpora/files"})
      if (isDir(std::string(src) + up)) corpora = std::string(src) + up;
  const std::string tiff = corpora + "/pictures/tiff/test/images/ojpeg_zackthecat_subsamp22_single_strip.tiff";
  if (corpora.empty() || !isRegular(tiff)) GTEST_SKIP() << "libtiff's test images are not in the shared corpora";
  ASSERT_TRUE(copyFile(tiff, d / "cat.tiff"));
  for (const char* to : {"psd", "pcx", "dds", "png"}) {
    auto st = convert(d / "cat.tiff", d / (std::string("cat.") + to));
    ASSERT_TRUE(st) << to << ": " << st.error().text();
    EXPECT_EQ(py(R"(
import sys
from PIL import Image
a = Image.open(sys.argv[1]).convert('RGB'); b = Image.open(sys.argv[2]).convert('RGB')
print(a.size == b.size and max(max(abs(x - y) for x, y in zip(p, q)) for p, q in zip(a.getdata(), b.getdata())) <= 2)
)", {d / "cat.tiff", d / (std::string("cat.") + to)}),
              "True\n")
        << to;
  }
}

TEST_F(MagickReal, NoFalseConversions) {
  py("import sys; from PIL import Image; Image.new('RGB', (8, 8), (1, 2, 3)).save(sys.argv[1])", {d / "p.png"});
  // Where this ImageMagick has no JPEG XL writer the run fails: no PNG bytes under a .jxl name.
  auto st = convert(d / "p.png", d / "p.jxl");
  if (!st) {
    EXPECT_EQ(st.error().text(), "this ImageMagick cannot write .jxl files (it has no JXL coder)");
    EXPECT_FALSE(pathExists(d / "p.jxl"));
  } else {
    EXPECT_NE(readFile(d / "p.jxl").value_or("").substr(1, 3), "PNG");
  }
  // A picture cut short fails in ImageMagick's words about the user's file, none of our paths in them.
  {
    std::string cut = readFile(d / "p.png").value();
    ASSERT_TRUE(writeFile(d / "cut short.png", cut.substr(0, 40)));
    auto bad = convert(d / "cut short.png", d / "cut.avif");
    ASSERT_FALSE(bad);
    const std::string e = bad.error().text();
    EXPECT_EQ(e, "could not read cut short.png: the file is truncated");
    EXPECT_EQ(e.find("conv-run-"), std::string::npos) << e;
    EXPECT_EQ(e.find("mgk-"), std::string::npos) << e;
    EXPECT_EQ(e.find(" @ "), std::string::npos) << e;
    EXPECT_FALSE(pathExists(d / "cut.avif"));
  }
  // SVG and PostScript in a .tga are read as TGA, and so refused, never drawn.
  ASSERT_TRUE(writeFile(d / "drawing.tga", "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><rect width='8' height='8'/></svg>"));
  ASSERT_TRUE(writeFile(d / "script.tga", "%!PS-Adobe-3.0\nnewpath 0 0 moveto 8 8 lineto stroke showpage\n"));
  for (const char* f : {"drawing", "script"}) {
    st = convert(d / (std::string(f) + ".tga"), d / (std::string(f) + ".png"));
    EXPECT_FALSE(st) << f;
    if (!st) {
      EXPECT_TRUE(st.error().text().starts_with("ImageMagick failed: ")) << st.error().text();
    }
    EXPECT_FALSE(pathExists(d / (std::string(f) + ".png")));
  }
}

// Drawings and scripts that name other files: ImageMagick reads none of them. Its coders are named,
// so a drawing in a picture's clothes is read as that picture and refused; and the policy of our
// runs refuses the coders that follow such names, here tried on ImageMagick directly.
TEST_F(MagickReal, NothingElseIsRead) {
  py("import sys; from PIL import Image; Image.new('RGB', (16, 16), (201, 13, 77)).save(sys.argv[1])", {d / "secret.png"});
  ASSERT_TRUE(writeFile(d / "secret.txt", "SECRETWORD"));
  const std::string png = d / "secret.png", txt = d / "secret.txt";
  const std::string mvg = "push graphic-context\nviewbox 0 0 16 16\nimage over 0,0 16,16 '" + png + "'\npop graphic-context\n";
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='16' "
                          "height='16'><image xlink:href='" + png + "' width='16' height='16'/></svg>";
  const std::string msl = "<image><read filename='" + png + "'/><write filename='" + d / "msl-out.png" + "'/></image>";
  testing::openWatch watch({png, txt});
  ASSERT_TRUE(watch.ok());
  // Through our runs, as every source that carries no signature of its own, and as a camera file.
  for (const char* as : {"tga", "raw", "pcx"}) {
    int n = 0;
    for (const std::string* body : {&mvg, &svg, &msl}) {
      std::string in = d / sfmt("drawing%d.%s", n++, as);
      ASSERT_TRUE(writeFile(in, *body));
      auto st = convert(in, in + ".png");
      EXPECT_FALSE(st) << in;
      EXPECT_FALSE(pathExists(in + ".png")) << in;
    }
  }
  EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  EXPECT_FALSE(pathExists(d / "msl-out.png"));

  // The policy alone, on ImageMagick without our coder names: each is refused where the system's
  // own policy lets MVG draw the other file.
  ASSERT_TRUE(writeFile(d / "conf/policy.xml", std::string(mgkPolicy())));
  ASSERT_TRUE(writeFile(d / "e.mvg", mvg));
  ASSERT_TRUE(writeFile(d / "e.svg", svg));
  ASSERT_TRUE(writeFile(d / "e.msl", msl));
  auto magick = [&](std::vector<std::string> args, bool policy) {
    ProcSpec s;
    s.argv = {mgkPath()};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    if (policy) s.env = {"MAGICK_CONFIGURE_PATH=" + d / "conf"};
    s.timeout = std::chrono::seconds(60);
    auto r = runProcess(s);
    return r && r->status == 0;
  };
  const bool drawsWithout = magick({d / "e.mvg", d / "plain.png"}, false);
  (void)watch.opened();
  EXPECT_FALSE(magick({d / "e.mvg", d / "p1.png"}, true));
  EXPECT_FALSE(magick({d / "e.svg", d / "p2.png"}, true));
  EXPECT_FALSE(magick({"MSL:" + d / "e.msl", "null:"}, true));
  EXPECT_FALSE(magick({"-size", "80x20", "text:@" + txt, d / "p3.png"}, true));
  EXPECT_FALSE(magick({"label:@" + txt, d / "p4.png"}, true));
  EXPECT_FALSE(magick({"caption:@" + txt, d / "p5.png"}, true));
  EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  for (const char* p : {"p1.png", "p2.png", "p3.png", "p4.png", "p5.png", "msl-out.png"}) EXPECT_FALSE(pathExists(d / p)) << p;
  if (!drawsWithout) std::cerr << "(this ImageMagick's own policy already refuses MVG)\n";
}

// The real program through the bridge harness: the targets of a PNG, a PSD under a name full of
// patterns, no PNG under a .jxl name and no drawing read out of a .pcx or a .tga.
TEST(MagickHarness, TargetsAndJobs) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (mgkPath().empty()) GTEST_SKIP() << "ImageMagick is not installed";
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  py("import sys; from PIL import Image; Image.new('RGB', (30, 20), (10, 200, 10)).save(sys.argv[1])", {d / "p.png"});
  // A PSD of ImageMagick's own making, under a name that would be read as patterns.
  convCtx c;
  c.Tmp = d.path;
  ASSERT_TRUE(mgkRun(c, d / "p.png", d / "50%d [0] @x.psd"));
  ASSERT_TRUE(writeFile(d / "drawing.pcx", "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>"));
  ASSERT_TRUE(writeFile(d / "drawing.tga", "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>"));
  const std::string out = d / "out";
  std::string lines = "[\"kxConvTargets\", \"png\"]\n" + kxtest::convStart({d / "50%d [0] @x.psd"}, "png", out) +
                      kxtest::convStart({d / "p.png"}, "jxl", out) + kxtest::convStart({d / "drawing.pcx"}, "png", out) +
                      kxtest::convStart({d / "drawing.tga"}, "png", out);
  std::string err;
  std::string res = h.run(lines, err);
  auto outs = split(res, "\n");
  ASSERT_GE(outs.size(), 1u) << res << err;
  auto targets = jsonDecode(outs[0]);
  ASSERT_TRUE(targets && targets->is_array()) << outs[0];
  std::map<std::string, Json> byTo;
  for (auto& t : *targets) byTo[t["to"].get<std::string>()] = t;
  for (const char* to : {"avif", "jp2", "dds", "pcx", "psd"}) {
    ASSERT_TRUE(byTo.count(to)) << to;
    EXPECT_EQ(byTo[to]["engines"], Json::array({"magick"})) << to;
  }
  // JPEG XL only where this ImageMagick writes it, asked of it directly.
  ProcSpec jxlTrial;
  jxlTrial.argv = {mgkPath(), "-size", "1x1", "xc:white", "JXL:" + d / "pixel.jxl"};
  auto tried = runProcess(jxlTrial);
  EXPECT_EQ(byTo.count("jxl") == 1, tried && tried->status == 0 && fileSize(d / "pixel.jxl").value_or(0) > 0);
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), 4u) << err;
  auto& psd = jobs[1][d / "50%d [0] @x.psd"];
  EXPECT_EQ(psd["ok"], true) << psd.dump();
  EXPECT_EQ(psd["out"], out + "/50%d [0] @x.png");
  EXPECT_EQ(py("import sys; from PIL import Image; im = Image.open(sys.argv[1]); print(im.format, im.size)", {out + "/50%d [0] @x.png"}),
            "PNG (30, 20)\n");
  auto& jxl = jobs[2][d / "p.png"];
  if (jxl["ok"] == true) {
    EXPECT_NE(readFile(out + "/p.jxl").value_or("").substr(1, 3), "PNG");
  } else {
    EXPECT_FALSE(pathExists(out + "/p.jxl"));
  }
  EXPECT_EQ(jobs[3][d / "drawing.pcx"]["ok"], false) << jobs[3][d / "drawing.pcx"].dump();
  // A .tga is read by our own TGA reader, which refuses text in it in so many words.
  auto& tga = jobs[4][d / "drawing.tga"];
  EXPECT_EQ(tga["ok"], false) << tga.dump();
  EXPECT_NE(tga.value("error", std::string()).find("not a TGA file"), std::string::npos) << tga.dump();
  EXPECT_FALSE(pathExists(out + "/drawing.png"));
  EXPECT_EQ(py("import os, sys; print(sorted(os.listdir(sys.argv[1])))", {out}), "['50%d [0] @x.png']\n");
}

}  // namespace
}  // namespace mq
