// The punctuation network against a direct evaluation on random weights,
// the file checks at load, batching, and the punctuator's text rebuilding.
#include "asr/pnc/pnc_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "asr/encoder/testing/reference.h"
#include "asr/pnc/testing/tiny_pnc_model.h"

namespace vocet_speech::asr::pnc {
namespace {

using ggml_runtime::testing::runtime_error_of;
using testing::GgufWriter;
using testing::TinyPncModel;

// The network with its logits as outputs instead of the labels.
class LogitsModule : public PncBertModule {
 public:
  using PncBertModule::PncBertModule;
  // The input bag is left unused because forward_logits reads nothing from it. The punctuation
  // logits become output 0 and the capitalisation logits output 1, the indices the test asks for
  // below.
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag&,
                                  ggml_runtime::TensorContainer& graph) override {
    return forward_logits(session, graph);
  }
};

ggml_runtime::BackendOptions one_thread() {
  ggml_runtime::BackendOptions options;
  options.n_threads = 1;
  return options;
}

int32_t argmax(const std::vector<float>& row) {
  return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

class PncModelTest : public testing::ModelFileTest {
 protected:
  // The change runs after add_to, so a key it sets replaces the tiny model's own value. An empty
  // function tests false and leaves the file as generated.
  std::string write_model(const TinyPncModel& tiny, const std::function<void(GgufWriter&)>& change = {}) {
    GgufWriter file;
    tiny.add_to(file);
    if (change) change(file);
    return write(file).string();
  }
  // A fixture member, so it outlives every model and session that a test body creates on its
  // stack.
  ggml_runtime::BackendSet backends{one_thread()};
};

TEST_F(PncModelTest, LogitsAndLabelsMatchTheDirectEvaluation) {
  TinyPncModel tiny;
  const std::string path = write_model(tiny);
  // [CLS] and [SEP] around hello, ##s, world, sat and [UNK]: a continuation piece and the unknown
  // token go through the network too.
  const std::vector<int32_t> ids = {2, 4, 7, 5, 9, 1, 3};
  const auto t = static_cast<int64_t>(ids.size());
  std::vector<std::vector<float>> punct_ref, capit_ref;
  tiny.logits(ids, punct_ref, capit_ref);

  ggml_runtime::GGUFLoader loader(path);
  const PncConfig config = read_pnc_config(loader);
  LogitsModule module(config);
  ggml_runtime::Session session(&backends, &module, &loader);
  session.init();
  // All types are zero because the reference adds only the first row of the type embedding. The
  // optional mask input is left out, as a single row has no padding.
  std::vector<int32_t> positions(ids.size()), types(ids.size(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) positions[i] = static_cast<int32_t>(i);
  const ggml_runtime::Session::Input inputs[] = {{"pnc.in.ids", GGML_TYPE_I32, ids.data(), {t, 1}},
                                                 {"pnc.in.pos", GGML_TYPE_I32, positions.data(), {t, 1}},
                                                 {"pnc.in.typ", GGML_TYPE_I32, types.data(), {t, 1}}};
  // Four punctuation and two capitalisation labels per token, stored token after token: label c of
  // token i sits at i * 4 + c, so label 1 of token 2 is element 9.
  std::vector<float> punct(4 * ids.size()), capit(2 * ids.size());
  ggml_runtime::Session::Output outputs[2];
  outputs[0].index = 0;
  outputs[0].host = punct.data();
  // The size is in bytes, not elements: 7 tokens * 4 labels * 4 bytes = 112 here, and 56 for the
  // capitalisation output.
  outputs[0].host_size = punct.size() * sizeof(float);
  outputs[1].index = 1;
  outputs[1].host = capit.data();
  outputs[1].host_size = capit.size() * sizeof(float);
  session.run(inputs, outputs);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The reference is computed in double and the network in float, so the values agree only
    // within a tolerance.
    for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(punct[i * 4 + c], punct_ref[i][c], 1e-4) << i << "," << c;
    for (std::size_t c = 0; c < 2; ++c) EXPECT_NEAR(capit[i * 2 + c], capit_ref[i][c], 1e-4) << i << "," << c;
  }

  // The labels of the real network are the reference's argmax, alone and in
  // a batch padded with rows of other lengths.
  PncModel model(&backends, path, BatchingOptions{});
  std::vector<int32_t> p, k;
  model.predict(ids.data(), ids.size(), p, k);
  ASSERT_EQ(p.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(p[i], argmax(punct_ref[i])) << i;
    EXPECT_EQ(k[i], argmax(capit_ref[i])) << i;
  }
  // Lengths 3, 7 and 10, so the first two rows are padded to 10 while the last has no padding.
  const std::vector<std::vector<int32_t>> rows = {{2, 8, 3}, ids, {2, 6, 6, 6, 9, 4, 5, 8, 7, 3}};
  // run_batch takes its rows as an rvalue; the copy keeps the originals for the single predictions
  // below.
  std::vector<std::vector<int32_t>> copy = rows;
  const std::vector<PncModel::Labels> batched = model.run_batch(0, std::move(copy));
  ASSERT_EQ(batched.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    model.predict(rows[r].data(), rows[r].size(), p, k);
    // Comparing whole vectors also checks the length: a 3-token row must come back with 3 labels,
    // without those of its padding, and the padding must not alter them.
    EXPECT_EQ(batched[r].punct, p) << r;
    EXPECT_EQ(batched[r].capit, k) << r;
  }
}

TEST_F(PncModelTest, FilesTheNetworkCannotRunAreRefusedAtLoad) {
  TinyPncModel tiny;
  struct Case {
    const char* name;
    std::function<void(GgufWriter&)> change;
    std::string text;
  };
  // Most values sit just past the limit: ids run from 0 to 9, so 10 is the first bad one, and 41
  // is one beyond 40 positions. Zero heads needs its own message, since a remainder by zero is
  // undefined.
  const Case cases[] = {
      {"special id beyond the vocabulary", [](GgufWriter& f) { f.set_u32("pnc.tokenizer.unk_id", 10); },
       "pnc: pnc.tokenizer.unk_id = 10 is outside the vocabulary of 10 entries"},
      {"heads do not divide the width", [](GgufWriter& f) { f.set_u32("pnc.n_heads", 3); },
       "pnc: pnc.hidden_size = 8 is not a multiple of pnc.n_heads = 3"},
      {"no heads", [](GgufWriter& f) { f.set_u32("pnc.n_heads", 0); }, "pnc: pnc.n_heads = 0, must be at least 1"},
      {"sequence beyond the positions", [](GgufWriter& f) { f.set_u32("pnc.max_seq_length", 41); },
       "pnc: pnc.max_seq_length = 41 exceeds pnc.max_position_embeddings = 40"},
      {"no punctuation labels", [](GgufWriter& f) { f.set_string_array("pnc.punct.labels", {}); },
       "pnc: pnc.punct.labels is missing or empty"},
      {"no vocabulary", [](GgufWriter& f) { f.set_string_array("pnc.tokenizer.vocab", {}); },
       "pnc: pnc.tokenizer.vocab is missing or empty"},
  };
  for (const Case& c : cases) {
    const std::string path = write_model(tiny, c.change);
    EXPECT_EQ(runtime_error_of([&] { PncModel model(&backends, path, BatchingOptions{}); }), c.text) << c.name;
  }
}

TEST_F(PncModelTest, PunctuatorAppliesLabelsAndRejoinsWords) {
  TinyPncModel tiny;
  // Set after construction, as the constructor's fill() would overwrite it, and before write_model
  // copies the tensors into the file. A bias of 50 dwarfs what the small random weights can add to
  // the other labels.
  tiny.tensors["pnc.punct_head.bias"] = {0.0f, 0.0f, 50.0f, 0.0f};  // always "."
  tiny.tensors["pnc.capit_head.bias"] = {0.0f, 50.0f};              // always "U"
  PncModel model(&backends, write_model(tiny), BatchingOptions{});
  const PncPunctuator punctuator(model);
  // The index of "U" in the capitalisation labels {"O", "U"}.
  EXPECT_EQ(punctuator.upper_label(), 1);
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", " \t\n"},
      {"hello   world\n", "Hello. World."},
      {"cats sat", "Cats. Sat."},           // "cat" + "##s": labels from the word's first and last piece
      {"\xC3\xA9lan 42", "\xC3\xA9lan. 42."},  // unknown words still get labels; no letter to upper-case
  };
  for (const Case& c : cases) EXPECT_EQ(punctuator.apply(c.text), c.expected) << c.text;

  // Longer than one window (14 tokens): every token is labelled by exactly one window.
  std::string many;
  // Each word is a single vocabulary entry, giving 40 tokens; at 14 per window that takes at least
  // three windows.
  for (int i = 0; i < 40; ++i) many += i % 2 == 0 ? "the " : "cat ";
  const std::string out = punctuator.apply(many);
  // One full stop per word: a token that no window labelled would leave the count short.
  EXPECT_EQ(std::count(out.begin(), out.end(), '.'), 40);
  EXPECT_EQ(out.substr(0, 10), "The. Cat. ");
}

}  // namespace
}  // namespace vocet_speech::asr::pnc
