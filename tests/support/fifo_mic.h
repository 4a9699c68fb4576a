#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "child.h"

// The test signal: a maximal-length 15-bit LFSR sequence of ±amplitude.
// Every block of it has an RMS of exactly `amplitude`, and any 16
// consecutive samples tell where in the sequence they lie.
inline std::vector<float> lfsr_signal(float amplitude) {
  std::vector<float> s;
  uint16_t state = 0x4ACE;
  for (int i = 0; i < 32767; ++i) {
    uint16_t bit = ((state >> 14) ^ (state >> 13)) & 1;
    state = static_cast<uint16_t>(((state << 1) | bit) & 0x7FFF);
    s.push_back(bit ? amplitude : -amplitude);
  }
  return s;
}

// A real capture device for PortAudio: ALSA's file plugin reading a named
// pipe that the mic_feeder fixture fills at real-time pace.
class FifoMicrophone {
 public:
  FifoMicrophone(const std::filesystem::path& dir, const std::vector<float>& signal) : dir_(dir) {
    fifo_ = dir / "mic.fifo";
    ::mkfifo(fifo_.c_str(), 0600);
    std::ofstream(dir / "signal.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.data()),
               static_cast<std::streamsize>(signal.size() * sizeof(float)));
    std::ofstream(dir / "asound.conf") << "pcm.!default {\n  type file\n  slave.pcm { type null }\n"
                                          "  file \"/dev/null\"\n  infile \""
                                       << fifo_.string() << "\"\n}\n";
    // The feeder must run before the program under test opens the device.
    feeder_ =
        std::make_unique<Child>(std::vector<std::string>{MIC_FEEDER_PATH, fifo_.string(),
                                                         (dir / "signal.raw").string(), "--loop"},
                                std::map<std::string, std::string>{}, dir / "feeder.log");
  }

  std::filesystem::path alsa_config() const { return dir_ / "asound.conf"; }

 private:
  std::filesystem::path dir_, fifo_;
  std::unique_ptr<Child> feeder_;
};
