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
using namespace barkline::relay;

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

  EXPECT_TRUE(save_owner_key(support.path, json{{"slug", "abc"}, {"owner_key", key}}));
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

// The installation's own key: made once before enrolment, kept, and the
// links signed with it verify under its public half only.
TEST(OwnerLink, OwnSigningKeyIsKeptAndItsLinksVerifyUnderItsPublicHalf) {
  TempSupport support;
  EXPECT_FALSE(owner_sign_public(support.path));
  std::string error;
  auto pub = ensure_owner_sign_key(support.path, error);
  ASSERT_TRUE(pub) << error;
  struct stat st {};
  ASSERT_EQ(::stat((support.path / "owner_sign_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ensure_owner_sign_key(support.path, error), pub);
  EXPECT_EQ(owner_sign_public(support.path), pub);
  auto raw_pub = relayd::base64url_decode(*pub);
  ASSERT_TRUE(raw_pub);
  ASSERT_EQ(raw_pub->size(), 32u);

  auto link = mint_owner_link(support.path, "https://abc.relay.test/");
  ASSERT_TRUE(link);
  std::string token = link->substr(link->find("#owner=") + 7);
  auto d1 = token.find('.'), d2 = token.find('.', d1 + 1);
  ASSERT_NE(d2, std::string::npos);
  std::string exp = token.substr(0, d1), nonce = token.substr(d1 + 1, d2 - d1 - 1);
  auto sig = relayd::base64url_decode(token.substr(d2 + 1));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(relayd::ed25519_verify(*raw_pub, "abc|" + exp + "|" + nonce, *sig));
  EXPECT_FALSE(relayd::ed25519_verify(*raw_pub, "abd|" + exp + "|" + nonce, *sig));
  std::string other = relayd::random_bytes(32);
  EXPECT_FALSE(relayd::ed25519_verify(other, "abc|" + exp + "|" + nonce, *sig));

  // A key the relay handed out (an older relay, or the operator's rotate)
  // is used in its place.
  std::string handed = relayd::base64url(relayd::random_bytes(32));
  save_owner_key(support.path, json{{"owner_key", handed}});
  link = mint_owner_link(support.path, "https://abc.relay.test/");
  ASSERT_TRUE(link);
  token = link->substr(link->find("#owner=") + 7);
  d1 = token.find('.'), d2 = token.find('.', d1 + 1);
  auto mac = relayd::base64url_decode(token.substr(d2 + 1));
  ASSERT_TRUE(mac);
  EXPECT_TRUE(relayd::equal_constant_time(
      *mac, relayd::MasterKey::hmac(
                *relayd::base64url_decode(handed),
                "abc|" + token.substr(0, d1) + "|" + token.substr(d1 + 1, d2 - d1 - 1))));

  // A file that holds no key is never replaced behind the owner's back.
  TempSupport broken;
  { std::ofstream(broken.path / "owner_sign_key") << "garbage\n"; }
  EXPECT_FALSE(ensure_owner_sign_key(broken.path, error));
  EXPECT_NE(error.find("not an Ed25519 key"), std::string::npos) << error;
}

TEST(OwnerLink, RepliesWithoutAUsableKeyLeaveNothing) {
  TempSupport support;
  // Whether the owner ends up with a key the relay knows: only when the
  // relay says it kept the installation's own (an older relay's repeat
  // answer says nothing, and the installation warns).
  struct Case {
    json reply;
    bool known;
  };
  for (const auto& c :
       {Case{json{{"slug", "abc"}}, false}, Case{json{{"owner_key", 5}}, false},
        Case{json{{"owner_key", "not base64!"}}, false}, Case{json::array(), false},
        Case{json{{"owner_pub", "kept"}}, true}, Case{json{{"owner_pub", true}}, false}}) {
    EXPECT_EQ(save_owner_key(support.path, c.reply), c.known) << c.reply.dump();
    EXPECT_FALSE(fs::exists(support.path / "owner_key")) << c.reply.dump();
  }
}
