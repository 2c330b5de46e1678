/*
 * Fills in, for each rule of the engine's reply, where it delivers and whether the keyring holds a
 * fitting destination. The rules are handled one after another, each waiting for its own keyring
 * read, and the reply is changed in place and handed back. A reply without a "rules" array comes
 * back as it was.
 */
#include "automations/automation_rules.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zelvan::ui {

using core::json::Value;

namespace {

// A null map, a missing member and a member of another type all give the empty text, which the
// callers treat as not set.
std::string ruleText(const Value* map, std::string_view key) {
  const Value* member = map != nullptr && map->is_object() ? map->find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

}  // namespace

// `keys` is held by reference across the waits, so it must outlive the task.
QCoro::Task<Value> annotatedRules(Value reply, const SecureWebhookKeys& keys) {
  Value* rules = reply.is_object() ? reply.find("rules") : nullptr;
  if (rules == nullptr || !rules->is_array()) co_return reply;
  for (Value& rule : rules->as_array()) {
    if (!rule.is_object()) continue;
    const Value* config = rule.find("config");
    std::string kind = ruleText(config, "destination_kind");
    if (kind.empty()) kind = "webhook";
    std::string name = kind == "folder" ? "Chosen folder" : "Connected webhook";
    bool available = false;
    const Value* revisionValue = rule.find("revision");
    std::int64_t revision = 0;
    if (revisionValue != nullptr) revision = revisionValue->to_i64().value_or(0);
    const QString ruleId = QString::fromStdString(ruleText(config, "id"));
    try {
      const std::shared_ptr<const AutomationDestination> stored = co_await keys.read(ruleId, revision);
      // A stored destination of the other kind counts as unavailable, and the general name stays.
      available = stored && stored->kind().toStdString() == kind;
      if (available && kind == "folder") {
        // The cast relies on the kind check just made.
        name = static_cast<const FolderDestination&>(*stored).folder().displayName.toStdString();
      }
    } catch (...) {
      // One entry that cannot be read must not spoil the listing of the other rules.
      available = false;
    }
    rule.set("destination_kind", kind);
    rule.set("destination_name", name);
    rule.set("destination_available", available);
  }
  co_return reply;
}

}  // namespace zelvan::ui
