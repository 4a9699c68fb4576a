#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_layout.h"

namespace barkline::archive {

namespace fs = std::filesystem;

// One run folder of the archive.
struct RunInfo {
  std::string name;
  double started_at = 0;
  double duration = 0;  // seconds of audio (or of the peaks history)
  std::size_t photos = 0;
  std::uint64_t bytes = 0;  // every regular file in the folder
  bool audio = false;
};

// The audio files of a run: one compressed file, or the WAV parts
// (audio.wav, audio-2.wav, …) in recording order.
struct RunAudio {
  std::optional<fs::path> compressed;  // audio.ogg or audio.flac, complete
  std::vector<fs::path> wav_parts;
  // Served in preference to WAV parts: the conversion removes them only
  // after the compressed file is complete.
  bool has_audio() const { return compressed || !wav_parts.empty(); }
};

RunAudio run_audio(const fs::path& run);

// Seconds of audio a WAV part holds, judged by its size (a header left
// behind by a crash may claim less than the file holds).
double wav_part_seconds(const fs::path& wav);

// The run folders under `root`, newest first. A symbolic link is not a run,
// nor is anything whose name the service would not have made; below a run,
// no link is followed either (a linked photos folder holds no photos).
std::vector<RunInfo> list_runs(const fs::path& root);

// Makes every run folder under `root` and all in it its owner's alone
// (folders 0700, files 0600), as runs of older versions were not. The root
// itself keeps its mode.
void make_runs_private(const fs::path& root);

// Sorts runs newest first; a counter suffix sorts after its plain name.
void newest_first(std::vector<RunInfo>& runs);

// The folder of the run called `name`, found in the archive's own listing;
// nothing for any other name, link or file.
std::optional<fs::path> find_run(const fs::path& root, std::string_view name);

// The listing entry of one run folder.
RunInfo describe_run(const fs::path& folder);

// A photo of a run: its file name and when it was written.
struct Photo {
  std::string file;
  double at = 0;
};
std::vector<Photo> list_photos(const fs::path& run);
// A photo file of the run, found in its own listing: its path relative to
// the run, for open_in_run.
std::optional<fs::path> find_photo(const fs::path& run, std::string_view file);

// Opens a regular file below a run folder for reading (a descriptor the
// caller closes), following no symbolic link on the way, so that no path
// under a run leads outside it; -1 when it is missing, a link or not a file.
int open_in_run(const fs::path& run, const fs::path& relative);

}  // namespace barkline::archive
