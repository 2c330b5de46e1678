// The program's one top-level window. It owns the two host channels and,
// as its central widget, the user interface's root view.
#pragma once

#include <QEvent>
#include <QMainWindow>
#include <memory>

namespace host {

// A host channel served on the channel registry, owned by the window.
class HostChannel {
 public:
  virtual ~HostChannel() = default;
};

// The desktop audio channel also finishes its calls on the UI thread through
// completion events posted to the window.
class DesktopAudioChannel : public HostChannel {
 public:
  virtual void complete(QEvent& event) = 0;
};

// The event type of "quadrel.desktop_audio.complete.v1", registered with Qt
// on first use.
QEvent::Type completionEventType();

class HostWindow : public QMainWindow {
 public:
  HostWindow();
  ~HostWindow() override;

  void setDesktopAudioChannel(std::unique_ptr<DesktopAudioChannel> channel);
  void setResourcesChannel(std::unique_ptr<HostChannel> channel);
  DesktopAudioChannel* desktopAudioChannel() const { return desktopAudio_.get(); }
  HostChannel* resourcesChannel() const { return resources_.get(); }

  // Releases the desktop audio channel, then the resources channel, then the
  // user interface. Closing the window does this.
  void release();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<DesktopAudioChannel> desktopAudio_;
  std::unique_ptr<HostChannel> resources_;
};

}  // namespace host
