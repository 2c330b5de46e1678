/*
 * Holds the arithmetic of the diarization as functions that keep no state between calls. Audio is
 * cut into chunks by ChunkGrid, and active frames of a chunk become sample ranges. Embeddings
 * become condensed distances, which single_linkage turns into labels, and silhouette_confidences
 * scores those labels from the same distances. Activity over the global grid becomes segments,
 * whose confidence averages the overlapping ranges. Both users of the condensed distances must
 * index them with the smaller item first.
 */
#include "kit/rudozazirer_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace rudozazirer::kit {

// Prints the file name without its folders. A message is cut at 511 characters, the buffer less
// its terminator.
void log_line(const char* file, int line, const char* format, ...) {
  const char* slash = std::strrchr(file, '/');
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::fprintf(stderr, "rudozazirer-kit %s:%d %s\n", slash != nullptr ? slash + 1 : file, line, message);
}

int window_shift_samples(float ratio, int window, bool debug) {
  const double x = static_cast<double>(ratio) * window;
  int shift = 0;
  // NaN has to be caught here: it compares false with everything, so it would pass the next test
  // and reach the cast to int, which is undefined for it.
  if (std::isnan(x) || x < 1.0) {
    shift = 1;
    RUDOZAZIRER_KIT_LOG("Computed Pyannote window shift %f is less than 1 sample or invalid. Clamping it to 1 sample.",
                        x);
  } else if (x > window) {
    shift = window;
    RUDOZAZIRER_KIT_LOG("Computed Pyannote window shift %f exceeds window size %d. Clamping it to %d samples.", x,
                        window, window);
  } else {
    shift = static_cast<int>(x);
  }
  if (debug) RUDOZAZIRER_KIT_LOG("Pyannote window shift: %d samples", shift);
  return shift;
}

// One chunk is enough for up to `window` samples, zero samples included. With window 16000 and
// shift 8000, 40000 samples give 24000 / 8000 + 1 = 4 full chunks; 40001 leave a remainder and add
// a fifth.
ChunkGrid ChunkGrid::make(std::int64_t samples, int window, int shift, int receptive_shift) {
  if (window < 1 || shift < 1 || receptive_shift < 1 || samples < 0) throw std::invalid_argument("bad chunk grid");
  ChunkGrid grid{samples, window, shift, receptive_shift, 1};
  if (samples > window) {
    const std::int64_t rest = samples - window;
    const std::int64_t full = rest / shift + 1;
    grid.chunks = static_cast<int>(full + (rest % shift > 0 ? 1 : 0));
  }
  return grid;
}

int ChunkGrid::first_frame(int chunk) const {
  // Adding 0.5 before the truncation rounds to the nearest frame: a chunk start of 8000 with 270
  // samples per frame is 29.63 and gives frame 30.
  return static_cast<int>(static_cast<float>(chunk_start(chunk)) / static_cast<float>(receptive_shift) + 0.5f);
}

int ChunkGrid::kept_frames() const {
  // Computed in 64 bits, since chunks times shift can exceed an int. For 24001 samples, window
  // 16000, shift 8000 and 270 samples per frame, three chunks span 32000 samples and 119 frames;
  // the recording reaches frame 88, so 89 are kept.
  const std::int64_t grid_frames = (window + std::int64_t{chunks - 1} * shift) / receptive_shift + 1;
  return static_cast<int>(std::min(samples / receptive_shift, grid_frames - 1) + 1);
}

std::vector<SampleRange> frame_runs_to_ranges(const std::vector<bool>& active, int window, std::int64_t chunk_start) {
  const std::size_t frames = active.size();
  const auto sample = [&](std::size_t k) {
    return static_cast<std::int32_t>(static_cast<float>(k) / static_cast<float>(frames) * static_cast<float>(window) +
                                     static_cast<float>(chunk_start));
  };
  std::vector<SampleRange> ranges;
  for (std::size_t k = 0; k < frames;) {
    if (!active[k]) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < frames && active[end]) ++end;
    // A run ends at the sample of the first inactive frame. One that lasts to the end of the chunk
    // stops at the sample of the last frame: 8 active frames over 16000 samples give 0 to 14000.
    ranges.push_back({sample(k), sample(end < frames ? end : frames - 1)});
    k = end;
  }
  return ranges;
}

std::vector<double> cosine_distances(const std::vector<std::vector<float>>& embeddings) {
  const std::size_t m = embeddings.size();
  std::vector<std::vector<float>> unit = embeddings;
  for (std::vector<float>& e : unit) {
    double squares = 0.0;
    for (float v : e) squares += static_cast<double>(v) * v;
    // An all-zero embedding cannot be scaled and stays zero, which puts it at distance 1 from
    // every other.
    if (squares > 0.0) {
      const double norm = std::sqrt(squares);
      for (float& v : e) v = static_cast<float>(v / norm);
    }
  }
  std::vector<double> distances(m < 2 ? 0 : m * (m - 1) / 2);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) {
      const std::size_t n = std::min(unit[i].size(), unit[j].size());
      float dot = 0.0f;
      for (std::size_t k = 0; k < n; ++k) dot += unit[i][k] * unit[j][k];
      // Rounding can push the dot product of equal directions slightly above 1; the clamp keeps
      // the distance from going negative.
      distances[condensed_index(i, j, m)] = std::max(0.0, 1.0 - static_cast<double>(dot));
    }
  }
  return distances;
}

namespace {

// Follows the parents up to the cluster's root and points each visited item at its grandparent,
// which shortens later searches.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

}  // namespace

std::vector<int> single_linkage(std::span<const double> distances, std::size_t m, int num_clusters, float threshold) {
  if (m == 0) return {};
  // The single-linkage tree is the minimum spanning tree of the distances
  // (Prim), its edges merged shortest first.
  struct Edge {
    double distance;
    std::size_t a, b;
  };
  std::vector<Edge> edges;
  edges.reserve(m - 1);
  std::vector<double> best(m, std::numeric_limits<double>::infinity());
  std::vector<std::size_t> from(m, 0);
  std::vector<bool> joined(m, false);
  std::size_t last = 0;
  joined[0] = true;
  for (std::size_t step = 1; step < m; ++step) {
    std::size_t next = m;
    for (std::size_t k = 0; k < m; ++k) {
      if (joined[k]) continue;
      // Only distances to the item joined last need a look, as best[k] already holds the shortest
      // one to the items joined before it.
      const double d = distances[condensed_index(std::min(last, k), std::max(last, k), m)];
      if (d < best[k]) {
        best[k] = d;
        from[k] = last;
      }
      // The test for m picks the first open item unconditionally, so next is a valid index even
      // when every best distance is infinite.
      if (next == m || best[k] < best[next]) next = k;
    }
    edges.push_back({best[next], from[next], next});
    joined[next] = true;
    last = next;
  }
  // The stable sort keeps equal distances in the order the tree was grown, so the same input gives
  // the same clusters.
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.distance < y.distance; });

  std::vector<std::size_t> parent(m);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  std::size_t merges = 0;
  if (num_clusters >= 1) {
    // Tree edges never close a loop, so each merge removes exactly one cluster: 12 items cut into
    // 2 clusters take 10 merges. Asking for 13 takes all 11 and leaves one.
    merges = static_cast<std::size_t>(num_clusters) > m ? m - 1 : m - static_cast<std::size_t>(num_clusters);
  } else {
    while (merges < edges.size() && edges[merges].distance < threshold) ++merges;
  }
  for (std::size_t e = 0; e < merges; ++e) parent[find_root(parent, edges[e].a)] = find_root(parent, edges[e].b);

  std::vector<int> labels(m, -1), label_of_root(m, -1);
  int next_label = 0;
  for (std::size_t i = 0; i < m; ++i) {
    // Roots are arbitrary items, so labels are handed out at first sight: roots 2, 2, 0 become
    // labels 0, 0, 1.
    int& label = label_of_root[find_root(parent, i)];
    if (label < 0) label = next_label++;
    labels[i] = label;
  }
  return labels;
}

// Scores each item by its mean distance a to its own cluster and b to the nearest other one, as (b
// - a) / max(a, b). With a = 0.1 and b = 0.9 that is about 0.89. Labels must not be negative,
// since they index the sums.
std::vector<float> silhouette_confidences(std::span<const double> distances, const std::vector<int>& labels) {
  const std::size_t m = labels.size();
  if (m == 0) return {};
  if (m == 1) return {0.0f};
  const std::size_t clusters = static_cast<std::size_t>(*std::max_element(labels.begin(), labels.end())) + 1;
  std::vector<float> confidences(m);
  std::vector<double> sum(clusters);
  std::vector<std::size_t> count(clusters);
  for (std::size_t i = 0; i < m; ++i) {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(count.begin(), count.end(), 0);
    for (std::size_t j = 0; j < m; ++j) {
      if (j == i) continue;
      const auto c = static_cast<std::size_t>(labels[j]);
      sum[c] += distances[condensed_index(std::min(i, j), std::max(i, j), m)];
      ++count[c];
    }
    const auto own = static_cast<std::size_t>(labels[i]);
    // The item itself was skipped in the count, so zero means that it is alone in its cluster.
    if (count[own] == 0) {
      confidences[i] = 0.0f;
      continue;
    }
    const double a = sum[own] / static_cast<double>(count[own]);
    double b = std::numeric_limits<double>::infinity();
    bool other = false;
    for (std::size_t c = 0; c < clusters; ++c) {
      if (c == own || count[c] == 0) continue;
      b = std::min(b, sum[c] / static_cast<double>(count[c]));
      other = true;
    }
    if (!other) {
      confidences[i] = -2.0f;
      continue;
    }
    const double largest = std::max(a, b);
    // When both means are 0 the items coincide, and 0 is answered instead of dividing 0 by 0.
    confidences[i] = static_cast<float>(largest > 0.0 ? (b - a) / largest : 0.0);
  }
  return confidences;
}

std::vector<OfflineSpeakerRudozazirerSegment> activity_to_segments(const std::vector<bool>& active, int speaker,
                                                                   float frame_seconds, float min_duration_on,
                                                                   float min_duration_off) {
  std::vector<OfflineSpeakerRudozazirerSegment> runs;
  for (std::size_t g = 0; g < active.size();) {
    if (!active[g]) {
      ++g;
      continue;
    }
    std::size_t end = g;
    while (end < active.size() && active[end]) ++end;
    OfflineSpeakerRudozazirerSegment segment;
    segment.start = static_cast<float>(g) * frame_seconds;
    segment.end = static_cast<float>(end) * frame_seconds;
    segment.speaker = speaker;
    // The gap is measured from the end of the merged run so far, so a chain of short gaps closes
    // into one segment. A gap of exactly min_duration_off is closed too.
    if (!runs.empty() && segment.start - runs.back().end <= min_duration_off) {
      // Merging makes a new segment, again without a confidence.
      OfflineSpeakerRudozazirerSegment merged;
      merged.start = runs.back().start;
      merged.end = std::max(runs.back().end, segment.end);
      merged.speaker = speaker;
      runs.back() = merged;
    } else {
      runs.push_back(segment);
    }
    g = end;
  }
  // Dropping comes after merging, so short runs can survive together: with both limits at 0.3 s,
  // runs of 0 to 0.2 and 0.4 to 0.6 become one segment of 0.6 s and stay.
  std::erase_if(runs, [&](const auto& s) { return s.end - s.start <= min_duration_on; });
  return runs;
}

float segment_confidence(const std::vector<RangeConfidence>& group, float start, float end, int sample_rate) {
  const auto first = static_cast<std::int32_t>(start * static_cast<float>(sample_rate));
  const auto last = static_cast<std::int32_t>(end * static_cast<float>(sample_rate));
  double sum = 0.0;
  std::size_t count = 0;
  for (const RangeConfidence& triple : group) {
    // Ranges that merely touch do not count: for a segment from 1 s at 16000 Hz, a range ending at
    // 16000 is left out and one ending at 16001 is in. Each overlapping range weighs the same,
    // however short the overlap.
    if (triple.end > first && triple.start < last) {
      sum += triple.confidence;
      ++count;
    }
  }
  return count == 0 ? -2.0f : static_cast<float>(sum / static_cast<double>(count));
}

}  // namespace rudozazirer::kit
