/*
 * Drives the buffered runner with a fake model whose CTC output is scripted per window, so that
 * each test knows which tokens should appear and when. Stream ties the model, the script, the
 * runner and a stretch of noise together; tests feed samples, poll, and then look at the windows
 * the model recorded. Most numbers follow from one geometry: chunks of 2560 samples, 30720 samples
 * of context on either side and two encoder frames per chunk.
 */
#include "asr/runners/buffered_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "asr/runners/testing/fakes.h"

namespace vocet_speech::asr {
namespace {

using testing::FakeModel;
using testing::FakeVoiceActivitySource;

// Window c's token sits at the first frame the runner decodes from it.
struct ChunkTokens {
  std::vector<int32_t> tokens;  // per window; 0 = none
  // The callback captures this, so the object must stay where it is while the model is in use.
  // Tokens may be set after installing, as they are read at each call.
  void install(FakeModel& model) {
    model.ctc_script = [this](int call, const float*, int32_t, std::vector<int32_t>& ids, std::vector<float>&,
                              int32_t& frames) {
      const int64_t p = 2560LL * call;
      // Mirrors the runner's own skip, assuming one model call per chunk: call 3 starts at 7680
      // and skips 6 frames, and from call 12 on the value is 24.
      const int64_t skip = 2 * (p - std::max<int64_t>(0, p - 30720)) / 2560;
      if (call < static_cast<int>(tokens.size()) && skip < frames) ids[static_cast<std::size_t>(skip)] = tokens[static_cast<std::size_t>(call)];
    };
  }
};

// The runner holds a pointer to the model and is declared after it, so it is destroyed first.
struct Stream {
  FakeModel model{0};
  ChunkTokens script;
  std::unique_ptr<BufferedStreamRunner> runner;
  // Twelve seconds at 16 kHz, or 192000 samples. feed() does not check the length, so a test's
  // feeds together must stay within it.
  std::vector<float> audio = testing::noise(16000 * 12, 12345);
  std::size_t fed = 0;

  explicit Stream(const RecognizerConfig& settings = {}, std::shared_ptr<VoiceActivitySource> vad = nullptr) {
    script.install(model);
    runner = std::make_unique<BufferedStreamRunner>(&model, settings, nullptr, std::move(vad));
  }
  void feed(std::size_t n) {
    runner->feed_audio(audio.data() + fed, n);
    fed += n;
  }
};

TEST(BufferedStreamRunner, GeometryFromTheSettings) {
  Stream s;
  EXPECT_EQ(s.runner->chunk_samples(), 2560u) << "r x chunk in float32";
  EXPECT_EQ(s.runner->left_samples(), 30720u);
  EXPECT_EQ(s.runner->right_samples(), 30720u);
  EXPECT_EQ(s.runner->chunk_frames(), 2);
}

TEST(BufferedStreamRunner, FirstChunkNeedsTheRightContextAndLeftContextGrows) {
  Stream s;
  s.script.tokens = {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1};
  RecognitionOptions options;
  options.word_time_offsets = true;
  s.runner->configure(options);
  // One sample short of 2560 + 30720 = 33280, so no window may run yet.
  s.feed(33279);
  RunnerResult r = s.runner->poll();
  EXPECT_TRUE(s.model.window_calls.empty());
  EXPECT_EQ(r.audio_processed, 0.0f);
  s.feed(1);
  r = s.runner->poll();
  // The window spans 33280 samples, yet it has 207 frames rather than 209, since the last ones
  // cannot be computed until more audio arrives.
  EXPECT_EQ(s.model.window_calls, (std::vector<int32_t>{207}));
  EXPECT_FLOAT_EQ(r.audio_processed, 0.16f);
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{1}));
  EXPECT_EQ(r.transcript, "hello");
  EXPECT_FALSE(r.is_final);

  // Past 30720 samples of left context the skip stays at 24 frames.
  s.feed(2560 * 14);
  // Fourteen more chunks make fifteen, and 15 x 0.16 s = 2.4 s. Each chunk adds two frames, hence
  // the word starts 0, 2, 4 and so on.
  r = s.runner->poll();
  EXPECT_EQ(r.tokens.size(), 14u);
  // The last word is still open.
  ASSERT_EQ(r.words.size(), 14u);
  for (std::size_t i = 0; i < r.words.size(); ++i) EXPECT_EQ(r.words[i].start, 2 * static_cast<int64_t>(i)) << i;
  EXPECT_FLOAT_EQ(r.audio_processed, 2.4f);
  EXPECT_TRUE(s.runner->language_codes().empty());
}

TEST(BufferedStreamRunner, WindowsMatchTheFrontEndOverTheWholeStream) {
  Stream s;
  for (int i = 0; i < 40; ++i) {
    // 2000 is not a multiple of the 160-sample hop, so frames straddle the feeds and the
    // incremental front end has to join them correctly.
    s.feed(2000);
    s.runner->poll();
  }
  std::vector<float> all;
  const auto& fe = s.model.streaming_frontend();
  const int32_t frames = fe.compute_window(std::span<const float>(s.audio.data(), s.fed), 0, 0, all);
  // 80000 samples complete 19 chunks, as (80000 - 30720) / 2560 = 19.25.
  ASSERT_GE(s.model.windows.size(), 18u);
  // Calls 0 and 11 still start at frame 0. Call 17 starts at (43520 - 30720) / 160 = 80, so it
  // also checks the cache after its front has been cut.
  for (const int call : {0, 11, 17}) {
    const int64_t p = 2560LL * call;
    const int64_t l = std::max<int64_t>(0, p - 30720) / 160;
    const int64_t n = s.model.window_calls[static_cast<std::size_t>(call)];
    ASSERT_LE(l + n, frames);
    EXPECT_LE(n, (p + 2560 + 30720 - l * 160) / 160 + 1);
    for (int f = 0; f < 80; f += 13) {
      double mean = 0, sq = 0;
      for (int64_t t = 0; t < n; ++t) mean += all[static_cast<std::size_t>((l + t) * 80 + f)];
      mean /= static_cast<double>(n);
      for (int64_t t = 0; t < n; ++t) {
        const double d = all[static_cast<std::size_t>((l + t) * 80 + f)] - mean;
        sq += d * d;
      }
      const double sd = std::sqrt(sq / static_cast<double>(n)) + 1e-5;
      for (int64_t t = 0; t < n; t += 17) {
        const double want = (all[static_cast<std::size_t>((l + t) * 80 + f)] - mean) / sd;
        EXPECT_NEAR(s.model.windows[static_cast<std::size_t>(call)][static_cast<std::size_t>(t * 80 + f)], want, 1e-3)
            << call << " " << t << " " << f;
      }
    }
  }
}

TEST(BufferedStreamRunner, FinalizeDecodesTheRestAsTheLastChunkAndRepeats) {
  Stream s;
  s.script.tokens = {1, 0, 0, 0};
  s.model.ctc_script = [](int call, const float*, int32_t, std::vector<int32_t>& ids, std::vector<float>&,
                          int32_t& frames) {
    if (call == 0) ids[0] = 1;
    if (call == 3) {
      // Three chunks are done, so the last window skips 6 frames and decodes the other 25, with no
      // limit of two.
      ASSERT_EQ(frames, 31);
      ids[6] = 2;   // the first frame after P
      ids[30] = 4;  // right context, decoded only at the end
    }
  };
  s.feed(40000);
  RunnerResult r = s.runner->poll();
  EXPECT_EQ(s.model.window_calls.size(), 3u);
  r = s.runner->finalize();
  EXPECT_TRUE(r.is_final);
  // Only tokens decoded during this call are listed, while the transcript covers the whole
  // utterance.
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(r.transcript, "hello world a");
  EXPECT_FLOAT_EQ(r.audio_processed, 2.5f);
  const RunnerResult again = s.runner->finalize();
  EXPECT_TRUE(again.is_final);
  EXPECT_EQ(again.transcript, "hello world a");
  EXPECT_TRUE(again.tokens.empty());
  s.feed(100);
  EXPECT_EQ(s.runner->poll().transcript, "hello world a") << "finished: audio ignored, poll gives the text";
  EXPECT_EQ(s.model.window_calls.size(), 4u);

  s.runner->reset();
  // After a reset there is no audio to encode, so this takes the branch without a model call.
  const RunnerResult empty = s.runner->finalize();
  EXPECT_TRUE(empty.is_final);
  EXPECT_EQ(empty.transcript, "");
  EXPECT_EQ(empty.audio_processed, 0.0f);
}

TEST(BufferedStreamRunner, TokenSilenceEndsTheUtteranceOncePerBurst) {
  struct Case {
    float request_ms;
    std::size_t chunks_to_final;
  };
  // The token at frame 2 ends at 240 ms; chunk c ends at 160 (c + 1) ms.
  for (const Case c : {Case{-1.0f, 7}, Case{300.0f, 4}}) {
    RecognizerConfig settings;
    settings.eou_enabled = true;
    Stream s(settings);
    s.script.tokens = {0, 1};
    RecognitionOptions options;
    options.eou_silence_override_ms = c.request_ms;
    s.runner->configure(options);
    s.feed(33280 + 2560 * 20);
    RunnerResult r = s.runner->poll();
    EXPECT_TRUE(r.is_final) << c.request_ms;
    EXPECT_EQ(r.transcript, "hello");
    EXPECT_EQ(s.model.window_calls.size(), c.chunks_to_final) << "the poll stops at the ending chunk";
    r = s.runner->poll();
    EXPECT_FALSE(r.is_final) << "no new token, no second end";
    EXPECT_EQ(r.transcript, "");
    // The second poll works through what the first left behind: 21 chunks were fed in all.
    EXPECT_EQ(s.model.window_calls.size(), 21u);
  }
}

TEST(BufferedStreamRunner, ForcedEndAfterTheNextChunkEvenWithEndpointingOff) {
  Stream s;
  s.script.tokens = {1, 2, 1};
  s.feed(33280);
  EXPECT_FALSE(s.runner->poll().is_final);
  s.runner->force_endpoint();
  // Two chunks become ready, but the forced end stops the poll after the first, so the third token
  // belongs to the next utterance.
  s.feed(2560 * 2);
  const RunnerResult r = s.runner->poll();
  EXPECT_TRUE(r.is_final);
  EXPECT_EQ(r.transcript, "hello world");
  EXPECT_FLOAT_EQ(r.confidence, 0.5f) << "the decoder's mean token score";
  EXPECT_EQ(s.model.window_calls.size(), 2u);
  const RunnerResult next = s.runner->poll();
  EXPECT_FALSE(next.is_final);
  EXPECT_EQ(next.transcript, "hello");
}

TEST(BufferedStreamRunner, TagsStayInTheText) {
  Stream s;
  s.script.tokens = {1, 3, 2};
  s.feed(33280 + 2 * 2560);
  // This runner does not turn language tags into codes; the tag token is plain text in the
  // transcript and the list stays empty.
  EXPECT_EQ(s.runner->poll().transcript, "hello<en> world");
  EXPECT_TRUE(s.runner->language_codes().empty());
}

TEST(BufferedStreamRunner, VoiceActivityMasksWindowsAndClocksTheUtterance) {
  RecognizerConfig settings;
  settings.vad_model_path = "vad.gguf";
  settings.vad_gate_features = true;
  settings.eou_enabled = true;
  settings.eou_vad_based = true;
  // Speech in the first second only.
  auto source = std::make_shared<FakeVoiceActivitySource>([](int64_t f) { return f < 100; });
  // The test keeps its own reference to the source, so its log can be read after the runner has
  // taken a share.
  Stream s(settings, source);
  s.feed(16000 * 12);
  RunnerResult r = s.runner->poll();
  // Last speech frame 99 ends at 1000 ms; 800 ms later is P = 28800, reached by the 12th chunk.
  EXPECT_TRUE(r.is_final);
  // After 11 chunks the clock stands at 1760 ms, just short of the 1800 ms needed; the 12th takes
  // it to 1920 ms.
  EXPECT_EQ(s.model.window_calls.size(), 12u);
  // Frames from 120 on are masked, so each bin of them normalises to one value.
  const auto& w = s.model.windows[0];
  for (int f = 0; f < 80; f += 7) {
    // Equal inputs in a bin stay equal after normalising, which shows that both frames were
    // masked, while frames 10 and 50 lie within speech and keep their differences.
    EXPECT_EQ(w[static_cast<std::size_t>(150 * 80 + f)], w[static_cast<std::size_t>(200 * 80 + f)]);
    EXPECT_NE(w[static_cast<std::size_t>(10 * 80 + f)], w[static_cast<std::size_t>(50 * 80 + f)]);
  }
  r = s.runner->poll();
  EXPECT_FALSE(r.is_final) << "no speech since the end";
  // All 192000 samples give (192000 - 30720) / 2560 = 63 chunks.
  ASSERT_EQ(s.model.window_calls.size(), 63u);
  ASSERT_FALSE(source->log->discarded.empty());
  // Decisions are kept 256 frames (more than twice the mask's reach) before the next window.
  EXPECT_EQ(source->log->discarded.back(), (2560 * 63 - 30720) / 160 - 256);
  s.runner->finalize();
  EXPECT_EQ(source->log->flushes, 1);
  s.runner->reset();
  EXPECT_EQ(source->log->resets, 1);
}

}  // namespace
}  // namespace vocet_speech::asr
