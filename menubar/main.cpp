// barkline: the service with a tray item and its menu, for a desktop session.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/run_kind.h"
#include "core/version.h"
#include "menubar/fenrow_app.h"
#include "menubar/gtk_toolkit.h"
#include "relay/owner_link.h"
#include "service/service.h"
#include "updater/installer.h"

namespace {

using namespace barkline;
using namespace barkline::relay;
using namespace barkline::service;
using namespace std::chrono_literals;

// How long quitting waits for capture to stop: the tunnel's own bounds
// (child grace and supervisor join) plus a camera and audio stop.
constexpr auto kStopBound = 8s;

// The self-update settings (the feed and its folders) are fixed here, after
// the service start-up and before the menu is built.
updater::UpdateSettings fix_update_settings(Service& service) {
  // The trust start-up prepared: SSL_CERT_FILE is set by now.
  return updater::make_update_settings(service.settings().SUPPORT,
                                       prepare_tls_trust(supplied_ca_bundle().string()),
                                       BARKLINE_UPDATE_HOST, BARKLINE_TEAM_ID);
}

// Runs `work` on a detached thread; false when none could start.
bool detached(std::function<void()> work) {
  try {
    std::thread([work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& e) {
        update_log(e.what());
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    update_log(std::string("could not start a thread: ") + e.what());
    return false;
  }
}

void wire_updates(menubar::AppServices& s, std::shared_ptr<const updater::UpdateSettings> u) {
  s.check_update = [u] { return updater::check(*u); };
  s.stage_update = [u](const updater::UpdateInfo& info) {
    return updater::download_and_stage(*u, info);
  };
  s.install_update = [u](const std::filesystem::path& app, std::function<void()> quit) {
    return updater::install(*u, app, quit);
  };
  s.start_check_thread = detached;
  s.after = [](double seconds, std::function<void()> work) {
    detached([seconds, work = std::move(work)] {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      work();
    });
  };
}

menubar::AppServices services_of(Service& service) {
  menubar::AppServices s;
  const int port = service.settings().LOCAL_PORT;
  s.LOCAL_URL = "http://127.0.0.1:" + std::to_string(port) + "/";
  s.MENUBAR_ICON = resource_root() / "static" / "menubar.png";
  s.LABEL = service.derived().LABEL;
  s.PUBLIC_URL = service.derived().PUBLIC_URL;
  s.installed_run = is_installed_run();
  s.app_version = [] { return app_version(); };
  s.is_capturing = [&service] { return service.capture().is_capturing(); };
  s.start_capture = [&service] {
    service.capture().start_capture();
    service.publish_state();
  };
  s.stop_capture = [&service] {
    service.capture().stop_capture();
    service.publish_state();
  };
  s.list_cameras = [&service] { return service.camera().list_cameras(); };
  s.select_camera = [&service](const std::string& uid) {
    service.camera().select(uid);
    service.publish_state();
  };
  s.share_code = [&service] { return service.share_code(); };
  s.owner_link = [&service]() -> std::optional<std::string> {
    auto url = service.derived().PUBLIC_URL;
    if (!url) return std::nullopt;
    return mint_owner_link(service.settings().SUPPORT, *url);
  };
  s.tunnel_enabled = [&service] { return service.tunnel().enabled(); };
  s.tunnel_connected = [&service] { return service.tunnel().connected(); };
  s.run_server = [&service] { service.app().start_background(); };
  s.in_background = [](std::function<void()> work) {
    try {
      std::thread([work = std::move(work)] {
        try {
          work();
        } catch (const std::exception& e) {
          capture_log(e.what());
        }
      }).detach();
    } catch (const std::system_error& e) {
      capture_log(std::string("could not start a thread: ") + e.what());
    }
  };
  return s;
}

// Stops capture so the recording's header is exact and no ssh child stays
// behind, waiting at most kStopBound; then the process ends at once, since
// the server and the other background threads must not hold it up.
[[noreturn]] void finish(Service& service) {
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  try {
    std::thread([&service, done] {
      service.shut_down();
      done->set_value();
    }).detach();
    if (stopped.wait_for(kStopBound) != std::future_status::ready) {
      capture_log("stop did not finish in time; quitting anyway");
    }
  } catch (const std::system_error& e) {
    service.shut_down();
  }
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

int main() {
  if (!menubar::desktop_available()) {
    std::fprintf(stderr,
                 "barkline: no desktop session (no display); barkline needs one \xE2\x80\x94 "
                 "run fenrow for the headless service\n");
    return 1;
  }

  // A second launch hands over to the running one, which opens the live view.
  menubar::FenrowApp* app = nullptr;
  menubar::SingleInstance instance([&app] {
    if (app) app->reopen();
  });
  if (instance.handed_over()) return 0;

  // A logout's signal is handled once the UI loop runs, however long
  // start-up takes.
  menubar::GtkToolkit toolkit;
  menubar::on_quit_signals([&toolkit] { toolkit.quit(); });

  // The tray opens the live view itself, once the tunnel has had its chance.
  setenv("FENROW_OPEN_BROWSER", "0", 0);

  std::unique_ptr<Service> service;
  try {
    service = std::make_unique<Service>();
  } catch (const ArchiveInUse& e) {
    // Said where a desktop user looks, as well as in the log.
    std::fprintf(stderr, "barkline: %s\n", e.what());
    toolkit.notify("Barkline", "Archive in use", e.what());
    return kExitArchiveInUse;
  } catch (const StartupError& e) {
    std::fprintf(stderr, "barkline: %s\n", e.what());
    return kExitBadSetting;
  }

  menubar::on_display_lost([&service] {
    menubar_log("the desktop session has ended");
    finish(*service);
  });

  auto update_settings =
      std::make_shared<const updater::UpdateSettings>(fix_update_settings(*service));

  auto services = services_of(*service);
  wire_updates(services, update_settings);
  const std::string local_url = services.LOCAL_URL;

  menubar::FenrowApp fenrow_app(toolkit, std::move(services));
  app = &fenrow_app;
  if (!menubar::tray_host_present()) {
    menubar_log("no system tray found \xE2\x80\x94 the live view is at " + local_url);
  }

  toolkit.run();
  app = nullptr;
  finish(*service);
}
