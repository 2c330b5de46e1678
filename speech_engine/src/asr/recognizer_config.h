// The recognizer settings as the runners read them: streaming geometry,
// decoder choice, voice activity, end of utterance and batching. The
// recognition functions fill it from their configuration record.
#pragma once

#include <cstdint>
#include <string>

#include "asr/batching.h"
#include "asr/decoding/transducer_decoder.h"

namespace vocet_speech::asr {

struct RecognizerConfig {
  std::string model_path;
  // Streaming geometry: seconds, and encoder frames of right context for
  // cache-aware streaming (negative: the model's own).
  float chunk_size = 0.16f;
  float left_padding = 1.92f;
  float right_padding = 1.92f;
  int32_t cache_right_context = 1;
  // Zeros appended to one-shot audio up to a multiple of this; 0 = off.
  int32_t offline_pad_ms = 0;
  // 1 asks for a language-model decoder, which this build does not contain.
  int32_t decoder_kind = 0;
  TransducerDecodingOptions transducer_decoding;
  // Voice activity.
  std::string vad_model_path;
  bool vad_mask = false;
  float vad_onset = 0.5f;
  float vad_offset = 0.3f;
  float vad_pad_before_ms = 200.0f;
  float vad_pad_after_ms = 200.0f;
  float vad_max_gap_ms = 500.0f;
  float vad_mask_value = -16.635f;
  float feature_norm_eps = 1e-5f;
  // End of utterance.
  bool endpointing = false;
  bool endpoint_vad_based = false;
  float endpoint_silence_ms = 800.0f;
  BatchingOptions batching;
};

}  // namespace vocet_speech::asr
