// The commands a scripted notebook received, each as "op" or "op action".
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

#include "json/value.h"

namespace zelvan::testing {

inline QStringList commandSummary(const std::vector<core::json::Value>& commands) {
  QStringList lines;
  for (const core::json::Value& command : commands) {
    QString line = QString::fromStdString(command.find("op")->as_string());
    if (const core::json::Value* inner = command.find("command")) {
      line += " " + QString::fromStdString(inner->find("action")->as_string());
    }
    lines << line;
  }
  return lines;
}

}  // namespace zelvan::testing
