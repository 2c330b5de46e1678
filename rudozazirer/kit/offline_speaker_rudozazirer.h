// Offline speaker diarization: a pyannote segmentation model finds who of
// up to a few local speakers talks in each frame of overlapping analysis
// windows; a speaker-embedding model describes each window speaker heard
// alone; single-linkage clustering of the embeddings' cosine distances
// groups them into speakers; each speaker's frame activity becomes segments.
// With compute_confidence, each segment carries the mean silhouette
// coefficient of the embeddings whose audio it overlaps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/pyannote_segmentation.h"
#include "kit/rudozazirer_rules.h"
#include "kit/speaker_embedding_extractor.h"

namespace rudozazirer::kit {

struct FastClusteringConfig {
  int num_clusters = -1;  // below 1: cut by threshold
  float threshold = 0.5f;
  bool compute_confidence = false;
};

struct OfflineSpeakerRudozazirerConfig {
  OfflineSpeakerSegmentationModelConfig segmentation;
  SpeakerEmbeddingConfig embedding;
  FastClusteringConfig clustering;
  float min_duration_on = 0.3f;   // segments not longer than this are dropped
  float min_duration_off = 0.5f;  // gaps up to this length within one speaker are closed
};

// Progress: (done, total, user); answering 0 stops the run with no result.
using OfflineSpeakerRudozazirerProgressCallback = std::int32_t (*)(std::int32_t done, std::int32_t total, void* user);

struct OfflineSpeakerRudozazirerResult {
  std::vector<OfflineSpeakerRudozazirerSegment> segments;
  void sort_by_start_time();
};

class OfflineSpeakerRudozazirer {
 public:
  // Loads both models; throws when either cannot be used.
  explicit OfflineSpeakerRudozazirer(const OfflineSpeakerRudozazirerConfig& config);

  int sample_rate() const { return segmentation_.metadata().sample_rate; }
  const PyannoteSegmentation& segmentation() const { return segmentation_; }

  // The segments of n samples at the model's sample rate, speaker by
  // speaker; empty when the callback stops the run or nobody speaks.
  OfflineSpeakerRudozazirerResult process(const float* samples, std::int32_t n,
                                          OfflineSpeakerRudozazirerProgressCallback callback, void* user) const;

 private:
  OfflineSpeakerRudozazirerConfig config_;
  PyannoteSegmentation segmentation_;
  SpeakerEmbeddingExtractor extractor_;
};

}  // namespace rudozazirer::kit
