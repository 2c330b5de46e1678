/*
 * Checks the budget operations from command text to answer text. Small builders put together the
 * JSON of a command, answer() decodes it, runs the matching operation and writes the result with
 * sorted members, and the tests compare that text with the expected one. Worked figures and
 * missing model files are compared whole, while device states are checked by the part that holds
 * the deferral reason. Commands that must not decode are told apart from operations that fail by
 * the text answer() returns.
 */
#include "command/budget_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "command/decode.h"
#include "json/write.h"

namespace zelvan::inference_budget {
namespace {

// The reading of the worked figures: 16 GiB total, 8 GiB available,
// threshold 0, nominal, 8 processors.
std::string reading(const char* available = "8589934592", const char* low = "false",
                    const char* thermal = "nominal", const char* total = "17179869184") {
  // The arguments are pasted in as they stand: numbers and the low memory flag as bare JSON, the
  // thermal level inside quotes. An unknown level such as "hot" can therefore be written to test
  // its refusal.
  return std::string(R"({"total_memory_bytes":)") + total + R"(,"available_memory_bytes":)" + available +
         R"(,"low_memory_threshold_bytes":0,"low_memory":)" + low + R"(,"thermal_pressure":")" + thermal +
         R"(","processor_count":8})";
}
// Defined before the builders that use it as a default argument. Such a default is evaluated at
// each call, and the calls are made inside the tests, after this string has been set up.
const std::string kReading = reading();

// Decodes a command, runs its budget operation and writes the answer as the
// response writer does; "decode failed" when the command does not read.
std::string answer(const std::string& command) {
  auto decoded = decode_command(command);
  if (!decoded) return "decode failed";
  // Starts as a failure, so a command that decodes to some other operation gives "failed" and not
  // an empty answer. The decoded arguments hold one type at a time, so at most one of the three
  // branches below replaces it.
  JsonResult result = engine_failure(EngineError::Json, "not a budget command");
  if (const auto* c = std::get_if<cmd::SeparationBudget>(&decoded->args)) result = run_separation_budget(*c);
  if (const auto* c = std::get_if<cmd::RudozazirerBudget>(&decoded->args)) result = run_rudozazirer_budget(*c);
  if (const auto* c = std::get_if<cmd::InferenceBudget>(&decoded->args)) result = run_inference_budget(*c);
  if (!result) return "failed";
  // Sorted members make the text independent of the order in which the budget's members were set;
  // the exact comparisons and the searches for neighbouring members rely on this.
  auto written = core::json::write(*result, core::json::MemberOrder::Sorted);
  return written ? *written : "write failed";
}

// The model size is text so that values no integer type here could carry, such as
// 18446744073709551616, can be sent too. "rest" follows the kind directly and must begin with its
// own comma.
std::string inference(const std::string& kind, const std::string& model_bytes, const std::string& rest = "",
                      const std::string& resources = kReading) {
  return R"({"op":"inference_budget","resources":)" + resources + R"(,"model_bytes":)" + model_bytes +
         R"(,"kind":")" + kind + "\"" + rest + "}";
}
std::string separation(const std::string& model_bytes, const std::string& rest,
                       const std::string& resources = kReading) {
  // The audio length is left to "rest", so that a command without it can be built; separation
  // requires that member.
  return R"({"op":"separation_budget","resources":)" + resources + R"(,"model_bytes":)" + model_bytes + rest + "}";
}
std::string diarization(const std::string& model_bytes, const std::string& rest,
                        const std::string& resources = kReading) {
  // One builder serves both decisions: "streaming" goes into "rest" when wanted, and without it
  // the finished-recording decision is taken.
  return R"({"op":"rudozazirer_budget","resources":)" + resources + R"(,"model_bytes":)" + model_bytes + rest + "}";
}

struct Case {
  const char* name;
  std::string command;
  // The complete answer, so a member added, dropped or renamed fails the row as surely as a wrong
  // number.
  std::string answer;
};

// The whisper rows can be followed by hand: the estimate is twice the model, plus 268435456, plus
// 16 bytes for each sample of the window. Without audio that is 2 x 1600000000 + 268435456 =
// 3468435456. With 9600000 samples the window is cut to 4477176, which adds 71634816 and gives
// 3540070272. Diarization with 1 GiB available gets the larger shift ratio 0.5, yet its 653126656
// bytes exceed the 536870912 left after the reserve, so it is deferred.
TEST(BudgetOps, WorkedFigures) {
  // In the gemma and qwen rows the note chunk is half of what the context leaves after 512: (8192
  // - 512) / 2 = 3840 and (4096 - 512) / 2 = 1792. The array rows list the members in the order of
  // the command structs, so "streaming" comes before the resources, and a trailing "running" may
  // be left out. Missing audio defers streaming diarization but not whisper.
  const Case cases[] = {
      {"gemma", inference("gemma", "2147483648"),
       R"({"context_tokens":8192,"defer_reason":null,"estimated_job_bytes":4563402752,"note_chunk_bytes":3840,)"
       R"("reserve_bytes":536870912,"threads":4})"},
      {"gemma ignores audio", inference("gemma", "2147483648", R"(,"audio_samples":9600000)"),
       R"({"context_tokens":8192,"defer_reason":null,"estimated_job_bytes":4563402752,"note_chunk_bytes":3840,)"
       R"("reserve_bytes":536870912,"threads":4})"},
      {"qwen", inference("qwen", "1073741824"),
       R"({"context_tokens":4096,"defer_reason":null,"estimated_job_bytes":1677721600,"note_chunk_bytes":1792,)"
       R"("reserve_bytes":536870912,"threads":4})"},
      {"search embedding", inference("search_embedding", "524288000"),
       R"({"context_tokens":256,"defer_reason":null,"estimated_job_bytes":1774190592,"note_chunk_bytes":0,)"
       R"("reserve_bytes":536870912,"threads":1})"},
      {"gguf", inference("gguf", "3221225472"),
       R"({"context_tokens":0,"defer_reason":"model_metadata_required","estimated_job_bytes":0,)"
       R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":4})"},
      {"whisper", inference("whisper", "1600000000", R"(,"audio_samples":9600000)"),
       R"({"audio_window_samples":4477176,"context_tokens":0,"defer_reason":null,"estimated_job_bytes":3540070272,)"
       R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":2})"},
      {"whisper in array form", R"(["inference_budget",)" + kReading + R"(,1600000000,"whisper",9600000,false])",
       R"({"audio_window_samples":4477176,"context_tokens":0,"defer_reason":null,"estimated_job_bytes":3540070272,)"
       R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":2})"},
      {"diarization", diarization("31457280", R"(,"audio_samples":57600000)"),
       R"({"context_tokens":0,"defer_reason":null,"estimated_job_bytes":2138377216,"note_chunk_bytes":0,)"
       R"("reserve_bytes":536870912,"threads":2,"window_shift_ratio":0.10000000149011612})"},
      {"diarization with 1 GiB available",
       diarization("31457280", R"(,"audio_samples":57600000)", reading("1073741824")),
       R"({"context_tokens":0,"defer_reason":"insufficient_memory","estimated_job_bytes":653126656,)"
       R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":2,"window_shift_ratio":0.5})"},
      {"streaming diarization without audio", diarization("31457280", R"(,"audio_samples":0,"streaming":true)"),
       R"({"context_tokens":0,"defer_reason":"audio_unavailable","estimated_job_bytes":331350016,)"
       R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":2,"window_shift_ratio":0.10000000149011612})"},
      {"streaming diarization in array form", R"(["rudozazirer_budget",true,)" + kReading + R"(,31457280,0])",
       R"({"context_tokens":0,"defer_reason":"audio_unavailable","estimated_job_bytes":331350016,)"
       R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":2,"window_shift_ratio":0.10000000149011612})"},
      {"separation", separation("104857600", R"(,"audio_samples":57600000)"),
       R"({"context_tokens":0,"defer_reason":null,"estimated_job_bytes":1610612736,"note_chunk_bytes":0,)"
       R"("reserve_bytes":536870912,"threads":2})"},
      {"whisper without audio_samples reads 0", inference("whisper", "1600000000"),
       R"({"audio_window_samples":0,"context_tokens":0,"defer_reason":null,"estimated_job_bytes":3468435456,)"
       R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":4})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.command), c.answer) << c.name;
}

// A model size of 0 stands for a missing file. It defers a job that has yet to start, while one
// already running is let go on.
TEST(BudgetOps, NoModelFileDefersOnlyWhenNotRunning) {
  // Both prefixes stop before the thread count, so each row can add its own number and, for
  // diarization, the shift ratio.
  const std::string unavailable =
      R"({"context_tokens":0,"defer_reason":"model_unavailable","estimated_job_bytes":0,"note_chunk_bytes":0,)"
      R"("reserve_bytes":536870912,"threads":)";
  const std::string going_on = R"({"context_tokens":0,"defer_reason":null,"estimated_job_bytes":0,)"
                               R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":)";
  // Whisper is the exception among the running rows: it still reports its window and counts the
  // audio, 16000 x 16 = 256000 bytes, where the others estimate 0. Its deferred answer has no
  // window member at all.
  const Case cases[] = {
      {"gemma", inference("gemma", "0"), unavailable + "4}"},
      {"gemma running", inference("gemma", "0", R"(,"running":true)"), going_on + "4}"},
      {"whisper", inference("whisper", "0", R"(,"audio_samples":16000)"), unavailable + "4}"},
      {"whisper running", inference("whisper", "0", R"(,"audio_samples":16000,"running":true)"),
       R"({"audio_window_samples":16000,"context_tokens":0,"defer_reason":null,"estimated_job_bytes":256000,)"
       R"("note_chunk_bytes":0,"reserve_bytes":536870912,"threads":4})"},
      {"separation", separation("0", R"(,"audio_samples":16000)"), unavailable + "2}"},
      {"separation running", separation("0", R"(,"audio_samples":16000,"running":true)"), going_on + "2}"},
      {"diarization", diarization("0", R"(,"audio_samples":16000)"),
       unavailable + R"(2,"window_shift_ratio":0.10000000149011612})"},
      {"diarization running", diarization("0", R"(,"audio_samples":16000,"running":true)"),
       going_on + R"(2,"window_shift_ratio":0.10000000149011612})"},
      {"streaming running", diarization("0", R"(,"audio_samples":16000,"running":true,"streaming":true)"),
       going_on + R"(2,"window_shift_ratio":0.10000000149011612})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.command), c.answer) << c.name;
}

TEST(BudgetOps, DeviceStateReasonsAcrossOperations) {
  // Every operation for one reading; the model fits and the audio is valid.
  auto every_operation = [](const std::string& resources) {
    std::vector<std::pair<std::string, std::string>> out;
    // "gguf" belongs here although it is deferred under the normal reading as well: the device's
    // state must be reported ahead of the missing model metadata.
    for (const char* kind : {"whisper", "gemma", "gemma_text_e2b", "gemma_text_e2b_android_gpu",
                             "gemma_text_e2b_cpu", "qwen", "search_embedding", "gguf"}) {
      out.emplace_back(kind, inference(kind, "31457280", R"(,"audio_samples":16000)", resources));
    }
    out.emplace_back("separation", separation("31457280", R"(,"audio_samples":16000)", resources));
    out.emplace_back("diarization", diarization("31457280", R"(,"audio_samples":16000)", resources));
    out.emplace_back("streaming", diarization("31457280", R"(,"audio_samples":16000,"streaming":true)", resources));
    return out;
  };
  // The rows also fix which reason wins. "no total memory" sets low memory and critical heat too,
  // yet must answer resources_unavailable; "nothing available" leaves the low memory flag false,
  // so 0 available bytes alone must count as memory pressure.
  struct Reading {
    const char* name;
    std::string resources;
    const char* reason;
  } readings[] = {
      {"low memory", reading("8589934592", "true"), R"("defer_reason":"memory_pressure")"},
      {"nothing available", reading("0"), R"("defer_reason":"memory_pressure")"},
      {"no total memory", reading("0", "true", "critical", "0"), R"("defer_reason":"resources_unavailable")"},
      {"critical", reading("8589934592", "false", "critical"), R"("defer_reason":"thermal_pressure")"},
  };
  for (const Reading& r : readings) {
    // Eleven commands, eight kinds and three audio operations, run against each of the four
    // readings: 44 checks.
    for (const auto& [name, command] : every_operation(r.resources)) {
      EXPECT_NE(answer(command).find(r.reason), std::string::npos) << r.name << ": " << name;
    }
  }

  // "elevated" defers speech-model separation and embeddings; diarization
  // and the speech budget read it as "moderate", the latter with one thread.
  const std::string elevated = reading("8589934592", "false", "elevated");
  // The whisper row searches for a longer piece, to fix the single thread along with the estimate:
  // 2 x 31457280 + 268435456 + 16 x 16000 = 331606016. Its window member sorts before the deferral
  // reason and so lies outside the piece.
  const std::pair<std::string, std::string> elevated_cases[] = {
      {separation("31457280", R"(,"audio_samples":16000)", elevated), R"("defer_reason":"thermal_pressure")"},
      {inference("search_embedding", "31457280", "", elevated), R"("defer_reason":"thermal_pressure")"},
      {diarization("31457280", R"(,"audio_samples":16000)", elevated), R"("defer_reason":null)"},
      {diarization("31457280", R"(,"audio_samples":16000,"streaming":true)", elevated), R"("defer_reason":null)"},
      {inference("whisper", "31457280", R"(,"audio_samples":16000)", elevated),
       R"("defer_reason":null,"estimated_job_bytes":331606016,"note_chunk_bytes":0,"reserve_bytes":536870912,)"
       R"("threads":1})"},
      {inference("gemma", "31457280", "", elevated), R"("defer_reason":null)"},
  };
  for (const auto& [command, expected] : elevated_cases) {
    EXPECT_NE(answer(command).find(expected), std::string::npos) << command;
  }
}

TEST(BudgetOps, UnreadableCommandsRunNothing) {
  // Each of these three readings breaks one rule: a member missing, a member unknown, and a
  // processor count of 4294967296, one more than 32 bits can hold.
  const std::string without_processors =
      R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,"low_memory_threshold_bytes":0,)"
      R"("low_memory":false,"thermal_pressure":"nominal"})";
  const std::string extra_member =
      R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,"low_memory_threshold_bytes":0,)"
      R"("low_memory":false,"thermal_pressure":"nominal","processor_count":8,"gpu":true})";
  const std::string too_many_processors =
      R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,"low_memory_threshold_bytes":0,)"
      R"("low_memory":false,"thermal_pressure":"nominal","processor_count":4294967296})";
  // The remaining rows spoil the command itself: an unknown kind, a size one above the 64-bit
  // range, a negative size, audio left out or fractional, and an array that has the resources
  // where "streaming" must come first.
  const std::string commands[] = {
      inference("gemma", "1", "", without_processors),
      inference("gemma", "1", "", reading("8589934592", "false", "hot")),
      inference("gemma", "1", "", too_many_processors),
      inference("gemma", "1", "", extra_member),
      inference("llama", "1"),
      inference("gemma", "18446744073709551616"),
      inference("gemma", "-1"),
      separation("1", ""),
      diarization("1", ""),
      diarization("1", R"(,"audio_samples":1.5)"),
      R"(["rudozazirer_budget",)" + kReading + R"(,1,2])",
  };
  // The exact text matters: "failed" would mean that the command was decoded and got past the
  // reader.
  for (const std::string& command : commands) EXPECT_EQ(answer(command), "decode failed") << command;
}

}  // namespace
}  // namespace zelvan::inference_budget
