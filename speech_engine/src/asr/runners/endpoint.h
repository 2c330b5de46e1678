// Per-stream helpers of the streaming runners: the voice-activity detector
// as they use it, the end-of-utterance decision on a silence clock, and the
// feature mask that fills log-mel frames deep inside silence with a fixed
// value before they are normalised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asr/recognizer_config.h"

namespace vocet_speech::asr {

// A stream's voice-activity detector: one speech decision per frame of
// frame_samples samples.
class VoiceActivity {
 public:
  virtual ~VoiceActivity() = default;
  virtual void set_thresholds(float threshold, float neg_threshold, int32_t frame_samples) = 0;
  virtual void accept_waveform(const float* samples, std::size_t count) = 0;
  // Decides the incomplete last window, padded with zeros.
  virtual void flush() = 0;
  // False before the first kept frame; the current state beyond the last decided one.
  virtual bool is_speech(int64_t frame) const = 0;
  // Scans the frames from cursor up to min(limit, the frame after the last
  // decided one), setting last to each speech frame; cursor moves to that end.
  virtual void last_speech_before(int64_t limit, int64_t& cursor, int64_t& last) const = 0;
  virtual void discard_before(int64_t frame) = 0;
  virtual void reset() = 0;
  virtual int32_t sample_rate() const = 0;
  virtual int32_t frame_samples() const = 0;
};

// Ends an utterance once a configured silence has passed since the last
// activity (a token's or a speech frame's end), or at once when forced.
class EndpointDetector {
 public:
  EndpointDetector(bool enabled, bool vad_based, float silence_ms)
      : enabled_(enabled), vad_based_(vad_based), silence_ms_(silence_ms) {}

  // True when the utterance has ended. A later last activity arms the
  // detector; an end disarms it until newer activity or a forced end.
  bool update(double now_ms, double last_activity_ms);
  void reset();
  void force() { forced_ = true; }
  // A positive value replaces the configured silence.
  void set_override_ms(float ms) { override_ms_ = ms; }
  bool vad_based() const { return vad_based_; }

 private:
  bool enabled_;
  bool vad_based_;
  float silence_ms_;
  float override_ms_ = -1.0f;
  double last_activity_ms_ = 0.0;
  bool armed_ = false;
  bool forced_ = false;
};

// Overwrites the features of frames that lie well inside silence.
class VadFeatureMask {
 public:
  // The detector must have its thresholds and frame length set and outlive the mask.
  VadFeatureMask(const VoiceActivity& detector, int32_t bins, const RecognizerConfig& settings);

  // frames x bins floats, frame-major; first is the absolute index of the first frame.
  void update(float* features, int64_t frames, int64_t first) const;

  int32_t pad_before() const { return pad_before_; }
  int32_t pad_after() const { return pad_after_; }
  int32_t gap() const { return gap_; }
  int32_t search() const { return search_; }
  float norm_epsilon() const { return norm_epsilon_; }

 private:
  const VoiceActivity& detector_;
  int32_t bins_;
  float fill_value_;
  float norm_epsilon_;
  int32_t pad_before_;
  int32_t pad_after_;
  int32_t gap_;
  int32_t search_;
};

}  // namespace vocet_speech::asr
