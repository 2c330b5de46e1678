/*
 * Checks how document, block and attachment records are written and read, and how the rows that
 * hold them behave when stored, moved or altered. The first tests work on JSON values alone; the
 * later ones open a notebook in a temporary folder, prepare or store records through the documents
 * functions, then read them back. Some change rows with plain SQL or leave a prepared change to go
 * stale, then check which error comes back, and often that the rows kept their earlier state. A
 * prepared change reaches the database only when a test saves it, so the order of prepare,
 * competing write and save decides the outcome.
 */
#include "documents/documents.h"

#include <gtest/gtest.h>

#include "documents/capture_sources.h"
#include "documents/testing/attachment_rows.h"
#include "identity/device_identity.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "platform/free_space.h"
#include "recordings/notes.h"
#include "sql/transaction.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::documents {
namespace {

using core::json::Value;
using core::json::testing::written;

// Well-formed ids in the lower-case, hyphenated form the writer puts out, so they can be spliced
// into expected JSON. None has a row in a new notebook, which lets kDocId also stand for an id
// that is not found.
constexpr const char* kDocId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kRecA = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kRecB = "16fd2706-8baf-433b-82eb-8c7fada847da";

// The parse result is dereferenced unchecked, so `text` must be a valid id; pass constants, not
// input under test.
Uuid uuid(const char* text) { return *core::domain::parse_uuid(text); }

template <class T>
EngineError::Variant error_of(const EngineResult<T>& result) {
  // EXPECT rather than ASSERT, because ASSERT returns void and this function returns a value.
  // After an unexpected success the test is already marked failed, and the default variant merely
  // avoids reading an error that is not there.
  EXPECT_FALSE(result.has_value());
  return result ? EngineError::Variant{} : result.error().variant;
}

TEST(DocumentRecords, WrittenInDeclaredOrderWithExtrasSortedAfter) {
  // The input is out of declared order, has its id in upper case without hyphens, and omits
  // legacy_recording_id and title_overridden. Writing it back must restore the order and the id's
  // usual form, spell out null and false for the omitted members, and put alpha before zeta
  // although zeta was read first.
  auto read = decode_document(*core::json::parse(
      R"({"zeta":1,"title":"T","id":"0F8FAD5BD9CB469FA16570867728950E","version":3,"created_at_unix_ms":-1,)"
      R"("updated_at_unix_ms":2,"organization":{"tags":["a"],"keep":null},"alpha":[true]})"));
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(written(document_to_value(*read)),
            std::string(R"({"id":")") + kDocId +
                R"(","version":3,"title":"T","created_at_unix_ms":-1,"updated_at_unix_ms":2,)"
                R"("legacy_recording_id":null,"title_overridden":false,)"
                R"("organization":{"pinned":false,"archived":false,"trashed":false,"tags":["a"],"keep":null},)"
                R"("alpha":[true],"zeta":1})");

  // Default organization is left out; a new block writes "removed" only when set.
  Document plain;
  plain.id = uuid(kDocId);
  // An absent member is a null pointer, not a null value, so this proves the key itself is
  // missing.
  EXPECT_EQ(document_to_value(plain).find("organization"), nullptr);
  NoteBlock block;
  block.id = uuid(kRecA);
  block.document_id = uuid(kDocId);
  block.kind = "audio";
  block.data = Value::object();
  block.data.set("recording_id", kRecA);
  // Version 1 and position 0 are written although the test never set them; unlike `removed`, they
  // are not dropped at their defaults.
  EXPECT_EQ(written(note_block_to_value(block)),
            std::string(R"({"id":")") + kRecA + R"(","document_id":")" + kDocId +
                R"(","version":1,"position":0,"kind":"audio","data":{"recording_id":")" + kRecA + R"("}})");
  auto again = decode_note_block(note_block_to_value(block));
  ASSERT_TRUE(again);
  // NoteBlock has no equality operator, so the round trip is compared through the written values.
  EXPECT_EQ(note_block_to_value(*again), note_block_to_value(block));
}

TEST(DocumentRecords, ReadersAreStrict) {
  const std::string id = std::string("\"") + kDocId + "\"";
  struct Case {
    std::string text;
    bool document;  // else a block
    bool reads;
  };
  // In array form, seven values reach as far as title_overridden and the organization may be
  // missing; with nine, the organization takes the eighth and the surplus has no member to go to,
  // so the read fails. A version of -1 and a time of 0.5 fail on their number type. For a block,
  // null data counts as present, while leaving data out fails.
  const Case cases[] = {
      {"[" + id + R"(,1,"t",0,0,null,true])", true, true},
      {R"({"id":)" + id + R"(,"version":1,"title":"t","created_at_unix_ms":0})", true, false},  // no updated
      {R"({"id":)" + id + R"(,"version":1,"version":2,"title":"t","created_at_unix_ms":0,"updated_at_unix_ms":0})",
       true, false},
      {R"({"id":)" + id + R"(,"version":-1,"title":"t","created_at_unix_ms":0,"updated_at_unix_ms":0})", true,
       false},
      {R"({"id":)" + id + R"(,"version":1,"title":"t","created_at_unix_ms":0.5,"updated_at_unix_ms":0})", true,
       false},
      // An undeclared member given twice is kept once, with its later value.
      {R"({"id":)" + id + R"(,"version":1,"title":"t","created_at_unix_ms":0,"updated_at_unix_ms":0,"x":1,"x":2})",
       true, true},
      {"[" + id + R"(,1,"t",0,0,null,true,{},"surplus"])", true, false},
      {R"({"id":)" + id + R"(,"document_id":)" + id + R"(,"version":1,"position":0,"kind":"text","data":{}})", false,
       true},
      // A kind word of a later version reads; a kind that is no text does not.
      {R"({"id":)" + id + R"(,"document_id":)" + id + R"(,"version":1,"position":0,"kind":"video","data":{}})", false,
       true},
      {R"({"id":)" + id + R"(,"document_id":)" + id + R"(,"version":1,"position":0,"kind":1,"data":{}})", false,
       false},
      {R"({"id":)" + id + R"(,"document_id":)" + id + R"(,"version":1,"position":0,"kind":"text","data":null})", false,
       true},
      {R"({"id":)" + id + R"(,"document_id":)" + id + R"(,"version":1,"position":0,"kind":"text"})", false, false},
      {R"({"id":"x","document_id":)" + id + R"(,"version":1,"position":0,"kind":"text","data":{}})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = core::json::parse(c.text);
    // Every text must parse, even the one with a repeated version, so that a refusal below comes
    // from the record decoder and not from the JSON parser.
    ASSERT_TRUE(value);
    const bool reads = c.document ? decode_document(*value).has_value() : decode_note_block(*value).has_value();
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(AttachmentRecord, WrittenInDeclaredOrderFlagsOnlyWhenSet) {
  const std::string id = std::string("\"") + kDocId + "\"";
  // The kind comes in its object form and must be written back as a plain word. The length_unknown
  // flag is set and stays; import_cancelled is absent, reads as false and stays absent. The
  // unknown members a and z keep their values, nested ones included.
  auto read = decode_attachment(*core::json::parse(
      R"({"z":{"k":[1]},"complete":false,"chunks":2,"received_bytes":10,"byte_length":0,"length_unknown":true,)"
      R"("kind":{"image":null},"media_type":"image/png","file_name":"a.png","block_id":)" + id +
      R"(,"document_id":)" + id + R"(,"id":)" + id + R"(,"a":"x"})"));
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(read->kind, AttachmentKind::Image);
  EXPECT_TRUE(read->length_unknown);
  EXPECT_FALSE(read->import_cancelled);
  EXPECT_EQ(written(attachment_to_value(*read)),
            R"({"id":)" + id + R"(,"document_id":)" + id + R"(,"block_id":)" + id +
                R"(,"file_name":"a.png","media_type":"image/png","kind":"image","byte_length":0,)"
                R"("length_unknown":true,"received_bytes":10,"chunks":2,"complete":false,"a":"x","z":{"k":[1]}})");

  // Left without its closing brace, and without kind and complete, so that each case can append
  // its own ending.
  const std::string base = R"("id":)" + id + R"(,"document_id":)" + id + R"(,"block_id":)" + id +
                           R"(,"file_name":"f","media_type":"m","byte_length":1,"received_bytes":1,"chunks":1)";
  struct Case {
    std::string text;
    bool reads;
  };
  // Unlike a block's kind, where an unknown word still reads, an attachment's kind must be one of
  // its two words in exact case. A repeated key fails even when both values agree. A flag may be
  // left out where it is optional, but null or 1 does not pass for a boolean.
  const Case cases[] = {
      {"{" + base + R"(,"kind":"file","complete":true})", true},
      {"{" + base + R"(,"kind":"audio","complete":true})", false},
      {"{" + base + R"(,"kind":"File","complete":true})", false},
      {"{" + base + R"(,"kind":"file"})", false},  // "complete" is required
      {"{" + base + R"(,"kind":"file","complete":true,"chunks":1})", false},
      {"{" + base + R"(,"kind":"file","complete":true,"import_cancelled":null})", false},
      {"{" + base + R"(,"kind":"file","complete":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = core::json::parse(c.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(decode_attachment(*value).has_value(), c.reads);
  }
}

class DocumentStoreTest : public ::testing::Test {
 protected:
  DocumentStoreTest() : folder_("documents") {}
  void SetUp() override {
    // Opened here and not in the constructor, so that a failed open stops the test before its body
    // uses the pointer.
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_NE(store_, nullptr);
  }

  // The query must yield a single integer. On failure the answer is -1, which no COUNT(*) can
  // give, so the caller's comparison fails too.
  std::int64_t count(sql::Sql text) {
    auto row = sql::query_row<std::int64_t>(store_->db, text, {});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : -1;
  }
  std::int64_t stored_documents() { return count(sql::Sql("SELECT COUNT(*) FROM documents")); }

  // A finished single recording with its own document; its id.
  Uuid recording() {
    // The returned id also names the recording's document and its audio block, and later tests
    // load both with it. The 5 is the creation time that the version test later expects back as
    // updated_at_unix_ms.
    auto note = capture_sources::create_note(*store_, "Rec", 5, std::nullopt);
    EXPECT_TRUE(note) << (note ? "" : note.error().detail);
    if (!note) return {};
    const Uuid id = note->capture.recording_id;
    EXPECT_TRUE(recordings::finish_recording(*store_, core::domain::format_uuid(id)));
    return id;
  }

  // Members are destroyed in reverse order, so the notebook closes before its folder object goes
  // away. Keep the folder declared first.
  test_support::TempFolder folder_;
  std::unique_ptr<NotebookStore> store_;
};

TEST_F(DocumentStoreTest, PreparingANewDocumentWritesNothing) {
  // Neither id has a recording row in this notebook: preparing builds the blocks without needing
  // one.
  const Uuid recordings[] = {uuid(kRecA), uuid(kRecB)};
  auto endpoint = pairing::load_device_identity(*store_);
  ASSERT_TRUE(endpoint);

  // Keyed by its first recording: that recording's block shares the id.
  auto single = prepare_recording_blocks(*store_, std::nullopt, recordings, "Title", 42, std::nullopt);
  ASSERT_TRUE(single) << single.error().detail;
  EXPECT_TRUE(single->is_new);
  EXPECT_EQ(single->document_id, uuid(kRecA));
  EXPECT_EQ(single->document.legacy_recording_id, uuid(kRecA));
  EXPECT_FALSE(single->document.title_overridden);
  EXPECT_EQ(single->document.title, "Title");
  EXPECT_EQ(single->document.created_at_unix_ms, 42);
  EXPECT_EQ(single->document.version, 1u);
  ASSERT_EQ(single->document.extra.size(), 1u);
  EXPECT_EQ(single->document.extra[0].name, "source_endpoint_id");
  EXPECT_EQ(single->document.extra[0].value, Value(endpoint->endpoint_id()));
  ASSERT_EQ(single->blocks.size(), 2u);
  EXPECT_EQ(single->blocks[0].block.id, uuid(kRecA));
  // Only the block whose recording keys the document takes over the recording's id; the second
  // gets an id of its own.
  EXPECT_NE(single->blocks[1].block.id, uuid(kRecB));
  for (std::size_t i = 0; i < 2; ++i) {
    const NoteBlock& block = single->blocks[i].block;
    // Positions start at 0 and go up by kPositionStep: kRecA's block sits at 0, kRecB's at 1024.
    EXPECT_EQ(block.position, static_cast<std::int64_t>(i) * 1024);
    EXPECT_EQ(block.document_id, uuid(kRecA));
    EXPECT_EQ(block.kind, "audio");
    EXPECT_EQ(*block.data.find("recording_id"), Value(core::domain::format_uuid(recordings[i])));
    EXPECT_EQ(single->blocks[i].recording_id, recordings[i]);
  }

  // Keyed by the capture group: no legacy recording, the title is its own.
  auto grouped = prepare_recording_blocks(*store_, std::nullopt, recordings, "Title", 42, uuid(kDocId));
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->document_id, uuid(kDocId));
  EXPECT_FALSE(grouped->document.legacy_recording_id);
  EXPECT_TRUE(grouped->document.title_overridden);
  // With the document keyed by a given id, even the first recording's block gets its own id.
  EXPECT_NE(grouped->blocks[0].block.id, uuid(kRecA));

  EXPECT_EQ(error_of(prepare_recording_blocks(*store_, std::nullopt, {}, "T", 1, std::nullopt)),
            EngineError::InvalidConfig);
  // Naming an existing document and supplying an id for a new one are separate arguments: kDocId
  // made a new document above, but in this place it must already have a row.
  EXPECT_EQ(error_of(prepare_recording_blocks(*store_, uuid(kDocId), recordings, "T", 1, std::nullopt)),
            EngineError::NotFound);
  // Two successful preparations and two refused ones have left the table empty.
  EXPECT_EQ(stored_documents(), 0);
}

TEST_F(DocumentStoreTest, ExtendingADocumentRaisesItsVersionAndAppendsAfterItsBlocks) {
  const Uuid first = recording();
  ASSERT_EQ(stored_documents(), 1);
  const Uuid more[] = {uuid(kRecA)};
  // The title given here applies only to a new document, so "Rec" stays. The time 3 lies before
  // the stored 5, and the later of the two is kept.
  auto change = prepare_recording_blocks(*store_, first, more, "ignored", 3, std::nullopt);
  ASSERT_TRUE(change) << change.error().detail;
  EXPECT_FALSE(change->is_new);
  EXPECT_EQ(change->document.version, 2u);
  EXPECT_EQ(change->document.title, "Rec");
  EXPECT_EQ(change->document.updated_at_unix_ms, 5);  // never moves back
  ASSERT_EQ(change->blocks.size(), 1u);
  // The recording's own block is at 0, so the next free position is 0 + 1024.
  EXPECT_EQ(change->blocks[0].block.position, 1024);
  EXPECT_NE(change->blocks[0].block.id, uuid(kRecA));

  // Another writer moved the document first: the stale update changes nothing.
  auto loaded = load_document(*store_, first);
  ASSERT_TRUE(loaded);
  auto raised = next_document_version(*store_, *loaded, 9);
  ASSERT_TRUE(raised);
  ASSERT_TRUE(update_document_row(store_->db, *loaded, *raised));
  EXPECT_EQ(error_of(update_document_row(store_->db, change->document, change->sealed_document)),
            EngineError::Conflict);
  auto now = load_document(*store_, first);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->version, 2u);
  // The 9 belongs to the winning writer; the stale change carried 5, so its record did not get
  // through.
  EXPECT_EQ(now->updated_at_unix_ms, 9);
}

TEST_F(DocumentStoreTest, SavingADocumentWithRecordingsWritesAllOrNothingInTheCallersTransaction) {
  // The save function opens no transaction itself. Wrapping it here turns the error it returns
  // into a rollback, which the checks on counts and versions below rely on.
  const auto save = [&](const DocumentChange& change) {
    return sql::in_transaction(store_->db, sql::Begin::Deferred,
                               [&]() -> EngineResult<void> { return save_document_with_recordings(store_->db, change); });
  };
  const auto blocks = [&] { return count(sql::Sql("SELECT COUNT(*) FROM note_blocks")); };
  const auto links = [&] { return count(sql::Sql("SELECT COUNT(*) FROM document_recordings")); };

  // A new document without blocks: its row alone; saved again, its key is taken.
  const Uuid some[] = {uuid(kRecA)};
  auto fresh = prepare_recording_blocks(*store_, std::nullopt, some, "Alone", 1, uuid(kDocId));
  ASSERT_TRUE(fresh);
  // Drops the block prepared for kRecA, which has no recording behind it, leaving a change that
  // consists of the document row alone.
  fresh->blocks.clear();
  ASSERT_TRUE(save(*fresh));
  EXPECT_EQ(stored_documents(), 1);
  EXPECT_EQ(blocks(), 0);
  EXPECT_EQ(links(), 0);
  // The change is still marked new, so it is inserted again and hits the taken key: a database
  // failure, not the version conflict an update would give.
  EXPECT_EQ(error_of(save(*fresh)), EngineError::Database);

  // A block whose recording already belongs to a document fails on its link,
  // and the document row and block written before it do not last.
  const Uuid first = recording();
  // Taken after recording(), which has already stored a block of its own.
  const std::int64_t blocks_before = blocks();
  const Uuid again[] = {first};
  // Preparing does not notice that the recording is already linked; the refusal comes only when
  // the link row is written.
  auto relinked = prepare_recording_blocks(*store_, first, again, "", 2, std::nullopt);
  ASSERT_TRUE(relinked);
  EXPECT_EQ(error_of(save(*relinked)), EngineError::Database);
  EXPECT_EQ(blocks(), blocks_before);
  auto kept = load_document(*store_, first);
  ASSERT_TRUE(kept);
  // The failed save had first moved the row to version 2; reading 1 again shows that the update
  // was rolled back along with the block.
  EXPECT_EQ(kept->version, 1u);

  // A document that moved since it was read is a conflict before any block.
  auto loaded = load_document(*store_, first);
  ASSERT_TRUE(loaded);
  auto raised = next_document_version(*store_, *loaded, 9);
  ASSERT_TRUE(raised);
  ASSERT_TRUE(update_document_row(store_->db, *loaded, *raised));
  // The same change failed on its link before. Now its version is stale as well, and Conflict
  // shows that the document row is checked before a block or link is written.
  EXPECT_EQ(error_of(save(*relinked)), EngineError::Conflict);
  EXPECT_EQ(blocks(), blocks_before);
}

TEST_F(DocumentStoreTest, RowsAlteredBesideTheirRecordFailAuthentication) {
  const Uuid id = recording();
  const std::string id_text = core::domain::format_uuid(id);
  // Both records load before the rows are touched, so the failures below can only come from the
  // altered columns.
  ASSERT_TRUE(load_document(*store_, id));
  ASSERT_TRUE(load_note_block(*store_, id));

  // The sealed record still says version 1 and is itself unchanged; the disagreement with the
  // column alone must fail the load.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE documents SET version=7 WHERE id=?1"), {id_text}));
  EXPECT_EQ(error_of(load_document(*store_, id)), EngineError::AuthenticationFailed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE note_blocks SET position=1024 WHERE id=?1"), {id_text}));
  EXPECT_EQ(error_of(load_note_block(*store_, id)), EngineError::AuthenticationFailed);
  EXPECT_EQ(error_of(load_note_block(*store_, uuid(kDocId))), EngineError::NotFound);
}

TEST_F(DocumentStoreTest, TablesSurviveReopen) {
  const Uuid id = recording();
  // Reset first: a plain assignment would open the second notebook while the first was still open,
  // because the right side is evaluated before the old pointer is released.
  store_.reset();
  store_ = test_support::open_notebook(folder_.path());
  ASSERT_NE(store_, nullptr);
  EXPECT_TRUE(load_document(*store_, id));
  // Opening also gives documents to recordings that lack one. A count still at 1 shows that this
  // recording was not adopted a second time.
  EXPECT_EQ(count(sql::Sql("SELECT COUNT(*) FROM document_recordings")), 1);
}

TEST_F(DocumentStoreTest, AttachmentsAndChunksOpenOnlyInTheirOwnRows) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
  // The second argument is the chunk size: seven bytes in threes make chunks of 3, 3 and 1, and in
  // fours the next attachment gets chunks of 4 and 3.
  const auto first = test_support::finished_attachment(bytes, 3, "a.pdf", "application/pdf");
  const auto second = test_support::finished_attachment(bytes, 4, "b.png", "image/png", AttachmentKind::Image);
  test_support::store_attachment(*store_, first);
  test_support::store_attachment(*store_, second);

  auto loaded = load_attachment(*store_, first.record.id);
  ASSERT_TRUE(loaded) << loaded.error().detail;
  EXPECT_EQ(attachment_to_value(*loaded), attachment_to_value(first.record));
  std::vector<std::uint8_t> joined;
  for (std::uint64_t i = 0; i < loaded->chunks; ++i) {
    auto chunk = read_attachment_chunk(*store_, first.record.id, i);
    ASSERT_TRUE(chunk) << i;
    joined.insert(joined.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(joined, bytes);
  auto block = load_note_block(*store_, first.record.block_id);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block->data.find("asset_id"), Value(core::domain::format_uuid(first.record.id)));

  // No row: the record is not found, a chunk is a database failure.
  EXPECT_EQ(error_of(load_attachment(*store_, uuid(kDocId))), EngineError::NotFound);
  // The stored sequences are 0, 1 and 2, so 3 is the first one past the end.
  EXPECT_EQ(error_of(read_attachment_chunk(*store_, first.record.id, 3)), EngineError::Database);

  const std::string a = core::domain::format_uuid(first.record.id);
  const std::string b = core::domain::format_uuid(second.record.id);
  // A chunk moved to another place, and a record copied into another row, fail to open.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE attachment_chunks SET payload=(SELECT payload FROM attachment_chunks "
                                    "WHERE asset_id=?1 AND sequence=0) WHERE asset_id=?1 AND sequence=1"),
                           {a}));
  // The copied payload was sealed for sequence 0 and is opened for sequence 1; the sequence is
  // part of the associated data, so opening fails although the attachment is the same.
  EXPECT_EQ(error_of(read_attachment_chunk(*store_, first.record.id, 1)), EngineError::AuthenticationFailed);
  ASSERT_TRUE(sql::execute(
      store_->db, sql::Sql("UPDATE attachments SET payload=(SELECT payload FROM attachments WHERE id=?2) WHERE id=?1"),
      {a, b}));
  EXPECT_EQ(error_of(load_attachment(*store_, first.record.id)), EngineError::AuthenticationFailed);

  // A record sealed for its row but naming another attachment is tampered.
  const std::string misnamed = written(attachment_to_value(second.record));
  // Sealed under the key of the row it goes into, so it opens and decodes. Only the comparison of
  // the id inside with the row's id can catch it.
  auto misfiled = vault::seal_payload(*store_->vault, attachment_associated_data(uuid(kRecB)),
                                      std::vector<std::uint8_t>(misnamed.begin(), misnamed.end()));
  ASSERT_TRUE(misfiled);
  ASSERT_TRUE(insert_attachment_row(store_->db, uuid(kRecB), *misfiled));
  EXPECT_EQ(error_of(load_attachment(*store_, uuid(kRecB))), EngineError::AuthenticationFailed);

  // A sealed text that is not an attachment record.
  const std::string junk = R"({"id":")" + std::string(kRecA) + R"("})";
  // This one opens and carries the right id, but the other required members are missing, so
  // decoding fails and the answer is Json, not an authentication failure.
  auto undecodable = vault::seal_payload(*store_->vault, attachment_associated_data(uuid(kRecA)),
                                         std::vector<std::uint8_t>(junk.begin(), junk.end()));
  ASSERT_TRUE(undecodable);
  ASSERT_TRUE(insert_attachment_row(store_->db, uuid(kRecA), *undecodable));
  EXPECT_EQ(error_of(load_attachment(*store_, uuid(kRecA))), EngineError::Json);
}

}  // namespace
}  // namespace zelvan::documents

namespace zelvan::documents {
namespace {

class AttachmentStoreTest : public ::testing::Test {
 protected:
  // The store's initializer uses the folder's path, so the folder must stay declared before it.
  test_support::TempFolder folder_{"attachment-store"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
};

TEST_F(AttachmentStoreTest, MembersThisVersionDoesNotKnowSurviveAnAppend) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto importing = test_support::finished_attachment(bytes, 3, "a.bin", "application/octet-stream");
  // Turns a finished attachment back into an open import before it is stored: one chunk of 3 bytes
  // received, 10 announced, which leaves room for further chunks.
  importing.record.complete = false;
  importing.record.byte_length = 10;
  importing.record.extra.push_back(core::json::Member{"source", core::json::Value("scanner")});
  test_support::store_attachment(*store_, importing);
  const std::vector<std::uint8_t> more = {4, 5};
  // Sequence 1 is the next after the stored 0, and 3 + 2 = 5 bytes stay within the announced 10.
  // The append rewrites the whole record, which is where an unknown member could get lost.
  auto appended = append_attachment_chunk(*store_, importing.record.id, 1, more);
  ASSERT_TRUE(appended) << appended.error().detail;
  auto loaded = load_attachment(*store_, importing.record.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->received_bytes, 5u);
  ASSERT_EQ(loaded->extra.size(), 1u);
  EXPECT_EQ(loaded->extra[0].name, "source");
  EXPECT_EQ(loaded->extra[0].value, core::json::Value("scanner"));
}

TEST_F(AttachmentStoreTest, ShortStorageRefusesNewBytes) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto importing = test_support::finished_attachment(bytes, 3, "a.bin", "application/octet-stream");
  importing.record.complete = false;
  importing.record.byte_length = 10;
  test_support::store_attachment(*store_, importing);
  const std::vector<std::uint8_t> more = {4, 5};
  struct Case {
    // None stands for free space that could not be determined, which is a different error from too
    // little of it.
    std::optional<std::uint64_t> free;
    EngineError::Variant error;
  };
  for (const Case c : {Case{std::nullopt, EngineError::Io}, Case{1024, EngineError::StoragePressure}}) {
    // Replaces the free space reading for one pass of the loop only. The lambda refers to the
    // loop's `c`, which outlives it.
    const core::platform::testing::ScopedFreeSpace space([&](const auto&) { return c.free; });
    // Four announced bytes would fit into the 1024 free ones, yet the import is refused: the check
    // demands more room than the new bytes themselves take.
    auto begun = begin_attachment(*store_, importing.record.document_id, "b", "image/png", AttachmentKind::Image, 4);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().variant, c.error);
    auto appended = append_attachment_chunk(*store_, importing.record.id, 1, more);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().variant, c.error);
    // A repeat stores nothing new and needs no room.
    EXPECT_TRUE(append_attachment_chunk(*store_, importing.record.id, 0, bytes));
  }
  // Neither the refused appends nor the accepted repeats have added a chunk to the record.
  EXPECT_EQ(load_attachment(*store_, importing.record.id)->chunks, 1u);
}

}  // namespace
}  // namespace zelvan::documents
