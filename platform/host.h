// The page host: a Chromium app window driven over the DevTools pipe. It binds the page's
// bound functions, evaluates scripts in the page, keeps the top frame on the page, and reaches the
// window for title, geometry and closing.
// For development, MQ_CDP_TRACE=1 copies every protocol message (cut to 300 bytes) to standard error,
// which is the log once the log has started.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct HostOptions {
  std::string indexURL;  // the file URL of the page
  // The file URL the window opens on before the bound functions exist (an app window needs a real
  // address); "" opens about:blank (headless only).
  std::string startURL;
  std::string dataDir;   // the browser profile
  bool headless = false;
  int devtoolsPort = 0;  // > 0: DevTools also on 127.0.0.1:port (tests and development only)
  int width = 1360, height = 900;
};

struct WindowBounds {
  int left = 0, top = 0, width = 0, height = 0;
  std::string state = "normal";  // normal, maximized, minimized, fullscreen
};

class PageHost {
 public:
  using Reply = std::function<void(Result<Json>)>;
  // A call from the page: the function name and its JSON argument list.
  using CallFn = std::function<void(const std::string& name, Json& args, Reply reply)>;  // args may be moved from

  // Starts the browser and waits until the page target is attached. Error: the reason.
  static Result<std::unique_ptr<PageHost>> start(const HostOptions& opts);
  virtual ~PageHost() = default;

  // Makes every name a promise-returning global in each document the window loads, reaching onCall.
  // Calls run one at a time, in arrival order, never inside another call's nested loop.
  virtual Status bind(const std::vector<std::string>& names, CallFn onCall) = 0;
  virtual Status navigate() = 0;
  // Evaluates a script in the page (UI thread; fire and forget).
  virtual void evaluate(const std::string& script) = 0;
  virtual std::string browserVersion() const = 0;
  virtual pid_t browserPid() const = 0;

  // Window geometry through the browser (UI thread, waits for the answer).
  virtual Result<WindowBounds> windowBounds() = 0;
  virtual Status setWindowBounds(const WindowBounds& b) = 0;
  // The bounds last seen (refreshed about every second), for the close path.
  virtual std::optional<WindowBounds> lastBounds() const = 0;
  // Brings the window to the front and the keyboard focus into the page.
  virtual void raise() = 0;
  virtual void focusPage() = 0;

  // Asked when the page's unload guard holds the close; true lets the window close.
  virtual void onCloseQuestion(std::function<bool()> ask) = 0;
  // Runs once, right before the host lets the window close (the geometry save).
  virtual void onClosing(std::function<void()> fn) = 0;
  // Closes the window without a question (signals, shut-down). The loop quits when the browser is gone.
  virtual void close() = 0;
  // Ends the browser process (after the loop): polite close, then kill after a short wait.
  virtual void shutdown() = 0;
  virtual bool gone() const = 0;
};

// The Chromium to start: the first of chromium, chromium-browser, google-chrome on PATH; "" when none.
std::string findChromium();
// The command line the host starts exe with for a window of these options (exe first). It talks
// to the browser over the DevTools pipe on descriptors 3 and 4 (spawnDevToolsChild).
std::vector<std::string> browserCommandLine(const std::string& exe, const HostOptions& opts);

}  // namespace mq
