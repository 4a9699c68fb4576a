#include "updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/version.h"
#include "updater/digest.h"
#include "updater/fetch.h"
#include "updater/signify_check.h"
#include "updater/steps.h"

namespace barkline::updater {

namespace {

// A feed is a few hundred bytes; anything past this is not one.
constexpr std::size_t kMaxFeed = 1 << 20;

void log_update(const std::string& message) {
  update_log(message);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool verify_with_codesign(const UpdateSettings& s, const fs::path& app) {
  const auto& p = *s.programs;
  std::map<std::string, std::string> v{{"@BUNDLE@", app.string()}};
  if (!_ok(fill(p.verify_sig, v))) {
    log_update("reject: codesign verify failed");
    return false;
  }
  if (!_ok(fill(p.gatekeeper, v))) {
    log_update("reject: not notarized / Gatekeeper denied");
    return false;
  }
  // Only the standard error holds the details; the ID is the whole rest of
  // its line, so a longer ID that merely starts with ours does not pass.
  std::string r =
      run_program(fill(p.signer_details, v), std::chrono::seconds(60), Output::errors).output;
  bool match = false;
  size_t pos = 0;
  const std::string tag = "TeamIdentifier=";
  while (!s.TEAM_ID.empty() && (pos = r.find(tag, pos)) != std::string::npos) {
    bool line_start = pos == 0 || r[pos - 1] == '\n';
    size_t end = r.find('\n', pos);
    std::string id = r.substr(
        pos + tag.size(), end == std::string::npos ? std::string::npos : end - pos - tag.size());
    if (!id.empty() && id.back() == '\r') id.pop_back();
    if (line_start && id == s.TEAM_ID) match = true;
    pos += tag.size();
  }
  if (!match) {
    log_update("reject: Team ID mismatch");
    return false;
  }
  return true;
}

}  // namespace

std::string update_feed_from_env(const std::string& update_host) {
  if (const char* v = std::getenv("FENROW_UPDATE_FEED")) return v;
  return "https://" + update_host + "/latest.json";
}

UpdateSettings make_update_settings(const fs::path& support, const TlsTrust& trust,
                                    const std::string& update_host, const std::string& team_id) {
  UpdateSettings s;
  s.UPDATE_FEED = update_feed_from_env(update_host);
  // A bundle carries the maker's key number beside its trusted keys, written
  // when the bundle was made; other runs use the one built in.
  s.TEAM_ID = team_id;
  std::ifstream in(resource_root() / "team-id");
  std::string from_bundle;
  if (in && std::getline(in, from_bundle)) {
    while (!from_bundle.empty() && std::isspace(static_cast<unsigned char>(from_bundle.back()))) {
      from_bundle.pop_back();
    }
    s.TEAM_ID = from_bundle;
  }
  s.UPDATES_DIR = support / "Updates";
  s.HELPER_DIR = home_dir() / ".fenrow-update";
  s.trust = trust;
  s.trusted_keys_dir = resource_root() / "trusted-keys";
  s.running_version = [] { return app_version(); };
  s.executable = executable_path();
  return s;
}

bool _ok(const std::vector<std::string>& argv) {
  // Bounded so a hung tool cannot hold the check thread for ever.
  auto r = run_program(argv, std::chrono::minutes(10));
  return r.started && r.exit_status == 0;
}

std::optional<UpdateInfo> check(const UpdateSettings& s) {
  std::string body;
  bool too_large = false;
  FetchLimits limits;
  limits.wait = s.feed_timeout;
  limits.total = s.check_bound;
  std::string error =
      https_get(s.UPDATE_FEED, s.trust, limits, [&](const char* data, std::size_t len) {
        if (body.size() + len > kMaxFeed) {
          too_large = true;
          return false;
        }
        body.append(data, len);
        return true;
      });
  if (too_large) error = "the feed is larger than 1 MiB";
  if (!error.empty()) {
    log_update("check failed: " + error);
    return std::nullopt;
  }
  auto feed = parse_feed(body);
  if (!feed.info) {
    log_update("check failed: " + feed.error);
    return std::nullopt;
  }
  // The version is shown in the menu and in notifications, and compared
  // with the bundle's own: only plain digit groups are taken.
  if (feed.info->version && !version_shape_ok(*feed.info->version)) {
    log_update("check failed: the feed's version is not digit groups separated by dots");
    return std::nullopt;
  }
  std::string running = s.running_version ? s.running_version() : app_version();
  if (!offers_update(*feed.info, running)) return std::nullopt;
  if (!feed.info->url || feed.info->url->empty()) {
    log_update("check failed: version " + *feed.info->version + " comes without a \"url\"");
    return std::nullopt;
  }
  if (feed.info->sha256_not_text) {
    log_update("check failed: \"sha256\" is not a string");
    return std::nullopt;
  }
  return feed.info;
}

bool version_shape_ok(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  bool digit_before = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

std::optional<StagedUpdate> download_and_stage(const UpdateSettings& s, const UpdateInfo& info) {
  std::string url = info.url.value_or("");
  std::string wanted = lower(info.sha256.value_or(""));
  std::error_code ec;
  fs::create_directories(s.UPDATES_DIR, ec);
  if (ec) {
    log_update("download failed: " + ec.message());
    return std::nullopt;
  }
  fs::path archive = s.UPDATES_DIR / "update.zip";

  // The file is made once the server has answered with a body; the body is
  // written as it arrives, never held whole.
  int fd = -1;
  std::string write_error;
  auto sink = [&](const char* data, std::size_t len) {
    if (fd < 0) {
      fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        write_error = "could not create " + archive.string() + ": " + std::strerror(errno);
        return false;
      }
    }
    if (!write_all(fd, data, len)) {
      write_error = "could not write " + archive.string() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  };
  FetchLimits limits;
  limits.wait = s.download_timeout;
  limits.max_bytes = s.max_download;
  limits.min_rate = s.min_rate;
  limits.rate_window = s.rate_window;
  std::string error = https_get(url, s.trust, limits, sink);
  if (error.empty() && fd < 0) {
    // An empty body still leaves an (empty) archive behind.
    fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) write_error = "could not create " + archive.string() + ": " + std::strerror(errno);
  }
  if (fd >= 0 && ::close(fd) != 0 && error.empty() && write_error.empty()) {
    write_error = "could not write " + archive.string() + ": " + std::strerror(errno);
  }
  if (!write_error.empty()) error = write_error;
  // A failed or refused archive is never kept: it serves nothing and may be
  // most of the disk.
  auto drop_archive = [&] { fs::remove(archive, ec); };
  if (!error.empty()) {
    drop_archive();
    log_update("download failed: " + error);
    return std::nullopt;
  }

  if (!wanted.empty() && file_sha256(archive) != wanted) {
    drop_archive();
    log_update("reject: sha256 mismatch");
    return std::nullopt;
  }

  bool unreadable = false;
  std::string refusal = archive_refusal(s, archive, unreadable);
  if (!refusal.empty()) {
    drop_archive();
    log_update(unreadable ? std::string("unzip failed") : "reject: " + refusal);
    return std::nullopt;
  }

  fs::path stage = s.UPDATES_DIR / "stage";
  fs::remove_all(stage, ec);
  fs::create_directories(stage, ec);
  if (ec) {
    drop_archive();
    log_update("download failed: " + ec.message());
    return std::nullopt;
  }
  if (!_ok(fill(s.programs->unpack,
                {{"@ARCHIVE@", archive.string()}, {"@FOLDER@", stage.string()}}))) {
    drop_archive();
    log_update("unzip failed");
    return std::nullopt;
  }
  std::optional<fs::path> app;
  for (fs::directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".app")) {
      app = it->path();
      break;
    }
  }
  if (!app) {
    drop_archive();
    return std::nullopt;
  }
  if (s.programs->verifier == ProgramTable::Verifier::codesign) {
    if (!verify_with_codesign(s, *app)) {
      drop_archive();
      return std::nullopt;
    }
  } else {
    auto manifest = verified_manifest(s, *app);
    if (!manifest) {
      drop_archive();
      return std::nullopt;
    }
    // The signature covers the owner's execute bit only: every other bit
    // comes from the manifest, never from the archive or the umask.
    if (auto why = apply_manifest_modes(*app, *manifest); !why.empty()) {
      drop_archive();
      log_update("unzip failed: " + why);
      return std::nullopt;
    }
  }
  // What is staged is what the feed offered: an older signed bundle served
  // under a newer version is refused.
  auto own = bundle_version(*app);
  if (!info.version || !own || *own != *info.version) {
    drop_archive();
    log_update("reject: the bundle's version " +
               (own && version_shape_ok(*own) ? *own : std::string("(none or malformed)")) +
               " is not the feed's");
    return std::nullopt;
  }
  return StagedUpdate{*info.version, *app};
}

bool _verify_app(const UpdateSettings& s, const fs::path& app) {
  if (s.programs->verifier == ProgramTable::Verifier::codesign) return verify_with_codesign(s, app);
  return verify_with_signify(s, app);
}

}  // namespace barkline::updater
