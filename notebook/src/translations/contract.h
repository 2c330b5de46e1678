// The model contracts of translation: language names, the system prompts
// of "translation-texts-v2" and "translation-plain-v1", the output schemas
// (current and earlier), the name-derived identifier of works and requests,
// the two text splitters, and the re-planning of a failed chunk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "translations/translation_records.h"

namespace zelvan::translations {

inline constexpr std::string_view kTextsContract = "translation-texts-v2";
inline constexpr std::string_view kPlainContract = "translation-plain-v1";

// The English name of the tag's two-letter primary subtag, else the tag.
std::string language_name(std::string_view tag);
std::string texts_prompt(std::string_view tag);
std::string plain_prompt(std::string_view tag);
// {"items": [text, ...]} and nothing else.
core::json::Value texts_schema();
// {"items": [{"id", "text", "source_language"?}, ...]}.
core::json::Value legacy_schema();

// The first 16 bytes of the SHA-256 of the bytes, with the version nibble 5
// and the RFC 4122 variant bits.
Uuid content_id(std::string_view bytes);

// Pieces of at most `limit` bytes (at least 4) that join back into the text:
// each cut just after the last break character (white space, ideographic
// full stop, full-width ! or ?) past half the piece, else at the limit.
std::vector<std::string> split_text(std::string_view text, std::size_t limit);
// Pieces whose JSON string form, quotes included, is at most `limit` bytes
// (at least 32); they join back into the text.
std::vector<std::string> split_for_json(std::string_view text, std::size_t limit);
// The byte length of the text's compact JSON string form, quotes included.
std::size_t json_string_length(std::string_view text);

// The failure words after which a chunk is planned again.
bool is_split_reason(std::string_view reason);

// Plans the first unfinished chunk again: a single part moves to the plain
// contract, then its text is halved; several parts are halved. Raises the
// revision and clears the failure when it changes anything.
bool replan_chunk(Work& work);

}  // namespace zelvan::translations
