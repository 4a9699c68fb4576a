#include "service/service.h"

#include <cstdlib>
#include <thread>

#include "camera/discovery.h"
#include "camera/gst_backend.h"
#include "core/log.h"
#include "core/process.h"
#include "http/api.h"
#include "http/runs_api.h"
#include "service/version_reader.h"

namespace barkline::service {

void open_browser(const std::string& url) {
  spawn_detached({"xdg-open", url});
}

Service::Service() {
  // Settings from the environment; a bad number ends start-up here.
  std::string error;
  auto settings = settings_from_env(error);
  if (!settings) throw StartupError(error);
  settings_ = *settings;

  // The archive is this process's before anything else is touched: enrolment,
  // the support folder, and above all the archive's worker.
  pid_t holder = 0;
  switch (archive_lock_.take(settings_.ARCHIVE_ROOT, holder, error)) {
    case ArchiveLock::Result::Taken:
      break;
    case ArchiveLock::Result::InUse:
      throw ArchiveInUse(settings_.ARCHIVE_ROOT, holder);
    case ArchiveLock::Result::Unavailable:
      archive_log("cannot lock the archive (" + error +
                  "); a second service on it would not be kept out");
      break;
  }

  // TLS trust next: everything later that speaks HTTPS relies on it.
  tls_ = prepare_tls_trust(supplied_ca_bundle().string());

  // The camera frameworks next: they start on a thread of their own (most
  // of a start-up's time when they ran in line), so they start as early as
  // the environment they read is settled, and nothing on the way to the
  // first answer waits for them.
  camera_backend_ = std::make_unique<camera::GstCameraBackend>();

  // Folders.
  fs::path support = support_dir();
  fs::path output = support / "live";
  std::error_code ec;
  fs::create_directories(output, ec);
  settings_.SUPPORT = support;
  settings_.OUTPUT = output;
  settings_.STATIC = resource_root() / "static";

  const char* env_config = std::getenv("FENROW_CONFIG");
  config_ = std::make_shared<ConfigStore>(bundled_paths("config.json", support), support,
                                          env_config ? env_config : "");

  config_->remove_leftovers();

  // Enrolment, before CONFIG is loaded, when no config.json exists yet.
  relay::EnrollContext enroll{support, bundled_paths("enroll.json", support), tls_,
                              std::chrono::seconds(12), relay::machine_host_name()};
  relay::bootstrap_config(*config_, enroll);

  const json config = config_->load_config();
  derived_ = derive_settings(config);
  share_code_ = std::make_shared<relay::ShareCodeHolder>(derived_.SHARE_CODE);

  // The share-code back-fill: detached, so a slow relay never holds up start-up
  // or exit; it keeps what it uses alive itself.
  try {
    std::thread([store = config_, code = share_code_, enroll] {
      relay::ensure_share_code(*store, *code, enroll);
    }).detach();
  } catch (const std::system_error& e) {
    enroll_log(std::string("share-code backfill not started: ") + e.what());
  }

  runs_ = std::make_unique<RunFolders>(settings_.ARCHIVE_ROOT);
  // Tests make a recording go on in a second file after a few seconds.
  std::uint64_t part_limit = audio::kMaxWavData;
  if (const char* v = std::getenv("FENROW_WAV_PART_BYTES")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end && *end == '\0' && n >= 1024 && n < audio::kMaxWavData) part_limit = n;
  }
  engine_ = std::make_unique<audio::AudioEngine>(*runs_, derived_.RECORD_AUDIO, part_limit);
  camera_ = std::make_unique<camera::CameraEngine>(settings_, *config_, *runs_, *camera_backend_);
  relay::TunnelOptions tunnel_options;
  tunnel_options.support = support;
  tunnel_options.local_port = settings_.LOCAL_PORT;
  tunnel_ = std::make_unique<relay::TunnelManager>(config_->get("tunnel"), tunnel_options);

  archive::ArchiveOptions archive_options;
  archive_options.root = settings_.ARCHIVE_ROOT;
  archive_options.converter = helper_program("fenrow-compress");
  std::vector<std::string> ignored;
  archive_options.budget = archive::budget_from_config(config, ignored);
  for (auto& line : ignored) archive_log("ignoring " + line);
  archive_options.camera_fps = settings_.CAMERA_HZ;
  archive_ = std::make_unique<archive::ArchiveManager>(
      std::move(archive_options), [this](std::optional<std::string> why) {
        why ? engine_->hold_recording(*why) : engine_->resume_recording();
      });

  std::vector<CapturePart> parts;
  // The archive first: it knows the new run before anything writes into it,
  // and lets it go (peaks file, conversion) only after audio has stopped.
  parts.push_back({"archive", [this] { archive_->run_started(runs_->run_dir()); },
                   [this] {
                     archive_->run_ended(runs_->run_dir(), {engine_->history(), engine_->level(),
                                                            settings_.CAMERA_HZ});
                   }});
  parts.push_back({"audio", [this] { engine_->start(); }, [this] { engine_->stop(); }});
  parts.push_back({"camera",
                   [this] {
                     // At start-up the camera opens in the background: the first
                     // answers show it starting. A control's start waits for it.
                     starting_up_ ? camera_->start_in_background() : camera_->start();
                   },
                   [this] { camera_->stop(); }});
  // The tunnel last: started after every other part, stopped first.
  parts.push_back({"tunnel", [this] { tunnel_->start(); }, [this] { tunnel_->stop(); }});
  capture_ = std::make_unique<CaptureController>(
      *runs_, [this] { camera::request_media_access(*camera_backend_); }, std::move(parts));

  build_app();
  // Before the first capture: what earlier runs left is finished off.
  archive_->start();
}

Service::~Service() = default;

ArchiveInUse::ArchiveInUse(const fs::path& archive, pid_t holder)
    : StartupError("the archive " + archive.string() + " is in use by another Barkline service" +
                   (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                   "; stop that one or give this one another FENROW_ARCHIVE"),
      holder(holder) {}

void Service::shut_down() {
  archive_->stop();
  capture_->stop_capture();
}

void Service::build_app() {
  app_ = std::make_unique<http::HttpServer>("127.0.0.1", settings_.LOCAL_PORT);
  app_->on_startup([this] {
    // Only now that the port is ours does the address in the banner serve.
    if (banner_) {
      fenrow_log(derived_.LABEL +
                 " \xE2\x80\x94 http://127.0.0.1:" + std::to_string(app_->bound_port()) + "/");
    }
    starting_up_ = true;
    capture_->start_capture();
    starting_up_ = false;
    // The first answers already show the capture under way.
    if (live_) live_->publish();
    const char* open = std::getenv("FENROW_OPEN_BROWSER");
    if (!open || std::string(open) == "1") {
      open_browser("http://127.0.0.1:" + std::to_string(settings_.LOCAL_PORT) + "/");
    }
  });
  app_->on_shutdown([this] { shut_down(); });

  live_ = http::add_api(
      *app_,
      {*engine_, *camera_, *tunnel_, [this] { return capture_->is_capturing(); },
       [this] { capture_->start_capture(); }, [this] { capture_->stop_capture(); }, settings_,
       derived_, [this] { return share_code(); },
       [version = std::make_shared<VersionReader>(executable_path())] { return version->get(); },
       [this] { return capture_->last_start_error(); }, [this] { return archive_->changes(); }});
  http::add_runs_api(*app_, {settings_.ARCHIVE_ROOT, *archive_, live_});
}

int Service::run_headless() {
  banner_ = true;
  return app_->run();
}

}  // namespace barkline::service
