#include "devices/background_sync.h"

#include "devices/device_sync.h"
#include "vault/vault_access.h"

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

QCoro::Task<std::shared_ptr<NotebookBackend>> openExistingNotebook(SecureKeyStorage& storage,
                                                                  NativeBindings& bindings, QString supportFolder) {
  VaultAccess vault(storage, bindings, std::move(supportFolder));
  co_await vault.initialize(true);
  co_return co_await vault.unlockExisting();
}

namespace {

BackgroundSyncBridge::Opener existingNotebookOpener() {
  return []() { return openExistingNotebook(SecureKeyStorage::keyring(), NativeBindings::standard()); };
}

}  // namespace

// The user-interface program is loaded and its binding up whenever this
// can run on the desktop, so nothing is set up first.
QCoro::Task<std::unique_ptr<BackgroundSyncBridge>> backgroundSyncMain() {
  BackgroundSyncBridge::Opener opener = existingNotebookOpener();
  auto bridge = std::make_unique<BackgroundSyncBridge>(nullptr, std::move(opener));
  co_await bridge->attach();
  co_return std::move(bridge);
}

}  // namespace zelvan::ui
