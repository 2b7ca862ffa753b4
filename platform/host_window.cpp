// The window as the browser sees it: its bounds, asked for, set and followed; raising and focus.
#include <chrono>

#include "platform/host_chromium.h"

namespace mq::pagehost {
namespace {

// A field the browser leaves out falls back to 0, or to "normal" for the state, so a partial reply
// still gives usable bounds.
WindowBounds boundsFrom(const Json& b) {
  WindowBounds w;
  w.left = b.value("left", 0);
  w.top = b.value("top", 0);
  w.width = b.value("width", 0);
  w.height = b.value("height", 0);
  w.state = b.value("windowState", "normal");
  return w;
}

}  // namespace

// A negative windowId_ means not known yet; once a reply has named the window, later calls answer
// from the member without asking the browser.
Result<int64_t> ChromiumHost::windowId() {
  if (windowId_ >= 0) return windowId_;
  auto r = dt_->call("Browser.getWindowForTarget", {{"targetId", targetId_}}, "", std::chrono::seconds(5));
  if (!r) return fail(r.error());
  windowId_ = r->value("windowId", int64_t(-1));
  return windowId_;
}

// Asks the browser each time and refreshes windowId_ and last_ on the way, so raise() later judges
// by these bounds.
Result<WindowBounds> ChromiumHost::windowBounds() {
  if (gone_) return fail("the window is gone");
  auto r = dt_->call("Browser.getWindowForTarget", {{"targetId", targetId_}}, "", std::chrono::seconds(5));
  if (!r) return fail(r.error());
  windowId_ = r->value("windowId", int64_t(-1));
  WindowBounds b = boundsFrom(r->contains("bounds") ? (*r)["bounds"] : Json::object());
  last_ = b;
  return b;
}

Status ChromiumHost::setWindowBounds(const WindowBounds& b) {
  if (gone_) return fail("the window is gone");
  auto id = windowId();
  if (!id) return fail(id.error());
  Json bounds;
  if (b.state == "normal") {
    // A maximised window must be made normal before it can be moved.
    auto r = dt_->call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}});
    if (!r) return fail(r.error());
    bounds = {{"left", b.left}, {"top", b.top}, {"width", b.width}, {"height", b.height}};
  } else {
    // The protocol does not let a maximised, minimised or fullscreen state be combined with a
    // position or size, so b's numbers are not sent here.
    bounds = {{"windowState", b.state}};
  }
  auto r = dt_->call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", bounds}});
  if (!r) return fail(r.error());
  // last_ is taken from what the browser reports, not from b, since the window manager may have
  // placed the window differently.
  pollBounds();
  return {};
}

// Sends without waiting; the callback stores the answer. An error or a reply lacking either field
// leaves the previous values standing.
void ChromiumHost::pollBounds() {
  if (gone_ || !dt_ || targetId_.empty()) return;
  dt_->send("Browser.getWindowForTarget", {{"targetId", targetId_}}, "", [this](const Result<Json>& r) {
    if (!r) return;
    const Json& j = *r;
    auto id = j.find("windowId");
    auto b = j.find("bounds");
    if (id == j.end() || b == j.end() || !id->is_number_integer()) return;
    windowId_ = id->get<int64_t>();
    last_ = boundsFrom(*b);
  });
}

// Goes by the last known state rather than asking for it, and restores a minimised window before
// bringing its page to the front.
void ChromiumHost::raise() {
  if (gone_) return;
  if (last_ && last_->state == "minimized") {
    if (auto id = windowId())
      dt_->send("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}});
  }
  dt_->send("Page.bringToFront", Json::object(), session_);
}

void ChromiumHost::focusPage() {
  if (gone_) return;
  dt_->send("Page.bringToFront", Json::object(), session_);
  evaluate("window.focus()");
}

}  // namespace mq::pagehost
