/*
 * Turns pushed samples into mel frames and runs the network over them chunk by chunk, appending
 * speaker rows to probs_. Audio, mel frames and rows are trimmed at the front as the stream
 * advances, so each buffer has an absolute start (audio_start_, mel_start_, first_frame_) that
 * must move together with its erase. A committing step advances next_chunk_ and the shared cache,
 * FIFO and gate; a provisional one changes only the tail of probs_, so that its frames can be run
 * again.
 */
#include "asr/diarization/diar_stream.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace vocet_speech::asr {

namespace {

constexpr float kQuiet = 0.561f;
constexpr double kCompactAfterSeconds = 1200.0;
constexpr double kCompactKeepSeconds = 600.0;
constexpr double kQuietRunSeconds = 1.104;

int64_t output_hop(const SortformerConfig& c) {
  return std::llroundf(static_cast<float>(c.sample_rate) * c.window_stride) * c.output_subsampling_factor;
}

// Called while n_spk_ is initialized, which comes before word_window_frames_ in declaration order,
// so a zero hop throws here before that initializer divides by it.
const SortformerConfig& checked(const SortformerModel& model) {
  if (output_hop(model.config()) <= 0) throw std::invalid_argument("Sortformer output hop must be positive");
  return model.config();
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

// The row length is a single-precision product widened to double, so 8 * 0.01 is held as
// 0.0799999982. The word window is 0.16 s rounded up to whole rows, at least one: 2560 samples at
// a hop of 1280 make 2.
DiarStream::DiarStream(SortformerModel& model, const DiarGeometry& geometry)
    : model_(model),
      geometry_(model.resolve_geometry(geometry)),
      n_spk_(checked(model).num_speakers),
      subsampling_(model.config().subsampling_factor),
      seconds_per_frame_(static_cast<double>(static_cast<float>(model.config().output_subsampling_factor) *
                                             model.config().window_stride)),
      word_window_frames_(static_cast<int32_t>(std::max<int64_t>(
          (std::llround(model.config().sample_rate * 0.16) + output_hop(model.config()) - 1) / output_hop(model.config()),
          1))),
      aosc_(geometry_, model.config(), model.learned_silence()),
      gate_(n_spk_),
      n_mels_(model.frontend().config().features) {
  const SortformerConfig& c = model.config();
  geometry_.validate(c.num_speakers, c.spkcache_sil_frames_per_spk, c.pos_emb_max_len);
}

void DiarStream::take_mel() {
  std::vector<float> fresh;
  model_.frontend().compute_window(audio_, audio_start_, mel_start_ + static_cast<int64_t>(mel_.size()) / n_mels_,
                                   fresh);
  mel_.insert(mel_.end(), fresh.begin(), fresh.end());
}

void DiarStream::push(const float* samples, std::size_t count) {
  if (finished_) return;
  audio_.insert(audio_.end(), samples, samples + count);
  take_mel();
  while (step(Mode::kNormal)) {
  }
}

void DiarStream::finish() {
  if (finished_) return;
  finished_ = true;
  // Half an FFT window of decaying samples lets the last frames complete. Each is preemph times
  // the one before, so a filter x[t] - preemph * x[t-1] yields zero across the tail. They go
  // straight into audio_ because push() ignores input once finished_ is set.
  if (!audio_.empty() || audio_start_ > 0) {
    const float preemph = model_.config().preemph;
    float last = audio_.empty() ? 0.0f : audio_.back();
    for (int32_t i = 0; i < model_.frontend().config().n_fft / 2; ++i) {
      last *= preemph;
      audio_.push_back(last);
    }
    take_mel();
  }
  while (step(Mode::kFinal)) {
  }
}

void DiarStream::ensure_frames(int64_t target) {
  // One step covers at most one chunk, so frame_count() may still be below target afterwards.
  if (!finished_ && frame_count() < target) step(Mode::kProvisional);
}

bool DiarStream::step(Mode mode) {
  const int64_t s = subsampling_;
  const int64_t left = static_cast<int64_t>(geometry_.lc) * s;
  const int64_t right = static_cast<int64_t>(geometry_.rc) * s;
  const int64_t e = next_chunk_;
  int64_t g = e + static_cast<int64_t>(geometry_.chunk_len) * s;
  const int64_t available = mel_start_ + static_cast<int64_t>(mel_.size()) / n_mels_;
  int64_t u = right;
  switch (mode) {
    case Mode::kNormal:
      if (available < g + right) return false;
      break;
    case Mode::kProvisional: {
      if (available - e < s + right) return false;
      const int64_t end = std::min(available - right, g);
      // Only whole encoder frames are run: with 124 mel frames, no right context and a factor of
      // 8, g lands on 120, which gives 15 rows.
      g = e + (end - e) / s * s;
      if (g <= e) return false;
      break;
    }
    case Mode::kFinal:
      g = std::min(available, g);
      if (g <= e) return false;
      // The last chunk may be short and has whatever right context is left, possibly none.
      u = std::min(available - g, right);
      break;
  }
  const int64_t w = e - std::min(e, left);
  const int64_t v = u + g - w;
  if (v <= 0) return false;
  if (w < mel_start_) throw std::runtime_error("DiarStream: mel window trimmed too aggressively");

  const bool provisional = mode == Mode::kProvisional;
  // A provisional step works on a copy of the cache and FIFO.
  std::optional<AoscState> scratch;
  // The same mel frames are run again when the chunk commits, so updating aosc_ here would enter
  // them twice.
  if (provisional) scratch.emplace(aosc_);
  AoscState& aosc = scratch ? *scratch : aosc_;
  const float* cache = aosc.cache_frames() > 0 ? aosc.cache_embs().data() : nullptr;
  const float* fifo = aosc.fifo_frames() > 0 ? aosc.fifo_embs().data() : nullptr;
  const SortformerModel::ChunkOutput out =
      model_.infer_chunk(mel_.data() + (w - mel_start_) * n_mels_, static_cast<int32_t>(v), cache, aosc.cache_frames(),
                         fifo, aosc.fifo_frames());
  const auto left_frames = static_cast<int32_t>(std::lround(static_cast<double>(std::min(e, left)) / static_cast<double>(s)));
  const auto right_frames = static_cast<int32_t>(ceil_div(u, s));
  std::vector<float> chunk = aosc.update(out.embs, out.emb_frames, out.probs, out.prob_frames, left_frames, right_frames);
  const SortformerConfig& c = model_.config();
  if (c.is_v3 != 0 && !chunk.empty()) {
    // Skips the rows of the state placed ahead of the chunk and of the left context: 13 state
    // frames at an upsampling factor of 8 put the first new row at 104.
    const int64_t j = static_cast<int64_t>(out.prob_frames - out.emb_frames + left_frames) * c.upsample_factor;
    const int64_t k = ceil_div(g - e, std::max(c.output_subsampling_factor, 1));
    if (j < 0 || k < 0 || j + k > out.hires_frames) {
      throw std::runtime_error("DiarStream: invalid v3 high-resolution output slice");
    }
    chunk.assign(out.hires_probs.begin() + j * n_spk_, out.hires_probs.begin() + (j + k) * n_spk_);
  }
  if (chunk.empty()) return false;

  const uint64_t tail = provisional_rows_ * static_cast<uint64_t>(n_spk_);
  if (tail > probs_.size()) throw std::runtime_error("DiarStream: inconsistent provisional probability tail");
  // The old tail goes only once its replacement exists, since the early returns above must leave
  // it readable. It must also go before gate_.process(), which matches its raw history to the end
  // of probs_.
  probs_.resize(probs_.size() - tail);
  provisional_rows_ = 0;
  if (c.is_v3 != 0) {
    probs_.insert(probs_.end(), chunk.begin(), chunk.end());
  } else if (provisional) {
    // With a copied gate and an empty output, a provisional birth can neither persist nor rewrite
    // committed rows.
    ChannelBirthGate gate = gate_;
    std::vector<float> rows;
    gate.process(chunk, rows);
    probs_.insert(probs_.end(), rows.begin(), rows.end());
  } else {
    gate_.process(chunk, probs_);
  }
  if (provisional) {
    provisional_rows_ = chunk.size() / static_cast<std::size_t>(n_spk_);
    return true;
  }

  compact();
  next_chunk_ = g;
  // This equals w for the next step, so the left context it needs is still held.
  const int64_t keep_mel = std::max<int64_t>(g - left, 0);
  if (mel_start_ < keep_mel) {
    mel_.erase(mel_.begin(), mel_.begin() + (keep_mel - mel_start_) * n_mels_);
    mel_start_ = keep_mel;
  }
  const int64_t keep_audio =
      std::max<int64_t>(model_.frontend().hop() * keep_mel - model_.frontend().config().n_fft / 2, 0);
  if (audio_start_ < keep_audio) {
    const int64_t drop = std::min<int64_t>(keep_audio - audio_start_, static_cast<int64_t>(audio_.size()));
    audio_.erase(audio_.begin(), audio_.begin() + drop);
    audio_start_ = keep_audio;
  }
  return true;
}

int64_t compaction_cut(const std::vector<float>& rows, int32_t n_spk, double seconds_per_frame) {
  const auto held = static_cast<int64_t>(rows.size()) / n_spk;
  if (held <= static_cast<int64_t>(std::ceil(kCompactAfterSeconds / seconds_per_frame))) return 0;
  // Rounding up matters: at 0.0799999982 s per row, 600 s is 7501 rows, not 7500.
  const auto keep = static_cast<int64_t>(std::ceil(kCompactKeepSeconds / seconds_per_frame));
  const auto run_needed = static_cast<int64_t>(std::ceil(kQuietRunSeconds / seconds_per_frame));
  int64_t run = 0;
  int64_t cut = 0;
  for (int64_t i = 0; i < held - keep; ++i) {
    const float* row = rows.data() + i * n_spk;
    run = std::all_of(row, row + n_spk, [](float p) { return p < kQuiet; }) ? run + 1 : 0;
    // Later runs overwrite the cut, so the last one wins. With 14 rows needed and rows 3000 to
    // 3013 quiet, the cut is 3013 - 7 = 3006.
    if (run >= run_needed) cut = i - run_needed / 2;
  }
  return std::max<int64_t>(cut, 0);
}

void DiarStream::compact() {
  const int64_t cut = compaction_cut(probs_, n_spk_, seconds_per_frame_);
  if (cut <= 0) return;
  const std::vector<float> head(probs_.begin(), probs_.begin() + cut * n_spk_);
  // Must be taken before first_frame_ advances, because the times of head count from the old first
  // row.
  const double offset = static_cast<double>(first_frame_) * seconds_per_frame_;
  for (DiarSegment seg : probs_to_segments(head, static_cast<int32_t>(cut), n_spk_, seconds_per_frame_)) {
    seg.start += offset;
    seg.end += offset;
    finalized_.push_back(seg);
  }
  probs_.erase(probs_.begin(), probs_.begin() + cut * n_spk_);
  first_frame_ += cut;
}

std::vector<DiarSegment> DiarStream::segments(const SegmentOptions& options) const {
  std::vector<DiarSegment> all = finalized_;
  const double offset = static_cast<double>(first_frame_) * seconds_per_frame_;
  for (DiarSegment seg : probs_to_segments(probs_, static_cast<int32_t>(rows()), n_spk_, seconds_per_frame_, options)) {
    seg.start += offset;
    seg.end += offset;
    all.push_back(seg);
  }
  return all;
}

int32_t DiarStream::speaker_at(double start, double end) const {
  const auto first = static_cast<int64_t>(start / seconds_per_frame_);
  // Start rounds down and end up, capped by the word window: 0.4 s to 2.0 s in 80 ms rows reads
  // rows 5 and 6 only.
  const int64_t last = std::min(first + word_window_frames_, static_cast<int64_t>(std::ceil(end / seconds_per_frame_)));
  return speaker_for_frames(first, last);
}

int32_t DiarStream::speaker_for_frames(int64_t start, int64_t end) const {
  const int64_t total = frame_count();
  if (total == 0 || rows() == 0) return -1;
  const int64_t s = std::min(total - 1, std::max(start, first_frame_));
  // Leaves at least one row to sum: a span past the end of 20 rows reads row 19, and one before
  // the start reads the first row held.
  end = std::max(std::min(total, end), s + 1);
  if (n_spk_ < 2) return 0;
  std::vector<double> sums(static_cast<std::size_t>(n_spk_), 0.0);
  for (int64_t f = s; f < end; ++f) {
    for (int32_t k = 0; k < n_spk_; ++k) {
      sums[static_cast<std::size_t>(k)] += probs_[static_cast<std::size_t>((f - first_frame_) * n_spk_ + k)];
    }
  }
  return static_cast<int32_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
}

}  // namespace vocet_speech::asr
