/*
 * Describes each stored or received record once, as a constexpr table of fields, and lets the thin
 * read and write functions run that table in one direction or the other. Windows and transcripts
 * share one segment list kind, so both accept the same segments. Most readers take a value that is
 * already parsed; decode_transcript starts from text and parses it first. The limits on audio
 * inputs and language tags stand apart from the tables, and the readers here do not apply them, so
 * a caller that needs those limits runs the checks itself.
 */
#include "transcription_jobs/records.h"

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::transcription_jobs {

using namespace core::json;
using core::domain::format_uuid;

namespace {

// Comparing ranges directly keeps the answer independent of the C locale, and a byte outside ASCII
// fails even where char is signed and the byte is negative.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr auto kSegmentsKind = kind::list(kind::custom(read_incoming_segment, incoming_segment_to_value));

// Field order is also the order of the array form: [1,2] reads as 1 completed of 2 total. Both
// fields are u64, so swapping these lines would still compile but exchange the numbers in array
// input.
constexpr auto kLocalProgressRecord = record<LocalProgress>(
    {.unknown = Unknown::Ignore},
    field::required("completed_samples", &LocalProgress::completed_samples, kind::u64),
    field::required("total_samples", &LocalProgress::total_samples, kind::u64));

// A missing language reads as none and is written back as null, because this field lacks the
// OmitWhenNone that the job's "local" has.
constexpr auto kLocalWindowRecord = record<LocalWindow>(
    {.unknown = Unknown::Ignore}, field::required("start_sample", &LocalWindow::start_sample, kind::u64),
    field::required("end_sample", &LocalWindow::end_sample, kind::u64),
    field::required("segments", &LocalWindow::segments, kSegmentsKind),
    field::optional("detected_language", &LocalWindow::detected_language, kind::text));

// The default options refuse unknown members, unlike the tables for stored records.
constexpr auto kTranscriptRecord = record<Transcript>(
    {}, field::required("segments", &Transcript::segments, kSegmentsKind),
    field::optional("detected_language", &Transcript::detected_language, kind::text));

// The array form may leave off only "local".
constexpr auto kJobRecord = record<Job>(
    {.unknown = Unknown::Ignore, .min_elements = 15}, field::required("id", &Job::id, kind::uuid),
    field::required("recording_id", &Job::recording_id, kind::text),
    field::optional("peer", &Job::peer, peers::kPeerScopeKind),
    field::required("model_id", &Job::model_id, kind::text),
    field::required("language", &Job::language, kind::text),
    field::required("use_vad", &Job::use_vad, kind::boolean),
    field::optional("source_track", &Job::source_track, kind::text),
    field::required("source_hash", &Job::source_hash, kind::text),
    field::optional("input", &Job::input, kind::custom(read_audio_input, audio_input_to_value)),
    field::required("revision", &Job::revision, kind::uuid),
    field::optional("parent", &Job::parent, kind::uuid),
    field::optional("attempt", &Job::attempt, kind::uuid),
    field::required("received", &Job::received, kind::u64),
    field::required("complete", &Job::complete, kind::boolean),
    field::required("created_at", &Job::created_at, kind::i64),
    field::optional("local", &Job::local, kind::custom(read_local_progress, local_progress_to_value),
                    Write::OmitWhenNone));

}  // namespace

// ---- AudioInput ---------------------------------------------------------------


bool check_audio_input(const AudioInput& input) {
  if (input.index > 99999) return false;
  if (input.model_id.empty() || input.model_id.size() > 160) return false;
  // 46 bytes is the 44-byte header plus one 2-byte sample. Six hours are 21600 s × 16000 samples ×
  // 2 bytes = 691200000, so with the header the largest accepted size is 691200044.
  if (input.bytes % 2 != 0 || input.bytes < 46 || input.bytes >= 691200045) return false;
  if (!core::text::is_lower_hex_digest(input.sha256)) return false;
  if (input.language.empty() || input.language.size() > 16) return false;
  // Differs from is_valid_language_tag: "en-US" passes there but fails here for its capitals, and
  // part lengths are not examined here.
  for (char c : input.language) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// ---- LocalProgress and LocalWindow ----------------------------------------------

Decoded<LocalProgress> read_local_progress(const Value& value) { return kLocalProgressRecord.read(value); }
Value local_progress_to_value(const LocalProgress& progress) { return kLocalProgressRecord.write(progress); }
Decoded<LocalWindow> read_local_window(const Value& value) { return kLocalWindowRecord.read(value); }
Value local_window_to_value(const LocalWindow& window) { return kLocalWindowRecord.write(window); }

// ---- Transcript -------------------------------------------------------------------

Decoded<Transcript> read_transcript(const Value& value) { return kTranscriptRecord.read(value); }

Decoded<Transcript> decode_transcript(std::string_view text) {
  auto parsed = parse(text, kRecordDepth);
  // A parse error is turned into a decode failure carrying the parser's detail, so callers handle
  // malformed text and a wrong shape through the same result type.
  if (!parsed) return decode_failure(std::move(parsed).error().detail);
  return read_transcript(*parsed);
}

// ---- Job ------------------------------------------------------------------------------

Decoded<Job> read_job(const Value& value) { return kJobRecord.read(value); }
Value job_to_value(const Job& job) { return kJobRecord.write(job); }

std::string encode_job(const Job& job) {
  // Only integers, booleans and texts: writing cannot fail.
  return write(job_to_value(job), MemberOrder::Declared).value_or(std::string());
}

// ---- Language tags ------------------------------------------------------------------

bool is_valid_language_tag(std::string_view text) {
  if (text.empty() || text.size() > 35) return false;
  std::size_t start = 0;
  bool first = true;
  // Takes one part per round and leaves only by returning. For "en-US" the dash is at 2, so "en"
  // is checked and start becomes 3; the next search finds no dash, and "US" is the last part.
  while (true) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part = text.substr(start, dash == std::string_view::npos ? text.size() - start : dash - start);
    if (first) {
      if (part.size() < 2 || part.size() > 3) return false;
      for (char c : part) {
        if (!is_ascii_letter(c)) return false;
      }
    } else {
      // Catches the empty part in "en--US" and after a closing dash: for "en-" start equals the
      // size, which substr allows, giving an empty view.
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
