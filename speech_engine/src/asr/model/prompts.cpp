/*
 * Reads the prompt metadata of a transducer file into a table and answers name lookups from it.
 * The dictionary is parsed whether or not fusion can run; afterwards the prompt count is set to 0
 * if the count or the fusion weight is missing. Lookups test that count first, so it alone turns
 * them off.
 */
#include "asr/model/prompts.h"

#include <cctype>

#include "runtime/ggml/logging.h"

namespace vocet_speech::asr {
namespace {

// The leading decimal digits (after blanks and a sign); 0 without any.
int32_t leading_int(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    // Clamping after each digit keeps v * 10 + 9 far inside 64 bits however long the number is,
    // and lets -v fit the 32-bit result.
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -v : v);
}

}  // namespace

int32_t PromptTable::id(const std::string& name) const {
  if (num_prompts <= 0) return -1;
  auto it = ids.find(name);
  if (it == ids.end()) it = ids.find("auto");
  return it == ids.end() ? -1 : it->second;
}

std::vector<std::string> PromptTable::names() const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& [name, id] : ids) out.push_back(name);
  return out;
}

PromptTable read_prompt_table(const ggml_runtime::GGUFLoader& loader) {
  PromptTable table;
  table.num_prompts = static_cast<int32_t>(loader.get_u32("asr.rnnt.num_prompts", 0));
  if (loader.has_key("asr.rnnt.prompt_dictionary")) {
    for (const std::string& entry : loader.get_string_array("asr.rnnt.prompt_dictionary")) {
      const std::size_t colon = entry.rfind(':');
      if (entry.empty() || colon == std::string::npos) continue;
      table.ids[entry.substr(0, colon)] = leading_int(entry.substr(colon + 1));
    }
  }
  // A stored count above INT32_MAX has become negative in the cast and also ends up as 0 here.
  if (table.num_prompts >= 1 && loader.has_tensor("prompt_kernel.0.weight")) {
    ggml_runtime::log_message(GGML_LOG_LEVEL_INFO, __FILE__, __LINE__, "RnntModel",
                              "[asr_model] prompt fusion enabled: num_prompts=%d languages=%zu\n", table.num_prompts,
                              table.ids.size());
  } else {
    // The ids stay in the table; names() still lists them.
    table.num_prompts = 0;
  }
  return table;
}

}  // namespace vocet_speech::asr
