#include "camera/camera_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "camera/discovery.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/run_layout.h"

namespace barkline::camera {

namespace {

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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (!write_all(fd, data.data(), data.size())) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path.string());
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

CameraEngine::Periods CameraEngine::periods_for(double hz) {
  Periods p;
  if (hz > 0) {
    const seconds two_pictures(2.0 / hz);
    p.stall_after = std::max(p.stall_after, two_pictures);
    p.fresh_for = std::max(p.fresh_for, two_pictures);
  }
  return p;
}

CameraEngine::CameraEngine(const Settings& settings, ConfigStore& config, RunFolders& runs,
                           CameraBackend& backend)
    : CameraEngine(settings, config, runs, backend, periods_for(settings.CAMERA_HZ)) {}

CameraEngine::CameraEngine(const Settings& settings, ConfigStore& config, RunFolders& runs,
                           CameraBackend& backend, Periods periods, const CameraTexts& texts)
    : config_(config),
      runs_(runs),
      backend_(backend),
      hz_(settings.CAMERA_HZ),
      output_(settings.OUTPUT),
      jpg_path_(settings.OUTPUT / "camera.jpg"),
      watchdog_period_(to_steady(periods.watchdog)),
      stall_after_(to_steady(periods.stall_after)),
      fresh_for_(to_steady(periods.fresh_for)),
      snapshot_every_(to_steady(periods.snapshot_every)),
      texts_(texts),
      last_snapshot_(kNever) {
  status_.error = texts_.starting;
}

CameraEngine::~CameraEngine() {
  ++intent_;
  end_opener();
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

CameraListing CameraEngine::list_cameras() {
  return {device_uid(), device_name(), list_av_cameras(backend_)};
}

std::optional<std::string> CameraEngine::saved_uid() {
  json saved = config_.get("camera_uid");
  if (saved.is_string() && !saved.get<std::string>().empty()) return saved.get<std::string>();
  return std::nullopt;
}

// The saved camera when it is listed, else the default choice.
std::optional<std::string> CameraEngine::start_choice(
    const std::vector<CameraDescriptor>& cameras) {
  if (auto saved = saved_uid()) {
    for (const auto& c : cameras) {
      if (c.uid == *saved) return c.uid;
    }
  }
  if (auto d = choose_default_camera(cameras)) return d->uid;
  return std::nullopt;
}

// What to run once a camera has appeared, when that should change anything:
// with no camera or a missing one, the start rules again; the saved camera
// when it came back; a better default when only a single-channel camera ran.
std::optional<std::string> CameraEngine::hotplug_choice(
    const std::vector<CameraDescriptor>& cameras, const std::optional<std::string>& target) {
  auto find = [&](const std::optional<std::string>& uid) -> const CameraDescriptor* {
    if (!uid) return nullptr;
    for (const auto& c : cameras) {
      if (c.uid == *uid) return &c;
    }
    return nullptr;
  };
  const CameraDescriptor* running = find(target);
  const auto saved = saved_uid();
  if (!running) return start_choice(cameras);
  if (saved && *saved != *target && find(saved)) return saved;
  if (running->single_channel && !find(saved)) {
    if (auto d = choose_default_camera(cameras); d && d->uid != *target) return d->uid;
  }
  return std::nullopt;
}

void CameraEngine::start() {
  end_opener();
  begin_start();
  choose_and_build(++intent_);
}

void CameraEngine::start_in_background() {
  end_opener();
  begin_start();
  const std::uint64_t intent = ++intent_;
  std::lock_guard lk(opener_mutex_);
  try {
    opener_ = std::thread([this, intent] { choose_and_build(intent); });
  } catch (const std::system_error&) {
    choose_and_build(intent);
  }
}

void CameraEngine::begin_start() {
  last_snapshot_ = kNever;  // the first picture of every capture is also a photo
}

// Waits for a background start to end.
void CameraEngine::end_opener() {
  std::thread old;
  {
    std::lock_guard lk(opener_mutex_);
    old = std::move(opener_);
  }
  if (old.joinable() && old.get_id() != std::this_thread::get_id()) old.join();
}

// The start proper: chooses the camera, builds it and starts the watchdog;
// a stop or select that came after `intent` was taken leaves the camera to
// them (the watchdog still starts after a select).
void CameraEngine::choose_and_build(std::uint64_t intent) {
  try {
    auto cameras = list_av_cameras(backend_);
    const auto chosen = start_choice(cameras);
    {
      std::lock_guard lk(lock_);
      if (intent_ != intent) {
        // A stop ends this start here; a select has chosen the camera.
        if (!active_) return;
      } else {
        active_ = true;
        seen_.clear();
        for (const auto& c : cameras) seen_.insert(c.uid);
        {
          std::lock_guard vl(values_);
          target_uid_ = chosen;
        }
        if (!chosen) {
          // Nothing to open now; the watchdog opens a camera once one appears.
          set_error(texts_.no_camera);
        } else {
          try {
            build_locked(*chosen);
          } catch (const std::exception& e) {
            // The watchdog tries again.
            camera_log("could not open " + *chosen + ": " + e.what());
          }
        }
      }
    }
    start_watchdog();
  } catch (const std::exception& e) {
    camera_log(std::string("start failed: ") + e.what());
  }
}

void CameraEngine::select(const std::string& uid) {
  try {
    ++intent_;  // a start still choosing in the background leaves the camera to this
    config_.save_config_value("camera_uid", uid);
    active_ = true;
    // Target and build under one camera lock, so a watchdog rebuild cannot
    // come between them and open the camera chosen before.
    std::lock_guard lk(lock_);
    {
      std::lock_guard vl(values_);
      target_uid_ = uid;
    }
    build_locked(uid);
  } catch (const std::exception& e) {
    camera_log("could not open " + uid + ": " + e.what());
  }
}

void CameraEngine::stop() {
  try {
    ++intent_;
    // A background start ends first: what it builds is torn down below.
    end_opener();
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
    status_.error = texts_.stopped;
  } catch (const std::exception& e) {
    camera_log(std::string("stop failed: ") + e.what());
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
  std::lock_guard lk(lock_);
  build_locked(uid);
}

// Under the camera lock: replaces the session with one for `uid`. The
// backend returns once the first picture came (already written by then) or
// the device failed; each failure shows its text.
std::optional<SessionOpen::Outcome> CameraEngine::build_locked(const std::string& uid) {
  if (!backend_.camera_ok()) {
    set_error("camera frameworks unavailable: " + backend_.import_error());
    return std::nullopt;
  }
  std::uint64_t gen = teardown_locked();
  if (!active_) return std::nullopt;  // stopped while this build waited for the lock

  auto opened = backend_.open_session(
      uid, hz_, [this, gen](std::span<const std::uint8_t> jpeg) { on_frame(gen, jpeg); });
  const std::string* text = nullptr;
  switch (opened.outcome) {
    case SessionOpen::Outcome::opened:
      break;
    case SessionOpen::Outcome::not_found:
      text = &texts_.no_longer;
      break;
    case SessionOpen::Outcome::refused:
      text = &texts_.not_available;
      break;
    case SessionOpen::Outcome::busy:
      text = &texts_.busy;
      break;
    case SessionOpen::Outcome::unusable:
      text = &texts_.unusable;
      break;
    case SessionOpen::Outcome::no_frames:
      text = &texts_.no_frames;
      break;
  }
  if (text) {
    if (!text->empty()) set_error(*text);
    return opened.outcome;
  }
  session_ = std::move(opened.session);
  {
    std::lock_guard values(values_);
    uid_ = opened.device.uid;
    device_name_ = opened.device.name;
  }
  camera_log("using " + opened.device.name + " (" + opened.device.uid + ")");
  return opened.outcome;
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
    camera_log(std::string("frame error: ") + e.what());
  } catch (...) {
    camera_log("frame error: unknown failure");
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
    const auto photos = runs_.run_dir() / kPhotosFolder;
    make_private_dir(photos);
    const auto target = next_photo(photos, std::time(nullptr));
    std::string error;
    if (!write_file_atomic(target, std::string(jpeg.begin(), jpeg.end()), error)) {
      camera_log("snapshot failed: " + error);
    }
  } catch (const std::exception& e) {
    camera_log(std::string("snapshot failed: ") + e.what());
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
      watchdog_tick();
    } catch (const std::exception& e) {
      camera_log(std::string("watchdog reconfigure failed: ") + e.what());
    } catch (...) {
      camera_log("watchdog reconfigure failed: unknown failure");
    }
  }
}

// One look, all under the camera lock, so the target it rebuilds is the one
// a select has just set, never the one before.
void CameraEngine::watchdog_tick() {
  std::lock_guard lk(lock_);
  if (!active_) return;

  // A camera that appeared since the last look may be the one to run now.
  const auto cameras = list_av_cameras(backend_);
  bool appeared = false;
  std::set<std::string> listed;
  for (const auto& c : cameras) {
    listed.insert(c.uid);
    appeared = appeared || !seen_.count(c.uid);
  }
  seen_ = std::move(listed);
  auto target = target_uid();
  if (appeared) {
    if (auto wanted = hotplug_choice(cameras, target); wanted && wanted != target) {
      {
        std::lock_guard vl(values_);
        target_uid_ = wanted;
      }
      build_locked(*wanted);
      return;
    }
  }

  bool stalled;
  {
    std::lock_guard vl(values_);
    stalled = status_.mtime == 0.0 || steady::now() - status_.mono > stall_after_;
  }
  if (!stalled) return;
  const int status = camera_authorized(backend_);
  const bool off = status == 1 || status == 2;
  if (off) set_error(texts_.access_off);
  if (!target) return;
  // A camera we may not open may not be listed at all (v4l2 leaves out
  // nodes it cannot open): then the access is what to tell the owner.
  if (build_locked(*target) == SessionOpen::Outcome::not_found && off) set_error(texts_.access_off);
}

}  // namespace barkline::camera
