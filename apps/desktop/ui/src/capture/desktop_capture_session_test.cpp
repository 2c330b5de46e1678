// The computer's audio and the microphone recorded together through the
// host's own desktop audio channel on the test session's PulseAudio server
// (a tone on the default sink "speaker", another into the default source
// "testmic" through "micfeed") into the real engine. Run inside
// testing/session.py.
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <array>
#include <csignal>
#include <cstdlib>

#include "accessible_names.h"
#include "audio/desktop_audio_channel.h"
#include "audio/pulse_backend.h"
#include "capture/capture_source_statuses.h"
#include "capture/desktop_capture.h"
#include "host_window.h"
#include "json/parse.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"
#include "text/base64.h"
#include "tone_player.h"

using core::json::Value;
using desktop_testing::startTone;
using zelvan::testing::wait;
using zelvan::ui::CaptureSource;
using zelvan::ui::CaptureSourceStatuses;
using zelvan::ui::DesktopCaptureSession;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeDesktopAudio;
using zelvan::ui::Note;
using zelvan::ui::NotebookBackend;

namespace desktop_session_fixture {

// Waits in a nested event loop, so the session's poll timer, the channel's replies and the audio
// server's events go on meanwhile; a plain sleep on this thread would hold all of them up.
void runFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

Value command(const char* op, const QString& id) {
  Value get = Value::object();
  get.set("op", op);
  get.set("id", id.toStdString());
  return get;
}

// The largest sample of a rendered WAV file's data, none when unreadable.
std::optional<int> loudest(const QString& path) {
  QFile wav(path);
  if (!wav.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = wav.readAll();
  // The first occurrence of the text "data" is taken as the chunk's start. Its four letters and
  // the four-byte length after them are skipped, hence the + 8 in the loop.
  const qsizetype data = bytes.indexOf("data");
  if (data < 0) return std::nullopt;
  int peak = 0;
  for (qsizetype at = data + 8; at + 1 < bytes.size(); at += 2) {
    // Each byte goes through an unsigned type first, since a signed char of 0x80 or more would
    // spread its sign over the other byte. Bytes 00 80 give 0x8000, which is -32,768 as a sample;
    // its absolute value, 32,768, fits only because the sample is widened to int first.
    const auto sample = std::int16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
    peak = std::max(peak, std::abs(int(sample)));
  }
  return peak;
}

}  // namespace desktop_session_fixture

using namespace desktop_session_fixture;

class DesktopCaptureSessionTest : public QObject {
  Q_OBJECT

  QTemporaryDir folder_;
  QProcess speaker_;
  QProcess microphone_;
  QProcess listener_;

 private slots:
  void initTestCase() {
    // A failure here keeps QtTest from running the test functions, so no test waits for audio from
    // a server that is not there.
    QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "run inside the desktop test session");
    QVERIFY(folder_.isValid());
    QVERIFY(startTone(speaker_, folder_.filePath(QStringLiteral("speaker.raw")), 440, QStringLiteral("speaker")));
    QVERIFY(startTone(microphone_, folder_.filePath(QStringLiteral("microphone.raw")), 1'000,
                      QStringLiteral("micfeed"), {QStringLiteral("--latency-msec=20")}));
    // Keeps the remapped microphone source awake, as a level meter would.
    listener_.start(QStringLiteral("parec"), {QStringLiteral("--device=testmic"), QStringLiteral("/dev/null")});
    QVERIFY(listener_.waitForStarted());
  }

  void cleanupTestCase() { desktop_testing::stopProcesses({&speaker_, &microphone_, &listener_}); }

  void bothSourcesAreRecordedIntoOneDocument() {
    NativeBindings engine({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    QTemporaryDir root;
    QVERIFY(root.isValid());
    auto backend = wait(NotebookBackend::open(root.path(), zelvan::testing::randomNotebookKey(), engine));
    channel::SystemClock clock;
    channel::LocalRegistry registry(clock);
    host::HostWindow window;
    window.setDesktopAudioChannel(std::make_unique<host::audio::DesktopAudioChannel>(
        registry, window, std::make_shared<host::audio::PulseBackend>(clock), clock));
    NativeDesktopAudio native(registry);
    // The session keeps references to the client, the backend and the clock. It is declared after
    // them and so destroyed before them; a new local that it uses belongs above this line too.
    auto session = DesktopCaptureSession::fromOpenConfig(native, backend->captureBackend(), backend->openConfig(), clock);

    const Note first = wait(session->start("Meeting", CaptureSource::microphoneAndComputer));
    // The limit is on the host's clock, not on real time: the loop ends once 4 s are captured and
    // gives up after 150 turns of 100 ms, about 15 s. elapsedNs moves only while polls are
    // answered.
    for (int turn = 0; turn < 150 && session->elapsedNs() < 4'000'000'000; ++turn) runFor(std::chrono::milliseconds(100));
    QVERIFY2(session->elapsedNs() >= 4'000'000'000, qPrintable(QString::number(session->elapsedNs())));
    {
      CaptureSourceStatuses view(session->sources(), session->paused(), false);
      view.show();
      QVERIFY(QTest::qWaitForWindowExposed(&view));
      QCOMPARE(desktop_testing::unnamedControls(&view), QStringList());
      const QList<QLabel*> summaries = view.findChildren<QLabel*>(QStringLiteral("summary"));
      QCOMPARE(summaries.size(), 2);
      QVERIFY2(summaries[1]->text().startsWith(QString::fromUtf8("Computer audio \u00b7 Recording \u00b7 ")),
               qPrintable(summaries[1]->text()));
    }
    // Taken before the stop, so the check of the codes below covers what went wrong while
    // recording; a failure during the stop shows in failureCode.
    const auto statuses = session->sources();
    wait(session->stop());
    QVERIFY2(!session->failureCode(), qPrintable(session->failureCode().value_or(QString())));

    std::vector<Note> saved;
    for (const auto& status : statuses) {
      QVERIFY2(!status.code, qPrintable(status.code.value_or(QString())));
    }
    const Value listed = wait(backend->call(*core::json::parse(R"({"op":"list","query":""})")));
    for (const Value& record : listed.as_array()) saved.emplace_back(record);
    QCOMPARE(saved.size(), std::size_t(2));
    std::optional<Note> computer;
    for (const Note& note : saved) {
      const Note got(wait(backend->call(command("get", note.id()))));
      QCOMPARE(got.state(), QString("ready"));
      // Checked before the comparison, since two recordings without a group would compare equal
      // and pass.
      QVERIFY(got.captureGroupId());
      QCOMPARE(got.captureGroupId(), saved.front().captureGroupId());
      if (got.captureSource() == "system_audio") computer.emplace(got);
    }
    QVERIFY(computer);
    QVERIFY(first.captureSource() == "microphone");
    // The session ran for at least 4 s of host clock; the second of margin allows for audio that
    // begins later than the capture.
    QVERIFY2(computer->durationMs() >= 3'000, qPrintable(QString::number(computer->durationMs())));

    // The audio command is nested: the outer object only names the operation, the inner one
    // carries the action and the recording. The reply's path names the rendered file.
    Value render = Value::object();
    Value inner = Value::object();
    inner.set("action", "render");
    inner.set("id", computer->id().toStdString());
    render.set("op", "audio");
    render.set("command", std::move(inner));
    const Value rendered = wait(backend->call(render));
    const std::optional<int> peak = loudest(QString::fromStdString(rendered.find("path")->as_string()));
    QVERIFY(peak);
    // A recording of the right length could still be silent, with a peak of 0. The bound of 2,000
    // is about 6 % of full scale, so the tone itself must have come through.
    QVERIFY2(*peak > 2'000, qPrintable(QString::number(*peak)));
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_MAIN(DesktopCaptureSessionTest)
#include "desktop_capture_session_test.moc"
