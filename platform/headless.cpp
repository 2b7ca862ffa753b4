#include "platform/headless.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error.h"

namespace mq {

Result<std::unique_ptr<HeadlessBrowser>> HeadlessBrowser::start(const std::string& exe, std::vector<std::string> args,
                                                                std::string lost, std::vector<std::string> env) {
  SpawnSpec spec;
  spec.argv = {exe};
  // The pipe first: a switch list that ends in the start page keeps it last.
  spec.argv.push_back("--remote-debugging-pipe");
  // The sandbox cannot start as root; the page host makes the same choice.
  if (geteuid() == 0) spec.argv.push_back("--no-sandbox");
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.pipeErr = true;
  spec.env = std::move(env);
  auto started = spawnDevToolsChild(std::move(spec));
  if (!started) return fail(started.error());
  const Child* child = &started->child;
  std::unique_ptr<HeadlessBrowser> b(new HeadlessBrowser);
  b->pid_ = child->pid;
  b->pipe_ = DevToolsPipe::threaded(started->cmdWrite, started->repRead, std::move(lost));
  // The error stream is read until every holder has closed it.
  b->tail_ = browserTail::read(child->err);
  // Noticed without reaping: until kill() reaps it the pid, and so the group, cannot be reused.
  b->watch_ = std::thread([self = b.get()] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    self->exited_ = true;
  });
  return b;
}

void HeadlessBrowser::kill() {
  if (pid_ <= 0) return;
  // Also after the browser exited by itself: whatever it left in its group goes with it.
  killGroup(pid_, SIGKILL);
  if (watch_.joinable()) watch_.join();
  waitChild(pid_);
  pid_ = -1;
}

HeadlessBrowser::~HeadlessBrowser() {
  kill();
  pipe_.reset();
}

std::string HeadlessBrowser::errTail() { return tail_->text(); }

Error HeadlessBrowser::startFailure(std::chrono::milliseconds waited) {
  using namespace std::chrono_literals;
  // A pipe that ended means a browser on its way out: its end, and its last words, are waited for.
  browserEnd end;
  end.status = waitEndOf(pid_, pipe_->lost() ? 10s : 0ms);
  if (end.status) tail_->waitEnd(3s);
  end.errTail = tail_->text();
  return chromiumStartError(end, waited);
}

}  // namespace mq
