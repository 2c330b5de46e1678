// JSON in the desktop tests: a fixture's text parsed (a text that does not
// parse stops the test), and a value written back as text.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

namespace desktop_testing {

inline core::json::Value json(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed) throw std::invalid_argument("bad JSON in a test: " + std::string(text));
  return std::move(*parsed);
}
inline core::json::Value json(const char* text) { return json(std::string_view(text)); }
inline core::json::Value json(const QByteArray& text) {
  return json(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}
inline core::json::Value json(const QString& text) { return json(text.toUtf8()); }

inline QString text(const core::json::Value& value) { return QString::fromStdString(*core::json::write(value)); }

}  // namespace desktop_testing
