#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "camera/camera_backend.h"
#include "camera/texts.h"
#include "core/config.h"
#include "core/settings.h"

namespace barkline {
class RunFolders;
}  // namespace barkline

namespace barkline::camera {

// Runs one camera at a time: keeps camera.jpg in the live folder fresh at
// CAMERA_HZ, saves a photo a minute into the run folder, and rebuilds the
// session from a watchdog when pictures stop coming.
class CameraEngine {
 public:
  using seconds = std::chrono::duration<double>;

  // `watchdog` is how often the watchdog wakes, `stall_after` the picture
  // age at which it rebuilds, `fresh_for` how long a picture counts as
  // available, `snapshot_every` the time between photos.
  struct Periods {
    seconds watchdog{5}, stall_after{6}, fresh_for{5}, snapshot_every{SNAPSHOT_SECONDS};
  };
  // The periods for `hz` pictures a second: a picture stays fresh, and the
  // camera healthy, for at least two picture periods, so a slow picture rate
  // never looks like a stall.
  static Periods periods_for(double hz);

  // Opens nothing and starts nothing.
  CameraEngine(const Settings& settings, ConfigStore& config, RunFolders& runs,
               CameraBackend& backend);
  CameraEngine(const Settings& settings, ConfigStore& config, RunFolders& runs,
               CameraBackend& backend, Periods periods,
               const CameraTexts& texts = platform_camera_texts());
  ~CameraEngine();
  CameraEngine(const CameraEngine&) = delete;
  CameraEngine& operator=(const CameraEngine&) = delete;

  // Chooses the camera (camera_uid when it is listed, else the default),
  // builds its session and starts the watchdog, which also picks up a
  // camera plugged in later.
  void start();
  // The same start with the choice and the build on a thread of their own:
  // returns at once, so a service's first answer does not wait for the
  // camera's platform or its first picture. Until the build ends the status
  // keeps what it says ("Starting camera…", or "Stopped" after an earlier
  // capture); a failure shows its text as with start(). A stop() or
  // select() that comes meanwhile wins over it.
  void start_in_background();
  // Ends the watchdog and the session; the error text becomes "Stopped".
  void stop();
  // Saves `uid` as camera_uid and opens it at once, capturing or not.
  void select(const std::string& uid);

  // The chosen camera (kept after a stop) and every device, asked afresh.
  CameraListing list_cameras();
  // Whether list_cameras() answers without waiting for the camera platform
  // to start.
  bool can_list() const { return backend_.ready(); }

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

  void begin_start();
  void choose_and_build(std::uint64_t intent);
  void end_opener();
  std::optional<std::string> saved_uid();
  std::optional<std::string> start_choice(const std::vector<CameraDescriptor>& cameras);
  std::optional<std::string> hotplug_choice(const std::vector<CameraDescriptor>& cameras,
                                            const std::optional<std::string>& target);
  void configure(const std::string& uid);
  std::optional<SessionOpen::Outcome> build_locked(const std::string& uid);
  void watchdog_tick();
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
  const CameraTexts& texts_;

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
  std::set<std::string> seen_;  // uids listed at the last look, under the camera lock

  // A background start, and what it was asked for: each start, stop and
  // select takes a new number, and a background start builds only while
  // its number is still the latest.
  std::atomic<std::uint64_t> intent_{0};
  std::mutex opener_mutex_;
  std::thread opener_;

  // The watchdog's sleep, so stop() ends it without waiting out a period.
  std::mutex wd_mutex_;
  std::condition_variable wd_wake_;
  std::uint64_t wd_epoch_ = 0;
  std::thread wd_thread_;
};

}  // namespace barkline::camera
