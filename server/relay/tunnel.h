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
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/paths.h"

namespace barkline {

// Where the tunnel lives and how long it waits. The periods default to the
// product's figures; tests and benchmarks pass shorter ones.
struct TunnelOptions {
  std::filesystem::path support;                  // the support folder: key, known_hosts
  int local_port = 8765;                          // LOCAL_PORT, the far end of the forward
  std::filesystem::path exe = executable_path();  // decides where a supplied key is looked for
  std::chrono::milliseconds settle{2500};         // a child alive this long counts as connected
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{8000};
  std::chrono::milliseconds stale_pause{500};   // after the stale-tunnel kill
  std::chrono::milliseconds child_grace{3000};  // SIGTERM to SIGKILL on stop
  std::chrono::milliseconds join_wait{2000};    // stop's wait for the supervisor
  // Called by the supervisor with each back-off pause it is about to take
  // (for measurements and tests).
  std::function<void(std::chrono::milliseconds)> on_backoff;
};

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

  // Internal steps, public so that tests can check them.
  std::optional<std::filesystem::path> ensure_key();
  std::vector<std::string> command(const std::filesystem::path& key_path) const;
  // "127.0.0.1:<remote_port>:127.0.0.1:<LOCAL_PORT>"
  std::string forward_spec() const;
  void kill_stale();

 private:
  struct Run;
  void run_loop(std::shared_ptr<Run> run);
  // Waits up to `d`, waking early when `run` is no longer wanted.
  void pause(const std::shared_ptr<Run>& run, std::chrono::milliseconds d);

  json cfg_;
  TunnelOptions opt_;

  // Read once from the settings.
  bool enabled_ = false;
  std::optional<std::string> problem_;  // what is wrong with the settings
  std::string host_, user_ = "mossel", key_name_ = "id_tunnel", remote_port_text_;
  int port_ = 22;
  int remote_port_ = 0;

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

}  // namespace barkline
