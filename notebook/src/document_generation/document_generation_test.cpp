/*
 * Tests the generation record's JSON form, its sealed storage and the selection of the output in
 * force. The record tests work on text alone, while the others open a notebook in a temporary
 * folder and share a fixture with two documents and one prepared generation. Several of them alter
 * rows with plain SQL to see which check refuses the result. Recording priority is set through
 * free functions and not through the store, so a test that turns it on must turn it off again.
 */
#include "document_generation/document_generation.h"

#include <gtest/gtest.h>

#include "document_generation/output_choice.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "json/write.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::document_generation {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using test_support::open_notebook;
using test_support::TempFolder;

// The fixture replaces kDoc with the id of a document it has created; kGen stays the id of the
// prepared generation.
constexpr const char* kGen = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kDoc = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kJob = "16fd2706-8baf-433b-82eb-8c7fada847da";

// The head lists its keys in written order, so with a tail in written order the text must survive
// reading and writing unchanged. The tail supplies sources, omissions and further members, without
// the closing brace.
std::string record_text(std::string_view tail) {
  return std::string(R"({"id":")") + kGen + R"(","document_id":")" + kDoc + R"(","job_id":")" + kJob +
         R"(","created_at_unix_ms":5,"model_id":"m","completed_chunks":2,"total_chunks":3,)" +
         R"("draft":{"title":"T","summary":[],"decisions":[],"actions":[],"questions":[]},)" + std::string(tail) + "}";
}

// A text that does not parse is reported here, and a default Value takes its place so that nothing
// empty is dereferenced.
core::json::Decoded<DocumentGeneration> read_text(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return read_generation(value ? *value : Value());
}

TEST(DocumentGenerationRecord, KeepsOtherKeysAfterItsOwnAndRefusesMissingOrMalformedOnes) {
  // "zeta" stands before "sources" and occurs twice. Its later value 2 survives, and both extra
  // keys move behind "omissions", "alpha" first.
  auto read = read_text(record_text(R"("zeta":1,"sources":{"s":[1]},"omissions":[],"alpha":true,"zeta":2)"));
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*core::json::write(generation_to_value(*read)),
            record_text(R"("sources":{"s":[1]},"omissions":[],"alpha":true,"zeta":2)"));

  // Repeating an extra key is accepted, but repeating a named one is not: the last tail gives
  // model_id the same value a second time and is still refused.
  for (const char* tail : {R"("sources":{})",                                  // no omissions
                           R"("sources":[],"omissions":[])",                   // sources not an object
                           R"("sources":{},"omissions":{})",
                           R"("sources":{},"omissions":[],"model_id":"m")"}) {  // repeated key
    EXPECT_FALSE(read_text(record_text(tail))) << tail;
  }
  std::string negative = record_text(R"("sources":{},"omissions":[])");
  // Twenty characters cover the quoted key, the colon and the digit, so the value is all that
  // changes.
  negative.replace(negative.find("\"completed_chunks\":2"), 20, "\"completed_chunks\":-2");
  EXPECT_FALSE(read_text(negative));
  std::string fraction = record_text(R"("sources":{},"omissions":[])");
  // 3.0 equals 3 as a number, yet a count has to be written as an integer. The sixteen characters
  // again span key, colon and digit.
  fraction.replace(fraction.find("\"total_chunks\":3"), 16, "\"total_chunks\":3.0");
  EXPECT_FALSE(read_text(fraction));
}

class DocumentGenerations : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    auto first = documents::create_document(*store_, "One", 1, std::nullopt);
    auto second = documents::create_document(*store_, "Two", 1, std::nullopt);
    ASSERT_TRUE(first && second);
    document_ = first->id;
    other_document_ = second->id;
    // The filled omissions entry and the extra key "later" make the equality checks below cover
    // nested and kept values too.
    generation_ = *read_text(record_text(R"("sources":{},"omissions":[{"reason":"empty"}],"later":"kept")"));
    generation_.document_id = document_;
  }
  // Begun with false where save_generation passes true. The tests using it call write_generation
  // without a transaction around it, which is enough because none of them expects a gate check to
  // fail.
  CaptureGate gate() const { return *CaptureGate::begin(false); }

  TempFolder folder_{"document-generation"};
  std::unique_ptr<NotebookStore> store_;
  Uuid document_{};
  Uuid other_document_{};
  DocumentGeneration generation_;
};

TEST_F(DocumentGenerations, WriteThenLoadGivesTheSameRecord) {
  ASSERT_TRUE(write_generation(*store_, generation_, gate()));
  auto loaded = load_generation(*store_, generation_.id);
  ASSERT_TRUE(loaded) << loaded.error().detail;
  EXPECT_EQ(*loaded, generation_);
  // A document id is a well-formed UUID that no generation row uses, so the query runs and finds
  // nothing.
  auto missing = load_generation(*store_, document_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, EngineError::NotFound);
}

TEST_F(DocumentGenerations, ARowMovedToAnotherDocumentDoesNotLoad) {
  ASSERT_TRUE(write_generation(*store_, generation_, gate()));
  // The table holds a single row, so no WHERE is needed. The column now names the other document
  // while the payload is still sealed for the first, and opening fails before any ids are
  // compared.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE document_generations SET document_id=?1"),
                           {format_uuid(other_document_)}));
  auto moved = load_generation(*store_, generation_.id);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(DocumentGenerations, ARecordNamingAnotherDocumentThanItsRowDoesNotLoad) {
  // Sealed under the row's key but naming another document inside.
  DocumentGeneration forged = generation_;
  forged.document_id = other_document_;
  auto text = *core::json::write(generation_to_value(forged));
  // Opening succeeds for this payload, so the refusal below has to come from the id comparison
  // after decoding. The row is built by hand because write_generation takes the row's ids and the
  // associated data from the same record and cannot produce such a mismatch.
  auto sealed = vault::seal_payload(*store_->vault, generation_associated_data(document_, generation_.id),
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO document_generations VALUES(?1,?2,?3)"),
                           {std::string(kGen), format_uuid(document_), *sealed}));
  auto loaded = load_generation(*store_, generation_.id);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(DocumentGenerations, AnIdHeldByAnotherDocumentIsNotOverwritten) {
  ASSERT_TRUE(write_generation(*store_, generation_, gate()));
  DocumentGeneration intruder = generation_;
  intruder.document_id = other_document_;
  intruder.model_id = "other";
  // The intruder seals without trouble under its own document; it is the WHERE of the upsert that
  // leaves the row alone.
  auto refused = write_generation(*store_, intruder, gate());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
  // The error alone would not show that the first document's payload survived, so it is read back
  // and compared.
  auto kept = load_generation(*store_, generation_.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, generation_);

  // The same document may replace its own revision's payload.
  DocumentGeneration rewritten = generation_;
  rewritten.model_id = "again";
  ASSERT_TRUE(write_generation(*store_, rewritten, gate()));
  EXPECT_EQ(load_generation(*store_, generation_.id)->model_id, "again");
}

TEST_F(DocumentGenerations, SaveRefusesTooLargeRecordsAndRecordingPriorityWritingNothing) {
  const std::size_t size = core::json::write(generation_to_value(generation_))->size();
  // One byte below the record's length must fail and exactly its length must pass, which fixes the
  // limit as inclusive.
  store_->config.max_object_bytes = size - 1;
  auto large = save_generation(*store_, generation_);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().variant, EngineError::ObjectTooLarge);
  // The limit is raised first, so the gate is the one reason left for the next save to fail.
  store_->config.max_object_bytes = size;
  capture_priority::set(true);
  auto paused = save_generation(*store_, generation_);
  // Turned off before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the priority on for those that follow.
  capture_priority::set(false);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().variant, EngineError::CapturePriority);
  // Shows that neither refused save left a row behind.
  EXPECT_EQ(load_generation(*store_, generation_.id).error().variant, EngineError::NotFound);
  ASSERT_TRUE(save_generation(*store_, generation_));
  EXPECT_EQ(*load_generation(*store_, generation_.id), generation_);
}

class OutputInForce : public DocumentGenerations {
 protected:
  // Stores an automatic output that differs from the prepared one in the ranking values alone. The
  // ids share their first fifteen bytes, so they compare as the last byte does, and using a byte
  // twice replaces the earlier payload.
  DocumentGeneration output(std::uint8_t last_id_byte, std::int64_t created, std::uint64_t completed) {
    DocumentGeneration made = generation_;
    made.id[15] = last_id_byte;
    made.created_at_unix_ms = created;
    made.completed_chunks = completed;
    EXPECT_TRUE(save_generation(*store_, made));
    return made;
  }
  // A failure also gives nullopt, but the EXPECT reports it first, so "none" and "failed" are not
  // confused.
  std::optional<Uuid> in_force() {
    auto current = current_generation(*store_, document_);
    EXPECT_TRUE(current) << current.error().detail;
    return current && *current ? std::optional<Uuid>((*current)->id) : std::nullopt;
  }
  // Reads the error without checking for one, so call it only where current_generation must fail.
  EngineError failure() { return current_generation(*store_, document_).error().variant; }
};

TEST_F(OutputInForce, NewestAutomaticOutputUnlessTheUserPinsOne) {
  EXPECT_EQ(in_force(), std::nullopt);
  // All created times tie at 100. b beats a by 5 chunks to 3, then c beats b by id byte 3 to 2.
  // The output with byte 0 is stored last and still loses, so the order of insertion does not
  // count.
  const auto a = output(1, 100, 3);
  EXPECT_EQ(in_force(), a.id);
  const auto b = output(2, 100, 5);
  EXPECT_EQ(in_force(), b.id);
  const auto c = output(3, 100, 5);  // equal but for the id bytes
  EXPECT_EQ(in_force(), c.id);
  (void)output(0, 100, 5);
  EXPECT_EQ(in_force(), c.id);
  // First stored without an origin, then saved again under the same id as the user's own. Its time
  // of 500 would beat 100, so c stays in force only because user revisions are skipped.
  DocumentGeneration mine = output(9, 500, 9);
  mine.extra["origin"] = Value("user");
  ASSERT_TRUE(save_generation(*store_, mine));
  EXPECT_EQ(in_force(), c.id);  // the user's own output is never taken automatically

  ASSERT_TRUE(output_edits::store_output_choice(*store_, {document_, mine.id, {}}));
  EXPECT_EQ(in_force(), mine.id);
  ASSERT_TRUE(output_edits::store_output_choice(*store_, {document_, std::nullopt, {}}));
  EXPECT_EQ(in_force(), c.id);

  capture_priority::testing::flip_at_check(2, true);
  EXPECT_EQ(failure(), EngineError::CapturePriority);
  capture_priority::testing::clear();
  capture_priority::set(false);
}

TEST_F(OutputInForce, APinnedOutputThatIsGoneOrForeignIsNotReplaced) {
  // This automatic output stays available throughout, so falling back to the scan would succeed;
  // the errors below show that a bad pin does not fall back.
  const auto a = output(1, 100, 3);
  Uuid gone = a.id;
  gone[15] = 7;
  ASSERT_TRUE(output_edits::store_output_choice(*store_, {document_, gone, {}}));
  EXPECT_EQ(failure(), EngineError::NotFound);

  DocumentGeneration foreign = generation_;
  foreign.id[15] = 8;
  // The revision is valid within its own document and loads, which leaves the ownership comparison
  // in current_generation to refuse it.
  foreign.document_id = other_document_;
  ASSERT_TRUE(save_generation(*store_, foreign));
  ASSERT_TRUE(output_edits::store_output_choice(*store_, {document_, foreign.id, {}}));
  EXPECT_EQ(failure(), EngineError::AuthenticationFailed);

  // A choice row copied from another document fails to open or to match.
  ASSERT_TRUE(output_edits::store_output_choice(*store_, {other_document_, a.id, {}}));
  // The choice table allows one row per document, so this row has to go before the other can take
  // over its id.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM document_output_choices WHERE document_id=?1"),
                           {format_uuid(document_)}));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE document_output_choices SET document_id=?1"),
                           {format_uuid(document_)}));
  EXPECT_EQ(failure(), EngineError::AuthenticationFailed);
}

TEST_F(OutputInForce, DocumentOutputIsLookedUpWithinItsDocument) {
  auto none = load_document_output(*store_, document_, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  const auto a = output(1, 100, 3);
  EXPECT_EQ((*load_document_output(*store_, document_, std::nullopt))->id, a.id);
  EXPECT_EQ((*load_document_output(*store_, document_, a.id))->id, a.id);
  // The id exists, but under the first document, and is answered like one that does not.
  EXPECT_EQ(load_document_output(*store_, other_document_, a.id).error().variant, EngineError::NotFound);
  Uuid unknown = document_;
  // Flipping one bit keeps the id well formed, so it is the document lookup that has to refuse it.
  unknown[15] ^= 1;
  EXPECT_EQ(load_document_output(*store_, unknown, std::nullopt).error().variant, EngineError::NotFound);
}

}  // namespace
}  // namespace zelvan::document_generation
