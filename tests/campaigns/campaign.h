#pragma once

// Shared pieces of the stress campaigns: a fenrow with the FIFO microphone
// and the test cameras, an HTTP client with time-outs, the checks a WAV file
// left on disk must pass, and readings of a process's memory and descriptors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "testcam.h"
#include "wav_reader.h"

namespace campaigns_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exit status for "this machine cannot run the campaign" (ctest: skipped).
constexpr int kSkip = 77;

// Integer options of the form --name N.
inline long option(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return std::strtol(argv[i + 1], nullptr, 10);
  return fallback;
}

// Failures collected over a campaign; the exit status is 1 when any.
struct Verdict {
  std::vector<std::string> failures;
  void fail(const std::string& what) {
    std::printf("FAIL: %s\n", what.c_str());
    std::fflush(stdout);
    failures.push_back(what);
  }
  void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
  }
  int finish(const char* name) const {
    std::printf("%s: %s (%zu failures)\n", name, failures.empty() ? "PASS" : "FAIL",
                failures.size());
    return failures.empty() ? 0 : 1;
  }
};

// One answer, read with Content-Length framing.
struct Answer {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    std::string lh = lower(head), key = "\r\n" + lower(name) + ": ";
    auto p = lh.find(key);
    if (p == std::string::npos) return {};
    auto start = p + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

// A keep-alive HTTP/1.1 client on 127.0.0.1 whose every wait is bounded:
// a server that stops answering shows as an error, never as a hang.
class Http {
 public:
  explicit Http(int port, std::chrono::seconds limit = 30s) : port_(port), limit_(limit) {}
  ~Http() { drop(); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Nothing when the exchange failed (`error` says why).
  std::optional<Answer> request(const std::string& method, const std::string& target,
                                const std::string& body = "", const std::string& extra = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    // A kept-alive connection may have been closed by the server meanwhile:
    // one fresh try then.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = fd_ >= 0;
      if (fd_ < 0 && !connect_now()) return std::nullopt;
      if (send_all(req)) {
        auto a = read_answer();
        if (a) return a;
      }
      drop();
      if (!reused) break;
    }
    return std::nullopt;
  }
  std::optional<Answer> get(const std::string& target, const std::string& extra = "") {
    return request("GET", target, "", extra);
  }
  std::optional<Answer> post(const std::string& target, const std::string& json) {
    return request("POST", target, json);
  }
  std::string error;

 private:
  bool connect_now() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(limit_.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = std::string("connect: ") + std::strerror(errno);
      drop();
      return false;
    }
    buf_.clear();
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        error = std::string("send: ") + std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      error = n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<Answer> read_answer() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return std::nullopt;
    Answer a;
    auto end = buf_.find("\r\n\r\n");
    a.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (a.head.size() < 12) {
      error = "short status line";
      return std::nullopt;
    }
    a.status = std::atoi(a.head.substr(9, 3).c_str());
    std::string len = a.header("Content-Length");
    std::size_t n = len.empty() ? 0 : std::stoull(len);
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    a.body = buf_.substr(0, n);
    buf_.erase(0, n);
    if (Answer::lower(a.header("Connection")) == "close") drop();
    return a;
  }

  int port_;
  std::chrono::seconds limit_;
  int fd_ = -1;
  std::string buf_;
};

// What a WAV file left on disk must be: a whole header whose sizes agree,
// whole samples, and declared data that the file holds and that lags its
// end by at most one header refresh (87 blocks of 1024 bytes).
inline constexpr std::uint64_t kMostLag = 87 * 1024;
inline std::string wav_problem(const fs::path& path, std::uint64_t* lag = nullptr) {
  WavOnDisk w;
  try {
    w = read_wav(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  std::ostringstream why;
  const std::uint64_t held = w.file_size - 44;
  if (w.format != 1 || w.channels != 1 || w.bits != 16 || w.rate != 22050) why << "format; ";
  if (w.riff_size != 36u + w.data_size) why << "RIFF size " << w.riff_size << "; ";
  if (w.data_size % 2) why << "odd data size; ";
  if (w.data_size > held) why << "declares " << w.data_size << " of " << held << " bytes; ";
  if (w.data_size <= held && held - w.data_size > kMostLag)
    why << "declared data lags by " << held - w.data_size << " bytes; ";
  if (lag && w.data_size <= held) *lag = held - w.data_size;
  std::string s = why.str();
  return s.empty() ? s : path.string() + ": " + s;
}

// Every audio*.wav under the archive.
inline std::vector<fs::path> recordings(const fs::path& archive) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(archive, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(archive, ec)) {
    auto name = e.path().filename().string();
    if (name.rfind("audio", 0) == 0 && e.path().extension() == ".wav") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Resident memory in KiB and open descriptors of a process.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
inline long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// Least-squares slope of y over x.
inline double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (x.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// Two test cameras; their uids are their serials.
inline const char* kCameraA = "cam-a";
inline const char* kCameraB = "cam-b";

// The environment of a fenrow with the FIFO microphone (fed the ±amplitude
// LFSR signal) and the two test cameras, everything inside `dir`.
struct Rig {
  fs::path dir;
  int port = free_port();
  std::map<std::string, std::string> env;
  std::unique_ptr<FifoMicrophone> mic;
  std::vector<float> signal;

  explicit Rig(fs::path d, float amplitude = 0.25f) : dir(std::move(d)) {
    env = fenrow_env(dir, port);
    signal = lfsr_signal(amplitude);
    mic = std::make_unique<FifoMicrophone>(dir, signal);
    env["ALSA_CONFIG_PATH"] = mic->alsa_config().string();
    env["GST_REGISTRY"] = (dir / "registry.bin").string();
    env["GST_PLUGIN_PATH"] = TESTCAM_PLUGIN_DIR;
    env["BARKLINE_TESTCAM"] = (dir / "cameras").string();
    set_test_cameras(dir / "cameras", std::string(kCameraA) + " 640x480@30 fixed Camera A\n" +
                                          kCameraB + " 640x480@30 removable Camera B\n");
  }
  fs::path support() const { return dir / "data" / "Fenrow"; }
  fs::path archive() const { return dir / "archive"; }
  std::unique_ptr<Child> start(const std::string& log_name = "fenrow.log") const {
    return std::make_unique<Child>(std::vector<std::string>{FENROW_PATH}, env, dir / log_name);
  }
};

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace campaigns_test
