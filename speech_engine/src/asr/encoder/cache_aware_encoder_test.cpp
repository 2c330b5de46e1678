// The cache-aware encoder against the streaming reference: streams alone,
// interleaved, batched from threads and on reused slots, and its slot
// bookkeeping and refusals.
#include "asr/encoder/cache_aware_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "asr/encoder/testing/reference.h"
#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::GgufWriter;
using ggml_runtime::testing::random_values;
using ggml_runtime::testing::runtime_error_of;
using Floats = std::vector<float>;
using Carried = std::vector<testing::LayerWeights::Carried>;
using testing::EncoderWeights;
using testing::linear_ref;
using testing::scaled_error;

constexpr int64_t kFeatures = 10;  // input frames per chunk: C + 2 = 4 encoder frames
constexpr int64_t kWidth = 5;      // output width of the tail

// The encoder tail: a projection to kWidth, plus the tail input when given.
// Remembers the largest batch it was built for.
class Tail : public ggml_runtime::Module {
 public:
  void create_tensors(Session& s) override { proj_.create_tensors(s); }
  void load_weights(Session& s) override { proj_.load_weights(s); }
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override {
    const ggml_runtime::ggml_bf_tensor x = inputs.at(0);
    // Dimension 2 is the batch, after width and frames. The maximum lets a test prove that chunks
    // really ran together.
    largest_batch = std::max<int64_t>(largest_batch, x.tensor->ne[2]);
    ggml_tensor* y = proj_.forward(session, {x}, graph).at(0).tensor;
    if (inputs.size() > 1) {
      y = ggml_add(graph.context_for(x.buft).first, y, inputs.at(1).tensor);
    }
    return {{y, x.buft}};
  }
  // Atomic because graphs may be built on another thread than the one that reads it.
  std::atomic<int64_t> largest_batch{0};

 private:
  // The input width is the tiny encoder's d_model of 8, and the name must match the tensors that
  // SetUp writes.
  ggml_runtime::Linear proj_{"tail.proj", 8, kWidth, true};
};

// A left context of 3 plus chunks of 2 frames gives the window of 5 that the masks cover; the
// position table of 16 leaves room for larger right contexts.
FastConformerConfig streaming_config() {
  FastConformerConfig c = testing::tiny_encoder_config();
  c.pos_emb_max_len = 16;
  c.conv_norm = 1;
  c.train_left_ctx = 3;
  c.train_right_ctx = 1;
  return c;
}

class CacheAwareEncoderTest : public testing::ModelFileTest {
 protected:
  void SetUp() override {
    // The encoder under test gets the plain config and derives these two values in ensure_built.
    // The reference has no such step, so they are set by hand and must agree with it.
    FastConformerConfig causal = streaming_config();
    causal.conv_context = 1;  // as the streaming encoder runs it
    causal.chunk_frames = 2;
    weights = std::make_unique<EncoderWeights>(causal, GGML_TYPE_F32);
    GgufWriter file;
    weights->add_to(file);
    file.add_tensor("tail.proj.weight", GGML_TYPE_F32, {8, kWidth}, tail_w);
    file.add_tensor("tail.proj.bias", GGML_TYPE_F32, {kWidth}, tail_b);
    model = write(file);
    loader = std::make_unique<ggml_runtime::GGUFLoader>(model.string());
  }

  std::unique_ptr<CacheAwareEncoder> make(int32_t slots, bool batching = false) {
    BatchingOptions options;
    options.state_slots = slots;
    options.enabled = batching ? 1 : 0;
    options.max_batch = 2;
    // The wait is long so that the chunks of two threads can meet in one batch of 2 even on a slow
    // machine.
    options.max_wait_us = 2000000;
    return std::make_unique<CacheAwareEncoder>(&backends, loader.get(), streaming_config(), 12, &tail, kWidth,
                                               options);
  }

  // The reference output of one chunk through the tail.
  Floats want(Carried& stream, const Floats& x, const Floats& mask, const Floats* tail_input = nullptr) const {
    // The step also advances the carried state in `stream`, so this must be called exactly once
    // per chunk and in stream order.
    Floats y = linear_ref(tail_w, &tail_b, weights->step(stream, x, kFeatures, mask), 8, kWidth);
    if (tail_input != nullptr) {
      for (std::size_t i = 0; i < y.size(); ++i) y[i] += (*tail_input)[i];
    }
    return y;
  }

  static Floats encode(CacheAwareEncoder& encoder, CacheAwareEncoder::StateHandle& handle, const Floats& x,
                       const Floats& mask) {
    Floats out;
    int32_t frames = 0;
    encoder.encode_chunk(handle, x.data(), kFeatures, mask.data(), static_cast<int32_t>(mask.size()), out, frames);
    // A right context of 1 gives 2 frames per chunk.
    EXPECT_EQ(frames, 2);
    return out;
  }

  Floats tail_w = random_values(8 * kWidth, 200, 0.5f);
  Floats tail_b = random_values(kWidth, 201);
  std::unique_ptr<EncoderWeights> weights;
  std::filesystem::path model;
  // Backends, loader and tail belong to the fixture, while each test's encoder is a local, so they
  // outlive it as the constructor demands.
  ggml_runtime::BackendSet backends{ggml_runtime::BackendOptions{}};
  std::unique_ptr<ggml_runtime::GGUFLoader> loader;
  Tail tail;
};

// The argument counts the chunks the stream has seen since its caches were last zeroed. A reset
// stream therefore goes back to 0, as its cached frames hold nothing of it.
Floats mask_for(int chunk) { return testing::step_mask(chunk, 3, 2); }

// Gives the same values for the same arguments, which the threaded test relies on when it makes
// each chunk again for the reference. Stream 2, chunk 1 uses 2001, so streams do not share inputs.
Floats chunk_of(uint32_t stream, int chunk) {
  return random_values(12 * kFeatures, 1000 * stream + static_cast<uint32_t>(chunk));
}

TEST_F(CacheAwareEncoderTest, InterleavedStreamsMatchTheReferenceAndAFreedSlotStartsAfresh) {
  auto encoder = make(4);
  EXPECT_EQ(encoder->frames_per_chunk(), 2);
  auto a = encoder->acquire_state();
  auto b = encoder->acquire_state();
  EXPECT_EQ(a.slot(), 0);
  EXPECT_EQ(b.slot(), 1);
  EXPECT_TRUE(a.fresh());
  Carried ra = weights->fresh_stream(), rb = weights->fresh_stream();
  // Two streams take turns, so a write into the wrong slot would show up in the other one's next
  // chunk. By the third chunk four frames have gone by, more than the left context of 3.
  for (int chunk = 0; chunk < 3; ++chunk) {
    const Floats xa = chunk_of(1, chunk), xb = chunk_of(2, chunk);
    EXPECT_LE(scaled_error(encode(*encoder, a, xa, mask_for(chunk)), want(ra, xa, mask_for(chunk))), 1e-4f);
    // The first successful chunk uses up the flag; a flag left set would wipe the history before
    // each later chunk.
    EXPECT_FALSE(a.fresh());
    EXPECT_LE(scaled_error(encode(*encoder, b, xb, mask_for(chunk)), want(rb, xb, mask_for(chunk))), 1e-4f);
  }
  // Stream a ends; its slot comes back fresh and a new stream starts from zeros.
  a = CacheAwareEncoder::StateHandle();
  auto c = encoder->acquire_state();
  // Slot 0 is the lowest free one again, as b still holds slot 1.
  EXPECT_EQ(c.slot(), 0);
  EXPECT_TRUE(c.fresh());
  Carried rc = weights->fresh_stream();
  for (int chunk = 0; chunk < 2; ++chunk) {
    const Floats x = chunk_of(3, chunk);
    EXPECT_LE(scaled_error(encode(*encoder, c, x, mask_for(chunk)), want(rc, x, mask_for(chunk))), 1e-4f);
  }
  // reset_state zeroes at once.
  encoder->reset_state(c);
  // The reference restarts with the reset, and the mask goes back to chunk 0 as well.
  rc = weights->fresh_stream();
  const Floats x = chunk_of(3, 5);
  EXPECT_LE(scaled_error(encode(*encoder, c, x, mask_for(0)), want(rc, x, mask_for(0))), 1e-4f);
}

TEST_F(CacheAwareEncoderTest, ResettingSlotsZeroesExactlyTheirRows) {
  auto encoder = make(8);
  std::vector<CacheAwareEncoder::StateHandle> handles;
  std::vector<Carried> refs;
  for (uint32_t s = 0; s < 8; ++s) {
    // Slots are handed out lowest first, so handle s owns slot s, which the checks below depend
    // on.
    handles.push_back(encoder->acquire_state());
    refs.push_back(weights->fresh_stream());
    encode(*encoder, handles.back(), chunk_of(s, 0), mask_for(0));
    weights->step(refs.back(), chunk_of(s, 0), kFeatures, mask_for(0));
  }
  // Unsorted and with a duplicate on purpose: it reduces to the runs 1 to 3 and 7.
  encoder->reset_slots({3, 1, 2, 2, 7});
  // Slots 0 and 4 border the first run on either side and must keep their history, while 1 and 7
  // must have lost theirs; 7 is also the arena's last row.
  for (const uint32_t s : {0u, 1u, 4u, 7u}) {
    const bool reset = s == 1 || s == 7;
    if (reset) {
      // The handle's fresh flag plays no part here, since reset_slots knows only slot numbers.
      refs[s] = weights->fresh_stream();
    }
    const Floats x = chunk_of(s, 1);
    EXPECT_LE(scaled_error(encode(*encoder, handles[s], x, mask_for(reset ? 0 : 1)),
                           want(refs[s], x, mask_for(reset ? 0 : 1))),
              1e-4f)
        << "slot " << s;
  }
}

TEST_F(CacheAwareEncoderTest, SlotsRunOutAndComeBack) {
  auto encoder = make(2);
  auto a = encoder->acquire_state();
  auto b = encoder->acquire_state();
  EXPECT_EQ(runtime_error_of([&] { encoder->acquire_state(); }), "CacheAwareEncoder: state arena is full");
  // Moving a handle onto itself keeps its slot; onto another frees that one's slot.
  auto& same = a;
  a = std::move(same);
  EXPECT_EQ(a.slot(), 0);
  // b gives back slot 1 before it takes over slot 0, and a is left empty, so its destructor
  // releases nothing.
  b = std::move(a);
  EXPECT_EQ(b.slot(), 0);
  EXPECT_EQ(a.slot(), -1);
  auto c = encoder->acquire_state();
  EXPECT_EQ(c.slot(), 1);
  // Slot 1 never ran a chunk, but being released is enough to mark it for zeroing.
  EXPECT_TRUE(c.fresh());
}

TEST_F(CacheAwareEncoderTest, RightContextIsChosenBeforeTheBuild) {
  auto encoder = make(1);
  encoder->set_right_context(4);
  // Chunks of 5 frames and the left context of 3 make a window of 8, which the position table of
  // 16 can hold.
  EXPECT_EQ(encoder->frames_per_chunk(), 5);
  EXPECT_EQ(runtime_error_of([&] { encoder->set_right_context(6); }),
            "set_right_ctx with different R after Session built");
  // Repeating the chosen value is allowed, so callers need not know whether the build has
  // happened.
  EXPECT_EQ(runtime_error_of([&] { encoder->set_right_context(4); }), "no error");
}

TEST_F(CacheAwareEncoderTest, ForeignHandlesAndBadTailInputsAreRefused) {
  auto encoder = make(2);
  auto other = make(2);
  // Its slot number 0 would be valid in `encoder` too, so only the owner comparison can refuse it.
  auto foreign = other->acquire_state();
  CacheAwareEncoder::StateHandle empty;
  const Floats x = chunk_of(1, 0), mask = mask_for(0);
  Floats out;
  int32_t frames = 0;
  for (CacheAwareEncoder::StateHandle* h : {&foreign, &empty}) {
    EXPECT_THROW(encoder->encode_chunk(*h, x.data(), kFeatures, mask.data(), 5, out, frames), std::invalid_argument);
    EXPECT_THROW(encoder->reset_state(*h), std::invalid_argument);
  }
  auto mine = encoder->acquire_state();
  const Floats tail_input(kWidth * 2, 0.5f);
  EXPECT_EQ(runtime_error_of([&] {
              // The data pointer is given but the width is 0, which is caught before a request is
              // queued.
              encoder->encode_chunk(mine, x.data(), kFeatures, mask.data(), 5, out, frames, tail_input.data(), 0);
            }),
            "CacheAwareEncoder: invalid tail input width");
  // A mask of the wrong length fails the chunk, not the process.
  EXPECT_NE(runtime_error_of([&] { encoder->encode_chunk(mine, x.data(), kFeatures, mask.data(), 4, out, frames); }),
            "no error");
}

TEST_F(CacheAwareEncoderTest, TailInputAndDeviceOutput) {
  auto encoder = make(2);
  auto a = encoder->acquire_state();
  Carried ra = weights->fresh_stream();
  const Floats x = chunk_of(4, 0), mask = mask_for(0);
  const Floats tail_input = random_values(kWidth * 2, 300);
  Floats out;
  int32_t frames = 0;
  encoder->encode_chunk(a, x.data(), kFeatures, mask.data(), 5, out, frames, tail_input.data(), kWidth);
  EXPECT_LE(scaled_error(out, want(ra, x, mask, &tail_input)), 1e-4f);

  // Alone, the output stays on the device.
  const Floats next = chunk_of(4, 1);
  ggml_runtime::DeviceView view;
  encoder->encode_chunk(a, next.data(), kFeatures, mask_for(1).data(), 5, out, frames, nullptr, 0, &view);
  // `out` still held the previous chunk's 10 values, so this also shows that a device result
  // clears it.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(frames, 2);
  // Stops the test here, since the read below would go through the null tensor.
  ASSERT_NE(view.tensor.tensor, nullptr);
  Floats on_device(static_cast<std::size_t>(kWidth * 2));
  // The output may start inside a larger tensor, so the view's offset has to be applied.
  ggml_backend_tensor_get(view.tensor.tensor, on_device.data(), view.offset, on_device.size() * sizeof(float));
  EXPECT_LE(scaled_error(on_device, want(ra, next, mask_for(1))), 1e-4f);
}

TEST_F(CacheAwareEncoderTest, StreamsFromTwoThreadsShareOneBatch) {
  // Neither thread builds the encoder beforehand, so both may reach the first build at once and
  // build_mutex_ has to let one of them through.
  auto encoder = make(2, /*batching=*/true);
  const int chunks = 3;
  std::vector<Floats> got(2);
  std::vector<std::thread> threads;
  for (uint32_t s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      // Set inside each thread, before its first chunk, to announce that two streams are running.
      batch_size_hint = 2;
      // Either thread may get slot 0, so results are collected by stream number and not by slot.
      auto handle = encoder->acquire_state();
      for (int chunk = 0; chunk < chunks; ++chunk) {
        const Floats y = encode(*encoder, handle, chunk_of(10 + s, chunk), mask_for(chunk));
        // Each thread appends only to its own entry, so no lock is needed; the main thread reads
        // after the joins.
        got[s].insert(got[s].end(), y.begin(), y.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (uint32_t s = 0; s < 2; ++s) {
    Carried r = weights->fresh_stream();
    Floats expected;
    for (int chunk = 0; chunk < chunks; ++chunk) {
      const Floats y = want(r, chunk_of(10 + s, chunk), mask_for(chunk));
      expected.insert(expected.end(), y.begin(), y.end());
    }
    EXPECT_LE(scaled_error(got[s], expected), 1e-4f) << "stream " << s;
  }
  // Correct values alone would also come from chunks run one by one; this shows that at least one
  // batch held both streams.
  EXPECT_EQ(tail.largest_batch.load(), 2);
}

TEST_F(CacheAwareEncoderTest, ImpossibleGeometriesAreRefusedAtConstruction) {
  FastConformerConfig config = streaming_config();
  // 8 divided by 3 leaves a remainder of 2, so the width cannot be split evenly among the heads.
  config.n_heads = 3;
  EXPECT_EQ(runtime_error_of([&] {
              CacheAwareEncoder(&backends, loader.get(), config, 12, &tail, kWidth, BatchingOptions{});
            }),
            "FastConformer: encoder.d_model = 8 is not a multiple of encoder.n_heads = 3");
  // A right context whose window the position table cannot hold fails the build, by name.
  auto encoder = make(1);
  // R = 20 gives chunks of 21 frames, and with the left context of 3 a window of 24. The
  // constructor cannot see this choice, so the error appears at the first call that builds.
  encoder->set_right_context(20);
  EXPECT_EQ(runtime_error_of([&] { encoder->frames_per_chunk(); }),
            "FastConformer: encoder.pos_emb_max_len = 16 is below the 24 frames of a streaming window "
            "(encoder.train_left_ctx + chunk)");
}

}  // namespace
}  // namespace vocet_speech::asr
