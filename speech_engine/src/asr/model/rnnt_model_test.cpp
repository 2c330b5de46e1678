// The transducer model on random weights against its direct evaluation: the
// predictor step and joint of the decoder stages, the per-stream state
// arena, the engine's refusals, and whole greedy decodes by the model's own
// decoders, alone and from concurrent streams.
#include "asr/model/rnnt_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "asr/model/testing/tiny_rnnt_model.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::random_values;
using ggml_runtime::testing::runtime_error_of;
using testing::Floats;
using testing::GgufWriter;
using testing::TinyRnntModel;

using Emissions = std::vector<std::pair<int32_t, int64_t>>;

// The text of the std::invalid_argument that the call throws, or "no error".
std::string invalid_argument_of(const std::function<void()>& call) {
  // Other exception types are not caught here, so a std::runtime_error escapes and fails the test.
  // That keeps the two error classes apart in the refusal tests.
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

// Reads one row through the backend, because the tensor may lie in device memory. The row starts
// at row * nb[1] bytes, and ne[0] floats are read. With packed rows of 5 floats, row 1 starts at
// byte 20.
Floats row_of(ggml_tensor* t, int64_t row) {
  Floats values(static_cast<std::size_t>(t->ne[0]));
  ggml_backend_tensor_get(t, values.data(), static_cast<std::size_t>(row) * t->nb[1], values.size() * sizeof(float));
  return values;
}

// Fixture that writes a tiny random-weight model to a file and loads it through the normal loader.
// Expected values come from TinyRnntModel, which evaluates the same weights directly.
class RnntModelTest : public testing::ModelFileTest {
 protected:
  std::unique_ptr<RnntModel> load(const TinyRnntModel& tiny, BatchingOptions batching = {},
                                  const std::function<void(GgufWriter&)>& extra = {}) {
    GgufWriter file;
    tiny.add_to(file);
    // The extra step runs after the tiny model's own keys and tensors are in the file, so a test
    // can replace a key or add tensors to an otherwise valid model.
    if (extra) extra(file);
    auto model = AsrModel::load(&backends, write(file).string(), batching);
    // The loader returns the base class. The cast gives null if the file was loaded as some other
    // kind of model, which the first test asserts against.
    return std::unique_ptr<RnntModel>(dynamic_cast<RnntModel*>(model.release()));
  }

  static BatchingOptions slots(int32_t n) {
    BatchingOptions b;
    b.state_slots = n;
    return b;
  }

  // Decodes the projected frames in two chunks with the model's own decoder.
  static Emissions decode(RnntModel& model, const Floats& enc, int64_t frames) {
    // Each call makes a fresh decoder and drops it on return, so its state slot is free again for
    // the next one. Tests with a single slot depend on this.
    std::unique_ptr<Decoder> d = model.make_greedy_decoder({});
    const int32_t j = model.rnnt_config().joint_dim;
    Emissions out;
    const int64_t half = frames / 2;
    // With 40 frames the chunks are {0, 20} and {20, 20}; an odd count such as 41 gives 20 and 21
    // frames. One decoder takes both chunks, so its predictor state must carry over the cut.
    for (const auto& [first, n] : {std::pair<int64_t, int64_t>{0, half}, {half, frames - half}}) {
      // The pointer skips first rows of j floats, and the last argument tells the decoder the
      // chunk's absolute first frame.
      std::vector<int32_t> tokens = d->decode(enc.data() + first * j, j, n, first);
      // Only emissions are compared here; their frames come from the word records.
      for (const int32_t t : tokens) out.emplace_back(t, -1);
    }
    return out;
  }

  // Drops the frames, so decode()'s placeholder -1 never meets the reference's real frame numbers
  // in a comparison.
  static std::vector<int32_t> tokens_of(const Emissions& e) {
    std::vector<int32_t> t;
    for (const auto& [token, frame] : e) t.push_back(token);
    return t;
  }

  // The RNNT decoder's text rule on the emissions: a mark (".", id 4) only
  // right after a word.
  static Emissions marks_after_words(const Emissions& e) {
    // Tokens 4, 1, 4, 4, 2 become 1, 4, 2: the leading mark has no word before it, and the second
    // of two marks follows a mark. The model's decoder applies this rule while the plain reference
    // does not, so it is applied to the reference.
    Emissions kept;
    bool word_before = false;
    for (const auto& [token, frame] : e) {
      if (token == 4 && !word_before) continue;
      word_before = token != 4;
      kept.emplace_back(token, frame);
    }
    return kept;
  }

  // Graphs this small compute fastest on one thread.
  static ggml_runtime::BackendOptions one_thread() {
    ggml_runtime::BackendOptions o;
    o.n_threads = 1;
    return o;
  }
  // The models loaded in a test are given a pointer to this set. As a fixture member it outlives
  // the models held in the test body's local variables.
  ggml_runtime::BackendSet backends{one_thread()};
};

// Checks the layout of the state tensors, then one predictor step and the joint that reads its
// stored projection, each against the direct evaluation.
TEST_F(RnntModelTest, StageTensorsAndOnePredictorStepFollowTheReference) {
  const TinyRnntModel tiny;
  const auto model = load(tiny, slots(8));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->head_kind(), 1);
  EXPECT_EQ(model->slot_count(), 8);
  // The state tensors live beside the weights in the decoder session's container, so the test can
  // read a stream's rows directly.
  ggml_runtime::TensorContainer& w = *model->decoder_session().weights;
  for (int32_t bank = 0; bank < 2; ++bank) {
    for (int32_t l = 0; l < 2; ++l) {
      for (const std::string& name : {rnnt_state_h_name(bank, l), rnnt_state_c_name(bank, l)}) {
        // One row per slot: 5 is the predictor's hidden size and 8 the slot count.
        EXPECT_EQ(w.get(name).tensor->ne[0], 5) << name;
        EXPECT_EQ(w.get(name).tensor->ne[1], 8) << name;
      }
    }
  }
  EXPECT_EQ(rnnt_state_h_name(1, 0), "rnnt.state.h1.0");
  // The projection has a row of joint width 6 for each slot and, unlike the h and c tensors, no
  // bank in its name.
  ggml_tensor* projection = w.get("rnnt.state.pred_projection").tensor;
  EXPECT_EQ(projection->ne[0], 6);
  EXPECT_EQ(projection->ne[1], 8);

  // This state occupies slot 0 so that the next one lands in slot 1. Working on a row other than 0
  // shows up a wrong row offset, and slot 0 serves as the untouched neighbour.
  auto first = model->create_state();
  auto second = model->create_state();  // slot 1
  // Slot 1 reads bank 1 and writes bank 0, leaving bank 1 as it was.
  model->predict_rnnt(*second, 3, 1);
  // Bank 1 of slot 1 is still all zeros after loading, so the reference step starts from the zero
  // state.
  TinyRnntModel::State ref = tiny.zero_state();
  const Floats p = tiny.project_predictor(tiny.predict(ref, 3));
  for (int32_t l = 0; l < 2; ++l) {
    const auto i = static_cast<std::size_t>(l);
    EXPECT_LE(testing::max_abs_diff(row_of(w.get(rnnt_state_h_name(0, l)).tensor, 1), ref.h[i]), 1e-4f);
    EXPECT_LE(testing::max_abs_diff(row_of(w.get(rnnt_state_c_name(0, l)).tensor, 1), ref.c[i]), 1e-4f);
    EXPECT_EQ(row_of(w.get(rnnt_state_h_name(1, l)).tensor, 1), Floats(5, 0.0f));
    EXPECT_EQ(row_of(w.get(rnnt_state_h_name(0, l)).tensor, 0), Floats(5, 0.0f)) << "slot 0 untouched";
  }
  // The predictor step also stores its projected output, so later joint calls on this state need
  // no new predictor run.
  EXPECT_LE(testing::max_abs_diff(row_of(projection, 1), p), 1e-4f);

  // The joint of every frame against the stored projection, with and without a bias.
  const int32_t frames = 9;
  const Floats enc = random_values(static_cast<std::size_t>(6 * frames), 90, 1.5f);
  std::vector<int32_t> got(frames), want;
  model->joint_argmax(*second, enc.data(), 6, frames, got.data(), nullptr);
  // All 9 frames are scored against the same projection p: joint_argmax does not advance the
  // predictor, even where a frame's best token is not the blank.
  for (int32_t f = 0; f < frames; ++f) {
    const Floats l = tiny.logits(enc.data() + f * 6, p);
    want.push_back(TinyRnntModel::argmax(l.data(), tiny.vocab));
  }
  EXPECT_EQ(got, want);
  // The bias has one value per vocabulary entry. Adding 1000 to entry 2 outweighs the logits of
  // these small weights, so every frame must pick token 2.
  Floats bias(7, 0.0f);
  bias[2] = 1000.0f;
  model->joint_argmax(*second, enc.data(), 6, frames, got.data(), bias.data());
  EXPECT_EQ(got, std::vector<int32_t>(frames, 2));
  (void)first;
}

// Runs two streams in one batch, for a model without durations and one with them. Each item must
// match the reference and also its own run alone, so neither a neighbour's data nor the batch size
// may change a result.
TEST_F(RnntModelTest, BatchedJointsEqualSingleRunsForBothHeads) {
  for (const bool tdt : {false, true}) {
    const TinyRnntModel tiny(tdt ? std::vector<int32_t>{0, 1, 2} : std::vector<int32_t>{});
    const auto model = load(tiny, slots(4));
    EXPECT_EQ(model->head_kind(), tdt ? 2 : 1);
    auto a = model->create_state();
    auto b = model->create_state();
    // The stage runs take bare slot numbers rather than state handles, so the test reads the slots
    // from the handles. Both handles must stay alive while their slots are in use.
    const auto& sa = dynamic_cast<RnntModel::RnntDecoderState&>(*a);
    const auto& sb = dynamic_cast<RnntModel::RnntDecoderState&>(*b);
    std::vector<PredictRequest> predicts = {{sa.slot(), 1, false}, {sb.slot(), 4, false}};
    // The step reads bank 0 and returns one flag per request, in request order.
    EXPECT_EQ(model->run_predict(0, predicts), (std::vector<uint8_t>{1, 1}));
    // 18 values are 3 frames of joint width 6, matching the frame count of 3 in the key below.
    std::vector<JointRequest> requests = {{sa.slot(), random_values(18, 91, 1.5f), {}},
                                          {sb.slot(), random_values(18, 92, 1.5f), {}}};
    const std::vector<JointResult> batched = model->run_joint({3, false}, requests);
    ASSERT_EQ(batched.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      TinyRnntModel::State s = tiny.zero_state();
      const Floats p = tiny.project_predictor(tiny.predict(s, predicts[i].token));
      std::vector<int32_t> tokens, durations;
      for (int32_t f = 0; f < 3; ++f) {
        const Floats l = tiny.logits(requests[i].encoder_frames.data() + f * 6, p);
        tokens.push_back(TinyRnntModel::argmax(l.data(), tiny.vocab));
        // The joint's output row holds the 7 token scores followed by one score per listed
        // duration, here 10 values in all, so the duration scores start at index 7. Without
        // durations the expected list stays empty.
        if (tdt) durations.push_back(TinyRnntModel::argmax(l.data() + tiny.vocab, 3));
      }
      EXPECT_EQ(batched[i].tokens, tokens) << "tdt " << tdt << " item " << i;
      EXPECT_EQ(batched[i].durations, durations) << "tdt " << tdt << " item " << i;
      // The joint can be run again because the projection written by run_predict is still in the
      // slot's row.
      const JointResult alone = model->run_joint({3, false}, {requests[i]}).front();
      EXPECT_EQ(alone.tokens, batched[i].tokens);
    }
  }
}

// The first half checks the TDT predictor and joint in one call; the second checks that encoder
// frames read from the device give the same tokens as the same frames passed from the host.
TEST_F(RnntModelTest, TheFusedTdtStageAndTheDeviceStagesMatchTheHostOnes) {
  const TinyRnntModel tdt_tiny({0, 1, 2});
  const auto tdt = load(tdt_tiny, slots(2));
  auto s = tdt->create_state();
  const Floats row = random_values(6, 93, 1.5f);
  // -1 is never a valid result, so an output that the call leaves unwritten fails the comparison.
  int32_t token = -1, duration = -1;
  tdt->predict_and_joint_tdt(*s, 2, 0, row.data(), 6, token, duration);
  TinyRnntModel::State ref = tdt_tiny.zero_state();
  const Floats l = tdt_tiny.logits(row.data(), tdt_tiny.project_predictor(tdt_tiny.predict(ref, 2)));
  EXPECT_EQ(token, TinyRnntModel::argmax(l.data(), 7));
  // The argmax is a position in the duration list. With durations {0, 1, 2} the position and the
  // duration are the same number.
  EXPECT_EQ(duration, TinyRnntModel::argmax(l.data() + 7, 3));

  const TinyRnntModel tiny;
  const auto model = load(tiny, slots(2));
  const int64_t frames = 6;
  const Floats enc = random_values(static_cast<std::size_t>(6 * frames), 94, 1.5f);
  ggml_runtime::TensorContainer device(backends.buffer_types());
  device.create_tensor_2d("frames", GGML_TYPE_F32, 6, frames);
  device.free_staging();
  // The tensor has no storage until the container is allocated, so the frames are uploaded after
  // this.
  device.allocate();
  const ggml_runtime::ggml_bf_tensor t = device.get("frames");
  ggml_backend_tensor_set(t.tensor, enc.data(), 0, enc.size() * sizeof(float));
  const ggml_runtime::DeviceView view{t, 0};

  auto on_host = model->create_state();
  auto on_device = model->create_state();
  std::vector<int32_t> want(4), got(4);
  model->predict_rnnt(*on_host, 5, 0);
  // The host call skips two rows through its pointer, while the device calls pass first_frame 2.
  // Both therefore score frames 2 to 5 of the 6.
  model->joint_argmax(*on_host, enc.data() + 2 * 6, 6, 4, want.data(), nullptr);
  // One call does the predictor step and the joint for the second stream. It starts from zeros in
  // bank 0 with token 5, as the host stream did.
  model->predict_and_joint_rnnt_argmax_device(*on_device, 5, 0, view, 2, 6, 4, got.data(), nullptr);
  EXPECT_EQ(got, want);
  // Clears the earlier answers so that they cannot satisfy the next comparison. The joint below
  // runs without a predictor step, so it also shows that the combined call stored its projection.
  std::fill(got.begin(), got.end(), -1);
  model->joint_argmax_device(*on_device, view, 2, 6, 4, got.data(), nullptr);
  EXPECT_EQ(got, want);
}

TEST_F(RnntModelTest, EntryPointsRefuseForeignStatesAndBadArguments) {
  const TinyRnntModel tiny;
  const auto model = load(tiny, slots(2));
  const auto other = load(tiny, slots(2));
  auto mine = model->create_state();
  auto foreign = other->create_state();
  const Floats rows(12, 0.1f);
  std::vector<int32_t> out(2);
  int32_t token = 0, duration = 0;
  const ggml_runtime::DeviceView no_view{};
  // The calls capture the states and buffers by reference, so both tables must be run before mine
  // is released further down.
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  // Wrong states, banks and tokens raise std::invalid_argument. The foreign-state cases that also
  // pass an empty view show that the state is checked before the encoder input. Token 7 is the
  // first id past the vocabulary of 7.
  const Case invalid[] = {
      {"predict_rnnt: stream state belongs to another engine", [&] { model->predict_rnnt(*foreign, 1, 0); }},
      {"predict_rnnt: active bank must be 0 or 1", [&] { model->predict_rnnt(*mine, 1, 2); }},
      {"predict_rnnt: token 7 is outside the vocabulary", [&] { model->predict_rnnt(*mine, 7, 0); }},
      {"joint_argmax: stream state belongs to another engine",
       [&] { model->joint_argmax(*foreign, rows.data(), 6, 2, out.data(), nullptr); }},
      {"joint_argmax_device: stream state belongs to another engine",
       [&] { model->joint_argmax_device(*foreign, no_view, 0, 6, 2, out.data(), nullptr); }},
      {"predict_and_joint_rnnt_argmax_device: stream state belongs to another engine",
       [&] { model->predict_and_joint_rnnt_argmax_device(*foreign, 1, 0, no_view, 0, 6, 2, out.data(), nullptr); }},
  };
  for (const Case& c : invalid) EXPECT_EQ(invalid_argument_of(c.call), c.expected);
  // Encoder input of the wrong shape raises std::runtime_error instead: width 5 where the joint
  // takes 6, zero frames, or a view without a tensor.
  const Case runtime[] = {
      {"joint_argmax: invalid projected encoder shape",
       [&] { model->joint_argmax(*mine, rows.data(), 5, 2, out.data(), nullptr); }},
      {"joint_argmax: invalid projected encoder shape",
       [&] { model->joint_argmax(*mine, rows.data(), 6, 0, out.data(), nullptr); }},
      {"joint_argmax_device: invalid projected encoder input",
       [&] { model->joint_argmax_device(*mine, no_view, 0, 6, 2, out.data(), nullptr); }},
      {"predict_and_joint_rnnt_argmax_device: invalid projected encoder input",
       [&] { model->predict_and_joint_rnnt_argmax_device(*mine, 1, 0, no_view, 0, 6, 0, out.data(), nullptr); }},
      // A non-TDT model refuses before it looks at the state.
      {"joint_tdt_argmax called for a non-TDT model",
       [&] { model->joint_tdt_argmax(*foreign, rows.data(), 6, 1, out.data(), out.data()); }},
      {"fused TDT decoder stage called for a non-TDT model",
       [&] { model->predict_and_joint_tdt(*foreign, 1, 0, rows.data(), 6, token, duration); }},
  };
  for (const Case& c : runtime) EXPECT_EQ(runtime_error_of(c.call), c.expected);

  const TinyRnntModel tdt_tiny({0, 1});
  const auto tdt = load(tdt_tiny, slots(1));
  auto t = tdt->create_state();
  // The state comes from the RNNT model above. It has the same handle type, so the refusal has to
  // rest on which model owns it.
  EXPECT_EQ(invalid_argument_of([&] { tdt->predict_and_joint_tdt(*mine, 1, 0, rows.data(), 6, token, duration); }),
            "fused TDT stream state belongs to another engine");
  EXPECT_EQ(invalid_argument_of([&] { tdt->predict_and_joint_tdt(*t, 1, 3, rows.data(), 6, token, duration); }),
            "fused TDT active bank must be 0 or 1");
  EXPECT_EQ(runtime_error_of([&] { tdt->predict_and_joint_tdt(*t, 1, 0, rows.data(), 4, token, duration); }),
            "fused TDT joint received an invalid encoder width");
  EXPECT_EQ(invalid_argument_of([&] { tdt->joint_tdt_argmax(*mine, rows.data(), 6, 1, out.data(), out.data()); }),
            "joint_tdt_argmax: stream state belongs to another engine");
  EXPECT_EQ(runtime_error_of([&] { tdt->joint_tdt_argmax(*t, rows.data(), 6, 0, out.data(), out.data()); }),
            "joint_tdt_argmax: invalid projected encoder shape");

  // A refused call leaves the pending reset of a reused slot in place.
  mine.reset();
  // The released state held slot 0, the lowest free one, so the new state gets it with its reset
  // still to be done.
  auto reused = model->create_state();
  EXPECT_TRUE(dynamic_cast<RnntModel::RnntDecoderState&>(*reused).reset_pending());
  EXPECT_NE(invalid_argument_of([&] { model->predict_rnnt(*reused, 1, 5); }), "no error");
  EXPECT_TRUE(dynamic_cast<RnntModel::RnntDecoderState&>(*reused).reset_pending());
  // The first accepted predictor step carries out the reset and clears the flag. If a refused call
  // cleared it, this step would start from the previous stream's state.
  model->predict_rnnt(*reused, 1, 0);
  EXPECT_FALSE(dynamic_cast<RnntModel::RnntDecoderState&>(*reused).reset_pending());

  // Runs the session directly, past the bank check in predict_rnnt. The first input's name selects
  // the stage and banks are 0 and 1, so a name for bank 2 matches no stage.
  EXPECT_EQ(runtime_error_of([&] {
              const int32_t tok = 1, slot = 0;
              const ggml_runtime::Session::Input inputs[] = {
                  {"rnnt.predict.2", GGML_TYPE_I32, &tok, {1}}, {"rnnt.slot_ids", GGML_TYPE_I32, &slot, {1}}};
              model->decoder_session().run(inputs, {});
            }),
            "RnntDecoderStages: unknown input signature 'rnnt.predict.2'");
}

TEST_F(RnntModelTest, TheArenaHandsOutTheLowestFreeSlotAndWaitsForOne) {
  const TinyRnntModel tiny;
  // A request for zero slots is raised to one, so a model can always serve a stream.
  EXPECT_EQ(load(tiny, slots(0))->slot_count(), 1);
  const auto model = load(tiny, slots(5));
  std::vector<std::unique_ptr<RnntStreamState>> held;
  for (int32_t i = 0; i < 5; ++i) {
    held.push_back(model->create_state());
    const auto& s = dynamic_cast<RnntModel::RnntDecoderState&>(*held.back());
    EXPECT_EQ(s.slot(), i);
    EXPECT_FALSE(s.reset_pending()) << "slots unused since loading need no reset";
  }
  // With all five slots held, the wait ends after 20 ms with the error. create_state() would wait
  // up to 60 seconds.
  EXPECT_EQ(runtime_error_of([&] { model->create_state_within(std::chrono::milliseconds(20)); }),
            "RnntModel: predictor-state arena is full");
  // Slot 3 is freed before slot 1, yet slot 1 must be handed out first: the order follows the slot
  // number, not the time of release.
  held[3].reset();
  held[1].reset();
  for (const int32_t slot : {1, 3}) {
    auto s = model->create_state();
    EXPECT_EQ(dynamic_cast<RnntModel::RnntDecoderState&>(*s).slot(), slot);
    EXPECT_TRUE(dynamic_cast<RnntModel::RnntDecoderState&>(*s).reset_pending());
    // Keeps the state alive. If it were dropped at the end of the pass, slot 1 would be free again
    // and the next pass would get it instead of slot 3.
    held[static_cast<std::size_t>(slot)] = std::move(s);
  }
  // A waiter gets the slot that another thread gives back.
  auto waiter = std::async(std::launch::async, [&] { return model->create_state(); });
  // The timeout shows that the other thread is still waiting before slot 2 is released.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  held[2].reset();
  auto got = waiter.get();
  EXPECT_EQ(dynamic_cast<RnntModel::RnntDecoderState&>(*got).slot(), 2);
  EXPECT_TRUE(dynamic_cast<RnntModel::RnntDecoderState&>(*got).reset_pending());
}

TEST_F(RnntModelTest, ResetSlotsZeroesTheRowsOfEachRunOfSlots) {
  const TinyRnntModel tiny;
  const auto model = load(tiny, slots(10));
  ggml_runtime::TensorContainer& w = *model->decoder_session().weights;
  // Collects nine tensors: h and c for two banks and two layers, plus the projection, which a
  // reset must clear too.
  std::vector<ggml_tensor*> tensors;
  for (int32_t bank = 0; bank < 2; ++bank) {
    for (int32_t l = 0; l < 2; ++l) {
      tensors.push_back(w.get(rnnt_state_h_name(bank, l)).tensor);
      tensors.push_back(w.get(rnnt_state_c_name(bank, l)).tensor);
    }
  }
  tensors.push_back(w.get("rnnt.state.pred_projection").tensor);
  // Fills everything with ones, since the rows are zero after loading and a reset that did nothing
  // would otherwise pass.
  for (ggml_tensor* t : tensors) {
    const Floats ones(static_cast<std::size_t>(ggml_nelements(t)), 1.0f);
    ggml_backend_tensor_set(t, ones.data(), 0, ggml_nbytes(t));
  }
  // The list is unsorted and names slot 4 twice. It covers the run 3 to 5 and the single slot 9,
  // the last of the arena, so rows 2, 6 and 8 check the edges of the runs.
  model->reset_slots({5, 3, 4, 4, 9});
  for (ggml_tensor* t : tensors) {
    for (int64_t row = 0; row < 10; ++row) {
      const bool cleared = row == 3 || row == 4 || row == 5 || row == 9;
      EXPECT_EQ(row_of(t, row), Floats(static_cast<std::size_t>(t->ne[0]), cleared ? 0.0f : 1.0f))
          << ggml_get_name(t) << " row " << row;
    }
  }
  // Valid slots are 0 to 9, so 10 is the first one outside.
  EXPECT_EQ(invalid_argument_of([&] { model->reset_slots({10}); }), "RnntModel: predictor-state slot out of range");
}

TEST_F(RnntModelTest, GreedyDecodesEqualTheReferenceAndReusedSlotsStartFromZeros) {
  for (const bool tdt : {false, true}) {
    // In this list position 3 stands for a duration of 4, so a decoder that advanced by the
    // position instead of the listed duration would step 3 frames rather than 4.
    const TinyRnntModel tiny(tdt ? std::vector<int32_t>{0, 1, 2, 4} : std::vector<int32_t>{});
    // One slot: every decoder after the first reuses the state rows of the one before.
    const auto model = load(tiny, slots(1));
    const int64_t frames = 40;
    const Floats enc = random_values(static_cast<std::size_t>(6 * frames), tdt ? 95 : 96, 2.0f);
    // The mark rule is applied to the RNNT reference alone; TDT output is compared as the
    // reference emits it.
    const Emissions want = tdt ? tiny.greedy_tdt(enc, frames) : marks_after_words(tiny.greedy_rnnt(enc, frames));
    // Guards against a comparison of two empty transcripts, which would pass without testing
    // anything.
    ASSERT_GT(want.size(), 3u) << "the random joint should emit";
    const std::vector<int32_t> first = tokens_of(decode(*model, enc, frames));
    EXPECT_EQ(first, tokens_of(want)) << "tdt " << tdt;
    // The second decoder gets the same slot with the first one's state in it, and can match only
    // if that state is zeroed before use.
    EXPECT_EQ(tokens_of(decode(*model, enc, frames)), first) << "tdt " << tdt;

    // Word times: a word starts at the frame of its first piece.
    std::unique_ptr<Decoder> d = model->make_greedy_decoder({});
    d->set_word_tracking(true);
    // The chunk is said to begin at frame 100, so the word records must hold frame numbers shifted
    // by 100.
    d->decode(enc.data(), 6, frames, 100);
    // No later piece closes the last word, so it is ended by hand before the records are read.
    d->finish_word();
    // A word starts at a piece that begins with the marker bytes, and also at the very first
    // emission whatever its piece. A marker at frame 3, a plain piece at 4 and a marker at 9 give
    // starts 103 and 109.
    std::vector<int64_t> starts;
    bool in_word = false;
    for (const auto& [token, frame] : want) {
      const bool marker = tiny.pieces[static_cast<std::size_t>(token)].rfind("\xE2\x96\x81", 0) == 0;
      if (marker || !in_word) starts.push_back(frame + 100);
      in_word = true;
    }
    std::vector<int64_t> got;
    for (const DecodedWord& word : d->words()) got.push_back(word.start);
    if (!tdt) {
      EXPECT_EQ(got, starts);
    }
    EXPECT_FLOAT_EQ(d->confidence(), 1.0f);
  }
}

// Takes raw samples through the features, the encoder and the greedy decoder, and compares the
// encoder output and the transcript with the reference.
TEST_F(RnntModelTest, WholeRecordingsDecodeLikeTheReference) {
  const TinyRnntModel tiny;
  const auto model = load(tiny, slots(1));
  const Floats samples = random_values(4000, 97, 0.3f);
  std::vector<float> encoded;
  int32_t frames = 0;
  // Prompt id -1 lies outside the prompts, so the recording is encoded without one.
  model->encode_offline(samples.data(), samples.size(), encoded, frames, -1);
  ASSERT_GT(frames, 0);
  MelSpectrogramExtractor frontend(model->frontend_config(), nullptr, {});
  Floats features;
  int32_t t = 0;
  frontend.compute(samples.data(), samples.size(), features, t, true, true);
  int64_t want_frames = 0;
  const Floats want = tiny.encode(features, t, want_frames);
  // The frame counts must agree first, since the values are compared element by element and the
  // counts are then used for decoding.
  ASSERT_EQ(frames, want_frames);
  EXPECT_LE(testing::scaled_error(encoded, want), 1e-4f);
  EXPECT_EQ(tokens_of(decode(*model, encoded, frames)), tokens_of(marks_after_words(tiny.greedy_rnnt(want, want_frames))));
  const AsrModel::SessionList list = model->sessions();
  std::vector<std::string> labels;
  for (const auto& [label, session] : list) labels.push_back(label);
  // The second session is listed because encode_offline above has already built the offline
  // encoder.
  EXPECT_EQ(labels, (std::vector<std::string>{"RNNT decoder stages", "offline transducer encoder"}));
}

// Two threads decode different inputs on one model with step batching on, and each must get the
// transcript the reference gives for its input alone.
TEST_F(RnntModelTest, ConcurrentStreamsWithBatchingGiveTheirSingleRunTranscripts) {
  const TinyRnntModel tiny;
  BatchingOptions batching = slots(4);
  batching.enabled = 1;
  batching.max_batch = 4;
  batching.max_wait_us = 2000;
  const auto model = load(tiny, batching);
  const int64_t frames = 30;
  std::vector<Floats> inputs;
  std::vector<std::vector<int32_t>> want;
  for (uint32_t s = 0; s < 2; ++s) {
    inputs.push_back(random_values(static_cast<std::size_t>(6 * frames), 100 + s, 2.0f));
    want.push_back(tokens_of(marks_after_words(tiny.greedy_rnnt(inputs.back(), frames))));
  }
  // Sized before the threads start. Each thread writes its own element, so no lock is needed, and
  // the results are read after both joins.
  std::vector<std::vector<int32_t>> got(2);
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      batch_size_hint = 2;
      // Each thread has its own decoder and so its own slot; four slots leave neither thread
      // waiting for one.
      std::unique_ptr<Decoder> d = model->make_greedy_decoder({});
      // The same input is decoded twice and the second result kept, so state left over from the
      // first round despite reset() would show. The 30 frames arrive as chunks starting at 0, 10
      // and 20.
      for (int round = 0; round < 2; ++round) {
        d->reset();
        std::vector<int32_t> tokens;
        for (int64_t first = 0; first < frames; first += 10) {
          const std::vector<int32_t> part = d->decode(inputs[s].data() + first * 6, 6, 10, first);
          tokens.insert(tokens.end(), part.begin(), part.end());
        }
        if (round == 1) got[s] = tokens;
      }
      batch_size_hint = 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[1], want[1]);
}

TEST_F(RnntModelTest, MalformedTransducerKeysAreRefusedAtLoad) {
  // Each case changes one key of a valid file. With 7 classes the ids run from 0 to 6, so a blank
  // id of 7 is just outside; the sizes must be at least 1.
  struct Case {
    const char* key;
    uint32_t value;
    const char* error;
  };
  const Case cases[] = {
      {"asr.rnnt.blank_id", 7, "asr.rnnt.blank_id 7 is outside the vocabulary of 7 classes (asr.rnnt.vocab_size)"},
      {"asr.rnnt.pred_hidden", 0, "asr.rnnt.pred_hidden must be at least 1 (got 0)"},
      {"asr.rnnt.pred_embed_dim", 0, "asr.rnnt.pred_embed_dim must be at least 1 (got 0)"},
      {"asr.rnnt.pred_num_layers", 0, "asr.rnnt.pred_num_layers must be at least 1 (got 0)"},
      {"asr.rnnt.joint_dim", 0, "asr.rnnt.joint_dim must be at least 1 (got 0)"},
  };
  const TinyRnntModel tiny;
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_error_of([&] { load(tiny, {}, [&](GgufWriter& f) { f.set_u32(c.key, c.value); }); }), c.error);
  }
  // This key is corrected rather than refused: 0 symbols per step becomes 1, and the model loads.
  const auto clamped = load(tiny, {}, [](GgufWriter& f) { f.set_u32("asr.rnnt.max_symbols_per_step", 0); });
  EXPECT_EQ(clamped->rnnt_config().max_symbols_per_step, 1);
}

TEST_F(RnntModelTest, PromptDictionaryNeedsThePromptKernel) {
  const TinyRnntModel tiny;
  // Each entry is split at its last colon, so "a:b:7" gives the name "a:b" with id 7. "fr:" has no
  // digits and gets id 0.
  const auto keys = [](GgufWriter& f) {
    f.set_u32("asr.rnnt.num_prompts", 3);
    f.set_string_array("asr.rnnt.prompt_dictionary", {"en-US:3", "a:b:7", "xyz", "fr:", "de: 2", "ru:99999999999"});
  };
  const auto without = load(tiny, {}, keys);
  // Without the kernel tensors the dictionary has no effect: no prompt support is reported, and
  // even a listed name gives -1.
  EXPECT_FALSE(without->supports_prompts());
  EXPECT_EQ(without->prompt_id("en-US"), -1);
  const auto with = load(tiny, {}, [&](GgufWriter& f) {
    keys(f);
    // The input width 11 is the kernel's output width 8 plus one input for each of the 3 prompts.
    f.add_tensor("prompt_kernel.0.weight", GGML_TYPE_F32, {11, 16}, random_values(176, 1));
    f.add_tensor("prompt_kernel.0.bias", GGML_TYPE_F32, {16}, random_values(16, 2));
    f.add_tensor("prompt_kernel.2.weight", GGML_TYPE_F32, {16, 8}, random_values(128, 3));
    f.add_tensor("prompt_kernel.2.bias", GGML_TYPE_F32, {8}, random_values(8, 4));
  });
  EXPECT_TRUE(with->supports_prompts());
  // The lookup returns the listed number unchanged, even 3 or 7, though three prompts have ids 0
  // to 2. The range is applied when encoding, where an id outside it means no prompt.
  EXPECT_EQ(with->prompt_id("en-US"), 3);
  EXPECT_EQ(with->prompt_id("a:b"), 7);
  EXPECT_EQ(with->prompt_id("fr"), 0);
  EXPECT_EQ(with->prompt_id("xyz"), -1) << "no colon, no entry; and no \"auto\" to fall back on";
  EXPECT_EQ(with->prompt_id("de"), 2) << "blanks before the digits are skipped";
  EXPECT_EQ(with->prompt_id("ru"), INT32_MAX) << "an id too large to hold stays out of the prompts' range";
  // Six strings were given and "xyz" made no entry, so five names remain.
  EXPECT_EQ(with->prompt_names().size(), 5u);
}

}  // namespace
}  // namespace vocet_speech::asr
