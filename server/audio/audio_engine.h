#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/episodes.h"
#include "audio/meter.h"
#include "audio/wav.h"
#include "audio/waveform.h"
#include "core/run_layout.h"
#include "core/settings.h"

namespace barkline::audio {

// The microphone: meters every block of a PortAudio input stream into the
// level and the session peak history, and records the session into
// audio.wav of the current run folder.
class AudioEngine {
 public:
  // `max_wav_data` is where a recording moves on to a new file; the default
  // is the most the WAV size fields can describe.
  AudioEngine(RunFolders& runs, bool record_audio, std::uint64_t max_wav_data = kMaxWavData);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  void start();
  void stop();

  double level() const { return level_.load(std::memory_order_relaxed); }
  std::string device_name() const;
  std::optional<std::filesystem::path> wav_path() const;
  double duration_seconds() const;
  std::vector<double> waveform(std::size_t max_points = MAX_POINTS) const;
  // The waveform of history values [from, to) (clamped to the history).
  std::vector<double> waveform(std::size_t from, std::size_t to, std::size_t max_points) const;
  // The history's length in values, read with the waveform above.
  std::size_t history_size() const;
  // Loud episodes of this capture so far, in time order.
  std::vector<Episode> episodes() const;
  // The same, with the number of the capture they belong to (it changes at
  // every start), read together.
  std::vector<Episode> episodes(std::uint64_t& capture) const;
  // What the live feed needs, read together under the audio lock: the
  // capture's number, the history's length, the values from `from` on (none
  // when `from` is past the end), the duration, and when the capture's first
  // sample was taken (seconds since the epoch; nothing before the first block).
  struct LiveRead {
    std::uint64_t capture = 0;
    std::size_t size = 0;
    std::vector<double> values;
    std::optional<double> started_at;
    // Values judged loud so far in this capture (see EpisodeFinder).
    std::uint64_t loud_count = 0;
  };
  LiveRead live_read(std::size_t from) const;
  // When the first sample of this (or the last) capture was taken.
  std::optional<double> started_at() const;
  // The files of this capture's recording, oldest first.
  std::vector<RecordingPart> recording_parts() const;
  // True while `path` is the file being recorded into.
  bool is_being_written(const std::filesystem::path& path) const;
  bool running() const { return running_.load(); }
  // Seconds since the stream last delivered a block (or since it started);
  // 0 while not running.
  double seconds_without_sound() const;
  // Why the last start could not open the microphone; empty after a good start.
  std::string start_error() const;
  // A copy of the session peak history (for the run's peaks file).
  std::vector<double> history() const;

  // Holds writing the recording (for example while free space runs low),
  // `reason` being what the status then says; metering goes on. The
  // recording keeps time meanwhile: once writing resumes, what was not
  // written plays as silence and every later moment stays where the
  // waveform shows it. A write that fails (a full disk) holds writing the
  // same way until a retry, once a second, succeeds; so does a next part
  // that cannot be created, retried from the recorder's own thread.
  void hold_recording(std::string reason = "Recording paused");
  void resume_recording();
  // True while writing is held or failing.
  bool recording_held() const;
  // While a recording is under way and nothing reaches its file (held, or
  // writes failing): why, for the status. Nothing otherwise.
  std::optional<std::string> recording_paused() const;

 private:
  // Tests and benchmarks drive the engine without a sound card through it.
  friend struct AudioEngineTesting;

  // One block from the stream (the first channel).
  void on_block(const float* samples, std::size_t frames);
  // Open audio.wav of the current run (at `start`) and finish it (at `stop`).
  void open_recording();
  void finish_recording();

  void roll_over_locked();
  void record_locked(const std::int16_t* pcm, std::size_t bytes);
  void write_failed_locked(const std::string& error);
  void no_part_locked(const std::string& error, const char* what = "could not write the recording");
  void part_worker();
  void make_parts();
  void stop_part_worker();

  RunFolders& runs_;
  const bool record_audio_;
  const std::uint64_t max_wav_data_;

  mutable std::mutex lock_;  // the audio lock
  std::vector<double> session_;
  PeakIndex index_;
  WholePool whole_{MAX_POINTS};
  EpisodeFinder finder_;
  PeakBuckets bucket_;
  std::atomic<double> level_{0.0};
  WavFile wav_;
  std::uint64_t since_hdr_ = 0;
  bool recording_ = false;  // between open_recording and finish_recording
  bool hold_ = false;       // writing held on request
  std::string hold_reason_;
  bool write_failed_ = false;   // the last write failed; retrying
  std::string write_error_;     // why, while writes fail or no part is open
  std::uint64_t retry_in_ = 0;  // bytes of audio until the next retry
  std::uint64_t gap_from_ = 0;  // where the failed stretch began, in bytes of the session
  // No file is open: the next part could not be created. Audio goes on
  // counting in `pending_` (bytes since the last part ended) and becomes a
  // hole at the start of the part that the worker creates once it can.
  bool need_part_ = false;
  std::uint64_t pending_ = 0;
  std::uint64_t capture_ = 0;         // the capture the history belongs to
  std::optional<double> started_at_;  // wall clock of the capture's first sample
  std::filesystem::path run_dir_;
  std::condition_variable part_cv_;  // wakes the worker (with the audio lock)
  std::thread part_thread_;

  // Texts read from other threads: copied under the audio lock, which is
  // only ever held briefly.
  std::string device_name_ = "\xE2\x80\x94";
  std::optional<std::filesystem::path> wav_path_;
  std::vector<RecordingPart> parts_;
  std::uint64_t part_start_bytes_ = 0;  // data bytes (file sizes) of the parts before the open one
  std::string start_error_;
  std::atomic<std::int64_t> last_block_ns_{0};  // steady clock

  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::atomic<bool> running_{false};
  bool pa_ready_ = false;
};

}  // namespace barkline::audio
