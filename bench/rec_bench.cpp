// Recording the screen: ours (the program's recorder through the bridge harness: our shared-image
// grab, turned into yuv420p, fed to ffmpeg) against `ffmpeg -f x11grab`, both with libx264
// "ultrafast" crf 23 at 30 frames a second, on a 1920x1080 Xvfb screen started here on which a
// pattern moves all the time. One run each per round, interleaved; the figures are the frames
// without a fresh picture (our repeats of a missed slot; ffmpeg's dup and drop) and the CPU time of
// each process tree, as medians of the rounds with their spread. --before names another build's bridge harness, run in each round too.
//   rec_bench [--seconds N] [--runs N] [--before PATH/kxcall]   (defaults 60 and 1)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "bench/peer.h"
#include "capture/rec.h"
#include "platform/testdisplay.h"

// Xlib last: it defines Status as a macro.
#include <X11/Xlib.h>

using namespace mq;
using clk = std::chrono::steady_clock;

namespace {

// A band of changing colour sweeping over the root, redrawn 60 times a second.
int pattern() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int s = DefaultScreen(d);
  Window root = RootWindow(d, s);
  GC gc = XCreateGC(d, root, 0, nullptr);
  int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  for (unsigned long i = 0;; i++) {
    XSetForeground(d, gc, (i * 2654435761u) & 0xffffff);
    XFillRectangle(d, root, gc, int((i * 16) % unsigned(w)), 0, 160, h);
    XSetForeground(d, gc, (i * 40503u) & 0xffffff);
    XFillRectangle(d, root, gc, 0, int((i * 9) % unsigned(h)), w, 90);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  }
}

double cpuOfChildren() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct outcome {
  bool ok = false;
  double cpu = 0, wall = 0;
  long frames = 0, stale = 0;
  std::string note;
};

// Reads a descriptor to its end on a thread.
struct reader {
  std::thread t;
  std::string text;
  std::mutex mu;
  explicit reader(int fd) {
    t = std::thread([this, fd] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard g(mu);
        text.append(buf, size_t(n));
      }
      ::close(fd);
    });
  }
  bool has(const std::string& s) {
    std::lock_guard g(mu);
    return text.find(s) != std::string::npos;
  }
};

outcome ours(int seconds, const std::string& kxcall, const std::string& home) {
  outcome o;
  double before = cpuOfChildren();
  auto c = spawnChild({.argv = {kxcall, "--wait", "120", "-"},
                       .env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/cfg"},
                       .pipeIn = true,
                       .pipeOut = true,
                       .pipeErr = true});
  if (!c) return o.note = c.error().text(), o;
  reader out(c->out), err(c->err);
  auto say = [&](const std::string& l) { (void)!::write(c->in, (l + "\n").data(), l.size() + 1); };
  auto t0 = clk::now();
  say(R"(["kxRecStart", {"region":"full","fps":30,"format":"mp4","countdown":0,"dir":")" + home + R"(/out"}])");
  for (int i = 0; i < 400 && !err.has("recStarted()"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The segment counts from its start check: the seconds asked are the recording's own.
  std::this_thread::sleep_for(std::chrono::seconds(seconds) - std::chrono::milliseconds(1200));
  say(R"(["kxRecStop"])");
  for (int i = 0; i < 1200 && !err.has("recEnded()"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  say(R"(["kxRecStatus"])");
  ::close(c->in);
  waitChild(c->pid);
  out.t.join();
  err.t.join();
  o.wall = std::chrono::duration<double>(clk::now() - t0).count();
  o.cpu = cpuOfChildren() - before;
  auto log = readFile(home + "/data/Marrowquill/logs/marrowquill.log");
  std::smatch m;
  if (log && std::regex_search(*log, m, std::regex(R"(segment 1: (\d+) frames, (\d+) of them repeats)"))) {
    o.frames = std::stol(m[1]);
    o.stale = std::stol(m[2]);
    o.ok = out.text.find("\"done\"") != std::string::npos;
  }
  if (!o.ok) o.note = lastLines(out.text + err.text, 3);
  return o;
}

outcome peer(int seconds, const std::string& display, const std::string& dir) {
  outcome o;
  double before = cpuOfChildren();
  auto c = spawnChild({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "info", "-y", "-f", "x11grab", "-framerate",
                                "30", "-draw_mouse", "0", "-video_size", "1920x1080", "-i", display + "+0,0", "-c:v",
                                "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p",
                                dir + "/peer.mp4"},
                       .pipeIn = true,
                       .pipeErr = true});
  if (!c) return o.note = c.error().text(), o;
  reader err(c->err);
  auto t0 = clk::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (void)!::write(c->in, "q", 1);
  ::close(c->in);
  int st = waitChild(c->pid);
  err.t.join();
  o.wall = std::chrono::duration<double>(clk::now() - t0).count();
  o.cpu = cpuOfChildren() - before;
  // The last progress line: frame= … dup= … drop= …
  std::smatch m;
  std::string last;
  for (auto& l : split(replaceAll(err.text, "\r", "\n"), "\n"))
    if (l.find("frame=") != std::string::npos) last = l;
  if (std::regex_search(last, m, std::regex(R"(frame=\s*(\d+))"))) o.frames = std::stol(m[1]);
  long dup = 0, drop = 0;
  if (std::regex_search(last, m, std::regex(R"(dup=\s*(\d+))"))) dup = std::stol(m[1]);
  if (std::regex_search(last, m, std::regex(R"(drop=\s*(\d+))"))) drop = std::stol(m[1]);
  o.stale = dup + drop;
  o.ok = st == 0 && o.frames > 0;
  o.note = sfmt("dup %d, drop %d", dup, drop);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--pattern") return pattern();
  int seconds = std::atoi(bench::argAfter(argc, argv, "--seconds", "60").c_str());
  if (seconds < 3) seconds = 3;
  if (findOnPath("ffmpeg").empty()) {
    std::printf("ffmpeg is needed\n");
    return 1;
  }
#ifndef MQ_KXCALL
  std::printf("the bridge harness (kxcall) is needed\n");
  return 1;
#else
  bench::privateHome();
  auto home = makeTempDir("recbench");
  if (!home) return 1;
  mq::testing::testDisplay x;
  if (auto why = x.start("1920x1080x24", false); !why.empty()) {
    std::printf("no screen: %s\n", why.c_str());
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  auto moving = spawnChild({.argv = {self, "--pattern"}, .quietErr = true});
  if (!moving) return 1;
  int runs = std::max(1, std::atoi(bench::argAfter(argc, argv, "--runs", "1").c_str()));
  std::string before = bench::argAfter(argc, argv, "--before", "");
  std::printf("recording %d s of a 1920x1080 screen with a moving pattern, 30 frames/s, libx264 ultrafast crf 23, %d round(s)\n",
              seconds, runs);
  std::vector<outcome> as, bs, cs;
  for (int i = 0; i < runs; i++) {
    if (!before.empty()) {
      (void)removeAll(*home + "/data");
      cs.push_back(ours(seconds, before, *home));
    }
    (void)removeAll(*home + "/data");
    as.push_back(ours(seconds, MQ_KXCALL, *home));
    bs.push_back(peer(seconds, x.name(), *home));
  }
  killGroup(moving->pid, SIGKILL);
  waitChild(moving->pid);
  x.stop();
  (void)removeAll(*home);
  // The median of the rounds, and their lowest and highest.
  struct sum {
    bool ok = true;
    double cpu = 0, lo = 0, hi = 0;
    long frames = 0, stale = 0, staleLo = 0, staleHi = 0;
    std::string note;
  };
  auto summary = [](const std::vector<outcome>& v) {
    sum s;
    std::vector<double> cpu;
    std::vector<long> stale;
    for (auto& o : v) {
      s.ok = s.ok && o.ok;
      cpu.push_back(o.cpu);
      stale.push_back(o.stale);
      s.frames = o.frames;
      if (!o.ok) s.note = o.note;
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(stale.begin(), stale.end());
    s.cpu = cpu[cpu.size() / 2], s.lo = cpu.front(), s.hi = cpu.back();
    s.stale = stale[stale.size() / 2], s.staleLo = stale.front(), s.staleHi = stale.back();
    return s;
  };
  auto row = [&](const char* name, const sum& o, const char* what) {
    std::printf("%-8s %s  frames %5ld  without a fresh picture %5ld [%ld-%ld] (%s)  CPU %.1f s [%.1f-%.1f]  (%.2f cores)%s%s\n",
                name, o.ok ? "ok    " : "FAILED", o.frames, o.stale, o.staleLo, o.staleHi, what, o.cpu, o.lo, o.hi,
                o.cpu / seconds, o.note.empty() ? "" : "  ", o.note.c_str());
  };
  sum a = summary(as), b = summary(bs);
  if (!cs.empty()) row("before", summary(cs), "repeats");
  row("ours", a, "repeats");
  row("x11grab", b, "dup+drop");
  if (!cs.empty() && b.cpu > 0) std::printf("CPU before / x11grab: %.2f\n", summary(cs).cpu / b.cpu);
  if (a.ok && b.ok && b.cpu > 0)
    std::printf("CPU ours / x11grab: %.2f (goal at most 1.10); frames without a fresh picture: %ld vs %ld\n",
                a.cpu / b.cpu, a.stale, b.stale);
  return a.ok && b.ok ? 0 : 1;
#endif
}
