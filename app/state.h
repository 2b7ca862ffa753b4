// The page's settings and last-use state: state.json in the configuration folder.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct App;

// The stored value, or {} when the file is missing, unreadable or not valid JSON. What it gives is
// the base the page's next write is merged from, unless `peek` (a window that takes up what the
// others wrote meanwhile): the base stays what this window last read or wrote.
Json kxStateGet(App& app, bool peek = false);
// Stores the value compactly through an atomic write; "invalid state" for a value that is not JSON.
// Another window of the same user may have written meanwhile: the value is merged into what is on
// disk (mergeState), never written whole over it.
Result<bool> kxStateSet(App& app, Json value);

// The stored value for the program's own readers (none when missing or damaged); the page's base
// stays as it was.
std::optional<Json> readState(const App& app);

// Three-way merge of one window's state: base is what the window read or last wrote, mine what it
// writes now, theirs what is on disk. What only one side changed is taken from that side; what both
// changed is this window's, except that objects are merged member by member and lists element by
// element (what either removed goes, what either added comes in).
Json mergeState(const Json& base, const Json& mine, const Json& theirs);

}  // namespace mq
