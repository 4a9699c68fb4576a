/*
 * Decides whether a request may go on by reducing its Host and Origin to lower-case parts and
 * comparing them with the loopback names and the public URL, which the constructor brings to the
 * same form. check tests the Host whatever the method, then leaves the Origin of anything but GET
 * and HEAD to check_origin, which can also be called by itself. The stored strings are set in the
 * constructor and only read afterwards.
 */
#include "http/guard.h"

#include <algorithm>
#include <cctype>

#include "http/server.h"

namespace barkline::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each char passes through unsigned
  // char first.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Authority {
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // digits, or empty
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<Authority> split_authority(std::string_view a) {
  Authority out;
  std::string_view rest;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8000" gives host "::1" and leaves ":8000" as the rest.
    out.host = lower(a.substr(1, close - 1));
    rest = a.substr(close + 1);
  } else {
    // Without brackets the host ends at the first colon, so a bare "::1" leaves ":1" as its port
    // text and is rejected as malformed.
    auto colon = a.find(':');
    out.host = lower(a.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : a.substr(colon);
  }
  if (!rest.empty()) {
    // Whatever follows the host must be a colon with at least one digit: "host:" and "[::1]x" are
    // both malformed.
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    out.port = std::string(rest);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// Compares exact text, so `host` must already be in the form split_authority gives: lower case and
// without brackets.
bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

struct Origin {
  std::string scheme;
  Authority authority;
};

// "scheme://authority" with nothing after it, as browsers send Origin.
std::optional<Origin> split_origin(std::string_view o) {
  auto sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = o.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto auth = split_authority(rest);
  if (!auth) return std::nullopt;
  Origin out{lower(o.substr(0, sep)), *auth};
  // The default port is the same origin as no port at all.
  if ((out.scheme == "http" && out.authority.port == "80") ||
      (out.scheme == "https" && out.authority.port == "443"))
    out.authority.port.clear();
  return out;
}

std::string origin_text(const Origin& o) {
  // A colon in a split host means IPv6; its brackets are put back so that the port's colon stays
  // distinct.
  bool v6 = o.authority.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + o.authority.host + "]" : o.authority.host;
  return o.scheme + "://" + host + (o.authority.port.empty() ? "" : ":" + o.authority.port);
}

// `message` goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
Response refuse(const Request& req, const char* message) {
  return json_answer(req.version(), bhttp::status::forbidden,
                     std::string("{\"error\":\"") + message + "\"}");
}

}  // namespace

RequestGuard::RequestGuard(const std::optional<std::string>& public_url) {
  if (!public_url) return;
  // A URL that cannot be split leaves both strings empty, the same as having no public URL.
  if (auto o = split_origin(*public_url)) {
    public_host_ = o->authority.host;
    public_origin_ = origin_text(*o);
  }
}

bool RequestGuard::host_allowed(std::string_view host) const {
  auto a = split_authority(host);
  if (!a) return false;
  // The port is ignored here, whereas origin_allowed compares it for the public URL and the
  // request's own Host.
  return is_loopback(a->host) || (!public_host_.empty() && a->host == public_host_);
}

bool RequestGuard::origin_allowed(std::string_view origin, std::string_view host) const {
  auto o = split_origin(origin);
  if (!o) return false;  // among them "null", sent by sandboxed and file pages
  if (is_loopback(o->authority.host)) return true;
  if (!public_origin_.empty() && origin_text(*o) == public_origin_) return true;
  // Same origin: the page was served under the Host this request names.
  auto h = split_authority(host);
  // Host carries no scheme, so host and port are compared alone. Browsers leave a default port out
  // of Host, which agrees with split_origin dropping it from the origin.
  return h && h->host == o->authority.host && h->port == o->authority.port;
}

std::optional<Response> RequestGuard::check(const Request& req) const {
  auto host_it = req.find(bhttp::field::host);
  std::string_view host;
  if (host_it != req.end()) host = {host_it->value().data(), host_it->value().size()};
  // A missing Host leaves the view empty, which split_authority rejects, so such a request gets
  // 403 too.
  if (!host_allowed(host)) return refuse(req, "host not allowed");

  const auto method = req.method();
  if (method == bhttp::verb::get || method == bhttp::verb::head) return std::nullopt;
  return check_origin(req);
}

std::optional<Response> RequestGuard::check_origin(const Request& req) const {
  auto origin_it = req.find(bhttp::field::origin);
  if (origin_it == req.end()) return std::nullopt;
  auto host_it = req.find(bhttp::field::host);
  std::string_view host;
  if (host_it != req.end()) host = {host_it->value().data(), host_it->value().size()};
  if (!origin_allowed({origin_it->value().data(), origin_it->value().size()}, host))
    return refuse(req, "cross-origin request refused");
  return std::nullopt;
}

}  // namespace barkline::http
