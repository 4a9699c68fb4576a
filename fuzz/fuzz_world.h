#pragma once

// The service's HTTP application as the routes see it, on private folders:
// a real audio engine holding a recording, a real camera engine on a
// backend with one device, a tunnel without settings, and the real router
// with its guard. Nothing listens; requests go straight to the router.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_engine_testing.h"
#include "camera/camera_engine.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "http/api.h"
#include "http/server.h"
#include "relay/tunnel.h"

namespace barkline::fuzz {

namespace fs = std::filesystem;

// A scratch folder on a memory file system when there is one: the config
// saves behind POST /api/camera sync their file each time.
inline fs::path scratch_dir(const char* tag) {
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / (std::string("barkline-fuzz-") + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The log goes nowhere: the fuzzers judge answers, not lines.
inline void quiet_log() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A camera that lists one device and opens it; its session delivers no
// frames (the picture on disk is what the routes serve).
class StillBackend : public camera::CameraBackend {
 public:
  bool camera_ok() const override { return true; }
  std::string import_error() const override { return ""; }
  std::vector<camera::CameraDescriptor> list_devices() override {
    return {{"Desk camera", "External", "usb-desk-1"}};
  }
  int authorization_status(camera::MediaType) override { return 3; }
  void request_access(camera::MediaType) override {}
  camera::SessionOpen open_session(const std::string& uid, double, camera::JpegHandler) override {
    camera::SessionOpen r;
    if (uid != "usb-desk-1") return r;
    r.outcome = camera::SessionOpen::Outcome::opened;
    r.device = list_devices().front();
    r.session = std::make_unique<camera::CameraSession>();
    return r;
  }
};

struct World {
  fs::path root = scratch_dir("http");
  Settings settings;
  Derived derived;
  std::unique_ptr<ConfigStore> config;
  std::unique_ptr<RunFolders> runs;
  StillBackend backend;
  std::unique_ptr<audio::AudioEngine> engine;
  std::unique_ptr<camera::CameraEngine> camera;
  std::unique_ptr<relay::TunnelManager> tunnel;
  std::atomic<bool> capturing{true};
  std::unique_ptr<http::HttpServer> app;

  World() {
    quiet_log();
    settings.SUPPORT = root / "support";
    settings.OUTPUT = settings.SUPPORT / "live";
    settings.STATIC = root / "static";
    settings.ARCHIVE_ROOT = root / "archive";
    fs::create_directories(settings.OUTPUT);
    fs::create_directories(settings.STATIC / "css");
    write_text(settings.STATIC / "index.html", "<html>__VERSION__ __VERSION__</html>");
    write_text(settings.STATIC / "css" / "page.css", "body{}");
    write_text(settings.OUTPUT / "camera.jpg", std::string("\xFF\xD8\xFF\xD9", 4));

    derived.LABEL = "Den \xF0\x9F\x90\xBE";
    derived.PUBLIC_URL = "https://relay.example:8443/c/den";
    derived.SHARE_CODE = "PAW5";

    config = std::make_unique<ConfigStore>(
        bundled_paths("config.json", settings.SUPPORT, root / "app" / "fenrow"), settings.SUPPORT,
        "");
    runs = std::make_unique<RunFolders>(settings.ARCHIVE_ROOT);
    runs->new_run();
    engine = std::make_unique<audio::AudioEngine>(*runs, true);
    barkline::audio::AudioEngineTesting::open_recording(*engine);
    std::vector<float> block(CHUNK_SIZE);
    for (int b = 0; b < 120; ++b) {
      for (int i = 0; i < CHUNK_SIZE; ++i) block[i] = static_cast<float>(((b * 7 + i) % 97) / 97.0);
      barkline::audio::AudioEngineTesting::on_block(*engine, block.data(), block.size());
    }
    camera = std::make_unique<camera::CameraEngine>(settings, *config, *runs, backend);
    relay::TunnelOptions topt;
    topt.support = settings.SUPPORT;
    tunnel = std::make_unique<relay::TunnelManager>(json(), topt);

    app = std::make_unique<http::HttpServer>("127.0.0.1", 0);
    http::add_api(*app, {*engine, *camera, *tunnel, [this] { return capturing.load(); },
                         [this] { capturing = true; }, [this] { capturing = false; }, settings,
                         derived, [] { return std::optional<std::string>("PAW5"); },
                         [] { return std::string("1.2.3"); }});
  }

  ~World() {
    app.reset();
    camera.reset();
    engine.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One world per fuzzing process, made on first use and removed at exit.
inline World& world() {
  static World w;
  return w;
}

}  // namespace barkline::fuzz
