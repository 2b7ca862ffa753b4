#include "capture/tts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/sockets_testutil.h"
#include "media/image_testutil.h"

namespace mq {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Addr {
  std::string host, port, path;
};
Addr parse(const std::string& a) {
  // ws://127.0.0.1:PORT/PATH
  std::string rest = a.substr(5);
  size_t colon = rest.find(':'), slash = rest.find('/');
  return {rest.substr(0, colon), rest.substr(colon + 1, slash - colon - 1), rest.substr(slash)};
}

// A DevTools client over the relay.
struct Client {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int64_t next = 1;

  // Empty on success, else why the handshake failed.
  std::string connect(const std::string& address, const std::string& origin, const std::string& path = "") {
    Addr a = parse(address);
    try {
      tcp::resolver res(ioc);
      asio::connect(ws.next_layer(), res.resolve(a.host, a.port));
      ws.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
      ws.handshake(a.host + ":" + a.port, path.empty() ? a.path : path);
    } catch (const boost::system::system_error& e) {
      return e.code().message();
    }
    return "";
  }
  void send(const std::string& method, Json params) {
    ws.write(asio::buffer(Json{{"id", next++}, {"method", method}, {"params", std::move(params)}}.dump()));
  }
  Json read() {
    beast::flat_buffer b;
    ws.read(b);
    return *jsonDecode(beast::buffers_to_string(b.data()));
  }
  // The reply to the last command; events meanwhile go to events.
  Json reply(std::vector<Json>* events = nullptr) {
    for (;;) {
      Json m = read();
      if (m.contains("id") && m["id"] == next - 1) return m;
      if (events) events->push_back(m);
    }
  }
  Json eval(const std::string& expr) {
    send("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
    return reply();
  }
};

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

using socktest::groupListens;

TEST(Tts, WithoutEdgeSaysSo) {
  // PATH without any Edge, and no override.
  std::string old = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  unsetenv("MARROWQUILL_TTS_BROWSER");
  if (isRegular("/opt/microsoft/msedge/msedge")) GTEST_SKIP() << "Microsoft Edge is installed here";
  auto r = ttsStart("/tmp");
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Microsoft Edge is not installed");
}

TEST(Tts, RelayToTheBlankPageWithChromiumStandingIn) {
  if (findOnPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  setenv("MARROWQUILL_TTS_BROWSER", "chromium", 1);
  imgtest::TempDir home;
  auto a = ttsStart(home.path);
  ASSERT_TRUE(a) << a.error().text();
  pid_t pid = ttsBrowserPid();
  ASSERT_TRUE(alive(pid));
  EXPECT_TRUE(isDir(home.path + "/edge-voices"));
  // The address: loopback, a port, 32 hex digits.
  Addr ad = parse(*a);
  EXPECT_EQ(ad.host, "127.0.0.1");
  ASSERT_EQ(ad.path.size(), 33u);
  EXPECT_EQ(ad.path.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  // The same address while the browser lives, without a new process.
  auto again = ttsStart(home.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(ttsBrowserPid(), pid);
  EXPECT_FALSE(groupListens(pid));

  // Wrong path or origin: refused.
  {
    Client c;
    EXPECT_NE(c.connect(*a, "file://", "/" + std::string(32, '0')), "");
  }
  {
    Client c;
    EXPECT_NE(c.connect(*a, "http://evil.example"), "");
  }
  {
    Client c;
    ASSERT_EQ(c.connect(*a, "file://"), "");
    // Only the page's script runtime is reachable.
    c.send("Browser.close", Json::object());
    Json r = c.reply();
    EXPECT_TRUE(r.contains("error"));
    EXPECT_TRUE(alive(pid));
    c.send("Runtime.enable", Json::object());
    c.reply();
    c.send("Runtime.addBinding", {{"name", "wjEvt"}});
    c.reply();
    Json loc = c.eval("location.href");
    EXPECT_EQ(loc["result"]["result"]["value"], "about:blank");
    // The computer's voices are listed (the list comes a moment after the page starts).
    int voices = 0;
    for (int i = 0; i < 75 && voices <= 10; i++) {
      Json v = c.eval("speechSynthesis.getVoices().length");
      voices = v["result"]["result"].value("value", 0);
      if (voices <= 10) std::this_thread::sleep_for(400ms);
    }
    EXPECT_GT(voices, 10);
    // A binding call comes back as an event through the relay.
    std::vector<Json> events;
    c.send("Runtime.evaluate", {{"expression", "wjEvt(JSON.stringify({id: 7, ev: 'start'}))"}});
    c.reply(&events);
    while (events.empty() || events.back().value("method", "") != "Runtime.bindingCalled") events.push_back(c.read());
    const Json& ev = events.back();
    EXPECT_EQ(ev["params"]["name"], "wjEvt");
    EXPECT_EQ(ev["params"]["payload"], R"({"id":7,"ev":"start"})");
    EXPECT_FALSE(ev.contains("sessionId"));
  }

  // Killed from outside: the next start gives a new browser and a new address.
  kill(pid, SIGKILL);
  for (int i = 0; i < 100 && ttsBrowserPid() == pid; i++) std::this_thread::sleep_for(50ms);
  auto fresh = ttsStart(home.path);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_NE(*fresh, *a);
  pid_t pid2 = ttsBrowserPid();
  EXPECT_NE(pid2, pid);
  // The helpers of the killed browser went with it.
  for (int i = 0; i < 200 && socktest::groupRuns(pid); i++) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(socktest::groupRuns(pid));
  ttsShutdown();
  EXPECT_EQ(ttsBrowserPid(), -1);
  // Nothing of that browser is left: neither it nor a helper process of its group.
  for (int i = 0; i < 200 && socktest::groupRuns(pid2); i++) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(socktest::groupRuns(pid2));
  std::string stat;
  if (auto s = readFile("/proc/" + std::to_string(pid2) + "/stat")) stat = *s;
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
  unsetenv("MARROWQUILL_TTS_BROWSER");
}

}  // namespace
}  // namespace mq
