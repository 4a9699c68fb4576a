#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tls.h"
#include "updater/feed.h"
#include "updater/programs.h"

namespace barkline::updater {

namespace fs = std::filesystem;

// The self-update settings, fixed once when the tray starts.
struct UpdateSettings {
  std::string UPDATE_FEED;
  std::string TEAM_ID;
  fs::path UPDATES_DIR;  // <support>/Updates
  fs::path HELPER_DIR;   // ~/.fenrow-update
  TlsTrust trust;        // SSL_CONTEXT: absent means libcurl's default trust
  // The public keys (signify .pub files) this installation trusts; shipped in
  // its own resources, never taken from an update.
  fs::path trusted_keys_dir;
  // The running version, read afresh at every check.
  std::function<std::string()> running_version;
  // The running program file; decides whether installing is possible.
  fs::path executable;
  const ProgramTable* programs = &native_programs();
  // Each bounds every single network wait, not the whole transfer.
  std::chrono::milliseconds feed_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds download_timeout{std::chrono::seconds(180)};
  // A whole feed check, connecting and reading included.
  std::chrono::milliseconds check_bound{std::chrono::seconds(30)};
  // A download that stays below `min_rate` bytes a second for a whole
  // `rate_window` is ended.
  std::uint64_t min_rate = 4096;
  std::chrono::milliseconds rate_window{std::chrono::seconds(60)};
  // The archive as downloaded, and what it unpacks to (build settings).
  std::uint64_t max_download = BARKLINE_UPDATE_MAX_DOWNLOAD;
  std::uint64_t max_unpacked = BARKLINE_UPDATE_MAX_UNPACKED;
  std::uint64_t max_entries = BARKLINE_UPDATE_MAX_ENTRIES;
};

// FENROW_UPDATE_FEED when the environment holds it (an empty value
// included), else https://<update_host>/latest.json.
std::string update_feed_from_env(const std::string& update_host);

// The settings of this process: the support folder's Updates, the helper
// folder in the home folder, the trusted keys in the resource root.
UpdateSettings make_update_settings(const fs::path& support, const TlsTrust& trust,
                                    const std::string& update_host, const std::string& team_id);

// A verified bundle waiting in the stage folder.
struct StagedUpdate {
  std::string version;  // the feed's "version", "?" when it had none
  fs::path app;
};

// The feed's info when it offers a newer version, else absent.
std::optional<UpdateInfo> check(const UpdateSettings& s);
// Downloads, tests, unpacks and verifies; absent when any step fails.
std::optional<StagedUpdate> download_and_stage(const UpdateSettings& s, const UpdateInfo& info);
}  // namespace barkline::updater
