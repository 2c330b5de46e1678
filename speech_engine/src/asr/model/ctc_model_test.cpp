// The CTC model on random weights against its direct evaluation, and the
// batching of many streams' requests into shared runs.
#include "asr/model/ctc_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "asr/model/testing/tiny_ctc_model.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::random_values;
using ggml_runtime::testing::runtime_error_of;
using testing::Floats;
using testing::GgufWriter;
using testing::TinyCtcModel;

class CtcModelTest : public testing::ModelFileTest {
 protected:
  // Writes the tiny model to a GGUF file and reads it back through AsrModel::load, so the tests go
  // through the real loading path. The cast gives null when the loader returns another model type,
  // which is why the first test asserts on the result before using it.
  std::unique_ptr<CtcModel> load(const BatchingOptions& batching = {}) {
    GgufWriter file;
    tiny.add_to(file);
    auto model = AsrModel::load(&backends, write(file).string(), batching);
    return std::unique_ptr<CtcModel>(dynamic_cast<CtcModel*>(model.release()));
  }

  // The best class per frame of the reference and its probability.
  void reference_path(const Floats& features, int64_t t, std::vector<int32_t>& ids, Floats& probs) const {
    int64_t frames = 0;
    const Floats lp = tiny.log_probs(features, t, 1, frames);
    ids.clear();
    probs.clear();
    for (int64_t f = 0; f < frames; ++f) {
      // Rows are width() values apart, one per frame. The scan starts from class 0 and replaces it
      // only on a strictly greater value, so on a tie the lowest class index wins.
      const float* row = lp.data() + f * tiny.width();
      int32_t best = 0;
      for (int32_t c = 1; c < tiny.width(); ++c) {
        if (row[c] > row[best]) best = c;
      }
      ids.push_back(best);
      // The reference holds logarithms, while the greedy scores it is compared with are plain
      // probabilities: a best value of 0 becomes 1.
      probs.push_back(std::exp(row[best]));
    }
  }

  TinyCtcModel tiny;
  // A loaded model is given the address of this set. As a fixture member it outlives the models,
  // which the tests hold as locals.
  ggml_runtime::BackendSet backends{ggml_runtime::BackendOptions{}};
};

TEST_F(CtcModelTest, BatchedRunsMatchTheReferenceItemByItem) {
  const auto model = load();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->head_config().num_classes, 6);
  const int64_t t = 27, f = 12;
  std::vector<CtcModel::Request> batch;
  // Three items of 12 x 27 = 324 values with different seeds, so a result that landed on the wrong
  // item would not match its reference.
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    batch.push_back({random_values(static_cast<std::size_t>(f * t), seed)});
  }
  auto copy = batch;
  const auto full = model->run_batch({static_cast<int32_t>(t), false}, std::move(copy));
  copy = batch;
  const auto greedy = model->run_batch({static_cast<int32_t>(t), true}, std::move(copy));
  ASSERT_EQ(full.size(), 3u);
  ASSERT_EQ(greedy.size(), 3u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    int64_t frames = 0;
    const Floats want = tiny.log_probs(batch[i].features, t, 1, frames);
    EXPECT_EQ(full[i].frames, frames);
    // One column more than the 6 classes of the head config. A greedy run reports 0 classes
    // instead and leaves log_probs empty, since it returns ids and scores.
    EXPECT_EQ(full[i].classes, 7);
    EXPECT_LE(testing::max_abs_diff(full[i].log_probs, want), 1e-4f) << "item " << i;
    std::vector<int32_t> ids;
    Floats probs;
    reference_path(batch[i].features, t, ids, probs);
    EXPECT_EQ(greedy[i].frames, frames);
    EXPECT_EQ(greedy[i].classes, 0);
    EXPECT_TRUE(greedy[i].log_probs.empty());
    EXPECT_EQ(greedy[i].ids, ids) << "item " << i;
    EXPECT_LE(testing::max_abs_diff(greedy[i].scores, probs), 1e-4f) << "item " << i;
  }
}

TEST_F(CtcModelTest, SamplesGoThroughTheWholeUtteranceFrontEnd) {
  const auto model = load();
  const Floats samples = random_values(4000, 9, 0.3f);
  PreprocessorConfig fe = model->frontend_config();
  // Built from the model's own front-end configuration, so that the features computed here by hand
  // can stand for the ones infer_samples_full works from.
  MelSpectrogramExtractor frontend(fe, nullptr, {});
  Floats features;
  int32_t t = 0;
  frontend.compute(samples.data(), samples.size(), features, t, true, true);
  std::vector<int32_t> want_ids, ids;
  Floats want_scores, scores;
  int32_t want_frames = 0, frames = 0;
  model->infer_features_full(features.data(), t, want_ids, want_scores, want_frames);
  model->infer_samples_full(samples.data(), samples.size(), ids, scores, frames);
  EXPECT_GT(frames, 0);
  EXPECT_EQ(frames, want_frames);
  EXPECT_EQ(ids, want_ids);
  // Exact equality of floats is meant: both paths must feed the same features to the same model,
  // so there is no tolerance.
  EXPECT_EQ(scores, want_scores);
  Floats log_probs;
  int32_t classes = 0;
  model->infer_samples(samples.data(), samples.size(), log_probs, frames, classes);
  EXPECT_EQ(classes, 7);
  EXPECT_EQ(log_probs.size(), static_cast<std::size_t>(7 * frames));
}

TEST_F(CtcModelTest, NoFramesRunNothingAndAWrongItemFailsItsGroup) {
  const auto model = load();
  // The outputs start with leftover values, so the checks show that a call without input clears
  // them rather than leaving them as they were.
  Floats log_probs = {1.0f};
  std::vector<int32_t> ids = {1};
  Floats scores = {1.0f};
  int32_t frames = 5, classes = 5;
  model->infer_samples(nullptr, 0, log_probs, frames, classes);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(classes, 0);
  EXPECT_TRUE(log_probs.empty());
  frames = 5;
  model->infer_features_full(nullptr, 0, ids, scores, frames);
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(scores.empty());
  EXPECT_EQ(model->session().cached_graphs(), 0u);

  // With 20 frames an item needs 12 x 20 = 240 values. The first has them, the second has 239, and
  // the error reaches the caller for the batch as a whole.
  std::vector<CtcModel::Request> batch = {{Floats(12 * 20, 0.1f)}, {Floats(12 * 20 - 1, 0.1f)}};
  EXPECT_EQ(runtime_error_of([&] { model->run_batch({20, true}, std::move(batch)); }),
            "CTC batch item has an incompatible feature shape");
}

TEST_F(CtcModelTest, EqualKeysShareOneRunAndOtherKeysNever) {
  BatchingOptions batching;
  batching.enabled = 1;
  batching.max_batch = 8;
  batching.max_wait_us = 300000;
  const auto model = load(batching);
  // Each thread announces a group of two; a group of equal keys runs as one
  // batch of two, a lone key runs alone after the wait.
  const auto together = [&](int32_t t0, bool g0, int32_t t1, bool g1) {
    // The seeds differ even for equal lengths (24 frames give 64 and 84), so swapped results of a
    // shared run would be caught.
    const Floats x0 = random_values(static_cast<std::size_t>(12 * t0), 40 + static_cast<uint32_t>(t0));
    const Floats x1 = random_values(static_cast<std::size_t>(12 * t1), 60 + static_cast<uint32_t>(t1));
    std::vector<int32_t> ids[2];
    Floats scores[2], log_probs[2];
    int32_t frames[2] = {}, classes[2] = {};
    const auto one = [&](int k, const Floats& x, int32_t t, bool greedy) {
      batch_size_hint = 2;
      if (greedy) {
        model->infer_features_full(x.data(), t, ids[k], scores[k], frames[k]);
      } else {
        model->infer_features(x.data(), t, log_probs[k], frames[k], classes[k]);
      }
    };
    std::thread a(one, 0, std::cref(x0), t0, g0);
    std::thread b(one, 1, std::cref(x1), t1, g1);
    a.join();
    b.join();
    const Floats* xs[2] = {&x0, &x1};
    const int32_t ts[2] = {t0, t1};
    const bool gs[2] = {g0, g1};
    for (int k = 0; k < 2; ++k) {
      if (gs[k]) {
        std::vector<int32_t> want;
        Floats probs;
        reference_path(*xs[k], ts[k], want, probs);
        EXPECT_EQ(ids[k], want);
      } else {
        int64_t n = 0;
        EXPECT_LE(testing::max_abs_diff(log_probs[k], tiny.log_probs(*xs[k], ts[k], 1, n)), 1e-4f);
      }
    }
  };
  // A single run first: its graph holds one item.
  std::vector<int32_t> ids;
  Floats scores;
  int32_t frames = 0;
  batch_size_hint = 1;
  model->infer_features_full(random_values(12 * 24, 3).data(), 24, ids, scores, frames);
  EXPECT_EQ(model->session().cached_graphs(), 1u);
  together(24, true, 24, true);
  EXPECT_EQ(model->session().cached_graphs(), 2u) << "equal keys ran as one batch of two";
  // A lone greedy request of 24 frames fits the graph of the first single run, so it adds none.
  // The count goes from 2 to 3 with the log-probability run and to 4 with the greedy run of 25
  // frames.
  together(24, false, 24, true);
  together(24, true, 25, true);
  // Two more graphs of one item each: log-probabilities of 24 frames, greedy of 25.
  EXPECT_EQ(model->session().cached_graphs(), 4u) << "other keys never share a run";
  batch_size_hint = 0;
}

}  // namespace
}  // namespace vocet_speech::asr
