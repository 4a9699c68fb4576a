#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "audio/audio_engine.h"
#include "camera/camera_backend.h"
#include "camera/camera_engine.h"
#include "core/archive_lock.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "core/settings.h"
#include "core/tls.h"
#include "http/api.h"
#include "http/server.h"
#include "relay/enroll.h"
#include "relay/tunnel.h"
#include "service/capture.h"

namespace barkline::service {

// Everything start-up computes and the single instances it builds, owned by
// one object made in main and handed down by reference.
class Service {
 public:
  // Runs start-up; throws StartupError on a bad environment value.
  Service();
  ~Service();

  // The headless entry: serve on this thread until a signal, with the
  // banner once the port is taken.
  int run_headless();

  const Settings& settings() const { return settings_; }
  const Derived& derived() const { return derived_; }
  ConfigStore& config() { return *config_; }
  RunFolders& runs() { return *runs_; }
  audio::AudioEngine& engine() { return *engine_; }
  camera::CameraEngine& camera() { return *camera_; }
  relay::TunnelManager& tunnel() { return *tunnel_; }
  // SHARE_CODE: the share code now, safe from any thread.
  std::optional<std::string> share_code() const { return share_code_->share_code(); }
  CaptureController& capture() { return *capture_; }
  // The orderly end of the process: the archive stops first, so a process
  // that is ending starts no conversion it could not finish (the next start
  // converts the run), then capture stops and the recording ends exactly.
  void shut_down();
  http::HttpServer& app() { return *app_; }
  archive::ArchiveManager& archive() { return *archive_; }
  // Publishes the state at once after a change made outside the HTTP
  // controls (the tray's menu), so that the answers and the page agree with
  // it without waiting for the next tick.
  void publish_state() {
    if (live_) live_->publish();
  }

 private:
  void build_app();

  ArchiveLock archive_lock_;  // first made, last let go
  TlsTrust tls_;
  Settings settings_;
  std::shared_ptr<ConfigStore> config_;  // shared with the share-code back-fill
  Derived derived_;
  std::shared_ptr<relay::ShareCodeHolder> share_code_;
  std::unique_ptr<RunFolders> runs_;
  std::unique_ptr<camera::CameraBackend> camera_backend_;
  std::unique_ptr<audio::AudioEngine> engine_;
  std::unique_ptr<camera::CameraEngine> camera_;
  std::unique_ptr<relay::TunnelManager> tunnel_;
  std::unique_ptr<archive::ArchiveManager> archive_;  // after engine_: it holds the recording
  std::unique_ptr<CaptureController> capture_;
  std::unique_ptr<http::HttpServer> app_;
  std::shared_ptr<http::LiveFeed> live_;  // owned with the server's routes too
  bool banner_ = false;                   // set by run_headless before the server starts
  // The start-up hook's capture start is under way: its camera opens in the
  // background.
  std::atomic<bool> starting_up_{false};
};

struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Another service holds the archive: this one must end before touching it.
struct ArchiveInUse : StartupError {
  ArchiveInUse(const fs::path& archive, pid_t holder);
  pid_t holder;
};

// The exit statuses a start can end with: a bad setting, or an archive in
// use (the user unit restarts neither).
inline constexpr int kExitBadSetting = 2;
inline constexpr int kExitArchiveInUse = 3;

// Opens `url` in the default browser; failures are ignored.
void open_browser(const std::string& url);

}  // namespace barkline::service
