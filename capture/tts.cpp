/*
 * Starts a headless browser, attaches to its blank page over a pair of pipes, and relays a
 * loopback WebSocket to that page. Startup is blocking: ttsStart uses PipeTalk to find the page
 * and open a session, then hands the pipe ends, the unread bytes and the listener to a Relay. From
 * then on one thread runs the relay's io_context, and commands go from socket to pipe while
 * replies and events come back. The current run sits in gRun under gMu, and destroying it kills
 * the browser before stopping the thread.
 */
#include "capture/tts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "platform/devtools.h"

namespace mq {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The origin the program's own page sends when it opens the socket.
constexpr const char* kPageOrigin = "file://";

// Blocking talk over the browser's pipe while the relay is not yet running.
struct PipeTalk {
  // Bytes read past the last whole message stay in buf; ttsStart passes them on to the Relay, so a
  // message cut in half by the handover is not lost.
  int w = -1, r = -1;
  std::string buf;
  int64_t next = 1;

  // Each message ends in a NUL byte, and a short write is continued from off until the whole
  // message is out. False means the pipe can no longer be written.
  bool send(const std::string& method, Json params, const std::string& session = "") {
    Json m = {{"id", next++}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    std::string s = m.dump() + '\0';
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(w, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // The reply to the last command sent, or nothing when the time ran out or the pipe closed.
  std::optional<Json> reply(std::chrono::steady_clock::time_point until) {
    // After the first send next is 2, so want is 1. Events and late replies to earlier commands
    // are read and dropped.
    int64_t want = next - 1;
    for (;;) {
      size_t z;
      while ((z = buf.find('\0')) != std::string::npos) {
        std::string msg = buf.substr(0, z);
        buf.erase(0, z + 1);
        auto j = jsonDecode(msg);
        if (j && j->is_object() && j->contains("id") && (*j)["id"] == want) return *j;
      }
      // Recomputed on every round, so interruptions and unrelated messages cannot stretch the
      // deadline. Less than a whole millisecond left rounds down to 0 and counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{r, POLLIN, 0};
      int pr = ::poll(&p, 1, int(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::read(r, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf.append(tmp, size_t(n));
    }
  }
};

// Forwards one page connection at a time to the browser's blank page. Everything runs on its own
// thread; only start and the destructor are called from outside.
class Relay {
 public:
  Relay(tcp::acceptor&& acc, asio::io_context& ioc, int wfd, int rfd, std::string leftover, std::string token,
        std::string session)
      : ioc_(ioc), acc_(std::move(acc)), out_(ioc, wfd), in_(ioc, rfd), buf_(std::move(leftover)),
        token_(std::move(token)), session_(std::move(session)) {}

  // Must run before the io_context has its thread, since drainPipe touches the same buffer as the
  // read handler. The drain is needed because readPipe looks at buf_ only after new bytes arrive,
  // and whole messages may already be waiting there.
  void start() {
    accept();
    readPipe();
    drainPipe();
  }

 private:
  // Kept alive by the shared_ptr in its pending handlers, so a replaced client lasts until its
  // last operation ends. Beast allows one write at a time on a stream, hence the queue and the
  // writing flag.
  struct Client {
    explicit Client(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer rbuf;
    std::deque<std::string> queue;
    bool writing = false, open = false;
  };

  void accept() {
    acc_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec != asio::error::operation_aborted) accept();
        return;
      }
      handshake(std::make_shared<Client>(std::move(s)));
      accept();
    });
  }

  // The HTTP request is read by hand, so that its path and origin can be checked before the
  // WebSocket upgrade. The request and buffer are shared pointers because they must outlive this
  // call.
  void handshake(std::shared_ptr<Client> c) {
    auto req = std::make_shared<http::request<http::string_body>>();
    auto hbuf = std::make_shared<beast::flat_buffer>();
    http::async_read(c->ws.next_layer(), *hbuf, *req, [this, c, req, hbuf](beast::error_code ec, size_t) {
      if (ec) return;
      bool ok = websocket::is_upgrade(*req) && req->target() == "/" + token_ &&
                (*req)[http::field::origin] == kPageOrigin;
      if (!ok) {
        // Wrong path or origin: refused before any byte reaches the browser.
        auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, req->version());
        res->set(http::field::content_type, "text/plain");
        res->body() = "forbidden\n";
        res->keep_alive(false);
        res->prepare_payload();
        http::async_write(c->ws.next_layer(), *res, [c, res](beast::error_code, size_t) {
          beast::error_code e;
          c->ws.next_layer().shutdown(tcp::socket::shutdown_both, e);
          c->ws.next_layer().close(e);
        });
        return;
      }
      // The newest connection wins. The old client is marked not open before its close begins, so
      // toClient queues nothing more for it.
      c->ws.async_accept(*req, [this, c](beast::error_code ec2) {
        if (ec2) return;
        if (client_ && client_->open) {
          client_->open = false;
          client_->ws.async_close(websocket::close_code::normal, [old = client_](beast::error_code) {});
        }
        // Replies still due to the old page would otherwise reach the new one, under ids it may be
        // using itself.
        pending_.clear();
        client_ = c;
        c->open = true;
        readClient(c);
      });
    });
  }

  void readClient(std::shared_ptr<Client> c) {
    c->ws.async_read(c->rbuf, [this, c](beast::error_code ec, size_t) {
      if (ec) {
        c->open = false;
        // A replaced client's read also ends here, by which time client_ may already be its
        // successor and must be left alone.
        if (client_ == c) client_.reset();
        return;
      }
      std::string text = beast::buffers_to_string(c->rbuf.data());
      c->rbuf.consume(c->rbuf.size());
      fromPage(c, text);
      readClient(c);
    });
  }

  // Gives each command an id of the relay's own and remembers the page's. For example, page id 1
  // goes out as 1000 with pending_[1000] = 1, and fromBrowser turns the reply's 1000 back into 1.
  // Messages without an integer id are dropped without an answer.
  void fromPage(const std::shared_ptr<Client>& c, const std::string& text) {
    auto j = jsonDecode(text);
    if (!j || !j->is_object() || !j->contains("id") || !(*j)["id"].is_number_integer()) return;
    Json pageId = (*j)["id"];
    std::string method = j->value("method", "");
    // The page speaks through the page's script runtime only; nothing reaches the browser itself.
    if (method.rfind("Runtime.", 0) != 0) {
      toClient(c, Json{{"id", pageId}, {"error", {{"code", -32601}, {"message", "method not allowed: " + method}}}}.dump());
      return;
    }
    int64_t id = next_++;
    pending_[id] = pageId;
    Json m = {{"id", id}, {"method", method}, {"sessionId", session_}};
    m["params"] = j->contains("params") && (*j)["params"].is_object() ? (*j)["params"] : Json::object();
    toPipe(m.dump());
  }

  void toClient(const std::shared_ptr<Client>& c, std::string msg) {
    if (!c || !c->open) return;
    c->queue.push_back(std::move(msg));
    if (!c->writing) writeClient(c);
  }
  void writeClient(std::shared_ptr<Client> c) {
    if (c->queue.empty() || !c->open) {
      c->writing = false;
      return;
    }
    c->writing = true;
    c->ws.text(true);
    // The buffer points into the queue's front string, so that string is popped only once the
    // write has finished. Adding to the back of a deque does not move it.
    c->ws.async_write(asio::buffer(c->queue.front()), [this, c](beast::error_code ec, size_t) {
      c->queue.pop_front();
      if (ec) {
        c->open = false;
        c->writing = false;
        return;
      }
      writeClient(c);
    });
  }

  // Same scheme as toClient and writeClient: one write in flight, the rest queued, so messages
  // never interleave on the pipe.
  void toPipe(std::string msg) {
    msg.push_back('\0');
    pipeQueue_.push_back(std::move(msg));
    if (!pipeWriting_) writePipe();
  }
  void writePipe() {
    if (pipeQueue_.empty()) {
      pipeWriting_ = false;
      return;
    }
    pipeWriting_ = true;
    asio::async_write(out_, asio::buffer(pipeQueue_.front()), [this](beast::error_code ec, size_t) {
      pipeQueue_.pop_front();
      if (ec) {
        pipeWriting_ = false;
        return;
      }
      writePipe();
    });
  }

  void readPipe() {
    in_.async_read_some(asio::buffer(rtmp_), [this](beast::error_code ec, size_t n) {
      if (ec) {
        // The browser is gone: so is the page's connection.
        if (client_ && client_->open) {
          client_->open = false;
          client_->ws.async_close(websocket::close_code::going_away, [c = client_](beast::error_code) {});
        }
        return;
      }
      buf_.append(rtmp_.data(), n);
      drainPipe();
      readPipe();
    });
  }

  // One read may hold several messages or part of one. With "A\0B" in the buffer, A is handled and
  // B stays until its NUL arrives.
  void drainPipe() {
    size_t z;
    while ((z = buf_.find('\0')) != std::string::npos) {
      std::string msg = buf_.substr(0, z);
      buf_.erase(0, z + 1);
      fromBrowser(msg);
    }
  }

  void fromBrowser(const std::string& msg) {
    auto j = jsonDecode(msg);
    if (!j || !j->is_object()) return;
    if (j->contains("id")) {
      if (!(*j)["id"].is_number_integer()) return;
      auto it = pending_.find((*j)["id"].get<int64_t>());
      // Not a command of the current page: a late reply from startup, or one meant for a replaced
      // client.
      if (it == pending_.end()) return;
      (*j)["id"] = it->second;
      pending_.erase(it);
      j->erase("sessionId");
      toClient(client_, j->dump());
      return;
    }
    // Events of the browser itself or of other sessions stop here. The session id is then removed,
    // as the page never sent one.
    if (j->value("sessionId", "") != session_) return;
    j->erase("sessionId");
    toClient(client_, j->dump());
  }

  asio::io_context& ioc_;
  tcp::acceptor acc_;
  asio::posix::stream_descriptor out_, in_;
  std::string buf_;
  // A member rather than a local, because the asynchronous read fills it after readPipe has
  // returned.
  std::array<char, 65536> rtmp_{};
  std::string token_, session_;
  std::shared_ptr<Client> client_;
  std::map<int64_t, Json> pending_;
  // Starts far above the ids PipeTalk can reach in its 20 seconds of tries, so a late startup
  // reply matches no pending command.
  int64_t next_ = 1000;
  std::deque<std::string> pipeQueue_;
  bool pipeWriting_ = false;
};

// One running browser with its relay.
struct Running {
  pid_t pid = -1;
  std::string address;
  // Shared, because the detached waiter can outlive this object.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);  // set by the waiter, under the lock
  asio::io_context ioc;
  std::unique_ptr<Relay> relay;
  std::thread thread;

  // The thread is joined before the relay goes, since its handlers hold a bare pointer to the
  // relay. The pid test covers a start that failed before any browser was spawned.
  ~Running() {
    if (pid > 0) killGroup(pid, SIGKILL);
    ioc.stop();
    if (thread.joinable()) thread.join();
    relay.reset();  // closes the pipe ends and the listener
  }
};

// Guards gRun and the ended flag. Stopping a run joins the relay thread with this held, so a relay
// handler must never wait for it.
std::mutex gMu;
std::unique_ptr<Running> gRun;

// Kills the running browser and forgets it (with gMu held).
void stopLocked() { gRun.reset(); }

}  // namespace

std::string findVoiceBrowser() {
  // When the variable is set its lookup is final: an empty result does not fall through to Edge.
  if (const char* o = std::getenv("MARROWQUILL_TTS_BROWSER"); o && *o) return findOnPath(o);
  for (const char* n : {"microsoft-edge", "microsoft-edge-stable", "microsoft-edge-beta", "microsoft-edge-dev"}) {
    std::string p = findOnPath(n);
    if (!p.empty()) return p;
  }
  if (isRegular("/opt/microsoft/msedge/msedge") && access("/opt/microsoft/msedge/msedge", X_OK) == 0)
    return "/opt/microsoft/msedge/msedge";
  return "";
}

// Holds the lock for the whole start, so a second caller waits and then gets the same address. A
// run whose browser has ended is cleared away and replaced.
Result<std::string> ttsStart(const std::string& localDir) {
  std::lock_guard lock(gMu);
  if (gRun && gRun->pid > 0 && !*gRun->ended && !gRun->address.empty()) return gRun->address;
  stopLocked();
  std::string exe = findVoiceBrowser();
  if (exe.empty()) return fail("Microsoft Edge is not installed");

  // Declared before the acceptor, which uses its io_context and so must be destroyed first on an
  // early return.
  auto run = std::make_unique<Running>();
  // The listener stays open from here on, so no other program can take its port meanwhile.
  tcp::acceptor acc(run->ioc);
  try {
    acc.open(tcp::v4());
    // Port 0 lets the kernel pick a free port, read back below.
    acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acc.listen();
  } catch (const boost::system::system_error& e) {
    return fail(sfmt("listen on 127.0.0.1: %s", e.code().message()));
  }
  int port = acc.local_endpoint().port();
  auto token = randomToken(16);
  if (!token) return fail(token.error());

  std::string profile = localDir + "/edge-voices";
  (void)mkdirAll(profile, 0755);

  SpawnSpec spec;
  spec.argv = {exe,
               "--headless=new",
               "--remote-debugging-pipe",
               "--disable-sync",
               "--user-data-dir=" + profile,
               "--no-first-run",
               "--no-default-browser-check",
               "--disable-extensions",
               "--autoplay-policy=no-user-gesture-required",
               // Without it the browser lists none of the computer's voices.
               "--enable-speech-dispatcher"};
  if (geteuid() == 0) spec.argv.push_back("--no-sandbox");
  // Opens the blank page that the target search below looks for.
  spec.argv.push_back("about:blank");
  spec.quietErr = true;
  auto started = spawnDevToolsChild(std::move(spec));
  if (!started) return fail(started.error());
  const Child* child = &started->child;
  // These two descriptors belong to this function until the Relay takes them over, so the failure
  // path closes them itself.
  const int cmdW = started->cmdWrite, repR = started->repRead;
  run->pid = child->pid;
  // Reaps the browser and records its end. It captures the pid and flag by value, as the Running
  // may be gone by then.
  std::thread([pid = child->pid, ended = run->ended] {
    waitChild(pid);
    std::lock_guard l(gMu);
    *ended = true;
  }).detach();
  logf("INFO", "speech helper: started %s on port %d (pid %d)", exe, port, int(child->pid));

  PipeTalk talk;
  talk.w = cmdW;
  talk.r = repR;
  auto giveUp = std::chrono::steady_clock::now() + 20s;
  std::string target;
  // The page may not exist yet just after launch, so the question is repeated, each try waiting at
  // most 2 seconds for its reply. A failed send ends the search at once.
  while (target.empty() && std::chrono::steady_clock::now() < giveUp) {
    if (!talk.send("Target.getTargets", Json::object())) break;
    auto r = talk.reply(std::min(giveUp, std::chrono::steady_clock::now() + 2s));
    if (r && r->contains("result")) {
      const Json& infos = (*r)["result"].contains("targetInfos") ? (*r)["result"]["targetInfos"] : Json::array();
      for (const auto& t : infos)
        if (t.is_object() && t.value("type", "") == "page" && t.value("url", "") == "about:blank" &&
            !t.value("targetId", "").empty()) {
          target = t.value("targetId", "");
          break;
        }
    }
    if (target.empty()) std::this_thread::sleep_for(300ms);
  }
  std::string session;
  if (!target.empty() && talk.send("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})) {
    // Leaves at least 2 seconds for attaching: a page found after 19 seconds has until 21, one
    // found after 5 has until 20.
    auto r = talk.reply(std::max(giveUp, std::chrono::steady_clock::now() + 2s));
    if (r && r->contains("result")) session = (*r)["result"].value("sessionId", "");
  }
  if (session.empty()) {
    ::close(cmdW);
    ::close(repR);
    return fail("Microsoft Edge did not start in time");  // run's destructor kills the browser
  }
  run->relay = std::make_unique<Relay>(std::move(acc), run->ioc, cmdW, repR, talk.buf, *token, session);
  run->relay->start();
  // The bare pointer stays valid when run moves into gRun, because the object itself does not move
  // and its destructor joins this thread.
  run->thread = std::thread([r = run.get()] {
    try {
      r->ioc.run();
    } catch (const std::exception& e) {
      logPanic("speech relay", e.what());
    }
  });
  run->address = sfmt("ws://127.0.0.1:%d/%s", port, *token);
  gRun = std::move(run);
  return gRun->address;
}

void ttsShutdown() {
  std::lock_guard lock(gMu);
  stopLocked();
}

pid_t ttsBrowserPid() {
  std::lock_guard lock(gMu);
  // A browser that has died still has its gRun until the next start or shutdown, so the flag is
  // checked too.
  return gRun && !*gRun->ended ? gRun->pid : -1;
}

}  // namespace mq
