#pragma once

#include <chrono>
#include <string>

#include "core/tls.h"

namespace barkline::relay {

// The outcome of one HTTPS request.
struct HttpsReply {
  bool ok = false;    // a 2xx answer arrived whole
  long status = 0;    // HTTP status, 0 when none arrived
  std::string body;   // the answer's body (kept for any status)
  std::string error;  // what went wrong, when not ok
};

// POSTs `body` as application/json to an https:// URL, verifying the server
// against the start-up trust (its CA bundle only, or libcurl's default trust
// when there is none) with the host name checked. `timeout` bounds the
// connection, every stall while sending or receiving, and the whole request.
// Never throws.
HttpsReply https_post_json(const std::string& url, const std::string& body, const TlsTrust& trust,
                           std::chrono::milliseconds timeout);

// True for an absolute https:// URL with a host part.
bool is_https_url(const std::string& url);

}  // namespace barkline::relay
