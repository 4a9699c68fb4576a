#include "audio/audio_engine.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "core/run_layout.h"

namespace barkline::audio {

struct AudioEngine::Stream {
  PaStream* pa = nullptr;

  // PortAudio's callback: hands each block to the engine.
  static int callback(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    if (input) static_cast<AudioEngine*>(user)->on_block(static_cast<const float*>(input), frames);
    return paContinue;
  }
};

namespace {

// Header sizes are brought up to date after this many data bytes (two
// seconds of the recording); with 1024-byte blocks, after every 87th block.
constexpr std::uint64_t kHeaderEvery = kRecordByteRate * 2;
// After a failed write, writing is tried again after this much audio (one
// second): cheap on a disk that stays full, quick once space is back.
constexpr std::uint64_t kRetryEvery = kRecordByteRate;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

void jack_quiet(const char*) {}

// PortAudio probes JACK at every initialisation, and without a JACK server
// libjack prints six lines of its failed connection to standard error each
// time. Its message hooks are set to keep quiet before the probe. libjack is
// looked up where PortAudio loaded it rather than linked: a PortAudio built
// without JACK has nothing to silence. With a JACK server running the probe
// succeeds and the host API is there as before; PortAudio then installs its
// own error hook.
void silence_jack() {
  static const bool done = [] {
    void* jack = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!jack) return true;
    using Hook = void (*)(void (*)(const char*));
    for (const char* setter : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto set = reinterpret_cast<Hook>(::dlsym(jack, setter))) set(jack_quiet);
    }
    ::dlclose(jack);  // only the reference NOLOAD took: PortAudio keeps it loaded
    return true;
  }();
  (void)done;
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

std::vector<Episode> AudioEngine::episodes(std::uint64_t& capture) const {
  std::lock_guard lk(lock_);
  capture = capture_;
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

AudioEngine::LiveRead AudioEngine::live_read(std::size_t from) const {
  LiveRead out;
  std::lock_guard lk(lock_);
  out.capture = capture_;
  out.size = session_.size();
  if (from < session_.size())
    out.values.assign(session_.begin() + static_cast<std::ptrdiff_t>(from), session_.end());
  out.started_at = started_at_;
  out.loud_count = finder_.loud_count();
  return out;
}

std::optional<double> AudioEngine::started_at() const {
  std::lock_guard lk(lock_);
  return started_at_;
}

std::vector<double> AudioEngine::history() const {
  std::lock_guard lk(lock_);
  return session_;
}

void AudioEngine::on_block(const float* samples, std::size_t frames) {
  const double rms = block_rms(samples, frames);
  last_block_ns_.store(steady_ns());
  std::lock_guard lk(lock_);
  if (!started_at_) {
    // The block arrives when its last sample is in: the first sample is one
    // block older.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    started_at_ = now - static_cast<double>(frames) / CAPTURE_RATE;
  }
  level_.store(rms, std::memory_order_relaxed);
  const std::size_t before = session_.size();
  bucket_.add(rms, frames, BUCKET_SAMPLES, session_);
  for (std::size_t n = before + 1; n <= session_.size(); ++n) {
    index_.appended(session_, n);
    whole_.appended(session_, n, index_);
    finder_.add(session_[n - 1]);
  }
  if (!recording_) return;

  std::int16_t pcm[CHUNK_SIZE / RECORD_DECIM + 1];
  std::size_t done = 0;
  while (done < frames) {
    // Blocks are CHUNK_SIZE frames; a larger one is taken in pieces.
    std::size_t take = std::min<std::size_t>(frames - done, CHUNK_SIZE);
    std::size_t n = decimate_to_pcm16(samples + done, take, pcm);
    done += take;
    std::size_t bytes = n * sizeof(std::int16_t);
    if (!need_part_ && wav_.data_bytes() + bytes > max_wav_data_) roll_over_locked();
    if (need_part_) {
      pending_ += bytes;  // time goes on without a file: a hole in the next part
      continue;
    }
    record_locked(pcm, bytes);
  }
}

void AudioEngine::record_locked(const std::int16_t* pcm, std::size_t bytes) {
  if (!wav_.is_open()) return;
  if (hold_ || (write_failed_ && retry_in_ > bytes)) {
    // Not written, but the position moves on with time.
    if (!hold_) retry_in_ -= bytes;
    wav_.skip(bytes);
    return;
  }
  std::string error;
  if (write_failed_) {
    // A retry goes all the way to the operating system to learn whether
    // space is back.
    const std::uint64_t at = wav_.data_bytes();
    if (!wav_.append(pcm, bytes, error) || !wav_.flush(error)) {
      retry_in_ = kRetryEvery;
      return;
    }
    write_failed_ = false;
    char lost[32];
    std::snprintf(lost, sizeof lost, "%.1f",
                  static_cast<double>(part_start_bytes_ + at - gap_from_) /
                      static_cast<double>(kRecordByteRate));
    audio_log(std::string("recording resumed; the ") + lost +
              " s that could not be written play as silence");
    since_hdr_ = 0;
    wav_.update_header();
    return;
  }
  if (!wav_.append(pcm, bytes, error)) return write_failed_locked(error);
  since_hdr_ += bytes;
  if (since_hdr_ >= kHeaderEvery) {
    // The rewrite sends the buffer first; a failure there is a full disk too.
    if (!wav_.flush(error)) return write_failed_locked(error);
    wav_.update_header();
    since_hdr_ = 0;
  }
}

void AudioEngine::write_failed_locked(const std::string& error) {
  audio_log("could not write the recording: " + error);
  write_failed_ = true;
  write_error_ = error;
  retry_in_ = kRetryEvery;
  // Declare everything that did reach the file: it stays playable to its
  // last whole write.
  wav_.update_header();
  gap_from_ = part_start_bytes_ + wav_.stored_bytes();
}

void AudioEngine::no_part_locked(const std::string& error, const char* what) {
  // One line for one failing stretch: a roll-over into a full disk is the
  // same trouble as the write that failed before it.
  if (!write_failed_) {
    audio_log(std::string(what) + ": " + error);
    gap_from_ = part_start_bytes_;
  }
  write_failed_ = false;
  need_part_ = true;
  pending_ = 0;
  // The status shows the cause, not the path.
  auto colon = error.rfind(": ");
  write_error_ = colon == std::string::npos ? error : error.substr(colon + 2);
  part_cv_.notify_all();
}

void AudioEngine::hold_recording(std::string reason) {
  std::lock_guard lk(lock_);
  hold_reason_ = std::move(reason);
  if (hold_) return;
  hold_ = true;
  wav_.update_header();
}

void AudioEngine::resume_recording() {
  std::lock_guard lk(lock_);
  hold_ = false;
}

bool AudioEngine::recording_held() const {
  std::lock_guard lk(lock_);
  return hold_ || write_failed_ || need_part_;
}

std::optional<std::string> AudioEngine::recording_paused() const {
  std::lock_guard lk(lock_);
  if (!recording_) return std::nullopt;
  if (hold_) return hold_reason_;
  if (write_failed_ || need_part_)
    return "Could not write the recording (" + write_error_ + ") \xE2\x80\x94 recording paused";
  return std::nullopt;
}

void AudioEngine::roll_over_locked() {
  // The size fields would overflow: finish this file (its size is its
  // length in time, a held stretch at its end included) and go on in
  // audio-2.wav, audio-3.wav, … of the same run folder.
  part_start_bytes_ += wav_.data_bytes();
  wav_.close();
  const auto next = next_wav_part(run_dir_);
  std::string error;
  if (!wav_.open(next, RECORD_RATE, error)) return no_part_locked(error);
  since_hdr_ = 0;
  wav_path_ = next;
  parts_.push_back({next, static_cast<double>(part_start_bytes_) / kRecordByteRate});
  audio_log("recording -> " + next.string());
}

void AudioEngine::part_worker() {
  std::unique_lock lk(lock_);
  while (recording_) {
    part_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return !recording_; });
    if (!recording_) break;
    if (!need_part_) continue;
    lk.unlock();
    make_parts();
    lk.lock();
  }
}

void AudioEngine::make_parts() {
  for (;;) {
    std::filesystem::path dir;
    std::uint64_t capture = 0;
    {
      std::lock_guard lk(lock_);
      if (!recording_ || !need_part_) return;
      dir = run_dir_;
      capture = capture_;
    }
    // Made without the audio lock: a slow disk never holds up the stream.
    const auto next = next_wav_part(dir);
    WavFile file;
    std::string error;
    const bool made = file.open(next, RECORD_RATE, error);
    std::lock_guard lk(lock_);
    if (!recording_ || !need_part_ || capture_ != capture) {
      if (made) {
        file.close();
        std::error_code ec;
        std::filesystem::remove(next, ec);
      }
      return;
    }
    if (!made) return;  // still failing: the status says so; tried again in a second
    wav_.swap(file);
    need_part_ = false;
    since_hdr_ = 0;
    wav_path_ = next;
    parts_.push_back({next, static_cast<double>(part_start_bytes_) / kRecordByteRate});
    // The audio since the last part ended leads this one as a hole, so every
    // later sample lands at its moment; a gap longer than a part fills whole
    // parts of silence.
    const std::uint64_t lead = std::min(pending_, max_wav_data_);
    wav_.skip(lead);
    pending_ -= lead;
    if (pending_ > 0) {
      part_start_bytes_ += wav_.data_bytes();
      wav_.close();
      need_part_ = true;
      continue;
    }
    char lost[32];
    std::snprintf(lost, sizeof lost, "%.1f",
                  static_cast<double>(part_start_bytes_ + wav_.data_bytes() - gap_from_) /
                      static_cast<double>(kRecordByteRate));
    audio_log("recording resumed in " + next.filename().string() + "; the " + lost +
              " s that could not be written play as silence");
    return;
  }
}

void AudioEngine::stop_part_worker() {
  {
    std::lock_guard lk(lock_);
    recording_ = false;
  }
  part_cv_.notify_all();
  if (part_thread_.joinable()) part_thread_.join();
}

void AudioEngine::open_recording() {
  stop_part_worker();
  std::filesystem::path dir;
  try {
    dir = runs_.run_dir();
  } catch (const std::exception& e) {
    audio_log(std::string("could not record: ") + e.what());
    std::lock_guard lk(lock_);
    wav_path_.reset();
    parts_.clear();
    return;
  }
  const auto path = dir / kFirstWavPart;
  std::string error;
  {
    // No stream runs yet, but readers may be pooling the history.
    std::lock_guard lk(lock_);
    run_dir_ = dir;
    recording_ = true;
    since_hdr_ = 0;
    part_start_bytes_ = 0;
    parts_.clear();
    write_failed_ = false;
    need_part_ = false;
    pending_ = 0;
    if (wav_.open(path, RECORD_RATE, error)) {
      wav_path_ = path;
      parts_.push_back({path, 0.0});
      audio_log("recording -> " + path.string());
    } else {
      // A folder that refuses the file (read-only, full) is tried again
      // every second, like any failed write.
      wav_path_.reset();
      no_part_locked(error, "could not record");
    }
  }
  part_thread_ = std::thread([this] { part_worker(); });
}

void AudioEngine::finish_recording() {
  stop_part_worker();
  std::lock_guard lk(lock_);
  wav_.close();
}

void AudioEngine::start() {
  if (running_) return;
  {
    std::lock_guard lk(lock_);
    ++capture_;
    started_at_.reset();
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
  silence_jack();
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
    err = Pa_OpenStream(&stream_->pa, &in, nullptr, CAPTURE_RATE, CHUNK_SIZE, paNoFlag,
                        Stream::callback, this);
  }
  if (err == paNoError) err = Pa_StartStream(stream_->pa);
  if (err != paNoError) {
    std::string why = std::string("could not open input: ") + Pa_GetErrorText(err);
    audio_log(why);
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
  audio_log("input: " + name + (record_audio_ ? " (recording=on)" : " (recording=off)"));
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

}  // namespace barkline::audio
