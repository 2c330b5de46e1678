// The views through which the user starts, watches, pauses, marks and stops
// a recording and reaches the result of the last one: the recording panel
// (before, during and after a recording, as a floating card or at full
// height), the pill it collapses to, and the body of the quick recording
// menu. They talk to nothing: the home screen gives them their inputs and
// the actions to call, and gives them new inputs on every change of the
// capture, the controller or the live services. A view shows new inputs in
// place, so that focus, scrolling and a pressed button survive a change.
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QFrame>
#include <QListView>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_snapshot.h"
#include "json/value.h"
#include "notes/note.h"
#include "widgets/theme.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class LiveTranslation;

// The palette of the recording views.
struct CaptureColors {
  bool dark = false;
  QColor recording;      // the state dot, state words, stop and start buttons
  QColor onRecording;    // text and icons on `recording`
  QColor recordingTint;  // the popover's running-recording block
  QColor sage;           // the "Saved audio" line
  QColor muted;          // secondary texts
  QColor teal, tealTint;
  QColor ground, surface, ink;
  // A disabled start button: the theme's disabled text on its disabled fill.
  QColor disabledText, disabledFill;

  static CaptureColors of(Brightness brightness);
  // Of the theme around `view`; the light one outside any theme.
  static CaptureColors around(const QWidget* view);
};

using CaptureAction = std::function<void()>;

// The inputs of the recording panel: the capture and the following; an
// empty action is none.
struct HeroCaptureInputs : CaptureSnapshot {
  // The floating desktop card (true) or the in-workspace panel (false).
  bool desktop = true;
  // The running recording's markers ("label", "at_ns", "removed").
  std::vector<core::json::Value> markers;
  // The provisional live transcript ("speaker_label", "start_ms", "text").
  std::vector<core::json::Value> liveSegments;
  LiveTranslation* liveTranslation = nullptr;
  // The note of the recording captured last; none while a capture is active.
  std::optional<Note> lastCapture;
  std::optional<QString> recordingTitle;
  std::optional<QString> failureCode;
  // Source word, " · " and the live preview's description; none when off.
  std::optional<QString> liveStatus;
  // Views placed by the panel, which owns them from then on; the same view
  // given again stays, another one replaces (and deletes) it.
  QWidget* afterRecording = nullptr;
  QWidget* sourceSelector = nullptr;
  QWidget* sourceStatuses = nullptr;
  QWidget* savedEditor = nullptr;
  // The live translation's own controls, shown in the transcript's header
  // while live translation is on.
  QWidget* liveTranslationControls = nullptr;
  QString sourceLabel;
  CaptureAction onStart, onPause, onResume, onStop, onMarker;
  CaptureAction onImport;
  CaptureAction onOpenLast;
  CaptureAction onCollapse;
  CaptureAction onClose;
  CaptureAction onTurnOffPreview;
};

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

class HeroCapturePanel final : public QWidget {
  Q_OBJECT

 public:
  enum class Layout { card, fullHeight };
  enum class View { preRecord, recording, saved, fullHeight };

  explicit HeroCapturePanel(HeroCaptureInputs inputs, QWidget* parent = nullptr);
  ~HeroCapturePanel() override;
  void setInputs(HeroCaptureInputs inputs);
  const HeroCaptureInputs& inputs() const { return inputs_; }

  // Which layout and view the inputs give.
  static Layout layoutFor(const HeroCaptureInputs& inputs);
  static View viewFor(const HeroCaptureInputs& inputs);
  // The status word of a running recording.
  static QString stateWord(const HeroCaptureInputs& inputs);
  // The card's width: 420 on the desktop, 560 elsewhere.
  static int cardWidth(bool desktop) { return desktop ? 420 : 560; }

  View view() const { return shown_; }
  QWidget* card() const;
  CaptureTranscript* transcript() const { return transcript_; }
  // The error line of the view shown; none when it shows none.
  QLabel* errorLine() const;

  QSize sizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  struct PreRecord;
  struct Recording;
  struct Saved;
  struct FullHeight;

  void refresh();
  void applyColors();
  QWidget* cardContent(View view);

  HeroCaptureInputs inputs_;
  CaptureColors colors_;
  View shown_ = View::preRecord;
  QVBoxLayout* column_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QFrame* card_ = nullptr;
  QVBoxLayout* cardColumn_ = nullptr;
  std::unique_ptr<PreRecord> preRecord_;
  std::unique_ptr<Recording> recording_;
  std::unique_ptr<Saved> saved_;
  std::unique_ptr<FullHeight> fullHeight_;
  CaptureTranscript* transcript_ = nullptr;
};

// The desktop panel collapsed while a recording runs.
struct HeroCapturePillInputs {
  bool paused = false;
  bool stopping = false;
  std::int64_t elapsedMs = 0;
  CaptureAction onExpand;
  CaptureAction onStop;
};

class HeroCapturePill final : public QFrame {
  Q_OBJECT

 public:
  explicit HeroCapturePill(HeroCapturePillInputs inputs, QWidget* parent = nullptr);
  void setInputs(HeroCapturePillInputs inputs);

  QPushButton* body() const { return body_; }
  QPushButton* stop() const { return stop_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  HeroCapturePillInputs inputs_;
  QPushButton* body_ = nullptr;
  QWidget* dot_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QLabel* state_ = nullptr;
  QPushButton* stop_ = nullptr;
};

// The body of the quick recording menu: the capture and the following.
struct HeroCapturePopoverInputs : CaptureSnapshot {
  std::optional<Note> lastRecording;
  // The controller's progress text; none when empty.
  std::optional<QString> jobStatus;
  CaptureAction onNewRecording, onStop, onOpenApp, onSettings;
  CaptureAction onOpenLast;
};

class HeroCapturePopover final : public QScrollArea {
  Q_OBJECT

 public:
  explicit HeroCapturePopover(HeroCapturePopoverInputs inputs, QWidget* parent = nullptr);
  void setInputs(HeroCapturePopoverInputs inputs);
  // The whole of what it shows now, at most its maximum width.
  QSize sizeHint() const override;

  static constexpr int kMaxWidth = 340;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  HeroCapturePopoverInputs inputs_;
  QWidget* running_ = nullptr;
  QWidget* dot_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QPushButton* stop_ = nullptr;
  QLabel* runningState_ = nullptr;
  QPushButton* newRecording_ = nullptr;
  QLabel* noRecording_ = nullptr;
  QPushButton* lastTitle_ = nullptr;
  QLabel* jobStatus_ = nullptr;
};

}  // namespace zelvan::ui
