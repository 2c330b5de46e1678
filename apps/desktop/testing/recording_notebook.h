// A notebook of the real engine, through the logging engine whose log gives
// the calls back, and a notebook controller over it that records with the
// real microphone session on a recorder of the test's own.
#pragma once

#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "app/controller.h"
#include "channel/src/registry.h"
#include "engine_log.h"
#include "fake_recorder.h"
#include "scripted_playback.h"
#include "session_helpers.h"
#include "task_wait.h"

namespace desktop_testing {

struct RecordingNotebook {
  RecordingNotebook() { open(); }
  ~RecordingNotebook() {
    controller.reset();
    qunsetenv("ZELVAN_NOTEBOOK_LOG");
  }

  // The notebook opened anew, as a restart does, once its controller has
  // shut down: a new engine session and a new controller.
  void reopen() {
    controller.reset();
    backend.reset();
    open();
  }

  void open() {
    backend = zelvan::testing::wait(zelvan::ui::NotebookBackend::open(root.path(), key, bindings));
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

  QTemporaryDir root;
  const std::string key = desktop_testing::randomNotebookKey();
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
