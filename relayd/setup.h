#pragma once

// `barkline-relay init`: the files the relay's engines read.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"

namespace barkline::relayd {

struct SetupPaths {
  std::filesystem::path sshd_snippet;  // /etc/ssh/sshd_config.d/barkline-relay.conf
  std::filesystem::path nginx_site;    // /etc/nginx/sites-available/barkline-relay
  std::filesystem::path units;         // /etc/systemd/system
  std::filesystem::path program;       // this program, as sshd and systemd run it
};

std::string sshd_snippet(const RelaySettings& s, const SetupPaths& p);
std::string nginx_site(const RelaySettings& s);
std::string service_unit(const RelaySettings& s, const SetupPaths& p);
std::string reaper_unit(const RelaySettings& s, const SetupPaths& p);

// The values that `sshd -T -C user=<login>` must report for the snippet to
// hold (key, expected value).
std::vector<std::pair<std::string, std::string>> expected_sshd_values();

}  // namespace barkline::relayd
