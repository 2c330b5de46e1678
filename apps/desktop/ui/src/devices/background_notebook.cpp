#include "devices/background_notebook.h"

#include <utility>

#include "vault/vault_access.h"

namespace zelvan::ui {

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
