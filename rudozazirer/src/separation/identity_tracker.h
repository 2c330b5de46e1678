// Keeps each voice on its own output: the model answers its two sources in
// any order, so every window's order is settled from the stitcher's overlap
// verdict and from voice fingerprints of the sources compared with the
// fingerprints collected for each output voice. When the signals are missing
// or disagree the run stops with Failure("identity_uncertain") rather than
// guess.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "separation/stitcher.h"

namespace rudozazirer::separation {

constexpr std::size_t kFingerprintSize = 192;

struct VoiceFingerprint {
  std::array<float, kFingerprintSize> values{};
  bool present = false;
};

// The cosine similarity of two L2-normalised fingerprints, in double.
double fingerprint_similarity(const std::array<float, kFingerprintSize>& a,
                              const std::array<float, kFingerprintSize>& b);

// Computes a fingerprint of `count` samples into `out`; answers 192 on
// success (the voice-embedding compute).
using FingerprintCompute = std::function<std::int32_t(const float* samples, std::int32_t count, float* out)>;

// The fingerprints of a window's two sources: a source too quiet, beside a
// much louder one, or whose sound spans less than a tenth of a second gets
// none. A compute that fails is Failure("identity_uncertain").
std::array<VoiceFingerprint, 2> extract_fingerprints(const std::vector<float>& source0,
                                                     const std::vector<float>& source1,
                                                     const FingerprintCompute& compute,
                                                     const std::atomic<bool>& cancelled);

class IdentityTracker {
 public:
  static constexpr std::size_t kMaxReferences = 4;

  // True when this window's sources are to be exchanged before stitching.
  // `active`: some sample of either source reaches 2^-16.
  bool decide(const std::array<VoiceFingerprint, 2>& slots, const OverlapVerdict& verdict, bool active);

  std::uint64_t identity_recoveries() const { return identity_recoveries_; }
  const std::array<std::vector<std::array<float, kFingerprintSize>>, 2>& references() const { return references_; }

 private:
  void add_reference(int voice, const VoiceFingerprint& fingerprint);

  std::array<std::vector<std::array<float, kFingerprintSize>>, 2> references_;
  std::uint64_t identity_recoveries_ = 0;
};

}  // namespace rudozazirer::separation
