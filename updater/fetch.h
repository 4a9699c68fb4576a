#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/tls.h"

namespace barkline::updater {

// Receives each piece of the body as it arrives; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t len)>;

// The bounds of one GET. Zero turns a bound off.
struct FetchLimits {
  // The connection and every stretch without data.
  std::chrono::milliseconds wait{0};
  // The whole transfer, connecting included.
  std::chrono::milliseconds total{0};
  // The body: refused when the server announces more, and as soon as more
  // arrives.
  std::uint64_t max_bytes = 0;
  // A transfer that receives fewer than `min_rate` bytes a second over
  // `rate_window` is ended.
  std::uint64_t min_rate = 0;
  std::chrono::milliseconds rate_window{0};
};

// GETs an https:// URL (redirects only to https://), verifying the server
// against the trust with the host name checked. An HTTP error status is a
// failure whose body is not delivered. Empty on success, else what went
// wrong. Never throws.
std::string https_get(const std::string& url, const TlsTrust& trust, const FetchLimits& limits,
                      const BodySink& sink);

}  // namespace barkline::updater
