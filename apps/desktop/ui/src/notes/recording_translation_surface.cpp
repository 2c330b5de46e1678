#include "notes/recording_translation_surface.h"

#include <QApplication>
#include <QPointer>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "json/value.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// The focused control inside `content`, which a move to another parent
// takes the focus from (a widget hidden as it moves gives it up).
QPointer<QWidget> focusInside(QWidget* content) {
  QWidget* focused = QApplication::focusWidget();
  return content && focused && content->isAncestorOf(focused) ? focused : nullptr;
}

// Gives the focus back to that control once it shows again.
void giveFocusBack(const QPointer<QWidget>& focused) {
  if (focused && focused->isVisible() && !focused->hasFocus()) focused->setFocus(Qt::OtherFocusReason);
}

}  // namespace

RecordingTranslationSurface::RecordingTranslationSurface(NotebookApi& backend, QString recordingId, int revision,
                                                         QWidget* child, channel::Clock& clock, QWidget* parent)
    : QWidget(parent),
      documents_(backend, clock),
      clock_(clock),
      recordingId_(std::move(recordingId)),
      revision_(revision),
      child_(child) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  if (child) layout_->addWidget(child);
  runDetached(resolve());
}

QCoro::Task<> RecordingTranslationSurface::resolve() {
  const int read = ++reads_;
  const Lifetime life(this, [this, read] { return read == reads_; });
  // The content alone while the read runs.
  if (surface_ && child_) {
    const QPointer<QWidget> focused = focusInside(child_);
    child_->setParent(this);
    layout_->addWidget(child_);
    child_->show();
    surface_->deleteLater();
    surface_ = nullptr;
    giveFocusBack(focused);
  }
  QString id;
  try {
    const Value reply = co_await life(documents_.forRecording(recordingId_));
    const Value* document = recordMember(reply, "document");
    const std::optional<QString> nested = document ? optionalRecordText(*document, "id") : std::nullopt;
    id = nested ? *nested : optionalRecordText(reply, "id").value_or(QString());
  } catch (...) {
    // The recording's content stays as it is.
    logCaught();
    co_return;
  }
  if (id.isEmpty() || !child_) co_return;
  const QPointer<QWidget> focused = focusInside(child_);
  layout_->removeWidget(child_);
  surface_ = new TranslationSurface({QStringLiteral("document"), id, Value(revision_), std::nullopt}, child_,
                                    clock_, this);
  documentId_ = id;
  layout_->addWidget(surface_);
  surface_->show();
  giveFocusBack(focused);
}

}  // namespace zelvan::ui
