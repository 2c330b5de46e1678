/*
 * Decides from two metadata strings of the model file whether encoder Q8_0 weights are planar and,
 * as weights load, either flags such a tensor or throws when its buffer is not CUDA.
 */
#include "asr/encoder/planar_q8.h"

#include <stdexcept>

#include "ggml-backend.h"

namespace vocet_speech::asr {

bool planar_q8_file(const ggml_runtime::GGUFLoader& loader) {
  return loader.get_string("asr.encoder.q8_layout", "") == "tensor_planar_v1";
}

bool planar_q8_qkv(const ggml_runtime::GGUFLoader& loader) {
  // A missing qkv key reads as an empty string, so in a planar file the fused weight is planar too
  // unless this key says block_q8_0.
  return planar_q8_file(loader) && loader.get_string("asr.encoder.qkv_q8_layout", "") != "block_q8_0";
}

bool cuda_buffer(ggml_backend_buffer_type_t buft) {
  const char* name = buft != nullptr ? ggml_backend_buft_name(buft) : nullptr;
  return name != nullptr && std::string(name).rfind("CUDA", 0) == 0;
}

void planar_q8_load_hook(const std::string& name, ggml_runtime::ggml_bf_tensor& tensor,
                         ggml_runtime::GGUFLoader* loader) {
  if (loader == nullptr || tensor.tensor->type != GGML_TYPE_Q8_0 || name.rfind("encoder.", 0) != 0 ||
      !planar_q8_file(*loader)) {
    return;
  }
  if (!cuda_buffer(tensor.buft)) {
    throw std::runtime_error("load_weight(" + name + "): tensor_planar_v1 Q8 weights require a CUDA buffer");
  }
  tensor.tensor->flags |= kPlanarQ8Flag;
}

}  // namespace vocet_speech::asr
