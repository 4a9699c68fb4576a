/*
 * Compares the helpers of enrolment with fixed expected values: what is sent, how the host is
 * named, which settings file is taken and which URLs are refused.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "relay/enroll.h"
#include "relay/https.h"
#include "temp_dir.h"

using namespace barkline;
using namespace barkline::relay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The unnamed stream closes at the end of the statement, so the text is on disk before a loader
// opens the file.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(Enrolment, RequestBodyIsOneLineWithEscapes) {
  // Compared as text, so key order, spacing and escapes count; U+1F43E lies above U+FFFF and
  // becomes the surrogate pair d83d dc3e.
  EXPECT_EQ(
      enroll_request_body("t\"0k", "Caf\xC3\xA9 \xF0\x9F\x90\xBE", "ssh-ed25519 AAAA fenrow"),
      R"({"token": "t\"0k", "label": "Caf\u00e9 \ud83d\udc3e", "pubkey": "ssh-ed25519 AAAA fenrow"})");
  // A default json is null, and without a fourth argument the owner_pub key is left out
  // altogether.
  EXPECT_EQ(enroll_request_body(json(), "", ""), R"({"token": null, "label": "", "pubkey": ""})");
  EXPECT_EQ(enroll_request_body("t", "L", "ssh-ed25519 AAAA", "b64pub"),
            R"({"token": "t", "label": "L", "pubkey": "ssh-ed25519 AAAA", "owner_pub": "b64pub"})");
}

TEST(Enrolment, HostLabelDropsEveryDotLocal) {
  struct {
    const char* host;
    const char* label;
  } cases[] = {
      {"studio.local", "studio"},
      {"my.local.lan", "my.lan"},
      {"a.local.local", "a"},
      {"plain", "plain"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(host_label(c.host), c.label) << c.host;
}

TEST(Enrolment, LoadEnrollSettingsTakesTheFirstUsableCandidate) {
  TempDir tmp;
  write(tmp.path / "b.json", "{not json");
  write(tmp.path / "c.json", "[1, 2]");
  write(tmp.path / "d.json", R"({"enroll_url": "https://d"})");
  write(tmp.path / "e.json", R"({"enroll_url": "https://e"})");
  fs::create_directories(tmp.path / "dir.json");
  // The first four are absent, a directory, unparsable and not an object; d.json then wins over
  // e.json by order.
  std::vector<fs::path> c{tmp.path / "missing.json", tmp.path / "dir.json", tmp.path / "b.json",
                          tmp.path / "c.json",       tmp.path / "d.json",   tmp.path / "e.json"};
  EXPECT_EQ(load_enroll_settings(c), json::parse(R"({"enroll_url": "https://d"})"));
  EXPECT_EQ(load_enroll_settings({tmp.path / "b.json"}), json::object());
}

TEST(Enrolment, OnlyHttpsUrlsCarryTheToken) {
  EXPECT_TRUE(is_https_url("https://relay.example/enroll"));
  EXPECT_TRUE(is_https_url("HTTPS://127.0.0.1:8443/e"));
  for (const char* bad : {"http://relay.example/enroll", "https://", "https:///path", "ftp://x",
                          "relay.example", "", " https://x"}) {
    EXPECT_FALSE(is_https_url(bad)) << bad;
    // The error text is compared too, since a failed connection would also leave ok false.
    auto r = https_post_json(bad, "{}", {}, 1s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "not an https:// URL");
  }
}
