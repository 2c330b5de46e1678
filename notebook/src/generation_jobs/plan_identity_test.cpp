/*
 * Checks when two generation plans count as the same work. The fingerprint tests write small plans
 * as JSON text, pass them through one helper and compare the results: plans that only cut the same
 * text differently must agree, while another model, output budget or setting must show. Further
 * tests cover malformed plans, giving way to recording, and which later plans extend an earlier
 * one. The recording test changes state outside its gate object, so it resets that state before it
 * ends.
 */
#include "generation_jobs/plan_identity.h"

#include <gtest/gtest.h>

#include "json/testing/json_text.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::testing::parsed;

using core::json::Value;

std::string fingerprint(std::string_view plan, std::string_view model = "m") {
  auto result = plan_fingerprint(model, parsed(plan), *CaptureGate::begin(true));
  // A refused plan fails the test here yet lets it run on, with an empty string in place of the
  // fingerprint.
  EXPECT_TRUE(result) << plan;
  return result ? *result : std::string();
}

TEST(PlanIdentity, FingerprintIgnoresWherePartsAreCutAndThePlanningBudgets) {
  const std::string whole =
      fingerprint(R"({"chunk_bytes":10,"chunks":[{"k":1,"max_output_tokens":5,"segments":[{"id":"a","text":"One two"}]}]})");
  EXPECT_EQ(whole.size(), 64u);
  // The same text in two parts, "One " and "two", with members in another order and a chunk budget
  // of 99 instead of 10. The model input, source groups and token plan are extra and must not
  // count.
  const std::string cut = fingerprint(
      R"({"chunk_bytes":99,"token_plan":{},"chunks":[{"k":1,"max_output_tokens":5,"segments":[{"id":"a","text":"One "}],
          "model_input":{"x":1}},{"max_output_tokens":5,"k":1,"segments":[{"id":"a","text":"two"}],"source_groups":{"a":0}}]})");
  EXPECT_EQ(whole, cut);
  for (const char* changed :
       {R"({"chunks":[{"k":1,"max_output_tokens":6,"segments":[{"id":"a","text":"One two"}]}]})",
        R"({"chunks":[{"k":2,"max_output_tokens":5,"segments":[{"id":"a","text":"One two"}]}]})",
        R"({"chunks":[{"k":1,"max_output_tokens":5,"segments":[{"id":"a","text":"One tw"}]}]})",
        R"({"reduce_start":0,"chunks":[{"k":1,"max_output_tokens":5,"segments":[{"id":"a","text":"One two"}]}]})"}) {
    EXPECT_NE(fingerprint(changed), whole) << changed;
  }
  EXPECT_NE(fingerprint(R"({"chunks":[{"k":1,"max_output_tokens":5,"segments":[{"id":"a","text":"One two"}]}]})", "n"),
            whole);
  // Events prompts of another wording do not count.
  EXPECT_EQ(fingerprint(R"({"chunks":[{"purpose":"events","system_prompt":"a","segments":[]}]})"),
            fingerprint(R"({"chunks":[{"purpose":"events","system_prompt":"b","segments":[]}]})"));
}

TEST(PlanIdentity, FocusedPlansGroupAlikePartsThatAreNotNeighbours) {
  // Parts one and three share k 1, but part two lies between them. With focused_text true their
  // texts join to "xz"; with it false the same regrouping must change the fingerprint.
  const char* parts = R"([{"k":1,"segments":[{"id":"a","text":"x"}]},{"k":2,"segments":[{"id":"b","text":"y"}]},
                          {"k":1,"segments":[{"id":"a","text":"z"}]}])";
  const std::string focused = fingerprint(std::string(R"({"focused_text":true,"chunks":)") + parts + "}");
  const std::string regrouped = fingerprint(
      R"({"focused_text":true,"chunks":[{"k":1,"segments":[{"id":"a","text":"xz"}]},{"k":2,"segments":[{"id":"b","text":"y"}]}]})");
  EXPECT_EQ(focused, regrouped);
  EXPECT_NE(fingerprint(std::string(R"({"focused_text":false,"chunks":)") + parts + "}"),
            fingerprint(R"({"focused_text":false,"chunks":[{"k":1,"segments":[{"id":"a","text":"xz"}]},
                                                           {"k":2,"segments":[{"id":"b","text":"y"}]}]})"));
}

TEST(PlanIdentity, FingerprintRefusesMalformedPlansAndYieldsToRecording) {
  for (const char* bad : {"[]", "{}", R"({"chunks":{}})", R"({"chunks":[1]})", R"({"chunks":[{"k":1}]})"}) {
    EXPECT_EQ(plan_fingerprint("m", parsed(bad), *CaptureGate::begin(true)).error(), EngineError::InvalidConfig) << bad;
  }
  // The gate begins before the flip is armed, so the change arrives during the call and not at its
  // start.
  const CaptureGate gate = *CaptureGate::begin(true);
  capture_priority::testing::flip_at_check(1, true);
  EXPECT_EQ(plan_fingerprint("m", parsed(R"({"chunks":[{"segments":[]}]})"), gate).error(), EngineError::CapturePriority);
  capture_priority::testing::clear();
  capture_priority::set(false);
}

TEST(PlanIdentity, ALaterPlanExtendsOnlyByMoreSourcesUnderTheSameSettings) {
  const std::string earlier = R"({"sources":{"a":1},"focused_text":false,"chunks":[1],"token_plan":{}})";
  struct Case {
    const char* later;
    bool extends;
  };
  // Only the first case extends: it keeps a, adds b, and its new chunks and omissions do not
  // matter. The others fail for no added source, a changed value of a, a changed, missing or extra
  // setting, and sources that are not an object.
  const Case cases[] = {
      {R"({"sources":{"a":1,"b":2},"focused_text":false,"chunks":[1,2],"omissions":[3]})", true},
      {R"({"sources":{"a":1},"focused_text":false})", false},
      {R"({"sources":{"a":2,"b":2},"focused_text":false})", false},
      {R"({"sources":{"a":1,"b":2},"focused_text":true})", false},
      {R"({"sources":{"a":1,"b":2}})", false},
      {R"({"sources":{"a":1,"b":2},"focused_text":false,"reconcile":{}})", false},
      {R"({"sources":[],"focused_text":false})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_extends(parsed(earlier), parsed(c.later)), c.extends) << c.later;
  EXPECT_TRUE(has_missing_setting_key(parsed(R"({"x":1,"chunks":[]})"), parsed(R"({"chunks":[]})")));
  EXPECT_FALSE(has_missing_setting_key(parsed(R"({"sources":{},"token_plan":1})"), parsed("{}")));
}

}  // namespace
}  // namespace zelvan::generation_jobs
