#pragma once

// The relay's settings: relay.json in its state folder, written by `init`.

#include <filesystem>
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
  // This node's name among the nodes sharing `database` (letters, digits,
  // '.', '-', '_'). Empty: the host's name.
  std::string node;

  std::filesystem::path db() const { return state / "relay.db"; }
  // What open_store takes: the URL, or the SQLite file.
  std::string database_or_file() const { return database.empty() ? db().string() : database; }
  std::filesystem::path key_file() const { return state / "secret.key"; }
  std::filesystem::path file() const { return state / "relay.json"; }
  // "https://<host>[:port]/": the port only when it is not 443.
  std::string origin_of(const std::string& host) const;
  // `node`, or the host's name when it is empty.
  std::string node_name() const;
};

std::optional<RelaySettings> load_settings(const std::filesystem::path& state, std::string& error);
bool save_settings(const RelaySettings& s, std::string& error);
// A node name: 1 to 63 letters, digits, '.', '-' or '_' (it goes into a
// header nginx acts on).
bool valid_node_name(const std::string& name);
// Why these settings cannot work (a tunnel port range that holds one of the
// relay's own listeners…), or empty.
std::string settings_problem(const RelaySettings& s);

}  // namespace barkline::relayd
