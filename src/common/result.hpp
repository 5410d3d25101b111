#pragma once
// The result vocabulary of every function that can fail: a value or the error's text.
#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

namespace ost {

template <class T>
using Result = std::expected<T, std::string>;

// The error of a Result, from its text ...
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// ... or from a format and its arguments.
template <class A, class... Rest>
std::unexpected<std::string> fail(fmt::format_string<A, Rest...> format, A&& a, Rest&&... rest) {
  return std::unexpected(fmt::format(format, std::forward<A>(a), std::forward<Rest>(rest)...));
}

}  // namespace ost
