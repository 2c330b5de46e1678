// The per-request recognition options as the runners and decoders read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocet_speech::asr {

// Phrases to favour, with their boost.
struct SpeechContext {
  std::vector<std::string> phrases;
  float boost = 0.0f;
};

struct RecognitionOptions {
  // Left empty: the recogniser takes the requested language as an argument
  // of its own and keeps it beside the options.
  std::string language;
  int32_t max_alternatives = 1;
  bool word_time_offsets = false;
  bool no_normalization = false;
  bool punctuation = false;
  bool profanity_filter = false;
  std::vector<SpeechContext> speech_contexts;
  // Milliseconds; -1 when not set.
  float eou_silence_override_ms = -1.0f;
  bool rudozazirer = false;
  int32_t limit_value = 8;
};

}  // namespace vocet_speech::asr
