// The rules of the offline speaker diarization that its observable answer
// depends on, each a plain function: the window shift, the chunk and frame
// grid, the sample ranges of a chunk's speaker, single-linkage clustering of
// cosine distances, the silhouette confidences, and segments from frame runs
// with their confidence.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rudozazirer::kit {

// Writes one diagnostic line to standard error behind the kit's location
// prefix ("rudozazirer-kit <file>:<line> ").
#define RUDOZAZIRER_KIT_LOG(...) ::rudozazirer::kit::log_line(__FILE__, __LINE__, __VA_ARGS__)
void log_line(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The window shift in samples for `ratio` of a `window`-sample window:
// ratio × window truncated, clamped (and logged) to [1, window]; NaN gives 1.
int window_shift_samples(float ratio, int window, bool debug);

// The analysis windows (chunks) of n samples: one padded chunk when
// n <= window; otherwise the full chunks every `shift` samples and, when
// samples remain after the last, one more chunk padded with zeros.
struct ChunkGrid {
  std::int64_t samples = 0;
  int window = 0;
  int shift = 0;
  int receptive_shift = 0;  // samples per frame of the global grid
  int chunks = 0;

  static ChunkGrid make(std::int64_t samples, int window, int shift, int receptive_shift);
  std::int64_t chunk_start(int chunk) const { return std::int64_t{chunk} * shift; }
  // The global frame of the chunk's first frame.
  int first_frame(int chunk) const;
  // The frames of the global grid kept for the recording: those up to
  // min(n div RFS, grid frames - 1).
  int kept_frames() const;
};

// A run of samples [start, end) of one chunk speaker.
struct SampleRange {
  std::int32_t start = 0;
  std::int32_t end = 0;
  bool operator==(const SampleRange&) const = default;
};

// The sample ranges of the runs of `active` frames of one chunk (F =
// active.size() frames over `window` samples starting at `chunk_start`).
std::vector<SampleRange> frame_runs_to_ranges(const std::vector<bool>& active, int window, std::int64_t chunk_start);

// Pairwise cosine distances of the embeddings (each scaled to unit length)
// in condensed order: (0,1), (0,2), ..., (0,m-1), (1,2), ...
std::vector<double> cosine_distances(const std::vector<std::vector<float>>& embeddings);
inline std::size_t condensed_index(std::size_t i, std::size_t j, std::size_t m) {
  // i < j
  return i * m - i * (i + 1) / 2 + (j - i - 1);
}

// Single-linkage clusters of m items from their condensed distances: with
// num_clusters >= 1 the tree is cut into that many clusters (one when it
// exceeds m); otherwise clusters merge while their distance is below
// `threshold`. Labels are 0..K-1 in the order of each cluster's first item.
std::vector<int> single_linkage(std::span<const double> distances, std::size_t m, int num_clusters, float threshold);

// The silhouette coefficient of each item under the given distances and
// labels: 0 for an item alone in its cluster, -2 when every item shares one
// cluster.
std::vector<float> silhouette_confidences(std::span<const double> distances, const std::vector<int>& labels);

// A result segment of the offline diarization.
struct OfflineSpeakerRudozazirerSegment {
  float start = 0.0f;  // seconds
  float end = 0.0f;
  std::int32_t speaker = 0;
  std::string text;  // empty on this path
  float confidence = -2.0f;  // -2: no confidence
};

// One speaker's segments from its activity over the kept frames: runs of
// active frames (frame g at g × frame_seconds), gaps of at most
// min_duration_off closed, segments of at most min_duration_on dropped.
std::vector<OfflineSpeakerRudozazirerSegment> activity_to_segments(const std::vector<bool>& active, int speaker,
                                                                   float frame_seconds, float min_duration_on,
                                                                   float min_duration_off);

// One (range, confidence) triple of a cluster's confidence group.
struct RangeConfidence {
  std::int32_t start = 0;
  std::int32_t end = 0;
  float confidence = 0.0f;
};

// The mean confidence of the triples that overlap [start, end) seconds, or
// -2 when none does.
float segment_confidence(const std::vector<RangeConfidence>& group, float start, float end, int sample_rate);

}  // namespace rudozazirer::kit
