/*
 * Records the screen by running ffmpeg once per stretch between pauses, then joining the pieces
 * into one file. kxRecStart fills the shared recData and hands over to a worker, which makes sure
 * of ffmpeg, shows the control bar, counts down and starts the first segment. Pause ends the
 * running segment and resume starts a new one; stop ends the last, joins them and moves the result
 * to the chosen folder. The state string under R().mu decides which step may come next, and a stop
 * that arrives between settled states is left in stopFlag for the worker to find.
 */
#include "app/rec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/snip.h"
#include "app/snipkeys.h"
#include "app/window.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "capture/rec.h"
#include "capture/snipsave.h"
#include "capture/syssound.h"
#include "convert/ffm_engine.h"
#include "platform/page.h"
#include "platform/x11capture.h"
#include "platform/xwin.h"

namespace mq {
namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set once when the process has ended and its error stream is read to the end.
struct doneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = -1;
  void set(int st) {
    std::lock_guard g(mu);
    done = true;
    status = st;
    cv.notify_all();
  }
  bool waitFor(milliseconds d) {
    std::unique_lock g(mu);
    // The predicate is tested before sleeping, so a process that ended before the call gives true
    // at once and a notification sent earlier is not missed.
    return cv.wait_for(g, d, [&] { return done; });
  }
  bool isDone() {
    std::lock_guard g(mu);
    return done;
  }
  // The exit status, -1 while it runs.
  int statusNow() {
    std::lock_guard g(mu);
    return done ? status : -1;
  }
};

// One running ffmpeg segment.
struct recProc {
  pid_t pid = -1;
  int in = -1;  // its standard input, for "q"
  doneSignal done;
  // Guards tail, which the reader thread fills while other threads may ask for the text.
  std::mutex tailMu;
  tailBuf tail;
  std::string out, wav;
  // Set only while the computer's sound is being recorded; empty means there is nothing to stop.
  std::function<Status()> wavStop;
  clk::time_point began;
  recFeeder feeder;
  int n = 0;

  std::string tailText() {
    std::lock_guard g(tailMu);
    return tail.text();
  }
  // The end of its frames, then "q" and the end of its input: for an ffmpeg that must end now,
  // whatever it has not read yet.
  void quit() {
    feeder.stop();
    if (in >= 0) {
      // ffmpeg may be gone already. Writing to a pipe without a reader raises SIGPIPE, which by
      // default ends the whole program.
      SigpipeGuard guard;
      ssize_t w = ::write(in, "q", 1);
      (void)w;
    }
    closeInput();
  }
  void closeInput() {
    // The descriptor is reset after closing, so quit() may follow an earlier closeInput() without
    // closing a number that now belongs to something else.
    if (in >= 0) ::close(in);
    in = -1;
  }
};

// Everything about one recording. kxRecStart replaces it as a whole, so notes, errors and results
// of the previous one vanish together; reads and writes go through recState's mutex.
struct recData {
  bool overlay = false;
  std::string state;
  recSpec spec;
  Json opts = Json::object();
  bool system = false;
  int countdownOpt = 3;
  std::string dir;
  std::string tmp;
  std::vector<std::string> segs;
  std::shared_ptr<recProc> cur;
  // Counts started segments, including those that fail, so no two share a file name within a
  // recording.
  int segN = 0;
  // Time of the segments already ended. The running one is measured from segStart, which keeps
  // pauses out of the total.
  clk::duration accum{};
  clk::time_point segStart;
  int countdown = 0;
  double progress = 0;
  bool stopFlag = false;
  std::string final_;
  std::string errText;
  std::vector<std::string> notes;
  int infoW = 0, infoH = 0;
  double infoDur = 0;
  std::time_t started = 0;
  savedWin saved;
  bool barOn = false;
  bool hasAudio = false;
};

struct recState {
  std::mutex mu;
  recData d;
  App* app = nullptr;
  recTestHooks hooks;
};

recState& R() {
  static recState s;
  return s;
}

// Gives a copy and takes R().mu itself, as do ffmpegPath(), recSetState() and recNote(). The mutex
// is not recursive, so calling any of these while holding it would deadlock.
recTestHooks hooks() {
  std::lock_guard g(R().mu);
  return R().hooks;
}

std::string ffmpegPath() {
  auto h = hooks();
  return h.ffmpeg.empty() ? ffmPath(kFfmTools.ffmpeg) : h.ffmpeg;
}

void recSetState(const std::string& st) {
  std::lock_guard g(R().mu);
  R().d.state = st;
}

// A worker of the recorder, counted as background work while it runs.
template <class F>
void worker(F body) {
  // Counted before the thread exists, so there is no gap in which the work has been asked for but
  // does not show.
  taskBegin();
  std::thread([body] {
    struct Out {
      ~Out() { taskEnd(); }
    } out;
    body();
  }).detach();
}

// The recorded parts survive a failure: the folder goes only when it holds none.
void recFail(const std::string& err);
void recLeaveBar();

// ---- short ffmpeg jobs

Status runFFmpeg(const std::vector<std::string>& args, milliseconds limit = milliseconds(0), std::string* out = nullptr) {
  std::string prog = ffmpegPath();
  if (prog.empty()) return fail("ffmpeg was not found");
  ProcSpec p;
  p.argv = {prog};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.captureOut = out != nullptr;
  std::string errAll;
  p.onErr = [&](std::string_view b) {
    // Bounds the memory a talkative ffmpeg can take: nothing more is added once about 1 MiB has
    // been collected.
    if (errAll.size() < (1u << 20)) errAll += b;
  };
  p.timeout = limit;
  auto r = runProcess(p);
  if (!r) return fail(r.error());
  if (out) *out = r->out;
  if (r->status == 0 && !r->timedOut) return {};
  std::string why = r->timedOut ? "ffmpeg did not finish in time" : sfmt("ffmpeg ended with status %d", r->status);
  std::string tail = lastLines(errAll, 3);
  return fail(tail.empty() ? why : why + ": " + tail);
}

// ---- segments

Status recStartSegment() {
  auto& s = R();
  recSpec spec;
  std::string out;
  bool system;
  int n;
  {
    // Only the copying happens under the lock. Starting ffmpeg takes time, and the page's status
    // calls need the same mutex meanwhile.
    std::lock_guard g(s.mu);
    spec = s.d.spec;
    n = ++s.d.segN;
    out = joinPath(s.d.tmp, sfmt("seg%d%s", n, recSegExt(spec)));
    system = s.d.system;
  }
  std::string prog = ffmpegPath();
  if (prog.empty()) return fail("ffmpeg was not found");
  auto p = std::make_shared<recProc>();
  p->out = out;
  p->n = n;
  // Each failure below has to call this. The segment is not in s.d.cur yet, so nobody else could
  // stop the sound recording. Clearing wavStop makes a second call harmless.
  auto stopSound = [&] {
    if (p->wavStop) (void)p->wavStop();
    p->wavStop = nullptr;
  };
  // The computer's sound starts before the picture and ends after it, so the merge can cut it.
  if (system) {
    p->wav = recWavName(out);
    auto stop = startLoopback(p->wav);
    if (!stop) {
      // Missing sound does not stop the recording: it becomes a note and the picture goes on
      // alone.
      recNote("The computer's sound could not be recorded: " + stop.error().text());
      p->wav.clear();
    } else {
      p->wavStop = *stop;
    }
  }
  if (!spec.MicDevice.empty()) spec.MicDevice = recMicSource(spec.MicDevice);
  auto args = recSegmentArgs(out, spec);
  int frames[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. A stray copy of the
  // write end would keep ffmpeg from seeing the end of its frames.
  if (::pipe2(frames, O_CLOEXEC) != 0) {
    stopSound();
    return fail(sysError("could not make the frame pipe", errno));
  }
  logf("INFO", "recording: ffmpeg %v", join(args, " "));
  SpawnSpec sp;
  sp.argv = {prog};
  sp.argv.insert(sp.argv.end(), args.begin(), args.end());
  sp.pipeIn = true;
  sp.pipeErr = true;
  // ffmpeg sees the read end of the frame pipe as its descriptor 3; its standard input stays free
  // for "q".
  sp.fds = {{3, frames[0]}};
  auto child = spawnChild(sp);
  if (!child) {
    ::close(frames[1]);
    stopSound();
    return fail("could not start FFmpeg: " + child.error().text());
  }
  p->pid = child->pid;
  p->in = child->in;
  p->began = clk::now();
  int errFd = child->err;
  // Reads the error stream to its end, then reaps the process.
  std::thread([p, errFd] {
    // The thread holds its own share of p, so the tail and the signal stay valid even after the
    // recorder has let go of the segment.
    char buf[4096];
    while (true) {
      ssize_t k = ::read(errFd, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      std::lock_guard g(p->tailMu);
      p->tail.write(std::string_view(buf, size_t(k)));
    }
    ::close(errFd);
    // Set after the stream's end and the reaping, so whoever sees done finds the complete error
    // text and the real exit status.
    p->done.set(waitChild(p->pid));
  }).detach();

  auto h = hooks();
  auto maker = h.source ? h.source : recSourceMaker(openScreenSource);
  if (auto st = p->feeder.start(maker, spec.Region, spec.Cursor, spec.FPS, frames[1]); !st) {
    // ffmpeg is running but will get no frames. It is killed and given up to five seconds to be
    // reaped before the sound stops and the error goes back.
    p->quit();
    killGroup(p->pid, SIGKILL);
    p->done.waitFor(milliseconds(5000));
    stopSound();
    return fail(st.error());
  }
  // True here means failure: an ffmpeg that ends within the start check has refused its arguments
  // or a device. One that works is still running when the time is up.
  if (p->done.waitFor(h.startCheck)) {
    p->quit();
    stopSound();
    std::string t = p->tailText();
    return fail("FFmpeg could not record: " + lastLines(t.empty() ? "FFmpeg stopped right away" : t, 3));
  }
  std::lock_guard g(s.mu);
  // Published only now, so a failed start leaves no current segment. The clock is set back to the
  // launch, so the check time counts as recorded.
  s.d.cur = p;
  s.d.segStart = p->began;
  return {};
}

// Waits for the segment's ffmpeg to end while it works: it is given up on once its processor time
// has stood still for the stall time, or once it has spent, since the stop, more than the whole
// segment cost it before plus a second; none of that is a guess at how fast the machine is.
bool waitWhileWorking(recProc& p, cpuWatch& cpu, long long budget, milliseconds stall) {
  long long from = cpu.ticks();
  auto still = clk::now();
  while (!p.done.waitFor(milliseconds(200))) {
    if (cpu.advanced()) still = clk::now();
    if (clk::now() - still >= stall) return false;
    long long now = cpu.ticks();
    // A negative reading means the processor time is unknown, and then only the stall test
    // applies. With 300 ticks at the start and a budget of 400, the wait ends once the count
    // passes 700.
    if (from >= 0 && now >= 0 && now - from > budget) return false;
  }
  return true;
}

// Ends the segment's ffmpeg the way that keeps every frame: the end of its frames, which it
// finishes the file on once it has encoded them all. "q" would make it drop the frames it had not
// read, and a slow start may not have read any. Gives whether it ended by itself.
bool recEndSegment(recProc& p, milliseconds stall) {
  cpuWatch cpu(p.pid);
  p.closeInput();
  // The feeder gets the same watch, so an ffmpeg that is slow but still using processor time is
  // not taken for a stalled one.
  p.feeder.stop(stall, [&cpu] { return cpu.advanced(); });
  if (p.feeder.gaveUp())
    logf("WARN", "recording: segment %d: FFmpeg took no frames for %d ms; the rest were not recorded", p.n,
         int(stall.count()));
  long long spent = std::max(cpu.ticks(), 0LL);
  // What the segment has cost so far plus one second in ticks: 300 spent at 100 ticks a second
  // gives 400. An unreadable count becomes 0 above and leaves just the second.
  long long budget = spent + ::sysconf(_SC_CLK_TCK);
  // A clean end is not enough: if the feeder gave up, frames are missing and the caller must treat
  // the segment as unfinished.
  if (waitWhileWorking(p, cpu, budget, stall)) return !p.feeder.gaveUp();
  // Its own clean end, as for "q" (its input is closed already); then no more waiting.
  logf("WARN", "recording: segment %d: FFmpeg did not finish; asking it to end", p.n);
  // Once done is set the process has been reaped and its number may be in use again, so the signal
  // goes only to one that has not ended.
  if (!p.done.isDone()) ::kill(p.pid, SIGTERM);
  if (!waitWhileWorking(p, cpu, budget, stall)) {
    logf("WARN", "recording: segment %d: FFmpeg did not end; it is stopped", p.n);
    killGroup(p.pid, SIGKILL);
    p.done.waitFor(milliseconds(10000));
  }
  return false;
}

// What a segment that ffmpeg did not finish still holds, copied into a whole file; "" when nothing
// of it can be read.
std::string recRepairSegment(const std::string& file, int n, std::string& why) {
  std::string fixed = recFixedName(file);
  std::string report;
  // The copy's standard output is kept as a report, from which the frames are counted. The copy
  // stands only if ffmpeg succeeded, the count is not zero and the file is not empty; otherwise it
  // is deleted and why says what failed.
  if (auto st = runFFmpeg(recRepairArgs(file, fixed), milliseconds(0), &report); !st) {
    why = st.error().text();
  } else if (recCopiedFrames(report) == 0) {
    why = "it holds no picture";
  } else if (auto size = fileSize(fixed); size && *size > 0) {
    logf("INFO", "recording: segment %d: what FFmpeg wrote of it is kept (%d frames)", n, recCopiedFrames(report));
    return fixed;
  } else {
    why = "it holds nothing";
  }
  (void)::unlink(fixed.c_str());
  return "";
}

Status recStopSegment() {
  auto& s = R();
  std::shared_ptr<recProc> p;
  {
    std::lock_guard g(s.mu);
    // Taking the segment out and adding its time happen under one lock. A second caller finds
    // nothing to stop, and the seconds in kxRecStatus neither jump back nor count the segment
    // twice.
    p = std::move(s.d.cur);
    s.d.cur.reset();
    if (p) s.d.accum += clk::now() - s.d.segStart;
  }
  if (!p) return {};
  bool whole = recEndSegment(*p, hooks().quitWait);
  int status = p->done.statusNow();
  logf("INFO", "recording: segment %d: %d frames, %d of them repeats of a missed slot; FFmpeg ended with %d", p->n,
       p->feeder.frames(), p->feeder.repeats(), status);
  if (auto e = p->feeder.error(); !e.empty()) logf("WARN", "recording: segment %d ended early: %v", p->n, e);
  std::string file = p->out;
  auto size = fileSize(file);
  bool kept = true;
  if (whole && status == 0 && p->feeder.frames() == 0) {
    // Stopped before its first frame: a file of headers only, and nothing of the recording lost.
    kept = false;
  } else if (!whole || status != 0) {
    // Stays the reason when the file is missing or empty, because the repair is not tried then.
    std::string why = "it wrote nothing";
    std::string fixed = size && *size > 0 ? recRepairSegment(file, p->n, why) : "";
    if (!fixed.empty()) {
      recNote(sfmt("FFmpeg did not finish part %d of the recording; what it had written of it is kept.", p->n));
      file = fixed;
    } else {
      recNote(sfmt("Part %d of the recording was lost: FFmpeg did not finish it (%v).", p->n, why));
      kept = false;
    }
  }
  if (p->wavStop) {
    (void)p->wavStop();
    // Measured after the sound has been stopped, so the size is that of the finished file. A sound
    // file of 100 bytes or less is not merged.
    auto wsize = fileSize(p->wav);
    if (kept && wsize && *wsize > 100) {
      recSpec spec;
      {
        std::lock_guard g(s.mu);
        spec = s.d.spec;
      }
      std::string merged = recMergedName(file);
      // A failed merge costs only the sound: file keeps pointing to the picture, which is then
      // stored as the segment.
      if (auto st = runFFmpeg(recSoundArgs(file, p->wav, merged, spec)); !st)
        recNote("The computer's sound could not be added: " + st.error().text());
      else file = merged;
    }
  }
  // A part that is not kept is told of above; the recording goes on with the others.
  if (!kept) return {};
  // Asked again because file may by now be the repaired or the merged copy.
  size = fileSize(file);
  if (!size || *size <= 0) return fail("nothing was recorded (" + lastLines(p->tailText(), 2) + ")");
  std::lock_guard g(s.mu);
  // The order of this list is the order in which the parts are joined.
  s.d.segs.push_back(file);
  return {};
}

// ---- the bar

void recEnterBar(App& app) {
  auto& s = R();
  recRegion region;
  bool overlay;
  {
    std::lock_guard g(s.mu);
    // recRunSteps asks for the bar twice when ffmpeg must be downloaded, once for the progress and
    // once before the countdown; the second call ends here.
    if (s.d.barOn) return;
    s.d.barOn = true;
    region = s.d.spec.Region;
    overlay = s.d.overlay;
  }
  double scale = screenScale();
  if (scale <= 0) scale = 1.0;
  virtualRect vd = virtualDesktop();
  std::vector<recRegion> mons;
  // The monitors come relative to the desktop's corner and are moved back to its coordinates: with
  // vd.x at -1920, a monitor at 0 lies at -1920.
  for (auto& m : listMonitors(vd.x, vd.y, vd.w, vd.h)) mons.push_back({m.x + vd.x, m.y + vd.y, m.w, m.h});
  // At a scale of 1.5 the bar measures 660 by 90 pixels.
  int bw = int(440 * scale), bh = int(60 * scale);
  recBarPlace at = recBarPos(region, mons, bw, bh);
  evalPage("document.body.classList.remove('snip-prep'); document.body.classList.add('rec-bar')");
  if (app.w && !app.w->gone()) {
    showWindow(browserWindow(app));
    savedWin cur;
    coverRect(app, cur, at.x, at.y, bw, bh);
    // Under a taken-over snip cover the window was already raised: the snip's answer stands.
    if (!overlay) {
      std::lock_guard g(s.mu);
      s.d.saved.cover = cur.cover;
    }
  }
  // X11 has no way to leave a window out of a screen capture.
  if (!at.clear) recNote("This desktop cannot hide the control bar from the recording; it may show in the video.");
  evalPage(hookGuarded("recBar"));
}

void recLeaveBar() {
  (void)setRecStopKey("", false);
  App* app;
  {
    std::lock_guard g(R().mu);
    app = R().app;
  }
  if (!app) return;
  // The window is restored on the UI thread. Reading and clearing the flags under one lock means a
  // repeated call finds covered false and does not restore the window again.
  onUI([app] {
    auto& s = R();
    bool covered;
    savedWin saved;
    {
      std::lock_guard g(s.mu);
      covered = s.d.barOn || s.d.overlay;
      saved = s.d.saved;
      s.d.barOn = false;
      s.d.overlay = false;
    }
    evalPage("document.body.classList.remove('snip-prep'); document.body.classList.remove('rec-bar')");
    if (covered) uncover(*app, false, saved);
  });
}

// Callers set the final state first, so a page that asks for the status on this hook sees how the
// recording ended.
void ended() { evalPage(hookGuarded("recEnded")); }

void recFail(const std::string& err) {
  logf("ERROR", "recording: %v", err);
  auto& s = R();
  std::string tmp;
  bool kept;
  {
    std::lock_guard g(s.mu);
    tmp = s.d.tmp;
    kept = !s.d.segs.empty();
    s.d.state = "error";
    s.d.errText = err;
    if (kept && !tmp.empty()) s.d.errText += " (the recorded parts are kept in " + tmp + ")";
  }
  recLeaveBar();
  if (!tmp.empty() && !kept) (void)removeAll(tmp);
  ended();
}

// Reached from the countdown only, before any segment exists, so the work folder can go without
// losing a recording.
void recCancel() {
  auto& s = R();
  std::string tmp;
  {
    std::lock_guard g(s.mu);
    s.d.state = "idle";
    tmp = s.d.tmp;
  }
  recLeaveBar();
  if (!tmp.empty()) (void)removeAll(tmp);
  ended();
}

// ---- the finish

void recFinishSteps() {
  auto& s = R();
  // One pass usually does it, since recStopSegment clears cur even when it fails. After a failure
  // the loop ends, but the earlier segments are still joined.
  for (int i = 0; i < 100; i++) {
    {
      std::lock_guard g(s.mu);
      if (!s.d.cur) break;
    }
    if (auto st = recStopSegment(); !st) {
      logf("WARN", "recording: the last segment could not be ended: %v", st.error());
      break;
    }
  }
  std::vector<std::string> segs;
  recSpec spec;
  std::string tmp, dir;
  std::time_t started;
  {
    std::lock_guard g(s.mu);
    segs = s.d.segs;
    spec = s.d.spec;
    tmp = s.d.tmp;
    dir = s.d.dir;
    started = s.d.started;
  }
  (void)setRecStopKey("", false);
  if (segs.empty()) return recFail("nothing was recorded");
  std::string list = joinPath(tmp, "list.txt");
  if (auto st = writeFile(list, recJoinList(segs)); !st) return recFail(st.error().text());
  std::string joined = joinPath(tmp, "joined" + recSegExt(spec));
  if (auto st = runFFmpeg(recConcatArgs(list, joined, true)); !st)
    return recFail("could not finish the video file: " + st.error().text());
  std::string folder(trimSpace(dir));
  if (folder.empty()) folder = defaultRecDir();
  if (auto st = mkdirAll(folder, 0755); !st)
    return recFail("cannot use the folder " + folder + ": " + st.error().text());
  std::string ext = recFinalExt(spec);
  std::string made = joined;
  if (ext == ".gif") {
    made = joinPath(tmp, "out.gif");
    if (auto st = runFFmpeg(recGifArgs(joined, made)); !st) return recFail("could not make the GIF: " + st.error().text());
  }
  // An existing file of the same name is not replaced. The name carries the time the recording was
  // started, not the time it was finished.
  auto out = moveIntoNoReplace(made, folder, stampName("Recording", started, ext));
  if (!out) return recFail(out.error().text());
  auto cancel = newCancel();
  // Limits the probe to 20 seconds. The same object serves both ways: time running out cancels the
  // probe, and the cancel after the probe wakes this thread so that join() returns at once.
  std::thread limit([cancel] { (void)cancel->waitFor(milliseconds(20000)); cancel->cancel(); });
  auto info = ffmProbe(cancel, *out);
  cancel->cancel();
  limit.join();
  {
    std::lock_guard g(s.mu);
    s.d.final_ = *out;
    s.d.state = "done";
    // A failed probe does not spoil the recording: the state is "done" all the same, and the zero
    // sizes and duration are left out of the status.
    if (info) {
      s.d.infoW = info->Width;
      s.d.infoH = info->Height;
      s.d.infoDur = info->Duration;
      s.d.hasAudio = info->HasAudio;
    }
  }
  (void)removeAll(tmp);
  recLeaveBar();
  ended();
}

void recFinish() {
  try {
    recFinishSteps();
  } catch (const std::exception& e) {
    logPanic("recording finish", e.what());
    recFail(std::string("the recording could not be finished: ") + e.what());
  }
}

// Testing stopFlag and setting the next state share one lock. A stop that comes earlier is found
// here, and one that comes later meets a settled state and finishes the recording itself.
void recAfterTransition(const std::string& next) {
  auto& s = R();
  {
    std::lock_guard g(s.mu);
    if (!s.d.stopFlag) {
      s.d.state = next;
      return;
    }
    s.d.state = "stopping";
  }
  recFinish();
}

// ---- the start

void recRunSteps(App& app) {
  auto& s = R();
  // An ffmpeg set by the test hooks also skips the download.
  bool fake = !hooks().ffmpeg.empty();
  if (!fake && !ffmAvailable()) {
    // The bar comes up before the download, so there is a place to show its progress and to stop.
    onUI([&app] { recEnterBar(app); });
    auto cancel = newCancel();
    std::thread limit([cancel] { (void)cancel->waitFor(milliseconds(20 * 60 * 1000)); cancel->cancel(); });
    auto st = ffmEnsure(cancel, [](double f) {
      std::lock_guard g(R().mu);
      R().d.progress = f;
    });
    cancel->cancel();
    limit.join();
    if (!st) return recFail("FFmpeg is needed for recording and could not be downloaded: " + st.error().text());
  }
  recSpec spec;
  int countdown;
  std::time_t started;
  {
    std::lock_guard g(s.mu);
    spec = s.d.spec;
    countdown = s.d.countdownOpt;
    started = s.d.started;
  }
  if (spec.Format != "webm") {
    // The encoder is settled once here and written back into the shared spec below, so all
    // segments are made alike, which joining them depends on. Without an encoder only "mp4" turns
    // into "webm"; any other format keeps its name.
    spec.Enc = recEncoder();
    if (spec.Enc.empty()) {
      recNote("No H.264 encoder works on this PC, so the recording is saved as WebM.");
      if (spec.Format == "mp4") spec.Format = "webm";
    }
  }
  // Private: the work folder holds the screen.
  std::string base = joinPath(app.localDir, "rec");
  if (auto st = mkdirAll(base, 0700); !st) return recFail(st.error().text());
  (void)::chmod(base.c_str(), 0700);
  std::string tmp = joinPath(base, recStamp(started));
  // A second recording with the same stamp gets "-2", the next "-3", so it does not mix with parts
  // kept after a failure.
  for (int k = 2; pathExists(tmp); k++) tmp = joinPath(base, recStamp(started) + sfmt("-%d", k));
  if (::mkdir(tmp.c_str(), 0700) != 0) return recFail(sysError("could not make the folder " + tmp, errno).text());
  {
    std::lock_guard g(s.mu);
    s.d.spec = spec;
    s.d.tmp = tmp;
  }
  onUI([&app] { recEnterBar(app); });
  std::string key = stateString(app, "recStopKey");
  if (trimSpace(key).empty()) key = "ctrl+shift+r";
  if (auto st = setRecStopKey(key, true); !st)
    recNote("The key " + key + " to stop is taken by another program; use the Stop button.");
  recSetState("countdown");
  milliseconds tick = hooks().tick;
  // With a countdown of 3 the page sees 3, 2 and 1, one tick each; with 0 the loop is skipped.
  for (int n = countdown; n >= 1; n--) {
    bool stop;
    {
      std::lock_guard g(s.mu);
      s.d.countdown = n;
      stop = s.d.stopFlag;
    }
    if (stop) return recCancel();
    // Woken early by a stop, so a stop in the countdown ends within a moment.
    auto until = clk::now() + tick;
    while (clk::now() < until) {
      std::this_thread::sleep_for(std::min<clk::duration>(until - clk::now(), milliseconds(50)));
      std::lock_guard g(s.mu);
      // Leaves only the wait. The check at the top of the next round, or the one after the loop,
      // does the cancelling.
      if (s.d.stopFlag) break;
    }
  }
  bool stop;
  {
    std::lock_guard g(s.mu);
    s.d.countdown = 0;
    // Catches a stop during the last tick, and one that came before a countdown of 0.
    stop = s.d.stopFlag;
  }
  if (stop) return recCancel();
  if (auto st = recStartSegment(); !st) return recFail(st.error().text());
  recAfterTransition("recording");
  evalPage(hookGuarded("recStarted"));
}

void recRun(App& app) {
  try {
    recRunSteps(app);
  } catch (const std::exception& e) {
    logPanic("recording", e.what());
    recFail(std::string("the recording failed: ") + e.what());
  }
}

}  // namespace

void recNote(const std::string& text) {
  std::lock_guard g(R().mu);
  R().d.notes.push_back(text);
}

// Finds an H.264 encoder by really encoding with it, since a listed one may still fail on this
// machine. The answer is kept per ffmpeg path, an empty one too. The lock is held through the
// trials, so a second caller waits for the result instead of repeating them.
std::string recEncoder() {
  static std::mutex mu;
  static std::optional<std::string> chosen;
  static std::string forPath;
  std::lock_guard g(mu);
  std::string prog = ffmpegPath();
  if (chosen && forPath == prog) return *chosen;
  std::string choice;
  if (!prog.empty()) {
    std::set<std::string> names = ffmListEncoders(prog);
    auto trial = [&](const std::string& enc) {
      recSpec t;
      t.Region = {0, 0, 640, 360};
      t.FPS = 30;
      t.Enc = enc;
      ProcSpec p;
      // 0.4 seconds at 30 frames a second is 12 generated frames, encoded with the recorder's own
      // video arguments and thrown away.
      p.argv = {prog, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "0.4"};
      auto va = recVideoArgs(t);
      p.argv.insert(p.argv.end(), va.begin(), va.end());
      p.argv.insert(p.argv.end(), {"-f", "null", "-"});
      p.captureOut = false;
      p.timeout = std::chrono::seconds(20);
      p.killGrace = milliseconds(0);
      auto tr = runProcess(p);
      return tr && !tr->timedOut && tr->status == 0;
    };
    choice = ffmPickH264(names, trial);
    // Tried last, and only when the usual choice found nothing that works.
    if (choice.empty() && names.contains("libopenh264") && trial("libopenh264")) choice = "libopenh264";
  }
  chosen = choice;
  forPath = prog;
  return choice;
}

// "done", "error", "idle" and the empty state before the first recording are left out, so a new
// one may start from each of them.
bool recBusy() {
  std::lock_guard g(R().mu);
  const std::string& st = R().d.state;
  return st == "preparing" || st == "countdown" || st == "recording" || st == "pausing" || st == "paused" ||
         st == "stopping";
}

Result<Json> kxRecStart(App& app, Json opts) {
  if (recBusy()) return fail("A recording is already running.");
  {
    auto& sn = snipShared();
    std::lock_guard g(sn.mu);
    if (sn.busy) return fail("A snip is in progress.");
  }
  if (!opts.is_object()) opts = Json::object();
  const Json* rv = jfind(opts, "region");
  std::string raw = rv ? jsonEncode(*rv) : "";
  virtualRect vd = virtualDesktop();
  recRegion desk = hooks().desktop;
  if (desk.w == 0) desk = {vd.x, vd.y, vd.w, vd.h};
  auto region = parseRegion(raw, desk);
  if (!region) return fail(region.error());
  auto num = [&](const char* k, long long def) -> long long {
    const Json* v = jfind(opts, k);
    if (v && v->is_number_integer()) return v->get<long long>();
    if (v && v->is_number_float()) {
      double f = v->get<double>();
      // A whole number written as a float is accepted: 30.0 gives 30, while 29.5 falls through to
      // -1. A value of another type, such as a string, gives def.
      if (f == double((long long)f)) return (long long)f;
      return -1;  // refused: becomes the default
    }
    return def;
  };
  auto flag = [&](const char* k) {
    const Json* v = jfind(opts, k);
    // Only a JSON true counts; 1 or "true" leaves the option off.
    return v && v->is_boolean() && v->get<bool>();
  };
  auto text = [&](const char* k) {
    const Json* v = jfind(opts, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  recSpec spec;
  spec.Region = {region->x, region->y, recEven(region->w), recEven(region->h)};
  spec.FPS = recFps(num("fps", 30));
  spec.Cursor = flag("cursor");
  std::string mic(trimSpace(text("micDevice")));
  spec.MicDevice = flag("mic") ? mic : "";
  spec.Format = recFormatOK(text("format"));
  int countdown = recCountdown(num("countdown", 3));
  auto& s = R();
  {
    std::lock_guard g(s.mu);
    s.d = recData{};
    // From here recBusy() is true and a stop is remembered in stopFlag, although the worker has
    // not started yet.
    s.d.state = "preparing";
    s.d.spec = spec;
    s.d.opts = opts;
    s.d.opts["countdown"] = countdown;
    s.d.countdownOpt = countdown;
    s.d.system = flag("system");
    s.d.dir = text("dir");
    s.d.started = std::time(nullptr);
    s.app = &app;
  }
  savedWin saved;
  // If a snip cover is taken over, the window state comes from the snip, because the window's
  // present place is that of the cover. This has to be stored before the worker starts, as the bar
  // uses it.
  bool overlay = snipTakeOver(saved);
  if (!overlay) saved = saveWinState(app);
  {
    std::lock_guard g(s.mu);
    s.d.saved = saved;
    s.d.overlay = overlay;
  }
  worker([&app] { recRun(app); });
  return Json{{"started", true}};
}

namespace {

// Pause and resume: from one settled state through "pausing" to the next, on a worker.
bool transition(const char* from, Status (*step)(), const char* next) {
  {
    // Comparing and changing the state under one lock lets a double click start only one worker;
    // the second call finds "pausing" and gets false.
    std::lock_guard g(R().mu);
    if (R().d.state != from) return false;
    R().d.state = "pausing";
  }
  worker([step, next] {
    try {
      if (auto st = step(); !st) return recFail(st.error().text());
      recAfterTransition(next);
    } catch (const std::exception& e) {
      logPanic("recording", e.what());
      recFail(std::string("the recording failed: ") + e.what());
    }
  });
  return true;
}

}  // namespace

bool kxRecPause(App&) { return transition("recording", recStopSegment, "paused"); }

// Resuming starts a new ffmpeg with a new file; the pause had ended the previous one.
bool kxRecResume(App&) { return transition("paused", recStartSegment, "recording"); }

bool recStopAsync() {
  {
    std::lock_guard g(R().mu);
    const std::string st = R().d.state;
    if (st == "pausing" || st == "countdown" || st == "preparing") {
      // The worker owns the state in these phases, so the request is only noted. It is acted on in
      // the countdown or at the end of the step under way.
      R().d.stopFlag = true;
      return true;
    }
    if (st != "recording" && st != "paused") return false;
    // Set before the worker starts, so a second stop finds neither "recording" nor "paused" and
    // cannot begin another finish.
    R().d.state = "stopping";
  }
  worker([] { recFinish(); });
  return true;
}

bool kxRecStop(App&) { return recStopAsync(); }

Json kxRecStatus(App&) {
  std::lock_guard g(R().mu);
  const recData& d = R().d;
  auto total = d.accum;
  // With 10 seconds in ended segments and 4 in the running one the page gets 14. While paused cur
  // is empty and the total stands still.
  if (d.state == "recording" && d.cur) total += clk::now() - d.segStart;
  Json out = Json::object();
  out["state"] = d.state.empty() ? "idle" : d.state;
  out["seconds"] = std::chrono::duration<double>(total).count();
  out["countdown"] = d.countdown;
  out["progress"] = d.progress;
  if (!d.final_.empty()) out["path"] = pathToText(d.final_);
  if (!d.errText.empty()) out["error"] = d.errText;
  if (!d.notes.empty()) out["notes"] = d.notes;
  if (d.infoW) out["w"] = d.infoW;
  if (d.infoH) out["h"] = d.infoH;
  if (d.infoDur) out["duration"] = d.infoDur;
  out["audio"] = d.hasAudio;
  return out;
}

Json kxRecDevices(App&) { return recDevices(); }

bool recBarShown() {
  std::lock_guard g(R().mu);
  return R().d.barOn || R().d.overlay;
}

// For the program's end: ffmpeg gets "q" and three seconds, then it is killed. The parts are
// neither joined nor moved; they stay in the work folder. The lock covers only the copy of cur, so
// the waiting does not block other threads.
void recShutdown() {
  std::shared_ptr<recProc> p;
  {
    std::lock_guard g(R().mu);
    p = R().d.cur;
  }
  if (!p || p->pid <= 0) return;
  p->quit();
  if (!p->done.waitFor(milliseconds(3000))) killGroup(p->pid, SIGKILL);
  if (p->wavStop) (void)p->wavStop();
}

// The hooks are read afresh at each use, so they should be in place before a recording starts; a
// change in the middle would take effect at the next step.
void recSetTestHooks(recTestHooks h) {
  std::lock_guard g(R().mu);
  R().hooks = std::move(h);
}

}  // namespace mq
