/*
 * Tests the picture editor's functions at three levels: called directly on files in a temporary
 * folder, through the bridge harness as the page would call them, and in a child process with a
 * display for the clipboard. Pictures are made in memory and wrapped as data URLs, and results are
 * read back from disk, from the harness output or with xclip. PIL serves as an independent
 * decoder. Tests that need a tool the machine lacks are skipped.
 */
#include "app/markup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/testchild.h"
#include "app/app.h"
#include "app/bridge.h"
#include "app/documents.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "capture/markup.h"
#include "media/image_codecs.h"
#include "media/image_opts.h"
#include "media/image_testutil.h"
#include "platform/testdisplay.h"
#include "platform/uiloop.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

namespace fs = std::filesystem;

// Keeps the configuration folder under the temporary root, so backups made by a save land there
// and go with it. The cfg folder is only named here, not created.
struct Fixture {
  std::string root = *makeTempDir("mq-markup");
  App app;
  Fixture() { app.cfgDir = root + "/cfg"; }
  ~Fixture() { (void)removeAll(root); }
  std::string at(const std::string& rel) const { return joinPath(root, rel); }
  // Returns the contents of the backups and not their names, so a test can tell which version was
  // kept. No folder yet counts as no backups.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    if (!isDir(app.backupsDir())) return out;
    for (const auto& e : fs::directory_iterator(app.backupsDir())) out.push_back(*readFile(e.path()));
    return out;
  }
  // Another program's write, with a time of its own.
  void writeOther(const std::string& p, const std::string& bytes, int64_t sec) {
    ASSERT_TRUE(writeFile(p, bytes));
    // Access and modification time are both set to a chosen second, so two writes in quick
    // succession still differ in time.
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
};

// A PNG with a transparent left half, as the page's canvas would make it.
std::string pagePNG() {
  // The left half has alpha 0 but keeps blue as its hidden colour. A format without transparency
  // must show white there; blue would mean that alpha was dropped without a background.
  picture p = imgtest::gradient(16, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) p.set(x, y, {0, 0, 255, 0});
  return *encodePNG(p);
}

std::string dataURL(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base64Encode(bytes);
}

// Evaluates a Python expression on the opened picture im and returns what it prints. The doubled
// parentheses turn an expression with commas into one tuple. A failed run gives a text starting
// with "error: ", which then shows up in the failed comparison.
std::string pil(const std::string& file, const std::string& expr) {
  std::string code = "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint((" + expr + "))\n";
  auto r = runProcess({.argv = {"/usr/bin/python3", "-c", code, file}});
  return r && r->status == 0 ? std::string(trimSpace(r->out)) : "error: " + (r ? r->errTail : r.error().text());
}

bool havePIL() { return runProcess({.argv = {"/usr/bin/python3", "-c", "import PIL"}}).value_or(ProcResult{}).status == 0; }

TEST(ImageSave, ConflictBackupAndNewFiles) {
  const std::string png = pagePNG();
  // The first four flags set up the case, the last three say what must come of it.
  struct Case {
    std::string name;
    bool stale, force, newFile, emptyMod;
    bool conflict, written, backedUp;
  } cases[] = {
      {"same mod", false, false, false, false, false, true, true},
      {"stale mod", true, false, false, false, true, false, false},
      {"stale mod, forced", true, true, false, false, false, true, true},
      {"no mod (save as)", false, false, false, true, false, true, true},
      {"new file in new folders", false, false, true, true, false, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The new file's folders do not exist yet, and its upper-case extension must still be taken as
    // PNG.
    std::string p = f.at(c.newFile ? "new/sub/Shot.PNG" : "pics/a.png");
    std::string mod;
    if (!c.newFile) {
      f.writeOther(p, "disk version", 1700000000);
      mod = *kxMod(f.app, p);
      // The second write is stamped 100 seconds later, so the mod read just before no longer fits
      // the file.
      if (c.stale) f.writeOther(p, "their version", 1700000100);
    }
    // With an empty mod there is nothing to compare, so an existing file is replaced without
    // force, but still backed up.
    if (c.emptyMod) mod.clear();
    auto r = kxImageSave(f.app, p, dataURL("image/png", png), mod, c.force);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    if (c.conflict) {
      // The whole answer is compared, so a conflict carries no file member.
      EXPECT_EQ(jsonEncode(*r), R"({"conflict":true})") << c.name;
    } else {
      EXPECT_EQ((*r)["conflict"], false) << c.name;
      EXPECT_EQ((*r)["file"]["path"], p) << c.name;
      // The answer holds the time of the file as just written, which is the one a following save
      // has to present.
      EXPECT_EQ((*r)["file"]["mod"], *kxMod(f.app, p)) << c.name;
      EXPECT_EQ((*r)["file"]["size"], int64_t(png.size())) << c.name;
    }
    // A PNG saved to a PNG path is the page's bytes, unchanged.
    EXPECT_EQ(*readFile(p) == png, c.written) << c.name;
    auto b = f.backups();
    ASSERT_EQ(b.size(), c.backedUp ? 1u : 0u) << c.name;
    if (c.backedUp) {
      // The backup is what lay on disk right before the save: in the forced case the other
      // program's text, not the version the page had opened.
      EXPECT_EQ(b[0], c.stale ? "their version" : "disk version") << c.name;
    }
  }
}

// Each row fails for a different reason and must leave the disk as it was. Force is on, so none of
// the refusals can be a mere conflict.
TEST(ImageSave, RefusalsWriteNothing) {
  Fixture f;
  const std::string url = dataURL("image/png", pagePNG());
  ASSERT_TRUE(writeFile(f.at("keep.png"), "keep"));
  // Opening a pipe for writing can wait for a reader without end, so the file type has to be
  // looked at before the open.
  ASSERT_EQ(mkfifo(f.at("pipe.png").c_str(), 0600), 0);
  // A folder with a picture's extension gets past the format check, so only a look at the disk can
  // refuse it.
  ASSERT_TRUE(mkdirAll(f.at("dir.png")));
  struct Row {
    std::string path, data, error;
  };
  // In the fourth row the '*' stands after "iVBO", which is offset 4 counted from zero, as the
  // message says.
  const std::vector<Row> rows = {
      {f.at("picture.tiff"), url, "a picture can be saved as .png, .jpg, .gif, .bmp or .webp"},
      {"rel.png", url, "not an absolute path: rel.png"},
      {f.at("keep.png"), "data:image/png;base64", "not a data URL"},
      {f.at("keep.png"), "data:image/png;base64,iVBO*w0K", "the picture data is damaged: illegal base64 data at input byte 4"},
      {f.at("keep.png"), dataURL("text/plain", "hello there"), "the picture data is not a picture"},
      {f.at("pipe.png"), url, "that is not a regular file: " + f.at("pipe.png")},
      {f.at("dir.png"), url, "that is a folder: " + f.at("dir.png")},
  };
  for (const auto& r : rows) {
    auto got = kxImageSave(f.app, r.path, r.data, "", true);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error().text(), r.error);
  }
  EXPECT_FALSE(pathExists(f.at("picture.tiff")));
  EXPECT_EQ(*readFile(f.at("keep.png")), "keep");
  EXPECT_TRUE(f.backups().empty());

  // A backups folder that cannot be made stops the save before the file is touched.
  ASSERT_TRUE(writeFile(f.at("cfg"), "a file where the folder should be"));
  // The name cfg was still free for a plain file because none of the refused rows had got as far
  // as making a backup.
  auto blocked = kxImageSave(f.app, f.at("keep.png"), url, "", true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(*readFile(f.at("keep.png")), "keep");
}

TEST(ImageSave, EncodesIntoThePathsFormat) {
  if (!havePIL()) GTEST_SKIP() << "python3 with PIL is not installed (package python3-pil)";
  Fixture f;
  const std::string url = dataURL("image/png", pagePNG());
  // o.JPEG covers the longer extension and upper case together.
  for (std::string name : {"o.jpg", "o.JPEG", "o.gif", "o.bmp", "o.webp"}) {
    auto r = kxImageSave(f.app, f.at(name), url, "", false);
    ASSERT_TRUE(r) << name << ": " << r.error().text();
  }
  // Point (2, 2) lies in the transparent half with blue hidden in it, so a high red value proves a
  // white background. The bound is 250 and not 255 because JPEG is lossy.
  EXPECT_EQ(pil(f.at("o.jpg"), "im.format, im.size, im.convert('RGB').getpixel((2, 2))[0] >= 250"), "('JPEG', (16, 8), True)");
  EXPECT_EQ(pil(f.at("o.JPEG"), "im.format"), "JPEG");
  EXPECT_EQ(pil(f.at("o.gif"), "im.format, getattr(im, 'n_frames', 1)"), "('GIF', 1)");
  EXPECT_EQ(pil(f.at("o.bmp"), "im.format, im.mode, im.getpixel((2, 2))"), "('BMP', 'RGB', (255, 255, 255))");
  // WebP can hold transparency, so here the alpha value, the fourth channel, must still be 0.
  EXPECT_EQ(pil(f.at("o.webp"), "im.format, im.mode, im.getpixel((2, 2))[3]"), "('WEBP', 'RGBA', 0)");
}

TEST(ImageOcr, RefusesOtherFormatsAtOnce) {
  App app;
  auto webp = encodeWEBP(imgtest::gradient(4, 4));
  ASSERT_TRUE(webp);
  auto r = kxOcrImage(app, dataURL("image/webp", *webp), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the picture must be PNG or JPEG");
  // The refusal comes before taskBegin, so no work is left counted.
  EXPECT_EQ(tasksRunning(), 0);
  // A data URL with nothing after the comma is accepted as such and yields no bytes; the format
  // check is what turns it down.
  EXPECT_EQ(kxOcrImage(app, "data:,", 4).error().text(), "the picture must be PNG or JPEG");
}

TEST(Annotate, BindsTheFiveInOrderLast) {
  Binder b;
  bindAll(b);
  auto names = b.names();
  ASSERT_GE(names.size(), 5u);
  // Compares the tail of the list only, so functions bound before these five may change freely.
  EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
            (std::vector<std::string>{"kxImageRead", "kxImageSave", "kxImageSaveAsDialog", "kxClipboardImage", "kxOcrImage"}));
}

// The real program through the bridge harness.
TEST(AnnotateKxcall, ReadSaveAndConflict) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  const std::string png = pagePNG();
  const std::string dir = h.home + "/pics";
  ASSERT_TRUE(writeFile(dir + "/shot.jpeg", png));
  ASSERT_TRUE(writeFile(dir + "/scan.tif", "II*\0 not read"));
  ASSERT_TRUE(writeFile(dir + "/kept.png", png));
  std::string err;
  // Four calls, but the second one fails and writes to err. The output lines are therefore 0 for
  // the read, 1 for the conflict and 2 for the saved JPEG.
  std::string out = h.run("[\"kxImageRead\", " + kxtest::quote(dir + "/shot.jpeg") + "]\n" +
                              "[\"kxImageRead\", " + kxtest::quote(dir + "/scan.tif") + "]\n" +
                              "[\"kxImageSave\", " + kxtest::quote(dir + "/kept.png") + ", " +
                              kxtest::quote(dataURL("image/png", *encodePNG(imgtest::gradient(3, 3)))) +
                              ", \"2001-01-01T00:00:00Z\", false]\n" + "[\"kxImageSave\", " +
                              kxtest::quote(dir + "/flat.jpg") + ", " + kxtest::quote(dataURL("image/png", png)) +
                              ", \"\", false]\n",
                          err);
  auto lines = split(out, "\n");
  ASSERT_GE(lines.size(), 3u) << out << err;
  auto read = jsonDecode(lines[0]);
  ASSERT_TRUE(read) << lines[0];
  // The file is called .jpeg but holds a PNG, and the content wins.
  EXPECT_EQ((*read)["mime"], "image/png");
  EXPECT_EQ((*read)["data"], base64Encode(png));
  EXPECT_NE(err.find("markup works on PNG, JPEG, GIF, BMP and WebP pictures"), std::string::npos) << err;
  EXPECT_EQ(lines[1], R"({"conflict":true})");
  // The mod sent is not the time of the file just written, so the save was refused and the old
  // bytes must still be there.
  EXPECT_EQ(*readFile(dir + "/kept.png"), png);
  auto saved = jsonDecode(lines[2]);
  ASSERT_TRUE(saved) << lines[2];
  EXPECT_EQ((*saved)["file"]["path"], dir + "/flat.jpg");
  if (havePIL()) {
    // Blue alone would also be high if the hidden colour came through; red being high as well
    // means white.
    EXPECT_EQ(pil(dir + "/flat.jpg", "im.format, im.convert('RGB').getpixel((1, 1))[2] >= 250, im.convert('RGB').getpixel((1, 1))[0] >= 250"),
              "('JPEG', True, True)");
  }
}

// The dialog's answers come from a script: a name without a picture extension gets ".png", and an
// existing final name is asked about (the question's answer is the script's next line).
TEST(AnnotateKxcall, SaveAsDialogNamesAndAsks) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  const std::string d = h.home + "/d";
  ASSERT_TRUE(writeFile(d + "/old.png", "x"));
  // The script runs: notes is new and becomes notes.png; old exists, the answer is false, the
  // dialog opens again and null cancels it; old again, answered true; pic.JPG keeps its name;
  // a.txt becomes a.txt.png; a last null cancels. That makes six calls, two of them with an empty
  // answer.
  ASSERT_TRUE(writeFile(h.home + "/script", kxtest::quote(d + "/notes") + "\n" + kxtest::quote(d + "/old") +
                                                "\nfalse\nnull\n" + kxtest::quote(d + "/old") + "\ntrue\n" +
                                                kxtest::quote(d + "/pic.JPG") + "\n" + kxtest::quote(d + "/a.txt") +
                                                "\nnull\n"));
  std::string call = "[\"kxImageSaveAsDialog\", " + kxtest::quote(d + "/shot.jpg") + "]\n";
  std::string err;
  std::string out = h.run(call + call + call + call + call + call, err, {"MARROWQUILL_DIALOG_SCRIPT=" + h.home + "/script"});
  EXPECT_EQ(out, kxtest::quote(d + "/notes.png") + "\n\"\"\n" + kxtest::quote(d + "/old.png") + "\n" +
                     kxtest::quote(d + "/pic.JPG") + "\n" + kxtest::quote(d + "/a.txt.png") + "\n\"\"\n")
      << err;
}

TEST(AnnotateKxcall, RecognitionAnswersThroughTheHookAndLeavesNoFile) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  // A temporary folder for this run alone, so that a picture left behind by the recognition can be
  // found at the end.
  const std::string tmp = h.home + "/tmp";
  ASSERT_TRUE(mkdirAll(tmp));
  // A blank picture is enough, as only the form of the answer is checked and not any recognised
  // text.
  std::string url = dataURL("image/png", *encodePNG(imgtest::solid(64, 32, {255, 255, 255, 255})));
  std::string err;
  std::string out = h.run("[\"kxOcrImage\", " + kxtest::quote(url) + ", 7]\n", err, {"TMPDIR=" + tmp});
  // The direct answer says only that the work began; the result is looked for in err, where the
  // harness prints hook calls.
  EXPECT_EQ(out, "true\n") << err;
  size_t at = err.find("hook: window.kx && window.kx.annotateOcrDone && window.kx.annotateOcrDone(7, {");
  ASSERT_NE(at, std::string::npos) << err;
  // Cuts away the call up to and including "7, ", which leaves the JSON result and the closing
  // parenthesis that is dropped below.
  std::string js = err.substr(at + std::string("hook: window.kx && window.kx.annotateOcrDone && window.kx.annotateOcrDone(7, ").size());
  js = js.substr(0, js.find('\n'));
  ASSERT_TRUE(js.ends_with(")"));
  js.pop_back();
  auto res = jsonDecode(js);
  ASSERT_TRUE(res && res->is_object()) << js;
  EXPECT_TRUE(res->contains("lines")) << js;
  EXPECT_TRUE(fs::is_empty(tmp));
}

// The clipboard on a display of its own, in a child of this binary, read back with xclip.
const char kChildEnv[] = "MQ_MARKUP_CLIPBOARD_CHILD";

TEST(AnnotateClipboard, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  if (findOnPath("xclip").empty()) GTEST_SKIP() << "xclip is not installed (package xclip)";
  // Runs the AnnotateClipboardX tests in a child on a display of its own, so the user's clipboard
  // is not touched. The variable tells the child what it is.
  testing::runOnOwnDisplay("640x480x24", false, "AnnotateClipboardX.*", kChildEnv);
}

// Sets up the UI before each test, since the clipboard calls need it; meant for the child process.
class AnnotateClipboardX : public ::testing::Test {
 protected:
  void SetUp() override {
    uiInit();
  }
  std::optional<std::string> xclipOut(const std::string& target) { return testing::xclipOut(target); }
};

MQ_CHILD_TEST_F(AnnotateClipboardX, BothFormsReadBackByAnotherProgram, kChildEnv) {
  imgtest::TempDir dir;
  App app;
  picture p = imgtest::gradient(24, 10);
  // Starting from a JPEG means that the PNG form cannot be the input passed through: it has to be
  // encoded anew.
  auto jpg = encodeJPEG(p, 90);
  ASSERT_TRUE(jpg);
  auto ok = kxClipboardImage(app, dataURL("image/jpeg", *jpg));
  ASSERT_TRUE(ok) << ok.error().text();
  auto png = xclipOut("image/png");
  auto bmp = xclipOut("image/bmp");
  ASSERT_TRUE(png && bmp);
  // The three files share a base name because the comparison below finds the JPEG by swapping the
  // last three letters of the path.
  ASSERT_TRUE(writeFile(dir.file("c.png"), *png));
  ASSERT_TRUE(writeFile(dir.file("c.bmp"), *bmp));
  ASSERT_TRUE(writeFile(dir.file("c.jpg"), *jpg));
  // A PNG made from the JPEG's pixels, and the 24-bit bitmap of them.
  EXPECT_EQ(sniffImage(*png, ""), "png");
  EXPECT_EQ(bmp->substr(0, 2), "BM");
  // Bytes 28 and 29 of a bitmap hold the bits per pixel, low byte first: 0x18 is 24.
  EXPECT_EQ(bmp->substr(28, 2), std::string("\x18\0", 2));
  if (havePIL()) {
    std::string same =
        "im.format, im.size, max(abs(a - b) for x, y in zip(im.convert('RGB').getdata(), "
        "Image.open(sys.argv[1][:-3] + 'jpg').convert('RGB').getdata()) for a, b in zip(x, y)) <= 2";
    // Each colour value may differ by 2, which leaves room for JPEG decoders that round
    // differently.
    EXPECT_EQ(pil(dir.file("c.png"), same), "('PNG', (24, 10), True)");
    EXPECT_EQ(pil(dir.file("c.bmp"), same), "('BMP', (24, 10), True)");
  }
  // Bytes that are no picture are refused and the clipboard keeps what it had.
  auto bad = kxClipboardImage(app, dataURL("image/png", "not a picture"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("could not read the picture: ")) << bad.error().text();
  // The same bytes as before the bad call: the data was refused before the clipboard was set.
  EXPECT_EQ(xclipOut("image/png"), png);
}

}  // namespace
}  // namespace mq
