// Serves the API with a session peak history of 24 hours (432,000 values)
// on a free loopback port, for load tools: prints the port, then serves
// until SIGINT or SIGTERM. With BENCH_LIVE=1 the session goes on: a block
// every 23.2 ms, as a microphone gives them, with a bark of about a second
// every half minute, and one more at each SIGUSR1; for each bark it prints
// "bark <t>", t the wall-clock time (seconds since the epoch) at which its
// first loud value entered the history. With BENCH_CAMERA=1 the camera runs
// (the test camera, given by the usual GStreamer variables) at BENCH_FPS
// pictures a second, 1 unless given, as a real camera's default.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_engine_testing.h"
#include "camera/camera_engine.h"
#include "camera/gst_backend.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "http/api.h"
#include "relay/tunnel.h"

using namespace barkline;
using namespace barkline::audio;
using namespace barkline::camera;
using namespace barkline::relay;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::size_t buckets = argc > 1 ? std::stoul(argv[1]) : 432000;
  fs::path dir = fs::temp_directory_path() / ("barkline-bench-levels-" + std::to_string(getpid()));
  fs::create_directories(dir);

  Settings settings;
  // BENCH_STATIC serves a real page (the page's own CPU is measured on it).
  const char* static_dir = std::getenv("BENCH_STATIC");
  settings.STATIC = static_dir ? fs::path(static_dir) : dir / "static";
  settings.OUTPUT = dir;
  settings.SUPPORT = dir;
  if (const char* fps = std::getenv("BENCH_FPS")) settings.CAMERA_HZ = std::atof(fps);
  Derived derived{"Barkline", std::nullopt, std::nullopt, false};
  RunFolders runs(dir / "archive");
  AudioEngine engine(runs, false);

  // One block per bucket, with a slowly changing loudness and a spike now and then.
  std::vector<std::vector<float>> blocks;
  for (int k = 0; k < 32; ++k) {
    std::vector<float> b(BUCKET_SAMPLES);
    float amp = k == 31 ? 0.8f : 0.005f + 0.002f * static_cast<float>(k);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = amp * std::sin(static_cast<float>(i) * 0.07f);
    blocks.push_back(std::move(b));
  }
  for (std::size_t i = 0; i < buckets; ++i) {
    const auto& b = blocks[i % 997 == 0 ? 31 : (i / 50) % 31];
    AudioEngineTesting::on_block(engine, b.data(), b.size());
  }

  http::HttpServer server("127.0.0.1", 0);
  // No camera is started and no tunnel is configured.
  ConfigStore config({dir / "config.json"}, dir, "");
  GstCameraBackend backend;
  CameraEngine camera(settings, config, runs, backend);
  TunnelOptions tunnel_options;
  tunnel_options.support = dir;
  TunnelManager tunnel(json::object(), tunnel_options);
  http::add_api(server,
                {engine, camera, tunnel, [] { return false; }, [] {}, [] {}, settings, derived,
                 [] { return std::optional<std::string>(); }, [] { return std::string("0.0.0"); }});

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask

  std::atomic<bool> live_on{std::getenv("BENCH_LIVE") != nullptr};
  std::atomic<bool> bark_asked{false};
  std::thread live([&] {
    // Named so that a benchmark can leave the microphone's share out.
    pthread_setname_np(pthread_self(), "bench-mic");
    std::vector<float> quiet(CHUNK_SIZE, 0.01f), loud(CHUNK_SIZE, 0.6f);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t bark_from = 0;
    bool told = true;  // the bark under way has been printed
    for (std::uint64_t n = 0; live_on; ++n) {
      // A bark of about a second every half minute, and one when asked.
      if (n % 1300 == 0 || bark_asked.exchange(false)) {
        bark_from = n;
        told = false;
      }
      const bool is_loud = n - bark_from < 43;
      const std::size_t before = engine.history_size();
      AudioEngineTesting::on_block(engine, is_loud ? loud.data() : quiet.data(), CHUNK_SIZE);
      if (!told && engine.history_size() > before) {
        // The bucket just closed holds the bark's first loud block.
        told = true;
        std::printf("bark %.3f\n", std::chrono::duration<double>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
        std::fflush(stdout);
      }
      next += std::chrono::microseconds(23220);
      std::this_thread::sleep_until(next);
    }
  });

  const bool with_camera = std::getenv("BENCH_CAMERA") != nullptr;
  if (with_camera) camera.start();
  server.start_background();
  while (server.bound_port() == 0) usleep(1000);
  std::printf("%d\n", server.bound_port());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) bark_asked = true;
  server.stop();
  if (with_camera) camera.stop();
  live_on = false;
  live.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
