/*
 * Turns Base64 text from the model file's metadata into a SentencePiece processor, and phrases
 * into piece ids. The loader sends the text through the lenient decoder and hands the raw bytes to
 * the library. Failures travel as return values: a null processor, which tokenize_phrase answers
 * with an empty list, so the two calls chain without a check between them.
 */
#include "asr/model/embedded_tokenizer.h"

#include <sentencepiece_processor.h>

#include "runtime/ggml/logging.h"

namespace vocet_speech::asr {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string decode_lenient_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Old bits are never cleared: shifting pushes them out at the top, and the 0xFF mask hides the
  // rest. At most 12 bits are pending. For "YQ", 24 and 16 give 1552 with count 12; 1552 >> 4 is
  // 97, "a", and the last 4 bits are dropped.
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFFu));
    }
  }
  return out;
}

std::unique_ptr<sentencepiece::SentencePieceProcessor> load_embedded_tokenizer(const ggml_runtime::GGUFLoader& loader) {
  const std::string text = loader.get_string("asr.tokenizer.spm_model", "");
  if (text.empty()) return nullptr;
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  const auto status = processor->LoadFromSerializedProto(decode_lenient_base64(text));
  if (!status.ok()) {
    ggml_runtime::log_message(GGML_LOG_LEVEL_WARN, __FILE__, __LINE__, "AsrModel",
                              "[asr_model] failed to load embedded SentencePiece tokenizer: %s (word boosting degraded)\n",
                              status.ToString().c_str());
    return nullptr;
  }
  ggml_runtime::log_message(GGML_LOG_LEVEL_INFO, __FILE__, __LINE__, "AsrModel",
                            "[asr_model] embedded SentencePiece tokenizer loaded (%d pieces) for word boosting\n",
                            processor->GetPieceSize());
  return processor;
}

std::vector<int32_t> tokenize_phrase(const sentencepiece::SentencePieceProcessor* tokenizer,
                                     const std::string& phrase) {
  if (tokenizer == nullptr) return {};
  std::vector<int> ids;
  if (!tokenizer->Encode(phrase, &ids).ok()) return {};
  return {ids.begin(), ids.end()};
}

}  // namespace vocet_speech::asr
