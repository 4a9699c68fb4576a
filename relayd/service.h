#pragma once

// The relay's HTTP service behind nginx: enrolment, the auth_request check
// for camera hosts, the owner's and viewers' grants, and the viewer page.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "http/server.h"
#include "secrets.h"
#include "settings.h"
#include "storage.h"

namespace barkline::relayd {

// Lifetimes of what the service hands out.
inline constexpr std::int64_t kOwnerSessionSeconds = 30 * 24 * 3600;
inline constexpr std::int64_t kViewerSessionSeconds = 12 * 3600;
inline constexpr std::int64_t kPageSessionSeconds = 90 * 24 * 3600;
inline constexpr std::int64_t kTicketSeconds = 60;
inline constexpr std::int64_t kOwnerLinkMaxSeconds = 600;

// Share-code guessing: failures allowed per client prefix in a window, and
// across the whole relay before every attempt is slowed.
struct GuessLimits {
  int per_prefix = 10;
  std::int64_t window_seconds = 600;
  int relay_budget = 500;
};

class RelayService {
 public:
  RelayService(RelaySettings settings, Storage& store, MasterKey key,
               std::function<std::set<int>()> listening = {}, GuessLimits limits = {});

  void install(http::HttpServer& server);

  // The owner key an installation mints its links from.
  std::string owner_key(const Installation& inst) const;

 private:
  http::Response enroll(const http::Request& req);
  http::Response check(const http::Request& req);
  http::Response role(const http::Request& req);
  http::Response enter_page(const http::Request& req);
  http::Response enter(const http::Request& req);
  http::Response viewer_page(const http::Request& req);
  http::Response cameras(const http::Request& req);
  http::Response add_code(const http::Request& req);
  http::Response open_camera(const http::Request& req);

  // The slug a camera host names, or empty.
  std::string slug_of_host(const std::string& host) const;
  // The camera-host grant the request's cookie carries for `inst`.
  std::optional<Grant> camera_grant(const http::Request& req, const Installation& inst);
  std::optional<Grant> page_session(const http::Request& req);
  bool guessing_allowed(const std::string& client);
  void guess_failed(const std::string& client);
  std::int64_t now() const;

  RelaySettings s_;
  Storage& store_;
  MasterKey key_;
  std::function<std::set<int>()> listening_;
  GuessLimits limits_;
  // Failures per client prefix: times of recent failures.
  std::map<std::string, std::vector<std::int64_t>> failures_;
  std::vector<std::int64_t> relay_failures_;
  std::int64_t last_slow_attempt_ = 0;
  bool budget_told_ = false;
};

// The prefixes a client address is limited under: the IPv4 address, or an
// IPv6 address's /64 and /48.
std::vector<std::string> client_prefixes(const std::string& address);

}  // namespace barkline::relayd
