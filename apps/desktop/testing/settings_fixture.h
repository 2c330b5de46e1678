// A notebook of the real engine (through the logging engine, so that tests
// read the commands it received) unlocked by a vault access with its key in
// memory, and a controller over it with scripted recording sessions and a
// player that does every step at once.
#pragma once

#include <QFile>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>

#include <memory>
#include <string>
#include <vector>

#include "app/controller.h"
#include "engine_log.h"
#include "fake_notebook/instant_playback.h"
#include "fake_notebook/memory_key_storage.h"
#include "scripted_recording_session.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "vault/vault_access.h"

namespace desktop_testing {

using zelvan::testing::InstantPlayback;

inline QCoro::Task<> settingsFixtureFinished(QFuture<void> future) { co_await future; }

struct EngineNotebook {
  QTemporaryDir folder;
  QString log = folder.filePath(QStringLiteral("engine.log"));
  channel::FakeClock clock;
  ScriptedSession microphone;
  ScriptedSession desktop;
  InstantPlayback playback;
  zelvan::ui::NativeBindings bindings{
      {QStringLiteral(ZELVAN_LOGGED_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  zelvan::testing::MemoryKeyStorage keys;
  zelvan::ui::VaultAccess vault{keys, bindings, folder.path()};
  std::shared_ptr<zelvan::ui::NotebookBackend> backend;
  std::unique_ptr<zelvan::ui::NotebookController> controller;

  EngineNotebook() {
    qputenv("ZELVAN_NOTEBOOK_LOG", log.toUtf8());
    zelvan::testing::wait(vault.initialize());
    backend = zelvan::testing::wait(vault.unlock());
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.playback = &playback;
    platform.microphoneSession = &microphone;
    platform.desktopSession = &desktop;
    controller = std::make_unique<zelvan::ui::NotebookController>(backend, vault.root(), QStringLiteral("scope."),
                                                                   vault.modelRoot(), platform);
  }
  ~EngineNotebook() {
    zelvan::testing::wait(settingsFixtureFinished(controller->shutdown()));
    qunsetenv("ZELVAN_NOTEBOOK_LOG");
  }

  // Runs the event loop until the controller's operation has ended.
  bool untilIdle() const {
    return runUntil([this] { return !controller->busy(); }, std::chrono::seconds(20));
  }

  // The commands the engine received, in order, from the log.
  std::vector<core::json::Value> commands() const { return calledCommands(log); }
  // The commands of one "op", in order.
  std::vector<core::json::Value> commandsOf(const std::string& op) const { return loggedCommands(log, op); }
};

}  // namespace desktop_testing
