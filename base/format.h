// printf-style formatting with the verbs the program's messages use:
//   %s text, %d decimal, %x/%X hexadecimal, %q quoted text (a list: quoted items in [ ]),
//   %v default form (an error as its sentence), %w like %v but the error becomes the wrapped cause,
//   %f/%g floating point, %% a percent sign. Flags '-' and '0', a width and a precision are honoured.
// Formatting never throws: a missing argument prints "%!v(MISSING)", an extra one is ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace mq {

struct FmtArg {
  enum Kind { Str, Int, Uint, Float, Bool, Err, List } kind = Str;
  std::string_view s{};
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  const Error* e = nullptr;
  const std::vector<std::string>* list = nullptr;
};

inline FmtArg fmtArg(std::string_view v) { return {.kind = FmtArg::Str, .s = v}; }
inline FmtArg fmtArg(const std::string& v) { return {.kind = FmtArg::Str, .s = v}; }
inline FmtArg fmtArg(const char* v) { return {.kind = FmtArg::Str, .s = v ? v : ""}; }
inline FmtArg fmtArg(bool v) { return {.kind = FmtArg::Bool, .b = v}; }
inline FmtArg fmtArg(const Error& v) { return {.kind = FmtArg::Err, .e = &v}; }
inline FmtArg fmtArg(const std::vector<std::string>& v) { return {.kind = FmtArg::List, .list = &v}; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
FmtArg fmtArg(T v) {
  return {.kind = FmtArg::Int, .i = static_cast<int64_t>(v)};
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
FmtArg fmtArg(T v) {
  return {.kind = FmtArg::Uint, .u = static_cast<uint64_t>(v)};
}
template <class T>
  requires std::is_floating_point_v<T>
FmtArg fmtArg(T v) {
  return {.kind = FmtArg::Float, .d = static_cast<double>(v)};
}

std::string vsfmt(std::string_view format, std::span<const FmtArg> args, const Error** wrapped = nullptr);

template <class... Args>
std::string sfmt(std::string_view format, const Args&... args) {
  const FmtArg list[] = {fmtArg(args)..., FmtArg{}};
  return vsfmt(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// An error whose sentence is the formatted text; an Error argument printed with %w becomes its cause.
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {fmtArg(args)..., FmtArg{}};
  const Error* wrapped = nullptr;
  std::string text = vsfmt(format, std::span<const FmtArg>(list, sizeof...(Args)), &wrapped);
  if (wrapped) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

// Go-style quoting: double quotes, backslash escapes, printable Unicode kept, bad bytes as \x...
std::string quote(std::string_view s);
// A duration in the short form "1.734s", "2m5.3s", "1h0m2s", "250ms".
std::string fmtDuration(int64_t millis);
// The shortest decimal text that reads back to the same double (90, 1.5, 1e+21).
std::string fmtNumber(double v);

}  // namespace mq
