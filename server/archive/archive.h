#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "archive/budget.h"
#include "archive/peaks.h"
#include "archive/run_index.h"

namespace barkline::archive {

namespace fs = std::filesystem;

struct ArchiveOptions {
  fs::path root;
  fs::path converter;  // the fenrow-compress program
  Budget budget;
  double camera_fps = 1;
  std::chrono::milliseconds budget_every = std::chrono::hours(1);
  std::chrono::milliseconds floor_every = std::chrono::seconds(5);
  // A conversion may take this plus the audio's length; then it is ended
  // and the run keeps its WAV.
  std::chrono::milliseconds convert_grace = std::chrono::seconds(60);
  // Free bytes on the archive's disk; statvfs of the root when empty.
  std::function<std::uint64_t()> free_bytes;
};

// The archive in the background: each finished run gets its peaks file and
// its compressed recording, the disk budget is kept, and recording is held
// while the disk is below the free-space floor.
class ArchiveManager {
 public:
  // `hold_recording(reason)` asks the recorder to stop the WAV writes of the
  // current capture (metering goes on), giving the reason the status shows;
  // `hold_recording(nothing)` asks it to resume them. The recorder decides
  // and reports whether recording is paused.
  using HoldRequest = std::function<void(std::optional<std::string>)>;
  ArchiveManager(ArchiveOptions options, HoldRequest hold_recording);
  ~ArchiveManager();
  ArchiveManager(const ArchiveManager&) = delete;
  ArchiveManager& operator=(const ArchiveManager&) = delete;

  // At start-up, before the first capture: starts the threads, which clear
  // what a crash left, queue every run not yet finished off and apply the
  // budget. Returns at once.
  void start();
  // Stops the threads and any conversion (its output is cleared next start).
  void stop();

  // From the capture controller: the current run, which nothing touches.
  void run_started(const fs::path& run);
  // The run has ended: its peaks file is written now, its conversion queued.
  void run_ended(const fs::path& run, const Peaks& peaks);

  std::optional<std::string> current_run() const;
  // Asks for the peaks file of a run that has none (an older run).
  void want_peaks(const std::string& name);

  // The budget once, now (also what the hourly pass runs).
  void apply_budget();
  // The floor check once, now.
  void check_floor();
  // Moves when the listing of past runs may have changed: a run finished off
  // (peaks, conversion) or removed here, or changed by hand.
  std::uint64_t changes() const { return changes_.load(); }
  // True when nothing is queued or converting (for tests).
  bool idle() const;

  // The kept listing of the runs, brought up to date at each of the
  // archive's moments (a run started, ended, compressed or removed).
  RunIndex& runs() { return index_; }

 private:
  // What the start finds: leftovers of a crash, runs not finished off.
  void take_over();
  void worker();
  void floor_loop();
  void finish_run(const std::string& name);
  // Converts the run's WAV parts (`seconds` of audio) within the time limit.
  bool convert(const std::string& name, const fs::path& run, double seconds);
  std::uint64_t free_now() const;

  ArchiveOptions o_;
  HoldRequest hold_;
  // Counts every change to the list of runs, also those made by hand that the
  // index sees; before the index, which reports into it from its own thread.
  std::atomic<std::uint64_t> changes_{0};
  RunIndex index_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::map<std::string, int> tries_;      // failed conversions this start; kMaxTries ends them
  std::set<std::string> removal_failed_;  // removals whose failure was logged
  std::optional<std::string> current_;
  std::optional<std::string> converting_;
  bool held_ = false;         // the recorder was asked to hold for the floor
  double process_start_ = 0;  // seconds since the epoch, whole
  bool stopping_ = false;
  bool started_ = false;
  bool taking_over_ = false;  // start's reading of the archive is under way

  std::mutex budget_lock_;  // one budget pass at a time
  std::thread worker_, floor_;
};

// Removes a run folder so that a crash midway leaves no half run behind: it
// is renamed out of the listing first.
bool remove_run(const fs::path& root, const std::string& name, std::string& error);

}  // namespace barkline::archive
