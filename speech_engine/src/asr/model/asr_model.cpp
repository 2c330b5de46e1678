/*
 * Turns a model file into a running recognizer: load() reads the metadata, takes the kind of
 * output head from it and builds the matching subclass from the same configuration object. That
 * object carries the open loader, which the base constructor takes over before it builds the
 * streaming front end and the tokenizer, as both read from the file. make_frontend() can be called
 * again for a further front end with the same settings and bank.
 */
#include "asr/model/asr_model.h"

#include <sentencepiece_processor.h>

#include <stdexcept>

#include "asr/model/ctc_model.h"
#include "asr/model/embedded_tokenizer.h"
#include "asr/model/rnnt_model.h"

namespace vocet_speech::asr {
namespace {

// The filter bank stored in the file, checked against the front end's
// geometry so that a bank of another size or type never reads as weights.
void install_mel_basis(ggml_runtime::GGUFLoader& loader, const std::string& prefix, const PreprocessorConfig& config,
                       MelSpectrogramExtractor& frontend) {
  // The unprefixed name wins when both are stored; with neither, the front end keeps the bank it
  // has.
  std::string name = "preprocessor.fb";
  if (!loader.has_tensor(name)) {
    name = prefix + ".preprocessor.fb";
    if (!loader.has_tensor(name)) return;
  }
  const int32_t rows = config.features;
  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins: 512 points give 257 columns.
  const int32_t cols = config.n_fft / 2 + 1;
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (loader.tensor_type(name) != GGML_TYPE_F32 || loader.tensor_nbytes(name) != count * sizeof(float)) {
    throw std::runtime_error("Mel filter bank " + name + " must hold " + std::to_string(rows) + " x " +
                             std::to_string(cols) + " float32 values");
  }
  const auto* data = reinterpret_cast<const float*>(loader.read_tensor_data(name, count * sizeof(float)));
  frontend.set_mel_basis(data, rows, cols);
}

}  // namespace

// Config is moved from: afterwards a subclass must use loader_ and key_prefix_, not the fields of
// config, though the encoder and preprocessor settings are copied and stay readable.
AsrModel::AsrModel(ggml_runtime::BackendSet* backends, AsrModelConfig& config, const BatchingOptions& batching)
    : backends_(backends),
      loader_(std::move(config.loader)),
      key_prefix_(std::move(config.prefix)),
      model_name_(std::move(config.name)),
      encoder_config_(config.encoder),
      frontend_config_(config.preprocessor),
      vocabulary_(std::move(config.vocabulary)),
      batching_(batching) {
  streaming_frontend_ = make_frontend();
  tokenizer_ = load_embedded_tokenizer(*loader_);
}

// Defined here because the header only forward-declares SentencePieceProcessor, and unique_ptr
// needs the complete type to delete it.
AsrModel::~AsrModel() = default;

std::unique_ptr<MelSpectrogramExtractor> AsrModel::make_frontend() const {
  auto frontend = std::make_unique<MelSpectrogramExtractor>(frontend_config_, backends_, batching_);
  install_mel_basis(*loader_, key_prefix_, frontend_config_, *frontend);
  return frontend;
}

std::vector<int32_t> AsrModel::tokenize(const std::string& phrase) const {
  return tokenize_phrase(tokenizer_.get(), phrase);
}

std::unique_ptr<AsrModel> AsrModel::load(ggml_runtime::BackendSet* backends, const std::string& path,
                                         const BatchingOptions& options) {
  int32_t head = 0;
  AsrModelConfig config = read_model_config(path, head);
  // RNNT (1) and TDT (2) share one class.
  if (head != 0) return std::make_unique<RnntModel>(backends, config, options);
  return std::make_unique<CtcModel>(backends, config, options);
}

}  // namespace vocet_speech::asr
