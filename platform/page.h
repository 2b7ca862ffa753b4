// Reaching the page and the UI thread from anywhere in the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mq {

// Queues the evaluation of a script in the page on the UI thread and returns at once. Safe from any
// thread. Without a page (the bridge harness) the script is reported instead of evaluated.
void evalPage(std::string script);
// The same, except that on the UI thread the script goes to the page at once: a bound function
// running there reaches the page before its own reply does.
void evalPageNow(std::string script);

// Runs fn on the UI thread: at once when called there, else through the dispatch queue, waiting at
// most 15 s (then "onUI: the window thread did not answer in 15 s" is logged and false returned).
bool onUI(const std::function<void()>& fn);

// Queues fn for the UI thread and returns at once.
void dispatchUI(std::function<void()> fn);
bool onUIThread();

// The two forms of a hook call; args is the JSON of the arguments joined by ", ".
std::string hookPlain(std::string_view hook, std::string_view args = "");
std::string hookGuarded(std::string_view hook, std::string_view args = "");

}  // namespace mq
