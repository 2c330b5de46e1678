// Small helpers over ONNX Runtime shared by the library's model sessions.
#pragma once

#include <string>
#include <vector>

#include "onnxruntime_cxx_api.h"

namespace rudozazirer::kit {

// An ONNX Runtime environment with the runtime's telemetry off. Every
// environment of the library and its benchmarks is made here. As pinned, the
// runtime starts a telemetry uploader at the first environment of a process
// unless ORT_DISABLE_TELEMETRY is "1" then (it reads the variable once): the
// uploader tries to reach its vendor's collector, and its worker thread
// outlives every environment, racing the runtime's own static destructors at
// the process's exit. So the first call sets the variable to "1" unless it
// already is; a host that starts threads before its first model should set it
// itself first, as changing the environment is only safe while no other
// thread reads it.
Ort::Env runtime_environment(OrtLoggingLevel level, const char* log_id);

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
