// The feed check and the download against a real HTTPS host with a test CA,
// real signed bundles and real zips.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "update_fixture.h"

using namespace barkline::updater;
using namespace updater_test;
using namespace std::chrono_literals;
using relay_test::read_text;
using relay_test::ScopedEnv;
using relay_test::write_text;

namespace {

// GoogleTest builds a new fixture for each test, so a test may change s in place (bounds, trust,
// feed address) without the change reaching the next one. The shared path is feed() or publish()
// putting files below the host's root, then check() or download_and_stage() fetching them with s.
class UpdateCheck : public testing::Test {
 protected:
  // Members are initialized in the order of their declaration, not of this list: tmp has to come
  // first because ca, host and key are all given paths or objects that depend on it. It is also
  // destroyed last, after the host that serves from it.
  UpdateCheck()
      : tmp("upd-check"),
        ca(tmp.path / "ca", "upd"),
        host(ca, tmp.path / "www"),
        key(tmp.path / "keys", "maker") {
    fs::create_directories(tmp.path / "trusted-keys");
    // Bundles in these tests are signed with key, so its public half and its number (TEAM_ID
    // below) both have to be in place before anything is staged.
    fs::copy_file(key.pub, tmp.path / "trusted-keys" / "maker.pub");
    s = settings_for(tmp.path, ca, host.url("latest.json"));
    s.TEAM_ID = key.number;
  }

  // Writes latest.json whatever s.UPDATE_FEED says. A test reaches another outcome by pointing
  // UPDATE_FEED at a prefixed path such as 500/ or at a name that was never written.
  void feed(const std::string& body) { write_text(host.root() / "latest.json", body); }

  // A signed v2 archive on the host; gives its SHA-256.
  std::string publish(const std::string& zip_name = "v2.zip") {
    // The source folder carries the zip's name, for example src-v2.zip, and lies outside the
    // host's root, so only the finished archive is served.
    fs::path src = tmp.path / ("src-" + zip_name);
    fs::create_directories(src);
    // The 2.0.0 here has to equal the version in the UpdateInfo passed for staging; another one is
    // rejected, as the failure table in DownloadAndStage shows.
    auto app = make_bundle(src, "Barkline.app", "2.0.0");
    return sign_and_zip(key, app, host.root() / zip_name);
  }

  fs::path updates() const { return s.UPDATES_DIR; }

  // Keep this first: the members below are built from paths inside it.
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
    // An offer and a plain "nothing newer" are both silent, so offered is what tells those two
    // apart.
    std::string log;  // expected prefix of the output; "" means silent
  };
  std::string url = host.url("v2.zip");
  // The rows also fix how versions compare: 1.2 is not offered while 1.2.0 is, so an additional
  // group counts even when it is zero. A bare JSON number such as 9.10 is accepted as well as a
  // string.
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
      {"a number", "latest.json", R"({"version":9.10,"url":")" + url + "\"}", true, ""},
      {"version with markup", "latest.json", R"({"version":"<b>9</b> _x","url":")" + url + "\"}",
       false, "[update] check failed: the feed's version is not digit groups separated by dots"},
      {"version of another shape", "latest.json", R"({"version":"9.0-beta","url":")" + url + "\"}",
       false, "[update] check failed: the feed's version is not digit groups separated by dots"},
      {"older", "latest.json", R"({"version":"1.1.9","url":")" + url + "\"}", false, ""},
      {"HTTP 500", "500/latest.json", "{}", false, "[update] check failed: "},
      {"missing", "absent.json", "{}", false, "[update] check failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed(c.body);
    // Set anew for every row, so the 500/ and absent.json paths do not carry over to another case.
    s.UPDATE_FEED = host.url(c.feed_path);
    std::optional<UpdateInfo> info;
    std::string out = logged([&] { info = check(s); });
    EXPECT_EQ(info.has_value(), c.offered);
    if (c.log.empty()) {
      EXPECT_EQ(out, "");
    } else {
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // newline count then makes sure that a failure is one line, even where the tail of the
      // message is left open.
      EXPECT_EQ(out.rfind(c.log, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }
}

TEST_F(UpdateCheck, TrustAndFeedSetting) {
  // Another CA's certificate is refused.
  TestCa other(tmp.path / "other", "other");
  // The host keeps its certificate from ca while the client now trusts only the other CA. The feed
  // offers version 9 with a url, so its content gives no reason for the failure.
  s.trust = barkline::TlsTrust{other.ca_pem.string()};
  feed(R"({"version":"9","url":"x"})");
  std::string out = logged([&] { EXPECT_FALSE(check(s)); });
  EXPECT_EQ(out.rfind("[update] check failed: ", 0), 0u) << out;

  // FENROW_UPDATE_FEED set empty is the feed, and every check fails.
  {
    // The block limits the variable's scope, so it has ended before the unsetenv that prepares the
    // last expectation.
    ScopedEnv env("FENROW_UPDATE_FEED", "");
    EXPECT_EQ(update_feed_from_env("updates.example"), "");
    auto empty = s;
    empty.UPDATE_FEED = update_feed_from_env("updates.example");
    out = logged([&] { EXPECT_FALSE(check(empty)); });
    EXPECT_EQ(out.rfind("[update] check failed: ", 0), 0u) << out;
  }
  ::unsetenv("FENROW_UPDATE_FEED");
  // With the variable unset, the address is built from the host name passed in: https, that name,
  // then /latest.json.
  EXPECT_EQ(update_feed_from_env("updates.example"), "https://updates.example/latest.json");
}

TEST_F(UpdateCheck, TimeOutBoundsEachWaitNotTheTransfer) {
  // A host that never answers ends the check after about one wait.
  s.UPDATE_FEED = host.url("stall/latest.json");
  auto t0 = std::chrono::steady_clock::now();
  std::string out = logged([&] { EXPECT_FALSE(check(s)); });
  auto took = std::chrono::steady_clock::now() - t0;
  // The 1.5 s is the wait from the settings. The 20 s limit below is deliberately loose, so a slow
  // machine does not fail the test.
  EXPECT_EQ(out.rfind("[update] check failed: no data for 1.5 s", 0), 0u) << out;
  EXPECT_LT(took, 20s);

  // A host that keeps sending a byte now and then: the whole check is
  // bounded all the same.
  feed(R"({"version":"2.0.0","url":")" + host.url("v2.zip") + "\"}");
  s.UPDATE_FEED = host.url("drip/latest.json");
  // Each byte restarts the 1.5 s wait, so that wait alone would never end this check. The 3 s
  // bound covers the check as a whole, and the message names it instead of "no data".
  s.check_bound = 3s;
  t0 = std::chrono::steady_clock::now();
  out = logged([&] { EXPECT_FALSE(check(s)); });
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out, "[update] check failed: not done within 3 s\n");
  EXPECT_LT(took, 6s);

  // An archive that arrives in pieces 0.3 s apart takes longer than one
  // wait in all, and still arrives whole.
  auto sum = publish();
  // Gaps of 0.3 s stay well under the 1.5 s wait. The elapsed time checked below must exceed 1500
  // ms, which proves that the wait is not applied to the whole transfer, and the digest shows that
  // nothing was lost.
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
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The digest goes through the feed in capitals, so this covers check() handing it on and the
  // comparison ignoring case.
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
  // After a success the archive stays beside the stage folder; the failure cases below expect it
  // to be gone.
  EXPECT_EQ(sha256_hex(updates() / "update.zip"), sum);

  // An empty sha256 skips the test.
  staged = download_and_stage(s, UpdateInfo{"2.0.0", host.url("v2.zip"), ""});
  ASSERT_TRUE(staged);

  struct Case {
    const char* name;
    UpdateInfo info;
    std::string log;
  };
  // A SHA-256 is 32 bytes, so 64 hex digits: the row fails on the value and not on the length.
  std::string wrong(64, '0');
  // 1 << 20 is the 1048576 that the messages below quote.
  s.max_download = 1 << 20;
  s.min_rate = 1000;
  // At 1000 bytes a second, a 2 s window needs 2000 bytes. The window is longer than the 1.5 s
  // wait, so a silent host is reported as "no data", while a dripping one keeps renewing the wait
  // and is caught by the rate.
  s.rate_window = 2s;
  const std::string other_version =
      "[update] reject: the bundle's version 2.0.0 is not the feed's\n";
  // Texts that end in a newline pin the whole line; the others are prefixes, since the rest
  // depends on the kind of error.
  const Case failures[] = {
      {"mismatch", {"2.0.0", host.url("v2.zip"), wrong}, "[update] reject: sha256 mismatch\n"},
      {"HTTP 500", {"2.0.0", host.url("500/v2.zip"), ""}, "[update] download failed: "},
      {"cut short", {"2.0.0", host.url("cut/v2.zip"), ""}, "[update] download failed: "},
      {"stalled", {"2.0.0", host.url("stall/v2.zip"), ""}, "[update] download failed: no data for"},
      {"endless body",
       {"2.0.0", host.url("endless/v2.zip"), ""},
       "[update] download failed: larger than 1048576 bytes\n"},
      {"announced length too large",
       {"2.0.0", host.url("huge/v2.zip"), ""},
       "[update] download failed: larger than 1048576 bytes\n"},
      {"a byte at a time",
       {"2.0.0", host.url("drip/v2.zip"), ""},
       "[update] download failed: fewer than 1000 bytes a second for 2 s\n"},
      {"bundle of another version", {"2.0.1", host.url("v2.zip"), ""}, other_version},
      {"feed without a version", {std::nullopt, host.url("v2.zip"), ""}, other_version},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    out = logged([&] { EXPECT_FALSE(download_and_stage(s, c.info)); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(out.rfind(c.log, 0), 0u) << out;
    // A failed or refused download is removed at once.
    EXPECT_FALSE(fs::exists(updates() / "update.zip"));
  }

  // A host that sends nothing at all is said to have stalled even when the
  // rate window ends at the same moment as the wait.
  s.rate_window = s.download_timeout;
  // Both limits now run out together, and the message must still be the one about missing data,
  // not the one about the rate.
  out = logged([&] {
    EXPECT_FALSE(download_and_stage(s, {"2.0.0", host.url("stall/v2.zip"), ""}));
  });
  EXPECT_EQ(out.rfind("[update] download failed: no data for", 0), 0u) << out;
}

// What an archive unpacks to is bounded before anything is written, and
// every mode of a staged bundle comes from its signed manifest.
TEST_F(UpdateCheck, ArchiveBoundsAndModes) {
  s.max_unpacked = 1 << 20;
  s.max_entries = 64;
  const std::string unsafe =
      "[update] reject: an entry is set-uid, set-gid, sticky or world-writable\n";
  struct Case {
    const char* name;
    // Runs before signing, so the signature covers the change and a rejection cannot be blamed on
    // a broken signature.
    std::function<void(const fs::path&)> change;  // before signing
    std::string log;                              // empty: staged
  };
  const Case cases[] = {
      {"zip bomb",
       [](const fs::path& app) {
         // 4 << 20 is 4194304 bytes, four times max_unpacked, yet zeros compress to very little.
         // Only the unpacked size gives this archive away.
         write_text(app / "Contents" / "Resources" / "zeros", std::string(4 << 20, '\0'));
       },
       "[update] reject: the archive unpacks to more than 1048576 bytes\n"},
      {"too many entries",
       [](const fs::path& app) {
         // 80 files of one byte pass the limit of 64 entries while adding next to nothing to the
         // unpacked size.
         for (int i = 0; i < 80; ++i) {
           write_text(app / "Contents" / "Resources" / ("f" + std::to_string(i)), "x");
         }
       },
       "[update] reject: the archive holds more than 64 entries\n"},
      {"set-uid program",
       [](const fs::path& app) {
         fs::permissions(app / "Contents" / "MacOS" / "barkline", fs::perms(04755));
       },
       unsafe},
      {"world-writable file",
       [](const fs::path& app) {
         fs::permissions(app / "Contents" / "Info.plist", fs::perms(0666));
       },
       unsafe},
      {"world-writable folder",
       [](const fs::path& app) {
         fs::permissions(app / "Contents" / "Resources", fs::perms(0777));
       },
       unsafe},
      {"group-writable, unpacked under umask 077",
       [](const fs::path& app) {
         // 0664 and 0775 give write access to the group but not to everyone, so the bundle is
         // accepted. The loop below expects them to come out as 0644 and 0755.
         fs::permissions(app / "Contents" / "Info.plist", fs::perms(0664));
         fs::permissions(app / "Contents" / "MacOS", fs::perms(0775));
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path src = tmp.path / ("shape" + std::to_string(n));
    // n goes up here, after its use in the folder name, so folder and zip of a row share a number:
    // shape0 and shape0.zip.
    std::string zip = "shape" + std::to_string(n++) + ".zip";
    auto app = make_bundle(src, "Barkline.app", "2.0.0");
    c.change(app);
    sign_and_zip(key, app, host.root() / zip);
    fs::remove_all(updates() / "stage");
    // Under 077 a file created as 0644 ends up 0600 and a folder created as 0755 ends up 0700, so
    // the modes expected below can only come from setting them explicitly. The mask belongs to the
    // whole process and is put back straight after staging.
    mode_t old_mask = ::umask(077);
    std::optional<StagedUpdate> staged;
    std::string out = logged([&] { staged = download_and_stage(s, {"2.0.0", host.url(zip), ""}); });
    ::umask(old_mask);
    EXPECT_EQ(out, c.log);
    EXPECT_EQ(staged.has_value(), c.log.empty());
    if (!c.log.empty()) {
      EXPECT_FALSE(fs::exists(updates() / "update.zip"));
      EXPECT_FALSE(fs::exists(updates() / "stage" / "Barkline.app"));
      continue;
    }
    ASSERT_TRUE(staged);
    // symlink_status looks at the entry itself and does not follow links.
    auto mode_of = [](const fs::path& p) {
      return static_cast<int>(fs::symlink_status(p).permissions());
    };
    // The recursive iterator does not yield its starting folder, so the bundle's own mode is
    // checked here.
    EXPECT_EQ(mode_of(staged->app), 0755);
    for (const auto& e : fs::recursive_directory_iterator(staged->app)) {
      SCOPED_TRACE(e.path().string());
      if (e.is_symlink()) continue;
      bool exec = e.is_directory() || e.path().filename() == "barkline";
      EXPECT_EQ(mode_of(e.path()), exec ? 0755 : 0644);
    }
  }
}

TEST_F(UpdateCheck, ArchiveShapes) {
  // Passes no digest, so the outcome depends on the archive's shape, and returns the result
  // together with the output.
  auto stage_zip = [&](const std::string& zip) {
    std::optional<StagedUpdate> staged;
    std::string out = logged([&] { staged = download_and_stage(s, {"2.0.0", host.url(zip), ""}); });
    return std::make_pair(staged, out);
  };

  // The bundle inside a folder: nothing staged, nothing said.
  fs::path nested = tmp.path / "nested";
  auto app = make_bundle(nested / "inner", "Barkline.app", "2.0.0");
  sign_only(key, app);
  // bash -c takes the arguments after the script as $0 and $1, here the folder and the zip's path.
  // Entry names therefore start with inner/, and -y stores symlinks as links.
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
  // Directory order is unspecified, so the test asks the stage folder which bundle comes first and
  // picks its expectation from that. If the folder is empty, first stays empty and the rejection
  // is expected.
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
    // The bundle itself is complete and signed, which leaves the ../escaped.txt entry as the
    // reason for the failure.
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
  // Unpacked from the stage folder, ../escaped.txt would land one level up, in the updates folder.
  EXPECT_FALSE(fs::exists(updates() / "escaped.txt"));

  // Not a zip at all.
  write_text(host.root() / "junk.zip", "not a zip");
  auto [junk, junk_line] = stage_zip("junk.zip");
  EXPECT_FALSE(junk);
  EXPECT_EQ(junk_line, "[update] unzip failed\n");
}

// Counts the blocks open to unprivileged users, in units of f_frsize, and widens before
// multiplying. Gives 0 when statvfs fails.
std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs v {};
  if (::statvfs(p.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

// The archive's disk is the recordings' disk: an endless body stops at the
// bound, well before the disk is full, and what was there stays.
TEST_F(UpdateCheck, EndlessBodyOnASmallDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
  fs::path disk = tmp.path / "disk";
  fs::create_directories(disk);
  // A mount namespace of this thread's own: no one else sees the small disk.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // A new namespace can still share mount events with the old one. Making everything private,
  // recursively, keeps the tmpfs mount from spreading back.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  // A destructor unmounts even when an ASSERT leaves the test early, and it runs before the
  // fixture removes tmp. MNT_DETACH works even if something still has the disk in use.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{disk};

  fs::path run = disk / "archive" / "2026-12-15_10-00-00";
  fs::create_directories(run);
  write_text(run / "audio.wav", std::string(2 << 20, 'a'));
  s.UPDATES_DIR = disk / "Fenrow" / "Updates";
  fs::create_directories(s.UPDATES_DIR);
  // Taken after the folders and the recording exist, so an exact match later means that the
  // partial download gave all its space back.
  auto before = free_bytes(disk);
  // 2 MB of the 8 MB disk hold the recording. The 4194304 byte bound fits in the rest, so the
  // bound is reached first and the message is about size, not about a full disk.
  s.max_download = 4 << 20;  // less than the 6 MB left
  for (const char* path : {"endless/v2.zip", "huge/v2.zip"}) {
    SCOPED_TRACE(path);
    std::string out = logged([&] {
      EXPECT_FALSE(download_and_stage(s, {"2.0.0", host.url(path), ""}));
    });
    EXPECT_EQ(out, "[update] download failed: larger than 4194304 bytes\n");
    EXPECT_FALSE(fs::exists(s.UPDATES_DIR / "update.zip"));
    EXPECT_EQ(free_bytes(disk), before);
    EXPECT_EQ(read_text(run / "audio.wav"), std::string(2 << 20, 'a'));
  }
}

TEST_F(UpdateCheck, FoldersThatCannotBeMade) {
  auto sum = publish();
  // A file where the updates folder should be.
  fs::create_directories(updates().parent_path());
  // A regular file at this path makes it impossible to create the folder. The archive and its
  // digest are good, so the failure comes from the folder and has to be reported as a line, not
  // thrown.
  write_text(updates(), "in the way");
  std::string out = logged([&] {
    EXPECT_FALSE(download_and_stage(s, {"2", host.url("v2.zip"), sum}));
  });
  EXPECT_EQ(out.rfind("[update] download failed: ", 0), 0u) << out;
}

}  // namespace
