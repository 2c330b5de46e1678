// Source excerpts: a request's segments cut into sentence-sized pieces, each
// remembering the segments it came from and its source group. Speech is
// first joined into runs per group (the recognizer splits it anywhere) and
// then cut into sentences; other text is cut into lines, then sentences.
// The same request always gives the same excerpts, so positions and groups
// agree between the request sent and the answer read back.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::note_delta {

struct Excerpt {
  std::string text;  // trimmed, never empty
  std::string leading_whitespace;
  std::string trailing_whitespace;
  std::vector<std::string> source_ids;  // each once, in segment order
  std::uint64_t group = 0;
  bool operator==(const Excerpt&) const = default;
};

// The excerpts of a request's "segments" (invalid_evidence when they are not
// a list or a segment's "text" is not a text). Segments of a delta contract
// from v5 on whose ids are in "audio_sources" are speech.
EngineResult<std::vector<Excerpt>> build_excerpts(const core::json::Value& request);
EngineResult<std::vector<std::string>> excerpt_texts(const core::json::Value& request);

// The texts of "audio_sources"; anything else adds nothing.
std::set<std::string, std::less<>> audio_source_set(const core::json::Value& request);

// Whether `text` holds the Unicode words of `run` (at least one), exactly and
// one after the other; punctuation and white space do not count.
bool contains_word_run(std::string_view text, std::string_view run);
// The same with the words of both already cut (core::text::unicode_words).
bool contains_word_run(const std::vector<std::string_view>& words, const std::vector<std::string_view>& run);

// A member of a request that is a text; the empty text when it is absent or
// not a text.
std::string_view text_member(const core::json::Value& object, std::string_view key);

// Whether a contract is one of "notes-delta-v<from>" .. "notes-delta-v<to>".
bool is_delta_contract(const core::json::Value* contract, unsigned from, unsigned to);

}  // namespace zelvan::note_delta
