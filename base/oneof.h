// Membership in a fixed table of names (constexpr std::string_view kNames[] = {...}).
#pragma once

#include <cstddef>
#include <string_view>

namespace mq {

template <size_t N>
constexpr bool isOneOf(const std::string_view (&list)[N], std::string_view v) {
  for (std::string_view x : list)
    if (x == v) return true;
  return false;
}

}  // namespace mq
