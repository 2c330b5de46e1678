/*
 * Decides for each window whether the two sources change places. Fingerprints are taken from
 * sources with enough sound and compared by dot product with the references stored for each voice,
 * and the order that fits is checked against the overlap verdict. An accepted window can add
 * references that later decisions use, so windows have to be decided in sequence.
 */
#include "separation/identity_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "jobs/result_text.h"

namespace rudozazirer::separation {

namespace {

constexpr double kMinRms = 0.008;
constexpr double kMinShareOfLouder = 0.15;
constexpr float kSoundLevel = 0.001f;
constexpr std::size_t kMargin = 160;
constexpr std::size_t kMinSpan = 1600;
constexpr double kAlikeFirst = 0.75;
constexpr double kMinScore = 0.45;
constexpr double kMinMargin = 0.08;

[[noreturn]] void uncertain() { throw Failure("identity_uncertain"); }

double rms(const std::vector<float>& x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

}  // namespace

double fingerprint_similarity(const std::array<float, kFingerprintSize>& a,
                              const std::array<float, kFingerprintSize>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < kFingerprintSize; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

std::array<VoiceFingerprint, 2> extract_fingerprints(const std::vector<float>& source0,
                                                     const std::vector<float>& source1,
                                                     const FingerprintCompute& compute,
                                                     const std::atomic<bool>& cancelled) {
  std::array<VoiceFingerprint, 2> slots;
  const std::vector<float>* sources[2] = {&source0, &source1};
  const double level[2] = {rms(source0), rms(source1)};
  const double louder = std::max(level[0], level[1]);
  for (int j = 0; j < 2; ++j) {
    check_cancel(cancelled);
    // With the louder source at 0.2 the other needs 0.03. With the louder at 0.05 the share is
    // 0.0075 and the floor of 0.008 decides.
    if (level[j] < kMinRms || level[j] < kMinShareOfLouder * louder) continue;
    const std::vector<float>& x = *sources[j];
    const std::size_t n = x.size();
    const auto loud = [](float v) { return std::abs(v) > kSoundLevel; };
    std::size_t first = static_cast<std::size_t>(std::find_if(x.begin(), x.end(), loud) - x.begin());
    std::size_t end = n;
    if (first == n) {
      end = n;
    } else {
      while (end > first + 1 && !loud(x[end - 1])) --end;
    }
    // The comparison keeps the unsigned subtraction from wrapping near the start. Sound from 5000
    // up to 6000 gives 4840 to 6160, which is 1320 samples and too short for a fingerprint.
    const std::size_t start = first > kMargin ? first - kMargin : 0;
    const std::size_t stop = std::min(end + kMargin, n);
    if (stop < start + kMinSpan) continue;
    if (compute(x.data() + start, static_cast<std::int32_t>(stop - start), slots[j].values.data()) !=
        static_cast<std::int32_t>(kFingerprintSize)) {
      uncertain();
    }
    check_cancel(cancelled);
    slots[j].present = true;
  }
  return slots;
}

void IdentityTracker::add_reference(int voice, const VoiceFingerprint& fingerprint) {
  // The first four fingerprints of a voice stay for good; later ones are dropped.
  if (fingerprint.present && references_[voice].size() < kMaxReferences) {
    references_[voice].push_back(fingerprint.values);
  }
}

bool IdentityTracker::decide(const std::array<VoiceFingerprint, 2>& slots, const OverlapVerdict& verdict,
                             bool active) {
  if (!slots[0].present && !slots[1].present) {
    // Without fingerprints the overlap is the only evidence. Lacking that too, an inactive window
    // keeps its order and an active one stops the run.
    if (verdict.confident) return verdict.swap;
    if (active) uncertain();
    return false;
  }
  if (references_[0].empty() && references_[1].empty()) {
    if (slots[0].present && slots[1].present &&
        fingerprint_similarity(slots[0].values, slots[1].values) >= kAlikeFirst) {
      uncertain();
    }
    add_reference(0, slots[0]);
    add_reference(1, slots[1]);
    return false;
  }
  // score[s][k]: slot s's best similarity with voice k's references.
  double score[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
  for (int s = 0; s < 2; ++s) {
    if (!slots[s].present) continue;
    for (int k = 0; k < 2; ++k) {
      double best = -std::numeric_limits<double>::infinity();
      for (const auto& reference : references_[k]) best = std::max(best, fingerprint_similarity(slots[s].values, reference));
      score[s][k] = best;
    }
  }
  // Tests order h, in which slot s belongs to voice s ^ h. A voice without references accepts a
  // slot only if the slot does not resemble the other voice. If only voice 0 has references and
  // slot 1 alone is present, scoring 0.8 with it, keeping fails and swapping passes; at 0.3 it is
  // the reverse.
  const auto passes = [&](int h) {
    for (int s = 0; s < 2; ++s) {
      if (!slots[s].present) continue;
      const int k = s ^ h, o = 1 - k;
      const bool own = !references_[k].empty(), other = !references_[o].empty();
      if (own) {
        if (score[s][k] < kMinScore || (other && score[s][k] - score[s][o] < kMinMargin)) return false;
      } else if (other && score[s][o] >= kMinScore) {
        return false;
      }
    }
    return true;
  };
  const bool keep = passes(0), swap = passes(1);
  // With finite scores the two orders cannot both pass, so equality means that neither fits.
  if (keep == swap) uncertain();
  const int chosen = swap ? 1 : 0;
  if (verdict.confident && verdict.swap != swap) uncertain();
  // Counts windows that had a previous one but no confident overlap, where the fingerprints alone
  // settled the order.
  if (verdict.has_previous && !verdict.confident) ++identity_recoveries_;
  // After a swap slot 0 feeds voice 1 and slot 1 feeds voice 0.
  add_reference(0 ^ chosen, slots[0]);
  add_reference(1 ^ chosen, slots[1]);
  return swap;
}

}  // namespace rudozazirer::separation
