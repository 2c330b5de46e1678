// The recording panel: before, during and after a recording, as a floating
// card on the desktop or at full height in the workspace.
#pragma once

#include <QFrame>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_snapshot.h"
#include "capture/recording_transcript.h"
#include "capture/recording_views.h"
#include "json/value.h"
#include "records/note.h"

class QLabel;
class QVBoxLayout;

namespace zelvan::ui {

class LiveTranslation;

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
  // Gives the first control of the view shown the focus; false when it is
  // not shown or has none.
  bool focusFirstAction();
  // Holds the focus in the panel, on no control, until the recording about
  // to start shows its view (or the start fails).
  void holdFocusForRecording();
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
  // The view a recording that starts or stops goes to, which the focus
  // waits for.
  std::optional<View> awaited_;
  QVBoxLayout* column_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QFrame* card_ = nullptr;
  QVBoxLayout* cardColumn_ = nullptr;
  // The pre-record view's actions, under the part that scrolls.
  QWidget* footer_ = nullptr;
  std::unique_ptr<PreRecord> preRecord_;
  std::unique_ptr<Recording> recording_;
  std::unique_ptr<Saved> saved_;
  std::unique_ptr<FullHeight> fullHeight_;
  CaptureTranscript* transcript_ = nullptr;
};

}  // namespace zelvan::ui
