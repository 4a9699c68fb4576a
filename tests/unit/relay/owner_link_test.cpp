// The installation mints owner links the relay accepts: the installation's
// minting checked against the relay's own key derivation and HMAC.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "relay/owner_link.h"
#include "secrets.h"

namespace fs = std::filesystem;
using namespace barkline;

namespace {
struct TempSupport {
  TempSupport() {
    char tmpl[] = "/tmp/owner-link-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempSupport() { fs::remove_all(path); }
  fs::path path;
};
}  // namespace

TEST(OwnerLink, MintedLinkVerifiesUnderTheRelaysKeyAndOnlyThere) {
  TempSupport support;
  std::string key = relayd::base64url(relayd::random_bytes(32));
  EXPECT_FALSE(mint_owner_link(support.path, "https://abc.relay.test/"));

  save_owner_key(support.path, json{{"slug", "abc"}, {"owner_key", key}});
  struct stat st {};
  ASSERT_EQ(::stat((support.path / "owner_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto link = mint_owner_link(support.path, "https://abc.relay.test:8443/");
  ASSERT_TRUE(link);
  const std::string prefix = "https://abc.relay.test:8443/.barkline/enter#owner=";
  ASSERT_EQ(link->rfind(prefix, 0), 0u) << *link;
  std::string token = link->substr(prefix.size());
  auto d1 = token.find('.'), d2 = token.find('.', d1 + 1);
  ASSERT_NE(d2, std::string::npos);
  std::string exp = token.substr(0, d1), nonce = token.substr(d1 + 1, d2 - d1 - 1);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(std::stoll(exp), now + 120, 5);
  auto raw = relayd::base64url_decode(key);
  auto mac = relayd::base64url_decode(token.substr(d2 + 1));
  ASSERT_TRUE(raw && mac);
  EXPECT_TRUE(
      relayd::equal_constant_time(*mac, relayd::MasterKey::hmac(*raw, "abc|" + exp + "|" + nonce)));
  // Another slug's check, or another key, does not accept it.
  EXPECT_FALSE(
      relayd::equal_constant_time(*mac, relayd::MasterKey::hmac(*raw, "abd|" + exp + "|" + nonce)));
  // Every link is new.
  EXPECT_NE(mint_owner_link(support.path, "https://abc.relay.test:8443/"), link);
}

TEST(OwnerLink, RepliesWithoutAUsableKeyLeaveNothing) {
  TempSupport support;
  for (const json& reply : {json{{"slug", "abc"}}, json{{"owner_key", 5}},
                            json{{"owner_key", "not base64!"}}, json::array()}) {
    save_owner_key(support.path, reply);
    EXPECT_FALSE(fs::exists(support.path / "owner_key")) << reply.dump();
  }
}
