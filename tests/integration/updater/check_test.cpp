// The feed check and the download against a real HTTPS host with a test CA,
// real signed bundles and real zips.

#include <gtest/gtest.h>

#include <chrono>

#include "update_fixture.h"

using namespace barkline::updater;
using namespace update_test;
using namespace std::chrono_literals;
using relay_test::read_text;
using relay_test::ScopedEnv;
using relay_test::write_text;

namespace {

class UpdateCheck : public testing::Test {
 protected:
  UpdateCheck()
      : tmp("upd-check"),
        ca(tmp.path / "ca", "upd"),
        host(ca, tmp.path / "www"),
        key(tmp.path / "keys", "maker") {
    fs::create_directories(tmp.path / "trusted-keys");
    fs::copy_file(key.pub, tmp.path / "trusted-keys" / "maker.pub");
    s = settings_for(tmp.path, ca, host.url("latest.json"));
    s.TEAM_ID = key.number;
  }

  void feed(const std::string& body) { write_text(host.root() / "latest.json", body); }

  // A signed v2 archive on the host; gives its SHA-256.
  std::string publish(const std::string& zip_name = "v2.zip") {
    fs::path src = tmp.path / ("src-" + zip_name);
    fs::create_directories(src);
    auto app = make_bundle(src, "Barkline.app", "2.0.0");
    return sign_and_zip(key, app, host.root() / zip_name);
  }

  fs::path updates() const { return s.UPDATES_DIR; }

  TempDir tmp;
  TestCa ca;
  UpdateHost host;
  SignKey key;
  UpdateSettings s;
};

TEST_F(UpdateCheck, FeedOutcomes) {
  struct Case {
    const char* name;
    std::string feed_path;  // served under this path
    std::string body;
    bool offered;
    std::string log;  // expected prefix of the output; "" means silent
  };
  std::string url = host.url("v2.zip");
  const Case cases[] = {
      {"newer", "latest.json", R"({"version":"1.2.0","url":")" + url + "\"}", true, ""},
      {"equal", "latest.json", R"({"version":"1.2","url":")" + url + "\"}", false, ""},
      {"no version", "latest.json", R"({"url":")" + url + "\"}", false, ""},
      {"not JSON", "latest.json", "<html>down</html>", false, "[update] check failed: not JSON"},
      {"not an object", "latest.json", "[1,2]", false,
       "[update] check failed: the feed is not a JSON object"},
      {"version of another type", "latest.json", R"({"version":{}})", false,
       "[update] check failed: \"version\" is neither a string nor a number"},
      {"newer without url", "latest.json", R"({"version":"9"})", false,
       "[update] check failed: version 9 comes without a \"url\""},
      {"HTTP 500", "500/latest.json", "{}", false, "[update] check failed: "},
      {"missing", "absent.json", "{}", false, "[update] check failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed(c.body);
    s.UPDATE_FEED = host.url(c.feed_path);
    std::optional<UpdateInfo> info;
    std::string out = logged([&] { info = check(s); });
    EXPECT_EQ(info.has_value(), c.offered);
    if (c.log.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind(c.log, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }
}

TEST_F(UpdateCheck, TrustAndFeedSetting) {
  // Another CA's certificate is refused.
  TestCa other(tmp.path / "other", "other");
  s.trust = barkline::TlsTrust{other.ca_pem.string()};
  feed(R"({"version":"9","url":"x"})");
  std::string out = logged([&] { EXPECT_FALSE(check(s)); });
  EXPECT_EQ(out.rfind("[update] check failed: ", 0), 0u) << out;

  // FENROW_UPDATE_FEED set empty is the feed, and every check fails.
  {
    ScopedEnv env("FENROW_UPDATE_FEED", "");
    EXPECT_EQ(update_feed_from_env("updates.example"), "");
    auto empty = s;
    empty.UPDATE_FEED = update_feed_from_env("updates.example");
    out = logged([&] { EXPECT_FALSE(check(empty)); });
    EXPECT_EQ(out.rfind("[update] check failed: ", 0), 0u) << out;
  }
  ::unsetenv("FENROW_UPDATE_FEED");
  EXPECT_EQ(update_feed_from_env("updates.example"), "https://updates.example/latest.json");
}

TEST_F(UpdateCheck, TimeOutBoundsEachWaitNotTheTransfer) {
  // A host that never answers ends the check after about one wait.
  s.UPDATE_FEED = host.url("stall/latest.json");
  auto t0 = std::chrono::steady_clock::now();
  std::string out = logged([&] { EXPECT_FALSE(check(s)); });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out.rfind("[update] check failed: no data for 1.5 s", 0), 0u) << out;
  EXPECT_LT(took, 20s);

  // An archive that arrives in pieces 0.3 s apart takes longer than one
  // wait in all, and still arrives whole.
  auto sum = publish();
  UpdateInfo info{"2.0.0", host.url("trickle/v2.zip"), sum};
  std::optional<StagedUpdate> staged;
  t0 = std::chrono::steady_clock::now();
  out = logged([&] { staged = download_and_stage(s, info); });
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 1500ms);
  ASSERT_TRUE(staged) << out;
  EXPECT_EQ(out, "");
}

TEST_F(UpdateCheck, DownloadAndStage) {
  auto sum = publish();
  std::string upper = sum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  feed(R"({"version":"2.0.0","url":")" + host.url("v2.zip") + R"(","sha256":")" + upper + "\"}");
  auto info = check(s);
  ASSERT_TRUE(info);
  // Whatever the stage folder held before is gone.
  fs::create_directories(updates() / "stage" / "Old.app");
  write_text(updates() / "stage" / "leftover", "x");
  std::optional<StagedUpdate> staged;
  std::string out = logged([&] { staged = download_and_stage(s, *info); });
  ASSERT_TRUE(staged) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(staged->version, "2.0.0");
  EXPECT_EQ(staged->app, updates() / "stage" / "Barkline.app");
  EXPECT_FALSE(fs::exists(updates() / "stage" / "leftover"));
  EXPECT_FALSE(fs::exists(updates() / "stage" / "Old.app"));
  EXPECT_EQ(sha256_hex(updates() / "update.zip"), sum);

  // No version in the feed: "?"; an empty sha256 skips the test.
  staged = download_and_stage(s, UpdateInfo{std::nullopt, host.url("v2.zip"), ""});
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->version, "?");

  struct Case {
    const char* name;
    UpdateInfo info;
    std::string log;
  };
  std::string wrong(64, '0');
  const Case failures[] = {
      {"mismatch", {"2", host.url("v2.zip"), wrong}, "[update] reject: sha256 mismatch\n"},
      {"HTTP 500", {"2", host.url("500/v2.zip"), ""}, "[update] download failed: "},
      {"cut short", {"2", host.url("cut/v2.zip"), ""}, "[update] download failed: "},
      {"stalled", {"2", host.url("stall/v2.zip"), ""}, "[update] download failed: no data for"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    out = logged([&] { EXPECT_FALSE(download_and_stage(s, c.info)); });
    EXPECT_EQ(out.rfind(c.log, 0), 0u) << out;
  }
  // A download cut short leaves what arrived.
  logged([&] { download_and_stage(s, {"2", host.url("cut/v2.zip"), ""}); });
  EXPECT_EQ(fs::file_size(updates() / "update.zip"), fs::file_size(host.root() / "v2.zip") / 2);
}

TEST_F(UpdateCheck, ArchiveShapes) {
  auto stage_zip = [&](const std::string& zip) {
    std::optional<StagedUpdate> staged;
    std::string out = logged([&] { staged = download_and_stage(s, {"2", host.url(zip), ""}); });
    return std::make_pair(staged, out);
  };

  // The bundle inside a folder: nothing staged, nothing said.
  fs::path nested = tmp.path / "nested";
  auto app = make_bundle(nested / "inner", "Barkline.app", "2.0.0");
  sign_only(key, app);
  relay_test::must_run({"bash", "-c", "cd \"$0\" && zip -q -r -y \"$1\" inner", nested.string(),
                        (host.root() / "nested.zip").string()});
  auto [none, quiet] = stage_zip("nested.zip");
  EXPECT_FALSE(none);
  EXPECT_EQ(quiet, "");

  // Two bundles: the first the folder listing gives is the one verified.
  fs::path two = tmp.path / "two";
  auto good = make_bundle(two, "A.app", "2.0.0");
  sign_only(key, good);
  make_bundle(two, "B.app", "2.0.0");  // unsigned
  relay_test::must_run({"bash", "-c", "cd \"$0\" && zip -q -r -y \"$1\" A.app B.app", two.string(),
                        (host.root() / "two.zip").string()});
  auto [staged, out] = stage_zip("two.zip");
  std::string first;
  for (const auto& e : fs::directory_iterator(updates() / "stage")) {
    first = e.path().filename();
    break;
  }
  if (first == "A.app") {
    ASSERT_TRUE(staged) << out;
    EXPECT_EQ(staged->app.filename(), "A.app");
  } else {
    EXPECT_FALSE(staged);
    EXPECT_EQ(out, "[update] reject: codesign verify failed\n");
  }

  // An entry that would land outside the stage folder.
  {
    fs::path evil = tmp.path / "evil";
    fs::create_directories(evil / "sub");
    auto app2 = make_bundle(evil / "sub", "Barkline.app", "2.0.0");
    sign_only(key, app2);
    write_text(evil / "escaped.txt", "out");
    // zip keeps "../" when given such a path from a folder below.
    relay_test::must_run({"bash", "-c",
                          "cd \"$0\"/sub && zip -q -r -y \"$1\" Barkline.app ../escaped.txt",
                          evil.string(), (host.root() / "evil.zip").string()});
  }
  auto [rejected, line] = stage_zip("evil.zip");
  EXPECT_FALSE(rejected);
  EXPECT_EQ(line, "[update] unzip failed\n");
  EXPECT_FALSE(fs::exists(updates() / "escaped.txt"));

  // Not a zip at all.
  write_text(host.root() / "junk.zip", "not a zip");
  auto [junk, junk_line] = stage_zip("junk.zip");
  EXPECT_FALSE(junk);
  EXPECT_EQ(junk_line, "[update] unzip failed\n");
}

TEST_F(UpdateCheck, FoldersThatCannotBeMade) {
  auto sum = publish();
  // A file where the updates folder should be.
  fs::create_directories(updates().parent_path());
  write_text(updates(), "in the way");
  std::string out = logged([&] {
    EXPECT_FALSE(download_and_stage(s, {"2", host.url("v2.zip"), sum}));
  });
  EXPECT_EQ(out.rfind("[update] download failed: ", 0), 0u) << out;
}

}  // namespace
