/*
 * Formats a moment as a medium date in the current Qt locale, with a short time after a dot on
 * request, or gives nothing when it is out of range or ICU has no formatter.
 */
#include "medium_date.h"

#include <QLocale>

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zelvan::ui {

namespace {

QString fromIcu(const icu::UnicodeString& text) {
  // Both sides hold UTF-16, so the units are copied unchanged. The length is passed because the
  // buffer need not end in zero.
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

std::optional<QString> mediumDate(std::int64_t unixMs, bool withTime) {
  if (unixMs < -kLastInstantMs || unixMs > kLastInstantMs) return std::nullopt;
  const icu::Locale locale(QLocale().name().toStdString().c_str());
  std::unique_ptr<icu::DateFormat> day(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
  if (!day) return std::nullopt;
  const UDate instant = static_cast<UDate>(unixMs);
  icu::UnicodeString dayText;
  day->format(instant, dayText);
  if (!withTime) return fromIcu(dayText);
  std::unique_ptr<icu::DateFormat> time(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  if (!time) return std::nullopt;
  icu::UnicodeString timeText;
  time->format(instant, timeText);
  return fromIcu(dayText) + QStringLiteral(" · ") + fromIcu(timeText);
}

}  // namespace zelvan::ui
