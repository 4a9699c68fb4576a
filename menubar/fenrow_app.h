#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "camera/camera_backend.h"
#include "menubar/toolkit.h"
#include "updater/feed.h"
#include "updater/updater.h"

namespace barkline::menubar {

// What the tray shell reads and drives of the service. main wires it to the
// real Service; tests give their own.
struct AppServices {
  std::string LOCAL_URL;                  // "http://127.0.0.1:<port>/"
  std::filesystem::path MENUBAR_ICON;     // <resource root>/static/menubar.png
  std::string LABEL;                      // fixed at start-up
  std::optional<std::string> PUBLIC_URL;  // fixed at start-up
  // An installed run (the .deb, cmake --install) is updated by apt: the
  // update item says so, offers no install and never checks the feed.
  bool installed_run = false;
  std::function<std::string()> app_version;
  std::function<bool()> is_capturing;
  std::function<void()> start_capture;
  std::function<void()> stop_capture;
  // The camera in use and every camera, as the camera engine lists them.
  std::function<camera::CameraListing()> list_cameras;
  // Saves the choice and opens that camera at once (waits for the camera lock).
  std::function<void(const std::string&)> select_camera;
  std::function<std::optional<std::string>()> share_code;  // read at every use
  // A fresh single-use owner link to the public URL, when the relay gave
  // this installation an owner key; "Open live view" prefers it.
  std::function<std::optional<std::string>()> owner_link;
  std::function<bool()> tunnel_enabled;
  std::function<bool()> tunnel_connected;
  // Starts the HTTP server on a background thread and returns.
  std::function<void()> run_server;
  // Runs `work` on a new background thread that does not keep the process
  // alive; tests replace it to run the work when they choose.
  std::function<void(std::function<void()>)> in_background;

  // Self-update (main wires these to updater/; tests give their own).
  // The feed's offer of a newer version, if any.
  std::function<std::optional<updater::UpdateInfo>()> check_update;
  // Downloads and verifies an offer into a staged update.
  std::function<std::optional<updater::StagedUpdate>(const updater::UpdateInfo&)> stage_update;
  // Starts the installer for a staged bundle; calls `quit` and gives true
  // when it started.
  std::function<bool(const std::filesystem::path&, std::function<void()> quit)> install_update;
  // Starts `work` on a new background thread that does not keep the process
  // alive; false when no thread could be started.
  std::function<bool(std::function<void()>)> start_check_thread;
  // Runs `work` once, `seconds` from now, on a thread of its own.
  std::function<void(double, std::function<void()>)> after;
};

// Where self-update stands; never shown as such.
enum class UpdateState { idle, checking, uptodate, pending };

// The tray application: builds the menu, keeps its titles current and runs
// the menu actions. Everything here runs on the UI thread.
class FenrowApp {
 public:
  FenrowApp(Toolkit& toolkit, AppServices services);
  FenrowApp(const FenrowApp&) = delete;
  FenrowApp& operator=(const FenrowApp&) = delete;

  // What a second launch asks of the running one.
  void reopen();

 private:
  // Tests read the self-update state through it.
  friend struct FenrowAppTesting;

  // Menu actions and timer callbacks.
  void open_view(MenuItem& item);
  void copy_link(MenuItem& item);
  void copy_code(MenuItem& item);
  void toggle_capture(MenuItem& item);
  void _pick_camera(MenuItem& item);
  void _maybe_open(Timer& timer);
  void refresh();
  void update_clicked(MenuItem& item);

  // Self-update: the item redraw (5 s), the automatic check (21600 s), one
  // check on a thread of its own, and the item drawn from the state.
  void _reflect_update(Timer& timer);
  void _auto_check(Timer& timer);
  void _spawn_check();
  void _bg_check();
  void _render_update_item();
  UpdateState update_state() const { return _update_state.load(); }
  std::optional<updater::StagedUpdate> pending() const;

  std::shared_ptr<MenuItem> _build_camera_menu();
  // The public URL when there is one, else the local one.
  std::string view_url() const;
  // An owner link when one can be minted, else view_url().
  std::string open_url_for_owner() const;
  // Copies `text` and, when the clipboard took it, notifies.
  void copy_and_notify(const std::string& text, const std::string& subtitle,
                       const std::string& message);
  // Where the self-update timers start (5 s item redraw, 21600 s automatic
  // check, the first check 25 s after launch).
  void start_update_timers();
  // "idle" or "uptodate" to "checking" in one atomic step; false (nothing
  // changed) in any other state.
  bool begin_checking();

  Toolkit& toolkit_;
  AppServices s_;

  std::shared_ptr<MenuItem> status_item;
  std::shared_ptr<MenuItem> _capture_item;
  std::shared_ptr<MenuItem> _share_item;
  std::shared_ptr<MenuItem> _update_item;
  // Self-update. The check thread writes _pending, then the state (release);
  // the UI thread reads the state (acquire), then _pending, so it never sees
  // "pending" without the staged update. _pending's own small lock only makes
  // the copy of a path and a version whole.
  bool _notified = false;
  std::atomic<UpdateState> _update_state{UpdateState::idle};
  mutable std::mutex pending_lock_;
  std::optional<updater::StagedUpdate> _pending;
  std::atomic<bool> check_running_{false};
  std::unique_ptr<Timer> reflect_timer_;
  std::unique_ptr<Timer> auto_check_timer_;

  std::map<std::string, std::shared_ptr<MenuItem>> _cam_items;
  bool _opened = false;
  int _open_attempts = 0;
  std::unique_ptr<Timer> open_timer_;
};

}  // namespace barkline::menubar
