#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace barkline::http {

// The span of a file that one GET answers. `end` is inclusive and may lie
// before `start` (the answer is then empty); both are sent in Content-Range
// exactly as computed, so they are signed.
struct ByteSpan {
  bool partial = false;  // 206 with Content-Range, else 200
  std::int64_t start = 0;
  std::int64_t end = -1;
  std::uint64_t length = 0;  // bytes to send
};

// The span for a file of `total` bytes and the request's Range header (absent
// or empty: the whole file). Only a value that begins with exactly "bytes="
// selects a span, split at its first "-": "-N" is the last N bytes, "A-",
// "A-B" and "-" bound the span from either side, a missing part keeps the
// whole file's bound, and an end past the file is lowered to its last byte.
// A value whose parts are not decimal numbers (for example several ranges)
// is ignored, as any other unknown form is: the whole file with 200.
ByteSpan select_span(std::optional<std::string_view> range, std::uint64_t total);

}  // namespace barkline::http
