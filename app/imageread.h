// Reading a picture for the page as base64, so the page can draw it without reading files itself.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct App;

// kxImageRead: {data (base64 of the whole file), mime (from the content), frames, size}.
Result<Json> kxImageRead(App& app, std::string path);

}  // namespace mq
