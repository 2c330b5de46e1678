/*
 * Turns an engine error into a short code for programs and a message for people. Both functions
 * read the same table row, chosen by the error's variant, so the order of the rows must follow the
 * declaration of the variants. Swapping two rows still compiles and gives both errors the wrong
 * text.
 */
#include "base/engine_error.h"

#include <array>

namespace zelvan {
namespace {

// Both views point at string literals, so the results stay valid for the whole run. A row left out
// at the end would give empty text, not a compile error.
struct ErrorText {
  std::string_view code;
  std::string_view message;
};

// Indexed by the variant, in declaration order.
constexpr std::array<ErrorText, EngineError::kVariantCount> kErrors = {{
    {"local_only", "Export is disabled by Keep notes on this device."},
    {"export_recording_required", "Choose one recording for subtitles; this note has multiple voice blocks."},
    {"export_empty_transcript", "This recording has no timed transcript to export as subtitles."},
    {"export_unsupported_text",
     "PDF cannot render this writing system yet. Choose ENEX, JSON, or Markdown to preserve the text."},
    {"export_unsupported_image",
     "PDF images must be valid JPEG, PNG, WebP, GIF or BMP, at most 8 MiB and 16 megapixels each. Convert or "
     "resize this image, deselect it, or choose ENEX to retain the original file."},
    {"invalid_config", "invalid configuration"},
    {"invalid_translation",
     "The model did not return a complete translation. Originals and saved translations are unchanged."},
    {"unsupported_version", "unsupported data version; upgrade required"},
    {"already_open", "vault is already open in another process"},
    {"authentication_failed", "vault key is invalid or content authentication failed"},
    {"random_unavailable", "secure random generator unavailable"},
    {"object_too_large", "content exceeds configured resource limits"},
    {"not_found", "recording or revision not found"},
    {"capture_priority", "background work paused for recording; committed work is retained"},
    {"conflict", "operation conflicts with current state"},
    {"invalid_audio", "audio format or timestamp is invalid"},
    {"storage_pressure", "insufficient free storage"},
    {"invalid_evidence", "transcript or evidence is invalid"},
    {"invalid_model_output", "model output violates the structured note contract"},
    {"storage_failure", "local I/O failed"},
    {"storage_failure", "local database operation failed"},
    {"invalid_request", "invalid JSON contract"},
    {"invalid_request", "invalid identifier"},
    {"recording_state", "recording state transition rejected"},
}};

}  // namespace

// Codes are not unique: file and database failures share storage_failure, and two variants share
// invalid_request. The index is not checked.
std::string_view error_code(const EngineError& error) { return kErrors[error.variant].code; }
// Gives the fixed message only; the error's own detail text is not included.
std::string_view describe_error(const EngineError& error) { return kErrors[error.variant].message; }

}  // namespace zelvan
