// Stored payloads of every record family, frozen as the writers wrote them
// before the records were described declaratively. Each must read and
// re-encode byte for byte; a payload in another accepted form (an array, a
// repeated or null member) must re-encode to the form written beside it.
//
// A fixture line is a payload, or a payload, a tab and its expected
// encoding. Empty lines and lines starting with "#" are passed over.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "account_session/session_store.h"
#include "audio_tracks/track.h"
#include "desktop_jobs/job_store.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "json/write.h"
#include "note_record/note_record.h"
#include "recording_controls/recording_controls.h"
#include "recordings/journal_records.h"
#include "settings/model_settings.h"
#include "speakers/speaker_choice.h"
#include "speakers/speaker_records.h"
#include "transcription_jobs/records.h"
#include "trust/account_trust.h"
#include "trust/peer_scope.h"

namespace zelvan {
namespace {

using core::json::Decoded;
using core::json::Value;
using Recode = std::function<std::optional<std::string>(std::string_view)>;

// Parses, reads with `read`, writes back with `to_value`.
template <class Read, class ToValue>
Recode through_value(Read read, ToValue to_value) {
  // The functions are captured by value because the returned Recode outlives this call's
  // parameters.
  return [read, to_value](std::string_view text) -> std::optional<std::string> {
    // A text that does not parse and a record that is refused both give nullopt, so the test
    // reports them alike.
    auto parsed = core::json::parse(text, core::json::kRecordDepth);
    if (!parsed) return std::nullopt;
    auto record = read(*parsed);
    if (!record) return std::nullopt;
    // Members are written in declared order, so moving a field in a record's description changes
    // the output and fails the comparison.
    return core::json::write(to_value(*record), core::json::MemberOrder::Declared);
  };
}

// For families whose decoder takes the text itself and whose encoder gives text back; parsing and
// member order are then left to them.
template <class Decode, class Encode>
Recode through_text(Decode decode, Encode encode) {
  return [decode, encode](std::string_view text) -> std::optional<std::string> {
    auto record = decode(text);
    if (!record) return std::nullopt;
    // The explicit optional lets an encoder return either a string or an optional string.
    return std::optional<std::string>(encode(*record));
  };
}

// Hides the differing record types behind one text-to-text function, so a single loop can run all
// the families.
struct Family {
  const char* file;
  Recode recode;
};

std::vector<Family> families() {
  namespace nr = note_record;
  namespace cj = capture_journal;
  namespace at = audio_tracks;
  namespace tj = transcription_jobs;
  // A family added here also needs a fixture file with at least one payload, or the test fails.
  return {
      {"note.jsonl", through_text(nr::decode_note, nr::encode_note)},
      {"journal_cursor.jsonl", through_text(cj::decode_cursor, cj::encode_cursor)},
      {"journal_event.jsonl", through_text(cj::decode_event, cj::encode_event)},
      {"track.jsonl", through_text(at::decode_track, at::encode_track)},
      {"voice_import.jsonl", through_text(at::decode_voice_import, at::encode_voice_import)},
      {"transcription_job.jsonl", through_value(tj::read_job, tj::job_to_value)},
      {"local_window.jsonl", through_value(tj::read_local_window, tj::local_window_to_value)},
      {"settings.jsonl", through_text(settings::read_settings_text, settings::write_settings_text)},
      {"document.jsonl", through_value(documents::decode_document, documents::document_to_value)},
      {"note_block.jsonl", through_value(documents::decode_note_block, documents::note_block_to_value)},
      {"attachment.jsonl", through_value(documents::decode_attachment, documents::attachment_to_value)},
      {"speaker_revision.jsonl",
       through_text(speakers::decode_speaker_revision, speakers::encode_speaker_revision)},
      {"speaker_choice.jsonl", through_text(speakers::decode_choice, speakers::encode_choice)},
      {"marker.jsonl", through_value(recording_controls::read_marker, recording_controls::marker_to_value)},
      {"account_session.jsonl",
       through_value(account_session::read_account_session, account_session::account_session_value)},
      {"trust_snapshot.jsonl", through_value(account_trust::read_account_trust_snapshot,
                                             account_trust::account_trust_snapshot_value)},
      {"desktop_job.jsonl", through_value(desktop_jobs::read_stored_job, desktop_jobs::stored_job_to_value)},
      {"desktop_draft.jsonl", through_value(desktop_jobs::read_draft, desktop_jobs::draft_to_value)},
      {"peer_scope.jsonl", through_value(peers::read_peer_scope, peers::peer_scope_to_value)},
  };
}

TEST(RecordGoldens, EveryFrozenPayloadReEncodesAsWritten) {
  for (const Family& family : families()) {
    const std::string path = std::string(ZELVAN_GOLDEN_DIR) + "/" + family.file;
    std::ifstream in(path);
    // A file that does not open ends the whole test, so the families after it are not run; a
    // payload that differs lets the loop go on.
    ASSERT_TRUE(in) << path;
    std::string line;
    int number = 0;
    int payloads = 0;
    // The number counts skipped lines too, so the failure message gives the real place in the
    // file.
    while (std::getline(in, line)) {
      ++number;
      if (line.empty() || line[0] == '#') continue;
      // The first tab splits the line. JSON strings cannot hold a raw tab, so the cut never falls
      // inside a string of a valid payload, but a tab used as spacing between members would be
      // taken for the separator.
      const auto tab = line.find('\t');
      // Without a tab the position is npos, and substr then takes the whole line.
      const std::string payload = line.substr(0, tab);
      // A lone payload is its own expected encoding, which makes the check byte for byte.
      const std::string expected = tab == std::string::npos ? payload : line.substr(tab + 1);
      const auto again = family.recode(payload);
      // A refused payload becomes the text "<refused>", so it shows up as a plain mismatch. A
      // fixture line with that word after its tab would therefore state that the payload must be
      // refused.
      EXPECT_EQ(again.value_or("<refused>"), expected) << family.file << ":" << number;
      ++payloads;
    }
    // A file that is empty or holds nothing but comments would otherwise pass without checking
    // anything.
    EXPECT_GT(payloads, 0) << family.file;
  }
}

}  // namespace
}  // namespace zelvan
