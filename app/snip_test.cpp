// The snip session through the bridge harness and in this process, on an X display of its own.
#include "app/snip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/testchild.h"
#include "app/app.h"
#include "app/bridge.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "capture/snipsave.h"
#include "media/image_codecs.h"
#include "media/image_testutil.h"
#include "platform/uiloop.h"
#include "platform/testdisplay.h"
#include "platform/xwin.h"
#include "tools/kxcall/harness.h"

// Xlib last: it defines Status as a macro.
#include <X11/Xlib.h>

namespace mq {
namespace {

// Set in the re-run of this binary on its own display. The outer tests skip when they see it, so a
// child never starts another child.
constexpr const char* kChildEnv = "MQ_SNIP_CHILD";
// One line of harness input: a JSON array of the function's name and its argument. It ends in a
// newline, so kBegin + kBegin is two calls in one harness process.
const std::string kBegin =
    R"(["kxSnipBegin", {"mode":"rect","delayMs":0,"hideApp":false,"cursor":false,"purpose":"shot"}])"
    "\n";

// The JSON argument of the last call of that hook in the harness's report.
std::optional<Json> hookArg(const std::string& err, const std::string& hook) {
  // Overwritten at each match, so the last call wins; a line whose argument does not decode leaves
  // the earlier value in place.
  std::optional<Json> out;
  std::string mark = "window.kx." + hook + "(";
  for (auto& line : split(err, "\n")) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    std::string js = line.substr(at + mark.size());
    // Drops the call's own closing parenthesis, which is not JSON: window.kx.snipFailed("a")
    // leaves "a" with its quotes. Just one goes, so a parenthesis inside the argument survives.
    if (js.ends_with(")")) js.pop_back();
    if (auto v = jsonDecode(js)) out = *v;
  }
  return out;
}

unsigned modeOf(const std::string& p) {
  // The mask keeps the set-id and sticky bits beside the permissions, so a stray one fails a
  // comparison with 0700 too. A path that cannot be read gives 0.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // With -A, dot files are listed but "." and ".." are not, so a hidden temporary left behind
  // counts as an entry. A missing folder makes ls fail and gives the same empty list as an empty
  // one.
  auto r = runProcess({.argv = {"ls", "-A", dir}});
  if (r && r->status == 0)
    for (auto& l : split(r->out, "\n"))
      if (!l.empty()) out.push_back(l);
  return out;
}

TEST(SnipKx, WithoutADisplayThePageHearsWhy) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  std::string err;
  std::string out = h.run(kBegin, err, {"DISPLAY="});
  // The call itself still succeeds: the capture runs after the reply, so its failure reaches the
  // page through the snipFailed hook and not as a rejected call.
  EXPECT_EQ(trimSpace(out), R"({"started":true})");
  auto msg = hookArg(err, "snipFailed");
  ASSERT_TRUE(msg) << err;
  EXPECT_EQ(*msg, Json("could not reach the screen"));
  EXPECT_FALSE(hookArg(err, "snipReady"));
  EXPECT_TRUE(entries(h.home + "/data/Marrowquill/snip").empty());
}

TEST(SnipDesktop, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  if (!getenv("MQ_BIN_DIR")) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  // The screen size is part of the tests' data: the SnipX tests expect a desktop of exactly 320 ×
  // 240 at depth 24.
  testing::runOnOwnDisplay("320x240x24", false, "SnipX.*", kChildEnv);
}

class SnipX : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(d_);
  }
  void TearDown() override {
    // Runs even when SetUp failed, hence the check. Closing the connection also destroys the
    // windows made through it, so the next test starts with a bare root.
    if (d_) XCloseDisplay(d_);
  }
  // An override-redirect window of one colour, exactly where asked.
  void block(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    // No window manager may move, resize or frame such a window, so the pixel positions the tests
    // check are exactly the ones asked for.
    a.override_redirect = True;
    // Handed over as a raw pixel value, which reads as 0xRRGGBB only on a visual whose red mask is
    // 0xff0000.
    a.background_pixel = rgb;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d_, win);
    // Waits until the server has carried out the create and the map. Requests otherwise sit in
    // Xlib's buffer, and another process could read the screen before the block is on it.
    XSync(d_, False);
  }
  Display* d_ = nullptr;
};

// The root as xwd reads it, as RGB per pixel; empty when xwd is missing or gives another layout.
std::vector<uint8_t> xwdRoot(int& w, int& h) {
  std::vector<uint8_t> out;
  auto r = runProcess({.argv = {"xwd", "-root", "-silent"}});
  if (!r || r->status != 0) return out;
  const std::string& f = r->out;
  // Takes a word index, not a byte offset. The header's words are stored most significant byte
  // first on every machine, so they are put together by hand.
  auto u32 = [&](size_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(f.data()) + i * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  // 100 bytes hold 25 words, enough for the highest one read below, word 19 at bytes 76 to 79.
  if (f.size() < 100) return out;
  uint32_t headerSize = u32(0), format = u32(2), byteOrder = u32(7), bpp = u32(11), stride = u32(12);
  uint32_t red = u32(14), green = u32(15), blue = u32(16), ncolors = u32(19);
  w = int(u32(4)), h = int(u32(5));
  if (format != 2 || bpp != 32 || red != 0xff0000 || green != 0xff00 || blue != 0xff) return out;
  // The pixels follow the header and a colour table of 12 bytes an entry. The header's length
  // comes from the file because it includes the window's name, which varies.
  size_t data = headerSize + size_t(ncolors) * 12;
  // The loop reads through raw pointers without further checks, so a cut-off file has to be turned
  // away here.
  if (f.size() < data + size_t(stride) * h) return out;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // Rows are stepped by the stride from the header and not by w * 4, since a row may carry
      // padding.
      const auto* p = reinterpret_cast<const uint8_t*>(f.data()) + data + size_t(y) * stride + size_t(x) * 4;
      // A non-zero byte order means most significant byte first. In the other order the bytes 80
      // c0 00 00 give 0x0000c080, which is pushed as 00, c0, 80.
      uint32_t v = byteOrder ? (uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
                             : (uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
      out.push_back(uint8_t(v >> 16)), out.push_back(uint8_t(v >> 8)), out.push_back(uint8_t(v));
    }
  return out;
}

MQ_CHILD_TEST_F(SnipX, BeginFreezesTheDesktopPrivatelyAndRefusesASecond, kChildEnv) {
  // Covers columns 10 to 73 and rows 20 to 67, so the checks at (10, 20) and (73, 67) hit its
  // opposite corners. The second block ends at row 30 + 90 - 1 = 119.
  block(10, 20, 64, 48, 0xff0000);
  block(100, 30, 30, 90, 0x00c080);
  kxtest::Harness h;
  ASSERT_FALSE(h.kxcall.empty());
  std::string err;
  // Both calls go to one process, as the session lives in its memory; two runs of the harness
  // would each start without one.
  std::string out = h.run(kBegin + kBegin, err);
  auto lines = split(trimSpace(out), "\n");
  // Only the first call answers on standard output; the refusal of the second is looked for in the
  // error text.
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_EQ(lines[0], R"({"started":true})");
  EXPECT_NE(err.find("A snip is already in progress."), std::string::npos) << err;
  EXPECT_EQ(err.find("snipFailed"), std::string::npos) << err;

  auto ready = hookArg(err, "snipReady");
  ASSERT_TRUE(ready) << err;
  const Json& r = *ready;
  EXPECT_EQ(r["x"], 0);
  EXPECT_EQ(r["y"], 0);
  EXPECT_EQ(r["w"], 320);
  EXPECT_EQ(r["h"], 240);
  EXPECT_EQ(r["scale"], 1.0);
  EXPECT_EQ(r["monitors"], Json::parse(R"([{"x":0,"y":0,"w":320,"h":240,"primary":false}])"));
  EXPECT_TRUE(r["windows"].is_array());
  EXPECT_EQ(r["opts"], Json::parse(R"({"mode":"rect","delayMs":0,"hideApp":false,"cursor":false,"purpose":"shot"})"));
  std::string id = r["id"].get<std::string>();
  auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  // The part after the dash is a count within the process, so the first snip of a fresh harness is
  // 1.
  EXPECT_EQ(id.substr(dash + 1), "1");

  std::string dir = h.home + "/data/Marrowquill/snip";
  std::string file = dir + "/frozen-" + id + ".png";
  EXPECT_EQ(r["image"], fileURL(file));
  // The picture shows the whole desktop, so the folder and the file are both closed to other
  // users.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  // An exact list: it fails on a temporary left by the write and on a second picture from the
  // refused call.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"frozen-" + id + ".png"});

  auto bytes = readFile(file);
  ASSERT_TRUE(bytes);
  auto any = decodePNG(*bytes);
  ASSERT_TRUE(any) << any.error().text();
  // The decoder returns one of several picture types; this capture has to come back as the plain
  // one.
  auto* pic = std::get_if<picture>(&*any);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->w, 320);
  ASSERT_EQ(pic->h, 240);
  EXPECT_EQ(pic->at(10, 20), (rgbaColor{255, 0, 0, 255}));
  EXPECT_EQ(pic->at(73, 67), (rgbaColor{255, 0, 0, 255}));
  EXPECT_EQ(pic->at(100, 119), (rgbaColor{0, 0xc0, 0x80, 255}));

  // Every pixel as another reader of the screen sees it.
  int xw = 0, xh = 0;
  auto ref = xwdRoot(xw, xh);
  ASSERT_FALSE(ref.empty()) << "xwd (x11-apps) gave no 32-bit root picture";
  ASSERT_EQ(xw, 320);
  ASSERT_EQ(xh, 240);
  int diff = 0;
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) {
      auto c = pic->at(x, y);
      const uint8_t* q = &ref[(size_t(y) * 320 + x) * 3];
      // Alpha is checked as well, since the screen's pixels carry none and the capture must fill
      // in 255.
      if (c.r != q[0] || c.g != q[1] || c.b != q[2] || c.a != 255) diff++;
    }
  EXPECT_EQ(diff, 0);
}

// In this process: the session the worker opens, its end, and what the end leaves.
MQ_CHILD_TEST_F(SnipX, EndRemovesTheFrozenFileAndIdles, kChildEnv) {
  auto tmp = makeTempDir("sniptest");
  ASSERT_TRUE(tmp);
  App app;
  app.localDir = *tmp;
  ASSERT_TRUE(mkdirAll(joinPath(app.localDir, "snip"), 0755));
  // A leftover of a crashed run, two hours old, goes at the next snip; a fresh one stays.
  std::string stale = joinPath(app.localDir, "snip/frozen-1-1.png"), fresh = joinPath(app.localDir, "snip/other");
  ASSERT_TRUE(writeFile(stale, "x"));
  ASSERT_TRUE(writeFile(fresh, "y"));
  // Two hours is past the one-hour limit of sweepOld, while the file written just above is well
  // inside it.
  ASSERT_EQ(runProcess({.argv = {"touch", "-d", "2 hours ago", stale}})->status, 0);

  EXPECT_TRUE(kxSnipEnd(app, true));  // nothing open: only the page class goes
  // The wait below gives up after 1000 × 10 ms, ten seconds, so the test passes only when this
  // delay is not waited out.
  auto started = kxSnipBegin(app, Json::parse(R"({"delayMs": 60001, "hideApp": false})"));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, Json::parse(R"({"started":true})"));
  // The begin call returns before the capture is done; the session may be looked at only once the
  // worker has ended.
  for (int i = 0; i < 1000 && tasksRunning() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tasksRunning(), 0);
  ASSERT_TRUE(snipIsActive());
  std::string file;
  {
    auto& s = snipShared();
    // The guard ends with the block. The calls further down use the same state, and one thread
    // cannot lock a std::mutex twice.
    std::lock_guard lock(s.mu);
    ASSERT_TRUE(s.sess);
    file = s.sess->file;
    // Once the session is stored the busy mark must be down again; the open session alone then
    // refuses the next begin.
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.sess->img.w, 320);
  }
  EXPECT_TRUE(isRegular(file));
  EXPECT_FALSE(pathExists(stale));
  EXPECT_TRUE(pathExists(fresh));
  auto again = kxSnipBegin(app, Json::object());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "A snip is already in progress.");

  EXPECT_TRUE(kxSnipEnd(app, true));
  EXPECT_FALSE(snipIsActive());
  EXPECT_FALSE(pathExists(file));
  {
    auto& s = snipShared();
    std::lock_guard lock(s.mu);
    EXPECT_FALSE(s.sess);
  }
  (void)removeAll(*tmp);
}

// ---- Saving: a session of a known picture, made by the test ----

using imgtest::TempDir;

// Opens a session holding the picture, as a finished capture leaves it; closed again at the end.
struct FakeSession {
  // Fills in the session alone and leaves busy and active as they are, which is enough for a save.
  // The default id is the one most tests below pass to kxSnipSave.
  explicit FakeSession(picture p, std::string id = "1700000000000-7") {
    auto& s = snipShared();
    std::lock_guard lock(s.mu);
    s.sess = snipSession{id, 0, 0, std::move(p), "/nonexistent/frozen.png"};
  }
  // Runs also when a failed ASSERT leaves the test early, so no picture leaks into the next test
  // through the shared state.
  ~FakeSession() {
    auto& s = snipShared();
    std::lock_guard lock(s.mu);
    s.sess.reset();
  }
};

Json saveOpts(const std::string& dir, bool copy = false) { return Json{{"copy", copy}, {"open", true}, {"dir", dir}}; }
// With an empty point list the rectangle counts; w and h may be negative, as in a drag up or left.
Json rectSel(int x, int y, int w, int h) { return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"points", Json::array()}}; }

// Size and RGBA at the points of a PNG file, as Pillow reads it.
Json pilPixels(const std::string& file, const std::vector<std::pair<int, int>>& pts) {
  Json list = Json::array();
  // The points travel as one JSON argument, so the script text stays fixed whatever is asked for.
  for (auto& [x, y] : pts) list.push_back(Json::array({x, y}));
  auto r = runProcess({.argv = {"/usr/bin/python3", "-c",
                                "import sys, json\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                "assert im.format == 'PNG'\nim = im.convert('RGBA')\n"
                                "print(json.dumps({'size': list(im.size), 'px': [list(im.getpixel((x, y))) for x, y in "
                                "json.loads(sys.argv[2])]}))",
                                file, jsonEncode(list)}});
  // Null on any failure, which callers catch with is_object() before they look at a pixel.
  if (!r || r->status != 0) return nullptr;
  auto v = jsonDecode(r->out);
  return v ? *v : Json(nullptr);
}

Json rgba(const picture& p, int x, int y) {
  auto c = p.at(x, y);
  return Json::array({c.r, c.g, c.b, c.a});
}

bool havePil() { return runProcess({.argv = {"/usr/bin/python3", "-c", "import PIL"}})->status == 0; }

TEST(SnipSaveKx, RefusalsWriteNothing) {
  TempDir d;
  // The picture is 40 × 30, which the outside cases rely on: x = 40 is the first column past it,
  // and -20 + 19 = -1 ends short of column 0.
  FakeSession open(imgtest::gradient(40, 30), "5-1");
  App app;
  struct Case {
    const char* what;
    std::string id;
    Json sel;
    const char* error;
  };
  const Case cases[] = {
      {"another session's id", "5-2", rectSel(0, 0, 10, 10), "this snip is no longer available"},
      {"an id that is only a prefix", "5-", rectSel(0, 0, 10, 10), "this snip is no longer available"},
      {"no area", "5-1", rectSel(5, 5, 0, 7), "nothing is selected"},
      {"wholly outside", "5-1", rectSel(40, 0, 10, 10), "nothing is selected"},
      {"wholly above and left", "5-1", rectSel(-20, -20, 19, 19), "nothing is selected"},
      {"not a record", "5-1", Json::array({1, 2}), "nothing is selected"},
      {"a number that is text", "5-1", Json{{"x", "0"}, {"y", 0}, {"w", 5}, {"h", 5}}, "nothing is selected"},
      {"a point that is not a number", "5-1",
       Json{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"points", Json::parse(R"([[1,1],[9,"a"],[1,9]])")}},
       "nothing is selected"},
      {"a point that is not a pair", "5-1",
       Json{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"points", Json::parse(R"([[1,1],[9],[1,9]])")}},
       "nothing is selected"},
  };
  for (const auto& c : cases) {
    auto r = kxSnipSave(app, c.id, c.sel, saveOpts(d.path));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  // Checked once after the whole table: any refused case that had written a file would show here.
  EXPECT_TRUE(entries(d.path).empty());
  {
    auto& s = snipShared();
    std::lock_guard lock(s.mu);
    // Ends the session while the FakeSession object still lives; its destructor then resets an
    // empty optional, which does nothing. The id that matched before must now be refused.
    s.sess.reset();
  }
  auto gone = kxSnipSave(app, "5-1", rectSel(0, 0, 10, 10), saveOpts(d.path));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "this snip is no longer available");
}

// A session of a 64 × 48 gradient; the saved files are read back by Pillow.
class SnipSavePixels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!havePil()) GTEST_SKIP() << "python3 with PIL is not installed (package python3-pil)";
  }
  TempDir d;
  // Must stay above the session, because members are initialised in the order of declaration and
  // the session copies this picture.
  const picture cap = imgtest::gradient(64, 48);
  FakeSession open{cap};
  App app;
};

TEST_F(SnipSavePixels, RectangleDraggedUpLeftSavesThePixelsUnderIt) {
  // From (30, 20) by -10 and -8 the box is columns 20 to 29 and rows 12 to 19, the same as the
  // forward drag that follows.
  auto up = kxSnipSave(app, "1700000000000-7", rectSel(30, 20, -10, -8), saveOpts(d.path));
  ASSERT_TRUE(up) << up.error().text();
  auto down = kxSnipSave(app, "1700000000000-7", rectSel(20, 12, 10, 8), saveOpts(d.path));
  ASSERT_TRUE(down) << down.error().text();
  for (const Json* r : {&*up, &*down}) {
    EXPECT_EQ((*r)["w"], 10);
    EXPECT_EQ((*r)["h"], 8);
    EXPECT_EQ((*r)["copied"], false);
    EXPECT_FALSE(jfind(*r, "note")) << r->dump();
    std::string path = (*r)["path"].get<std::string>();
    EXPECT_TRUE(path.starts_with(d.path + "/Screenshot ")) << path;
    EXPECT_EQ(modeOf(path), 0644u);
    // The four corners and one inner point, so a shift by one pixel or a mirrored picture shows:
    // (4, 3) here is (24, 15) in the capture.
    Json px = pilPixels(path, {{0, 0}, {9, 0}, {0, 7}, {9, 7}, {4, 3}});
    ASSERT_TRUE(px.is_object()) << path;
    EXPECT_EQ(px["size"], Json::array({10, 8}));
    EXPECT_EQ(px["px"], Json::array({rgba(cap, 20, 12), rgba(cap, 29, 12), rgba(cap, 20, 19), rgba(cap, 29, 19),
                                     rgba(cap, 24, 15)}));
  }
  // Past the edge: cut to the desktop.
  auto edge = kxSnipSave(app, "1700000000000-7", rectSel(60, 40, 100, 100), saveOpts(d.path));
  ASSERT_TRUE(edge);
  // Columns 60 to 63 are left of 64, and rows 40 to 47 of 48.
  EXPECT_EQ((*edge)["w"], 4);
  EXPECT_EQ((*edge)["h"], 8);
}

TEST_F(SnipSavePixels, TriangleLeavesItsOutsideTransparent) {
  // The zero width and height do not make this an empty selection: the points alone give the shape
  // and its box.
  Json sel = {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"points", Json::parse("[[10.5, 4], [30, 4], [10.5, 24]]")}};
  auto r = kxSnipSave(app, "1700000000000-7", sel, saveOpts(d.path));
  ASSERT_TRUE(r) << r.error().text();
  // The box: left and top rounded down, right and bottom up.
  EXPECT_EQ((*r)["w"], 20);
  EXPECT_EQ((*r)["h"], 20);
  // Chosen close to the slanted edge. At (18, 1) the centre is (28.5, 5.5) and the edge lies at 30
  // - 19.5 × 1.5 / 20 = 28.54, so it is just inside. At (10, 10) the centre is 20.5 and the edge
  // 19.76, so it is outside.
  Json px = pilPixels((*r)["path"].get<std::string>(), {{1, 1}, {0, 1}, {18, 1}, {1, 18}, {18, 18}, {10, 10}});
  ASSERT_TRUE(px.is_object());
  // The colour has to be zero along with the alpha, so nothing of the desktop outside the shape
  // stays in the file.
  const Json clear = Json::array({0, 0, 0, 0});
  // Picture column m is capture column 10 + m; a centre on the left edge (x = 10.5) is inside.
  EXPECT_EQ(px["px"], Json::array({rgba(cap, 11, 5), rgba(cap, 10, 5), rgba(cap, 28, 5), rgba(cap, 11, 22), clear,
                                   clear}));
}

TEST(SnipSaveKx, TwoSavesInOneSecondNeverMeet) {
  TempDir d;
  FakeSession open(imgtest::gradient(16, 16));
  App app;
  // Two saves may straddle a second's turn; the next try starts right after one.
  for (int attempt = 0; attempt < 5; attempt++) {
    // A folder for each attempt, so files of an earlier one cannot change the numbering.
    std::string dir = d.file(std::to_string(attempt));
    time_t before = std::time(nullptr);
    // The spaces around the folder must be trimmed: the path is compared with the bare one below.
    auto a = kxSnipSave(app, "1700000000000-7", rectSel(0, 0, 8, 8), saveOpts("  " + dir + " "));
    auto b = kxSnipSave(app, "1700000000000-7", rectSel(8, 8, 8, 8), saveOpts(dir));
    ASSERT_TRUE(a && b);
    // The clock is read before the first save and after the second; equal values prove that both
    // fell in the same second.
    if (std::time(nullptr) != before) continue;
    std::string first = (*a)["path"].get<std::string>(), second = (*b)["path"].get<std::string>();
    EXPECT_EQ(first, dir + "/" + stampName("Screenshot", before, "png"));
    ASSERT_TRUE(first.ends_with(".png"));
    // Cuts off the four characters of ".png" to put the number before the extension.
    EXPECT_EQ(second, first.substr(0, first.size() - 4) + " (2).png");
    EXPECT_EQ(entries(dir).size(), 2u);
    return;
  }
  FAIL() << "no two saves fell into one second";
}

// The failed copy runs where no display can be reached.
TEST(SnipSaveKx, AFailedCopyOnlyAddsANote) {
  // In this style the child is a fresh run of the binary and not a bare fork, which matters once
  // the process has threads. The variables it unsets stay its own affair.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir d;
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        FakeSession open(imgtest::gradient(16, 16));
        App app;
        auto r = kxSnipSave(app, "1700000000000-7", rectSel(0, 0, 8, 8), saveOpts(d.path, true));
        bool ok = r && (*r)["copied"] == false &&
                  (*r)["note"] == "The picture was saved but could not be copied: could not put the picture on the clipboard" &&
                  isRegular((*r)["path"].get<std::string>());
        (void)removeAll(d.path);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A variable apart from kChildEnv, as this group is started by its own outer test with its own
// filter.
constexpr const char* kSaveChildEnv = "MQ_SNIPSAVE_CHILD";

TEST(SnipSaveDesktopKx, UnderXvfb) {
  if (getenv(kSaveChildEnv)) GTEST_SKIP() << "this is the child";
  if (findOnPath("xclip").empty()) GTEST_SKIP() << "xclip is not installed (package xclip)";
  testing::runOnOwnDisplay("320x240x24", false, "SnipSaveXKx.*", kSaveChildEnv);
}

MQ_CHILD_TEST(SnipSaveXKx, TheCopyIsTheSavedPNG, kSaveChildEnv) {
  // The copy needs the UI library running in this process; the saves above either ask for no copy
  // or expect it to fail.
  uiInit();
  TempDir d;
  FakeSession open(imgtest::gradient(64, 48));
  App app;
  // The box is columns 15 to 39 and rows 10 to 29, a 25 × 20 picture.
  auto r = kxSnipSave(app, "1700000000000-7", rectSel(40, 30, -25, -20), saveOpts(d.path, true));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["copied"], true);
  EXPECT_FALSE(jfind(*r, "note"));
  auto file = readFile((*r)["path"].get<std::string>());
  ASSERT_TRUE(file);
  // Compared byte for byte, so the clipboard must hold the file's own bytes and not a second
  // encoding of the same pixels.
  EXPECT_EQ(testing::xclipOut("image/png"), *file);
}

}  // namespace
}  // namespace mq
