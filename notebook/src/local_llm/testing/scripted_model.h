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

}  // namespace zelvan::local_llm::testing
