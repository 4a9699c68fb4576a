// End to end, once: a bundle made like `make bundle` in a folder whose name
// has blanks and quotes runs as v1 in a desktop session made for the test; a
// real signed v2 archive waits behind the HTTPS feed. From the menu v1
// checks, stages and installs, and quits; the apply script swaps the bundles
// and starts v2, which then serves its version.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "child.h"
#include "desktop_session.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "http_client.h"
#include "update_fixture.h"

using namespace updater_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
using relay_test::read_text;
using relay_test::write_text;

namespace {

// A bundle assembled by the same script as `make bundle`.
fs::path assemble(const fs::path& dir, const std::string& version, const SignKey& key) {
  fs::path out = dir / "Barkline.app";
  relay_test::must_run({"cmake", "-DOUT=" + out.string(), "-DBARKLINE=" BARKLINE_PATH,
                        "-DFENROW=" FENROW_PATH, "-DCOMPRESS=" COMPRESS_PATH,
                        "-DHELPER=" HELPER_PATH, "-DSOURCE_DIR=" SOURCE_DIR,
                        "-DVERSION_OVERRIDE=" + version, "-DTRUSTED_KEYS=" + key.pub.string(),
                        "-DTEAM_ID=" + key.number, "-P",
                        std::string(SOURCE_DIR) + "/packaging/bundle/make_bundle.cmake"});
  return out;
}

TEST(UpdateEndToEnd, V1InstallsV2AndV2Runs) {
  TempDir tmp("upd-e2e");
  TestCa ca(tmp.path / "ca", "e2e");
  SignKey key(tmp.path / "keys", "maker");
  fs::path apps = tmp.path / "My Apps 'quoted' \"too\"";
  auto v1 = assemble(apps, "1.0.0", key);
  auto v2 = assemble(tmp.path / "build-v2", "2.0.0", key);
  UpdateHost host(ca, tmp.path / "www");
  auto sum = sign_and_zip(key, v2, host.root() / "Barkline-2.0.0.zip");
  write_text(
      host.root() / "latest.json",
      json{{"version", "2.0.0"}, {"url", host.url("Barkline-2.0.0.zip")}, {"sha256", sum}}.dump());

  DesktopSession desktop(tmp.path / "desktop");
  int port = free_port();
  auto env = fenrow_env(tmp.path, port);
  env["FENROW_OPEN_BROWSER"] = "\x01unset";
  env["FENROW_UPDATE_FEED"] = host.url("latest.json");
  env["SSL_CERT_FILE"] = ca.ca_pem.string();
  env["GST_REGISTRY"] = (tmp.path / "registry.bin").string();
  env["XDG_CONFIG_HOME"] = (tmp.path / "config").string();
  for (auto& [k, v] : desktop.env()) env[k] = v;
  fs::path exec = v1 / "Contents" / "MacOS" / "barkline";
  auto app =
      std::make_unique<Child>(std::vector<std::string>{exec.string()}, env, tmp.path / "v1.log");
  ASSERT_TRUE(eventually(
      [&] { return slurp(desktop.events()).find("\"register\"") != std::string::npos; }, 60s))
      << app->output();
  ASSERT_TRUE(eventually([&] { return desktop.shows("Check for Updates\xE2\x80\xA6"); }, 30s));

  desktop.click("Check for Updates\xE2\x80\xA6");
  const std::string install = "Install update 2.0.0 & relaunch";
  ASSERT_TRUE(eventually([&] { return desktop.shows(install); }, 90s)) << app->output();
  desktop.click(install);
  EXPECT_EQ(app->wait(30s), std::optional<int>(0)) << app->output();

  // v2 from the same place: the swap is done and the new program serves.
  std::string version;
  bool up = eventually(
      [&] {
        try {
          RawClient api(port);
          auto status = json::parse(api.get("/api/status").body, nullptr, false);
          if (!status.is_object()) return false;
          version = status.value("version", "");
        } catch (const std::exception&) {
          return false;  // not listening yet
        }
        return version == "2.0.0";
      },
      90s);
  auto v2_pids = relay_test::pids_matching(exec.string());
  for (pid_t pid : v2_pids) ::kill(pid, SIGTERM);
  EXPECT_TRUE(up) << "version " << version << "\n" << app->output();
  EXPECT_FALSE(v2_pids.empty());
  EXPECT_TRUE(eventually([&] { return relay_test::pids_matching(exec.string()).empty(); }, 20s));
  for (pid_t pid : relay_test::pids_matching(exec.string())) ::kill(pid, SIGKILL);
  EXPECT_NE(read_text(v1 / "Contents" / "Info.plist").find("2.0.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(v1.string() + ".new"));
}

}  // namespace
