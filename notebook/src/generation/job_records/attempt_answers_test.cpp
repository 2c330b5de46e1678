/*
 * Checks the choice of attempts, the lists derived from them and the request readers on small
 * values built in memory. The helpers parse JSON text and fill only the attempt fields the rules
 * look at.
 */
#include "generation/job_records/attempt_answers.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::generation_jobs {
namespace {

Value parse(std::string_view text) {
  // A parse failure is reported but does not stop the test; the null value returned avoids
  // dereferencing an error.
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

Attempt attempt(std::uint64_t index, bool complete, std::string raw) {
  Attempt a;
  a.index = index;
  a.complete = complete;
  a.raw = std::move(raw);
  return a;
}

TEST(AttemptAnswers, TheEarliestCompleteAttemptAnswersEachIndex) {
  // Index 2 appears three times: "a" is incomplete, "c" is the first complete one and "d" comes
  // too late. Index 3 stands before "c" in the list but must come second in the result.
  const Attempt attempts[] = {attempt(2, false, "a"), attempt(3, true, "b"), attempt(2, true, "c"),
                              attempt(2, true, "d")};
  auto taken = complete_attempts(attempts, 2, 4);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  // Comparing addresses proves that the result points into the array and holds no copies.
  EXPECT_EQ((*taken)[0], &attempts[2]);
  EXPECT_EQ((*taken)[1], &attempts[1]);
  EXPECT_EQ(attempt_answer_pairs(*taken), (std::vector<std::pair<std::uint64_t, std::string>>{{2, "c"}, {3, "b"}}));
  // No attempt has index 4, yet the empty range asks for none and so succeeds.
  EXPECT_TRUE(complete_attempts(attempts, 4, 4)->empty());
  const Attempt only_incomplete[] = {attempt(0, false, "x")};
  EXPECT_EQ(complete_attempts(only_incomplete, 0, 1).error().variant, EngineError::InvalidModelOutput);
}

TEST(AttemptAnswers, ModelsFallBackAndEventAnswersAreLeftOut) {
  Attempt named = attempt(0, true, "n");
  named.extra["model_id"] = Value("gemma/1");
  Attempt numbered = attempt(1, true, "e");
  numbered.extra["model_id"] = Value(3);
  // Index 7 lies past the two requests below, so this attempt gets a model name but is left out of
  // the split.
  Attempt beyond = attempt(7, true, "z");
  const Attempt* list[] = {&named, &numbered, &beyond};
  EXPECT_EQ(attempt_models(list, "fallback"), (std::vector<std::string_view>{"gemma/1", "fallback", "fallback"}));

  // Only the second request has both the purpose and the contract of an events request, so "n"
  // stays and "e" goes.
  const Value requests[] = {parse(R"({"purpose":"events","output_contract":"notes-delta-v8"})"),
                            parse(R"({"purpose":"events","output_contract":"notes-events-v1"})")};
  const NonEventAnswers split = split_non_event_answers(list, requests);
  EXPECT_EQ(split.answers, std::vector<std::string>{"n"});
  ASSERT_EQ(split.requests.size(), 1u);
  EXPECT_EQ(split.requests[0], requests[0]);
}

TEST(RequestPredicates, ReadOnlyTheFormsTheyName) {
  EXPECT_TRUE(is_task_requirements_request(parse(R"({"output_contract":"notes-task-requirements-v1"})")));
  EXPECT_FALSE(is_task_requirements_request(parse(R"({"output_contract":null})")));
  EXPECT_TRUE(is_reconcile_request(parse(R"({"purpose":"reconcile"})")));
  EXPECT_FALSE(is_reconcile_request(parse(R"(["reconcile"])")));
  // Zero must come back as a value, distinct from the absent result of the next two cases.
  EXPECT_EQ(task_requirements_source_end(parse(R"({"task_requirements":{"source_end":0}})")), 0u);
  EXPECT_EQ(task_requirements_source_end(parse(R"({"task_requirements":{"source_end":"3"}})")), std::nullopt);
  EXPECT_EQ(task_requirements_source_end(parse(R"({"task_requirements":{"source_end":3.0}})")), std::nullopt);
  // A count of 0 gives the empty range from 4 to 4, not an absent one. A missing count or a
  // negative start gives no range at all.
  EXPECT_EQ(reconcile_range(parse(R"({"reconcile":{"start":4,"count":0}})")), (std::pair<std::uint64_t, std::uint64_t>(4, 4)));
  EXPECT_EQ(reconcile_range(parse(R"({"reconcile":{"start":4}})")), std::nullopt);
  EXPECT_EQ(reconcile_range(parse(R"({"reconcile":{"start":-4,"count":1}})")), std::nullopt);
}

}  // namespace
}  // namespace zelvan::generation_jobs
