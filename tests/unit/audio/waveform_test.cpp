#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio/meter.h"
#include "audio/waveform.h"
#include "reference_pooling.h"

using namespace barkline;
using namespace barkline::audio;

// The indexed pooling must give exactly the plain pooling's answers, for the
// whole history and for any stretch, however the index was built.
TEST(PeakIndex, PoolingEqualsPlainPoolingOnRandomHistories) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> value(0.0, 1.2);
  std::vector<std::size_t> lengths = {1, 2, 3, 7, 1599, 1600, 1601, 3200, 4000, 4097, 65536, 65537};
  for (int i = 0; i < 40; ++i)
    lengths.push_back(std::uniform_int_distribution<std::size_t>(1, 30000)(rng));
  for (std::size_t n : lengths) {
    std::vector<double> history;
    PeakIndex grown;
    WholePool whole(1600);
    for (std::size_t i = 0; i < n; ++i) {
      // Spiky like a real session: mostly quiet, now and then loud.
      history.push_back(rng() % 50 == 0 ? value(rng) : value(rng) * 0.01);
      grown.appended(history, history.size());
      whole.appended(history, history.size(), grown);
      // The whole view kept current equals the plain pooling at every length
      // around a change of group size, and now and then elsewhere.
      const std::size_t m = history.size();
      if (m % 1600 <= 2 || m % 1600 == 1599 || m % 997 == 0) {
        ASSERT_EQ(whole.values(), pool_waveform(history, 1600)) << m;
      }
    }
    ASSERT_EQ(whole.values(), pool_waveform(history, 1600)) << n;
    const PeakIndex built(history);
    for (std::size_t points : {std::size_t{1}, std::size_t{2}, std::size_t{1600}, n, n + 5,
                               std::uniform_int_distribution<std::size_t>(1, 3000)(rng)}) {
      const auto plain = pool_waveform(history, points);
      ASSERT_EQ(pool_range(history, grown, 0, n, points), plain) << n << " " << points;
      ASSERT_EQ(pool_range(history, built, 0, n, points), plain) << n << " " << points;
    }
    for (int k = 0; k < 20; ++k) {
      std::size_t a = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
      std::size_t b = std::uniform_int_distribution<std::size_t>(a + 1, n)(rng);
      std::size_t points = std::uniform_int_distribution<std::size_t>(1, 2000)(rng);
      std::vector<double> part(history.begin() + static_cast<std::ptrdiff_t>(a),
                               history.begin() + static_cast<std::ptrdiff_t>(b));
      ASSERT_EQ(pool_range(history, grown, a, b, points), pool_waveform(part, points))
          << n << " [" << a << "," << b << ") " << points;
    }
  }
  std::vector<double> empty;
  EXPECT_TRUE(pool_range(empty, PeakIndex(empty), 0, 0, 1600).empty());
}
