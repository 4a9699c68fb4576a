#pragma once

// What a run folder in the archive holds and what its files are called: the
// one place that makes and reads these names, for audio, camera and archive
// alike.
//
//   <archive root>/2025-03-07_18-05-09[-N]/   a run, named after its local start time
//     audio.wav, audio-2.wav, …               the recording, in parts, 16-bit mono
//     audio.ogg | audio.flac                  the recording once compressed
//     peaks.bin                               the session's peak history
//     photos/18-06-09[-N].jpg                 one photo a minute, named after the time of day

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace barkline {

namespace fs = std::filesystem;

// The recording's format: RECORD_RATE samples a second of 16-bit mono after
// a 44-byte header; one history value for every BUCKET_SECONDS of it.
inline constexpr int kRecordSampleBytes = 2;
inline constexpr int kWavHeaderBytes = 44;
inline constexpr int kRecordByteRate = RECORD_RATE * kRecordSampleBytes;
inline constexpr int kBucketRecordSamples = static_cast<int>(RECORD_RATE * BUCKET_SECONDS);
static_assert(kBucketRecordSamples == 4410);

// The run folder's name for a start at `t`, local time: "2025-03-07_18-05-09".
std::string run_name(std::time_t t);
// A name run_name makes, optionally followed by "-2", "-3", …
bool is_run_name(std::string_view name);
// The local time a run name stands for, in seconds since the epoch.
std::optional<double> run_start_time(std::string_view name);

// The recording's parts: audio.wav is part 1, audio-N.wav part N.
inline constexpr const char* kFirstWavPart = "audio.wav";
// The next free part name in `run` (audio.wav, else audio-2.wav, …).
fs::path next_wav_part(const fs::path& run);
// The part number of a file name; nothing for any other name.
std::optional<int> wav_part_number(std::string_view name);
// One part of a run's recording and where it begins, in seconds of the
// session's audio (past the size limit the recording goes on in the next part).
struct RecordingPart {
  fs::path path;
  double start = 0.0;
};

// The recording once compressed.
inline constexpr const char* kOpusAudio = "audio.ogg";
inline constexpr const char* kFlacAudio = "audio.flac";

// The file that holds a finished run's session peak history, so that its
// waveform never needs the recording itself.
inline constexpr const char* kPeaksFile = "peaks.bin";

// The photos folder of a run, and the photos in it.
inline constexpr const char* kPhotosFolder = "photos";
// A free name in `photos` for a photo taken at `t`: the local time of day,
// "18-06-09.jpg"; "-2", "-3", … for the same second of another day.
fs::path next_photo(const fs::path& photos, std::time_t t);
// A name a photo may have: letters, digits, '-' and '_' before ".jpg".
bool is_photo_name(std::string_view name);

// The current run folder in the archive root, named after local time.
class RunFolders {
 public:
  explicit RunFolders(fs::path archive_root) : root_(std::move(archive_root)) {}

  // The current run folder; makes one when there is none. Throws
  // fs::filesystem_error when it cannot be created (the name stays current).
  fs::path run_dir();
  // Forgets the current folder and makes a fresh one.
  fs::path new_run();

 private:
  fs::path make_locked();

  fs::path root_;
  std::mutex lock_;
  fs::path current_;
  bool has_current_ = false;
};

}  // namespace barkline
