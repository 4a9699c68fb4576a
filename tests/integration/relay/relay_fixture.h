#pragma once

// The relay's side for tests: a real sshd on 127.0.0.1 that accepts only
// restricted keys, and the HTTPS enrolment endpoint with a test CA. Both are
// started by the test itself and ended by PID.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

#include "core/process.h"

namespace relay_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system temp folder, removed at the end.
struct TempDir {
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A port that was free a moment ago on 127.0.0.1.
int free_port();
// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(int port);
// Runs a program to its end; throws with its output when it fails.
std::string must_run(const std::vector<std::string>& argv);
// Sends `request` to 127.0.0.1:port and returns everything read until the
// peer closes (or `limit` passes).
std::string tcp_exchange(int port, const std::string& request,
                         std::chrono::milliseconds limit = 5s);
// Processes (not zombies) whose command line holds `needle`.
std::vector<pid_t> pids_matching(const std::string& needle);
bool pid_alive(pid_t pid);
// Every living descendant of `pid`.
std::vector<pid_t> descendants(pid_t pid);
std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);
std::string current_user();

// A CA and a server certificate for 127.0.0.1 that it signed.
struct TestCa {
  TestCa(const fs::path& dir, const std::string& name);
  fs::path ca_pem, cert_pem, key_pem;
};

// A real sshd on 127.0.0.1: one host key, public-key login only, remote
// forwards only where authorized_keys permits them.
class SshRelay {
 public:
  explicit SshRelay(fs::path dir);
  ~SshRelay();
  int port() const { return port_; }
  pid_t pid() const { return listener_ ? listener_->pid() : -1; }
  fs::path authorized_keys() const { return dir_ / "authorized_keys"; }
  fs::path log_file() const { return dir_ / "sshd.log"; }
  std::string host_public_key() const;
  // Lets `pubkey` (one OpenSSH line) forward 127.0.0.1:<remote_port> only.
  void authorize(const std::string& pubkey, int remote_port);
  // Ends every established session (the per-connection sshd processes).
  void drop_connections();
  // Ends sshd and every session; start() brings it back on the same port.
  void stop();
  void start();
  // A new host key, as after a reinstall of the relay (restarts sshd).
  void replace_host_key();

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<barkline::ChildProcess> listener_;
};

// The enrolment endpoint (enroll_server.py) over HTTPS with `ca`'s
// certificate. `args` are passed on (mode, code, token…).
class EnrollEndpoint {
 public:
  EnrollEndpoint(const fs::path& dir, const TestCa& ca, std::vector<std::string> args);
  ~EnrollEndpoint();
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/enroll"; }
  // The raw request bodies received so far, one per element.
  std::vector<std::string> requests() const;

 private:
  fs::path requests_;
  int port_ = 0;
  std::unique_ptr<barkline::ChildProcess> child_;
};

// The local HTTP interface's stand-in on 127.0.0.1: answers every
// connection with kLocalGreeting and closes it.
inline constexpr const char* kLocalGreeting = "hello from the camera\n";
class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A listener on 127.0.0.1 that accepts connections, holds them open and
// never writes a byte: a relay that never speaks SSH, or a process that
// holds a port. Port 0 picks a free one.
class SilentListener {
 public:
  explicit SilentListener(int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Where the fixture's programs live (set by CMake).
fs::path enroll_server_script();
std::string python_program();

}  // namespace relay_test
