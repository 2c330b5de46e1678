#include "local_llm/prompt.h"

#include <array>
#include <optional>

#include "json/parse.h"
#include "json/write.h"
#include "note_delta/output_schemas.h"
#include "note_record/note_content_schema.h"

namespace zelvan::local_llm {
namespace {

using core::json::MemberOrder;

// The known schemas as compact text with every object's members sorted, so
// that a schema written with its members in any order compares equal: the
// note-delta versions in ascending order, then NoteContent.
constexpr std::size_t kDeltaSchemas = note_delta::kLastSchemaVersion - note_delta::kFirstSchemaVersion + 1;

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
  const std::optional<std::string> text = core::json::write(schema->value, MemberOrder::Sorted);
  if (!text) return std::string(prompt);

  const auto& known = known_schemas();
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (*text != known[i]) continue;
    std::string out(prompt.substr(0, marker));
    if (i == kDeltaSchemas) out += kNotesInstruction;
    out += after.substr(schema->end);
    return out;
  }
  return std::string(prompt);
}

}  // namespace zelvan::local_llm
