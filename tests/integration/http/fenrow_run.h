#pragma once

// Runs the real fenrow on loopback with a real microphone: PortAudio on an
// ALSA `file` device that reads a named pipe fed at real-time pace.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace testrun {

namespace fs = std::filesystem;

// A port that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class FenrowRun {
 public:
  // `signal` is mono float32 little-endian at 44100 Hz, looped by the feeder.
  // `config` is written as config.json in the support folder when not empty.
  FenrowRun(const std::vector<float>& signal, const std::string& config = "") {
    char tmpl[] = "/tmp/barkline-fenrow-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data" / "Fenrow");
    if (!config.empty()) std::ofstream(dir_ / "data" / "Fenrow" / "config.json") << config;
    std::ofstream(dir_ / "signal.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.data()),
               static_cast<std::streamsize>(signal.size() * sizeof(float)));
    std::ifstream tin(ASOUND_TEMPLATE);
    std::string conf((std::istreambuf_iterator<char>(tin)), std::istreambuf_iterator<char>());
    conf = std::regex_replace(conf, std::regex("@FIFO@"), (dir_ / "mic.fifo").string());
    std::ofstream(dir_ / "asound.conf") << conf;
    if (::mkfifo((dir_ / "mic.fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");

    int err = 0;
    // The feeder first: opening the device blocks until the pipe has a writer.
    if (!feeder_.start(
            {MIC_FEEDER, (dir_ / "mic.fifo").string(), (dir_ / "signal.raw").string(), "--loop"},
            false, err))
      throw std::runtime_error("mic_feeder did not start");

    // Children inherit these; nothing goes to the real home.
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("GST_REGISTRY", (dir_ / "gst-registry.bin").c_str(), 1);
    ::setenv("FENROW_ARCHIVE", (dir_ / "archive").c_str(), 1);
    ::setenv("FENROW_OPEN_BROWSER", "0", 1);
    ::setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    ::unsetenv("FENROW_CONFIG");

    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      ::setenv("FENROW_PORT", std::to_string(port_).c_str(), 1);
      if (!fenrow_.start({FENROW_BIN}, true, err)) throw std::runtime_error("fenrow did not start");
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline && fenrow_.running() &&
             !can_connect(port_)) {
        fenrow_.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Someone else may have taken the port meanwhile: then fenrow ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      fenrow_.poll();
      if (fenrow_.running() && can_connect(port_)) return;
      fenrow_.signal(SIGKILL);
      fenrow_.wait_for(std::chrono::seconds(5));
    }
    throw std::runtime_error("fenrow did not come up");
  }

  ~FenrowRun() {
    if (fenrow_.running()) {
      fenrow_.signal(SIGTERM);
      if (!fenrow_.wait_for(std::chrono::seconds(10))) fenrow_.signal(SIGKILL);
    }
    fenrow_.wait_for(std::chrono::seconds(5));
    feeder_.signal(SIGKILL);
    feeder_.wait_for(std::chrono::seconds(5));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  pid_t pid() const { return fenrow_.pid(); }
  const fs::path& dir() const { return dir_; }
  std::string output() { return log_ += fenrow_.read_output(); }

  // Resident and peak resident memory of fenrow in KiB.
  long status_kib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(fenrow_.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

 private:
  fs::path dir_;
  barkline::ChildProcess feeder_;
  barkline::ChildProcess fenrow_;
  int port_ = 0;
  std::string log_;
};

}  // namespace testrun
