/*
 * Runs small networks through Session inside a ModuleHarness and checks result values, error
 * texts, the graph cache, the scheduler's growth and the timing lines. ScaleModule doubles its
 * input a chosen number of times and counts its forward calls, which shows whether a run built a
 * graph or reused one. CountingModule makes a graph whose length follows the input's extent. In
 * both, init has to come before run, since it creates and loads the tensors the graphs refer to.
 */
#include "runtime/ggml/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ggml/module.h"
#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace ggml_runtime {
namespace {

using testing::runtime_error_of;

using testing::ModuleHarness;

// y = 2^chain x (+ the second input), with a state tensor "state" = {1, 2, 3, 4}.
class ScaleModule : public Module {
 public:
  explicit ScaleModule(int chain = 1) : chain_(chain) {}
  void create_tensors(Session& session) override { session.weights->create_tensor_1d("state", GGML_TYPE_F32, 4); }
  void load_weights(Session& session) override {
    const float state[] = {1, 2, 3, 4};
    ggml_backend_tensor_set(session.weights->get("state").tensor, state, 0, sizeof state);
  }
  // Nodes are made in the graph container's context for the input's own buffer type, and the
  // result is returned with that type. With a second input the result is 2^chain x plus that
  // input, element by element.
  TensorBag forward(Session&, const TensorBag& inputs, TensorContainer& graph) override {
    ++forwards;
    const ggml_bf_tensor in = inputs.at(0);
    ggml_context* ctx = graph.context_for(in.buft).first;
    ggml_tensor* y = in.tensor;
    // Each pass adds one node to the graph, so `chain_` sets the node count directly:
    // ScaleModule(62260) with one input gives 62260 nodes.
    for (int i = 0; i < chain_; ++i) {
      y = ggml_scale(ctx, y, 2.0f);
    }
    if (inputs.size() > 1) {
      y = ggml_add(ctx, y, inputs.at(1).tensor);
    }
    return {{y, in.buft}};
  }
  // Stays unchanged when a run reuses a cached graph and rises by two when a run builds one.
  int forwards = 0;

 private:
  int chain_;
};

// The descriptor keeps a pointer into `data`, not a copy, so the vector must live until the run is
// over. The shape is passed on unchecked, which lets tests describe bad inputs too.
Session::Input input(const char* name, const std::vector<float>& data, std::vector<int64_t> shape) {
  Session::Input in;
  in.name = name;
  in.data = data.data();
  in.shape = std::move(shape);
  return in;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { h_.init(module_); }
  // Runs n ones, so n twos come back. Only the extent differs between calls, which makes n stand
  // for the input signature.
  std::vector<float> run_shape(int64_t n) {
    std::vector<float> x(static_cast<std::size_t>(n), 1.0f);
    return h_.run(x, {n}).values;
  }
  ModuleHarness h_;
  ScaleModule module_;
};

TEST_F(SessionTest, GraphsAreCachedPerSignatureAndTheLeastRecentlyUsedGoesFirst) {
  EXPECT_EQ(run_shape(4), std::vector<float>(4, 2.0f));
  run_shape(4);
  EXPECT_EQ(h_.session->cached_graphs(), 1u);
  // A build runs forward twice: the measuring build and the kept one.
  EXPECT_EQ(module_.forwards, 2);
  // With shape 4 these fill the default limit of four graphs; from the most to the least recently
  // used they are now 3, 2, 1, 4.
  run_shape(1);
  run_shape(2);
  run_shape(3);
  EXPECT_EQ(h_.session->cached_graphs(), 4u);
  run_shape(4);  // now the most recent
  // Read after the hit on shape 4, so the counts below cover only what follows. The order is now
  // 4, 3, 2, 1, which puts shape 1 next in line to go.
  const int before = module_.forwards;
  run_shape(5);  // the fifth signature drops shape 1
  EXPECT_EQ(h_.session->cached_graphs(), 4u);
  run_shape(4);
  run_shape(2);
  run_shape(3);
  // Only shape 5 was built since `before`, for two forward calls; shapes 4, 2 and 3 were all found
  // in the cache.
  EXPECT_EQ(module_.forwards, before + 2);
  run_shape(1);
  // Shape 1 had been dropped, so it is built afresh and adds two more calls.
  EXPECT_EQ(module_.forwards, before + 4);
}

TEST_F(SessionTest, PersistentAndDeviceInputs) {
  const std::vector<float> x{10, 20, 30, 40};
  Session::Input state;
  state.name = "state";
  state.persistent = true;
  // No data and no shape are given: with `upload` off, the run uses the values {1, 2, 3, 4} that
  // load_weights put in the state tensor.
  state.upload = false;
  std::vector<Session::Input> inputs{input("x", x, {4}), state};
  std::vector<float> y(4);
  Session::Output out;
  out.index = 0;
  out.host = y.data();
  out.host_size = 16;
  h_.session->run(inputs, {&out, 1});
  // Each value is 2x plus the state, for example 2 * 10 + 1 = 21 and 2 * 40 + 4 = 84.
  EXPECT_EQ(y, (std::vector<float>{21, 42, 63, 84}));

  // x bound to elements 1..3 of the state tensor, without a copy.
  DeviceView view{h_.session->weights->get("state"), 4};
  // The offset is in bytes: 4 skips one F32 value, so three values cover bytes 4 to 16 and read 2,
  // 3, 4.
  Session::Input bound = input("x", {}, {3});
  // `upload` is true by default, and a device input that still has it set is rejected.
  bound.upload = false;
  bound.device = &view;
  out.host_size = 12;
  h_.session->run({&bound, 1}, {&out, 1});
  // Only three values are compared because this run writes 12 bytes; the fourth element of `y` is
  // left from the run before.
  EXPECT_EQ(std::vector<float>(y.begin(), y.begin() + 3), (std::vector<float>{4, 6, 8}));

  // Outputs by name and as device tensors.
  std::vector<float> echoed(3);
  DeviceView where;
  Session::Output by_name;
  by_name.name = "x";
  by_name.host = echoed.data();
  by_name.host_size = 12;
  Session::Output on_device;
  on_device.index = 0;
  on_device.device_dst = &where;
  // The array holds copies of the two descriptors. What a run writes into a descriptor, such as
  // `ne`, must be read from `both`, while `echoed` and `where` are reached through pointers.
  Session::Output both[] = {by_name, on_device};
  h_.session->run({&bound, 1}, both);
  // Selecting "x" by name gives the input tensor itself, so the values are not doubled.
  EXPECT_EQ(echoed, (std::vector<float>{2, 3, 4}));
  ASSERT_NE(where.tensor.tensor, nullptr);
  EXPECT_EQ(both[1].ne, (std::array<int64_t, 4>{3, 1, 1, 1}));
}

TEST_F(SessionTest, BadDescriptorsAreErrorsWithTheirTexts) {
  const std::vector<float> x(4, 1.0f);
  std::vector<float> y(4);
  // The state tensor has 16 bytes, so an offset of 8 leaves room for two 4-byte values.
  DeviceView state_view{h_.session->weights->get("state"), 8};
  DeviceView invalid{};

  struct Case {
    const char* name;
    // Changes a descriptor pair that would otherwise run, so that the expected text comes from
    // that change alone.
    std::function<void(Session::Input&, Session::Output&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"index and name", [](auto&, auto& o) { o.name = "x"; },
       "Session::Output: exactly one of `index` (>=0) or `name` must be set"},
      {"neither index nor name", [](auto&, auto& o) { o.index = -1; },
       "Session::Output: exactly one of `index` (>=0) or `name` must be set"},
      {"index out of range", [](auto&, auto& o) { o.index = 3; },
       "Session::Output index 3 out of range (graph has 1 outputs)"},
      {"host buffer one byte short", [](auto&, auto& o) { o.host_size = 15; },
       "Session::Output buffer too small for tensor (have 15, need 16)"},
      {"no destination", [](auto&, auto& o) { o.host = nullptr; },
       "Session::Output requires a host buffer or a device tensor destination"},
      {"rank 5", [](auto& i, auto&) { i.shape = {1, 1, 1, 1, 4}; },
       "Session::Input 'x': shape rank 5 unsupported (need 1..4)"},
      {"persistent of another size",
       [](auto& i, auto&) {
         // Three F32 values make 12 bytes, while the state tensor has four values and 16 bytes.
         i.name = "state";
         i.persistent = true;
         i.shape = {3};
       },
       "Session::Input 'state': host size 12 != declared tensor size 16"},
      {"persistent and device",
       [&](auto& i, auto&) {
         // `upload` is still on here as well; the expected text shows that the clash between
         // persistent and device is the one reported.
         i.name = "state";
         i.persistent = true;
         i.device = &state_view;
       },
       "Session::Input 'state': persistent and device bindings are mutually exclusive"},
      {"device and upload", [&](auto& i, auto&) { i.device = &state_view; },
       "Session::Input 'x': device input cannot be persistent or uploaded"},
      {"device range past the source",
       [&](auto& i, auto&) {
         // Four F32 values from byte 8 would end at 8 + 16 = 24, beyond the 16 bytes of the state
         // tensor.
         i.device = &state_view;
         i.upload = false;
       },
       "Session::Input 'x': device range [8, 24) exceeds source size 16"},
      {"device of another type",
       [&](auto& i, auto&) {
         // Two I32 values take 8 bytes and end exactly at byte 16, so the range fits and only the
         // type is wrong.
         i.device = &state_view;
         i.upload = false;
         i.dtype = GGML_TYPE_I32;
         i.shape = {2};
       },
       "Session::Input 'x': invalid device tensor or dtype mismatch"},
      {"empty device view",
       [&](auto& i, auto&) {
         i.device = &invalid;
         i.upload = false;
       },
       "Session::Input 'x': invalid device tensor handle"},
  };
  for (const Case& c : cases) {
    // Fresh descriptors for every case keep one case's change from reaching the next.
    Session::Input in = input("x", x, {4});
    Session::Output out;
    out.index = 0;
    out.host = y.data();
    out.host_size = 16;
    c.change(in, out);
    EXPECT_EQ(runtime_error_of([&] { h_.session->run({&in, 1}, {&out, 1}); }), c.error) << c.name;
  }
  // Failed runs keep no graph of their own; a good run still works.
  EXPECT_LE(h_.session->cached_graphs(), 1u);
  EXPECT_EQ(run_shape(4), std::vector<float>(4, 2.0f));
}

TEST(Session, AnAbortedComputationFailsAndLeavesNoGraph) {
  // The options carry the address of `stop`, so it is declared before the harness and outlives it.
  std::atomic<bool> stop{true};
  BackendOptions options;
  options.abort_callback = [](void* data) { return static_cast<std::atomic<bool>*>(data)->load(); };
  options.abort_callback_data = &stop;
  ModuleHarness h({}, options);
  ScaleModule module;
  h.init(module);
  const std::vector<float> x(8, 1.0f);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runtime_error_of([&] { h.run(x, {8}); }), "failed to compute graph");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to compute graph\n"), std::string::npos);
  // The graph was first built for this run, and the failure removes it from the cache. The same
  // shape can therefore run normally once `stop` is cleared.
  EXPECT_EQ(h.session->cached_graphs(), 0u);
  stop = false;
  EXPECT_EQ(h.run(x, {8}).values, std::vector<float>(8, 2.0f));
}

// The limit is 95% of 65536, which is 62259.2 nodes. A graph of 52429 nodes runs, and 62260 is the
// smallest count that is refused.
TEST(Session, NodeCountsNearTheSchedulerCap) {
  BackendOptions options;
  options.n_threads = 1;
  {
    ModuleHarness h({}, options);
    ScaleModule module(52429);
    h.init(module);
    // Doubling 1 this many times goes far beyond the range of F32, so the test checks the extent
    // and not the value.
    EXPECT_EQ(h.run({1.0f}, {1}).ne[0], 1);
  }
  ModuleHarness h({}, options);
  ScaleModule module(62260);
  h.init(module);
  EXPECT_EQ(runtime_error_of([&] { h.run({1.0f}, {1}); }),
            "graph has 62260 nodes, above 95% of scheduler cap 65536 — bump kSchedGraphSize in session");
}

// y = x + 1000 n for an input of n values: the graph grows with the input.
class CountingModule : public Module {
 public:
  void create_tensors(Session&) override {}
  void load_weights(Session&) override {}
  TensorBag forward(Session&, const TensorBag& inputs, TensorContainer& graph) override {
    const ggml_bf_tensor in = inputs.at(0);
    ggml_context* ctx = graph.context_for(in.buft).first;
    ggml_tensor* y = in.tensor;
    // Adds 1000 nodes per input value, each adding 1. An input of 8 values gives 8000 nodes and
    // turns 0.5 into 8000.5, which F32 holds exactly, so results can be compared for equality.
    for (int64_t i = 0; i < 1000 * in.tensor->ne[0]; ++i) {
      y = ggml_scale_bias(ctx, y, 1.0f, 1.0f);
    }
    return {{y, in.buft}};
  }
};

TEST(Session, GraphsLargerThanTheFirstRunOnAGrownScheduler) {
  BackendOptions options;
  options.n_threads = 1;
  ModuleHarness h({}, options);
  CountingModule module;
  h.init(module);
  // 1000 to 8000 nodes: each larger graph outgrows the scheduler made for
  // the ones before it; the smaller ones still run on the grown one.
  for (const int64_t n : {1, 4, 1, 8, 4, 1}) {
    const std::vector<float> x(static_cast<std::size_t>(n), 0.5f);
    EXPECT_EQ(h.run(x, {n}).values, std::vector<float>(static_cast<std::size_t>(n), 0.5f + 1000.0f * n)) << n;
  }
  // A second init starts again from no scheduler.
  h.session->init();
  EXPECT_EQ(h.run({0.5f, 0.5f}, {2}).values, std::vector<float>(2, 2000.5f));
}

TEST(Session, LoadHookSeesEachWeightBeforeItsCopy) {
  testing::TempDir dir;
  testing::GgufWriter file;
  file.add_tensor("l.weight", GGML_TYPE_F32, {2, 3}, std::vector<float>(6, 1.0f));
  file.add_tensor("l.bias", GGML_TYPE_F32, {3}, std::vector<float>(3, 0.5f));
  file.write(dir / "m.gguf");
  ModuleHarness h(dir / "m.gguf");
  Linear linear("l", 2, 3, true);
  // The test makes its own Session on the harness's backends and loader, because the hook must be
  // set before init loads the weights.
  Session session(&h.backends, &linear, h.loader.get());
  std::vector<std::string> seen;
  session.set_load_hook([&](const std::string& name, ggml_bf_tensor& t, GGUFLoader* loader) {
    seen.push_back(name);
    EXPECT_EQ(loader, h.loader.get());
    // The tensor must already be registered in `weights` under its name when the hook runs.
    EXPECT_EQ(t.tensor, session.weights->get(name).tensor);
  });
  session.init();
  EXPECT_EQ(seen, (std::vector<std::string>{"l.weight", "l.bias"}));
}

// With the timing switch on (read once per process, so in a process of its
// own) every scheduled run writes its timing line.
TEST(SessionDeathTest, TheTimingSwitchWritesOneLinePerScheduledRun) {
  // In this style GoogleTest runs the test binary again for the child, which then reads the
  // environment variable for itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The harness sits in an inner block so that it is destroyed before std::exit, which does not
  // destroy local objects. Both runs have the same shape, and standard error must end with one
  // line for each.
  EXPECT_EXIT(
      {
        setenv("VOCET_SPEECH_TIMING", "1", 1);
        {
          ModuleHarness h;
          ScaleModule module;
          h.init(module);
          h.run(std::vector<float>(4, 1.0f), {4});
          h.run(std::vector<float>(4, 1.0f), {4});
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "(\\[timing\\] session out=[^ ]+ +nodes=[0-9]+ in=[0-9.]+ alloc=[0-9.]+ compute=[0-9.]+ out=[0-9.]+ "
      "total=[0-9.]+ ms\n){2}$");
}

// Each path's line, exactly: the output name padded to 20 characters (a
// longer one whole), the times to two places.
TEST(Session, TimingLinesOfTheDirectAndTheScheduledPath) {
  // The times show the rounding: 0.126 becomes 0.13 and 0.004 becomes 0.00. "encoder.out" has 11
  // characters and gets 9 spaces of padding before the separating space; the 26-character name
  // gets only the separator.
  const struct {
    std::string line, want;
  } cases[] = {
      {direct_timing_line("encoder.out", 412, 0.126, 3.5, 0.004, 3.629),
       "[timing] session out=encoder.out          nodes=412 in=0.13 direct compute=3.50 out=0.00 total=3.63 ms\n"},
      {direct_timing_line("?", 0, 0, 0, 0, 0),
       "[timing] session out=?                    nodes=0 in=0.00 direct compute=0.00 out=0.00 total=0.00 ms\n"},
      {direct_timing_line("encoder.layers.17.conv_out", 7, 1, 2, 3, 6),
       "[timing] session out=encoder.layers.17.conv_out nodes=7 in=1.00 direct compute=2.00 out=3.00 total=6.00 ms\n"},
      {scheduled_timing_line("encoder.out", 412, 0.126, 1.25, 3.5, 0.004, 4.879),
       "[timing] session out=encoder.out          nodes=412 in=0.13 alloc=1.25 compute=3.50 out=0.00 total=4.88 ms\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, c.want);
  }
}

TEST(Session, ASecondInitEmptiesTheCache) {
  ModuleHarness h;
  ScaleModule module;
  h.init(module);
  h.run({1, 2}, {2});
  EXPECT_EQ(h.session->cached_graphs(), 1u);
  h.session->init();
  EXPECT_EQ(h.session->cached_graphs(), 0u);
  // The shape that was cached before the second init is built again and gives correct values with
  // the newly loaded tensors.
  EXPECT_EQ(h.run({1, 2}, {2}).values, (std::vector<float>{2, 4}));
}

}  // namespace
}  // namespace ggml_runtime
