#include "menubar/gtk_toolkit.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include "core/log.h"
#include "core/process.h"

namespace barkline::menubar {

namespace {

constexpr const char* kAppId = "org.barkline.Barkline";

guint period_ms(double seconds) {
  return static_cast<guint>(std::lround(std::max(seconds, 0.001) * 1000.0));
}

// A menu entry whose GTK widget is made when it is placed in a menu: only
// then is it known whether it needs a check mark (camera items get theirs
// before they are placed).
class GtkItem : public MenuItem {
 public:
  GtkItem(std::string title, std::optional<Action> action)
      : title_(std::move(title)), action_(std::move(action)) {}
  ~GtkItem() override {
    if (widget_) g_object_unref(widget_);
  }

  std::string title() const override { return title_; }
  void set_title(const std::string& title) override {
    if (title == title_) return;  // each change is a layout update on the bus
    title_ = title;
    if (widget_) gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), menu_label_text(title_).c_str());
  }
  void set_action(Action action) override {
    action_ = std::move(action);
    sync_sensitive();
  }
  void clear_action() override {
    action_.reset();
    sync_sensitive();
  }
  bool has_action() const override { return action_.has_value(); }
  void set_state(int state) override {
    state_ = state;
    checkable_ = true;
    show_state();
  }
  int state() const override { return state_; }
  void add(std::shared_ptr<MenuItem> child) override {
    children_.push_back(std::static_pointer_cast<GtkItem>(child));
    if (submenu_) submenu_append(*children_.back());
  }

  // The widget, made at the first call.
  GtkWidget* widget() {
    if (widget_) return widget_;
    // Labels are read with access keys everywhere (GTK and the tray's menu
    // export alike), so every title is escaped for them, now and at each
    // change.
    std::string label = menu_label_text(title_);
    widget_ = checkable_ ? gtk_check_menu_item_new_with_mnemonic(label.c_str())
                         : gtk_menu_item_new_with_mnemonic(label.c_str());
    g_object_ref_sink(widget_);
    handler_ = g_signal_connect(widget_, "activate", G_CALLBACK(&GtkItem::on_activate), this);
    show_state();
    if (!children_.empty()) {
      submenu_ = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_), submenu_);
      for (auto& c : children_) submenu_append(*c);
    } else {
      sync_sensitive();
    }
    return widget_;
  }

 private:
  static void on_activate(GtkMenuItem*, gpointer self) {
    auto* item = static_cast<GtkItem*>(self);
    if (item->action_) {
      Action action = *item->action_;  // the action may replace itself
      try {
        action(*item);
      } catch (const std::exception& e) {
        menubar_log(std::string("menu action failed: ") + e.what());
      }
    }
    // GTK toggled the mark by itself; keep what the action decided.
    item->show_state();
  }
  // Shows state_ as the check mark. GTK's set_active activates the item
  // when the state changes, so our handler is blocked meanwhile.
  void show_state() {
    if (!widget_ || !GTK_IS_CHECK_MENU_ITEM(widget_)) return;
    auto* check = GTK_CHECK_MENU_ITEM(widget_);
    if (gtk_check_menu_item_get_active(check) == (state_ != 0)) return;
    g_signal_handler_block(widget_, handler_);
    gtk_check_menu_item_set_active(check, state_ != 0);
    g_signal_handler_unblock(widget_, handler_);
  }
  void submenu_append(GtkItem& child) {
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu_), child.widget());
    gtk_widget_show(child.widget());
  }
  // An item without an action is shown greyed out: choosing it does nothing.
  void sync_sensitive() {
    if (widget_ && children_.empty()) gtk_widget_set_sensitive(widget_, action_.has_value());
  }

  std::string title_;
  std::optional<Action> action_;
  int state_ = 0;
  bool checkable_ = false;
  GtkWidget* widget_ = nullptr;
  gulong handler_ = 0;
  GtkWidget* submenu_ = nullptr;  // owned by widget_
  std::vector<std::shared_ptr<GtkItem>> children_;
};

class GlibTimer : public Timer {
 public:
  GlibTimer(double seconds, TimerCallback cb) : ms_(period_ms(seconds)), cb_(std::move(cb)) {}
  ~GlibTimer() override { stop(); }

  void start() override {
    if (id_) return;
    id_ = g_timeout_add(ms_, &GlibTimer::tick, this);
  }
  void stop() override {
    if (!id_) return;
    // Inside the callback the source ends by returning G_SOURCE_REMOVE.
    if (!in_tick_) g_source_remove(id_);
    id_ = 0;
  }
  bool running() const override { return id_ != 0; }

 private:
  static gboolean tick(gpointer self) {
    auto* t = static_cast<GlibTimer*>(self);
    guint mine = t->id_;
    t->in_tick_ = true;
    try {
      t->cb_(*t);
    } catch (const std::exception& e) {
      menubar_log(std::string("timer failed: ") + e.what());
    }
    t->in_tick_ = false;
    if (t->id_ != mine) {
      // Stopped (and maybe started again) by the callback.
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  guint ms_;
  TimerCallback cb_;
  guint id_ = 0;
  bool in_tick_ = false;
};

// Clipboard contents, owned by the clipboard until it is replaced.
void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer text) {
  const auto* s = static_cast<const std::string*>(text);
  gtk_selection_data_set_text(data, s->c_str(), static_cast<gint>(s->size()));
}
void clipboard_clear(GtkClipboard*, gpointer text) {
  delete static_cast<std::string*>(text);
}

// Puts the folder of our icon in the icon theme's search path. Without a
// tray host the indicator falls back to a GtkStatusIcon, and that fallback
// looks the folder up with a loop that reads on past the end of the path list
// until it meets a non-null word when the folder is not in it: a read of
// freed or unmapped heap (a SEGV under AddressSanitizer's allocator). With
// the folder already listed, the loop stops at it.
void add_icon_folder(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &path, &n);
  bool listed = false;
  for (gint i = 0; i < n && !listed; ++i) listed = g_strcmp0(path[i], dir.c_str()) == 0;
  g_strfreev(path);
  if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

void launch_done(GObject*, GAsyncResult* result, gpointer url) {
  std::unique_ptr<std::string> owned(static_cast<std::string*>(url));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    // No GIO handler for the scheme: the desktop's own opener may know one.
    g_clear_error(&error);
    spawn_detached({"xdg-open", *owned});
  }
}

}  // namespace

struct GtkToolkit::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string quit_title = "Quit";
  std::vector<MenuEntry> entries;  // keeps the items alive with the menu
  std::vector<std::unique_ptr<Timer>> operations;
  bool notify_ready = false;
};

GtkToolkit::GtkToolkit() : impl_(std::make_unique<Impl>()) {}

GtkToolkit::~GtkToolkit() {
  impl_->operations.clear();
  if (impl_->menu) g_object_unref(impl_->menu);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->notify_ready) notify_uninit();
}

void GtkToolkit::create_app(const AppDescription& app) {
  g_set_application_name(app.name.c_str());
  impl_->notify_ready = notify_init(app.name.c_str());
  impl_->quit_title = app.quit_title;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (app.icon) {
    // The host finds the icon by name in the theme path we give it.
    std::string dir = app.icon->parent_path().string();
    std::string name = app.icon->stem().string();
    add_icon_folder(dir);
    impl_->indicator = app_indicator_new_with_path(
        "barkline", name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  } else {
    impl_->indicator = app_indicator_new("barkline", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_label(impl_->indicator, app.title.value_or("").c_str(), "");
  }
  app_indicator_set_title(impl_->indicator, app.name.c_str());
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

std::shared_ptr<MenuItem> GtkToolkit::make_item(const std::string& title,
                                                std::optional<Action> action) {
  return std::make_shared<GtkItem>(title, std::move(action));
}

void GtkToolkit::set_menu(std::vector<MenuEntry> entries) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (auto& e : entries) {
    if (std::holds_alternative<Separator>(e)) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    } else {
      auto item = std::static_pointer_cast<GtkItem>(std::get<std::shared_ptr<MenuItem>>(e));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item->widget());
    }
  }
  GtkWidget* quit = gtk_menu_item_new_with_label(impl_->quit_title.c_str());
  g_signal_connect_swapped(quit, "activate",
                           G_CALLBACK(+[](gpointer tk) { static_cast<GtkToolkit*>(tk)->quit(); }),
                           this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  if (impl_->menu) g_object_unref(impl_->menu);
  impl_->menu = menu;
  impl_->entries = std::move(entries);
  if (impl_->indicator) app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
}

std::unique_ptr<Timer> GtkToolkit::make_timer(double seconds, TimerCallback callback) {
  return std::make_unique<GlibTimer>(seconds, std::move(callback));
}

void GtkToolkit::every(double seconds, std::function<void()> operation) {
  auto t = make_timer(seconds, [op = std::move(operation)](Timer&) { op(); });
  t->start();
  impl_->operations.push_back(std::move(t));
}

bool GtkToolkit::notify(const std::string& title, const std::string& subtitle,
                        const std::string& message) {
  // A notification can come before the application is made (a start that
  // ends early says why).
  if (!impl_->notify_ready) impl_->notify_ready = notify_init("Barkline");
  if (!impl_->notify_ready) return false;
  // The application name is the title; the summary is the subtitle.
  (void)title;
  NotifyNotification* n =
      notify_notification_new(subtitle.c_str(), notification_body_text(message).c_str(), nullptr);
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error);
  g_clear_error(&error);
  g_object_unref(n);
  return ok;
}

bool GtkToolkit::copy_to_clipboard(const std::string& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  auto* owned = new std::string(text);  // freed by clipboard_clear
  bool ok = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), clipboard_get,
                                        clipboard_clear, owned);
  gtk_target_table_free(targets, n);
  if (!ok) {
    delete owned;
    return false;
  }
  // Hands the text to a clipboard manager, where there is one, so that it
  // outlives this process too.
  gtk_clipboard_set_can_store(cb, nullptr, 0);
  return true;
}

void GtkToolkit::open_url(const std::string& url) {
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, launch_done,
                                          new std::string(url));
}

void GtkToolkit::quit() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

int GtkToolkit::run() {
  gtk_main();
  return 0;
}

bool desktop_available() {
  // A tray item and its menu draw nothing with OpenGL; without this GDK
  // loads the GL driver (tens of MB, all of LLVM for software rendering).
  g_setenv("GDK_GL", "disable", FALSE);
  return gtk_init_check(nullptr, nullptr);
}

bool tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

SingleInstance::SingleInstance(std::function<void()> on_reopen) : on_reopen_(std::move(on_reopen)) {
  GApplication* app = g_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  app_ = app;
  g_signal_connect(app, "activate", G_CALLBACK(&SingleInstance::on_activate), this);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    // No session bus: nothing to share the desktop with, so run alone.
    g_clear_error(&error);
    return;
  }
  if (g_application_get_is_remote(app)) {
    remote_ = true;
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
  }
}

SingleInstance::~SingleInstance() {
  if (app_) g_object_unref(static_cast<GApplication*>(app_));
}

void SingleInstance::on_activate(void*, void* self) {
  auto* s = static_cast<SingleInstance*>(self);
  if (s->on_reopen_) s->on_reopen_();
}

void on_quit_signals(std::function<void()> handler) {
  auto* h = new std::function<void()>(std::move(handler));  // lives as long as the process
  auto cb = +[](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, cb, h);
  g_unix_signal_add(SIGTERM, cb, h);
}

namespace {
std::function<void()>* display_lost = nullptr;  // lives as long as the process
}  // namespace

void on_display_lost(std::function<void()> handler) {
  display_lost = new std::function<void()>(std::move(handler));
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    // Replaces GDK's handler, which ends the process at once.
    XSetIOErrorHandler(+[](Display*) -> int {
      if (display_lost) (*display_lost)();
      ::_exit(1);
    });
  }
#endif
}

}  // namespace barkline::menubar
