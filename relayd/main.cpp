// barkline-relay: the relay's own program. One binary, several subcommands,
// so sshd, systemd and the operator all call the same thing.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "http/server.h"
#include "secrets.h"
#include "service.h"
#include "settings.h"
#include "setup.h"
#include "sshd_side.h"
#include "storage.h"

using namespace barkline;
using namespace barkline::relayd;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: barkline-relay <command> [--state DIR]\n"
    "  init --domain D [--cert F --key F] [--ports LO-HI] [--public-port N] [--http-port N]\n"
    "       [--service-port N] [--ssh-port N] [--ssh-user U] [--service-user U] [--etc DIR]\n"
    "       [--sshd-config F] [--nginx-log F] [--socket PATH|none] [--nginx-group G]\n"
    "       [--database postgresql://…] [--node NAME]\n"
    "       [--peer-listen ADDR:PORT --peer-cert F --peer-key F --peer-ca F\n"
    "        --peers NAME=ADDR:PORT,… [--peer-check-cache DIR]]\n"
    "  migrate [--database URL] [--grant ROLE]\n"
    "  token add [--uses N] [--expires DAYS] [--note TEXT] | token list | token revoke PREFIX\n"
    "  list | revoke SLUG | owner rotate SLUG | code rotate SLUG\n"
    "  serve | keys TYPE KEY [CONN] (for sshd) | reconcile [--loop]\n"
    "  nodes | drain NODE [--undo]   (nodes sharing a PostgreSQL database)\n"
    "The state folder is /var/lib/barkline-relay unless --state names another.\n";

struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> opts;
  std::set<std::string> flags;
};

Args parse(int argc, char** argv) {
  static const std::set<std::string> kFlags = {"--loop", "--undo"};
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w.rfind("--", 0) == 0) {
      if (kFlags.count(w)) {
        a.flags.insert(w);
      } else if (i + 1 < argc) {
        a.opts[w] = argv[++i];
      } else {
        throw std::runtime_error(w + " needs a value");
      }
    } else {
      a.words.push_back(w);
    }
  }
  return a;
}

int to_int(const std::string& text, const std::string& what) {
  try {
    std::size_t used = 0;
    int n = std::stoi(text, &used);
    if (used == text.size()) return n;
  } catch (...) {
  }
  throw std::runtime_error(what + " is not a number: " + text);
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path state_of(const Args& a) {
  auto it = a.opts.find("--state");
  return it == a.opts.end() ? fs::path("/var/lib/barkline-relay") : fs::path(it->second);
}

RelaySettings settings_or_throw(const Args& a) {
  std::string error;
  auto s = load_settings(state_of(a), error);
  if (!s) throw std::runtime_error(error);
  return *s;
}

std::unique_ptr<Storage> store_or_throw(const RelaySettings& s, bool read_only) {
  std::string error;
  auto store = open_store(s.database_or_file(), read_only, error);
  if (!store) {
    throw std::runtime_error("database " + database_label(s.database_or_file()) + ": " + error);
  }
  return store;
}

MasterKey key_or_throw(const RelaySettings& s, bool create) {
  std::string error;
  auto key = MasterKey::load(s.key_file(), create, error);
  if (!key) throw std::runtime_error(error);
  return *key;
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  // These are public configuration: any folder made for them is readable too.
  mode_t before = ::umask(022);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  ::umask(before);
  if (ec)
    throw std::runtime_error("cannot create " + p.parent_path().string() + ": " + ec.message());
  std::ofstream out(p, std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
  fs::permissions(p, mode);
  std::cout << "wrote " << p.string() << "\n";
}

fs::path own_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("/usr/bin/barkline-relay") : p;
}

int init(const Args& a) {
  RelaySettings s;
  s.state = fs::absolute(state_of(a));
  auto opt = [&](const char* k) -> std::optional<std::string> {
    auto it = a.opts.find(k);
    return it == a.opts.end() ? std::nullopt : std::optional(it->second);
  };
  if (!opt("--domain")) throw std::runtime_error("init needs --domain");
  s.domain = *opt("--domain");
  if (auto v = opt("--public-port")) s.public_port = to_int(*v, "--public-port");
  if (auto v = opt("--http-port")) s.http_port = to_int(*v, "--http-port");
  if (auto v = opt("--service-port")) s.service_port = to_int(*v, "--service-port");
  if (auto v = opt("--ssh-port")) s.ssh_port = to_int(*v, "--ssh-port");
  if (auto v = opt("--socket")) s.service_socket = *v == "none" ? fs::path() : fs::path(*v);
  if (auto v = opt("--nginx-group")) s.nginx_group = *v;
  if (!s.service_socket.empty() && !::getgrnam(s.nginx_group.c_str())) {
    throw std::runtime_error("no group " + s.nginx_group +
                             " (the group nginx's workers run as; --nginx-group names another)");
  }
  if (auto v = opt("--ssh-user")) s.ssh_user = *v;
  if (auto v = opt("--service-user")) s.service_user = *v;
  if (auto v = opt("--ports")) {
    auto dash = v->find('-');
    if (dash == std::string::npos) throw std::runtime_error("--ports takes LO-HI");
    s.port_lo = to_int(v->substr(0, dash), "--ports");
    s.port_hi = to_int(v->substr(dash + 1), "--ports");
  }
  s.cert = opt("--cert").value_or("/etc/letsencrypt/live/" + s.domain + "/fullchain.pem");
  s.cert_key = opt("--key").value_or("/etc/letsencrypt/live/" + s.domain + "/privkey.pem");
  s.feed = s.state / "feed";
  if (auto v = opt("--nginx-log")) s.nginx_log = *v;
  if (auto v = opt("--database")) {
    if (!is_postgres_url(*v)) throw std::runtime_error("--database takes a postgresql:// URL");
    s.database = *v;
  }
  if (auto v = opt("--node")) {
    if (!valid_node_name(*v))
      throw std::runtime_error("--node is not " + std::string(kNodeNameRule) + ": " + *v);
    s.node = *v;
  }
  if (auto v = opt("--peer-listen")) s.peer_listen = *v;
  if (auto v = opt("--peer-cert")) s.peer_cert = *v;
  if (auto v = opt("--peer-key")) s.peer_key = *v;
  if (auto v = opt("--peer-ca")) s.peer_ca = *v;
  if (auto v = opt("--peer-check-cache")) s.peer_check_cache = *v;
  if (auto v = opt("--peers")) {
    std::stringstream list(*v);
    for (std::string item; std::getline(list, item, ',');) {
      auto eq = item.find('=');
      if (eq == std::string::npos) throw std::runtime_error("--peers takes NAME=ADDR:PORT,…");
      if (!s.peers.emplace(item.substr(0, eq), item.substr(eq + 1)).second) {
        throw std::runtime_error("--peers names " + item.substr(0, eq) + " twice");
      }
    }
  }
  if (auto problem = settings_problem(s); !problem.empty()) throw std::runtime_error(problem);
  // Nodes sharing a database go by a name: the host's, unless --node gives one.
  s.shared_node_name();

  fs::path etc = opt("--etc").value_or("/etc");
  SetupPaths p{etc / "ssh/sshd_config.d/barkline-relay.conf",
               etc / "nginx/sites-available/barkline-relay", etc / "systemd/system", own_program()};

  // nginx's workers pass through the state folder to the feed, which is
  // theirs to read; they may list nothing, and every other file in it is
  // made private (the umask), as they hold the database and the key.
  fs::create_directories(s.feed);
  fs::permissions(s.state, fs::perms(0711));
  fs::permissions(s.feed, fs::perms(0755));
  std::string error;
  if (!save_settings(s, error)) throw std::runtime_error(error);
  key_or_throw(s, true);
  store_or_throw(s, false);
  // The service and the key lookup run as the service user: it owns the
  // state, nobody else reads it.
  if (passwd* pw = ::getpwnam(s.service_user.c_str()); pw && ::geteuid() == 0) {
    std::vector<fs::path> owned = {s.state, s.feed, s.file(), s.key_file()};
    if (s.database.empty()) owned.push_back(s.db());
    for (const auto& f : owned) {
      if (::chown(f.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        throw std::runtime_error("cannot hand " + f.string() + " to " + s.service_user);
      }
    }
  } else {
    std::cout << "note: user " << s.service_user
              << " does not exist (or not root): the state stays with the current user\n";
  }
  // Also for files an older version left readable to all.
  fs::permissions(s.key_file(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(s.file(), fs::perms::owner_read | fs::perms::owner_write);
  if (s.database.empty()) fs::permissions(s.db(), fs::perms::owner_read | fs::perms::owner_write);

  write_file(p.sshd_snippet, sshd_snippet(s, p), fs::perms(0644));
  write_file(p.nginx_site, nginx_site(s), fs::perms(0644));
  write_file(p.units / "barkline-relay.service", service_unit(s, p), fs::perms(0644));
  write_file(p.units / "barkline-relay-reconcile.service", reaper_unit(s, p), fs::perms(0644));

  // Read back what sshd will really apply to the camera login.
  std::vector<std::string> cmd = {"/usr/sbin/sshd", "-T", "-C",
                                  "user=" + s.ssh_user + ",host=camera,addr=127.0.0.1"};
  if (auto v = opt("--sshd-config")) {
    cmd.push_back("-f");
    cmd.push_back(*v);
  }
  auto r = run_program(cmd, std::chrono::seconds(20));
  int wrong = 0;
  if (r.started && r.exit_status == 0) {
    for (const auto& [k, v] : expected_sshd_values()) {
      if (r.output.find("\n" + k + " " + v + "\n") == std::string::npos &&
          r.output.rfind(k + " " + v + "\n", 0) != 0) {
        std::cout << "sshd: " << k << " is not " << v << " for " << s.ssh_user << "\n";
        ++wrong;
      }
    }
    if (!wrong) std::cout << "sshd: the camera login's effective settings are as written\n";
  } else {
    // Say why: on a machine where ssh has never run, for example, sshd -T
    // stops at its missing /run/sshd.
    std::string why = r.output.substr(0, r.output.find('\n'));
    std::cout << "sshd: could not read the effective settings back (sshd -T failed"
              << (why.empty() ? std::string() : ": " + why) << ")\n";
    wrong = 1;
  }

  // Numbered as they come: the package makes the login user, so that step
  // is only shown when it is missing.
  int step = 0;
  auto next = [&] { return "  " + std::to_string(++step) + ". "; };
  std::cout << "\nLeft to do:\n"
            << next() << "DNS: " << s.domain << " and *." << s.domain
            << " point at this server (A/AAAA).\n"
            << next() << "A certificate for " << s.domain << " and *." << s.domain
            << " (DNS-01 challenge) at\n     " << s.cert.string() << " and " << s.cert_key.string()
            << "\n";
  if (!::getpwnam(s.ssh_user.c_str())) {
    std::cout << next() << "Create the login user: useradd --system --shell /usr/sbin/nologin "
              << s.ssh_user << " && usermod -p '*' " << s.ssh_user << "\n";
  }
  if (!s.database.empty()) {
    // init makes no host key and replaces none: sshd's own are served.
    std::cout << next() << "Another node of this domain: give it the first node's SSH host keys\n"
              << "     (/etc/ssh/ssh_host_*) and " << s.key_file().string()
              << ", and its own --node name;\n"
              << "     `barkline-relay nodes` shows whether every node serves the same host key.\n";
  }
  std::cout << next() << "ln -s " << p.nginx_site.string()
            << " /etc/nginx/sites-enabled/ && nginx -t && systemctl reload nginx ssh\n"
            << next() << "systemctl enable --now barkline-relay barkline-relay-reconcile\n"
            << next() << "runuser -u " << s.service_user << " -- barkline-relay token add --uses 1"
            << (s.state == fs::path("/var/lib/barkline-relay") ? ""
                                                               : " --state " + s.state.string())
            << "\n     (one per installation, or --uses N)\n";
  if (s.has_peer_listener()) {
    std::cout << next() << "Let only the other nodes reach " << s.peer_listen
              << " (the peer listener); every node lists the others with --peers.\n";
  }
  return wrong ? 3 : 0;
}

int token(const Args& a) {
  auto s = settings_or_throw(a);
  auto key = key_or_throw(s, false);
  auto store = store_or_throw(s, false);
  std::string what = a.words.size() > 1 ? a.words[1] : "";
  if (what == "add") {
    TokenInfo t;
    std::string secret = base64url(random_bytes(24));
    t.hash = key.keyed_hash("token", secret);
    if (a.opts.count("--uses")) t.uses_left = to_int(a.opts.at("--uses"), "--uses");
    if (a.opts.count("--expires")) {
      t.expires = now() + std::int64_t{86400} * to_int(a.opts.at("--expires"), "--expires");
    }
    t.created = now();
    t.note = a.opts.count("--note") ? a.opts.at("--note") : "";
    store->add_token(t);
    std::cout << secret << "\n";
    std::cerr << "token " << hex(t.hash).substr(0, 12)
              << " added; it is shown only now: put it in enroll.json\n";
    return 0;
  }
  if (what == "list") {
    for (const auto& t : store->tokens()) {
      std::cout << hex(t.hash).substr(0, 12) << "  uses "
                << (t.uses_left ? std::to_string(*t.uses_left) : "unlimited") << "  "
                << (t.revoked                          ? "revoked"
                    : t.expires && *t.expires <= now() ? "expired"
                                                       : "active")
                << "  " << t.note << "\n";
    }
    return 0;
  }
  if (what == "revoke" && a.words.size() > 2) {
    int n = store->revoke_token(a.words[2]);
    std::cout << n << " token(s) revoked\n";
    return n ? 0 : 1;
  }
  std::cerr << kUsage;
  return 2;
}

int installation_command(const Args& a) {
  auto s = settings_or_throw(a);
  auto key = key_or_throw(s, false);
  auto store = store_or_throw(s, false);
  const std::string& cmd = a.words[0];
  if (cmd == "list") {
    auto busy = listening_ports();
    for (const auto& i : store->installations()) {
      std::cout << i.slug << "  port " << i.port << "  "
                << (i.revoked            ? "revoked"
                    : busy.count(i.port) ? "online"
                                         : "offline")
                << "  " << escape_controls(i.label) << "\n";
    }
    return 0;
  }
  bool rotate = cmd == "owner" || cmd == "code";
  if (rotate && (a.words.size() < 3 || a.words[1] != "rotate")) {
    std::cerr << kUsage;
    return 2;
  }
  std::string slug = a.words.size() > (rotate ? 2u : 1u) ? a.words[rotate ? 2 : 1] : "";
  if (slug.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (cmd == "revoke") {
    if (!store->revoke(slug)) {
      std::cerr << "no unrevoked installation " << slug << "\n";
      return 1;
    }
    std::cout << "revoked " << slug << "\n";
    // As root, end its tunnel now rather than at the reconciler's next pass.
    if (::geteuid() == 0) reconcile(s);
    return 0;
  }
  if (cmd == "owner") {
    if (!store->rotate_owner(slug)) return std::cerr << "no installation " << slug << "\n", 1;
    auto inst = store->by_slug(slug);
    RelayService svc(s, *store, key);
    std::cout << "owner sessions ended and the installation's own owner key forgotten; the\n"
                 "new owner key (put it in the installation's support folder as owner_key,\n"
                 "mode 0600; it is used in place of owner_sign_key):\n"
              << svc.owner_key(*inst) << "\n";
    return 0;
  }
  std::string code = new_share_code();
  if (!store->rotate_code(slug, key.keyed_hash("code", code), key.seal(code))) {
    std::cerr << "no installation " << slug << "\n";
    return 1;
  }
  std::cout << "every grant made with the old code is gone; new share code: " << code << "\n";
  return 0;
}

int serve(const Args& a) {
  auto s = settings_or_throw(a);
  // A node sharing a database must have a name before it serves anything.
  s.shared_node_name();
  auto key = key_or_throw(s, false);
  auto store = store_or_throw(s, false);
  store->drop_expired(now());
  // The tunnel range must never hand out a port the relay itself listens on.
  for (int own : {s.public_port, s.http_port, s.ssh_port, s.service_port}) {
    if (own >= s.port_lo && own <= s.port_hi) throw std::runtime_error("own port in range");
  }
  RelayService svc(s, *store, key, listening_ports);
  // TCP for whatever reaches the service directly; nginx comes through the
  // socket when there is one.
  http::HttpServer server("127.0.0.1", s.service_port);
  if (!s.service_socket.empty()) server.listen_unix(s.service_socket.string(), 0660);
  svc.install(server);
  server.on_startup([&] {
    std::string where = "127.0.0.1:" + std::to_string(s.service_port);
    if (!s.service_socket.empty()) {
      where += " and " + s.service_socket.string();
      // The socket takes its folder's group (setgid): otherwise nginx's
      // workers cannot connect, and every camera request would fail.
      struct stat sock {};
      group* g = ::getgrnam(s.nginx_group.c_str());
      if (::stat(s.service_socket.c_str(), &sock) == 0 && (!g || sock.st_gid != g->gr_gid)) {
        relay_log("warning: " + s.service_socket.string() + " is not of group " + s.nginx_group +
                  ", so nginx cannot connect: its folder should be of that " +
                  "group, setgid (mode 2750)");
      }
    }
    relay_log("serving " + s.domain + " on " + where);
  });
  return server.run();
}

int keys(const Args& a) {
  // sshd gives us %t %k; anything unexpected means "no key here".
  if (a.words.size() != 3) return 1;
  auto s = settings_or_throw(a);
  // One question to the database per login: sshd waits on it.
  int port = key_port(s, a.words[1], a.words[2]);
  std::string line = authorized_line(port, a.words[1], a.words[2]);
  if (!line.empty()) {
    // Note which key this connection offered, for the limit of two
    // connections per key; a note that fails costs the limit, not the login.
    if (!note_login(s, port)) {
      // stdout is sshd's to parse: the note goes to its log instead.
      std::cerr << "barkline-relay keys: could not note the login for the per-key limit\n";
    }
    std::cout << line << "\n";
  }
  return 0;
}

// Brings the schema up to date: as the database's owner role on PostgreSQL
// (--database names it; the service's own URL in relay.json otherwise), and
// with --grant, gives the service's role what it needs.
int migrate_cmd(const Args& a) {
  std::string database = a.opts.count("--database") ? a.opts.at("--database")
                                                    : settings_or_throw(a).database_or_file();
  std::string grant = a.opts.count("--grant") ? a.opts.at("--grant") : "";
  std::string error;
  auto r = migrate_store(database, grant, error);
  if (!r) throw std::runtime_error("database " + database_label(database) + ": " + error);
  if (r->from == r->to) {
    std::cout << "schema already at version " << r->to << "\n";
  } else {
    std::cout << "schema migrated from version " << r->from << " to " << r->to << "\n";
  }
  if (!grant.empty()) std::cout << "granted the service's rights to " << grant << "\n";
  return 0;
}

int reconcile_cmd(const Args& a) {
  auto s = settings_or_throw(a);
  int interval =
      a.opts.count("--interval-ms") ? to_int(a.opts.at("--interval-ms"), "interval") : 1000;
  NodeKeeper keeper(s);
  do {
    try {
      keeper.pass();
    } catch (const std::exception& e) {
      reconcile_log(e.what());
    }
    if (!a.flags.count("--loop")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  } while (true);
  return 0;
}

std::unique_ptr<Storage> shared_store_or_throw(const RelaySettings& s) {
  if (!is_postgres_url(s.database)) {
    throw std::runtime_error(
        "this relay keeps its state in SQLite (one node); nodes share a PostgreSQL database "
        "(init --database postgresql://…)");
  }
  return store_or_throw(s, false);
}

std::string utc(std::int64_t t) {
  char out[32] = "never";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (t > 0 && ::gmtime_r(&tt, &tm)) std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

// Every node, its host key, whether it drains, when it last renewed, and the
// tunnels it holds now. A node whose host key differs from the others' is
// marked (and the exit status is 1): a camera that moves to it refuses it.
int nodes_cmd(const Args& a) {
  auto s = settings_or_throw(a);
  std::string self = s.node_name();
  auto store = shared_store_or_throw(s);
  auto nodes = store->nodes();
  std::map<std::string, std::vector<std::string>> tunnels;
  for (const auto& r : store->live_tunnels()) tunnels[r.node].push_back(r.slug);
  std::map<std::string, int> keys;
  for (const auto& n : nodes) {
    if (!n.host_key.empty()) ++keys[n.host_key];
  }
  // The key most nodes serve; on a tie, this node's own, so that the answer
  // does not depend on how the fingerprints happen to sort.
  std::string own;
  for (const auto& n : nodes) {
    if (n.name == self) own = n.host_key;
  }
  std::string common;
  int most = 0;
  for (const auto& [k, count] : keys) {
    if (count > most || (count == most && k == own)) most = count, common = k;
  }
  int differing = 0;
  for (const auto& n : nodes) {
    bool differs = !n.host_key.empty() && n.host_key != common;
    differing += differs;
    const auto& held = tunnels[n.name];
    std::cout << escape_controls(n.name) << (n.name == self ? " (this node)" : "") << "\n"
              << "  " << (n.draining ? "draining" : "serving") << ", last seen " << utc(n.seen)
              << "\n"
              << "  host key "
              << (n.host_key.empty() ? "not known yet" : escape_controls(n.host_key))
              << (differs ? "  DIFFERS from the other nodes" : "") << "\n"
              << "  " << held.size() << " tunnel(s)";
    for (const auto& slug : held) std::cout << " " << escape_controls(slug);
    std::cout << "\n";
  }
  if (nodes.empty()) std::cout << "no node has registered yet (the reconciler registers it)\n";
  if (differing) {
    std::cerr << "warning: " << differing
              << " node(s) serve another SSH host key than the others; a camera that moves "
                 "to one refuses it. Copy one host key to every node.\n";
    return 1;
  }
  return 0;
}

// Marks a node as draining (or serving again): its reconciler refuses new SSH
// connections and ends its tunnels; run as root on that node, at once.
int drain_cmd(const Args& a) {
  if (a.words.size() != 2) {
    std::cerr << kUsage;
    return 2;
  }
  auto s = settings_or_throw(a);
  std::string self = s.node_name();
  auto store = shared_store_or_throw(s);
  const std::string& node = a.words[1];
  bool undo = a.flags.count("--undo") > 0;
  if (!store->set_draining(node, !undo)) {
    std::cerr << "no node " << node << " (barkline-relay nodes lists them)\n";
    return 1;
  }
  if (node == self && ::geteuid() == 0) {
    std::string error;
    if (!refuse_ssh(s, !undo, error)) std::cerr << "warning: " << error << "\n";
    if (!undo) end_tunnels(s, "the node is draining");
  }
  std::cout << node
            << (undo ? " serves again: new SSH connections are accepted\n"
                     : " drains: new SSH connections are refused and its tunnels end, so its "
                       "installations reconnect to the other nodes\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever this program creates (settings, database and its -wal/-shm,
  // key, login notes) is private, also when the operator runs it by hand: the
  // state folder lets nginx's workers through to the feed.
  ::umask(077);
  try {
    Args a = parse(argc, argv);
    if (a.words.empty()) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string& cmd = a.words[0];
    if (cmd == "init") return init(a);
    if (cmd == "token") return token(a);
    if (cmd == "list" || cmd == "revoke" || cmd == "owner" || cmd == "code") {
      return installation_command(a);
    }
    if (cmd == "serve") return serve(a);
    if (cmd == "keys") return keys(a);
    if (cmd == "reconcile") return reconcile_cmd(a);
    if (cmd == "migrate") return migrate_cmd(a);
    if (cmd == "nodes") return nodes_cmd(a);
    if (cmd == "drain") return drain_cmd(a);
    std::cerr << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "barkline-relay: " << e.what() << "\n";
    return 1;
  }
}
