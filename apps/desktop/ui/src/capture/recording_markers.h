// The "Markers" section of a saved recording: the points marked while it
// was recorded, each with its time, to play from, rename, remove or restore.
// Removing never deletes: a removed marker keeps its record and comes back
// from the "Removed markers" list. Loads are counted, so only the newest
// one may change the view.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "json/value.h"
#include "widgets/controls.h"

class QAbstractButton;
class QLabel;
class QMenu;
class QVBoxLayout;

namespace zelvan::ui {

struct RecordingMarkersInputs {
  using Read = std::function<QCoro::Task<std::vector<core::json::Value>>()>;
  // Changes one marker (the whole record as loaded): its label, its removed
  // state, or both; what is not given stays as stored.
  using Edit = std::function<QCoro::Task<>(core::json::Value marker, std::optional<QString> label,
                                           std::optional<bool> removed)>;

  QString recordingId;
  // Any change makes the view load again.
  std::int64_t revision = 0;
  // Playing and editing are allowed.
  bool enabled = false;
  Read readMarkers;
  Edit edit;
  std::function<void(std::int64_t ms)> onPlay;
};

class RecordingMarkers final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kLoadFailed = QStringLiteral("Saved markers could not be loaded.");
  static inline const QString kChangeFailed = QStringLiteral("Marker change could not be saved.");

  // Starts the first load at once.
  explicit RecordingMarkers(RecordingMarkersInputs inputs, QWidget* parent = nullptr);
  ~RecordingMarkers() override;

  // New inputs: loads again when the recording or the revision changed
  // (another recording's markers are dropped at once); else only redraws.
  void setInputs(RecordingMarkersInputs inputs);

  // Reloads the markers (also "Retry").
  QCoro::Task<> load();
  // Asks for a new label in the text editor dialog and saves it.
  QCoro::Task<> rename(core::json::Value marker);
  QCoro::Task<> setRemoved(core::json::Value marker, bool removed);

  // The state.
  const RecordingMarkersInputs& inputs() const { return inputs_; }
  const std::vector<core::json::Value>& markers() const { return markers_; }
  const std::optional<QString>& loadError() const { return loadError_; }
  bool showRemoved() const { return showRemoved_; }
  std::int64_t generation() const { return generation_; }

  // What is shown.
  ExpandableGroup* section() const { return section_; }
  QString title() const;
  // The menu of a listed marker, by its id; null when not listed.
  QMenu* menuOf(const QString& markerId) const;

 private:
  void rebuild();
  void addRow(const core::json::Value& marker);
  void choose(const core::json::Value& marker, const QString& value);
  int currentCount() const;
  bool anyRemoved() const;

  RecordingMarkersInputs inputs_;
  std::vector<core::json::Value> markers_;
  std::optional<QString> loadError_;
  bool showRemoved_ = false;
  std::int64_t generation_ = 0;

  ExpandableGroup* section_ = nullptr;
  RedrawnBody body_;
  // The column of the body being drawn.
  QVBoxLayout* column_ = nullptr;
  std::vector<std::pair<QString, QPointer<QMenu>>> menus_;
};

}  // namespace zelvan::ui
