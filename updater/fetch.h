#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/tls.h"

namespace barkline::updater {

// Receives each piece of the body as it arrives; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t len)>;

// GETs an https:// URL (redirects only to https://), verifying the server
// against the trust with the host name checked. `wait` bounds the connection
// and every stretch without data, not the whole transfer. An HTTP error status
// is a failure whose body is not delivered. Empty on success, else what went
// wrong. Never throws.
std::string https_get(const std::string& url, const TlsTrust& trust, std::chrono::milliseconds wait,
                      const BodySink& sink);

}  // namespace barkline::updater
