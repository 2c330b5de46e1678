/*
 * Checks the exact JSON text of budgets and the strictness of the reader for inference resources.
 * The budget tests build a value, write it with sorted members and compare strings, so a changed
 * name, number format or null shows up. The reader tests parse literals and look at acceptance,
 * with field values checked for one good object.
 */
#include <gtest/gtest.h>

#include "inference_budget/budget_json.h"
#include "json/parse.h"
#include "json/write.h"

namespace zelvan::inference_budget {
namespace {

using core::processing_devices::InferenceResources;
using core::processing_devices::ResourceBudget;
using core::processing_devices::RudozazirerResourceBudget;

std::string sorted(const core::json::Value& v) { return *core::json::write(v, core::json::MemberOrder::Sorted); }

TEST(BudgetJson, GrantedBudgetWithoutAudioWindow) {
  // The initialisers run in the struct's order, not the JSON's: defer reason, context tokens, note
  // chunk bytes, threads, reserve, job estimate, audio window. The estimate is above 4294967295,
  // so it also shows that the figure is not cut to 32 bits.
  ResourceBudget budget{std::nullopt, 8192, 3840, 4, 536870912, 4563402752, std::nullopt};
  EXPECT_EQ(sorted(budget_to_json(budget)),
            R"({"context_tokens":8192,"defer_reason":null,"estimated_job_bytes":4563402752,)"
            R"("note_chunk_bytes":3840,"reserve_bytes":536870912,"threads":4})");
}

TEST(BudgetJson, DeferralKeepsEveryFigureAndAudioWindowWhenGiven) {
  ResourceBudget budget{"memory_pressure", 0, 0, 2, 1, 3, 4477176};
  EXPECT_EQ(sorted(budget_to_json(budget)),
            R"({"audio_window_samples":4477176,"context_tokens":0,"defer_reason":"memory_pressure",)"
            R"("estimated_job_bytes":3,"note_chunk_bytes":0,"reserve_bytes":1,"threads":2})");
}

TEST(BudgetJson, WindowShiftRatiosAreTheWidenedFloats) {
  // 0.1f has no exact binary form, so widening it to double exposes the digits
  // 0.10000000149011612; 0.25 and 0.5 are exact and stay short.
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.10000000149011612"}, {0.25f, "0.25"}, {0.5f, "0.5"}};
  for (const auto& [ratio, text] : cases) {
    RudozazirerResourceBudget budget{ResourceBudget{}, ratio};
    const std::string written = sorted(rudozazirer_budget_to_json(budget));
    // The closing brace in the search text pins both the end of the number and the member's place
    // as the last one.
    EXPECT_NE(written.find(std::string("\"window_shift_ratio\":") + text + "}"), std::string::npos) << written;
  }
}

TEST(InferenceResourcesReader, StrictSixMembers) {
  const char* good = R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                     R"("low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal",)"
                     R"("processor_count":8})";
  auto read = core::processing_devices::read_inference_resources(*core::json::parse(good));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->available_memory_bytes, 8589934592u);
  EXPECT_EQ(read->thermal_pressure, core::processing_devices::ThermalPressure::Nominal);
  EXPECT_EQ(read->processor_count, 8u);
  // The array form gives the same six values by position; 4294967295 is the largest processor
  // count that fits 32 bits.
  EXPECT_TRUE(core::processing_devices::read_inference_resources(
      *core::json::parse(R"([1,2,3,true,"critical",4294967295])")));

  // In order: a missing member, an unknown thermal word, a processor count one past 32 bits, an
  // extra member, a number in place of a boolean, and an array one value short.
  for (const char* bad : {
           R"({"total_memory_bytes":1,"available_memory_bytes":1,"low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal"})",
           R"({"total_memory_bytes":1,"available_memory_bytes":1,"low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"hot","processor_count":1})",
           R"({"total_memory_bytes":1,"available_memory_bytes":1,"low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal","processor_count":4294967296})",
           R"({"total_memory_bytes":1,"available_memory_bytes":1,"low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal","processor_count":1,"extra":0})",
           R"({"total_memory_bytes":1,"available_memory_bytes":1,"low_memory_threshold_bytes":0,"low_memory":0,"thermal_pressure":"nominal","processor_count":1})",
           R"([1,2,3,true,"nominal"])",
       }) {
    EXPECT_FALSE(core::processing_devices::read_inference_resources(*core::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace zelvan::inference_budget
