#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/run_layout.h"

namespace barkline::archive {

namespace fs = std::filesystem;

// What a run's waveform is drawn from, and the readings as they stood at its end.
struct Peaks {
  std::vector<double> history;  // one value per bucket, oldest first
  double level = 0;             // RMS of the last block
  double camera_fps = 1;
};

// Writes `run`/peaks.bin through a synced temporary, so a crash leaves
// either no file or a whole one.
bool write_peaks(const fs::path& run, const Peaks& peaks, std::string& error);
// Nothing when the file is missing or not one of ours.
std::optional<Peaks> read_peaks(const fs::path& run);
// The number of history values in the file, from its header alone.
std::optional<std::size_t> peaks_count(const fs::path& run);

// The history computed from the recording, for runs that ended without
// writing one: block RMS over 512 recorded samples (the 1024 captured frames
// they came from), pooled into buckets of kBucketRecordSamples.
Peaks peaks_from_wav(const std::vector<fs::path>& parts, double camera_fps);

}  // namespace barkline::archive
