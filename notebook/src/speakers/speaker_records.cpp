#include "speakers/speaker_records.h"


#include "json/parse.h"
#include "json/record.h"
#include "json/text_cursor.h"
#include "json/write.h"

namespace zelvan::speakers {
namespace {

using core::json::decode_failure;
using core::json::Decoded;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;

namespace field = core::json::field;
namespace kind = core::json::kind;

// The array form carries all five values, null for no confidence.
constexpr auto kTurnRecord = core::json::record<SpeakerTurn>(
    {.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 5},
    field::required("id", &SpeakerTurn::id, kind::text),
    field::required("start_ms", &SpeakerTurn::start_ms, kind::u64),
    field::required("end_ms", &SpeakerTurn::end_ms, kind::u64),
    field::required("speaker_id", &SpeakerTurn::speaker_id, kind::text),
    field::optional("confidence", &SpeakerTurn::confidence, kind::float32));

bool read_turn_text(core::json::TextCursor& c, SpeakerTurn& turn) { return kTurnRecord.read_text(c, turn); }
bool write_turn_text(std::string& out, const SpeakerTurn& turn) { return kTurnRecord.write_text(turn, out); }

// An object only; the members it does not name are kept, the later of a
// repeated one winning, and written back after its own in byte order.
constexpr auto kRevisionRecord = core::json::record<SpeakerRevision>(
    {.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
    field::required("id", &SpeakerRevision::id, kind::text),
    field::required("recording_id", &SpeakerRevision::recording_id, kind::text),
    field::optional("parent_revision_id", &SpeakerRevision::parent_revision_id, kind::text),
    field::required("source", &SpeakerRevision::source, kind::text),
    field::required("model_id", &SpeakerRevision::model_id, kind::text),
    field::required("created_at_unix_ms", &SpeakerRevision::created_at_unix_ms, kind::i64),
    // Speaker id to name; a repeated id keeps its last name.
    field::required("speakers", &SpeakerRevision::speakers, kind::map_of(kind::text)),
    field::required("turns", &SpeakerRevision::turns,
                    kind::list(kind::custom(read_speaker_turn, speaker_turn_to_value, read_turn_text, write_turn_text))),
    field::kept(&SpeakerRevision::other_members, core::json::kept_map));

}  // namespace

Decoded<SpeakerTurn> read_speaker_turn(const Value& value) { return kTurnRecord.read(value); }
Value speaker_turn_to_value(const SpeakerTurn& turn) { return kTurnRecord.write(turn); }
Decoded<SpeakerRevision> read_speaker_revision(const Value& value) { return kRevisionRecord.read(value); }
Value speaker_revision_to_value(const SpeakerRevision& revision) { return kRevisionRecord.write(revision); }

Decoded<SpeakerRevision> decode_speaker_revision(std::string_view text) {
  {
    // Straight from the text where it can; the tree has the last word.
    SpeakerRevision revision{};
    core::json::TextCursor cursor(text);
    if (kRevisionRecord.read_text(cursor, revision) && cursor.at_end()) return revision;
  }
  auto value = core::json::parse(text, core::json::kRecordDepth);
  if (!value) return decode_failure(std::move(value).error().detail);
  return read_speaker_revision(*value);
}

std::optional<std::string> encode_speaker_revision(const SpeakerRevision& revision) {
  return core::json::write(speaker_revision_to_value(revision), core::json::MemberOrder::Declared);
}

}  // namespace zelvan::speakers
