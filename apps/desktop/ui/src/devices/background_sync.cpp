/*
 * Ties a notifier subscription and the ending of a device connection's window to one object's
 * life. The destructor repeats the disposal even after an explicit dispose(), so the DeviceSync
 * passed in must outlive the bridge.
 */
#include "devices/background_sync.h"

#include <utility>

#include "devices/device_sync.h"

namespace zelvan::ui {

BackgroundSyncBridge::BackgroundSyncBridge(ChangeNotifier* notifier, Opener opener, DeviceSync* deviceSync)
    : notifier_(notifier), opener_(std::move(opener)), deviceSync_(deviceSync) {
  if (notifier_) listener_ = ListenerGuard(*notifier_, [this]() { updateSchedule(); });
}

BackgroundSyncBridge::~BackgroundSyncBridge() { dispose(); }

QCoro::Task<> BackgroundSyncBridge::attach() { co_return; }

void BackgroundSyncBridge::cancel() {
  if (deviceSync_) deviceSync_->endBackgroundSync();
  if (waitingTask) waitingTask->open();
}

void BackgroundSyncBridge::dispose() {
  disposed_ = true;
  listener_.reset();
  cancel();
}

}  // namespace zelvan::ui
