#pragma once

// The tunnel's steps that its tests check on their own: the key it settles
// on, the ssh command it starts and the pattern that finds a stale tunnel.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "relay/tunnel.h"

namespace barkline::relay {

struct TunnelTesting {
  static std::optional<std::filesystem::path> ensure_key(TunnelManager& t) {
    return t.ensure_key();
  }
  static std::vector<std::string> command(const TunnelManager& t,
                                          const std::filesystem::path& key_path) {
    return t.command(key_path);
  }
  static std::string stale_pattern(const TunnelManager& t) { return t.stale_pattern(); }
};

}  // namespace barkline::relay
