/*
 * Runs the outside world that the relay tests need on this machine: a real sshd, an HTTPS
 * enrolment endpoint with a throwaway CA, and two small TCP listeners. Helpers beneath them run
 * programs, exchange bytes over loopback and find processes through /proc. Constructors return
 * only once their server is listening or has announced its port, and throw otherwise, so a test
 * can connect straight away. Destructors end what was started. SshRelay can also be stopped and
 * started in between, and it ends its sessions by walking the process tree below the listener.
 */
#include "relay_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace relay_test {

TempDir::TempDir(const std::string& tag) {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("barkline-" + tag + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(rd() % 1000000));
    // create_directory returns false when the folder already exists, so a name that is taken leads
    // to another random number instead of sharing a folder.
    if (fs::create_directory(p)) {
      path = p;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a file that cannot be removed is
  // left behind.
  fs::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // old_ stays empty when the variable was not set, which lets the destructor tell "unset it" from
  // "set it back to an empty string".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel pick a free port, which getsockname then reports. The socket is closed
  // again before returning, so nothing reserves the number and another process can take it before
  // the caller binds.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1.
static int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_open(int port) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string must_run(const std::vector<std::string>& argv) {
  auto r = barkline::run_program(argv, 60s);
  if (!r.started || r.exit_status != 0) {
    // Only the program and its first argument are named, as in "failed: openssl req: ...",
    // followed by everything it printed.
    throw std::runtime_error("failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " +
                             r.output);
  }
  return r.output;
}

std::string tcp_exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  int fd = connect_to(port);
  // A refused connection reads the same as a peer that sent nothing: an empty string.
  if (fd < 0) return "";
  timeval tv{};
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. It
  // bounds each wait in recv.
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the peer closed, a negative value a time-out or an error; either way, what arrived
    // so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, …
// A /proc file whose process ends while it is read fails with ESRCH, which
// the stream library throws from its reading; that reads as an empty file.
static std::string proc_file(pid_t pid, const char* name) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

static bool proc_stat(pid_t pid, char& state, pid_t& ppid) {
  std::string s = proc_file(pid, "stat");
  // The command name sits in parentheses and may itself hold blanks and parentheses, so the last
  // ")" is the one that ends it. "42 (a) b) S 1" leaves " S 1", giving state S and parent 1.
  auto close = s.rfind(')');
  // A process that has ended reads as an empty file and lands here.
  if (close == std::string::npos) return false;
  std::istringstream rest(s.substr(close + 1));
  rest >> state >> ppid;
  return !rest.fail();
}

static std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

bool pid_alive(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  // A zombie keeps its /proc entry until its parent collects it, so the entry alone does not mean
  // the process still runs.
  return proc_stat(pid, state, ppid) && state != 'Z' && state != 'X';
}

std::vector<pid_t> pids_matching(const std::string& needle) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    // The test process itself is left out.
    if (pid == ::getpid() || !pid_alive(pid)) continue;
    std::string cmd = proc_file(pid, "cmdline");
    // Arguments in cmdline each end with a NUL. Turned into blanks, "-R", "spec" reads as "-R spec
    // ", which is why callers can close their needle with a blank to match a whole argument.
    for (auto& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out{root};
  // One pass over /proc collects (pid, parent) pairs, and the tree is then walked on that
  // snapshot.
  std::vector<std::pair<pid_t, pid_t>> links;
  for (pid_t pid : all_pids()) {
    char state = 0;
    pid_t ppid = 0;
    if (proc_stat(pid, state, ppid) && state != 'Z') links.emplace_back(pid, ppid);
  }
  // Breadth first, with out as both queue and result. For root 10 and pairs (11,10), (12,11) it
  // grows from {10} to {10,11} to {10,11,12}. The index stays valid while push_back moves the
  // elements, which an iterator would not.
  for (size_t i = 0; i < out.size(); ++i) {
    for (auto [pid, ppid] : links) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  // The root was only the starting point and is not its own descendant.
  out.erase(out.begin());
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string current_user() {
  // Takes the name from the password database by effective user ID, not from $USER, because sshd's
  // AllowUsers has to match a real account.
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) throw std::runtime_error("no user name");
  return pw->pw_name;
}

// Makes a self-signed CA, then a key with a signing request for the server, and finally has the CA
// sign that request. Each step reads files the previous one wrote.
TestCa::TestCa(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  ca_pem = dir / (name + "-ca.pem");
  cert_pem = dir / (name + "-server.pem");
  key_pem = dir / (name + "-server.key");
  fs::path ca_key = dir / (name + "-ca.key"), csr = dir / (name + "-server.csr"),
           ext = dir / (name + "-ext.cnf");
  must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", ca_key.string(), "-out", ca_pem.string(), "-days", "3", "-subj",
            "/CN=" + name + " Test CA"});
  must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key_pem.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
  write_text(ext,
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  must_run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_pem.string(), "-CAkey",
            ca_key.string(), "-CAcreateserial", "-out", cert_pem.string(), "-days", "3", "-extfile",
            ext.string()});
}

SshRelay::SshRelay(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // sshd refuses to start without its privilege separation folder.
  fs::create_directories("/run/sshd");
  // The host key has to exist before start(), whose sshd_config names it.
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "hostkey", "-f",
            (dir_ / "host_ed25519").string()});
  // Starts empty: no key can log in until one is added.
  write_text(authorized_keys(), "");
  fs::permissions(authorized_keys(), fs::perms::owner_read | fs::perms::owner_write);
  start();
}

SshRelay::~SshRelay() {
  try {
    // stop() can throw, and an exception leaving a destructor would end the test program.
    stop();
  } catch (...) {
  }
}

std::string SshRelay::host_public_key() const {
  return read_text(dir_ / "host_ed25519.pub");
}

void SshRelay::authorize(const std::string& pubkey, int remote_port) {
  // A trailing newline would push the "\n" written below onto a line of its own.
  std::string key = pubkey;
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  // Appending keeps keys added earlier. sshd reads this file at each login, so no restart is
  // needed.
  std::ofstream out(authorized_keys(), std::ios::app);
  // "restrict" switches everything off, "port-forwarding" brings back forwarding alone,
  // permitlisten narrows it to one address and port, and the forced /bin/false leaves no shell or
  // other command to run.
  out << "restrict,port-forwarding,permitlisten=\"127.0.0.1:" << remote_port
      << "\",command=\"/bin/false\" " << key << "\n";
}

void SshRelay::drop_connections() {
  if (!listener_) return;
  // Each session has its own sshd process (in a session of its own), which
  // outlives the listener; end them by PID.
  for (pid_t pid : descendants(listener_->pid())) ::kill(pid, SIGKILL);
}

void SshRelay::stop() {
  if (!listener_) return;
  // Sessions go first: they are found as descendants of the listener, and once it has ended they
  // get another parent and can no longer be found that way.
  drop_connections();
  listener_->signal(SIGTERM);
  if (!listener_->wait_for(5s)) {
    listener_->signal(SIGKILL);
    listener_->wait_for(5s);
  }
  // An empty listener_ marks the relay as stopped: pid() then gives -1 and start() may launch
  // again.
  listener_.reset();
}

void SshRelay::replace_host_key() {
  // stop() leaves port_ alone, so the new key appears at the address clients already know.
  stop();
  // ssh-keygen asks before overwriting an existing key file, so the old pair is removed first.
  fs::remove(dir_ / "host_ed25519");
  fs::remove(dir_ / "host_ed25519.pub");
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "hostkey", "-f",
            (dir_ / "host_ed25519").string()});
  start();
}

void SshRelay::start() {
  if (listener_) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A restart first tries the port used before, so clients find the relay again. Only the very
    // first start, or a retry after a failed attempt, picks a new one.
    if (port_ == 0 || attempt > 0) port_ = free_port();
    std::ostringstream cfg;
    cfg << "Port " << port_ << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << (dir_ / "host_ed25519").string() << "\n"
        << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
        << "AuthorizedKeysFile " << authorized_keys().string() << "\n"
        << "AllowUsers " << current_user() << "\n"
        << "PubkeyAuthentication yes\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
        << "StrictModes no\nAllowTcpForwarding remote\nGatewayPorts no\n"
        << "AllowAgentForwarding no\nX11Forwarding no\nPermitTTY no\nLogLevel VERBOSE\n";
    write_text(dir_ / "sshd_config", cfg.str());
    auto child = std::make_unique<barkline::ChildProcess>();
    int err = 0;
    if (!child->start({"/usr/sbin/sshd", "-D", "-f", (dir_ / "sshd_config").string(), "-E",
                       log_file().string()},
                      false, err)) {
      throw std::runtime_error("cannot start sshd");
    }
    // Also ends when sshd exits, so a failed bind does not use up the whole 10 s.
    bool up = eventually([&] { return port_open(port_) || child->poll().has_value(); }, 10s);
    // An open port alone is not enough: another process may hold it while our sshd has already
    // given up, so the child must still be running too.
    if (up && !child->poll()) {
      listener_ = std::move(child);
      return;
    }
    child->signal(SIGKILL);
    child->wait_for(5s);
  }
  throw std::runtime_error("sshd did not start: " + read_text(log_file()));
}

LocalServer::LocalServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("local server");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown makes accept fail, and that is how the thread learns to end.
      if (c < 0) return;
      ::send(c, kLocalGreeting, std::strlen(kLocalGreeting), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

LocalServer::~LocalServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // The descriptor is closed only after the join; closed earlier, its number could be reused while
  // the thread still accepts on it.
  thread_.join();
  ::close(fd_);
}

SilentListener::SilentListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the bind succeed on a given port that still has old connections in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("silent listener on port " + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      held_.push_back(c);  // only this thread touches it until the join
      // Atomic because the test reads the count through accepted() while this thread runs.
      ++accepted_;
    }
  });
}

SilentListener::~SilentListener() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  // Held connections stay open until here, so a client sees silence and not a close for as long as
  // the listener lives.
  for (int c : held_) ::close(c);
}

fs::path enroll_server_script() {
  return RELAY_ENROLL_SERVER;
}
std::string python_program() {
  return RELAY_PYTHON;
}

EnrollEndpoint::EnrollEndpoint(const fs::path& dir, const TestCa& ca,
                               std::vector<std::string> args) {
  fs::create_directories(dir);
  // The port number serves only to make the file name distinct, so that endpoints sharing a folder
  // keep separate request lists.
  requests_ = dir / ("requests-" + std::to_string(free_port()) + ".txt");
  std::vector<std::string> argv{python_program(), enroll_server_script().string(),
                                "--cert",         ca.cert_pem.string(),
                                "--key",          ca.key_pem.string(),
                                "--requests",     requests_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<barkline::ChildProcess>();
  int err = 0;
  if (!child_->start(argv, true, err)) throw std::runtime_error("cannot start the endpoint");
  std::string out;
  bool ok = eventually(
      [&] {
        out += child_->read_output();
        // A full line means the port has been announced; an exit means it never will be, so
        // waiting on is pointless.
        return out.find('\n') != std::string::npos || child_->poll().has_value();
      },
      20s);
  if (!ok || out.rfind("PORT ", 0) != 0) {
    throw std::runtime_error("enrolment endpoint did not start: " + out);
  }
  // "PORT 40001\n" leaves "40001\n" after five characters, and stoi stops at the newline.
  port_ = std::stoi(out.substr(5));
}

EnrollEndpoint::~EnrollEndpoint() {
  child_->signal(SIGTERM);
  // Killed outright if it has not ended 5 s after SIGTERM, so no server outlives the test.
  if (!child_->wait_for(5s)) {
    child_->signal(SIGKILL);
    child_->wait_for(5s);
  }
}

std::vector<std::string> EnrollEndpoint::requests() const {
  std::vector<std::string> out;
  // Read afresh on each call, so the list grows as requests come in; before the file exists it is
  // empty.
  std::ifstream in(requests_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace relay_test
