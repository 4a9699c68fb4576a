// The real barkline in a desktop session made for the test: an X server
// (Xvfb), a private session bus, a tray host and a notification server
// (desktop_bus.py, recording every call), a browser stand-in, the FIFO
// microphone, the test cameras and a real sshd as the relay. The menu is read
// and clicked over com.canonical.dbusmenu, as a desktop shell does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "child.h"
#include "desktop_session.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "http_client.h"
#include "relay_fixture.h"
#include "temp_dir.h"
#include "testcam.h"
#include "wav_reader.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> labels(const json& entries) {
  std::vector<std::string> out;
  for (auto& e : entries)
    out.push_back(e["type"] == "separator" ? "-" : e["label"].get<std::string>());
  return out;
}

// A barkline for one test: its own folders, port, microphone, cameras and
// browser stand-in.
struct Tray {
  TempDir t;
  int port = free_port();
  std::map<std::string, std::string> env;
  std::unique_ptr<FifoMicrophone> mic;

  Tray() {
    env = fenrow_env(t.path, port);
    env["FENROW_OPEN_BROWSER"] = "\x01unset";  // the tray decides
    env["XDG_CONFIG_HOME"] = (t.path / "config").string();
    env["GST_REGISTRY"] = (t.path / "registry.bin").string();
    env["GST_PLUGIN_PATH"] = TESTCAM_PLUGIN_DIR;
    env["BARKLINE_TESTCAM"] = (t.path / "cameras").string();
    set_test_cameras(t.path / "cameras", "");
    mic = std::make_unique<FifoMicrophone>(t.path, lfsr_signal(0.25f));
    env["ALSA_CONFIG_PATH"] = mic->alsa_config().string();

    // The browser: a recording stand-in, both as xdg-open and as GIO's
    // default handler for web links.
    fs::create_directories(t.path / "bin");
    auto browser = t.path / "bin" / "xdg-open";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string()
                           << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    env["PATH"] = (t.path / "bin").string() + ":" + std::getenv("PATH");
    fs::create_directories(t.path / "data" / "applications");
    std::ofstream(t.path / "data" / "applications" / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(t.path / "config");
    std::ofstream(t.path / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
           "x-scheme-handler/https=test-browser.desktop\n";
  }

  fs::path support() const { return t.path / "data" / "Fenrow"; }
  fs::path opened_file() const { return t.path / "opened.txt"; }
  std::vector<std::string> opened() const { return lines_of(opened_file()); }
  std::string local_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  std::unique_ptr<Child> start(const DesktopSession& desktop,
                               const std::string& log = "barkline.log") {
    auto all = env;
    for (auto& [k, v] : desktop.env()) all[k] = v;
    return std::make_unique<Child>(std::vector<std::string>{BARKLINE_PATH}, all, t.path / log);
  }

  json status() {
    RawClient api(port);
    return json::parse(api.get("/api/status").body, nullptr, false);
  }

  fs::path newest_wav() const {
    std::vector<fs::path> runs;
    for (auto& e : fs::directory_iterator(t.path / "archive"))
      if (e.is_directory()) runs.push_back(e.path());
    std::sort(runs.begin(), runs.end());
    return runs.empty() ? fs::path() : runs.back() / "audio.wav";
  }
};

// Kills, by PID, any ssh child a failed test left behind.
struct SshSweep {
  std::string spec;
  ~SshSweep() {
    for (pid_t pid : relay_test::pids_matching(spec)) ::kill(pid, SIGKILL);
  }
};

void expect_exact_wav(const fs::path& wav) {
  auto w = read_wav(wav);
  EXPECT_EQ(w.file_size, 44u + w.data_size) << wav;  // the header declares every byte
  EXPECT_GT(w.data_size, 22050u * 2) << wav;         // at least a second of audio
}

const std::string kPublic = "https://rex.relay.test/";

}  // namespace

TEST(Barkline, TheTrayMenuDrivesTheService) {
  Tray tray;
  DesktopSession desktop(tray.t.path / "desktop", true);

  // An enrolled installation whose tunnel reaches a real sshd.
  relay_test::SshRelay relay(tray.t.path / "relay");
  int remote_port = free_port();
  fs::create_directories(tray.support());
  relay_test::must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "barkline", "-f",
                        (tray.support() / "id_tunnel").string()});
  relay.authorize(slurp(tray.support() / "id_tunnel.pub"), remote_port);
  std::ofstream(tray.support() / "config.json") << json{
      {"label", "R_ex"},
      {"public_url", kPublic},
      {"share_code", "PAW-42"},
      {"tunnel",
       {{"host", "127.0.0.1"},
        {"port", relay.port()},
        {"user", relay_test::current_user()},
        {"remote_port", remote_port},
        {"key", "id_tunnel"}}}}.dump();
  SshSweep sweep{"-R 127.0.0.1:" + std::to_string(remote_port) + ":"};
  set_test_cameras(
      tray.t.path / "cameras",
      "cam-k 640x480@30 removable Kitchen_Cam\ncam-p 640x480@30 removable Porch Cam\n");

  auto barkline = tray.start(desktop);
  ASSERT_TRUE(eventually([&] { return !desktop.of_kind("register").empty(); }, 30s))
      << barkline->output();

  // The menu as the desktop shows it, once the first refresh has found the
  // tunnel connected.
  // Labels travel with access keys marked by "_": a doubled one is shown as
  // one, whether the title was there when the menu was built or came later.
  const std::string online = "R__ex: online \xE2\x9C\x93";
  json menu;
  ASSERT_TRUE(eventually(
      [&] {
        menu = desktop.menu();
        return menu.is_array() && menu.size() == 11 && menu[8]["label"] == online;
      },
      40s))
      << menu.dump() << barkline->output();
  std::string version = slurp(VERSION_FILE);
  version.erase(version.find_last_not_of(" \n\r\t") + 1);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{
                              "Open live view", "Copy live link", "Share code: PAW-42", "Stop",
                              "Camera", "-", "Barkline v" + version,
                              "Check for Updates\xE2\x80\xA6", online, "-", "Quit Barkline"}));
  EXPECT_EQ(labels(menu[4]["children"]), (std::vector<std::string>{"Kitchen__Cam", "Porch Cam"}));
  EXPECT_EQ(barkline->output().find("no system tray"), std::string::npos);

  // Launch-open: the public URL, since the tunnel connected.
  ASSERT_TRUE(eventually([&] { return !tray.opened().empty(); }, 30s));
  EXPECT_EQ(tray.opened(), std::vector<std::string>{kPublic});

  // Copy live link: on the clipboard, and announced.
  desktop.click("Copy live link");
  EXPECT_TRUE(eventually([&] { return desktop.clipboard() == kPublic; }, 10s));
  ASSERT_TRUE(eventually([&] { return !desktop.of_kind("notify").empty(); }, 10s));
  auto note = desktop.of_kind("notify")[0];
  EXPECT_EQ(note["app"], "Barkline");
  EXPECT_EQ(note["summary"], "Live link copied");
  EXPECT_EQ(note["body"], kPublic);

  // Picking a camera opens it and moves the check mark.
  for (auto [label, uid, marks] : {std::tuple{"Porch Cam", "cam-p", std::vector<int>{0, 1}},
                                   std::tuple{"Kitchen__Cam", "cam-k", std::vector<int>{1, 0}}}) {
    desktop.click(std::string("Camera/") + label);
    std::vector<int> seen;
    EXPECT_TRUE(eventually(
        [&] {
          menu = desktop.menu();
          seen.clear();
          if (menu.is_array() && menu.size() > 4)
            for (auto& c : menu[4]["children"]) seen.push_back(c["toggle-state"].get<int>());
          return seen == marks;
        },
        20s))
        << label << " " << menu.dump() << barkline->output();
    RawClient api(tray.port);
    EXPECT_EQ(json::parse(api.get("/api/cameras").body)["current"], uid) << label;
  }

  // The capture item stops capture, and the menu follows at the next refresh.
  desktop.click("Stop");
  EXPECT_TRUE(eventually([&] { return tray.status()["capturing"] == false; }, 15s));
  EXPECT_TRUE(eventually(
      [&] {
        menu = desktop.menu();
        return menu[3]["label"] == "Start recording" &&
               menu[8]["label"] == "Stopped \xE2\x80\x94 idle";
      },
      15s))
      << menu.dump();
  EXPECT_TRUE(relay_test::pids_matching(sweep.spec).empty());
  desktop.click("Start recording");
  EXPECT_TRUE(eventually([&] { return tray.status()["capturing"] == true; }, 15s));

  // A second launch hands over: the running one opens the live view.
  auto second = tray.start(desktop, "second.log");
  EXPECT_EQ(second->wait(20s), std::optional<int>(0)) << second->output();
  EXPECT_TRUE(eventually([&] { return tray.opened().size() == 2; }, 10s));
  EXPECT_EQ(tray.opened().back(), kPublic);

  // Quit while capturing with the tunnel up: capture stops first.
  ASSERT_TRUE(eventually([&] { return !relay_test::pids_matching(sweep.spec).empty(); }, 20s));
  std::this_thread::sleep_for(1s);  // some audio past the last header rewrite
  desktop.click("Quit Barkline");
  EXPECT_EQ(barkline->wait(20s), std::optional<int>(0)) << barkline->output();
  EXPECT_NE(barkline->output().find("[capture] stopped"), std::string::npos);
  EXPECT_TRUE(relay_test::pids_matching(sweep.spec).empty());
  expect_exact_wav(tray.newest_wav());
}

// A logout ends the tray by a signal or by closing the display under it;
// either way capture stops first, so the recording's header is exact. A tray
// host that appears later gets the item.
TEST(Barkline, WithoutATrayHostItSaysWhereTheViewIsAndALogoutStopsCapture) {
  for (bool by_signal : {true, false}) {
    Tray tray;
    DesktopSession desktop(tray.t.path / "desktop", false);
    auto barkline = tray.start(desktop);
    ASSERT_TRUE(barkline->wait_for_output(
        "[menubar] no system tray found \xE2\x80\x94 the live view is at " + tray.local_url() +
            "\n",
        30s))
        << barkline->output();
    ASSERT_TRUE(wait_for_port(tray.port, 20s));
    EXPECT_EQ(tray.status()["capturing"], true);
    // No public URL: the launch opens the local one.
    EXPECT_TRUE(eventually(
        [&] { return tray.opened() == std::vector<std::string>{tray.local_url()}; }, 20s));
    std::this_thread::sleep_for(500ms);

    if (by_signal) {
      // Past the indicator's fallback to a status icon, a host appears: the
      // item registers with it and its menu answers.
      std::this_thread::sleep_for(2s);
      desktop.start_tray_host();
      ASSERT_TRUE(eventually([&] { return !desktop.of_kind("register").empty(); }, 20s))
          << barkline->output();
      json menu;
      EXPECT_TRUE(eventually(
          [&] {
            menu = desktop.menu();
            return menu.is_array() && !menu.empty() && menu[0]["label"] == "Open live view";
          },
          20s))
          << menu.dump();
    }

    if (by_signal) {
      barkline->signal(SIGTERM);
    } else {
      desktop.close_display();
    }
    EXPECT_EQ(barkline->wait(20s), std::optional<int>(0)) << barkline->output();
    EXPECT_NE(barkline->output().find("[capture] stopped"), std::string::npos)
        << barkline->output();
    if (!by_signal) {
      EXPECT_NE(barkline->output().find("[menubar] the desktop session has ended\n"),
                std::string::npos);
    }
    expect_exact_wav(tray.newest_wav());
  }
}

TEST(Barkline, AnArchiveHeldByAServiceIsSaidInANotificationAndTheTrayEnds) {
  Tray tray;
  DesktopSession desktop(tray.t.path / "desktop", false);
  // A headless service of its own (folders, port), on the tray's archive.
  const fs::path other = tray.t.path / "other";
  fs::create_directories(other);
  auto env = fenrow_env(other, free_port());
  env["FENROW_ARCHIVE"] = tray.env["FENROW_ARCHIVE"];
  Child fenrow({FENROW_PATH}, env, other / "fenrow.log");
  ASSERT_TRUE(fenrow.wait_for_output("[capture] started", 30s)) << fenrow.output();

  auto barkline = tray.start(desktop);
  EXPECT_EQ(barkline->wait(20s), std::optional<int>(3)) << barkline->output();
  const std::string why =
      "the archive " + tray.env["FENROW_ARCHIVE"] + " is in use by another Barkline service (pid " +
      std::to_string(fenrow.pid()) + "); stop that one or give this one another FENROW_ARCHIVE";
  EXPECT_NE(barkline->output().find("barkline: " + why + "\n"), std::string::npos)
      << barkline->output();
  auto notes = desktop.of_kind("notify");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["summary"], "Archive in use");
  EXPECT_EQ(notes[0]["body"], why);
  // It started nothing: no server, no browser, no support folder.
  EXPECT_FALSE(wait_for_port(tray.port, 500ms));
  EXPECT_TRUE(tray.opened().empty());
  EXPECT_FALSE(fs::exists(tray.support()));
}

TEST(Barkline, WithoutADisplayItPointsToTheHeadlessService) {
  Tray tray;
  auto env = tray.env;
  env["DISPLAY"] = "\x01unset";
  env["WAYLAND_DISPLAY"] = "\x01unset";
  Child barkline({BARKLINE_PATH}, env, tray.t.path / "barkline.log");
  EXPECT_EQ(barkline.wait(20s), std::optional<int>(1));
  std::string out = barkline.output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("desktop session"), std::string::npos) << out;
  EXPECT_NE(out.find("fenrow"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(tray.t.path / "archive"));
}
