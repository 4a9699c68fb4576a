#include "audio/audio_engine.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <chrono>
#include <cstdarg>

#include "core/log.h"
#include "core/paths.h"

namespace barkline {

struct AudioEngine::Stream {
  PaStream* pa = nullptr;
};

namespace {

// Header sizes are brought up to date after this many data bytes (two
// seconds of the recording); with 1024-byte blocks, after every 87th block.
constexpr std::uint64_t kHeaderEvery = RECORD_RATE * 2 * 2;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

int pa_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* user) {
  if (input) static_cast<AudioEngine*>(user)->on_block(static_cast<const float*>(input), frames);
  return paContinue;
}

}  // namespace

AudioEngine::AudioEngine(RunFolders& runs, bool record_audio, std::uint64_t max_wav_data)
    : runs_(runs), record_audio_(record_audio), max_wav_data_(max_wav_data) {}

AudioEngine::~AudioEngine() {
  stop();
  if (pa_ready_) Pa_Terminate();
}

std::string AudioEngine::device_name() const {
  std::lock_guard lk(lock_);
  return device_name_;
}

std::optional<std::filesystem::path> AudioEngine::wav_path() const {
  std::lock_guard lk(lock_);
  return wav_path_;
}

double AudioEngine::duration_seconds() const {
  std::lock_guard lk(lock_);
  return static_cast<double>(session_.size()) * BUCKET_SECONDS;
}

std::vector<double> AudioEngine::waveform(std::size_t max_points) const {
  std::lock_guard lk(lock_);
  if (max_points == MAX_POINTS) return whole_.values();
  return pool_range(session_, index_, 0, session_.size(), max_points);
}

std::vector<double> AudioEngine::waveform(std::size_t from, std::size_t to,
                                          std::size_t max_points) const {
  std::lock_guard lk(lock_);
  return pool_range(session_, index_, from, std::min(to, session_.size()), max_points);
}

std::size_t AudioEngine::history_size() const {
  std::lock_guard lk(lock_);
  return session_.size();
}

std::vector<Episode> AudioEngine::episodes() const {
  std::lock_guard lk(lock_);
  return finder_.episodes();
}

std::vector<RecordingPart> AudioEngine::recording_parts() const {
  std::lock_guard lk(lock_);
  return parts_;
}

bool AudioEngine::is_being_written(const std::filesystem::path& path) const {
  std::lock_guard lk(lock_);
  return wav_.is_open() && wav_path_ && *wav_path_ == path;
}

double AudioEngine::seconds_without_sound() const {
  if (!running_) return 0.0;
  return static_cast<double>(steady_ns() - last_block_ns_.load()) / 1e9;
}

std::string AudioEngine::start_error() const {
  std::lock_guard lk(lock_);
  return start_error_;
}

void AudioEngine::on_block(const float* samples, std::size_t frames) {
  const double rms = block_rms(samples, frames);
  last_block_ns_.store(steady_ns());
  std::lock_guard lk(lock_);
  level_.store(rms, std::memory_order_relaxed);
  const std::size_t before = session_.size();
  bucket_.add(rms, frames, BUCKET_SAMPLES, session_);
  for (std::size_t n = before + 1; n <= session_.size(); ++n) {
    index_.appended(session_, n);
    whole_.appended(session_, n, index_);
    finder_.add(session_[n - 1]);
  }
  if (!wav_.is_open()) return;

  std::int16_t pcm[CHUNK_SIZE / RECORD_DECIM + 1];
  std::size_t done = 0;
  while (done < frames) {
    // Blocks are CHUNK_SIZE frames; a larger one is taken in pieces.
    std::size_t take = std::min<std::size_t>(frames - done, CHUNK_SIZE);
    std::size_t n = decimate_to_pcm16(samples + done, take, pcm);
    done += take;
    std::size_t bytes = n * sizeof(std::int16_t);
    if (wav_.data_bytes() + bytes > max_wav_data_) roll_over_locked();
    std::string error;
    if (!wav_.append(pcm, bytes, error)) {
      if (!append_failed_) log_line("[audio] could not write the recording: " + error);
      append_failed_ = true;
      continue;
    }
    since_hdr_ += bytes;
    if (since_hdr_ >= kHeaderEvery) {
      wav_.update_header();
      since_hdr_ = 0;
    }
  }
}

void AudioEngine::roll_over_locked() {
  // The size fields would overflow: finish this file with exact sizes and go
  // on in audio-2.wav, audio-3.wav, … of the same run folder.
  part_start_bytes_ += wav_.data_bytes();
  wav_.close();
  std::filesystem::path next;
  try {
    next = first_free_name(runs_.run_dir(), "audio", ".wav");
  } catch (const std::exception& e) {
    log_line(std::string("[audio] could not record: ") + e.what());
    return;
  }
  std::string error;
  if (!wav_.open(next, RECORD_RATE, error)) {
    log_line("[audio] could not record: " + error);
    return;
  }
  since_hdr_ = 0;
  wav_path_ = next;
  parts_.push_back({next, static_cast<double>(part_start_bytes_) / (RECORD_RATE * 2)});
  log_line("[audio] recording -> " + next.string());
}

void AudioEngine::open_recording() {
  std::filesystem::path path;
  try {
    path = runs_.run_dir() / "audio.wav";
  } catch (const std::exception& e) {
    log_line(std::string("[audio] could not record: ") + e.what());
    std::lock_guard lk(lock_);
    wav_path_.reset();
    parts_.clear();
    return;
  }
  std::string error;
  // No stream runs yet, but readers may be pooling the history.
  std::lock_guard lk(lock_);
  since_hdr_ = 0;
  append_failed_ = false;
  part_start_bytes_ = 0;
  parts_.clear();
  bool opened = wav_.open(path, RECORD_RATE, error);
  wav_path_ = opened ? std::optional(path) : std::nullopt;
  if (opened) parts_.push_back({path, 0.0});
  if (!opened) {
    log_line("[audio] could not record: " + error);
    return;
  }
  log_line("[audio] recording -> " + path.string());
}

void AudioEngine::finish_recording() {
  std::lock_guard lk(lock_);
  wav_.close();
}

void AudioEngine::start() {
  if (running_) return;
  {
    std::lock_guard lk(lock_);
    session_.clear();
    index_.clear();
    whole_.clear();
    finder_.clear();
    bucket_ = {};
    level_.store(0.0, std::memory_order_relaxed);
  }

  // PortAudio lists the devices when it initialises: starting it afresh at
  // each capture picks up a microphone plugged in since the last one.
  if (pa_ready_) Pa_Terminate();
  snd_lib_error_set_handler(alsa_quiet);
  pa_ready_ = Pa_Initialize() == paNoError;
  std::string name = "default";
  PaDeviceIndex device = pa_ready_ ? Pa_GetDefaultInputDevice() : paNoDevice;
  if (device != paNoDevice) {
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(device); info && info->name) {
      name = info->name;
    }
  }
  {
    std::lock_guard lk(lock_);
    device_name_ = name;
  }

  if (record_audio_) open_recording();

  PaError err = pa_ready_ ? paNoError : paNotInitialized;
  stream_ = std::make_unique<Stream>();
  if (err == paNoError && device == paNoDevice) err = paInvalidDevice;
  if (err == paNoError) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = 1;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    err = Pa_OpenStream(&stream_->pa, &in, nullptr, CAPTURE_RATE, CHUNK_SIZE, paNoFlag, pa_callback,
                        this);
  }
  if (err == paNoError) err = Pa_StartStream(stream_->pa);
  if (err != paNoError) {
    std::string why = std::string("could not open input: ") + Pa_GetErrorText(err);
    log_line("[audio] " + why);
    if (!stream_->pa) stream_.reset();
    std::lock_guard lk(lock_);
    start_error_ = why;
    return;
  }
  {
    std::lock_guard lk(lock_);
    start_error_.clear();
  }
  last_block_ns_.store(steady_ns());
  running_ = true;
  log_line("[audio] input: " + name + (record_audio_ ? " (recording=on)" : " (recording=off)"));
}

void AudioEngine::stop() {
  running_ = false;
  if (stream_) {
    if (stream_->pa) {
      Pa_StopStream(stream_->pa);
      Pa_CloseStream(stream_->pa);
    }
    stream_.reset();
  }
  finish_recording();
}

}  // namespace barkline
