/*
 * Bounds the history of a streaming diarization by passing new frames through two stores. update
 * cuts the chunk's rows out of the network output, appends them to the FIFO and, once that is over
 * its limit, moves the oldest rows to the end of the cache. Unless the silence is learned, those
 * rows also feed the running silence mean first, since compress takes its silence rows from it.
 * Cache predictions stay empty until the cache first outgrows its limit; from then on they are
 * stored and must match the embeddings row for row.
 */
#include "asr/diarization/speaker_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace vocet_speech::asr {

AoscState::AoscState(const DiarGeometry& geometry, const SortformerConfig& config,
                     const std::vector<float>& learned_silence)
    : geometry_(geometry),
      sil_frames_per_spk_(config.spkcache_sil_frames_per_spk),
      pred_score_threshold_(config.pred_score_threshold),
      scores_boost_latest_(config.scores_boost_latest),
      sil_threshold_(config.sil_threshold),
      strong_boost_rate_(config.strong_boost_rate),
      weak_boost_rate_(config.weak_boost_rate),
      min_pos_scores_rate_(config.min_pos_scores_rate),
      n_spk_(config.num_speakers),
      width_(config.d_model) {
  // Without a learned embedding the mean starts at zero with a count of zero, so the first silent
  // frames replace it completely.
  if (learned_silence.empty()) {
    silence_.assign(static_cast<std::size_t>(width_), 0.0f);
  } else if (learned_silence.size() == static_cast<std::size_t>(width_)) {
    silence_ = learned_silence;
    learned_silence_ = true;
  } else {
    throw std::invalid_argument("AoscState: learned silence embedding has wrong dimension");
  }
}

std::vector<float> AoscState::update(const std::vector<float>& embs, int32_t emb_frames,
                                     const std::vector<float>& preds, int32_t /*prob_frames*/, int32_t lc, int32_t rc) {
  const int32_t c = emb_frames - lc - rc;
  if (c <= 0) return {};
  const auto d = static_cast<std::size_t>(width_);
  const auto n = static_cast<std::size_t>(n_spk_);
  const auto cache_before = static_cast<std::size_t>(cache_frames_);
  const auto fifo_before = static_cast<std::size_t>(fifo_frames_);
  auto pred_rows = [&](std::size_t first, std::size_t count) {
    return std::vector<float>(preds.begin() + static_cast<std::ptrdiff_t>(first * n),
                              preds.begin() + static_cast<std::ptrdiff_t>((first + count) * n));
  };
  // Predictions start with the cache and FIFO rows: with 3 cached frames, 1 in the FIFO and lc =
  // 1, the chunk starts at row 5. embs has neither, so below its chunk starts at row lc.
  const std::vector<float> chunk = pred_rows(cache_before + fifo_before + static_cast<std::size_t>(lc), static_cast<std::size_t>(c));

  fifo_embs_.insert(fifo_embs_.end(), embs.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(lc) * d),
                    embs.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(lc + c) * d));
  // FIFO predictions are not kept between calls; the newest output covers those frames again and
  // its values are used.
  std::vector<float> fifo_preds = pred_rows(cache_before, fifo_before);
  fifo_preds.insert(fifo_preds.end(), chunk.begin(), chunk.end());
  fifo_frames_ += c;

  if (fifo_frames_ > geometry_.fifo_len) {
    // Moves at least a whole period, more if the overflow is larger, but never more than the FIFO
    // holds: 4 frames with a limit of 2 and a period of 3 give min(max(3, 2), 4) = 3.
    const int32_t pop = std::min(std::max(geometry_.spkcache_update_period, fifo_frames_ - geometry_.fifo_len), fifo_frames_);
    const auto popped = static_cast<std::size_t>(pop);
    if (!learned_silence_) update_silence_profile(fifo_embs_.data(), fifo_preds.data(), pop);
    cache_embs_.insert(cache_embs_.end(), fifo_embs_.begin(), fifo_embs_.begin() + static_cast<std::ptrdiff_t>(popped * d));
    if (!cache_preds_.empty()) {
      cache_preds_.insert(cache_preds_.end(), fifo_preds.begin(), fifo_preds.begin() + static_cast<std::ptrdiff_t>(popped * n));
    }
    cache_frames_ += pop;
    // First overflow: the rows cached before this call take their predictions from the current
    // output, which still covers them. cache_before is needed here because cache_frames_ already
    // includes the popped rows.
    if (cache_frames_ > geometry_.spkcache_len && cache_preds_.empty()) {
      cache_preds_ = pred_rows(0, cache_before);
      cache_preds_.insert(cache_preds_.end(), fifo_preds.begin(), fifo_preds.begin() + static_cast<std::ptrdiff_t>(popped * n));
    }
    fifo_embs_.erase(fifo_embs_.begin(), fifo_embs_.begin() + static_cast<std::ptrdiff_t>(popped * d));
    fifo_frames_ -= pop;
    if (cache_frames_ > geometry_.spkcache_len) compress();
  }
  return chunk;
}

void AoscState::update_silence_profile(const float* embs, const float* preds, int32_t rows) {
  const auto d = static_cast<std::size_t>(width_);
  const auto n = static_cast<std::size_t>(n_spk_);
  std::vector<double> sum(d, 0.0);
  int64_t silent = 0;
  for (std::size_t r = 0; r < static_cast<std::size_t>(std::max(rows, 0)); ++r) {
    const float total = std::accumulate(preds + r * n, preds + (r + 1) * n, 0.0f);
    // Written as a negation so that a NaN sum also counts as not silent.
    if (!(total < sil_threshold_)) continue;
    ++silent;
    for (std::size_t k = 0; k < d; ++k) sum[k] += embs[r * d + k];
  }
  if (silent == 0) return;
  const auto before = static_cast<double>(silence_frames_);
  const auto after = static_cast<double>(std::max<int64_t>(silence_frames_ + silent, 1));
  for (std::size_t k = 0; k < d; ++k) {
    // Weighted mean over all silent frames so far: a mean of 2 from one frame, joined by frames of
    // 3 and 4, becomes (2 * 1 + 7) / 3 = 3.
    silence_[k] = static_cast<float>((static_cast<double>(silence_[k]) * before + sum[k]) / after);
  }
  silence_frames_ += silent;
}

void AoscState::compress() {
  const int64_t frames = cache_frames_;
  const int64_t n_spk = n_spk_;
  const int64_t keep = geometry_.spkcache_len;
  const auto d = static_cast<std::size_t>(width_);
  const float inf = std::numeric_limits<float>::infinity();
  // Speech frames each speaker can expect after its silence rows: 6 / 2 - 1 = 2 for a cache of 6,
  // two speakers and one silence row. The three rates scale this number.
  const float per_speaker = static_cast<float>(geometry_.spkcache_len / n_spk_ - sil_frames_per_spk_);
  const auto strong = static_cast<int64_t>(std::floor(per_speaker * strong_boost_rate_));
  const auto weak = static_cast<int64_t>(std::floor(per_speaker * weak_boost_rate_));
  const auto min_positives = static_cast<int64_t>(std::floor(per_speaker * min_pos_scores_rate_));
  const float t = pred_score_threshold_;
  auto pred = [&](int64_t f, int64_t s) { return cache_preds_[static_cast<std::size_t>(f * n_spk + s)]; };

  // scores[s][f], 32-bit.
  std::vector<std::vector<float>> scores(static_cast<std::size_t>(n_spk), std::vector<float>(static_cast<std::size_t>(frames)));
  for (int64_t f = 0; f < frames; ++f) {
    float silence_terms = 0.0f;
    for (int64_t k = 0; k < n_spk; ++k) silence_terms += std::log(std::max(1.0f - pred(f, k), t));
    for (int64_t s = 0; s < n_spk; ++s) {
      const float p = pred(f, s);
      // Apart from the clamping by t, this is log(2 * p * product of the others' 1 - p), so it
      // rewards a speaker talking alone. With 0.9 and 0.05 it is log(1.71), about 0.54; with 0.9
      // for both speakers it is log(0.18), about -1.71.
      float score = std::log(std::max(p, t)) - std::log(std::max(1.0f - p, t)) + silence_terms - std::log(0.5f);
      if (!(p > 0.5f)) score = -inf;
      scores[static_cast<std::size_t>(s)][static_cast<std::size_t>(f)] = score;
    }
  }
  for (int64_t s = 0; s < n_spk; ++s) {
    std::vector<float>& row = scores[static_cast<std::size_t>(s)];
    const auto positives = std::count_if(row.begin(), row.end(), [](float v) { return v > 0.0f; });
    // A speaker with too few clearly positive frames keeps its overlapped ones as candidates;
    // otherwise those are ruled out.
    if (positives < min_positives) continue;
    for (int64_t f = 0; f < frames; ++f) {
      if (pred(f, s) > 0.5f && !(row[static_cast<std::size_t>(f)] > 0.0f)) row[static_cast<std::size_t>(f)] = -inf;
    }
  }
  if (scores_boost_latest_ > 0.0f) {
    for (auto& row : scores) {
      // Rows from index keep on are the latest to arrive, as new frames are appended. Adding to
      // -inf leaves it -inf, so no boost here or below revives a ruled-out frame.
      for (int64_t f = keep; f < frames; ++f) row[static_cast<std::size_t>(f)] += scores_boost_latest_;
    }
  }
  auto boost = [&](int64_t count, float amount) {
    for (auto& row : scores) {
      std::vector<int64_t> order(static_cast<std::size_t>(frames));
      std::iota(order.begin(), order.end(), 0);
      const auto take = static_cast<std::ptrdiff_t>(std::min(frames, count));
      std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int64_t a, int64_t b) {
        const float sa = row[static_cast<std::size_t>(a)], sb = row[static_cast<std::size_t>(b)];
        return sa > sb || (sa == sb && a < b);
      });
      for (std::ptrdiff_t i = 0; i < take; ++i) row[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] += amount;
    }
  };
  // The weak pass sorts again on the raised scores, so frames from the strong pass come first and
  // can gain both amounts, 3 * log(2) in total.
  boost(strong, 2.0f * std::log(2.0f));
  boost(weak, std::log(2.0f));

  // A candidate x stands for speaker x / places and frame x % places. The places past the real
  // frames are silence rows scored +inf, so they are chosen first: 8 frames and one silence row
  // make 8 and 17 the silence candidates of two speakers.
  const int64_t places = frames + sil_frames_per_spk_;
  auto score_of = [&](int64_t x) {
    const int64_t f = x % places;
    return f < frames ? scores[static_cast<std::size_t>(x / places)][static_cast<std::size_t>(f)] : inf;
  };
  std::vector<int64_t> order(static_cast<std::size_t>(places * n_spk));
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](int64_t a, int64_t b) {
                      const float sa = score_of(a), sb = score_of(b);
                      return sa > sb || (sa == sb && a < b);
                    });
  order.resize(static_cast<std::size_t>(keep));
  for (int64_t& x : order) {
    // A choice without a usable score gets an index beyond all candidates, so the sort below puts
    // it last.
    if (x % places < frames && score_of(x) == -inf) x = (places + 1) * 99999;
  }
  // Back from score order to speaker order, and to time order within a speaker. A frame chosen for
  // two speakers appears twice.
  std::sort(order.begin(), order.end());

  std::vector<float> embs;
  std::vector<float> preds;
  embs.reserve(static_cast<std::size_t>(keep) * d);
  preds.reserve(static_cast<std::size_t>(keep * n_spk));
  for (const int64_t x : order) {
    const int64_t f = x % places;
    // The first test is needed for the marked choices, whose remainder can look like a real frame:
    // with places = 9 the mark is 999990, and 999990 % 9 is 0.
    if (x < places * n_spk && f < frames) {
      embs.insert(embs.end(), cache_embs_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(f) * d),
                  cache_embs_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(f + 1) * d));
      preds.insert(preds.end(), cache_preds_.begin() + static_cast<std::ptrdiff_t>(f * n_spk),
                   cache_preds_.begin() + static_cast<std::ptrdiff_t>((f + 1) * n_spk));
    } else {
      embs.insert(embs.end(), silence_.begin(), silence_.end());
      // Zero predictions score -inf in the next compression, so old silence rows are not picked as
      // speech.
      preds.insert(preds.end(), static_cast<std::size_t>(n_spk), 0.0f);
    }
  }
  cache_embs_ = std::move(embs);
  cache_preds_ = std::move(preds);
  cache_frames_ = static_cast<int32_t>(keep);
}

}  // namespace vocet_speech::asr
