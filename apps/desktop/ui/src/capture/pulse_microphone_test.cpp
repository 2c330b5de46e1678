// The microphone on the test session's own PulseAudio server (default
// source "testmic", fed from the sink "micfeed") recorded into the real
// engine. Run inside testing/session.py.
#include "capture/pulse_microphone.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <vector>

#include "audio/pulse_backend.h"
#include "json/value.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"
#include "text/base64.h"
#include "tone_player.h"

using core::json::Value;
using desktop_testing::startTone;
using zelvan::testing::wait;
using zelvan::ui::AudioRecorder;
using zelvan::ui::CaptureSession;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeMicrophone;
using zelvan::ui::Note;
using zelvan::ui::NotebookBackend;
using zelvan::ui::PulseMicrophone;

namespace {

// Lets the event loop run for a stretch of real time: audio takes its time.
void runFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// The server stops (true) or resumes the test session's microphone, as a
// desktop does when it hands the device to another seat or suspends it.
bool suspendMicrophone(bool suspended) {
  return QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("suspend-source"), QStringLiteral("testmic"),
                                                     suspended ? QStringLiteral("1") : QStringLiteral("0")}) == 0;
}

std::uint32_t le32(const QByteArray& bytes, qsizetype at) {
  return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
}

// The recorded tone where it is present. A player that the machine's load
// starves leaves the server's silence in the source for a while (and the
// server may skip some of the player's late audio), so silent stretches are
// counted apart from the tone: runs of at least half a period no louder than
// the resampler's ringing, where the tone's quietest samples but its zeros
// are over 3,000.
struct RecordedTone {
  qsizetype toneSamples = 0;
  int silences = 0;
  double hz = 0;
};

RecordedTone measureRecordedTone(const std::vector<std::int16_t>& samples) {
  constexpr int kQuiet = 400;
  constexpr std::size_t kShortestSilence = 8;
  RecordedTone tone;
  std::vector<bool> silent(samples.size(), false);
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t end = i;
    while (end < samples.size() && std::abs(samples[end]) <= kQuiet) ++end;
    if (end - i >= kShortestSilence) {
      std::fill(silent.begin() + std::ptrdiff_t(i), silent.begin() + std::ptrdiff_t(end), true);
      ++tone.silences;
    }
    i = std::max(end, i + 1);
  }
  // Zero crossings inside the tone's stretches, none across a silence.
  int crossings = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (silent[i]) continue;
    ++tone.toneSamples;
    if (i > 0 && !silent[i - 1] && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  if (tone.toneSamples > 0) tone.hz = crossings / 2.0 / (double(tone.toneSamples) / 16'000.0);
  return tone;
}

// The default source recorded into a fresh notebook of the real engine.
struct Recording {
  NativeBindings engine{{QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  QTemporaryDir root;
  std::shared_ptr<NotebookBackend> backend =
      wait(NotebookBackend::open(root.path(), zelvan::testing::randomNotebookKey(), engine));
  channel::SystemClock clock;
  host::audio::PulseBackend pulse{clock};
  PulseMicrophone recorder{pulse};
  NativeMicrophone microphone{recorder};
  std::unique_ptr<CaptureSession> session =
      CaptureSession::fromOpenConfig(backend->captureBackend(), backend->openConfig(), microphone, clock);
};

}  // namespace

class PulseMicrophoneTest : public QObject {
  Q_OBJECT

  QTemporaryDir folder_;
  QProcess player_;
  QProcess listener_;

 private slots:
  void initTestCase() {
    QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "run inside the desktop test session");
    QVERIFY(folder_.isValid());
    // Verbose, the player tells on its error output of each time its
    // stream starved.
    QVERIFY(startTone(player_, folder_.filePath(QStringLiteral("tone.raw")), 1'000, QStringLiteral("micfeed"),
                      {QStringLiteral("--latency-msec=20"), QStringLiteral("--verbose")}));
    // A listener keeps the source awake, as a desktop's level meter would:
    // a suspended remapped source takes over a second to wake.
    listener_.start(QStringLiteral("parec"), {QStringLiteral("--device=testmic"), QStringLiteral("/dev/null")});
    QVERIFY(listener_.waitForStarted());
  }

  void cleanupTestCase() { desktop_testing::stopProcesses({&player_, &listener_}); }

  // Only a suspension that the server makes while the stream runs is an
  // interruption; one that begins and ends while we have corked the stream
  // is not, and one still in force when we uncork it is.
  void theServerSuspendingTheRunningSourceInterrupts_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("interrupted");
    QTest::newRow("suspended while recording") << QStringList{"suspend"} << true;
    QTest::newRow("suspended and woken while paused") << QStringList{"pause", "suspend", "wake", "resume"} << false;
    QTest::newRow("still suspended at the resume") << QStringList{"pause", "suspend", "resume"} << true;
    QTest::newRow("paused and resumed") << QStringList{"pause", "resume"} << false;
  }
  void theServerSuspendingTheRunningSourceInterrupts() {
    QFETCH(QStringList, steps);
    QFETCH(bool, interrupted);
    channel::SystemClock clock;
    host::audio::PulseBackend pulse(clock);
    PulseMicrophone recorder(pulse);
    NativeMicrophone microphone(recorder);
    QList<bool> heard;
    microphone.watchInterruptions([&heard](bool paused) { heard << paused; });
    wait(microphone.start(16'000, AudioRecorder::Stream()));
    for (const QString& step : steps) {
      if (step == "pause") wait(microphone.pause());
      if (step == "resume") wait(microphone.resume());
      if (step == "suspend") QVERIFY(suspendMicrophone(true));
      if (step == "wake") QVERIFY(suspendMicrophone(false));
      runFor(std::chrono::milliseconds(400));
    }
    runFor(std::chrono::milliseconds(400));
    const bool wasInterrupted = heard.contains(true);
    QVERIFY(suspendMicrophone(false));
    if (wasInterrupted) {
      // The device's return reads as recording again.
      for (int turn = 0; turn < 20 && heard.back(); ++turn) runFor(std::chrono::milliseconds(100));
      QVERIFY(!heard.back());
    }
    wait(microphone.stop());
    QCOMPARE(wasInterrupted, interrupted);
  }

  void aSuspensionEndsTheRecordingAsInterrupted() {
    Recording rig;
    wait(rig.session->start("Suspended"));
    for (int turn = 0; turn < 100 && rig.session->elapsedMs() < 1'000; ++turn) runFor(std::chrono::milliseconds(100));
    QVERIFY(suspendMicrophone(true));
    for (int turn = 0; turn < 30 && rig.session->recordingId(); ++turn) runFor(std::chrono::milliseconds(100));
    QVERIFY(suspendMicrophone(false));
    QVERIFY(!rig.session->recordingId());
    QCOMPARE(rig.session->failureCode().value_or(""), QString("capture_interrupted"));
    wait(rig.backend->close());
  }

  void aToneOnTheDefaultSourceIsRecordedIntoTheJournal() {
    Recording rig;
    player_.readAllStandardError();
    const Note note = wait(rig.session->start("Tone"));
    // Three seconds of audio, however long the server takes to start
    // delivering it (over a second on the test session's remapped source).
    for (int turn = 0; turn < 100 && rig.session->elapsedMs() < 3'000; ++turn) runFor(std::chrono::milliseconds(100));
    QVERIFY2(rig.session->elapsedMs() >= 3'000, qPrintable(QString::number(rig.session->elapsedMs())));
    wait(rig.session->stop());
    QVERIFY2(!rig.session->failureCode(), qPrintable(rig.session->failureCode().value_or("")));

    Value get = Value::object();
    get.set("op", "get");
    get.set("id", note.id().toStdString());
    const Note saved(wait(rig.backend->call(get)));
    QCOMPARE(saved.state(), QString("ready"));
    QVERIFY2(saved.durationMs() >= 2'500, qPrintable(QString::number(saved.durationMs())));

    Value command = Value::object();
    command.set("action", "render");
    command.set("id", note.id().toStdString());
    Value render = Value::object();
    render.set("op", "audio");
    render.set("command", std::move(command));
    const Value rendered = wait(rig.backend->call(render));
    QFile wav(QString::fromStdString(rendered.find("path")->as_string()));
    QVERIFY(wav.open(QIODevice::ReadOnly));
    const QByteArray bytes = wav.readAll();
    QVERIFY(bytes.size() > 44);
    QCOMPARE(bytes.left(4), QByteArray("RIFF"));
    // The format chunk: mono at 16 kHz.
    const qsizetype format = bytes.indexOf("fmt ");
    QVERIFY(format > 0);
    QCOMPARE(int(std::uint8_t(bytes[format + 10])), 1);
    QCOMPARE(le32(bytes, format + 12), 16'000u);
    const qsizetype data = bytes.indexOf("data");
    QVERIFY(data > 0);
    const qsizetype length = std::min<qsizetype>(le32(bytes, data + 4), bytes.size() - data - 8);
    const qsizetype samples = length / 2;
    QVERIFY2(samples >= 16'000 * 5 / 2, qPrintable(QString::number(samples)));
    std::vector<std::int16_t> recorded;
    // The audio after its first tenth of a second.
    for (qsizetype i = 1'600; i < samples; ++i) {
      const qsizetype at = data + 8 + 2 * i;
      recorded.push_back(std::int16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8));
    }
    const RecordedTone tone = measureRecordedTone(recorded);
    QVERIFY2(tone.toneSamples >= 16'000 * 5 / 2, qPrintable(QString::number(tone.toneSamples)));
    QVERIFY2(std::abs(tone.hz - 1'000) <= 10, qPrintable(QString::number(tone.hz)));
    // Silence only where the player starved: our capture path adds none.
    const bool starved = player_.readAllStandardError().contains("Stream underrun");
    QVERIFY2(tone.silences == 0 || starved, qPrintable(QString::number(tone.silences)));
    wait(rig.backend->close());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(PulseMicrophoneTest)
#include "pulse_microphone_test.moc"
