#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/tls.h"

namespace barkline::relay {

// SHARE_CODE: the share code at run time, replaced whole by the back-fill.
class ShareCodeHolder {
 public:
  explicit ShareCodeHolder(std::optional<std::string> initial = std::nullopt)
      : value_(std::move(initial)) {}

  // Safe from any thread.
  std::optional<std::string> share_code() const {
    std::lock_guard lk(lock_);
    return value_;
  }
  void set(std::string code) {
    std::lock_guard lk(lock_);
    value_ = std::move(code);
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> value_;
};

// What enrolment needs from start-up.
struct EnrollContext {
  std::filesystem::path support;                     // the support folder
  std::vector<std::filesystem::path> enroll_lookup;  // the lookup places of enroll.json
  TlsTrust trust;
  std::chrono::milliseconds timeout{12000};  // bounds each network wait
  std::string host_name;                     // the machine's host name
};

// The machine's network host name.
std::string machine_host_name();
// The host name with every ".local" removed.
std::string host_label(const std::string& host_name);

// The first lookup place that is a regular file holding a JSON object; an
// empty map when there is none. Unreadable or invalid candidates are passed
// over silently.
json load_enroll_settings(const std::vector<std::filesystem::path>& candidates);

// The `tunnel` map that enrolment writes for enroll.json, with
// `remote_port` still null; nothing, with `error` for the log, when its
// host, ssh_port or user is one the tunnel would refuse.
std::optional<json> enroll_tunnel_settings(const json& enroll, std::string& error);

// config.json as enrolment writes it from the relay's reply; nothing, with
// `error`, when the reply lacks a slug or a usable port.
std::optional<json> enrolled_config(const std::string& label, const json& reply, json tunnel,
                                    std::string& error);

// The enrolment request's body: one line, ", " and ": " separators, every
// non-ASCII character as a \u escape. `owner_pub`, when not empty, is added
// as one more member, which relays that do not know it pass over.
std::string enroll_request_body(const json& token, const std::string& label,
                                const std::string& pubkey, const std::string& owner_pub = "");

// Enrols when no config.json exists and enroll.json names an enrolment URL:
// makes the key pair, asks the relay, writes config.json. Failures are
// logged and start-up goes on. Never throws.
void bootstrap_config(const ConfigStore& store, const EnrollContext& ctx);

// Asks the relay again for a share code when the installation is enrolled
// without one; saves it and replaces SHARE_CODE. Never throws.
void ensure_share_code(ConfigStore& store, ShareCodeHolder& code, const EnrollContext& ctx);

}  // namespace barkline::relay
