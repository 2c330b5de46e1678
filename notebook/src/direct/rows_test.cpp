/*
 * Exercises the row codec from single column values up to whole rows that travel between
 * notebooks. Tests that need no database hand literals to the lookup, conversion and validation
 * functions; those on RowCodecTest work against the fixture's store_, where rows are stored sealed
 * and read_row returns them as base64 plaintext. Most tests walk a table of cases in which an
 * empty `refused` means the input must be accepted. Within a store test the steps build on each
 * other: rows are first created locally or by raw SQL, then read, deleted or written back, so
 * their order matters.
 */
#include "direct/rows.h"

#include <gtest/gtest.h>

#include "direct/testing/direct_fixture.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "generation_store/overview_record.h"
#include "json/parse.h"
#include "json/write.h"
#include "notes/notes_ops.h"
#include "text/base64.h"

namespace zelvan::rows {
namespace {

using core::domain::Uuid;
using core::json::Array;
using core::json::Value;
using test_support::kColumn;
using test_support::kDocument;
using test_support::kTask;

// Looks up a kind the test takes for granted. The check is EXPECT_NE because gtest's ASSERT macros
// return without a value and so do not compile in a function that returns one. The result is
// dereferenced either way, so pass just names that are in the synced list.
const SyncedKind& kind(std::string_view table) {
  const SyncedKind* found = kind_by_table(table);
  EXPECT_NE(found, nullptr) << table;
  return *found;
}

// A PlainRow carries its payload as base64 text, so the plain JSON of a case goes through here
// before it is put in a row. The encoder takes bytes, hence the view of the characters as uint8_t.
std::string base64(std::string_view text) {
  return core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Adds nothing to the shared fixture; it gives the tests that need store_, exec or seal a suite
// name of their own.
class RowCodecTest : public test_support::DirectFixture {};

// Pins the number of kinds and both ends of the scan order, so adding a kind, or moving the first
// or last one, has to be reflected here.
TEST(SyncedKinds, AreTheTwentyNineTablesInScanOrder) {
  ASSERT_EQ(synced_kinds().size(), 29u);
  EXPECT_EQ(synced_kinds().front().table.name, "translation_language_choices");
  EXPECT_EQ(synced_kinds().back().table.name, "document_output_choices");
  // Lookup is by exact spelling: "notes" is a kind, "Notes" is none. A table outside the list
  // gives null, not an error.
  EXPECT_EQ(kind_by_table("Notes"), nullptr);
  EXPECT_EQ(kind_by_table("device_peers"), nullptr);
  // The prefix is repeated before each key column, not put once in front of the list. With "NEW."
  // the two key columns give NEW.track_id,NEW.sequence; an empty prefix leaves the bare names.
  EXPECT_EQ(key_expression(kind("audio_track_chunks"), "NEW."), "json_array(NEW.track_id,NEW.sequence)");
  EXPECT_EQ(key_expression(kind("notes"), ""), "json_array(id)");
  // A kind without a payload has nothing to seal. Rows of document_recordings therefore appear
  // with an empty payload in the later tests.
  EXPECT_FALSE(kind("document_recordings").table.has_payload);
}

TEST(ColumnCodec, ChecksEachValueByItsColumn) {
  // `value` is JSON text, not a ready value, so that a case can tell 3 from 3.0 and can hold
  // numbers beyond a signed 64-bit integer.
  struct Case {
    std::string_view table;
    std::string_view column;
    std::string value;
    std::optional<EngineError::Variant> refused;
  };
  // The rule follows the column, not the table. A position may be negative, a version may not.
  // 9223372036854775807 is 2^63-1 and passes as a sequence, while one more is refused as a
  // version. 3.0 is refused although its value is whole. A UUID in braces and capitals passes this
  // codec; validate_row is stricter. A string that is no UUID gives InvalidIdentifier, but a
  // number in the same column gives InvalidConfig. Null passes for document_id of tasks and not
  // for that of map_nodes.
  const Case cases[] = {
      {"note_blocks", "position", "-5", std::nullopt},
      {"note_blocks", "position", "3.0", EngineError::InvalidConfig},
      {"note_blocks", "version", "-1", EngineError::InvalidConfig},
      {"note_blocks", "version", "9223372036854775808", EngineError::InvalidConfig},
      {"audio", "sequence", "9223372036854775807", std::nullopt},
      {"audio", "sequence", "true", EngineError::InvalidConfig},
      {"notes", "id", R"("{0F8FAD5B-D9CB-469F-A165-70867728950E}")", std::nullopt},
      {"notes", "id", R"("not an id")", EngineError::InvalidIdentifier},
      {"notes", "id", "7", EngineError::InvalidConfig},
      {"tasks", "document_id", "null", std::nullopt},
      {"map_nodes", "document_id", "null", EngineError::InvalidConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + std::string(c.column) + " " + c.value);
    auto converted = column_value(kind(c.table), c.column, *core::json::parse(c.value));
    if (c.refused) {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error().variant, *c.refused);
    } else {
      EXPECT_TRUE(converted);
    }
  }
  // With key_only set, the number of values must equal the number of key columns. The key of audio
  // also has a sequence, so the note id alone is refused even though it is a valid value.
  auto short_key = column_params(kind("audio"), Array{Value(std::string(kDocument))}, true);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().variant, EngineError::InvalidConfig);
}

TEST_F(RowCodecTest, RecordKeysMatchTheOwnersBindings) {
  const std::string track = "1c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string note = "2c9e6679-7425-40de-944b-e07fc1f90ae7";
  exec(sql::Sql("UPDATE direct_control SET importing=1"));
  // Chunk keys contain the note, which the chunk's own columns do not hold; record_key has to find
  // it through the track row. Both rows can carry a single zero byte as payload because the key is
  // formed from ids alone.
  exec(sql::Sql("INSERT INTO notes VALUES(?1,1,x'00')"), {note});
  exec(sql::Sql("INSERT INTO audio_tracks VALUES(?1,?2,x'00')"), {track, note});
  struct Case {
    std::string_view table;
    Array columns;
    std::string expected;
  };
  // Columns are given in table order, and the kind decides how they are arranged: {"t","d"}
  // becomes d:t for document_translations, while {"j","r"} stays j:r for generation_jobs. The
  // prefix may differ from the table name, as in "map-node". These strings are the associated data
  // of sealed payloads, so changing one makes rows already sealed under it impossible to open. The
  // short values also show that record_key does not demand UUIDs.
  const Case cases[] = {
      {"document_translations", {Value("t"), Value("d")}, "document_translations:d:t"},
      {"audio_track_chunks", {Value(track), Value(4)}, "audio-track-chunk:" + note + ":" + track + ":4"},
      {"audio", {Value("n"), Value(3)}, "audio:n:3"},
      {"map_nodes", {Value("m"), Value("d")}, "map-node:d:m"},
      {"generation_jobs", {Value("j"), Value("r")}, "generation-job:j:r"},
  };
  for (const Case& c : cases) {
    auto key = record_key(*store_, kind(c.table), c.columns);
    ASSERT_TRUE(key) << c.table;
    EXPECT_EQ(*key, c.expected);
  }
  // No track has this id, so the note cannot be found and the result is an error, not a key with a
  // gap in it.
  auto missing_track = record_key(*store_, kind("audio_track_chunks"), {Value(std::string(kTask)), Value(1)});
  ASSERT_FALSE(missing_track);
  EXPECT_EQ(missing_track.error().variant, EngineError::NotFound);
  EXPECT_FALSE(record_key(*store_, kind("document_recordings"), {Value("r"), Value("d")}));
}

TEST_F(RowCodecTest, RowsReadAndWriteBack) {
  put_column(kColumn, "Later");
  const Array key{Value(std::string(kColumn))};
  auto read = read_row(*store_, kind("task_columns"), key);
  // Two layers are tested: the outer result says whether reading succeeded, the inner optional
  // whether there is a row. A missing row, as in the next read, is a success with an empty
  // optional.
  ASSERT_TRUE(read && *read);
  ASSERT_TRUE((*read)->payload);
  auto absent = read_row(*store_, kind("task_columns"), Array{Value(std::string(kTask))});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(write_row(*store_, kind("task_columns"), key, std::nullopt));
  EXPECT_FALSE(*read_row(*store_, kind("task_columns"), key));
  // Deletion must be repeatable, since a deletion may arrive for a row that is already gone.
  ASSERT_TRUE(write_row(*store_, kind("task_columns"), key, std::nullopt)) << "deleting a missing row";
  auto written = write_row(*store_, kind("task_columns"), key, *read);
  ASSERT_TRUE(written) << written.error().detail;
  // The row was deleted before, so this write had to create it anew. The comparison is between
  // opened payloads; the sealed bytes are not compared.
  EXPECT_EQ(*read_row(*store_, kind("task_columns"), key), *read);
}

// A row written as a peer sends it raises the automation events its
// content completes, once; a deletion raises nothing.
TEST_F(RowCodecTest, WrittenRowsQueueTheEventsTheyComplete) {
  const std::string note = create_recording();
  {
    // Reports 2^40 bytes (1 TiB) free for whatever path is asked, so the result does not hang on
    // the disk of the machine running the test. The block ends the override once the transcript is
    // stored.
    const core::platform::testing::ScopedFreeSpace space(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); });
    test_support::make_ready(*store_, note);
    auto transcribed = notes::set_transcript(*store_, note, notes::TranscriptInput{{{0, 1000, "Hello"}}, "asr", 5, false, {}});
    ASSERT_TRUE(transcribed) << error_code(transcribed.error()) << transcribed.error().detail;
  }
  // The event id is built from the revision id of the newest transcript. The same transcript thus
  // gives the same id whether the event comes from the local change or from a written row.
  const std::string transcript = "transcript_ready:" + core::domain::format_uuid(
                                                           recordings::get_note(*store_, note)->transcripts.back().revision.id);
  // The dump puts one id on a line and closes the statement with "--", so an empty journal reads
  // "--\n" and a second event would show up as an extra line.
  const auto journal = [&] {
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id FROM automation_events ORDER BY seq")});
  };
  ASSERT_EQ(journal(), transcript + "\n--\n");
  auto link = sql::query_row<std::string>(store_->db,
                                          sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"),
                                          {note});
  ASSERT_TRUE(link);
  const Array link_key{Value(note)};
  // The link has no payload; its two columns, recording and document, are the whole row. Its key
  // is the recording alone, so link_key serves for both the note and the link.
  const direct::PlainRow link_row{{Value(note), Value(std::get<0>(*link))}, std::nullopt};
  const auto note_row = read_row(*store_, kind("notes"), link_key);
  ASSERT_TRUE(note_row && *note_row);

  const Uuid document = documents::create_document(*store_, "Plan", 1, std::nullopt)->id;
  document_generation::DocumentGeneration output;
  output.id = *documents::new_uuid();
  output.document_id = document;
  output.job_id = output.id;
  // One chunk of one is done, which makes the output complete.
  output.completed_chunks = output.total_chunks = 1;
  output.draft = *note_record::read_draft_notes(*core::json::parse(R"({"title":"N"})"));
  ASSERT_TRUE(document_generation::save_generation(*store_, output));
  const std::string output_id = core::domain::format_uuid(output.id);
  const Array output_key{Value(output_id)};
  // Reading the stored output back yields the form in which a peer would send it, which the cases
  // below then write.
  const auto output_row = read_row(*store_, kind("document_generations"), output_key);
  ASSERT_TRUE(output_row && *output_row);
  const std::string summary = "summary_ready:" + output_id;

  struct Case {
    std::string name;
    std::string_view table;
    Array key;
    std::optional<direct::PlainRow> row;
    std::string expected;
  };
  // The cases share one store and run in order. The link is written while it exists and then
  // removed, and the output likewise, so a deletion placed earlier would change what the later
  // cases find.
  const Case cases[] = {
      {"a note", "notes", link_key, *note_row, transcript + "\n--\n"},
      {"a recording joining a document", "document_recordings", link_key, link_row, transcript + "\n--\n"},
      {"a recording leaving a document", "document_recordings", link_key, std::nullopt, "--\n"},
      {"a document output in force", "document_generations", output_key, *output_row, summary + "\n--\n"},
      {"a deleted document output", "document_generations", output_key, std::nullopt, "--\n"},
  };
  exec(sql::Sql("UPDATE direct_control SET importing=1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the events of the setup and of the previous case, so the journal shows just what this
    // one write queued.
    exec(sql::Sql("DELETE FROM automation_events"));
    auto written = write_row(*store_, kind(c.table), c.key, c.row);
    ASSERT_TRUE(written) << written.error().detail;
    EXPECT_EQ(journal(), c.expected);
  }
}

TEST_F(RowCodecTest, AttemptsWithoutAnOrderTakeTheirRowid) {
  const std::string job = "3c9e6679-7425-40de-944b-e07fc1f90ae7";
  exec(sql::Sql("PRAGMA foreign_keys=OFF"));
  int made = 0;
  // Three stored forms: an order of zero, no order, and a positive order. The first two are
  // treated alike.
  for (const std::string_view order : {R"("order":0,)", "", R"("order":7,)"}) {
    // The literal is one character short of a UUID and the counter supplies the last one, so this
    // works for at most ten attempts.
    const std::string id = "4c9e6679-7425-40de-944b-e07fc1f90ae" + std::to_string(made++);
    const std::string record = "{" + std::string(order) + R"("id":")" + id + R"(","job_id":")" + job + R"("})";
    // The payload is sealed under the same record key that read_row forms from the row, job before
    // id. With any other text here the payload would not open.
    exec(sql::Sql("INSERT INTO generation_attempts(id,job_id,payload) VALUES(?1,?2,?3)"),
         {id, job, seal("generation-attempt:" + job + ":" + id, record)});
    auto rowid = sql::query_row<std::int64_t>(store_->db, sql::Sql("SELECT rowid FROM generation_attempts WHERE id=?1"),
                                              {id});
    auto row = read_row(*store_, kind("generation_attempts"), Array{Value(id)});
    ASSERT_TRUE(row && *row) << (row ? "" : row.error().detail);
    const auto plain = core::text::decode_base64(*(*row)->payload);
    const std::string text(plain->begin(), plain->end());
    if (order == R"("order":7,)") {
      EXPECT_EQ(text, record) << "a positive order travels as stored";
    } else {
      // The rowid is written as the last member. A stored "order":0 at the front is therefore gone
      // from its place: with rowid 1, {"order":0,"id":…,"job_id":…} travels as
      // {"id":…,"job_id":…,"order":1}.
      EXPECT_EQ(text, R"({"id":")" + id + R"(","job_id":")" + job + R"(","order":)" +
                          std::to_string(std::get<0>(*rowid)) + "}");
    }
  }
}

// A stored translation of `id` in the scope kDocument, `members` added
// after (and overriding) the usual ones.
std::string translation(const std::string& id, std::string_view members) {
  // The text is empty here, so a case that wants an acceptable translation has to supply one.
  // `members` is the inside of an object without its braces, such as "text":"Hallo".
  auto value = core::json::parse(R"({"id":")" + id + R"(","scope_id":")" + std::string(kDocument) +
                                 R"(","target_language":"de","source":"Hello","text":"","user_edited":false,)"
                                 R"("model_id":"m","created_at_unix_ms":5})");
  const auto extra = core::json::parse("{" + std::string(members) + "}");
  for (const auto& [name, member] : extra->as_object()) value->set(name, member);
  return *core::json::write(*value);
}
// `language` and `revision` go in as raw JSON, so a language needs its own quotes. That lets a
// case pass the number 7 as a language or a revision too large for a signed integer.
std::string choice(const std::string& id, std::string_view language, std::string_view revision) {
  return R"({"id":")" + id + R"(","language":)" + std::string(language) + R"(,"revision":)" + std::string(revision) +
         R"(,"changed_at_unix_ms":9})";
}
// Goes through the real record writer, so the accepted case has the members a stored overview
// needs. The notebook id is kDocument, matching the second column of the row it is used in.
std::string overview(const std::string& id) {
  notebook_overview::Overview output;
  output.id = *core::domain::parse_uuid(id);
  output.notebook_id = *core::domain::parse_uuid(kDocument);
  output.job_id = output.id;
  output.version = 1;
  output.origin = "model";
  return *notebook_overview::write_overview_record(output);
}

// Needs no store: validate_row judges a row by its kind, its key and the size limit alone.
TEST(RowValidation, RefusesRowsThatDoNotMatchTheirKeyOrContent) {
  const std::string id = std::string(kTask);
  const std::string upper = "9B2D2A7E-4A1C-4E8E-9F8E-3F5D6C7B8A90";
  struct Case {
    std::string name;
    std::string_view table;
    direct::PlainRow row;
    std::uint64_t max;
    std::optional<EngineError::Variant> refused;
  };
  // Two ids in the order row, parent. Several two-column kinds share this pair, and their payloads
  // must repeat both values.
  const Array task{Value(id), Value(std::string(kDocument))};
  const std::string task_payload = R"({"id":")" + id + R"(","document_id":")" + std::string(kDocument) + R"("})";
  // The variant tells which check refused. 201 characters are not valid base64, yet the answer is
  // ObjectTooLarge, so the length is checked before decoding. 200 characters decode to 150 bytes,
  // over the limit of 100. The capitals case agrees with its key but not with the id text in its
  // payload. A bad language tag is AuthenticationFailed in a translation and InvalidConfig in a
  // language choice, where "de-ch" passes and "de-CH" does not. Unknown or missing members give
  // Json.
  const Case cases[] = {
      {"a matching task", "tasks", {task, base64(task_payload)}, 1 << 20, std::nullopt},
      {"no payload", "tasks", {task, std::nullopt}, 1 << 20, EngineError::AuthenticationFailed},
      {"payload not base64", "tasks", {task, "A"}, 1 << 20, EngineError::AuthenticationFailed},
      {"payload not JSON", "tasks", {task, base64("{")}, 1 << 20, EngineError::Json},
      {"id in capitals", "tasks", {{Value(upper), Value(std::string(kDocument))}, base64(task_payload)}, 1 << 20,
       EngineError::AuthenticationFailed},
      {"one column short", "tasks", {{Value(id)}, base64(task_payload)}, 1 << 20, EngineError::InvalidConfig},
      {"201 characters over a maximum of 100", "tasks", {task, std::string(201, 'A')}, 100,
       EngineError::ObjectTooLarge},
      {"150 bytes over a maximum of 100", "tasks", {task, std::string(200, 'A')}, 100, EngineError::ObjectTooLarge},
      {"pinned as a number", "speaker_choices", {{Value(id)}, base64(R"({"pinned":1})")}, 1 << 20,
       EngineError::AuthenticationFailed},
      {"pinned as a boolean", "speaker_choices", {{Value(id)}, base64(R"({"pinned":false})")}, 1 << 20, std::nullopt},
      {"a recording without its payload", "document_recordings", {task, std::nullopt}, 1 << 20, std::nullopt},
      {"a document translation", "document_translations", {task, base64(translation(id, R"("text":"Hallo")"))},
       1 << 20, std::nullopt},
      {"a notebook translation", "notebook_translations", {task, base64(translation(id, R"("text":"Hallo")"))},
       1 << 20, std::nullopt},
      {"a translation of another scope", "document_translations",
       {{Value(id), Value(std::string(kColumn))}, base64(translation(id, R"("text":"Hallo")"))}, 1 << 20,
       EngineError::AuthenticationFailed},
      {"a blank translated text", "document_translations", {task, base64(translation(id, R"("text":" \n")"))},
       1 << 20, EngineError::AuthenticationFailed},
      {"a target that is no language tag", "document_translations",
       {task, base64(translation(id, R"("text":"Hallo","target_language":"german!")"))}, 1 << 20,
       EngineError::AuthenticationFailed},
      {"a translation with a member it does not define", "document_translations",
       {task, base64(translation(id, R"("text":"Hallo","note":1)"))}, 1 << 20, EngineError::Json},
      {"a language choice", "translation_language_choices", {{Value(id)}, base64(choice(id, "\"de-ch\"", "3"))},
       1 << 20, std::nullopt},
      {"a language not in its normalised form", "translation_language_choices",
       {{Value(id)}, base64(choice(id, "\"de-CH\"", "3"))}, 1 << 20, EngineError::InvalidConfig},
      {"a language that is no tag", "translation_language_choices", {{Value(id)}, base64(choice(id, "\"d\"", "3"))},
       1 << 20, EngineError::InvalidConfig},
      {"a negative revision", "translation_language_choices", {{Value(id)}, base64(choice(id, "\"de\"", "-1"))},
       1 << 20, EngineError::InvalidConfig},
      {"a revision beyond a signed integer", "translation_language_choices",
       {{Value(id)}, base64(choice(id, "\"de\"", "9223372036854775808"))}, 1 << 20, EngineError::InvalidConfig},
      {"a language that is not text", "translation_language_choices", {{Value(id)}, base64(choice(id, "7", "3"))},
       1 << 20, EngineError::Json},
      {"a notebook output", "notebook_outputs", {task, base64(overview(id))}, 1 << 20, std::nullopt},
      {"a notebook output with only its ids", "notebook_outputs",
       {task, base64(R"({"id":")" + id + R"(","notebook_id":")" + std::string(kDocument) + R"("})")}, 1 << 20,
       EngineError::Json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is taken from the row's own first column, so key and columns agree and a refusal
    // comes from the column count, the size or the payload.
    const Array key{c.row.columns.empty() ? Value(id) : c.row.columns[0]};
    auto checked = validate_row(kind(c.table), c.name == "id in capitals" ? Array{Value(upper)} : key, c.row, c.max);
    if (c.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().variant, *c.refused);
    } else {
      EXPECT_TRUE(checked) << checked.error().detail;
    }
  }
}

}  // namespace
}  // namespace zelvan::rows
