// The recognizer settings: devices, model, streaming geometry, decoder
// choice, voice activity, end of utterance, diarizer, post-processing and
// batching. The recognition functions fill it from their configuration
// record; the runners read their part of it.
#pragma once

#include <cstdint>
#include <string>

#include "asr/batching.h"
#include "asr/decoding/transducer_decoder.h"
#include "asr/diarization/geometry.h"

namespace vocet_speech::asr {

// The post-processing settings: the three paths, the worker pool's size.
struct PostprocConfig {
  std::string profanity_words_path;
  std::string itn_model_dir;
  std::string pnc_model;
  int32_t postproc_threads = 2;
  int32_t postproc_queue = 64;
};

// Settings of a language-model decoder, which this build does not contain;
// kept as given.
struct LexiconDecoderSettings {
  std::string lm_extra_path;
  int32_t lm_count_a = 32;
  int32_t lm_count_b = 16;
  double lm_value_a = 20.0;
  double lm_value_b = 0.8;
  double lm_value_c = 1.0;
  double lm_value_d = 10.0;
};

struct RecognizerConfig {
  // GPU device index; negative: the processor only.
  int32_t gpu_device = 0;
  // 0 or less: the hardware threads when 1 to 7, else 8.
  int32_t n_threads = 0;
  std::string model_path;
  // Empty: the model's own name.
  std::string model_name;
  // Streaming geometry: seconds, and encoder frames of right context for
  // cache-aware streaming (negative: the model's own).
  float chunk_size = 0.16f;
  float left_padding = 1.92f;
  float right_padding = 1.92f;
  int32_t right_context = 1;
  // Zeros appended to one-shot audio up to a multiple of this; 0 = off.
  int32_t offline_pad_ms = 0;
  // 1 asks for a language-model decoder, which this build does not contain.
  int32_t decoder_kind = 0;
  std::string lm_path;
  std::string lexicon_path;
  LexiconDecoderSettings lexicon_decoder_settings;
  // Word boosting of transducer models.
  TransducerDecodingOptions transducer_decoding;
  // Voice activity.
  std::string vad_model_path;
  bool vad_gate_features = false;
  float vad_threshold = 0.5f;
  float vad_neg_threshold = 0.3f;
  float vad_pad_before_ms = 200.0f;
  float vad_pad_after_ms = 200.0f;
  float vad_min_silence_ms = 500.0f;
  float vad_fill_value = -16.635f;
  float vad_norm_epsilon = 1e-5f;
  // End of utterance.
  bool eou_enabled = false;
  bool eou_vad_based = false;
  float eou_silence_ms = 800.0f;
  // Speaker diarization; the preset, when not empty, replaces the geometry.
  std::string diarizer_model_path;
  std::string diarizer_preset;
  DiarGeometry diarizer_geometry;
  PostprocConfig postproc;
  BatchingOptions batching;
  // Summary and mode lines on the standard error stream.
  bool verbose = true;
};

}  // namespace vocet_speech::asr
