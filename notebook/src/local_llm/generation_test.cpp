// The local generation through its exports, on scripted models whose greedy
// answers are known exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "local_llm/handles.h"
#include "local_llm/prompt.h"
#include "local_llm/runtime.h"
#include "local_llm/testing/scripted_model.h"
#include "settings/model_constants.h"
#include "testing/gguf_writer.h"
#include "zelvan_notebook.h"

namespace zelvan::local_llm {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using testing::ScriptedModel;

// Segment ids have to be UUIDs: a chunk with any other text there is refused as an invalid
// request, as a test below shows.
constexpr const char* kSegmentId = "00000000-0000-4000-8000-000000000001";

// Copies a string returned by an export and gives the original back through zelvan_free, so each
// returned pointer is passed here exactly once.
std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string out = text != nullptr ? text : "";
  zelvan_free(text);
  return out;
}

// Text that does not parse fails the test but still returns a default Value, so the caller goes
// on.
Value parse(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// A chunk with its own system prompt "S" and the user text `text`: a
// plain-text translation, decoded without a grammar.
Value plain_chunk(const std::string& text = "hi") {
  return Value(Object{{"system_prompt", "S"},
                      {"purpose", "translation"},
                      {"output_contract", "translation-plain-v1"},
                      {"segments", Array{Value(Object{{"id", kSegmentId}, {"text", text}})}}});
}

// Like plain_chunk but without a purpose, and with the output contract chosen by the test; the
// contract decides whether a grammar limits the answer.
Value contract_chunk(const std::string& contract) {
  return Value(Object{{"system_prompt", "S"},
                      {"output_contract", contract},
                      {"segments", Array{Value(Object{{"id", kSegmentId}, {"text", "hi"}})}}});
}

// The five pieces of a prompt are one token per byte: the markers (99 bytes),
// "S" and the user text.
std::size_t prompt_tokens(const std::string& user_text) { return 99 + 1 + user_text.size(); }

// The chunk with its first segment's text lengthened so that its prompt
// takes 1791 tokens, leaving the smallest budget: 256 tokens at context 2048.
Value filled(Value chunk) {
  // A plain chunk of "hi" takes 99 + 1 + 2 = 102 tokens, so 1689 letters are added. The prompt
  // must not be above 1791 to begin with, or the unsigned subtraction would wrap.
  const std::size_t tokens = prompt_tokens(*model_input_text(chunk));
  Value& text = *chunk.find("segments")->as_array()[0].find("text");
  text = Value(text.as_string() + std::string(1791 - tokens, 'a'));
  // Measured again on the finished chunk, since the budget tests rest on exactly 2048 - 1791 - 1 =
  // 256 tokens.
  EXPECT_EQ(prompt_tokens(*model_input_text(chunk)), 1791u);
  return chunk;
}

// Gives each test a generation handle and a temporary folder for its model files. Requests go
// through the exported C functions as JSON text, and the answers come back the same way. A test
// that ends the handle itself begins a new one and stores it in handle_, so that TearDown has a
// live one to end.
class LocalGeneration : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = zelvan_llm_begin(); }
  void TearDown() override { zelvan_llm_end(handle_); }

  std::string write_model(const ScriptedModel& model, const std::string& name = "model.gguf") {
    const auto path = dir_ / name;
    model.write(path);
    return path.string();
  }

  // A request that passes the rules, with the smallest context allowed. Tests change single
  // members of it.
  Value request(const std::string& path, Array chunks) const {
    return Value(Object{{"model_path", path},
                        {"model_sha256", std::string(settings::qwen_model_sha256())},
                        {"context_tokens", 2048},
                        {"threads", 1},
                        {"system_prompt", "Write notes."},
                        {"chunks", std::move(chunks)}});
  }

  // Blocks until the generation has ended. A handle of 0 stands for the fixture's own.
  std::string generate(const Value& request, std::uint64_t handle = 0) {
    return take(zelvan_llm_generate(handle == 0 ? handle_ : handle, core::json::write(request)->c_str()));
  }

  // Runs the generation on a worker thread, as the notes worker does.
  std::future<std::string> generate_async(const Value& request) {
    // The request is copied into the task, but handle_ is read only once the worker runs. A test
    // must therefore see progress or a wait at the gate before it replaces handle_. The async
    // policy matters too: a deferred task would start only at get(), and the waits before it would
    // never end.
    return std::async(std::launch::async, [this, request] { return generate(request); });
  }

  // May be called while a generation runs on the worker; the waits below depend on that.
  Value snapshot() { return parse(take(zelvan_llm_snapshot(handle_))); }

  // Waits (without a time limit of its own; the test runner has one) until
  // `done` holds.
  static void wait_until(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Parts are counted from 1 here, while the "index" of an update counts from 0.
  void wait_for_part(std::uint32_t part) {
    wait_until([&] { return snapshot().find("awaiting_part")->to_u64() == part; });
  }

  ggml_runtime::testing::TempDir dir_;
  std::uint64_t handle_ = 0;
};

ScriptedModel answering(const std::vector<testing::Token>& tokens) {
  ScriptedModel model;
  model.answer(tokens);
  return model;
}

// Answers "x" for ever.
ScriptedModel endless() {
  // The first rule begins the answer after a newline and the second makes "x" follow itself. No
  // rule leads to an end, so only the budget or a cancel stops it.
  ScriptedModel model;
  model.then(ScriptedModel::byte('\n'), ScriptedModel::byte('x')).then(ScriptedModel::byte('x'), ScriptedModel::byte('x'));
  return model;
}

// The model file does not exist, so a request that got past the rules would answer
// "model_unavailable". "invalid_request" thus shows that the refusal came earlier.
TEST_F(LocalGeneration, MalformedRequestsAreRefusedBeforeModelWork) {
  const std::string missing = (dir_ / "absent.gguf").string();
  // Changes one member of a valid request, so each case has a single reason to be refused.
  auto with = [&](const char* key, Value value) {
    Value r = request(missing, Array{plain_chunk()});
    r.set(key, std::move(value));
    return r;
  };
  std::string upper(settings::qwen_model_sha256());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Among the context sizes, 2047 is below the range, 2050 and 3000 lie within it but are not
  // multiples of 256, and 4352 is a multiple but above 4096. The last case hides a NUL inside the
  // path, where a C string would end early and name another file.
  const Value cases[] = {
      with("extra", true),
      with("threads", 0),
      with("threads", 5),
      with("context_tokens", 2047),
      with("context_tokens", 2050),
      with("context_tokens", 3000),
      with("context_tokens", 4352),
      with("model_sha256", upper),
      with("model_sha256", std::string(64, '0')),
      with("system_prompt", std::string(16385, 's')),
      with("chunks", Array{}),
      with("chunks", Value(Object{})),
      with("use_gpu", "yes"),
      with("model_path", missing + std::string(1, '\0') + "x"),
  };
  for (const Value& r : cases) {
    EXPECT_EQ(generate(r), R"({"error":"invalid_request"})") << *core::json::write(r);
  }
  // A null pointer, JSON that breaks off and a byte that is not UTF-8 get the same answer as a
  // broken rule.
  EXPECT_EQ(take(zelvan_llm_generate(handle_, nullptr)), R"({"error":"invalid_request"})");
  EXPECT_EQ(take(zelvan_llm_generate(handle_, "{\"model_path\":")), R"({"error":"invalid_request"})");
  EXPECT_EQ(take(zelvan_llm_generate(handle_, "\xff")), R"({"error":"invalid_request"})");
  Value without_path = request(missing, Array{plain_chunk()});
  without_path.as_object().erase(without_path.as_object().begin());
  EXPECT_EQ(generate(without_path), R"({"error":"invalid_request"})");
  // Nothing reached the runtime.
  EXPECT_EQ(*snapshot().find("backend"), Value("detecting"));

  // Every size from 2048 to 4096 in steps of 256 passes the rules.
  for (int context = 2048; context <= 4096; context += 256) {
    // Here "model_unavailable" is the good outcome: the rules let the request through and only the
    // absent file stopped it.
    EXPECT_EQ(generate(with("context_tokens", context)), R"({"error":"model_unavailable"})") << context;
  }
}

TEST_F(LocalGeneration, ModelFilesThatCannotBeLoaded) {
  const std::string missing = (dir_ / "absent.gguf").string();
  EXPECT_EQ(generate(request(missing, Array{plain_chunk()})), R"({"error":"model_unavailable"})");
  // The backend is settled even though the load failed; before any model work it reads
  // "detecting".
  EXPECT_EQ(*snapshot().find("backend"), Value("cpu"));
  { std::ofstream((dir_ / "text.gguf")) << "not a model"; }
  EXPECT_EQ(generate(request((dir_ / "text.gguf").string(), Array{plain_chunk()})),
            R"({"error":"model_unavailable"})");

  // Asked for a GPU on a machine without one: the CPU path, reported as such.
  Value on_gpu = request(missing, Array{plain_chunk()});
  // The earlier requests did not ask for a GPU and report "cpu". Asking for one in vain gives a
  // different name, so the two cases can be told apart.
  on_gpu.set("use_gpu", true);
  EXPECT_EQ(generate(on_gpu), R"({"error":"model_unavailable"})");
  EXPECT_EQ(*snapshot().find("backend"), Value("cpu_no_gpu"));

  // With a GPU listed, a load failure is the GPU's.
  testing::ScopedDevices gpu([] { return Devices{true, {GpuDevice{"Test GPU", "TestBackend"}}}; });
  // The same request and the same absent file as before; only the device list has changed, and
  // with it the error.
  EXPECT_EQ(generate(on_gpu), R"({"error":"gpu_unavailable"})");
  EXPECT_EQ(*snapshot().find("backend"), Value("gpu"));
  EXPECT_EQ(gpu_layers(true), 99);
  EXPECT_EQ(gpu_layers(false), 0);
}

TEST_F(LocalGeneration, AReleasedHandleIsCancelledAndFreesTheRuntime) {
  const std::string path = write_model(answering({ScriptedModel::byte('o'), ScriptedModel::byte('k')}));
  zelvan_llm_end(handle_);
  // A handle that has ended and a number that names no generation are both answered as cancelled,
  // although the model file is there.
  EXPECT_EQ(generate(request(path, Array{plain_chunk()})), R"({"error":"cancelled"})");
  EXPECT_EQ(generate(request(path, Array{plain_chunk()}), 99), R"({"error":"cancelled"})");
  // A runtime still held would make the probe answer "busy".
  EXPECT_EQ(take(zelvan_llm_probe()), R"({"gpu_available":false,"devices":[]})");

  handle_ = zelvan_llm_begin();
  // Set before the generation starts, the flag must still count: starting does not clear it.
  find_generation(handle_)->cancel = true;
  EXPECT_EQ(generate(request(path, Array{plain_chunk()})), R"({"error":"cancelled"})");
  EXPECT_EQ(take(zelvan_llm_probe()), R"({"gpu_available":false,"devices":[]})");
}

TEST_F(LocalGeneration, ProbeListsTheGpuDevices) {
  EXPECT_EQ(take(zelvan_llm_probe()), R"({"gpu_available":false,"devices":[]})");
  // The replaced device list lasts as long as this object, so the first probe above sees the
  // machine without it.
  testing::ScopedDevices gpu([] { return Devices{true, {GpuDevice{"Test GPU", "TestBackend"}}}; });
  EXPECT_EQ(take(zelvan_llm_probe()),
            R"({"gpu_available":true,"devices":[{"name":"Test GPU","backend":"TestBackend"}]})");
}

TEST_F(LocalGeneration, ScriptedAnswersComeOutExactly) {
  // The two bytes of the last character are separate tokens, so the text is right only if the
  // pieces are joined before they are read as UTF-8.
  const std::string path = write_model(answering({ScriptedModel::byte('o'), ScriptedModel::kSpace,
                                                  ScriptedModel::byte(0xC3), ScriptedModel::byte(0xA9)}));
  EXPECT_EQ(generate(request(path, Array{plain_chunk(), plain_chunk("second"), plain_chunk()})),
            "{\"drafts\":[\"o \xC3\xA9\",\"o \xC3\xA9\",\"o \xC3\xA9\"]}");
  // Three chunks of four tokens each; progress adds up over the whole request and does not start
  // again with each chunk.
  EXPECT_EQ(zelvan_llm_progress(handle_), 12u);
  const Value shot = snapshot();
  EXPECT_EQ(*shot.find("backend"), Value("cpu"));
  const Array& updates = shot.find("updates")->as_array();
  // Asserted, not just expected, because the loop indexes three updates.
  ASSERT_EQ(updates.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i], Value(Object{{"index", i}, {"raw", "o \xC3\xA9"}, {"complete", true}}));
  }
}

TEST_F(LocalGeneration, AnAnswerThatIsNotUtf8FailsAndStaysIncomplete) {
  // 0xC3 opens a two-byte character that never gets its second byte.
  const std::string path = write_model(answering({ScriptedModel::byte('o'), ScriptedModel::byte(0xC3)}));
  EXPECT_EQ(generate(request(path, Array{plain_chunk()})), R"({"error":"generation_failed"})");
  // The snapshot keeps the whole characters decoded so far and leaves out the unfinished one.
  EXPECT_EQ(*snapshot().find("updates"), Value(Array{Value(Object{{"index", 0}, {"raw", "o"}, {"complete", false}})}));
}

TEST_F(LocalGeneration, TheBudgetIsTheContextLessThePromptAndOne) {
  const std::string path = write_model(endless());
  EXPECT_EQ(generate(request(path, Array{filled(plain_chunk())})), R"({"error":"output_limit"})");
  // 2048 tokens of context less 1791 for the prompt and 1 more leave 256, and each of them was
  // used.
  EXPECT_EQ(zelvan_llm_progress(handle_), 256u);
  const Value shot = snapshot();
  EXPECT_EQ(*shot.find("updates")->as_array()[0].find("complete"), Value(false));
}

TEST_F(LocalGeneration, ThePromptLeavesRoomForTheAnswer) {
  const std::string path = write_model(answering({ScriptedModel::byte('o'), ScriptedModel::byte('k')}));
  // An empty user text already costs 100 tokens, so 1691 letters bring the prompt to 1791.
  const std::string fits(1791 - prompt_tokens(""), 'a');
  ASSERT_EQ(prompt_tokens(fits), 1791u);
  EXPECT_EQ(generate(request(path, Array{plain_chunk(fits)})), R"({"drafts":["ok"]})");
  // One more letter would leave 255 tokens for the answer, below the smallest budget of 256.
  EXPECT_EQ(generate(request(path, Array{plain_chunk(fits + "a")})), R"({"error":"context_too_small"})");
  // A user text that is too long is a matter of context size, while a system prompt of the same
  // length, below, breaks a rule of the request.
  EXPECT_EQ(generate(request(path, Array{plain_chunk(std::string(16385, 'a'))})), R"({"error":"context_too_small"})");
  Value long_system = plain_chunk();
  long_system.set("system_prompt", std::string(16385, 's'));
  EXPECT_EQ(generate(request(path, Array{long_system})), R"({"error":"invalid_request"})");
  Value bad_segment = contract_chunk("notes-text-v1");
  bad_segment.find("segments")->as_array()[0].set("id", "not-a-uuid");
  // The first chunk is valid, but one bad segment id refuses the whole request and no draft comes
  // back.
  EXPECT_EQ(generate(request(path, Array{plain_chunk(), bad_segment})), R"({"error":"invalid_request"})");
}

// When the budget runs out, an answer is kept only when it is complete for
// its contract; the grammars let these answers run on in white space.
TEST_F(LocalGeneration, AnswersThatUseUpTheBudget) {
  // The two letters that the models repeat: a carriage return is white space that the finished
  // answers may run on in, and "a" is ordinary text that keeps the others unfinished.
  const testing::Token r = ScriptedModel::byte('\r'), a = ScriptedModel::byte('a');
  struct Case {
    std::vector<std::string> words;
    bool then_returns;  // loops on "\r" after the word, else on "a"
    std::string contract;
    std::string draft;  // empty: "output_limit"
  } cases[] = {
      {{"D: done\nEND"}, true, "notes-text-v1", "D: done\nEND"},
      {{"D: done"}, false, "notes-text-v1", ""},
      {{"{\"items\":[\"x\"]}"}, true, "translation-texts-v2", "{\"items\":[\"x\"]}"},
      {{"{\"items\":[\""}, false, "translation-texts-v2", ""},
  };
  // The cases come in pairs, one per contract: an answer that is complete before the budget runs
  // out, and one that still lacks its "END" line or its closing JSON.
  for (const Case& c : cases) {
    ScriptedModel model(c.words);
    const auto word = model.word(0);
    // The whole word is a single token that follows the newline. After it the model repeats one
    // letter for ever, so each case ends by using up the budget.
    model.then(ScriptedModel::byte('\n'), word).then(word, c.then_returns ? r : a).then(r, r).then(a, a);
    const std::string path = write_model(model, "budget.gguf");
    const std::string answer = generate(request(path, Array{filled(contract_chunk(c.contract))}));
    if (c.draft.empty()) {
      EXPECT_EQ(answer, R"({"error":"output_limit"})") << c.words[0];
    } else {
      const Value drafts = *parse(answer).find("drafts");
      ASSERT_EQ(drafts.as_array().size(), 1u) << answer;
      const std::string& text = drafts.as_array()[0].as_string();
      // The draft keeps the white space that followed the answer, so the beginning is compared
      // first and the rest may hold nothing but "\r".
      EXPECT_EQ(text.substr(0, c.draft.size()), c.draft);
      EXPECT_EQ(text.find_first_not_of('\r', c.draft.size()), std::string::npos);
    }
  }
}

TEST_F(LocalGeneration, GrammarKeepsJsonOutOfARecordsChunk) {
  // The whole JSON text is one token and the model's first choice, so only the grammar can keep it
  // out.
  ScriptedModel model({"{\"a\":1}"});
  model.answer({model.word(0)});
  const std::string path = write_model(model);
  (void)generate(request(path, Array{filled(contract_chunk("notes-text-v1"))}));
  const std::string raw = snapshot().find("updates")->as_array()[0].find("raw")->as_string();
  // Makes sure there is a first character to look at; an empty answer would prove nothing.
  ASSERT_FALSE(raw.empty());
  EXPECT_NE(raw[0], '{');
  // Decoded freely, the model gives the same answer as it stands.
  EXPECT_EQ(generate(request(path, Array{contract_chunk("translation-plain-v1")})), R"({"drafts":["{\"a\":1}"]})");
}

TEST_F(LocalGeneration, PartGateLetsEachPartBeginWhenAllowed) {
  const std::string path = write_model(answering({ScriptedModel::byte('o'), ScriptedModel::byte('k')}));
  Value r = request(path, Array{plain_chunk(), plain_chunk()});
  r.set("part_gate", true);
  auto answer = generate_async(r);
  wait_for_part(1);
  // Neither call names the part being awaited, so neither may start it. The pause gives a wrong
  // start time to show up as progress.
  zelvan_llm_allow_part(handle_, 2);
  zelvan_llm_allow_part(handle_, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(zelvan_llm_progress(handle_), 0u);
  EXPECT_EQ(snapshot().find("awaiting_part")->to_u64(), 1u);
  // A probe or a second generation meanwhile finds the runtime in use.
  EXPECT_EQ(take(zelvan_llm_probe()), R"({"gpu_available":false,"error":"busy"})");
  // The second call returns at once instead of queueing behind the generation that waits.
  EXPECT_EQ(generate(r), R"({"error":"busy"})");

  zelvan_llm_allow_part(handle_, 1);
  // Part 2 was allowed too early above and that was not remembered, so the generation stops here
  // again.
  wait_for_part(2);
  // The first part's finished text can already be read while the second has not begun.
  EXPECT_EQ(*snapshot().find("updates"), Value(Array{Value(Object{{"index", 0}, {"raw", "ok"}, {"complete", true}})}));
  zelvan_llm_allow_part(handle_, 2);
  EXPECT_EQ(answer.get(), R"({"drafts":["ok","ok"]})");
  // Two parts of two tokens each; the end of an answer is not counted.
  EXPECT_EQ(zelvan_llm_progress(handle_), 4u);
}

TEST_F(LocalGeneration, CancelEndsAWaitAtTheGate) {
  const std::string path = write_model(answering({ScriptedModel::byte('o')}));
  Value r = request(path, Array{plain_chunk()});
  r.set("part_gate", true);
  auto answer = generate_async(r);
  wait_for_part(1);
  // The part is never allowed, so only the cancel can end the wait and let get() return.
  zelvan_llm_cancel(handle_);
  EXPECT_EQ(answer.get(), R"({"error":"cancelled"})");
}

// A worker that ends its job while the generation awaits its next part must
// not leave the runtime held for ever.
TEST_F(LocalGeneration, ReleasingTheHandleEndsAWaitAtTheGate) {
  const std::string path = write_model(answering({ScriptedModel::byte('o')}));
  Value r = request(path, Array{plain_chunk(), plain_chunk()});
  r.set("part_gate", true);
  auto answer = generate_async(r);
  wait_for_part(1);
  // The first part runs to its end, so the handle is released between two parts and not before the
  // first.
  zelvan_llm_allow_part(handle_, 1);
  wait_for_part(2);
  zelvan_llm_end(handle_);
  // The finished first part is not handed out: the answer is the error alone.
  EXPECT_EQ(answer.get(), R"({"error":"cancelled"})");
  handle_ = zelvan_llm_begin();
  EXPECT_NE(handle_, 0u);
  EXPECT_EQ(take(zelvan_llm_probe()), R"({"gpu_available":false,"devices":[]})");
  // The runtime is free again and does real work under the new handle, not just a probe.
  EXPECT_EQ(generate(request(path, Array{plain_chunk()})), R"({"drafts":["o"]})");
}

TEST_F(LocalGeneration, ReleasingTheHandleLetsADecodingGenerationFinish) {
  const std::string path = write_model(endless());
  auto answer = generate_async(request(path, Array{filled(plain_chunk())}));
  // Kept apart because handle_ is replaced below while the worker still decodes under the old
  // number.
  const std::uint64_t first = handle_;
  // Progress above 0 shows that decoding has begun. A release at the gate cancels the generation,
  // but one during decoding lets it run on.
  wait_until([&] { return zelvan_llm_progress(first) > 0; });
  zelvan_llm_end(first);
  zelvan_llm_cancel(first);  // no effect any more
  handle_ = zelvan_llm_begin();
  // Handles count upwards, so the old number is not given out again and a late call with it cannot
  // reach the new generation.
  EXPECT_EQ(handle_, first + 1);
  // "output_limit" and not "cancelled": the generation used its whole budget in spite of the
  // release and the late cancel.
  EXPECT_EQ(answer.get(), R"({"error":"output_limit"})");
}

TEST_F(LocalGeneration, CancelStopsADecodingGeneration) {
  const std::string path = write_model(endless());
  auto answer = generate_async(request(path, Array{filled(plain_chunk())}));
  wait_until([&] { return zelvan_llm_progress(handle_) > 0; });
  zelvan_llm_cancel(handle_);
  EXPECT_EQ(answer.get(), R"({"error":"cancelled"})");
  // 256 is the whole budget, so a lower count shows that decoding stopped before it ran out.
  EXPECT_LT(zelvan_llm_progress(handle_), 256u);
}

TEST_F(LocalGeneration, AListedGpuTakesTheGpuPath) {
  testing::ScopedDevices gpu([] { return Devices{true, {GpuDevice{"Test GPU", "TestBackend"}}}; });
  const std::string path = write_model(answering({ScriptedModel::byte('o')}));
  Value r = request(path, Array{plain_chunk()});
  r.set("use_gpu", true);
  // The answer is the one the script gives on the CPU path; only the reported backend differs.
  EXPECT_EQ(generate(r), R"({"drafts":["o"]})");
  EXPECT_EQ(*snapshot().find("backend"), Value("gpu"));
}

}  // namespace
}  // namespace zelvan::local_llm
