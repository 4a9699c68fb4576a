/*
 * Turns the settings into a Budget and works out which runs must go, without touching the disk.
 * The caller passes in the run sizes, the time and the free space; plan_removals plays the
 * removals through on those figures and returns names with reasons, removing nothing itself.
 */
#include "archive/budget.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace barkline::archive {

namespace {

// Twelve digits keep large settings whole: 1234567 would print as 1.23457e+06 at the stream's
// default of six.
std::string gb_text(double gb) {
  std::ostringstream os;
  os.precision(12);
  os << gb;
  return os.str();
}

// A finite number at least `min` (above it when `strict`), else nothing.
std::optional<double> number_at_least(const json& config, const char* key, double min, bool strict,
                                      std::vector<std::string>& ignored) {
  auto it = config.find(key);
  // A missing or null key means the default and leaves no line in `ignored`.
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_number() && !it->is_boolean()) {
    double v = it->get<double>();
    if (std::isfinite(v) && (strict ? v > min : v >= min)) return v;
  }
  ignored.push_back(std::string(key) + ": " + it->dump() + " is not a number " +
                    (strict ? "above " : "of at least ") + gb_text(min));
  return std::nullopt;
}

}  // namespace

Budget budget_from_config(const json& config, std::vector<std::string>& ignored) {
  Budget b;
  if (!config.is_object()) return b;
  // Any kind of value goes through truthy, so this key never adds to `ignored`.
  if (auto it = config.find("compress_audio"); it != config.end()) b.compress_audio = truthy(*it);
  b.keep_days = number_at_least(config, "keep_days", 0, true, ignored);
  b.max_archive_gb = number_at_least(config, "max_archive_gb", 0, true, ignored);
  // Zero is allowed here, unlike above, and switches the floor off: free space is never below 0.
  if (auto floor = number_at_least(config, "min_free_gb", 0, false, ignored))
    b.min_free_gb = *floor;
  return b;
}

std::vector<Removal> plan_removals(std::vector<RunSize> runs, double now, const Budget& budget,
                                   std::uint64_t free_bytes, const std::set<std::string>& kept) {
  std::sort(runs.begin(), runs.end(), [](const RunSize& a, const RunSize& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    // On equal start times a shorter name comes first, so "x-2" goes before "x-10".
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  std::uint64_t total = 0;
  for (auto& r : runs) total += r.bytes;
  const double max_bytes = budget.max_archive_gb ? *budget.max_archive_gb * kGB : 0;
  const double floor_bytes = budget.min_free_gb * kGB;
  double free = static_cast<double>(free_bytes);

  std::vector<Removal> out;
  for (auto& r : runs) {
    // Skipped only after `total` was summed, so a kept run still pushes others out.
    if (kept.count(r.name)) continue;
    std::string reason;
    // The age limit is inclusive: with keep_days 2, a run started exactly 172800 s ago goes.
    if (budget.keep_days && now - r.started_at >= *budget.keep_days * 86400.0) {
      reason = "older than " + gb_text(*budget.keep_days) + " days";
    } else if (budget.max_archive_gb && static_cast<double>(total) > max_bytes) {
      reason = "archive over " + gb_text(*budget.max_archive_gb) + " GB";
    } else if (free < floor_bytes) {
      reason = "less than " + gb_text(budget.min_free_gb) + " GB free";
    } else {
      continue;
    }
    // Later runs are judged as if this one were gone. With a 10 GB limit and runs of 4, 4 and 5
    // GB, the first removal brings 13 down to 9 and the rest stay.
    total -= r.bytes;
    free += static_cast<double>(r.bytes);
    out.push_back({r.name, reason});
  }
  return out;
}

}  // namespace barkline::archive
