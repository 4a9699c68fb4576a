// The relay's keyed hashes: stored tokens, sessions and codes are looked up by
// them, so they must stay byte for byte what they always were,
// HMAC-SHA-256(HMAC-SHA-256(master key, purpose), value), from any thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "secrets.h"

using namespace barkline::relayd;

TEST(RelaySecrets, KeyedHashesStayAsStoredFromEveryThread) {
  std::string raw;
  for (int i = 0; i < 32; ++i) raw.push_back(static_cast<char>(i));
  char tmpl[] = "/tmp/relay-key-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "secret.key", std::ios::binary) << raw;
  std::string error;
  auto key = MasterKey::load(dir / "secret.key", false, error);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(key) << error;
  // Worked out apart from this code (Python's hmac module).
  struct Case {
    const char* purpose;
    std::string value;
    const char* hex;
  } cases[] = {
      {"session", "abc", "22a3991bb2545902a0d612677a2c6366ff479e40d40766ea21eafe204791e751"},
      {"token", "", "9e357c4eba90210ae382fdb5daefb2ae5a5bdfc5a83588ded7729a57dbe39680"},
      {"code-encryption", "", "05c8de9056e4048e308173bbfdd280776d3d2845759a5ba9678a80413429b0e7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(key->keyed_hash(c.purpose, c.value)), c.hex) << c.purpose;
    EXPECT_EQ(hex(key->keyed_hash(c.purpose, c.value)), c.hex) << c.purpose << ", again";
  }
  // A copy shares the prepared keys; many threads hash at once.
  MasterKey copy = *key;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& c = cases[(i + t) % 3];
        if (hex(copy.keyed_hash(c.purpose, c.value)) != c.hex) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // A long value, against the one-shot HMAC under the purpose's own key.
  std::string long_value(100000, 'x');
  EXPECT_EQ(key->keyed_hash("page", long_value),
            MasterKey::hmac(MasterKey::hmac(raw, "page"), long_value));
}
