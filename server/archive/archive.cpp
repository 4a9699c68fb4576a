#include "archive/archive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "archive/encode.h"
#include "archive/runs.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/process.h"

namespace barkline::archive {

namespace {

constexpr const char* kRemoving = ".removing-";
constexpr const char* kPartial = ".part";

// Conversions of one run per start: a failure may be the machine's moment
// (a time limit under load), a third one is the run's own.
constexpr int kMaxTries = 3;

// Space that must come back above the floor before recording resumes, so a
// disk at the edge does not flip every few seconds.
constexpr double kResumeMargin = 16.0 * 1024 * 1024;

std::string mb(std::uint64_t bytes) {
  std::ostringstream os;
  os.precision(1);
  if (bytes < 1000000) {
    os << std::fixed << static_cast<double>(bytes) / 1e3 << " kB";
  } else {
    os << std::fixed << static_cast<double>(bytes) / 1e6 << " MB";
  }
  return os.str();
}

std::string gb(double v) {
  std::ostringstream os;
  os.precision(12);
  os << v;
  return os.str();
}

std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

bool remove_run(const fs::path& root, const std::string& name, std::string& error) {
  std::error_code ec;
  fs::path trash = root / (kRemoving + name);
  fs::rename(root / name, trash, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  sync_dir(root);
  fs::remove_all(trash, ec);
  if (ec) error = ec.message();  // out of the listing already; cleared at the next start
  return true;
}

ArchiveManager::ArchiveManager(ArchiveOptions options, HoldRequest hold_recording)
    : o_(std::move(options)),
      hold_(std::move(hold_recording)),
      index_(o_.root),
      process_start_(static_cast<double>(std::time(nullptr))) {
  index_.on_change([this] { ++changes_; });
}

ArchiveManager::~ArchiveManager() {
  stop();
}

std::uint64_t ArchiveManager::free_now() const {
  if (o_.free_bytes) return o_.free_bytes();
  struct statvfs st {};
  if (::statvfs(o_.root.c_str(), &st) != 0) return UINT64_MAX;  // unknown: never hold for it
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void ArchiveManager::start() {
  {
    std::lock_guard lk(m_);
    if (started_) return;
    started_ = true;
    stopping_ = false;
    taking_over_ = true;
  }
  // What start-up finds is dealt with on the worker, off the service's
  // start: a large archive takes a while to read, and the first capture
  // need not wait for it.
  worker_ = std::thread([this] {
    take_over();
    worker();
  });
  floor_ = std::thread([this] { floor_loop(); });
}

void ArchiveManager::take_over() {
  // Runs recorded before recordings were private become so.
  make_runs_private(o_.root);
  // What a crash left: removals midway, conversions midway.
  std::error_code ec;
  for (fs::directory_iterator it(o_.root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    if (name.rfind(kRemoving, 0) == 0 && it->symlink_status(sec).type() == fs::file_type::directory)
      fs::remove_all(it->path(), sec);
  }
  // Every run there is has ended, but the one a capture of this process may
  // have begun meanwhile (it is queued when it ends). The listing is read
  // here, once, and kept from now on.
  index_.load();
  auto runs = index_.snapshot();
  {
    std::lock_guard lk(m_);
    for (auto it = runs->runs.rbegin(); it != runs->runs.rend(); ++it)
      if (it->name != current_) queue_.push_back(it->name);
    taking_over_ = false;
  }
}

void ArchiveManager::stop() {
  {
    std::lock_guard lk(m_);
    if (!started_) return;
    stopping_ = true;
    started_ = false;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (floor_.joinable()) floor_.join();
}

void ArchiveManager::run_started(const fs::path& run) {
  {
    std::lock_guard lk(m_);
    current_ = run.filename().string();
  }
  index_.set_live(run.filename().string());
  index_.refresh(run.filename().string());
  check_floor();  // a capture on a full disk holds from its first block
}

void ArchiveManager::run_ended(const fs::path& run, const Peaks& peaks) {
  std::string name = run.filename().string();
  std::string error;
  if (!write_peaks(run, peaks, error))
    archive_log("could not write the peaks of " + name + ": " + error);
  bool release = false;
  {
    std::lock_guard lk(m_);
    if (current_ == name) current_.reset();
    release = held_;
    held_ = false;
    queue_.push_back(name);
  }
  index_.set_live(std::nullopt);
  index_.refresh(name);
  if (release) hold_(std::nullopt);  // the next capture starts unheld and is checked afresh
  cv_.notify_all();
}

std::optional<std::string> ArchiveManager::current_run() const {
  std::lock_guard lk(m_);
  return current_;
}

void ArchiveManager::want_peaks(const std::string& name) {
  {
    std::lock_guard lk(m_);
    for (auto& q : queue_)
      if (q == name) return;
    queue_.push_front(name);
  }
  cv_.notify_all();
}

bool ArchiveManager::idle() const {
  std::lock_guard lk(m_);
  return queue_.empty() && !converting_ && !taking_over_;
}

void ArchiveManager::worker() {
  apply_budget();
  auto next_budget = std::chrono::steady_clock::now() + o_.budget_every;
  std::unique_lock lk(m_);
  while (!stopping_) {
    if (!queue_.empty()) {
      std::string name = queue_.front();
      queue_.pop_front();
      if (name == current_) continue;
      converting_ = name;
      lk.unlock();
      finish_run(name);
      ++changes_;
      lk.lock();
      converting_.reset();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_budget) {
      lk.unlock();
      apply_budget();
      lk.lock();
      next_budget = std::chrono::steady_clock::now() + o_.budget_every;
      continue;
    }
    cv_.wait_until(lk, next_budget);
  }
}

void ArchiveManager::floor_loop() {
  std::unique_lock lk(m_);
  while (!stopping_) {
    lk.unlock();
    check_floor();
    lk.lock();
    cv_.wait_for(lk, o_.floor_every, [this] { return stopping_; });
  }
}

void ArchiveManager::check_floor() {
  const double floor = o_.budget.min_free_gb * kGB;
  double free = static_cast<double>(free_now());
  if (free < floor) {
    apply_budget();  // the oldest finished runs make room first
    free = static_cast<double>(free_now());
  }
  bool change = false, hold = false;
  {
    std::lock_guard lk(m_);
    if (!held_ && current_ && free < floor) {
      held_ = change = hold = true;
    } else if (held_ && free >= floor + kResumeMargin) {
      held_ = false;
      change = true;
    }
  }
  if (!change) return;
  if (hold) {
    hold_("Less than " + gb(o_.budget.min_free_gb) + " GB free \xE2\x80\x94 recording paused");
  } else {
    hold_(std::nullopt);
  }
  archive_log(hold ? "less than " + gb(o_.budget.min_free_gb) +
                         " GB free: recording paused, metering goes on"
                   : std::string("space again: recording resumed"));
}

void ArchiveManager::apply_budget() {
  std::lock_guard budget(budget_lock_);
  std::set<std::string> kept;
  {
    std::lock_guard lk(m_);
    if (current_) kept.insert(*current_);
    if (converting_) kept.insert(*converting_);
  }
  std::vector<RunSize> sizes;
  for (auto& r : list_runs(o_.root)) {
    // A run of this process without its peaks file has not ended: it is
    // being set up or recorded, though perhaps not yet known as current.
    if (r.started_at >= process_start_ && !peaks_count(o_.root / r.name)) kept.insert(r.name);
    sizes.push_back({r.name, r.started_at, r.bytes});
  }
  const double now = static_cast<double>(std::time(nullptr));
  for (auto& removal : plan_removals(sizes, now, o_.budget, free_now(), kept)) {
    {
      // A run may have started or begun converting since the plan was made.
      std::lock_guard lk(m_);
      if (removal.name == current_ || removal.name == converting_) continue;
    }
    std::string error;
    if (remove_run(o_.root, removal.name, error)) {
      index_.refresh(removal.name);
      archive_log("removed " + removal.name + " (" + removal.reason + ")");
      ++changes_;
    } else if (removal_failed_.insert(removal.name).second) {
      archive_log("could not remove " + removal.name + ": " + error);
    }
  }
}

void ArchiveManager::finish_run(const std::string& name) {
  auto run = find_run(o_.root, name);
  if (!run) return;
  // Its peaks file written, its recording compressed or the WAV left: the
  // listing shows the run as it is now, whichever way this ends.
  struct Refresh {
    RunIndex& index;
    const std::string& name;
    ~Refresh() { index.refresh(name); }
  } refresh{index_, name};
  RunAudio audio = run_audio(*run);
  std::error_code ec;
  for (auto f : {Format::Opus, Format::Flac})
    fs::remove(*run / (std::string(compressed_name(f)) + kPartial), ec);

  if (!peaks_count(*run) && !audio.wav_parts.empty()) {
    std::string error;
    if (!write_peaks(*run, peaks_from_wav(audio.wav_parts, o_.camera_fps), error))
      archive_log("could not write the peaks of " + name + ": " + error);
  }
  if (audio.compressed) {
    // Complete by construction (renamed only once checked): what is left
    // of the WAV is what a crash kept from being removed.
    for (auto& wav : audio.wav_parts) fs::remove(wav, ec);
    if (!audio.wav_parts.empty()) sync_dir(*run);
    return;
  }
  if (!o_.budget.compress_audio || audio.wav_parts.empty()) return;
  // A WAV without samples (a start with no microphone, a capture held from
  // its first block) has nothing to compress: it stays as it is.
  double seconds = 0;
  for (auto& p : audio.wav_parts) seconds += wav_part_seconds(p);
  if (seconds <= 0) return;
  {
    std::lock_guard lk(m_);
    if (tries_[name] >= kMaxTries) return;
  }
  if (convert(name, *run, seconds)) return;
  bool again = false;
  {
    std::lock_guard lk(m_);
    again = ++tries_[name] < kMaxTries;
    // Tried again after the runs waiting now.
    if (again) queue_.push_back(name);
  }
  if (!again)
    archive_log(name + ": not converted after " + std::to_string(kMaxTries) +
                " tries; the WAV is kept and tried again at the next start");
}

bool ArchiveManager::convert(const std::string& name, const fs::path& run, double seconds) {
  const Format format = Format::Opus;
  RunAudio audio = run_audio(run);
  const fs::path final_path = run / compressed_name(format);
  const fs::path partial = run / (std::string(compressed_name(format)) + kPartial);
  std::vector<std::string> argv{o_.converter.string(), "opus", partial.string()};
  std::uint64_t wav_bytes = 0;
  for (auto& p : audio.wav_parts) {
    argv.push_back(p.string());
    std::error_code ec;
    wav_bytes += fs::file_size(p, ec);
  }

  ChildProcess child;
  int err = 0;
  if (!child.start(argv, true, err)) {
    archive_log("could not convert " + name + ": " + o_.converter.string() + ": " +
                std::strerror(err));
    return false;
  }
  const auto limit = o_.convert_grace + std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::duration<double>(seconds));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto end_child = [&] {
    child.signal(SIGKILL);
    child.wait_for(std::chrono::seconds(5));
    std::error_code ec;
    fs::remove(partial, ec);
  };
  std::string output;
  std::optional<int> status;
  while (!(status = child.wait_for(std::chrono::milliseconds(200)))) {
    output += child.read_output();
    if (std::chrono::steady_clock::now() >= deadline) {
      end_child();
      archive_log("could not convert " + name + ": not done after " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                  " s; the WAV is kept");
      return false;
    }
    std::lock_guard lk(m_);
    if (stopping_) {
      end_child();
      return true;  // not a failure of the run: converted at the next start
    }
  }
  output += child.read_output();
  std::error_code ec;
  if (*status != 0) {
    fs::remove(partial, ec);
    archive_log("could not convert " + name + ": " + last_line(output));
    return false;
  }
  // The helper synced the file and decoded it whole; the rename makes it
  // the run's recording, and only then does the WAV go.
  fs::rename(partial, final_path, ec);
  if (ec) {
    fs::remove(partial, ec);
    archive_log("could not convert " + name + ": " + ec.message());
    return false;
  }
  sync_dir(run);
  for (auto& p : audio.wav_parts) fs::remove(p, ec);
  sync_dir(run);
  archive_log(name + ": recording compressed to " + compressed_name(format) + " (" + mb(wav_bytes) +
              " \xE2\x86\x92 " + mb(fs::file_size(final_path, ec)) + ")");
  return true;
}

}  // namespace barkline::archive
