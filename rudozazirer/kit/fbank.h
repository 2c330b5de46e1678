// Log mel filter-bank features in the style of the Kaldi recipes, as the
// speaker-embedding models were trained on: frames of 25 ms every 10 ms, no
// dither, DC removal and pre-emphasis per frame, a window, the power
// spectrum of the frame zero-padded to a power of two, triangular mel
// filters, and the natural logarithm floored at FLT_EPSILON.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rudozazirer::kit {

struct FbankOptions {
  int sample_rate = 16000;
  float frame_length_ms = 25.0f;
  float frame_shift_ms = 10.0f;
  int num_bins = 80;
  float low_freq = 20.0f;
  float high_freq = -400.0f;  // above 0: in Hz; otherwise an offset from the Nyquist frequency
  // "povey", "hanning" (symmetric), "hann" (periodic), "hamming",
  // "rectangular" or "blackman".
  std::string window_type = "povey";
  bool remove_dc_offset = true;
  // With edge snipping only whole frames inside the signal are made; without
  // it there are round(n / shift) frames centred on the shifts, the signal
  // reflected at its ends.
  bool snip_edges = false;
  float preemphasis = 0.97f;
  // Librosa's filters (Slaney mel scale and area normalisation, over all
  // n/2 + 1 bins) instead of Kaldi's (HTK mel scale, peak 1, the Nyquist bin
  // left out).
  bool librosa_mel = false;
  float input_scale = 32768.0f;  // samples are multiplied by this first
};

class Fbank {
 public:
  // Throws std::invalid_argument for options that make no features (an
  // unknown window, a frame shorter than 2 samples, no bins, bad bands).
  explicit Fbank(const FbankOptions& options);

  int dim() const { return options_.num_bins; }
  std::size_t frame_length() const { return frame_length_; }
  std::size_t frame_shift() const { return frame_shift_; }
  std::size_t fft_size() const { return fft_size_; }
  std::size_t frame_count(std::size_t samples) const;

  // frame_count(n) frames of dim() values each, frame after frame.
  std::vector<float> compute(const float* samples, std::size_t n) const;

  // The filter of mel bin `bin` over FFT bins first .. first + weights.size() - 1.
  struct Filter {
    std::size_t first = 0;
    std::vector<float> weights;
  };
  const std::vector<Filter>& filters() const { return filters_; }
  const std::vector<float>& window() const { return window_; }

 private:
  void frame_samples(const float* samples, std::size_t n, std::size_t frame, float* out) const;

  FbankOptions options_;
  std::size_t frame_length_ = 0;
  std::size_t frame_shift_ = 0;
  std::size_t fft_size_ = 0;
  std::vector<float> window_;
  std::vector<Filter> filters_;
};

}  // namespace rudozazirer::kit
