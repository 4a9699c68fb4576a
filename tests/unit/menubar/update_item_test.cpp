// The update item of the tray: its state machine on the fake toolkit, with
// the timers, the first-check timer and the check threads driven by hand.
#include <gtest/gtest.h>

#include <deque>

#include "fake_toolkit.h"
#include "menubar/fenrow_app.h"
#include "menubar/fenrow_app_testing.h"

using barkline::menubar::AppServices;
using barkline::menubar::FenrowApp;
using barkline::menubar::FenrowAppTesting;
using barkline::menubar::UpdateState;
using barkline::updater::StagedUpdate;
using barkline::updater::UpdateInfo;

namespace {

const std::string kCheckFor = "Check for Updates\xE2\x80\xA6";
const std::string kChecking = "Checking\xE2\x80\xA6";
const std::string kUpToDate = "Up to date \xE2\x9C\x93";
const std::string kInstall = "Install update 2.0.0 & relaunch";

// Self-update as the item sees it; every result is the test's.
struct Updates {
  bool offered = false;                       // the feed has a newer version
  bool staged = true;                         // and it downloads and verifies
  bool install_result = true;                 // installing starts
  bool threads_start = true;                  // a check thread can be started
  std::deque<std::function<void()>> threads;  // started check threads, run by hand
  std::vector<std::pair<double, std::function<void()>>> one_shots;
  int checks = 0;
  std::vector<std::filesystem::path> installs;

  AppServices services() {
    AppServices s;
    s.LOCAL_URL = "http://127.0.0.1:8765/";
    s.app_version = [] { return std::string("1.0.0"); };
    s.is_capturing = [] { return false; };
    s.in_background = [](std::function<void()>) {};
    s.check_update = [this]() -> std::optional<UpdateInfo> {
      ++checks;
      if (!offered) return std::nullopt;
      return UpdateInfo{"2.0.0", "https://h/v2.zip", ""};
    };
    s.stage_update = [this](const UpdateInfo& info) -> std::optional<StagedUpdate> {
      if (!staged) return std::nullopt;
      return StagedUpdate{*info.version, "/stage/Barkline.app"};
    };
    s.install_update = [this](const std::filesystem::path& app, std::function<void()> quit) {
      installs.push_back(app);
      if (install_result) quit();
      return install_result;
    };
    s.start_check_thread = [this](std::function<void()> work) {
      if (!threads_start) return false;
      threads.push_back(std::move(work));
      return true;
    };
    s.after = [this](double seconds, std::function<void()> work) {
      one_shots.emplace_back(seconds, std::move(work));
    };
    return s;
  }
  // The oldest running check thread runs to its end.
  void finish_check() {
    ASSERT_FALSE(threads.empty());
    auto w = std::move(threads.front());
    threads.pop_front();
    w();
  }
};

struct Rig {
  Updates u;
  menubar_test::Toolkit tk;
  std::unique_ptr<FenrowApp> app;
  Rig(bool offered, bool staged = true) {
    u.offered = offered;
    u.staged = staged;
    app = std::make_unique<FenrowApp>(tk, u.services());
  }
  menubar_test::FakeTimer& timer(double period) {
    for (auto* t : tk.timers)
      if (t->period == period) return *t;
    throw std::runtime_error("no such timer");
  }
  void tick5() { timer(5.0).tick(); }
  void tick6h() { timer(21600.0).tick(); }
  void first_check_timer() { u.one_shots.at(0).second(); }
  // The update item's row, as the construction test lists the menu.
  menubar_test::Item& item() { return *tk.at(7); }
  UpdateState state() { return FenrowAppTesting::update_state(*app); }
  void click() { item().choose(); }
};

// One step of a scenario and what must hold after it.
struct Step {
  const char* event;  // tick5, tick6h, oneshot, click, finish
  UpdateState state;
  std::string title;
  bool action;
  size_t threads;        // check threads waiting to run
  size_t notifications;  // shown so far
};

void run(Rig& r, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    std::string e = s.event;
    SCOPED_TRACE("step " + std::to_string(i) + ": " + e);
    if (e == "tick5") r.tick5();
    if (e == "tick6h") r.tick6h();
    if (e == "oneshot") r.first_check_timer();
    if (e == "click") r.click();
    if (e == "finish") r.u.finish_check();
    EXPECT_EQ(r.state(), s.state);
    EXPECT_EQ(r.item().title(), s.title);
    EXPECT_EQ(r.item().has_action(), s.action);
    EXPECT_EQ(r.u.threads.size(), s.threads);
    EXPECT_EQ(r.tk.notifications.size(), s.notifications);
  }
}

// The launch-open timer, the item's redraw every 5 s and the check every
// six hours all run; the first check comes 25 s after launch.
TEST(UpdateItem, TimersRunAtTheirPeriods) {
  Rig r(false);
  ASSERT_EQ(r.tk.timers.size(), 3u);
  for (double period : {1.5, 5.0, 21600.0}) EXPECT_TRUE(r.timer(period).running()) << period;
  ASSERT_EQ(r.u.one_shots.size(), 1u);
  EXPECT_EQ(r.u.one_shots[0].first, 25.0);
  EXPECT_EQ(r.item().title(), kCheckFor);
  EXPECT_EQ(r.state(), UpdateState::idle);
}

TEST(UpdateItem, FirstCheckFindsNothing) {
  using S = UpdateState;
  Rig r(false);
  run(r, {
             {"oneshot", S::idle, kCheckFor, true, 1, 0},
             {"tick5", S::idle, kCheckFor, true, 1, 0},    // unchanged while it runs
             {"oneshot", S::idle, kCheckFor, true, 1, 0},  // one check at a time
             {"finish", S::uptodate, kCheckFor, true, 0, 0},
             {"tick5", S::uptodate, kUpToDate, true, 0, 0},
             // A click starts a new check and shows it at once.
             {"click", S::checking, kChecking, false, 1, 0},
             {"click", S::checking, kChecking, false, 1, 0},
             {"tick6h", S::checking, kChecking, false, 1, 0},
             {"finish", S::uptodate, kChecking, false, 0, 0},
             {"tick5", S::uptodate, kUpToDate, true, 0, 0},
             // The automatic check from "uptodate".
             {"tick6h", S::checking, kUpToDate, true, 1, 0},
             {"tick5", S::checking, kChecking, false, 1, 0},
             {"finish", S::uptodate, kChecking, false, 0, 0},
         });
  EXPECT_EQ(r.u.checks, 3);
}

TEST(UpdateItem, FoundUpdateNotifiesOnceAndInstallsOnClick) {
  using S = UpdateState;
  Rig r(true);
  run(r, {
             // A click during the first check lets that check's result serve.
             {"oneshot", S::idle, kCheckFor, true, 1, 0},
             {"click", S::checking, kChecking, false, 1, 0},
             {"finish", S::pending, kChecking, false, 0, 0},
             {"tick5", S::pending, kInstall, true, 0, 1},
             {"tick5", S::pending, kInstall, true, 0, 1},
             {"tick6h", S::pending, kInstall, true, 0, 1},
             {"oneshot", S::pending, kInstall, true, 0, 1},
         });
  ASSERT_TRUE(FenrowAppTesting::pending(*r.app));
  EXPECT_EQ(FenrowAppTesting::pending(*r.app)->version, "2.0.0");
  EXPECT_EQ(r.tk.notifications[0],
            (std::vector<std::string>{"Barkline", "Update available",
                                      "Version 2.0.0 is ready to install."}));

  // Not running from a bundle: "Updating…" shows, the item stays.
  r.u.install_result = false;
  run(r, {{"click", S::pending, kInstall, true, 0, 2}});
  EXPECT_EQ(r.tk.notifications[1], (std::vector<std::string>{"Barkline", "Updating\xE2\x80\xA6",
                                                             "Installing 2.0.0 and relaunching."}));
  EXPECT_FALSE(r.tk.quit_called);
  // From a bundle: the installer starts and the application quits.
  r.u.install_result = true;
  r.click();
  EXPECT_EQ(r.u.installs,
            (std::vector<std::filesystem::path>{"/stage/Barkline.app", "/stage/Barkline.app"}));
  EXPECT_TRUE(r.tk.quit_called);
  EXPECT_EQ(r.tk.notifications.size(), 3u);
  EXPECT_EQ(r.u.checks, 1);
}

TEST(UpdateItem, ChecksThatEndWithoutAStagedUpdate) {
  using S = UpdateState;
  // Offered, but rejected on the way (download, checksum, signature).
  Rig r(true, false);
  run(r, {
             {"tick6h", S::checking, kCheckFor, true, 1, 0},
             {"finish", S::uptodate, kCheckFor, true, 0, 0},
             {"tick5", S::uptodate, kUpToDate, true, 0, 0},
         });
  EXPECT_FALSE(FenrowAppTesting::pending(*r.app));
  // No thread to be had: that check ends at once, up to date.
  Rig none(false);
  none.u.threads_start = false;
  run(none, {
                {"click", S::uptodate, kChecking, false, 0, 0},
                {"tick5", S::uptodate, kUpToDate, true, 0, 0},
                {"click", S::uptodate, kChecking, false, 0, 0},
            });
}

// An installed run is updated by apt: the item says so and offers nothing to
// click, and the feed is never asked, however new its offer.
TEST(UpdateItem, InstalledRunLeavesUpdatesToApt) {
  Updates u;
  u.offered = true;
  menubar_test::Toolkit tk;
  auto services = u.services();
  services.installed_run = true;
  FenrowApp app(tk, std::move(services));
  auto& item = *tk.at(7);
  EXPECT_EQ(item.title(), "Updates come with apt");
  EXPECT_FALSE(item.has_action());
  item.choose();
  // Only the launch-open timer runs: no redraw, no six-hourly or first check.
  ASSERT_EQ(tk.timers.size(), 1u);
  EXPECT_EQ(tk.timers[0]->period, 1.5);
  EXPECT_TRUE(u.one_shots.empty());
  EXPECT_TRUE(u.threads.empty());
  EXPECT_EQ(u.checks, 0);
  EXPECT_EQ(item.title(), "Updates come with apt");
  EXPECT_EQ(FenrowAppTesting::update_state(app), UpdateState::idle);
  EXPECT_TRUE(tk.notifications.empty());
}

}  // namespace
