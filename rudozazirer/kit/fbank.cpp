/*
 * Turns a signal into log mel features, one row of values per frame. The constructor validates the
 * options and derives everything that stays the same between calls: frame length and shift, FFT
 * size, window and filters. The filters come from one of two builders, chosen by librosa_mel, and
 * both store just the non-zero stretch of each triangle. compute is const: it asks frame_count for
 * the number of rows, lets frame_samples fill each frame, then conditions, windows, transforms and
 * filters it in its own local buffers. The frame length must be checked before the window and
 * filters are built, because their formulas divide by values derived from it.
 */
#include "kit/fbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "dsp/fft.h"

namespace rudozazirer::kit {

namespace {

float htk_mel(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
double slaney_mel(double hz) {
  // The linear part climbs one mel per 200/3 Hz, so 1000 Hz lands on 15 mel, exactly where the
  // logarithmic part starts. Above that, 27 mel cover a factor of 6.4: 6400 Hz gives 15 + 27 = 42.
  constexpr double min_log_hz = 1000.0, min_log_mel = 15.0;
  const double log_step = std::log(6.4) / 27.0;
  return hz < min_log_hz ? hz / (200.0 / 3.0) : min_log_mel + std::log(hz / min_log_hz) / log_step;
}

// Inverse of slaney_mel, so it must use the same constants and switch at the same point, here
// tested in mel: 42 mel gives back 6400 Hz.
double slaney_hz(double mel) {
  constexpr double min_log_hz = 1000.0, min_log_mel = 15.0;
  const double log_step = std::log(6.4) / 27.0;
  return mel < min_log_mel ? mel * (200.0 / 3.0) : min_log_hz * std::exp(log_step * (mel - min_log_mel));
}

std::vector<float> make_window(const std::string& type, std::size_t length) {
  std::vector<float> w(length);
  const double n = static_cast<double>(length);
  // The windows using this step are symmetric and reach the end of their period at sample n - 1.
  // That divides by zero for a length of 1, so the caller must pass at least 2. "hann" divides by
  // n instead: with 400 samples its peak of 1 falls exactly on sample 200.
  const double a = 2.0 * std::numbers::pi / (n - 1.0);
  for (std::size_t i = 0; i < length; ++i) {
    const double x = static_cast<double>(i);
    double v;
    if (type == "povey") {
      v = std::pow(0.5 - 0.5 * std::cos(a * x), 0.85);
    } else if (type == "hanning") {
      v = 0.5 - 0.5 * std::cos(a * x);
    } else if (type == "hann") {
      v = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * x / n);
    } else if (type == "hamming") {
      v = 0.54 - 0.46 * std::cos(a * x);
    } else if (type == "rectangular") {
      v = 1.0;
    } else if (type == "blackman") {
      v = 0.42 - 0.5 * std::cos(a * x) + 0.08 * std::cos(2.0 * a * x);
    } else {
      throw std::invalid_argument("unknown window type: " + type);
    }
    w[i] = static_cast<float>(v);
  }
  return w;
}

// Kaldi's filters: triangles on the HTK mel scale over the FFT bins below
// the Nyquist bin, peak 1.
std::vector<Fbank::Filter> kaldi_filters(int bins, std::size_t fft_size, float sample_rate, float low, float high) {
  // Index fft_size / 2 is the Nyquist bin, so for 512 points this keeps bins 0 to 255.
  const std::size_t fft_bins = fft_size / 2;
  const float bin_width = sample_rate / static_cast<float>(fft_size);
  const float mel_low = htk_mel(low), mel_high = htk_mel(high);
  // bins + 2 equally spaced edges make bins overlapping triangles: the centre of one filter is the
  // left edge of the next.
  const float delta = (mel_high - mel_low) / static_cast<float>(bins + 1);
  std::vector<Fbank::Filter> filters(static_cast<std::size_t>(bins));
  for (int b = 0; b < bins; ++b) {
    const float left = mel_low + static_cast<float>(b) * delta;
    const float center = mel_low + static_cast<float>(b + 1) * delta;
    const float right = mel_low + static_cast<float>(b + 2) * delta;
    std::vector<float> dense(fft_bins, 0.0f);
    for (std::size_t i = 0; i < fft_bins; ++i) {
      const float mel = htk_mel(bin_width * static_cast<float>(i));
      if (mel > left && mel < right) {
        dense[i] = mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
      }
    }
    // Trims the zeros at both ends: {0, 0, 0.3, 0.8, 0} becomes first = 2 with weights {0.3, 0.8}.
    // base() of the reverse iterator points one past the last positive weight. If no FFT bin falls
    // inside the triangle, first is the end and last the beginning, and the filter keeps its empty
    // default.
    const auto first = std::find_if(dense.begin(), dense.end(), [](float w) { return w > 0.0f; });
    const auto last = std::find_if(dense.rbegin(), dense.rend(), [](float w) { return w > 0.0f; }).base();
    if (first < last) filters[static_cast<std::size_t>(b)] = {static_cast<std::size_t>(first - dense.begin()), {first, last}};
  }
  return filters;
}

// Librosa's filters: triangles between Slaney-scale edge frequencies over
// all n/2 + 1 bins, each scaled to unit area (2 / band width).
std::vector<Fbank::Filter> librosa_filters(int bins, std::size_t fft_size, double sample_rate, double low,
                                           double high) {
  const std::size_t fft_bins = fft_size / 2 + 1;
  const double mel_low = slaney_mel(low), mel_high = slaney_mel(high);
  std::vector<double> edges(static_cast<std::size_t>(bins) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // The edges are evenly spaced in mel but turned back into Hz here, so these triangles have
    // straight sides in Hz, whereas Kaldi's have them in mel.
    edges[i] = slaney_hz(mel_low + (mel_high - mel_low) * static_cast<double>(i) / static_cast<double>(bins + 1));
  }
  std::vector<Fbank::Filter> filters(static_cast<std::size_t>(bins));
  for (std::size_t b = 0; b < filters.size(); ++b) {
    const double lo = edges[b], c = edges[b + 1], hi = edges[b + 2];
    // A triangle of height 2 / (hi - lo) over a base of hi - lo has area 1; a band 200 Hz wide
    // peaks at 0.01.
    const double norm = 2.0 / (hi - lo);
    std::vector<float> dense(fft_bins, 0.0f);
    for (std::size_t k = 0; k < fft_bins; ++k) {
      const double f = sample_rate * static_cast<double>(k) / static_cast<double>(fft_size);
      // The lower of the rising and the falling ramp is the triangle; outside the band one of them
      // is negative and is clamped to 0.
      const double w = std::max(0.0, std::min((f - lo) / (c - lo), (hi - f) / (hi - c)));
      dense[k] = static_cast<float>(w * norm);
    }
    const auto first = std::find_if(dense.begin(), dense.end(), [](float w) { return w > 0.0f; });
    const auto last = std::find_if(dense.rbegin(), dense.rend(), [](float w) { return w > 0.0f; }).base();
    if (first < last) filters[b] = {static_cast<std::size_t>(first - dense.begin()), {first, last}};
  }
  return filters;
}

}  // namespace

Fbank::Fbank(const FbankOptions& options) : options_(options) {
  const double rate = options.sample_rate;
  // Clamping at 0 comes before the cast because converting a negative double to an unsigned type
  // is undefined. The range check below then refuses the 0. At 16000 Hz, 25 ms gives 400 samples.
  frame_length_ = static_cast<std::size_t>(std::max(0.0, rate * 0.001 * options.frame_length_ms));
  frame_shift_ = static_cast<std::size_t>(std::max(0.0, rate * 0.001 * options.frame_shift_ms));
  if (options.sample_rate <= 0 || frame_length_ < 2 || frame_shift_ < 1 || options.num_bins < 1 ||
      frame_length_ > (std::size_t{1} << 20)) {
    throw std::invalid_argument("fbank frame or bin settings out of range");
  }
  fft_size_ = zelvan::dsp::next_power_of_two(frame_length_);
  window_ = make_window(options.window_type, frame_length_);
  const float nyquist = 0.5f * static_cast<float>(options.sample_rate);
  // At 16000 Hz the default of -400 gives 8000 - 400 = 7600 Hz, and 0 gives the Nyquist frequency
  // itself.
  const float high = options.high_freq > 0.0f ? options.high_freq : nyquist + options.high_freq;
  // Stated as the negation of the valid case so that a NaN, for which every comparison is false,
  // is refused too.
  if (!(options.low_freq >= 0.0f && options.low_freq < high && high <= nyquist)) {
    throw std::invalid_argument("fbank band out of range");
  }
  filters_ = options.librosa_mel
                 ? librosa_filters(options.num_bins, fft_size_, options.sample_rate, options.low_freq, high)
                 : kaldi_filters(options.num_bins, fft_size_, static_cast<float>(options.sample_rate),
                                 options.low_freq, high);
}

std::size_t Fbank::frame_count(std::size_t samples) const {
  // The length test must come first, since the unsigned subtraction would wrap for a short signal.
  if (options_.snip_edges) return samples < frame_length_ ? 0 : 1 + (samples - frame_length_) / frame_shift_;
  return (samples + frame_shift_ / 2) / frame_shift_;
}

// The frame's samples, scaled; without edge snipping the frame is centred
// on its shift and the signal is reflected at both ends.
void Fbank::frame_samples(const float* samples, std::size_t n, std::size_t frame, float* out) const {
  const float scale = options_.input_scale;
  if (options_.snip_edges) {
    const float* start = samples + frame * frame_shift_;
    for (std::size_t i = 0; i < frame_length_; ++i) out[i] = start[i] * scale;
    return;
  }
  const std::int64_t len = static_cast<std::int64_t>(n);
  // Signed arithmetic is needed because early frames start before the signal: with a length of 400
  // and a shift of 160, frame 0 begins at 80 - 200 = -120.
  const std::int64_t begin = static_cast<std::int64_t>(frame * frame_shift_ + frame_shift_ / 2) -
                             static_cast<std::int64_t>(frame_length_ / 2);
  for (std::size_t i = 0; i < frame_length_; ++i) {
    // Reflection repeats the edge sample (-1 maps to 0) and may take several steps when the signal
    // is shorter than the frame: with 80 samples, -120 becomes 119 and then 40. An empty signal
    // would loop forever, but frame_count gives it no frames.
    std::int64_t s = begin + static_cast<std::int64_t>(i);
    while (s < 0 || s >= len) s = s < 0 ? -s - 1 : 2 * len - 1 - s;
    out[i] = samples[s] * scale;
  }
}

std::vector<float> Fbank::compute(const float* samples, std::size_t n) const {
  const std::size_t frames = frame_count(n);
  const std::size_t bins = static_cast<std::size_t>(options_.num_bins);
  std::vector<float> features(frames * bins);
  std::vector<float> re(fft_size_), im(fft_size_), power(fft_size_ / 2 + 1);
  for (std::size_t t = 0; t < frames; ++t) {
    // The FFT of the previous frame overwrote both buffers, so the padding and the imaginary part
    // are cleared again for each frame.
    std::fill(re.begin() + static_cast<std::ptrdiff_t>(frame_length_), re.end(), 0.0f);
    std::fill(im.begin(), im.end(), 0.0f);
    frame_samples(samples, n, t, re.data());
    if (options_.remove_dc_offset) {
      double sum = 0.0;
      for (std::size_t i = 0; i < frame_length_; ++i) sum += re[i];
      const float mean = static_cast<float>(sum / static_cast<double>(frame_length_));
      for (std::size_t i = 0; i < frame_length_; ++i) re[i] -= mean;
    }
    if (options_.preemphasis != 0.0f) {
      // Runs backwards so that re[i - 1] still holds its original value. The first sample has no
      // predecessor and uses itself, after the loop because re[1] needs it unchanged; at 0.97 it
      // keeps 3% of its value.
      for (std::size_t i = frame_length_ - 1; i > 0; --i) re[i] -= options_.preemphasis * re[i - 1];
      re[0] -= options_.preemphasis * re[0];
    }
    for (std::size_t i = 0; i < frame_length_; ++i) re[i] *= window_[i];
    zelvan::dsp::fft_in_place(re.data(), im.data(), fft_size_);
    // The input is real, so the upper half of the spectrum mirrors the lower and is not needed.
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    float* out = features.data() + t * bins;
    for (std::size_t b = 0; b < bins; ++b) {
      const Filter& filter = filters_[b];
      float energy = 0.0f;
      for (std::size_t k = 0; k < filter.weights.size(); ++k) energy += filter.weights[k] * power[filter.first + k];
      // The floor keeps the logarithm finite for silence and for empty filters; it is about
      // -15.94.
      out[b] = std::log(std::max(energy, FLT_EPSILON));
    }
  }
  return features;
}

}  // namespace rudozazirer::kit
