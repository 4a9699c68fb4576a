/*
 * Gives access to a run's stored levels and audio files. PastRun finds the folder by name and
 * looks up its audio on first use, and the part list and file choice both work from that one
 * lookup. RunLevels holds the peaks once read and answers from memory.
 */
#include "archive/past_run.h"

#include <algorithm>

#include "archive/encode.h"
#include "audio/waveform.h"

namespace barkline::archive {

std::vector<double> RunLevels::waveform(std::size_t max_points) const {
  return waveform(0, peaks_.history.size(), max_points);
}

std::vector<double> RunLevels::waveform(std::size_t from, std::size_t to,
                                        std::size_t max_points) const {
  const auto& h = peaks_.history;
  // Clamping can leave `to` below `from`. The from < to test must stay first, since the unsigned
  // difference would wrap.
  to = std::min(to, h.size());
  // The index only serves pooling: a stretch that fits is sent value by value.
  const audio::PeakIndex index =
      from < to && to - from > max_points ? audio::PeakIndex(h) : audio::PeakIndex();
  return audio::pool_range(h, index, from, to, max_points);
}

double RunLevels::duration_seconds() const {
  return static_cast<double>(peaks_.history.size()) * BUCKET_SECONDS;
}

std::vector<audio::Episode> RunLevels::episodes() const {
  return audio::find_episodes(peaks_.history);
}

std::optional<PastRun> PastRun::find(const fs::path& root, std::string_view name) {
  auto folder = find_run(root, name);
  if (!folder) return std::nullopt;
  return PastRun(std::string(name), std::move(*folder));
}

const RunAudio& PastRun::audio() const {
  // Looked up once per object: files that change later are not noticed.
  if (!audio_) audio_ = run_audio(folder_);
  return *audio_;
}

std::optional<RunLevels> PastRun::levels() const {
  auto peaks = read_peaks(folder_);
  // Missing peaks give nothing while there are WAV parts, but empty levels when there are none.
  if (!peaks && !audio().wav_parts.empty()) return std::nullopt;
  return RunLevels(peaks ? std::move(*peaks) : Peaks{});
}

std::vector<RecordingPart> PastRun::recording_parts() const {
  std::vector<RecordingPart> parts;
  if (audio().compressed) return parts;
  double start = 0;
  for (const auto& p : audio().wav_parts) {
    parts.push_back({p, start});
    // Parts of 60 s and 45 s start at 0 and 60.
    start += wav_part_seconds(p);
  }
  return parts;
}

std::optional<PastRun::AudioFile> PastRun::audio_file(std::size_t part) const {
  const RunAudio& a = audio();
  // Parts count from 1, and the compressed file takes the place of the first WAV.
  if (a.compressed && part == 1) {
    const bool ogg = a.compressed->extension() == ".ogg";
    return AudioFile{a.compressed->filename(), media_type(ogg ? Format::Opus : Format::Flac)};
  }
  // Rejecting 0 here keeps part - 1 from wrapping.
  if (part < 1 || part > a.wav_parts.size()) return std::nullopt;
  return AudioFile{a.wav_parts[part - 1].filename(), "audio/wav"};
}

}  // namespace barkline::archive
