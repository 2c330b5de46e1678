// What a web-hook receiver's answer tells the engine: its status and the
// wait it asks for in its Retry-After header (delay seconds or an HTTP
// date, read strictly).
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

#include "json/value.h"

namespace zelvan::ui {

// The longest wait taken from a receiver: one day.
inline constexpr std::int64_t kRetryAfterLimitMs = 86'400'000;

// Milliseconds since the epoch of an HTTP date in any of its three forms
// (IMF-fixdate, the obsolete RFC 850 and asctime forms); nothing otherwise.
std::optional<std::int64_t> httpDateMs(const QByteArray& text, std::int64_t nowMs);

// The wait in milliseconds, within 0 and a day, of a Retry-After value at
// `nowMs`; nothing for a negative number, an unreadable value or none.
std::optional<std::int64_t> retryAfterMs(const QByteArray& value, std::int64_t nowMs);

// The delivery result of an answer: {"kind": "http", "status",
// "retry_after_ms"}. A status outside 100-599 (or none) is no HTTP answer
// the engine can take: it is a network failure, retried like one.
core::json::Value webhookAnswerResult(int status, const QByteArray& retryAfter, std::int64_t nowMs);

// A delivery that failed with `code` ("network", "timeout", "paused"...).
core::json::Value failedDelivery(const char* code);

}  // namespace zelvan::ui
