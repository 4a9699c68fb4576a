/*
 * Pins how settings are serialized, looked up, saved and turned into derived values. The store
 * tests lay out config files in a temporary directory, give a ConfigStore its lookup places, a
 * support directory and an override path, then load or save and compare the bytes on disk, the log
 * output or the value in memory. The failure tests capture stdout around the call, because a
 * failed save is expected to log and go on rather than throw.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "slurp.h"
#include "temp_dir.h"

using namespace barkline;
namespace fs = std::filesystem;

namespace {

// Creates the parent directories first, since ofstream does not, and replaces any old content.
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

TEST(ConfigFileText, ExactBytes) {
  struct Case {
    const char* name;
    json value;
    std::string text;
  };
  json nested = json::object();
  nested["label"] = "Küche 🐾";
  nested["tunnel"] = json::object({{"host", "relay.example"}, {"port", 22}});
  nested["empty_map"] = json::object();
  nested["empty_list"] = json::array();
  nested["list"] = json::array({1, "a\"b\\c\n"});
  // Doubles must read back as the same value: 1.0 keeps its fraction so it stays a double,
  // exponents carry a sign and at least two digits, and 0.30000000000000004 keeps its 17 digits so
  // it differs from 0.3.
  json doubles = json::object();
  doubles["a"] = 0.1;
  doubles["b"] = 1.0;
  doubles["c"] = 1e21;
  doubles["d"] = -2.5e-7;
  doubles["e"] = 0.30000000000000004;
  doubles["n"] = nullptr;
  doubles["t"] = true;
  const Case cases[] = {
      {"empty", json::object(), "{}"},
      {"nesting, escapes and order", nested,
       "{\n  \"label\": \"K\\u00fcche \\ud83d\\udc3e\",\n  \"tunnel\": {\n    \"host\": "
       "\"relay.example\",\n    \"port\": 22\n  },\n  \"empty_map\": {},\n  \"empty_list\": [],\n"
       "  \"list\": [\n    1,\n    \"a\\\"b\\\\c\\n\"\n  ]\n}"},
      {"doubles", doubles,
       "{\n  \"a\": 0.1,\n  \"b\": 1.0,\n  \"c\": 1e+21,\n  \"d\": -2.5e-07,\n  \"e\": "
       "0.30000000000000004,\n  \"n\": null,\n  \"t\": true\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_file_text(c.value), c.text) << c.name;
}

TEST(ConfigStore, SaveMergesInPlaceAndAppendsNewKeys) {
  TempDir t;
  fs::path app = t.path / "app", support = t.path / "support";
  fs::create_directories(support);
  spit(support / "config.json", "{\"label\":\"Porch\",\"camera_uid\":\"old\",\"x\":[1,2]}");
  ConfigStore store(
      {app / "config.json", t.path / "Resources/config.json", support / "config.json"}, support,
      "");
  store.load_config();
  // camera_uid keeps its second place with the new value, while share_code, absent from the file,
  // goes to the end. The untouched list survives but is laid out afresh.
  store.save_config_value("camera_uid", "new");
  store.save_config_value("share_code", "K9-42");
  EXPECT_EQ(slurp(support / "config.json"),
            "{\n  \"label\": \"Porch\",\n  \"camera_uid\": \"new\",\n  \"x\": [\n    1,\n    2\n"
            "  ],\n  \"share_code\": \"K9-42\"\n}");
  EXPECT_EQ(store.get("share_code"), "K9-42");
}

TEST(ConfigStore, LoadOrderAndEnvFileNeverWritten) {
  TempDir t;
  fs::path support = t.path / "support";
  fs::path first = t.path / "app/config.json", second = t.path / "Resources/config.json";
  fs::path env = t.path / "env.json";
  // Broken on purpose: the load must report it and go on to the lookup places.
  spit(env, "{not json");
  spit(second, "{\"label\":\"second\"}");
  testing::internal::CaptureStdout();
  ConfigStore store({first, second, support / "config.json"}, support, env.string());
  auto cfg = store.load_config();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(cfg["label"], "second");
  // rfind at position 0 tests for a prefix, as the reason after it is left open.
  EXPECT_EQ(out.rfind("[config] ignoring " + env.string() + ": ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  // A missing FENROW_CONFIG file is passed over silently.
  testing::internal::CaptureStdout();
  ConfigStore quiet({first, second}, support, (t.path / "missing.json").string());
  EXPECT_EQ(quiet.load_config()["label"], "second");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A save goes to the first existing lookup place, never to FENROW_CONFIG.
  store.save_config_value("camera_uid", "cam-1");
  EXPECT_EQ(slurp(env), "{not json");
  EXPECT_EQ(slurp(second), "{\n  \"label\": \"second\",\n  \"camera_uid\": \"cam-1\"\n}");
  EXPECT_FALSE(fs::exists(support / "config.json"));
}

TEST(ConfigStore, SaveWithoutAnyFileCreatesOneInSupport) {
  TempDir t;
  fs::path support = t.path / "support";
  fs::create_directories(support);
  ConfigStore store({t.path / "a/config.json", support / "config.json"}, support, "");
  EXPECT_TRUE(store.load_config().empty());
  store.save_config_value("camera_uid", "cam");
  EXPECT_EQ(slurp(support / "config.json"), "{\n  \"camera_uid\": \"cam\"\n}");
}

TEST(ConfigStore, CorruptTargetIsKeptAside) {
  TempDir t;
  fs::path support = t.path / "support";
  const std::string corrupt = "{\"label\": \"mine\", oops";
  spit(support / "config.json", corrupt);
  ConfigStore store({support / "config.json"}, support, "");
  testing::internal::CaptureStdout();
  // No load comes before, so the save has to find out for itself that the target is broken. The
  // new file holds just this key, while the old bytes remain under a config.json.corrupt- name.
  store.save_config_value("share_code", "AB");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(support / "config.json"), "{\n  \"share_code\": \"AB\"\n}");
  int kept = 0;
  for (auto& e : fs::directory_iterator(support)) {
    if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) {
      EXPECT_EQ(slurp(e.path()), corrupt);
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(out.rfind("[config] ", 0), 0u) << out;
}

TEST(ConfigStore, UnwritableTargetLogsAndKeepsValueInMemory) {
  TempDir t;
  fs::path support = t.path / "support";
  // With no lookup places, the save is left with the support directory as its target.
  ConfigStore store({}, support, "");  // support does not exist: the write fails
  testing::internal::CaptureStdout();
  store.save_config_value("camera_uid", "cam");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[config] could not save camera_uid: ", 0), 0u) << out;
  // The value must still be readable in this run although it never reached the disk.
  EXPECT_EQ(store.get("camera_uid"), "cam");
}

TEST(ConfigStore, SaveKeepsALinkedFileAndItsAccessRights) {
  struct Case {
    const char* name;
    bool relative_link;  // false: an absolute link, or no link at all
    bool link;
    fs::perms mode;
  };
  const Case cases[] = {{"relative link, private file", true, true, fs::perms(0600)},
                        {"absolute link, group-readable file", false, true, fs::perms(0640)},
                        {"plain private file", false, false, fs::perms(0600)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path support = t.path / "support", real = t.path / "kept" / "config.json";
    fs::create_directories(support);
    spit(real, "{\"label\": \"Den\"}");
    // Set after writing, because the mode of a newly created file depends on the umask.
    fs::permissions(real, c.mode);
    fs::path config = support / "config.json";
    if (c.link) {
      fs::create_symlink(c.relative_link ? fs::path("../kept/config.json") : real, config);
    } else {
      config = real;
    }
    ConfigStore store({config}, support, "");
    store.save_config_value("camera_uid", "cam-2");

    if (c.link) {
      ASSERT_TRUE(fs::is_symlink(support / "config.json"));
      // Renaming a new file over the link's path would replace the link itself, so the save must
      // work on the file it points to. Comparing the link text also shows that a relative link was
      // not made absolute.
      EXPECT_EQ(fs::read_symlink(support / "config.json"),
                c.relative_link ? fs::path("../kept/config.json") : real);
    }
    EXPECT_EQ(slurp(real), "{\n  \"label\": \"Den\",\n  \"camera_uid\": \"cam-2\"\n}");
    EXPECT_EQ(fs::status(real).permissions(), c.mode);
    // No temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()),
              1);
  }
}

TEST(ConfigStore, FailedSaveKeepsTheOldFileWhole) {
  TempDir t;
  fs::path support = t.path / "support";
  // Longer than the limit below, which the log line must stay under.
  const std::string before = "{\n  \"label\": \"" + std::string(100, 'D') + "\"\n}";
  spit(support / "config.json", before);
  ConfigStore store({support / "config.json"}, support, "");
  // A file size limit fails the write part-way, as a full disk does.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The old text is 117 bytes and the merged one would be 142, so 100 stops the write part-way.
  // Only the soft limit is lowered, so the old value can be restored without privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStdout();
  store.save_config_value("camera_uid", "cam-2");
  std::string out = testing::internal::GetCapturedStdout();
  // Restored before the checks, so that neither they nor later tests run under the limit.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(out.rfind("[config] could not save camera_uid: ", 0), 0u) << out;
  EXPECT_EQ(slurp(support / "config.json"), before);
  // Only config.json may remain, with no half-written temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(support), fs::directory_iterator()), 1);
}

TEST(DerivedSettings, LabelUrlCodeAndRecording) {
  struct Case {
    const char* config;
    std::string label;
    bool record;
  };
  // record_audio is on when absent and otherwise goes by truthiness: null, 0, empty text, an empty
  // list and an empty object turn it off, whereas 2 and the non-empty text "false" turn it on. An
  // empty label falls back to the default, as a missing one does.
  const Case cases[] = {
      {"{}", "Barkline", true},
      {"{\"label\":\"\"}", "Barkline", true},
      {"{\"label\":\"Den\",\"record_audio\":false}", "Den", false},
      {"{\"record_audio\":null}", "Barkline", false},
      {"{\"record_audio\":0}", "Barkline", false},
      {"{\"record_audio\":\"\"}", "Barkline", false},
      {"{\"record_audio\":[]}", "Barkline", false},
      {"{\"record_audio\":{}}", "Barkline", false},
      {"{\"record_audio\":\"false\"}", "Barkline", true},
      {"{\"record_audio\":2}", "Barkline", true},
  };
  for (const auto& c : cases) {
    auto d = derive_settings(json::parse(c.config));
    EXPECT_EQ(d.LABEL, c.label) << c.config;
    EXPECT_EQ(d.RECORD_AUDIO, c.record) << c.config;
  }
  auto d =
      derive_settings(json::parse("{\"public_url\":\"https://x.example/a\",\"share_code\":null}"));
  EXPECT_EQ(d.PUBLIC_URL, "https://x.example/a");
  // A null share_code counts as none.
  EXPECT_FALSE(d.SHARE_CODE);
}
