// An engine access that passes every command on to another and keeps what
// it was asked, for tests that run the real engine and check the commands
// a service sends.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/backend.h"
#include "json/value.h"

namespace zelvan::testing {

class NotedEngine final : public zelvan::ui::NotebookApi {
 public:
  explicit NotedEngine(zelvan::ui::NotebookApi& engine) : engine_(engine) {}

  QCoro::Task<core::json::Value> call(core::json::Value command) override {
    note(command);
    return engine_.call(std::move(command));
  }
  QCoro::Task<core::json::Value> callWhile(core::json::Value command, std::function<bool()> allowed) override {
    note(command);
    return engine_.callWhile(std::move(command), std::move(allowed));
  }

  // The inner "action" of a command, else its "op".
  static std::string actionOf(const core::json::Value& command) {
    const core::json::Value* inner = command.find("command");
    const core::json::Value* action = inner != nullptr && inner->is_object() ? inner->find("action") : nullptr;
    return action != nullptr && action->is_string() ? action->as_string() : command.find("op")->as_string();
  }
  // Whether a command of that action was sent.
  bool sent(const std::string& action) const {
    for (const core::json::Value& command : commands) {
      if (actionOf(command) == action) return true;
    }
    return false;
  }
  // Each command's "op", with "/" and its action when it has one.
  QStringList names() const {
    QStringList out;
    for (const core::json::Value& command : commands) {
      const auto [op, action] = zelvan::ui::workClassNames(command);
      out << QString::fromStdString(action.empty() ? op : op + "/" + action);
    }
    return out;
  }

  std::vector<core::json::Value> commands;
  // Told of each command before it is passed on.
  std::function<void(const core::json::Value&)> before;

 private:
  void note(const core::json::Value& command) {
    commands.push_back(command);
    if (before) before(command);
  }

  zelvan::ui::NotebookApi& engine_;
};

}  // namespace zelvan::testing
