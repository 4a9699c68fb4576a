// The installer: the running bundle, the helper scripts run by a real bash
// with hostile destination paths, the privileged branch as an unprivileged
// user, and install() from a process that then quits.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "update_fixture.h"

using namespace barkline::updater;
using namespace updater_test;
using namespace std::chrono_literals;
using relay_test::must_run;
using relay_test::read_text;
using relay_test::write_text;

namespace {

const char* kPrompt = "Fenrow is installing an update.";

// A bundle whose program writes "<version> <uid> <its own path>" to $MARKER.
fs::path marked_bundle(const fs::path& dir, const std::string& name, const std::string& version) {
  return make_bundle(dir, name, version,
                     "#!/bin/bash\nprintf '%s %s %s' '" + version +
                         "' \"$(id -u)\" \"$0\" > \"$BARKLINE_TEST_MARKER\"\n");
}

std::string version_of(const fs::path& app) {
  auto plist = read_text(app / "Contents" / "Info.plist");
  auto a = plist.find("<string>") + 8;
  return plist.substr(a, plist.find("</string>") - a);
}

std::vector<std::string> split0(const std::string& s) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a < s.size() || (a == s.size() && (s.empty() || s.back() != '\0'))) {
    size_t b = s.find('\0', a);
    if (b == std::string::npos) b = s.size();
    out.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

// A process id that no longer runs.
long gone_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int st = 0;
  waitpid(pid, &st, 0);
  return pid;
}

// The hostile part of every destination path.
const std::string kHostile = "a b'c\"d$HOME`id`\\e*?~[x]\nf";

class Installer : public testing::Test {
 protected:
  Installer()
      : tmp("upd-install"), key(tmp.path / "keys", "maker"), marker(tmp.path / "markers" / "ran") {
    fs::create_directories(marker.parent_path());
    fs::permissions(marker.parent_path(), fs::perms::all);
    // The stand-ins, where any user may run them; they leave their traces here.
    standins = tmp.path / "bin";
    fs::copy(standins_dir(), standins);
    traces = tmp.path / "traces";
    fs::create_directories(traces);
    fs::permissions(traces, fs::perms::all);
    env = {"STANDIN_DIR=" + traces.string(), "BARKLINE_TEST_MARKER=" + marker.string(),
           "STANDIN_LOG=" + (traces / "calls.log").string(),
           "PATH=" + standins.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  }

  // Runs the apply script to its end (the relaunch detaches).
  void run_apply(const InstallScripts& scripts, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv{"env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back("/bin/bash");
    argv.push_back(scripts.apply.string());
    auto r = barkline::run_program(argv, 120s);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_status, 0) << r.output;
  }

  std::string wait_marker() {
    eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 20s);
    return fs::exists(marker) ? read_text(marker) : "";
  }

  // The running bundle: it carries the update helper and trusts `key`.
  fs::path installed(const fs::path& dir, const std::string& name, const std::string& version) {
    auto app = marked_bundle(dir, name, version);
    equip_for_updates(app, key);
    return app;
  }
  // A staged update, signed by `key`.
  fs::path staged(const fs::path& dir, const std::string& version) {
    auto app = marked_bundle(dir, "Barkline.app", version);
    sign_only(key, app);
    return app;
  }

  TempDir tmp;
  SignKey key;
  fs::path marker, standins, traces;
  std::vector<std::string> env;
};

TEST_F(Installer, RunningBundle) {
  auto app = make_bundle(tmp.path / "Apps", "Barkline.app", "1");
  EXPECT_EQ(bundle_path(app / "Contents" / "MacOS" / "barkline"), app);
  // Found through a link to the program, too.
  fs::create_symlink(app / "Contents" / "MacOS" / "barkline", tmp.path / "link");
  EXPECT_EQ(bundle_path(tmp.path / "link"), app);
  write_text(app / "Contents" / "Other", "");
  EXPECT_EQ(bundle_path(app / "Contents" / "Other"), std::nullopt);
  fs::create_directories(tmp.path / "build" / "bin");
  write_text(tmp.path / "build" / "bin" / "barkline", "");
  EXPECT_EQ(bundle_path(tmp.path / "build" / "bin" / "barkline"), std::nullopt);

  // A development run installs nothing and writes no script.
  UpdateSettings s;
  s.executable = tmp.path / "build" / "bin" / "barkline";
  s.HELPER_DIR = tmp.path / "home" / ".fenrow-update";
  bool quit = false;
  std::string out = logged([&] { EXPECT_FALSE(install(s, app, [&] { quit = true; })); });
  EXPECT_EQ(out, "[update] not running from a bundle \u2014 cannot self-install\n");
  EXPECT_FALSE(quit);
  EXPECT_FALSE(fs::exists(s.HELPER_DIR));

  // A helper folder that cannot be made: false, and the application goes on.
  s.executable = app / "Contents" / "MacOS" / "barkline";
  fs::create_directories(tmp.path / "home");
  write_text(s.HELPER_DIR, "a file in the way");
  out = logged([&] { EXPECT_FALSE(install(s, app, [&] { quit = true; })); });
  EXPECT_EQ(out.rfind("[update] could not prepare the installer: ", 0), 0u) << out;
  EXPECT_FALSE(quit);
}

TEST_F(Installer, SwapInAWritableFolderOnBothTables) {
  for (const ProgramTable* table : {&linux_programs(), &macos_programs()}) {
    bool mac = table == &macos_programs();
    SCOPED_TRACE(mac ? "macOS" : "Linux");
    fs::path root = tmp.path / (mac ? "mac" : "linux");
    fs::path parent = root / kHostile;
    auto dest = installed(parent, "Bark line $1.app", "1.0");
    auto stage = staged(root / "stage", "2.0");
    fs::remove(marker);
    // A second installation rewrites both scripts whole.
    write_install_scripts(*table, root / "helper", root / "elsewhere.app", root / "x.app", 1);
    auto scripts = write_install_scripts(*table, root / "helper", stage, dest, gone_pid());
    EXPECT_EQ(read_text(scripts.swap).find("elsewhere"), std::string::npos);
    EXPECT_EQ(read_text(scripts.apply).rfind("#!/bin/bash\n", 0), 0u);
    EXPECT_EQ(fs::status(scripts.apply).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(scripts.swap).permissions(), fs::perms(0755));

    run_apply(scripts);
    EXPECT_EQ(version_of(dest), "2.0");
    EXPECT_FALSE(fs::exists(dest.string() + ".new"));
    EXPECT_EQ(fs::directory_iterator(parent)->path(), dest);  // nothing else beside it
    if (mac) {
      EXPECT_EQ(split0(read_text(traces / "open.args")), std::vector<std::string>{dest.string()});
      EXPECT_FALSE(fs::exists(traces / "osascript.prompt"));
    } else {
      EXPECT_EQ(wait_marker(), "2.0 0 " + (dest / "Contents" / "MacOS" / "barkline").string());
      EXPECT_FALSE(fs::exists(traces / "pkexec.args"));
    }
    fs::remove(traces / "open.args");
  }
}

TEST_F(Installer, WaitsForTheApplicationAndKeepsTheOldBundleWhenTheCopyFails) {
  auto dest = installed(tmp.path / kHostile, "Barkline.app", "1.0");
  auto stage = staged(tmp.path / "stage", "2.0");
  barkline::ChildProcess app;
  int err = 0;
  ASSERT_TRUE(app.start({"sleep", "60"}, false, err));
  auto scripts =
      write_install_scripts(linux_programs(), tmp.path / "helper", stage, dest, app.pid());
  EXPECT_NE(read_text(scripts.apply).find("kill -0 '" + std::to_string(app.pid()) + "'"),
            std::string::npos);
  std::thread runner([&] { run_apply(scripts); });
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(version_of(dest), "1.0");  // still waiting for the application
  app.signal(SIGKILL);
  app.wait_for(5s);
  runner.join();
  EXPECT_EQ(version_of(dest), "2.0");
  EXPECT_EQ(wait_marker().substr(0, 4), "2.0 ");

  // A copy that fails stops the swap: the old bundle stays and is launched.
  fs::remove(marker);
  write_text(tmp.path / "old-copy", "");
  auto failing = write_install_scripts(linux_programs(), tmp.path / "helper",
                                       tmp.path / "missing.app", dest, gone_pid());
  // Swap back to a v1 destination first.
  fs::remove_all(dest);
  installed(dest.parent_path(), dest.filename(), "1.0");
  run_apply(failing);
  EXPECT_EQ(version_of(dest), "1.0");
  EXPECT_EQ(wait_marker().substr(0, 4), "1.0 ");
}

// The privileged branch needs a user who may not write the destination's
// folder: a system user made for the test.
class UnprivilegedInstaller : public Installer {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create an unprivileged test user";
    if (!getpwnam(kUser)) {
      auto r = barkline::run_program(
          {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser});
      if (!r.started || r.exit_status != 0) GTEST_SKIP() << "useradd failed: " << r.output;
      created_ = true;
    }
    const passwd* pw = getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    fs::permissions(tmp.path, fs::perms(0755));
  }
  void TearDown() override {
    if (created_) barkline::run_program({"userdel", kUser});
  }

  // The polkit agent's part: runs each request as root and answers it.
  void serve_requests(std::atomic<bool>& stop) {
    while (!stop) {
      fs::path req = traces / "request";
      if (fs::exists(req)) {
        auto argv = split0(read_text(req));
        fs::remove(req);
        requests.push_back(argv);
        // Where do shell script and pkexec run it: the system's PATH, here
        // with the stand-ins first.
        std::vector<std::string> with_path{"env", "PATH=" + standins.string() + ":/usr/bin:/bin"};
        with_path.insert(with_path.end(), argv.begin(), argv.end());
        auto r = barkline::run_program(with_path, 60s);
        write_text(traces / "reply.tmp", std::to_string(r.started ? r.exit_status : 127));
        fs::rename(traces / "reply.tmp", traces / "reply");
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<std::string> as_user() const {
    return {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
            "--clear-groups"};
  }

  static constexpr const char* kUser = "barkline-upd-test";
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<std::vector<std::string>> requests;
};

TEST_F(UnprivilegedInstaller, FolderTheUserMayNotWriteAsksForAuthorisation) {
  for (const ProgramTable* table : {&linux_programs(), &macos_programs()}) {
    bool mac = table == &macos_programs();
    SCOPED_TRACE(mac ? "macOS" : "Linux");
    requests.clear();
    fs::path root = tmp.path / (mac ? "mac" : "linux");
    fs::path parent = root / kHostile;  // root's, mode 0755
    auto dest = installed(parent, "Barkline.app", "1.0");
    auto stage = staged(root / "stage", "2.0");
    fs::remove(marker);
    auto scripts = write_install_scripts(*table, root / "helper", stage, dest, gone_pid());

    std::atomic<bool> stop{false};
    std::thread agent([&] { serve_requests(stop); });
    run_apply(scripts, as_user());
    if (!mac) wait_marker();
    stop = true;
    agent.join();

    EXPECT_EQ(version_of(dest), "2.0");
    ASSERT_EQ(requests.size(), 1u);
    if (mac) {
      EXPECT_EQ(read_text(traces / "osascript.prompt"), kPrompt);
      EXPECT_EQ(requests[0],
                (std::vector<std::string>{"/bin/bash", "-c",
                                          "/bin/bash " + sh_quote(scripts.swap.string())}));
      EXPECT_EQ(split0(read_text(traces / "open.args")), std::vector<std::string>{dest.string()});
    } else {
      // pkexec runs the installed bundle's own helper, never a script the
      // user could change.
      std::vector<std::string> expected{(dest / "Contents" / "MacOS" / kUpdateHelper).string(),
                                        stage.string()};
      EXPECT_EQ(split0(read_text(traces / "pkexec.args")), expected);
      EXPECT_EQ(requests[0], expected);
      // The new version runs as the user, not as the administrator.
      EXPECT_EQ(read_text(marker), "2.0 " + std::to_string(uid_) + " " +
                                       (dest / "Contents" / "MacOS" / "barkline").string());
    }
  }
}

// The stage lies in the user's folders: whatever the user does to it after
// its verification, root installs only a copy it verified itself, with every
// mode from the manifest and every owner root.
TEST_F(UnprivilegedInstaller, ThePrivilegedStepInstallsOnlyAVerifiedCopy) {
  struct Case {
    const char* name;
    std::string version;
    std::function<void(const fs::path&)> by_the_user;  // on the stage, after verification
    bool installs;
  };
  const Case cases[] = {
      {"verified", "2.0", [](const fs::path&) {}, true},
      {"program changed in the stage", "2.0",
       [](const fs::path& app) {
         write_text(app / "Contents" / "MacOS" / "barkline", "#!/bin/bash\nid > /tmp/owned\n");
       },
       false},
      {"file added to the stage", "2.0",
       [](const fs::path& app) { write_text(app / "Contents" / "MacOS" / "extra", "x"); }, false},
      {"an older signed version", "0.9", [](const fs::path&) {}, false},
      {"set-uid and world-writable modes in the stage", "2.0",
       [](const fs::path& app) {
         fs::permissions(app / "Contents" / "MacOS" / "barkline", fs::perms(04777));
         fs::permissions(app / "Contents" / "Resources", fs::perms(0777));
         fs::permissions(app / "Contents" / "Info.plist", fs::perms(0666));
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    fs::path root = tmp.path / ("p" + std::to_string(n++));
    fs::path parent = root / "Apps";  // root's, mode 0755
    auto dest = installed(parent, "Barkline.app", "1.0");
    auto stage = staged(root / "stage", c.version);
    must_run({"chown", "-R", std::to_string(uid_) + ":" + std::to_string(gid_), stage.string()});
    c.by_the_user(stage);
    fs::remove(marker);
    auto scripts =
        write_install_scripts(linux_programs(), root / "helper", stage, dest, gone_pid());

    std::atomic<bool> stop{false};
    std::thread agent([&] { serve_requests(stop); });
    run_apply(scripts, as_user());
    wait_marker();
    stop = true;
    agent.join();

    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(version_of(dest), c.installs ? c.version : "1.0");
    // Nothing of the work is left beside the bundle.
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(parent)) beside.push_back(e.path());
    EXPECT_EQ(beside, std::vector<fs::path>{dest});
    if (!c.installs) continue;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      SCOPED_TRACE(e.path().string());
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      if (S_ISLNK(st.st_mode)) continue;
      bool exec = S_ISDIR(st.st_mode) || e.path().filename() == "barkline";
      EXPECT_EQ(st.st_mode & 07777, exec ? 0755u : 0644u);
    }
  }
}

TEST_F(Installer, InstallStartsTheScriptAndQuits) {
  auto dest = installed(tmp.path / kHostile, "Barkline.app", "1.0");
  auto stage = staged(tmp.path / "stage", "2.0");
  UpdateSettings s;
  s.executable = dest / "Contents" / "MacOS" / "barkline";
  s.HELPER_DIR = tmp.path / "home" / ".fenrow-update";
  s.programs = &linux_programs();
  ::setenv("BARKLINE_TEST_MARKER", marker.c_str(), 1);
  pid_t child = fork();
  if (child == 0) {
    bool ok = install(s, stage, [] { _exit(0); });
    _exit(ok ? 2 : 3);
  }
  int st = 0;
  waitpid(child, &st, 0);
  ::unsetenv("BARKLINE_TEST_MARKER");
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);  // the quit callback ended it
  EXPECT_NE(
      read_text(s.HELPER_DIR / "fupdate-apply.sh").find("kill -0 '" + std::to_string(child) + "'"),
      std::string::npos);
  EXPECT_EQ(wait_marker(), "2.0 0 " + s.executable.string());
  EXPECT_EQ(version_of(dest), "2.0");
}

}  // namespace
