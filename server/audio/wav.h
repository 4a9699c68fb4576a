#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace barkline::audio {

// The 44-byte header of a PCM WAV file with `data_len` bytes of samples.
std::array<std::uint8_t, 44> wav_header(std::uint32_t data_len, std::uint32_t rate,
                                        std::uint16_t channels = 1, std::uint16_t bits = 16);

// The largest data size the 32-bit RIFF size field can describe.
inline constexpr std::uint64_t kMaxWavData = 0xFFFFFFFFull - 36;

// A growing WAV file: appends go through an in-process buffer; the header's
// sizes only ever claim data that has reached the operating system.
//
// Audio that could not be stored (a full disk) or was not meant to be
// (`skip`) still moves the write position on: the next bytes that do reach
// the file land where they belong in time, and the gap reads as zero
// samples, that is silence, without taking disk space (a hole).
class WavFile {
 public:
  WavFile() = default;
  ~WavFile() { close(); }
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Creates or empties `path` and writes a header with data size 0.
  bool open(const std::filesystem::path& path, std::uint32_t rate, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  // Exchanges the files (one made without the audio lock goes in under it).
  void swap(WavFile& other) noexcept;

  // Appends bytes of samples. Returns false when they could not be stored
  // (the file then ends at the last whole write, and the lost bytes count
  // as a gap).
  bool append(const void* data, std::size_t len, std::string& error);
  // Moves the position on by `len` bytes without storing anything.
  void skip(std::size_t len);
  // Sends the buffer to the operating system now; false when it failed.
  bool flush(std::string& error);
  // Sends the buffer to the operating system, then rewrites the two sizes.
  // Failures are ignored: the next rewrite tries again.
  void update_header();
  // Closes the file with every position it has moved past: a stretch at
  // the end that was never stored becomes a hole (silence), and the header
  // declares it, so the file's size is the part's length in time.
  void close();

  // Bytes of samples from the start of the data to the write position,
  // gaps included: the recording's length in time.
  std::uint64_t data_bytes() const { return data_bytes_; }
  // Bytes of samples the operating system holds, gaps before them included.
  std::uint64_t stored_bytes() const { return on_disk_; }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_at_ = 0;   // data offset of the buffer's first byte
  std::uint64_t data_bytes_ = 0;  // the write position, buffered bytes included
  std::uint64_t on_disk_ = 0;     // data bytes the operating system holds (a gap filled)
  std::uint32_t rate_ = 0;
};

}  // namespace barkline::audio
