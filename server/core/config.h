#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace barkline {

using json = nlohmann::ordered_json;

// The configuration file's text form: two-blank indentation, keys in map
// order, every non-ASCII character as a lower-case \u escape, shortest
// round-trip doubles, {} and [] for empty containers, no final newline.
std::string config_file_text(const json& value);

// Parses JSON text; nothing on failure, with `error` describing it.
std::optional<json> parse_json(const std::string& text, std::string& error);

// `value` taken as a truth value: false, null, 0, "", [] and {} are false.
bool truthy(const json& value);

// config.json and its in-memory copy CONFIG, behind the configuration lock.
class ConfigStore {
 public:
  // `lookup` are the three lookup places of config.json, `support` the
  // support folder, `env_path` the value of FENROW_CONFIG (empty: unset).
  ConfigStore(std::vector<std::filesystem::path> lookup, std::filesystem::path support,
              std::string env_path);

  // The first lookup place that holds a regular file.
  std::optional<std::filesystem::path> existing_config() const;

  // Loads CONFIG once: FENROW_CONFIG first, then the lookup places. A file
  // that cannot be read is passed over as if absent; one that does not
  // parse is passed over as corrupt.
  json load_config();

  // Removes the temporaries of saves cut short (config.json.tmp-<pid>)
  // whose process no longer runs, beside each lookup place.
  void remove_leftovers() const;

  // Merges key/value into CONFIG and into the target file. Never throws. A
  // target that cannot be read is left as it is (only CONFIG changes); one
  // that does not parse is set aside as corrupt and replaced.
  void save_config_value(const std::string& key, const json& value);

  // One value of CONFIG, or null.
  json get(const std::string& key) const;

 private:
  std::vector<std::filesystem::path> lookup_;
  std::filesystem::path support_;
  std::string env_path_;
  mutable std::mutex lock_;
  json config_ = json::object();
};

// The values derived once from CONFIG.
struct Derived {
  std::string LABEL;
  std::optional<std::string> PUBLIC_URL;
  std::optional<std::string> SHARE_CODE;
  bool RECORD_AUDIO = true;
};
Derived derive_settings(const json& config);

}  // namespace barkline
