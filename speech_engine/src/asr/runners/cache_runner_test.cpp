/*
 * Drives the runner with a fake model and decoder, then compares what a caller polls with the
 * chunks, masks and frame offsets the fakes recorded. The expected counts come from one step per
 * 16 new mel frames of 10 ms, which yield 2 encoder frames of 80 ms. The decoder script holds one
 * token list per step and runs on across utterances, so script entries, step numbers and recorded
 * calls share one index.
 */
#include "asr/runners/cache_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "asr/runners/testing/fakes.h"

namespace vocet_speech::asr {
namespace {

using testing::FakeDecoder;
using testing::FakeModel;
using testing::FakeVoiceActivitySource;

// The model is declared before the runner, and so destroyed after it, because the runner keeps a
// raw pointer to it. feed() only advances a cursor, so the pieces a test feeds must add up to no
// more than the 160000 samples held.
struct Stream {
  FakeModel model{1};
  std::unique_ptr<CacheStreamRunner> runner;
  std::vector<float> audio = testing::noise(16000 * 10, 777);
  std::size_t fed = 0;

  explicit Stream(const RecognizerConfig& settings = {}, std::shared_ptr<VoiceActivitySource> vad = nullptr) {
    runner = std::make_unique<CacheStreamRunner>(&model, settings, std::move(vad));
  }
  void feed(std::size_t n) {
    runner->feed_audio(audio.data() + fed, n);
    fed += n;
  }
  const FakeDecoder::Log& log() const { return *model.decoder_log; }
};

int masked_count(const std::vector<float>& mask) {
  return static_cast<int>(std::count(mask.begin(), mask.end(), -1e9f));
}

TEST(CacheStreamRunner, GeometryFromTheRightContext) {
  Stream one;
  EXPECT_EQ(one.model.right_contexts, (std::vector<int32_t>{1}));
  // One frame of right context makes a chunk of 2 encoder frames. At 8 mel frames each it advances
  // 16, and the 9 mel frames kept in front make a step of 25.
  EXPECT_EQ(one.runner->chunk_frames(), 2);
  EXPECT_EQ(one.runner->left_frames(), 70);
  EXPECT_EQ(one.runner->step_mel_frames(), 25);
  EXPECT_EQ(one.runner->advance_mel_frames(), 16);
  RecognizerConfig own;
  own.right_context = -1;
  Stream model_own(own);
  EXPECT_TRUE(model_own.model.right_contexts.empty()) << "keeps the model's right context";
  EXPECT_EQ(model_own.runner->chunk_frames(), 14);
  EXPECT_EQ(model_own.runner->step_mel_frames(), 121);
  EXPECT_EQ(model_own.runner->advance_mel_frames(), 112);
  try {
    CacheStreamRunner(nullptr, RecognizerConfig{}, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CacheStreamRunner: null model");
  }
}

TEST(CacheStreamRunner, StepsSeeZerosFirstThenEachFrameOnceWithTheLeftCacheMasked) {
  Stream s;
  s.runner->set_prompt_id(4);
  // A feed of 4000 samples is 25 hops of 160, not a multiple of the 16 frames a step takes, so
  // leftover frames must carry over from poll to poll.
  for (int i = 0; i < 30; ++i) {
    s.feed(4000);
    s.runner->poll();
  }
  std::vector<float> all;
  const int32_t frames =
      s.model.streaming_frontend().compute_window(std::span<const float>(s.audio.data(), s.fed), 0, 0, all);
  const auto& calls = s.model.chunk_calls;
  ASSERT_GE(calls.size(), 40u);
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(frames / 16));
  // Step k reads real frames 16k - 9 .. 16k + 15, zeros before the stream.
  for (std::size_t k = 0; k < calls.size(); ++k) {
    ASSERT_EQ(calls[k].frames, 25);
    for (int j = 0; j < 25; j += 4) {
      const int64_t real = 16 * static_cast<int64_t>(k) - 9 + j;
      const float want = real < 0 ? 0.0f : all[static_cast<std::size_t>(real * 80 + 5)];
      ASSERT_EQ(calls[k].features[static_cast<std::size_t>(j * 80 + 5)], want) << k << " " << j;
    }
    ASSERT_EQ(calls[k].mask.size(), 72u);
    // Each step adds 2 encoder frames to the cache, so step k may attend to 2k of the 70 left
    // positions: 70 are masked at step 0, 2 at step 34 and none from step 35 on.
    EXPECT_EQ(masked_count(calls[k].mask), std::max(0, 70 - 2 * static_cast<int>(k))) << k;
    EXPECT_EQ(s.log().first_frames[k], 2 * static_cast<int64_t>(k));
  }
  EXPECT_EQ(masked_count(calls[34].mask), 2);
  EXPECT_EQ(masked_count(calls[35].mask), 0);
  EXPECT_EQ(s.model.prompts, std::vector<int32_t>(calls.size(), 4));
}

TEST(CacheStreamRunner, TokenCountsPerPollAndFinalizePushesTheHeldFramesThrough) {
  Stream s;
  s.model.decoder_script->assign(8, {1});
  s.feed(16000);  // 99 mel frames: 6 steps now, 2 more with the zeros of finalize
  const RunnerResult r = s.runner->poll();
  EXPECT_EQ(r.tokens.size(), 6u);
  EXPECT_FLOAT_EQ(r.audio_processed, 1.0f);
  EXPECT_FALSE(r.is_final);
  const RunnerResult last = s.runner->finalize();
  EXPECT_TRUE(last.is_final);
  EXPECT_EQ(last.tokens.size(), 2u);
  EXPECT_EQ(s.model.chunk_calls.size(), 8u);
  EXPECT_EQ(last.transcript, "hello hello hello hello hello hello hello hello");
  EXPECT_EQ(s.log().finish_word, 1);
  // Step 6 encodes the final real frame 98 among its new frames (real frames 87..111, zeros after 98).
  const auto& step6 = s.model.chunk_calls[6].features;
  EXPECT_NE(step6[static_cast<std::size_t>((98 - 87) * 80 + 3)], 0.0f);
  EXPECT_EQ(step6[static_cast<std::size_t>((99 - 87) * 80 + 3)], 0.0f);

  // A second finalize repeats the transcript but not the tokens, so a caller that adds up tokens
  // counts none twice.
  const RunnerResult again = s.runner->finalize();
  EXPECT_EQ(again.transcript, last.transcript);
  EXPECT_TRUE(again.tokens.empty());
  s.feed(8000);
  const RunnerResult after = s.runner->poll();
  EXPECT_TRUE(after.transcript.empty() && !after.is_final);
  EXPECT_EQ(s.model.chunk_calls.size(), 8u);
}

TEST(CacheStreamRunner, TokenSilenceEndsInTheLoopAndTheNextUtteranceStartsClean) {
  RecognizerConfig settings;
  settings.eou_enabled = true;
  Stream s(settings);
  // Step 1 (frames 2-3) emits a token: it ends at 240 ms; 800 ms later is frame 13.
  s.model.decoder_script->assign({{}, {1}, {}, {}, {}, {}, {}, {}, {}, {3, 2}});
  // The 3 s hold 18 steps, yet the first poll stops at the end it finds. Step 5 reaches 12 * 80 =
  // 960 ms, short of 240 + 800 = 1040, and step 6 reaches 1120. The remaining audio waits for the
  // next poll.
  s.feed(16000 * 3);
  RunnerResult r = s.runner->poll();
  EXPECT_TRUE(r.is_final);
  EXPECT_EQ(r.transcript, "hello");
  EXPECT_EQ(s.model.chunk_calls.size(), 7u);
  EXPECT_EQ(s.log().begin_segment, 1);
  // The next burst (step 9, token at frame 18) ends at 1520 ms; 800 ms later is frame 29, reached by step 14.
  r = s.runner->poll();
  EXPECT_TRUE(r.is_final);
  EXPECT_EQ(s.model.chunk_calls.size(), 15u);
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(r.transcript, "world") << "the tag is taken out as it arrives";
  EXPECT_EQ(s.runner->language_codes(), (std::vector<std::string>{"en"}));
  EXPECT_EQ(s.log().begin_segment, 2);
}

TEST(CacheStreamRunner, ForcedEndWaitsForTheHeldChunks) {
  Stream s;
  s.model.decoder_script->assign({{1}, {3}, {2}});
  s.feed(4200);  // 25 mel frames: one step
  EXPECT_EQ(s.runner->poll().transcript, "hello");
  // Audio fed between the forced end and the next poll still belongs to this utterance, so its
  // words must appear in the final text.
  s.runner->force_endpoint();
  s.feed(16000);  // 125 mel frames: six more steps
  const RunnerResult r = s.runner->poll();
  EXPECT_TRUE(r.is_final);
  EXPECT_EQ(s.model.chunk_calls.size(), 7u) << "every held chunk ran before the end";
  EXPECT_EQ(r.transcript, "hello world");
  EXPECT_EQ(s.runner->language_codes(), (std::vector<std::string>{"en"}));
  // Codes are emptied when the next utterance brings its first token.
  s.model.decoder_script->resize(8);
  s.model.decoder_script->back() = {4};
  s.feed(4000);
  const RunnerResult next = s.runner->poll();
  EXPECT_EQ(next.transcript, "a");
  EXPECT_TRUE(s.runner->language_codes().empty());
}

TEST(CacheStreamRunner, FullArenaFailsThePollAndTheNextPollRetries) {
  Stream s;
  s.model.arena_full = 1;
  s.feed(8000);
  EXPECT_THROW(s.runner->poll(), std::runtime_error);
  EXPECT_TRUE(s.model.chunk_calls.empty());
  // The failed poll must leave the audio in place: nothing is fed again, and the 49 mel frames of
  // the 8000 samples give 3 steps on the retry.
  s.runner->poll();
  EXPECT_EQ(s.model.states_made, 1);
  EXPECT_EQ(s.model.chunk_calls.size(), 3u);
  EXPECT_EQ(masked_count(s.model.chunk_calls[0].mask), 70);

  s.runner->reset();
  EXPECT_EQ(s.model.states_reset, 1);
  // Rewinding the cursor feeds the same audio again. The recorded calls keep counting, so index 3
  // is the first step after the reset.
  s.fed = 0;
  s.feed(8000);
  s.runner->poll();
  EXPECT_EQ(s.model.states_made, 1) << "reset keeps the slot";
  EXPECT_EQ(masked_count(s.model.chunk_calls[3].mask), 70);
  EXPECT_EQ(s.log().first_frames[3], 0);
  EXPECT_EQ(s.model.chunk_calls[3].features[7], 0.0f) << "zeros in front again";
}

TEST(CacheStreamRunner, VoiceActivityMasksNewFramesAndClocksTheUtterance) {
  RecognizerConfig settings;
  settings.vad_model_path = "vad.gguf";
  settings.vad_gate_features = true;
  settings.eou_enabled = true;
  settings.eou_vad_based = true;
  // Speech in the first half second only.
  auto source = std::make_shared<FakeVoiceActivitySource>([](int64_t f) { return f < 50; });
  Stream s(settings, source);
  // The token of step 0 ends at 80 ms, so a silence counted from tokens would end the utterance
  // after step 5, at 960 ms. Nine steps show that it is counted from the last speech frame.
  s.model.decoder_script->assign({{1}});
  s.feed(16000 * 4);
  const RunnerResult r = s.runner->poll();
  // The last speech frame ends at 500 ms; 800 ms later is mel frame 130, reached by step 8 (T = 18).
  EXPECT_TRUE(r.is_final);
  EXPECT_EQ(r.transcript, "hello");
  ASSERT_EQ(s.model.chunk_calls.size(), 9u);
  // Step 4 reads real frames 55..79: 20 frames after speech stay, later ones hold the fill value.
  const auto& step4 = s.model.chunk_calls[4].features;
  for (int j = 0; j < 25; ++j) EXPECT_EQ(step4[static_cast<std::size_t>(j * 80 + 4)] == -16.635f, 55 + j >= 70) << j;
  // This poll runs the remaining steps, 24 in all for 4 s. They advance 384 mel frames, and the
  // speech decisions more than 256 frames behind that are dropped, here those before frame 128.
  s.runner->poll();
  ASSERT_FALSE(source->log->discarded.empty());
  EXPECT_EQ(source->log->discarded.back(), 8 * 2 * static_cast<int64_t>(s.model.chunk_calls.size()) - 256);
  s.runner->finalize();
  EXPECT_EQ(source->log->flushes, 1);
}

}  // namespace
}  // namespace vocet_speech::asr
