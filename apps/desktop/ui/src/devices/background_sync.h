// Sync while the application is not in the foreground, on platforms whose
// background tasks wake it for that. The desktop has no such task: the
// bridge's platform hooks do nothing and no window is ever opened; what
// runs here is the closing side, which ends a device connection's window.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "engine/backend.h"
#include "engine/change_notifier.h"
#include "engine/native_bindings.h"
#include "engine/storage_scheduler.h"

namespace zelvan::ui {

class DeviceSync;

class BackgroundSyncBridge {
 public:
  // Opens the notebook for a background run; none when there is none.
  using Opener = std::function<QCoro::Task<std::shared_ptr<NotebookBackend>>()>;

  BackgroundSyncBridge(ChangeNotifier* notifier, Opener opener, DeviceSync* deviceSync = nullptr);
  ~BackgroundSyncBridge();
  BackgroundSyncBridge(const BackgroundSyncBridge&) = delete;
  BackgroundSyncBridge& operator=(const BackgroundSyncBridge&) = delete;

  // Connects to the platform's background scheduler: nothing to do here.
  QCoro::Task<> attach();
  // Listener of the notifier; no schedule to change here.
  void updateSchedule() {}
  // Ends the background run: the device connection's window, and the
  // waiting task.
  void cancel();
  // Ends the bridge for good.
  void dispose();

  bool disposed() const { return disposed_; }
  const Opener& opener() const { return opener_; }
  // Completed when the background run must end.
  std::optional<Latch> waitingTask;

 private:
  ChangeNotifier* notifier_;
  Opener opener_;
  DeviceSync* deviceSync_;
  bool disposed_ = false;
  // Removed when the bridge is disposed.
  ListenerGuard listener_;
};

}  // namespace zelvan::ui
