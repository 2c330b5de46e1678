// Text embedding jobs: pre-tokenised windows of at most 256 tokens through
// a BERT-style ONNX model, mean-pooled and normalised into 384 values per
// window, or one weighted vector for the whole text in query mode. One job
// at a time, with its own slot, mutex and id counter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rudozazirer::text_embedding {

// Byte length of the one supported model file (the caller checks the same
// length and the file's digest before it hands the bytes over).
constexpr std::size_t kSupportedModelLength = 23026053;

constexpr std::size_t kWindowTokens = 256;
constexpr std::size_t kMaxWindows = 512;
constexpr std::size_t kEmbeddingSize = 384;

struct Windows {
  const std::int64_t* ids = nullptr;  // count x 256 entries, window i from i x 256
  const std::uint32_t* token_counts = nullptr;
  const std::uint32_t* start_bytes = nullptr;
  const std::uint32_t* end_bytes = nullptr;
  std::size_t count = 0;
};

// Each answers as the export of the same name; none throws.
std::uint64_t begin() noexcept;
std::int32_t cancelled(std::uint64_t id) noexcept;
void cancel(std::uint64_t id) noexcept;
void prepared_done(std::uint64_t id) noexcept;
void finish(std::uint64_t id) noexcept;

// The process export, with the supported model length as an argument so that
// tests can hand over small models.
char* process(std::uint64_t id, const std::uint8_t* model, std::size_t model_len, const Windows& windows,
              std::int32_t threads, bool query, std::size_t supported_model_length) noexcept;

}  // namespace rudozazirer::text_embedding
