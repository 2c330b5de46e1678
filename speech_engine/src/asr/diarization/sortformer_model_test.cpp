// The diarization network of both generations against its direct
// evaluation on random weights, the batched chunk inference and the
// refusals of malformed model files.
#include "asr/diarization/sortformer_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "asr/diarization/testing/tiny_sortformer.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::runtime_error_of;
using testing::Floats;
using testing::GgufWriter;
using testing::random_values;
using testing::scaled_error;
using testing::TinySortformer;
using Request = SortformerModel::SortformerBatcher::Request;
using Key = SortformerModel::SortformerBatcher::Key;

// Builds tiny models with random weights, writes them to files and loads them as any model file.
// The tests compare results with the tiny model's own direct evaluation or with single runs of the
// same requests.
class SortformerModelTest : public testing::ModelFileTest {
 protected:
  // The edit changes tiny.file itself before it is written, so it stays in force for later uses of
  // the same object.
  std::unique_ptr<SortformerModel> load(TinySortformer& tiny, const std::function<void(GgufWriter&)>& edit = {}) {
    if (edit) edit(tiny.file);
    return std::make_unique<SortformerModel>(&backends_, write(tiny.file).string(), BatchingOptions{});
  }
  // Returns the text of the error that loading raises, or "no error" when it succeeds. Each call
  // starts from a fresh tiny model, so edits do not add up.
  std::string load_error(bool v3, const std::function<void(GgufWriter&)>& edit) {
    TinySortformer tiny(v3, 4);
    return runtime_error_of([&] { load(tiny, edit); });
  }

  // Uses three successive seeds for mel, cache and FIFO, so the three differ within a request.
  // Requests whose seeds lie at least 3 apart share none.
  static Request request(const TinySortformer& tiny, int64_t frames, int32_t cache, int32_t fifo, uint32_t seed) {
    const auto d = static_cast<std::size_t>(tiny.config.d_model);
    Request r;
    r.mel = random_values(static_cast<std::size_t>(frames * tiny.config.features), seed);
    r.cache_embs = random_values(d * static_cast<std::size_t>(cache), seed + 1);
    r.fifo_embs = random_values(d * static_cast<std::size_t>(fifo), seed + 2);
    r.cache_frames = cache;
    r.fifo_frames = fifo;
    return r;
  }
  // Joins cache and FIFO in the order in which run_batch lays them out, as the reference takes one
  // state.
  static Floats state_of(const Request& r) {
    Floats s = r.cache_embs;
    s.insert(s.end(), r.fifo_embs.begin(), r.fifo_embs.end());
    return s;
  }

  // Belongs to the fixture, while the models are local to the tests, so it outlives every model
  // that points to it.
  ggml_runtime::BackendSet backends_{ggml_runtime::BackendOptions{}};
};

// At factor 4 the 22 mel frames halve to 11 and then 6, hence 6 embeddings and cache + fifo + 6
// probability rows. The state cases cover no state, both parts, and a FIFO without a cache.
TEST_F(SortformerModelTest, V2ChunksMatchTheReferenceWithAndWithoutState) {
  TinySortformer tiny(false, 4);
  auto model = load(tiny);
  EXPECT_TRUE(model->learned_silence().empty());
  const int64_t frames = 22;
  for (const auto& [cache, fifo] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {3, 2}, {0, 4}}) {
    const Request r = request(tiny, frames, cache, fifo, 7);
    Floats e;
    // Also fills e with the reference embeddings of the chunk, which are compared below.
    const Floats want = tiny.probabilities(r.mel, frames, state_of(r), e);
    const SortformerModel::ChunkOutput out = model->infer_chunk(r.mel.data(), frames, r.cache_embs.data(), cache,
                                                                r.fifo_embs.data(), fifo);
    EXPECT_EQ(out.emb_frames, 6);
    EXPECT_EQ(out.prob_frames, cache + fifo + 6);
    EXPECT_EQ(out.hires_frames, 0);
    EXPECT_TRUE(out.hires_probs.empty());
    EXPECT_LE(scaled_error(out.probs, want), 1e-4f) << cache << "+" << fifo;
    EXPECT_LE(scaled_error(out.embs, e), 1e-4f);
  }
}

// Puts states of 10, 30 and 0 frames into one batch, so two of the three requests are padded and
// masked, and compares each with a run of its own.
TEST_F(SortformerModelTest, V2BatchOfStatesOfDifferentLengthsEqualsSeparateRuns) {
  TinySortformer tiny(false, 4);
  auto model = load(tiny);
  const int64_t frames = 16;
  std::vector<Request> batch{request(tiny, frames, 4, 6, 11), request(tiny, frames, 20, 10, 21),
                             request(tiny, frames, 0, 0, 31)};
  std::vector<SortformerModel::ChunkOutput> alone;
  for (const Request& r : batch) {
    // A batch of one has no padding and so runs without masks. The request is copied, because the
    // originals are moved into the joint batch afterwards.
    alone.push_back(std::move(model->run_batch({static_cast<int32_t>(frames), -1}, {Request(r)}).front()));
  }
  const std::vector<SortformerModel::ChunkOutput> together =
      model->run_batch({static_cast<int32_t>(frames), -1}, std::move(batch));
  ASSERT_EQ(together.size(), 3u);
  // Padded and unpadded runs sum over different lengths: equal up to rounding.
  for (std::size_t i = 0; i < together.size(); ++i) {
    EXPECT_EQ(together[i].prob_frames, alone[i].prob_frames);
    EXPECT_LE(scaled_error(together[i].probs, alone[i].probs), 1e-3f) << i;
    EXPECT_LE(scaled_error(together[i].embs, alone[i].embs), 1e-4f) << i;
  }
  // Each count is the request's own state plus the 4 encoder frames of its 16 mel frames; the
  // padding up to 30 must not show.
  EXPECT_EQ(together[0].prob_frames, 10 + 4);
  EXPECT_EQ(together[1].prob_frames, 30 + 4);
  EXPECT_EQ(together[2].prob_frames, 4);
}

// 18 mel frames at factor 4 make 5 encoder frames. Without state that is 5 coarse and 20 fine
// rows, with a state of 2 + 3 frames it is 10 and 40.
TEST_F(SortformerModelTest, V3ChunksMatchTheReferenceAtTheMelRate) {
  TinySortformer tiny(true, 4);
  auto model = load(tiny);
  EXPECT_EQ(model->learned_silence(), tiny.silence);
  const int64_t speakers = tiny.config.num_speakers;
  // 18 frames: the fifth step is completed with two zero frames.
  for (const auto& [cache, fifo] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {2, 3}}) {
    const Request r = request(tiny, 18, cache, fifo, 41);
    Floats e;
    const Floats want = tiny.probabilities(r.mel, 18, state_of(r), e);
    const SortformerModel::ChunkOutput out =
        model->infer_chunk(r.mel.data(), 18, r.cache_embs.data(), cache, r.fifo_embs.data(), fifo);
    const int32_t n = cache + fifo + 5;
    EXPECT_EQ(out.emb_frames, 5);
    EXPECT_EQ(out.prob_frames, n);
    ASSERT_EQ(out.hires_frames, 4 * n);
    EXPECT_LE(scaled_error(out.hires_probs, want), 1e-2f);
    EXPECT_LE(scaled_error(out.embs, e), 1e-4f);
    ASSERT_EQ(out.probs.size(), static_cast<std::size_t>(n * speakers));
    // The coarse probabilities must be the plain mean of the 4 fine rows of their frame, for state
    // frames as well as for the chunk.
    for (int64_t t = 0; t < n; ++t) {
      for (int64_t k = 0; k < speakers; ++k) {
        double mean = 0.0;
        for (int64_t j = 0; j < 4; ++j) mean += out.hires_probs[static_cast<std::size_t>((4 * t + j) * speakers + k)];
        EXPECT_NEAR(out.probs[static_cast<std::size_t>(t * speakers + k)], mean / 4.0, 1e-6);
      }
    }
  }
}

TEST_F(SortformerModelTest, QueuedChunksShareABatchOnlyWhereTheirStatesMayDiffer) {
  // Two streams submit together (hint 2). v2 states of any length share one
  // batch: the first request waits for the second, and one graph serves
  // both. v3 states of different lengths keep to batches of their own: one
  // batch of both would fail both with "sortformer v3 batch mixed state lengths".
  struct Case {
    bool v3;
    // Long for v2, so that a slow start of the second thread does not split the batch. Short for
    // v3, where no partner with an equal key will come.
    int32_t max_wait_us;
    std::pair<int32_t, int32_t> states[2];  // cache and FIFO frames
    // Graphs the queued model's session should hold afterwards: one for a joint batch, two when
    // state lengths of 3 and 5 frames run apart.
    std::size_t graphs;
  };
  for (const Case& c : {Case{false, 10'000'000, {{4, 6}, {0, 0}}, 1}, Case{true, 50'000, {{2, 1}, {4, 1}}, 2}}) {
    TinySortformer tiny(c.v3, 4);
    BatchingOptions batching;
    batching.enabled = 1;
    batching.max_batch = 8;
    batching.max_wait_us = c.max_wait_us;
    const std::string path = write(tiny.file).string();
    // The second model, with default batching, supplies the expected values. It has its own
    // session, so its runs do not change the graph count of the first.
    SortformerModel queued(&backends_, path, batching), direct(&backends_, path, BatchingOptions{});
    const int64_t frames = 16;
    const Request requests[2] = {request(tiny, frames, c.states[0].first, c.states[0].second, 51),
                                 request(tiny, frames, c.states[1].first, c.states[1].second, 61)};
    SortformerModel::ChunkOutput got[2];
    std::string errors[2] = {"no error", "no error"};
    auto run = [&](int i) {
      const Request& r = requests[i];
      // Set inside each thread, right before the call that passes it on with the request.
      batch_size_hint = 2;
      // An exception that left the thread function would end the whole test program, so its text
      // is kept and compared after the join.
      try {
        got[i] = queued.infer_chunk(r.mel.data(), frames, r.cache_embs.data(), r.cache_frames, r.fifo_embs.data(),
                                    r.fifo_frames);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    };
    // The threads use locals of this loop body by reference, so both are joined before anything is
    // read or goes out of scope.
    std::thread first(run, 0), second(run, 1);
    first.join();
    second.join();
    // Tells a shared batch from two single ones, which the results alone could not show, since
    // both give equal values.
    EXPECT_EQ(queued.session().cached_graphs(), c.graphs) << c.v3;
    for (int i = 0; i < 2; ++i) {
      const Request& r = requests[i];
      const SortformerModel::ChunkOutput alone = direct.infer_chunk(r.mel.data(), frames, r.cache_embs.data(),
                                                                    r.cache_frames, r.fifo_embs.data(), r.fifo_frames);
      ASSERT_EQ(errors[i], "no error") << c.v3;
      EXPECT_EQ(got[i].prob_frames, alone.prob_frames) << c.v3;
      EXPECT_LE(scaled_error(got[i].probs, alone.probs), 1e-3f) << c.v3 << " " << i;
      EXPECT_LE(scaled_error(got[i].embs, alone.embs), 1e-4f) << c.v3 << " " << i;
    }
  }
}

TEST_F(SortformerModelTest, BatchesWithInconsistentInputsFailWhole) {
  TinySortformer v3(true, 4);
  auto model = load(v3);
  // States of 5 and 3 frames under a key of 5: the longest matches the key, so the shorter one is
  // padded and the batch runs.
  EXPECT_EQ(runtime_error_of([&] { model->run_batch({8, 5}, {request(v3, 8, 2, 3, 1), request(v3, 8, 0, 3, 2)}); }),
            "no error");
  // States of 3 and 5 frames under a key of 3: the longest exceeds the key and the batch is
  // refused.
  EXPECT_EQ(runtime_error_of([&] { model->run_batch({8, 3}, {request(v3, 8, 2, 1, 1), request(v3, 8, 4, 1, 2)}); }),
            "sortformer v3 batch mixed state lengths");
  // One float short of two whole frames, while cache_frames still says 2. The sound request beside
  // it fails too, since the exception ends the whole batch.
  Request short_cache = request(v3, 8, 2, 1, 3);
  short_cache.cache_embs.pop_back();
  EXPECT_EQ(runtime_error_of([&] { model->run_batch({8, 3}, {request(v3, 8, 2, 1, 1), short_cache}); }),
            "sortformer batch contains incompatible inputs");
  // The key announces 9 mel frames but the request holds 8.
  EXPECT_EQ(runtime_error_of([&] { model->run_batch({9, 3}, {request(v3, 8, 2, 1, 1)}); }),
            "sortformer batch contains incompatible inputs");
}

// Factor 8 is a power of two, so halving three times and dividing once agree: 100 gives 13, 8
// gives 1 and 9 gives 2. The run then shows that the network returns the computed length.
TEST_F(SortformerModelTest, EncoderFramesOfBothGenerations) {
  for (const bool v3 : {false, true}) {
    TinySortformer tiny(v3, 8);
    auto model = load(tiny);
    EXPECT_EQ(model->encoder_frames(100), 13) << v3;
    EXPECT_EQ(model->encoder_frames(8), 1) << v3;
    EXPECT_EQ(model->encoder_frames(9), 2) << v3;
    const Request r = request(tiny, 100, 0, 0, 5);
    // Null state pointers are allowed with counts of 0.
    const SortformerModel::ChunkOutput out = model->infer_chunk(r.mel.data(), 100, nullptr, 0, nullptr, 0);
    EXPECT_EQ(out.emb_frames, 13) << v3;
    // v3 returns 8 fine rows for each of the 13 encoder frames, 104 in all, which is more than the
    // 100 mel frames given, because the last step is filled up.
    EXPECT_EQ(out.hires_frames, v3 ? 8 * 13 : 0);
  }
}

// Each case changes one key of a valid file and expects the exact message, so it also pins which
// check speaks first.
TEST_F(SortformerModelTest, MalformedFilesAreRefusedWithTheirTexts) {
  struct Case {
    bool v3;
    std::function<void(GgufWriter&)> edit;
    std::string text;
  };
  // The upsample factor of 8 is refused because the tiny model subsamples by 4. The v3 head count
  // of 3 passes the configuration checks and fails only when the graph is built, so its text lacks
  // the common prefix. With n_fft = 256 the window of 400 samples is refused before the mel basis
  // is read, so the basis size plays no part.
  const std::vector<Case> cases{
      {false, [](GgufWriter& f) { f.set_string("sortformer.version", "v4"); },
       "sortformer: unsupported model version 'v4'"},
      {true, [](GgufWriter& f) { f.set_bool("sortformer.encoder.qk_norm", true); },
       "sortformer: qk_norm RoPE encoders are not supported"},
      {false, [](GgufWriter& f) { f.set_bool("sortformer.transformer.pre_ln", true); },
       "sortformer: pre_ln transformer variant is not supported"},
      {true, [](GgufWriter& f) { f.set_bool("sortformer.high_resolution", false); },
       "sortformer: unsupported v3 resolution or silence contract"},
      {true, [](GgufWriter& f) { f.set_u32("sortformer.upsample_factor", 8); },
       "sortformer: unsupported v3 resolution or silence contract"},
      {false, [](GgufWriter& f) { f.set_u32("sortformer.encoder.n_heads", 0); },
       "sortformer: sortformer.encoder.n_heads = 0, must be at least 1"},
      {true, [](GgufWriter& f) { f.set_u32("sortformer.encoder.n_heads", 0); },
       "sortformer: sortformer.encoder.n_heads = 0, must be at least 1"},
      {false, [](GgufWriter& f) { f.set_u32("sortformer.encoder.n_heads", 3); },
       "sortformer: sortformer.encoder.d_model = 8 is not a multiple of sortformer.encoder.n_heads = 3"},
      // The rotary encoder of the newer generation checks its own heads.
      {true, [](GgufWriter& f) { f.set_u32("sortformer.encoder.n_heads", 3); },
       "RoPE transformer has incompatible head/rotary dimensions"},
      {false, [](GgufWriter& f) { f.set_u32("sortformer.transformer.n_heads", 4); },
       "sortformer: sortformer.transformer.hidden_size = 6 is not a multiple of sortformer.transformer.n_heads = 4"},
      {false, [](GgufWriter& f) { f.set_u32("sortformer.encoder.n_layers", 0); },
       "sortformer: sortformer.encoder.n_layers = 0, must be at least 1"},
      {false, [](GgufWriter& f) { f.set_u32("sortformer.encoder.subsampling_factor", 1); },
       "sortformer: sortformer.encoder.subsampling_factor = 1, must be at least 2"},
      {false, [](GgufWriter& f) { f.set_f32("sortformer.preprocessor.window_stride", 0.0f); },
       "sortformer: sortformer.preprocessor.window_stride gives a hop of 0 samples"},
      {false, [](GgufWriter& f) { f.set_f32("sortformer.preprocessor.window_size", 0.0f); },
       "sortformer: sortformer.preprocessor.window_size gives 0 samples, must be between 1 and "
       "sortformer.preprocessor.n_fft = 512"},
      {false, [](GgufWriter& f) { f.set_u32("sortformer.preprocessor.n_fft", 256); },
       "sortformer: sortformer.preprocessor.window_size gives 400 samples, must be between 1 and "
       "sortformer.preprocessor.n_fft = 256"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_error(c.v3, c.edit), c.text);
  }
}

TEST_F(SortformerModelTest, PlainTensorsMustBeThereAndLongEnough) {
  // The third argument names a tensor to leave out of the file.
  TinySortformer no_silence(true, 4, "learnable_sil_emb");
  EXPECT_EQ(runtime_error_of([&] { load(no_silence); }), "Tensor not found: learnable_sil_emb");
  // A mel basis shorter than n_fft / 2 + 1 rows is never read past its end.
  TinySortformer short_basis(false, 4, "preprocessor.fb");
  // Puts the omitted tensor back with 192 values. With n_fft = 512 the loader asks for 257 values
  // per feature, so this is too few even for a single feature.
  short_basis.file.add_tensor("preprocessor.fb", GGML_TYPE_F32, {16, 12}, random_values(16 * 12, 3));
  EXPECT_EQ(runtime_error_of([&] { load(short_basis); }), "Tensor data out of range: preprocessor.fb");
}

TEST_F(SortformerModelTest, AV3FileWithPreLnLoads) {
  TinySortformer tiny(true, 4);
  // The same flag makes a v2 file fail; for v3 the key is not read.
  EXPECT_EQ(runtime_error_of([&] { load(tiny, [](GgufWriter& f) { f.set_bool("sortformer.transformer.pre_ln", true); }); }),
            "no error");
}

}  // namespace
}  // namespace vocet_speech::asr
