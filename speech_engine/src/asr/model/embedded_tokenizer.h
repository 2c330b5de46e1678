// The SentencePiece model a speech-model file may carry in its metadata, for
// turning boosted phrases into the model's own token ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ggml/loader.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace vocet_speech::asr {

// Base64 as model files carry it: characters outside the standard alphabet
// (line breaks, blanks) are skipped and decoding stops at the first "=".
std::string decode_lenient_base64(std::string_view text);

// The tokenizer stored under "asr.tokenizer.spm_model", or null: an absent key
// is silent, a value that does not load logs a warning. Never throws for the file's content.
std::unique_ptr<sentencepiece::SentencePieceProcessor> load_embedded_tokenizer(const ggml_runtime::GGUFLoader& loader);

// The phrase's piece ids; empty without a tokenizer or when encoding fails.
std::vector<int32_t> tokenize_phrase(const sentencepiece::SentencePieceProcessor* tokenizer, const std::string& phrase);

}  // namespace vocet_speech::asr
