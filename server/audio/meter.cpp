#include "audio/meter.h"

#include <algorithm>
#include <cmath>

#include "core/settings.h"

namespace barkline::audio {

double block_rms(const float* samples, std::size_t count) {
  if (count == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    double s = samples[i];
    sum += s * s;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

double round4(double x) {
  if (!std::isfinite(x)) return x;
  if (x < 0) return -round4(-x);
  // x * 10000 exactly equals hi + lo; decide on that exact value.
  double hi = x * 10000.0;
  double lo = std::fma(x, 10000.0, -hi);
  double k = std::floor(hi);
  if (hi == k && lo < 0) k -= 1.0;
  double d = (hi - k) - 0.5;  // exact: both terms are small
  double side = d + lo;       // its sign is exact
  double r = k;
  if (side > 0 || (side == 0 && std::fmod(k, 2.0) != 0.0)) r = k + 1.0;
  return r / 10000.0;
}

std::size_t decimate_to_pcm16(const float* samples, std::size_t count, std::int16_t* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; i += RECORD_DECIM) {
    float s = samples[i];
    if (std::isnan(s)) s = 0.0f;  // a broken driver must not reach undefined behaviour
    s = std::clamp(s, -1.0f, 1.0f);
    out[n++] = static_cast<std::int16_t>(s * 32767.0f);
  }
  return n;
}

}  // namespace barkline::audio
