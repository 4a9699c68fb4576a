// The archive's costs, each against a reference measured in the same run:
//   1. bytes per hour of the compressed recording against the WAV, on an
//      hour of room sound with barks (Ogg Opus, the form used, and FLAC);
//   2. CPU and wall time of converting that hour (fenrow-compress, at its
//      lowest priority) against the hour it lasts;
//   3. GET /api/runs over 1,000 runs of 60 photos each, warm, against the
//      same answer's bytes sent from memory by the same server and against
//      nginx serving them from a file (when nginx is installed).
//
//   bench_archive <fenrow-compress> <scratch folder> [seconds = 600]
//
// The recording lasts `seconds` (3600 for the hour-long form); figures are
// given per hour either way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/peaks.h"
#include "audio/wav.h"
#include "child.h"  // free_port
#include "core/process.h"
#include "http/runs_api.h"
#include "http/server.h"

namespace fs = std::filesystem;
using namespace barkline;
using namespace barkline::audio;
using Clock = std::chrono::steady_clock;

namespace {

// Room tone with a bark (a harmonic burst with noise, 0.35 s) every 8–25 s.
void write_bark_wav(const fs::path& path, int seconds) {
  const int rate = 22050;
  std::ofstream out(path, std::ios::binary);
  auto h = wav_header(static_cast<std::uint32_t>(rate * seconds * 2), rate);
  out.write(reinterpret_cast<const char*>(h.data()), h.size());
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> gap(8, 25);
  double next = 3, bark = -1;
  std::vector<std::int16_t> buf;
  buf.reserve(rate);
  for (long i = 0; i < static_cast<long>(rate) * seconds; ++i) {
    double t = static_cast<double>(i) / rate;
    double v = 0.004 * noise(rng);
    if (t >= next) {
      bark = t;
      next = t + gap(rng);
    }
    if (bark >= 0 && t - bark < 0.35) {
      double d = t - bark, env = std::sqrt(std::sin(M_PI * d / 0.35));
      double f = 520 + 300 * std::exp(-d * 8);
      v += env * (0.45 * std::sin(2 * M_PI * f * d) + 0.2 * std::sin(4 * M_PI * f * d) +
                  0.1 * std::sin(6 * M_PI * f * d) + 0.08 * noise(rng));
    }
    buf.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767));
    if (buf.size() == static_cast<std::size_t>(rate)) {
      out.write(reinterpret_cast<const char*>(buf.data()),
                static_cast<std::streamsize>(buf.size() * 2));
      buf.clear();
    }
  }
}

struct Timed {
  double wall = 0, cpu = 0;
  int status = -1;
};

Timed run_converter(const fs::path& converter, const char* format, const fs::path& out,
                    const fs::path& wav) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(converter.c_str(), converter.c_str(), format, out.c_str(), wav.c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  Timed t;
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  t.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return t;
}

// One request over a fresh connection; the seconds it took. The answer,
// head and body, goes to `text` when given.
double fetch(int port, const std::string& target, std::size_t& bytes, std::string* text = nullptr) {
  auto start = Clock::now();
  std::string cmd = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  (void)!::write(fd, cmd.data(), cmd.size());
  char buf[65536];
  bytes = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    bytes += static_cast<std::size_t>(n);
    if (text) text->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// nginx (one worker) serving `body` at /api/runs from a file under `dir`;
// its port, or 0 when it is not installed or does not come up.
int start_nginx(const fs::path& dir, const std::string& body, ChildProcess& child) {
  fs::create_directories(dir / "www" / "api");
  std::ofstream(dir / "www" / "api" / "runs", std::ios::binary) << body;
  const int port = free_port();
  std::ofstream(dir / "nginx.conf")
      << "worker_processes 1;\ndaemon off;\nuser root;\npid " << (dir / "nginx.pid").string()
      << ";\nerror_log " << (dir / "error.log").string()
      << " warn;\nevents { worker_connections 1024; }\nhttp {\n"
         "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         "  default_type application/json;\n"
         "  client_body_temp_path "
      << (dir / "body").string() << ";\n  server {\n    listen 127.0.0.1:" << port << ";\n    root "
      << (dir / "www").string() << ";\n  }\n}\n";
  int err = 0;
  if (!child.start({"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()}, true, err))
    return 0;
  for (int i = 0; i < 200; ++i) {
    std::size_t bytes = 0;
    if (fetch(port, "/api/runs", bytes) >= 0 && bytes > body.size()) return port;
    if (child.poll()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_archive <fenrow-compress> <scratch folder> [seconds]\n");
    return 2;
  }
  const fs::path converter = argv[1], dir = argv[2];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 600;
  fs::create_directories(dir);

  // 1 and 2: barks, compressed both ways.
  const fs::path wav = dir / "barks.wav";
  write_bark_wav(wav, seconds);
  const double wav_bytes = static_cast<double>(fs::file_size(wav));
  const double hour = 3600.0 / seconds;
  std::printf("recording: %d s of room sound with barks, WAV %.1f MB/h\n", seconds,
              wav_bytes * hour / 1e6);
  for (auto [format, name] : {std::pair{"opus", "barks.ogg"}, std::pair{"flac", "barks.flac"}}) {
    Timed t = run_converter(converter, format, dir / name, wav);
    if (t.status != 0) {
      std::printf("%s: conversion failed (%d)\n", format, t.status);
      return 1;
    }
    double bytes = static_cast<double>(fs::file_size(dir / name));
    std::printf(
        "%-4s: %.2f MB/h = %.4f of the WAV; converting (encode, sync, decode to check) took "
        "%.1f s CPU, %.1f s wall = %.4f / %.4f of real time\n",
        format, bytes * hour / 1e6, bytes / wav_bytes, t.cpu, t.wall, t.cpu / seconds,
        t.wall / seconds);
  }

  // 3: 1,000 runs of an hour each with a photo a minute.
  const fs::path root = dir / "archive";
  fs::remove_all(root);
  archive::Peaks peaks;
  peaks.history.assign(18000, 0.01);
  std::string error;
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "2024-%02d-%02d_%02d-00-00", 1 + i / 200, 1 + (i / 8) % 25,
                  (i % 8) * 3);
    fs::path run = root / name;
    fs::create_directories(run / "photos");
    std::ofstream(run / "audio.ogg") << std::string(1000, 'o');
    archive::write_peaks(run, peaks, error);
    for (int m = 0; m < 60; ++m) {
      char photo[16];
      std::snprintf(photo, sizeof photo, "%02d-%02d-00.jpg", (i % 8) * 3, m);
      std::ofstream(run / "photos" / photo) << "jpeg";
    }
  }
  archive::ArchiveOptions o;
  o.root = root;
  archive::ArchiveManager manager(o, [](std::optional<std::string>) {});
  http::HttpServer server("127.0.0.1", 0);
  http::add_runs_api(server, {root, manager});
  std::size_t bytes = 0;
  server.start_background();
  while (server.bound_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = server.bound_port();
  std::string whole;
  fetch(port, "/api/runs", bytes, &whole);  // warm: the page cache, the kept listing
  const std::size_t answer = bytes;
  const auto head_end = whole.find("\r\n\r\n");
  const std::string body = head_end == std::string::npos ? whole : whole.substr(head_end + 4);
  // The reference: the same number of bytes, from memory, through the same server.
  server.route(http::bhttp::verb::get, "/ref", [&body](const http::Request& req) {
    return http::json_answer(req.version(), http::bhttp::status::ok, body);
  });
  ChildProcess nginx;
  const int nginx_port = start_nginx(dir / "nginx", body, nginx);
  std::vector<double> runs_t, ref_t, nginx_t;
  for (int i = 0; i < 101; ++i) {
    runs_t.push_back(fetch(port, "/api/runs", bytes));
    ref_t.push_back(fetch(port, "/ref", bytes));
    if (nginx_port) nginx_t.push_back(fetch(nginx_port, "/api/runs", bytes));
  }
  const double r = median(runs_t), ref = median(ref_t);
  std::printf(
      "/api/runs over 1,000 runs (60,000 photos), warm: median %.3f ms, %zu bytes; the same bytes "
      "from memory %.3f ms (ratio %.2f)",
      r * 1e3, answer, ref * 1e3, r / ref);
  if (nginx_port) {
    const double n = median(nginx_t);
    std::printf("; from nginx %.3f ms (ratio %.2f, goal <= 2)\n", n * 1e3, r / n);
    nginx.signal(SIGTERM);
    nginx.wait_for(std::chrono::seconds(5));
  } else {
    std::printf("; nginx not available\n");
  }
  server.stop();
  return 0;
}
