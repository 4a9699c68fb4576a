#pragma once

// What the tray shell needs of a desktop toolkit, and nothing more: one tray
// item with a menu, items whose title, action and check mark change at run
// time, repeating timers on the UI thread, notifications, the clipboard,
// opening a URL, quit and run. FenrowApp is written against this interface
// only; menubar/gtk_toolkit.* is the Linux implementation and tests use a
// fake.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace barkline::menubar {

class MenuItem;
class Timer;

using Action = std::function<void(MenuItem&)>;
using TimerCallback = std::function<void(Timer&)>;

// One entry of the menu. Titles, actions and check marks are read and
// changed on the UI thread only.
class MenuItem {
 public:
  virtual ~MenuItem() = default;

  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;
  // Runs on the UI thread with this item when the item is chosen.
  virtual void set_action(Action action) = 0;
  // Without an action the item does nothing when chosen.
  virtual void clear_action() = 0;
  virtual bool has_action() const = 0;
  // Check mark: 1 on, 0 off.
  virtual void set_state(int state) = 0;
  virtual int state() const = 0;
  // Makes this item a submenu (at the first call) and appends `child` to it.
  virtual void add(std::shared_ptr<MenuItem> child) = 0;

  // The uid of the camera this item picks; only camera items carry one.
  std::optional<std::string> cam_uid;
};

// A separator line between menu entries.
struct Separator {};

using MenuEntry = std::variant<std::shared_ptr<MenuItem>, Separator>;

// A repeating timer on the UI thread. It does nothing until started; its
// callback runs once per period (first after one period) and may stop it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

// How the application object is created: the tray item shows the icon when
// one is given, else the title.
struct AppDescription {
  std::string name;                           // "Barkline"
  std::optional<std::filesystem::path> icon;  // shown as a monochrome template
  std::optional<std::string> title;           // shown when there is no icon
  std::string quit_title;                     // the toolkit's own quit item
};

// Every text handed to a toolkit is plain text: the toolkit escapes it for
// each place (markup in a notification body, access keys in a menu label).
std::string menu_label_text(const std::string& title);
std::string notification_body_text(const std::string& text);

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // The application object and its one tray item.
  virtual void create_app(const AppDescription& app) = 0;
  virtual std::shared_ptr<MenuItem> make_item(const std::string& title,
                                              std::optional<Action> action = std::nullopt) = 0;
  // The menu in this order; the toolkit adds its quit item, titled as
  // create_app said, after the last entry.
  virtual void set_menu(std::vector<MenuEntry> entries) = 0;

  // A repeating timer of `seconds`, not yet started.
  virtual std::unique_ptr<Timer> make_timer(double seconds, TimerCallback callback) = 0;
  // Runs `operation` on the UI thread every `seconds` while the application
  // runs (the timer of an operation).
  virtual void every(double seconds, std::function<void()> operation) = 0;

  // A system notification; false when it could not be shown.
  virtual bool notify(const std::string& title, const std::string& subtitle,
                      const std::string& message) = 0;

  // Desktop facilities. The clipboard keeps `text` after the menu closes;
  // false when the clipboard would not take it.
  virtual bool copy_to_clipboard(const std::string& text) = 0;
  // Opens `url` with the desktop's default handler; never waits for it.
  virtual void open_url(const std::string& url) = 0;

  // Ends run(); safe to call from the UI thread at any time.
  virtual void quit() = 0;
  // Runs the UI loop on the calling (main) thread until quit().
  virtual int run() = 0;
};

}  // namespace barkline::menubar
