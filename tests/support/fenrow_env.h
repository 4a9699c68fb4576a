#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// The environment of a fenrow under test: everything it writes stays in
// `dir`, it serves on `port`, opens no browser, and has no microphone until a
// test gives it one (ALSA_CONFIG_PATH).
inline std::map<std::string, std::string> fenrow_env(const std::filesystem::path& dir, int port) {
  std::ofstream(dir / "no-sound.conf") << "pcm.!default { type hw card 99 }\n";
  return {{"HOME", dir.string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"FENROW_ARCHIVE", (dir / "archive").string()},
          {"FENROW_PORT", std::to_string(port)},
          {"FENROW_OPEN_BROWSER", "0"},
          {"FENROW_CONFIG", "\x01unset"},
          {"FENROW_FPS", "\x01unset"},
          {"ALSA_CONFIG_PATH", (dir / "no-sound.conf").string()}};
}
