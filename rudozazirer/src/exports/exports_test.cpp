// The library as its caller loads it: the C functions of the shared library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quadrel_rudozazirer.h"
#include "testing/fixtures.h"

namespace {

using rudozazirer::testing::take_text;

// Result texts go back through the library's own free function.
std::string take(char* text, void (*release)(char*) = quadrel_rudozazirer_free) { return take_text(text, release); }

// Exact ids can be expected here because the counter starts at 0 in a new process. In a shared
// process an earlier test would have moved it.
TEST(RudozazirerExports, DiarizationJobsFromAFreshLibrary) {
  // Each test runs in a process of its own: the library was just loaded.
  EXPECT_EQ(quadrel_rudozazirer_begin(), 1u);
  // Job 1 holds the slot. The refused call uses up no id, which is why the next successful begin
  // below answers 2 and not 3.
  EXPECT_EQ(quadrel_rudozazirer_begin(), 0u);
  // Id 2 has not been opened yet, so both process calls answer before an engine is reached.
  EXPECT_EQ(take(quadrel_rudozazirer_process_nemotron(2, "m.gguf", "a.wav", 1)), "{\"error\":\"cancelled\"}");
  EXPECT_EQ(take(quadrel_rudozazirer_process(2, "s.onnx", "e.onnx", "a.wav", 1, -1, 0.5f, 0.1f)),
            "{\"error\":\"cancelled\"}");
  // Job 1 is open, so this call does reach its engine, and the failure there becomes the family's
  // general code.
  EXPECT_EQ(take(quadrel_rudozazirer_process_nemotron(1, "m.gguf", "a.wav", 1)),
            "{\"error\":\"rudozazirer_failed\"}");
  quadrel_rudozazirer_end(1);
  EXPECT_EQ(quadrel_rudozazirer_progress(1), 0u);
  EXPECT_EQ(quadrel_rudozazirer_begin(), 2u);
  quadrel_rudozazirer_cancel(2);
  // Cancelled before it is processed: the job is still found, and the engine sees the flag. The
  // text is released under another family's name on purpose.
  EXPECT_EQ(take(quadrel_rudozazirer_process(2, "s.onnx", "e.onnx", "a.wav", 1, -1, 0.5f, 0.1f),
                 quadrel_text_embedding_free),
            "{\"error\":\"cancelled\"}");
  quadrel_rudozazirer_end(2);
}

TEST(RudozazirerExports, OneFreeFunctionUnderThreeNames) {
  // Equal addresses prove one function with three names. Three separate functions that each call
  // free would fail here.
  EXPECT_EQ(&quadrel_rudozazirer_free, &quadrel_separation_free);
  EXPECT_EQ(&quadrel_rudozazirer_free, &quadrel_text_embedding_free);
  quadrel_rudozazirer_free(nullptr);
  quadrel_separation_free(nullptr);
  quadrel_text_embedding_free(nullptr);
  // A text of another family goes back through any of them.
  EXPECT_EQ(take(quadrel_text_embedding_process(0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, false),
                 quadrel_separation_free),
            "{\"error\":\"cancelled\"}");
}

TEST(RudozazirerExports, TextEmbeddingsRefuseAnyModelButTheSupportedLength) {
  const std::uint64_t job = quadrel_text_embedding_begin();
  ASSERT_EQ(job, 1u);
  EXPECT_EQ(quadrel_text_embedding_begin(), 0u);
  EXPECT_EQ(quadrel_text_embedding_cancelled(job), 0);
  // One text in a 256-entry row: counts says that 3 entries are in use, and starts and ends give
  // it the byte range 0 to 10.
  std::vector<std::int64_t> ids(256, 0);
  ids[0] = 101;
  ids[1] = 2000;
  ids[2] = 102;
  const std::uint32_t counts[] = {3}, starts[] = {0}, ends[] = {10};
  const std::vector<std::uint8_t> model(23026052, 0);  // one byte short
  EXPECT_EQ(take(quadrel_text_embedding_process(job, model.data(), model.size(), ids.data(), counts, starts, ends, 1,
                                                1, false)),
            "{\"error\":\"config_invalid\"}");
  quadrel_text_embedding_prepared_done(job);
  quadrel_text_embedding_finish(job);
  // The same question answered 0 while the job was open; finishing it turns the answer to 1.
  EXPECT_EQ(quadrel_text_embedding_cancelled(job), 1);
  EXPECT_EQ(quadrel_text_embedding_begin(), 2u);
  quadrel_text_embedding_finish(2);
  // Job 2 is already finished, so this checks that a late call with a closed id does no harm.
  quadrel_text_embedding_prepared_done(2);
}

TEST(RudozazirerExports, SeparationJobsFromAFreshLibrary) {
  EXPECT_EQ(quadrel_separation_begin(), 1u);
  EXPECT_EQ(quadrel_separation_begin(), 0u);
  EXPECT_EQ(quadrel_rudozazirer_begin(), 1u) << "each family has its own slot";
  quadrel_rudozazirer_end(1);
  EXPECT_EQ(take(quadrel_separation_process_v2(2, "in.wav", "m.onnx", "v.onnx", "a.wav", "b.wav", 1)),
            "{\"error\":\"cancelled\"}");
  EXPECT_EQ(quadrel_separation_progress(1), 0u);
  // Job 1 is open, so the null paths get past the id check and must come back as a result text,
  // not a crash.
  EXPECT_EQ(take(quadrel_separation_process_v2(1, nullptr, nullptr, nullptr, nullptr, nullptr, 1),
                 quadrel_separation_free),
            "{\"error\":\"separation_failed\"}");
  quadrel_separation_cancel(1);
  quadrel_separation_end(1);
  EXPECT_EQ(quadrel_separation_begin(), 2u);
  quadrel_separation_end(2);
  // Id 7 was never opened and the thread count is negative, yet the answer is neither "cancelled"
  // nor "separation_failed": this entry point ignores its arguments.
  EXPECT_EQ(take(quadrel_separation_process(7, nullptr, nullptr, nullptr, nullptr, -5)),
            "{\"error\":\"runtime_unavailable\"}");
}

TEST(RudozazirerExports, VoiceEmbeddingsThroughTheHandle) {
  rudozazirer::testing::ScratchDir dir;
  EXPECT_EQ(quadrel_voice_embedding_create("", 1), nullptr);
  quadrel_voice_embedding* handle =
      quadrel_voice_embedding_create(dir.write("voice.onnx", rudozazirer::testing::wespeaker_model()).c_str(), 2);
  ASSERT_NE(handle, nullptr);
  std::vector<float> samples(16000);
  // A repeatable signal without a random source. The remainder runs from 0 to 199, so samples lie
  // between -0.25 and 0.2475; for i = 1 it is 119, giving 0.2975 - 0.25 = 0.0475.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 7919 % 200)) / 400.0f - 0.25f;
  float out[192];
  EXPECT_EQ(quadrel_voice_embedding_compute(handle, samples.data(), 16000, out), 192);
  // Too few samples answer 0 where a full result answers 192, the number of floats in out.
  EXPECT_EQ(quadrel_voice_embedding_compute(handle, samples.data(), 1599, out), 0);
  quadrel_voice_embedding_destroy(handle);
  quadrel_voice_embedding_destroy(nullptr);
}

}  // namespace
