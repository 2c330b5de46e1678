// Rate conversion of a stream, block by block, with a 32-tap windowed-sinc
// polyphase filter: every model of the engine works at 16 kHz while callers
// push audio at 8 to 96 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vocet_speech::asr {

// True for input rates of 8000 to 96000 Hz, both included.
bool is_supported_input_rate(int32_t rate);

class Resampler {
 public:
  static constexpr int kTaps = 32;
  static constexpr std::size_t kMaxPhases = 2048;

  // Throws std::invalid_argument for an input rate outside 8000..96000 or an
  // output rate below 1.
  Resampler(int32_t input_rate, int32_t output_rate);

  // Consumes count samples and appends every output sample that they fully
  // determine. A count of 0 does nothing, whatever samples is.
  void append(const float* samples, std::size_t count, std::vector<float>* out);
  // Appends the rest (the edge samples repeated) up to the rounded length of
  // the whole stream and closes the resampler; a second call does nothing.
  void finish(std::vector<float>* out);

  std::size_t phases() const { return phases_; }
  uint64_t input_total() const { return input_total_; }
  uint64_t output_total() const { return output_total_; }
  // Samples kept for the filter's reach.
  std::size_t history_size() const { return history_.size(); }

 private:
  void produce_one(std::vector<float>& out);

  int32_t input_rate_;
  int32_t output_rate_;
  uint64_t g_ = 1;
  uint64_t phases_ = 1;
  bool exact_phases_ = true;
  std::vector<float> taps_;
  std::vector<float> history_;
  uint64_t history_start_ = 0;
  uint64_t input_total_ = 0;
  uint64_t output_total_ = 0;
  uint64_t position_ = 0;
  uint64_t fraction_ = 0;
  bool finished_ = false;
};

// A whole buffer at once: construction, one append, finish.
std::vector<float> resample(const float* samples, std::size_t count, int32_t input_rate, int32_t output_rate);

}  // namespace vocet_speech::asr
