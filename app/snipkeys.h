// The global snip key: switched by the settings page, registered at start from state.json, and
// what a press of it does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct App;

// {"ok": true} or {"ok": false, "error": ...}; never rejects.
Json kxSnipHotkey(App& app, bool on, std::string key);
// The recorder's stop key (or, with on false, none).
Status setRecStopKey(std::string_view key, bool on);
// Registers the saved snip key on a worker; returns at once.
void startHotkeysFromState(App& app);
// One text value of state.json; "" for anything else.
std::string stateString(App& app, std::string_view name);

}  // namespace mq
