// The shared headless browser of the PDF converters: started on first need, shared by every
// conversion that prints or renders, stopped a while after the last one is done and at exit. A
// converter opens a tab (edgePage), navigates, evaluates and calls in it, then closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "platform/devtools.h"

namespace mq {

class HeadlessBrowser;

// Decides each request of a confined tab from its URL and the browser's resource type ("Document",
// "Image", "Stylesheet", "Font", ...); true lets it through, false fails it as blocked.
using edgeGate = std::function<bool(const std::string& url, const std::string& type)>;

// One tab of the shared browser, held by one converter from edgeOpenPage to close.
class edgePage {
 public:
  ~edgePage();
  edgePage(const edgePage&) = delete;
  edgePage& operator=(const edgePage&) = delete;

  // A DevTools request in this tab; its raw result, or "method: message" for a protocol error.
  Result<Json> call(const cdpCtx& ctx, const std::string& method, const Json& params = Json());
  // Loads url and waits for its load event (at most 90 s).
  Status navigate(const cdpCtx& ctx, const std::string& url);
  // Evaluates expr, awaiting a promise; the value as JSON text.
  Result<std::string> eval(const cdpCtx& ctx, const std::string& expr);
  // Waits until the page's fonts and pictures have loaded (or failed to).
  Status settle(const cdpCtx& ctx);
  // Asks the browser to close the tab; failures are ignored.
  void closeTab();
  // Closes the tab and gives the browser back. Called by the destructor when not called before.
  void close();

  int port() const { return gen_; }

 private:
  friend Result<std::unique_ptr<edgePage>> edgeOpenTab(const cdpCtx& ctx, edgeGate gate);
  edgePage() = default;
  Status confine(const cdpCtx& ctx, edgeGate gate);
  std::shared_ptr<HeadlessBrowser> b_;
  int gen_ = 0;
  std::string id_, session_, context_;
  bool closed_ = false;
  std::atomic<bool> stopGate_{false};
  std::thread gate_;
};

// Acquires the shared browser and opens a fresh tab in it.
Result<std::unique_ptr<edgePage>> edgeOpenPage(const cdpCtx& ctx);
// The same for a document nobody vouches for: the tab lives in a browser context of its own whose
// only way to the network is a proxy that leads nowhere, runs none of the page's scripts, and puts
// every request of the page to gate before it goes anywhere.
Result<std::unique_ptr<edgePage>> edgeOpenConfined(const cdpCtx& ctx, edgeGate gate);

// The URL to hand to navigate: URLs of the web, file, about and data schemes as they are, paths as
// the file URL of their absolute form.
std::string edgeURL(std::string_view pathOrURL);

// At exit: stops the browser, waits for it and removes its profile before returning.
void edgeConvShutdown();

// Tests only.
void edgeSetIdleForTest(std::chrono::milliseconds idle);  // 0 restores 45 s
void edgeSetStartLimitForTest(std::chrono::milliseconds limit);  // how long a start waits; 0 restores 25 s
struct edgeStateForTest {
  int users = 0;
  int gen = 0;  // 0 when no browser runs
  pid_t pid = -1;
  std::string profile;
};
edgeStateForTest edgeStateNow();

}  // namespace mq
