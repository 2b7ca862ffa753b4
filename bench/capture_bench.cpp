// The screenshot's two costs on an Xvfb screen of 3840×2160 started here, showing a busy picture:
//  - the whole screen to the frozen PNG on disk, as the page asks for it (`kxcall kxSnipBegin`),
//    against `import -window root` (a PNG too) and `xwd -root -silent` (raw, to /dev/null);
//  - a 4K shot saved as PNG from raw pixels: this program run again as a small command with the
//    screenshot's encoder, against ImageMagick's `convert` of the same pixels (its default level and
//    level 1, ours).
//   capture_bench [--runs N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/str.h"
#include "bench/peer.h"
#include "media/image_codecs.h"
#include "platform/testdisplay.h"
#include "platform/x11capture.h"

// Xlib last: it defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace mq;

namespace {

constexpr int W = 3840, H = 2160;

// A window over the whole screen with what a desktop shows: smooth areas, sharp edges and some
// noise, so that neither side wins by compressing an empty screen. The connection stays open.
Display* paintScreen() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, W, H, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &a);
  XMapRaised(d, win);
  std::vector<uint32_t> px(size_t(W) * H);
  uint32_t seed = 12345;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      uint32_t v;
      if ((x / 480 + y / 270) % 3 == 0) {
        seed = seed * 1103515245 + 12345;
        v = seed >> 8;  // a photo-like block
      } else if ((y / 24) % 4 == 1 && (x / 9) % 7 != 3) {
        v = ((x * 7) ^ (y * 13)) & 1 ? 0x202020 : 0xf0f0f0;  // lines of "text"
      } else {
        v = uint32_t(x * 255 / W) << 16 | uint32_t(y * 255 / H) << 8 | 0x80;  // a gradient
      }
      px[size_t(y) * W + x] = v;
    }
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                             W, H, 32, 0);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XPutImage(d, win, gc, img, 0, 0, 0, 0, W, H);
  XSync(d, False);
  img->data = nullptr;  // px owns the pixels
  XDestroyImage(img);
  XFreeGC(d, gc);
  return d;
}

// The command: the whole screen's pixels as raw RGBA into a file.
int grab(const char* out) {
  auto v = virtualDesktop();
  auto pic = captureRect(v.x, v.y, v.w, v.h, false);
  if (!pic || pic->w != W || pic->h != H) return 1;
  return writeFile(out, std::string_view(reinterpret_cast<const char*>(pic->px.data()), pic->px.size())) ? 0 : 1;
}

// The command: raw RGBA of W×H from a file to a PNG, as a screenshot is saved.
int savePNG(const char* raw, const char* out) {
  auto bytes = readFile(raw);
  if (!bytes || bytes->size() != size_t(W) * H * 4) return 1;
  picture p = picture::unset(W, H);
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(p.pix.data()));
  auto png = encodePNG(p, pngLevel::Fastest);
  return png && writeFile(out, *png) ? 0 : 1;
}

// "" when the file is a PNG of the screen's size, else what it is.
std::string screenPNG(const std::string& file) {
  auto b = readFile(file, 1 << 30);
  if (!b || b->size() < 24 || b->compare(1, 3, "PNG") != 0) return file + " is not a PNG";
  auto u32 = [&](size_t i) {
    auto* p = reinterpret_cast<const uint8_t*>(b->data()) + i;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  if (u32(16) != uint32_t(W) || u32(20) != uint32_t(H)) return file + " is not 3840x2160";
  return "";
}

// The one file a side left in the folder.
std::string onlyFile(const std::string& dir) {
  auto r = runProcess({.argv = {"ls", "-A", dir}});
  if (!r || r->status != 0) return "";
  auto names = split(trimSpace(r->out), "\n");
  return names.size() == 1 && !names[0].empty() ? joinPath(dir, names[0]) : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--png") return savePNG(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--grab") return grab(argv[2]);
  int runs = bench::runsArg(argc, argv, 10);
  for (const char* tool : {"xwd", "import", "convert", "hyperfine"})
    if (findOnPath(tool).empty()) {
      std::printf("%s is needed (x11-apps, imagemagick, hyperfine)\n", tool);
      return 1;
    }
  bench::privateHome();
  mq::testing::testDisplay x;
  if (auto why = x.start(std::to_string(W) + "x" + std::to_string(H) + "x24", false); !why.empty()) {
    std::printf("no screen: %s\n", why.c_str());
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  Display* shown = paintScreen();
  if (!shown) {
    std::printf("could not draw on the screen\n");
    return 1;
  }

  const std::string snips = joinPath(getenv("XDG_DATA_HOME"), "Marrowquill/snip");
  const std::string imports = bench::tempName("import");
  const std::string begin = R"({"mode":"rect","delayMs":0,"hideApp":false,"cursor":false,"purpose":"shot"})";
  bench::cmd ours{.name = "ours",
                  .argv = {MQ_KXCALL, "--wait", "600", "kxSnipBegin", begin},
                  .fresh = snips,
                  .check = [&] { return screenPNG(onlyFile(snips)); }};
  bench::cmd im{.name = "import",
                .argv = {"import", "-window", "root", joinPath(imports, "shot.png")},
                .fresh = imports,
                .check = [&] { return screenPNG(joinPath(imports, "shot.png")); }};
  bench::cmd xwd{.name = "xwd", .argv = {"xwd", "-root", "-silent"}};
  bool ok = bench::compare("the whole 3840x2160 screen to the frozen PNG on disk", ours, {im, xwd},
                           {.runs = runs, .warmup = 1});

  // The same pixels for both encoders, read from the screen by a run of this program, so that this
  // process holds no capture connection when the screen goes.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  const std::string raw = bench::tempName("screen.rgba");
  auto grabbed = runProcess({.argv = {self, "--grab", raw}});
  XCloseDisplay(shown);
  x.stop();
  if (!grabbed || grabbed->status != 0) {
    std::printf("could not read the screen's pixels\n");
    return 1;
  }
  const std::string outs = bench::tempName("png");
  const std::string size = std::to_string(W) + "x" + std::to_string(H);
  auto pngCheck = [&] { return screenPNG(joinPath(outs, "out.png")); };
  bench::cmd save{.name = "ours", .argv = {self, "--png", raw, joinPath(outs, "out.png")}, .fresh = outs, .check = pngCheck};
  bench::cmd conv{.name = "convert",
                  .argv = {"convert", "-size", size, "-depth", "8", "rgba:" + raw, joinPath(outs, "out.png")},
                  .fresh = outs,
                  .check = pngCheck};
  bench::cmd conv1{.name = "convert level 1",
                   .argv = {"convert", "-size", size, "-depth", "8", "rgba:" + raw, "-define", "png:compression-level=1",
                            joinPath(outs, "out.png")},
                   .fresh = outs,
                   .check = pngCheck};
  ok &= bench::compare("a 3840x2160 shot saved as PNG from raw pixels", save, {conv, conv1}, {.runs = runs, .warmup = 1});
  return ok ? 0 : 1;
}
