/*
 * Turns the translation records into JSON and back, and checks language tags and translations
 * before use. Each record type has one constexpr description that pairs its keys with members, and
 * the same description drives both reading and writing, so the two directions cannot drift apart.
 * Descriptions build on one another, answers and parts inside a work, so each must stand after
 * those it uses. The decoders for raw text parse first and then go through the same descriptions.
 * Failures come back as values, and the first one ends the read.
 */
#include "translations/translation_records.h"

#include <charconv>

#include "json/record.h"
#include "text/unicode.h"
#include "transcription_jobs/records.h"

namespace zelvan::translations {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;

// An unknown key fails the whole read, so adding a key to a strict record makes readers with the
// older description refuse it.
constexpr Form kStrict{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};
// Unknown keys are skipped and have no member to live in, so reading a record and writing it back
// drops them.
constexpr Form kLenient{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};
// Both functions are defined below, outside the unnamed namespace; their declarations in the
// header make them usable here.
constexpr auto kScope = kind::custom<TranslationScope>(read_scope, scope_to_value);

constexpr auto kAnswerRecord = core::json::record<Answer>(
    kStrict, field::required("id", &Answer::id, kind::text), field::required("text", &Answer::text, kind::text),
    field::optional("source_language", &Answer::source_language, kind::text));

Decoded<Answer> read_answer(const Value& value) { return kAnswerRecord.read(value); }
Value answer_to_value(const Answer& answer) { return kAnswerRecord.write(answer); }
constexpr auto kAnswers = kind::list(kind::custom<Answer>(read_answer, answer_to_value));

constexpr auto kPartRecord = core::json::record<Part>(
    kLenient, field::required("id", &Part::id, kind::text), field::required("unit", &Part::unit, kind::u64),
    field::required("text", &Part::text, kind::text));

Decoded<Part> read_part(const Value& value) { return kPartRecord.read(value); }
Value part_to_value(const Part& part) { return kPartRecord.write(part); }

using Chunks = std::vector<std::vector<Part>>;
// The position in the outer list is the chunk index that the keys of `completed` refer to. The two
// are read separately, and nothing here compares them.
constexpr auto kChunks = kind::list(kind::list(kind::custom<Part>(read_part, part_to_value)));

// Accepted answers by chunk index: decimal keys, each once.
using Completed = std::map<std::uint64_t, std::vector<Answer>>;
// JSON object keys are text, so each name has to be a whole decimal number that fits 64 bits. One
// bad key or answer list fails the whole map.
Decoded<Completed> read_completed(const Value& value) {
  if (!value.is_object()) return core::json::decode_failure("completed is an object");
  Completed out;
  for (const core::json::Member& member : value.as_object()) {
    const std::string& name = member.name;
    std::uint64_t index = 0;
    // from_chars takes no leading space or sign and stops at the first character that is no digit.
    // "12a" yields 12 with `end` at the "a", so only the comparison of `end` with the end of the
    // name refuses it; 18446744073709551616 is refused through `error`.
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
    if (name.empty() || error != std::errc() || end != name.data() + name.size()) {
      return core::json::decode_failure("completed: a key that is no chunk index");
    }
    auto answers = kAnswers.read(member.value);
    if (!answers) return core::fail(std::move(answers).error());
    // Different names can give one index: "7" and "07" both parse to 7. emplace keeps the first
    // entry and reports the second, which fails the read instead of silently losing answers.
    if (!out.emplace(index, std::move(answers).value()).second) {
      return core::json::decode_failure("completed: a chunk given twice");
    }
  }
  return out;
}
// The map runs in numeric order, so chunk 2 is written before chunk 10, and equal maps give the
// same key order. A key read as "07" is written as "7".
Value completed_to_value(const Completed& completed) {
  core::json::Object out;
  out.reserve(completed.size());
  for (const auto& entry : completed) out.push_back({std::to_string(entry.first), kAnswers.write(entry.second)});
  return Value(std::move(out));
}

using IndexSet = std::set<std::uint64_t>;
// Repeated numbers collapse here without an error, unlike the keys of `completed`: [4,1,4] reads
// as {1,4} and is written back as [1,4].
Decoded<IndexSet> read_index_set(const Value& value) {
  auto list = core::json::read_list<std::uint64_t>(value, core::json::read_u64);
  if (!list) return core::fail(std::move(list).error());
  return IndexSet(list->begin(), list->end());
}
Value index_set_to_value(const IndexSet& set) {
  core::json::Array out;
  out.reserve(set.size());
  for (std::uint64_t index : set) out.emplace_back(index);
  return Value(std::move(out));
}

constexpr auto kTranslationRecord = core::json::record<Translation>(
    kStrict, field::required("id", &Translation::id, kind::uuid),
    field::required("scope_id", &Translation::scope_id, kind::uuid),
    field::required("target_language", &Translation::target_language, kind::text),
    field::required("source", &Translation::source, kind::text),
    field::required("text", &Translation::text, kind::text),
    field::optional("source_language", &Translation::source_language, kind::text),
    field::required("user_edited", &Translation::user_edited, kind::boolean),
    field::required("model_id", &Translation::model_id, kind::text),
    field::required("created_at_unix_ms", &Translation::created_at_unix_ms, kind::i64));

// The defaulted fields fall back to the struct's initial values. A work without a contract version
// thus has 0, which is below kCurrentContractVersion (2) and marks it as legacy.
constexpr auto kWorkRecord = core::json::record<Work>(
    kLenient, field::required("id", &Work::id, kind::uuid), field::required("scope", &Work::scope, kScope),
    field::required("scope_id", &Work::scope_id, kind::uuid),
    field::required("target_language", &Work::target_language, kind::text),
    field::required("units", &Work::units, kind::texts), field::required("chunks", &Work::chunks, kChunks),
    field::present("completed", &Work::completed, kind::custom<Completed>(read_completed, completed_to_value)),
    field::optional("failure", &Work::failure, kind::text),
    field::defaulted("finished", &Work::finished, kind::boolean),
    field::defaulted("contract_version", &Work::contract_version, kind::unsigned_int<std::uint8_t>),
    field::defaulted("revision", &Work::revision, kind::u64),
    field::defaulted("plain_chunks", &Work::plain_chunks, kind::custom<IndexSet>(read_index_set, index_set_to_value)));

constexpr auto kChoiceRecord = core::json::record<LanguageChoice>(
    kStrict, field::required("id", &LanguageChoice::id, kind::uuid),
    field::required("language", &LanguageChoice::language, kind::text),
    field::required("revision", &LanguageChoice::revision, kind::u64),
    field::required("changed_at_unix_ms", &LanguageChoice::changed_at_unix_ms, kind::u64));

constexpr auto kTextsRecord = core::json::record<Texts>(kStrict, field::required("items", &Texts::items, kind::texts));
// Answers are given a reader but no writer, since a Response is only ever decoded here.
constexpr auto kResponseRecord = core::json::record<Response>(
    kStrict, field::required("items", &Response::items, kind::list(kind::reader<Answer>(read_answer))));

// One value with only JSON white space around it, read by `description`.
template <class Description>
auto decode_text(std::string_view text, const Description& description)
    -> Decoded<typename Description::record_type> {
  auto value = core::json::parse_record_text(text);
  if (!value) return core::fail(std::move(value).error());
  auto read = description.read(*value);
  // The parsed tree still holds the clear text. It is wiped only after the read, which needs those
  // strings, and before the result is looked at, so a refused record is wiped as well.
  core::json::wipe_strings(*value);
  return read;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// At least one character that is not Unicode white space.
bool has_visible(std::string_view text) { return !core::text::trim_white_space(text).empty(); }

}  // namespace

// The enum value is the index into kScopeNames, so both must keep the same order, and a new scope
// needs a name at the same position.
std::string_view scope_word(TranslationScope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }

Value translation_to_value(const Translation& translation) { return kTranslationRecord.write(translation); }
Decoded<Translation> read_translation(const Value& value) { return kTranslationRecord.read(value); }
Value work_to_value(const Work& work) { return kWorkRecord.write(work); }
Decoded<Work> read_work(const Value& value) { return kWorkRecord.read(value); }
Value choice_to_value(const LanguageChoice& choice) { return kChoiceRecord.write(choice); }
// "notebook" and {"notebook":null} both give position 1, which is cast straight to
// TranslationScope::Notebook. {"notebook":5} is stopped before the name lookup.
Decoded<TranslationScope> read_scope(const Value& value) {
  // Of the one-key object only the form with null reads as the name.
  if (value.is_object() && value.as_object().size() == 1 && !value.as_object().front().value.is_null()) {
    return core::json::decode_failure("scope holds a value");
  }
  auto position = core::json::read_enum(value, kScopeNames);
  if (!position) return core::fail(std::move(position).error());
  return static_cast<TranslationScope>(*position);
}
// Writes the plain name, so a scope read from the object form does not return to that form.
Value scope_to_value(const TranslationScope& scope) { return Value(scope_word(scope)); }

Decoded<LanguageChoice> decode_language_choice(std::string_view text) { return decode_text(text, kChoiceRecord); }
Decoded<Texts> decode_texts(std::string_view text) { return decode_text(text, kTextsRecord); }
Decoded<Response> decode_response(std::string_view text) { return decode_text(text, kResponseRecord); }

EngineResult<std::string> normalize_language_tag(std::string_view tag) {
  if (!transcription_jobs::is_valid_language_tag(tag)) return engine_failure(EngineError::InvalidConfig, "language tag");
  std::string out(tag);
  for (char& c : out) {
    // In ASCII the capitals come before the small letters, so a letter up to 'Z' is a capital.
    // "pt-BR" becomes "pt-br"; digits and hyphens stay as they are.
    if (is_ascii_letter(c) && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The store applies this both before saving and after reading. Tightening a rule therefore makes
// rows already stored under the looser rule fail when their scope is read.
bool validate_language_pair(const Translation& translation) {
  if (!transcription_jobs::is_valid_language_tag(translation.target_language)) return false;
  if (!has_visible(translation.source) || !has_visible(translation.text)) return false;
  // Counts bytes, not characters. Exactly 512 passes, and so does an empty id.
  if (translation.model_id.size() > 512) return false;
  if (translation.source_language) {
    const std::string& language = *translation.source_language;
    // "mixed" needs its own exception because its five letters break the tag rule. The comparison
    // is case-sensitive, so "Mixed" is refused.
    if (language != "und" && language != "mixed" && !transcription_jobs::is_valid_language_tag(language)) {
      return false;
    }
  }
  return true;
}

}  // namespace zelvan::translations
