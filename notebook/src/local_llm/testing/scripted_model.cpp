/*
 * Builds a one-layer llama model that works as a lookup table from one token to the next. The
 * constructor sizes the successor table, then() and answer() fill it, and write() turns it into
 * weights, so entries changed after write() do not reach that file. The vocabulary laid down by
 * set_llama_metadata has to number the tokens exactly as byte(), kSpace and word() do.
 */
#include "local_llm/testing/scripted_model.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "testing/gguf_writer.h"

namespace zelvan::local_llm::testing {
namespace {

// The 260 fixed tokens leave room for 60 words. It must also stay divisible by kHeads: 320 / 4
// gives 80 rope dimensions.
constexpr int kWidth = 320;  // at least the vocabulary, for one-hot embeddings
constexpr int kHeads = 4;
constexpr int kFeedForward = 32;

constexpr std::int32_t kUnknown = 2;
constexpr std::int32_t kControl = 3;
constexpr std::int32_t kByte = 6;

}  // namespace

ScriptedModel::ScriptedModel(std::vector<std::string> words) : words_(std::move(words)) {
  successor_.assign(260 + words_.size(), kEndOfText);
  // A token's id is also its column in its embedding row, so an id past the width would spill into
  // the next row: 60 words pass, 61 throw.
  if (successor_.size() > static_cast<std::size_t>(kWidth)) throw std::invalid_argument("too many words");
}

// A token outside the vocabulary throws from at(), a negative one included, since the cast makes
// it huge. `next` must be a vocabulary id too, because write() uses it as a row number.
ScriptedModel& ScriptedModel::then(Token token, Token next) {
  successor_.at(static_cast<std::size_t>(token)) = next;
  return *this;
}

// Chains the tokens from the line feed on. A token holds one successor, so the tokens must differ:
// for a, b, a, c the last entry for a wins and the model says a, c. An empty list leads straight
// to the end of text.
ScriptedModel& ScriptedModel::answer(const std::vector<Token>& tokens) {
  Token previous = byte('\n');
  for (Token token : tokens) {
    then(previous, token);
    previous = token;
  }
  return then(previous, kEndOfText);
}

void set_llama_metadata(ggml_runtime::testing::GgufWriter& writer, const LlamaShape& shape,
                        const std::vector<std::string>& words, std::int32_t word_type) {
  // Position is the token id: 0 to 2 here, bytes from 3 to 258, "▁" at 259, words from 260.
  std::vector<std::string> texts{"<unk>", "<s>", "</s>"};
  std::vector<std::int32_t> types{kUnknown, kControl, kControl};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    texts.emplace_back(name);
    types.push_back(kByte);
  }
  texts.emplace_back("\xe2\x96\x81");
  types.push_back(kNormalToken);
  texts.insert(texts.end(), words.begin(), words.end());
  types.resize(texts.size(), word_type);
  writer.set_string("general.architecture", "llama")
      .set_string("general.name", "scripted")
      .set_u32("llama.context_length", 4096)
      .set_u32("llama.embedding_length", shape.width)
      .set_u32("llama.block_count", shape.layers)
      .set_u32("llama.feed_forward_length", shape.feed_forward)
      .set_u32("llama.attention.head_count", shape.heads)
      .set_u32("llama.attention.head_count_kv", shape.heads)
      .set_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
      .set_u32("llama.rope.dimension_count", shape.width / shape.heads)
      .set_string("tokenizer.ggml.model", "llama")
      .set_string_array("tokenizer.ggml.tokens", texts)
      .set_f32_array("tokenizer.ggml.scores", std::vector<float>(texts.size(), 0.0f))
      .set_i32_array("tokenizer.ggml.token_type", types)
      .set_u32("tokenizer.ggml.unknown_token_id", 0)
      .set_u32("tokenizer.ggml.bos_token_id", 1)
      .set_u32("tokenizer.ggml.eos_token_id", ScriptedModel::kEndOfText)
      .set_bool("tokenizer.ggml.add_space_prefix", false)
      .set_bool("tokenizer.ggml.add_bos_token", false);
}

void ScriptedModel::write(const std::filesystem::path& path) const {
  const auto n_vocab = static_cast<std::int64_t>(successor_.size());
  ggml_runtime::testing::GgufWriter writer;
  set_llama_metadata(writer, {kWidth, 1, kFeedForward, kHeads}, words_, kUserDefinedToken);

  std::vector<float> embeddings(static_cast<std::size_t>(kWidth * n_vocab), 0.0f);
  std::vector<float> output(embeddings.size(), 0.0f);
  for (std::int64_t t = 0; t < n_vocab; ++t) {
    embeddings[static_cast<std::size_t>(t * kWidth + t)] = 1.0f;
    // With a line feed (13) leading to "A" (68), column 13 of row 68 is set, so input 13 scores
    // above zero for token 68 alone.
    output[static_cast<std::size_t>(successor_[static_cast<std::size_t>(t)] * kWidth + t)] = 1.0f;
  }
  // Zero attention and feed-forward weights add nothing to the residual, so the one-hot embedding
  // reaches the output norm unchanged.
  const std::vector<float> ones(kWidth, 1.0f);
  const std::vector<float> square(kWidth * kWidth, 0.0f);
  const std::vector<float> wide(kWidth * kFeedForward, 0.0f);
  writer.add_tensor("token_embd.weight", GGML_TYPE_F32, {kWidth, n_vocab}, embeddings)
      .add_tensor("output_norm.weight", GGML_TYPE_F32, {kWidth}, ones)
      .add_tensor("output.weight", GGML_TYPE_F32, {kWidth, n_vocab}, output)
      .add_tensor("blk.0.attn_norm.weight", GGML_TYPE_F32, {kWidth}, ones)
      .add_tensor("blk.0.attn_q.weight", GGML_TYPE_F32, {kWidth, kWidth}, square)
      .add_tensor("blk.0.attn_k.weight", GGML_TYPE_F32, {kWidth, kWidth}, square)
      .add_tensor("blk.0.attn_v.weight", GGML_TYPE_F32, {kWidth, kWidth}, square)
      .add_tensor("blk.0.attn_output.weight", GGML_TYPE_F32, {kWidth, kWidth}, square)
      .add_tensor("blk.0.ffn_norm.weight", GGML_TYPE_F32, {kWidth}, ones)
      .add_tensor("blk.0.ffn_gate.weight", GGML_TYPE_F32, {kWidth, kFeedForward}, wide)
      .add_tensor("blk.0.ffn_up.weight", GGML_TYPE_F32, {kWidth, kFeedForward}, wide)
      .add_tensor("blk.0.ffn_down.weight", GGML_TYPE_F32, {kFeedForward, kWidth}, wide);
  writer.write(path);
}

}  // namespace zelvan::local_llm::testing
