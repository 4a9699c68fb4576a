#include "sshd_side.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/log.h"
#include "input.h"
#include "storage.h"

namespace barkline::relayd {

namespace {

struct Listener {
  int port;
  unsigned long inode;
};

std::vector<Listener> listeners() {
  std::vector<Listener> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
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
      out.push_back({std::stoi(local.substr(colon + 1), nullptr, 16), inode});
    }
  }
  return out;
}

std::filesystem::path logins_dir(const RelaySettings& s) {
  return s.state / "logins";
}

unsigned long long start_time(const std::string& base) {
  std::ifstream in(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  if (pid <= 1) return "";
  unsigned long long started = start_time("/proc/" + std::to_string(pid));
  return started ? std::to_string(pid) + "-" + std::to_string(started) : "";
}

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

std::set<int> listening_ports() {
  std::set<int> out;
  for (const auto& l : listeners()) out.insert(l.port);
  return out;
}

int key_port(const RelaySettings& s, const std::string& type, const std::string& key) {
  auto canonical = canonical_ed25519(type + " " + key);
  if (type != "ssh-ed25519" || !canonical) return 0;
  std::string error;
  auto store = open_store(s.database_or_file(), true, error);
  if (!store) throw std::runtime_error(error);
  auto inst = store->by_key(*canonical);
  if (!inst || inst->revoked) return 0;
  return inst->port;
}

std::string authorized_line(const RelaySettings& s, const std::string& type,
                            const std::string& key) {
  int port = key_port(s, type, key);
  if (port == 0) return "";
  // Built from the decoded key alone: nothing the installation sent reaches
  // sshd's parser.
  return "restrict,port-forwarding,permitlisten=\"127.0.0.1:" + std::to_string(port) +
         "\",command=\"/bin/false\" " + *canonical_ed25519(type + " " + key);
}

bool note_login(const RelaySettings& s, int port) {
  // Named by pid and start time, so that a reused pid finds no stale note.
  std::string name = process_name(static_cast<long>(::getppid()));
  if (name.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(logins_dir(s), ec);
  auto tmp = logins_dir(s) / ("." + name);
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, logins_dir(s) / name, ec);
  return !ec;
}

int reconcile(const RelaySettings& s) {
  std::string error;
  auto store = open_store(s.database_or_file(), true, error);
  if (!store) throw std::runtime_error(error);
  std::set<int> allowed;
  for (const auto& inst : store->installations()) {
    if (!inst.revoked) allowed.insert(inst.port);
  }
  std::map<unsigned long, int> stray;  // socket inode -> port
  for (const auto& l : listeners()) {
    if (l.port >= s.port_lo && l.port <= s.port_hi && !allowed.count(l.port)) {
      stray[l.inode] = l.port;
    }
  }
  // Which tunnel port each live sshd connection logged in for, by its
  // privileged half; notes of connections that are gone are dropped.
  std::map<std::string, int> logins;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(logins_dir(s), ec)) {
    std::string name = f.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (process_name(std::strtol(name.c_str(), nullptr, 10)) != name) {
      std::filesystem::remove(f.path(), ec);
      continue;
    }
    std::ifstream in(f.path());
    int port = 0;
    if (in >> port) logins[name] = port;
  }

  passwd* pw = ::getpwnam(s.ssh_user.c_str());
  if (!pw) return 0;
  struct Session {
    unsigned long long started;
    long pid;
  };
  std::map<int, std::vector<Session>> by_port;
  int signalled = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 1) continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != pw->pw_uid) continue;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    // Only the login user's sshd sessions: they run as that user once the
    // key is accepted, so a connection that merely offered a key counts not.
    if (name != "sshd") continue;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    bool holds = false;
    int port = 0, login_port = 0;
    if (auto l = logins.find(process_name(parent_of(base))); l != logins.end()) {
      login_port = l->second;
    }
    while (dirent* fd = ::readdir(fds)) {
      char target[64] = {0};
      std::string link = base + "/fd/" + fd->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && stray.count(inode)) {
        holds = true;
        port = stray[inode];
      }
    }
    ::closedir(fds);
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
  }
  ::closedir(proc);
  // At most two connections per key: the newest stay.
  for (auto& [port, sessions] : by_port) {
    if (sessions.size() <= 2) continue;
    std::sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
      return a.started != b.started ? a.started < b.started : a.pid < b.pid;
    });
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

}  // namespace barkline::relayd
