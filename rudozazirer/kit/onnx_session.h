// Small helpers over ONNX Runtime shared by the library's model sessions.
#pragma once

#include <string>
#include <vector>

#include "onnxruntime_cxx_api.h"

namespace rudozazirer::kit {

// Session options for the processor: `intra_threads` intra-op threads, one
// inter-op thread, sequential execution, and no spinning, so that an idle
// session holds no busy thread.
Ort::SessionOptions quiet_session_options(int intra_threads);

std::vector<std::string> input_names(const Ort::Session& session);
std::vector<std::string> output_names(const Ort::Session& session);

// Asks ONNX Runtime to end every run that uses `options`; callers also set
// their own cancel flag, which the run checks between steps.
void terminate_runs(Ort::RunOptions& options) noexcept;

// Every value of a float tensor; throws std::invalid_argument for another
// element type.
std::vector<float> float_values(const Ort::Value& tensor);

}  // namespace rudozazirer::kit
