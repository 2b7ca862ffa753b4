// Keys that work anywhere on the desktop: grabbed on the root window by one thread of ours with an
// X connection of its own. Other threads hand it requests and wait for the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

constexpr uint32_t MOD_ALT = 1, MOD_CONTROL = 2, MOD_SHIFT = 4, MOD_WIN = 8;

struct hotkeyCode {
  uint32_t mods = 0;
  uint32_t vk = 0;
  friend bool operator==(const hotkeyCode&, const hotkeyCode&) = default;
};

// "ctrl+shift+r", "printscreen", "f5"...; nothing for a text that names no valid key.
std::optional<hotkeyCode> hotkeyFor(std::string_view key);

// The X key symbol of a key code of the grammar; 0 for none.
unsigned long keysymForVk(uint32_t vk);

// Grabs key under id (dropping the id's old key first), or with on false only drops it. Returns
// once the hotkey thread has done it.
Status setHotkey(int id, std::string_view key, bool on);

// What a pressed key does; called on the hotkey thread with the key's id, once per press (a held
// key does not repeat).
void setHotkeyHandler(std::function<void(int id)> fn);

}  // namespace mq
