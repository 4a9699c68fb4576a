/*
 * Answers the relay's HTTP requests: enrolment, the viewer page with its API, and the access
 * checks nginx makes for camera traffic. Access passes along a chain: a share code gives a page
 * session a pagegrant, open_camera turns that into a ticket, and enter turns a ticket or an owner
 * link into the session cookie that check looks up. Tokens are stored as keyed hashes, and grants
 * that open a camera carry its owner or code generation, so raising that generation ends them. The
 * handlers share the store and the in-memory caches without a lock and must stay on one thread;
 * just the picture queue, which worker threads also use, is guarded by pic_lock_.
 */
#include "service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/https_client.h"
#include "core/log.h"
#include "http/query.h"
#include "input.h"
#include "pages.h"

namespace barkline::relayd {

using json = nlohmann::ordered_json;
namespace bhttp = boost::beast::http;
using http::Request;
using http::Response;

namespace {

constexpr std::size_t kBodyLimit = 4096;
// Browsers accept a __Host- cookie only if it is Secure, has Path=/ and names no Domain, so one
// camera's host cannot set a cookie for another. cookie_line has to keep to those three
// conditions.
constexpr const char* kCameraCookie = "__Host-bk";
constexpr const char* kPageCookie = "__Host-bkv";

std::string header(const Request& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  return it == req.end() ? "" : std::string(it->value());
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string cookie(const Request& req, std::string_view name) {
  std::string all = header(req, "Cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string part = all.substr(pos, end - pos);
    auto b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    // The '=' must follow the name directly, so that looking for __Host-bk does not stop at
    // __Host-bkv. The first match wins.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return "";
}

Response answer(const Request& req, bhttp::status st, const json& body) {
  auto res = http::json_answer(req.version(), st, body.dump());
  res.set(bhttp::field::cache_control, "no-store");
  return res;
}

Response error(const Request& req, bhttp::status st, const std::string& text) {
  return answer(req, st, json{{"error", text}});
}

std::optional<json> body_object(const Request& req, std::string& problem) {
  if (req.body().size() > kBodyLimit) {
    problem = "request body is larger than 4 KB";
    return std::nullopt;
  }
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception, which guard would otherwise report as a 503.
  auto j = json::parse(req.body(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    problem = "request body is not a JSON object";
    return std::nullopt;
  }
  return j;
}

std::string text_member(const json& j, const char* key) {
  auto it = j.find(key);
  // A missing member and one of another type both read as empty, so callers have a single case of
  // "not given" to handle.
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The host without its port, lower case.
std::string host_name(const std::string& host) {
  std::string h = lower(host);
  // An IPv6 literal has colons of its own: "[::1]:8443" gives "[::1]", where cutting at the first
  // colon would leave "[". Without a closing bracket, npos + 1 is 0 and the result is empty.
  if (!h.empty() && h.front() == '[') return h.substr(0, h.find(']') + 1);
  return h.substr(0, h.find(':'));
}

std::string cookie_line(const char* name, const std::string& value, std::int64_t max_age) {
  return std::string(name) + "=" + value + "; Path=/; Max-Age=" + std::to_string(max_age) +
         "; Secure; HttpOnly; SameSite=Lax";
}

Response html(const Request& req, std::string body) {
  auto res = http::text_answer(req.version(), bhttp::status::ok, std::move(body),
                               "text/html; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  // Both pages carry their script and style inline, hence 'unsafe-inline'; apart from that they
  // may load pictures from and send requests to their own host only.
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
          "img-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
  return res;
}

// A short, non-secret name for a secret in logs.
std::string hash_prefix(const std::string& hash) {
  return hex(hash).substr(0, 8);
}

// Logs keep only a prefix of an address.
std::string address_prefix(const std::string& address) {
  auto p = client_prefixes(address);
  // For an IPv6 address the last entry is the wider one, the /48. Text that is no address gives
  // "?".
  return p.empty() ? "?" : p.back();
}

// GET /camera.jpg through the tunnel, bounded: the viewer page's picture.
std::optional<std::string> fetch_picture(int port, const std::string& host, int timeout_ms) {
  // Non-blocking, so that connect returns at once and the waiting is done in poll, where it can be
  // bounded.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // One deadline covers connecting and reading together, so a camera that trickles bytes cannot
  // stretch the time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    // Never below zero, because a negative timeout would make poll wait forever.
    return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count()));
  };
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLOUT, 0};
  // A refused connection wakes poll as well; the send then fails and nothing is read.
  if (::poll(&p, 1, left()) == 1) {
    // As an HTTP/1.0 request it asks for a body without chunks that ends when the connection
    // closes, which is what the loop below relies on.
    std::string req = "GET /camera.jpg HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      p.events = POLLIN;
      while (out.size() < 4 * 1024 * 1024 && ::poll(&p, 1, left()) == 1) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  auto split = out.find("\r\n\r\n");
  // "HTTP/1.1" is 8 characters long, so in a successful status line the first " 200 " stands at
  // index 8.
  if (out.rfind("HTTP/1.", 0) != 0 || out.find(" 200 ") != 8 || split == std::string::npos) {
    return std::nullopt;
  }
  return out.substr(split + 4);
}

// The same picture from the node that holds the camera's tunnel, through its
// peer listener, as any request another node passes on: this node's own
// certificate, the peer's checked for its name, a viewer's access.
std::optional<std::string> fetch_picture_from_peer(const RelaySettings& s, const std::string& node,
                                                   const std::string& host, int timeout_ms) {
  auto it = s.peers.find(node);
  auto address = it == s.peers.end() ? std::nullopt : peer_address(it->second);
  // Covers both a node that is not among the peers and a peer whose configured address cannot be
  // used.
  if (!address) return std::nullopt;
  std::string port = std::to_string(address->port);
  // The peers' CA only, the name checked against the peer's certificate.
  HttpsRequest request("https://" + node + ":" + port + "/camera.jpg",
                       TlsTrust(s.peer_ca.string()));
  if (!request) return std::nullopt;
  // The address is the operator's, never looked up.
  curl_slist* resolve =
      curl_slist_append(nullptr, (node + ":" + port + ":" + address->address).c_str());
  // The URL names the node, since its certificate is checked against that name, while the Host
  // header names the camera.
  curl_slist* headers = curl_slist_append(nullptr, ("Host: " + host).c_str());
  headers = curl_slist_append(headers, "X-Barkline-Role: viewer");
  std::string out;
  // curl_easy_setopt is variadic and needs a real function pointer; the + converts the lambda to
  // one.
  auto write = +[](char* data, std::size_t size, std::size_t n, void* to) -> std::size_t {
    auto& body = *static_cast<std::string*>(to);
    // Returning fewer bytes than offered makes curl abort, so a body over 4 MB fails the fetch
    // instead of coming back cut short.
    if (body.size() + size * n > 4 * 1024 * 1024) return 0;
    body.append(data, size * n);
    return size * n;
  };
  CURL* c = request.get();
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_SSLCERT, s.peer_cert.c_str());
  curl_easy_setopt(c, CURLOPT_SSLKEY, s.peer_key.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  long status = 0;
  bool ok = curl_easy_perform(c) == CURLE_OK &&
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  // curl does not copy these lists, so they may be freed only once the transfer is over.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// The keys under which wrong codes are counted, narrowest first. One IPv6 client usually commands
// a whole network, so it is counted by network: 2001:db8:1:2::5 gives 2001:db8:1:2::/64 and
// 2001:db8:1::/48. IPv4 gives a single /32, and text that is no address gives an empty list.
std::vector<std::string> client_prefixes(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return {address + "/32"};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    auto prefix = [&](int bytes) {
      in6_addr m{};
      std::memcpy(&m, &v6, static_cast<std::size_t>(bytes));
      char buf[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, &m, buf, sizeof buf);
      return std::string(buf) + "/" + std::to_string(bytes * 8);
    };
    return {prefix(8), prefix(6)};
  }
  return {};
}

// The settings parameter has been moved from by the time node_ and shared_ are set, so they read
// s_, which must therefore be declared before them in the class.
RelayService::RelayService(RelaySettings settings, Storage& store, MasterKey key,
                           std::function<std::set<int>()> listening, GuessLimits limits)
    : s_(std::move(settings)),
      store_(store),
      key_(std::move(key)),
      listening_(std::move(listening)),
      limits_(limits),
      node_(s_.shared_node_name()),
      shared_(is_postgres_url(s_.database)) {}

// Wall-clock seconds, because expiry times are stored and are also compared with those in owner
// links minted elsewhere. The short-lived caches measure their age with steady_clock instead.
std::int64_t RelayService::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Computed on demand from the slug and owner_gen, so it need not be stored. Raising owner_gen
// gives another key, and links made with the old one stop verifying.
std::string RelayService::owner_key(const Installation& inst) const {
  return base64url(key_.keyed_hash("owner-key", inst.slug + "|" + std::to_string(inst.owner_gen)));
}

void RelayService::install(http::HttpServer& server) {
  // Wraps a member function as a handler and turns any exception, such as one from the store, into
  // a 503 answer.
  auto guard = [this](Response (RelayService::*fn)(const Request&)) {
    return [this, fn](const Request& req) -> Response {
      try {
        return (this->*fn)(req);
      } catch (const std::exception& e) {
        // A locked, full or broken database: nothing is changed, the caller
        // may try again.
        relay_log(std::string("request failed: ") + e.what());
        return error(req, bhttp::status::service_unavailable, "the relay cannot answer now");
      }
    };
  };
  server.route(bhttp::verb::post, "/enroll", guard(&RelayService::enroll));
  server.route(bhttp::verb::get, "/check", guard(&RelayService::check));
  server.route(bhttp::verb::get, "/peer-check", guard(&RelayService::peer_check));
  server.route(bhttp::verb::get, "/.barkline/role", guard(&RelayService::role));
  server.route(bhttp::verb::get, "/.barkline/enter", guard(&RelayService::enter_page));
  server.route(bhttp::verb::post, "/.barkline/enter", guard(&RelayService::enter));
  server.route(bhttp::verb::get, "/", guard(&RelayService::viewer_page));
  server.route(bhttp::verb::get, "/api/cameras", guard(&RelayService::cameras));
  // Registered as asynchronous because the answer may come later, from a picture worker; the other
  // handlers return theirs directly.
  server.route_async(
      bhttp::verb::get, "/api/picture", [this](const Request& req, http::Reply reply) {
        Later later = [reply](http::Response res) { reply.send(std::move(res)); };
        // Nothing is answered before the database has been read.
        try {
          picture(req, later);
        } catch (const std::exception& e) {
          relay_log(std::string("request failed: ") + e.what());
          later(error(req, bhttp::status::service_unavailable, "the relay cannot answer now"));
        }
      });
  // The workers hold replies belonging to the server, so they have to finish before it goes away.
  // The destructor calls stop_pictures again, which then finds nothing left to join.
  server.on_shutdown([this] { stop_pictures(); });
  server.route(bhttp::verb::post, "/api/add", guard(&RelayService::add_code));
  server.route(bhttp::verb::post, "/api/open", guard(&RelayService::open_camera));
}

Response RelayService::enroll(const Request& req) {
  // body_object checks the same limit but its callers answer 400; testing here first gives
  // enrolment the more exact 413.
  if (req.body().size() > kBodyLimit) {
    return error(req, bhttp::status::payload_too_large, "request body is larger than 4 KB");
  }
  std::string problem;
  auto body = body_object(req, problem);
  if (!body) return error(req, bhttp::status::bad_request, problem);
  std::string token = text_member(*body, "token");
  std::string label = text_member(*body, "label");
  auto pubkey = canonical_ed25519(text_member(*body, "pubkey"));
  if (!pubkey) {
    return error(req, bhttp::status::bad_request, "pubkey is not an ssh-ed25519 public key");
  }
  if (auto p = label_problem(label); !p.empty()) return error(req, bhttp::status::bad_request, p);
  if (label.empty()) label = "camera";
  // The public half of the key the installation signs its owner links with,
  // made by the installation before it asked: a reply that never arrives
  // loses nothing. Installations that send none get a key of ours, once.
  std::string owner_pub;
  if (auto it = body->find("owner_pub"); it != body->end() && !it->is_null()) {
    // Null counts as not sent. Anything else must decode to exactly 32 bytes, or the enrolment is
    // refused before it uses up a token.
    auto raw = it->is_string() ? base64url_decode(it->get<std::string>()) : std::nullopt;
    if (!raw || raw->size() != 32) {
      return error(req, bhttp::status::bad_request, "owner_pub is not an Ed25519 public key");
    }
    owner_pub = *raw;
  }
  // The token itself goes neither to the store nor to the log. An empty token has a hash too, so
  // emptiness is tested separately, both in repeat and before a new enrolment.
  std::string token_hash = key_.keyed_hash("token", token);

  auto reply = [&](const Installation& inst, bool first) {
    json out;
    out["slug"] = inst.slug;
    out["port"] = inst.port;
    out["url"] = s_.origin_of(inst.slug + "." + s_.domain) + "/";
    // The share code is kept sealed so that it can be told again in a repeated answer; if it
    // cannot be opened, the field is empty.
    out["code"] = key_.open(inst.code_sealed).value_or("");
    if (first && inst.owner_pub.empty()) out["owner_key"] = owner_key(inst);
    // Says that the installation's own key is the one kept: an installation
    // that hears neither this nor an owner key knows its owner's view will
    // be refused (an older relay whose only reply with a key was lost).
    if (!(first ? inst.owner_pub : store_.owner_pub(inst.id)).empty()) out["owner_pub"] = "kept";
    return answer(req, bhttp::status::ok, out);
  };
  // A repeat from an enrolled key: the same answer, for the token that
  // enrolled it only, using nothing up and never carrying an owner key. The
  // owner key it enrolled with is never replaced here, since the public key
  // and a maker's token may be known to others: the same one is the retry
  // of a lost reply, another one is refused, and one sent by an installation
  // that enrolled without any is left unused.
  auto repeat = [&](const Installation& known) {
    if (known.revoked || token.empty() || !equal_constant_time(known.token_hash, token_hash)) {
      return error(req, bhttp::status::forbidden, "enrolment refused");
    }
    std::string stored = store_.owner_pub(known.id);
    if (!owner_pub.empty() && !stored.empty() && owner_pub != stored) {
      // The slug is the camera's host name, so log lines carry only its first four characters.
      enroll_log("refused a repeat for " + known.slug.substr(0, 4) + "… with another owner key");
      return error(req, bhttp::status::forbidden,
                   "enrolment refused: this installation enrolled with another owner key");
    }
    return reply(known, false);
  };

  // Known keys leave here, before a slug, a share code or a port is chosen.
  if (auto known = store_.by_key(*pubkey)) return repeat(*known);
  if (token.empty()) return error(req, bhttp::status::forbidden, "enrolment token missing");

  Installation inst;
  inst.slug = random_text(kSlugAlphabet, kSlugLength);
  inst.pubkey = *pubkey;
  inst.label = label;
  inst.token_hash = token_hash;
  inst.owner_pub = owner_pub;
  std::string code = new_share_code();
  // The code is stored in two forms: the hash finds the camera when a viewer types the code, and
  // the sealed form lets the relay show it again.
  inst.code_hash = key_.keyed_hash("code", code);
  inst.code_sealed = key_.seal(code);
  std::set<int> busy = listening_ ? listening_() : std::set<int>{};
  // inst.port has not been set at this point: the store picks a port from the range and leaves it
  // in inst, where the log line and reply read it. Ports with a listener at this moment are passed
  // along as busy.
  switch (store_.enroll(inst, now(), s_.port_lo, s_.port_hi, busy)) {
    case EnrollOutcome::enrolled:
      enroll_log("enrolled " + inst.slug.substr(0, 4) + "… on port " + std::to_string(inst.port) +
                 " (token " + hash_prefix(token_hash) + ")");
      return reply(inst, true);
    case EnrollOutcome::key_taken:
      // Another request enrolled this key a moment ago: answer as a repeat.
      if (auto known = store_.by_key(*pubkey)) return repeat(*known);
      return error(req, bhttp::status::forbidden, "enrolment refused");
    case EnrollOutcome::ports_exhausted:
      enroll_log("the tunnel port range is exhausted: widen it in relay.json");
      return error(req, bhttp::status::service_unavailable, "the relay has no free port");
    case EnrollOutcome::token_refused:
      break;
  }
  enroll_log("refused token " + hash_prefix(token_hash) + " from " +
             address_prefix(header(req, "X-Real-IP")));
  return error(req, bhttp::status::forbidden, "enrolment token unknown, used up or expired");
}

// Gives the slug only if the host is exactly one label of the right length and alphabet under the
// domain, and an empty string otherwise. With the domain example.org,
// "abcdefghijkmnpqrst.example.org:443" gives "abcdefghijkmnpqrst". A dot is not in the alphabet,
// so deeper names are refused.
std::string RelayService::slug_of_host(const std::string& host) const {
  std::string h = host_name(host);
  std::string suffix = "." + lower(s_.domain);
  // The size test also refuses an empty label and keeps the subtraction from wrapping round.
  if (h.size() <= suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix)) {
    return "";
  }
  std::string slug = h.substr(0, h.size() - suffix.size());
  if (slug.size() != kSlugLength) return "";
  for (char c : slug) {
    if (kSlugAlphabet.find(c) == std::string_view::npos) return "";
  }
  return slug;
}

std::optional<Grant> RelayService::camera_grant(const Request& req, const Installation& inst) {
  std::string token = cookie(req, kCameraCookie);
  // Tokens made here are 32 bytes in base64url, well under 100 characters, so anything longer is
  // dropped before it is hashed.
  if (token.empty() || token.size() > 100) return std::nullopt;
  auto g = store_.grant(key_.keyed_hash("session", token), now());
  // The slug has to match as well, so a session for one camera does not open another.
  if (!g || g->slug != inst.slug) return std::nullopt;
  if (g->kind == "owner" && g->gen == inst.owner_gen) return g;
  if (g->kind == "viewer" && g->gen == inst.code_gen) return g;
  return std::nullopt;
}

std::optional<RelayService::Decision> RelayService::cached_grant(const std::string& cred,
                                                                 const std::string& slug) {
  // Every camera request is checked, so recent grants are kept in memory.
  // Any change the CLI makes (revoke, rotate) moves the store's version and
  // drops them all at once; only grants are kept, never refusals.
  std::int64_t version = store_.outside_changes();
  std::int64_t t = now();
  // The version was read before the lookups below, so a change made while they run shows as a
  // newer version on the next call. Dropping everything at the size limit keeps the map bounded
  // and costs no more than fresh lookups.
  if (version != decisions_version_ || decisions_.size() >= kMaxDecisions) {
    decisions_.clear();
    decisions_version_ = version;
  }
  // The hash has a fixed length, so the joined key is unambiguous, and what is cached for one
  // camera cannot answer for another.
  std::string key = cred + "|" + slug;
  if (auto it = decisions_.find(key); it != decisions_.end()) {
    if (t < it->second.expires) return it->second;
    decisions_.erase(it);
  }
  auto inst = store_.by_slug(slug);
  if (!inst || inst->revoked) return std::nullopt;
  auto g = store_.grant(cred, t);
  if (!g || g->slug != inst->slug) return std::nullopt;
  // The same generation rules as in camera_grant; the two must be changed together.
  bool current = (g->kind == "owner" && g->gen == inst->owner_gen) ||
                 (g->kind == "viewer" && g->gen == inst->code_gen);
  if (!current) return std::nullopt;
  // Kept until the grant itself expires, so the cache never outlasts what the store allowed.
  Decision d{g->kind, inst->port, g->expires};
  decisions_[key] = d;
  return d;
}

// Names the other node that holds the camera's tunnel. An empty result covers the rest: a database
// that is not shared, a tunnel held here or by nobody, an unusable name or a failed lookup.
std::string RelayService::other_holder(const std::string& slug) {
  if (!shared_) return "";
  auto t = std::chrono::steady_clock::now();
  if (auto it = holders_.find(slug); it != holders_.end()) {
    // Empty answers are kept for this second too, so a failing database is not asked again for
    // each request of a busy page.
    if (t - it->second.asked < std::chrono::seconds(1)) return it->second.node;
  }
  if (holders_.size() >= kMaxDecisions) holders_.clear();
  std::string node;
  try {
    if (auto h = store_.tunnel_holder(slug); h && h->node != node_) {
      // A name nginx could not map to a peer (or that would break the
      // header) is none: the request stays here.
      if (valid_node_name(h->node)) {
        node = h->node;
      } else {
        relay_log("a tunnel record names a node that cannot be one: " + escape_controls(h->node));
      }
    }
  } catch (const std::exception& e) {
    // The grant was decided already: this node's own port is the best guess.
    relay_log(std::string("cannot look up where a tunnel is held: ") + e.what());
  }
  holders_[slug] = {node, t};
  return node;
}

// Decides whether nginx may pass a browser's request on to a camera. 401 means no grant for this
// camera, 403 a grant that does not cover this kind of request, and 204 carries where to send it:
// X-Node for another node, otherwise X-Port here.
Response RelayService::check(const Request& req) {
  std::string host = header(req, "X-Host");
  std::string method = header(req, "X-Method");
  std::string uri = header(req, "X-Uri");
  // Unknown slugs and slugs without a grant answer alike.
  auto refuse = [&] { return error(req, bhttp::status::unauthorized, "no access"); };
  std::string slug = slug_of_host(host);
  if (slug.empty()) return refuse();
  std::string token = cookie(req, kCameraCookie);
  if (token.empty() || token.size() > 100) return refuse();
  std::string cred = key_.keyed_hash("session", token);
  auto g = cached_grant(cred, slug);
  if (!g) return refuse();
  if (auto why =
          refusal(g->kind, method, uri, header(req, "X-Origin"), s_.origin_of(host_name(host)));
      !why.empty()) {
    return error(req, bhttp::status::forbidden, why);
  }
  auto res = http::text_answer(req.version(), bhttp::status::no_content, "");
  // Held on another node: nginx passes the request to that node, which
  // finds the port from its own listeners.
  if (std::string other = other_holder(slug); !other.empty()) {
    res.set("X-Node", other);
  } else {
    res.set("X-Port", std::to_string(g->port));
  }
  res.set("X-Role", g->kind);
  // Gives the session a short name without revealing the cookie's token.
  res.set("X-Cred", hash_prefix(cred));
  return res;
}

// Returns the reason for refusing, or an empty string when the request may pass. check and
// peer_check both use it, so a request is judged by the same rules on either node.
std::string RelayService::refusal(const std::string& kind, const std::string& method,
                                  const std::string& uri, const std::string& request_origin,
                                  const std::string& origin) {
  bool safe = method == "GET" || method == "HEAD";
  if (kind == "viewer") {
    // Viewers look and listen; past runs are the owner's.
    bool past = uri.rfind("/api/runs", 0) == 0;
    if (!safe || past) return "viewers may only look";
    return "";
  }
  if (kind != "owner") return "no access";
  // Cookies can travel with requests that other sites start, so an owner's changes need the exact
  // origin. A missing Origin header reads as empty and is refused; GET and HEAD pass without one.
  if (!safe && request_origin != origin) return "cross-origin request";
  return "";
}

// Gives the camera's port only while this node has a listener on it, and 0 otherwise. The assigned
// port is cached until the store's version moves; the set of listeners is read afresh.
int RelayService::own_tunnel_port(const std::string& slug) {
  std::int64_t version = store_.outside_changes();
  if (version != slug_ports_version_ || slug_ports_.size() >= kMaxDecisions) {
    slug_ports_.clear();
    slug_ports_version_ = version;
  }
  auto it = slug_ports_.find(slug);
  if (it == slug_ports_.end()) {
    auto inst = store_.by_slug(slug);
    // Not cached, so a camera enrolled later is found on the next request.
    if (!inst || inst->revoked) return 0;
    it = slug_ports_.emplace(slug, inst->port).first;
  }
  auto t = std::chrono::steady_clock::now();
  // One reading serves all cameras for up to a second, so a tunnel that has just opened or closed
  // may be noticed that much later.
  if (t - listeners_read_ > std::chrono::seconds(1)) {
    own_listeners_ = listening_ ? listening_() : std::set<int>{};
    listeners_read_ = t;
  }
  return own_listeners_.count(it->second) ? it->second : 0;
}

Response RelayService::peer_check(const Request& req) {
  // The asking node (its certificate checked by nginx) has checked the
  // browser's grant and names its kind; the camera and its port are this
  // node's to find. 401: no tunnel for that camera here.
  std::string host = header(req, "X-Host");
  std::string slug = slug_of_host(host);
  int port = slug.empty() ? 0 : own_tunnel_port(slug);
  if (port == 0) return error(req, bhttp::status::unauthorized, "no such tunnel here");
  // The host as the browser named it, port included: the nodes of a domain
  // serve it on one public port.
  if (auto why = refusal(header(req, "X-Role"), header(req, "X-Method"), header(req, "X-Uri"),
                         header(req, "X-Origin"), "https://" + lower(host));
      !why.empty()) {
    return error(req, bhttp::status::forbidden, why);
  }
  auto res = http::text_answer(req.version(), bhttp::status::no_content, "");
  res.set("X-Port", std::to_string(port));
  return res;
}

// An unknown host, a revoked camera and a missing or outdated session all answer "none". It asks
// the store directly and bypasses the grant cache.
Response RelayService::role(const Request& req) {
  std::string slug = slug_of_host(header(req, "Host"));
  std::string role = "none";
  if (auto inst = slug.empty() ? std::nullopt : store_.by_slug(slug); inst && !inst->revoked) {
    if (auto g = camera_grant(req, *inst)) role = g->kind;
  }
  return answer(req, bhttp::status::ok, json{{"role", role}});
}

// The same page goes to any host and any link: the credential sits in the address fragment, which
// browsers do not send, so the checking has to wait for enter.
Response RelayService::enter_page(const Request& req) {
  return html(req, kEnterPage);
}

// Trades an owner link or a viewer's ticket for a camera session cookie. The host names the
// camera, and the credential must have been made for that same camera.
Response RelayService::enter(const Request& req) {
  std::string host = header(req, "Host");
  std::string slug = slug_of_host(host);
  // The real reason goes to the log only; the browser gets one answer for them all.
  auto forbidden = [&](const std::string& why) {
    access_log("refused entry to " + slug.substr(0, 4) + "…: " + why + " from " +
               address_prefix(header(req, "X-Real-IP")));
    return error(req, bhttp::status::forbidden, "this link is not valid (any more)");
  };
  if (slug.empty()) return forbidden("unknown host");
  // The request must come from a page on this very host, so another site cannot sign a browser in
  // with a credential of its choosing.
  if (header(req, "Origin") != s_.origin_of(host_name(host))) return forbidden("wrong origin");
  std::string problem;
  auto body = body_object(req, problem);
  if (!body) return error(req, bhttp::status::bad_request, problem);
  auto inst = store_.by_slug(slug);
  if (!inst || inst->revoked) return forbidden("unknown camera");

  Grant session;
  session.slug = slug;
  std::string owner_link = text_member(*body, "owner");
  std::string ticket = text_member(*body, "ticket");
  if (!owner_link.empty()) {
    // "<expiry>.<nonce>.<mac>": minted by the installation from its owner key.
    auto d1 = owner_link.find('.');
    auto d2 = owner_link.find('.', d1 == std::string::npos ? 0 : d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos || owner_link.size() > 200) {
      return forbidden("malformed owner link");
    }
    // "1700000000.abc.XYZ" splits into the expiry 1700000000, the nonce abc and the signature XYZ,
    // which is still in base64url. Later dots stay in the last part.
    std::string exp_text = owner_link.substr(0, d1);
    std::string nonce = owner_link.substr(d1 + 1, d2 - d1 - 1);
    auto mac = base64url_decode(owner_link.substr(d2 + 1));
    std::int64_t exp = 0;
    // std::stoll throws on text without a leading number and on overflow; both count as a
    // malformed link.
    try {
      exp = std::stoll(exp_text);
    } catch (...) {
      return forbidden("malformed owner link");
    }
    // Signed with the installation's own key, or a MAC under the key the
    // relay handed out (to installations that sent none, or by owner rotate).
    std::string signed_text = slug + "|" + exp_text + "|" + nonce;
    bool verified = false;
    // The length picks the method: 64 bytes is an Ed25519 signature, anything else is compared
    // with the 32-byte HMAC and fails if its size differs.
    if (mac && mac->size() == 64) {
      verified = ed25519_verify(store_.owner_pub(inst->id), signed_text, *mac);
    } else if (mac) {
      auto key = base64url_decode(owner_key(*inst));
      verified = equal_constant_time(*mac, MasterKey::hmac(*key, signed_text));
    }
    if (!verified) return forbidden("owner link does not verify");
    // The upper bound stops a link from being minted for longer than the relay allows, and so
    // limits how long its used mark must be kept.
    if (exp < now() || exp > now() + kOwnerLinkMaxSeconds) return forbidden("owner link expired");
    std::string used = key_.keyed_hash("used-link", slug + "|" + nonce);
    if (store_.grant(used, 0)) return forbidden("owner link used before");
    // Written only after the link has verified, so made-up links leave no marks. It expires one
    // second after the link: at exp the link is still accepted, and from exp + 1 the expiry test
    // refuses it.
    store_.add_grant(Grant{used, "used", slug, 0, "", "", exp + 1});
    session.kind = "owner";
    session.gen = inst->owner_gen;
  } else if (!ticket.empty() && ticket.size() < 100) {
    auto t = store_.take_grant(key_.keyed_hash("ticket", ticket), now());
    // A ticket made before the share code was changed carries the old code_gen and is refused.
    if (!t || t->slug != slug || t->gen != inst->code_gen) return forbidden("ticket not valid");
    session.kind = "viewer";
    session.gen = inst->code_gen;
    // Hands on the hash of the viewer page session that opened the camera, so the new session
    // stays linked to it.
    session.parent = t->parent;
  } else {
    return forbidden("no credential");
  }
  // The token leaves in the cookie only; the store gets its hash.
  std::string token = base64url(random_bytes(32));
  session.hash = key_.keyed_hash("session", token);
  std::int64_t life = session.kind == "owner" ? kOwnerSessionSeconds : kViewerSessionSeconds;
  session.expires = now() + life;
  store_.add_grant(session);
  access_log(session.kind + " session " + hash_prefix(session.hash) + " for " + slug.substr(0, 4) +
             "…");
  auto res = answer(req, bhttp::status::ok, json{{"role", session.kind}});
  // The cookie has the same lifetime as the stored grant, so both end together.
  res.set(bhttp::field::set_cookie, cookie_line(kCameraCookie, token, life));
  res.set("Referrer-Policy", "no-referrer");
  return res;
}

// Finds the viewer page's session from its cookie. The CSRF value is not stored but computed from
// the token on each call, by the same formula as in viewer_page, so it stays the same as long as
// the cookie does.
std::optional<Grant> RelayService::page_session(const Request& req) {
  std::string token = cookie(req, kPageCookie);
  if (token.empty() || token.size() > 100) return std::nullopt;
  auto g = store_.grant(key_.keyed_hash("page", token), now());
  if (!g || g->kind != "page") return std::nullopt;
  // Only the browser holding the cookie knows the token the CSRF value comes from.
  g->csrf = base64url(key_.keyed_hash("csrf", token));
  return g;
}

Response RelayService::viewer_page(const Request& req) {
  // Camera hosts get 404 here, so the page cookie is set on the relay's own host only.
  if (host_name(header(req, "Host")) != lower(s_.domain)) {
    return error(req, bhttp::status::not_found, "not found");
  }
  std::string set;
  std::string csrf;
  if (auto g = page_session(req)) {
    csrf = g->csrf;
  } else {
    std::string token = base64url(random_bytes(32));
    // A new session opens no camera by itself; it is the parent to which add_code attaches
    // cameras.
    store_.add_grant(
        Grant{key_.keyed_hash("page", token), "page", "", 0, "", "", now() + kPageSessionSeconds});
    csrf = base64url(key_.keyed_hash("csrf", token));
    set = cookie_line(kPageCookie, token, kPageSessionSeconds);
  }
  std::string page = kViewerPage;
  // base64url has no quotes or backslashes, so the value fits into the script's string literal as
  // it is. 8 is the length of the marker. If the page lost its marker, find would give npos,
  // replace would throw and guard would answer 503.
  page.replace(page.find("{{CSRF}}"), 8, csrf);
  auto res = html(req, page);
  if (!set.empty()) res.set(bhttp::field::set_cookie, set);
  return res;
}

Response RelayService::cameras(const Request& req) {
  auto page = page_session(req);
  if (!page) return error(req, bhttp::status::unauthorized, "open the viewer page first");
  auto busy = listening_ ? listening_() : std::set<int>{};
  json list = json::array();
  for (const auto& g : store_.children(page->hash, now())) {
    // Tickets and viewer sessions carry the same parent hash, but only pagegrant entries stand for
    // added cameras.
    if (g.kind != "pagegrant") continue;
    auto inst = store_.by_slug(g.slug);
    // After a change of share code the camera disappears from the list until its new code is
    // added.
    if (!inst || inst->revoked || inst->code_gen != g.gen) continue;
    bool online = busy.count(inst->port) > 0 || !holder_elsewhere(inst->slug).empty();
    list.push_back({{"slug", inst->slug}, {"label", inst->label}, {"online", online}});
  }
  return answer(req, bhttp::status::ok, json{{"cameras", list}});
}

RelayService::~RelayService() {
  stop_pictures();
}

void RelayService::picture(const Request& req, Later later) {
  // The grant is checked here, on the service's thread (the database is
  // its alone); only the fetch goes to a worker.
  auto refuse = [&](bhttp::status st, const std::string& text) { later(error(req, st, text)); };
  auto page = page_session(req);
  if (!page) return refuse(bhttp::status::unauthorized, "open the viewer page first");
  std::string want(http::query_value(req, "slug").value_or(""));
  // The same formula as in add_code. The page's hash has a fixed length, so joining the slug to it
  // is unambiguous.
  auto granted = store_.grant(key_.keyed_hash("pagegrant", page->hash + want), now());
  auto inst = want.empty() ? std::nullopt : store_.by_slug(want);
  if (!granted || granted->kind != "pagegrant" || !inst || inst->revoked ||
      inst->code_gen != granted->gen) {
    return refuse(bhttp::status::not_found, "no picture");
  }
  // A camera held on another node: its picture comes through that node.
  std::string node = holder_elsewhere(inst->slug);
  // The local listener matters only when no other node holds the tunnel.
  if (node.empty() && !(listening_ ? listening_() : std::set<int>{}).count(inst->port)) {
    return refuse(bhttp::status::not_found, "no picture");
  }
  std::string host = s_.origin_of(inst->slug + "." + lower(s_.domain)).substr(8);
  // later is moved away here, so refuse, which refers to it, must not be called after this line.
  fetch_later({inst->port, host, node}, req.version(), std::move(later));
}

// Gives a node only if pictures can be fetched from it: this relay needs a peer listener, and the
// name must be among the configured peers.
std::string RelayService::holder_elsewhere(const std::string& slug) {
  if (!s_.has_peer_listener()) return "";
  // Only a node on the operator's list.
  std::string node = other_holder(slug);
  return s_.peers.count(node) ? node : "";
}

void RelayService::fetch_later(const PictureJob& job, unsigned version, Later later) {
  int port = job.port;
  constexpr std::size_t kWorkers = 4;
  constexpr std::size_t kMaxHosts = 64;
  {
    std::lock_guard lk(pic_lock_);
    if (!pic_stop_) {
      auto it = pic_waiting_.find(port);
      // An entry exists from the moment a port is queued until its fetch has finished. Requests
      // arriving meanwhile join it and share one picture, so each port has at most one job.
      if (it != pic_waiting_.end()) {
        it->second.push_back({version, std::move(later)});
        return;
      }
      if (pic_waiting_.size() < kMaxHosts) {
        pic_waiting_[port].push_back({version, std::move(later)});
        pic_queue_.push_back(job);
        // Workers are started on demand, up to four, and stay until stop_pictures. A new one waits
        // for pic_lock_ until this function has released it.
        if (pic_workers_.size() < kWorkers) {
          pic_workers_.emplace_back([this] { picture_worker(); });
        }
        pic_wake_.notify_one();
        return;
      }
    }
  }
  // Reached when 64 ports are already waiting or the service is stopping. The answer is sent after
  // the lock is released, so a slow reply does not hold up the workers.
  later(http::json_answer(version, bhttp::status::service_unavailable,
                          json{{"error", "too many pictures asked for; try again"}}.dump()));
}

// Takes one job at a time and answers all who wait for its port. The lock is held for the queue
// and the waiting list only, never during a fetch or a reply.
void RelayService::picture_worker() {
  std::unique_lock lk(pic_lock_);
  for (;;) {
    pic_wake_.wait(lk, [this] { return pic_stop_ || !pic_queue_.empty(); });
    if (pic_stop_) return;
    auto job = pic_queue_.front();
    int port = job.port;
    pic_queue_.pop_front();
    lk.unlock();
    auto jpeg = job.node.empty()
                    ? fetch_picture(port, job.host, s_.picture_timeout_ms)
                    : fetch_picture_from_peer(s_, job.node, job.host, s_.picture_timeout_ms);
    lk.lock();
    // Taking the waiters and erasing the entry happen under one lock, so a request either is among
    // these waiters or starts a new job; none is left behind on a finished one.
    auto waiters = std::move(pic_waiting_[port]);
    pic_waiting_.erase(port);
    lk.unlock();
    for (auto& w : waiters) {
      Response res;
      if (jpeg) {
        res = http::text_answer(w.version, bhttp::status::ok, *jpeg, "image/jpeg");
        res.set(bhttp::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        // The bytes come from the camera. If they are opened as a document of their own, this
        // policy keeps them from loading or running anything.
        res.set("Content-Security-Policy", "default-src 'none'; sandbox");
      } else {
        res = http::json_answer(w.version, bhttp::status::not_found,
                                json{{"error", "no picture"}}.dump());
        res.set(bhttp::field::cache_control, "no-store");
      }
      w.later(std::move(res));
    }
    lk.lock();
  }
}

void RelayService::stop_pictures() {
  {
    std::lock_guard lk(pic_lock_);
    // Set under the lock, so a worker that has just found nothing to do cannot miss the wake-up.
    // fetch_later reads it under the same lock and starts no worker afterwards, which is why the
    // list below may be walked without it.
    pic_stop_ = true;
  }
  pic_wake_.notify_all();
  // Joined without holding pic_lock_, since a worker in the middle of a fetch needs it to finish
  // its job.
  for (auto& t : pic_workers_) {
    if (t.joinable()) t.join();
  }
  pic_workers_.clear();
  // Whoever still waits is answered by nobody: the server is going away.
  std::lock_guard lk(pic_lock_);
  pic_waiting_.clear();
  pic_queue_.clear();
}

// Decides whether a client may try a share code now. It is first held to the limit for each of its
// prefixes, then to the relay-wide budget, which slows everyone down but does not shut them out.
bool RelayService::guessing_allowed(const std::string& client) {
  std::int64_t t = now();
  auto recent = [&](std::vector<std::int64_t>& v) {
    // With a window of 60 seconds at time 1000, a failure at 940 is dropped and one at 941 still
    // counts.
    std::erase_if(v, [&](std::int64_t at) { return at <= t - limits_.window_seconds; });
    return static_cast<int>(v.size());
  };
  // Each prefix is tested, so guesses spread over many /64 networks still add up in their common
  // /48.
  for (const auto& p : client_prefixes(client)) {
    if (recent(failures_[p]) >= limits_.per_prefix) return false;
  }
  if (recent(relay_failures_) >= limits_.relay_budget) {
    // The flag keeps this to one log line per spell; it is reset once the count is back under the
    // budget.
    if (!budget_told_) {
      viewer_log(
          "relay-wide share-code failure budget spent: attempts slowed to one a "
          "second; someone may be guessing codes");
      budget_told_ = true;
    }
    if (last_slow_attempt_ == t) return false;
    // The second's one slot is used up by asking, whether or not the code turns out right, and it
    // is shared by all clients.
    last_slow_attempt_ = t;
  } else {
    budget_told_ = false;
  }
  return true;
}

void RelayService::guess_failed(const std::string& client) {
  std::int64_t t = now();
  // One failure counts against each of the client's prefixes and once against the whole relay.
  for (const auto& p : client_prefixes(client)) failures_[p].push_back(t);
  relay_failures_.push_back(t);
  viewer_log("wrong share code from " + address_prefix(client));
}

namespace {
// State changes on the viewer page come from the page itself: the exact
// Origin and the CSRF value tied to its session.
bool same_page(const Request& req, const std::string& origin, const Grant& page) {
  return header(req, "Origin") == origin &&
         equal_constant_time(header(req, "X-CSRF-Token"), page.csrf);
}
}  // namespace

Response RelayService::add_code(const Request& req) {
  auto page = page_session(req);
  if (!page) return error(req, bhttp::status::unauthorized, "open the viewer page first");
  if (!same_page(req, s_.origin_of(lower(s_.domain)), *page)) {
    return error(req, bhttp::status::forbidden, "cross-site request");
  }
  std::string client = header(req, "X-Real-IP");
  // Asked before the body is parsed or the code looked up, so a blocked client learns nothing
  // about its code.
  if (!guessing_allowed(client)) {
    return error(req, bhttp::status::too_many_requests, "too many wrong codes; try again later");
  }
  std::string problem;
  auto body = body_object(req, problem);
  if (!body) return error(req, bhttp::status::bad_request, problem);
  auto code = normalize_code(text_member(*body, "code"));
  // Text that cannot be a code skips the lookup but counts as a failure and gets the same answer
  // as an unknown code.
  auto inst = code ? store_.by_code(key_.keyed_hash("code", *code)) : std::nullopt;
  if (!inst) {
    guess_failed(client);
    return error(req, bhttp::status::not_found, "no camera has this code");
  }
  // The hash depends on the page session and the slug, so picture and open_camera can compute it
  // again without a stored token. The grant ends with the page session, or sooner when the
  // camera's code_gen changes.
  store_.add_grant(Grant{key_.keyed_hash("pagegrant", page->hash + inst->slug), "pagegrant",
                         inst->slug, inst->code_gen, page->hash, "", page->expires});
  return answer(req, bhttp::status::ok, json{{"slug", inst->slug}, {"label", inst->label}});
}

// Gives a viewer page session a link into one of its cameras. The page's cookie is not sent to the
// camera's host, so a short-lived ticket carries the access across to enter.
Response RelayService::open_camera(const Request& req) {
  auto page = page_session(req);
  if (!page) return error(req, bhttp::status::unauthorized, "open the viewer page first");
  if (!same_page(req, s_.origin_of(lower(s_.domain)), *page)) {
    return error(req, bhttp::status::forbidden, "cross-site request");
  }
  std::string problem;
  auto body = body_object(req, problem);
  if (!body) return error(req, bhttp::status::bad_request, problem);
  std::string slug = text_member(*body, "slug");
  auto granted = store_.grant(key_.keyed_hash("pagegrant", page->hash + slug), now());
  auto inst = slug.empty() ? std::nullopt : store_.by_slug(slug);
  // Checks the camera as it is now, not as it was when added, so a revoked camera or a changed
  // code refuses here too.
  if (!granted || !inst || inst->revoked || inst->code_gen != granted->gen) {
    return error(req, bhttp::status::forbidden, "add this camera's code first");
  }
  std::string ticket = base64url(random_bytes(32));
  // The page's hash goes along as the parent, which enter copies into the session it opens.
  store_.add_grant(Grant{key_.keyed_hash("ticket", ticket), "ticket", slug, inst->code_gen,
                         page->hash, "", now() + kTicketSeconds});
  // The ticket travels in the fragment, which browsers leave out of requests and Referer headers;
  // the entry page reads it there.
  return answer(req, bhttp::status::ok,
                json{{"url", s_.origin_of(slug + "." + lower(s_.domain)) +
                                 "/.barkline/enter#ticket=" + ticket}});
}

}  // namespace barkline::relayd
