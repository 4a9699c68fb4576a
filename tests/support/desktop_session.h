#pragma once

// A desktop session made for a test: an X server (Xvfb), a private session
// bus, and the tray host and notification stand-ins of desktop_bus.py on it,
// recording every call. The test target defines DESKTOP_BUS (the script) and
// PYTHON3.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "eventually.h"
#include "slurp.h"

class DesktopSession {
 public:
  // `tray_host`: a tray host serves from the start; else only notifications.
  explicit DesktopSession(const std::filesystem::path& dir, bool tray_host = true) : dir_(dir) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                 "0", "320x240x24"},
        std::map<std::string, std::string>{}, dir / "xvfb.log");
    EXPECT_TRUE(eventually(
        [&] {
          std::smatch m;
          std::string log = slurp(dir / "xvfb.log");
          static const std::regex number("(^|\n)([0-9]+)\n");
          if (!std::regex_search(log, m, number)) return false;
          display_ = ":" + m[2].str();
          return true;
        },
        20s))
        << slurp(dir / "xvfb.log");

    // A bus that activates nothing: only what the test starts is on it.
    std::ofstream(dir / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:tmpdir=" << dir.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon",
                                 "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                                 "--print-address"},
        std::map<std::string, std::string>{}, dir / "bus.log");
    EXPECT_TRUE(eventually(
        [&] {
          std::string log = slurp(dir / "bus.log");
          auto nl = log.find('\n');
          if (nl == std::string::npos) return false;
          address_ = log.substr(0, nl);
          return true;
        },
        20s));

    services_ = std::make_unique<Child>(
        std::vector<std::string>{PYTHON3, DESKTOP_BUS, tray_host ? "serve" : "notifications",
                                 events().string()},
        env(), dir / "desktop_bus.log");
    EXPECT_TRUE(eventually([&] { return !of_kind("ready").empty(); }, 20s))
        << slurp(dir / "desktop_bus.log");
  }

  ~DesktopSession() {
    services_.reset();
    bus_.reset();
    close_display();
  }

  // A tray host that appears after the program started (the desktop's
  // extension enabled later): it takes over the notification server too.
  void start_tray_host() {
    using namespace std::chrono_literals;
    services_.reset();
    services_ = std::make_unique<Child>(
        std::vector<std::string>{PYTHON3, DESKTOP_BUS, "serve", events().string()}, env(),
        dir_ / "desktop_bus.log");
    EXPECT_TRUE(eventually([&] { return of_kind("ready").size() == 2; }, 20s))
        << slurp(dir_ / "desktop_bus.log");
  }

  // Ends the X server in order, so it removes its socket and lock file.
  void close_display() {
    using namespace std::chrono_literals;
    if (!xvfb_) return;
    xvfb_->signal(SIGTERM);
    EXPECT_TRUE(xvfb_->wait(10s));
    xvfb_.reset();
  }

  // What a program in this session gets.
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display_},
            {"WAYLAND_DISPLAY", "\x01unset"},
            {"DBUS_SESSION_BUS_ADDRESS", address_},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"NO_AT_BRIDGE", "1"}};
  }

  // Every call the stand-ins saw, one JSON object a line.
  std::filesystem::path events() const { return dir_ / "events.jsonl"; }
  std::vector<nlohmann::json> of_kind(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(events());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
  }

  // Runs the bus tool (or xclip) in this session: its exit status (absent
  // when it did not end within 30 s) and its output.
  std::pair<std::optional<int>, std::string> run(std::vector<std::string> argv) {
    using namespace std::chrono_literals;
    Child c(std::move(argv), env(), dir_ / "tool.log");
    auto status = c.wait(30s);
    return {status, c.output()};
  }
  // The same, for a call that must succeed.
  std::string run_ok(std::vector<std::string> argv) {
    auto [status, output] = run(std::move(argv));
    EXPECT_EQ(status, std::optional<int>(0)) << output;
    return output;
  }

  // The tray's menu as the tray host reads it over com.canonical.dbusmenu;
  // discarded JSON while none can be read.
  nlohmann::json menu() {
    return nlohmann::json::parse(run_ok({PYTHON3, DESKTOP_BUS, "menu", events().string()}), nullptr,
                                 false);
  }
  // The top level's labels.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    auto m = menu();
    if (!m.is_array()) return out;
    for (auto& e : m)
      if (e.is_object() && e.contains("label")) out.push_back(e["label"].get<std::string>());
    return out;
  }
  bool shows(const std::string& label) {
    auto l = labels();
    return std::find(l.begin(), l.end(), label) != l.end();
  }
  // Clicks an entry: its label, or "Submenu/label".
  void click(const std::string& path) {
    run_ok({PYTHON3, DESKTOP_BUS, "click", events().string(), path});
  }
  std::string clipboard() { return run_ok({"/usr/bin/xclip", "-o", "-selection", "clipboard"}); }

 private:
  std::filesystem::path dir_;
  std::string display_, address_;
  std::unique_ptr<Child> xvfb_, bus_, services_;
};
