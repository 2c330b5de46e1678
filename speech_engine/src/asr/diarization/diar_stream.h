// Streaming diarization of one audio stream: audio in blocks of any size,
// speaker probabilities per output frame out. Each committed chunk runs the
// network with the stream's speaker cache and FIFO; a provisional step can
// cover audio short of a chunk until the next chunk replaces it; rows older
// than twenty minutes become finished segments at a quiet point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "asr/diarization/birth_gate.h"
#include "asr/diarization/geometry.h"
#include "asr/diarization/offline.h"
#include "asr/diarization/sortformer_model.h"
#include "asr/diarization/speaker_cache.h"

namespace vocet_speech::asr {

// Where compaction cuts the rows held (0: nowhere): only with more than
// twenty minutes of rows, in the middle of the last run of quiet rows (every
// value below 0.561) of at least 1.104 s before the newest ten minutes.
int64_t compaction_cut(const std::vector<float>& rows, int32_t n_spk, double seconds_per_frame);

class DiarStream {
 public:
  // The model must outlive the stream. Throws std::invalid_argument for a
  // geometry or model the stream cannot run.
  DiarStream(SortformerModel& model, const DiarGeometry& geometry);

  // Samples at the model's rate; ignored once finished.
  void push(const float* samples, std::size_t count);
  // Ends the input and commits what remains; only the first call acts.
  void finish();
  // Covers up to target frames with a provisional step when fewer are there.
  void ensure_frames(int64_t target);

  int64_t frame_count() const { return first_frame_ + rows(); }
  int64_t first_frame() const { return first_frame_; }
  // n_spk values per row, from first_frame on, the provisional tail included.
  const std::vector<float>& probs() const { return probs_; }
  double seconds_per_frame() const { return seconds_per_frame_; }
  // The finished segments, then those of the rows held; absolute times.
  std::vector<DiarSegment> segments(const SegmentOptions& options = {}) const;
  // The dominant speaker (from 0) over a span in seconds, or -1 without rows.
  int32_t speaker_at(double start, double end) const;
  int32_t speaker_for_frames(int64_t start, int64_t end) const;
  const DiarGeometry& geometry() const { return geometry_; }

 private:
  enum class Mode { kNormal, kProvisional, kFinal };

  int64_t rows() const { return static_cast<int64_t>(probs_.size()) / n_spk_; }
  void take_mel();
  // One step; false when it did not run.
  bool step(Mode mode);
  void compact();

  SortformerModel& model_;
  DiarGeometry geometry_;
  int32_t n_spk_;
  int32_t subsampling_;
  double seconds_per_frame_;
  int32_t word_window_frames_;
  AoscState aosc_;
  ChannelBirthGate gate_;
  std::vector<float> audio_;
  int64_t audio_start_ = 0;
  std::vector<float> mel_;
  int64_t mel_start_ = 0;
  int32_t n_mels_;
  int64_t next_chunk_ = 0;
  uint64_t provisional_rows_ = 0;
  bool finished_ = false;
  std::vector<float> probs_;
  int64_t first_frame_ = 0;
  std::vector<DiarSegment> finalized_;
};

}  // namespace vocet_speech::asr
