// The fbank against a naive reference: frames cut by hand, a direct DFT in
// double precision and the textbook mel formulas.
#include "kit/fbank.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace rudozazirer::kit {
namespace {

// Noise plus a tone, the same on every run: the generator starts from a fixed state and relies on
// 32-bit unsigned wraparound.
std::vector<float> test_signal(std::size_t n, double amplitude) {
  std::vector<float> s(n);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 lie in [0, 1), so the noise lies in [-0.15, 0.15). With
    // the tone's peak of 0.5 the signal stays within 0.65 times the amplitude.
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.3;
    const double tone = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0);
    s[i] = static_cast<float>(amplitude * (noise + tone));
  }
  return s;
}

// Covers just the windows the comparisons below use; a test with another type must add its formula
// here, or this throws.
double window_value(const std::string& type, std::size_t i, std::size_t n) {
  const double x = static_cast<double>(i), N = static_cast<double>(n), pi = std::numbers::pi;
  if (type == "povey") return std::pow(0.5 - 0.5 * std::cos(2 * pi * x / (N - 1)), 0.85);
  if (type == "hann") return 0.5 - 0.5 * std::cos(2 * pi * x / N);
  if (type == "hamming") return 0.54 - 0.46 * std::cos(2 * pi * x / (N - 1));
  throw std::invalid_argument(type);
}

// The constants differ from the 1127 and natural logarithm of the tested code, but a common factor
// on the mel scale cancels out, since kaldi_weight takes ratios of mel differences.
double htk_mel(double f) { return 2595.0 * std::log10(1.0 + f / 700.0); }
double slaney_mel(double f) { return f < 1000.0 ? 3.0 * f / 200.0 : 15.0 + 27.0 * std::log(f / 1000.0) / std::log(6.4); }
double slaney_hz(double m) { return m < 15.0 ? 200.0 * m / 3.0 : 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0); }

// Weight of mel bin b at FFT bin k.
double kaldi_weight(int b, std::size_t k, const FbankOptions& o, std::size_t fft) {
  if (k >= fft / 2) return 0.0;  // the Nyquist bin is left out
  const double high = o.high_freq > 0 ? o.high_freq : o.sample_rate / 2.0 + o.high_freq;
  const double lo = htk_mel(o.low_freq), delta = (htk_mel(high) - lo) / (o.num_bins + 1);
  // Filter b spans edges b to b + 2 of the num_bins + 2 edges, the same layout as in kaldi_filters
  // but computed per weight instead of stored.
  const double left = lo + b * delta, center = left + delta, right = center + delta;
  const double mel = htk_mel(o.sample_rate * static_cast<double>(k) / static_cast<double>(fft));
  if (mel <= left || mel >= right) return 0.0;
  return mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
}

// Unlike kaldi_weight this has no cut at fft / 2, so the Nyquist bin is weighed like the others.
double librosa_weight(int b, std::size_t k, const FbankOptions& o, std::size_t fft) {
  const double high = o.high_freq > 0 ? o.high_freq : o.sample_rate / 2.0 + o.high_freq;
  const double m0 = slaney_mel(o.low_freq), m1 = slaney_mel(high);
  auto edge = [&](int i) { return slaney_hz(m0 + (m1 - m0) * i / (o.num_bins + 1)); };
  const double lo = edge(b), c = edge(b + 1), hi = edge(b + 2);
  const double f = o.sample_rate * static_cast<double>(k) / static_cast<double>(fft);
  double w = 0.0;
  // The peak f == c belongs to the rising side alone, so the two conditions never both apply, and
  // on or outside the band edges the weight stays 0.
  if (f > lo && f <= c) w = (f - lo) / (c - lo);
  if (f > c && f < hi) w = (hi - f) / (hi - c);
  return w * 2.0 / (hi - lo);
}

// Repeats the steps of Fbank::compute in the same order but in double precision and without its
// FFT, window or filter tables. Its cost grows with frame length times FFT bins, so the signals
// passed here should stay short.
std::vector<double> reference(const std::vector<float>& x, const FbankOptions& o) {
  const std::size_t len = static_cast<std::size_t>(o.sample_rate * o.frame_length_ms / 1000);
  const std::size_t shift = static_cast<std::size_t>(o.sample_rate * o.frame_shift_ms / 1000);
  std::size_t fft = 1;
  while (fft < len) fft *= 2;
  const std::size_t n = x.size();
  const std::size_t frames = o.snip_edges ? (n < len ? 0 : 1 + (n - len) / shift) : (n + shift / 2) / shift;
  std::vector<double> out;
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> frame(len);
    for (std::size_t i = 0; i < len; ++i) {
      long s = o.snip_edges ? static_cast<long>(t * shift + i)
                            : static_cast<long>(t * shift + shift / 2) - static_cast<long>(len / 2) + static_cast<long>(i);
      // One reflection per end is enough only while the signal is at least as long as the part of
      // a frame that overhangs it. For 4000 samples frame 0 starts at -120, which maps to 119, and
      // the last frame ends at 4119, which maps to 3880.
      if (s < 0) s = -s - 1;  // reflect at the start
      if (s >= static_cast<long>(n)) s = 2 * static_cast<long>(n) - 1 - s;  // and at the end
      frame[i] = x[static_cast<std::size_t>(s)] * static_cast<double>(o.input_scale);
    }
    if (o.remove_dc_offset) {
      double mean = 0;
      for (double v : frame) mean += v;
      mean /= static_cast<double>(len);
      for (double& v : frame) v -= mean;
    }
    // Runs even for a coefficient of 0, where it subtracts nothing and so agrees with the tested
    // code skipping the step.
    for (std::size_t i = len - 1; i > 0; --i) frame[i] -= o.preemphasis * frame[i - 1];
    frame[0] -= o.preemphasis * frame[0];
    for (std::size_t i = 0; i < len; ++i) frame[i] *= window_value(o.window_type, i, len);
    std::vector<double> power(fft / 2 + 1);
    for (std::size_t k = 0; k < power.size(); ++k) {
      double re = 0, im = 0;
      for (std::size_t j = 0; j < len; ++j) {
        // The angle repeats every fft steps, so reducing k * j first keeps it within one turn and
        // the cosine accurate: with fft = 512, k = 256 and j = 3, 768 reduces to 256, which is
        // half a turn. The zero padding adds nothing to the sums, so j stops at len.
        const double a = -2.0 * std::numbers::pi * static_cast<double>((k * j) % fft) / static_cast<double>(fft);
        re += frame[j] * std::cos(a);
        im += frame[j] * std::sin(a);
      }
      power[k] = re * re + im * im;
    }
    for (int b = 0; b < o.num_bins; ++b) {
      double e = 0;
      for (std::size_t k = 0; k < power.size(); ++k) {
        e += (o.librosa_mel ? librosa_weight(b, k, o, fft) : kaldi_weight(b, k, o, fft)) * power[k];
      }
      out.push_back(std::log(std::max(e, static_cast<double>(FLT_EPSILON))));
    }
  }
  return out;
}

// The defaults: centred frames, DC removal, the povey window, Kaldi filters up to 7600 Hz and
// input scaled by 32768.
FbankOptions speaker_options() { return {}; }

// Takes the other branch wherever the options offer two: whole frames only, no DC removal and
// Librosa filters. A high_freq of 0 means the Nyquist frequency, here 8000 Hz.
FbankOptions titanet_options() {
  FbankOptions o;
  o.window_type = "hann";
  o.remove_dc_offset = false;
  o.snip_edges = true;
  o.librosa_mel = true;
  o.low_freq = 0;
  o.high_freq = 0;
  o.input_scale = 1;
  return o;
}

void expect_matches_reference(const FbankOptions& options, const std::vector<float>& signal) {
  const Fbank fbank(options);
  const std::vector<float> got = fbank.compute(signal.data(), signal.size());
  const std::vector<double> want = reference(signal, options);
  // Must stop the check on a mismatch, because the loop below indexes both vectors by the size of
  // one.
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.size(), fbank.frame_count(signal.size()) * static_cast<std::size_t>(options.num_bins));
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  // The values are natural logarithms, so a difference of 1e-4 is a relative error of about 0.01%
  // in the filter energy.
  EXPECT_LE(worst, 1e-4);
}

TEST(Fbank, MatchesTheDirectTransformAndTheTextbookMelScale) {
  const std::vector<float> signal = test_signal(4000, 1.0);
  expect_matches_reference(speaker_options(), signal);
  expect_matches_reference(titanet_options(), signal);
  // Changes two settings at once: unscaled input with Kaldi filters, and the third window the
  // reference knows.
  FbankOptions scaled = speaker_options();
  scaled.input_scale = 1.0f;
  scaled.window_type = "hamming";
  expect_matches_reference(scaled, signal);
}

TEST(Fbank, FloorsSilenceAtFltEpsilon) {
  const std::vector<float> silence(1600, 0.0f);
  const Fbank fbank(speaker_options());
  // Zeros stay zeros through every step, so the energy is exactly 0 and the floor decides. Exact
  // equality holds because both sides take the float logarithm of the same constant.
  for (float v : fbank.compute(silence.data(), silence.size())) EXPECT_EQ(v, std::log(FLT_EPSILON));
}

TEST(Fbank, CountsFramesWithAndWithoutEdgeSnipping) {
  const Fbank centred(speaker_options()), snipped(titanet_options());
  EXPECT_EQ(centred.fft_size(), 512u);
  EXPECT_EQ(centred.frame_length(), 400u);
  EXPECT_EQ(centred.frame_shift(), 160u);
  struct Case {
    // The sizes sit on both sides of each threshold. Centred counts round at half a shift: 79
    // samples give 159 / 160 = 0 frames and 80 give 1. Snipped counts need a whole frame, so 399
    // gives 0 and 400 gives 1, and then another whole shift, so 559 still gives 1 and 560 gives 2.
    std::size_t samples, centred, snipped;
  } cases[] = {{0, 0, 0}, {79, 0, 0}, {80, 1, 0}, {399, 2, 0}, {400, 3, 1}, {559, 3, 1}, {560, 4, 2}, {1600, 10, 8},
               {128000, 800, 798}};
  for (const Case& c : cases) {
    EXPECT_EQ(centred.frame_count(c.samples), c.centred) << c.samples;
    EXPECT_EQ(snipped.frame_count(c.samples), c.snipped) << c.samples;
    const std::vector<float> x(c.samples, 0.25f);
    // Also runs the reflection on signals shorter than a frame: 80 samples fill a frame of 400.
    // With no samples there are no frames and nothing is read.
    EXPECT_EQ(centred.compute(x.data(), x.size()).size(), c.centred * 80);
  }
}

TEST(Fbank, RefusesSettingsThatMakeNoFeatures) {
  // Starts from valid defaults and changes one field, so each case is refused for that field
  // alone. 7700 Hz fails because the default upper edge is 7600 Hz, and 9000 Hz because it lies
  // above the Nyquist frequency of 8000 Hz.
  const auto with = [](auto change) {
    FbankOptions o;
    change(o);
    return o;
  };
  for (const FbankOptions& o : {with([](FbankOptions& o) { o.window_type = "triangle"; }),
                                with([](FbankOptions& o) { o.num_bins = 0; }),
                                with([](FbankOptions& o) { o.frame_length_ms = 0.0f; }),
                                with([](FbankOptions& o) { o.frame_shift_ms = 0.0f; }),
                                with([](FbankOptions& o) { o.low_freq = 7700.0f; }),
                                with([](FbankOptions& o) { o.high_freq = 9000.0f; })}) {
    EXPECT_THROW(Fbank{o}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace rudozazirer::kit
