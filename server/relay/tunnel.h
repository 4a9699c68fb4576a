#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/paths.h"

namespace barkline::relay {

// Where the tunnel lives and how long it waits. The periods default to the
// product's figures; tests and benchmarks pass shorter ones.
struct TunnelOptions {
  std::filesystem::path support;                  // the support folder: key, known_hosts
  int local_port = 8765;                          // LOCAL_PORT, the far end of the forward
  std::filesystem::path exe = executable_path();  // decides where a supplied key is looked for
  // A child whose forward is in place and that has lived this long counts
  // as connected.
  std::chrono::milliseconds settle{2500};
  std::chrono::milliseconds connect_timeout{10000};  // ssh's ConnectTimeout (whole seconds)
  // A child without its forward in place by then is ended: a relay that
  // accepts the connection and never completes SSH.
  std::chrono::milliseconds forward_timeout{15000};
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{8000};
  std::chrono::milliseconds stale_pause{500};   // after the stale-tunnel kill
  std::chrono::milliseconds child_grace{3000};  // SIGTERM to SIGKILL on stop
  std::chrono::milliseconds join_wait{2000};    // stop's wait for the supervisor
  // Called by the supervisor with each back-off pause it is about to take
  // (for measurements and tests).
  std::function<void(std::chrono::milliseconds)> on_backoff;
};

// The configuration's `tunnel` map, read and checked once.
struct TunnelSettings {
  bool configured = false;  // host and remote_port are both set
  // The first unusable setting, by its key, and what is wrong with it
  // ("is not a port number"); empty when every setting is usable.
  std::string problem_key, problem;
  std::string host, user = "mossel", key_name = "id_tunnel", remote_port_text;
  int port = 22;
  int remote_port = 0;
  bool usable() const { return configured && problem.empty(); }
};
// The tunnel's rule for its settings; enrolment applies it to enroll.json
// before it asks the relay, so it never writes settings the tunnel refuses.
TunnelSettings read_tunnel_settings(const json& settings);

// Why an ssh child ended before its forward was in place, told from what
// it wrote.
enum class SshFailure {
  none,              // nothing to say (ended quietly)
  login_refused,     // the relay does not accept our key
  host_key_changed,  // known_hosts remembers another key for the relay
  forward_refused,   // the relay port is held or not ours
  unreachable,       // no connection at all
  no_handshake,      // connected, but SSH never completed
  other,
};
// The cause, and the line of ssh's that says it where one is worth showing.
std::pair<SshFailure, std::string> classify_ssh_failure(std::string_view output);

// Keeps a reverse SSH tunnel to the relay open while capture runs: one ssh
// child at a time, watched by a supervisor thread that starts it again with
// back-off whenever it ends.
class TunnelManager {
 public:
  // `settings` is the configuration's `tunnel` map (null: none). Does
  // nothing else.
  TunnelManager(json settings, TunnelOptions options);
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // A host and a remote port are configured, and every setting is usable.
  bool enabled() const { return enabled_; }
  // An ssh child that outlived the settle time is running.
  bool connected() const { return connected_.load(); }

  // Prepares the key, removes a stale tunnel and starts the supervisor;
  // never waits for the connection. Never throws.
  void start();
  // Ends the child and the supervisor, each with a bounded wait. Never throws.
  void stop();

 private:
  // Tests reach the steps below through it.
  friend struct TunnelTesting;

  // The key to use, the supplied one copied in place first; nothing when
  // there is none.
  std::optional<std::filesystem::path> ensure_key();
  std::vector<std::string> command(const std::filesystem::path& key_path) const;
  // `ssh` (a command()) as it is started: tied to this process, so that it
  // ends when the process does, however that ends. Nothing when setpriv or
  // ssh cannot be found (the command is then started as it is).
  std::optional<std::vector<std::string>> owned_command(const std::vector<std::string>& ssh) const;
  // "127.0.0.1:<remote_port>:127.0.0.1:<LOCAL_PORT>"
  std::string forward_spec() const;
  // What `pkill -f` matches: an ssh with our key and our relay port,
  // whatever its local port.
  std::string stale_pattern() const;
  void kill_stale();

  struct Run;
  void run_loop(std::shared_ptr<Run> run);
  // Logs a failure's cause with what the user can do, once per start.
  void report(Run& run, SshFailure failure, const std::string& detail);
  int connect_timeout_seconds() const;
  // Waits up to `d`, waking early when `run` is no longer wanted.
  void pause(const std::shared_ptr<Run>& run, std::chrono::milliseconds d);

  json cfg_;
  TunnelOptions opt_;

  // Read once from the settings.
  TunnelSettings set_;
  bool enabled_ = false;

  std::mutex ops_;   // makes each start and stop whole
  std::mutex lock_;  // the child's start, `connected_` and each run's wanted flag
  std::condition_variable wake_;
  std::shared_ptr<Run> run_;  // the latest run
  std::thread thread_;        // its supervisor
  // Supervisors that outlived their stop's wait, kept until they end.
  std::vector<std::pair<std::shared_ptr<Run>, std::thread>> lingering_;
  void join_finished();
  std::atomic<bool> connected_{false};
  std::optional<std::filesystem::path> key_path_;
};

}  // namespace barkline::relay
