/*
 * Reduces a growing peak history to a bounded number of points for a waveform. Each new value goes
 * first to the index, which stores maxima of completed pairs, and then to the running pool, which
 * may query the index at once. Both read the caller's history, so the same vector must be passed
 * throughout.
 */
#include "audio/waveform.h"

#include <algorithm>
#include <cmath>

#include "audio/meter.h"

namespace barkline::audio {

PeakIndex::PeakIndex(const std::vector<double>& history) {
  for (std::size_t n = 1; n <= history.size(); ++n) appended(history, n);
}

void PeakIndex::appended(const std::vector<double>& history, std::size_t n) {
  // A pair just completed at level k completes an entry of level k+1.
  if (n % 2 != 0) return;
  double pair_max = std::max(history[n - 2], history[n - 1]);
  for (std::size_t k = 0;; ++k) {
    if (levels_.size() == k) levels_.emplace_back();
    std::vector<double>& level = levels_[k];
    level.push_back(pair_max);
    const std::size_t m = level.size();
    // An odd count leaves this entry without a partner, so the carry stops: the fourth value adds
    // a second entry here and the first one above.
    if (m % 2 != 0) return;
    pair_max = std::max(level[m - 2], level[m - 1]);
  }
}

double PeakIndex::max(const std::vector<double>& history, std::size_t from, std::size_t to) const {
  // Bottom-up over the levels: take the odd ends at each level, then halve.
  double best = history[from];
  const std::vector<double>* level = &history;
  std::size_t k = 0;
  while (from < to) {
    // For [1, 6) this takes value 1, then the pair maxima of 2-3 and 4-5 one level up.
    if (from & 1) best = std::max(best, (*level)[from++]);
    if (to & 1) best = std::max(best, (*level)[--to]);
    from >>= 1;
    to >>= 1;
    // Leaving before the next lookup matters, as a short history may have no such level.
    if (from >= to) break;
    level = &levels_[k++];
  }
  return best;
}

std::vector<double> pool_range(const std::vector<double>& history, const PeakIndex& index,
                               std::size_t from, std::size_t to, std::size_t max_points) {
  std::vector<double> out;
  to = std::min(to, history.size());
  if (from >= to || max_points == 0) return out;
  const std::size_t n = to - from;
  if (n <= max_points) {
    out.reserve(n);
    for (std::size_t i = from; i < to; ++i) out.push_back(round4(history[i]));
    return out;
  }
  // Rounded up to respect the limit: 10 values into 4 points give groups of 3, 3, 3 and 1.
  const std::size_t factor = (n + max_points - 1) / max_points;
  out.reserve((n + factor - 1) / factor);
  for (std::size_t i = from; i < to; i += factor) {
    out.push_back(round4(index.max(history, i, std::min(to, i + factor))));
  }
  return out;
}

void WholePool::appended(const std::vector<double>& history, std::size_t n,
                         const PeakIndex& index) {
  if (n == 0 || max_points_ == 0) return;
  const std::size_t factor = n <= max_points_ ? 1 : (n + max_points_ - 1) / max_points_;
  if (factor != factor_) {
    factor_ = factor;
    groups_.clear();
    // The rebuild already covers the newest value, hence the return.
    for (std::size_t i = 0; i < n; i += factor)
      groups_.push_back(index.max(history, i, std::min(n, i + factor)));
    return;
  }
  const double v = history[n - 1];
  // With groups of 3, the seventh value opens a group and the eighth joins it.
  if ((n - 1) % factor == 0)
    groups_.push_back(v);
  else
    groups_.back() = std::max(groups_.back(), v);
}

std::vector<double> WholePool::values() const {
  std::vector<double> out;
  out.reserve(groups_.size());
  for (double v : groups_) out.push_back(round4(v));
  return out;
}

}  // namespace barkline::audio
