// The punctuation and capitalisation model: a BERT-style token classifier
// loaded from a GGUF file, served through a request batcher, and the
// punctuator that turns a plain transcript into punctuated, capitalised text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asr/batching.h"
#include "asr/pnc/wordpiece_tokenizer.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/module.h"
#include "runtime/ggml/session.h"

namespace vocet_speech::asr::pnc {

struct PncConfig {
  int32_t hidden_size = 768;
  int32_t n_layers = 12;
  int32_t n_heads = 12;
  int32_t intermediate_size = 3072;
  int32_t max_position_embeddings = 512;
  int32_t max_seq_length = 128;
  int32_t type_vocab_size = 2;
  int32_t cls_id = 101;
  int32_t sep_id = 102;
  int32_t pad_id = 0;
  int32_t unk_id = 100;
  std::vector<std::string> punct_labels;
  std::vector<std::string> capit_labels;
  std::vector<std::string> vocab;
};

// The configuration of the file; throws std::runtime_error naming the key
// for a file the network cannot run (ids outside the vocabulary, a width the
// head count does not divide, sequences beyond the position table, empty
// label lists or vocabulary).
PncConfig read_pnc_config(const ggml_runtime::GGUFLoader& loader);

struct PncBertBlock {
  PncBertBlock(const std::string& prefix, const PncConfig& config);
  ggml_runtime::Linear attn_q, attn_k, attn_v, attn_out;
  ggml_runtime::Linear ffn_up, ffn_down;
  ggml_runtime::LayerNorm attn_norm, ffn_norm;
};

// Inputs "pnc.in.ids", "pnc.in.pos", "pnc.in.typ" (int32, (T, B)) and
// optionally "pnc.in.mask" (float, (T, 1, 1, B)); outputs 2·B int32 label
// rows of (T, 1): the punctuation rows, then the capitalisation rows.
class PncBertModule : public ggml_runtime::Module {
 public:
  explicit PncBertModule(const PncConfig& config);
  void create_tensors(ggml_runtime::Session& session) override;
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  void load_weights(ggml_runtime::Session& session) override;
  // The punctuation and capitalisation logits, (labels, T, B) each.
  ggml_runtime::TensorBag forward_logits(ggml_runtime::Session& session, ggml_runtime::TensorContainer& graph);

 private:
  PncConfig config_;
  ggml_runtime::LayerNorm embd_norm_;
  std::vector<std::unique_ptr<PncBertBlock>> blocks_;
  ggml_runtime::Linear punct_head_;
  ggml_runtime::Linear capit_head_;
};

class PncModel {
 public:
  struct Labels {
    std::vector<int32_t> punct;
    std::vector<int32_t> capit;
  };

  // The backends must outlive the model. Throws the loader's and the
  // configuration's errors.
  PncModel(ggml_runtime::BackendSet* backends, const std::string& path, const BatchingOptions& batching);
  ~PncModel();
  PncModel(const PncModel&) = delete;
  PncModel& operator=(const PncModel&) = delete;

  // One label of each kind per id (the special tokens included).
  void predict(const int32_t* ids, std::size_t n, std::vector<int32_t>& punct, std::vector<int32_t>& capit);
  // Rows padded to the longest; the key is not read.
  std::vector<Labels> run_batch(const int& key, std::vector<std::vector<int32_t>>&& requests);

  const PncConfig& config() const { return config_; }
  ggml_runtime::Session& session() { return *session_; }

 private:
  ggml_runtime::BackendSet* backends_;
  std::unique_ptr<ggml_runtime::GGUFLoader> loader_;
  PncConfig config_;
  std::unique_ptr<PncBertModule> network_;
  std::unique_ptr<ggml_runtime::Session> session_;
  std::unique_ptr<MicroBatcher<int, std::vector<int32_t>, Labels>> batcher_;
};

class PncPunctuator {
 public:
  // The model must outlive the punctuator.
  explicit PncPunctuator(PncModel& model);

  // Words re-joined by single spaces, each with its labels applied; a text
  // without words comes back unchanged.
  std::string apply(std::string_view text) const;

  int32_t upper_label() const { return upper_label_; }

 private:
  PncModel& model_;
  WordPieceTokenizer tokenizer_;
  int32_t upper_label_ = -1;
};

}  // namespace vocet_speech::asr::pnc
