#include "engine/medium_date.h"

#include <QLocale>

#include <memory>
#include <string>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zelvan::ui {

namespace {

QString fromIcu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// The locale's medium date and short time formats, made again only when the
// locale changes: a list of many entries formats many dates. One set per
// thread, as an ICU format is not to be shared between threads.
struct MediumDateFormats {
  std::string locale;
  std::unique_ptr<icu::DateFormat> day;
  std::unique_ptr<icu::DateFormat> time;
};

const MediumDateFormats& mediumDateFormats() {
  thread_local MediumDateFormats formats;
  std::string name = QLocale().name().toStdString();
  if (formats.locale != name || !formats.day || !formats.time) {
    const icu::Locale locale(name.c_str());
    formats.day.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    formats.time.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    formats.locale = std::move(name);
  }
  return formats;
}

}  // namespace

std::optional<QString> mediumDate(std::int64_t unixMs, bool withTime) {
  if (unixMs < -kLastInstantMs || unixMs > kLastInstantMs) return std::nullopt;
  const MediumDateFormats& formats = mediumDateFormats();
  if (!formats.day || (withTime && !formats.time)) return std::nullopt;
  const UDate instant = static_cast<UDate>(unixMs);
  icu::UnicodeString dayText;
  formats.day->format(instant, dayText);
  if (!withTime) return fromIcu(dayText);
  icu::UnicodeString timeText;
  formats.time->format(instant, timeText);
  return fromIcu(dayText) + QStringLiteral(" · ") + fromIcu(timeText);
}

QString formatTime(std::int64_t ms) {
  const std::int64_t minutes = ms / 60'000;
  const std::int64_t seconds = (ms / 1'000) % 60;
  return QStringLiteral("%1:%2").arg(minutes, 2, 10, QChar('0')).arg(seconds, 2, 10, QChar('0'));
}

}  // namespace zelvan::ui
