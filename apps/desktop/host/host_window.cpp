/*
 * Forwards window events to the owned channels and tears those channels and the root view down in
 * a fixed order. Both an accepted close and the destructor end in the same release, so it has to
 * work when run twice.
 */
#include "host_window.h"

#include <QCloseEvent>

namespace host {

QEvent::Type completionEventType() {
  // "quadrel.desktop_audio.complete.v1": Qt hands out event types by number.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

HostWindow::HostWindow() = default;

HostWindow::~HostWindow() { release(); }

void HostWindow::setDesktopAudioChannel(std::unique_ptr<DesktopAudioChannel> channel) {
  desktopAudio_ = std::move(channel);
}

void HostWindow::setResourcesChannel(std::unique_ptr<HostChannel> channel) { resources_ = std::move(channel); }

void HostWindow::release() {
  desktopAudio_.reset();
  resources_.reset();
  // Taking the widget out leaves the window without a central widget, so a second release deletes
  // null.
  delete takeCentralWidget();
}

bool HostWindow::event(QEvent* event) {
  // Once the channel is released, late completion events fall through to QMainWindow.
  if (desktopAudio_ && event->type() == completionEventType()) {
    desktopAudio_->complete(*event);
    return true;
  }
  return QMainWindow::event(event);
}

void HostWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted()) release();
}

}  // namespace host
