/*
 * Drives OfflineRunner with a FakeModel that records the length of every inference and answers
 * from a script, so the tests can check both the result and what was sent to the model. Head 0
 * exercises the CTC path and head 1 the transducer path, whose decoder writes to a log shared with
 * the test. The cutting helpers are also called directly, on signals whose quiet stretch is known.
 */
#include "asr/runners/offline_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <memory>
#include <stdexcept>
#include <vector>

#include "asr/runners/testing/fakes.h"

namespace vocet_speech::asr {
namespace {

using testing::FakeModel;

// An encoder whose offline limit is 50 encoder frames (about 4 s).
FastConformerConfig short_limit() {
  FastConformerConfig c = testing::fake_encoder_config();
  // With a hop of 160 and a subsampling factor of 8, one encoder frame covers 1280 samples, or 80
  // ms at 16000 Hz.
  c.pos_emb_max_len = 50;
  return c;
}

std::vector<float> tone(std::size_t n, float amplitude = 0.5f) {
  std::vector<float> s(n);
  // A step of 0.05 radians is about 127 Hz at 16000 Hz, so a 100 ms window holds some twelve
  // cycles. All windows then have nearly the same energy, and a zeroed stretch stands out.
  for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return s;
}

TEST(OfflineRunner, ConstructionAndCallOrderErrors) {
  try {
    OfflineRunner(nullptr, RecognizerConfig{}, nullptr);
    // Reached only when the call above did not throw.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "OfflineRunner: null model");
  }
  FakeModel model(0);
  OfflineRunner runner(&model, RecognizerConfig{}, nullptr);
  const auto audio = tone(16000);
  runner.feed_audio(audio.data(), audio.size());
  const RunnerResult polled = runner.poll();
  EXPECT_FALSE(polled.is_final);
  EXPECT_TRUE(polled.transcript.empty() && polled.tokens.empty());
  EXPECT_TRUE(model.sample_calls.empty()) << "poll runs nothing";
  runner.finalize();
  try {
    // One sample is enough, as the check looks at the finalized state and not at the count.
    runner.feed_audio(audio.data(), 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OfflineRunner: feed_audio after finalize");
  }
  try {
    runner.finalize();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OfflineRunner: finalize called twice");
  }
  runner.reset();
  runner.feed_audio(audio.data(), audio.size());
  EXPECT_TRUE(runner.finalize().is_final) << "reset allows a new stream";
  // One inference for each finalize that succeeded; the rejected calls ran nothing.
  EXPECT_EQ(model.sample_calls.size(), 2u);
}

TEST(OfflineRunner, EmptyFinalize) {
  FakeModel model(0);
  OfflineRunner runner(&model, RecognizerConfig{}, nullptr);
  const RunnerResult r = runner.finalize();
  EXPECT_TRUE(r.is_final);
  EXPECT_EQ(r.transcript, "");
  EXPECT_EQ(r.audio_processed, 0.0f);
  EXPECT_TRUE(runner.language_codes().empty());
  EXPECT_TRUE(model.sample_calls.empty());
}

TEST(OfflineRunner, PadsToTheQuantumWhenThatStillFits) {
  FakeModel model(0);
  RecognizerConfig settings;
  settings.offline_pad_ms = 1000;
  OfflineRunner runner(&model, settings, nullptr);
  const auto audio = tone(19200);
  runner.feed_audio(audio.data(), audio.size());
  const RunnerResult r = runner.finalize();
  EXPECT_FLOAT_EQ(r.audio_processed, 1.2f);
  // 1.2 s is rounded up to two quanta of 16000 samples, although audio_processed still reports 1.2
  // s.
  ASSERT_EQ(model.sample_calls, (std::vector<std::size_t>{32000}));

  // When the padded length would pass the offline limit, nothing is added.
  FakeModel limited(0, short_limit());
  settings.offline_pad_ms = 3000;
  OfflineRunner near_limit(&limited, settings, nullptr);
  // Grows n in steps of 160 to the last length that still fits, so the test does not depend on the
  // exact limit.
  std::size_t n = 16000;
  while (!limited.exceeds_offline_limit(n + 160)) n += 160;
  // These checks set up the case: n lies between one quantum of 48000 and two, so padding would go
  // to 96000, which is too long. A multiple of 48000 would need no padding and prove nothing.
  ASSERT_TRUE(limited.exceeds_offline_limit(96000));
  ASSERT_FALSE(limited.exceeds_offline_limit(n));
  ASSERT_GT(n, 48000u);
  ASSERT_NE(n % 48000, 0u);
  const auto longer = tone(n);
  near_limit.feed_audio(longer.data(), longer.size());
  near_limit.finalize();
  // A single call with exactly n samples shows that the audio was neither padded nor split.
  EXPECT_EQ(limited.sample_calls, (std::vector<std::size_t>{n}));
}

TEST(OfflineRunner, TextTagsWordsAndConfidence) {
  FakeModel model(0);
  model.ctc_script = [](int, const float*, int32_t, std::vector<int32_t>& ids, std::vector<float>& scores,
                        int32_t& frames) {
    // One second gives 12 frames; the check guards the writes below, up to index 5.
    ASSERT_GE(frames, 6);
    // The index is the frame and the value the token id. Frames left at 0 are blank and yield no
    // token.
    ids[1] = 1;
    ids[3] = 3;
    ids[5] = 2;
    scores[1] = 0.9f;
    scores[3] = 0.7f;
    scores[5] = 0.5f;
  };
  OfflineRunner runner(&model, RecognizerConfig{}, nullptr);
  RecognitionOptions options;
  options.word_time_offsets = true;
  runner.configure(options);
  const auto audio = tone(16000);
  runner.feed_audio(audio.data(), audio.size());
  const RunnerResult r = runner.finalize();
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{1, 3, 2}));
  EXPECT_EQ(r.transcript, "hello world");
  EXPECT_EQ(runner.language_codes(), (std::vector<std::string>{"en"}));
  // 0.7 is the mean of the three token scores; counting the nine blank frames at 0.5 would give
  // 0.55.
  EXPECT_NEAR(r.confidence, 0.7f, 1e-6);
  ASSERT_EQ(r.words.size(), 2u);
  EXPECT_EQ(r.words[0].text, "hello<en>");
  // The id for "world" was placed on frame 5.
  EXPECT_EQ(r.words[1].start, 5);
}

TEST(OfflineRunner, QuietCutPoint) {
  std::vector<float> s = tone(16000);
  // The quietest 100 ms window within [12000, 16000) starts at 13600.
  std::fill(s.begin() + 13600, s.begin() + 15200, 0.0f);
  // Windows start at 12000, 12800, 13600 and 14400. The third is all zeros, and half a window is
  // added to its start.
  EXPECT_EQ(quiet_cut_point(s.data(), s.size(), 16000, 4000, 16000), 14400u);
  // Ties go to the first window.
  const std::vector<float> zeros(16000, 0.0f);
  EXPECT_EQ(quiet_cut_point(zeros.data(), zeros.size(), 16000, 4000, 16000), 12800u);
  // No search: span not below the end, span under two windows, samples missing.
  EXPECT_EQ(quiet_cut_point(s.data(), s.size(), 3000, 3000, 16000), 3000u);
  // Two windows need 3200 samples, one more than the span given here.
  EXPECT_EQ(quiet_cut_point(s.data(), s.size(), 16000, 3199, 16000), 16000u);
  EXPECT_EQ(quiet_cut_point(s.data(), 15999, 16000, 4000, 16000), 16000u);
}

TEST(OfflineRunner, LongAudioIsCutAtAQuietPointOnOneFrameClock) {
  FakeModel model(1, short_limit());
  // The first segment yields token 1 and the second token 2; further segments would yield none.
  model.decoder_script->assign({{1}, {2}});
  OfflineRunner runner(&model, RecognizerConfig{}, nullptr);
  runner.set_prompt_id(3);
  const std::size_t n = 80000;
  std::vector<float> audio = tone(n);
  // The longest acceptable length: fits, and one hop more does not.
  std::size_t fits = 16000;
  while (!model.exceeds_offline_limit(fits + 1)) ++fits;
  // Quiet 100 ms inside the last tenth of the first segment's maximum length.
  const std::size_t quiet = fits - fits / 20;
  std::fill(audio.begin() + static_cast<std::ptrdiff_t>(quiet - 800),
            audio.begin() + static_cast<std::ptrdiff_t>(quiet + 800), 0.0f);
  const auto cut = offline_segments(model, audio.data(), n);
  ASSERT_GE(cut.size(), 2u);
  EXPECT_LE(cut[0].second, fits);
  EXPECT_GE(cut[0].second, fits / 2);
  // Half of the 1600 zeroed samples lie on each side of quiet, hence the tolerance of 800.
  EXPECT_LE(cut[0].second > quiet ? cut[0].second - quiet : quiet - cut[0].second, 800u)
      << "the cut lies within the quiet stretch";
  // Every segment must fit and start where the one before ended, so no sample is lost or decoded
  // twice.
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_FALSE(model.exceeds_offline_limit(cut[i].second - cut[i].first));
    if (i > 0) {
      EXPECT_EQ(cut[i].first, cut[i - 1].second);
    }
  }
  EXPECT_EQ(cut.back().second, n);

  runner.feed_audio(audio.data(), audio.size());
  const RunnerResult r = runner.finalize();
  ASSERT_EQ(model.offline_calls.size(), cut.size());
  const auto& log = *model.decoder_log;
  ASSERT_EQ(log.first_frames.size(), cut.size());
  int64_t frame = 0;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_EQ(log.first_frames[i], frame) << i;
    // Mirrors the fake's frame count: each segment is divided and rounded down on its own, so
    // dividing the total length could differ.
    frame += static_cast<int64_t>((cut[i].second - cut[i].first) / 1280);
  }
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(r.transcript, "hello world");
  EXPECT_EQ(model.prompts, std::vector<int32_t>(cut.size(), 3));
  // One decoder serves all segments and is configured and finished once, which carries its state
  // across the cuts.
  EXPECT_EQ(model.decoders_made, 1);
  EXPECT_EQ(log.configure, 1);
  EXPECT_EQ(log.finish_word, 1);
}

TEST(OfflineRunner, TimingLineFollowsTheSwitchAtEveryFinalize) {
  FakeModel model(1);
  OfflineRunner runner(&model, RecognizerConfig{}, nullptr);
  const auto audio = tone(16000);
  // The same runner sees the variable change, so a value cached at construction would fail. Ending
  // with false leaves it unset for later tests.
  for (const bool on : {true, false}) {
    if (on) {
      setenv("VOCET_SPEECH_TIMING", "1", 1);
    } else {
      unsetenv("VOCET_SPEECH_TIMING");
    }
    // Needed on the second pass, where the runner is already finalized.
    runner.reset();
    runner.feed_audio(audio.data(), audio.size());
    ::testing::internal::CaptureStderr();
    runner.finalize();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the start of the line is compared, because the measured time varies; 16000 / 1280 gives
    // the 12 frames.
    EXPECT_EQ(err.rfind("[timing] offline-transducer decode frames=12 segments=1 = ", 0) == 0, on) << err;
  }
}

}  // namespace
}  // namespace vocet_speech::asr
