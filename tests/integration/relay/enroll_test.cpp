// Enrolment and the share-code back-fill against the HTTPS enrolment
// endpoint of the relay fixture, with a test CA.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log.h"
#include "relay/enroll.h"
#include "relay/owner_link.h"
#include "relay_fixture.h"

using namespace barkline;
using namespace barkline::relay;
using namespace relay_test;

namespace {

// The failure line starts with this text; the tests match it at position 0 and look for the cause
// after it.
const char* kFailed = "[enroll] failed (will retry next launch): ";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, so the result compares directly with a mode such as 0600.
  return st.st_mode & 07777;
}

// Gives each test its own support folder, a HOME inside the temporary folder and a CA that
// context() trusts. A test starts an EnrollEndpoint, points enroll.json at its URL, then runs
// bootstrap_config or ensure_share_code inside logged() and checks the log line, the files and the
// requests the endpoint received.
class EnrollTest : public testing::Test {
 protected:
  EnrollTest()
      : tmp("enroll"),
        home(tmp.path / "home"),
        support(tmp.path / "Application Support" / "Fenrow"),
        env_home("HOME", home.string()),
        ca(tmp.path / "ca", "good") {
    fs::create_directories(home);
    fs::create_directories(support);
  }

  // The last value is the machine's host name: without a label in enroll.json, "studio.local"
  // yields the label "studio". The timeout is a parameter so that a test with a silent endpoint
  // can shorten it.
  EnrollContext context(std::chrono::milliseconds timeout = std::chrono::seconds(12)) const {
    return {
        support, {support / "enroll.json"}, TlsTrust{ca.ca_pem.string()}, timeout, "studio.local"};
  }
  // Builds a new store on each call, so what one launch leaves for the next passes through the
  // files alone.
  ConfigStore store() const { return ConfigStore({support / "config.json"}, support, ""); }

  void write_enroll(const json& enroll) const {
    write_text(support / "enroll.json", enroll.dump());
  }

  // Runs `fn` and returns what it logged.
  template <class Fn>
  std::string logged(Fn fn) {
    // googletest allows one stdout capture at a time, so calls to logged() must not be nested.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }

  // The order of these members matters: home, support and ca are built from tmp.path, so tmp must
  // be initialised first. It is also destroyed last, after everything that uses its folder.
  TempDir tmp;
  fs::path home, support;
  ScopedEnv env_home;
  TestCa ca;
};

}  // namespace

TEST_F(EnrollTest, FirstLaunchWritesTheExactConfigAndTheKeyPair) {
  // The token matches the one in enroll.json below; the code and the port should turn up in
  // config.json as share_code and tunnel.remote_port.
  EnrollEndpoint relay(tmp.path / "relay", ca,
                       {"--token", "s3cret-token", "--code", "AB12", "--remote-port", "40123"});
  // A label with non-ASCII characters, one of them beyond the BMP.
  write_enroll({{"enroll_url", relay.url()},
                {"token", "s3cret-token"},
                {"label",
                 "Caf\xC3\xA9 \xF0\x9F\x90\xBE K\xC3\xBC"
                 "che"},
                {"host", "relay.test"},
                {"ssh_port", 2222}});
  auto out = logged([&] { bootstrap_config(store(), context()); });

  EXPECT_EQ(out, "[enroll] enrolled -> https://relay.test/c/cam-1\n");
  // Comparing the whole text pins the key order, the two-space indent, the missing final newline
  // and the ASCII escapes. The character beyond the BMP, U+1F43E, must become the surrogate pair
  // d83d dc3e.
  EXPECT_EQ(read_text(support / "config.json"),
            "{\n"
            "  \"label\": \"Caf\\u00e9 \\ud83d\\udc3e K\\u00fcche\",\n"
            "  \"slug\": \"cam-1\",\n"
            "  \"public_url\": \"https://relay.test/c/cam-1\",\n"
            "  \"share_code\": \"AB12\",\n"
            "  \"record_audio\": true,\n"
            "  \"tunnel\": {\n"
            "    \"host\": \"relay.test\",\n"
            "    \"port\": 2222,\n"
            "    \"user\": \"mossel\",\n"
            "    \"remote_port\": 40123,\n"
            "    \"key\": \"id_tunnel\"\n"
            "  }\n"
            "}");
  std::string pub = read_text(support / "id_tunnel.pub");
  EXPECT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u);
  // The last 8 characters are a space, the six letters of the key comment and the newline.
  EXPECT_EQ(pub.substr(pub.size() - 8), " fenrow\n");
  EXPECT_EQ(mode_of(support / "id_tunnel"), 0600u);
  // The owner key was made before asking; only its public half was sent.
  EXPECT_EQ(mode_of(support / "owner_sign_key"), 0600u);
  auto owner_pub = owner_sign_public(support);
  // Stops here when there is no owner key, since the optional is dereferenced below.
  ASSERT_TRUE(owner_pub);
  ASSERT_EQ(relay.requests().size(), 1u);
  // The raw body is compared, so key order and spacing count too. The public key is sent without
  // its final newline, hence size() - 1.
  EXPECT_EQ(relay.requests()[0],
            "{\"token\": \"s3cret-token\", \"label\": \"Caf\\u00e9 \\ud83d\\udc3e "
            "K\\u00fcche\", \"pubkey\": \"" +
                pub.substr(0, pub.size() - 1) + "\", \"owner_pub\": \"" + *owner_pub + "\"}");

  // Once a config.json exists, enrolment never runs again.
  EXPECT_EQ(logged([&] { bootstrap_config(store(), context()); }), "");
  // An unchanged count shows that the second call stayed off the network, not merely that it
  // logged nothing.
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(EnrollTest, ReplyWithoutUrlAndCodeWritesNullsAndTheHostLabel) {
  EnrollEndpoint relay(tmp.path / "relay", ca, {"--no-url"});
  write_enroll({{"enroll_url", relay.url()}, {"host", "relay.test"}, {"user", "cam"}});
  auto out = logged([&] { bootstrap_config(store(), context()); });
  EXPECT_EQ(out, "[enroll] enrolled -> (no public URL)\n");
  auto config = json::parse(read_text(support / "config.json"));
  EXPECT_EQ(config["label"], "studio");
  EXPECT_TRUE(config["public_url"].is_null());
  EXPECT_TRUE(config["share_code"].is_null());
  // The user is taken from enroll.json, while the port falls back to 22 because no ssh_port is
  // given.
  EXPECT_EQ(config["tunnel"]["user"], "cam");
  EXPECT_EQ(config["tunnel"]["port"], 22);
  // Position 1 is just after the opening brace, so token and label are the first two keys. A
  // missing token is sent as an empty string.
  EXPECT_EQ(relay.requests().at(0).find("\"token\": \"\", \"label\": \"studio\""), 1u);
}

// Every failure logs the line, writes no config.json, keeps the key pair
// (the next launch sends the same public key) and never shows the token.
TEST_F(EnrollTest, FailuresLeaveNoConfigAndKeepTheKeyPair) {
  // A second CA that context() does not trust; the endpoint named untrusted gets its certificate
  // from it.
  TestCa other(tmp.path / "ca", "other");
  EnrollEndpoint down(tmp.path / "relay", ca, {"--token", "tok-secret", "--mode", "status500"});
  EnrollEndpoint not_json(tmp.path / "relay", ca, {"--token", "tok-secret", "--mode", "notjson"});
  EnrollEndpoint not_object(tmp.path / "relay", ca,
                            {"--token", "tok-secret", "--mode", "notobject"});
  EnrollEndpoint no_slug(tmp.path / "relay", ca, {"--token", "tok-secret", "--mode", "noslug"});
  EnrollEndpoint untrusted(tmp.path / "relay", other, {"--token", "tok-secret"});
  EnrollEndpoint silent(tmp.path / "relay", ca, {"--token", "tok-secret", "--mode", "hang"});
  // Serves the cases that must be refused before any request, the wrong-token case, and the
  // successful launch at the end.
  EnrollEndpoint good(tmp.path / "relay", ca, {"--token", "tok-secret"});

  auto http_url = good.url();
  // Swaps the five letters of "https" for "http" and keeps the rest, so the URL still points at a
  // listening endpoint and only the scheme can be the reason for refusal.
  http_url.replace(0, 5, "http");
  struct Case {
    const char* name;
    // Laid over the default token and host below, so a case names only what differs. A null host
    // stands for a missing one.
    json enroll;
    std::string error;  // what the failure line says
  } cases[] = {
      {"failing endpoint", {{"enroll_url", down.url()}}, "HTTP 500"},
      {"reply not JSON", {{"enroll_url", not_json.url()}}, "reply is not JSON: "},
      {"reply not an object", {{"enroll_url", not_object.url()}}, "reply is not a JSON object"},
      {"reply without slug", {{"enroll_url", no_slug.url()}}, "reply has no slug"},
      {"certificate from another CA", {{"enroll_url", untrusted.url()}}, "SSL"},
      {"no answer in time", {{"enroll_url", silent.url()}}, "Timeout was reached"},
      {"plain http", {{"enroll_url", http_url}}, "enroll_url is not an https:// URL"},
      {"no relay host", {{"enroll_url", good.url()}, {"host", nullptr}}, "names no relay host"},
      {"bad ssh_port", {{"enroll_url", good.url()}, {"ssh_port", "ssh"}}, "ssh_port"},
      // Values the tunnel would refuse at every start are refused here, before
      // the relay is asked: otherwise they would be written for good.
      {"host with a blank",
       {{"enroll_url", good.url()}, {"host", "relay test"}},
       "host in enroll.json is not a usable host name"},
      {"host as an option",
       {{"enroll_url", good.url()}, {"host", "-oProxyCommand=x"}},
       "host in enroll.json is not a usable host name"},
      {"user with a line break",
       {{"enroll_url", good.url()}, {"user", "cam\nroot"}},
       "user in enroll.json is not a usable user name"},
      {"user as an option",
       {{"enroll_url", good.url()}, {"user", "-lroot"}},
       "user in enroll.json is not a usable user name"},
      {"wrong token", {{"enroll_url", good.url()}, {"token", "guess"}}, "HTTP 403"},
  };
  // Set by the first case and compared in all later ones, which share the same support folder: a
  // failure that made a new pair would show up here.
  std::string first_pub;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json enroll = {{"token", "tok-secret"}, {"host", "relay.test"}};
    enroll.update(c.enroll);
    // update() can overwrite a key but not remove it, so the null marker is turned into a truly
    // absent host here.
    if (enroll["host"].is_null()) enroll.erase("host");
    write_enroll(enroll);
    // One second instead of twelve keeps the endpoint that never answers from holding up the test.
    auto out = logged([&] { bootstrap_config(store(), context(std::chrono::seconds(1))); });
    EXPECT_EQ(out.rfind(kFailed, 0), 0u) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    // Exactly one newline: whatever the cause contains, the failure stays on a single line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find("tok-secret"), std::string::npos);
    // Also a condition for the next case: an existing config.json would end bootstrap_config
    // before it tried anything.
    EXPECT_FALSE(fs::exists(support / "config.json"));
    ASSERT_TRUE(fs::exists(support / "id_tunnel"));
    EXPECT_EQ(mode_of(support / "id_tunnel"), 0600u);
    if (first_pub.empty()) first_pub = read_text(support / "id_tunnel.pub");
    EXPECT_EQ(read_text(support / "id_tunnel.pub"), first_pub);
  }
  // Neither the plain-http endpoint nor any relay saw the token in the clear.
  EXPECT_TRUE(good.requests().size() == 1u);  // only the wrong-token case reached it

  // The next launch reuses the key pair.
  write_enroll({{"enroll_url", good.url()}, {"token", "tok-secret"}, {"host", "relay.test"}});
  auto out = logged([&] { bootstrap_config(store(), context()); });
  EXPECT_EQ(out.rfind("[enroll] enrolled -> ", 0), 0u) << out;
  EXPECT_EQ(read_text(support / "id_tunnel.pub"), first_pub);
  auto sent = json::parse(good.requests().back());
  // The sent key has no final newline but the file does, so one is added before comparing.
  EXPECT_EQ(sent["pubkey"].get<std::string>() + "\n", first_pub);
}

// The relay's texts reach the log escaped: a line break in them cannot
// forge a line of its own.
TEST_F(EnrollTest, RelayTextsCannotForgeLogLines) {
  // The URL carries a line feed, a carriage return and an escape character, and the code a line
  // feed, so both texts that get logged are covered.
  EnrollEndpoint relay(tmp.path / "relay", ca,
                       {"--url", "https://relay.test/c/1\n[tunnel] connected\r\x1b[2J", "--code",
                        "AB\n[enroll] forged"});
  write_enroll({{"enroll_url", relay.url()}, {"host", "relay.test"}});
  // The control characters must appear as visible backslash sequences, leaving only the line's own
  // newline at the end.
  EXPECT_EQ(logged([&] { bootstrap_config(store(), context()); }),
            "[enroll] enrolled -> https://relay.test/c/1\\n[tunnel] connected\\r\\x1b[2J\n");
  // The file keeps the reply's text as it came.
  EXPECT_EQ(json::parse(read_text(support / "config.json"))["share_code"], "AB\n[enroll] forged");

  // Sets the code back to null so that the back-fill has something to fetch. The slug has to be
  // there, because without one no request is made.
  write_text(support / "config.json", R"({"slug": "cam-1", "share_code": null})");
  auto config = store();
  config.load_config();
  ShareCodeHolder code;
  // The holder starts without a code, so this asks the relay again and logs the code through the
  // back-fill's own line.
  EXPECT_EQ(logged([&] { ensure_share_code(config, code, context()); }),
            "[enroll] share code: AB\\n[enroll] forged\n");
}

TEST_F(EnrollTest, ALoneKeyFileIsReplacedByAFreshPair) {
  EnrollEndpoint relay(tmp.path / "relay", ca, {});
  write_enroll({{"enroll_url", relay.url()}, {"host", "relay.test"}});
  // Tries each half alone: first a private key without its public file, then the reverse.
  for (const char* lone : {"id_tunnel", "id_tunnel.pub"}) {
    SCOPED_TRACE(lone);
    fs::remove(support / "id_tunnel");
    fs::remove(support / "id_tunnel.pub");
    // The round before has enrolled and written this file; left in place, it would stop the second
    // round from enrolling at all.
    fs::remove(support / "config.json");
    // The content is no key at all, so the pair check below can pass only if this file was
    // replaced.
    write_text(support / lone, "left over\n");
    auto out = logged([&] { bootstrap_config(store(), context()); });
    EXPECT_EQ(out.rfind("[enroll] enrolled -> ", 0), 0u) << out;
    // The two files are one pair again.
    auto derived = must_run({"ssh-keygen", "-y", "-f", (support / "id_tunnel").string()});
    std::string pub = read_text(support / "id_tunnel.pub");
    // "ssh-ed25519 " is 12 characters long, so the search from 12 finds the space after the key
    // data. Only type and key data are compared, and the trailing comment is left out.
    EXPECT_EQ(pub.substr(0, derived.find(' ', 12)), derived.substr(0, derived.find(' ', 12)));
    EXPECT_EQ(mode_of(support / "id_tunnel"), 0600u);
  }
}

TEST_F(EnrollTest, MissingSshKeygenFailsWithTheLineAndSendsNothing) {
  EnrollEndpoint relay(tmp.path / "relay", ca, {});
  write_enroll({{"enroll_url", relay.url()}, {"host", "relay.test"}});
  fs::create_directories(tmp.path / "empty-bin");
  // Set once the endpoint is up. The PATH then holds a single empty folder, so looking up
  // ssh-keygen must fail.
  ScopedEnv path("PATH", (tmp.path / "empty-bin").string());
  auto out = logged([&] { bootstrap_config(store(), context()); });
  EXPECT_EQ(out, std::string(kFailed) + "ssh-keygen not found\n");
  EXPECT_FALSE(fs::exists(support / "config.json"));
  // The request carries the public key, so without a key pair there must be no request at all.
  EXPECT_TRUE(relay.requests().empty());
}

// Here the relay answers properly and only the last step, saving the result, goes wrong; that must
// end in the same failure line as a network error.
TEST_F(EnrollTest, UnwritableConfigFailsWithTheLine) {
  EnrollEndpoint relay(tmp.path / "relay", ca, {});
  write_enroll({{"enroll_url", relay.url()}, {"host", "relay.test"}});
  // A folder where config.json should go: it can be neither written nor
  // replaced, and existing_config() does not count it as a configuration.
  fs::create_directories(support / "config.json" / "x");
  auto out = logged([&] { bootstrap_config(store(), context()); });
  EXPECT_EQ(out.rfind(std::string(kFailed) + "cannot write ", 0), 0u) << out;
  // The failed write must leave what stood in its place untouched.
  EXPECT_TRUE(fs::is_directory(support / "config.json"));
}

TEST_F(EnrollTest, BackfillSavesTheCodeAndReplacesShareCode) {
  EnrollEndpoint relay(tmp.path / "relay", ca, {"--token", "tk", "--code", "XY9"});
  // No enrolment ran in this test, so the pair the back-fill sends from is made by hand, with an
  // empty passphrase so that nothing prompts.
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
            (support / "id_tunnel").string()});
  // This label differs from the one in config.json on purpose, so the request shows which of the
  // two was used.
  write_enroll({{"enroll_url", relay.url()}, {"token", "tk"}, {"label", "from enroll.json"}});
  write_text(support / "config.json",
             "{\"label\": \"K\\u00fcche\", \"slug\": \"cam-1\", \"public_url\": null, "
             "\"share_code\": null, \"record_audio\": true}");
  auto config = store();
  auto derived = derive_settings(config.load_config());
  ShareCodeHolder code(derived.SHARE_CODE);
  // Confirms that the null in the file reached the holder as "no code"; otherwise the back-fill
  // would have nothing to do.
  ASSERT_FALSE(code.share_code());

  auto out = logged([&] { ensure_share_code(config, code, context()); });
  EXPECT_EQ(out, "[enroll] share code: XY9\n");
  // The new code must arrive in three places: the holder, the loaded store and the file.
  EXPECT_EQ(code.share_code(), std::optional<std::string>("XY9"));
  EXPECT_EQ(config.get("share_code"), "XY9");
  // Only share_code changes. The other keys keep their order and values, the null public_url
  // included, though the compact input is rewritten with indentation.
  EXPECT_EQ(read_text(support / "config.json"),
            "{\n  \"label\": \"K\\u00fcche\",\n  \"slug\": \"cam-1\",\n  \"public_url\": null,\n"
            "  \"share_code\": \"XY9\",\n  \"record_audio\": true\n}");
  // The label of the configuration, and the support folder's public key.
  ASSERT_EQ(relay.requests().size(), 1u);
  auto sent = json::parse(relay.requests()[0]);
  EXPECT_EQ(sent["label"],
            "K\xC3\xBC"
            "che");
  EXPECT_EQ(sent["pubkey"].get<std::string>() + "\n", read_text(support / "id_tunnel.pub"));

  // With a code now present, no further request goes out.
  EXPECT_EQ(logged([&] { ensure_share_code(config, code, context()); }), "");
  // The holder filled by the first call is passed in again, and its code is what stops a second
  // request.
  EXPECT_EQ(relay.requests().size(), 1u);
}

// Runs the back-fill through cases that end without a new code. Whether it asks depends on the
// holder and the slug; a reply without a code is silent, while a failing relay or an unusable
// reply logs one line. In each case the holder and config.json must stay as they were.
TEST_F(EnrollTest, BackfillAsksOnlyWhenItShouldAndKeepsStillOnFailure) {
  EnrollEndpoint no_code(tmp.path / "relay", ca, {});
  EnrollEndpoint empty_code(tmp.path / "relay", ca, {"--code", ""});
  EnrollEndpoint down(tmp.path / "relay", ca, {"--mode", "status500"});
  EnrollEndpoint list(tmp.path / "relay", ca, {"--mode", "notobject"});
  // Would hand out a code if asked, so a request made by mistake in the first three cases would
  // also change the holder or the file.
  EnrollEndpoint with_code(tmp.path / "relay", ca, {"--code", "C0DE"});
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
            (support / "id_tunnel").string()});
  const std::string failed = "[enroll] share-code backfill failed (will retry next launch): ";
  struct Case {
    const char* name;
    const char* config;
    // What the holder starts with and must still hold afterwards. In the first case "HAVE" is only
    // here and not in the file, so it is the holder that prevents the request. An empty string
    // counts as no code and still asks.
    std::optional<std::string> code;
    EnrollEndpoint* relay;
    bool asks;
    std::string out;
  } cases[] = {
      {"code already present", R"({"slug":"s"})", "HAVE", &with_code, false, ""},
      {"no slug", R"({"label":"x"})", std::nullopt, &with_code, false, ""},
      {"empty slug", R"({"slug":""})", std::nullopt, &with_code, false, ""},
      {"reply without code", R"({"slug":"s"})", std::nullopt, &no_code, true, ""},
      {"reply with empty code", R"({"slug":"s"})", "", &empty_code, true, ""},
      {"failing relay", R"({"slug":"s"})", std::nullopt, &down, true, failed + "HTTP 500\n"},
      {"reply not an object", R"({"slug":"s"})", std::nullopt, &list, true,
       failed + "reply is not a JSON object\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(support / "config.json", c.config);
    write_enroll({{"enroll_url", c.relay->url()}});
    auto config = store();
    config.load_config();
    ShareCodeHolder code(c.code);
    // The endpoint with_code serves three cases, so requests are counted as a difference and not
    // as a total.
    auto before = c.relay->requests().size();
    EXPECT_EQ(logged([&] { ensure_share_code(config, code, context()); }), c.out);
    EXPECT_EQ(c.relay->requests().size(), before + (c.asks ? 1 : 0));
    // Comparing optionals keeps nullopt and an empty string apart, so turning one into the other
    // would fail.
    EXPECT_EQ(code.share_code(), c.code);
    // The inputs are compact JSON while a save writes indented text, so even a rewrite with the
    // same values would be noticed.
    EXPECT_EQ(read_text(support / "config.json"), c.config);
  }
}
