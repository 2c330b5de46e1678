// An engine access that answers by route and logs what it was asked, for
// service tests that need no notebook. A route is the command's "op", then
// "/" and its "command"'s "op" or "action" when it has one:
// "peers/identity", "account_session/load", "patch_settings".
#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"

namespace zelvan::testing {

class ScriptedEngine final : public zelvan::ui::NotebookApi {
 public:
  struct Answer {
    core::json::Value data;
    std::optional<zelvan::ui::StorageFailure> failure;
    // When set, the call waits for it before it answers.
    std::optional<zelvan::ui::Latch> hold;
  };

  std::map<std::string, Answer> answers;
  // Routes whose background requests wait for their latch before their
  // test or gate is asked, as a request waits for its turn in the storage
  // worker's queue.
  std::map<std::string, zelvan::ui::Latch> queued;
  // Checks of a route's commands, run before it answers: one throws to
  // refuse a command, as the engine refuses what its rules do not accept.
  std::map<std::string, std::function<void(const core::json::Value& command)>> checks;
  std::vector<core::json::Value> calls;

  static std::string route(const core::json::Value& command) {
    std::string name = command.find("op")->as_string();
    if (const core::json::Value* inner = command.find("command"); inner != nullptr && inner->is_object()) {
      const core::json::Value* tag = inner->find("op");
      if (tag == nullptr) tag = inner->find("action");
      if (tag != nullptr && tag->is_string()) name += "/" + tag->as_string();
    }
    return name;
  }

  std::vector<std::string> routes() const {
    std::vector<std::string> names;
    for (const core::json::Value& command : calls) names.push_back(route(command));
    return names;
  }

  QCoro::Task<core::json::Value> callWhile(core::json::Value command, std::function<bool()> allowed) override {
    co_await turn(command);
    if (allowed && !allowed()) throw zelvan::ui::StorageFailure::cancelled();
    co_return co_await call(std::move(command));
  }

  QCoro::Task<core::json::Value> callGated(core::json::Value command, CommandGate gate) override {
    co_await turn(command);
    if (gate && !gate(command)) throw zelvan::ui::StorageFailure::cancelled();
    co_return co_await call(std::move(command));
  }

  QCoro::Task<core::json::Value> call(core::json::Value command) override {
    calls.push_back(command);
    if (const auto check = checks.find(route(command)); check != checks.end()) check->second(command);
    const auto found = answers.find(route(command));
    if (found == answers.end()) co_return core::json::Value();
    const Answer answer = found->second;
    if (answer.hold) {
      zelvan::ui::Latch hold = *answer.hold;
      co_await hold;
    }
    if (answer.failure) throw *answer.failure;
    co_return core::json::Value(answer.data);
  }

 private:
  QCoro::Task<> turn(const core::json::Value& command) {
    const auto found = queued.find(route(command));
    if (found == queued.end()) co_return;
    const zelvan::ui::Latch waiting = found->second;
    co_await waiting;
  }
};

}  // namespace zelvan::testing
