/*
 * Turns a whole buffer into per-frame speaker probabilities with one network pass, and turns such
 * rows into speaker segments. The first step scales the audio, computes features and checks their
 * encoded length before the costly inference. The second scans one speaker at a time, so segments
 * of different speakers may overlap. The two share no state: the row count reported by the first
 * is the f that the second needs.
 */
#include "asr/diarization/offline.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vocet_speech::asr {

std::vector<float> diarize_offline(SortformerModel& model, const float* samples, std::size_t count, int32_t* frames) {
  // Set before anything can throw, so a refused buffer leaves 0 here. The empty return must also
  // precede max_element, whose result could not be dereferenced.
  if (frames != nullptr) *frames = 0;
  if (count == 0) return {};
  // Peak scaling by the largest value; a buffer without a positive sample
  // scales by its largest magnitude instead, so that the factor stays finite
  // and positive.
  const float peak = *std::max_element(samples, samples + count);
  float scale_by = peak;
  // With every sample at -0.001 the peak plus 0.001 would be zero, and at -0.3 the factor would be
  // negative. The largest magnitude gives 1 / 0.002 and 1 / 0.301 instead, and silence gives 1 /
  // 0.001.
  if (!(peak > 0.0f)) {
    scale_by = 0.0f;
    for (std::size_t i = 0; i < count; ++i) scale_by = std::max(scale_by, std::fabs(samples[i]));
  }
  const float factor = 1.0f / (scale_by + 0.001f);
  std::vector<float> scaled(samples, samples + count);
  for (float& v : scaled) v *= factor;

  std::vector<float> mel;
  int32_t m = 0;
  model.frontend().compute(scaled.data(), scaled.size(), mel, m, true, false);
  const SortformerConfig& config = model.config();
  const int32_t e = model.encoder_frames(m);
  const int32_t limit = config.pos_emb_max_len;
  if (e > limit) {
    throw std::invalid_argument("diarize_offline: " + std::to_string(e) +
                                " encoder frames exceeds the model position limit (" + std::to_string(limit) + " = ~" +
                                std::to_string(static_cast<int64_t>(limit) * 8 / 6000) +
                                " min); use DiarStream for long-form audio");
  }
  SortformerModel::ChunkOutput out = model.infer_chunk(mel.data(), m, nullptr, 0, nullptr, 0);
  int32_t rows = out.prob_frames;
  std::vector<float> result;
  if (config.is_v3 != 0) {
    const int32_t osf = std::max(config.output_subsampling_factor, 1);
    // Upsampling works on whole encoder steps, so it can yield rows past the last mel frame. The
    // count is capped at m / osf rounded up, for example 101 / 8 to 13, and min keeps resize from
    // adding zero rows.
    rows = std::min(out.hires_frames, (m + osf - 1) / osf);
    out.hires_probs.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(config.num_speakers));
    result = std::move(out.hires_probs);
  } else {
    result = std::move(out.probs);
  }
  if (frames != nullptr) *frames = rows;
  return result;
}

std::vector<DiarSegment> probs_to_segments(const std::vector<float>& rows, int32_t f, int32_t n_spk, double d,
                                           const SegmentOptions& options) {
  std::vector<DiarSegment> all;
  const double total = static_cast<double>(f) * d;
  for (int32_t s = 0; s < n_spk; ++s) {
    std::vector<DiarSegment> raw;
    bool open = false;
    int32_t opened = 0;
    auto start_of = [&](int32_t frame) { return std::max(static_cast<double>(frame) * d - options.pad_onset, 0.0); };
    for (int32_t i = 0; i < f; ++i) {
      const float p = rows[static_cast<std::size_t>(i) * static_cast<std::size_t>(n_spk) + static_cast<std::size_t>(s)];
      // Values between offset and onset change nothing, so a dip to 0.6 keeps an open segment open
      // but cannot start one.
      if (!open && p > options.onset) {
        open = true;
        opened = i;
      } else if (open && p < options.offset) {
        raw.push_back({start_of(opened), std::min(static_cast<double>(i) * d + options.pad_offset, total), s});
        open = false;
      }
    }
    // A segment still open ends with the audio, without the end padding.
    if (open) raw.push_back({start_of(opened), total, s});
    std::vector<DiarSegment> merged;
    for (const DiarSegment& seg : raw) {
      // Both ends are already padded. With the defaults that takes 0.308 s off each gap, so pauses
      // below 0.604 s are closed: 7 frames of 0.08 s merge, 8 do not.
      if (!merged.empty() && seg.start - merged.back().end < options.min_duration_off) {
        merged.back().end = std::max(merged.back().end, seg.end);
      } else {
        merged.push_back(seg);
      }
    }
    for (const DiarSegment& seg : merged) {
      // Tested after merging, so bursts too short on their own survive once joined.
      if (seg.end - seg.start >= options.min_duration_on) all.push_back(seg);
    }
  }
  // Speakers were appended in ascending order, and the stable sort keeps that order for equal
  // starts.
  std::stable_sort(all.begin(), all.end(), [](const DiarSegment& a, const DiarSegment& b) { return a.start < b.start; });
  return all;
}

}  // namespace vocet_speech::asr
