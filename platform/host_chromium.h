// The page host's own parts, for its files alone: host.cpp starts the browser and follows it over
// the DevTools connection, host_guard.cpp keeps the window the program's (no other page, document
// or browser key), host_calls.cpp carries the page's bound calls and their replies, host_window.cpp
// reaches the window's geometry.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc.h"
#include "platform/devtools.h"
#include "platform/host.h"
#include "platform/host_start.h"

namespace mq::pagehost {

// A name no script in the page can guess (a binding, a world, a file): prefix and 32 hex digits.
inline Result<std::string> secretName(std::string_view prefix) {
  auto t = randomToken(16);
  if (!t) return fail(t.error());
  return std::string(prefix) + *t;
}

inline std::string withoutFragment(std::string_view url) {
  size_t h = url.find('#');
  return std::string(url.substr(0, h));
}

struct Call {
  std::string name;
  Json args;
  int64_t id;
  int64_t context;
};

class ChromiumHost final : public PageHost {
 public:
  ChromiumHost(const HostOptions& o) : opts_(o) {}
  ~ChromiumHost() override;

  Status launch();
  SpawnSpec browserCommand(const std::string& exe) const;
  Status bind(const std::vector<std::string>& names, CallFn onCall) override;
  Status navigate() override;
  void evaluate(const std::string& script) override;
  std::string browserVersion() const override { return version_; }
  pid_t browserPid() const override { return pid_; }
  Result<WindowBounds> windowBounds() override;
  Status setWindowBounds(const WindowBounds& b) override;
  std::optional<WindowBounds> lastBounds() const override { return last_; }
  void raise() override;
  void focusPage() override;
  void onCloseQuestion(std::function<bool()> ask) override { ask_ = std::move(ask); }
  void onClosing(std::function<void()> fn) override { closing_ = std::move(fn); }
  void close() override;
  void shutdown() override;
  bool gone() const override { return gone_; }

 private:
  // The browser and its events (host.cpp).
  Status startSteps();
  // Why the browser gave no answer at its start, once it has said all it will.
  Error startError();
  void onEvent(const std::string& method, const Json& p, const std::string& session);
  void runClosing();
  void targetGone();

  // What keeps the window the program's (host_guard.cpp).
  void onDocumentRequest(const Json& p);
  void closeStranger(const std::string& id, const std::string& url);
  // A page the browser opened by itself (a link clicked with Ctrl, Shift or the middle button in a
  // viewer): its document request is held, the link goes to the page, the page is closed.
  void strangerSeen(const std::string& id);
  void onBrowserRequest(const Json& p);
  void strangerRequest(const std::string& rid, const std::string& frame, const std::string& url);
  // The script that hands a frame's keys and right-clicks to the page, for the frame's own world.
  std::string frameScript() const;
  // A frame of the page in a process of its own (or a worker): held at its start until its keys
  // and right-clicks reach the page, then let go.
  void guardFrame(const std::string& session, bool waiting);
  void onFrameCall(const Json& p);

  // The bound calls and their replies (host_calls.cpp).
  void onBindingCalled(const Json& p);
  void reply(int64_t context, int64_t id, bool ok, Json value);
  // Writes the scripts that hand the value of call id to the page; what the page needs to read
  // them ({"files": [file URL…], "texts": [[path, first file, files]…]}), or nullopt with the value
  // as it was.
  std::optional<Json> replyFiles(int64_t id, Json& value);
  std::string replyDir_;  // private folder of those scripts, made when first needed
  void schedulePump();
  static gboolean pump(gpointer self);

  // The window's geometry (host_window.cpp).
  void pollBounds();
  Result<int64_t> windowId();

  HostOptions opts_;
  pid_t pid_ = -1;
  std::unique_ptr<DevToolsPipe> dt_;
  std::shared_ptr<browserTail> errTail_;
  std::chrono::steady_clock::time_point started_{};
  std::string targetId_, session_, mainFrame_, mainURL_;
  std::string pageAsked_;          // the last address the main frame's own document asked to load
  std::set<std::string> closed_;   // page targets already being closed
  std::map<std::string, bool> strangers_;  // pages the browser opened -> their link was handed over
  std::set<std::string> frames_;   // sessions of the frames kept in other processes
  std::string frameSend_, frameWorld_;
  std::string version_ = "unknown";
  std::string channel_, settle_, accel_;
  CallFn onCall_;
  std::map<int64_t, std::string> defaultContexts_;  // default-world context id -> frame id
  std::deque<Call> calls_;
  bool busy_ = false, pumpScheduled_ = false;
  bool gone_ = false, closingRun_ = false, closeRequested_ = false, navigated_ = false, asking_ = false;
  int64_t windowId_ = -1;
  std::optional<WindowBounds> last_;
  unsigned pollId_ = 0;
  std::function<bool()> ask_;
  std::function<void()> closing_;
};

}  // namespace mq::pagehost
