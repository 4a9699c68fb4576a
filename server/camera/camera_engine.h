#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "camera/camera_backend.h"
#include "core/config.h"
#include "core/settings.h"

namespace barkline {

class RunFolders;

// Runs one camera at a time: keeps camera.jpg in the live folder fresh at
// CAMERA_HZ, saves a photo a minute into the run folder, and rebuilds the
// session from a watchdog when pictures stop coming.
class CameraEngine {
 public:
  using seconds = std::chrono::duration<double>;

  // Opens nothing and starts nothing. `watchdog_period` is how often the
  // watchdog wakes, `stall_after` the picture age at which it rebuilds,
  // `fresh_for` how long a picture counts as available, `snapshot_every`
  // the time between photos.
  CameraEngine(const Settings& settings, ConfigStore& config, RunFolders& runs,
               CameraBackend& backend, seconds watchdog_period = seconds(5),
               seconds stall_after = seconds(6), seconds fresh_for = seconds(5),
               seconds snapshot_every = seconds(SNAPSHOT_SECONDS));
  ~CameraEngine();
  CameraEngine(const CameraEngine&) = delete;
  CameraEngine& operator=(const CameraEngine&) = delete;

  // Chooses the camera (camera_uid when it is listed, else the default),
  // builds its session and starts the watchdog.
  void start();
  // Ends the watchdog and the session; the error text becomes "Stopped".
  void stop();
  // Saves `uid` as camera_uid and opens it at once, capturing or not.
  void select(const std::string& uid);

  // {"current": uid or null, "currentName": name, "cameras": [...]}.
  json list_cameras();

  // The text for the user; nothing while pictures flow.
  std::optional<std::string> error() const;
  // Time of the latest picture, seconds since the epoch; 0.0 for none.
  double updated_at() const;
  // A picture was written less than `fresh_for` ago.
  bool available() const;
  std::string device_name() const;
  std::optional<std::string> device_uid() const;
  std::filesystem::path jpg_path() const { return jpg_path_; }

 private:
  // What readers see. A frame counts only while its session's generation is
  // current, so a late frame of an old session never overwrites what stop()
  // or a rebuild set.
  struct Status {
    std::uint64_t gen = 0;  // the session generation frames must carry
    double mtime = 0.0;
    std::chrono::steady_clock::time_point mono{};  // mtime on the monotonic clock
    std::optional<std::string> error;
  };

  void set_error(std::string text);
  std::optional<std::string> target_uid() const;
  bool current(std::uint64_t gen) const;

  void configure(const std::string& uid);
  std::uint64_t teardown_locked();
  void on_frame(std::uint64_t gen, std::span<const std::uint8_t> jpeg) noexcept;
  void write_jpeg(std::uint64_t gen, std::span<const std::uint8_t> jpeg);
  void maybe_snapshot(std::span<const std::uint8_t> jpeg);
  void start_watchdog();
  void end_watchdog();
  void watchdog(std::uint64_t epoch);

  ConfigStore& config_;
  RunFolders& runs_;
  CameraBackend& backend_;
  const double hz_;
  const std::filesystem::path output_;
  const std::filesystem::path jpg_path_;
  const std::chrono::steady_clock::duration watchdog_period_, stall_after_, fresh_for_,
      snapshot_every_;

  // Guards the values below for readers on other threads; held only to copy
  // or assign them, never while calling out.
  mutable std::mutex values_;
  Status status_;
  std::uint64_t generation_ = 0;
  std::optional<std::string> uid_;
  std::optional<std::string> target_uid_;
  std::string device_name_ = "camera";

  std::atomic<std::chrono::steady_clock::rep> last_snapshot_;
  std::atomic<bool> active_{false};
  std::atomic<bool> watchdog_running_{false};

  std::mutex lock_;  // the camera lock: building and tearing down the session
  std::unique_ptr<CameraSession> session_;

  // The watchdog's sleep, so stop() ends it without waiting out a period.
  std::mutex wd_mutex_;
  std::condition_variable wd_wake_;
  std::uint64_t wd_epoch_ = 0;
  std::thread wd_thread_;
};

}  // namespace barkline
