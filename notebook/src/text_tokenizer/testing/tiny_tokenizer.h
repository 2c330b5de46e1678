// A small tokenizer description in the form a model ships: the BERT
// normalizer and pre-tokenizer and a WordPiece vocabulary whose special
// tokens sit at their usual ids ("[UNK]" 100, "[CLS]" 101, "[SEP]" 102).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvan::text_tokenizer::testing {

// The words after the special tokens, from id 104 on.
inline const std::vector<std::string>& tiny_words() {
  static const std::vector<std::string> words = {"hello", ",", "world", "!", "un", "##aff", "##able", "cafe",
                                                 "a",     "istanbul", "\xE6\x97\xA5", "e", "##s", "tab"};
  return words;
}

// The id of one of tiny_words().
inline std::uint32_t tiny_id(const std::string& word) {
  const auto& words = tiny_words();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<std::uint32_t>(104 + i);
  }
  return 0;
}

// `normalizer` and `model_extra` replace or add members for refusal cases.
inline std::string tiny_description(const std::string& normalizer =
                                        R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,)"
                                        R"("strip_accents":null,"lowercase":true})",
                                    const std::string& cls = "[CLS]") {
  std::vector<std::string> vocab;
  vocab.push_back("[PAD]");
  for (int i = 1; i < 100; ++i) vocab.push_back("[unused" + std::to_string(i) + "]");
  vocab.push_back("[UNK]");
  vocab.push_back(cls);
  vocab.push_back("[SEP]");
  vocab.push_back("[MASK]");
  for (const std::string& word : tiny_words()) vocab.push_back(word);

  std::string text = R"({"version":"1.0","truncation":{"max_length":128,"strategy":"LongestFirst"},)"
                     R"("padding":{"strategy":"BatchLongest","pad_id":0},"added_tokens":[)";
  const char* specials[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  const int ids[] = {0, 100, 101, 102, 103};
  for (int i = 0; i < 5; ++i) {
    if (i > 0) text += ",";
    text += R"({"id":)" + std::to_string(ids[i]) + R"(,"content":")" + (ids[i] == 101 ? cls : specials[i]) +
            R"(","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true})";
  }
  text += R"(],"normalizer":)" + normalizer + R"(,"pre_tokenizer":{"type":"BertPreTokenizer"},)";
  text += R"("post_processor":{"type":"TemplateProcessing"},"decoder":{"type":"WordPiece","prefix":"##"},)";
  text += R"("model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
          R"("max_input_chars_per_word":12,"vocab":{)";
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"" + vocab[i] + "\":" + std::to_string(i);
  }
  text += "}}}";
  return text;
}

}  // namespace zelvan::text_tokenizer::testing
