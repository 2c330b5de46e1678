/*
 * Turns one chunk of a request into the system text and the user text that run_chunk tokenizes.
 * system_text picks the chunk's own prompt or the request's and passes it through
 * json_output_instruction, which takes out a schema the decoding grammar enforces;
 * model_input_text picks the user text by purpose and contract, and returns nothing when the chunk
 * is malformed. The functions keep no state besides the schema texts, built once on first use.
 */
#include "local_llm/prompt.h"

#include <array>
#include <optional>

#include "domain/ids.h"
#include "json/parse.h"
#include "json/write.h"
#include "note_record/note_content_schema.h"
#include "note_record/output_schemas.h"

namespace zelvan::local_llm {
namespace {

using core::json::MemberOrder;
using core::json::Value;

// The pointer leads into the chunk and lives as long as it does; a chunk that is not an object has
// no members.
const Value* member(const Value& chunk, std::string_view key) {
  return chunk.is_object() ? chunk.find(key) : nullptr;
}

// Compact JSON with every object's members in ascending byte order (a
// repeated member keeps its last value).
std::optional<std::string> sorted_compact(const Value& value) {
  return core::json::write(core::json::last_member_wins(value), MemberOrder::Sorted);
}

bool is_passages_contract(const Value& chunk) {
  return chunk_says(chunk, "input_contract", "notes-text-passages-v4") ||
         chunk_says(chunk, "input_contract", "notes-text-passages-v5") ||
         chunk_says(chunk, "input_contract", "notes-text-passages-v6");
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// Uses only the first segment and does not look at its id. The plain contract takes the text as it
// stands; any other must hold JSON, which is rewritten compact and sorted.
std::optional<std::string> translation_input(const Value& chunk) {
  const Value* segments = member(chunk, "segments");
  if (segments == nullptr || !segments->is_array() || segments->as_array().empty()) return std::nullopt;
  const Value* text = member(segments->as_array().front(), "text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  if (chunk_says(chunk, "output_contract", "translation-plain-v1")) return text->as_string();
  auto parsed = core::json::parse(text->as_string(), core::json::kRecordDepth);
  if (!parsed) return std::nullopt;
  return sorted_compact(*parsed);
}

// The known schemas as compact text with every object's members sorted, so
// that a schema written with its members in any order compares equal: the
// note-delta versions in ascending order, then NoteContent.
constexpr std::size_t kDeltaSchemas = note_delta::kLastSchemaVersion - note_delta::kFirstSchemaVersion + 1;

// Entry i holds version kFirstSchemaVersion + i and the last entry NoteContent;
// json_output_instruction tells the two kinds apart by this index.
const std::array<std::string, kDeltaSchemas + 1>& known_schemas() {
  static const auto texts = [] {
    std::array<std::string, kDeltaSchemas + 1> out;
    for (std::size_t i = 0; i < kDeltaSchemas; ++i) {
      const auto version = static_cast<unsigned>(note_delta::kFirstSchemaVersion + i);
      out[i] = *core::json::write(*note_delta::output_schema(version), MemberOrder::Sorted);
    }
    out[kDeltaSchemas] = *core::json::write(note_record::note_content_schema(), MemberOrder::Sorted);
    return out;
  }();
  return texts;
}

}  // namespace

std::string json_output_instruction(std::string_view prompt) {
  const std::size_t marker = prompt.find(kSchemaMarker);
  if (marker == std::string_view::npos) return std::string(prompt);
  const std::string_view after = prompt.substr(marker + kSchemaMarker.size());
  auto schema = core::json::parse_prefix(after, core::json::kRecordDepth);
  if (!schema) return std::string(prompt);
  // Written without last_member_wins, so a schema that repeats a member matches no known text and
  // the prompt stays whole.
  const std::optional<std::string> text = core::json::write(schema->value, MemberOrder::Sorted);
  if (!text) return std::string(prompt);

  const auto& known = known_schemas();
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (*text != known[i]) continue;
    std::string out(prompt.substr(0, marker));
    if (i == kDeltaSchemas) out += kNotesInstruction;
    // The text after the schema is kept; schema->end counts from the end of the marker.
    out += after.substr(schema->end);
    return out;
  }
  return std::string(prompt);
}


bool chunk_says(const Value& chunk, std::string_view key, std::string_view name) {
  const Value* value = member(chunk, key);
  return value != nullptr && value->is_string() && value->as_string() == name;
}

// Gives the prompt before any rewriting, which run_chunk measures against the byte limit. The view
// refers to the chunk or to request_prompt, so both must outlive it.
std::string_view chosen_system_prompt(const Value& chunk, std::string_view request_prompt) {
  const Value* own = member(chunk, "system_prompt");
  return own != nullptr && own->is_string() ? std::string_view(own->as_string()) : request_prompt;
}

// Only the request's prompt can get the suffix; a chunk's own prompt never does. A system_prompt
// that is not a string counts as absent.
std::string system_text(const Value& chunk, std::string_view request_prompt) {
  const Value* own = member(chunk, "system_prompt");
  if (own != nullptr && own->is_string()) return json_output_instruction(own->as_string());
  std::string text = json_output_instruction(request_prompt);
  if (!chunk_says(chunk, "purpose", "translation") &&
      !chunk_says(chunk, "output_contract", "notebook-overview-content-v2")) {
    text += kProportionSuffix;
  }
  return text;
}

std::optional<std::string> model_input_text(const Value& chunk) {
  if (chunk_says(chunk, "purpose", "translation")) return translation_input(chunk);

  const Value* segments = member(chunk, "segments");
  if (segments == nullptr || !segments->is_array() || segments->as_array().empty()) return std::nullopt;
  core::json::Array texts;
  // Segments are checked even when model_input then takes their place.
  for (const Value& segment : segments->as_array()) {
    const Value* id = member(segment, "id");
    const Value* text = member(segment, "text");
    if (id == nullptr || !id->is_string() || !core::domain::parse_uuid(id->as_string())) return std::nullopt;
    if (text == nullptr || !text->is_string()) return std::nullopt;
    texts.emplace_back(core::json::Object{{"text", text->as_string()}});
  }
  const Value* given = member(chunk, "model_input");
  const Value input = given != nullptr ? *given : Value(core::json::Object{{"segments", std::move(texts)}});

  // Without model_input the built object has only segments, so a passages contract finds no
  // passage and fails.
  if (is_passages_contract(chunk)) {
    const Value* passage = member(input, "passage");
    if (passage == nullptr || !passage->is_string() || blank(passage->as_string())) return std::nullopt;
    return passage->as_string();
  }
  return sorted_compact(input);
}

}  // namespace zelvan::local_llm
