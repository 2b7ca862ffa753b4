/*
 * Carries work from other threads to the UI thread and scripts to the page. dispatchUI appends to
 * a queue under a lock and writes to an eventfd; the GLib loop sees it readable, and onWake drains
 * the queue on the thread that runs the loop. onUI adds a wait for the result, and evalPage sends
 * scripts the same way. uiInit has to run first on the future UI thread: until then functions only
 * pile up in the queue, and onUI runs its function in the caller.
 */
#include "platform/uiloop.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <errno.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/page.h"
#include "platform/x11conn.h"

namespace mq {
namespace {

// mu guards the queue and the set-up in uiInit; evalMu guards eval and hookFd. Neither is held
// while a queued function or the evaluator runs, so those may call back into this code.
struct Loop {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  int efd = -1;
  std::thread::id uiThread;
  bool initialised = false;
  GMainLoop* loop = nullptr;
  bool quit = false;
  std::function<void(const std::string&)> eval;
  std::mutex evalMu;
  int hookFd = 2;
};

Loop& L() {
  static Loop* l = new Loop();  // lives to process end: workers may still dispatch during exit
  return *l;
}

// Exceptions end here because drainQueue is called from a GLib callback, and they must not unwind
// through C frames. The rest of the batch still runs.
void runOne(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logPanic("dispatch", e.what());
  } catch (...) {
    logPanic("dispatch", "unknown exception");
  }
}

void drainQueue() {
  auto& l = L();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(l.mu);
    // Takes the whole queue at once and runs it unlocked. A function dispatched by one of these
    // lands in the emptied queue and waits for the next drain, so work that requeues itself cannot
    // hold the loop here.
    batch.swap(l.queue);
  }
  for (auto& fn : batch) runOne(fn);
}

gboolean onWake(gint fd, GIOCondition, gpointer) {
  uint64_t n;
  // The counter is cleared before the drain. A function queued meanwhile then raises it again and
  // brings another wake; the other way round, that signal could be swallowed. The descriptor is
  // non-blocking, so the loop ends once it is empty.
  while (read(fd, &n, sizeof n) > 0) {
  }
  drainQueue();
  return G_SOURCE_CONTINUE;
}

void wake() {
  auto& l = L();
  if (l.efd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(l.efd, &one, sizeof one);
  (void)r;
}

}  // namespace

void uiInit() {
  // Before GTK or anything else of ours speaks to the X server: some of our threads have their own
  // connections.
  xInitThreads();
  auto& l = L();
  std::lock_guard lock(l.mu);
  if (l.initialised) return;
  l.uiThread = std::this_thread::get_id();
  l.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.efd >= 0) g_unix_fd_add(l.efd, G_IO_IN, onWake, nullptr);
  l.loop = g_main_loop_new(nullptr, FALSE);
  l.initialised = true;
  // Functions dispatched before this point found no eventfd to write to, so their wake is made up
  // for here.
  if (!l.queue.empty() && l.efd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(l.efd, &one, sizeof one);
    (void)r;
  }
}

void uiRun() {
  auto& l = L();
  // A uiQuit that came before uiRun counts too: the loop is then not entered.
  if (!l.loop || l.quit) return;
  g_main_loop_run(l.loop);
}

void uiQuit() {
  auto& l = L();
  l.quit = true;
  if (l.loop) g_main_loop_quit(l.loop);
}

bool uiQuitRequested() { return L().quit; }

bool uiWaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  GMainContext* ctx = g_main_context_default();
  // The condition is tested before the deadline, so a zero timeout still looks at it. Dispatched
  // functions run inside these iterations, and pred may depend on them.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    // A short timer keeps the deadline honoured when nothing else wakes the loop.
    GSource* t = g_timeout_source_new(50);
    g_source_set_callback(t, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(t, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(t);
    g_source_unref(t);
  }
  return true;
}

void uiDrain() { drainQueue(); }

void uiWake() { wake(); }

size_t uiPending() {
  auto& l = L();
  std::lock_guard lock(l.mu);
  return l.queue.size();
}

void setPageEvaluator(std::function<void(const std::string&)> eval) {
  auto& l = L();
  std::lock_guard lock(l.evalMu);
  l.eval = std::move(eval);
}

void setHookOutput(int fd) {
  auto& l = L();
  std::lock_guard lock(l.evalMu);
  l.hookFd = fd;
}

void writeAll(int fd, std::string_view s) {
  // A write may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// ---- page.h ----

bool onUIThread() {
  auto& l = L();
  return l.initialised && std::this_thread::get_id() == l.uiThread;
}

void dispatchUI(std::function<void()> fn) {
  auto& l = L();
  {
    std::lock_guard lock(l.mu);
    l.queue.push_back(std::move(fn));
  }
  wake();
}

bool onUI(const std::function<void()>& fn) {
  auto& l = L();
  if (!l.initialised || onUIThread()) {
    fn();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, not on the stack: after a timeout the caller returns while the queued function may
  // still run and report here.
  auto done = std::make_shared<Done>();
  dispatchUI([fn, done] {
    try {
      fn();
    } catch (...) {
      // A throwing function also counts as done, so the caller gets true at once instead of
      // waiting out the 15 seconds; the rethrow lets runOne log it.
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
      throw;
    }
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  if (!done->cv.wait_for(lock, std::chrono::seconds(15), [&] { return done->done; })) {
    logf("WARN", "onUI: the window thread did not answer in 15 s");
    return false;
  }
  return true;
}

void evalPage(std::string script) {
  auto& l = L();
  std::function<void(const std::string&)> eval;
  {
    std::lock_guard lock(l.evalMu);
    eval = l.eval;
  }
  if (!eval) {
    // The bridge harness has no page: report the script instead.
    std::string line = "hook: " + script + "\n";
    std::lock_guard lock(l.evalMu);
    writeAll(l.hookFd, line);
    return;
  }
  // The evaluator is copied into the closure, so scripts already queued still go to it after
  // setPageEvaluator replaces it.
  dispatchUI([eval, s = std::move(script)] { eval(s); });
}

void evalPageNow(std::string script) {
  auto& l = L();
  std::function<void(const std::string&)> eval;
  // Off the UI thread eval stays empty and the script takes the queued way. On it, the script
  // overtakes those already waiting.
  if (onUIThread()) {
    std::lock_guard lock(l.evalMu);
    eval = l.eval;
  }
  if (eval) eval(script);
  else evalPage(std::move(script));
}

// The arguments are pasted in as they are, so they must already be JavaScript source. Nothing
// happens while window.kx is unset, but a missing hook on it throws in the page.
std::string hookPlain(std::string_view hook, std::string_view args) {
  std::string s = "window.kx && window.kx.";
  s += hook;
  s += "(";
  s += args;
  s += ")";
  return s;
}

// Also tests the hook itself, so a page that lacks it skips the call.
std::string hookGuarded(std::string_view hook, std::string_view args) {
  std::string s = "window.kx && window.kx.";
  s += hook;
  s += " && window.kx.";
  s += hook;
  s += "(";
  s += args;
  s += ")";
  return s;
}

}  // namespace mq
