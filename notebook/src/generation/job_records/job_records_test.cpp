/*
 * Checks the readers and writers of the job, attempt, token group and page manifest records by
 * passing JSON text through them. Accepted input is read, written back and compared as exact text,
 * which pins key order, nulls and omissions along with the values. Refused input is mostly built
 * by adding a defective member list to a well-formed start. The cases also mark where the records
 * differ: a job drops unknown keys, an attempt keeps them, a token group passes over them and a
 * manifest refuses them.
 */
#include "generation/job_records/job_records.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::testing::written;

constexpr const char* kJob = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kAttempt = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A text that does not parse fails the test but still yields a null value, so that the failed
// result is not dereferenced and the test can go on.
Value parse(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// `middle` is spliced in between the id and the closing brace, so it must hold at least one member
// and have no comma at either end.
std::string job_text(std::string_view middle) {
  return std::string(R"({"id":")") + kJob + R"(",)" + std::string(middle) + "}";
}

TEST(JobRecord, WritesItsKeysInOrderWithNullsAndOmissionsAndThePlanSorted) {
  auto job = read_job(parse(job_text(
      R"("later":{"x":1},"model_id":"m","fingerprint":"f","prepared":{"z":1,"chunks":[{"b":1,"a":2}]},)"
      R"("created_at":-5)")));
  ASSERT_TRUE(job) << job.error().detail;
  EXPECT_EQ(job->recording_id, "");
  EXPECT_FALSE(job->context_tokens);
  // Other keys are dropped; an empty recording id is left out, absent
  // optional counts are null, and the plan's objects come out in key order.
  EXPECT_EQ(written(job_to_value(*job)),
            job_text(R"("model_id":"m","fingerprint":"f","source_fingerprint":null,)"
                     R"("prepared":{"chunks":[{"a":2,"b":1}],"z":1},"created_at":-5,"context_tokens":null,)"
                     R"("chunk_bytes":null)"));

  // The second pass fills in optional fields that were absent above. Comparing the two written
  // texts shows that a write, a read and another write lose or change none of them.
  job->recording_id = "rec";
  job->document_id = *core::domain::parse_uuid(kAttempt);
  job->execution_model_id = "gemma/x";
  job->context_tokens = 4096;
  auto again = read_job(job_to_value(*job));
  ASSERT_TRUE(again);
  EXPECT_EQ(written(job_to_value(*again)), written(job_to_value(*job)));
  EXPECT_EQ(again->execution_model_id, "gemma/x");
}

TEST(JobRecord, RefusesMalformedRecords) {
  // A null recording id is refused although an absent one reads as empty, and 1.5 is refused for
  // created_at, which accepts -5 in the test above.
  const char* cases[] = {
      R"("model_id":"m","model_id":"m","fingerprint":"f","prepared":{},"created_at":1)",  // repeated
      R"("fingerprint":"f","prepared":{},"created_at":1)",                                 // no model
      R"("model_id":"m","fingerprint":"f","created_at":1)",                                // no plan
      R"("model_id":"m","fingerprint":"f","prepared":{},"created_at":1.5)",
      R"("model_id":"m","fingerprint":"f","prepared":{},"created_at":1,"context_tokens":-1)",
      R"("model_id":"m","fingerprint":"f","prepared":{},"created_at":1,"recording_id":null)",
      R"("model_id":"m","fingerprint":"f","prepared":{},"created_at":1,"document_id":"x")",
  };
  for (const char* middle : cases) EXPECT_FALSE(read_job(parse(job_text(middle)))) << middle;
  EXPECT_FALSE(read_job(parse("[]")));
  // A null plan is a plan like any other value.
  EXPECT_TRUE(read_job(parse(job_text(R"("model_id":"m","fingerprint":"f","prepared":null,"created_at":1)"))));
}

TEST(AttemptRecord, ReadsTheSmallestFormAndKeepsExtraKeysAfterOrder) {
  // One id comes in braces and the other with the urn:uuid: prefix; both must be written back in
  // the plain hyphenated form.
  const std::string head = std::string(R"({"id":"{)") + kAttempt + R"(}","job_id":"urn:uuid:)" + kJob + R"(",)";
  auto small = read_attempt(parse(head + R"("index":0,"raw":"","complete":false})"));
  ASSERT_TRUE(small) << small.error().detail;
  EXPECT_FALSE(small->parent);
  EXPECT_EQ(written(attempt_to_value(*small)), std::string(R"({"id":")") + kAttempt + R"(","job_id":")" + kJob +
                                                   R"(","index":0,"raw":"","complete":false,"order":0})");

  // Of the two values for the unknown key model_id the later, "b", is kept, and it is written
  // ahead of zz although zz came first in the input.
  auto kept = read_attempt(parse(head + R"("zz":1,"parent":null,"model_id":"a","index":3,"raw":"x",)"
                                        R"("complete":true,"model_id":"b","order":7})"));
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_EQ(written(attempt_to_value(*kept)), std::string(R"({"id":")") + kAttempt + R"(","job_id":")" + kJob +
                                                  R"(","index":3,"raw":"x","complete":true,"order":7,)"
                                                  R"("model_id":"b","zz":1})");
}

TEST(AttemptRecord, RefusesMalformedRecords) {
  const std::string head = std::string(R"({"id":")") + kAttempt + R"(","job_id":")" + kJob + R"(",)";
  // 1e0 equals 1 but is not spelled as an integer, so it is refused as an index. A repeated raw
  // fails too, unlike a repeated unknown key.
  const char* cases[] = {
      R"("index":0,"complete":false})",                           // no raw
      R"("index":0,"raw":"","raw":"","complete":false})",         // repeated
      R"("index":-1,"raw":"","complete":false})",
      R"("index":1e0,"raw":"","complete":false})",
      R"("index":0,"raw":"","complete":false,"order":-2})",
      R"("index":0,"raw":"","complete":"yes"})",
      R"("index":0,"raw":"","complete":false,"parent":3})",
  };
  for (const char* tail : cases) EXPECT_FALSE(read_attempt(parse(head + tail))) << tail;
  EXPECT_FALSE(read_attempt(parse(std::string("[\"") + kAttempt + "\"]")));
}

TEST(CommandRecords, TokenGroupsPassOverKeysAndManifestsRefuseThem) {
  auto group = read_token_group(parse(R"({"start":0,"end":2,"input_tokens":9,"output_tokens":4,"extra":[1]})"));
  ASSERT_TRUE(group);
  EXPECT_EQ(written(token_group_to_value(*group)), R"({"start":0,"end":2,"input_tokens":9,"output_tokens":4})");
  EXPECT_FALSE(read_token_group(parse(R"({"start":0,"end":2,"input_tokens":9})")));

  // 4294967295 is 2^32 - 1, the largest count the 32-bit field holds; one more must fail instead
  // of wrapping round to 0.
  EXPECT_TRUE(read_pdf_vision_manifest(parse(R"({"sha256":"ab","total_pages":4294967295})")));
  EXPECT_FALSE(read_pdf_vision_manifest(parse(R"({"sha256":"ab","total_pages":4294967296})")));
  EXPECT_FALSE(read_pdf_vision_manifest(parse(R"({"sha256":"ab","total_pages":1,"note":null})")));
}

}  // namespace
}  // namespace zelvan::generation_jobs
