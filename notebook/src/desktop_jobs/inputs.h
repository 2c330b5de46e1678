// The inputs of processing jobs a desktop runs for the user's other
// devices, and the limits an input must keep before it is stored or run.
//
// Each input is read strictly: every member required, an unnamed member or
// a repeat refused; also an array of the seven values in declared order.
// Inputs are written in declared order (the stored forms); an answer sorts
// them like every other object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "processing_devices/job_messages.h"
#include "transcription_jobs/records.h"

namespace zelvan::desktop_jobs {

using core::domain::Uuid;
using core::json::Decoded;
using core::json::Value;

// The inputs are the core's records.
using core::processing_devices::AttachmentInput;
using core::processing_devices::attachment_input_to_value;
using core::processing_devices::NoteInput;
using core::processing_devices::note_input_to_value;
// Transcription of a WAV file: the record the transcription jobs hand over.
using AudioInput = transcription_jobs::AudioInput;

// The input of a stored job; its kind is not written with it.
using Input = std::variant<NoteInput, AudioInput, AttachmentInput>;

enum class JobKind { Notes, Transcription, Extraction };

inline Decoded<NoteInput> read_note_input(const Value& value) {
  return core::processing_devices::read_note_input(value);
}
inline Decoded<AttachmentInput> read_attachment_input(const Value& value) {
  return core::processing_devices::read_attachment_input(value);
}
// Tried as a note input, then as an audio input, then as an attachment input.
Decoded<Input> read_stored_input(const Value& value);

Value input_to_value(const Input& input);

JobKind kind_of(const Input& input);
// "notes", "transcription", "extraction".
std::string_view kind_word(JobKind kind);
// The largest output an attempt of the kind may store.
std::uint64_t output_limit(JobKind kind);
// The job id and index every input begins with.
const Uuid& job_id_of(const Input& input);
std::uint32_t index_of(const Input& input);
// Bytes of uploaded data the input announces; 0 for a note input.
std::uint64_t data_bytes_of(const Input& input);

// The one extraction capability.
inline constexpr std::string_view kExtractionModelId = "extraction/poppler-tesseract-v1";
inline constexpr std::uint64_t kMaxAttachmentBytes = 33554432;

// "gguf/" followed by one or two parts of 64 lower-case hexadecimal digits,
// split on "/".
bool is_gguf_model_ref(std::string_view text);

// Index at most 99999; model id of 1 to 160 bytes; an even size from 46 to
// 691200044 bytes (a 44-byte header and up to six hours of 16 kHz samples);
// a lower-case SHA-256; a language of 1 to 16 bytes of "a"-"z" and "-".
bool audio_input_acceptable(const AudioInput& input);
// Index 0; the extraction model id; 1 to 33554432 bytes; a lower-case
// SHA-256; a language of 1 to 64 bytes of ASCII letters, digits, "+", "_".
bool attachment_input_acceptable(const AttachmentInput& input);
// Model id of 1 to 160 bytes (a valid model reference when it begins with
// "gguf/"); index at most 99999; 1 to 128 segments, one not blank, at most
// 12000 bytes in all; a system prompt of at most 4096 bytes; at least 1024
// context tokens (as a signed 32-bit number); 1 to 1024 output tokens, or up
// to the context tokens for a "translate/" model.
bool note_input_acceptable(const NoteInput& input);
bool input_acceptable(const Input& input);

}  // namespace zelvan::desktop_jobs
