// The desktop audio channel over the test session's own PulseAudio server:
// null sinks "speaker" (the default) and "micfeed", and the default source
// "testmic" fed from "micfeed". Run inside testing/session.py.
#include "audio/pulse_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <optional>

#include "audio/desktop_audio_channel.h"
#include "qt_test.h"
#include "tone_player.h"

using channel::CallResult;
using channel::Value;
using desktop_testing::startTone;
using Status = channel::CallResult::Status;

namespace {

struct Outcome {
  std::optional<CallResult> result;
};
// The coroutine writes through a reference, so `outcome` must live until the result is set;
// Rig::call() makes sure of it by not returning before.
QCoro::Task<> awaitInto(QCoro::Task<CallResult> call, Outcome& outcome) { outcome.result = co_await call; }

bool pactl(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("pactl"), arguments);
  // False as well when the tool is missing, crashes or takes longer than ten seconds.
  return process.waitForFinished(10'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The channel over a PulseAudio backend on the real clock.
struct Rig {
  explicit Rig(std::string server = {})
      : backend(std::make_shared<host::audio::PulseBackend>(clock, std::move(server))) {
    window.setDesktopAudioChannel(
        std::make_unique<host::audio::DesktopAudioChannel>(registry, window, backend, clock));
  }
  // The order of the members matters: the clock is built first because the registry and the
  // backend refer to it, and the window, which holds the channel, is destroyed before all of them.
  channel::SystemClock clock;
  channel::LocalRegistry registry{clock};
  std::shared_ptr<host::audio::PulseBackend> backend;
  host::HostWindow window;
  qint64 slowestMs = 0;

  // Makes the asynchronous call look synchronous by running Qt's events until the reply is there.
  // The longest call is kept in slowestMs, which the cases hold to one second.
  CallResult call(const std::string& method, channel::Map arguments = {}) {
    Outcome outcome;
    QElapsedTimer timer;
    timer.start();
    awaitInto(registry.invoke(host::audio::kDesktopAudioChannel, method, std::move(arguments)), outcome);
    while (!outcome.result) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    slowestMs = std::max(slowestMs, timer.elapsed());
    return *outcome.result;
  }
  std::string start(channel::List sources) {
    const CallResult result = call("start", {{"sources", std::move(sources)}});
    const Value* id = result.value.find("session_id");
    // A refused start gives an empty id, which the cases notice by its length.
    return id && id->get<std::string>() ? *id->get<std::string>() : "";
  }
  CallResult poll(const std::string& id) { return call("poll", {{"session_id", id}}); }
};

// Like integer(), this needs the key to be present with the right type; text() accepts a missing
// one and gives "".
const channel::List& list(const Value& value, std::string_view key) { return *value.find(key)->get<channel::List>(); }
std::string text(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found && found->get<std::string>() ? *found->get<std::string>() : "";
}
std::int64_t integer(const Value& value, std::string_view key) { return *value.find(key)->get<std::int64_t>(); }
// The result points into `poll`, which must outlive it; the cases that poll a temporary copy the
// lane within the same statement. Null when the source has no lane.
const Value* lane(const Value& poll, const std::string& source) {
  for (const Value& entry : list(poll, "lanes")) {
    if (text(entry, "source") == source) return &entry;
  }
  return nullptr;
}

// Checks what each source delivers across polls: consecutive sequences,
// packets that never overlap, and replies within the budget.
struct Continuity {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> last;  // next sequence, end of the last packet
  std::map<std::string, std::size_t> bytes;
  bool nonZero = false;
  std::string fault;

  // Call it with every poll of a session, since a skipped one would look like a gap in the
  // sequence. A fault is never cleared, though a later one replaces its text.
  void take(const Value& poll) {
    std::int64_t total = 0;
    for (const Value& frame : list(poll, "frames")) {
      const std::string source = text(frame, "source");
      const auto& pcm = *frame.find("pcm")->get<channel::Bytes>();
      const std::int64_t sequence = integer(frame, "sequence");
      const std::int64_t start = integer(frame, "start_ns");
      // A source seen for the first time starts at {0, 0}, so its first packet must have sequence
      // 0.
      auto [at, fresh] = last.try_emplace(source, 0, 0);
      if (sequence != at->second.first) fault = source + ": sequence " + std::to_string(sequence);
      // Only overlap is a fault; a gap between two packets is allowed.
      if (start < at->second.second) fault = source + ": a packet overlaps the one before";
      // At 2 bytes a frame and 16,000 frames a second, 640 bytes are 20 ms, the longest packet
      // accepted.
      if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() > 640) fault = source + ": a packet of a bad size";
      // A byte lasts half a frame, 31,250 ns: 640 bytes starting at 0 end at 20,000,000 ns, so the
      // next packet must have sequence 1 and start there or later. Going on from the packet
      // received, not the expected one, reports a lost packet once instead of on each packet after
      // it.
      at->second = {sequence + 1, start + static_cast<std::int64_t>(pcm.size()) * 31'250};
      bytes[source] += pcm.size();
      total += static_cast<std::int64_t>(pcm.size());
      for (std::uint8_t byte : pcm) nonZero = nonZero || byte != 0;
    }
    // The budget is shared by all sources of a poll and equals about 1.02 s of audio from one of
    // them.
    if (total > 32'768) fault = "a poll over its budget";
  }
};

// The threads of this process.
int threadCount() { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); }

// Keeps Qt's events running meanwhile; a plain sleep would hold up the channel's work on this
// thread.
void waitMs(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, ms);
}

}  // namespace

class PulseBackendTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // When this fails, Qt Test runs none of the cases, which would otherwise change the default
    // output of another server.
    QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "run inside the desktop test session");
    // A tone on the default output, written as 16 kHz mono PCM.
    QVERIFY(folder_.isValid());
    // The player keeps running through the cases, so the monitor of "speaker" has sound to record.
    QVERIFY(startTone(player_, folder_.filePath(QStringLiteral("tone.raw")), 440, QStringLiteral("speaker")));
  }

  void cleanupTestCase() {
    if (player_.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(player_.processId()), SIGTERM);
      player_.waitForFinished(5'000);
    }
    // A check that fails leaves its case at once, so the case that switches the default output may
    // not have switched it back.
    pactl({QStringLiteral("set-default-sink"), QStringLiteral("speaker")});
  }

  void capabilitiesNameTheDefaultDevices() {
    Rig rig;
    const CallResult result = rig.call("capabilities");
    QVERIFY(result.ok());
    QCOMPARE(*result.value.find("available"), Value(true));
    QCOMPARE(*result.value.find("sources"), Value(channel::List{"microphone", "system_audio"}));
    QCOMPARE(*result.value.find("permissions"),
             Value(channel::Map{{"microphone", "unknown"}, {"system_audio", "unknown"}}));
    QVERIFY(!result.value.find("error"));
    const channel::List& devices = list(result.value, "devices");
    QCOMPARE(devices.size(), std::size_t{2});
    // The order is fixed: the probe adds the microphone before the output.
    QCOMPARE(text(devices[0], "id"), std::string("testmic"));
    QCOMPARE(text(devices[0], "kind"), std::string("microphone"));
    // The id is the name of the sink, not of the monitor that is recorded.
    QCOMPARE(text(devices[1], "id"), std::string("speaker"));
    QCOMPARE(text(devices[1], "kind"), std::string("system_audio"));
    for (const Value& device : devices) {
      QVERIFY(!text(device, "label").empty());
      QCOMPARE(*device.find("is_default"), Value(true));
    }
    QVERIFY2(rig.slowestMs <= 1'000, qPrintable(QString::number(rig.slowestMs)));
  }

  void theComputersOutputIsRecordedInOrder() {
    Rig rig;
    const std::string id = rig.start({"system_audio"});
    QCOMPARE(id.size(), std::size_t{38});
    Continuity continuity;
    std::int64_t elapsed = 0;
    // A loaded machine may take a while to start the player's stream.
    for (int i = 0; i < 30 || (i < 300 && continuity.bytes["system_audio"] <= 8'000); ++i) {
      // Thirty polls, at least 1.2 s, are made in any case. More follow, up to 300 or 12 s of
      // waiting, only until 8,000 bytes, a quarter of a second of audio, have been passed.
      waitMs(40);
      const CallResult poll = rig.poll(id);
      QVERIFY2(poll.ok(), poll.code.c_str());
      QVERIFY(integer(poll.value, "elapsed_ns") >= elapsed);
      elapsed = integer(poll.value, "elapsed_ns");
      continuity.take(poll.value);
      QVERIFY2(continuity.fault.empty(), continuity.fault.c_str());
      QVERIFY2(text(*lane(poll.value, "system_audio"), "state") != "failed",
               text(*lane(poll.value, "system_audio"), "error").c_str());
    }
    QVERIFY2(continuity.bytes["system_audio"] > 8'000, qPrintable(QString::number(continuity.bytes["system_audio"])));
    // A monitor delivers zeros while nothing plays, so the byte count alone would not show that
    // the tone was recorded.
    QVERIFY(continuity.nonZero);

    // The reply only confirms the request. The lane stops later and may still have audio queued,
    // so the loop below goes on polling until the state is "stopped" and the queue is empty.
    QCOMPARE(rig.call("stop", {{"session_id", id}}).value, Value(channel::Map{{"requested", true}}));
    Value last;
    for (int i = 0; i < 100; ++i) {
      const CallResult poll = rig.poll(id);
      // The packets drained after the stop must continue the same sequence.
      continuity.take(poll.value);
      last = *lane(poll.value, "system_audio");
      if (text(last, "state") == "stopped" && integer(last, "queued_bytes") == 0) break;
      waitMs(20);
    }
    QVERIFY2(continuity.fault.empty(), continuity.fault.c_str());
    QCOMPARE(text(last, "state"), std::string("stopped"));
    QCOMPARE(integer(last, "queued_bytes"), std::int64_t{0});
    QCOMPARE(rig.call("release", {{"session_id", id}}).value, Value(channel::Map{{"requested", true}}));
    // Once released, the id is refused even though it was valid a moment ago.
    const CallResult stale = rig.poll(id);
    QCOMPARE(stale.code, std::string("stale_session"));
    QVERIFY2(rig.slowestMs <= 1'000, qPrintable(QString::number(rig.slowestMs)));
  }

  void aNewDefaultOutputEndsOnlyTheComputerLane() {
    Rig rig;
    const std::string id = rig.start({"microphone", "system_audio"});
    QCOMPARE(id.size(), std::size_t{38});
    Continuity continuity;
    // Both lanes get some 200 ms to run before the default output changes.
    for (int i = 0; i < 5; ++i) {
      waitMs(40);
      continuity.take(rig.poll(id).value);
    }
    // Both lanes receive the server's event, but the microphone lane compares the default source,
    // which is still "testmic", so only the other lane sees a change.
    QVERIFY(pactl({QStringLiteral("set-default-sink"), QStringLiteral("micfeed")}));
    Value poll;
    for (int i = 0; i < 100; ++i) {
      waitMs(20);
      poll = rig.poll(id).value;
      continuity.take(poll);
      // The change reaches the lane asynchronously, so the state is polled for up to two seconds
      // or a little more.
      if (text(*lane(poll, "system_audio"), "state") == "failed") break;
    }
    QCOMPARE(text(*lane(poll, "system_audio"), "state"), std::string("failed"));
    QCOMPARE(text(*lane(poll, "system_audio"), "error"), std::string("device_disconnected"));
    // The test microphone takes a moment to deliver its first audio.
    const std::size_t before = continuity.bytes["microphone"];
    // Waits for 3,200 more bytes, 100 ms of audio, for at least 5 s before giving up. The check
    // below asks only for some audio after the switch.
    for (int i = 0; i < 125 && continuity.bytes["microphone"] < before + 3'200; ++i) {
      waitMs(40);
      poll = rig.poll(id).value;
      continuity.take(poll);
    }
    QCOMPARE(text(*lane(poll, "microphone"), "state"), std::string("recording"));
    QVERIFY(continuity.bytes["microphone"] > before);
    QVERIFY2(continuity.fault.empty(), continuity.fault.c_str());
    // The later cases expect "speaker" to be the default again.
    QVERIFY(pactl({QStringLiteral("set-default-sink"), QStringLiteral("speaker")}));
    QCOMPARE(rig.call("release", {{"session_id", id}}).value, Value(channel::Map{{"requested", true}}));
    QVERIFY2(rig.slowestMs <= 1'000, qPrintable(QString::number(rig.slowestMs)));
  }

  void withoutAServerNothingCanBeCaptured() {
    // The path lies in the test's own folder, where no socket exists. Naming a server explicitly
    // also keeps the library from using the one in PULSE_SERVER.
    Rig rig("unix:" + folder_.filePath(QStringLiteral("no-server")).toStdString());
    const CallResult capabilities = rig.call("capabilities");
    // A missing server is an answer and not a failed call: the reply is valid and carries the
    // error inside.
    QVERIFY(capabilities.ok());
    QCOMPARE(*capabilities.value.find("available"), Value(false));
    QCOMPARE(*capabilities.value.find("error"), Value("source_unavailable"));
    QVERIFY(list(capabilities.value, "devices").empty());
    // Starting gives a session even without a server; the failure appears later, in the state of
    // the lane, which is why it is polled for.
    const std::string id = rig.start({"microphone"});
    Value state;
    for (int i = 0; i < 100; ++i) {
      state = *lane(rig.poll(id).value, "microphone");
      if (text(state, "state") == "failed") break;
      waitMs(10);
    }
    QCOMPARE(text(state, "error"), std::string("source_unavailable"));
    QVERIFY2(rig.slowestMs <= 1'000, qPrintable(QString::number(rig.slowestMs)));
  }

  void closingTheWindowDuringACaptureEndsIt() {
    // Counted before the rig exists, so that threads started by the rig are not part of the
    // baseline.
    const int threads = threadCount();
    auto rig = std::make_unique<Rig>();
    const std::string id = rig->start({"microphone", "system_audio"});
    waitMs(100);
    // Shows that the session was live when the window closed, or the case would prove nothing
    // about a running capture.
    QVERIFY(rig->poll(id).ok());
    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig->window.close());
    QVERIFY(!rig->window.desktopAudioChannel());
    // Closing may have to wait for the capture to end, but it must stay bounded.
    QVERIFY2(timer.elapsed() < 4'000, qPrintable(QString::number(timer.elapsed())));
    // No thread of the capture is left. A detached thread reports its end
    // just before it leaves, so give it a moment to be gone; one that an
    // earlier case left winding down may have ended meanwhile.
    for (int i = 0; i < 200 && threadCount() > threads; ++i) waitMs(10);
    QVERIFY2(threadCount() <= threads, qPrintable(QString::number(threadCount())));
  }

  void theProgramClosedDuringACaptureEndsWithZero() {
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("data")));
    QVERIFY(QFile::copy(QStringLiteral(ZELVAN_APP_PROGRAM), folder.filePath(QStringLiteral("zelvan_app"))));
    QVERIFY(QFile::copy(QStringLiteral(ZELVAN_TEST_ENTRY), folder.filePath(QStringLiteral("data/libapp.so"))));
    QProcess program;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZELVAN_TEST_ENTRY_RESULT"), QStringLiteral("0"));
    environment.insert(QStringLiteral("ZELVAN_TEST_ENTRY_STAY"), QStringLiteral("1"));
    environment.insert(QStringLiteral("ZELVAN_TEST_ENTRY_CAPTURE"), QStringLiteral("1"));
    program.setProcessEnvironment(environment);
    program.setReadChannel(QProcess::StandardError);
    program.start(folder.filePath(QStringLiteral("zelvan_app")));
    QByteArray errors;
    // The wait ends at the first "capture " on standard error. It is shorter than the text
    // required below, so a capture that reports another outcome fails there with its output shown,
    // without waiting out the minute.
    while (!errors.contains("capture ")) {
      QVERIFY2(program.waitForReadyRead(60'000), errors.constData());
      errors += program.readAllStandardError();
    }
    QVERIFY2(errors.contains("capture started"), errors.constData());
    // Leaves the capture running for a while, so that the signal arrives in the middle of it.
    waitMs(200);
    QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
    QVERIFY(program.waitForFinished(60'000));
    // A process that the signal itself had killed would be reported as a crash, so this and the
    // zero code show that the program caught SIGTERM and shut down in order.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
  }

 private:
  QTemporaryDir folder_;
  QProcess player_;
};

ZELVAN_QT_TEST_MAIN(PulseBackendTest)
#include "pulse_backend_test.moc"
