/*
 * Turns one delivery into a result map. A send reads the destination stored for the rule's
 * revision, compares its kind with the delivery's, and then either posts the content or hands the
 * engine a directory to write into. It remembers the generation it began with; once the policy
 * closes or a cancel raises the generation, its next check ends it as "paused". Content is fetched
 * from the engine part by part while the request is open, and one scope object ties together the
 * deadline, the exchange and the pointer that a cancel uses.
 */
#include "automations/automation_sender.h"

#include <QByteArray>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/http_exchange.h"
#include "engine/retry_after.h"
#include "engine/storage_failure.h"
#include "text/base64.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

QString deliveryText(const Value& map, std::string_view key) {
  const Value* member = map.is_object() ? map.find(key) : nullptr;
  return member != nullptr && member->is_string() ? QString::fromStdString(member->as_string()) : QString();
}

// A missing or non-integer member counts as 0; without "parts", for example, the body stays empty.
std::int64_t deliveryInteger(const Value& map, std::string_view key) {
  const Value* member = map.is_object() ? map.find(key) : nullptr;
  return member != nullptr ? member->to_i64().value_or(0) : 0;
}

// The common part of the engine commands about one attempt; the callers add "directory" or
// "sequence".
Value attemptCommand(const char* action, const Value& delivery, std::int64_t nowMs) {
  Value command = Value::object();
  command.set("action", action);
  command.set("id", deliveryText(delivery, "id").toStdString());
  command.set("attempt_id", deliveryText(delivery, "attempt_id").toStdString());
  command.set("now_ms", nowMs);
  return command;
}

HttpRequest webhookRequest(const Value& delivery, const WebhookDestination& hook) {
  HttpRequest request;
  request.method = "POST";
  request.url = hook.url();
  request.streamedBody = true;
  const Value* event = delivery.find("event");
  // The length is declared before the first part is fetched, so the decoded parts must add up to
  // "bytes". The idempotency key is the delivery's id, not the attempt's, so a repeated attempt
  // carries the same key.
  request.headers = {
      {"content-length", QByteArray::number(static_cast<qlonglong>(deliveryInteger(delivery, "bytes")))},
      {"content-type", "application/json; charset=utf-8"},
      {"x-quadrel-event-id", event != nullptr ? deliveryText(*event, "id").toUtf8() : QByteArray()},
      {"idempotency-key", deliveryText(delivery, "id").toUtf8()},
  };
  // An empty bearer counts as none: no authorization header is sent.
  if (hook.bearer() && !hook.bearer()->isEmpty()) {
    request.headers.emplace_back("authorization", "Bearer " + hook.bearer()->toUtf8());
  }
  return request;
}

}  // namespace

Value automationCommand(Value command) {
  Value wrapped = Value::object();
  wrapped.set("op", "automation");
  wrapped.set("command", std::move(command));
  return wrapped;
}

// Named, not file-local: a coroutine frame holds it.
namespace sender_parts {

// Releases what a web-hook send holds on every way out.
struct SendScope {
  SendScope(channel::Clock& clock, HttpExchange& exchange, HttpExchange*& current, std::shared_ptr<bool> timedOut)
      : clock(clock), exchange(exchange), current(current) {
    // From here on a cancel can reach the running exchange.
    current = &exchange;
    // Past the deadline whatever the request is doing fails.
    deadline = clock.oneShot(AutomationSender::kDeadline, [timedOut, &exchange]() {
      *timedOut = true;
      // The flag is set before the abort, so the failure that the abort causes is already known as
      // a timeout.
      exchange.abort();
    });
  }
  SendScope(const SendScope&) = delete;
  SendScope& operator=(const SendScope&) = delete;
  channel::Clock& clock;
  HttpExchange& exchange;
  HttpExchange*& current;
  channel::Clock::TimerId deadline{};
  // The timer is stopped first because its callback refers to the exchange. The abort runs after a
  // good answer too. The pointer is cleared only if it still names this exchange, as a cancel may
  // have cleared it already.
  ~SendScope() {
    clock.stop(deadline);
    exchange.abort();
    if (current == &exchange) current = nullptr;
  }
};

}  // namespace sender_parts

using sender_parts::SendScope;

AutomationSender::AutomationSender(NotebookApi& engine, const SecureWebhookKeys& keys,
                                   const SystemAutomationFolderAccess& folders, std::function<bool()> allowed,
                                   channel::Clock& clock)
    : engine_(engine), keys_(keys), folders_(folders), allowed_(std::move(allowed)), clock_(clock) {}

bool AutomationSender::permitted(std::int64_t generation) const { return allowed_() && generation_ == generation; }

// The test captures the sender itself and the generation by value, so it must not be used after
// the sender is gone.
std::function<bool()> AutomationSender::permission(std::int64_t generation) const {
  return [this, generation]() { return permitted(generation); };
}

// The generation goes up before the abort, so a send woken by the abort finds its permission gone
// and reports "paused" instead of "network". The pointer is emptied before the abort runs as well.
void AutomationSender::cancel() {
  ++generation_;
  if (current_ != nullptr) std::exchange(current_, nullptr)->abort();
}

QCoro::Task<Value> AutomationSender::call(Value command, std::function<bool()> guard) {
  Value wrapped = automationCommand(std::move(command));
  Value reply = co_await engine_.callWhile(std::move(wrapped), std::move(guard));
  co_return reply;
}

QCoro::Task<Value> AutomationSender::send(Value delivery) {
  // The number this send is measured against: begun at 4, it fails each later check once a cancel
  // has made it 5.
  const std::int64_t generation = generation_;
  if (!permitted(generation)) co_return failedDelivery("paused");
  std::shared_ptr<const AutomationDestination> destination;
  try {
    destination = co_await keys_.read(deliveryText(delivery, "rule_id"), deliveryInteger(delivery, "rule_revision"));
  } catch (...) {
    co_return failedDelivery("missing_credentials");
  }
  // The policy or the generation may have changed during the keyring read, and "paused" takes
  // precedence over a missing destination.
  if (!permitted(generation)) co_return failedDelivery("paused");
  if (!destination) co_return failedDelivery("missing_credentials");
  QString kind = deliveryText(delivery, "destination_kind");
  if (kind.isEmpty()) kind = QStringLiteral("webhook");
  if (destination->kind() != kind) co_return failedDelivery("destination_unavailable");
  if (const auto* folder = dynamic_cast<const FolderDestination*>(destination.get())) {
    Value result = co_await sendFolder(std::move(delivery), folder->folder(), generation);
    co_return result;
  }
  // Passed on as a shared pointer so that the hook stays alive for the whole post.
  const auto hook = std::dynamic_pointer_cast<const WebhookDestination>(destination);
  Value result = co_await post(std::move(delivery), hook, generation);
  co_return result;
}

// The action keeps its own delivery and gives publish a copy. The lambda is no coroutine itself:
// the task it returns owns its arguments and does not depend on the lambda's captures.
SystemAutomationFolderAccess::FolderAction AutomationSender::publishing(Value delivery, std::int64_t generation) {
  return [this, delivery = std::move(delivery), generation](QString directory) {
    return publish(delivery, generation, std::move(directory));
  };
}

QCoro::Task<Value> AutomationSender::publish(Value delivery, std::int64_t generation, QString directory) {
  // Asked again because time may have passed between the start of the send and the moment the
  // folder is open.
  if (!permitted(generation)) co_return failedDelivery("paused");
  Value command = attemptCommand("publish_folder", delivery, clock_.wallMs());
  command.set("directory", directory.toStdString());
  Value result = co_await call(std::move(command), permission(generation));
  co_return result;
}

QCoro::Task<Value> AutomationSender::sendFolder(Value delivery, AutomationFolder folder, std::int64_t generation) {
  const char* failure = nullptr;
  try {
    Value result = co_await folders_.withFolder(std::move(folder), publishing(std::move(delivery), generation));
    co_return result;
  } catch (const StorageFailure& storage) {
    const QString& code = storage.code();
    // These three codes mean that the work was held back, not that the folder is bad:
    // "capture_priority" gives "paused", while "invalid_config" gives "destination_unavailable".
    failure = code == u"capture_priority" || code == u"local_only" || code == u"cancelled" ? "paused"
                                                                                            : "destination_unavailable";
  } catch (...) {
    failure = "destination_unavailable";
  }
  // A lost permission outranks whatever failure was noted above.
  if (!permitted(generation)) failure = "paused";
  co_return failedDelivery(failure);
}

QCoro::Task<Value> AutomationSender::post(Value delivery, std::shared_ptr<const WebhookDestination> hook,
                                          std::int64_t generation) {
  HttpRequest request = webhookRequest(delivery, *hook);
  HttpExchange exchange(clock_, std::move(request), kConnectLimit);
  const auto timedOut = std::make_shared<bool>(false);
  // Declared after the exchange and so destroyed before it, which the abort in its destructor
  // needs.
  const SendScope scope(clock_, exchange, current_, timedOut);
  const std::int64_t parts = deliveryInteger(delivery, "parts");
  const char* failure = nullptr;
  try {
    for (std::int64_t sequence = 0; sequence < parts; ++sequence) {
      if (!permitted(generation)) co_return failedDelivery("paused");
      Value command = attemptCommand("part", delivery, clock_.wallMs());
      command.set("sequence", sequence);
      // This guard knows the policy only; the generation is covered by the checks before and after
      // the call, which also drop a part that arrives after a cancel.
      const Value part = co_await call(std::move(command), allowed_);
      if (!permitted(generation)) co_return failedDelivery("paused");
      // Decoded where the reply holds it: no copy of the text on the way.
      const Value* data = part.is_object() ? part.find("data") : nullptr;
      // Thrown to the handler below, which reports an unreadable part as "network".
      if (data == nullptr || !data->is_string()) throw HttpFailure("unreadable part");
      const std::optional<std::vector<std::uint8_t>> decoded = core::text::decode_base64(data->as_string());
      if (!decoded) throw HttpFailure("unreadable part");
      exchange.writeBody(
          QByteArray(reinterpret_cast<const char*>(decoded->data()), static_cast<qsizetype>(decoded->size())));
      // The next part is not fetched before the exchange has taken this one, so large content is
      // not piled up here.
      co_await exchange.bodyTaken();
    }
    if (!permitted(generation)) co_return failedDelivery("paused");
    exchange.endBody();
    const HttpHead head = co_await exchange.head();
    // The present time is needed because a retry-after header may hold a date instead of seconds.
    // A status 503 with "120" gives 120000 ms.
    co_return webhookAnswerResult(head.status, head.header("retry-after"), clock_.wallMs());
  } catch (...) {
    // Any failure lands here, a refused engine call included; the check below turns that one into
    // "paused".
    failure = *timedOut ? "timeout" : "network";
  }
  if (!permitted(generation)) failure = "paused";
  co_return failedDelivery(failure);
}

}  // namespace zelvan::ui
