/*
 * Checks the command reader from JSON text to typed struct, with a table of commands that must
 * fail and a set of accepted forms. The read helper parses the text and calls the value reader;
 * with_job fills in a job id first, which keeps the entries short. The refusal table asserts only
 * that reading fails, so an entry is worth something only if it breaks the one rule it is meant
 * for. The last check goes through the std::any entry point.
 */
#include <gtest/gtest.h>

#include "json/parse.h"
#include "transcription_jobs/transcription_command.h"

namespace zelvan::transcription_jobs {
namespace {

constexpr std::string_view kJob = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

core::json::Decoded<TranscriptionCommand> read(std::string_view text) {
  auto parsed = core::json::parse(text, core::json::kCommandDepth);
  // Text that is no JSON also ends as a decode failure, so a typo in a refused entry would look
  // like a correct refusal.
  if (!parsed) return core::json::decode_failure("not JSON");
  return read_transcription_command_value(*parsed);
}

std::string with_job(std::string_view pattern) {
  std::string out(pattern);
  // The search restarts at the front after each replacement and ends because kJob itself holds no
  // "JOB". Text without the mark comes back unchanged, so plain entries can pass through too.
  for (auto at = out.find("JOB"); at != std::string::npos; at = out.find("JOB")) out.replace(at, 3, kJob);
  return out;
}

TEST(TranscriptionCommandReader, RefusesEveryMalformedCommand) {
  // For now_ms, 1.0, 1e3 and "1" are refused although each could be turned into an integer. Action
  // 11 is one past end at position 10, and 8.0 is not taken for position 8. Of the two broken ids,
  // one is a digit short and the other has a g among its hex digits.
  const char* refused[] = {
      R"({"action":"get","job_id":"JOB","attempt":"JOB"})",   // another action's key
      R"({"action":"part","job_id":"JOB","offset":1,"offset":1})",
      R"({"action":"begin","recording_id":"r","peer":["a","d","e"],"model_id":"m","language":"en",)"
      R"("use_vad":true,"new_run":null,"now_ms":1})",
      R"({"action":"local_begin","recording_id":"r","model_id":"m","language":"en","use_vad":true,"now_ms":1.0})",
      R"({"action":"local_begin","recording_id":"r","model_id":"m","language":"en","use_vad":true,"now_ms":1e3})",
      R"({"action":"local_begin","recording_id":"r","model_id":"m","language":"en","use_vad":true,"now_ms":"1"})",
      R"({"action":"part","job_id":"JOB","offset":-1})",
      R"({"action":"local_begin","recording_id":"r","model_id":"m","language":"en","use_vad":"true","now_ms":1})",
      R"({"action":"local_begin","recording_id":"r","model_id":"m","language":"en","use_vad":1,"now_ms":1})",
      R"({"action":"local_begin","recording_id":"r","model_id":"m","language":"en","use_vad":null,"now_ms":1})",
      R"({"action":"get","job_id":"7d444840-9dc0-11d1-b245-5ffdce74fad"})",
      R"({"action":"get","job_id":"7d444840-9dc0-11d1-b245-5ffdce74fag2"})",
      R"({"action":"Get","job_id":"JOB"})",
      R"({"action":11,"job_id":"JOB"})",
      R"({"action":8.0,"job_id":"JOB"})",
      R"({"job_id":"JOB"})",
      R"({"action":"get","action":"get","job_id":"JOB"})",
      R"(["finish","JOB"])",
      R"(["finish","JOB",1,2])",
      R"([])",
      R"("get")",
      R"(8)",
      R"(null)",
      R"({"action":"local_checkpoint","job_id":"JOB","start_sample":0,"end_sample":1})",
      R"({"action":"local_checkpoint","job_id":"JOB","start_sample":0,"end_sample":1,)"
      R"("segments":[{"start_ms":0,"end_ms":1,"text":"a","speaker":0}]})",
      R"({"action":"find","recording_id":"r","peer":{"account_id":"a","device_id":"d"},"language":"en",)"
      R"("use_vad":true})",
      R"({"action":"checkpoint","job_id":"JOB","attempt":"JOB","offset":0,"raw":null,"complete":false})",
      R"(["local_checkpoint","JOB",0,1,[]])",  // the array form leaves nothing off
  };
  for (const char* text : refused) EXPECT_FALSE(read(with_job(text))) << text;
}

TEST(TranscriptionCommandReader, ReadsEveryFormTheFamilyAllows) {
  // The action stands second, so member order is free. The empty recording_id decodes: the reader
  // checks its type, not its content.
  auto find = read(R"({"recording_id":"","action":"find","peer":["a","d","e"],"language":"en","use_vad":false})");
  ASSERT_TRUE(find);
  EXPECT_FALSE(std::get<Find>(*find).model_id);
  // Position 2 is find. The peer holds an extra member and is still read, so the strictness of the
  // command does not reach into the peer object; a peer without endpoint_id, though, is among the
  // refused.
  auto find_null = read(R"({"action":2,"recording_id":"x","peer":{"endpoint_id":"e","device_id":"d",)"
                        R"("account_id":"a","extra":[1]},"model_id":null,"language":"en","use_vad":false})");
  ASSERT_TRUE(find_null);
  EXPECT_EQ(std::get<Find>(*find_null).peer.endpoint_id, "e");

  auto begin = read(R"({"action":"begin","recording_id":"r","peer":["a","d","e"],"model_id":"m","language":"en",)"
                    R"("use_vad":true,"now_ms":-3})");
  ASSERT_TRUE(begin);
  EXPECT_FALSE(std::get<Begin>(*begin).new_run);
  EXPECT_EQ(std::get<Begin>(*begin).now_ms, -3);

  auto window = read(with_job(R"({"action":"local_checkpoint","job_id":"JOB","start_sample":0,"end_sample":1,)"
                              R"("segments":[],"detected_language":null})"));
  ASSERT_TRUE(window);
  EXPECT_FALSE(std::get<LocalCheckpoint>(*window).detected_language);

  // The value is 2^64 - 1 and must survive exactly; a detour through a double would round it to
  // 2^64.
  auto part = read(with_job(R"({"action":"part","job_id":"JOB","offset":18446744073709551615})"));
  ASSERT_TRUE(part);
  EXPECT_EQ(std::get<Part>(*part).offset, 18446744073709551615ull);

  // Every spelling of a UUID is the same identifier.
  const char* spellings[] = {
      R"(["get","7D444840-9DC0-11D1-B245-5FFDCE74FAD2"])",
      R"([8,"7d4448409dc011d1b2455ffdce74fad2"])",
      R"({"action":"get","job_id":"{7d444840-9dc0-11d1-b245-5ffdce74fad2}"})",
      R"({"action":"get","job_id":"urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2"})",
  };
  for (const char* text : spellings) {
    auto get = read(text);
    ASSERT_TRUE(get) << text;
    // Comparing with the parsed kJob, not with its text, shows that case, dashes, braces and
    // prefix leave no trace in the id.
    EXPECT_EQ(std::get<Get>(*get).job_id, *core::domain::parse_uuid(kJob)) << text;
  }

  auto finish = read(with_job(R"(["finish","JOB",7])"));
  ASSERT_TRUE(finish);
  EXPECT_EQ(std::get<Finish>(*finish).now_ms, 7);
  // The segment is itself in array form, and "en" fills the last slot, which the refused array
  // leaves out.
  auto array_window = read(with_job(R"(["local_checkpoint","JOB",0,1,[[0,0,"a"]],"en"])"));
  ASSERT_TRUE(array_window);
  EXPECT_EQ(std::get<LocalCheckpoint>(*array_window).detected_language, "en");

  auto any = read_transcription_command(*core::json::parse(with_job(R"({"action":"end","job_id":"JOB"})")));
  ASSERT_TRUE(any);
  // The cast to a reference throws std::bad_any_cast if the reader stored anything but the whole
  // variant, such as a bare End.
  EXPECT_TRUE(std::holds_alternative<End>(std::any_cast<const TranscriptionCommand&>(*any)));
}

}  // namespace
}  // namespace zelvan::transcription_jobs
