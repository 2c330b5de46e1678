// A small in-place radix-2 complex FFT in single precision, shared by the
// audio front ends (speaker fingerprints, speech features). Header only, so
// that every library that needs it compiles its own copy from this one text.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

namespace zelvan::dsp {

constexpr bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The smallest power of two that is at least n (1 for n = 0).
constexpr std::size_t next_power_of_two(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Forward transform X[k] = sum_j x[j] exp(-2 pi i k j / n) of the n points
// re[j] + i im[j], written back in place. n must be a power of two. The
// bit-reversal permutation comes first, then the butterflies of length
// 2, 4, ..., n, each advancing its twiddle factor by one multiplication with
// exp(-2 pi i / len).
inline void fft_in_place(float* re, float* im, std::size_t n) {
  if (n < 2) return;
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const float step_re = static_cast<float>(std::cos(angle));
    const float step_im = static_cast<float>(std::sin(angle));
    const std::size_t half = len >> 1;
    for (std::size_t start = 0; start < n; start += len) {
      float w_re = 1.0f;
      float w_im = 0.0f;
      for (std::size_t k = 0; k < half; ++k) {
        const std::size_t a = start + k;
        const std::size_t b = a + half;
        const float t_re = re[b] * w_re - im[b] * w_im;
        const float t_im = re[b] * w_im + im[b] * w_re;
        re[b] = re[a] - t_re;
        im[b] = im[a] - t_im;
        re[a] += t_re;
        im[a] += t_im;
        const float next_re = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next_re;
      }
    }
  }
}

}  // namespace zelvan::dsp
