// A device transport that plays a script, for the tests of device sync and
// the services over it: every command is logged with the number of the
// transport that got it, chosen actions are refused, and polls answer the
// queued documents (then an idle one). Openings can be held back or failed.
#pragma once

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/connectivity_bindings.h"
#include "engine/native_bindings.h"
#include "engine/storage_scheduler.h"
#include "json/parse.h"
#include "json/value.h"

namespace zelvan::testing {

struct TransportScript {
  // Every command in order, each with "transport": the transport's number.
  std::vector<core::json::Value> log;
  // Actions answered {"ok": false}.
  std::set<std::string> refused;
  // Poll answers in turn; none answers nothing ("Device connection unavailable").
  std::deque<std::optional<core::json::Value>> polls;
  // The answer once the queue is used up.
  core::json::Value idle = *core::json::parse(R"({"status":{"phase":"signed_out"},"requests":[]})");
  // Runs inside each poll, before it answers (a test moves its clock there).
  std::function<void()> duringPoll;
  // Openings wait for this latch when it is set, then fail with
  // `openFailure` when that is set.
  std::optional<zelvan::ui::Latch> openGate;
  std::optional<std::string> openFailure;
  int opened = 0;
  std::vector<int> closed;
  int pollCount = 0;

  // The queued poll document, from JSON text.
  void queuePoll(std::string_view text) { polls.push_back(*core::json::parse(text)); }
  // The actions sent, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const core::json::Value& command : log) names.push_back(command.find("action")->as_string());
    return names;
  }
  // The commands of one action, without their "transport".
  std::vector<core::json::Value> sent(std::string_view action) const {
    std::vector<core::json::Value> found;
    for (const core::json::Value& command : log) {
      if (command.find("action")->as_string() != action) continue;
      core::json::Value copy = core::json::Value::object();
      for (const core::json::Member& member : command.as_object()) {
        if (member.name != "transport") copy.as_object().push_back(member);
      }
      found.push_back(std::move(copy));
    }
    return found;
  }
};

class ScriptedTransport final : public zelvan::ui::DeviceTransport {
 public:
  ScriptedTransport(std::shared_ptr<TransportScript> script, int number) : script_(std::move(script)), number_(number) {}

  void command(const core::json::Value& command) override {
    core::json::Value logged = command;
    logged.set("transport", number_);
    script_->log.push_back(std::move(logged));
    const core::json::Value* action = command.find("action");
    if (closed_ || (action != nullptr && action->is_string() && script_->refused.count(action->as_string()) != 0)) {
      throw zelvan::ui::NativeStateError("Device connection request failed");
    }
  }

  core::json::Value poll() override {
    script_->pollCount += 1;
    if (script_->duringPoll) script_->duringPoll();
    if (script_->polls.empty()) return script_->idle;
    std::optional<core::json::Value> answer = std::move(script_->polls.front());
    script_->polls.pop_front();
    if (!answer) throw zelvan::ui::NativeStateError("Device connection unavailable");
    return std::move(*answer);
  }

  void close() override {
    closed_ = true;
    script_->closed.push_back(number_);
  }

  int number() const { return number_; }

  // An opener for device sync: each opening makes the next numbered
  // transport (the first is 1), after the script's gate.
  static std::function<QCoro::Task<std::unique_ptr<zelvan::ui::DeviceTransport>>()> opener(
      std::shared_ptr<TransportScript> script) {
    return [script]() { return open(script); };
  }

 private:
  static QCoro::Task<std::unique_ptr<zelvan::ui::DeviceTransport>> open(std::shared_ptr<TransportScript> script) {
    if (script->openGate) {
      zelvan::ui::Latch gate = *script->openGate;
      co_await gate;
    }
    if (script->openFailure) throw zelvan::ui::NativeStateError(*script->openFailure);
    script->opened += 1;
    co_return std::make_unique<ScriptedTransport>(script, script->opened);
  }

  std::shared_ptr<TransportScript> script_;
  int number_;
  bool closed_ = false;
};

}  // namespace zelvan::testing
