/*
 * Builds the engine commands behind the automation screens and keeps the destinations, filed by
 * rule id and revision, in step with the rules the engine stores. Listing, history, retry and
 * cleanup go straight to `call`; enabling, removing and saving pass through `edit`, which queues
 * them one behind another and has the delivery passes settle first. A save has two halves, the
 * engine's new revision and then the keyring entry for it, and `unsaved_` holds the destination
 * when the second half fails.
 */
#include "automations/webhook_automations.h"

#include <exception>

#include "attachments/file_dialogs.h"
#include "automations/automation_rules.h"
#include "engine/waits.h"
#include "vault/vault_access.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Shared by failures to read, match or store a destination; the message tells these cases apart.
const QString kDestinationUnavailable = QStringLiteral("destination_unavailable");
const QString kChooseAgain = QStringLiteral("Choose the automation destination again.");

Value ruleCommand(const char* action) {
  Value command = Value::object();
  command.set("action", action);
  return command;
}

// A null or non-object map, a missing member and a non-string member all give an empty string, so
// callers test `isEmpty()` and cannot tell an absent member from "".
QString ruleMember(const Value* map, std::string_view key) {
  const Value* member = map != nullptr && map->is_object() ? map->find(key) : nullptr;
  return member != nullptr && member->is_string() ? QString::fromStdString(member->as_string()) : QString();
}

// None for a missing or non-integer revision, which `enableRule` then counts as a mismatch.
std::optional<std::int64_t> ruleRevision(const Value& rule) {
  const Value* revision = rule.is_object() ? rule.find("revision") : nullptr;
  return revision != nullptr ? revision->to_i64() : std::nullopt;
}

// An absent value is sent as an explicit null: a new rule goes out with "expected_revision":null.
Value optionalInteger(std::optional<std::int64_t> value) { return value ? Value(*value) : Value(nullptr); }

// A configuration without a kind counts as a web hook.
QString configuredKind(const Value* config) {
  const QString kind = ruleMember(config, "destination_kind");
  return kind.isEmpty() ? QStringLiteral("webhook") : kind;
}

// Drops the reply but not a failure: the await rethrows what the edit threw.
QCoro::Task<> withoutReply(QCoro::Task<Value> edit) { co_await edit; }

}  // namespace

// The sender's check reads `passes_`, which is constructed after it, so it must not run before
// construction has finished. The declaration order in the class matters for the rest as well: the
// keys and folders exist before the sender that refers to them, and the sender before the passes.
DesktopWebhookAutomations::DesktopWebhookAutomations(NotebookApi& engine, SecureKeyStorage& storage,
                                                     FileDialogs& dialogs,
                                                     SystemAutomationFolderAccess::ParentWindow parent,
                                                     std::function<bool()> policy, channel::Clock& clock)
    : engine_(engine),
      clock_(clock),
      keys_(storage),
      folders_(dialogs, std::move(parent)),
      sender_(engine, keys_, folders_, [this]() { return passes_.allowed(); }, clock),
      passes_(engine, keys_, sender_, std::move(policy), [this]() { return editsRunning_ > 0; }, clock,
              [this]() { notifyListeners(); }) {}

DesktopWebhookAutomations::~DesktopWebhookAutomations() = default;

void DesktopWebhookAutomations::start() { passes_.start(); }

QCoro::Task<> DesktopWebhookAutomations::poll() { return passes_.poll(); }

QCoro::Task<Value> DesktopWebhookAutomations::call(Value command) {
  Value reply = co_await engine_.call(automationCommand(std::move(command)));
  co_return reply;
}

// Not queued behind the edits, so a list taken while one runs can show a revision that is about to
// be replaced; `enable` therefore checks the revision again.
QCoro::Task<Value> DesktopWebhookAutomations::rules() {
  Value reply = co_await call(ruleCommand("rules"));
  Value annotated = co_await annotatedRules(std::move(reply), keys_);
  co_return annotated;
}

QCoro::Task<Value> DesktopWebhookAutomations::history(std::optional<std::int64_t> before) {
  Value command = ruleCommand("history");
  command.set("before", optionalInteger(before));
  Value reply = co_await call(std::move(command));
  co_return reply;
}

QCoro::Task<> DesktopWebhookAutomations::retry(QString id) {
  Value command = ruleCommand("retry");
  command.set("id", id.toStdString());
  command.set("now_ms", clock_.wallMs());
  co_await call(std::move(command));
}

QCoro::Task<> DesktopWebhookAutomations::cancelDelivery(QString id) {
  // The sender is told no id: whatever it is sending stops, even when that belongs to another
  // delivery.
  cancel();
  Value command = ruleCommand("cancel");
  command.set("id", id.toStdString());
  co_await call(std::move(command));
}

QCoro::Task<Value> DesktopWebhookAutomations::cleanup(std::int64_t beforeMs) {
  Value command = ruleCommand("cleanup");
  command.set("before_ms", beforeMs);
  // Bounds one call; whoever wants all the older history gone repeats it while the reply says
  // "more".
  command.set("limit", 50);
  Value reply = co_await call(std::move(command));
  co_return reply;
}

QCoro::Task<std::optional<AutomationFolder>> DesktopWebhookAutomations::chooseAutomationFolder() {
  return folders_.choose();
}

QCoro::Task<std::optional<QString>> DesktopWebhookAutomations::chooseFolder() {
  const std::optional<AutomationFolder> folder = co_await folders_.choose();
  if (!folder) co_return std::nullopt;
  co_return std::optional<QString>(folder->value);
}

void DesktopWebhookAutomations::cancel() { sender_.cancel(); }

// Only the loss of permission acts here. When the policy holds again, nothing is started from this
// place.
void DesktopWebhookAutomations::policyChanged() {
  if (!allowed()) cancel();
}

QCoro::Task<> DesktopWebhookAutomations::shutdown() {
  co_await passes_.shutdown();
  if (lastEdit_) {
    // Waiting for the last edit covers the earlier ones, since each opens its latch only after its
    // predecessor's. The local copy keeps the latch alive: the edit resets `lastEdit_` before it
    // opens it.
    const std::shared_ptr<Latch> last = lastEdit_;
    co_await *last;
  }
  // Cleared last, because a save that was still running may have added an entry.
  unsaved_.clear();
}

// Runs one edit at a time by chaining latches: with A running, B waits for A's latch and C for
// B's. The operation's failure is carried past the clean-up and rethrown at the end.
QCoro::Task<Value> DesktopWebhookAutomations::edit(EditOperation operation) {
  const std::shared_ptr<Latch> predecessor = lastEdit_;
  const auto own = std::make_shared<Latch>();
  // Set before the first wait, so that an edit begun in the meantime queues behind this one and
  // not beside it.
  lastEdit_ = own;
  if (predecessor) co_await *predecessor;
  std::exception_ptr failure;
  Value result;
  bool counted = false;
  try {
    if (passes_.closed()) throw StorageFailure::closed();
    // Raised before the cancel, so that the passes already see an edit running when the current
    // send stops and do not hold the way open for another.
    ++editsRunning_;
    counted = true;
    cancel();
    co_await passes_.settled();
    // Asked a second time because the service can close while this edit waits for the passes to
    // settle.
    if (passes_.closed()) throw StorageFailure::closed();
    result = co_await operation();
  } catch (...) {
    // Kept instead of thrown on: leaving here would skip `own->open()`, and every later edit would
    // wait forever.
    failure = std::current_exception();
  }
  // An edit that found the service closed at the first check never raised the count and must not
  // lower it. Listeners are told after a failure too, as a failed save may still have changed the
  // rule.
  if (counted) {
    --editsRunning_;
    if (!passes_.closed()) notifyListeners();
  }
  // When another edit has queued meanwhile, `lastEdit_` is that edit's latch and has to stay.
  if (lastEdit_ == own) lastEdit_.reset();
  own->open();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<> DesktopWebhookAutomations::enable(QString id, bool enabled, std::int64_t revision) {
  // Captured by value, because the operation may run long after this call returned, once the
  // earlier edits are done.
  EditOperation operation = [this, id, enabled, revision]() { return enableRule(id, enabled, revision); };
  return withoutReply(edit(std::move(operation)));
}

QCoro::Task<> DesktopWebhookAutomations::remove(QString id, std::int64_t revision) {
  EditOperation operation = [this, id, revision]() { return removeRule(id, revision); };
  return withoutReply(edit(std::move(operation)));
}

QCoro::Task<Value> DesktopWebhookAutomations::configure(Value config,
                                                        std::shared_ptr<const AutomationDestination> destination,
                                                        std::optional<std::int64_t> expectedRevision) {
  EditOperation operation = [this, config, destination, expectedRevision]() {
    return saveRule(config, destination, expectedRevision);
  };
  return edit(std::move(operation));
}

QCoro::Task<Value> DesktopWebhookAutomations::configureFolder(Value config, AutomationFolder folder,
                                                              std::optional<std::int64_t> expectedRevision) {
  // A configuration that is no object starts empty, and a missing format becomes markdown:
  // {"name":"Notes"} is saved with "destination_kind":"folder" and "format":"markdown".
  if (!config.is_object()) config = Value::object();
  config.set("destination_kind", "folder");
  QString format = ruleMember(&config, "format");
  if (format.isEmpty()) format = QStringLiteral("markdown");
  config.set("format", format.toStdString());
  return configure(std::move(config), std::make_shared<FolderDestination>(std::move(folder)), expectedRevision);
}

QCoro::Task<Value> DesktopWebhookAutomations::updateConfiguredRule(Value config, std::int64_t revision) {
  EditOperation operation = [this, config, revision]() { return updateRule(config, revision); };
  return edit(std::move(operation));
}

QCoro::Task<std::shared_ptr<const AutomationDestination>> DesktopWebhookAutomations::storedDestination(
    QString id, std::int64_t revision) const {
  // An unreadable keyring entry is as good as none: the destination has to
  // be chosen again.
  std::shared_ptr<const AutomationDestination> stored;
  try {
    stored = co_await keys_.read(id, revision);
  } catch (...) {
    stored.reset();
  }
  co_return stored;
}

QCoro::Task<Value> DesktopWebhookAutomations::enableRule(QString id, bool enabled, std::int64_t revision) {
  // Taken after `edit` made its own cancel and before the first wait here, so the comparison
  // further down notices only a cancel that came while the rules and the keyring were read.
  const std::int64_t generation = sender_.generation();
  // Pausing skips these checks: a rule whose destination is lost can still be paused.
  if (enabled) {
    const Value listed = co_await call(ruleCommand("rules"));
    const Value* rules = listed.is_object() ? listed.find("rules") : nullptr;
    const Value* found = nullptr;
    if (rules != nullptr && rules->is_array()) {
      for (const Value& rule : rules->as_array()) {
        if (rule.is_object() && ruleMember(rule.find("config"), "id") == id) found = &rule;
      }
    }
    if (found == nullptr) throw StorageFailure(QStringLiteral("not_found"), QStringLiteral("This automation was removed."));
    // A screen still showing revision 3 of a rule now at 4 ends here. The engine gets the expected
    // revision as well, for a change after this list.
    if (ruleRevision(*found) != revision) {
      throw StorageFailure(QStringLiteral("conflict"), QStringLiteral("This automation changed. Reopen it to continue."));
    }
    const QString kind = configuredKind(found->find("config"));
    const std::shared_ptr<const AutomationDestination> stored = co_await storedDestination(id, revision);
    // An entry of the other kind, such as a folder under a web-hook rule, is refused like a
    // missing one.
    if (!stored || stored->kind() != kind) throw StorageFailure(kDestinationUnavailable, kChooseAgain);
    if (passes_.closed() || generation != sender_.generation()) {
      throw StorageFailure(QStringLiteral("cancelled"),
                           QStringLiteral("Enabling this automation was cancelled. It remains paused."));
    }
  }
  Value command = ruleCommand("enable");
  command.set("id", id.toStdString());
  command.set("enabled", enabled);
  command.set("expected_revision", revision);
  Value reply = co_await call(std::move(command));
  co_return reply;
}

QCoro::Task<Value> DesktopWebhookAutomations::removeRule(QString id, std::int64_t revision) {
  Value command = ruleCommand("remove");
  command.set("id", id.toStdString());
  command.set("expected_revision", revision);
  command.set("now_ms", clock_.wallMs());
  Value reply = co_await call(std::move(command));
  // Local state goes only after the engine has removed the rule; a refusal throws above and leaves
  // it all in place. A pending delivery of another rule is kept.
  if (passes_.pendingRule() == id) passes_.dropPending();
  unsaved_.erase(id);
  passes_.forgetRule(id);
  co_await passes_.clearRemovedKeys();
  co_return reply;
}

// The engine saves first because the keyring entry is filed under the id and revision it answers.
// A new rule might come back at revision 1 and its destination is written for 1; an update
// expecting 1 gets a new revision, writes for that and then deletes the other entries.
QCoro::Task<Value> DesktopWebhookAutomations::saveRule(Value config,
                                                       std::shared_ptr<const AutomationDestination> destination,
                                                       std::optional<std::int64_t> expectedRevision) {
  if (!config.is_object()) config = Value::object();
  // The destination decides the kind, whatever the configuration said.
  config.set("destination_kind", destination->kind() == u"webhook" ? "webhook" : "folder");
  Value command = ruleCommand("save");
  command.set("config", std::move(config));
  command.set("expected_revision", optionalInteger(expectedRevision));
  command.set("enabled", false);
  Value rule = co_await call(std::move(command));
  const QString id = ruleMember(rule.is_object() ? rule.find("config") : nullptr, "id");
  const std::int64_t revision = ruleRevision(rule).value_or(0);

  bool written = false;
  try {
    co_await keys_.write(id, revision, destination);
    written = true;
  } catch (...) {
    // A handler cannot contain `co_await`, so the outcome goes into a flag and the undoing happens
    // outside.
    written = false;
  }
  if (!written) {
    if (!expectedRevision) {
      bool undone = false;
      try {
        Value undo = ruleCommand("remove");
        undo.set("id", id.toStdString());
        undo.set("expected_revision", revision);
        undo.set("now_ms", clock_.wallMs());
        co_await call(std::move(undo));
        undone = true;
      } catch (...) {
        // When the undo fails too, the new rule remains, paused, and is treated below like an
        // update: its destination is held in memory.
        undone = false;
      }
      if (undone) {
        passes_.forgetRule(id);
        co_await passes_.clearRemovedKeys();
        throw StorageFailure(kDestinationUnavailable,
                             QStringLiteral("The destination could not be saved. No automation was enabled. Try again."));
      }
    }
    // The engine holds the new revision now and cancelled the old one's
    // deliveries with the save: the old entry opens nothing anymore. The
    // destination waits here for the next update of the new revision.
    if (expectedRevision) {
      try {
        co_await keys_.remove(id, *expectedRevision);
      } catch (...) {
        // Left for the next successful update or the rule's removal.
        logCaught();
      }
    }
    // Kept with the new revision, which the caller learns from the rule in the failure and passes
    // to its next update.
    unsaved_[id] = UnsavedDestination{revision, destination};
    throw AutomationConfigurationFailure(
        kDestinationUnavailable,
        QStringLiteral("Changes were saved paused. The destination could not be saved; try again."), rule);
  }
  unsaved_.erase(id);
  if (expectedRevision) {
    // Also the entries an earlier failed update could not delete.
    try {
      co_await keys_.deleteOtherRevisions(id, revision);
    } catch (...) {
      // They open nothing; removing the rule deletes them.
      logCaught();
    }
  }
  co_return rule;
}

QCoro::Task<Value> DesktopWebhookAutomations::updateRule(Value config, std::int64_t revision) {
  const QString id = ruleMember(&config, "id");
  std::shared_ptr<const AutomationDestination> destination;
  const auto unsaved = unsaved_.find(id);
  // Say an update from 4 saved revision 5 but the keyring refused the entry: a retry at 5 finds
  // the destination here, while one at 4 has to look in the keyring.
  if (unsaved != unsaved_.end() && unsaved->second.revision == revision) {
    destination = unsaved->second.destination;
  } else {
    destination = co_await storedDestination(id, revision);
  }
  if (!destination) throw StorageFailure(kDestinationUnavailable, kChooseAgain);
  // Calls `saveRule` directly: `configure` would queue behind the edit this already runs in, and
  // neither would finish.
  Value saved = co_await saveRule(std::move(config), std::move(destination), revision);
  co_return saved;
}

}  // namespace zelvan::ui
