// The three checks of a bundle: the Linux table with real signify keys and
// real signed bundles, the macOS table with stand-in codesign and spctl.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "update_fixture.h"
#include "updater/steps.h"

using namespace barkline::updater;
using namespace updater_test;
using relay_test::read_text;
using relay_test::ScopedEnv;
using relay_test::write_text;

namespace {

const char* kSig = "[update] reject: codesign verify failed\n";
const char* kGate = "[update] reject: not notarized / Gatekeeper denied\n";
const char* kTeam = "[update] reject: Team ID mismatch\n";

TEST(VerifyLinux, SignedManifestChecks) {
  TempDir tmp("upd-verify");
  SignKey maker(tmp.path / "keys", "maker");
  SignKey second(tmp.path / "keys", "second");  // trusted too, but another number
  // This public key is not copied into the trusted folder below, which is why a bundle signed with
  // it ends in kGate.
  SignKey stranger(tmp.path / "keys", "stranger");
  fs::create_directories(tmp.path / "trusted");
  fs::copy_file(maker.pub, tmp.path / "trusted" / "maker.pub");
  fs::copy_file(second.pub, tmp.path / "trusted" / "second.pub");
  // The folder may hold files that are no keys; the cases below must come out the same with one
  // present.
  write_text(tmp.path / "trusted" / "README", "not a key");

  UpdateSettings s;
  s.UPDATES_DIR = tmp.path / "Updates";
  s.trusted_keys_dir = tmp.path / "trusted";
  // The accepted number is the maker's alone, so the second key passes as trusted and then fails
  // with kTeam.
  s.TEAM_ID = maker.number;
  s.programs = &linux_programs();

  struct Case {
    const char* name;
    const SignKey* signer;
    std::function<void(const fs::path&)> after_signing;
    std::string log;  // empty: accepted
  };
  auto contents = [](const fs::path& app) { return app / "Contents"; };
  const Case cases[] = {
      {"valid", &maker, [](const fs::path&) {}, ""},
      {"one byte changed", &maker,
       [&](const fs::path& app) {
         auto f = contents(app) / "Resources" / "static" / "index.html";
         auto text = read_text(f);
         // Flipping one bit keeps the file's length, so comparing sizes would not notice the
         // change. The file must not be empty.
         text[0] ^= 1;
         write_text(f, text);
       },
       kSig},
      {"file added", &maker,
       [&](const fs::path& app) { write_text(contents(app) / "MacOS" / "extra", "x"); }, kSig},
      {"folder added", &maker,
       [&](const fs::path& app) { fs::create_directory(contents(app) / "Extra"); }, kSig},
      {"file removed", &maker,
       [&](const fs::path& app) {
         fs::remove(contents(app) / "Resources" / "static" / "index.html");
       },
       kSig},
      {"executable bit dropped", &maker,
       [&](const fs::path& app) {
         // The bytes stay as signed and only the mode differs, so the expected kSig requires the
         // check to cover modes.
         fs::permissions(contents(app) / "MacOS" / "barkline", fs::perms(0644));
       },
       kSig},
      {"link retargeted", &maker,
       [&](const fs::path& app) {
         // The old link has to go first, as create_symlink fails on an existing name. Seen from
         // Contents/MacOS the new target is Contents/Resources, still inside the bundle, so this
         // case is about a changed link and not an escaping one.
         fs::remove(contents(app) / "MacOS" / "static");
         fs::create_symlink("../Resources", contents(app) / "MacOS" / "static");
       },
       kSig},
      {"signature removed", &maker,
       [&](const fs::path& app) { fs::remove(contents(app) / "_CodeSignature" / "manifest.sig"); },
       kSig},
      {"signer key swapped for a trusted one", &maker,
       [&](const fs::path& app) {
         // The signature was made by the maker, so it does not match the second key. The expected
         // kSig, not kTeam, also fixes the order: the signature is judged before the key's number.
         fs::copy_file(second.pub, contents(app) / "_CodeSignature" / "signify.pub",
                       fs::copy_options::overwrite_existing);
       },
       kSig},
      {"trusted key of another number", &second, [](const fs::path&) {}, kTeam},
      {"untrusted key", &stranger, [](const fs::path&) {}, kGate},
  };
  // One signed bundle per signer, copied for each case.
  std::map<const SignKey*, fs::path> signed_by;
  // The map is keyed by the same addresses the table holds. A signer added to the table must be
  // added here too, or the lookup below yields an empty path.
  for (const SignKey* k : {&maker, &second, &stranger}) {
    auto app = make_bundle(tmp.path / ("by-" + k->number), "Barkline.app", "2.0.0");
    sign_only(*k, app);
    signed_by[k] = app;
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path app = tmp.path / ("b" + std::to_string(n++)) / "Barkline.app";
    fs::create_directories(app);
    // Without copy_symlinks the links would be followed and copied as files or folders, and the
    // copy would no longer be what was signed.
    fs::copy(signed_by[c.signer], app,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Puts the program's mode in a known state before the case's change; done afterwards, it would
    // undo "executable bit dropped".
    fs::permissions(app / "Contents" / "MacOS" / "barkline", fs::perms(0755));
    c.after_signing(app);
    bool ok = false;
    std::string out = logged([&] { ok = _verify_app(s, app); });
    EXPECT_EQ(ok, c.log.empty());
    EXPECT_EQ(out, c.log);
  }

  // A link out of the bundle, even when the maker signed it as it is.
  {
    auto app = make_bundle(tmp.path / "out", "Barkline.app", "2.0.0");
    // From Contents/Resources the three steps up reach Contents, the bundle and then the folder
    // holding it, so the target lies beside the bundle. The link exists before signing, so the
    // reject cannot come from a mismatch with the manifest.
    fs::create_symlink("../../../etc", app / "Contents" / "Resources" / "escape");
    sign_only(maker, app);
    std::string out = logged([&] { EXPECT_FALSE(_verify_app(s, app)); });
    EXPECT_EQ(out, kSig);
    auto app2 = make_bundle(tmp.path / "abs", "Barkline.app", "2.0.0");
    fs::create_symlink("/etc/passwd", app2 / "Contents" / "Resources" / "escape");
    sign_only(maker, app2);
    out = logged([&] { EXPECT_FALSE(_verify_app(s, app2)); });
    EXPECT_EQ(out, kSig);
  }
  // Links judged by where they resolve: each text below stays inside on its
  // own, but a link may stand for a folder higher up.
  {
    struct Chain {
      const char* name;
      std::vector<std::pair<std::string, std::string>> links;  // in Contents/Resources
      bool inside;
    };
    // Traced from Contents/Resources: up0 is Contents, up1 is the bundle folder itself, which is
    // still allowed, and up2 is the folder above it. Read as plain text, up0/.. would seem to stay
    // in Resources. Links in a loop resolve to nothing and count as outside.
    const Chain chains[] = {
        {"up to the bundle", {{"up0", ".."}, {"up1", "up0/.."}}, true},
        {"up past the bundle", {{"up0", ".."}, {"up1", "up0/.."}, {"up2", "up1/.."}}, false},
        {"to /etc through a link",
         {{"up0", ".."}, {"up1", "up0/.."}, {"etc", "up1/../etc"}},
         false},
        {"a loop", {{"a", "b"}, {"b", "a"}}, false},
    };
    int i = 0;
    for (const auto& c : chains) {
      SCOPED_TRACE(c.name);
      auto app = make_bundle(tmp.path / ("chain" + std::to_string(i++)), "Barkline.app", "2.0.0");
      for (const auto& [name, target] : c.links) {
        // A link's target need not exist when the link is made, so the loop can be built in table
        // order.
        fs::create_symlink(target, app / "Contents" / "Resources" / name);
      }
      sign_only(maker, app);
      bool ok = false;
      std::string out = logged([&] { ok = _verify_app(s, app); });
      EXPECT_EQ(ok, c.inside);
      EXPECT_EQ(out, c.inside ? "" : kSig);
    }
  }
  // The bundle itself a link to a signed bundle.
  {
    auto app = signed_by[&maker];
    fs::create_directories(tmp.path / "linked");
    fs::create_directory_symlink(app, tmp.path / "linked" / "Barkline.app");
    std::string out =
        logged([&] { EXPECT_FALSE(_verify_app(s, tmp.path / "linked" / "Barkline.app")); });
    EXPECT_EQ(out, kSig);
  }
  // An empty TEAM_ID accepts no one.
  {
    auto app = signed_by[&maker];
    // A copy, so only TEAM_ID differs from the settings that accept the maker's bundles.
    auto none = s;
    none.TEAM_ID = "";
    std::string out = logged([&] { EXPECT_FALSE(_verify_app(none, app)); });
    EXPECT_EQ(out, kTeam);
  }
}

TEST(VerifyMac, ToolsInOrderFirstFailureEnds) {
  TempDir tmp("upd-mac");
  fs::path log = tmp.path / "calls.log";
  ScopedEnv path("PATH", standins_dir().string() + ":" + std::getenv("PATH"));
  ScopedEnv log_env("STANDIN_LOG", log.string());
  UpdateSettings s;
  s.programs = &macos_programs();
  s.TEAM_ID = "ABCDE12345";
  // The space, quotes and dollar sign would be split or expanded if the path went through a shell
  // unquoted; the recorded calls must show it unchanged.
  fs::path app = tmp.path / "Bar 'k\" $line.app";
  fs::create_directories(app);

  const std::string verify = "codesign --verify --deep --strict " + app.string();
  const std::string gate = "spctl -a --type execute " + app.string();
  const std::string details = "codesign -dv --verbose=4 " + app.string();
  struct Case {
    const char* name;
    std::string verify_status, spctl_status, details_text;
    // The calls expected in order, ending with the tool whose check failed.
    std::vector<std::string> calls;
    std::string log;
  };
  // The team rows demand a match of the whole line: ABCDE12345X merely begins with our ID, and the
  // Comment row holds the right text but not at the line's start.
  const Case cases[] = {
      {"all pass", "0", "0", "TeamIdentifier=ABCDE12345", {verify, gate, details}, ""},
      {"signature bad", "1", "0", "TeamIdentifier=ABCDE12345", {verify}, kSig},
      {"Gatekeeper denies", "0", "3", "TeamIdentifier=ABCDE12345", {verify, gate}, kGate},
      {"another team", "0", "0", "TeamIdentifier=ZZZZZ99999", {verify, gate, details}, kTeam},
      {"a longer ID starting with ours",
       "0",
       "0",
       "TeamIdentifier=ABCDE12345X",
       {verify, gate, details},
       kTeam},
      {"the ID inside another field",
       "0",
       "0",
       "Comment=TeamIdentifier=ABCDE12345",
       {verify, gate, details},
       kTeam},
      {"no team", "0", "0", "TeamIdentifier=not set", {verify, gate, details}, kTeam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must see its own calls only; removing a log that does not exist is no error.
    fs::remove(log);
    ScopedEnv v("CODESIGN_VERIFY_STATUS", c.verify_status);
    ScopedEnv g("SPCTL_STATUS", c.spctl_status);
    ScopedEnv d("CODESIGN_DETAILS", c.details_text);
    bool ok = false;
    std::string out = logged([&] { ok = _verify_app(s, app); });
    EXPECT_EQ(ok, c.log.empty());
    EXPECT_EQ(out, c.log);
    std::vector<std::string> calls;
    std::istringstream in(fs::exists(log) ? read_text(log) : "");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    EXPECT_EQ(calls, c.calls);
  }
  // A tool that cannot be started fails its check.
  ScopedEnv bare("PATH", tmp.path.string());
  // PATH now names only the temporary folder, which has no codesign in it, so the first check
  // already fails and gives kSig.
  std::string out = logged([&] { EXPECT_FALSE(_verify_app(s, app)); });
  EXPECT_EQ(out, kSig);
  EXPECT_FALSE(_ok({"no-such-program-anywhere"}));
  EXPECT_TRUE(_ok({"/bin/true"}));
  EXPECT_FALSE(_ok({"/bin/false"}));
}

}  // namespace
