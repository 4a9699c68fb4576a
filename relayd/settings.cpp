/*
 * Turns relay.json into checked RelaySettings and back, and works out the name this node goes by.
 * load_settings lays the file's values over the struct's defaults, then hands the result to
 * settings_problem, which ends with the peer checks; the first problem found comes back as text in
 * place of settings. save_settings writes without running those checks. The node name is judged
 * apart from them: a bad one still loads, and throws once node_name() is called.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/fileio.h"
#include "storage.h"

namespace barkline::relayd {

using json = nlohmann::ordered_json;

std::string RelaySettings::origin_of(const std::string& host) const {
  return "https://" + host + (public_port == 443 ? "" : ":" + std::to_string(public_port));
}

namespace {
std::string host_name() {
  char host[256] = {0};
  // The last byte is held back from gethostname and stays zero, so even a cut-off name is
  // terminated.
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
  return host;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name that fits, made from one that does not: only ever suggested, since
// a node that changes its name leaves its records under the old one.
std::string suggested_node_name(const std::string& name) {
  std::string out;
  // A run of characters that do not fit becomes one '-': "My__Relay 01" gives "my-relay-01".
  for (char c : lower(name)) {
    bool keep = std::islower(static_cast<unsigned char>(c)) ||
                std::isdigit(static_cast<unsigned char>(c)) || c == '-';
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    // Tested after every character, so the length cannot pass 63; trimming a trailing '-'
    // afterwards only shortens it.
    if (out.size() == 63) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "node1" : out;
}
}  // namespace

const char* const kNodeNameRule =
    "a lower-case DNS label: 1 to 63 of a-z, 0-9 and '-', not starting or ending with '-'";

// A configured name is judged as written, while the host's name is lower-cased first: "Relay1" is
// refused as `node` but accepted, as "relay1", from the host.
std::string RelaySettings::node_problem() const {
  if (!node.empty()) {
    if (valid_node_name(node)) return "";
    // Renamed here, the node would leave its drain flag and host key under
    // the old name without a word: the operator renames it.
    return "node \"" + node + "\" in " + file().string() + " is not " + kNodeNameRule +
           "; nodes sharing a database go by it. Set \"node\" there to one (for example \"" +
           suggested_node_name(node) +
           "\"), then restart this node's service and reconciler; its tunnel records under the "
           "old name expire on their own";
  }
  // A host that reports its full name fails on the dots: "relay1.example.org" is refused, and
  // "relay1-example-org" suggested.
  std::string host = lower(host_name());
  if (valid_node_name(host)) return "";
  return "this host's name \"" + host + "\" is not " + kNodeNameRule +
         ", so this node cannot go by it among nodes sharing a database: name it with "
         "`barkline-relay init --node NAME` (for example --node " +
         suggested_node_name(host) + ")";
}

std::string RelaySettings::node_name() const {
  if (auto problem = node_problem(); !problem.empty()) throw std::runtime_error(problem);
  return node.empty() ? lower(host_name()) : node;
}

// With SQLite the name is not even checked, so a single node runs on a host whose name would not
// pass. With a PostgreSQL URL this throws whenever node_name() does.
std::string RelaySettings::shared_node_name() const {
  return is_postgres_url(database) ? node_name() : "";
}

std::optional<RelaySettings> load_settings(const std::filesystem::path& state, std::string& error) {
  RelaySettings s;
  s.state = state;
  // file() is built from s.state, so the state folder has to be set before this.
  std::ifstream in(s.file());
  if (!in) {
    error = "cannot read " + s.file().string() + " (run `barkline-relay init` first)";
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  // value() falls back only when a key is absent; a value of the wrong type throws, as do broken
  // JSON and a missing at() key. The catch below turns them all into `error`.
  try {
    auto j = json::parse(text.str());
    // The domain and the two ends of "ports" are the required entries; the other keys may be
    // absent.
    s.domain = j.at("domain").get<std::string>();
    s.public_port = j.value("public_port", s.public_port);
    s.http_port = j.value("http_port", s.http_port);
    s.service_port = j.value("service_port", s.service_port);
    // A relay set up before the socket keeps its site and unit as they are.
    s.service_socket = j.value("service_socket", std::string());
    s.nginx_group = j.value("nginx_group", s.nginx_group);
    s.ssh_port = j.value("ssh_port", s.ssh_port);
    s.ssh_user = j.value("ssh_user", s.ssh_user);
    s.service_user = j.value("service_user", s.service_user);
    s.port_lo = j.at("ports").at(0).get<int>();
    s.port_hi = j.at("ports").at(1).get<int>();
    s.cert = j.value("cert", std::string());
    s.cert_key = j.value("cert_key", std::string());
    // The struct has no default for the feed, since it depends on the state folder.
    s.feed = j.value("feed", (state / "feed").string());
    s.nginx_log = j.value("nginx_log", s.nginx_log.string());
    s.picture_timeout_ms = j.value("picture_timeout_ms", s.picture_timeout_ms);
    s.database = j.value("database", std::string());
    if (auto it = j.find("peers"); it != j.end()) {
      for (const auto& [name, address] : it->items()) s.peers[name] = address.get<std::string>();
    }
    s.peer_listen = j.value("peer_listen", std::string());
    s.peer_cert = j.value("peer_cert", std::string());
    s.peer_key = j.value("peer_key", std::string());
    s.peer_ca = j.value("peer_ca", std::string());
    s.peer_check_cache = j.value("peer_check_cache", s.peer_check_cache.string());
    s.node = j.value("node", std::string());
  } catch (const std::exception& e) {
    error = s.file().string() + ": " + e.what();
    return std::nullopt;
  }
  // Checked once everything is read, because the rules compare settings with one another.
  if (auto problem = settings_problem(s); !problem.empty()) {
    error = problem;
    return std::nullopt;
  }
  return s;
}

bool save_settings(const RelaySettings& s, std::string& error) {
  // An ordered_json keeps insertion order, so the file lists its keys in the order of these lines.
  json j;
  j["domain"] = s.domain;
  j["public_port"] = s.public_port;
  j["http_port"] = s.http_port;
  j["service_port"] = s.service_port;
  j["service_socket"] = s.service_socket.string();
  j["nginx_group"] = s.nginx_group;
  j["ssh_port"] = s.ssh_port;
  j["ssh_user"] = s.ssh_user;
  j["service_user"] = s.service_user;
  // Two plain numbers make a JSON array, such as [20000, 29999], which load_settings reads by
  // index.
  j["ports"] = {s.port_lo, s.port_hi};
  j["cert"] = s.cert.string();
  j["cert_key"] = s.cert_key.string();
  j["feed"] = s.feed.string();
  j["nginx_log"] = s.nginx_log.string();
  j["picture_timeout_ms"] = s.picture_timeout_ms;
  if (!s.database.empty()) j["database"] = s.database;
  // peer_listen decides for the whole group. peer_problem() refuses peers, a certificate, key or
  // CA without it, so checked settings lose none of those here.
  if (s.has_peer_listener()) {
    // Set first so that a listener with no peers yet is saved with an empty object.
    j["peers"] = json::object();
    for (const auto& [name, address] : s.peers) j["peers"][name] = address;
    j["peer_listen"] = s.peer_listen;
    j["peer_cert"] = s.peer_cert.string();
    j["peer_key"] = s.peer_key.string();
    j["peer_ca"] = s.peer_ca.string();
    j["peer_check_cache"] = s.peer_check_cache.string();
  }
  if (!s.node.empty()) j["node"] = s.node;
  std::ofstream out(s.file(), std::ios::trunc);
  out << j.dump(2) << "\n";
  // Flushing brings a full disk to light here, where it can be reported; the destructor would drop
  // the error. A failed open shows up here too.
  if (!out.flush()) {
    error = "cannot write " + s.file().string();
    return false;
  }
  return true;
}

bool valid_node_name(const std::string& name) {
  // The empty test must come first: front() and back() are undefined on an empty string.
  return !name.empty() && name.size() <= 63 && name.front() != '-' && name.back() != '-' &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

std::optional<PeerAddress> peer_address(const std::string& text) {
  // The last colon is the separator, as IPv6 has colons of its own: "[fd00::1]:8443" splits into
  // "[fd00::1]" and "8443".
  auto colon = text.rfind(':');
  // The difference counts the colon too, so more than 6 means over five digits. That keeps stoi
  // below at 99999 or less, with no overflow.
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6) {
    return std::nullopt;
  }
  PeerAddress out;
  out.address = text.substr(0, colon);
  // stoi would accept a sign or leading space, and stop quietly at trailing letters; this loop
  // refuses them.
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  out.port = std::stoi(text.substr(colon + 1));
  if (out.port < 1 || out.port > 65535) return std::nullopt;
  in_addr v4{};
  in6_addr v6{};
  const std::string& a = out.address;
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    out.unspecified = v4.s_addr == 0;
    return out;
  }
  // IPv6 must be bracketed: in "fd00::1:8443" the port could not be told from the address, so it
  // is refused.
  if (a.size() > 2 && a.front() == '[' && a.back() == ']' &&
      ::inet_pton(AF_INET6, a.substr(1, a.size() - 2).c_str(), &v6) == 1) {
    out.unspecified = IN6_IS_ADDR_UNSPECIFIED(&v6);
    return out;
  }
  return std::nullopt;
}

namespace {
// Peer settings go into nginx's site as they are.
std::string peer_problem(const RelaySettings& s) {
  // peer_check_cache is left out because it has a default; counting it would make every single
  // node look half configured.
  bool any = !s.peers.empty() || !s.peer_listen.empty() || !s.peer_cert.empty() ||
             !s.peer_key.empty() || !s.peer_ca.empty();
  if (!any) return "";
  if (s.peer_listen.empty() || s.peer_cert.empty() || s.peer_key.empty() || s.peer_ca.empty()) {
    return "peers need all of the peer listener's address, this node's certificate and key, "
           "and the peers' CA";
  }
  // These characters could end or split an nginx directive, or start a variable, once the path
  // stands in the site.
  for (const auto& f : {s.peer_cert, s.peer_key, s.peer_ca, s.peer_check_cache}) {
    if (!f.is_absolute() || f.native().find_first_of(" \t\n;{}\"'\\$") != std::string::npos) {
      return "peer certificate, key, CA and check cache must be absolute paths without spaces "
             "or quotes: " +
             f.string();
    }
  }
  auto listen = peer_address(s.peer_listen);
  if (!listen) return "the peer listener is not address:port: " + s.peer_listen;
  // Only the other nodes may reach it: never every address of the server.
  if (listen->unspecified) {
    return "the peer listener must be this node's address on the private network, not " +
           s.peer_listen;
  }
  for (int own : {s.public_port, s.http_port, s.service_port, s.ssh_port}) {
    if (listen->port == own) return "the peer listener's port is one of the relay's own ports";
  }
  if (listen->port >= s.port_lo && listen->port <= s.port_hi) {
    return "the tunnel port range holds the peer listener's port " + std::to_string(listen->port);
  }
  // nginx_site() also puts the name into an upstream's name and a regular expression on the
  // certificate's subject; the label rule leaves no character special to either.
  for (const auto& [name, address] : s.peers) {
    // It is the name the peer's certificate must carry.
    if (!valid_node_name(name))
      return "peer name is not " + std::string(kNodeNameRule) + ": " + name;
    auto a = peer_address(address);
    if (!a || a->unspecified) {
      return "peer " + name + ": not an address:port (a literal IP address): " + address;
    }
  }
  return "";
}
}  // namespace

// Returns the first problem only, judging the values alone: no file is opened and no port tried.
std::string settings_problem(const RelaySettings& s) {
  auto label_ok = [](const std::string& d) {
    if (d.empty() || d.size() > 200 || d.front() == '.' || d.back() == '.') return false;
    for (char c : d) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    }
    return true;
  };
  if (!label_ok(s.domain)) return "domain is not a DNS name: " + s.domain;
  // A range of a single port passes, and both ends belong to the range.
  if (s.port_lo < 1024 || s.port_hi > 65535 || s.port_lo > s.port_hi) {
    return "the tunnel port range must lie within 1024-65535";
  }
  // Each of the relay's own listeners needs a port of its own, or nginx
  // refuses the site (or sshd or the service cannot start).
  if (std::set<int>{s.public_port, s.http_port, s.service_port, s.ssh_port}.size() < 4) {
    return "the relay's own ports must differ: --public-port, --http-port, --service-port "
           "and --ssh-port";
  }
  for (int own : {s.public_port, s.http_port, s.service_port, s.ssh_port}) {
    if (own >= s.port_lo && own <= s.port_hi) {
      return "the tunnel port range " + std::to_string(s.port_lo) + "-" +
             std::to_string(s.port_hi) + " holds the relay's own port " + std::to_string(own);
    }
  }
  if (s.picture_timeout_ms < 100 || s.picture_timeout_ms > 30000) {
    return "picture_timeout_ms must lie within 100-30000";
  }
  // service_unit() has root set the owner, group and mode of the socket's parent folder, so a
  // socket directly under "/" would change the root folder itself.
  if (!s.service_socket.empty()) {
    const std::string& p = s.service_socket.native();
    // sun_path's 108 bytes; the path goes into nginx's site and the unit as is.
    if (!s.service_socket.is_absolute() || p.size() > 100 || !s.service_socket.has_filename() ||
        s.service_socket.parent_path() == "/" ||
        p.find_first_of(" \t\n;{}\"'\\$") != std::string::npos) {
      return "service_socket must be an absolute path of at most 100 characters in a folder "
             "of its own, without spaces or quotes: " +
             p;
    }
  }
  // The names go unquoted into the sshd snippet and the service unit, where a space or line break
  // would start a new word or directive.
  for (const auto& name : {s.ssh_user, s.service_user, s.nginx_group}) {
    if (name.empty() || name.size() > 32) return "bad user or group name: " + name;
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) {
        return "bad user or group name: " + name;
      }
    }
  }
  // Comes last because it compares the peer listener with the relay's ports and tunnel range,
  // which have passed by now.
  return peer_problem(s);
}

}  // namespace barkline::relayd
