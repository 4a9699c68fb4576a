// The recordings with the real fenrow, the ALSA test microphone and the test
// camera: after a capture, every run folder and everything in it is its
// owner's alone, and so is the support folder; runs of an older version are
// made so at start; the archive root the user made and whatever a link in a
// run leads to keep their modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api_client.h"
#include "child.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "temp_dir.h"
#include "testcam.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void make(const fs::path& file, unsigned mode) {
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms(mode));
}

TEST(PrivateRecordings, RunFoldersAndTheSupportFolderAreTheOwnersAlone) {
  TempDir t;
  const int port = free_port();
  auto env = fenrow_env(t.path, port);
  FifoMicrophone mic(t.path, lfsr_signal(0.3f));
  env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  env["FENROW_FPS"] = "2";
  env["GST_REGISTRY"] = (t.path / "registry.bin").string();
  env["GST_PLUGIN_PATH"] = TESTCAM_PLUGIN_DIR;
  env["BARKLINE_TESTCAM"] = (t.path / "cameras").string();
  set_test_cameras(t.path / "cameras", "testcam-1 640x480@30 fixed Room Camera\n");

  // The user made the archive root open to all; an older version left a run
  // readable by everyone, with a link in it to a file of the user's.
  const fs::path archive = t.path / "archive", support = t.path / "data" / "Fenrow";
  fs::create_directories(archive);
  fs::permissions(archive, fs::perms(0755));
  const fs::path old_run = archive / "2025-01-02_03-04-05";
  fs::create_directories(old_run / "photos");
  fs::permissions(old_run, fs::perms(0755));
  fs::permissions(old_run / "photos", fs::perms(0755));
  make(old_run / "photos" / "03-05-05.jpg", 0644);
  make(t.path / "users-own.txt", 0644);
  fs::create_symlink(t.path / "users-own.txt", old_run / "notes.txt");
  fs::create_directories(support);
  fs::permissions(support, fs::perms(0755));

  Child fenrow({FENROW_PATH}, env, t.path / "fenrow.log");
  ASSERT_TRUE(fenrow.wait_for_output("[capture] started", 30s)) << fenrow.output();
  ASSERT_TRUE(wait_for_port(port, 10s));
  ASSERT_TRUE(eventually(
      [&] {
        auto levels = json::parse(http_test::get(port, "/api/levels").body);
        return levels["duration"] >= 2.0 && fs::exists(support / "live" / "camera.jpg");
      },
      30s))
      << fenrow.output();
  // The run ends: its peaks are written and its recording compressed.
  const std::string name = json::parse(http_test::get(port, "/api/runs").body)["runs"][0]["name"];
  ASSERT_EQ(http_test::post(port, "/api/capture", R"({"action":"stop"})").status, 200u);
  ASSERT_TRUE(fenrow.wait_for_output("[archive] " + name + ": recording compressed to", 90s))
      << fenrow.output();

  std::size_t files = 0;
  for (const auto& run : {archive / name, old_run}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(mode_of(run), 0700u);
    for (auto it = fs::recursive_directory_iterator(run); it != fs::recursive_directory_iterator();
         ++it) {
      const auto type = it->symlink_status().type();
      if (type == fs::file_type::directory) {
        EXPECT_EQ(mode_of(it->path()), 0700u) << it->path();
      } else if (type == fs::file_type::regular) {
        EXPECT_EQ(mode_of(it->path()), 0600u) << it->path();
        ++files;
      }
    }
  }
  for (const char* file : {"audio.ogg", "peaks.bin"})
    EXPECT_TRUE(fs::exists(archive / name / file));
  EXPECT_FALSE(fs::is_empty(archive / name / "photos"));
  EXPECT_GE(files, 4u);  // the new run's recording, peaks and photo, the old run's photo

  EXPECT_EQ(mode_of(support), 0700u);
  EXPECT_EQ(mode_of(archive), 0755u);
  EXPECT_EQ(mode_of(t.path / "users-own.txt"), 0644u);
}

}  // namespace
