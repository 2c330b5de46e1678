// Chat prompts of the on-device notes model.
#pragma once

#include <string>
#include <string_view>

namespace zelvan::local_llm {

// Ends a system prompt that asks for JSON, followed by the schema.
inline constexpr std::string_view kSchemaMarker =
    "Return only one JSON object matching this complete schema, with no markdown fences:\n";

// Takes the place of the NoteContent schema in a rewritten prompt.
inline constexpr std::string_view kNotesInstruction =
    "Return one JSON object without markdown. Use title for a short title. The summary, decisions and questions "
    "arrays contain objects with text holding the actual supported fact or question. Each actions item has task "
    "(the actual assigned task, quoted), owner (the named person or null), and due_date (an explicit YYYY-MM-DD "
    "date, quoted, or null). Optional outline contains objects with text and children (objects with text). Use "
    "empty arrays for absent categories; never fill them with placeholders such as None. Do not copy field "
    "descriptions into the output.";

// The system prompt as the on-device model gets it. A schema after the
// marker that is one the model knows leaves the prompt (its output format is
// enforced by the decoding grammar instead): a note-delta schema is dropped
// with its marker, the NoteContent schema is replaced by a short
// plain-language description. Any other prompt comes back unchanged.
std::string json_output_instruction(std::string_view prompt);

}  // namespace zelvan::local_llm
