// The translation surface of a recording's transcript, found through the
// recording's note.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "notes/documents.h"
#include "translation/translation_widgets.h"

class QVBoxLayout;

namespace zelvan::ui {

// The surface of a recording's transcript, found through the recording's
// note; the content alone while that is read or when it has none.
class RecordingTranslationSurface final : public QWidget {
  Q_OBJECT

 public:
  RecordingTranslationSurface(NotebookApi& backend, QString recordingId, int revision, QWidget* child,
                              channel::Clock& clock, QWidget* parent = nullptr);

  TranslationSurface* surface() const { return surface_; }

 private:
  QCoro::Task<> resolve();

  Documents documents_;
  channel::Clock& clock_;
  QString recordingId_;
  int revision_;
  QPointer<QWidget> child_;
  QVBoxLayout* layout_ = nullptr;
  TranslationSurface* surface_ = nullptr;
  QString documentId_;
  int reads_ = 0;
};

}  // namespace zelvan::ui
