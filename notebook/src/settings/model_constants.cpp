/*
 * Turns the digests and the size set by the build into the values the accessors return, and stops
 * compilation when one is missing or a digest is malformed.
 */
#include "settings/model_constants.h"

#ifndef ZELVAN_QWEN_SHA256
#error "ZELVAN_QWEN_SHA256 must be defined by the build (settings/module.cmake)"
#endif
#if !defined(ZELVAN_EMBEDDING_TOKENIZER_SIZE) || !defined(ZELVAN_EMBEDDING_TOKENIZER_SHA256)
#error "the embedding tokenizer's size and digest must be defined by the build (settings/module.cmake)"
#endif

namespace zelvan::settings {
namespace {

constexpr std::string_view kQwenModelSha256 = ZELVAN_QWEN_SHA256;
constexpr std::string_view kEmbeddingTokenizerSha256 = ZELVAN_EMBEDDING_TOKENIZER_SHA256;

// It is constexpr so that the static_asserts below can run it. Upper-case digits fail because
// digests are compared as exact text, where "AB" and "ab" differ.
constexpr bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
static_assert(is_lower_hex_digest(kQwenModelSha256),
              "ZELVAN_QWEN_SHA256 must be 64 lower-case hexadecimal digits");
static_assert(is_lower_hex_digest(kEmbeddingTokenizerSha256),
              "ZELVAN_EMBEDDING_TOKENIZER_SHA256 must be 64 lower-case hexadecimal digits");

}  // namespace

std::string_view qwen_model_sha256() { return kQwenModelSha256; }

// The size expands straight from the build's definition; unlike the digests, it is checked only
// for being defined.
std::uint64_t embedding_tokenizer_size() { return ZELVAN_EMBEDDING_TOKENIZER_SIZE; }

std::string_view embedding_tokenizer_sha256() { return kEmbeddingTokenizerSha256; }

}  // namespace zelvan::settings
