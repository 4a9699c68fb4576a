/*
 * Keeps the settings as JSON in memory and on disk, and turns a few keys into typed values.
 * load_config fills config_ from the first candidate that can be read and holds an object; until
 * then get finds nothing but saved keys. save_config_value changes memory first, then re-reads and
 * rewrites the file through a temporary named after the process. remove_leftovers clears such
 * temporaries when their process is gone. lock_ guards config_, and a save keeps it during its
 * file work too.
 */
#include "config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "fileio.h"
#include "log.h"
#include "paths.h"

namespace barkline {

namespace fs = std::filesystem;

// Invalid UTF-8 in a string is replaced rather than thrown on, so one bad byte cannot make a save
// fail with an exception.
std::string config_file_text(const json& value) {
  // nlohmann's indented form already matches the file form: ": " between key
  // and value, {} / [] for empty containers, lower-case \u escapes with
  // surrogate pairs, and shortest round-trip doubles.
  return value.dump(2, ' ', true, json::error_handler_t::replace);
}

std::optional<json> parse_json(const std::string& text, std::string& error) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::value_t::string:
      // Only the length counts: "false" and "0" are true.
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

ConfigStore::ConfigStore(std::vector<fs::path> lookup, fs::path support, std::string env_path)
    : lookup_(std::move(lookup)), support_(std::move(support)), env_path_(std::move(env_path)) {}

std::optional<fs::path> ConfigStore::existing_config() const {
  for (const auto& p : lookup_) {
    // With an error code, a place that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

json ConfigStore::load_config() {
  std::vector<fs::path> candidates;
  if (!env_path_.empty()) candidates.emplace_back(env_path_);
  candidates.insert(candidates.end(), lookup_.begin(), lookup_.end());
  json result = json::object();
  for (const auto& p : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    std::string error;
    auto text = read_file(p, error);
    if (!text) {
      // Not corrupt, only closed to us (permissions): passed over, and
      // never replaced by a save.
      config_log("cannot read " + p.string() + " (" + error + "); left as it is and passed over");
      continue;
    }
    std::optional<json> value = parse_json(*text, error);
    // Text such as [] parses without an error, so the reason for the log is set here.
    if (value && !value->is_object()) error = "the top-level value is not an object";
    if (!value || !value->is_object()) {
      config_log("ignoring " + p.string() + ": " + error);
      continue;
    }
    result = std::move(*value);
    // The first usable file wins whole; keys from later candidates are not merged in.
    break;
  }
  std::lock_guard lk(lock_);
  config_ = result;
  return result;
}

void ConfigStore::save_config_value(const std::string& key, const json& value) {
  std::lock_guard lk(lock_);
  fs::path target = existing_config().value_or(support_ / "config.json");
  // Memory changes before any file work, so the new value applies in this process even when the
  // save fails below.
  config_[key] = value;

  // The file is read again rather than written from config_, so keys edited on disk since loading
  // survive and only this one is changed.
  json file = json::object();
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) {
    std::string error;
    auto text = read_file(target, error);
    if (!text) {
      // Only a file that was read and does not parse is corrupt; one we
      // cannot read holds the owner's settings all the same.
      config_log("could not save " + key + ": cannot read " + target.string() + " (" + error +
                 "); left as it is");
      return;
    }
    std::optional<json> parsed = parse_json(*text, error);
    if (parsed && !parsed->is_object()) error = "the top-level value is not an object";
    if (parsed && parsed->is_object()) {
      file = std::move(*parsed);
    } else {
      // Keep what the owner wrote: move the corrupt file aside first.
      char stamp[32];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
      // A second corrupt file within the same second gets "-2" appended instead of replacing the
      // first.
      fs::path aside =
          first_free_name(target.parent_path(), target.filename().string() + ".corrupt-" + stamp);
      fs::rename(target, aside, ec);
      if (ec) {
        config_log("could not save " + key + ": cannot set aside unreadable " + target.string() +
                   ": " + ec.message());
        // Going on would overwrite the very file that could not be moved aside.
        return;
      }
      config_log(target.string() + " does not parse (" + error + "); kept as " + aside.string());
    }
  }
  // When no file was there, or it was just set aside, the new one holds this key alone.
  file[key] = value;
  std::string error;
  if (!write_file_atomic(target, config_file_text(file), error)) {
    config_log("could not save " + key + ": " + error);
  }
}

void ConfigStore::remove_leftovers() const {
  std::set<fs::path> folders;
  for (const auto& p : lookup_) {
    // A save writes its temporary beside the file a link leads to, so both the link's folder and
    // the final one are searched; the set drops repeats.
    folders.insert(p.parent_path());
    folders.insert(through_links(p).parent_path());
  }
  for (const auto& p : lookup_) {
    const std::string prefix = through_links(p).filename().string() + ".tmp-";
    for (const auto& folder : folders) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // Nine digits at most keep the number within a 32-bit pid, so neither stol nor the cast
        // can overflow.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
          continue;
        std::error_code sec;
        // The entry itself is examined, not what it leads to, so a link with a matching name
        // stays.
        if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
        // A save under way in another process keeps its file; only the
        // leftovers of processes that are gone go.
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 only asks whether the process exists. A failure other than ESRCH, such as EPERM
        // for another user's process, does not prove it gone, so the file stays. Zero is ruled out
        // first because kill would take it as the whole process group.
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (fs::remove(it->path(), sec))
          config_log("removed " + it->path().string() + ", left by a save that was cut short");
      }
    }
  }
}

json ConfigStore::get(const std::string& key) const {
  std::lock_guard lk(lock_);
  auto it = config_.find(key);
  // A missing key and one stored as null look the same to the caller.
  return it == config_.end() ? json() : *it;
}

// Values of the wrong type are skipped, leaving the default. An empty label keeps "Barkline" too,
// while an empty public_url or share_code still counts as set.
Derived derive_settings(const json& config) {
  Derived d;
  d.LABEL = "Barkline";
  if (auto it = config.find("label");
      it != config.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    d.LABEL = it->get<std::string>();
  }
  if (auto it = config.find("public_url"); it != config.end() && it->is_string()) {
    d.PUBLIC_URL = it->get<std::string>();
  }
  if (auto it = config.find("share_code"); it != config.end() && it->is_string()) {
    d.SHARE_CODE = it->get<std::string>();
  }
  // Any type is accepted here: without the key recording stays on, but null, 0 or "" turns it off.
  if (auto it = config.find("record_audio"); it != config.end()) d.RECORD_AUDIO = truthy(*it);
  return d;
}

}  // namespace barkline
