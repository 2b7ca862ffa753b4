// The bridge harness: builds the real app object without a page and calls bound functions.
//   kxcall [--wait SECONDS] NAME [ARG...]   one call; each ARG is one JSON value (text that is not
//                                           JSON is taken as a text)
//   kxcall [--wait SECONDS] -               one call per line of standard input: a JSON array of
//                                           the name and the arguments
// Prints each JSON result on standard output, or the error text on standard error (exit status 1);
// every page hook the program evaluates appears on standard error as "hook: <script>". Before it
// exits it waits for the background work the calls started (default 60 s); work still running when
// the wait is over makes the exit status 1. KXCALL_TEST_CA names the certificate authorities that
// downloads trust instead of the system's (tests with a loopback HTTPS server).
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bridge.h"
#include "app/log_fns.h"
#include "app/startup.h"
#include "convert/engine_store.h"
#include "base/format.h"
#include "convert/edge.h"
#include "convert/office.h"
#include "base/json.h"
#include "base/log.h"
#include "base/ourtemp.h"
#include "base/proc.h"
#include "base/str.h"
#include "platform/uiloop.h"

using namespace mq;

namespace {

Json argValue(const std::string& a) {
  auto v = jsonDecode(a);
  if (v) return *v;
  return Json(a);
}

int gErr = 2;  // standard error as it was before the log took it

void errLine(const std::string& text) {
  std::string t = text + "\n";
  ssize_t n = write(gErr, t.data(), t.size());
  (void)n;
}

bool runCall(App& app, const Binder& b, const std::string& name, Json args) {
  auto r = b.call(app, name, std::move(args));
  if (!r) {
    errLine(r.error().text());
    return false;
  }
  // Written as it is encoded: a reply of megabytes is never held twice.
  bool whole = jsonEncodeReplyTo(*r, [](std::string_view piece) { fwrite(piece.data(), 1, piece.size(), stdout); });
  fputc('\n', stdout);
  fflush(stdout);
  if (!whole) errLine("kxcall: the reply could not be encoded");
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  double wait = 60;
  if (args.size() >= 2 && args[0] == "--wait") {
    auto w = parseDouble(args[1]);
    if (!w || *w < 0) {
      fprintf(stderr, "kxcall: --wait needs a number of seconds\n");
      return 2;
    }
    wait = *w;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    fprintf(stderr, "usage: kxcall [--wait SECONDS] NAME [ARG...] | kxcall [--wait SECONDS] -\n");
    return 2;
  }
  installCrashHandlers();
  prepareChildren();
  initTables();
  // Tests serve downloads from a loopback HTTPS server with a certificate of their own; only this
  // harness reads the setting, never the program.
  if (const char* ca = getenv("KXCALL_TEST_CA"); ca && *ca) engSetCAFileForTest(ca);
  // Tests of many real LibreOffice runs on a loaded machine give each more than a user's 90 seconds,
  // so that slowness is not taken for what they look for.
  if (const char* ms = getenv("KXCALL_TEST_OFFICE_LIMIT_MS"); ms && *ms) ofcSetLimitForTest(std::chrono::milliseconds(atoll(ms)));
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;
  gErr = fcntl(2, F_DUPFD_CLOEXEC, 3);  // not handed to children (an update script outlives us)
  setHookOutput(gErr);
  startLog({.exe = exe, .args = args, .versionsLine = [] { return versionsLine("none (bridge harness)", false); }});
  sweepLeftovers();
  uiInit();
  auto made = newApp({});
  if (!made) {
    errLine(made.error().text());
    return 1;
  }
  App& app = **made;
  app.uiTid = std::this_thread::get_id();
  Binder b;
  bindAll(b);

  bool ok = true;
  if (args[0] == "-") {
    // Standard input is a source of the UI loop, so work that waits for the loop (hooks, onUI)
    // goes on while the next line has not come yet.
    struct Batch {
      App* app = nullptr;
      const Binder* b = nullptr;
      std::string pending;
      size_t scanned = 0;  // pending holds no line end before this
      bool eof = false;
      bool ok = true;
      void line(std::string_view raw) {
        if (trimSpace(raw).empty()) return;
        auto v = jsonDecode(raw);
        if (!v || !v->is_array() || v->empty() || !(*v)[0].is_string()) {
          errLine("kxcall: each line is a JSON array: name, then the arguments");
          ok = false;
          return;
        }
        std::string name = (*v)[0].get<std::string>();
        v->erase(v->begin());  // the rest are the arguments, moved on whole
        ok = runCall(*app, *b, name, std::move(*v)) && ok;
      }
    } batch;
    batch.app = &app;
    batch.b = &b;
    // Calls from a file: room for all of it at once, so a long line is not moved as it grows.
    struct stat st {};
    if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) batch.pending.reserve(size_t(st.st_size) + 65536);
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [](gint fd, GIOCondition, gpointer p) -> gboolean {
      auto* bt = static_cast<Batch*>(p);
      // Read straight into the buffer; a line of many megabytes is neither copied nor scanned again.
      std::string& buf = bt->pending;
      size_t had = buf.size();
      buf.resize(had + 65536);
      ssize_t n = read(fd, buf.data() + had, 65536);
      buf.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
      size_t from = 0;
      for (size_t nl; (nl = buf.find('\n', bt->scanned)) != std::string::npos;) {
        bt->line(std::string_view(buf).substr(from, nl - from));
        from = bt->scanned = nl + 1;
      }
      if (from) {
        buf.erase(0, from);
      }
      bt->scanned = buf.size();
      if (n > 0) return G_SOURCE_CONTINUE;
      if (!bt->pending.empty()) bt->line(bt->pending);
      bt->pending.clear();
      bt->eof = true;
      return G_SOURCE_REMOVE;
    }, &batch);
    while (!batch.eof) uiWaitFor([&] { return batch.eof; }, std::chrono::hours(1));
    ok = batch.ok;
  } else {
    Json callArgs = Json::array();
    for (size_t i = 1; i < args.size(); i++) callArgs.push_back(argValue(args[i]));
    ok = runCall(app, b, args[0], callArgs);
  }
  // Background work reports through hooks queued for the UI thread: run the loop until it is done.
  bool settled = uiWaitFor([] { return tasksRunning() == 0 && uiPending() == 0; },
                           std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)));
  uiDrain();
  // Work cut short by the wait is not a finished call: whoever times or checks it must know.
  if (!settled && tasksRunning() > 0) {
    errLine("kxcall: background work still running after " + fmtNumber(wait) + " s");
    ok = false;
  }
  // The conversion browser goes with the harness: waited for, its profile removed.
  edgeConvShutdown();
  // Work cut short leaves no part of its outputs behind.
  if (!settled) removeLiveTemporaries();
  endLog("bridge harness done");
  fflush(stdout);
  _exit(ok ? 0 : 1);
}
