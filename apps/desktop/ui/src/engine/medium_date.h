// Instants shown in the user's locale, as ICU writes them, and times within
// a recording.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace zelvan::ui {

// The greatest distance of an instant from the epoch, in milliseconds.
inline constexpr std::int64_t kLastInstantMs = 8'640'000'000'000'000;

// The locale's medium date of an instant (milliseconds since the epoch),
// with its short time of day when `withTime`; none outside the range of
// instants or when ICU has no format for the locale.
std::optional<QString> mediumDate(std::int64_t unixMs, bool withTime = false);

// A recording time as minutes (at least two digits, never wrapped into
// hours), ":" and two-digit seconds.
QString formatTime(std::int64_t ms);

}  // namespace zelvan::ui
