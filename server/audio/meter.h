#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace barkline::audio {

// Root mean square of a block, widened to double; no weighting or clipping.
double block_rms(const float* samples, std::size_t count);

// Rounds to 4 decimal places, halves to even, judged on the exact value of
// the double (0.03125 -> 0.0312, 0.123456 -> 0.1235).
double round4(double x);

// The running bucket of the session peak history: one value per
// `bucket_samples` samples, the highest block RMS of that stretch. The block
// that closes a bucket also seeds the next one.
struct PeakBuckets {
  double peak = 0.0;
  std::uint64_t fill = 0;

  void add(double rms, std::uint64_t samples, std::uint64_t bucket_samples,
           std::vector<double>& history) {
    if (rms > peak) peak = rms;
    fill += samples;
    while (fill >= bucket_samples) {
      history.push_back(peak);
      fill -= bucket_samples;
      peak = rms;
    }
  }
};

// 16-bit PCM of every second sample: clipped to [-1, 1], scaled by 32767 in
// single precision and truncated toward zero. Returns the samples written.
std::size_t decimate_to_pcm16(const float* samples, std::size_t count, std::int16_t* out);

}  // namespace barkline::audio
