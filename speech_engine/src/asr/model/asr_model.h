// A loaded speech-recognition model: the open model file, its front ends,
// encoder and output head with the sessions that run them, and the batchers
// that group the requests of many streams. load() picks the class from the
// file's metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asr/batching.h"
#include "asr/encoder/conformer.h"
#include "asr/features/fe.h"
#include "asr/model/model_config.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/session.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace vocet_speech::asr {

class AsrModel {
 public:
  // The model of the file at path, on the backends (which must outlive it).
  // Throws std::runtime_error: the loader's open errors, an unknown
  // architecture or head type, and the model constructors' refusals.
  static std::unique_ptr<AsrModel> load(ggml_runtime::BackendSet* backends, const std::string& path,
                                        const BatchingOptions& options);

  virtual ~AsrModel();
  AsrModel(const AsrModel&) = delete;
  AsrModel& operator=(const AsrModel&) = delete;

  // 0 CTC, 1 RNNT, 2 TDT.
  virtual int32_t head_kind() const = 0;
  virtual const std::vector<std::string>& vocabulary() const { return vocabulary_; }
  // The sessions of the model, labelled for memory and timing reports.
  using SessionList = std::vector<std::pair<std::string, ggml_runtime::Session*>>;
  virtual SessionList sessions() const = 0;
  virtual bool supports_prompts() const { return false; }
  virtual int32_t prompt_id(const std::string& /*name*/) const { return -1; }
  virtual std::vector<std::string> prompt_names() const { return {}; }

  const std::string& key_prefix() const { return key_prefix_; }
  const std::string& model_name() const { return model_name_; }
  const FastConformerConfig& encoder_config() const { return encoder_config_; }
  const PreprocessorConfig& frontend_config() const { return frontend_config_; }
  MelSpectrogramExtractor& streaming_frontend() const { return *streaming_frontend_; }
  // The phrase as ids of the embedded tokenizer; empty without one.
  std::vector<int32_t> tokenize(const std::string& phrase) const;

 protected:
  // Takes over the loader, names, configurations and vocabulary.
  AsrModel(ggml_runtime::BackendSet* backends, AsrModelConfig& config, const BatchingOptions& batching);

  // A front end from the model's settings with the file's mel filter bank, if any.
  std::unique_ptr<MelSpectrogramExtractor> make_frontend() const;

  ggml_runtime::BackendSet* backends_;
  std::unique_ptr<ggml_runtime::GGUFLoader> loader_;
  std::string key_prefix_;
  std::string model_name_;
  FastConformerConfig encoder_config_;
  PreprocessorConfig frontend_config_;
  std::vector<std::string> vocabulary_;
  BatchingOptions batching_;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> tokenizer_;
  std::unique_ptr<MelSpectrogramExtractor> streaming_frontend_;
};

}  // namespace vocet_speech::asr
