#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "audio/meter.h"

// The plain peak pooling the service's indexed pooling (audio/waveform.h)
// must equal, value for value: `history` in groups of ceil(n / max_points)
// values, each group's maximum rounded to 4 places; every value when they fit.
inline std::vector<double> pool_waveform(const std::vector<double>& history,
                                         std::size_t max_points) {
  std::vector<double> out;
  const std::size_t n = history.size();
  if (n == 0 || max_points == 0) return out;
  if (n <= max_points) {
    out.reserve(n);
    for (double v : history) out.push_back(barkline::audio::round4(v));
    return out;
  }
  const std::size_t factor = (n + max_points - 1) / max_points;
  out.reserve((n + factor - 1) / factor);
  for (std::size_t i = 0; i < n; i += factor) {
    auto end = history.begin() + static_cast<std::ptrdiff_t>(std::min(n, i + factor));
    out.push_back(barkline::audio::round4(
        *std::max_element(history.begin() + static_cast<std::ptrdiff_t>(i), end)));
  }
  return out;
}
