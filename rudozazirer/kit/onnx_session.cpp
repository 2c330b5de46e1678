/*
 * Builds the ONNX Runtime environment and session options, and copies names and tensor values out
 * of the runtime's own memory. An environment has to come from runtime_environment, because the
 * telemetry variable must be set before the runtime first looks at it.
 */
#include "kit/onnx_session.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace rudozazirer::kit {

Ort::Env runtime_environment(OrtLoggingLevel level, const char* log_id) {
  static std::once_flag telemetry_off;
  // Threads that arrive during the first call wait here, so none of them creates an environment
  // before the variable is set.
  std::call_once(telemetry_off, [] {
    const char* value = std::getenv("ORT_DISABLE_TELEMETRY");
    if (value == nullptr || std::strcmp(value, "1") != 0) setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  });
  return Ort::Env(level, log_id);
}

Ort::SessionOptions quiet_session_options(int intra_threads) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(intra_threads);
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ORT_SEQUENTIAL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
  return options;
}

std::vector<std::string> input_names(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    // The allocated name is freed at the end of this statement, after the string has copied it.
    names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  }
  return names;
}

std::vector<std::string> output_names(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  return names;
}

void terminate_runs(Ort::RunOptions& options) noexcept {
  // SetTerminate can throw, and an exception leaving a noexcept function would end the process.
  try {
    options.SetTerminate();
  } catch (...) {  // the caller's cancel flag still stops the run at its next check
  }
}

std::vector<float> float_values(const Ort::Value& tensor) {
  const Ort::TensorTypeAndShapeInfo info = tensor.GetTensorTypeAndShapeInfo();
  // This check must precede GetTensorData, which does not convert elements of another type.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::invalid_argument("the model answers no float tensor");
  }
  const float* data = tensor.GetTensorData<float>();
  return std::vector<float>(data, data + info.GetElementCount());
}

}  // namespace rudozazirer::kit
