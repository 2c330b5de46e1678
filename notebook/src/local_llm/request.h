// The request of one local generation: the model file and its declared
// digest, the context and thread counts, the system prompt and the chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/fields.h"
#include "json/value.h"

namespace zelvan::local_llm {

struct Request {
  bool use_gpu = false;
  std::string model_path;
  std::string model_sha256;
  std::uint32_t context_tokens = 0;
  std::uint32_t threads = 0;
  std::string system_prompt;
  core::json::Value chunks;  // an array
  bool part_gate = false;
};

// The request's form: exactly its eight keys, each of its kind.
core::json::Decoded<Request> read_request(std::string_view text);

// Its rules: the built-in model digest, context 2048..4096 in steps of 256,
// 1..4 threads, a system prompt of at most 16384 bytes, at least one chunk.
bool request_within_rules(const Request& request);

}  // namespace zelvan::local_llm
