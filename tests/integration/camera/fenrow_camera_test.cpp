// The real fenrow with a test camera (tests/fixtures/camera) as its camera.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "child.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "http_client.h"
#include "temp_dir.h"
#include "testcam.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Fenrow {
  TempDir t;
  std::map<std::string, std::string> env;

  Fenrow() {
    env = fenrow_env(t.path, free_port());
    env["FENROW_FPS"] = "2";
    env["GST_REGISTRY"] = (t.path / "registry.bin").string();
    env["GST_PLUGIN_PATH"] = TESTCAM_PLUGIN_DIR;
    env["BARKLINE_TESTCAM"] = cameras().string();
  }

  fs::path cameras() const { return t.path / "cameras"; }
  fs::path picture() const { return t.path / "data" / "Fenrow" / "live" / "camera.jpg"; }

  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(std::vector<std::string>{FENROW_PATH}, env,
                                   t.path / "fenrow.log");
  }

  std::vector<fs::path> photos() const {
    std::vector<fs::path> out;
    if (!fs::exists(t.path / "archive")) return out;
    for (auto& run : fs::directory_iterator(t.path / "archive"))
      if (run.is_directory())
        for (auto& p : fs::directory_iterator(run.path() / "photos")) out.push_back(p.path());
    return out;
  }
};

// The picture file's modification time in nanoseconds; 0 when missing.
long long picture_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(FenrowCamera, KeepsThePictureFreshAndSurvivesUnplugging) {
  Fenrow f;
  const std::string camera = "testcam-7 1280x720@30 removable Porch Camera\n";
  set_test_cameras(f.cameras(), camera);
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[camera] using Porch Camera (testcam-7)\n", 20s))
      << child->output();
  ASSERT_TRUE(eventually([&] { return picture_time(f.picture()) != 0; }, 10s));
  EXPECT_EQ(jpeg_size(read_all(f.picture())), (std::pair{640, 480}));

  // Replaced again and again, whole each time.
  for (int i = 0; i < 3; ++i) {
    const auto seen = picture_time(f.picture());
    EXPECT_TRUE(eventually([&] { return picture_time(f.picture()) > seen; }, 5s));
    EXPECT_EQ(jpeg_size(read_all(f.picture())), (std::pair{640, 480}));
  }
  auto photos = f.photos();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(jpeg_size(read_all(photos[0])), (std::pair{640, 480}));

  // Unplugged: the stream fails and the picture stops changing.
  set_test_cameras(f.cameras(), "");
  ASSERT_TRUE(child->wait_for_output("[camera] session error: ", 10s)) << child->output();
  std::this_thread::sleep_for(1s);
  const auto frozen = picture_time(f.picture());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(picture_time(f.picture()), frozen);

  // Plugged in again: the watchdog (every 5 s) opens it and pictures flow.
  set_test_cameras(f.cameras(), camera);
  EXPECT_TRUE(eventually([&] { return picture_time(f.picture()) > frozen; }, 20s));
  // The open is logged once its first picture has been written.
  EXPECT_TRUE(eventually(
      [&] { return count(child->output(), "[camera] using Porch Camera (testcam-7)") == 2; }, 5s))
      << child->output();

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0);
  EXPECT_NE(child->output().find("[capture] stopped"), std::string::npos);
}

TEST(FenrowCamera, RunsOnWithoutAnyCameraAndUsesOnePluggedInLater) {
  Fenrow f;  // no device file: no cameras at all
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
  const int port = std::stoi(f.env["FENROW_PORT"]);
  auto get = [&](const std::string& target) { return RawClient(port).get(target).body; };
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(child->wait(0ms)) << child->output();
  EXPECT_FALSE(fs::exists(f.picture()));
  EXPECT_EQ(child->output().find("[camera] using"), std::string::npos);
  // The camera starts in the background: its text comes once the (fresh)
  // device registry is read.
  EXPECT_TRUE(eventually(
      [&] {
        return get("/api/status").find("\"cameraError\":\"No camera found\"") != std::string::npos;
      },
      10s));
  EXPECT_NE(get("/api/cameras").find("\"cameras\":[]"), std::string::npos);

  // A USB webcam that sends MJPEG only is plugged in: the camera list shows
  // it at once, and the watchdog (every 5 s) opens it.
  set_test_cameras(f.cameras(), "usb-9 1280x720@15 mjpeg USB MJPEG Webcam\n");
  EXPECT_TRUE(eventually(
      [&] { return get("/api/cameras").find("\"uid\":\"usb-9\"") != std::string::npos; }, 5s));
  ASSERT_TRUE(child->wait_for_output("[camera] using USB MJPEG Webcam (usb-9)\n", 15s))
      << child->output();
  ASSERT_TRUE(eventually([&] { return picture_time(f.picture()) != 0; }, 5s));
  EXPECT_EQ(jpeg_size(read_all(f.picture())), (std::pair{640, 480}));
  // The status is published by the service's ticker, a moment later.
  EXPECT_TRUE(eventually(
      [&] { return get("/api/status").find("\"cameraError\":null") != std::string::npos; }, 2s));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0);
}
