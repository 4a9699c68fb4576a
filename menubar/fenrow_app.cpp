#include "menubar/fenrow_app.h"

#include <system_error>

namespace barkline::menubar {

namespace {

// Titles shown to the owner.
const char* const kStarting = "Starting\xE2\x80\xA6";               // "Starting…"
const char* const kStopping = "Stopping\xE2\x80\xA6";               // "Stopping…"
const char* const kShareNone = "Share code: \xE2\x80\xA6";          // "Share code: …"
const char* const kCheckUpdates = "Check for Updates\xE2\x80\xA6";  // "Check for Updates…"
const char* const kUpdatesByApt = "Updates come with apt";
const char* const kStoppedIdle = "Stopped \xE2\x80\x94 idle";  // "Stopped — idle"
const char* const kPaw = "\xF0\x9F\x90\xBE";                   // "🐾"

// Each tick of the launch-open timer is 1.5 s; the public URL waits for the
// tunnel this many ticks after the first.
constexpr int kOpenWaitTicks = 20;

bool nonempty(const std::optional<std::string>& s) {
  return s && !s->empty();
}

}  // namespace

FenrowApp::FenrowApp(Toolkit& toolkit, AppServices services)
    : toolkit_(toolkit), s_(std::move(services)) {
  // The application object: the icon when the file is there, else the paw.
  AppDescription app{"Barkline", std::nullopt, std::nullopt, "Quit Barkline"};
  std::error_code ec;
  if (std::filesystem::is_regular_file(s_.MENUBAR_ICON, ec)) {
    app.icon = s_.MENUBAR_ICON;
  } else {
    app.title = kPaw;
  }
  toolkit_.create_app(app);

  auto act = [this](void (FenrowApp::*op)(MenuItem&)) -> Action {
    return [this, op](MenuItem& item) { (this->*op)(item); };
  };
  status_item = toolkit_.make_item(kStarting);
  _capture_item = toolkit_.make_item("Stop", act(&FenrowApp::toggle_capture));
  _share_item = toolkit_.make_item(kShareNone, act(&FenrowApp::copy_code));
  _update_item = s_.installed_run
                     ? toolkit_.make_item(kUpdatesByApt)
                     : toolkit_.make_item(kCheckUpdates, act(&FenrowApp::update_clicked));
  _notified = false;
  _update_state = UpdateState::idle;

  std::string version = s_.app_version ? s_.app_version() : std::string("0.0.0");
  toolkit_.set_menu({
      toolkit_.make_item("Open live view", act(&FenrowApp::open_view)),
      toolkit_.make_item("Copy live link", act(&FenrowApp::copy_link)),
      _share_item,
      _capture_item,
      _build_camera_menu(),
      Separator{},
      toolkit_.make_item("Barkline v" + version),
      _update_item,
      status_item,
      Separator{},
  });

  _opened = false;
  _open_attempts = 0;
  if (s_.run_server) s_.run_server();

  open_timer_ = toolkit_.make_timer(1.5, [this](Timer& t) { _maybe_open(t); });
  open_timer_->start();
  if (!s_.installed_run) start_update_timers();

  toolkit_.every(3.0, [this] { refresh(); });
}

void FenrowApp::start_update_timers() {
  reflect_timer_ = toolkit_.make_timer(5.0, [this](Timer& t) { _reflect_update(t); });
  reflect_timer_->start();
  auto_check_timer_ = toolkit_.make_timer(21600.0, [this](Timer& t) { _auto_check(t); });
  auto_check_timer_->start();
  // The first check, 25 s after launch, from a timer thread of its own.
  if (s_.after) s_.after(25.0, [this] { _spawn_check(); });
}

std::optional<updater::StagedUpdate> FenrowApp::pending() const {
  std::lock_guard lk(pending_lock_);
  return _pending;
}

void FenrowApp::_spawn_check() {
  // A staged update already waits: a new download would wipe its stage
  // folder, and a failed one would hide it behind "Up to date".
  if (_update_state.load(std::memory_order_acquire) == UpdateState::pending) return;
  // Testing for a running check and claiming the slot is one step.
  if (check_running_.exchange(true)) return;
  bool started = s_.start_check_thread && s_.start_check_thread([this] {
    _bg_check();
    check_running_ = false;
  });
  if (!started) {
    // No thread: this check ends at once without an update, unless a
    // staged update arrived meanwhile.
    check_running_ = false;
    auto st = _update_state.load(std::memory_order_acquire);
    while (st != UpdateState::pending &&
           !_update_state.compare_exchange_weak(st, UpdateState::uptodate,
                                                std::memory_order_acq_rel)) {
    }
  }
}

bool FenrowApp::begin_checking() {
  // One step: a check thread that sets "pending" between a load and a store
  // would otherwise be overwritten.
  auto st = _update_state.load(std::memory_order_acquire);
  while (st == UpdateState::idle || st == UpdateState::uptodate) {
    if (_update_state.compare_exchange_weak(st, UpdateState::checking, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

void FenrowApp::_bg_check() {
  std::optional<updater::StagedUpdate> staged;
  try {
    auto info = s_.check_update ? s_.check_update() : std::nullopt;
    if (info && s_.stage_update) staged = s_.stage_update(*info);
  } catch (const std::exception&) {
    staged.reset();  // every check ends with a result, whatever went wrong
  }
  if (staged) {
    {
      std::lock_guard lk(pending_lock_);
      _pending = std::move(staged);
    }
    _update_state.store(UpdateState::pending, std::memory_order_release);
  } else {
    _update_state.store(UpdateState::uptodate, std::memory_order_release);
  }
}

void FenrowApp::_auto_check(Timer&) {
  if (!begin_checking()) return;
  _spawn_check();
}

void FenrowApp::_reflect_update(Timer&) {
  _render_update_item();
}

void FenrowApp::_render_update_item() {
  auto act = [this](MenuItem& item) { update_clicked(item); };
  auto st = _update_state.load(std::memory_order_acquire);
  auto staged = st == UpdateState::pending ? pending() : std::nullopt;
  if (st == UpdateState::pending && staged) {
    std::string title = "Install update " + staged->version + " & relaunch";
    if (_update_item->title() == title) return;
    _update_item->set_title(title);
    _update_item->set_action(act);
    if (!_notified) {
      _notified = true;
      toolkit_.notify("Barkline", "Update available",
                      "Version " + staged->version + " is ready to install.");
    }
  } else if (st == UpdateState::checking) {
    _update_item->set_title("Checking\xE2\x80\xA6");  // "Checking…"
    _update_item->clear_action();
  } else if (st == UpdateState::uptodate) {
    _update_item->set_title("Up to date \xE2\x9C\x93");  // "Up to date ✓"
    _update_item->set_action(act);
  } else {
    _update_item->set_title(kCheckUpdates);
    _update_item->set_action(act);
  }
}

std::shared_ptr<MenuItem> FenrowApp::_build_camera_menu() {
  auto submenu = toolkit_.make_item("Camera");
  _cam_items.clear();
  const camera::CameraListing listing =
      s_.list_cameras ? s_.list_cameras() : camera::CameraListing{};
  for (const auto& cam : listing.cameras) {
    auto item = toolkit_.make_item(cam.name, [this](MenuItem& chosen) { _pick_camera(chosen); });
    item->cam_uid = cam.uid;
    item->set_state(listing.current == cam.uid ? 1 : 0);
    _cam_items[cam.uid] = item;
    submenu->add(item);
  }
  if (listing.cameras.empty()) submenu->add(toolkit_.make_item("(no cameras found)"));
  return submenu;
}

void FenrowApp::_pick_camera(MenuItem& item) {
  if (!item.cam_uid) return;
  const std::string uid = *item.cam_uid;
  // Waits while the camera is opened: the owner asked for exactly that one.
  if (s_.select_camera) s_.select_camera(uid);
  for (auto& [key, cam] : _cam_items) cam->set_state(key == uid ? 1 : 0);
}

void FenrowApp::_maybe_open(Timer& timer) {
  if (_opened) {
    timer.stop();
    return;
  }
  ++_open_attempts;
  if (nonempty(s_.PUBLIC_URL) && s_.tunnel_enabled && s_.tunnel_enabled()) {
    bool connected = s_.tunnel_connected && s_.tunnel_connected();
    if (!connected && _open_attempts <= kOpenWaitTicks) return;
    toolkit_.open_url(open_url_for_owner());
  } else {
    toolkit_.open_url(s_.LOCAL_URL);
  }
  _opened = true;
  timer.stop();
}

std::string FenrowApp::view_url() const {
  return nonempty(s_.PUBLIC_URL) ? *s_.PUBLIC_URL : s_.LOCAL_URL;
}

std::string FenrowApp::open_url_for_owner() const {
  if (nonempty(s_.PUBLIC_URL) && s_.owner_link) {
    if (auto link = s_.owner_link()) return *link;
  }
  return view_url();
}

void FenrowApp::open_view(MenuItem&) {
  toolkit_.open_url(open_url_for_owner());
}

void FenrowApp::reopen() {
  toolkit_.open_url(open_url_for_owner());
}

void FenrowApp::copy_and_notify(const std::string& text, const std::string& subtitle,
                                const std::string& message) {
  if (!toolkit_.copy_to_clipboard(text)) return;
  toolkit_.notify("Barkline", subtitle, message);
}

void FenrowApp::copy_link(MenuItem&) {
  const std::string link = view_url();
  copy_and_notify(link, "Live link copied", link);
}

void FenrowApp::copy_code(MenuItem&) {
  auto code = s_.share_code ? s_.share_code() : std::nullopt;
  if (!nonempty(code)) return;
  copy_and_notify(*code, "Share code copied",
                  "Give " + *code + " to a friend to add this camera to their view.");
}

void FenrowApp::toggle_capture(MenuItem&) {
  // The capture lock orders these threads; the next refresh writes the
  // lasting title.
  std::function<void()> work;
  if (s_.is_capturing()) {
    _capture_item->set_title(kStopping);
    work = s_.stop_capture;
  } else {
    _capture_item->set_title(kStarting);
    work = s_.start_capture;
  }
  s_.in_background(std::move(work));
}

void FenrowApp::refresh() {
  auto code = s_.share_code ? s_.share_code() : std::nullopt;
  _share_item->set_title(nonempty(code) ? "Share code: " + *code : std::string(kShareNone));

  if (!s_.is_capturing()) {
    _capture_item->set_title("Start recording");
    status_item->set_title(kStoppedIdle);
    return;
  }
  _capture_item->set_title("Stop");
  if (!s_.tunnel_enabled || !s_.tunnel_enabled()) {
    status_item->set_title("Local only");
  } else if (s_.tunnel_connected && s_.tunnel_connected()) {
    status_item->set_title(s_.LABEL + ": online \xE2\x9C\x93");  // ✓
  } else {
    status_item->set_title(s_.LABEL + ": connecting\xE2\x80\xA6");  // …
  }
}

void FenrowApp::update_clicked(MenuItem&) {
  auto st = _update_state.load(std::memory_order_acquire);
  auto staged = st == UpdateState::pending ? pending() : std::nullopt;
  if (st == UpdateState::pending && staged) {
    toolkit_.notify("Barkline", "Updating\xE2\x80\xA6",  // "Updating…"
                    "Installing " + staged->version + " and relaunching.");
    // False (not running from a bundle): the item stays as it is.
    if (s_.install_update) s_.install_update(staged->app, [this] { toolkit_.quit(); });
    return;
  }
  if (!begin_checking()) return;
  _render_update_item();
  _spawn_check();
}

std::string menu_label_text(const std::string& title) {
  // An underscore marks the next character as the access key; two stand for
  // one shown.
  std::string out;
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

std::string notification_body_text(const std::string& text) {
  // Notification servers render a subset of markup in the body.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace barkline::menubar
