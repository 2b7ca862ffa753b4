// Start to the page shown, in the real window: the program on an Xvfb screen of its own with openbox,
// with a fresh home and with a home it has used before, against bare Chromium (the browser the
// program itself starts) opening an empty page of the sidebar's colour in app mode, with a fresh and
// with a used profile. "Shown" is the first moment a row across the screen's middle has that colour,
// read from the X server every 2 ms; both sides are whole processes started as a user starts them,
// in interleaved rounds (the order turns every round). The goal is ours at most 150 ms over the peer.
// Options: --runs N (rounds, default 5); --base DIR adds the program of another build (DIR holds
// its marrowquill and lib), for a before-and-after of a change.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "bench/peer.h"
#include "platform/host.h"
#include "platform/testdisplay.h"

// Xlib last: it defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace mq;
using clk = std::chrono::steady_clock;

constexpr int W = 1600, H = 1000;
// The program's sidebar on a light desktop; the peer's page is all of it.
constexpr unsigned long kShown = 0xF5F6F8;

bool rowShows(Display* d) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, H / 2, W, 1, AllPlanes, ZPixmap);
  if (!img) return false;
  bool seen = false;
  for (int x = 0; x < W && !seen; x += 4) seen = (XGetPixel(img, x, 0) & 0xFFFFFF) == kShown;
  XDestroyImage(img);
  return seen;
}

// One start: seconds to the page shown (negative when it never was), then the processes ended.
double timeStart(Display* d, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (rowShows(d)) {
    std::fprintf(stderr, "the screen already shows the colour before the start\n");
    return -1;
  }
  auto t0 = clk::now();
  auto c = spawnChild({.argv = argv, .env = env, .quietErr = true});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().text().c_str());
    return -1;
  }
  double secs = -1;
  while (clk::now() - t0 < std::chrono::seconds(60)) {
    if (rowShows(d)) {
      secs = std::chrono::duration<double>(clk::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The program ends its browser itself; a bare browser is one group of ours.
  killGroup(c->pid, SIGTERM);
  bool reaped = false;
  for (int i = 0; i < 200 && !reaped; i++) {
    reaped = ::waitpid(c->pid, nullptr, WNOHANG) == c->pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!reaped) {
    killGroup(c->pid, SIGKILL);
    waitChild(c->pid);
  }
  // Until the window has gone from the screen.
  for (int i = 0; i < 200 && rowShows(d); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return secs;
}

std::vector<std::string> homeEnv(const std::string& home, const std::string& display) {
  return {"HOME=" + home,
          "XDG_CONFIG_HOME=" + home + "/cfg",
          "XDG_DATA_HOME=" + home + "/data",
          "XDG_CACHE_HOME=" + home + "/cache",
          "XDG_STATE_HOME=" + home + "/state",
          "DISPLAY=" + display};
}

struct side {
  std::string name;
  std::function<std::vector<std::string>()> argv;
  std::function<std::vector<std::string>()> env;
  bench::figures f{};
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runsArg(argc, argv, 5);
  const std::string program = dirName(MQ_KXCALL) + "/marrowquill";
  const std::string chromium = findChromium();
  if (chromium.empty()) {
    std::printf("Chromium is not installed: no figures\n");
    return 1;
  }
  mq::testing::testDisplay x;
  if (auto why = x.start(std::to_string(W) + "x" + std::to_string(H) + "x24", true); !why.empty()) {
    std::printf("no screen: %s\n", why.c_str());
    return 1;
  }
  Display* d = XOpenDisplay(x.name().c_str());
  if (!d) {
    std::printf("could not reach the screen %s\n", x.name().c_str());
    return 1;
  }
  const std::string work = bench::tempName("window");
  (void)mkdirAll(work);
  const std::string page = joinPath(work, "empty.html");
  (void)writeFile(page, "<!doctype html><html><body style=\"background:#f5f6f8\"></body></html>\n");
  const std::string usedHome = joinPath(work, "used-home"), usedProfile = joinPath(work, "used-profile");
  int fresh = 0;
  auto freshDir = [&](const char* what) {
    std::string p = joinPath(work, what + std::to_string(++fresh));
    (void)mkdirAll(p);
    return p;
  };
  // The peer is started with the switches the program gives its window (but the DevTools pipe,
  // which a bare browser has no peer on): no first-run pages, no background traffic, no notice
  // bars, and, as root, no sandbox; the window is the program's size, so both paint the same area.
  auto peerArgs = [&](const std::string& profile) {
    HostOptions o;
    o.startURL = "file://" + page;
    o.dataDir = profile;
    o.width = 1360;
    o.height = 850;
    std::vector<std::string> a = browserCommandLine(chromium, o);
    std::erase(a, std::string("--remote-debugging-pipe"));
    return a;
  };
  std::vector<side> sides = {
      {"ours, fresh", [&] { return std::vector<std::string>{program}; },
       [&] { return homeEnv(freshDir("home"), x.name()); }},
      {"ours, used", [&] { return std::vector<std::string>{program}; }, [&] { return homeEnv(usedHome, x.name()); }},
      {"chromium, fresh", [&] { return peerArgs(freshDir("profile")); },
       [&] { return homeEnv(freshDir("peerhome"), x.name()); }},
      {"chromium, used", [&] { return peerArgs(usedProfile); }, [&] { return homeEnv(usedProfile, x.name()); }},
  };
  const std::string base = bench::argAfter(argc, argv, "--base", "");
  const std::string baseHome = joinPath(work, "base-home");
  if (!base.empty()) {
    const std::string other = joinPath(base, "marrowquill");
    sides.push_back({"base, fresh", [=] { return std::vector<std::string>{other}; },
                     [&] { return homeEnv(freshDir("home"), x.name()); }});
    sides.push_back({"base, used", [=] { return std::vector<std::string>{other}; },
                     [&] { return homeEnv(baseHome, x.name()); }});
  }
  for (side& s : sides) s.f.name = s.name;
  // The used home and profile get their first start here, untimed.
  std::vector<side*> used = {&sides[1], &sides[3]};
  if (sides.size() > 5) used.push_back(&sides[5]);
  for (side* s : used)
    if (timeStart(d, s->argv(), s->env()) < 0) {
      std::printf("%s: the page was never shown\n", s->name.c_str());
      return 1;
    }
  for (int round = 0; round < runs; ++round)
    for (size_t k = 0; k < sides.size(); ++k) {
      side& s = sides[(k + size_t(round)) % sides.size()];
      double t = timeStart(d, s.argv(), s.env());
      if (t < 0) {
        std::printf("%s: the page was never shown\n", s.name.c_str());
        return 1;
      }
      s.f.times.push_back(t);
    }
  XCloseDisplay(d);
  x.stop();
  if (!getenv("MQ_BENCH_DIR")) (void)removeAll(work);
  std::printf("start to the page shown, real window (Xvfb %dx%d with openbox)\n", W, H);
  for (side& s : sides) bench::summarise(s.f), bench::printFigures(s.f, false);
  for (int i : {0, 1})
    std::printf("  %s: %+.3f s over the peer (goal: at most +0.150 s)\n", sides[i].name.c_str(),
                sides[i].f.median - sides[i + 2].f.median);
  return 0;
}
