// A loaded diarization model shared by its handle and its streams, the live
// streams that take audio at any supported rate, and whole-buffer runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "asr/diarization/diar_stream.h"
#include "asr/resampler.h"
#include "runtime/ggml/backend.h"

namespace vocet_speech::asr {

// The backend set and the model on it, freed with the last reference.
struct DiarizerResources {
  explicit DiarizerResources(const ggml_runtime::BackendOptions& options, const std::string& path,
                             const BatchingOptions& batching)
      : backends(options), model(&backends, path, batching) {}
  // Declared first, freed last.
  ggml_runtime::BackendSet backends;
  SortformerModel model;
};

struct DiarResult {
  std::vector<DiarSegment> segments;
  // n_spk values per frame.
  std::vector<float> probs;
  int64_t first_frame = 0;
  int64_t frame_count = 0;
  int32_t n_spk = 0;
  double seconds_per_frame = 0.0;
  // Seconds of input audio.
  double duration = 0.0;
};

class LiveDiarStream {
 public:
  // Samples at `rate` (0: the model's rate); the first push fixes the rate.
  void push(const float* samples, std::size_t count, int32_t rate);
  void finish();

  int64_t frame_count() const { return stream_->frame_count(); }
  int64_t first_frame() const { return stream_->first_frame(); }
  const std::vector<float>& probs() const { return stream_->probs(); }
  int32_t num_speakers() const { return model_->config().num_speakers; }
  double seconds_per_frame() const { return stream_->seconds_per_frame(); }
  std::vector<DiarSegment> segments(const SegmentOptions& options = {}) const { return stream_->segments(options); }

 private:
  friend class Diarizer;
  LiveDiarStream(std::shared_ptr<SortformerModel> model, const DiarGeometry& geometry);

  // Destroyed backwards: scratch, resampler, stream, then the model reference.
  std::shared_ptr<SortformerModel> model_;
  std::unique_ptr<DiarStream> stream_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> scratch_;
  int32_t input_rate_ = 0;
};

class Diarizer {
 public:
  Diarizer(std::shared_ptr<SortformerModel> model, const DiarGeometry& geometry);

  int32_t num_speakers() const { return model_->config().num_speakers; }
  // One output frame: the output subsampling factor times the frame shift, in single precision.
  double seconds_per_frame() const;
  const DiarGeometry& geometry() const { return geometry_; }
  std::unique_ptr<LiveDiarStream> open_stream() const;
  // Mode 1 diarizes in one pass (bounded by the model's position limit);
  // any other mode streams.
  DiarResult run_offline(const float* samples, std::size_t count, int32_t rate, int32_t mode,
                         const SegmentOptions& options = {}) const;

 private:
  std::shared_ptr<SortformerModel> model_;
  DiarGeometry geometry_;
};

// Loads the model on its own backend set (the GPU device when 0 or above,
// else the CPU) and resolves and checks the geometry against it.
std::shared_ptr<Diarizer> load_diarizer(int32_t gpu_device, const std::string& path, const DiarGeometry& geometry,
                                        const BatchingOptions& batching, ggml_abort_callback abort_callback,
                                        void* abort_data, int32_t threads);

}  // namespace vocet_speech::asr
