// The start script the host runs in every document of the window (page_start.js, carried inside
// the program).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/embedded.h"

namespace mq {

// The carried file (generated at build time).
std::span<const EmbeddedFile> pageStartFiles();

}  // namespace mq

namespace mq::pagehost {

// The script to run: the carried function called with its settings, a JSON object.
std::string pageStartScript(std::string_view settingsJson);

}  // namespace mq::pagehost
