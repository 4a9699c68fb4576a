/*
 * Decodes the fixed 44-byte WAV header and the 16-bit samples behind it from a file read whole,
 * keeping the declared sizes apart from the size on disk so that a test can compare them.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// What a WAV file on disk says about itself, read independently of the writer.
struct WavOnDisk {
  uint64_t file_size = 0;
  uint32_t riff_size = 0;
  uint32_t data_size = 0;
  uint32_t rate = 0;
  uint16_t channels = 0, bits = 0, format = 0;
  std::vector<int16_t> samples;  // the declared data only
};

inline WavOnDisk read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  // The data chunk must start at offset 36, so a file with an extra chunk before it is refused.
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(&b[8], "WAVEfmt ", 8) ||
      std::memcmp(&b[36], "data", 4))
    throw std::runtime_error("not a WAV file: " + path.string());
  auto u32 = [&](size_t o) {
    return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 |
           uint32_t(b[o + 3]) << 24;
  };
  auto u16 = [&](size_t o) { return uint16_t(b[o] | b[o + 1] << 8); };
  WavOnDisk w;
  w.file_size = b.size();
  w.riff_size = u32(4);
  w.format = u16(20);
  w.channels = u16(22);
  w.rate = u32(24);
  w.bits = u16(34);
  w.data_size = u32(40);
  // The smaller of declared and present bytes counts, so a cut-off file gives fewer samples
  // instead of a read past the end.
  size_t n = std::min<uint64_t>(w.data_size, b.size() - 44) / 2;
  w.samples.resize(n);
  for (size_t i = 0; i < n; ++i) w.samples[i] = int16_t(u16(44 + 2 * i));
  return w;
}
