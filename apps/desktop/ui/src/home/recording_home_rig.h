// The home screen with its recording area over the real engine (through the
// logging engine, whose log gives the commands back), the real microphone
// session on a recorder of the test's own, and file dialogs of the test's
// own: the rig of the recording area's and the recording actions' tests.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include "app/controller.h"
#include "engine/waits.h"
#include "fake_file_dialogs.h"
#include "home/home_screen.h"
#include "home/recording_area.h"
#include "recording_notebook.h"
#include "task_wait.h"
#include "widgets/theme.h"

namespace recording_home_fixture {

using core::json::Value;

constexpr QSize kDesktop(1100, 760);
constexpr QSize kNarrow(700, 560);

template <class Done>
bool spinUntil(Done done) {
  QDeadlineTimer deadline(5'000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

inline void settle() {
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

inline QCoro::Task<> finished(QFuture<void> future) { co_await future; }

// The saved-recording editor of the tests: a label naming its recording,
// with its inputs kept.
struct SavedEditors {
  std::vector<zelvan::ui::SavedEditorInputs> made;
};

struct HomeRig {
  explicit HomeRig(QSize size = kDesktop) {
    wait(notebook.controller->initialize());
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(size);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    makeHome();
    window.show();
    settle();
  }
  ~HomeRig() {
    for (QDialog* dialog : window.findChildren<QDialog*>()) dialog->reject();
    delete home;
    zelvan::testing::wait(finished(controller().shutdown()));
  }

  // The home made anew over the notebook opened anew, as after a restart:
  // what the former one held in memory is gone.
  void reopen() {
    delete home;
    zelvan::testing::wait(finished(controller().shutdown()));
    notebook.reopen();
    wait(controller().initialize());
    makeHome();
    settle();
  }

  void makeHome() {
    zelvan::ui::RecordingAreaViews views;
    SavedEditors* editors = &savedEditors;
    // The editor's text and, as the real one ends, its "Done".
    views.savedEditor = [editors](zelvan::ui::SavedEditorInputs inputs, QWidget* parent) -> QWidget* {
      auto* editor = new QWidget(parent);
      auto* column = new QVBoxLayout(editor);
      column->addWidget(new QLabel(QStringLiteral("Editor of ") + inputs.recordingId, editor));
      auto* done = new QPushButton(QStringLiteral("Done"), editor);
      QObject::connect(done, &QPushButton::clicked, editor, [onDone = inputs.onDone] { onDone(); });
      column->addWidget(done);
      editors->made.push_back(std::move(inputs));
      return editor;
    };
    zelvan::ui::HomePages pages;
    pages.actions.processingSelector = [](zelvan::ui::ProcessingSelectorInputs inputs, QWidget* parent,
                                          QWidget* current) -> QWidget* {
      if (auto* kept = qobject_cast<QLabel*>(current)) {
        kept->setText(QStringLiteral("Local model ") + inputs.currentLocalModel);
        return kept;
      }
      auto* label = new QLabel(QStringLiteral("Local model ") + inputs.currentLocalModel, parent);
      // The one limited to this device offers no provider.
      label->setObjectName(inputs.providersOffered ? QStringLiteral("processing-selector")
                                                   : QStringLiteral("local-processing-selector"));
      return label;
    };
    zelvan::ui::addRecordingArea(pages, std::move(views));
    zelvan::ui::HomePlatform platform;
    platform.fileDialogs = &dialogs;
    home = new zelvan::ui::NotebookHome(controller(), nullptr, platform, std::move(pages), &window);
    window.layout()->addWidget(home);
  }

  zelvan::ui::NotebookController& controller() { return *notebook.controller; }
  const QString& log() const { return notebook.log; }
  std::vector<Value> logged(const std::string& op) const { return desktop_testing::loggedCommands(notebook.log, op); }

  template <class T>
  static T wait(QCoro::Task<T> task) {
    return zelvan::testing::wait(std::move(task));
  }

  // Starts a recording and saves `ms` of audio.
  bool startRecording(std::int64_t ms = 1'000) {
    zelvan::ui::runDetached(controller().startRecording());
    if (!spinUntil([this] { return controller().capture().active() && !controller().capture().starting(); }))
      return false;
    if (ms <= 0) return true;
    notebook.recorder.deliver(QByteArray(static_cast<int>(ms * 32), '\x01'));
    return spinUntil([this, ms] { return controller().capture().savedDurationMs() >= ms; });
  }
  bool stopRecording() {
    wait(controller().stopRecording());
    return spinUntil([this] {
      return !controller().capture().active() && controller().selected() && !controller().selected()->recording();
    });
  }
  // A finished recording of `ms` of audio, selected.
  bool record(std::int64_t ms = 1'000) { return startRecording(ms) && stopRecording(); }

  // The dialog of this title that is open in the window, once it is.
  QDialog* dialog(const QString& title) {
    QDialog* found = nullptr;
    spinUntil([&] {
      for (QDialog* candidate : window.findChildren<QDialog*>()) {
        if (candidate->isVisible() && candidate->windowTitle() == title) found = candidate;
      }
      return found != nullptr;
    });
    return found;
  }
  bool anyDialog() {
    settle();
    for (QDialog* candidate : window.findChildren<QDialog*>()) {
      if (candidate->isVisible()) return true;
    }
    return false;
  }

  desktop_testing::RecordingNotebook notebook;
  desktop_testing::FakeFileDialogs dialogs;
  SavedEditors savedEditors;
  QWidget window;
  zelvan::ui::NotebookHome* home = nullptr;
};

}  // namespace recording_home_fixture
