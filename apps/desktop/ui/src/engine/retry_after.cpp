/*
 * Reads a Retry-After value into a bounded wait and wraps a receiver's answer as the JSON result
 * for the engine. webhookAnswerResult checks the status first, then asks retryAfterMs, which takes
 * plain digits itself and leaves the rest to httpDateMs. The date forms are told apart by word
 * count and punctuation, and all end in toMs, which checks the ranges. The current time is passed
 * in, so nothing here reads a clock.
 */
#include "engine/retry_after.h"

#include <QList>

#include <algorithm>
#include <array>

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kShortDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<const char*, 7> kLongDays{"Monday", "Tuesday", "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};

// Empty text is not a number, so an absent header falls through to the date forms and gives
// nothing.
bool allDigits(const QByteArray& text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of exactly `width` digits (or 1 to `width` when `loose`).
std::optional<int> number(const QByteArray& text, qsizetype width, bool loose = false) {
  // The callers' widths of 2 and 4 keep toInt far from overflow.
  if (!allDigits(text) || text.size() > width || (!loose && text.size() != width)) return std::nullopt;
  return text.toInt();
}

std::optional<int> month(const QByteArray& text) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (text == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

template <std::size_t N>
bool oneOf(const QByteArray& text, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* name) { return text == name; });
}

// Days since 1970-01-01 of a civil date.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from 1 March, which puts the leap day at the very end of a year.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  // Days since 1 March: 6 November gives (153 * 8 + 2) / 5 + 5 = 250.
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last number moves the zero day to 1970-01-01. For
  // 1994-11-06: 4 * 146097 + 144155 - 719468 = 9075 days.
  return era * 146097 + doe - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be within 1 to 12, or the index leaves the array; month() yields nothing else.
  return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

std::optional<std::int64_t> toMs(int year, std::optional<int> month, std::optional<int> day, const QByteArray& time) {
  const QList<QByteArray> clock = time.split(':');
  if (!month || !day || clock.size() != 3) return std::nullopt;
  const auto hour = number(clock[0], 2);
  const auto minute = number(clock[1], 2);
  const auto second = number(clock[2], 2);
  // Second 60 admits a leap second, which counts as the first second of the next minute.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  if (*day < 1 || *day > daysInMonth(year, *month)) return std::nullopt;
  const std::int64_t seconds = daysFromCivil(year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return seconds * 1000;
}

}  // namespace

std::optional<std::int64_t> httpDateMs(const QByteArray& text, std::int64_t nowMs) {
  const QList<QByteArray> words = text.split(' ');
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (words.size() == 6 && words[0].endsWith(',') && oneOf(words[0].chopped(1), kShortDays) && words[5] == "GMT") {
    const auto year = number(words[3], 4);
    if (!year) return std::nullopt;
    return toMs(*year, month(words[2]), number(words[1], 2), words[4]);
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT": a year more than 50 years ahead is in
  // the past century.
  if (words.size() == 4 && words[0].endsWith(',') && oneOf(words[0].chopped(1), kLongDays) && words[3] == "GMT") {
    const QList<QByteArray> date = words[1].split('-');
    if (date.size() != 3) return std::nullopt;
    const auto shortYear = number(date[2], 2);
    if (!shortYear) return std::nullopt;
    // Estimates the current year from the mean Gregorian year in milliseconds.
    const int nowYear = 1970 + static_cast<int>(nowMs / 31'556'952'000);
    int year = nowYear / 100 * 100 + *shortYear;
    // In 2026, "94" first becomes 2094, which is past 2076, and so 1994; "26" stays 2026.
    if (year > nowYear + 50) year -= 100;
    return toMs(year, month(date[1]), number(date[0], 2), words[2]);
  }
  // "Sun Nov  6 08:49:37 1994": a one-digit day follows two spaces.
  QList<QByteArray> parts = words;
  // Splitting at two spaces leaves an empty word; dropping it gives five parts for either day
  // width.
  parts.removeAll(QByteArray());
  // The blanks are counted in the original text: five for a one-digit day, four for a two-digit
  // one.
  if (parts.size() == 5 && oneOf(parts[0], kShortDays) && text.count(' ') == (parts[2].size() == 1 ? 5 : 4)) {
    const auto year = number(parts[4], 4);
    if (!year) return std::nullopt;
    return toMs(*year, month(parts[1]), number(parts[2], 2, true), parts[3]);
  }
  return std::nullopt;
}

std::optional<std::int64_t> retryAfterMs(const QByteArray& value, std::int64_t nowMs) {
  const QByteArray text = value.trimmed();
  if (allDigits(text)) {
    // Long enough to overflow is longer than a day.
    if (text.size() > 9) return kRetryAfterLimitMs;
    // Capped in seconds before multiplying: 999999 becomes 86400, then 86400000 ms.
    return std::min<std::int64_t>(text.toLongLong(), kRetryAfterLimitMs / 1000) * 1000;
  }
  const auto date = httpDateMs(text, nowMs);
  if (!date) return std::nullopt;
  // A date already past gives 0, a wait that has run out, rather than nothing.
  return std::clamp<std::int64_t>(*date - nowMs, 0, kRetryAfterLimitMs);
}

Value webhookAnswerResult(int status, const QByteArray& retryAfter, std::int64_t nowMs) {
  if (status < 100 || status > 599) return failedDelivery("network");
  Value result = Value::object();
  result.set("kind", "http");
  result.set("status", status);
  const auto wait = retryAfterMs(retryAfter, nowMs);
  // The key is present even without a wait, holding null.
  result.set("retry_after_ms", wait ? Value(*wait) : Value(nullptr));
  return result;
}

Value failedDelivery(const char* code) {
  Value result = Value::object();
  result.set("kind", "failed");
  result.set("code", code);
  return result;
}

}  // namespace zelvan::ui
