#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace barkline::audio {

// The exact maximum of any stretch of a growing peak history in O(log n):
// level 0 is the history itself (held by the caller), level k+1 holds the
// maxima of pairs of level k. Appending costs O(1) amortised and the levels
// add about one value per history value.
class PeakIndex {
 public:
  PeakIndex() = default;
  // Builds the index over a whole history (a past run's, say).
  explicit PeakIndex(const std::vector<double>& history);

  // Call once for each value appended: history[0, n) now exists, and
  // history[n - 1] is the new one.
  void appended(const std::vector<double>& history, std::size_t n);
  void clear() { levels_.clear(); }

  // Maximum of history[from, to); requires from < to <= history.size().
  double max(const std::vector<double>& history, std::size_t from, std::size_t to) const;

 private:
  std::vector<std::vector<double>> levels_;  // levels 1, 2, …
};

// Peak-pools history[from, to) to at most `max_points` values, each rounded
// to 4 places: every value when they fit, else groups of ceil(count /
// max_points) values starting at `from`, the last group shorter. Equal, value
// for value, to the plain pooling of that stretch.
std::vector<double> pool_range(const std::vector<double>& history, const PeakIndex& index,
                               std::size_t from, std::size_t to, std::size_t max_points);

// The whole-history pooling to `max_points`, kept current as the history
// grows: the group maxima for the present group size, updated with each
// value and rebuilt from the index only when the group size grows (every
// `max_points` values at most). Its answer costs the point count.
class WholePool {
 public:
  explicit WholePool(std::size_t max_points) : max_points_(max_points) {}
  // Call once for each value appended, after the index saw it: history[0, n)
  // now exists.
  void appended(const std::vector<double>& history, std::size_t n, const PeakIndex& index);
  void clear() {
    factor_ = 1;
    groups_.clear();
  }
  // Equal to the plain pooling of the whole history to max_points.
  std::vector<double> values() const;

 private:
  std::size_t max_points_;
  std::size_t factor_ = 1;
  std::vector<double> groups_;  // not rounded
};

}  // namespace barkline::audio
