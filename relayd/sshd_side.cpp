#include "sshd_side.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

}  // namespace

std::set<int> listening_ports() {
  std::set<int> out;
  for (const auto& l : listeners()) out.insert(l.port);
  return out;
}

std::string authorized_line(const RelaySettings& s, const std::string& type,
                            const std::string& key) {
  auto canonical = canonical_ed25519(type + " " + key);
  if (type != "ssh-ed25519" || !canonical) return "";
  std::string error;
  auto store = open_sqlite(s.db().string(), true, error);
  if (!store) throw std::runtime_error(error);
  auto inst = store->by_key(*canonical);
  if (!inst || inst->revoked) return "";
  // Built from the decoded key alone: nothing the installation sent reaches
  // sshd's parser.
  return "restrict,port-forwarding,permitlisten=\"127.0.0.1:" + std::to_string(inst->port) +
         "\",command=\"/bin/false\" " + *canonical;
}

int reconcile(const RelaySettings& s) {
  std::string error;
  auto store = open_sqlite(s.db().string(), true, error);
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
  if (stray.empty()) return 0;
  passwd* pw = ::getpwnam(s.ssh_user.c_str());
  if (!pw) return 0;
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
    if (name != "sshd") continue;  // only the login user's sshd sessions
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    bool holds = false;
    int port = 0;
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
      log_line("[reconcile] ended the sshd session on port " + std::to_string(port) +
               " (revoked or unknown)");
      ++signalled;
    }
  }
  ::closedir(proc);
  return signalled;
}

}  // namespace barkline::relayd
