/*
 * Turns a Range header and a file size into signed inclusive bounds and a byte count, starting
 * from the whole file and narrowing it only when both parts of the range parse.
 */
#include "http/byte_range.h"

#include <algorithm>
#include <limits>

namespace barkline::http {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// An unsigned decimal number, saturated so that a huge value still compares
// as "past the end"; nothing when `s` holds anything but digits.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // The limit is tested before multiplying, so v * 10 + d cannot overflow; once v reaches kMax
    // it stays there, while later characters are still checked for being digits.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  // An empty `s` gives 0, not nothing, so "A-" and "-N" pass the test on both parts; the caller
  // tells a missing part by its empty text.
  return v;
}

}  // namespace

ByteSpan select_span(std::optional<std::string_view> range, std::uint64_t total) {
  const std::int64_t size = static_cast<std::int64_t>(std::min<std::uint64_t>(total, kMax));
  ByteSpan span;
  span.start = 0;
  span.end = size - 1;

  constexpr std::string_view kPrefix = "bytes=";
  if (range && range->substr(0, kPrefix.size()) == kPrefix) {
    std::string_view value = range->substr(kPrefix.size());
    auto dash = value.find('-');
    std::string_view first = value.substr(0, dash);
    std::string_view second = dash == std::string_view::npos ? "" : value.substr(dash + 1);
    auto a = decimal(first);
    auto b = decimal(second);
    if (a && b) {
      span.partial = true;
      if (first.empty() && !second.empty()) {
        // With size 1000, "-200" gives start 800 and end 999; "-5000" gives the whole file.
        span.start = *b >= size ? 0 : size - *b;
      } else {
        if (!first.empty()) span.start = *a;
        if (!second.empty()) span.end = std::min(*b, size - 1);
      }
    }
  }
  std::int64_t len = span.end - span.start;
  // For 1000 bytes, "bytes=1000-" gives start 1000 and end 999, so len is -1 and nothing is sent.
  span.length = len < 0 ? 0 : static_cast<std::uint64_t>(len) + 1;
  return span;
}

}  // namespace barkline::http
