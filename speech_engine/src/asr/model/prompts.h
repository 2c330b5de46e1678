// The language prompts of a transducer file: how many the fusion layer takes
// and which prompt id each language name selects.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/ggml/loader.h"

namespace vocet_speech::asr {

struct PromptTable {
  // 0: prompt fusion off.
  int32_t num_prompts = 0;
  std::unordered_map<std::string, int32_t> ids;

  // The id of the exact name, else of "auto", else -1; -1 with fusion off.
  int32_t id(const std::string& name) const;
  std::vector<std::string> names() const;
};

// "asr.rnnt.num_prompts" and the "name:id" entries of
// "asr.rnnt.prompt_dictionary" (split at the last colon, digits read up to
// the first other character, later duplicates winning, entries without a
// colon skipped). Fusion stays on only when the file has "prompt_kernel.0.weight".
PromptTable read_prompt_table(const ggml_runtime::GGUFLoader& loader);

}  // namespace vocet_speech::asr
