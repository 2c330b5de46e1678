// The desktop language models this computer can install and run: three
// built-in GGUF models and the user's own ones from the settings.
#pragma once

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <vector>

#include "json/value.h"

namespace zelvan::ui {

struct DesktopModelSpec {
  QString id;
  QString label;
  QString quantization;
  std::int64_t modelBytes = 0;
  std::int64_t projectorBytes = 0;
  bool custom = false;

  bool operator==(const DesktopModelSpec&) const = default;
};

// "hf-" and 2 to 80 of a-z, 0-9 and "-", neither beginning nor ending with
// "-": exactly the ids of custom models.
const QRegularExpression& customDesktopModelId();
bool isCustomDesktopModelId(const QString& id);

// The built-in models in their order, then every usable entry of the
// settings' "custom_desktop_models" in its key order.
std::vector<DesktopModelSpec> desktopModelSpecs(const core::json::Value& settings);
// The built-in model of that id, else the first built-in one.
DesktopModelSpec desktopModelSpec(const QString& id);

}  // namespace zelvan::ui
