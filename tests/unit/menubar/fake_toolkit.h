/*
 * Lets a test drive the menu shell without a display or a clock. What the shell asks for lands in
 * public fields of Toolkit, where the test reads it; the test plays the user through
 * Item::choose() and the clock through FakeTimer::tick() or the stored operations. Nothing here
 * fires by itself, and run() returns 0 at once, so callbacks run on the calling thread in the
 * order the test picks.
 */
#pragma once

// A toolkit that records what the shell asks of it, with timers that tests
// tick by hand.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "menubar/toolkit.h"

namespace menubar_test {

using namespace barkline::menubar;

class Item : public MenuItem {
 public:
  Item(std::string title, std::optional<Action> action)
      : title_(std::move(title)), action_(std::move(action)) {}
  std::string title() const override { return title_; }
  void set_title(const std::string& t) override { title_ = t; }
  void set_action(Action a) override { action_ = std::move(a); }
  void clear_action() override { action_.reset(); }
  bool has_action() const override { return action_.has_value(); }
  void set_state(int s) override { state_ = s; }
  int state() const override { return state_; }
  void add(std::shared_ptr<MenuItem> child) override { children.push_back(std::move(child)); }

  // What the user does: choosing the item runs its action, if any.
  void choose() {
    if (action_) (*action_)(*this);
  }

  std::vector<std::shared_ptr<MenuItem>> children;

 private:
  std::string title_;
  std::optional<Action> action_;
  int state_ = 0;
};

class FakeTimer : public Timer {
 public:
  FakeTimer(double seconds, TimerCallback cb) : period(seconds), cb_(std::move(cb)) {}
  void start() override { running_ = true; }
  void stop() override { running_ = false; }
  bool running() const override { return running_; }
  // One period has passed.
  void tick() {
    // A stopped timer swallows the tick, so a test may go on ticking to prove that nothing more
    // happens. The callback gets the timer itself and can stop it from inside.
    if (running_) cb_(*this);
  }
  double period;

 private:
  TimerCallback cb_;
  bool running_ = false;
};

class Toolkit : public barkline::menubar::Toolkit {
 public:
  void create_app(const AppDescription& a) override { app = a; }
  std::shared_ptr<MenuItem> make_item(const std::string& title,
                                      std::optional<Action> action) override {
    return std::make_shared<Item>(title, std::move(action));
  }
  void set_menu(std::vector<MenuEntry> e) override { entries = std::move(e); }
  std::unique_ptr<Timer> make_timer(double seconds, TimerCallback cb) override {
    auto t = std::make_unique<FakeTimer>(seconds, std::move(cb));
    // The caller owns the timer; this raw pointer is valid only while the caller keeps it alive.
    timers.push_back(t.get());
    return t;
  }
  void every(double seconds, std::function<void()> op) override {
    operations.push_back({seconds, std::move(op)});
  }
  bool notify(const std::string& title, const std::string& subtitle,
              const std::string& message) override {
    notifications.push_back({title, subtitle, message});
    return true;
  }
  bool copy_to_clipboard(const std::string& text) override {
    // A failed copy leaves the earlier clipboard text in place, so a test can tell it from a copy
    // of empty text.
    if (!clipboard_works) return false;
    clipboard = text;
    return true;
  }
  void open_url(const std::string& url) override { opened.push_back(url); }
  void quit() override { quit_called = true; }
  int run() override { return 0; }

  // The item at a menu position (0-based); null for a separator.
  Item* at(size_t i) const {
    if (std::holds_alternative<Separator>(entries.at(i))) return nullptr;
    // The cast holds because make_item() creates nothing but Item. A position past the end throws
    // from entries.at().
    return static_cast<Item*>(std::get<std::shared_ptr<MenuItem>>(entries.at(i)).get());
  }
  Item* find(const std::string& title) const {
    // Compares the titles as they are now and returns the first match, or null. Separators are
    // skipped and submenus are not searched.
    for (size_t i = 0; i < entries.size(); ++i)
      if (auto* it = at(i); it && it->title() == title) return it;
    return nullptr;
  }

  AppDescription app;
  std::vector<MenuEntry> entries;
  std::vector<FakeTimer*> timers;
  std::vector<std::pair<double, std::function<void()>>> operations;
  std::vector<std::vector<std::string>> notifications;
  bool clipboard_works = true;
  std::string clipboard;
  std::vector<std::string> opened;
  bool quit_called = false;
};

}  // namespace menubar_test
