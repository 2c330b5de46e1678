// The separation model's ONNX Runtime session. The model is the caller's;
// only its contract is known: one float input [1, N] and one float output
// declared exactly [1, N, 2], N being 32000, 64000 or 128000 samples.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "onnxruntime_cxx_api.h"

namespace rudozazirer::separation {

class SeparationModel {
 public:
  // Loads the model and checks its contract: Failure("model_invalid"),
  // ("cancelled"), or Ort::Exception from the runtime.
  SeparationModel(const char* model_path, int threads, const std::atomic<bool>& cancelled);

  std::int64_t window_length() const { return n_; }

  // Separates one window of N samples (read in place, never copied) into the
  // two sources. Failure("output_invalid") when the run answers anything
  // but one float tensor [1, N, 2]; a run terminated through `run_options`
  // throws Ort::Exception.
  void infer(std::vector<float>& window, std::array<std::vector<float>, 2>& sources, const Ort::RunOptions& run_options,
             const std::atomic<bool>& cancelled);

 private:
  Ort::Env env_;
  Ort::SessionOptions options_;
  Ort::Session session_{nullptr};
  Ort::AllocatedStringPtr input_name_{nullptr, Ort::detail::AllocatedFree(nullptr)};
  Ort::AllocatedStringPtr output_name_{nullptr, Ort::detail::AllocatedFree(nullptr)};
  Ort::MemoryInfo memory_{nullptr};
  std::int64_t n_ = 0;
};

}  // namespace rudozazirer::separation
