#include "transcription_jobs/records.h"

#include "json/parse.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::transcription_jobs {

using namespace core::json;
using core::domain::format_uuid;

namespace {

void add(Object& o, std::string_view name, Value value) { o.push_back({std::string(name), std::move(value)}); }

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }
Value uuid_or_null(const std::optional<Uuid>& id) { return id ? Value(format_uuid(*id)) : Value(); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- AudioInput ---------------------------------------------------------------

Decoded<AudioInput> read_audio_input(const Value& value) {
  static constexpr std::string_view kNames[] = {"job_id", "index",    "model_id", "bytes",
                                                "sha256", "language", "use_vad"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames));
  AudioInput out;
  ZV_TRY_ASSIGN(out.job_id, read_required(f, 0, read_uuid));
  ZV_TRY_ASSIGN(out.index, read_required(f, 1, read_u32));
  ZV_TRY_ASSIGN(out.model_id, read_required(f, 2, read_text));
  ZV_TRY_ASSIGN(out.bytes, read_required(f, 3, read_u64));
  ZV_TRY_ASSIGN(out.sha256, read_required(f, 4, read_text));
  ZV_TRY_ASSIGN(out.language, read_required(f, 5, read_text));
  ZV_TRY_ASSIGN(out.use_vad, read_required(f, 6, read_bool));
  return out;
}

Value audio_input_to_value(const AudioInput& input) {
  Object o;
  add(o, "job_id", Value(format_uuid(input.job_id)));
  add(o, "index", Value(input.index));
  add(o, "model_id", Value(input.model_id));
  add(o, "bytes", Value(input.bytes));
  add(o, "sha256", Value(input.sha256));
  add(o, "language", Value(input.language));
  add(o, "use_vad", Value(input.use_vad));
  return Value(std::move(o));
}

bool check_audio_input(const AudioInput& input) {
  if (input.index > 99999) return false;
  if (input.model_id.empty() || input.model_id.size() > 160) return false;
  if (input.bytes % 2 != 0 || input.bytes < 46 || input.bytes >= 691200045) return false;
  if (!core::text::is_lower_hex_digest(input.sha256)) return false;
  if (input.language.empty() || input.language.size() > 16) return false;
  for (char c : input.language) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// ---- LocalProgress and LocalWindow ----------------------------------------------

Decoded<LocalProgress> read_local_progress(const Value& value) {
  static constexpr std::string_view kNames[] = {"completed_samples", "total_samples"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames, Shapes::ObjectOrArray, Unknown::Ignore));
  LocalProgress out;
  ZV_TRY_ASSIGN(out.completed_samples, read_required(f, 0, read_u64));
  ZV_TRY_ASSIGN(out.total_samples, read_required(f, 1, read_u64));
  return out;
}

Value local_progress_to_value(const LocalProgress& progress) {
  Object o;
  add(o, "completed_samples", Value(progress.completed_samples));
  add(o, "total_samples", Value(progress.total_samples));
  return Value(std::move(o));
}

Decoded<LocalWindow> read_local_window(const Value& value) {
  static constexpr std::string_view kNames[] = {"start_sample", "end_sample", "segments", "detected_language"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames, Shapes::ObjectOrArray, Unknown::Ignore));
  LocalWindow out;
  ZV_TRY_ASSIGN(out.start_sample, read_required(f, 0, read_u64));
  ZV_TRY_ASSIGN(out.end_sample, read_required(f, 1, read_u64));
  ZV_TRY_ASSIGN(out.segments, read_required(f, 2, read_incoming_segments));
  ZV_TRY_ASSIGN(out.detected_language, read_optional(f, 3, read_text));
  return out;
}

Value local_window_to_value(const LocalWindow& window) {
  Object o;
  add(o, "start_sample", Value(window.start_sample));
  add(o, "end_sample", Value(window.end_sample));
  Array segments;
  segments.reserve(window.segments.size());
  for (const IncomingSegment& segment : window.segments) segments.push_back(incoming_segment_to_value(segment));
  add(o, "segments", Value(std::move(segments)));
  add(o, "detected_language", text_or_null(window.detected_language));
  return Value(std::move(o));
}

// ---- Transcript -------------------------------------------------------------------

Decoded<Transcript> read_transcript(const Value& value) {
  static constexpr std::string_view kNames[] = {"segments", "detected_language"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames));
  Transcript out;
  ZV_TRY_ASSIGN(out.segments, read_required(f, 0, read_incoming_segments));
  ZV_TRY_ASSIGN(out.detected_language, read_optional(f, 1, read_text));
  return out;
}

Decoded<Transcript> decode_transcript(std::string_view text) {
  auto parsed = parse(text, kRecordDepth);
  if (!parsed) return decode_failure(std::move(parsed).error().detail);
  return read_transcript(*parsed);
}

// ---- Job ------------------------------------------------------------------------------

Decoded<Job> read_job(const Value& value) {
  static constexpr std::string_view kNames[] = {
      "id",    "recording_id", "peer",   "model_id", "language", "use_vad",  "source_track", "source_hash",
      "input", "revision",     "parent", "attempt",  "received", "complete", "created_at",   "local"};
  // The array form may leave off only "local".
  if (value.is_array() && value.as_array().size() < 15) return decode_failure("too few elements");
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames, Shapes::ObjectOrArray, Unknown::Ignore));
  Job out;
  ZV_TRY_ASSIGN(out.id, read_required(f, 0, read_uuid));
  ZV_TRY_ASSIGN(out.recording_id, read_required(f, 1, read_text));
  ZV_TRY_ASSIGN(out.peer, read_optional(f, 2, peers::read_peer_scope));
  ZV_TRY_ASSIGN(out.model_id, read_required(f, 3, read_text));
  ZV_TRY_ASSIGN(out.language, read_required(f, 4, read_text));
  ZV_TRY_ASSIGN(out.use_vad, read_required(f, 5, read_bool));
  ZV_TRY_ASSIGN(out.source_track, read_optional(f, 6, read_text));
  ZV_TRY_ASSIGN(out.source_hash, read_required(f, 7, read_text));
  ZV_TRY_ASSIGN(out.input, read_optional(f, 8, read_audio_input));
  ZV_TRY_ASSIGN(out.revision, read_required(f, 9, read_uuid));
  ZV_TRY_ASSIGN(out.parent, read_optional(f, 10, read_uuid));
  ZV_TRY_ASSIGN(out.attempt, read_optional(f, 11, read_uuid));
  ZV_TRY_ASSIGN(out.received, read_required(f, 12, read_u64));
  ZV_TRY_ASSIGN(out.complete, read_required(f, 13, read_bool));
  ZV_TRY_ASSIGN(out.created_at, read_required(f, 14, read_i64));
  ZV_TRY_ASSIGN(out.local, read_optional(f, 15, read_local_progress));
  return out;
}

Value job_to_value(const Job& job) {
  Object o;
  add(o, "id", Value(format_uuid(job.id)));
  add(o, "recording_id", Value(job.recording_id));
  add(o, "peer", job.peer ? peers::peer_scope_to_value(*job.peer) : Value());
  add(o, "model_id", Value(job.model_id));
  add(o, "language", Value(job.language));
  add(o, "use_vad", Value(job.use_vad));
  add(o, "source_track", text_or_null(job.source_track));
  add(o, "source_hash", Value(job.source_hash));
  add(o, "input", job.input ? audio_input_to_value(*job.input) : Value());
  add(o, "revision", Value(format_uuid(job.revision)));
  add(o, "parent", uuid_or_null(job.parent));
  add(o, "attempt", uuid_or_null(job.attempt));
  add(o, "received", Value(job.received));
  add(o, "complete", Value(job.complete));
  add(o, "created_at", Value(job.created_at));
  if (job.local) add(o, "local", local_progress_to_value(*job.local));
  return Value(std::move(o));
}

std::string encode_job(const Job& job) {
  // Only integers, booleans and texts: writing cannot fail.
  return write(job_to_value(job), MemberOrder::Declared).value_or(std::string());
}

// ---- Language tags ------------------------------------------------------------------

bool is_valid_language_tag(std::string_view text) {
  if (text.empty() || text.size() > 35) return false;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part = text.substr(start, dash == std::string_view::npos ? text.size() - start : dash - start);
    if (first) {
      if (part.size() < 2 || part.size() > 3) return false;
      for (char c : part) {
        if (!is_ascii_letter(c)) return false;
      }
    } else {
      if (part.empty() || part.size() > 8) return false;
      for (char c : part) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
      }
    }
    if (dash == std::string_view::npos) return true;
    first = false;
    start = dash + 1;
  }
}

}  // namespace zelvan::transcription_jobs
