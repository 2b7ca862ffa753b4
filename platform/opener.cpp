#include "platform/opener.h"

#include <gio/gio.h>
#include <glib.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/log.h"
#include "base/proc.h"
#include "platform/page.h"
#include "platform/uiloop.h"

namespace mq {

std::string openerProgram() {
  const char* o = getenv("MARROWQUILL_OPENER");
  return o && *o ? o : "xdg-open";
}

namespace {

struct Opener {
  pid_t pid = -1;
  int err = -1;  // read end of the opener's error stream
  tailBuf tail;
  bool exited = false;
  int status = 0;

  // Reads what is there without waiting; false at the end of the stream.
  bool drain() {
    if (err < 0) return false;
    char buf[4096];
    for (;;) {
      ssize_t n = read(err, buf, sizeof buf);
      if (n > 0) {
        tail.write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      ::close(err);
      err = -1;
      return false;
    }
  }
  bool reap() {
    if (exited) return true;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      exited = true;
      status = r == pid ? st : 0;
    }
    return exited;
  }
};

Error openerFailure(const std::string& prog, int status, const tailBuf& tail) {
  std::string how = WIFSIGNALED(status) ? sfmt("ended by signal %d", WTERMSIG(status))
                                        : sfmt("exit status %d", WEXITSTATUS(status));
  std::string words = tail.text();
  if (words.empty()) return errorf("%s failed (%s)", prog, how);
  return errorf("%s failed (%s): %s", prog, how, words);
}

bool failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

// What the user is told, in the program's words: the opener's own (a browser's log line, a shell
// message) go to the log. The exit statuses are xdg-open's.
Error userFailure(const std::string& target, int status) {
  const char* why = "the program for it failed";
  if (WIFSIGNALED(status)) why = "the desktop's opener was stopped";
  else if (WEXITSTATUS(status) == 1) why = "the desktop's opener did not understand it";
  else if (WEXITSTATUS(status) == 2) why = "it does not exist";
  else if (WEXITSTATUS(status) == 3) why = "no program on this computer opens it";
  return errorf("could not open %s: %s", target, why);
}

}  // namespace

Status openWithDesktop(const std::string& target, std::chrono::milliseconds wait) {
  std::string prog = openerProgram();
  std::string path = findOnPath(prog);
  if (path.empty()) return fail(errorf("could not start %s: not found", prog));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  // Its own session: the opener and the program it starts are outside our process group, get no
  // parent-death signal and outlive this program.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(target.c_str()), nullptr};
  auto op = std::make_shared<Opener>();
  int rc = posix_spawn(&op->pid, path.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(errorf("could not start %s: %v", prog, sysError("posix_spawn", rc)));
  }
  op->err = fds[0];
  fcntl(op->err, F_SETFL, fcntl(op->err, F_GETFL) | O_NONBLOCK);

  // Its failures (no handler, a missing file) come at once; an opener still running after the wait
  // has started its program, which may run in its place until the user closes it.
  auto done = [op] {
    op->drain();
    return op->reap();
  };
  if (onUIThread()) {
    uiWaitFor(done, wait);
  } else {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (op->exited) {
    // The rest of what it wrote is already in the pipe unless a program it started keeps it open.
    op->drain();
    Error e = openerFailure(prog, op->status, op->tail);
    if (op->err >= 0) {
      // Left to a thread that reads the stream to its end, so the started program never blocks on it.
      std::thread([op] {
        fcntl(op->err, F_SETFL, fcntl(op->err, F_GETFL) & ~O_NONBLOCK);
        while (op->drain()) {
        }
      }).detach();
    }
    if (!failed(op->status)) return {};
    logf("WARN", "opening %q: %v", target, e);
    return fail(userFailure(target, op->status));
  }
  // Watched from a thread: the stream is read while it runs (an opener that writes much never
  // blocks on a full pipe), and its status is taken (no zombie) and a failure logged.
  std::thread([op, prog, target] {
    while (!op->reap()) {
      if (op->err < 0) {
        int st = 0;
        pid_t r;
        do r = waitpid(op->pid, &st, 0);
        while (r < 0 && errno == EINTR);
        op->exited = true;
        op->status = r == op->pid ? st : 0;
        break;
      }
      pollfd p{op->err, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) op->drain();
    }
    // What it wrote last is in the pipe already; a program it started may hold the pipe open, so
    // this read does not wait.
    op->drain();
    if (failed(op->status)) logf("WARN", "opening %q: %v", target, openerFailure(prog, op->status, op->tail));
    if (op->err < 0) return;
    fcntl(op->err, F_SETFL, fcntl(op->err, F_GETFL) & ~O_NONBLOCK);
    while (op->drain()) {
    }
  }).detach();
  return {};
}

bool fileManagerCall(const char* method, const std::vector<std::string>& paths) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) {
    std::string url = fileURL(path);
    g_variant_builder_add(&items, "s", url.c_str());
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", method,
                                            g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &err);
  bool ok = r != nullptr;
  if (r) g_variant_unref(r);
  if (err) g_error_free(err);
  g_object_unref(bus);
  return ok;
}

bool showInFileManager(const std::string& path) { return fileManagerCall("ShowItems", {path}); }

namespace {
std::string special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  return p ? p : "";
}
}  // namespace

std::string userPicturesDir() { return special(G_USER_DIRECTORY_PICTURES); }
std::string userVideosDir() { return special(G_USER_DIRECTORY_VIDEOS); }
std::string userDocumentsDir() { return special(G_USER_DIRECTORY_DOCUMENTS); }

}  // namespace mq
