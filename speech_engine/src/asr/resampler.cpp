/*
 * Converts a stream between sample rates with a table of 32-tap filter rows, built once by the
 * constructor for the fractional positions between input samples. append stores a block, has
 * produce_one write each output whose taps have all arrived, then drops the history no later
 * output can reach. finish writes the remaining outputs up to the rounded length, after which
 * append throws. The read position is a whole sample index plus a remainder counted in units of
 * one over the output rate, so rounding errors never build up, however the audio is cut into
 * blocks.
 */
#include "asr/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace vocet_speech::asr {
namespace {

// Together with the current sample these make up the filter's width: 15 + 1 + 16 = kTaps.
constexpr int64_t kHalfBefore = 15;  // taps before the current position
constexpr int64_t kReachAfter = 16;  // taps after it

double sinc(double u) {
  // The limit at 0, where the formula would divide 0 by 0.
  if (std::fabs(u) < 1e-12) return 1.0;
  return std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
}

}  // namespace

bool is_supported_input_rate(int32_t rate) { return rate >= 8000 && rate <= 96000; }

Resampler::Resampler(int32_t input_rate, int32_t output_rate) : input_rate_(input_rate), output_rate_(output_rate) {
  if (!is_supported_input_rate(input_rate)) {
    throw std::invalid_argument("input sample rate must be between 8000 and 96000 Hz");
  }
  if (output_rate < 1) throw std::invalid_argument("output sample rate must be positive");
  const auto in = static_cast<uint64_t>(input_rate);
  const auto out = static_cast<uint64_t>(output_rate);
  // 44100 to 16000 gives g_ = 100 and 160 phases, so every fraction has its own row. Above
  // kMaxPhases the table has 2048 rows and a fraction takes the nearest row below.
  g_ = std::gcd(in, out);
  const uint64_t reduced = out / g_;
  exact_phases_ = reduced <= kMaxPhases;
  phases_ = exact_phases_ ? reduced : kMaxPhases;

  double r = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  // Lowering the rate needs a lower cutoff against aliasing: 48000 to 16000 gives 0.94 / 3, about
  // 0.313.
  r = r < 1.0 ? r * 0.94 : 1.0;
  taps_.assign(phases_ * kTaps, 0.0f);
  double row[kTaps];
  for (uint64_t p = 0; p < phases_; ++p) {
    double sum = 0.0;
    for (int j = 0; j < kTaps; ++j) {
      const double x = static_cast<double>(p) / static_cast<double>(phases_) - static_cast<double>(j - kHalfBefore);
      row[j] = std::fabs(x) >= 16.0 ? 0.0 : sinc(r * x) * r * (0.5 + 0.5 * std::cos(std::numbers::pi * x / 16.0));
      sum += row[j];
    }
    if (std::fabs(sum) < 1e-12) continue;
    // Dividing by the sum makes the row add up to 1, so a constant signal keeps its level in every
    // phase.
    for (int j = 0; j < kTaps; ++j) taps_[p * kTaps + j] = static_cast<float>(row[j] / sum);
  }
}

void Resampler::produce_one(std::vector<float>& out) {
  const uint64_t phase = exact_phases_ ? fraction_ / g_ : fraction_ * phases_ / static_cast<uint64_t>(output_rate_);
  const float* taps = &taps_[phase * kTaps];
  const auto first = static_cast<int64_t>(position_) - kHalfBefore;
  const auto last_input = static_cast<int64_t>(input_total_) - 1;
  const auto start = static_cast<int64_t>(history_start_);
  const auto end = start + static_cast<int64_t>(history_.size());
  double y = 0.0;
  if (first >= start && first + kTaps <= end && first + kTaps - 1 <= last_input) {
    // Every tap on a kept sample: no edge handling.
    const float* x = &history_[static_cast<std::size_t>(first - start)];
    for (int j = 0; j < kTaps; ++j) y += static_cast<double>(x[j]) * static_cast<double>(taps[j]);
  } else {
    for (int j = 0; j < kTaps; ++j) {
      // Beyond either end of the stream the edge sample repeats: at position 0, taps 0 to 15 all
      // read sample 0.
      const int64_t k = std::clamp<int64_t>(first + j, 0, last_input);
      if (k < start || k >= end) throw std::logic_error("resampler history underflow");
      y += static_cast<double>(history_[static_cast<std::size_t>(k - start)]) * static_cast<double>(taps[j]);
    }
  }
  out.push_back(static_cast<float>(y));
  ++output_total_;
  const uint64_t advanced = fraction_ + static_cast<uint64_t>(input_rate_);
  // From 8000 to 16000 the fraction alternates between 0 and 8000, and the position moves on at
  // every second output.
  position_ += advanced / static_cast<uint64_t>(output_rate_);
  fraction_ = advanced % static_cast<uint64_t>(output_rate_);
}

void Resampler::append(const float* samples, std::size_t count, std::vector<float>* out) {
  if (out == nullptr) throw std::invalid_argument("resampler output must not be null");
  if (finished_) throw std::logic_error("cannot append audio after resampler finish");
  if (count == 0) return;
  if (samples == nullptr) throw std::invalid_argument("resampler input must not be null");
  if (input_rate_ == output_rate_) {
    out->insert(out->end(), samples, samples + count);
    input_total_ += count;
    output_total_ += count;
    return;
  }
  history_.insert(history_.end(), samples, samples + count);
  // An output reads up to position_ + 16, so the first one appears once 17 samples are in.
  input_total_ += count;
  while (position_ + kReachAfter < input_total_) produce_one(*out);
  if (position_ >= static_cast<uint64_t>(kHalfBefore)) {
    const uint64_t keep_from = position_ - kHalfBefore;
    if (keep_from > history_start_) {
      // A steep rate drop can carry position_ past the samples received; the cap keeps the erase
      // inside history_.
      const auto drop = static_cast<std::size_t>(std::min<uint64_t>(keep_from - history_start_, history_.size()));
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
      history_start_ += drop;
    }
  }
}

void Resampler::finish(std::vector<float>* out) {
  if (out == nullptr) throw std::invalid_argument("resampler output must not be null");
  if (finished_) return;
  if (input_rate_ != output_rate_) {
    // round(input_total x out / in), halves up, without leaving 64 bits.
    const auto in = static_cast<uint64_t>(input_rate_);
    const auto rate_out = static_cast<uint64_t>(output_rate_);
    // Splitting the total into quotient and remainder keeps this product small: 100 samples from
    // 44100 to 16000 give (22050 + 1600000) / 44100 = 36.
    const uint64_t part = (in / 2 + rate_out * (input_total_ % in)) / in;
    uint64_t whole = 0;
    uint64_t target = 0;
    if (__builtin_mul_overflow(rate_out, input_total_ / in, &whole) || __builtin_add_overflow(whole, part, &target)) {
      throw std::overflow_error("resampled audio is too large");
    }
    while (output_total_ < target) produce_one(*out);
  }
  history_.clear();
  history_.shrink_to_fit();
  history_start_ = input_total_;
  finished_ = true;
}

std::vector<float> resample(const float* samples, std::size_t count, int32_t input_rate, int32_t output_rate) {
  // The constructor rejects bad rates before the division below uses them.
  Resampler resampler(input_rate, output_rate);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(count) * output_rate / input_rate + 1.0));
  resampler.append(samples, count, &out);
  resampler.finish(&out);
  return out;
}

}  // namespace vocet_speech::asr
