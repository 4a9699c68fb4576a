#pragma once

// The update host and signed bundles for the self-update tests: a Python
// HTTPS server with a test CA, real signify keys, bundles signed and zipped
// by scripts/sign-bundle.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"
#include "relay_fixture.h"
#include "updater/installer.h"

namespace updater_test {

namespace fs = std::filesystem;
using relay_test::TempDir;
using relay_test::TestCa;

// The HTTPS update host serving the files of `root` (see update_server.py).
class UpdateHost {
 public:
  UpdateHost(const TestCa& ca, fs::path root, double trickle_seconds = 0.3);
  ~UpdateHost();
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  int port_ = 0;
  std::unique_ptr<barkline::ChildProcess> child_;
};

// A signify key pair made with signify-openbsd -G -n.
struct SignKey {
  SignKey(const fs::path& dir, const std::string& name);
  fs::path pub, sec;
  std::string number;  // its key number, 16 hex digits
};

// A small bundle: Info.plist with `version`, an executable
// Contents/MacOS/barkline running `script`, a data file and a link inside.
fs::path make_bundle(const fs::path& dir, const std::string& name, const std::string& version,
                     const std::string& script = "#!/bin/bash\nexit 0\n");
// Makes `app` an installed bundle that can update itself: the real update
// helper in Contents/MacOS, `key` as its one trusted key and key number.
void equip_for_updates(const fs::path& app, const SignKey& key);

// Signs `app` in place and zips it into `zip`; gives the archive's SHA-256.
std::string sign_and_zip(const SignKey& key, const fs::path& app, const fs::path& zip);
// Signs in place without zipping.
void sign_only(const SignKey& key, const fs::path& app);

// Settings for a check against `host` with the Linux table.
barkline::updater::UpdateSettings settings_for(const fs::path& tmp, const TestCa& ca,
                                               const std::string& feed_url);

std::string sha256_hex(const fs::path& file);
// Runs `fn` and gives what it wrote on standard output.
template <class Fn>
std::string logged(Fn fn);

fs::path sign_bundle_script();
fs::path helper_program();
fs::path standins_dir();
fs::path update_server_script();

}  // namespace updater_test

#include <gtest/gtest.h>

template <class Fn>
std::string updater_test::logged(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}
