// A small word-level SentencePiece model trained by the tests, and the
// Base64 text a model file carries it as ("asr.tokenizer.spm_model").
#pragma once

#include <gtest/gtest.h>
#include <sentencepiece_trainer.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/base64.h"

namespace vocet_speech::asr::testing {

class Sentences : public sentencepiece::SentenceIterator {
 public:
  explicit Sentences(std::vector<std::string> s) : s_(std::move(s)) {}
  bool done() const override { return i_ >= s_.size(); }
  void Next() override { ++i_; }
  const std::string& value() const override { return s_[i_]; }
  sentencepiece::util::Status status() const override { return {}; }

 private:
  std::vector<std::string> s_;
  std::size_t i_ = 0;
};

// Serialized; one piece per word of "open the notebook", "close the notes",
// "the meeting notes of the meeting" and the like, after <unk>, <s>, </s>.
inline std::string trained_tokenizer() {
  Sentences sentences({"open the notebook", "close the notebook", "the meeting notes", "open the meeting",
                       "notes of the meeting", "close the notes"});
  std::string proto;
  const auto status = sentencepiece::SentencePieceTrainer::Train(
      std::unordered_map<std::string, std::string>{
          {"model_type", "word"}, {"vocab_size", "12"}, {"minloglevel", "2"}, {"hard_vocab_limit", "false"}},
      &sentences, &proto);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return proto;
}

inline std::string base64(const std::string& bytes) {
  return core::text::encode_base64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace vocet_speech::asr::testing
