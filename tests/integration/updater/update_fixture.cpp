/*
 * Sets up what the update tests run against: an HTTPS host in a child process, a fresh signing
 * key, small application bundles and the settings for a check. A test makes the key first, since
 * equipping a bundle needs its public half and signing needs its secret half. A bundle that plays
 * the installed application goes through equip_for_updates, and one that plays the update is
 * signed, with its zip placed under the host's root so that url() can address it.
 */
#include "update_fixture.h"

#include <signal.h>

#include "updater/digest.h"
#include "updater/signify_check.h"

namespace updater_test {

using namespace std::chrono_literals;
using relay_test::must_run;
using relay_test::write_text;

UpdateHost::UpdateHost(const TestCa& ca, fs::path root, double trickle_seconds)
    : root_(std::move(root)) {
  fs::create_directories(root_);
  std::vector<std::string> argv{relay_test::python_program(),
                                update_server_script().string(),
                                "--cert",
                                ca.cert_pem.string(),
                                "--key",
                                ca.key_pem.string(),
                                "--root",
                                root_.string(),
                                "--trickle",
                                std::to_string(trickle_seconds)};
  child_ = std::make_unique<barkline::ChildProcess>();
  int err = 0;
  if (!child_->start(argv, true, err)) throw std::runtime_error("cannot start the update host");
  std::string out;
  // Output may arrive in pieces, so it is gathered until a full line is there. An early exit of
  // the child also ends the wait, so a server that fails at once does not cost the 20 seconds.
  bool ok = eventually(
      [&] {
        out += child_->read_output();
        return out.find('\n') != std::string::npos || child_->poll().has_value();
      },
      20s);
  // ok is also true when the child has exited, so the prefix decides whether the server is really
  // up. The exception carries whatever the server printed.
  if (!ok || out.rfind("PORT ", 0) != 0) throw std::runtime_error("update host: " + out);
  // For "PORT 40123\n" the text from index 5 is "40123\n", and stoi stops at the newline.
  port_ = std::stoi(out.substr(5));
}

UpdateHost::~UpdateHost() {
  child_->signal(SIGKILL);
  child_->wait_for(5s);
}

SignKey::SignKey(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  pub = dir / (name + ".pub");
  sec = dir / (name + ".sec");
  // With -n signify asks for no passphrase, so the key can be made and used unattended.
  must_run({"signify-openbsd", "-G", "-n", "-c", name, "-p", pub.string(), "-s", sec.string()});
  // Reading the key back with the updater's own parser gives the number in the form the updater
  // uses.
  auto key = barkline::updater::read_signify_key(pub);
  if (!key) throw std::runtime_error("unreadable key " + pub.string());
  number = key->key_number;
}

// Needs a path without an earlier bundle: create_symlink throws if the link already exists.
fs::path make_bundle(const fs::path& dir, const std::string& name, const std::string& version,
                     const std::string& script) {
  fs::path app = dir / name;
  fs::create_directories(app / "Contents" / "MacOS");
  fs::create_directories(app / "Contents" / "Resources" / "static");
  write_text(app / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<plist version=\"1.0\"><dict>\n"
             "<key>CFBundleShortVersionString</key><string>" +
                 version + "</string>\n</dict></plist>\n");
  write_text(app / "Contents" / "MacOS" / "barkline", script);
  fs::permissions(app / "Contents" / "MacOS" / "barkline", fs::perms(0755));
  write_text(app / "Contents" / "Resources" / "static" / "index.html", "<p>v" + version + "</p>");
  // The target is relative to Contents/MacOS, so the link still resolves after the bundle is moved
  // or copied.
  fs::create_symlink("../Resources/static", app / "Contents" / "MacOS" / "static");
  return app;
}

void equip_for_updates(const fs::path& app, const SignKey& key) {
  fs::copy_file(helper_program(), app / "Contents" / "MacOS" / barkline::updater::kUpdateHelper,
                fs::copy_options::overwrite_existing);
  fs::create_directories(app / "Contents" / "Resources" / "trusted-keys");
  // The file name is fixed, so equipping again with another key replaces the trusted one instead
  // of adding a second.
  fs::copy_file(key.pub, app / "Contents" / "Resources" / "trusted-keys" / "maker.pub",
                fs::copy_options::overwrite_existing);
  write_text(app / "Contents" / "Resources" / "team-id", key.number + "\n");
}

void sign_only(const SignKey& key, const fs::path& app) {
  // The archive lies beside the bundle, not in it, and is removed once the signing is done.
  fs::path tmpzip = app.parent_path() / (app.filename().string() + ".tmp.zip");
  sign_and_zip(key, app, tmpzip);
  fs::remove(tmpzip);
}

std::string sign_and_zip(const SignKey& key, const fs::path& app, const fs::path& zip) {
  // Debian's own Python: quick to start, whatever else is first on PATH.
  must_run({relay_test::python_program(), sign_bundle_script().string(), key.sec.string(),
            app.string(), zip.string()});
  return sha256_hex(zip);
}

std::string sha256_hex(const fs::path& file) {
  return barkline::updater::file_sha256(file);
}

barkline::updater::UpdateSettings settings_for(const fs::path& tmp, const TestCa& ca,
                                               const std::string& feed_url) {
  barkline::updater::UpdateSettings s;
  s.UPDATE_FEED = feed_url;
  s.UPDATES_DIR = tmp / "support" / "Updates";
  s.HELPER_DIR = tmp / "home" / ".fenrow-update";
  s.trust = barkline::TlsTrust{ca.ca_pem.string()};
  s.trusted_keys_dir = tmp / "trusted-keys";
  s.running_version = [] { return std::string("1.2"); };
  // This path lies in no bundle, so a test that wants install() to go ahead must set its own
  // executable.
  s.executable = tmp / "no-bundle" / "barkline";
  s.programs = &barkline::updater::linux_programs();
  s.feed_timeout = 1500ms;
  s.download_timeout = 1500ms;
  return s;
}

fs::path sign_bundle_script() {
  return SIGN_BUNDLE_SCRIPT;
}
fs::path helper_program() {
  return HELPER_PATH;
}
fs::path standins_dir() {
  return UPDATE_STANDINS;
}
fs::path update_server_script() {
  return UPDATE_SERVER_SCRIPT;
}

}  // namespace updater_test
