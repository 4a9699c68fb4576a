/*
 * Works on the sshd side of the relay: answers which port a key may listen on, keeps running sshd
 * sessions in line with the database, and drains a node. note_login() leaves a file per login, and
 * reconcile() later joins those files with the kernel's listening sockets and /proc to find
 * sessions to end. NodeKeeper::pass() is meant to be called again and again. With a shared
 * database it reconciles, applies the draining mark, registers the node and renews its tunnel
 * records, in that order, since each part uses what the one before found.
 */
#include "sshd_side.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <openssl/sha.h>

#include "core/log.h"
#include "core/process.h"
#include "input.h"
#include "secrets.h"
#include "storage.h"

namespace barkline::relayd {

namespace {

// The inode is what links a socket to its process: the same number shows in the links under
// /proc/<pid>/fd.
struct Listener {
  int port;
  unsigned long inode;
};

bool loopback_or_any(int family, const std::uint32_t* addr) {
  if (family == AF_INET) return addr[0] == htonl(INADDR_LOOPBACK) || addr[0] == 0;
  return addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && (addr[3] == 0 || addr[3] == htonl(1));
}

// The kernel's own list of listening TCP sockets. Asked for listeners only,
// it walks just those: the text tables in /proc list every connection,
// TIME_WAIT included, and a busy node makes one to a tunnel port per
// request. Empty optional: netlink unavailable here.
std::optional<std::vector<Listener>> listeners_by_netlink() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::vector<Listener> out;
  bool ok = true;
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } ask{};
    ask.nlh.nlmsg_len = sizeof(ask);
    ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.nlh.nlmsg_seq = static_cast<unsigned>(family);
    ask.req.sdiag_family = static_cast<std::uint8_t>(family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    // A bit mask of TCP states, so the kernel does the filtering and sends listeners only.
    ask.req.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(ask))) {
      ok = false;
      break;
    }
    alignas(nlmsghdr) char buf[32768];
    bool done = false;
    // A dump comes as several datagrams, each with several messages, and is complete only at
    // NLMSG_DONE. Stopping earlier would leave listeners out.
    while (ok && !done) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          // IPv6 may be absent: no listeners of that family.
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // An error on IPv4, or another one on IPv6, drops the whole result. Then listeners()
          // turns to /proc instead of working with half a list.
          if (family == AF_INET || e->error != -EAFNOSUPPORT) ok = false;
          done = true;
          break;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state != TCP_LISTEN || !loopback_or_any(m->idiag_family, m->id.idiag_src)) {
          continue;
        }
        out.push_back({ntohs(m->id.idiag_sport), m->idiag_inode});
      }
    }
    if (!ok) break;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// The fallback when netlink cannot be used. A file that cannot be opened, such as tcp6 without
// IPv6, adds nothing.
std::vector<Listener> listeners_by_proc() {
  std::vector<Listener> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A") continue;  // LISTEN
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      std::string addr = local.substr(0, colon);
      bool loopback_or_any = addr == "0100007F" || addr == "00000000" ||
                             addr == "00000000000000000000000000000000" ||
                             addr == "00000000000000000000000001000000";
      if (!loopback_or_any) continue;
      // The port is hex too: "0100007F:4E20" gives 20000.
      out.push_back({std::stoi(local.substr(colon + 1), nullptr, 16), inode});
    }
  }
  return out;
}

std::vector<Listener> listeners() {
  if (auto l = listeners_by_netlink()) return std::move(*l);
  return listeners_by_proc();
}

std::filesystem::path logins_dir(const RelaySettings& s) {
  return s.state / "logins";
}

// Start time of a process in clock ticks since boot, or 0 when its stat file cannot be read.
unsigned long long start_time(const std::string& base) {
  std::ifstream in(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ")", so fields are
  // counted from the last one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(text.substr(close + 2));
  std::string field;
  // Field 22 overall; the 20th after the command name.
  for (int i = 0; i < 20 && f >> field; ++i) {
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// "<pid>-<start time>", or empty when the process is gone.
std::string process_name(long pid) {
  // Pid 1 is what a process sees as its parent once the real one has gone, so it names no session.
  // Text that is no number arrives here as 0.
  if (pid <= 1) return "";
  unsigned long long started = start_time("/proc/" + std::to_string(pid));
  return started ? std::to_string(pid) + "-" + std::to_string(started) : "";
}

// The parent's pid is the second field after the command name. 0 on failure, for which
// process_name() gives "", a name that no login note has.
long parent_of(const std::string& base) {
  std::ifstream in(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(text.substr(close + 2));
  std::string state;
  long ppid = 0;
  f >> state >> ppid;
  return ppid;
}

}  // namespace

// Ports on loopback or all addresses. One listening on both IPv4 and IPv6 appears once.
std::set<int> listening_ports() {
  std::set<int> out;
  for (const auto& l : listeners()) out.insert(l.port);
  return out;
}

// The port this key may open, or 0 when the key is malformed, of another type, unknown or revoked.
// A database that cannot be opened throws, so it is not mistaken for an unknown key.
int key_port(const RelaySettings& s, const std::string& type, const std::string& key) {
  auto canonical = canonical_ed25519(type + " " + key);
  if (type != "ssh-ed25519" || !canonical) return 0;
  std::string error;
  auto store = open_store(s.database_or_file(), true, error);
  if (!store) throw std::runtime_error(error);
  // Looked up in canonical form, so the text sshd passes need not match the stored one byte for
  // byte beforehand.
  auto inst = store->by_key(*canonical);
  if (!inst || inst->revoked) return 0;
  return inst->port;
}

std::string authorized_line(int port, const std::string& type, const std::string& key) {
  auto canonical = canonical_ed25519(type + " " + key);
  if (port == 0 || type != "ssh-ed25519" || !canonical) return "";
  // Built from the decoded key alone: nothing the installation sent reaches
  // sshd's parser.
  return "restrict,port-forwarding,permitlisten=\"127.0.0.1:" + std::to_string(port) +
         "\",command=\"/bin/false\" " + *canonical;
}

// Has to be run directly by the sshd process that handles the login, since it is the parent that
// gets noted. reconcile() finds the same process as the parent of the session running as the login
// user.
bool note_login(const RelaySettings& s, int port) {
  // Named by pid and start time, so that a reused pid finds no stale note.
  std::string name = process_name(static_cast<long>(::getppid()));
  if (name.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(logins_dir(s), ec);
  // Written under a name with a leading dot and then renamed, so reconcile(), which skips such
  // names, never reads a half-written port. A directory that could not be created shows as a
  // failed write.
  auto tmp = logins_dir(s) / ("." + name);
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, logins_dir(s) / name, ec);
  return !ec;
}

// One pass against a database opened for reading only, for callers that do not need the list of
// held tunnels. Throws when it cannot be opened, before a session is touched.
int reconcile(const RelaySettings& s) {
  std::string error;
  auto store = open_store(s.database_or_file(), true, error);
  if (!store) throw std::runtime_error(error);
  return reconcile(s, *store, nullptr);
}

namespace {

// Calls `fn(pid, "/proc/<pid>")` for every sshd process running as the login
// user: the sessions whose key was accepted (a connection that merely
// offered a key runs as nobody else yet).
template <typename F>
void each_login_session(const RelaySettings& s, F&& fn) {
  passwd* pw = ::getpwnam(s.ssh_user.c_str());
  // Without the login user there can be no such session, so no callback is made.
  if (!pw) return;
  uid_t uid = pw->pw_uid;
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries of /proc that are not plain numbers.
    if (*end || pid <= 1) continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    // The process may have ended since the directory was read; a failed stat just passes over it.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sshd") fn(pid, base);
  }
  ::closedir(proc);
}

}  // namespace

// Ends the login sessions regardless of port or key. Returns how many took the signal; they may
// still be shutting down at that moment.
int end_tunnels(const RelaySettings& s, const std::string& why) {
  int signalled = 0;
  each_login_session(s, [&](long pid, const std::string&) {
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) ++signalled;
  });
  if (signalled) reconcile_log("ended " + std::to_string(signalled) + " sshd session(s): " + why);
  return signalled;
}

// Ends sessions that the database no longer covers and returns how many were signalled. If held is
// given, it receives the slug and port of each tunnel now listening for a live installation. The
// database and the sockets are read first, and sessions are judged against that picture.
int reconcile(const RelaySettings& s, Storage& store,
              std::vector<std::pair<std::string, int>>* held) {
  std::set<int> allowed;
  std::map<int, std::string> slug_of;
  for (const auto& inst : store.installations()) {
    if (!inst.revoked) {
      allowed.insert(inst.port);
      slug_of[inst.port] = inst.slug;
    }
  }
  std::map<unsigned long, int> stray;  // socket inode -> port
  std::set<int> holding;
  for (const auto& l : listeners()) {
    // Listeners outside the relay's own port range are none of its business and are left alone.
    if (l.port < s.port_lo || l.port > s.port_hi) continue;
    if (!allowed.count(l.port)) {
      // No live installation has this port. The inode is kept so that the session holding the
      // socket can be found below.
      stray[l.inode] = l.port;
    } else {
      holding.insert(l.port);
    }
  }
  if (held) {
    held->clear();
    for (int port : holding) held->emplace_back(slug_of[port], port);
  }
  // Which tunnel port each live sshd connection logged in for, by its
  // privileged half; notes of connections that are gone are dropped.
  std::map<std::string, int> logins;
  std::error_code ec;
  // With the error code given, a missing directory yields an empty loop: nobody has logged in yet.
  for (const auto& f : std::filesystem::directory_iterator(logins_dir(s), ec)) {
    std::string name = f.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // A note "4211-88000" is kept only while pid 4211 still has start time 88000. If the pid now
    // belongs to a process started at 91000, the names differ and the note is removed.
    if (process_name(std::strtol(name.c_str(), nullptr, 10)) != name) {
      std::filesystem::remove(f.path(), ec);
      continue;
    }
    std::ifstream in(f.path());
    int port = 0;
    if (in >> port) logins[name] = port;
  }

  struct Session {
    unsigned long long started;
    long pid;
  };
  std::map<int, std::vector<Session>> by_port;
  int signalled = 0;
  each_login_session(s, [&](long pid, const std::string& base) {
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) return;
    bool holds = false;
    int port = 0, login_port = 0;
    // The session runs as the login user, but the note names its parent. Without a note login_port
    // stays 0: such a session is ended only for a stray listener and does not count towards the
    // limit of two.
    if (auto l = logins.find(process_name(parent_of(base))); l != logins.end()) {
      login_port = l->second;
    }
    while (dirent* fd = ::readdir(fds)) {
      char target[64] = {0};
      std::string link = base + "/fd/" + fd->d_name;
      // readlink() adds no terminator. The zeroed buffer and the byte held back supply it for
      // sscanf.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && stray.count(inode)) {
        holds = true;
        port = stray[inode];
      }
    }
    ::closedir(fds);
    // Ending the process closes its listener. A session caught here is not looked at again, so it
    // is counted once.
    if (holds && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
      reconcile_log("ended the sshd session on port " + std::to_string(port) +
                    " (revoked or unknown)");
      ++signalled;
    } else if (login_port != 0 && !allowed.count(login_port)) {
      // Logged in with a key revoked since: it may not open its port later.
      if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
        reconcile_log("ended an sshd session of a revoked key");
        ++signalled;
      }
    } else if (login_port != 0) {
      by_port[login_port].push_back({start_time(base), pid});
    }
  });
  // At most two connections per key: the newest stay.
  for (auto& [port, sessions] : by_port) {
    if (sessions.size() <= 2) continue;
    std::sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
      // Oldest first, with the pid to settle equal start times.
      return a.started != b.started ? a.started < b.started : a.pid < b.pid;
    });
    // Written as i + 2 so that the unsigned size is never reduced below zero. With sessions
    // started at 100, 200 and 300 only i = 0 passes, so the one from 100 ends.
    for (size_t i = 0; i + 2 < sessions.size(); ++i) {
      if (::kill(static_cast<pid_t>(sessions[i].pid), SIGTERM) == 0) {
        reconcile_log("ended an older sshd session of the key for port " + std::to_string(port) +
                      " (more than two)");
        ++signalled;
      }
    }
  }
  return signalled;
}

// Returns the fingerprints with their key types, joined by ", ", or "" when sshd does not answer.
// The set sorts them, so the same keys give the same text whatever order they were scanned in.
std::string served_host_keys(const RelaySettings& s) {
  // Asked of sshd itself: what a camera connecting here would be shown.
  auto r = run_program({"ssh-keyscan", "-T", "5", "-p", std::to_string(s.ssh_port), "127.0.0.1"},
                       std::chrono::seconds(15));
  std::set<std::string> prints;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string host, type, blob;
    // Skips the comment lines of ssh-keyscan and lines with fewer than three fields.
    if (line.empty() || line[0] == '#' || !(f >> host >> type >> blob)) continue;
    if (type.rfind("ssh-", 0) != 0 && type.rfind("ecdsa-", 0) != 0) continue;
    auto raw = base64_decode(blob);
    if (!raw) continue;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(raw->data()), raw->size(), digest);
    // OpenSSH's form: standard base64 without padding.
    std::string b64 = base64url(std::string(reinterpret_cast<char*>(digest), sizeof digest));
    // Changes the two characters in which the URL-safe alphabet differs from the standard one.
    for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    prints.insert("SHA256:" + b64 + " " + type);
  }
  std::string out;
  for (const auto& p : prints) out += (out.empty() ? "" : ", ") + p;
  return out;
}

bool refuse_ssh(const RelaySettings& s, bool refuse, std::string& error) {
  // A table of its own per SSH port, replaced whole in one transaction:
  // nothing else in the firewall is touched, and running it twice is the
  // same as once. Only new connections (a bare SYN) are refused.
  std::string table = "barkline_relay_drain_" + std::to_string(s.ssh_port);
  // Deleting a missing table would fail the whole script, while adding one that exists does
  // nothing. The pair therefore clears the table in either case, and without refuse that is the
  // entire job.
  std::string script = "add table inet " + table + "\ndelete table inet " + table + "\n";
  if (refuse) {
    // The inet family covers IPv4 and IPv6. The reset tells a client at once that it is refused
    // instead of letting it wait, and connections already open pass, as their packets are no bare
    // SYN.
    script += "table inet " + table +
              " {\n  chain input {\n    type filter hook input priority -10; policy accept;\n"
              "    tcp dport " +
              std::to_string(s.ssh_port) +
              " tcp flags & (syn | ack) == syn reject with tcp reset\n  }\n}\n";
  }
  auto file = s.state / ".drain.nft";
  {
    std::ofstream out(file, std::ios::trunc);
    out << script;
    if (!out.flush()) {
      error = "cannot write " + file.string();
      return false;
    }
  }
  auto r = run_program({"nft", "-f", file.string()}, std::chrono::seconds(15));
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // Kept apart from a non-zero exit: here nft did not run at all, so there is no output to quote.
  if (!r.started) {
    error = "cannot run nft (package nftables)";
    return false;
  }
  if (r.exit_status != 0) {
    error = "nft: " + r.output.substr(0, r.output.find('\n'));
    return false;
  }
  return true;
}

NodeKeeper::NodeKeeper(RelaySettings s)
    : s_(std::move(s)), node_(s_.shared_node_name()), shared_(is_postgres_url(s_.database)) {
  // The cut-off is measured from the last renewal. Starting at now gives a node whose database is
  // down from the beginning the full kCutOffAfter before its tunnels are ended.
  renewed_ = Clock::now();
}

void NodeKeeper::pass() {
  // With a database of its own there are no other nodes to inform, so reconciling is all there is
  // to do. Errors go to the caller here, while the shared branch logs them and carries on.
  if (!shared_) {
    reconcile(s_);
    return;
  }
  auto now = Clock::now();
  try {
    // The store is kept between passes and opened anew only after a failure has dropped it.
    if (!store_) {
      std::string error;
      store_ = open_store(s_.database_or_file(), false, error);
      if (!store_) throw std::runtime_error(error);
    }
    std::vector<std::pair<std::string, int>> held;
    reconcile(s_, *store_, &held);

    // A node not yet in the table counts as not draining.
    bool draining = false;
    for (const auto& n : store_->nodes()) {
      if (n.name == node_) draining = n.draining;
    }
    // refusing_ is empty at first, so the first pass sets the firewall whatever the mark says.
    // That lifts a refusal left behind by an earlier run; doing so is not logged.
    if (!refusing_ || *refusing_ != draining) {
      std::string error;
      bool done = refuse_ssh(s_, draining, error);
      if (done && (draining || refusing_)) {
        reconcile_log(draining ? "draining: new SSH connections are refused"
                               : "serving again: new SSH connections are accepted");
      }
      if (!done && !drain_error_told_) {
        reconcile_log("cannot " + std::string(draining ? "refuse" : "accept") +
                      " new SSH connections: " + error);
      }
      // Logs a failure once, not at each pass. While draining, refusing_ stays as it was after a
      // failure, so the next pass tries again.
      drain_error_told_ = !done;
      // Where nft cannot run, there is no refusal to lift either.
      if (done || !draining) refusing_ = draining;
    }
    // Emptying the list makes the renewal below withdraw this node's records at once, so that the
    // others stop sending requests here. Repeated while draining, for sessions that got in before
    // the refusal.
    if (draining && end_tunnels(s_, "the node is draining") > 0) held.clear();

    if (registered_ == Clock::time_point{} || now - registered_ > std::chrono::minutes(1)) {
      // A drained port answers nobody: the key seen last stays.
      if (auto keys = served_host_keys(s_); !keys.empty()) host_key_ = keys;
      store_->register_node(node_, host_key_);
      registered_ = now;
    }

    // Writes at once when the set of tunnels changed, and otherwise only every kRenewEvery, to
    // keep the records from expiring.
    if (held != last_held_ || !renewed_once_ || now - renewed_ >= kRenewEvery) {
      // renew_tunnels() reports failure as false. Throwing brings it to the same handling as a
      // lost connection.
      if (!store_->renew_tunnels(node_, held)) throw std::runtime_error("cannot renew the tunnels");
      renewed_ = now;
      renewed_once_ = true;
      last_held_ = held;
      if (cut_off_told_) reconcile_log("the database answers again: tunnels are recorded");
      cut_off_told_ = false;
    }
  } catch (const std::exception& e) {
    // Made again at the next pass.
    store_.reset();
    reconcile_log(e.what());
    // A short outage leaves the tunnels alone. After kCutOffAfter without a renewal they are
    // ended, at each pass until the database answers, since installations may connect here again
    // meanwhile; the message is logged once per outage.
    if (now - renewed_ >= kCutOffAfter) {
      if (!cut_off_told_) {
        reconcile_log(
            "no renewal for " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(now - renewed_).count()) +
            " s: ending this node's tunnels, so their installations reconnect to "
            "a node the others can reach");
      }
      cut_off_told_ = true;
      end_tunnels(s_, "the database cannot be reached");
    }
  }
}

}  // namespace barkline::relayd
