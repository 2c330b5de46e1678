// The host's WAV player on the test session's own PulseAudio server: a tone
// recorded into the real engine and rendered by it plays to the default sink
// "speaker", whose monitor records it. Run inside testing/session.py.
#include "playback/playback.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "audio/wav_player.h"
#include "engine/backend.h"
#include "json/value.h"
#include "records/note.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "text/base64.h"

using core::json::Value;
using desktop_testing::runFor;
using desktop_testing::runUntil;
using zelvan::testing::wait;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativePlayback;
using zelvan::ui::Note;
using zelvan::ui::NotebookBackend;

namespace playback_session_fixture {

// Shared by the generator and the final check, so both follow one value. At 16,000 samples a
// second one cycle takes 16 samples.
constexpr double kToneHz = 1'000;

// Builds 16-bit mono PCM at 16 kHz, low byte first. Sample 4 is a quarter of a cycle in, so its
// sine is 1 and its value 8,000, or 0x1f40, stored as 0x40 then 0x1f.
QByteArray tone(int samples) {
  QByteArray pcm;
  for (int i = 0; i < samples; ++i) {
    const auto sample = static_cast<std::int16_t>(8'000 * std::sin(2 * M_PI * kToneHz * i / 16'000.0));
    pcm.append(static_cast<char>(sample & 0xff)).append(static_cast<char>((sample >> 8) & 0xff));
  }
  return pcm;
}

Value command(std::string op, std::string id) {
  Value value = Value::object();
  value.set("op", std::move(op));
  value.set("id", std::move(id));
  return value;
}

// Records three seconds of the tone into the engine and renders it.
QString renderedTone(NotebookBackend& backend) {
  Value create = Value::object();
  create.set("op", "create");
  create.set("title", "Tone");
  create.set("now_ms", std::int64_t{1'700'000'000'000});
  const Note note(wait(backend.call(create)));
  const std::string id = note.id().toStdString();
  // The rate and the chunk length come from the engine's own configuration. A chunk is samples per
  // second times two bytes times milliseconds, divided by 1,000 last so the integer division loses
  // nothing early.
  const std::int64_t rate = *backend.openConfig().find("sample_rate_hz")->to_i64();
  const std::int64_t chunk = rate * 2 * *backend.openConfig().find("chunk_duration_ms")->to_i64() / 1000;
  const QByteArray pcm = tone(16'000 * 3);
  std::int64_t sequence = 0;
  // Sequence numbers start at 0 and rise by one per piece. mid() stops at the end of the data, so
  // the last piece may be shorter than a chunk.
  for (qsizetype at = 0; at < pcm.size(); at += chunk, ++sequence) {
    const QByteArray piece = pcm.mid(at, chunk);
    Value append = command("append", id);
    append.set("sequence", sequence);
    // Turns a byte offset into a time: at 16,000 Hz, byte 32,000 is one second in. The product
    // stays below 96,000 times a billion, well within 64 bits.
    append.set("start_ns", std::int64_t{at} * 1'000'000'000 / (rate * 2));
    append.set("pcm_base64", core::text::encode_base64(
                                 std::span(reinterpret_cast<const std::uint8_t*>(piece.constData()), piece.size())));
    wait(backend.captureBackend().call(std::move(append)));
  }
  wait(backend.captureBackend().call(command("finish", id)));
  // Rendering takes a nested command: the outer object selects audio and the inner one carries the
  // action and the recording's id. The reply's path names the file to play.
  Value render = Value::object();
  render.set("op", "audio");
  Value inner = Value::object();
  inner.set("action", "render");
  inner.set("id", id);
  render.set("command", std::move(inner));
  return QString::fromStdString(wait(backend.call(render)).find("path")->as_string());
}

}  // namespace playback_session_fixture

using namespace playback_session_fixture;

class PlaybackSessionTest : public QObject {
  Q_OBJECT

 private slots:
  void aRenderedRecordingPlaysToTheDefaultSink() {
    QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "run inside the desktop test session");
    NativeBindings engine({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    // Declared before the backend, so the directory is removed after the backend object is gone.
    QTemporaryDir root;
    auto backend = wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), engine));
    const QString wav = renderedTone(*backend);

    QTemporaryDir folder;
    const QString recorded = folder.filePath("monitor.raw");
    QProcess listener;
    // The recorder starts before the player does, so it can hear the tone from its beginning. Its
    // raw format matches the one tone() writes, which lets the samples be compared without
    // conversion.
    listener.start("parec", {"--device=speaker.monitor", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                             "--latency-msec=20", recorded});
    QVERIFY(listener.waitForStarted());

    channel::SystemClock clock;
    host::audio::WavPlayback plugin(clock);
    NativePlayback playback(&plugin);
    std::vector<std::int64_t> positions;
    std::vector<QString> states;
    bool playing = false;
    playback.onPosition([&](std::int64_t ms) { positions.push_back(ms); });
    playback.onState([&](bool isPlaying, const QString& state) {
      playing = isPlaying;
      states.push_back(state);
    });

    wait(playback.setSource(wav));
    wait(playback.resume());
    QVERIFY(playing);
    // Waits for reported progress instead of a fixed time, so a slow start costs time but does not
    // fail the test until five seconds have passed.
    QVERIFY(runUntil([&] { return !positions.empty() && positions.back() >= 700; }, std::chrono::seconds(5)));
    QVERIFY(std::is_sorted(positions.begin(), positions.end()));

    // A pause keeps the position.
    wait(playback.pause());
    QVERIFY(!playing);
    const std::int64_t paused = positions.back();
    // The upper bound is the position sought next, so that seek is a jump forward and later
    // positions cannot be mistaken for ones from before the pause.
    QVERIFY2(paused >= 700 && paused < 1'500, qPrintable(QString::number(paused)));
    runFor(std::chrono::milliseconds(300));
    QCOMPARE(positions.back(), paused);

    // After a seek the positions start there and run to the end.
    wait(playback.seek(std::chrono::milliseconds(1'500)));
    // Drops what was reported up to here, so that front() below is the first position after
    // resuming.
    positions.clear();
    wait(playback.resume());
    QVERIFY(runUntil([&] { return !states.empty() && states.back() == "completed"; }, std::chrono::seconds(5)));
    QVERIFY(!playing);
    // About 1.5 seconds remain after the seek, so ten reports mean one every 150 ms or so on
    // average.
    QVERIFY(positions.size() >= 10);
    QVERIFY2(positions.front() >= 1'500 && positions.front() < 1'700, qPrintable(QString::number(positions.front())));
    QVERIFY(std::is_sorted(positions.begin(), positions.end()));
    // Three seconds of samples end at exactly 3,000 ms, so the last report must be the full length
    // and not the last regular step before it.
    QCOMPARE(positions.back(), std::int64_t{3'000});
    // Loading the source and seeking add no state of their own.
    QCOMPARE(states, (std::vector<QString>{"playing", "paused", "playing", "completed"}));

    // Gives the end of the tone time to pass through the monitor before the recorder is told to
    // stop.
    runFor(std::chrono::milliseconds(300));
    ::kill(static_cast<pid_t>(listener.processId()), SIGTERM);
    listener.waitForFinished(5'000);
    QFile raw(recorded);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    // The tone as the monitor heard it: its loud samples, and the rate at
    // which they cross zero.
    std::vector<std::int16_t> loud;
    int crossings = 0;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
      // The bytes go through uint8_t first, because a negative char would be sign-extended and
      // overwrite the high byte.
      const auto sample = std::int16_t(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8);
      // Keeps loud samples and at most one quiet one after each, so a long silence adds a single
      // sample. Neighbours near a zero crossing of the tone differ by about 3,000, so the tone
      // itself loses next to nothing.
      if (std::abs(sample) < 500 && (loud.empty() || std::abs(loud.back()) < 500)) continue;
      if (!loud.empty() && (loud.back() < 0) != (sample < 0)) ++crossings;
      loud.push_back(sample);
    }
    const double seconds = double(loud.size()) / 16'000.0;
    // The player covered at least 0.7 seconds before the pause and 1.5 after the seek, about 2.2
    // in total, which leaves room for a late start of the recording.
    QVERIFY2(seconds >= 1.5, qPrintable(QString::number(seconds)));
    // A cycle crosses zero twice: 4,400 crossings in 2.2 seconds are 1,000 Hz.
    const double hz = crossings / 2.0 / seconds;
    QVERIFY2(std::abs(hz - kToneHz) <= 30, qPrintable(QString::number(hz)));
    playback.dispose();
    wait(backend->close());
  }
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature while GCC defines __SANITIZE_ADDRESS__, so both ways of
// asking are needed.
#define ZELVAN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZELVAN_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
// Has to be called by hand, since _exit skips the exit handlers that would run the check. By
// default it ends the process with a failure when it finds a leak.
#define ZELVAN_LEAK_CHECK() __lsan_do_leak_check()
#else
#define ZELVAN_LEAK_CHECK() ((void)0)
#endif

// Qt 6.4's PulseAudio backend tears its main loops down in a static
// destructor that can race its own loop thread (libpulse then aborts in
// cleanup_io_events) on a busy machine. The cases have ended by then, so
// the program checks for leaks and ends without running static destructors.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int status = 0;
  {
    // The block destroys the test object before the leak check runs.
    PlaybackSessionTest test;
    status = QTest::qExec(&test, argc, argv);
  }
  // _exit does not flush stdio, so buffered test output would be lost without this.
  std::fflush(nullptr);
  ZELVAN_LEAK_CHECK();
  _exit(status);
}
#include "playback_session_test.moc"
