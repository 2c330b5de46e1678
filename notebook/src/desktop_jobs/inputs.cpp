/*
 * Decodes, classifies and checks the inputs of processing jobs. A JSON value becomes one
 * alternative of the Input variant in read_stored_input, and input_to_value turns it back without
 * writing which alternative it was. The position of that alternative gives the JobKind, from which
 * the kind's word and output limit follow. Decoding and the limits are separate steps: a caller
 * that needs the limits kept has to ask input_acceptable about the decoded input.
 */
#include "desktop_jobs/inputs.h"

#include "json/record.h"
#include "text/digest.h"
#include "text/unicode.h"

namespace zelvan::desktop_jobs {

using namespace core::json;
using core::domain::format_uuid;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// The first reader that accepts the value settles the type, so the order matters for a value more
// than one reader would take. The error of each reader is dropped, and a value refused by all
// three gets one general message.
Decoded<Input> read_stored_input(const Value& value) {
  if (auto note = read_note_input(value)) return Input(std::move(note).value());
  if (auto audio = transcription_jobs::read_audio_input(value)) return Input(std::move(audio).value());
  if (auto attachment = read_attachment_input(value)) return Input(std::move(attachment).value());
  return decode_failure("data did not match any variant of untagged enum Input");
}

Value input_to_value(const Input& input) {
  return std::visit(
      [](const auto& in) -> Value {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, NoteInput>) return note_input_to_value(in);
        else if constexpr (std::is_same_v<T, AudioInput>) return transcription_jobs::audio_input_to_value(in);
        else return attachment_input_to_value(in);
      },
      input);
}

// Relies on the alternatives of Input standing in the same order as the enumerators of JobKind: an
// AudioInput has index 1, which is Transcription. Reordering either one alone would mislabel jobs.
JobKind kind_of(const Input& input) { return static_cast<JobKind>(input.index()); }

std::string_view kind_word(JobKind kind) {
  switch (kind) {
    case JobKind::Notes: return "notes";
    case JobKind::Transcription: return "transcription";
    case JobKind::Extraction: return "extraction";
  }
  return "notes";
}

std::uint64_t output_limit(JobKind kind) {
  switch (kind) {
    case JobKind::Notes: return 131072;
    case JobKind::Transcription: return 4194304;
    case JobKind::Extraction: return 2097152;
  }
  return 0;
}

const Uuid& job_id_of(const Input& input) {
  // The written return type keeps this a reference into the input. With a deduced type the lambda
  // would return a copy, and the outer reference would dangle. The result lives only as long as
  // the input.
  return std::visit([](const auto& in) -> const Uuid& { return in.job_id; }, input);
}

std::uint32_t index_of(const Input& input) {
  return std::visit([](const auto& in) { return in.index; }, input);
}

std::uint64_t data_bytes_of(const Input& input) {
  if (const auto* audio = std::get_if<AudioInput>(&input)) return audio->bytes;
  if (const auto* attachment = std::get_if<AttachmentInput>(&input)) return attachment->bytes;
  return 0;
}

bool is_gguf_model_ref(std::string_view text) {
  if (text.size() <= 4 || !starts_with(text, "gguf/")) return false;
  std::string_view rest = text.substr(5);
  const auto slash = rest.find('/');
  // Without a slash the whole rest must be one digest. With one, both sides must be, so a third
  // part fails because the second side would still contain a slash.
  if (slash == std::string_view::npos) return core::text::is_lower_hex_digest(rest);
  return core::text::is_lower_hex_digest(rest.substr(0, slash)) &&
         core::text::is_lower_hex_digest(rest.substr(slash + 1));
}

bool audio_input_acceptable(const AudioInput& input) { return transcription_jobs::check_audio_input(input); }

bool attachment_input_acceptable(const AttachmentInput& input) {
  if (input.index != 0 || input.model_id != kExtractionModelId) return false;
  if (input.bytes < 1 || input.bytes > kMaxAttachmentBytes) return false;
  if (!core::text::is_lower_hex_digest(input.sha256)) return false;
  if (input.language.empty() || input.language.size() > 64) return false;
  for (char c : input.language) {
    // Comparing against ASCII ranges keeps the test independent of the locale. "eng+deu" passes,
    // while "en-US" fails on the hyphen.
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '_';
    if (!fits) return false;
  }
  return true;
}

bool note_input_acceptable(const NoteInput& input) {
  if (input.model_id.empty() || input.model_id.size() > 160) return false;
  // Only ids with the "gguf/" prefix are held to the digest form; other ids need just the length.
  if (starts_with(input.model_id, "gguf/") && !is_gguf_model_ref(input.model_id)) return false;
  if (input.index > 99999) return false;
  if (input.segments.empty() || input.segments.size() > 128) return false;
  bool any_text = false;
  std::uint64_t total = 0;
  for (const std::string& segment : input.segments) {
    if (!core::text::trim_white_space(segment).empty()) any_text = true;
    // Blank segments count toward the total too, in bytes and not characters.
    total += segment.size();
  }
  if (!any_text) return false;
  if (input.system_prompt.size() > 4096) return false;
  if (total > 12000) return false;
  // The context size is a signed 32-bit number to the models.
  if (input.context_tokens > 2147483647u || input.context_tokens < 1024) return false;
  // With 8192 context tokens, a "translate/" model may be asked for 8192 output tokens, any other
  // model for 1024.
  const std::uint32_t limit = starts_with(input.model_id, "translate/") ? input.context_tokens : 1024;
  return input.max_output_tokens >= 1 && input.max_output_tokens <= limit;
}

bool input_acceptable(const Input& input) {
  return std::visit(
      [](const auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, NoteInput>) return note_input_acceptable(in);
        else if constexpr (std::is_same_v<T, AudioInput>) return audio_input_acceptable(in);
        else return attachment_input_acceptable(in);
      },
      input);
}

}  // namespace zelvan::desktop_jobs
