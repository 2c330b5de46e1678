// The coordinator over the real sessions: the host's own desktop audio
// channel on the test session's PulseAudio server and the real engine,
// reached through the logging engine so that its commands can be read
// back. Run inside testing/session.py.
#include "capture/capture_coordinator.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include "audio/desktop_audio_channel.h"
#include "audio/pulse_backend.h"
#include "capture/pulse_microphone.h"
#include "engine_log.h"
#include "host_window.h"
#include "json/parse.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "tone_player.h"

using core::json::Value;
using desktop_testing::runFor;
using desktop_testing::startTone;
using zelvan::testing::wait;
using zelvan::ui::CaptureCoordinator;
using zelvan::ui::CaptureSession;
using zelvan::ui::CaptureSource;
using zelvan::ui::DesktopCaptureSession;
using zelvan::ui::DesktopRecording;
using zelvan::ui::MicrophoneRecording;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeDesktopAudio;
using zelvan::ui::NativeMicrophone;
using zelvan::ui::NotebookBackend;
using zelvan::ui::PulseMicrophone;

namespace coordinator_session_fixture {

// The "create" commands of "capture_sources" that reached the engine, as
// their source lists.
std::vector<std::vector<std::string>> createdSources(const QString& log) {
  // Each inner list keeps the order in which the command names its sources, and the outer list
  // keeps the order of the commands, so a test can compare both with one literal.
  std::vector<std::vector<std::string>> created;
  for (const Value& command : desktop_testing::loggedCommands(log, "capture_sources")) {
    const Value* inner = command.find("command");
    // A logged command can carry another action, so entries without an inner command or without an
    // action, and those that do anything but create, are passed over.
    if (!inner || !inner->find("action") || *inner->find("action") != Value("create")) continue;
    std::vector<std::string> sources;
    for (const Value& source : inner->find("sources")->as_array()) sources.push_back(source.as_string());
    created.push_back(sources);
  }
  return created;
}

}  // namespace coordinator_session_fixture

using namespace coordinator_session_fixture;

// Two child processes serve the whole test case: one plays a tone and the other reads the
// microphone source. They are members, so they outlive the single test and can be ended in
// cleanupTestCase.
class CaptureCoordinatorSessionTest : public QObject {
  Q_OBJECT

  QTemporaryDir folder_;
  QProcess speaker_;
  QProcess listener_;

 private slots:
  void initTestCase() {
    QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "run inside the desktop test session");
    QVERIFY(folder_.isValid());
    QVERIFY(startTone(speaker_, folder_.filePath("speaker.raw"), 440, "speaker"));
    // Keeps the remapped microphone source awake, as a level meter would.
    listener_.start("parec", {"--device=testmic", "/dev/null"});
    QVERIFY(listener_.waitForStarted());
  }

  void cleanupTestCase() {
    for (QProcess* process : {&speaker_, &listener_}) {
      // processId() is 0 for a process that is not running, and kill with 0 would signal this
      // test's own process group, so the state is checked first.
      if (process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        process->waitForFinished(5'000);
      }
    }
  }

  void bothSourcesAreChosenSavedAndStarted() {
    const QString log = folder_.filePath("engine.log");
    // Set before the bindings are created below; createdSources reads the same path at the end.
    qputenv("ZELVAN_NOTEBOOK_LOG", QFile::encodeName(log));
    NativeBindings engine({QStringLiteral(ZELVAN_LOGGED_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    QTemporaryDir root;
    auto backend = wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), engine));
    channel::SystemClock clock;
    channel::LocalRegistry registry(clock);
    host::HostWindow window;
    auto pulse = std::make_shared<host::audio::PulseBackend>(clock);
    window.setDesktopAudioChannel(std::make_unique<host::audio::DesktopAudioChannel>(registry, window, pulse, clock));
    NativeDesktopAudio native(registry);
    // The sessions are created after the clock, the channel and the backend they use and before
    // the adapters and coordinators, which hold plain references to them. Destruction runs in
    // reverse, so keep this order when adding objects.
    auto desktopSession =
        DesktopCaptureSession::fromOpenConfig(native, backend->captureBackend(), backend->openConfig(), clock);
    PulseMicrophone recorder(*pulse);
    NativeMicrophone microphone(recorder);
    auto microphoneSession =
        CaptureSession::fromOpenConfig(backend->captureBackend(), backend->openConfig(), microphone, clock);
    DesktopRecording desktop(*desktopSession);
    MicrophoneRecording mic(*microphoneSession);
    {
      // The inner block destroys this coordinator before the next one is built, so the later one
      // can learn the choice only from the file in the root.
      CaptureCoordinator coordinator(desktop, mic, CaptureCoordinator::hostCapabilities(native), root.path());
      wait(coordinator.initialize());
      QVERIFY(coordinator.computerAvailable());
      QVERIFY(!coordinator.error());
      wait(coordinator.choose(CaptureSource::microphoneAndComputer));
      QFile preferences(root.filePath("capture-preferences.json"));
      QVERIFY(preferences.open(QIODevice::ReadOnly));
      // The whole file is compared, so an extra key or different spacing fails here.
      QCOMPARE(preferences.readAll(), QByteArray(R"({"source":"microphoneAndComputer"})"));

      wait(coordinator.start("Meeting"));
      QCOMPARE(coordinator.sourceLabel(), QString("Microphone & computer"));
      // Polls until a second of audio is saved, for at most 100 turns of 100 ms, about ten
      // seconds. The loop can also end by running out of turns, which is why the saved time is
      // checked again after the stop.
      for (int turn = 0; turn < 100 && coordinator.savedDurationMs() < 1'000; ++turn) runFor(std::chrono::milliseconds(100));
      wait(coordinator.stop());
      QVERIFY2(!coordinator.failureCode(), qPrintable(coordinator.failureCode().value_or(QString())));
      QVERIFY(!coordinator.active());
      // The desktop session stays the one in use after the stop, so its two statuses can still be
      // read.
      QCOMPARE(coordinator.sources().size(), std::size_t{2});
      QVERIFY2(coordinator.savedDurationMs() >= 1'000, qPrintable(QString::number(coordinator.savedDurationMs())));
      // Exactly one create command is expected and it names both sources; two commands with one
      // source each would fail.
      QCOMPARE(createdSources(log), (std::vector<std::vector<std::string>>{{"microphone", "system_audio"}}));
      wait(coordinator.shutdown());
    }
    // The next run starts with the stored choice.
    CaptureCoordinator next(desktop, mic, CaptureCoordinator::hostCapabilities(native), root.path());
    // The sessions are the ones the first coordinator has shut down. This one only reads the
    // stored choice and starts no recording.
    wait(next.initialize());
    QCOMPARE(next.source(), CaptureSource::microphoneAndComputer);
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_MAIN(CaptureCoordinatorSessionTest)
#include "capture_coordinator_session_test.moc"
