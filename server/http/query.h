/*
 * Reads query parameters straight from the request target: query_value finds a key's text and
 * number_of turns such a text into a double.
 */
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

#include "http/body.h"

namespace barkline::http {

// The value of `key` in the request's query string, if present.
inline std::optional<std::string_view> query_value(const Request& req, std::string_view key) {
  // The result is a view into `req`, undecoded, and must not outlive it.
  std::string_view target(req.target().data(), req.target().size());
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // The first match wins: "?a=1&a=2" gives "1" for a. A key without "=" counts as present with
    // an empty value.
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

// A finite, non-negative decimal number, or nothing.
inline std::optional<double> number_of(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "5s" and "" fail; from_chars also accepts "inf" and "nan",
  // which the finite test turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0)
    return std::nullopt;
  return v;
}

}  // namespace barkline::http
