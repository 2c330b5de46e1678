/*
 * Loads an ONNX model, accepts it only when its declared input and output fit, and then runs
 * windows through it. The constructor fixes the window length and tensor names that infer relies
 * on. infer checks the output again, because a model can produce another shape than it declares.
 */
#include "separation/separation_model.h"

#include "jobs/result_text.h"
#include "kit/onnx_session.h"

namespace rudozazirer::separation {

namespace {

Ort::SessionOptions session_options(int threads) {
  // One inter-op thread, sequential execution, no spinning.
  Ort::SessionOptions options = kit::quiet_session_options(threads);
  // Without the arena, ONNX Runtime does not hold freed CPU memory in a pool of its own between
  // windows.
  options.DisableCpuMemArena();
  options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  return options;
}

// 2, 4 or 8 seconds at 16000 samples a second; all are even, so half a window is a whole number of
// samples.
bool supported_window(std::int64_t n) { return n == 32000 || n == 64000 || n == 128000; }

}  // namespace

SeparationModel::SeparationModel(const char* model_path, int threads, const std::atomic<bool>& cancelled)
    : env_(kit::runtime_environment(ORT_LOGGING_LEVEL_FATAL, "quadrel-separation")), options_(session_options(threads)) {
  // Loading takes no run options, so a cancel cannot break it off; the flag is read just before
  // and just after instead.
  check_cancel(cancelled);
  session_ = Ort::Session(env_, model_path, options_);
  check_cancel(cancelled);
  if (session_.GetInputCount() != 1 || session_.GetOutputCount() != 1) throw Failure("model_invalid");
  const Ort::TypeInfo input_type = session_.GetInputTypeInfo(0);
  const Ort::TypeInfo output_type = session_.GetOutputTypeInfo(0);
  if (input_type.GetONNXType() != ONNX_TYPE_TENSOR || output_type.GetONNXType() != ONNX_TYPE_TENSOR) {
    throw Failure("model_invalid");
  }
  const auto input = input_type.GetTensorTypeAndShapeInfo();
  const auto output = output_type.GetTensorTypeAndShapeInfo();
  const std::vector<std::int64_t> input_shape = input.GetShape();
  // A symbolic or free dimension reads as -1 and fails here.
  if (input.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      output.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || input_shape.size() != 2 ||
      input_shape[0] != 1 || !supported_window(input_shape[1]) ||
      output.GetShape() != std::vector<std::int64_t>{1, input_shape[1], 2}) {
    throw Failure("model_invalid");
  }
  n_ = input_shape[1];
  Ort::AllocatorWithDefaultOptions allocator;
  input_name_ = session_.GetInputNameAllocated(0, allocator);
  output_name_ = session_.GetOutputNameAllocated(0, allocator);
  memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

void SeparationModel::infer(std::vector<float>& window, std::array<std::vector<float>, 2>& sources,
                            const Ort::RunOptions& run_options, const std::atomic<bool>& cancelled) {
  const std::int64_t shape[] = {1, n_};
  const auto n = static_cast<std::size_t>(n_);
  // The tensor borrows the vector's storage, so `window` must hold at least n samples and stay
  // unresized until Run returns.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory_, window.data(), n, shape, 2);
  const char* input_names[] = {input_name_.get()};
  const char* output_names[] = {output_name_.get()};
  std::vector<Ort::Value> outputs = session_.Run(run_options, input_names, &input, 1, output_names, 1);
  check_cancel(cancelled);
  if (outputs.size() != 1 || !outputs[0].IsTensor()) throw Failure("output_invalid");
  const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      info.GetShape() != std::vector<std::int64_t>{1, n_, 2}) {
    throw Failure("output_invalid");
  }
  const float* data = outputs[0].GetTensorData<float>();
  sources[0].resize(n);
  sources[1].resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // In [1, N, 2] the source index runs fastest, so the two sources are interleaved: sample 3 of
    // the first is data[6], of the second data[7].
    sources[0][i] = data[2 * i];
    sources[1][i] = data[2 * i + 1];
  }
}

}  // namespace rudozazirer::separation
