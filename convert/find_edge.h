// The browser the "edge" engine drives headless.
#pragma once

#include <string>

namespace mq {

// The first of chromium, google-chrome and microsoft-edge found on PATH; empty when none is.
// Looked up afresh on every call.
std::string findEdge();

}  // namespace mq
