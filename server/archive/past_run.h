#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/peaks.h"
#include "archive/runs.h"
#include "audio/episodes.h"
#include "core/run_layout.h"

namespace barkline::archive {

namespace fs = std::filesystem;

// The levels of a finished run, read from its peaks file and answered the
// way the audio engine answers them for the session under way.
class RunLevels {
 public:
  explicit RunLevels(Peaks peaks) : peaks_(std::move(peaks)) {}

  std::size_t history_size() const { return peaks_.history.size(); }
  // The whole history pooled to at most `max_points` values.
  std::vector<double> waveform(std::size_t max_points = MAX_POINTS) const;
  // The waveform of history values [from, to) (clamped to the history).
  std::vector<double> waveform(std::size_t from, std::size_t to, std::size_t max_points) const;
  // The level of the run's last block.
  double level() const { return peaks_.level; }
  double duration_seconds() const;
  double camera_fps() const { return peaks_.camera_fps; }
  // The run's loud episodes, found by the same rule as the live session's.
  std::vector<audio::Episode> episodes() const;

 private:
  Peaks peaks_;
};

// A past run of the archive: what the routes of past runs answer (levels,
// episodes, recording parts, photos), read from its folder at each request,
// never through a symbolic link.
class PastRun {
 public:
  // The run called `name` under `root`, found in the archive's own listing;
  // nothing for any other name, a link or a file.
  static std::optional<PastRun> find(const fs::path& root, std::string_view name);

  const std::string& name() const { return name_; }
  const fs::path& folder() const { return folder_; }

  // The run's levels. Nothing while the run has a recording but no peaks
  // file yet (a run of an older version, whose peaks the archive computes
  // once asked to: ArchiveManager::want_peaks); an empty history when it has
  // neither.
  std::optional<RunLevels> levels() const;

  bool has_audio() const { return audio().has_audio(); }
  // The WAV parts of an unconverted run and where each begins; a compressed
  // recording is one file and lists none.
  std::vector<RecordingPart> recording_parts() const;
  // The file of recording part `part` (1 is the first, or the compressed
  // recording), relative to the folder, and its media type.
  struct AudioFile {
    fs::path relative;
    std::string media_type;
  };
  std::optional<AudioFile> audio_file(std::size_t part) const;

  std::vector<Photo> photos() const { return list_photos(folder_); }
  // A photo's path relative to the folder, found in the run's own listing.
  std::optional<fs::path> photo(std::string_view file) const { return find_photo(folder_, file); }

  // Opens a file of the run by its relative path, as open_in_run does: a
  // descriptor the caller closes, or -1 when it is gone or a link.
  int open(const fs::path& relative) const { return open_in_run(folder_, relative); }

 private:
  PastRun(std::string name, fs::path folder) : name_(std::move(name)), folder_(std::move(folder)) {}
  const RunAudio& audio() const;

  std::string name_;
  fs::path folder_;
  mutable std::optional<RunAudio> audio_;  // read once, at first use
};

}  // namespace barkline::archive
