// Every action of every command family, and every other operation, reaches
// a handler that does its work: one well-formed command each, built by the
// sequence fuzzer's templates at their sensible values and sent through the
// exports against one notebook, twice over so that the second round finds
// what the first one made. None may answer unsupported_version, the code of
// a refusal in place of the work.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "command/command.h"
#include "command/decode.h"
#include "ffi/sequence_fields.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/testing/notebook_fixture.h"
#include "zelvan_notebook.h"

namespace zelvan::sequence_fuzz {
namespace {

std::filesystem::path g_folder;

std::string take(char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  zelvan_free(text);
  return out;
}

// The action a family command names: its tag as text, as the action's
// number, or as the first element of the array form.
std::optional<std::string> action_of(const Family& family, const Value& command) {
  const Value* tag = nullptr;
  if (command.is_object()) tag = command.find(family.tag);
  if (command.is_array() && !command.as_array().empty()) tag = &command.as_array()[0];
  if (tag == nullptr) return std::nullopt;
  if (tag->is_string()) return tag->as_string();
  const auto index = tag->to_u64();
  if (index && *index < family.actions.size()) return std::string(family.actions[*index]);
  return std::nullopt;
}

// "op" or "op.action" of a command text.
std::optional<std::string> name_of(const std::string& text) {
  const auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->find("op") == nullptr || !parsed->find("op")->is_string()) {
    return std::nullopt;
  }
  const std::string op = parsed->find("op")->as_string();
  const auto known = op_from_name(op);
  if (!known) return std::nullopt;
  const Family* family = family_of(*known);
  if (family == nullptr) return op;
  const Value* command = parsed->find("command");
  const auto action = command != nullptr ? action_of(*family, *command) : std::nullopt;
  if (!action) return std::nullopt;
  return op + "." + *action;
}

std::optional<std::string> error_code(const Value& answer) {
  const Value* error = answer.is_object() ? answer.find("error") : nullptr;
  const Value* code = error != nullptr && error->is_object() ? error->find("code") : nullptr;
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return code->as_string();
}

TEST(EveryAction, EachActionIsAnsweredByItsWork) {
  test_support::TempFolder folder("every-action");
  g_folder = folder.path();
  const std::string open = R"({"root":")" + (folder / "notebook").string() +
                           R"(","key_base64":"ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmU=","config":{}})";
  const std::string opened = take(zelvan_open(open.c_str()));
  ASSERT_NE(opened.find(R"("ok":true)"), std::string::npos) << opened;
  const auto refused = approve_peer();
  ASSERT_FALSE(refused) << *refused;

  // A note filed in a notebook, with a task: what the templates' ids find
  // besides what the rounds make.
  Sequence seq;
  const auto setup = [&](const std::string& command) {
    const std::string text = take(zelvan_call(command.c_str()));
    const auto answer = core::json::parse(text);
    EXPECT_TRUE(answer && answer->find("ok") && *answer->find("ok") == Value(true)) << command << ": " << text;
    if (answer) seq.harvest(*answer, "");
    return answer ? *answer : Value();
  };
  const auto id_in = [](const Value& answer) {
    const Value* data = answer.find("data");
    const Value* id = data != nullptr && data->is_object() ? data->find("id") : nullptr;
    return id != nullptr && id->is_string() ? json_text(id->as_string()) : std::string("null");
  };
  const std::string note = id_in(
      setup(R"({"op":"documents","command":{"op":"create","title":"Plan","now_ms":1,"notebook_id":null}})"));
  const std::string work = id_in(setup(R"({"op":"notebooks","command":{"action":"create","name":"Work","now_ms":1}})"));
  setup(R"({"op":"notebooks","command":{"action":"assign","notebook_id":)" + work + R"(,"changes":[{"document_id":)" +
        note + R"(,"before":null}],"now_ms":2}})");
  setup(R"({"op":"documents","command":{"op":"get","id":)" + note + "}}");
  setup(R"({"op":"tasks","command":{"action":"create","title":"Book the room","document_id":)" + note +
        R"(,"now_ms":3}})");

  // The recordings last, as a capture that is still being journalled pauses
  // the work that yields to it; the peers' log digests after the families
  // whose ids fall back on any "id" answered.
  const std::span<const Template> spans[] = {content_templates(), generation_templates(), library_templates(),
                                             peer_templates(),    sync_templates(),       capture_templates()};
  std::set<std::string> sent;
  std::map<std::string, std::string> stubs;  // command name: its answer
  for (int round = 0; round < 2; ++round) {
    for (const std::span<const Template> span : spans) {
      for (const Template& t : span) {
        if (t.kind != Kind::Call) continue;
        seq.chosen = {};
        Fields fields(seq, {});
        const std::string command = t.build(fields);
        const auto name = name_of(command);
        if (!name || !decode_command(command)) continue;  // not well formed at its sensible values
        sent.insert(*name);
        const std::string text = take(zelvan_call(command.c_str()));
        const auto answer = core::json::parse(text);
        ASSERT_TRUE(answer) << t.name << ": " << text;
        if (error_code(*answer) == "unsupported_version") stubs.emplace(*name, command + "\n  -> " + text);
        seq.took(t, *answer);
        ++seq.counter;
      }
    }
  }
  for (const auto& [name, exchange] : stubs) ADD_FAILURE() << name << " answers unsupported_version:\n  " << exchange;

  std::vector<std::string> unsent;
  for (int index = 0; index < kOpCount; ++index) {
    const Op op = static_cast<Op>(index);
    const Family* family = family_of(op);
    if (family == nullptr) {
      if (!sent.contains(std::string(op_name(op)))) unsent.push_back(std::string(op_name(op)));
      continue;
    }
    for (const std::string_view action : family->actions) {
      const std::string name = std::string(op_name(op)) + "." + std::string(action);
      if (!sent.contains(name)) unsent.push_back(name);
    }
  }
  EXPECT_TRUE(unsent.empty()) << "no well-formed command is sent for: " << ::testing::PrintToString(unsent);
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
}

}  // namespace

const std::filesystem::path& private_folder() { return g_folder; }

}  // namespace zelvan::sequence_fuzz
