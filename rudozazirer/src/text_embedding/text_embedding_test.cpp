/*
 * Drives the job functions end to end with small ONNX models built in memory, whose output can be
 * worked out by hand. text_model writes a model, Tokens lays out the windows, and the fixture
 * opens a job, processes it and releases it. Expected vectors are computed separately in
 * expected_vector and compared as exact floats. Since there is one slot for the whole process,
 * every job opened has to be closed again, which run_once does itself and TearDown does for the
 * rest.
 */
#include "text_embedding/text_embedding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "testing/fixtures.h"
#include "testing/onnx_writer.h"

namespace rudozazirer::text_embedding {
namespace {

using rudozazirer::testing::take_text;
using zelvan::onnx_testing::Attribute;
using zelvan::onnx_testing::ElementType;
using zelvan::onnx_testing::Graph;

// Integer weights of the test model: per token t and value k,
// h[t][k] = id_t x W[k] + mask_t x M[k] + type_t x T[k], so every hidden
// value is an integer that floats hold exactly.
float weight_w(std::size_t k) { return static_cast<float>(static_cast<int>(k % 7) - 3); }
float weight_m(std::size_t k) { return static_cast<float>(static_cast<int>(k % 5) + 1); }
// Far larger than the other weights, so a token type other than 0 would visibly change the
// vectors. The library sends zeros, and expected_vector leaves this term out.
float weight_t(std::size_t k) { return static_cast<float>(1000 + k); }

// The defaults describe a model the library accepts. Most tests change one field to provoke one
// particular refusal.
struct ModelShape {
  std::int64_t width = 384;
  bool rank_two = false;  // [n, width] instead of [1, n, width]
  bool two_inputs = false;
  int slow_layers = 0;  // extra width x width products, to make runs long
  float scale = 1.0f;   // multiplies every weight
  std::string ids_name = "input_ids";
};

std::string text_model(const ModelShape& shape = {}) {
  const std::int64_t width = shape.width;
  std::vector<float> w(width), m(width), t(width);
  for (std::int64_t k = 0; k < width; ++k) {
    w[k] = weight_w(k) * shape.scale;
    m[k] = weight_m(k) * shape.scale;
    t[k] = weight_t(k) * shape.scale;
  }
  Graph g;
  g.input(shape.ids_name, ElementType::Int64, {1, "n"}).input("attention_mask", ElementType::Int64, {1, "n"});
  if (!shape.two_inputs) g.input("token_type_ids", ElementType::Int64, {1, "n"});
  g.initializer("axis2", {1}, std::vector<std::int64_t>{2});
  // Turns one integer input of shape [1, n] into its share of the hidden values: cast to float,
  // unsqueezed to [1, n, 1], then multiplied by a [1, width] row into [1, n, width]. The result is
  // named after the input with _h appended, and the Add nodes rely on that name.
  const auto column = [&](const std::string& in, const std::string& weights, const std::vector<float>& values) {
    g.initializer(weights, {1, width}, values)
        .node("Cast", {in}, {in + "_f"}, {Attribute::integer("to", 1)})
        .node("Unsqueeze", {in + "_f", "axis2"}, {in + "_3"})
        .node("MatMul", {in + "_3", weights}, {in + "_h"});
  };
  column(shape.ids_name, "W", w);
  column("attention_mask", "M", m);
  g.node("Add", {shape.ids_name + "_h", "attention_mask_h"}, {"h0"});
  std::string h = "h0";
  if (!shape.two_inputs) {
    column("token_type_ids", "T", t);
    g.node("Add", {"h0", "token_type_ids_h"}, {"h1"});
    h = "h1";
  }
  if (shape.slow_layers > 0) {
    // Multiplying by the identity matrix costs time but leaves the values as they were.
    std::vector<float> identity(static_cast<std::size_t>(width * width), 0.0f);
    for (std::int64_t k = 0; k < width; ++k) identity[static_cast<std::size_t>(k * width + k)] = 1.0f;
    g.initializer("I", {width, width}, identity);
    for (int i = 0; i < shape.slow_layers; ++i) {
      const std::string next = "slow" + std::to_string(i);
      g.node("MatMul", {h, "I"}, {next});
      h = next;
    }
  }
  if (shape.rank_two) {
    // Dropping axis 0 leaves the same numbers in [n, width], so only the library's shape check can
    // object.
    g.initializer("axis0", {1}, std::vector<std::int64_t>{0}).node("Squeeze", {h, "axis0"}, {"hidden"});
    g.output("hidden", ElementType::Float, {"n", width});
  } else {
    // Gives the last tensor the fixed name hidden, whichever node produced it.
    g.node("Identity", {h}, {"hidden"});
    g.output("hidden", ElementType::Float, {1, "n", width});
  }
  return g.model();
}

// Token windows as the tokenizer hands them over.
struct Tokens {
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> counts, starts, ends;

  void add(const std::vector<std::int64_t>& window, std::uint32_t start, std::uint32_t end) {
    const std::size_t at = ids.size();
    // Pads each window with zeros to a full row, so window i begins at i x 256. A window may hold
    // at most 256 ids, or the copy would run past its row.
    ids.resize(at + kWindowTokens, 0);
    std::copy(window.begin(), window.end(), ids.begin() + static_cast<std::ptrdiff_t>(at));
    counts.push_back(static_cast<std::uint32_t>(window.size()));
    starts.push_back(start);
    ends.push_back(end);
  }
  // The result points into these vectors, so it is valid only until the next add or the end of
  // this object.
  Windows windows() const { return {ids.data(), counts.data(), starts.data(), ends.data(), counts.size()}; }
};

// 101, then n - 2 ids from `first` on, then 102.
std::vector<std::int64_t> window_ids(std::size_t n, std::int64_t first) {
  std::vector<std::int64_t> ids{101};
  // Steps of 13 wrapped at 500 keep the ids between first and first + 499. From 7000 they run
  // 7000, 7013, 7026 and so on; i = 39 wraps from 507 to 7. Writing i + 2 < n avoids an unsigned
  // wrap for small n.
  for (std::size_t i = 0; i + 2 < n; ++i) ids.push_back(first + static_cast<std::int64_t>(i * 13 % 500));
  ids.push_back(102);
  return ids;
}

// What the library must answer for one window, worked out the slow way.
std::vector<double> expected_vector(const std::vector<std::int64_t>& ids) {
  std::vector<double> v(kEmbeddingSize, 0.0);
  for (std::int64_t id : ids) {
    // The two marker tokens count like any other, as in the library's pooling. The mask is 1 for
    // every token, so its weight is added once per token.
    for (std::size_t k = 0; k < kEmbeddingSize; ++k) v[k] += static_cast<float>(id) * weight_w(k) + weight_m(k);
  }
  double sum = 0.0;
  for (double& x : v) {
    x /= static_cast<double>(ids.size());
    sum += x * x;
  }
  for (double& x : v) x /= std::sqrt(sum);
  return v;
}

class TextEmbeddingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave no job open for the next test.
    for (std::uint64_t id : opened_) {
      // This order releases a job in either state: prepared_done makes an unprocessed job Done,
      // and finish then lets it go. Ids released earlier are no longer found, so both calls ignore
      // them.
      prepared_done(id);
      finish(id);
    }
  }

  std::uint64_t open_job() {
    const std::uint64_t id = begin();
    // begin answers 0 when the slot is taken, so a failure here points to a job left open earlier.
    EXPECT_NE(id, 0u);
    opened_.push_back(id);
    return id;
  }

  std::string run(std::uint64_t id, const std::string& model, const Tokens& tokens, bool query = false,
                  std::int32_t threads = 1, std::size_t model_len = 0) {
    // 0 stands for the model's true size. The supported length passed below is always that size,
    // so another model_len provokes the length check.
    if (model_len == 0) model_len = model.size();
    return take_text(process(id, reinterpret_cast<const std::uint8_t*>(model.data()), model_len, tokens.windows(),
                             threads, query, model.size()));
  }

  // One process call on a fresh job.
  std::string run_once(const std::string& model, const Tokens& tokens, bool query = false, std::int32_t threads = 1,
                       std::size_t model_len = 0) {
    const std::uint64_t id = open_job();
    std::string text = run(id, model, tokens, query, threads, model_len);
    // process has normally left the job Done already, which makes this call a no-op; finish then
    // frees the slot for the next run_once.
    prepared_done(id);
    finish(id);
    return text;
  }

  std::vector<std::uint64_t> opened_;
};

Tokens two_windows() {
  Tokens t;
  t.add(window_ids(256, 2000), 0, 900);
  // Starts at byte 850, inside the first window's 0 to 900, because overlapping ranges are allowed
  // and gaps are not.
  t.add(window_ids(40, 7000), 850, 1200);
  return t;
}

void expect_vector(const core::json::Value& chunk, const std::vector<double>& want) {
  const core::json::Array& got = chunk.find("vector")->as_array();
  ASSERT_EQ(got.size(), kEmbeddingSize);
  for (std::size_t k = 0; k < kEmbeddingSize; ++k) {
    // Equality after narrowing to float demands that the printed digits read back as the very same
    // float.
    EXPECT_EQ(static_cast<float>(*got[k].to_double()), static_cast<float>(want[k])) << k;
  }
}

TEST_F(TextEmbeddingTest, EachWindowIsMeanPooledAndNormalised) {
  const Tokens tokens = two_windows();
  const std::string text = run_once(text_model(), tokens);
  const auto parsed = core::json::parse(text);
  ASSERT_TRUE(parsed) << text.substr(0, 200);
  const core::json::Array& chunks = parsed->find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].find("start_byte")->to_u64(), 0u);
  EXPECT_EQ(chunks[0].find("end_byte")->to_u64(), 900u);
  EXPECT_EQ(chunks[1].find("start_byte")->to_u64(), 850u);
  EXPECT_EQ(chunks[1].find("end_byte")->to_u64(), 1200u);
  expect_vector(chunks[0], expected_vector(window_ids(256, 2000)));
  expect_vector(chunks[1], expected_vector(window_ids(40, 7000)));
  // rfind with position 0 tests for a prefix, which pins the key order and the absence of spaces
  // as well as the values.
  EXPECT_EQ(text.rfind("{\"chunks\":[{\"start_byte\":0,\"end_byte\":900,\"vector\":[", 0), 0u);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(run_once(text_model(), tokens, false, 2), text) << "two threads give the same answer";
}

TEST_F(TextEmbeddingTest, QueryModeWeighsEachWindowByItsOwnTokens) {
  Tokens one;
  one.add(window_ids(20, 3000), 0, 64);
  const auto single = core::json::parse(run_once(text_model(), one, true));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->find("chunks")->as_array().size(), 1u);
  const core::json::Value& only = single->find("chunks")->as_array()[0];
  EXPECT_EQ(only.find("start_byte")->to_u64(), 0u);
  EXPECT_EQ(only.find("end_byte")->to_u64(), 64u);
  // With a single window its weight cancels out in the final normalisation, so the query vector
  // equals the window's own.
  expect_vector(only, expected_vector(window_ids(20, 3000)));

  Tokens three;
  three.add(window_ids(256, 1000), 0, 200);
  three.add(window_ids(100, 5000), 180, 300);
  // Shorter than the 32-token overlap plus two markers, so this window falls to the minimum
  // weight.
  three.add(window_ids(20, 9000), 290, 400);
  const auto parsed = core::json::parse(run_once(text_model(), three, true));
  ASSERT_TRUE(parsed);
  // Weights: 256 - 2; 100 - 32 - 2; and at least 1 for a window inside the overlap.
  const double weights[] = {254, 66, 1};
  const std::vector<std::int64_t> windows[] = {window_ids(256, 1000), window_ids(100, 5000), window_ids(20, 9000)};
  std::vector<double> document(kEmbeddingSize, 0.0);
  for (int i = 0; i < 3; ++i) {
    // Each vector has length 1 before it is weighted, so the windows contribute in the ratio 254
    // to 66 to 1.
    const std::vector<double> v = expected_vector(windows[i]);
    for (std::size_t k = 0; k < kEmbeddingSize; ++k) document[k] += weights[i] * v[k];
  }
  double sum = 0.0;
  for (double x : document) sum += x * x;
  for (double& x : document) x /= std::sqrt(sum);
  const core::json::Array& chunks = parsed->find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].find("start_byte")->to_u64(), 0u);
  // The single chunk spans the whole text, from 0 to the last window's end.
  EXPECT_EQ(chunks[0].find("end_byte")->to_u64(), 400u);
  expect_vector(chunks[0], document);
}

TEST_F(TextEmbeddingTest, EveryArgumentAndWindowCheckAnswersConfigInvalid) {
  const std::string model = text_model();
  const std::string config_invalid = "{\"error\":\"config_invalid\"}";
  // Each case applies one change to two valid windows, 0 to 400 and 300 to 500, so the refusal can
  // only come from that change. The query case ends at 513, which would pass outside query mode.
  struct Case {
    const char* what;
    void (*change)(Tokens&);
    bool query = false;
    std::int32_t threads = 1;
  } cases[] = {
      {"two tokens", [](Tokens& t) { t.counts[0] = 2; }},
      {"257 tokens", [](Tokens& t) { t.counts[0] = 257; }},
      {"empty byte range", [](Tokens& t) { t.ends[0] = t.starts[0]; }},
      {"end beyond 65536", [](Tokens& t) { t.ends[1] = 65537; }},
      {"query end beyond 512", [](Tokens& t) { t.ends[1] = 513; }, true},
      {"first window not at 0", [](Tokens& t) { t.starts[0] = 1; }},
      {"a gap between windows", [](Tokens& t) { t.starts[1] = t.ends[0] + 1; }},
      {"a window that does not move forward", [](Tokens& t) { t.ends[1] = t.ends[0]; }},
      {"first id not 101", [](Tokens& t) { t.ids[0] = 100; }},
      {"last id not 102", [](Tokens& t) { t.ids[kWindowTokens + t.counts[1] - 1] = 103; }},
      {"id above 30521", [](Tokens& t) { t.ids[5] = 30522; }},
      {"negative id", [](Tokens& t) { t.ids[kWindowTokens + 3] = -1; }},
      {"no threads", [](Tokens&) {}, false, 0},
      {"three threads", [](Tokens&) {}, false, 3},
  };
  for (const Case& c : cases) {
    Tokens tokens;
    tokens.add(window_ids(30, 2000), 0, 400);
    tokens.add(window_ids(30, 4000), 300, 500);
    c.change(tokens);
    EXPECT_EQ(run_once(model, tokens, c.query, c.threads), config_invalid) << c.what;
  }
  Tokens tokens = two_windows();
  // The length is refused before the model is parsed, so the overstated size never leads to a read
  // past the string.
  EXPECT_EQ(run_once(model, tokens, false, 1, model.size() + 1), config_invalid) << "model length";
  // Missing arrays, window counts out of range, no model.
  const auto with = [&](Windows w, const std::uint8_t* bytes) {
    const std::uint64_t id = open_job();
    std::string copy = take_text(process(id, bytes, model.size(), w, 1, false, model.size()));
    prepared_done(id);
    finish(id);
    return copy;
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(model.data());
  const Windows w = tokens.windows();
  EXPECT_EQ(with(w, nullptr), config_invalid);
  // The unary plus turns each captureless lambda into a plain function pointer, which gives the
  // list one element type. A count of 513 is refused before the loop, so the arrays, which hold
  // two windows, are not read beyond their end.
  for (auto change : {+[](Windows& x) { x.ids = nullptr; }, +[](Windows& x) { x.token_counts = nullptr; },
                      +[](Windows& x) { x.start_bytes = nullptr; }, +[](Windows& x) { x.end_bytes = nullptr; },
                      +[](Windows& x) { x.count = 0; }, +[](Windows& x) { x.count = 513; }}) {
    Windows broken = w;
    change(broken);
    EXPECT_EQ(with(broken, bytes), config_invalid);
  }
}

TEST_F(TextEmbeddingTest, ModelsOfAnotherShapeAnswerModelInvalid) {
  const Tokens tokens = two_windows();
  const std::string model_invalid = "{\"error\":\"model_invalid\"}";
  EXPECT_EQ(run_once(text_model({.rank_two = true}), tokens), model_invalid);
  EXPECT_EQ(run_once(text_model({.two_inputs = true}), tokens), model_invalid);
  EXPECT_EQ(run_once(text_model({.width = 383}), tokens), model_invalid);
  EXPECT_EQ(run_once(text_model({.width = 385}), tokens), model_invalid);
  // These bytes are no model at all, so creating the session fails.
  EXPECT_EQ(run_once(std::string(300, 'x'), tokens), model_invalid);
  // There are still three inputs, so the count check passes and the unknown name fails only in
  // Run.
  EXPECT_EQ(run_once(text_model({.ids_name = "token_ids"}), tokens), model_invalid) << "a run that fails";
  // Vectors that cannot be normalised: all zero, or not finite.
  EXPECT_EQ(run_once(text_model({.scale = 0.0f}), tokens), model_invalid);
  // Infinite weights make hidden values infinite or, where a zero is multiplied, NaN. The zero
  // scale above fails at the minimum length instead.
  EXPECT_EQ(run_once(text_model({.scale = std::numeric_limits<float>::infinity()}), tokens), model_invalid);
}

TEST_F(TextEmbeddingTest, JobsFollowTheirStateTable) {
  const std::string model = text_model();
  const Tokens tokens = two_windows();
  const std::string cancelled_text = "{\"error\":\"cancelled\"}";

  // No job: process is cancelled; cancelled() answers 1.
  EXPECT_EQ(run(0, model, tokens), cancelled_text);
  const std::uint64_t a = open_job();
  EXPECT_EQ(begin(), 0u) << "one job at a time";
  EXPECT_EQ(cancelled(a), 0);
  EXPECT_EQ(cancelled(a + 1), 1);
  // A call with a foreign id must leave the open job untouched; it is processed normally just
  // below.
  EXPECT_EQ(run(a + 1, model, tokens), cancelled_text);

  // Processed once, then never again.
  EXPECT_NE(run(a, model, tokens).find("\"chunks\""), std::string::npos);
  EXPECT_EQ(run(a, model, tokens), cancelled_text);
  prepared_done(a);  // state 2 already: nothing
  // A processed job keeps the slot until it is finished.
  EXPECT_EQ(begin(), 0u);
  finish(a);
  const std::uint64_t b = open_job();
  EXPECT_EQ(b, a + 1) << "finish of a done job releases it";

  // Finish before process: the job stays open, cancelled, until prepared_done.
  finish(b);
  EXPECT_EQ(cancelled(b), 1);
  EXPECT_EQ(begin(), 0u);
  EXPECT_EQ(run(b, model, tokens), cancelled_text) << "runs, and stops at its first cancel test";
  EXPECT_NE(begin(), 0u) << "the end of process released the finished job";
  // The begin inside the check above opened a job without recording it, so its id is added by
  // hand. Here finish comes before prepared_done, and the second call is the one that releases the
  // job.
  opened_.push_back(b + 1);
  finish(b + 1);
  prepared_done(b + 1);

  // A job that never reaches process: prepared_done then finish.
  const std::uint64_t c = open_job();
  prepared_done(c);
  // The job is Done without ever having run, so process refuses it before any worker is involved.
  EXPECT_EQ(run(c, model, tokens), cancelled_text);
  EXPECT_EQ(begin(), 0u);
  finish(c);
  const std::uint64_t d = open_job();
  EXPECT_EQ(d, c + 1);

  // Cancel before process.
  cancel(d);
  EXPECT_EQ(cancelled(d), 1);
  // cancel leaves the state at Prepared, so process still accepts the job and the run ends at its
  // first cancel test. TearDown then releases it.
  EXPECT_EQ(run(d, model, tokens), cancelled_text);
}

TEST_F(TextEmbeddingTest, CancelStopsARunningInference) {
  const std::string model = text_model({.slow_layers = 300});
  Tokens tokens;
  tokens.add(window_ids(256, 1000), 0, 100);
  // Window i covers 100i - 10 to 100i + 100, so each overlaps the one before by ten bytes and ends
  // later. The last ends at 6400, well within 65536.
  for (std::uint32_t i = 1; i < 64; ++i) tokens.add(window_ids(256, 1000 + i), 100 * i - 10, 100 * i + 100);
  const std::uint64_t id = open_job();
  // process does not return until the job ends, so it runs on another thread while this one
  // cancels it.
  auto result = std::async(std::launch::async, [&] { return run(id, model, tokens); });
  // Gives inference time to get under way; the 300 extra layers over 64 full windows are there to
  // make it outlast the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel(id);
  EXPECT_EQ(result.get(), "{\"error\":\"cancelled\"}");
}

}  // namespace
}  // namespace rudozazirer::text_embedding
