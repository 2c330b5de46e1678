/*
 * Blends half-overlapping windows of two sources and judges whether their order has flipped.
 * compare_overlap only reads the stored window while stitch replaces it, so a verdict about a
 * window has to be asked for before that window is stitched. Both run check_window first, so a
 * refused window leaves the stored state as it was.
 */
#include "separation/stitcher.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace rudozazirer::separation {

namespace {

// Floor for the square root of the product of two energies that are sums over the overlap, not
// averages, so it does not scale with the window length.
constexpr double kSilentNorm = 1e-7;
constexpr double kConfidentShare = 0.05;

double mean(const float* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  return sum / static_cast<double>(n);
}

}  // namespace

WindowStitcher::WindowStitcher(std::uint64_t window_length) : window_length_(window_length), hop_(window_length / 2) {
  if (window_length == 0 || window_length % 2 != 0) throw std::invalid_argument("window");
  previous_[0].assign(window_length, 0.0f);
  previous_[1].assign(window_length, 0.0f);
  hann_.resize(window_length);
  for (std::uint64_t i = 0; i < window_length; ++i) {
    // Dividing by N, not N - 1, makes hann_[i] and hann_[i + N/2] add up to 1 apart from rounding.
    // For N = 8 the first half is 0, 0.146, 0.5, 0.854 and the second 1, 0.854, 0.5, 0.146.
    hann_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(window_length));
  }
}

void WindowStitcher::check_window(const std::vector<float>& source0, const std::vector<float>& source1) const {
  if (source0.size() != window_length_ || source1.size() != window_length_) throw std::invalid_argument("shape");
  for (const std::vector<float>* source : {&source0, &source1}) {
    for (float x : *source) {
      if (!std::isfinite(x)) throw std::invalid_argument("non_finite");
    }
  }
}

OverlapVerdict WindowStitcher::compare_overlap(const std::vector<float>& source0,
                                               const std::vector<float>& source1) const {
  check_window(source0, source1);
  if (!has_previous_) return {};
  const std::size_t h = hop_;
  const float* p[2] = {previous_[0].data() + h, previous_[1].data() + h};
  const float* c[2] = {source0.data(), source1.data()};
  // Removing each half's mean keeps a constant offset from counting as likeness.
  const double mp[2] = {mean(p[0], h), mean(p[1], h)};
  const double mc[2] = {mean(c[0], h), mean(c[1], h)};
  double straight = 0.0, cross = 0.0, energy_previous = 0.0, energy_current = 0.0;
  for (std::size_t i = 0; i < h; ++i) {
    const double p0 = p[0][i] - mp[0], p1 = p[1][i] - mp[1];
    const double c0 = c[0][i] - mc[0], c1 = c[1][i] - mc[1];
    straight += p0 * c0 + p1 * c1;
    cross += p0 * c1 + p1 * c0;
    energy_previous += p0 * p0 + p1 * p1;
    energy_current += c0 * c0 + c1 * c1;
  }
  const double norm = std::sqrt(energy_current * energy_previous);
  // Neither sum can exceed norm in size, so the threshold follows the level: with norm 10 they
  // must differ by at least 0.5. swap is set from the sign alone, even when confident is false; a
  // tie gives false.
  return {true, norm >= kSilentNorm && std::abs(straight - cross) >= kConfidentShare * norm, cross > straight};
}

std::array<std::vector<float>, 2> WindowStitcher::stitch(const std::vector<float>& source0,
                                                         const std::vector<float>& source1) {
  check_window(source0, source1);
  std::array<std::vector<float>, 2> out;
  const std::vector<float>* current[2] = {&source0, &source1};
  if (has_previous_) {
    const std::size_t h = hop_;
    for (int j = 0; j < 2; ++j) {
      out[j].resize(h);
      for (std::size_t i = 0; i < h; ++i) {
        const double earlier = hann_[h + i], later = hann_[i];
        out[j][i] = static_cast<float>((previous_[j][h + i] * earlier + (*current[j])[i] * later) / (later + earlier));
      }
    }
  }
  // Replaced only after the blend has read the old window. The second half kept here comes out in
  // the next call.
  previous_[0] = source0;
  previous_[1] = source1;
  has_previous_ = true;
  return out;
}

}  // namespace rudozazirer::separation
