#include "document_generation/document_generation.h"

#include <gtest/gtest.h>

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

constexpr const char* kGen = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kDoc = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kJob = "16fd2706-8baf-433b-82eb-8c7fada847da";

std::string record_text(std::string_view tail) {
  return std::string(R"({"id":")") + kGen + R"(","document_id":")" + kDoc + R"(","job_id":")" + kJob +
         R"(","created_at_unix_ms":5,"model_id":"m","completed_chunks":2,"total_chunks":3,)" +
         R"("draft":{"title":"T","summary":[],"decisions":[],"actions":[],"questions":[]},)" + std::string(tail) + "}";
}

core::json::Decoded<DocumentGeneration> read_text(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return read_generation(value ? *value : Value());
}

TEST(DocumentGenerationRecord, KeepsOtherKeysAfterItsOwnAndRefusesMissingOrMalformedOnes) {
  auto read = read_text(record_text(R"("zeta":1,"sources":{"s":[1]},"omissions":[],"alpha":true,"zeta":2)"));
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*core::json::write(generation_to_value(*read)),
            record_text(R"("sources":{"s":[1]},"omissions":[],"alpha":true,"zeta":2)"));

  for (const char* tail : {R"("sources":{})",                                  // no omissions
                           R"("sources":[],"omissions":[])",                   // sources not an object
                           R"("sources":{},"omissions":{})",
                           R"("sources":{},"omissions":[],"model_id":"m")"}) {  // repeated key
    EXPECT_FALSE(read_text(record_text(tail))) << tail;
  }
  std::string negative = record_text(R"("sources":{},"omissions":[])");
  negative.replace(negative.find("\"completed_chunks\":2"), 20, "\"completed_chunks\":-2");
  EXPECT_FALSE(read_text(negative));
  std::string fraction = record_text(R"("sources":{},"omissions":[])");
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
    generation_ = *read_text(record_text(R"("sources":{},"omissions":[{"reason":"empty"}],"later":"kept")"));
    generation_.document_id = document_;
  }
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
  auto missing = load_generation(*store_, document_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, EngineError::NotFound);
}

TEST_F(DocumentGenerations, ARowMovedToAnotherDocumentDoesNotLoad) {
  ASSERT_TRUE(write_generation(*store_, generation_, gate()));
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
  auto refused = write_generation(*store_, intruder, gate());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::Conflict);
  auto kept = load_generation(*store_, generation_.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, generation_);

  // The same document may replace its own revision's payload.
  DocumentGeneration rewritten = generation_;
  rewritten.model_id = "again";
  ASSERT_TRUE(write_generation(*store_, rewritten, gate()));
  EXPECT_EQ(load_generation(*store_, generation_.id)->model_id, "again");
}

}  // namespace
}  // namespace zelvan::document_generation
