// The bound functions of text recognition and reading aloud.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace mq {

struct App;

// Starts recognising the picture's text in the background; the hook ocrDone(id, result) follows.
Result<bool> kxOcr(App& app, std::string path, int64_t id);
// The relay address of the read-aloud browser's blank page.
Result<std::string> kxTtsStart(App& app);

}  // namespace mq
