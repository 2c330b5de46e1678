// A device connection for the sharing tests: a status and switches the
// test sets, scripted replies per sharing action, the requests it was sent,
// the sharing change counter, and an engine that logs the mirrored
// commands. It refuses a request as the real connection does: while
// sharing is not allowed, or while another request waits.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage_scheduler.h"
#include "json/value.h"
#include "sharing/sharing_client.h"
#include "test_json.h"
#include "testing/scripted_engine.h"

namespace desktop_testing {

// A share record with the fields of the JSON object `patch` set over it.
inline core::json::Value patchedShare(core::json::Value share, std::string_view patch) {
  const core::json::Value changes = json(patch);
  for (const auto& [key, value] : changes.as_object()) share.set(key, value);
  return share;
}

// A list reply {"shares": shares}.
inline core::json::Value shareList(std::vector<core::json::Value> shares) {
  core::json::Value list = core::json::Value::array();
  for (core::json::Value& share : shares) list.push(std::move(share));
  core::json::Value reply = core::json::Value::object();
  reply.set("shares", std::move(list));
  return reply;
}

class FakeDeviceSync final : public zelvan::ui::SharingDevices, public zelvan::ui::ChangeNotifier {
 public:
  static inline const QString kNotReady = QStringLiteral("Account connection is not ready. Try again shortly.");

  // One scripted answer: a reply, or a failure with this message; a held
  // answer waits for its latch first.
  struct Reply {
    core::json::Value value;
    std::optional<QString> failure;
    std::optional<zelvan::ui::Latch> hold;
  };

  // The status: "account_id" (none: signed out) and "device_id".
  core::json::Value statusMap = core::json::Value::object();
  QString endpoint = QStringLiteral("E1");
  bool inForeground = true;
  bool capture = false;
  bool keepLocal = false;
  std::int64_t revision = 0;
  // Replies by action, answered in order; the last one of an action
  // answers again every later request. An action with none fails.
  std::map<std::string, std::deque<Reply>> replies;
  // Every request made, in order, also the refused ones.
  std::vector<core::json::Value> requests;
  int refused = 0;
  int rulesOpened = 0;
  bool waiting = false;
  // The mirrored engine commands land here unless `engineOverride` is set.
  zelvan::testing::ScriptedEngine engine;
  zelvan::ui::NotebookApi* engineOverride = nullptr;

  FakeDeviceSync() = default;
  explicit FakeDeviceSync(const std::string& account, const std::string& device = "D1") { signIn(account, device); }

  void signIn(const std::string& account, const std::string& device = "D1") {
    statusMap = core::json::Value::object();
    statusMap.set("account_id", account);
    statusMap.set("device_id", device);
    changed();
  }
  void signOut() {
    statusMap = core::json::Value::object();
    changed();
  }
  void setForeground(bool value) {
    inForeground = value;
    changed();
  }
  void setCapturing(bool value) {
    capture = value;
    changed();
  }
  void setKeepOnDevice(bool value) {
    keepLocal = value;
    changed();
  }
  void setEndpoint(QString value) {
    endpoint = std::move(value);
    changed();
  }
  void changed() { notifyListeners(); }

  void reply(const std::string& action, core::json::Value value) { replies[action].push_back(Reply{std::move(value), {}, {}}); }
  void fail(const std::string& action, QString message) {
    replies[action].push_back(Reply{core::json::Value(), std::move(message), {}});
  }
  void hold(const std::string& action, core::json::Value value, zelvan::ui::Latch latch) {
    replies[action].push_back(Reply{std::move(value), {}, std::move(latch)});
  }
  // The actions sent, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const core::json::Value& request : requests) out.push_back(actionOf(request));
    return out;
  }
  // The mirrored engine commands' actions, in order.
  std::vector<std::string> mirrored() const {
    std::vector<std::string> out;
    for (const core::json::Value& command : engine.calls) out.push_back(zelvan::testing::ScriptedEngine::route(command));
    return out;
  }

  zelvan::ui::ChangeNotifier& sharingChanges() override { return *this; }
  core::json::Value status() const override { return statusMap; }
  const QString& endpointId() const override { return endpoint; }
  bool signedIn() const override { return statusMap.find("account_id") != nullptr; }
  bool foreground() const override { return inForeground; }
  bool capturing() const override { return capture; }
  bool keepOnDevice() const override { return keepLocal; }
  std::int64_t sharingRevision() const override { return revision; }
  zelvan::ui::NotebookApi& sharingEngine() override { return engineOverride ? *engineOverride : engine; }
  QCoro::Task<> openSharingRules() override {
    ++rulesOpened;
    co_return;
  }

  QCoro::Task<core::json::Value> requestSharing(core::json::Value request) override {
    requests.push_back(request);
    const std::string action = actionOf(request);
    if (!signedIn() || !inForeground || capture || keepLocal || waiting) {
      ++refused;
      throw zelvan::ui::SharingStateError(kNotReady);
    }
    auto found = replies.find(action);
    if (found == replies.end() || found->second.empty()) {
      throw zelvan::ui::SharingStateError(QStringLiteral("Account request failed"));
    }
    const Reply answer = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    waiting = true;
    if (answer.hold) {
      zelvan::ui::Latch latch = *answer.hold;
      co_await latch;
    }
    waiting = false;
    if (answer.failure) throw zelvan::ui::SharingStateError(*answer.failure);
    if (action != "list" && action != "peers" && action != "rules" && action != "block" && action != "report") {
      ++revision;
      changed();
    }
    co_return core::json::Value(answer.value);
  }

 private:
  static std::string actionOf(const core::json::Value& request) {
    const core::json::Value* action = request.is_object() ? request.find("action") : nullptr;
    return action != nullptr && action->is_string() ? action->as_string() : std::string();
  }
};

}  // namespace desktop_testing
