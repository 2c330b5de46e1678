// Q8_0 encoder weights stored "planar" (every quantised value first, then
// every block scale), which only a CUDA backend can compute with.
#pragma once

#include <string>

#include "runtime/ggml/loader.h"
#include "runtime/ggml/tensor_container.h"

namespace vocet_speech::asr {

// The tensor flag that marks a planar Q8_0 tensor for the GPU backend.
inline constexpr int32_t kPlanarQ8Flag = 0x20;

// True when the file announces planar Q8_0 encoder weights.
bool planar_q8_file(const ggml_runtime::GGUFLoader& loader);
// True when the fused q/k/v weight of a planar file is planar too.
bool planar_q8_qkv(const ggml_runtime::GGUFLoader& loader);
// True when the buffer type belongs to a CUDA device.
bool cuda_buffer(ggml_backend_buffer_type_t buft);

// The session load hook of the speech models: marks a planar Q8_0 encoder
// weight, or refuses it with a runtime error when it is not on a CUDA buffer.
void planar_q8_load_hook(const std::string& name, ggml_runtime::ggml_bf_tensor& tensor,
                         ggml_runtime::GGUFLoader* loader);

}  // namespace vocet_speech::asr
