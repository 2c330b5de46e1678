// What a platform background task opens to sync while the application is
// not in the foreground: the existing notebook of the active account
// workspace, and the bridge over it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

#include "devices/background_sync.h"
#include "engine/backend.h"
#include "engine/native_bindings.h"
#include "engine/secure_key_storage.h"

namespace zelvan::ui {

// The notebook of the active account workspace, only when both the
// notebook and its key already exist; creates no folder and no index.
QCoro::Task<std::shared_ptr<NotebookBackend>> openExistingNotebook(SecureKeyStorage& storage,
                                                                  NativeBindings& bindings,
                                                                  QString supportFolder = {});

// The entry that a platform background task starts by name: a bridge
// over the existing notebook, attached.
QCoro::Task<std::unique_ptr<BackgroundSyncBridge>> backgroundSyncMain();

}  // namespace zelvan::ui
