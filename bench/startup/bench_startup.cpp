// How long fenrow takes from being started to its first answer: the time
// from spawning it to the first 200 from GET /api/status, with a microphone
// (ALSA's file plugin fed from a pipe) and a 30 fps test camera, the capture
// already started by then. Two forms: GStreamer's registry in place (the
// usual start) and an empty registry file (the first start after an
// installation or an upgrade, the registry built). The reference, in the same
// run: nginx started the same way to its first 200.
//
// Then, in one running fenrow: how long GET and HEAD requests take while a
// camera switch waits on a camera that sends no picture (up to 5 s), against
// the same requests before the switch.
//
//   bench_startup [runs = 9] [fenrow program = the one built with it]
//
// Every run has its own fresh home and archive; the figures are medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "fenrow_env.h"
#include "fifo_mic.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One GET over a fresh connection; true when it was answered 200.
bool answered_200(int port, const char* target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  std::string req =
      std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got.rfind("HTTP/1.1 200", 0) == 0;
}

// Seconds from `start` to the first 200 on `port`; negative after 20 s.
double until_first_200(int port, const char* target, Clock::time_point start) {
  const auto end = start + 20s;
  while (Clock::now() < end) {
    if (answered_200(port, target))
      return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(200us);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

struct Series {
  std::vector<double> t;
  void add(double s) {
    if (s >= 0) t.push_back(s);
  }
  std::string text() const {
    if (t.empty()) return "no answer";
    char out[96];
    std::snprintf(out, sizeof out, "median %.1f ms (%.1f-%.1f, %zu times)", median(t) * 1e3,
                  *std::min_element(t.begin(), t.end()) * 1e3,
                  *std::max_element(t.begin(), t.end()) * 1e3, t.size());
    return out;
  }
};

// One start of fenrow in a fresh home, with `registry` as GStreamer's
// registry file; the time to its first answer.
std::string fenrow_program = FENROW_PATH;

// The tests' fenrow environment, with the microphone fed from a pipe, the
// test camera and `registry` as GStreamer's registry.
std::map<std::string, std::string> bench_env(const fs::path& home, const FifoMicrophone& mic,
                                             int port, const fs::path& registry) {
  auto env = fenrow_env(home, port);
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  env["GST_REGISTRY"] = registry.string();
  env["GST_PLUGIN_PATH"] = TESTCAM_PLUGIN_DIR;
  env["BARKLINE_TESTCAM"] = (home / "cameras").string();
  return env;
}

double start_fenrow(const fs::path& scratch, int n, const fs::path& registry) {
  const fs::path home = scratch / ("run-" + std::to_string(n));
  fs::create_directories(home);
  std::ofstream(home / "cameras") << "bench-1 640x480@30 fixed Bench Camera\n";
  FifoMicrophone mic(home, lfsr_signal(0.25f));
  const int port = free_port();
  auto env = bench_env(home, mic, port, registry);
  // The feeder must be writing before fenrow opens the microphone.
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  Child fenrow({fenrow_program}, env, home / "fenrow.log");
  const double t = until_first_200(port, "/api/status", start);
  fenrow.signal(SIGTERM);
  if (!fenrow.wait(20s)) std::fprintf(stderr, "fenrow did not end on SIGTERM\n");
  if (t < 0) std::fprintf(stderr, "fenrow gave no answer:\n%s\n", fenrow.output().c_str());
  fs::remove_all(home);
  return t;
}

// Seconds for one request answered 200 over a fresh connection; negative
// when it was not.
double timed_200(int port, const char* target) {
  const auto t0 = Clock::now();
  if (!answered_200(port, target)) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// In one running fenrow, the GET routes timed before a camera switch and
// while the switch waits on a camera that never sends a picture.
void gets_during_a_switch(const fs::path& scratch, const fs::path& registry, Series& before,
                          Series& during, int& unanswered) {
  const fs::path home = scratch / "switch";
  fs::create_directories(home);
  std::ofstream(home / "cameras") << "bench-1 640x480@30 fixed Bench Camera\n"
                                     "mute-2 640x480@30 silent Mute Camera\n";
  FifoMicrophone mic(home, lfsr_signal(0.25f));
  const int port = free_port();
  std::this_thread::sleep_for(50ms);
  Child fenrow({fenrow_program}, bench_env(home, mic, port, registry), home / "fenrow.log");
  const char* routes[] = {"/api/status",  "/api/levels", "/api/events",
                          "/api/cameras", "/camera.jpg", "/api/runs"};
  if (until_first_200(port, "/api/status", Clock::now()) < 0 ||
      !fenrow.wait_for_output("[camera] using Bench Camera", 20s)) {
    std::fprintf(stderr, "fenrow did not start its camera:\n%s\n", fenrow.output().c_str());
    return;
  }
  for (int round = 0; round < 5; ++round)
    for (const char* r : routes) before.add(timed_200(port, r));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string body = R"({"uid":"mute-2"})";
    const std::string req = "POST /api/camera HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    std::this_thread::sleep_for(100ms);
    // Only what is timed while the switch is still waiting counts.
    for (int round = 0; round < 5; ++round) {
      for (const char* r : routes) {
        const double t = timed_200(port, r);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;
        if (t < 0) ++unanswered;
        during.add(t);
      }
    }
  }
  ::close(fd);
  fenrow.signal(SIGTERM);
  fenrow.wait(20s);
  fs::remove_all(home);
}

// nginx (one worker, no daemon) in `dir`; the time to its first answer, or
// negative when it is not installed.
double start_nginx(const fs::path& dir) {
  fs::create_directories(dir / "www" / "api");
  std::ofstream(dir / "www" / "api" / "status") << "{\"capturing\":true}";
  const int port = free_port();
  std::ofstream(dir / "nginx.conf")
      << "worker_processes 1;\ndaemon off;\nuser root;\npid " << (dir / "nginx.pid").string()
      << ";\nerror_log " << (dir / "error.log").string()
      << " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << (dir / "body").string() << ";\n  server {\n"
      << "    listen 127.0.0.1:" << port << ";\n    root " << (dir / "www").string()
      << ";\n  }\n}\n";
  const auto start = Clock::now();
  Child nginx({"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()}, {},
              dir / "nginx.log");
  const double t = until_first_200(port, "/api/status", start);
  nginx.signal(SIGTERM);
  nginx.wait(10s);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (argc > 2) fenrow_program = argv[2];
  char tmpl[] = "/tmp/bench-startup-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path scratch = tmpl;

  // The first start builds the registry that the warm ones find in place.
  const fs::path registry = scratch / "registry.bin";
  start_fenrow(scratch, 0, registry);
  Series warm, fresh, ref;
  const bool nginx = fs::exists("/usr/sbin/nginx");
  for (int i = 0; i < runs; ++i) {
    warm.add(start_fenrow(scratch, 1, registry));
    const fs::path empty = scratch / ("empty-" + std::to_string(i) + ".bin");
    std::ofstream{empty};
    fresh.add(start_fenrow(scratch, 2, empty));
    fs::remove(empty);
    if (nginx) ref.add(start_nginx(scratch / ("nginx-" + std::to_string(i))));
  }
  std::printf("start to the first 200 from /api/status, microphone and camera capturing:\n");
  std::printf("  registry in place: %s (goal <= 100 ms)\n", warm.text().c_str());
  std::printf("  registry built:    %s (goal <= 300 ms)\n", fresh.text().c_str());
  if (nginx && !ref.t.empty()) {
    std::printf("  nginx, the same way: %s; ratio %.1f (in place) / %.1f (built)\n",
                ref.text().c_str(), median(warm.t) / median(ref.t),
                median(fresh.t) / median(ref.t));
  } else {
    std::printf("  nginx not available\n");
  }
  Series before, during;
  int unanswered = 0;
  gets_during_a_switch(scratch, registry, before, during, unanswered);
  std::printf("GET routes while a camera switch waits on a camera that sends nothing:\n");
  std::printf("  before the switch: %s\n", before.text().c_str());
  std::printf("  while it waits:    %s, %d unanswered (goal < 50 ms each)\n", during.text().c_str(),
              unanswered);
  fs::remove_all(scratch);
  return !during.t.empty() && unanswered == 0 && warm.t.size() == static_cast<std::size_t>(runs) &&
                 fresh.t.size() == static_cast<std::size_t>(runs)
             ? 0
             : 1;
}
