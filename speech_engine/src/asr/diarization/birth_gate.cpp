/*
 * Admits speaker channels by counting strong rows and moves the values of unadmitted channels into
 * the strongest admitted one. process() counts a whole chunk before folding it, so a birth in the
 * chunk's last row already shapes its first. Folding overwrites values, hence the history of raw
 * rows, from which a birth rebuilds rows already output. Only reset() takes an admission back.
 */
#include "asr/diarization/birth_gate.h"

#include <algorithm>
#include <stdexcept>

namespace vocet_speech::asr {

namespace {

constexpr float kSighting = 0.3f;
constexpr int64_t kSightingGap = 25;
constexpr float kClean = 0.5f;
constexpr float kCleanRivals = 0.1f;
constexpr int32_t kCleanHits = 4;
constexpr float kDominant = 0.65f;
constexpr float kDominantRivals = 0.3f;
constexpr int32_t kDominantHits = 8;
// Half the way to the int64 minimum, so that frame_ - last_seen_ exceeds the gap at a first
// sighting without overflowing.
constexpr int64_t kNeverSeen = -(int64_t{1} << 62);

}  // namespace

ChannelBirthGate::ChannelBirthGate(int32_t n_spk) : n_spk_(n_spk) {
  if (n_spk < 1) throw std::invalid_argument("ChannelBirthGate: n_spk must be positive");
  reset();
}

void ChannelBirthGate::reset() {
  const auto n = static_cast<std::size_t>(n_spk_);
  frame_ = 0;
  born_.assign(n, 0);
  clean_hits_.assign(n, 0);
  dominant_hits_.assign(n, 0);
  last_seen_.assign(n, kNeverSeen);
  history_.clear();
}

bool ChannelBirthGate::observe(const float* row) {
  const auto p = static_cast<std::size_t>(std::max_element(row, row + n_spk_) - row);
  bool birth = false;
  if (row[p] >= kSighting && born_[p] == 0) {
    // Sightings at frames 2 and 29 are 27 apart, so both counts restart; a lapse of up to 25 keeps
    // them.
    if (frame_ - last_seen_[p] > kSightingGap) {
      clean_hits_[p] = 0;
      dominant_hits_[p] = 0;
    }
    last_seen_[p] = frame_;
    float rivals = 0.0f;
    for (std::size_t k = 0; k < born_.size(); ++k) {
      // Only admitted channels count as rivals. Against one at 0.25, a value of 0.7 is dominant
      // but not clean, so a birth takes eight such rows, not four.
      if (born_[k] != 0) rivals = std::max(rivals, row[k]);
    }
    if (row[p] >= kClean && rivals <= kCleanRivals) ++clean_hits_[p];
    if (row[p] >= kDominant && rivals <= kDominantRivals) ++dominant_hits_[p];
    if (clean_hits_[p] >= kCleanHits || dominant_hits_[p] >= kDominantHits) {
      born_[p] = 1;
      birth = true;
    }
  }
  ++frame_;
  return birth;
}

void ChannelBirthGate::fold(float* row) const {
  int32_t q = -1;
  for (int32_t k = 0; k < n_spk_; ++k) {
    if (born_[static_cast<std::size_t>(k)] != 0 && (q < 0 || row[k] > row[q])) q = k;
  }
  if (q < 0) return;
  for (int32_t k = 0; k < n_spk_; ++k) {
    if (born_[static_cast<std::size_t>(k)] == 0 && row[k] > 0.0f) {
      row[q] = std::max(row[q], row[k]);
      row[k] = 0.0f;
    }
  }
}

void ChannelBirthGate::process(const std::vector<float>& rows, std::vector<float>& out) {
  const auto n = static_cast<std::size_t>(n_spk_);
  if (rows.size() % n != 0) throw std::invalid_argument("ChannelBirthGate: incomplete probability frame");
  bool birth = false;
  for (std::size_t r = 0; r < rows.size(); r += n) {
    history_.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(r), rows.begin() + static_cast<std::ptrdiff_t>(r + n));
    if (history_.size() > kHistoryRows) history_.pop_front();
    birth = observe(rows.data() + r) || birth;
  }
  const std::size_t first = out.size();
  out.insert(out.end(), rows.begin(), rows.end());
  for (std::size_t r = first; r < out.size(); r += n) fold(out.data() + r);
  if (!birth) return;
  // Both sequences are aligned at their newest row: with 12 rows of history and 8 in out, the last
  // 8 are rebuilt. This needs out to end with the rows processed most recently.
  const std::size_t m = std::min(out.size() / n, history_.size());
  for (std::size_t i = 0; i < m; ++i) {
    float* row = out.data() + out.size() - (m - i) * n;
    const std::vector<float>& raw = history_[history_.size() - m + i];
    std::copy(raw.begin(), raw.end(), row);
    fold(row);
  }
}

}  // namespace vocet_speech::asr
