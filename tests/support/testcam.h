#pragma once

// Helpers for tests that use the test-camera plugin (tests/fixtures/camera).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

// Replaces the plugin's device file in one step, as the plugin expects:
// each line is a plugged-in camera, "<serial> <w>x<h>@<fps> <kind> <name>".
inline void set_test_cameras(const std::filesystem::path& file, const std::string& lines) {
  auto tmp = file;
  tmp += ".new";
  std::ofstream(tmp) << lines;
  std::filesystem::rename(tmp, file);
}

// Width and height from a baseline JPEG's SOF0 header.
inline std::optional<std::pair<int, int>> jpeg_size(const std::string& jpeg) {
  if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
      static_cast<unsigned char>(jpeg[1]) != 0xD8)
    return std::nullopt;
  std::size_t i = 2;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(jpeg[k]); };
  while (i + 9 < jpeg.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    unsigned marker = byte(i + 1);
    std::size_t len = (byte(i + 2) << 8) | byte(i + 3);
    if (marker == 0xC0) {
      int h = (byte(i + 5) << 8) | byte(i + 6);
      int w = (byte(i + 7) << 8) | byte(i + 8);
      return std::pair{w, h};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#ifdef TESTCAM_PLUGIN_DIR
// Points GStreamer at the test-camera plugin and keeps everything it writes
// in `home`. GStreamer reads these variables once per process, so a test
// program calls this from main, before any test. Gives the plugin's device
// file.
inline std::filesystem::path use_test_cameras(const std::filesystem::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("GST_REGISTRY", (home / "registry.bin").c_str(), 1);
  setenv("GST_PLUGIN_PATH", TESTCAM_PLUGIN_DIR, 1);
  setenv("BARKLINE_TESTCAM", (home / "cameras").c_str(), 1);
  return home / "cameras";
}
#endif
