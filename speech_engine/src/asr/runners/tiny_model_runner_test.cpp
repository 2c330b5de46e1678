// The runners over tiny model files on random weights: the buffered and
// offline runners against direct model calls, the transducer runners end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "asr/decoding/ctc_decoder.h"
#include "asr/encoder/testing/reference.h"
#include "asr/model/ctc_model.h"
#include "asr/model/rnnt_model.h"
#include "asr/model/testing/tiny_ctc_model.h"
#include "asr/model/testing/tiny_rnnt_model.h"
#include "asr/runners/buffered_runner.h"
#include "asr/runners/cache_runner.h"
#include "asr/runners/offline_runner.h"
#include "asr/runners/runner_model.h"

namespace vocet_speech::asr {
namespace {

using testing::EncoderWeights;
using testing::GgufWriter;
using testing::speechlike;
using testing::TinyCtcModel;
using testing::TinyRnntModel;

// Gives each test models loaded from a tiny file that the fixture writes itself. The loaded models
// are handed the address of backends, and they live as locals of the test bodies, so they are gone
// before the fixture and its backends are torn down.
class TinyModelRunnerTest : public testing::ModelFileTest {
 protected:
  std::unique_ptr<AsrModel> load_ctc() {
    TinyCtcModel tiny;
    tiny.encoder.pos_emb_max_len = 64;
    // The weights are made again from the changed encoder settings, and both steps come before
    // add_to, which puts the model into the file.
    tiny.weights = EncoderWeights(tiny.encoder, GGML_TYPE_F32);
    GgufWriter file;
    tiny.add_to(file);
    return AsrModel::load(&backends, write(file).string(), BatchingOptions{});
  }
  std::unique_ptr<AsrModel> load_rnnt() {
    TinyRnntModel tiny = TinyRnntModel::cache_aware();
    // A lower output bias makes the blank lose more often against the other labels, so the
    // transducer tests have tokens and words to compare. It has to be set before add_to.
    tiny.out_b[static_cast<std::size_t>(tiny.blank())] = -1.0f;  // emits often
    GgufWriter file;
    tiny.add_to(file);
    return AsrModel::load(&backends, write(file).string(), BatchingOptions{});
  }

  // One thread: tiny graphs gain nothing from more, and spinning threads crawl on a busy machine.
  static ggml_runtime::BackendOptions one_thread() {
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    return options;
  }
  ggml_runtime::BackendSet backends{one_thread()};
};

// Rebuilds by hand what each poll should do: cut a window around a chunk, normalise it, run the
// model over all of it and decode just the chunk's own frames. With 0.32 s on the left and 0.16 s
// on the right, a window spans up to 5120 samples before the chunk, 2560 in it and 2560 after it.
TEST_F(TinyModelRunnerTest, BufferedChunksDecodeTheMiddleOfEachNormalisedWindow) {
  const auto loaded = load_ctc();
  auto& ctc = dynamic_cast<CtcModel&>(*loaded);
  const auto model = make_runner_model(loaded.get());
  RecognizerConfig settings;
  settings.left_padding = 0.32f;
  settings.right_padding = 0.16f;
  BufferedStreamRunner runner(model.get(), settings, nullptr, nullptr);
  ASSERT_EQ(runner.chunk_frames(), 4);
  const auto audio = speechlike(16000 * 2, 9);

  // The first chunk needs its own 2560 samples and 2560 of right padding, 5120 in all. One sample
  // short of that, a poll must give nothing and report no progress; the single sample fed next
  // completes it.
  runner.feed_audio(audio.data(), 5119);
  EXPECT_TRUE(runner.poll().tokens.empty());
  EXPECT_EQ(runner.poll().audio_processed, 0.0f);
  runner.feed_audio(audio.data() + 5119, 1);

  // One decoder runs through all the chunks, as in a stream, so the state it carries over a chunk
  // edge is part of the comparison.
  GreedyCtcDecoder reference(ctc.head_config().blank_id, ctc.vocabulary());
  const auto& fe = model->streaming_frontend();
  const int64_t bins = fe.config().features;
  std::size_t fed = 5120;
  std::vector<int32_t> all_tokens;
  for (int64_t chunk = 0; chunk < 8; ++chunk) {
    const int64_t p = 2560 * chunk;
    const RunnerResult r = runner.poll();
    EXPECT_FLOAT_EQ(r.audio_processed, static_cast<float>(p + 2560) / 16000.0f);
    // The window as the runner cuts it, from the whole stream's frames.
    std::vector<float> frames;
    const int32_t computed = fe.compute_window(std::span<const float>(audio.data(), fed), 0, 0, frames);
    // The left padding is cut off at the start of the stream. Chunk 1 has p = 2560 and a = 0;
    // chunk 3 has p = 7680, a = 2560 and l = 16, and its window is at most (7680 + 5120 - 2560) /
    // 160 + 1 = 65 frames.
    const int64_t a = std::max<int64_t>(0, p - 5120);
    const int64_t l = a / 160;
    const int64_t n = std::min<int64_t>(computed - l, (p + 5120 - a) / 160 + 1);
    std::vector<float> window(frames.begin() + l * bins, frames.begin() + (l + n) * bins);
    // Each feature is brought to zero mean and unit deviation over this window alone, so the same
    // audio gets other values in the next window. The 1e-5 keeps a constant feature from dividing
    // by zero.
    for (int64_t f = 0; f < bins; ++f) {
      double mean = 0, sq = 0;
      for (int64_t t = 0; t < n; ++t) mean += window[static_cast<std::size_t>(t * bins + f)];
      mean /= static_cast<double>(n);
      for (int64_t t = 0; t < n; ++t) sq += std::pow(window[static_cast<std::size_t>(t * bins + f)] - mean, 2);
      const double sd = std::sqrt(sq / static_cast<double>(n)) + 1e-5;
      for (int64_t t = 0; t < n; ++t) {
        float& v = window[static_cast<std::size_t>(t * bins + f)];
        v = static_cast<float>((v - mean) / sd);
      }
    }
    std::vector<int32_t> ids;
    std::vector<float> scores;
    int32_t m = 0;
    ctc.infer_features_full(window.data(), static_cast<int32_t>(n), ids, scores, m);
    // Leaves out the encoder frames of the left padding, 4 for each 2560 samples: none for chunk
    // 0, 4 for chunk 1 and 8 from chunk 2 on. The frames after the chunk's own four belong to the
    // right padding and are decoded with the next chunk.
    const int64_t skip = 4 * (p - a) / 2560;
    const int64_t take = std::min<int64_t>(m - skip, 4);
    ASSERT_GT(take, 0);
    // The last argument places the chunk on the stream's frame clock, at 640 samples a frame, so
    // chunk 3 starts at frame 12.
    const auto want = reference.decode_frames(ids.data() + skip, scores.data() + skip, take, p / 640);
    EXPECT_EQ(r.tokens, want) << "chunk " << chunk;
    all_tokens.insert(all_tokens.end(), want.begin(), want.end());
    EXPECT_EQ(r.transcript, tokens_to_text(all_tokens, ctc.vocabulary()));
    runner.feed_audio(audio.data() + fed, 2560);
    fed += 2560;
  }
  EXPECT_FALSE(all_tokens.empty()) << "random weights still emit";
  const RunnerResult last = runner.finalize();
  EXPECT_TRUE(last.is_final);
  EXPECT_FLOAT_EQ(last.audio_processed, static_cast<float>(fed) / 16000.0f);

  // A stream that never got audio must still finalize, with an empty transcript and a clock at
  // zero.
  BufferedStreamRunner silent(model.get(), settings, nullptr, nullptr);
  const RunnerResult empty = silent.finalize();
  EXPECT_EQ(empty.transcript, "");
  EXPECT_EQ(empty.audio_processed, 0.0f);

  settings.decoder_kind = 1;
  EXPECT_THROW(BufferedStreamRunner(model.get(), settings, nullptr, nullptr), std::runtime_error);
  EXPECT_THROW(OfflineRunner(model.get(), settings, nullptr), std::runtime_error);
}

TEST_F(TinyModelRunnerTest, OfflineCtcEqualsOneModelRunAndSegmentsLongAudio) {
  const auto loaded = load_ctc();
  auto& ctc = dynamic_cast<CtcModel&>(*loaded);
  const auto model = make_runner_model(loaded.get());
  const auto audio = speechlike(16000 * 6, 5);
  // Both conditions carry the test: one second has to fit into a single model run and six seconds
  // must not, or the second half would never reach the segmentation.
  ASSERT_FALSE(model->exceeds_offline_limit(16000));
  ASSERT_TRUE(model->exceeds_offline_limit(audio.size()));

  OfflineRunner runner(model.get(), RecognizerConfig{}, nullptr);
  runner.feed_audio(audio.data(), 16000);
  const RunnerResult one = runner.finalize();
  std::vector<int32_t> ids;
  std::vector<float> scores;
  int32_t frames = 0;
  ctc.infer_samples_full(audio.data(), 16000, ids, scores, frames);
  GreedyCtcDecoder reference(ctc.head_config().blank_id, ctc.vocabulary());
  EXPECT_EQ(one.tokens, reference.decode_frames(ids.data(), scores.data(), frames, 0));
  EXPECT_NEAR(one.confidence, reference.confidence(), 1e-6);

  // The same runner is used again, so the reset must clear the first utterance; the expected
  // tokens below start at frame 0 with a fresh decoder.
  runner.reset();
  runner.feed_audio(audio.data(), audio.size());
  const RunnerResult whole = runner.finalize();
  const auto segments = offline_segments(*model, audio.data(), audio.size());
  ASSERT_GE(segments.size(), 3u);
  GreedyCtcDecoder joined(ctc.head_config().blank_id, ctc.vocabulary());
  std::vector<int32_t> want;
  // Counts the encoder frames of the segments already decoded. Each segment is encoded on its own,
  // but its tokens are placed after those of the segments before it.
  int64_t first = 0;
  for (const auto& [begin, end] : segments) {
    EXPECT_FALSE(model->exceeds_offline_limit(end - begin));
    ctc.infer_samples_full(audio.data() + begin, end - begin, ids, scores, frames);
    const auto got = joined.decode_frames(ids.data(), scores.data(), frames, first);
    want.insert(want.end(), got.begin(), got.end());
    first += frames;
  }
  EXPECT_EQ(whole.tokens, want);
  EXPECT_FLOAT_EQ(whole.audio_processed, 6.0f);
}

TEST_F(TinyModelRunnerTest, OfflineTransducerKeepsOneFrameClockOverSegments) {
  const auto loaded = load_rnnt();
  const auto model = make_runner_model(loaded.get());
  // Evaluated from left to right, this is 24000 samples or 1.5 s, which has to be enough for two
  // segments.
  const auto audio = speechlike(16000 * 3 / 2, 11);
  const auto segments = offline_segments(*model, audio.data(), audio.size());
  ASSERT_GE(segments.size(), 2u);
  OfflineRunner runner(model.get(), RecognizerConfig{}, nullptr);
  RecognitionOptions options;
  options.word_time_offsets = true;
  runner.configure(options);
  runner.feed_audio(audio.data(), audio.size());
  const RunnerResult r = runner.finalize();
  EXPECT_TRUE(r.is_final);
  ASSERT_FALSE(r.words.empty());
  std::vector<float> encoded;
  int32_t first_frames = 0;
  // The pair's second value is an end offset; it serves as a length here because the encoding
  // starts at sample 0.
  model->encode_offline(audio.data(), segments[0].second, encoded, first_frames, -1);
  for (std::size_t i = 1; i < r.words.size(); ++i) EXPECT_GE(r.words[i].start, r.words[i - 1].start);
  EXPECT_GT(r.words.back().end, first_frames) << "words of later segments lie after the first one's frames";
}

// Drives the encoder step by step with a hand-kept cache mask and notes how many tokens each step
// gives. The runner, fed in uneven pieces, must then return in each poll the sum for the steps
// that became possible.
TEST_F(TinyModelRunnerTest, CacheRunnerTokensMatchDirectChunkSteps) {
  const auto audio = speechlike(16000, 3);
  for (const int32_t right : {1, -1}) {
    // The encoder keeps the right context of its first stream: one model per setting.
    const auto loaded = load_rnnt();
    const auto model = make_runner_model(loaded.get());
    RecognizerConfig settings;
    settings.right_context = right;
    CacheStreamRunner runner(model.get(), settings, nullptr);
    const int32_t k = right == 1 ? 2 : 3;
    ASSERT_EQ(runner.chunk_frames(), k);
    // Successive steps share 9 mel frames. For right context 1 a step reads 25 frames and moves on
    // by 16, otherwise it reads 33 and moves on by 24.
    const int32_t n = k * 8 + 9;
    const int32_t advance = k * 8;

    // The same steps by hand: zeros in front, N frames per step, A advanced.
    std::vector<float> mel;
    const auto& fe = model->streaming_frontend();
    const int64_t bins = fe.config().features;
    const int32_t total = fe.compute_window(std::span<const float>(audio), 0, 0, mel);
    // The zero frames stand in for the overlap that the first step has no audio for.
    mel.insert(mel.begin(), static_cast<std::size_t>(9 * bins), 0.0f);
    auto state = model->make_stream_state();
    auto decoder = model->make_greedy_decoder(settings.transducer_decoding);
    std::vector<std::size_t> tokens_by_step;
    std::vector<float> out;
    int32_t frames = 0;
    int64_t t = 0;
    int32_t valid = 0;
    for (int64_t read = 0; read + n <= total + 9; read += advance) {
      std::vector<float> mask(static_cast<std::size_t>(3 + k), 0.0f);
      // The mask covers 3 cached frames and the k new ones, and -1e9 shuts out cache slots not
      // filled yet, the oldest first. The first step masks all three; if it yields 2 frames, the
      // second step masks one.
      for (int32_t i = 0; i < std::max(0, 3 - valid); ++i) mask[static_cast<std::size_t>(i)] = -1e9f;
      model->encode_chunk(*state, mel.data() + read * bins, n, mask.data(), static_cast<int32_t>(mask.size()), out,
                          frames, -1);
      valid = std::min(3, valid + frames);
      tokens_by_step.push_back(decoder->decode(out.data(), model->encoder_width(), frames, t).size());
      t += frames;
    }
    state.reset();

    // The runner, fed in pieces; each poll runs the steps its frames allow.
    std::size_t fed = 0;
    std::size_t steps_done = 0;
    std::size_t emitted = 0;
    while (fed < audio.size()) {
      const std::size_t piece = std::min<std::size_t>(3000, audio.size() - fed);
      runner.feed_audio(audio.data() + fed, piece);
      fed += piece;
      const RunnerResult r = runner.poll();
      const int64_t computed = (static_cast<int64_t>(fed) - 256) / 160 + 1;
      // The first step waits for a full n computed frames, although the zeros in front would allow
      // it sooner. With n = 25, 3000 samples give 18 frames and no step; 6000 give 36 and (36 + 9
      // - 25) / 16 + 1 = 2 steps.
      const std::size_t steps = computed >= n ? static_cast<std::size_t>((computed + 9 - n) / advance + 1) : 0;
      std::size_t want = 0;
      for (std::size_t i = steps_done; i < steps; ++i) want += tokens_by_step[i];
      EXPECT_EQ(r.tokens.size(), want) << "right " << right << " after " << fed;
      steps_done = steps;
      emitted += r.tokens.size();
    }
    const RunnerResult last = runner.finalize();
    EXPECT_TRUE(last.is_final);
    emitted += last.tokens.size();
    EXPECT_GT(emitted, 0u);
    EXPECT_FLOAT_EQ(last.audio_processed, 1.0f);
  }
}

}  // namespace
}  // namespace vocet_speech::asr
