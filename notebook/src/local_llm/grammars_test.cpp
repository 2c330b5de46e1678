// The decoding grammars, run through the runtime's own grammar sampler over
// a byte-level vocabulary: conforming answers pass token by token and may end
// there; others are cut off.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "json/value.h"
#include "llama.h"
#include "local_llm/grammars.h"
#include "local_llm/testing/scripted_model.h"
#include "testing/gguf_writer.h"

namespace zelvan::local_llm {
namespace {

using core::json::Object;
using core::json::Value;

// Holds one model for all tests of the suite, loaded from a file that the scripted model writes.
// The tests use only its vocabulary; admits feeds an answer through a fresh grammar sampler each
// time, so no grammar state passes from one case to the next.
class Grammars : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ggml_backend_load_all();
    llama_backend_init();
    dir_ = new ggml_runtime::testing::TempDir();
    testing::ScriptedModel().write(*dir_ / "vocab.gguf");
    llama_model_params params = llama_model_default_params();
    // The grammar sampler needs token texts but no weights, so only the vocabulary is loaded.
    params.vocab_only = true;
    model_ = llama_model_load_from_file((*dir_ / "vocab.gguf").c_str(), params);
  }
  // The model goes before the backend that it was loaded under, in the reverse order of the setup.
  static void TearDownTestSuite() {
    llama_model_free(model_);
    delete dir_;
    llama_backend_free();
  }

  // Whether the grammar lets the answer be produced and end there.
  static bool admits(std::string_view grammar, const std::string& answer) {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    // The sampler takes a C string, and a string_view does not promise a terminating zero, hence
    // the copy.
    const std::string text(grammar);
    llama_sampler* sampler = llama_sampler_init_grammar(vocab, text.c_str(), "root");
    // The sampler is null when the grammar text does not parse, so a rule that is used but missing
    // from a builder's list shows up here, with the whole text printed.
    EXPECT_NE(sampler, nullptr) << grammar;
    if (sampler == nullptr) return false;
    // With a byte-level vocabulary an answer needs about one token per byte, so its size is enough
    // room. The two false arguments below keep the tokenizer from adding special tokens and from
    // reading text in the answer as one.
    std::vector<llama_token> tokens(answer.size() + 1);
    const int n = llama_tokenize(vocab, answer.data(), static_cast<int>(answer.size()), tokens.data(),
                                 static_cast<int>(tokens.size()), false, false);
    // A negative count means that tokenizing failed; it becomes an empty list here instead of
    // wrapping to a huge size.
    tokens.resize(static_cast<std::size_t>(std::max(n, 0)));
    const int n_vocab = llama_vocab_n_tokens(vocab);
    // Asks whether the grammar would let this token come next. Applying the sampler sets the logit
    // of each refused token to minus infinity and leaves the others alone, so a logit that started
    // at 0 and is still finite means admitted. Applying does not move the grammar forward; only
    // accepting a token does.
    auto allowed = [&](llama_token token) {
      std::vector<llama_token_data> candidates;
      for (llama_token id = 0; id < n_vocab; ++id) candidates.push_back({id, 0.0f, 0.0f});
      llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
      llama_sampler_apply(sampler, &array);
      // The token is looked up by its id, so the result does not depend on the order of the
      // candidates.
      for (std::size_t i = 0; i < array.size; ++i) {
        if (array.data[i].id == token) return std::isfinite(array.data[i].logit);
      }
      return false;
    };
    bool ok = true;
    for (llama_token token : tokens) {
      // The check comes before the accept, so the grammar state advances only along admitted
      // tokens. The first refused token settles the case.
      if (!allowed(token)) {
        ok = false;
        break;
      }
      llama_sampler_accept(sampler, token);
    }
    // The end token is admitted only where root is complete. Without this test a mere beginning
    // would pass: "D: ship it\n" is admitted token by token but still lacks END.
    ok = ok && allowed(testing::ScriptedModel::kEndOfText);
    llama_sampler_free(sampler);
    return ok;
  }

  // Set in SetUpTestSuite and freed in TearDownTestSuite; static because those two and admits run
  // without a fixture object.
  static inline ggml_runtime::testing::TempDir* dir_ = nullptr;
  static inline llama_model* model_ = nullptr;
};

Value chunk(std::initializer_list<std::pair<const char*, const char*>> members) {
  Object out;
  for (const auto& [name, value] : members) out.push_back({name, value});
  return Value(std::move(out));
}

Value contract(const char* name) { return chunk({{"output_contract", name}}); }

// Compares the chosen texts without running them. The cases that set both purpose and contract
// hold the order of the tests in output_grammar: with the purpose tested first, the plain contract
// would get a grammar and the texts contract the wrong one.
TEST_F(Grammars, ChoiceFollowsContractThenPurpose) {
  EXPECT_FALSE(output_grammar(chunk({{"purpose", "translation"}, {"output_contract", "translation-plain-v1"}})));
  EXPECT_EQ(output_grammar(chunk({{"purpose", "translation"}, {"output_contract", "translation-texts-v2"}})),
            output_grammar(contract("translation-texts-v2")));
  EXPECT_NE(output_grammar(chunk({{"purpose", "translation"}})), output_grammar(contract("translation-texts-v2")));
  // Any other contract, or none, gets the notes grammar of the earlier notes contract.
  const auto notes = output_grammar(Value());
  ASSERT_TRUE(notes);
  EXPECT_EQ(output_grammar(contract("notes-delta-v9")), notes);
  EXPECT_EQ(output_grammar(chunk({{"purpose", "events"}})), notes);
  EXPECT_NE(output_grammar(contract("notes-delta-v8")), notes);
  // A placeholder left in the template would make the text unusable as a grammar.
  EXPECT_EQ(notes->find("MAX_"), std::string_view::npos);
}

// Runs each answer through the grammar that its own chunk selects, so a wrong choice of grammar
// fails here as well as a wrong rule. Many refused answers sit just past a limit of an admitted
// one: with no contract, four outline topics pass and five do not, and one space after a comma
// passes where two do not.
TEST_F(Grammars, AdmitConformingAnswersOnly) {
  struct Case {
    Value chunk;
    const char* answer;
    bool admitted;
  } cases[] = {
      {contract("translation-texts-v2"), R"({"items":["a", "b"]})", true},
      {contract("translation-texts-v2"), R"({"items":[]})", false},
      {chunk({{"purpose", "translation"}}), R"({"items":[{"id":"1","text":"x","source_language":"de"}]})", true},
      {chunk({{"purpose", "translation"}}), R"({"items":[{"id":"1","source_language":"de","text":"x"}]})", false},
      {contract("notebook-overview-content-v2"), R"({"summary":[{"text":"a"}],"outline":[{"text":"t","children":[]}]})", true},
      {contract("notebook-overview-content-v2"), R"({"outline":[]})", false},
      {contract("notes-text-v1"), "T: Plan\nA: send the deck\nD: ship it\nO: Ann\nB: 2026-01-02\nEND\n", true},
      {contract("notes-text-v1"), "NONE\nEND", true},
      {contract("notes-text-v1"), "D: ship it\n", false},
      {contract("notes-text-v1"), "END", false},
      {contract("notes-text-v1"), R"({"title":"x"})", false},
      {contract("notes-delta-v8"), R"({"actions":[{"task":"x","owner":null}],"decisions":[],"questions":["q"]})", true},
      {contract("notes-delta-v8"), R"({"title":"t","summary":"s","decisions":[],"questions":[]})", false},
      {contract("notes-delta-v7"), R"({"summary":"s","actions":[["t",null,"2026-01-01"]],"decisions":[],"questions":[],"outline":[{"text":"o","items":["s1"]}]})", true},
      {contract("notes-delta-v7"), R"({"actions":[],"decisions":[],"questions":[]})", false},
      {contract("notes-delta-v6"), R"({"summary":"s","actions":[[0,"Ann",null]]})", true},
      {contract("notes-delta-v6"), R"({"summary":"s","actions":[["t",null,null]]})", false},
      {contract("notes-delta-v5"), R"({"actions":[{"task":1,"owner":null,"due_date":null}],"summary":"s"})", true},
      {contract("notes-delta-v5"), R"({"summary":"s","title":"t"})", false},
      {contract("notes-delta-v4"), R"({"summary":["a"]})", true},
      {contract("notes-delta-v4"), R"({"summary":[]})", false},
      {contract("notes-delta-v3"), R"({"decisions":[{"index":1,"text":"d"}],"summary":[]})", true},
      {contract("notes-delta-v3"), R"({})", true},
      {contract("notes-delta-v3"), R"({"summary":[],"decisions":[]})", false},
      {contract("notes-delta-v2"), R"({"title":"t","summary":["s",1]})", true},
      {contract("notes-delta-v2"), R"({"title":""})", false},
      {Value(), R"({"title":"t","summary":[{"text":"a"}],"decisions":[],"actions":[{"task":"x","owner":null,"due_date":null}],"questions":[]})", true},
      {Value(), R"({"title":"t", "summary":[], "decisions":[], "actions":[], "questions":[], "outline":[{"text":"a","children":[]},{"text":"b","children":[]},{"text":"c","children":[]},{"text":"d","children":[]}]})", true},
      {Value(), R"({"title":"t","summary":[],"decisions":[],"actions":[],"questions":[],"outline":[{"text":"a","children":[]},{"text":"b","children":[]},{"text":"c","children":[]},{"text":"d","children":[]},{"text":"e","children":[]}]})", false},
      {Value(), R"({"title":"t",  "summary":[],"decisions":[],"actions":[],"questions":[]})", false},
  };
  for (const Case& c : cases) {
    const auto grammar = output_grammar(c.chunk);
    // Stops the test when a chunk has no grammar, since the next line dereferences the optional.
    ASSERT_TRUE(grammar);
    EXPECT_EQ(admits(*grammar, c.answer), c.admitted) << c.answer;
  }
}

}  // namespace
}  // namespace zelvan::local_llm
