// The page bridge: bound functions, their call wrapper and the background-work count.
//
// A bound function is a free function in namespace mq:  R kxName(App& app, A1 a1, ...)
//   each A is one of std::string, int64_t, bool, double, std::vector<std::string>, Json (a raw value
//   or a record); R is void, or any value Json can hold (bool, int64_t, std::string,
//   std::vector<std::string>, Json, ...), or Result<that> / Status.
// Binder::add decodes each JSON argument into its parameter type (a value of another type is refused
// with the decoder's message and the function does not run; a wrong argument count is refused with
// "function arguments mismatch"; neither is logged), runs the function inside `logged`, and encodes
// the result with the program's JSON rules.
//
// Background work: a worker that a bound function starts counts itself in with TaskGuard (or
// taskBegin/taskEnd) for as long as it runs, so the bridge harness (tools/kxcall) can wait for it
// before it exits. Hooks the worker queues with evalPage are waited for too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace mq {

struct App;

// The page's view of one call: the JSON value, or the rejection text.
using CallResult = Result<Json>;

// The call wrapper: runs body, logs a set error at ERROR ("%s%s failed: %v" with the argument
// summary), a call over 1,500 ms at WARN ("%s took %s", not for the four dialog functions), and
// contains a C++ exception: PANIC line with a stack, then "internal error in %s: %v" when the
// function has an error result, else its empty value.
CallResult logged(const std::string& name, bool hasError, const Json& emptyValue,
                  const std::function<std::string()>& summary, const std::function<CallResult()>& body);

// Whether a call of that length gets the slow-call line: strictly more than 1.5 s, and not one of
// the four dialog functions.
bool slowCall(const std::string& name, std::chrono::nanoseconds elapsed);

// "(a, b)": each argument in its default text form, cut to 80 bytes and "…".
std::string argSummary(const std::vector<std::string>& shown);
// The default text form of a JSON value: text as is, numbers in decimal, lists in [ ], records in { }.
std::string showValue(const Json& v);

namespace bridge {

template <class T>
struct Arg;

template <>
struct Arg<std::string> {
  static Result<std::string> get(const Json& v);
  // The text moved out of its argument (a document may be megabytes long).
  static Result<std::string> take(Json& v);
  static std::string show(const std::string& v) { return v; }
};
template <>
struct Arg<int64_t> {
  static Result<int64_t> get(const Json& v);
  static std::string show(int64_t v) { return sfmt("%d", v); }
};
template <>
struct Arg<bool> {
  static Result<bool> get(const Json& v);
  static std::string show(bool v) { return v ? "true" : "false"; }
};
template <>
struct Arg<double> {
  static Result<double> get(const Json& v);
  static std::string show(double v) { return fmtNumber(v); }
};
template <>
struct Arg<std::vector<std::string>> {
  static Result<std::vector<std::string>> get(const Json& v);
  static std::string show(const std::vector<std::string>& v);
};
template <>
struct Arg<Json> {
  static Result<Json> get(const Json& v) { return v; }
  static std::string show(const Json& v) { return showValue(v); }
};

template <class R>
struct Ret {
  static constexpr bool hasError = false;
  static Json empty() { return Json(R{}); }
  template <class F>
  static CallResult run(F&& f) {
    return Json(f());
  }
};
template <>
struct Ret<void> {
  static constexpr bool hasError = false;
  static Json empty() { return nullptr; }
  template <class F>
  static CallResult run(F&& f) {
    f();
    return Json(nullptr);
  }
};
template <class T>
struct Ret<Result<T>> {
  static constexpr bool hasError = true;
  static Json empty() { return Ret<T>::empty(); }
  template <class F>
  static CallResult run(F&& f) {
    Result<T> r = f();
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<T>) {
      return Json(nullptr);
    } else {
      return Json(std::move(*r));
    }
  }
};

// An argument decoded into its parameter: moved out where the type allows, else copied.
template <class T>
Result<T> takeArg(Json& v) {
  if constexpr (std::is_same_v<T, std::string>) return Arg<T>::take(v);
  else return Arg<T>::get(v);
}

// What the failure line shows of a text argument: enough of it to cut the same way as the whole.
std::string shownPart(const Json& v);

Error mismatch();
Error badArg(size_t index, const Error& why);

}  // namespace bridge

// Where a bound function's paths travel. The page holds a path as text (pathToText of base/path.h);
// these arguments are turned back into the bytes (pathFromText) before the function sees them, and
// a result marked here is turned into the page's form after it: a text or a list of texts, or, for
// a record argument, its members named in keys (matched without regard to ASCII case).
struct PathRules {
  std::vector<size_t> args;
  std::vector<std::string> keys = {};
  bool result = false;
};

namespace bridge {
// The path arguments of one call, in place; values of another type are left for the decoder to refuse.
void pathsFromPage(Json& args, const PathRules& rules);
Json pathsToPage(Json result);
}  // namespace bridge

class Binder {
 public:
  using Adapter = std::function<CallResult(App&, Json& args)>;

  // The last `optional` arguments may be left out by the page; they arrive as null (the empty value).
  template <class R, class... A>
  void add(std::string name, R (*fn)(App&, A...), size_t optional = 0) {
    add(std::move(name), fn, PathRules{}, optional);
  }
  template <class R, class... A>
  void add(std::string name, R (*fn)(App&, A...), PathRules paths, size_t optional = 0) {
    Adapter a = [name, fn, optional, paths = std::move(paths)](App& app, Json& args) -> CallResult {
      constexpr size_t n = sizeof...(A);
      if (!args.is_array() || args.size() > n || args.size() + optional < n) return fail(bridge::mismatch());
      while (args.size() < n) args.push_back(nullptr);
      bridge::pathsFromPage(args, paths);
      CallResult r = invoke<R, A...>(name, fn, app, args, std::index_sequence_for<A...>{});
      if (r && paths.result) return bridge::pathsToPage(std::move(*r));
      return r;
    };
    entries_.push_back({std::move(name), std::move(a)});
  }

  // Runs one call by name; an unknown name is refused. The arguments are taken: texts are moved
  // into the call, not copied.
  CallResult call(App& app, const std::string& name, Json args) const;
  std::vector<std::string> names() const;
  bool has(const std::string& name) const;

 private:
  template <class R, class... A, size_t... I>
  static CallResult invoke(const std::string& name, R (*fn)(App&, A...), App& app, Json& args,
                           std::index_sequence<I...>) {
    std::tuple<std::optional<std::decay_t<A>>...> vals;
    // Texts leave their arguments for the call; the failure line keeps their beginnings.
    std::string kept[sizeof...(A) ? sizeof...(A) : 1];
    std::optional<Error> bad;
    (
        [&] {
          if (bad) return;
          if constexpr (std::is_same_v<std::decay_t<A>, std::string>) kept[I] = bridge::shownPart(args[I]);
          auto r = bridge::takeArg<std::decay_t<A>>(args[I]);
          if (!r) bad = bridge::badArg(I, r.error());
          else std::get<I>(vals) = std::move(*r);
        }(),
        ...);
    if (bad) return fail(*bad);
    // The values are moved into the call, so the summary decodes them again (only on failure).
    auto summary = [&args, &kept] {
      return argSummary({[&] {
        if constexpr (std::is_same_v<std::decay_t<A>, std::string>) return kept[I];
        else return bridge::Arg<std::decay_t<A>>::show(*bridge::Arg<std::decay_t<A>>::get(args[I]));
      }()...});
    };
    return logged(name, bridge::Ret<R>::hasError, bridge::Ret<R>::empty(), summary, [&]() -> CallResult {
      return bridge::Ret<R>::run([&]() -> R { return fn(app, std::move(*std::get<I>(vals))...); });
    });
  }

  struct Entry {
    std::string name;
    Adapter fn;
  };
  std::vector<Entry> entries_;
};

// Binds every bound function that exists, in the table's order.
void bindAll(Binder& b);

// Background work the bridge harness waits for.
void taskBegin();
void taskEnd();
int tasksRunning();
struct TaskGuard {
  TaskGuard() { taskBegin(); }
  ~TaskGuard() { taskEnd(); }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
};

}  // namespace mq
