#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "menubar/toolkit.h"

namespace barkline::menubar {

// The toolkit on a Linux desktop: the tray item is an Ayatana AppIndicator
// (a StatusNotifierItem on the session bus, its GtkMenu exported over
// com.canonical.dbusmenu), notifications go through libnotify, timers run
// on the GLib main loop, the clipboard is GTK's and URLs open with GIO's
// default handler (xdg-open when GIO has none).
class GtkToolkit : public Toolkit {
 public:
  // Call gtk_init_check first; see desktop_available().
  GtkToolkit();
  ~GtkToolkit() override;

  void create_app(const AppDescription& app) override;
  std::shared_ptr<MenuItem> make_item(const std::string& title,
                                      std::optional<Action> action = std::nullopt) override;
  void set_menu(std::vector<MenuEntry> entries) override;
  std::unique_ptr<Timer> make_timer(double seconds, TimerCallback callback) override;
  void every(double seconds, std::function<void()> operation) override;
  bool notify(const std::string& title, const std::string& subtitle,
              const std::string& message) override;
  bool copy_to_clipboard(const std::string& text) override;
  void open_url(const std::string& url) override;
  void quit() override;
  int run() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the display; false when there is no desktop session to show a tray
// item in.
bool desktop_available();

// A tray host (StatusNotifierWatcher) owns its name on the session bus.
bool tray_host_present();

// One running barkline per desktop session. Registers this process under
// the application id; `on_reopen` runs on the UI thread whenever another
// launch asks for it.
class SingleInstance {
 public:
  explicit SingleInstance(std::function<void()> on_reopen);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when another barkline already runs; it has then been asked to
  // open the live view.
  bool handed_over() const { return remote_; }

 private:
  static void on_activate(void* app, void* self);
  void* app_ = nullptr;  // GApplication
  std::function<void()> on_reopen_;
  bool remote_ = false;
};

// Runs `handler` on the UI thread at SIGINT and SIGTERM.
void on_quit_signals(std::function<void()> handler);

// Runs `handler` when the connection to the display is lost (the desktop
// session ended under us); it must end the process.
void on_display_lost(std::function<void()> handler);

}  // namespace barkline::menubar
