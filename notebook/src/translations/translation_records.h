// The records of translations: the scope word, stored translations, the
// work of a translation job with its parts and accepted answers, stored
// language choices and the two shapes of a model's answer. Reading checks
// form only; what values mean is the handler's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace zelvan::translations {

using core::domain::Uuid;

// What a translation covers: one document or one notebook folder.
enum class TranslationScope : std::uint8_t { Document, Notebook };
inline constexpr std::string_view kScopeNames[] = {"document", "notebook"};
std::string_view scope_word(TranslationScope scope);

// One accepted translated piece of a work.
struct Answer {
  std::string id;  // the part it answers
  std::string text;
  std::optional<std::string> source_language;
  bool operator==(const Answer&) const = default;
};

// One piece of one source text, as sent to the model.
struct Part {
  std::string id;  // "unit:piece", a split piece adding ".k"
  std::uint64_t unit = 0;
  std::string text;
  bool operator==(const Part&) const = default;
};

// One stored translation of one source text of a scope into one language.
struct Translation {
  Uuid id{};
  Uuid scope_id{};
  std::string target_language;
  std::string source;
  std::string text;
  std::optional<std::string> source_language;
  bool user_edited = false;
  std::string model_id;
  std::int64_t created_at_unix_ms = 0;
  bool operator==(const Translation&) const = default;
};

// The state of one translation job of one scope into one language.
struct Work {
  Uuid id{};
  TranslationScope scope = TranslationScope::Document;
  Uuid scope_id{};
  std::string target_language;
  std::vector<std::string> units;
  std::vector<std::vector<Part>> chunks;
  std::map<std::uint64_t, std::vector<Answer>> completed;  // by chunk index
  std::optional<std::string> failure;
  bool finished = false;
  std::uint8_t contract_version = 0;
  std::uint64_t revision = 0;
  std::set<std::uint64_t> plain_chunks;
  bool operator==(const Work&) const = default;
};

// The contract version of every work planned now; below it a work is legacy.
inline constexpr std::uint8_t kCurrentContractVersion = 2;

// A revisioned choice of target language.
struct LanguageChoice {
  Uuid id{};
  std::string language;
  std::uint64_t revision = 0;
  std::uint64_t changed_at_unix_ms = 0;
  bool operator==(const LanguageChoice&) const = default;
};

// A model's answer under "translation-texts-v2": one text per source text.
struct Texts {
  std::vector<std::string> items;
};
// A model's answer under the earlier contract: answers with part ids.
struct Response {
  std::vector<Answer> items;
};

// Records as JSON: every key written (none as null), in declared order.
// A Translation or an Answer refuses keys it does not define; a Work or a
// Part passes them over.
core::json::Value translation_to_value(const Translation& translation);
core::json::Decoded<Translation> read_translation(const core::json::Value& value);
core::json::Value work_to_value(const Work& work);
core::json::Decoded<Work> read_work(const core::json::Value& value);
core::json::Value choice_to_value(const LanguageChoice& choice);
// A scope as records and commands carry it: its name, or the object of
// that one key whose value is null.
core::json::Decoded<TranslationScope> read_scope(const core::json::Value& value);
core::json::Value scope_to_value(const TranslationScope& scope);

// Decoders of texts: exactly one JSON value with only space, tab, line feed
// or carriage return around it, exactly the type's keys.
core::json::Decoded<LanguageChoice> decode_language_choice(std::string_view text);
core::json::Decoded<Texts> decode_texts(std::string_view text);
core::json::Decoded<Response> decode_response(std::string_view text);

// The language-tag rule: the first subtag 2 or 3 ASCII letters, later ones
// 1 to 8 ASCII letters or digits, at most 35 bytes. The normalised form has
// its ASCII letters lowered; invalid_config for a tag that breaks the rule.
EngineResult<std::string> normalize_language_tag(std::string_view tag);

// Whether a translation may be stored: a valid target tag, a source and a
// text that are not only white space, a model id of at most 512 bytes and a
// source language that is none, "und", "mixed" or a valid tag.
bool validate_language_pair(const Translation& translation);

}  // namespace zelvan::translations
