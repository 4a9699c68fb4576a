#pragma once

// The relay's settings: relay.json in its state folder, written by `init`.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace barkline::relayd {

struct RelaySettings {
  std::filesystem::path state;  // the state folder
  std::string domain;           // cameras live at <slug>.<domain>
  int public_port = 443;        // nginx's HTTPS port
  int http_port = 80;           // nginx's redirecting port
  int service_port = 8470;      // this service, on 127.0.0.1
  // nginx asks the service here, on a Unix socket: no TCP connection per
  // check. Empty: over TCP only (relay.json written before it had one). Its
  // folder (setgid, group nginx_group, mode 2750) decides who may connect.
  std::filesystem::path service_socket = "/run/barkline-relay/service.sock";
  std::string nginx_group = "www-data";  // nginx's workers
  int ssh_port = 22;
  std::string ssh_user = "mossel";
  std::string service_user = "barkline-relay";
  int port_lo = 20000;  // the tunnels' ports on 127.0.0.1
  int port_hi = 29999;
  std::filesystem::path cert;  // wildcard certificate and key for nginx
  std::filesystem::path cert_key;
  std::filesystem::path feed;  // the update feed's folder
  std::filesystem::path nginx_log = "/var/log/nginx/barkline-relay.log";
  // How long the viewer page waits for a camera's picture.
  int picture_timeout_ms = 1500;

  // Empty: the SQLite file db() (one node). A postgresql:// URL: the database
  // several nodes share.
  std::string database;
  // This node's name among the nodes sharing `database`: a lower-case DNS
  // label, the name its peer certificate carries. Empty: the host's name in
  // lower case.
  std::string node;

  // Several nodes of one domain: a camera whose tunnel another node holds is
  // answered through that node's peer listener, over mutual TLS on the
  // operator's private network. The peers' addresses come from this list
  // alone (name -> "address:port"), never from the database. Each node has a
  // certificate of its own, signed by the peers' CA, naming the node: it is
  // its client certificate and its peer listener's. Empty: one node.
  std::map<std::string, std::string> peers;
  std::string peer_listen;  // "address:port" of this node's peer listener
  std::filesystem::path peer_cert;
  std::filesystem::path peer_key;
  std::filesystem::path peer_ca;
  // nginx's own folder for the peer listener's short-lived check answers
  // (made by nginx; its parent must exist).
  std::filesystem::path peer_check_cache = "/var/lib/nginx/barkline-relay-peer-checks";
  bool has_peer_listener() const { return !peer_listen.empty(); }

  std::filesystem::path db() const { return state / "relay.db"; }
  // What open_store takes: the URL, or the SQLite file.
  std::string database_or_file() const { return database.empty() ? db().string() : database; }
  std::filesystem::path key_file() const { return state / "secret.key"; }
  std::filesystem::path file() const { return state / "relay.json"; }
  // "https://<host>[:port]/": the port only when it is not 443.
  std::string origin_of(const std::string& host) const;
  // `node`, or the host's name in lower case when it is empty. Throws, with
  // what to change, when that is no node name: a node sharing a database
  // goes by it.
  std::string node_name() const;
  // Why node_name() throws, or empty.
  std::string node_problem() const;
  // node_name() when this node shares a database with others; empty for one
  // node alone, which goes by no name.
  std::string shared_node_name() const;
};

std::optional<RelaySettings> load_settings(const std::filesystem::path& state, std::string& error);
bool save_settings(const RelaySettings& s, std::string& error);
// A node name: a lower-case DNS label (1 to 63 of a-z, 0-9 and '-', no '-'
// at either end). Nodes, peers, tunnel records and the header nginx routes
// on all take this one rule, so any node can be any other's peer.
bool valid_node_name(const std::string& name);
// That rule in words, for messages.
extern const char* const kNodeNameRule;
// Why these settings cannot work (a tunnel port range that holds one of the
// relay's own listeners…), or empty.
std::string settings_problem(const RelaySettings& s);

// "address:port" with a literal IPv4 or bracketed IPv6 address: its parts, or
// nothing. Names are not taken, so nothing is ever looked up.
struct PeerAddress {
  std::string address;  // as written, brackets kept for IPv6
  int port = 0;
  bool unspecified = false;  // 0.0.0.0 or [::]
};
std::optional<PeerAddress> peer_address(const std::string& text);

}  // namespace barkline::relayd
