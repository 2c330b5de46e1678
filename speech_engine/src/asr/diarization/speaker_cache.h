// The bounded memory of one streaming diarization: a speaker cache of
// selected older embeddings and a FIFO of the most recent ones, with their
// predictions and a mean silence embedding. After every chunk the FIFO's
// overflow moves into the cache, which is compressed back to its size by
// speaker-aware scores so that every speaker keeps frames that represent it
// and a few silence frames.
#pragma once

#include <cstdint>
#include <vector>

#include "asr/diarization/geometry.h"
#include "asr/diarization/sortformer_graph.h"

namespace vocet_speech::asr {

class AoscState {
 public:
  // The geometry resolved for the model; the scoring values, speakers and
  // width come from its configuration. learned_silence is empty or d_model
  // values, else std::invalid_argument.
  AoscState(const DiarGeometry& geometry, const SortformerConfig& config, const std::vector<float>& learned_silence);

  // Takes a network output over cache, FIFO, left context, chunk and right
  // context (emb_frames rows of embeddings for the last three, prob_frames
  // rows of predictions for all five) and returns the chunk's prediction
  // rows; a chunk without frames changes nothing.
  std::vector<float> update(const std::vector<float>& embs, int32_t emb_frames, const std::vector<float>& preds,
                            int32_t prob_frames, int32_t lc, int32_t rc);
  // Folds the silent rows (predictions summing below sil_threshold) into the mean silence embedding.
  void update_silence_profile(const float* embs, const float* preds, int32_t rows);
  // Reduces the cache to spkcache_len frames.
  void compress();

  const std::vector<float>& cache_embs() const { return cache_embs_; }
  const std::vector<float>& cache_preds() const { return cache_preds_; }
  int32_t cache_frames() const { return cache_frames_; }
  const std::vector<float>& fifo_embs() const { return fifo_embs_; }
  int32_t fifo_frames() const { return fifo_frames_; }
  const std::vector<float>& silence() const { return silence_; }
  int64_t silence_frames() const { return silence_frames_; }

 private:
  DiarGeometry geometry_;
  int32_t sil_frames_per_spk_;
  float pred_score_threshold_;
  float scores_boost_latest_;
  float sil_threshold_;
  float strong_boost_rate_;
  float weak_boost_rate_;
  float min_pos_scores_rate_;
  int32_t n_spk_;
  int32_t width_;
  std::vector<float> cache_embs_;
  std::vector<float> cache_preds_;
  int32_t cache_frames_ = 0;
  std::vector<float> fifo_embs_;
  int32_t fifo_frames_ = 0;
  std::vector<float> silence_;
  int64_t silence_frames_ = 0;
  bool learned_silence_ = false;
};

}  // namespace vocet_speech::asr
