#include "notes/recording_translation_surface.h"

#include <QVBoxLayout>

#include <optional>
#include <string_view>
#include <utility>

#include "engine/lifetime.h"
#include "engine/waits.h"
#include "json/value.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

const Value& recordingMember(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

QString recordingText(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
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

void RecordingTranslationSurface::setRecording(QString recordingId, int revision) {
  revision_ = revision;
  if (recordingId == recordingId_) {
    if (surface_) surface_->setInputs({QStringLiteral("document"), documentId_, Value(revision_), std::nullopt});
    return;
  }
  recordingId_ = std::move(recordingId);
  runDetached(resolve());
}

QCoro::Task<> RecordingTranslationSurface::resolve() {
  const int read = ++reads_;
  const Lifetime life(this, [this, read] { return read == reads_; });
  // The content alone while the read runs.
  if (surface_ && child_) {
    child_->setParent(this);
    layout_->addWidget(child_);
    surface_->deleteLater();
    surface_ = nullptr;
  }
  QString id;
  try {
    const Value reply = co_await life(documents_.forRecording(recordingId_));
    const Value& nested = recordingMember(recordingMember(reply, "document"), "id");
    const Value& flat = recordingMember(reply, "id");
    id = nested.is_string() ? recordingText(nested) : recordingText(flat);
  } catch (...) {
    co_return;
  }
  if (id.isEmpty() || !child_) co_return;
  layout_->removeWidget(child_);
  surface_ = new TranslationSurface({QStringLiteral("document"), id, Value(revision_), std::nullopt}, child_,
                                    clock_, this);
  documentId_ = id;
  layout_->addWidget(surface_);
}

}  // namespace zelvan::ui
