/*
 * Checks which JSON shapes the translation decoders accept and what absent keys turn into.
 * Commands go through the local decode helper, while model answers, language choices, works and
 * translations are given to their own readers. The tables pair an input with its expected outcome
 * and print the input on a mismatch. The last test runs one list of scope spellings through both
 * the work reader and the commands, so the two cannot drift apart unnoticed.
 */
#include "translations/translation_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::translations {
namespace {

using core::json::Value;

// Text that does not parse is reported as a test failure and replaced by a default Value, so a
// typing error in a case never dereferences an empty result.
core::json::Decoded<TranslationCommand> decode(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return decode_translation_command(value ? *value : Value());
}

// Written in lower case with hyphens, the form the writer produces, because the language choice
// test compares its output with the input text exactly.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every form the command reader must refuse or accept, one row each.
TEST(TranslationCommand, ReadsOnlyTheDeclaredShapes) {
  const std::string id = std::string("\"") + kId + "\"";
  // Neighbouring rows often differ in one detail, which isolates the rule. Extra keys pass for
  // "scopes" but fail for "view"; an id whose last group has ten digits instead of twelve fails,
  // while the braced upper-case and "urn:uuid:" forms pass. Empty strings, a context_tokens of 0
  // and a negative now_ms are accepted, because decoding checks shape and not meaning.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"action":"scopes","x":[1,{"y":null}],"z":"w"})", true},
      {R"({"action":"scopes","action":"scopes"})", false},
      {R"({"action":"view","scope":"document","scope_id":)" + id + R"(,"target_language":"fr"})", true},
      {R"({"action":"view","scope":{"notebook":null},"scope_id":)" + id + R"(,"target_language":""})", true},
      {R"({"action":"view","scope":"document","scope_id":)" + id + R"(,"target_language":"fr","x":1})", false},
      {R"({"action":"view","scope":"Document","scope_id":)" + id + R"(,"target_language":"fr"})", false},
      {R"({"action":"view","scope":0,"scope_id":)" + id + R"(,"target_language":"fr"})", false},
      {R"({"action":"View","scope":"document","scope_id":)" + id + R"(,"target_language":"fr"})", false},
      {R"({"action":"view","scope":"document","scope_id":"0f8fad5b-d9cb-469f-a165-7086772895","target_language":"fr"})", false},
      {R"({"action":"view","scope":"document","scope_id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","target_language":"fr"})", true},
      {R"({"action":"retry","scope":"notebook","scope_id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e","target_language":"fr"})", true},
      {R"({"action":"preferences"})", true},
      {R"({"action":"preferences","automatic":null,"target_language":null,"device_language":null})", true},
      {R"({"action":"preferences","automatic":"yes"})", false},
      {R"({"action":"preferences","automatic":true,"automatic":true})", false},
      {R"({"action":"checkpoint","job_id":)" + id + R"(,"index":0,"raw":"","model_id":"m","now_ms":-5})", true},
      {R"({"action":"checkpoint","job_id":)" + id + R"(,"index":0,"revision":null,"raw":"","model_id":"m","now_ms":1})", true},
      {R"({"action":"checkpoint","job_id":)" + id + R"(,"index":0,"revision":-1,"raw":"","model_id":"m","now_ms":1})", false},
      {R"({"action":"checkpoint","job_id":)" + id + R"(,"index":2.0,"raw":"","model_id":"m","now_ms":1})", false},
      {R"({"action":"checkpoint","job_id":)" + id + R"(,"index":0,"raw":null,"model_id":"m","now_ms":1})", false},
      {R"({"action":"contract"})", true},
      {R"({"action":"contract","legacy":null})", false},
      {R"({"action":"prepare","scope":"document","scope_id":)" + id + R"(,"target_language":"fr","context_tokens":0,"chunk_bytes":1})", true},
      {R"({"action":"prepare","scope":"document","scope_id":)" + id + R"(,"target_language":"fr","chunk_bytes":1})", false},
      {R"({"action":"correct","scope":"document","id":)" + id + R"(,"before":"","text":"","now_ms":1})", true},
      {R"({"action":"pause","job_id":)" + id + R"(,"reason":""})", true},
      {R"({"action":"repair","job_id":)" + id + "}", false},
      {R"({"action":2})", false},
      {R"(["scopes"])", false},
  };
  // Only acceptance is compared here; the decoded values are checked in the tests below.
  for (const auto& c : cases) EXPECT_EQ(decode(c.text).has_value(), c.accepted) << c.text;
}

TEST(TranslationCommand, AbsentOptionalsTakeTheirStatedValues) {
  auto prefs = decode(R"({"action":"preferences","automatic":null})");
  ASSERT_TRUE(prefs);
  // Comparing the whole struct covers all three fields at once: "automatic" given as null, and the
  // other two left out.
  EXPECT_EQ(std::get<action::Preferences>(prefs->action), action::Preferences{});
  auto contract = decode(R"({"action":"contract"})");
  ASSERT_TRUE(contract);
  EXPECT_FALSE(std::get<action::Contract>(contract->action).legacy);
  auto checkpoint = decode(std::string(R"({"action":"checkpoint","job_id":")") + kId +
                           R"(","index":3,"raw":"r","model_id":"m","now_ms":1})");
  ASSERT_TRUE(checkpoint);
  // Absence has to stay visible: a revision read as 0 could not be told from one that was sent as
  // 0.
  EXPECT_FALSE(std::get<action::Checkpoint>(checkpoint->action).revision);
}

// The model's answers and stored choices: exact keys, white space only after.
TEST(TranslationAnswers, DecodeStrictly) {
  // Covers what a model may put around its answer: a line break or spaces are tolerated, while
  // trailing words and a Markdown code fence are not. A bare array, a non-string item, an extra
  // key and a repeated key fail too.
  const struct {
    std::string text;
    bool accepted;
  } texts[] = {
      {"{\"items\":[\"a\",\"b\"]}\n", true},
      {" {\"items\":[]} ", true},
      {"{\"items\":[\"a\"]} x", false},
      {"```json\n{\"items\":[\"a\"]}\n```", false},
      {"{\"items\":[\"a\"],\"extra\":1}", false},
      {"[\"a\"]", false},
      {"{\"items\":[1]}", false},
      {"{\"items\":[\"a\"],\"items\":[\"a\"]}", false},
  };
  for (const auto& c : texts) EXPECT_EQ(decode_texts(c.text).has_value(), c.accepted) << c.text;

  // "source_language" may be null in one item and missing in the next; an unknown key inside an
  // item refuses the whole response.
  EXPECT_TRUE(decode_response(R"({"items":[{"id":"0:0","text":"x","source_language":null},{"id":"0:1","text":"y"}]})"));
  EXPECT_FALSE(decode_response(R"({"items":[{"id":"0:0","text":"x","note":1}]})"));

  const std::string choice = std::string(R"({"id":")") + kId + R"(","language":"fr","revision":0,"changed_at_unix_ms":0})";
  auto read = decode_language_choice(choice);
  ASSERT_TRUE(read);
  // Equality of the full text also fixes the order of the written keys: id, language, revision,
  // changed_at_unix_ms.
  EXPECT_EQ(*core::json::write(choice_to_value(*read)), choice);
  // Differs from the accepted choice only in its revision, showing that negative numbers are
  // refused.
  EXPECT_FALSE(decode_language_choice(std::string(R"({"id":")") + kId +
                                      R"(","language":"fr","revision":-1,"changed_at_unix_ms":0})"));
  EXPECT_FALSE(decode_language_choice(std::string(R"({"id":")") + kId +
                                      R"(","language":"fr","revision":0,"changed_at_unix_ms":0,"x":1})"));
}

// A stored work: unknown keys are dropped, missing optional keys take their
// defaults, "completed" is required; a translation refuses unknown keys.
TEST(TranslationRecords, WorkAndTranslationReadAsDeclared) {
  // Left without its closing brace so that each case can append its own members. The "x" inside
  // the chunk piece shows that unknown keys are ignored in nested records as well.
  const std::string base = std::string(R"({"id":")") + kId + R"(","scope":"notebook","scope_id":")" + kId +
                           R"(","target_language":"fr","units":["a"],"chunks":[[{"id":"0:0","unit":0,"text":"a","x":1}]])";
  auto work = read_work(*core::json::parse(base + R"(,"completed":{"0":[{"id":"0:0","text":"b"}]},"later":true})"));
  ASSERT_TRUE(work);
  EXPECT_EQ(work->scope, TranslationScope::Notebook);
  // From here to plain_chunks, the checks cover keys the input leaves out, each of which must take
  // its default.
  EXPECT_EQ(work->contract_version, 0);
  EXPECT_EQ(work->revision, 0u);
  EXPECT_FALSE(work->finished);
  EXPECT_FALSE(work->failure);
  EXPECT_TRUE(work->plain_chunks.empty());
  // The JSON key "0" becomes the number 0, the index of the completed chunk.
  EXPECT_EQ(work->completed.at(0).front().text, "b");
  const std::string written = *core::json::write(work_to_value(*work));
  // An unknown key is lost for good once a work has been read and written again.
  EXPECT_EQ(written.find("later"), std::string::npos);
  // Keys missing from the input are written out as explicit nulls: source_language inside the item
  // and failure beside it.
  EXPECT_NE(written.find(R"("completed":{"0":[{"id":"0:0","text":"b","source_language":null}]},"failure":null)"),
            std::string::npos)
      << written;
  // The base text closed as it stands lacks only "completed", so this refusal can come from
  // nothing else.
  EXPECT_FALSE(read_work(*core::json::parse(base + "}")));
  // A chunk key that is not a number refuses the work instead of being skipped.
  EXPECT_FALSE(read_work(*core::json::parse(base + R"(,"completed":{"x":[]}})")));
  // 256 is the first value that does not fit in eight bits; it must be refused, not wrapped round
  // to 0.
  EXPECT_FALSE(read_work(*core::json::parse(base + R"(,"completed":{},"contract_version":256})")));

  // Also left open for appending. The creation time of -1 shows that times before 1970 are
  // readable.
  const std::string translation = std::string(R"({"id":")") + kId + R"(","scope_id":")" + kId +
                                  R"(","target_language":"fr","source":"a","text":"b","user_edited":false,)"
                                  R"("model_id":"m","created_at_unix_ms":-1)";
  auto read = read_translation(*core::json::parse(translation + "}"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->source_language);
  // The same "x" that a stored work ignores is refused in a translation.
  EXPECT_FALSE(read_translation(*core::json::parse(translation + R"(,"x":1})")));
}

// The scope reads alike in a stored work and in every command that
// carries it: a name, or the one-key object of a name whose value is null.
TEST(TranslationRecords, ScopeReadsByOneRuleInWorksAndCommands) {
  // An empty optional means that every reader must refuse the spelling. The object form needs
  // exactly one key with a null value, so {}, an empty object as value and two names together all
  // fail; names match exactly, including case and spaces.
  const struct {
    std::string scope;
    std::optional<TranslationScope> read;
  } cases[] = {
      {R"("document")", TranslationScope::Document},
      {R"("notebook")", TranslationScope::Notebook},
      {R"({"document":null})", TranslationScope::Document},
      {R"({"notebook":null})", TranslationScope::Notebook},
      {R"({"document":{}})", std::nullopt},
      {R"({"notebook":{"x":1}})", std::nullopt},
      {R"({"document":0})", std::nullopt},
      {R"({"document":null,"notebook":null})", std::nullopt},
      {R"({"Document":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("Document")", std::nullopt},
      {R"("documents")", std::nullopt},
      {R"(" document")", std::nullopt},
      {R"("")", std::nullopt},
      {"0", std::nullopt},
      {"null", std::nullopt},
      {R"(["document"])", std::nullopt},
  };
  const std::string id = std::string("\"") + kId + "\"";
  for (const auto& c : cases) {
    // The scope is the only part that varies; units, chunks and completed are empty but present,
    // so a refusal can only come from the scope.
    auto work = read_work(*core::json::parse(R"({"id":)" + id + R"(,"scope":)" + c.scope + R"(,"scope_id":)" + id +
                                             R"(,"target_language":"fr","units":[],"chunks":[],"completed":{}})"));
    // An assertion, not an expectation: the first spelling that is read wrongly ends the test.
    ASSERT_EQ(work.has_value(), c.read.has_value()) << c.scope;
    if (work) EXPECT_EQ(work->scope, *c.read) << c.scope;
    // The four commands that carry a scope, each complete apart from it. "correct" names its
    // identifier "id", so it needs its own text.
    for (const std::string& command :
         {R"({"action":"view","scope":)" + c.scope + R"(,"scope_id":)" + id + R"(,"target_language":"fr"})",
          R"({"action":"retry","scope":)" + c.scope + R"(,"scope_id":)" + id + R"(,"target_language":"fr"})",
          R"({"action":"prepare","scope":)" + c.scope + R"(,"scope_id":)" + id +
              R"(,"target_language":"fr","context_tokens":0,"chunk_bytes":1})",
          R"({"action":"correct","scope":)" + c.scope + R"(,"id":)" + id + R"(,"before":"","text":"","now_ms":1})"}) {
      auto decoded = decode(command);
      ASSERT_EQ(decoded.has_value(), c.read.has_value()) << command;
      // A refusal that was expected has already been confirmed above and leaves no action to
      // visit.
      if (!decoded) continue;
      std::visit(
          [&](const auto& a) {
            // The visitor is compiled for every alternative, including those without a scope, such
            // as Scopes and Pause. The check lets it compile for them and reports a failure if one
            // of them is what was decoded.
            if constexpr (requires { a.scope; }) {
              EXPECT_EQ(a.scope, *c.read) << command;
            } else {
              ADD_FAILURE() << command;
            }
          },
          decoded->action);
    }
  }
}

}  // namespace
}  // namespace zelvan::translations
