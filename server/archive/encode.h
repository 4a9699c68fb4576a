#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace barkline::archive {

namespace fs = std::filesystem;

// The compressed forms a recording can take.
enum class Format { Opus, Flac };

// "audio.ogg" or "audio.flac".
const char* compressed_name(Format f);
// "audio/ogg" or "audio/flac".
const char* media_type(Format f);

// Opus bit rate of the compressed recordings: speech-rate Opus keeps barks
// clear at a tenth of the WAV's size.
inline constexpr int kOpusBitrate = 24000;

struct EncodeResult {
  bool ok = false;
  std::string error;
  double seconds_in = 0;   // audio in the WAV parts
  double seconds_out = 0;  // audio decoded back from the written file
};

// Encodes the WAV parts (at least one sample among them), whole files as they lie on disk, one
// after the other into `out` through GStreamer; syncs it; then decodes it again and checks that it
// holds as much audio as went in.
EncodeResult encode_parts(const std::vector<fs::path>& parts, const fs::path& out, Format format,
                          int opus_bitrate = kOpusBitrate);

// Seconds of audio that `file` decodes to; nothing (with `error`) when it
// does not decode to its end within `limit`.
std::optional<double> decoded_seconds(
    const fs::path& file, std::string& error,
    std::chrono::milliseconds limit = std::chrono::milliseconds(600000));

}  // namespace barkline::archive
