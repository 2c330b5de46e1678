// What the documents workspace's state, its view and its panes share:
// reading the engine's note records, the plain text button, the note's
// save line and the width from which the transcript docks.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace zelvan::ui {

class DocumentsWorkspaceState;

namespace workspace_parts {

// From this detail width on the transcript docks beside the note's tabs.
constexpr int kDockWidth = 730;

inline const core::json::Value& field(const core::json::Value& map, std::string_view key) {
  static const core::json::Value none;
  const core::json::Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

inline QString textOf(const core::json::Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

inline QPushButton* textButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setAutoDefault(false);
  return button;
}

// "1 voice recording · Saved here", "2 voice recordings · Saved here", or
// "Saved on this device" for a note without recordings.
inline QString saveLine(std::size_t recordings) {
  if (recordings == 0) return QStringLiteral("Saved on this device");
  return QStringLiteral("%1 voice %2 · Saved here")
      .arg(recordings)
      .arg(recordings == 1 ? QStringLiteral("recording") : QStringLiteral("recordings"));
}

// One organisation flag ("pinned", "archived", "trashed") of a note record.
inline bool organizationFlag(const core::json::Value& record, std::string_view key) {
  return field(field(field(record, "document"), "organization"), key) == core::json::Value(true);
}

// A current output the user corrected and saved.
inline bool savedCorrection(const std::optional<core::json::Value>& currentOutput) {
  return currentOutput && field(*currentOutput, "automatic") == core::json::Value(false);
}

// True only while the workspace exists and export is possible.
std::function<bool()> exportCheck(QPointer<DocumentsWorkspaceState> state);

}  // namespace workspace_parts
}  // namespace zelvan::ui
