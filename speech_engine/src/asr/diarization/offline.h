// One-pass diarization of a whole buffer, and the speaker segments of
// per-frame probabilities that streams and one-pass runs report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "asr/diarization/sortformer_model.h"

namespace vocet_speech::asr {

struct DiarSegment {
  // Seconds.
  double start = 0.0;
  double end = 0.0;
  // The model's output channel, from 0.
  int32_t speaker = 0;
};

struct SegmentOptions {
  // A segment opens above onset and closes below offset.
  float onset = 0.641f;
  float offset = 0.561f;
  // Seconds off every start and onto every end.
  double pad_onset = 0.229;
  double pad_offset = 0.079;
  // Shorter segments (after merging) are dropped.
  double min_duration_on = 0.511;
  // Shorter gaps between segments of one speaker are closed.
  double min_duration_off = 0.296;
};

// The probability rows (num_speakers each) of the whole buffer at the
// model's rate in one network pass; frames receives their count. Throws
// std::invalid_argument when the buffer is beyond the model's position
// limit. An empty buffer gives no rows.
std::vector<float> diarize_offline(SortformerModel& model, const float* samples, std::size_t count,
                                   int32_t* frames = nullptr);

// The segments of every speaker of f rows of n_spk probabilities, d seconds
// per row, sorted by start.
std::vector<DiarSegment> probs_to_segments(const std::vector<float>& rows, int32_t f, int32_t n_spk, double d,
                                           const SegmentOptions& options = {});

}  // namespace vocet_speech::asr
