#include "capture/recording_shortcuts.h"

#include <QShortcut>
#include <QVBoxLayout>

namespace zelvan::ui {

RecordingShortcuts::RecordingShortcuts(std::function<void()> onStartRecording, QWidget* child, QWidget* parent)
    : QWidget(parent), onStartRecording_(std::move(onStartRecording)), child_(child) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child_) layout->addWidget(child_);
  for (const QKeyCombination keys : {Qt::CTRL | Qt::SHIFT | Qt::Key_R, Qt::META | Qt::SHIFT | Qt::Key_R}) {
    auto* shortcut = new QShortcut(QKeySequence(keys), this);
    // The window's shortcut: the focus may lie anywhere in it, or on no
    // widget at all, as when the window has just shown.
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setAutoRepeat(true);
    connect(shortcut, &QShortcut::activated, this, [this] {
      if (onStartRecording_) onStartRecording_();
    });
  }
}

}  // namespace zelvan::ui
