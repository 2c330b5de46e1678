// Chat prompts of the on-device notes model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace zelvan::local_llm {

// The chat template: the three markers parse special tokens, the system and
// user texts between them do not.
inline constexpr std::string_view kOpeningMarker = "<|im_start|>system\n";
inline constexpr std::string_view kUserMarker = "<|im_end|>\n<|im_start|>user\n";
inline constexpr std::string_view kAssistantMarker = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";

// The most a chunk's chosen system prompt and its user text may hold.
inline constexpr std::size_t kMaxPromptBytes = 16384;

inline constexpr std::string_view kProportionSuffix =
    " Summarize proportionally to the transcript length; leave absent categories empty.";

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

// Whether the chunk (any JSON value) has `key` holding the string `name`.
bool chunk_says(const core::json::Value& chunk, std::string_view key, std::string_view name);

// The chunk's own "system_prompt" when it is a string, else the request's.
std::string_view chosen_system_prompt(const core::json::Value& chunk, std::string_view request_prompt);

// The system text of the chunk's prompt: its chosen system prompt rewritten,
// with the proportion suffix after the request's prompt on notes chunks.
std::string system_text(const core::json::Value& chunk, std::string_view request_prompt);

// The user text of the chunk's prompt; nothing when the chunk's source text
// is malformed.
std::optional<std::string> model_input_text(const core::json::Value& chunk);

}  // namespace zelvan::local_llm
