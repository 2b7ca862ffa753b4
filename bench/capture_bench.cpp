// The whole screen to raw pixels: ours (this program run again as a small capture command: one X
// connection, the root through shared memory, RGBA out) against `xwd -root -silent`, both to
// /dev/null, on an Xvfb screen of 3840×2160 started here.
//   capture_bench [--runs N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/peer.h"
#include "platform/testdisplay.h"
#include "platform/x11capture.h"

using namespace mq;

namespace {

// The capture command: the root's pixels as RGBA on standard output.
int grab() {
  auto v = virtualDesktop();
  auto pic = captureRect(v.x, v.y, v.w, v.h, true);
  if (!pic) {
    std::fprintf(stderr, "%s\n", pic.error().text().c_str());
    return 1;
  }
  const uint8_t* p = pic->px.data();
  size_t left = pic->px.size();
  while (left) {
    ssize_t n = write(1, p, left);
    if (n <= 0) return 1;
    p += n, left -= size_t(n);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--grab") return grab();
  int runs = bench::runsArg(argc, argv, 15);
  if (findOnPath("xwd").empty() || findOnPath("hyperfine").empty()) {
    std::printf("xwd (x11-apps) and hyperfine are needed\n");
    return 1;
  }
  bench::privateHome();
  mq::testing::testDisplay x;
  if (auto why = x.start("3840x2160x24", false); !why.empty()) {
    std::printf("no screen: %s\n", why.c_str());
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  bench::cmd ours{.name = "ours", .argv = {self, "--grab"}};
  bench::cmd xwd{.name = "xwd", .argv = {"xwd", "-root", "-silent"}};
  bool ok = bench::compare("the whole 3840x2160 screen to raw pixels", ours, {xwd}, {.runs = runs, .warmup = 2});
  x.stop();
  return ok ? 0 : 1;
}
