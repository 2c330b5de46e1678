// The decoding grammars of the on-device model (GBNF, start rule "root"):
// one per output format, so that a chunk can only produce answers of the
// form its contract expects.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.h"

namespace zelvan::local_llm {

// The grammar of the chunk, chosen by its "output_contract" and "purpose";
// nothing for plain-text translation, which is decoded freely.
std::optional<std::string_view> output_grammar(const core::json::Value& chunk);

}  // namespace zelvan::local_llm
