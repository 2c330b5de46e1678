/*
 * Decides when an utterance ends and which feature frames count as silence. The detector is a
 * small state machine: later activity arms it, and an end, by silence or by force, disarms it, so
 * one pause gives one end. The mask keeps no state between calls; it asks the voice-activity
 * detector about each frame and its neighbours.
 */
#include "asr/runners/endpoint.h"

#include <algorithm>

namespace vocet_speech::asr {

bool EndpointDetector::update(double now_ms, double last_activity_ms) {
  if (last_activity_ms > last_activity_ms_) {
    last_activity_ms_ = last_activity_ms;
    armed_ = true;
  }
  // Tested before the enabled flag, so a forced end also works on a disabled detector. It is used
  // up at once and disarms, so the same silence cannot end the utterance again.
  if (forced_) {
    forced_ = false;
    armed_ = false;
    return true;
  }
  if (!enabled_ || !armed_) return false;
  const double silence = override_ms_ > 0.0f ? override_ms_ : silence_ms_;
  if (now_ms - last_activity_ms_ >= silence) {
    armed_ = false;
    return true;
  }
  return false;
}

void EndpointDetector::reset() {
  last_activity_ms_ = 0.0;
  armed_ = false;
  forced_ = false;
}

namespace {

// Rounds to the nearest frame: 200 ms at 16 kHz with 160-sample frames gives 20. The lower bound
// of 1 avoids a division by zero when no frame length is set.
int32_t to_frames(float ms, const VoiceActivity& detector) {
  const double step = std::max(detector.frame_samples(), 1);
  return static_cast<int32_t>(static_cast<double>(ms) / 1000.0 * detector.sample_rate() / step + 0.5);
}

}  // namespace

VadFeatureMask::VadFeatureMask(const VoiceActivity& detector, int32_t bins, const RecognizerConfig& settings)
    : detector_(detector),
      bins_(bins),
      fill_value_(settings.vad_fill_value),
      norm_epsilon_(settings.vad_norm_epsilon),
      pad_before_(to_frames(settings.vad_pad_before_ms, detector)),
      pad_after_(to_frames(settings.vad_pad_after_ms, detector)),
      gap_(to_frames(settings.vad_min_silence_ms, detector)),
      search_(std::max({pad_before_, pad_after_, gap_}) + 1) {}

void VadFeatureMask::update(float* features, int64_t frames, int64_t first) const {
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t f = first + i;
    if (detector_.is_speech(f)) continue;
    int64_t before = -1;
    int64_t after = -1;
    for (int64_t k = 1; k <= search_; ++k) {
      if (detector_.is_speech(f - k)) {
        before = k;
        break;
      }
    }
    for (int64_t k = 1; k <= search_; ++k) {
      if (detector_.is_speech(f + k)) {
        after = k;
        break;
      }
    }
    // The pads apply crosswise: the distance back to speech is held against the pad after it, the
    // distance ahead against the pad before. before + after - 1 is the length of the silent run.
    // With pads of 20 and a gap of 50, the middle of a 45-frame pause has 23 on both sides and
    // stays, since 45 <= 50.
    const bool keep = (before > 0 && before <= pad_after_) || (after > 0 && after <= pad_before_) ||
                      (before > 0 && after > 0 && before + after - 1 <= gap_);
    if (!keep) std::fill_n(features + i * bins_, bins_, fill_value_);
  }
}

}  // namespace vocet_speech::asr
