/*
 * Ties two global keys to the program: a press of one asks the page to start a snip, a press of
 * the other stops the recording. Both setters install the shared handler before they register a
 * key, so a press always finds one. At start the saved key is read on the calling thread and
 * registered on a detached worker.
 */
#include "app/snipkeys.h"

#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/rec.h"
#include "app/snip.h"
#include "app/state.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/hotkeys.h"
#include "platform/page.h"

namespace mq {
namespace {

constexpr int kSnipKey = 1, kRecStopKey = 2;

void onHotkey(int id) {
  if (id == kSnipKey) {
    // An open picker or a recording ignores the key.
    if (snipIsActive() || recBusy()) return;
    evalPage(hookGuarded("snipHotkey"));
  } else if (id == kRecStopKey) {
    recStopAsync();
  }
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] { setHotkeyHandler(onHotkey); });
}

}  // namespace

Status setRecStopKey(std::string_view key, bool on) {
  installHandler();
  return setHotkey(kRecStopKey, key, on);
}

Json kxSnipHotkey(App&, bool on, std::string key) {
  installHandler();
  if (auto st = setHotkey(kSnipKey, key, on); !st) return Json{{"ok", false}, {"error", st.error().text()}};
  return Json{{"ok", true}};
}

void startHotkeysFromState(App& app) {
  auto text = readFile(joinPath(app.cfgDir, "state.json"));
  if (!text) return;
  auto v = jsonDecode(*text);
  if (!v || !v->is_object()) return;
  // An absent flag counts as on, so a state file with just a key still registers it.
  auto global = jbool(*v, "snipGlobal", true);
  auto key = jstr(*v, "snipKey");
  if (!global || !key) return;
  if (!*global) return;
  std::string k = key->empty() ? "printscreen" : *key;
  installHandler();
  // Counted in before the worker starts, so whoever waits for background work never misses it.
  taskBegin();
  // The key is copied into the thread, which may outlive this call.
  std::thread([k] {
    try {
      if (auto st = setHotkey(kSnipKey, k, true); !st) logf("WARN", "snip hotkey %q: %v", k, st.error());
    } catch (const std::exception& e) {
      logPanic("startHotkeysFromState", e.what());
    }
    // Also reached after a caught exception, so the count falls back.
    taskEnd();
  }).detach();
}

std::string stateString(App& app, std::string_view name) {
  Json st = readState(app).value_or(Json::object());
  const Json* v = st.is_object() ? jfind(st, name) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace mq
