// The page's settings and last-use state: state.json in the configuration folder.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct App;

// The stored value, or {} when the file is missing, unreadable or not valid JSON.
Json kxStateGet(App& app);
// Stores the value compactly through an atomic write; "invalid state" for a value that is not JSON.
Result<bool> kxStateSet(App& app, Json value);

}  // namespace mq
