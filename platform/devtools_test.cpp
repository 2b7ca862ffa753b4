/*
 * Plays the browser's side of a DevTools connection over two real pipes and checks what the
 * connection makes of replies, events, crashes and a closed pipe. What the connection writes is
 * read from fromUs[0]; what the test writes to toUs[1] comes back as a reply, matched by the id
 * copied from the request, or as an event. A blocking request needs somebody to answer it, so the
 * answers come from a peer thread, which is joined before the objects it captured go away. The
 * last test drives a connection of the UI loop instead.
 */
#include "platform/devtools.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/json.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

// The browser's end of a threaded connection: reads our requests, writes replies and events.
struct FakeBrowser {
  int toUs[2], fromUs[2];
  std::unique_ptr<DevToolsPipe> pipe;
  std::string buf;
  // threaded: our end is a threaded connection; else the test makes its own on fromUs[1], toUs[0].
  explicit FakeBrowser(bool threaded = true) {
    EXPECT_EQ(pipe2(toUs, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromUs, O_CLOEXEC), 0);
    if (threaded) pipe = DevToolsPipe::threaded(fromUs[1], toUs[0], "connection lost");
  }
  // The connection goes first, while the far ends of both pipes are still open. In a test that
  // makes its own connection, pipe is null and the reset does nothing.
  ~FakeBrowser() {
    pipe.reset();
    if (toUs[1] >= 0) ::close(toUs[1]);
    ::close(fromUs[0]);
  }
  // Blocks until a whole message is in. One read may bring part of a message or several, so the
  // bytes after the NUL stay in buf for the next call. The end of the pipe and undecodable text
  // both give a null Json.
  Json readRequest() {
    for (;;) {
      size_t z = buf.find('\0');
      if (z != std::string::npos) {
        auto j = jsonDecode(std::string_view(buf).substr(0, z));
        buf.erase(0, z + 1);
        return j ? *j : Json();
      }
      char c[4096];
      ssize_t n = ::read(fromUs[0], c, sizeof c);
      if (n <= 0) return Json();
      buf.append(c, static_cast<size_t>(n));
    }
  }
  void send(const Json& m) {
    std::string t = m.dump();
    t.push_back('\0');
    ASSERT_EQ(::write(toUs[1], t.data(), t.size()), static_cast<ssize_t>(t.size()));
  }
  void end() {
    ::close(toUs[1]);
    // Marks the end as closed, so that the destructor does not close the same number again.
    toUs[1] = -1;
  }
};

TEST(DevToolsThreaded, RequestsRepliesAndNullParams) {
  FakeBrowser b;
  std::thread peer([&] {
    Json r = b.readRequest();
    // The check for the key comes first: a missing "params" must not pass for one that is null.
    EXPECT_TRUE(r.contains("params") && r["params"].is_null()) << r.dump();
    EXPECT_EQ(r["method"], "Browser.getVersion");
    b.send({{"id", r["id"]}, {"result", {{"product", "Fake/1"}}}});
    r = b.readRequest();
    EXPECT_EQ(r["sessionId"], "S1");
    EXPECT_EQ(r["params"]["url"], "about:blank");
    b.send({{"id", r["id"]}, {"error", {{"code", -32000}, {"message", "no such thing"}}}});
  });
  auto v = b.pipe->request({}, "Browser.getVersion", Json());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["product"], "Fake/1");
  auto e = b.pipe->request({}, "Page.navigate", {{"url", "about:blank"}}, "S1");
  ASSERT_FALSE(e);
  // A threaded request puts the method's name before the protocol's message.
  EXPECT_EQ(e.error().text(), "Page.navigate: no such thing");
  peer.join();
}

TEST(DevToolsThreaded, LateReplyAfterCancelIsDropped) {
  FakeBrowser b;
  cdpCtx ctx;
  ctx.cancel = newCancel();
  std::thread peer([&] {
    Json r = b.readRequest();
    // The request has been read by now, so the cancellation meets a call that is already waiting.
    ctx.cancel->cancel();
    // Gives the first request time to return, so that its reply finds nobody waiting for that id.
    std::this_thread::sleep_for(100ms);
    b.send({{"id", r["id"]}, {"result", {{"late", true}}}});
    Json r2 = b.readRequest();
    b.send({{"id", r2["id"]}, {"result", {{"second", true}}}});
  });
  auto first = b.pipe->request(ctx, "Runtime.evaluate", {{"expression", "1"}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "cancelled");
  auto second = b.pipe->request({}, "Runtime.evaluate", {{"expression", "2"}});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->contains("second"));  // the late reply went to nobody
  peer.join();
  cdpCtx soon;
  soon = soon.within(50ms);
  // The peer is gone and nobody answers, so only the 50 ms deadline can end this wait.
  auto timedOut = b.pipe->request(soon, "Runtime.evaluate", Json());
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "timed out");
}

TEST(DevToolsThreaded, FullEventQueueMissesEvents) {
  FakeBrowser b;
  auto q = b.pipe->listen("S1", "Page.loadEventFired");
  auto other = b.pipe->listen("S2", "Page.loadEventFired");
  // Both queues are registered before the first event goes out. The queue for S1 holds 16, so it
  // keeps n = 0 to 15 and misses 16 to 19.
  for (int i = 0; i < 20; ++i) b.send({{"method", "Page.loadEventFired"}, {"params", {{"n", i}}}, {"sessionId", "S1"}});
  // A reply after the events shows that the reader has passed them all.
  std::thread peer([&] {
    Json r = b.readRequest();
    b.send({{"id", r["id"]}, {"result", Json::object()}});
  });
  ASSERT_TRUE(b.pipe->request({}, "Page.enable", Json()));
  peer.join();
  int got = 0;
  cdpCtx quick;
  for (;;) {
    // quick has no deadline of its own, so each round gets a fresh 50 ms; the wait after the last
    // held event runs out and ends the loop.
    auto e = b.pipe->next(quick.within(50ms), *q, "S1");
    if (!e) break;
    // The oldest events are the ones kept, in the order sent: a queue that dropped from its front
    // would start at 4.
    EXPECT_EQ((*e)["n"], got);
    ++got;
  }
  EXPECT_EQ(got, 16);
  // The same method on another session: none of the events for S1 may land here.
  EXPECT_FALSE(b.pipe->next(quick.within(20ms), *other, "S2"));
}

TEST(DevToolsThreaded, LostPipeOrSessionFailsPendingAndLaterCalls) {
  FakeBrowser b;
  std::thread peer([&] {
    Json r1 = b.readRequest();  // on S1: ended by the detach
    Json r2 = b.readRequest();  // browser-wide: ended by the pipe's end
    b.send({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S1"}}}});
    std::this_thread::sleep_for(50ms);
    b.end();
  });
  // The starting text differs from the expected one, so a result that was not assigned fails the
  // checks below.
  Result<Json> onSession = fail("unset"), onBrowser = fail("unset");
  std::thread a([&] { onSession = b.pipe->request({}, "Runtime.evaluate", Json(), "S1"); });
  std::thread c([&] {
    // Lets the request on S1 go out first, as the peer expects.
    std::this_thread::sleep_for(20ms);
    onBrowser = b.pipe->request({}, "Target.getTargets", Json());
  });
  a.join();
  c.join();
  peer.join();
  ASSERT_FALSE(onSession);
  EXPECT_EQ(onSession.error().text(), "connection lost");
  ASSERT_FALSE(onBrowser);
  EXPECT_EQ(onBrowser.error().text(), "connection lost");
  EXPECT_TRUE(b.pipe->lost());
  auto later = b.pipe->request({}, "Browser.getVersion", Json());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "connection lost");
}

TEST(DevToolsThreaded, CrashedPageEndsItsSessionOnly) {
  FakeBrowser b;
  std::thread peer([&] {
    Json r = b.readRequest();  // on S1: the page crashes instead of answering
    // Here the session is named beside the params, while the detach event in the test above names
    // it inside them.
    b.send({{"method", "Inspector.targetCrashed"}, {"params", Json::object()}, {"sessionId", "S1"}});
    Json r2 = b.readRequest();
    b.send({{"id", r2["id"]}, {"result", {{"fine", true}}}});
  });
  auto crashed = b.pipe->request({}, "Runtime.evaluate", {{"expression", "1"}}, "S1");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().text(), "connection lost");
  auto q = b.pipe->listen("S1", "Page.loadEventFired");
  cdpCtx ctx;
  // The context has neither deadline nor cancellation: only the lost session can end this wait,
  // even for a queue registered after the crash.
  auto ev = b.pipe->next(ctx, *q, "S1");
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().text(), "connection lost");
  EXPECT_TRUE(b.pipe->lost("S1"));
  auto other = b.pipe->request({}, "Target.getTargets", Json());
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(b.pipe->lost());
  peer.join();
}

// The window's connection, driven by the UI loop: a burst of commands goes out before any reply,
// the results come back in the order asked, and a failed one fails the whole.
TEST(DevToolsLoop, CallAllSendsEveryCommandBeforeTheFirstReply) {
  uiInit();
  FakeBrowser b(false);
  DevToolsPipe pipe(b.fromUs[1], b.toUs[0], [](const std::string&, const Json&, const std::string&) {}, [] {});
  std::thread peer([&] {
    for (bool failOne : {false, true}) {
      std::vector<Json> asked;
      // Reads all three requests before answering any; if callAll waited for a reply between
      // commands, this would stall until its 5 s ran out.
      for (int i = 0; i < 3; i++) asked.push_back(b.readRequest());
      EXPECT_EQ(asked[0]["method"], "A.one");
      EXPECT_EQ(asked[2]["sessionId"], "S1");
      // Answers in the order 2, 1, 0, so the results can come out as asked only if replies are
      // matched by id. In the second round the middle command fails, between two that succeed.
      for (int i = 2; i >= 0; i--) {
        if (failOne && i == 1)
          b.send({{"id", asked[i]["id"]}, {"error", {{"code", -32000}, {"message", "not here"}}}, {"sessionId", "S1"}});
        else
          b.send({{"id", asked[i]["id"]}, {"result", {{"n", i}}}, {"sessionId", "S1"}});
      }
    }
  });
  auto cmds = [] {
    return std::vector<DevToolsPipe::Command>{{"A.one", Json::object()}, {"A.two", Json::object()}, {"A.three", Json::object()}};
  };
  auto r = pipe.callAll(cmds(), "S1", 5s);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ((*r)[i]["n"], i);
  auto e = pipe.callAll(cmds(), "S1", 5s);
  ASSERT_FALSE(e);
  // Unlike a threaded request, callAll gives the protocol's message without the method's name.
  EXPECT_EQ(e.error().text(), "not here");
  peer.join();
}

}  // namespace
}  // namespace mq
