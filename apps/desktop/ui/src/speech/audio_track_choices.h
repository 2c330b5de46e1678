// The audio variants of a recording to choose from: the original and each
// derived track, with a preview and a "Use" button per row, and the
// warnings the tracks carry.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "json/value.h"

class QVBoxLayout;

namespace zelvan::ui {

// "Voice n" ("Voice ?" without a number) for a separated voice,
// "Noise-reduced audio" for a cleaned track (or one of no kind), else
// "Derived audio".
QString audioTrackLabel(const core::json::Value& track);

struct AudioTrackChoicesInputs {
  std::vector<core::json::Value> tracks;
  std::optional<QString> selectedId;
  bool enabled = true;
  // Keyed by the track id; none is the original audio.
  std::function<bool(const std::optional<QString>& trackId)> previewing;
  std::function<void(const std::optional<QString>& trackId)> preview;
  std::function<void(const std::optional<QString>& trackId)> use;
};

class AudioTrackChoices final : public QWidget {
  Q_OBJECT

 public:
  explicit AudioTrackChoices(AudioTrackChoicesInputs inputs, QWidget* parent = nullptr);

 private:
  void addRow(QVBoxLayout* column, const QString& title, const QString& subtitle,
              const std::optional<QString>& trackId, bool inUse);

  AudioTrackChoicesInputs inputs_;
};

}  // namespace zelvan::ui
