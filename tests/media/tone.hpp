#pragma once
// Measuring a tone in decoded audio.
#include <cmath>
#include <numbers>
#include <vector>

namespace korvanel::media {

// Power of one frequency in a signal (Goertzel), normalised by length.
inline double goertzel(const std::vector<double>& x, double frequency, double rate) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (x.size() * x.size());
}

}  // namespace korvanel::media
