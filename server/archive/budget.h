#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"

namespace barkline::archive {

// The owner's archive settings from config.json.
struct Budget {
  bool compress_audio = true;
  std::optional<double> keep_days;       // counted in 24 h periods from a run's start
  std::optional<double> max_archive_gb;  // the whole archive, the current run included
  double min_free_gb = 1;                // the free-space floor of the archive's disk
};

// Reads the settings; a value of the wrong kind is passed over with one
// line in `ignored` and its default used.
Budget budget_from_config(const json& config, std::vector<std::string>& ignored);

inline constexpr double kGB = 1e9;

// One run as the budget sees it.
struct RunSize {
  std::string name;
  double started_at = 0;
  std::uint64_t bytes = 0;
};

struct Removal {
  std::string name;
  std::string reason;
};

// The runs to remove, oldest first: those past keep_days, then as many of
// the oldest as bring the archive within max_archive_gb and the free space
// up to the floor. Runs named in `kept` (the current run, one being
// converted) are never removed, though their bytes count.
std::vector<Removal> plan_removals(std::vector<RunSize> runs, double now, const Budget& budget,
                                   std::uint64_t free_bytes, const std::set<std::string>& kept);

}  // namespace barkline::archive
