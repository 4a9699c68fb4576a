#include "camera/camera_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "camera/discovery.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"

namespace barkline {

namespace {

constexpr const char* kStarting = "Starting camera\xE2\x80\xA6";
constexpr const char* kNoCamera = "No camera found";
constexpr const char* kNoLonger = "Selected camera is no longer available";
constexpr const char* kNotAvailable =
    "Camera not available \xE2\x80\x94 allow Camera access in System Settings \xE2\x86\x92 "
    "Privacy & Security \xE2\x86\x92 Camera";
constexpr const char* kAccessOff =
    "Camera access is off \xE2\x80\x94 turn on Barkline in System Settings \xE2\x86\x92 "
    "Privacy & Security \xE2\x86\x92 Camera";
constexpr const char* kStopped = "Stopped";

constexpr auto kNever = std::chrono::steady_clock::rep{-1};

using steady = std::chrono::steady_clock;

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

steady::duration to_steady(std::chrono::duration<double> d) {
  return std::chrono::duration_cast<steady::duration>(d);
}

// Writes the whole buffer to `path`, replacing what was there.
void write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (!write_all(fd, data.data(), data.size())) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path.string());
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

CameraEngine::CameraEngine(const Settings& settings, ConfigStore& config, RunFolders& runs,
                           CameraBackend& backend, seconds watchdog_period, seconds stall_after,
                           seconds fresh_for, seconds snapshot_every)
    : config_(config),
      runs_(runs),
      backend_(backend),
      hz_(settings.CAMERA_HZ),
      output_(settings.OUTPUT),
      jpg_path_(settings.OUTPUT / "camera.jpg"),
      watchdog_period_(to_steady(watchdog_period)),
      stall_after_(to_steady(stall_after)),
      fresh_for_(to_steady(fresh_for)),
      snapshot_every_(to_steady(snapshot_every)),
      last_snapshot_(kNever) {
  status_.error = kStarting;
}

CameraEngine::~CameraEngine() {
  active_ = false;
  end_watchdog();
  std::lock_guard lk(lock_);
  teardown_locked();
}

void CameraEngine::set_error(std::string text) {
  std::lock_guard lk(values_);
  status_.error = std::move(text);
}

std::optional<std::string> CameraEngine::target_uid() const {
  std::lock_guard lk(values_);
  return target_uid_;
}

std::optional<std::string> CameraEngine::error() const {
  std::lock_guard lk(values_);
  return status_.error;
}

double CameraEngine::updated_at() const {
  std::lock_guard lk(values_);
  return status_.mtime;
}

bool CameraEngine::available() const {
  std::lock_guard lk(values_);
  return status_.mtime > 0.0 && steady::now() - status_.mono < fresh_for_;
}

std::string CameraEngine::device_name() const {
  std::lock_guard lk(values_);
  return device_name_;
}

std::optional<std::string> CameraEngine::device_uid() const {
  std::lock_guard lk(values_);
  return uid_;
}

json CameraEngine::list_cameras() {
  json out = json::object();
  auto uid = device_uid();
  out["current"] = uid ? json(*uid) : json(nullptr);
  out["currentName"] = device_name();
  json cameras = json::array();
  for (const auto& c : list_av_cameras(backend_)) cameras.push_back(descriptor_json(c));
  out["cameras"] = std::move(cameras);
  return out;
}

void CameraEngine::start() {
  try {
    last_snapshot_ = kNever;  // the first picture of every capture is also a photo

    auto cameras = list_av_cameras(backend_);
    std::optional<std::string> chosen;
    json saved = config_.get("camera_uid");
    if (saved.is_string() && !saved.get<std::string>().empty()) {
      for (const auto& c : cameras) {
        if (c.uid == saved.get<std::string>()) chosen = c.uid;
      }
    }
    if (!chosen) {
      if (auto d = choose_default_camera(cameras)) chosen = d->uid;
    }
    if (!chosen) {
      set_error(kNoCamera);
      return;
    }

    active_ = true;
    {
      std::lock_guard lk(values_);
      target_uid_ = chosen;
    }
    try {
      configure(*chosen);
    } catch (const std::exception& e) {
      // The watchdog tries again.
      log_line("[camera] could not open " + *chosen + ": " + e.what());
    }
    start_watchdog();
  } catch (const std::exception& e) {
    log_line(std::string("[camera] start failed: ") + e.what());
  }
}

void CameraEngine::select(const std::string& uid) {
  try {
    config_.save_config_value("camera_uid", uid);
    active_ = true;
    {
      std::lock_guard lk(values_);
      target_uid_ = uid;
    }
    configure(uid);
  } catch (const std::exception& e) {
    log_line("[camera] could not open " + uid + ": " + e.what());
  }
}

void CameraEngine::stop() {
  try {
    active_ = false;
    {
      std::lock_guard lk(values_);
      target_uid_.reset();
    }
    end_watchdog();
    std::lock_guard lk(lock_);
    teardown_locked();
    // A new generation: a frame still being handled cannot bring back a
    // picture time or clear the text. Set while the camera lock is still
    // held, so a select that follows builds on this generation, not an old one.
    std::lock_guard vl(values_);
    status_ = Status{};
    status_.gen = ++generation_;
    status_.error = kStopped;
  } catch (const std::exception& e) {
    log_line(std::string("[camera] stop failed: ") + e.what());
  }
}

// Under the camera lock: stops the session, after which frames of the old
// generation are ignored. Gives the generation of the next session.
std::uint64_t CameraEngine::teardown_locked() {
  std::uint64_t gen;
  {
    std::lock_guard lk(values_);
    gen = status_.gen = ++generation_;
  }
  session_.reset();
  return gen;
}

void CameraEngine::configure(const std::string& uid) {
  if (!backend_.camera_ok()) {
    set_error("camera frameworks unavailable: " + backend_.import_error());
    return;
  }
  std::lock_guard lk(lock_);
  std::uint64_t gen = teardown_locked();
  if (!active_) return;  // stopped while this build waited for the lock

  auto opened = backend_.open_session(
      uid, hz_, [this, gen](std::span<const std::uint8_t> jpeg) { on_frame(gen, jpeg); });
  switch (opened.outcome) {
    case SessionOpen::Outcome::not_found:
      set_error(kNoLonger);
      return;
    case SessionOpen::Outcome::refused:
      set_error(kNotAvailable);
      return;
    case SessionOpen::Outcome::opened:
      break;
  }
  session_ = std::move(opened.session);
  {
    std::lock_guard values(values_);
    uid_ = opened.device.uid;
    device_name_ = opened.device.name;
  }
  log_line("[camera] using " + opened.device.name + " (" + opened.device.uid + ")");
}

bool CameraEngine::current(std::uint64_t gen) const {
  std::lock_guard lk(values_);
  return status_.gen == gen;
}

void CameraEngine::on_frame(std::uint64_t gen, std::span<const std::uint8_t> jpeg) noexcept {
  try {
    if (!current(gen)) return;  // a late frame of a torn-down session
    write_jpeg(gen, jpeg);
  } catch (const std::exception& e) {
    log_line(std::string("[camera] frame error: ") + e.what());
  } catch (...) {
    log_line("[camera] frame error: unknown failure");
  }
}

void CameraEngine::write_jpeg(std::uint64_t gen, std::span<const std::uint8_t> jpeg) {
  std::filesystem::create_directories(output_);
  const auto tmp = output_ / "camera.tmp.jpg";
  write_whole(tmp, jpeg);
  // One rename, so a reader always gets a whole picture, old or new.
  std::filesystem::rename(tmp, jpg_path_);

  const double now = epoch_now();
  const auto mono = steady::now();
  {
    std::lock_guard lk(values_);
    if (status_.gen != gen) return;  // stopped or rebuilt meanwhile
    status_.mtime = now;
    status_.mono = mono;
    status_.error.reset();
  }
  maybe_snapshot(jpeg);
}

void CameraEngine::maybe_snapshot(std::span<const std::uint8_t> jpeg) {
  const auto now = steady::now().time_since_epoch().count();
  const auto last = last_snapshot_.load();
  if (last != kNever && now - last < snapshot_every_.count()) return;
  // Set before writing, so a failed photo is tried again only a period later.
  last_snapshot_ = now;
  try {
    const auto photos = runs_.run_dir() / "photos";
    std::filesystem::create_directories(photos);
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[16];
    std::strftime(name, sizeof name, "%H-%M-%S", &tm);
    // Names carry only the time of day: a capture longer than a day must not
    // overwrite the photo of the day before.
    const auto target = first_free_name(photos, name, ".jpg");
    std::string error;
    if (!write_file_atomic(target, std::string(jpeg.begin(), jpeg.end()), error)) {
      log_line("[camera] snapshot failed: " + error);
    }
  } catch (const std::exception& e) {
    log_line(std::string("[camera] snapshot failed: ") + e.what());
  }
}

void CameraEngine::start_watchdog() {
  end_watchdog();  // at most one loop per engine
  std::lock_guard lk(wd_mutex_);
  watchdog_running_ = true;
  const std::uint64_t epoch = ++wd_epoch_;
  wd_thread_ = std::thread([this, epoch] { watchdog(epoch); });
}

void CameraEngine::end_watchdog() {
  std::thread old;
  {
    std::lock_guard lk(wd_mutex_);
    watchdog_running_ = false;
    ++wd_epoch_;
    old = std::move(wd_thread_);
  }
  wd_wake_.notify_all();
  if (old.joinable()) old.join();
}

void CameraEngine::watchdog(std::uint64_t epoch) {
  for (;;) {
    {
      std::unique_lock lk(wd_mutex_);
      wd_wake_.wait_for(lk, watchdog_period_, [&] { return wd_epoch_ != epoch; });
      if (wd_epoch_ != epoch || !watchdog_running_ || !active_) return;
    }
    try {
      bool stalled;
      {
        std::lock_guard lk(values_);
        stalled = status_.mtime == 0.0 || steady::now() - status_.mono > stall_after_;
      }
      auto target = target_uid();
      if (stalled && target) {
        int status = camera_authorized(backend_);
        if (status == 1 || status == 2) set_error(kAccessOff);
        configure(*target);
      }
    } catch (const std::exception& e) {
      log_line(std::string("[camera] watchdog reconfigure failed: ") + e.what());
    } catch (...) {
      log_line("[camera] watchdog reconfigure failed: unknown failure");
    }
  }
}

}  // namespace barkline
