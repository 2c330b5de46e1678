/*
 * Runs a whole recording through segmentation, embedding and clustering and returns segments per
 * speaker. Overlapping chunks are segmented one by one into bit masks of local speakers, whose
 * numbers mean something within their own chunk only. A recording that fits one chunk is answered
 * from those masks directly. Otherwise the stretches where a local speaker talks alone are
 * embedded, clustering links the embeddings across chunks, and the chunks vote frame by frame on
 * which clusters are active. The progress callback can end the run between steps, which yields an
 * empty result.
 */
#include "kit/offline_speaker_rudozazirer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace rudozazirer::kit {

namespace {

// One local speaker of one chunk heard alone in at least this many frames
// gets an embedding.
constexpr int kMinAloneFrames = 10;

// A local speaker of one chunk with the stretches where it talks alone. The ranges are sample
// positions in the whole recording, not in the chunk, and may run past its end because the last
// chunk can be padded.
struct ChunkSpeaker {
  int chunk = 0;
  int speaker = 0;
  std::vector<SampleRange> ranges;
};

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

void OfflineSpeakerRudozazirerResult::sort_by_start_time() {
  // Stable, so segments with equal start times keep the order process gave them, lower speaker
  // numbers first.
  std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

OfflineSpeakerRudozazirer::OfflineSpeakerRudozazirer(const OfflineSpeakerRudozazirerConfig& config)
    : config_(config), segmentation_(config.segmentation), extractor_(config.embedding) {
  // Both models are fed from the same samples without resampling here, so their rates must agree.
  if (extractor_.sample_rate() != segmentation_.metadata().sample_rate) {
    throw std::invalid_argument("the two models take different sample rates");
  }
}

OfflineSpeakerRudozazirerResult OfflineSpeakerRudozazirer::process(const float* samples, std::int32_t n,
                                                                   OfflineSpeakerRudozazirerProgressCallback callback,
                                                                   void* user) const {
  if (n < 0 || (samples == nullptr && n > 0)) throw std::invalid_argument("no samples");
  // Without a callback the run goes on. The total differs between phases, so a caller should read
  // done / total as a fraction. With 5 chunks, segmentation reports 0/10 to 4/10; embedding then
  // starts at one half of twice its own entry count.
  const auto go_on = [&](std::int64_t done, std::int64_t total) {
    return callback == nullptr || callback(static_cast<std::int32_t>(done), static_cast<std::int32_t>(total), user) != 0;
  };
  const OfflineSpeakerRudozazirerResult stopped;
  if (!go_on(0, 2)) return stopped;

  // Segmentation: the local speakers of every frame of every chunk.
  const PyannoteMetadata& meta = segmentation_.metadata();
  const ChunkGrid grid = ChunkGrid::make(n, meta.window_size, segmentation_.window_shift(), meta.receptive_field_shift);
  std::vector<std::vector<std::uint32_t>> chunk_frames(static_cast<std::size_t>(grid.chunks));
  std::vector<float> window(static_cast<std::size_t>(meta.window_size));
  for (int i = 0; i < grid.chunks; ++i) {
    if (grid.chunks > 1 && !go_on(i, 2 * std::int64_t{grid.chunks})) return stopped;
    const std::int64_t start = grid.chunk_start(i);
    const std::int64_t count = std::min<std::int64_t>(meta.window_size, n - start);
    std::copy(samples + start, samples + start + count, window.begin());
    // The buffer is reused, so this both pads a short last chunk with silence and removes what the
    // previous chunk left there.
    std::fill(window.begin() + count, window.end(), 0.0f);
    chunk_frames[static_cast<std::size_t>(i)] = segmentation_.frame_speakers(window);
    // Later loops take the frame count of chunk 0 for all chunks, so a differing count would index
    // out of bounds.
    if (chunk_frames[static_cast<std::size_t>(i)].size() != chunk_frames[0].size()) {
      throw std::invalid_argument("the segmentation model answers different frame counts");
    }
  }
  const std::size_t frames = chunk_frames[0].size();
  const int speakers = meta.num_speakers;
  const auto kept = static_cast<std::size_t>(grid.kept_frames());
  const float frame_seconds = static_cast<float>(meta.receptive_field_shift) / static_cast<float>(meta.sample_rate);
  OfflineSpeakerRudozazirerResult result;

  if (grid.chunks == 1) {
    // One window: its own local speakers are the answer, without confidence.
    if (!go_on(1, 1)) return stopped;
    for (int k = 0; k < speakers; ++k) {
      std::vector<bool> active(kept, false);
      // Bit k of a mask stands for local speaker k. The model may answer fewer frames than are
      // kept; the rest stay inactive.
      for (std::size_t f = 0; f < std::min(frames, kept); ++f) active[f] = (chunk_frames[0][f] >> k) & 1u;
      for (auto& segment : activity_to_segments(active, k, frame_seconds, config_.min_duration_on,
                                                config_.min_duration_off)) {
        result.segments.push_back(std::move(segment));
      }
    }
    return result;
  }

  const bool anyone = std::any_of(chunk_frames.begin(), chunk_frames.end(), [](const auto& chunk) {
    return std::any_of(chunk.begin(), chunk.end(), [](std::uint32_t mask) { return mask != 0; });
  });
  if (!anyone) {
    RUDOZAZIRER_KIT_LOG("No speakers found in the audio samples");
    return stopped;
  }

  // Every chunk speaker heard alone long enough, with the runs of frames
  // where it is.
  std::vector<ChunkSpeaker> entries;
  for (int i = 0; i < grid.chunks; ++i) {
    const std::vector<std::uint32_t>& masks = chunk_frames[static_cast<std::size_t>(i)];
    for (int k = 0; k < speakers; ++k) {
      std::vector<bool> alone(frames);
      int count = 0;
      // Equality rather than a bit test excludes overlapping speech: mask 0b011 counts for neither
      // speaker 0 nor speaker 1, while 0b010 counts for speaker 1. The assignment's value also
      // feeds the count.
      for (std::size_t f = 0; f < frames; ++f) count += (alone[f] = masks[f] == (1u << k)) ? 1 : 0;
      if (count >= kMinAloneFrames) {
        entries.push_back({i, k, frame_runs_to_ranges(alone, meta.window_size, grid.chunk_start(i))});
      }
    }
  }

  // One embedding per entry, from the samples of its ranges.
  const auto m_entries = static_cast<std::int64_t>(entries.size());
  std::vector<std::vector<float>> embeddings;
  // Entries can be skipped below, so position j here and in embeddings need not be entry j. The
  // two vectors must grow together.
  std::vector<std::size_t> embedded;  // the entry of each embedding
  for (std::int64_t e = 0; e < m_entries; ++e) {
    if (!go_on(m_entries + e, 2 * m_entries)) return stopped;
    const ChunkSpeaker& entry = entries[static_cast<std::size_t>(e)];
    // A fresh stream per entry keeps speakers apart, while all ranges of one entry go into the
    // same stream and give one embedding.
    std::unique_ptr<SpeakerEmbeddingStream> stream = extractor_.create_stream();
    for (const SampleRange& range : entry.ranges) {
      // Cuts off the padding of the last chunk; a range lying wholly in it is skipped, since
      // samples has nothing there to read.
      const std::int64_t end = std::min<std::int64_t>(range.end, n);
      if (range.start >= end) continue;
      stream->accept_waveform(meta.sample_rate, samples + range.start, static_cast<std::size_t>(end - range.start));
    }
    stream->input_finished();
    if (!extractor_.is_ready(*stream)) {
      RUDOZAZIRER_KIT_LOG("This segment is too short, which should not happen since we have already filtered short "
                          "segments");
      continue;
    }
    std::vector<float> embedding = extractor_.compute(*stream);
    if (!go_on(m_entries + e + 1, 2 * m_entries)) return stopped;
    // An embedding holding a NaN (or an infinity, which turns into NaN once
    // scaled) cannot be compared with the others.
    if (!all_finite(embedding)) continue;
    embeddings.push_back(std::move(embedding));
    embedded.push_back(static_cast<std::size_t>(e));
  }
  if (!go_on(1, 1)) return stopped;
  // Also needed for the code below, which takes the largest label and would dereference the end of
  // an empty list.
  if (embeddings.empty()) {
    RUDOZAZIRER_KIT_LOG("No speakers found in the audio samples");
    return stopped;
  }

  // Clustering, and the confidence of each embedding in its cluster.
  const std::size_t m = embeddings.size();
  const std::vector<double> distances = cosine_distances(embeddings);
  const std::vector<int> labels =
      single_linkage(distances, m, config_.clustering.num_clusters, config_.clustering.threshold);
  const std::vector<float> confidences =
      config_.clustering.compute_confidence ? silhouette_confidences(distances, labels) : std::vector<float>{};
  // Labels serve as indices from 0, so the largest plus one is the number of clusters.
  const auto clusters = static_cast<std::size_t>(*std::max_element(labels.begin(), labels.end())) + 1;
  std::vector<std::vector<RangeConfidence>> groups;
  // Stays empty when confidences are off, which the last loop takes as the sign to leave the
  // segments' confidence alone.
  if (!confidences.empty() && confidences.size() == labels.size()) {
    groups.resize(clusters);
    for (std::size_t j = 0; j < m; ++j) {
      for (const SampleRange& range : entries[embedded[j]].ranges) {
        groups[static_cast<std::size_t>(labels[j])].push_back({range.start, range.end, confidences[j]});
      }
    }
  }

  // Cluster activity over the global frame grid: each frame takes as many
  // speakers as its chunks hear on average, the clusters active in most of
  // its chunks first.
  std::vector<int> cluster_of(static_cast<std::size_t>(grid.chunks) * static_cast<std::size_t>(speakers), -1);
  for (std::size_t j = 0; j < m; ++j) {
    const ChunkSpeaker& entry = entries[embedded[j]];
    cluster_of[static_cast<std::size_t>(entry.chunk) * static_cast<std::size_t>(speakers) +
               static_cast<std::size_t>(entry.speaker)] = labels[j];
  }
  std::vector<float> score(kept * clusters, 0.0f), heard(kept, 0.0f);
  std::vector<int> cover(kept, 0);
  for (int i = 0; i < grid.chunks; ++i) {
    const auto first = static_cast<std::size_t>(grid.first_frame(i));
    // Maps the chunk's frames onto the global grid and drops those past its end.
    for (std::size_t f = 0; f < frames && first + f < kept; ++f) {
      const std::uint32_t mask = chunk_frames[static_cast<std::size_t>(i)][f];
      const std::size_t g = first + f;
      ++cover[g];
      // Counts every local speaker, also those without a cluster, so the wanted number of speakers
      // can exceed the clusters that have votes.
      heard[g] += static_cast<float>(std::popcount(mask));
      for (int k = 0; k < speakers; ++k) {
        const int c = cluster_of[static_cast<std::size_t>(i) * static_cast<std::size_t>(speakers) +
                                 static_cast<std::size_t>(k)];
        if (c >= 0 && ((mask >> k) & 1u)) score[g * clusters + static_cast<std::size_t>(c)] += 1.0f;
      }
    }
  }
  std::vector<std::vector<bool>> active(clusters, std::vector<bool>(kept, false));
  std::vector<std::size_t> order(clusters);
  for (std::size_t g = 0; g < kept; ++g) {
    // Nobody covers this frame, so it stays inactive and the division below is avoided.
    if (cover[g] == 0) continue;
    // Rounds halves up: 3 speakers heard over 2 chunks give 1.5 and so 2, while 4 over 3 chunks
    // give 1.
    const long want = std::lround(heard[g] / static_cast<float>(cover[g]));
    const float* row = score.data() + g * clusters;
    // Refilled for each frame so that ties go to the lower cluster number and do not depend on the
    // frame before.
    for (std::size_t c = 0; c < clusters; ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(), [row](std::size_t a, std::size_t b) { return row[a] > row[b]; });
    // Stops at the first cluster without votes even if more speakers are wanted: scores {1, 3, 0}
    // activate clusters 1 and 0, whether 2 or 3 are wanted.
    for (long r = 0; r < want && r < static_cast<long>(clusters) && row[order[static_cast<std::size_t>(r)]] > 0.0f;
         ++r) {
      active[order[static_cast<std::size_t>(r)]][g] = true;
    }
  }

  // Goes cluster by cluster, so the result is ordered by speaker; sort_by_start_time gives the
  // order in time.
  for (std::size_t c = 0; c < clusters; ++c) {
    for (auto& segment : activity_to_segments(active[c], static_cast<int>(c), frame_seconds, config_.min_duration_on,
                                              config_.min_duration_off)) {
      if (!groups.empty()) segment.confidence = segment_confidence(groups[c], segment.start, segment.end, meta.sample_rate);
      result.segments.push_back(std::move(segment));
    }
  }
  return result;
}

}  // namespace rudozazirer::kit
