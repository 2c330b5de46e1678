// The speech-engine path against a scripted engine: what it hands the
// engine, how it reads the engine's statuses and segments, and that every
// path releases what it made.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "diarization/speech_engine_functions.h"
#include "jobs/diarization_jobs.h"
#include "diarization/testing/result_texts.h"
#include "testing/fixtures.h"

namespace rudozazirer::diarization {
namespace {

using rudozazirer::testing::ScratchDir;
using rudozazirer::testing::take_text;
using rudozazirer::testing::wav_bytes;

using testing::kCancelled;
using testing::kFailed;
using testing::kMemoryPressure;
using testing::kNoSegments;

// What the engine does at one of its calls, named "create", "open",
// "push0", "push1", ..., "finish", "count", "fill".
struct Step {
  std::int32_t status = 0;
  bool cancel_job = false;        // the user cancels while the engine works
  bool end_job = false;           // the user ends the job meanwhile
  bool ask_cancel = false;        // the engine polls its cancel callback
};

// Plays the engine for the path. The table's functions take no user pointer, so they are static
// and reach the test's object through `current`; each logs its call and, except close and destroy,
// plays the step scripted for it. One object serves one run: a loop assigns a fresh one to the
// same variable, so the address in `current` stays right.
struct FakeEngine {
  std::uint64_t job = 0;
  std::map<std::string, Step> script;
  std::vector<engine::Segment> segments;

  // What the engine saw.
  std::vector<std::string> calls;
  engine::ModelConfig config{};
  // Copied as strings because the config only points at the characters.
  std::string model_path, preset;
  std::vector<std::size_t> block_sizes;
  std::vector<std::int32_t> rates;
  std::vector<float> first_samples;
  std::vector<std::uint32_t> progress_at_push;
  std::vector<bool> cancel_answers;
  int segment_calls = 0;

  static inline FakeEngine* current = nullptr;
  // Their addresses serve as the model and stream handles, which are compared and never
  // dereferenced.
  static inline int model_token = 0, stream_token = 0;

  // The callback is asked before the scripted cancel and again after it, so a step with both
  // records false, then true. The call is logged first, so it shows up even when it fails.
  std::int32_t act(const std::string& call) {
    calls.push_back(call);
    const Step step = script.count(call) ? script[call] : Step{};
    if (step.ask_cancel) cancel_answers.push_back(config.cancel_callback(config.cancel_user));
    if (step.cancel_job) cancel(job);
    if (step.ask_cancel && step.cancel_job) cancel_answers.push_back(config.cancel_callback(config.cancel_user));
    if (step.end_job) end(job);
    return step.status;
  }

  static std::int32_t create(const engine::ModelConfig* c, engine::Model** out) {
    FakeEngine& f = *current;
    // Copied before act(), which may call the cancel callback through this copy.
    f.config = *c;
    f.model_path = c->model_path;
    f.preset = c->preset;
    const std::int32_t status = f.act("create");
    *out = status == 0 ? reinterpret_cast<engine::Model*>(&model_token) : nullptr;
    return status;
  }
  static void destroy(engine::Model* model) {
    EXPECT_EQ(model, reinterpret_cast<engine::Model*>(&model_token));
    current->calls.push_back("destroy");
  }
  static std::int32_t open(engine::Model* model, engine::Stream** out) {
    EXPECT_EQ(model, reinterpret_cast<engine::Model*>(&model_token));
    const std::int32_t status = current->act("open");
    *out = status == 0 ? reinterpret_cast<engine::Stream*>(&stream_token) : nullptr;
    return status;
  }
  static std::int32_t push(engine::Stream*, const float* samples, std::size_t n, std::int32_t rate) {
    FakeEngine& f = *current;
    f.progress_at_push.push_back(progress(f.job));
    f.block_sizes.push_back(n);
    f.rates.push_back(rate);
    f.first_samples.push_back(samples[0]);
    // The size was added above, so size() - 1 is this block's number, counted from 0.
    return f.act("push" + std::to_string(f.block_sizes.size() - 1));
  }
  static std::int32_t finish(engine::Stream*) { return current->act("finish"); }
  // The path asks twice: first with no buffer for the count, then with one to fill. The two are
  // told apart only by segment_calls, and with no segments the second buffer may be null too.
  static std::int32_t list(engine::Stream*, const engine::SegmentOptions* options, engine::Segment* out,
                           std::size_t capacity, std::size_t* count) {
    FakeEngine& f = *current;
    EXPECT_EQ(options, nullptr);
    const std::int32_t status = f.act(++f.segment_calls == 1 ? "count" : "fill");
    if (status != 0) return status;
    *count = f.segments.size();
    if (out != nullptr) {
      if (capacity < f.segments.size()) return engine::kInvalidArgument;
      std::copy(f.segments.begin(), f.segments.end(), out);
    }
    return 0;
  }
  static void close(engine::Stream* stream) {
    EXPECT_EQ(stream, reinterpret_cast<engine::Stream*>(&stream_token));
    current->calls.push_back("close");
  }

  // Filled by position, so the order must be that of the members of engine::Functions.
  static constexpr engine::Functions kTable = {create, destroy, open, push, finish, list, close};
};

class SpeechEnginePathTest : public ::testing::Test {
 protected:
  SpeechEnginePathTest() {
    FakeEngine::current = &fake_;
    engine::testing::set_functions(&FakeEngine::kTable);
  }
  // Runs before fake_ is destroyed, so `current` never points at a dead object, and later tests
  // find the linked engine again.
  ~SpeechEnginePathTest() override {
    engine::testing::set_functions(nullptr);
    FakeEngine::current = nullptr;
  }

  // 10000 samples: blocks of 4096, 4096 and 1808 samples.
  std::string recording(std::size_t n = 10000) {
    std::vector<std::int16_t> s(n);
    // A ramp whose value tells its position: sample 4096 is -28672, read back as -0.875, so the
    // first sample of a block shows where the block began.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(static_cast<int>(i % 65536) - 32768);
    return dir_.write("in.wav", wav_bytes(s));
  }

  std::string run(const char* wav_path, std::int32_t threads = 3, bool cancelled = false,
                  const char* model_path = "model.gguf") {
    fake_.job = begin();
    EXPECT_NE(fake_.job, 0u);
    if (cancelled) cancel(fake_.job);
    std::string text = take_text(process_speech_engine(fake_.job, {model_path, wav_path, threads}));
    // A step may have ended the job during the run; progress then counts as 0.
    last_progress_ = find_open(fake_.job) ? progress(fake_.job) : 0;
    end(fake_.job);
    return text;
  }
  std::string run(const std::string& wav_path) { return run(wav_path.c_str()); }

  ScratchDir dir_;
  FakeEngine fake_;
  std::uint32_t last_progress_ = 0;
};

TEST_F(SpeechEnginePathTest, StreamsTheRecordingInBlocksToAModelMadeForTheProcessor) {
  EXPECT_EQ(run(recording()), kNoSegments);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"create", "open", "push0", "push1", "push2", "finish", "count",
                                                   "fill", "close", "destroy"}));
  const engine::ModelConfig& c = fake_.config;
  EXPECT_EQ(c.size, 80u);
  EXPECT_EQ(fake_.model_path, "model.gguf");
  EXPECT_EQ(c.gpu_device, -1);
  EXPECT_EQ(fake_.preset, "v3-offline");
  EXPECT_EQ(std::vector<int>({c.chunk_len, c.chunk_right_context, c.chunk_left_context, c.fifo_len, c.spkcache_len,
                              c.spkcache_update_period}),
            std::vector<int>({0, 0, -1, 0, 0, 0}));
  EXPECT_EQ(c.threads, 3);
  ASSERT_NE(c.cancel_callback, nullptr);
  EXPECT_EQ(fake_.block_sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(fake_.rates, (std::vector<std::int32_t>{16000, 16000, 16000}));
  // Samples are s / 32768: the ramp starts at -32768 in every block.
  EXPECT_EQ(fake_.first_samples, (std::vector<float>{-1.0f, (4096 - 32768) / 32768.0f, (8192 - 32768) / 32768.0f}));
  // Progress: consumed × 900 / 20000 after each block, 1000 at the end.
  EXPECT_EQ(fake_.progress_at_push, (std::vector<std::uint32_t>{0, 368, 737}));
  EXPECT_EQ(last_progress_, 1000u);
}

// The duration is 10000 / 16000 = 0.625 s. Clamping turns {0.7, 0.9} into {0.625, 0.625}, which is
// empty and dropped; a NaN bound passes the clamp unchanged and then fails end > start.
TEST_F(SpeechEnginePathTest, SegmentsAreClampedToTheRecordingInTheEnginesOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 10000 samples: 0.625 s.
  fake_.segments = {
      {0.2, 5.0, 2, 0},          // cut at the end
      {-0.5, 0.3, 1, 0},         // cut at 0
      {nan, 0.4, 1, 0},          // a bound that is no number: dropped
      {0.1, nan, 1, 0},
      {0.7, 0.9, 3, 0},          // wholly beyond the end: dropped
      {0.5, 0.5, 1, 0},          // empty: dropped
      {0.123456789, 0.6, 0, 0},  // speakers are numbered from 1
      {1234567.0, 1.0e9, 1, 0},  // beyond the end
  };
  // The order stays as given, with 0.2 before 0. Six significant digits turn 0.123456789 into
  // 0.123457, and engine speaker 0 comes out as -1.
  EXPECT_EQ(run(recording()),
            R"({"segments":[{"start":0.2,"end":0.625,"speaker":1,"confidence":null},)"
            R"({"start":0,"end":0.3,"speaker":0,"confidence":null},)"
            R"({"start":0.123457,"end":0.6,"speaker":-1,"confidence":null}]})");
}

TEST_F(SpeechEnginePathTest, EngineStatusesMapAndEveryHandleIsReleased) {
  struct Case {
    std::string call;
    std::int32_t status;
    std::string text;
  };
  std::vector<Case> cases;
  for (const char* call : {"create", "open", "push0", "push2", "finish", "count", "fill"}) {
    cases.push_back({call, 1, kFailed});
    cases.push_back({call, 2, kMemoryPressure});
    cases.push_back({call, 3, kFailed});
    cases.push_back({call, 4, kCancelled});
    cases.push_back({call, 7, kFailed});
  }
  for (const Case& c : cases) {
    // Clears the call log and segment_calls, without which the next count call would be taken for
    // a fill.
    fake_ = FakeEngine{};
    fake_.script[c.call].status = c.status;
    EXPECT_EQ(run(recording()), c.text) << c.call << " " << c.status;
    // Only a call that succeeded yields a handle: a failed open leaves a model to destroy but no
    // stream to close.
    const bool created = c.call != "create", opened = created && c.call != "open";
    const auto count = [&](const char* name) { return std::count(fake_.calls.begin(), fake_.calls.end(), name); };
    EXPECT_EQ(count("close"), opened ? 1 : 0) << c.call << " " << c.status;
    EXPECT_EQ(count("destroy"), created ? 1 : 0) << c.call << " " << c.status;
    if (opened) {
      EXPECT_EQ(fake_.calls.back(), "destroy") << "the stream closes before the model goes";
    }
    // The last block brings progress to 900, and 1000 is set only after the segments were filled
    // in.
    EXPECT_LE(last_progress_, 900u) << c.call;
  }
}

TEST_F(SpeechEnginePathTest, ACancelAtAnyStepEndsCancelledWhateverTheEngineAnswers) {
  for (const char* call : {"create", "open", "push0", "push1", "push2", "finish", "count", "fill"}) {
    // map_status looks at the job before the status, so success and failure must both end as
    // cancelled.
    for (std::int32_t status : {0, 3}) {
      fake_ = FakeEngine{};
      fake_.script[call] = {status, true, false, false};
      EXPECT_EQ(run(recording()), kCancelled) << call << " " << status;
      // A create that succeeds although the job was cancelled has still made a model, which must
      // be destroyed.
      const bool created = std::string(call) != "create" || status == 0;
      EXPECT_EQ(fake_.calls.back(), created ? "destroy" : "create") << call;
      if (std::string(call).starts_with("push")) {
        // After the cancelled push only close and destroy may follow, which makes it third from
        // the end.
        EXPECT_EQ(fake_.calls[fake_.calls.size() - 3], call) << "no further push after the cancel";
      }
    }
  }
}

TEST_F(SpeechEnginePathTest, TheEngineCancelCallbackReadsTheJob) {
  // engine::kCancelled is the status 4, while plain kCancelled below is the expected text.
  fake_.script["push1"] = {engine::kCancelled, true, false, true};
  EXPECT_EQ(run(recording()), kCancelled);
  EXPECT_EQ(fake_.cancel_answers, (std::vector<bool>{false, true}));
  EXPECT_EQ(fake_.calls.back(), "destroy");
}

TEST_F(SpeechEnginePathTest, NothingIsOpenedForACancelledJobOrMissingArguments) {
  const rudozazirer::testing::UnreadInput input(dir_);
  EXPECT_EQ(run(input.path(), 3, true), kCancelled);
  EXPECT_EQ(run(nullptr), kFailed);
  EXPECT_EQ(run(input.path(), 3, false, nullptr), kFailed);
  EXPECT_TRUE(input.untouched());
  EXPECT_TRUE(fake_.calls.empty());
  // Threads are checked after the recording is opened, so this run needs a readable file; the
  // check still comes before create.
  EXPECT_EQ(run(recording().c_str(), 0), kFailed) << "threads below 1";
  EXPECT_TRUE(fake_.calls.empty()) << "the engine is never made";
}

TEST_F(SpeechEnginePathTest, HeaderRulesOfTheSpeechEngineReader) {
  for (const auto& variant : rudozazirer::testing::header_variants(std::vector<std::int16_t>(2000, 0))) {
    fake_ = FakeEngine{};
    const std::string path = dir_.write("variant.wav", variant.bytes);
    EXPECT_EQ(run(path), variant.speech_engine_reads ? kNoSegments : kFailed) << variant.name;
    // The header is read before the engine is made, so a refused one leaves no calls at all.
    EXPECT_EQ(fake_.calls.empty(), !variant.speech_engine_reads) << variant.name;
  }
}

TEST_F(SpeechEnginePathTest, ATruncatedFileFailsWhereTheDataEnds) {
  std::vector<std::int16_t> s(5000, 100);
  // The header declares 20000 bytes, or 10000 samples, and 5000 are there: one full block of 4096,
  // then 904 where 4096 are due.
  const std::string path = dir_.write("short.wav", wav_bytes(s, 20000));
  EXPECT_EQ(run(path), kFailed);
  EXPECT_EQ(fake_.block_sizes, (std::vector<std::size_t>{4096})) << "the blocks before the gap were pushed";
  EXPECT_EQ(fake_.calls.back(), "destroy");
}

TEST_F(SpeechEnginePathTest, EndingTheJobDuringARunStillAnswersTheText) {
  fake_.segments = {{0.0, 0.5, 1, 0}};
  // Ending closes the id but does not cancel, so the run goes on to its text; run() then calls
  // end() once more on the closed id.
  fake_.script["push1"].end_job = true;
  EXPECT_EQ(run(recording()), R"({"segments":[{"start":0,"end":0.5,"speaker":0,"confidence":null}]})");
  EXPECT_EQ(last_progress_, 0u) << "the id is no longer open";
}

// The engine this library is linked with: a file that is no model makes no
// model, and the path answers its failure with nothing left open.
TEST(SpeechEngineFunctions, TheLinkedEngineRefusesAFileThatIsNoModel) {
  // Without the fixture no table is set, so functions() answers the linked engine.
  ScratchDir dir;
  const std::string path = dir.write("in.wav", wav_bytes(std::vector<std::int16_t>(100, 0)));
  const std::string model = dir.write("model.gguf", std::string("not a model"));
  const std::uint64_t job = begin();
  EXPECT_EQ(take_text(process_speech_engine(job, {model.c_str(), path.c_str(), 1})), kFailed);
  end(job);
}

}  // namespace
}  // namespace rudozazirer::diarization
