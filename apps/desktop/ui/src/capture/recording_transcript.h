// The live transcript of the recording panel: its rows and the list that
// shows them.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "capture/recording_views.h"
#include "json/value.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class LiveTranslation;

// The rows of the live transcript: a header, a placeholder while there are
// no segments, one row per segment, one per marker not removed. A row is
// measured and drawn only when it is shown.
class CaptureTranscriptModel final : public QAbstractListModel {
  Q_OBJECT

 public:
  enum class Row { header, placeholder, segment, marker };
  enum Role { kRowRole = Qt::UserRole + 1, kCaptionRole, kNoteRole };

  struct Content {
    std::vector<core::json::Value> segments;
    std::vector<core::json::Value> markers;  // the visible ones
    bool paused = false;
    std::optional<QString> status;
    // Translations, when live translation is on and shows them.
    LiveTranslation* translation = nullptr;
  };

  explicit CaptureTranscriptModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  // Takes new content: rows that came or went are inserted or removed,
  // every other row is announced as changed.
  void setContent(Content content);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Row rowKind(int row) const;
  int headerOffset() const { return segments_.empty() ? 2 : 1; }

  // The texts of rows: the header's caption, the placeholder's two lines,
  // a segment's caption, a marker chip.
  static QString headerCaption(const std::optional<QString>& status);
  static QString placeholderLine(const std::optional<QString>& status);
  static QString placeholderNote(const std::optional<QString>& status, bool paused);
  static QString segmentCaption(const core::json::Value& segment);
  static QString markerChip(const core::json::Value& marker);
  static bool markerVisible(const core::json::Value& marker);

 private:
  // A segment's shown text and the muted line under it.
  std::pair<QString, QString> segmentTexts(const core::json::Value& segment) const;

  std::vector<core::json::Value> segments_;
  std::vector<core::json::Value> markers_;
  bool paused_ = false;
  std::optional<QString> status_;
  LiveTranslation* translation_ = nullptr;
};

// The transcript list of the recording panel.
class CaptureTranscript final : public QListView {
  Q_OBJECT

 public:
  explicit CaptureTranscript(QWidget* parent = nullptr);
  // `compact`: the desktop card's smaller sans-serif type; else the
  // full-height layout's larger serif.
  void showContent(CaptureTranscriptModel::Content content, bool compact, CaptureAction onTurnOffPreview,
                   QWidget* translationControls);
  CaptureTranscriptModel& rows() { return model_; }
  bool compact() const { return compact_; }
  QWidget* header() const { return header_; }
  QPushButton* turnOffPreview() const { return turnOff_; }
  void setColors(const CaptureColors& colors);
  const CaptureColors& colors() const { return colors_; }

 private:
  CaptureTranscriptModel model_;
  bool compact_ = true;
  CaptureColors colors_;
  QWidget* header_ = nullptr;
  QLabel* headerCaption_ = nullptr;
  QPushButton* turnOff_ = nullptr;
  QVBoxLayout* controlsSlot_ = nullptr;
  QPointer<QWidget> controls_;
  CaptureAction onTurnOffPreview_;
};

}  // namespace zelvan::ui
