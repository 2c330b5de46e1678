// A GGUF model whose greedy output is known exactly: one-hot embeddings, no
// attention or feed-forward contribution, and an output table that gives
// every token one successor. Its vocabulary holds the 256 byte tokens and
// "▁" (so that every prompt byte is one token) and any whole words given,
// which only ever come out as answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace zelvan::local_llm::testing {

using Token = std::int32_t;

class ScriptedModel {
 public:
  static constexpr Token kEndOfText = 2;
  static constexpr Token kSpace = 259;  // "▁"

  explicit ScriptedModel(std::vector<std::string> words = {});

  static Token byte(unsigned char b) { return 3 + b; }
  Token word(std::size_t i) const { return 260 + static_cast<Token>(i); }

  // After `token` the model gives `next`. Every token leads to the end of
  // text until told otherwise.
  ScriptedModel& then(Token token, Token next);
  // The answer to every prompt (which ends with a line feed): these tokens,
  // then the end of text.
  ScriptedModel& answer(const std::vector<Token>& tokens);

  void write(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> words_;
  std::vector<Token> successor_;
};

// Token types of the SentencePiece vocabulary.
inline constexpr std::int32_t kNormalToken = 1;
inline constexpr std::int32_t kUserDefinedToken = 4;

struct LlamaShape {
  std::uint32_t width = 0;
  std::uint32_t layers = 0;
  std::uint32_t feed_forward = 0;
  std::uint32_t heads = 0;
};

// The metadata of a llama model of `shape` whose vocabulary is "<unk>",
// "<s>", "</s>" (the end of text), the 256 byte tokens and "▁", so that
// every prompt byte is one token, then `words` of `word_type`.
void set_llama_metadata(ggml_runtime::testing::GgufWriter& writer, const LlamaShape& shape,
                        const std::vector<std::string>& words, std::int32_t word_type);

}  // namespace zelvan::local_llm::testing
