#pragma once

// The relay's HTTP service behind nginx: enrolment, the auth_request check
// for camera hosts, the owner's and viewers' grants, and the viewer page.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "secrets.h"
#include "settings.h"
#include "storage.h"

namespace barkline::relayd {

// How an answer given later goes out: once, from any thread.
using Later = std::function<void(http::Response)>;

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
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  void install(http::HttpServer& server);

  // The owner key an installation mints its links from.
  std::string owner_key(const Installation& inst) const;

 private:
  http::Response enroll(const http::Request& req);
  http::Response check(const http::Request& req);
  // The check of a request another node passes on for a camera whose tunnel
  // this node holds.
  http::Response peer_check(const http::Request& req);
  // Why an access kind may not make this request (empty: it may). `origin`
  // is the camera host's own.
  static std::string refusal(const std::string& kind, const std::string& method,
                             const std::string& uri, const std::string& request_origin,
                             const std::string& origin);
  // The port this node's own sshd holds for `slug`'s tunnel, or 0.
  int own_tunnel_port(const std::string& slug);
  http::Response role(const http::Request& req);
  http::Response enter_page(const http::Request& req);
  http::Response enter(const http::Request& req);
  http::Response viewer_page(const http::Request& req);
  http::Response cameras(const http::Request& req);
  void picture(const http::Request& req, Later later);
  // Fetches the picture behind `port` on a worker; every request waiting for
  // the same port shares one fetch.
  struct PictureJob {
    int port = 0;
    std::string host;
    std::string node;  // the peer that holds the tunnel; empty: this node
  };
  void fetch_later(const PictureJob& job, unsigned version, Later later);
  // The peer on this node's list that holds `slug`'s tunnel, or empty.
  std::string holder_elsewhere(const std::string& slug);
  void picture_worker();
  void stop_pictures();
  http::Response add_code(const http::Request& req);
  http::Response open_camera(const http::Request& req);

  // The slug a camera host names, or empty.
  std::string slug_of_host(const std::string& host) const;
  // The camera-host grant the request's cookie carries for `inst`.
  std::optional<Grant> camera_grant(const http::Request& req, const Installation& inst);
  std::optional<Grant> page_session(const http::Request& req);
  // A camera-host grant, as the check needs it.
  struct Decision {
    std::string kind;
    int port = 0;
    std::int64_t expires = 0;
  };
  std::optional<Decision> cached_grant(const std::string& cred, const std::string& slug);
  // The node that holds `slug`'s tunnel when that is another node than this
  // one (its newest live record), or empty: answered here.
  std::string other_holder(const std::string& slug);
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
  // Recent check grants by credential hash and slug, valid while the store
  // has not been changed from outside.
  static constexpr std::size_t kMaxDecisions = 4096;
  std::map<std::string, Decision> decisions_;
  std::int64_t decisions_version_ = -1;
  // For peer requests: unrevoked installations' ports by slug (kept like the
  // grants above), and this node's listeners, read again at most once a
  // second.
  std::map<std::string, int> slug_ports_;
  std::int64_t slug_ports_version_ = -1;
  std::set<int> own_listeners_;
  std::chrono::steady_clock::time_point listeners_read_{};
  // Only nodes sharing a database record their tunnels; a slug's holder is
  // looked up at most once a second.
  std::string node_;
  bool shared_ = false;
  struct Holder {
    std::string node;
    std::chrono::steady_clock::time_point asked;
  };
  std::map<std::string, Holder> holders_;

  // The viewer page's pictures come from the camera hosts, each fetch bounded
  // in time, on a few threads of their own: a slow host holds up one of
  // them, never the service's thread or the other hosts.
  struct PictureWaiter {
    unsigned version;
    Later later;
  };
  std::mutex pic_lock_;
  std::condition_variable pic_wake_;
  std::deque<PictureJob> pic_queue_;
  std::map<int, std::vector<PictureWaiter>> pic_waiting_;
  std::vector<std::thread> pic_workers_;
  bool pic_stop_ = false;
};

// The prefixes a client address is limited under: the IPv4 address, or an
// IPv6 address's /64 and /48.
std::vector<std::string> client_prefixes(const std::string& address);

}  // namespace barkline::relayd
