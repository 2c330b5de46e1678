// The seven diarization functions of the speech engine that the
// speech-engine path calls, as a table of function pointers with the
// engine's C signatures and record layouts, so that the path can run
// against the engine linked into the library or, in tests, a scripted one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rudozazirer::diarization::engine {

// The engine's statuses; 4 is the path's own reading of a cancelled engine.
enum Status : std::int32_t { kOk = 0, kInvalidArgument = 1, kOutOfMemory = 2, kFailed = 3, kCancelled = 4 };

// Opaque handles of the engine.
struct Model;
struct Stream;

using CancelCallback = bool (*)(void* user);

// The model configuration record (size-versioned, 80 bytes).
struct ModelConfig {
  std::uint64_t size;
  const char* model_path;
  std::int32_t gpu_device;
  std::int32_t reserved0;
  const char* preset;
  std::int32_t chunk_len;
  std::int32_t chunk_right_context;
  std::int32_t chunk_left_context;
  std::int32_t fifo_len;
  std::int32_t spkcache_len;
  std::int32_t spkcache_update_period;
  CancelCallback cancel_callback;
  void* cancel_user;
  std::int32_t threads;
  std::int32_t reserved1;
};
static_assert(sizeof(ModelConfig) == 80 && offsetof(ModelConfig, gpu_device) == 16 &&
              offsetof(ModelConfig, preset) == 24 && offsetof(ModelConfig, chunk_len) == 32 &&
              offsetof(ModelConfig, spkcache_update_period) == 52 && offsetof(ModelConfig, cancel_callback) == 56 &&
              offsetof(ModelConfig, cancel_user) == 64 && offsetof(ModelConfig, threads) == 72);

// The segment options record (size-versioned, 48 bytes; null: defaults).
struct SegmentOptions {
  std::uint64_t size;
  float onset;
  float offset;
  double pad_onset;
  double pad_offset;
  double min_duration_off;
  double min_duration_on;
};
static_assert(sizeof(SegmentOptions) == 48 && offsetof(SegmentOptions, pad_onset) == 16);

// One segment as the engine writes it (24 bytes; speakers from 1).
struct Segment {
  double start_s;
  double end_s;
  std::int32_t speaker;
  std::int32_t reserved;
};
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
