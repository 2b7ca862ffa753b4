/*
 * Lets the program react to keys pressed anywhere on an X11 display. One detached thread owns the
 * display connection and the table of grabbed keys; callers parse a key text, queue a request
 * under a shared mutex, wake the thread through an eventfd and wait for its reply. The same thread
 * receives the key events and calls the handler from there. The thread starts with the first
 * request, and when there is no display requests are refused with an error.
 */
#include "platform/hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/str.h"
#include "platform/x11conn.h"

namespace mq {
namespace {

struct namedKey {
  const char* name;
  uint32_t vk;
  unsigned long sym;
};
// Read both ways: keyPart() goes from name to code, keysymForVk() from code to keysym. Names
// sharing a code must share the keysym, since the first row with that code wins.
const namedKey kNamed[] = {
    {"printscreen", 0x2C, XK_Print}, {"prtsc", 0x2C, XK_Print},     {"prtscn", 0x2C, XK_Print},
    {"snapshot", 0x2C, XK_Print},    {"pause", 0x13, XK_Pause},     {"insert", 0x2D, XK_Insert},
    {"delete", 0x2E, XK_Delete},     {"home", 0x24, XK_Home},       {"end", 0x23, XK_End},
    {"pageup", 0x21, XK_Prior},      {"pagedown", 0x22, XK_Next},   {"up", 0x26, XK_Up},
    {"down", 0x28, XK_Down},         {"left", 0x25, XK_Left},       {"right", 0x27, XK_Right},
    {"space", 0x20, XK_space},       {"tab", 0x09, XK_Tab},         {"enter", 0x0D, XK_Return},
    {"backspace", 0x08, XK_BackSpace},
};

struct namedMod {
  const char* name;
  uint32_t flag;
};
const namedMod kMods[] = {{"alt", MOD_ALT},   {"ctrl", MOD_CONTROL}, {"control", MOD_CONTROL}, {"shift", MOD_SHIFT},
                          {"win", MOD_WIN},   {"windows", MOD_WIN},  {"meta", MOD_WIN}};

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}

// Expects lower case. A lone "f" is the letter, as function keys need a second character: "f12"
// gives 0x70 + 12 - 1 = 0x7B. "f0" and "f25" are refused, and stopping above 24 inside the loop
// also keeps a long number from overflowing.
std::optional<uint32_t> keyPart(const std::string& k) {
  for (const auto& n : kNamed)
    if (k == n.name) return n.vk;
  if (k.size() == 1 && ((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9')))
    return uint32_t(k[0] >= 'a' ? k[0] - 'a' + 'A' : k[0]);
  if (k.size() > 1 && k[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < k.size(); i++) {
      if (k[i] < '0' || k[i] > '9') return std::nullopt;
      n = n * 10 + (k[i] - '0');
      if (n > 24) return std::nullopt;
    }
    if (n >= 1) return uint32_t(0x70 + n - 1);
  }
  return std::nullopt;
}

unsigned int xMods(uint32_t mods) {
  unsigned int m = 0;
  if (mods & MOD_ALT) m |= Mod1Mask;
  if (mods & MOD_CONTROL) m |= ControlMask;
  if (mods & MOD_SHIFT) m |= ShiftMask;
  if (mods & MOD_WIN) m |= Mod4Mask;
  return m;
}

// Shared by the waiting caller and the thread. An empty reply means not answered yet; it is set
// and tested under g_hk.mu.
struct hkCmd {
  int id = 0;
  hotkeyCode key;
  bool on = false;
  std::string text;
  std::optional<Status> reply;
};

// mods holds the key's own modifiers, without Caps Lock or Num Lock; down stays set while the key
// is held, so one press fires once.
struct grabbed {
  std::vector<unsigned> codes;
  unsigned mods = 0;
  bool down = false;
};

// The handler has a mutex of its own, so calling or replacing it never contends with the request
// queue.
struct hotkeys {
  std::mutex mu;
  std::condition_variable answered;
  std::once_flag start;
  bool ok = false;  // the thread runs
  int wake = -1;    // eventfd
  std::deque<std::shared_ptr<hkCmd>> cmds;
  std::function<void(int)> handler;
  std::mutex handlerMu;
};
hotkeys g_hk;

class hkThread {
 public:
  explicit hkThread(std::unique_ptr<XConn> c) : c_(std::move(c)) {}
  void loop();

 private:
  Status grab(const hkCmd& cmd);
  void drop(int id);
  unsigned numLockMask();
  void pressed(int id);
  void onEvent(XEvent& e);

  std::unique_ptr<XConn> c_;
  // Touched by the thread alone, so it needs no lock.
  std::map<int, grabbed> reg_;
};

// Num Lock has no fixed modifier bit, so its key is looked up in the server's eight rows: found in
// row 4, the mask is 1 << 4 = 0x10. Without such a key the result is 0.
unsigned hkThread::numLockMask() {
  Display* d = c_->d();
  KeyCode nl = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* mm = XGetModifierMapping(d);
  unsigned mask = 0;
  if (mm && nl) {
    for (int m = 0; m < 8 && !mask; m++)
      for (int k = 0; k < mm->max_keypermod; k++)
        if (mm->modifiermap[m * mm->max_keypermod + k] == nl) mask = 1u << m;
  }
  if (mm) XFreeModifiermap(mm);
  return mask;
}

// All or nothing: each keycode that yields the keysym is grabbed in each lock state, and one
// refusal gives back the grabs already made.
Status hkThread::grab(const hkCmd& cmd) {
  Display* d = c_->d();
  unsigned long sym = keysymForVk(cmd.key.vk);
  int minK = 0, maxK = 0, per = 0;
  XDisplayKeycodes(d, &minK, &maxK);
  KeySym* map = XGetKeyboardMapping(d, KeyCode(minK), maxK - minK + 1, &per);
  std::vector<unsigned> codes;
  if (map) {
    for (int k = minK; k <= maxK; k++)
      for (int i = 0; i < per; i++)
        if (map[(k - minK) * per + i] == sym) {
          codes.push_back(unsigned(k));
          // A keycode may carry the same keysym in several columns; it is listed once.
          break;
        }
    XFree(map);
  }
  if (codes.empty()) return fail("this keyboard has no such key");
  unsigned mods = xMods(cmd.key.mods), nl = numLockMask();
  // X matches a grab's modifiers exactly, so without these variants the key would go dead while
  // Caps Lock or Num Lock is on. The set drops duplicates, such as when nl is 0.
  std::set<unsigned> combos = {mods, mods | LockMask, mods | nl, mods | LockMask | nl};
  xcb_connection_t* x = XGetXCBConnection(d);
  // Requests still in Xlib's buffer go out before those made through xcb on the same connection.
  XFlush(d);
  struct done {
    unsigned code, mods;
  };
  std::vector<done> got;
  int refused = 0;  // the X error code of a refused grab
  for (unsigned code : codes) {
    for (unsigned m : combos) {
      auto ck = xcb_grab_key_checked(x, 0, c_->root(), uint16_t(m), xcb_keycode_t(code), XCB_GRAB_MODE_ASYNC,
                                     XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* e = xcb_request_check(x, ck)) {
        // Kept non-zero even for an error code of 0, because refused is also the flag for failure.
        refused = e->error_code ? e->error_code : -1;
        free(e);
        break;
      }
      got.push_back({code, m});
    }
    if (refused) break;
  }
  if (refused) {
    for (const auto& g : got) xcb_ungrab_key(x, xcb_keycode_t(g.code), c_->root(), uint16_t(g.mods));
    xcb_flush(x);
    // A grab held by another client is the one refusal a user meets; the display's own words for
    // it mean nothing to them. Anything else is no fault of another program's.
    if (refused == BadAccess) return fail("another program already uses that key");
    return fail("the display would not give the program that key (" + c_->errorText(refused > 0 ? refused : 0) + ")");
  }
  reg_[cmd.id] = {codes, mods, false};
  return {};
}

void hkThread::drop(int id) {
  auto it = reg_.find(id);
  if (it == reg_.end()) return;
  unsigned nl = numLockMask(), m = it->second.mods;
  xcb_connection_t* x = XGetXCBConnection(c_->d());
  XFlush(c_->d());
  for (unsigned code : it->second.codes)
    for (unsigned mm : std::set<unsigned>{m, m | LockMask, m | nl, m | LockMask | nl})
      xcb_ungrab_key(x, xcb_keycode_t(code), c_->root(), uint16_t(mm));
  xcb_flush(x);
  reg_.erase(it);
}

// The handler is copied and called outside the lock, so it may replace itself. It runs on the
// thread that answers requests: a handler calling setHotkey() would wait for itself forever.
void hkThread::pressed(int id) {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(g_hk.handlerMu);
    fn = g_hk.handler;
  }
  if (fn) fn(id);
}

void hkThread::onEvent(XEvent& e) {
  if (e.type != KeyPress && e.type != KeyRelease) return;
  // Leaves out the lock bits: Ctrl+Shift with Num Lock at 0x10 arrives as 0x15 and is compared as
  // 0x05.
  constexpr unsigned kMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
  for (auto& [id, g] : reg_) {
    bool ours = false;
    for (unsigned code : g.codes) ours |= code == e.xkey.keycode;
    if (!ours) continue;
    if (e.type == KeyRelease) {
      // Without detectable repeat a held key sends release and press with the same time: no release.
      if (XPending(c_->d())) {
        XEvent next;
        XPeekEvent(c_->d(), &next);
        // The press is only peeked at; it is read next and ignored, since down is still set.
        if (next.type == KeyPress && next.xkey.keycode == e.xkey.keycode && next.xkey.time == e.xkey.time) return;
      }
      g.down = false;
      return;
    }
    if ((e.xkey.state & kMods) != g.mods || g.down) return;
    g.down = true;
    pressed(id);
    return;
  }
}

void hkThread::loop() {
  Display* d = c_->d();
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  XFlush(d);
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {g_hk.wake, POLLIN, 0}};
  for (;;) {
    // Xlib may already have read events into its own queue, where poll() cannot see them, so the
    // queue is emptied before sleeping.
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      onEvent(e);
    }
    c_->takeError();
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)!read(g_hk.wake, &n, sizeof n);
      std::deque<std::shared_ptr<hkCmd>> todo;
      {
        std::lock_guard lk(g_hk.mu);
        // Takes the whole queue, as several wakes can merge into one eventfd read, and frees the
        // lock before talking to the display.
        todo.swap(g_hk.cmds);
      }
      for (auto& cmd : todo) {
        // Dropping first makes a new key replace the id's old one, and is all that switching off
        // needs. After a refused grab the id has no key.
        drop(cmd->id);
        Status st = cmd->on ? grab(*cmd) : Status{};
        std::lock_guard lk(g_hk.mu);
        cmd->reply = std::move(st);
        g_hk.answered.notify_all();
      }
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      // The display went away: no key can fire any more; requests get the display error.
      std::lock_guard lk(g_hk.mu);
      g_hk.ok = false;
      for (auto& cmd : g_hk.cmds) cmd->reply = fail("global keys need an X11 display");
      g_hk.cmds.clear();
      g_hk.answered.notify_all();
      return;
    }
  }
}

// Tried once per process: after a failure ok stays false and later requests are refused.
void hkStart() {
  std::call_once(g_hk.start, [] {
    auto c = std::make_unique<XConn>();
    if (!*c) return;
    g_hk.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_hk.wake < 0) return;
    g_hk.ok = true;
    std::thread([c = std::move(c)]() mutable {
      hkThread t(std::move(c));
      t.loop();
    }).detach();
  });
}

}  // namespace

// "Ctrl+Shift+F5" gives both flags and 0x74, and blank text means Print Screen. Exactly one part
// must be a key, so "a+b", "ctrl" and "ctrl+" give none.
std::optional<hotkeyCode> hotkeyFor(std::string_view key) {
  std::string k = lower(trimSpace(key));
  if (k.empty()) k = "printscreen";
  hotkeyCode out;
  bool haveKey = false;
  size_t at = 0;
  for (;;) {
    size_t plus = k.find('+', at);
    std::string part = std::string(trimSpace(std::string_view(k).substr(at, plus == std::string::npos ? plus : plus - at)));
    bool mod = false;
    for (const auto& m : kMods)
      if (part == m.name) out.mods |= m.flag, mod = true;
    if (!mod) {
      if (haveKey) return std::nullopt;
      auto vk = keyPart(part);
      if (!vk) return std::nullopt;
      out.vk = *vk;
      haveKey = true;
    }
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  if (!haveKey) return std::nullopt;
  // Only Print Screen, Pause and F1 to F24 may stand alone; a bare letter or arrow would be taken
  // from every other program.
  bool alone = out.vk == 0x2C || out.vk == 0x13 || (out.vk >= 0x70 && out.vk <= 0x87);
  if (!out.mods && !alone) return std::nullopt;
  return out;
}

unsigned long keysymForVk(uint32_t vk) {
  for (const auto& n : kNamed)
    if (n.vk == vk) return n.sym;
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  return 0;
}

// Blocks until the thread has answered. For switching off only the id counts, so an unreadable key
// is no error then.
Status setHotkey(int id, std::string_view key, bool on) {
  auto code = hotkeyFor(key);
  if (on && !code) return fail("unknown key choice: " + std::string(key));
  hkStart();
  auto cmd = std::make_shared<hkCmd>();
  cmd->id = id, cmd->on = on, cmd->text = std::string(key);
  if (code) cmd->key = *code;
  // Held from the test of ok until the wait, so a request is either refused here or queued before
  // loop() clears the queue on its way out.
  std::unique_lock lk(g_hk.mu);
  if (!g_hk.ok) return fail("global keys need an X11 display");
  g_hk.cmds.push_back(cmd);
  uint64_t one = 1;
  (void)!write(g_hk.wake, &one, sizeof one);
  g_hk.answered.wait(lk, [&] { return cmd->reply.has_value(); });
  return *cmd->reply;
}

void setHotkeyHandler(std::function<void(int id)> fn) {
  std::lock_guard lk(g_hk.handlerMu);
  g_hk.handler = std::move(fn);
}

}  // namespace mq
