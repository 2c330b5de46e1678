// The seven diarization functions of the speech engine that the
// speech-engine path calls, as a table of function pointers over the
// engine's C records, so that the path runs against the engine this
// library is linked with or, in tests, a scripted one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vocet_speech.h"

namespace rudozazirer::diarization::engine {

// The engine's statuses; 4 is the path's own reading of a cancelled engine.
enum Status : std::int32_t { kOk = 0, kInvalidArgument = 1, kOutOfMemory = 2, kFailed = 3, kCancelled = 4 };

// The engine's handles and records.
using Model = vocet_speech_diar_model;
using Stream = vocet_speech_diar_stream;
using CancelCallback = vocet_speech_diar_cancel_callback;
using ModelConfig = vocet_speech_diar_model_config;
using SegmentOptions = vocet_speech_diar_segment_options;
using Segment = vocet_speech_diar_segment;

// The layouts the path writes and reads (size-versioned records).
static_assert(sizeof(ModelConfig) == 80 && offsetof(ModelConfig, gpu_device) == 16 &&
              offsetof(ModelConfig, preset) == 24 && offsetof(ModelConfig, chunk_len) == 32 &&
              offsetof(ModelConfig, spkcache_update_period) == 52 && offsetof(ModelConfig, cancel_callback) == 56 &&
              offsetof(ModelConfig, cancel_user) == 64 && offsetof(ModelConfig, threads) == 72);
static_assert(sizeof(SegmentOptions) == 48 && offsetof(SegmentOptions, pad_onset) == 16);
static_assert(sizeof(Segment) == 24 && offsetof(Segment, speaker) == 16);

struct Functions {
  std::int32_t (*create)(const ModelConfig* config, Model** out);
  void (*destroy)(Model* model);
  std::int32_t (*stream_open)(Model* model, Stream** out);
  std::int32_t (*stream_push_f32)(Stream* stream, const float* samples, std::size_t n_samples,
                                  std::int32_t sample_rate);
  std::int32_t (*stream_finish)(Stream* stream);
  std::int32_t (*segments)(Stream* stream, const SegmentOptions* options, Segment* out, std::size_t capacity,
                           std::size_t* count);
  void (*stream_close)(Stream* stream);
};

// The functions the path calls: the engine's own, or the table set for a
// test.
const Functions& functions();

namespace testing {
// Replaces the engine's functions until called again with null.
void set_functions(const Functions* replacement);
}  // namespace testing

}  // namespace rudozazirer::diarization::engine
