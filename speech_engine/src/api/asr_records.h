// The recognition records read into the recognizer's settings and the
// per-request options: a field counts only when its record's size covers it
// and its value is in range.
#pragma once

#include <string>

#include "asr/recognition_options.h"
#include "asr/recognizer_config.h"
#include "vocet_speech.h"

namespace vocet_speech::asr {

struct RecognitionRequest {
  RecognitionOptions options;
  std::string language;
};

// The defaults, then each covered sub-record field in range; a non-empty
// lm_path asks for decoder kind 1. The model path is not checked here.
RecognizerConfig read_recognizer_config(const vocet_speech_asr_config* record);
RecognitionRequest read_recognition_options(const vocet_speech_asr_recognition_options* record);

}  // namespace vocet_speech::asr
