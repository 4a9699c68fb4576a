#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace barkline {

// The 44-byte header of a PCM WAV file with `data_len` bytes of samples.
std::array<std::uint8_t, 44> wav_header(std::uint32_t data_len, std::uint32_t rate,
                                        std::uint16_t channels = 1, std::uint16_t bits = 16);

// The largest data size the 32-bit RIFF size field can describe.
inline constexpr std::uint64_t kMaxWavData = 0xFFFFFFFFull - 36;

// A growing WAV file: appends go through an in-process buffer; the header's
// sizes only ever claim data that has reached the operating system.
class WavFile {
 public:
  WavFile() = default;
  ~WavFile() { close(); }
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Creates or empties `path` and writes a header with data size 0.
  bool open(const std::filesystem::path& path, std::uint32_t rate, std::string& error);
  bool is_open() const { return fd_ >= 0; }

  // Appends bytes of samples. Returns false when they could not be stored
  // (the file then ends at the last whole write).
  bool append(const void* data, std::size_t len, std::string& error);
  // Extends the data by `len` bytes of silence without writing them (a
  // hole in the file). False when the file cannot grow.
  bool skip(std::uint64_t len);
  // Sends the buffer to the operating system, then rewrites the two sizes.
  // Failures are ignored: the next rewrite tries again.
  void update_header();
  // Rewrites the header and closes the file.
  void close();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  bool flush(std::string& error);

  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t data_bytes_ = 0;  // in the file, buffered bytes included
  std::uint64_t on_disk_ = 0;     // data bytes the operating system holds
};

}  // namespace barkline
