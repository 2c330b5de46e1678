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

#include "engine/controller.h"
#include "fake_notebook/instant_playback.h"
#include "fake_notebook/memory_key_storage.h"
#include "json/parse.h"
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
  std::vector<core::json::Value> commands() const {
    std::vector<core::json::Value> sent;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly)) return sent;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      auto entry = core::json::parse(line.toStdString());
      if (!entry) continue;
      const core::json::Value* fn = entry->find("fn");
      const core::json::Value* text = entry->find("text");
      if (!fn || !fn->is_string() || fn->as_string() != "call" || !text || !text->is_string()) continue;
      if (auto command = core::json::parse(text->as_string())) sent.push_back(*command);
    }
    return sent;
  }
  // The commands of one "op", in order.
  std::vector<core::json::Value> commandsOf(const std::string& op) const {
    std::vector<core::json::Value> found;
    for (const core::json::Value& command : commands()) {
      const core::json::Value* name = command.is_object() ? command.find("op") : nullptr;
      if (name && name->is_string() && name->as_string() == op) found.push_back(command);
    }
    return found;
  }
};

}  // namespace desktop_testing
