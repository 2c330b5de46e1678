// What a speech-model file tells about its network: the key tables of the
// encoder, the front end and the two output heads, read through the typed
// getters of the GGUF loader with their defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/conformer.h"
#include "asr/features/fe.h"
#include "runtime/ggml/loader.h"

namespace vocet_speech::asr {

// The CTC output layer: in_dim encoder channels to num_classes + 1 (the blank among them).
struct CtcHeadConfig {
  int32_t in_dim = 1024;
  int32_t num_classes = 1024;
  int32_t blank_id = 1024;
};

struct RnntConfig {
  int32_t encoder_dim = 1024;
  // Joint output classes, blank included.
  int32_t vocab_size = 1025;
  int32_t blank_id = 1024;
  int32_t pred_embed_dim = 640;
  int32_t pred_hidden = 640;
  int32_t pred_num_layers = 2;
  int32_t joint_dim = 640;
  int32_t max_symbols_per_step = 10;
  // Non-empty for a TDT model.
  std::vector<int32_t> durations;
};

struct AsrModelConfig {
  std::unique_ptr<ggml_runtime::GGUFLoader> loader;
  // "asr", or "parakeet-ctc" for the older CTC files.
  std::string prefix;
  std::string name;
  FastConformerConfig encoder;
  PreprocessorConfig preprocessor;
  // Token pieces, index = token id.
  std::vector<std::string> vocabulary;
};

FastConformerConfig load_encoder_config(const ggml_runtime::GGUFLoader& loader, const std::string& prefix);
PreprocessorConfig load_preprocessor_config(const ggml_runtime::GGUFLoader& loader, const std::string& prefix);
// Section "ctc" for prefix "asr", else "decoder".
CtcHeadConfig load_ctc_head_config(const ggml_runtime::GGUFLoader& loader, const std::string& prefix, int32_t in_dim);
// Transducer keys always live under "asr.".
RnntConfig load_rnnt_config(const ggml_runtime::GGUFLoader& loader, int32_t encoder_dim);

// Opens the file and reads what every model class needs, with the front
// end's streaming defaults for a cache-aware encoder; head_kind is 0 CTC,
// 1 RNNT, 2 TDT. Throws for an unknown architecture or head type and for
// what the loader refuses. Logs the model's one-line summary.
AsrModelConfig read_model_config(const std::string& path, int32_t& head_kind);

}  // namespace vocet_speech::asr
