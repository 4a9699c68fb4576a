#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/body.h"

namespace barkline::http {

// Refuses requests that a hostile web page could make through the owner's
// browser:
// - a Host naming anything but a loopback name (any port; the relay reaches
//   us under its own port) or the host of the public URL: DNS rebinding, 403;
// - a state-changing request whose Origin is neither loopback, nor the
//   request's own Host, nor the public URL's origin: cross-site posts, 403.
// A GET is refused for its Origin only where a route asks (check_origin):
// a stream that a foreign page could keep open.
class RequestGuard {
 public:
  // `public_url` is the relay's URL of this installation, when enrolled.
  explicit RequestGuard(const std::optional<std::string>& public_url);

  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin, std::string_view host) const;

  // The refusal for `req`, or nothing when it may go on.
  std::optional<Response> check(const Request& req) const;
  // The refusal for an Origin header that names a foreign page, whatever the
  // method; nothing when there is none or it is allowed.
  std::optional<Response> check_origin(const Request& req) const;

 private:
  std::string public_host_;    // lower case, without brackets; empty: none
  std::string public_origin_;  // "scheme://host[:port]", lower case, default port dropped
};

}  // namespace barkline::http
