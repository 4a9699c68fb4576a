#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace barkline {

// Fixed settings.
inline constexpr int CAPTURE_RATE = 44100;
inline constexpr int CHUNK_SIZE = 1024;
inline constexpr int RECORD_DECIM = 2;
inline constexpr int RECORD_RATE = CAPTURE_RATE / RECORD_DECIM;
inline constexpr double BUCKET_SECONDS = 0.2;
inline constexpr int BUCKET_SAMPLES = static_cast<int>(CAPTURE_RATE * BUCKET_SECONDS);
inline constexpr int MAX_POINTS = 1600;
inline constexpr double CAMERA_QUALITY = 0.5;
inline constexpr int SNAPSHOT_SECONDS = 60;
inline constexpr int DEFAULT_PORT = 8765;

static_assert(RECORD_RATE == 22050);
static_assert(BUCKET_SAMPLES == 8820);

// Parses FENROW_PORT: a whole decimal number in 1..65535. Unset gives 8765.
// On a bad value returns nothing and fills `error` with one line naming it.
std::optional<int> parse_port(const char* value, std::string& error);

// The pictures a second that FENROW_FPS may ask for.
inline constexpr double kMinFps = 0.01;
inline constexpr double kMaxFps = 60.0;

// Parses FENROW_FPS: a decimal number from kMinFps to kMaxFps. Unset gives 1.
std::optional<double> parse_fps(const char* value, std::string& error);

// FENROW_ARCHIVE, used unchanged (an empty value is the working folder),
// else Documents/Barkline in the home folder.
std::filesystem::path archive_root_from_env();

// The settings read from the environment at start-up. Immutable afterwards.
struct Settings {
  double CAMERA_HZ = 1.0;
  int LOCAL_PORT = DEFAULT_PORT;
  std::filesystem::path ARCHIVE_ROOT;
  std::filesystem::path SUPPORT;  // support folder, created at start-up
  std::filesystem::path OUTPUT;   // live folder, created at start-up
  std::filesystem::path STATIC;   // supplied web assets; may not exist
};

// Reads FENROW_FPS, FENROW_PORT and FENROW_ARCHIVE. Nothing on a bad value,
// with `error` set to the line to show.
std::optional<Settings> settings_from_env(std::string& error);

}  // namespace barkline
