// A notebook of the real engine, through the logging engine whose log gives
// the calls back, and a notebook controller over it that records with the
// real microphone session on a recorder of the test's own.
#pragma once

#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "channel/src/registry.h"
#include "engine/controller.h"
#include "fake_recorder.h"
#include "json/parse.h"
#include "scripted_playback.h"
#include "session_helpers.h"
#include "task_wait.h"

namespace desktop_testing {

// The log's entries ({"fn", …}), in order: its whole lines, as the storage
// worker may be writing the next one while the test reads.
inline std::vector<core::json::Value> loggedEntries(const QString& path) {
  std::vector<core::json::Value> entries;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return entries;
  QByteArray written = file.readAll();
  written.truncate(written.lastIndexOf('\n') + 1);
  for (const QByteArray& line : written.split('\n')) {
    if (!line.isEmpty()) entries.push_back(*core::json::parse(line.toStdString()));
  }
  return entries;
}

// The engine commands of one "op" in the log, in order.
inline std::vector<core::json::Value> loggedCommands(const QString& path, const std::string& op) {
  std::vector<core::json::Value> found;
  for (const core::json::Value& entry : loggedEntries(path)) {
    if (entry.find("fn")->as_string() != "call") continue;
    core::json::Value command = *core::json::parse(entry.find("text")->as_string());
    if (command.find("op")->as_string() == op) found.push_back(std::move(command));
  }
  return found;
}

struct RecordingNotebook {
  RecordingNotebook() {
    backend = zelvan::testing::wait(
        zelvan::ui::NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), bindings));
    zelvan::ui::ControllerPlatform platform;
    platform.playback = &playback;
    platform.clock = &clock;
    platform.channels = &channels;
    platform.recorder = &recorder;
    platform.deviceLanguage = QStringLiteral("en-US");
    platform.record = record;
    controller = std::make_unique<zelvan::ui::NotebookController>(backend, root.path(), QStringLiteral("scope."),
                                                                   root.filePath("models"), platform);
  }
  ~RecordingNotebook() {
    controller.reset();
    qunsetenv("ZELVAN_NOTEBOOK_LOG");
  }

  QTemporaryDir root;
  QTemporaryDir logFolder;
  const QString log = logFolder.filePath("engine.log");
  // The logging engine reads where to log when it is loaded.
  const bool logging = (qputenv("ZELVAN_NOTEBOOK_LOG", QFile::encodeName(log)), true);
  zelvan::ui::NativeBindings bindings{zelvan::ui::NativeLibraries{
      QStringLiteral(ZELVAN_LOGGED_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  std::shared_ptr<zelvan::ui::NotebookBackend> backend;
  channel::FakeClock clock;
  channel::LocalRegistry channels{clock};
  zelvan::testing::FakeRecorder recorder;
  zelvan::testing::ScriptedPlayback playback;
  // The calls of the services that stand in for the ones a test leaves out.
  zelvan::ui::ServiceRecordPtr record = std::make_shared<zelvan::ui::ServiceRecord>();
  std::unique_ptr<zelvan::ui::NotebookController> controller;
};

}  // namespace desktop_testing
