/*
 * Drives a recording session from the microphone's blocks to the commands its journal receives. A
 * fake recorder delivers PCM, the session cuts it into chunks, and the scripted journal notes each
 * command for comparison as JSON text. Positions in the audio follow from byte counts, lengths of
 * pauses from a fake clock, so every expected number can be worked out by hand. A recording has to
 * be started before audio is delivered, and its end awaited, or the event loop turned, before the
 * last command is compared. One test runs the same path against the real engine.
 */
#include "capture/capture.h"

#include <QTemporaryDir>
#include <QTest>

#include <array>

#include "fake_recorder.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebook_key.h"
#include "pcm_wipes.h"
#include "qt_test.h"
#include "scripted_journal.h"
#include "task_wait.h"
#include "test_json.h"
#include "text/base64.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::FakeRecorder;
using zelvan::testing::ScriptedJournal;
using zelvan::testing::wait;
using zelvan::ui::AudioRecorder;
using zelvan::ui::CaptureSession;
using zelvan::ui::Latch;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeMicrophone;
using zelvan::ui::Note;
using zelvan::ui::NotebookBackend;
using zelvan::ui::NotebookApi;
using zelvan::ui::StorageFailure;

namespace capture_fixture {

constexpr std::int64_t kSecondBytes = 32'000;  // 16 kHz, 16-bit mono

using desktop_testing::json;

// Byte i holds first + i, wrapping after 256 values, so that lost, repeated or swapped audio shows
// in a comparison: pcm(3) is 1, 2, 3.
QByteArray pcm(qsizetype bytes, char first = 1) {
  QByteArray block(bytes, '\0');
  for (qsizetype i = 0; i < bytes; ++i) block[i] = static_cast<char>(first + i);
  return block;
}

// The session works on the other members, so it stands last: it is built after them and destroyed
// before them.
struct Rig {
  ScriptedJournal journal;
  FakeRecorder recorder;
  NativeMicrophone microphone{recorder};
  channel::FakeClock clock;
  CaptureSession session;
  // The limit bounds the bytes waiting for the journal. The default of 1,048,576 holds about 32
  // one-second chunks, far more than most tests deliver; the overflow test passes two chunks.
  explicit Rig(std::int64_t queueLimit = 1'048'576)
      : session(journal, kSecondBytes, queueLimit, microphone, 16'000, clock) {}
  void startRecording() { wait(session.start("T")); }
};

// The capture path of a real backend, with the size of each append seen.
class SeenPath final : public NotebookApi {
 public:
  explicit SeenPath(NotebookApi& path) : path_(path) {}
  QCoro::Task<Value> call(Value command) override {
    // Needs a command with a text under "op". The size is taken first because the command is moved
    // on below.
    if (command.find("op")->as_string() == "append") {
      // The decoded length, since base64 text is a third longer than the audio it carries.
      appendedBytes.push_back(core::text::decode_base64(command.find("pcm_base64")->as_string())->size());
    }
    return path_.call(std::move(command));
  }
  std::vector<std::size_t> appendedBytes;

 private:
  // Not owned: the backend has to outlive this wrapper.
  NotebookApi& path_;
};

// Lets work finish that no test can await, such as the end of a recording after a failure. Eight
// turns are a fixed allowance, not a condition: a longer chain of steps would need more.
void spin() {
  for (int turn = 0; turn < 8; ++turn) QCoreApplication::processEvents();
}

}  // namespace capture_fixture

using namespace capture_fixture;

class CaptureSessionTest : public QObject {
  Q_OBJECT

  zelvan::testing::PcmWipes wiped_;
  // Refers into wiped_, so it must be declared after it.
  std::vector<std::int64_t>& wipes_ = wiped_.sizes;

 private slots:
  // One test object serves all the tests, so sizes noted by an earlier one have to go.
  void init() { wipes_.clear(); }

  void theConfigurationIsChecked_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("valid");
    QTest::newRow("defaults") << R"({"sample_rate_hz":16000,"chunk_duration_ms":1000,"max_chunk_bytes":1048576})" << true;
    // The chunk is 16,000 samples of 2 bytes, 32,000 bytes; a limit of 31,999 could not hold even
    // one.
    QTest::newRow("queue below a chunk") << R"({"sample_rate_hz":16000,"chunk_duration_ms":1000,"max_chunk_bytes":31999})" << false;
    // 1500 Hz for 1 ms is 1.5 samples or 3 bytes, which would cut a sample in half at the end of
    // each chunk.
    QTest::newRow("odd chunk") << R"({"sample_rate_hz":1500,"chunk_duration_ms":1,"max_chunk_bytes":100})" << false;
    QTest::newRow("empty chunk") << R"({"sample_rate_hz":16000,"chunk_duration_ms":0,"max_chunk_bytes":100})" << false;
    QTest::newRow("no rate") << R"({"sample_rate_hz":0,"chunk_duration_ms":1000,"max_chunk_bytes":100})" << false;
    QTest::newRow("missing key") << R"({"sample_rate_hz":16000,"chunk_duration_ms":1000})" << false;
  }
  void theConfigurationIsChecked() {
    QFETCH(QString, config);
    QFETCH(bool, valid);
    ScriptedJournal journal;
    FakeRecorder recorder;
    NativeMicrophone microphone(recorder);
    channel::FakeClock clock;
    try {
      // A missing key is reported with the same exception and message as a bad number, so callers
      // have one case to handle.
      auto session = CaptureSession::fromOpenConfig(journal, json(config.toStdString()), microphone, clock);
      QVERIFY(valid);
    } catch (const std::invalid_argument& error) {
      QVERIFY(!valid);
      QCOMPARE(QString(error.what()), QString("Invalid PCM queue configuration"));
    }
  }

  void audioIsJournalledInWholeChunksInOrder() {
    Rig rig;
    // Moves the clock off its starting value, so that now_ms in the "create" command is seen to
    // come from the clock.
    rig.clock.advance(std::chrono::milliseconds(5));
    rig.startRecording();
    QCOMPARE(rig.recorder.settings.sampleRate, 16'000);
    QCOMPARE(rig.recorder.settings.channels, 1);
    // Blocks of any size are cut into one-second chunks.
    for (int block = 0; block < 100; ++block) rig.recorder.deliver(pcm(680, char(block)));  // 2.125 s
    // 100 blocks of 680 bytes are 68,000: two chunks of 32,000 leave at once and 4,000 bytes wait
    // for the stop. As 680 does not divide 32,000, the cuts fall inside blocks.
    QCOMPARE(rig.journal.appended.size(), std::size_t(2));
    wait(rig.session.stop());
    // start_ns follows from the audio before the chunk, one second for each 32,000 bytes. The rest
    // of 4,000 bytes lasts 125 ms, which gives the 2125 ms saved.
    QCOMPARE(rig.journal.sent(), QStringList({
        R"({"op":"create","title":"T","now_ms":1700000000005})",
        R"({"op":"append","id":"R","sequence":0,"start_ns":0,"pcm_base64":"32000 bytes"})",
        R"({"op":"append","id":"R","sequence":1,"start_ns":1000000000,"pcm_base64":"32000 bytes"})",
        R"({"op":"append","id":"R","sequence":2,"start_ns":2000000000,"pcm_base64":"4000 bytes"})",
        R"({"op":"finish","id":"R"})"}));
    QByteArray all;
    for (int block = 0; block < 100; ++block) all += pcm(680, char(block));
    QCOMPARE(rig.journal.appended[0] + rig.journal.appended[1] + rig.journal.appended[2], all);
    QCOMPARE(rig.session.savedDurationMs(), 2125);
    QVERIFY(!rig.session.recordingId());
    QVERIFY(!rig.session.failureCode());
    QCOMPARE(rig.recorder.calls, QStringList({"stop"}));
    // Every chunk was wiped once appended.
    QCOMPARE(std::count(wipes_.begin(), wipes_.end(), kSecondBytes), 2);
    QCOMPARE(std::count(wipes_.begin(), wipes_.end(), 4000), 1);
  }

  void startsAreRefused() {
    {
      Rig rig;
      // Refused before anything is created: no journal command and no start of the recorder.
      rig.recorder.permitted = false;
      QCOMPARE(failureOf(rig.session.start("T")).message(), QString("Microphone permission is required to record."));
      QVERIFY(rig.journal.commands.empty());
      QCOMPARE(rig.recorder.starts, 0);
    }
    {
      Rig rig;
      // Holds the start at the permission question. The session already counts as starting, so a
      // second start is refused as busy.
      rig.recorder.permissionAsked.emplace();
      QCoro::Task<zelvan::ui::Note> starting = rig.session.start("T");
      QVERIFY(rig.session.starting());
      QCOMPARE(failureOf(rig.session.start("U")).code(), QString("busy"));
      // A stop during the start cancels it. The start fails with "cancelled" once the question is
      // answered, and no recording is left in the journal.
      QCoro::Task<> stopping = rig.session.stop();
      rig.recorder.permissionAsked->open();
      const StorageFailure cancelled = failureOf(std::move(starting));
      QCOMPARE(cancelled.code(), QString("cancelled"));
      QCOMPARE(cancelled.message(), QString("Recording startup cancelled."));
      wait(std::move(stopping));
      QVERIFY(rig.journal.commands.empty());
    }
    {
      Rig rig;
      rig.startRecording();
      const StorageFailure busy = failureOf(rig.session.start("U"));
      QCOMPARE(busy.code(), QString("busy"));
      QCOMPARE(busy.message(), QString("A recording is already active."));
      // A refused start must leave the running recording as it was, so the next one is refused
      // too.
      QCOMPARE(failureOf(rig.session.start("U")).code(), QString("busy"));
      wait(rig.session.stop());
      const StorageFailure noRecording = failureOf(rig.session.addMarker());
      QCOMPARE(noRecording.message(), QString("No recording is active."));
    }
  }

  void aMarkerNeverSplitsASample() {
    Rig rig;
    rig.startRecording();
    const QByteArray head = pcm(15);  // 7 samples and one byte
    rig.recorder.deliver(head);
    // The marker first journals the audio so far, in whole samples: 14 of the 15 bytes go out, and
    // 7 samples / 16,000 Hz = 437,500 ns is the marker's position.
    const Value marker = wait(rig.session.addMarker());
    QCOMPARE(rig.journal.appended.size(), std::size_t(1));
    QCOMPARE(rig.journal.appended[0], head.left(14));
    QCOMPARE(*marker.find("at_ns")->to_i64(), 437'500);  // 7 samples at 16 kHz
    QCOMPARE(rig.session.markers().size(), std::size_t(1));
    rig.recorder.deliver(pcm(1, 50));
    wait(rig.session.stop());
    // The byte held back joins the next one delivered, so the eighth sample stays whole across the
    // marker.
    QCOMPARE(rig.journal.appended.back(), head.right(1) + pcm(1, 50));
    QCOMPARE(rig.journal.sent().at(2),
             QString(R"({"op":"capture_control","command":{"id":"R","action":"add_marker","at_ns":437500,)"
                     R"("label":"Marker","now_ms":1700000000000}})"));
    QVERIFY(rig.journal.sent().at(3).contains(R"("start_ns":437500)"));
  }

  void aPauseEndsWhereTheResumedAudioBegan() {
    Rig rig;
    rig.startRecording();
    // Exactly one chunk, so the pause finds no rest to write.
    rig.recorder.deliver(pcm(kSecondBytes));
    wait(rig.session.pause());
    QVERIFY(rig.session.paused());
    rig.recorder.deliver(pcm(640));  // dropped while paused
    rig.clock.advance(std::chrono::milliseconds(3020));
    // One second of audio plus 3020 ms of pause: elapsed time goes on while paused.
    QCOMPARE(rig.session.elapsedMs(), 4020);
    // The first resumed 20 ms block arrives before the pause is closed.
    rig.recorder.onResume = [&] { rig.recorder.deliver(pcm(640)); };
    wait(rig.session.resume());
    QVERIFY(!rig.session.paused());
    // Fills the chunk begun by the early block, so one whole chunk follows the pause.
    rig.recorder.deliver(pcm(kSecondBytes - 640));
    wait(rig.session.stop());
    QCOMPARE(rig.journal.sent(false), QStringList({
        R"({"op":"create","title":"T","now_ms":1700000000000})",
        R"({"op":"capture_control","command":{"id":"R","action":"pause"}})",
        R"({"op":"capture_control","command":{"id":"R","action":"resume","pause_id":"P","duration_ns":3000000000}})",
        R"({"op":"finish","id":"R"})"}));
    // The chunk starts after 1 s of audio and 3 s of pause, at 4,000,000,000 ns: pauses count in
    // the timeline though they hold no audio.
    QCOMPARE(rig.journal.sent().at(4),
             QString(R"({"op":"append","id":"R","sequence":1,"start_ns":4000000000,"pcm_base64":"32000 bytes"})"));
    QCOMPARE(rig.recorder.calls, QStringList({"pause", "resume", "stop"}));
  }

  void aStopOrAMarkerWhilePausedUsesThePauseClock() {
    Rig rig;
    rig.startRecording();
    rig.recorder.deliver(pcm(200));
    wait(rig.session.pause());
    rig.clock.advance(std::chrono::milliseconds(1500));
    const Value marker = wait(rig.session.addMarker());
    // 200 bytes are 100 samples or 6.25 ms; with the 1500 ms paused so far the marker stands at
    // 1,506,250,000 ns.
    QCOMPARE(*marker.find("at_ns")->to_i64(), 1'506'250'000);
    rig.clock.advance(std::chrono::milliseconds(500));
    wait(rig.session.stop());
    // The marker is preceded by a "pause_progress" that brings the open pause up to its position.
    // The stop closes the pause before "finish", with the whole 1500 + 500 = 2000 ms and not only
    // the part since the marker.
    QCOMPARE(rig.journal.sent(), QStringList({
        R"({"op":"create","title":"T","now_ms":1700000000000})",
        R"({"op":"append","id":"R","sequence":0,"start_ns":0,"pcm_base64":"200 bytes"})",
        R"({"op":"capture_control","command":{"id":"R","action":"pause"}})",
        R"({"op":"capture_control","command":{"id":"R","action":"pause_progress","pause_id":"P","duration_ns":1500000000}})",
        R"({"op":"capture_control","command":{"id":"R","action":"add_marker","at_ns":1506250000,"label":"Marker","now_ms":1700000001500}})",
        R"({"op":"capture_control","command":{"id":"R","action":"resume","pause_id":"P","duration_ns":2000000000}})",
        R"({"op":"finish","id":"R"})"}));
  }

  void anOddTailAtAPauseStopsTheRecording() {
    Rig rig;
    rig.startRecording();
    // One sample and a half. A marker would keep the odd byte for the next block, but at a pause
    // no matching byte can follow, so the recording ends as interrupted.
    rig.recorder.deliver(pcm(3));
    const StorageFailure odd = failureOf(rig.session.pause());
    QCOMPARE(odd.code(), QString("capture_interrupted"));
    QCOMPARE(odd.message(), QString("Incomplete microphone frame. Saved audio is retained."));
    QCOMPARE(wipes_, std::vector<std::int64_t>({3}));
    // The failure reaches the caller of pause() before the recording has been closed in the
    // journal.
    spin();
    QVERIFY(!rig.session.recordingId());
    QCOMPARE(rig.journal.sent().back(), QString(R"({"op":"fail","id":"R","code":"capture_interrupted"})"));
  }

  void failuresEndTheRecording_data() {
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("code");
    QTest::newRow("rejected append") << "reject" << "storage_failure";
    QTest::newRow("journal behind") << "overflow" << "queue_overflow";
    QTest::newRow("stream error") << "error" << "capture_interrupted";
    QTest::newRow("stream end") << "end" << "capture_interrupted";
    QTest::newRow("interrupted") << "interruption" << "capture_interrupted";
  }
  void failuresEndTheRecording() {
    QFETCH(QString, cause);
    QFETCH(QString, code);
    // Room for two chunks, 64,000 bytes, for the overflow row.
    Rig rig(2 * kSecondBytes);
    rig.startRecording();
    if (cause == "reject") {
      rig.journal.refused = {"append"};
      rig.recorder.deliver(pcm(kSecondBytes));
      rig.recorder.deliver(pcm(100));  // no longer taken
    } else if (cause == "overflow") {
      // Holds the journal at its first append. Two chunks then fill the bound exactly, and the
      // next byte makes 64,001.
      rig.journal.appendGate.emplace();
      rig.recorder.deliver(pcm(kSecondBytes));
      rig.recorder.deliver(pcm(kSecondBytes));
      rig.recorder.deliver(pcm(1));  // one byte beyond the bound
      // The held append must be let go, or the closing "fail" could not follow it.
      rig.journal.appendGate->open();
    } else if (cause == "error") {
      rig.recorder.stream.error();
    } else if (cause == "end") {
      rig.recorder.stream.end();
    } else {
      // The recorder reports a pause the session did not ask for, which counts as an interruption.
      rig.recorder.stateChanged(AudioRecorder::State::paused);
    }
    spin();
    QVERIFY(!rig.session.recordingId());
    QCOMPARE(rig.session.failureCode(), std::optional<QString>(code));
    QCOMPARE(rig.journal.sent().back(), QString(R"({"op":"fail","id":"R","code":"%1"})").arg(code));
    // Every chunk cut was wiped, appended or not.
    QCOMPARE(std::count(wipes_.begin(), wipes_.end(), kSecondBytes), qsizetype(rig.journal.appended.size()));
    // Also audio that was still waiting when the failure came no longer counts against the limit.
    QCOMPARE(rig.session.pendingBytes(), 0);
  }

  // A recording whose end the engine refused is failed, so that its
  // journal does not stay open (the engine writes a failure that the disk
  // refuses once it can).
  void aRefusedEndFailsTheRecording_data() {
    QTest::addColumn<QString>("refused");
    QTest::newRow("finish") << "finish";
    QTest::newRow("closing the pause") << "resume";
  }
  void aRefusedEndFailsTheRecording() {
    QFETCH(QString, refused);
    Rig rig;
    rig.startRecording();
    // A stop while paused sends "resume" first to close the pause, so refusing that command makes
    // the end fail one step before "finish".
    if (refused == "resume") wait(rig.session.pause());
    rig.journal.refused = {refused.toStdString()};
    // The stop itself does not fail here; the refusal is found in failureCode() afterwards.
    wait(rig.session.stop());
    QVERIFY(!rig.session.recordingId());
    QCOMPARE(rig.session.failureCode(), std::optional<QString>("storage_failure"));
    QCOMPARE(rig.journal.sent().back(), QString(R"({"op":"fail","id":"R","code":"storage_failure"})"));
  }

  void aPauseOfOursIsNoInterruption() {
    Rig rig;
    rig.startRecording();
    wait(rig.session.pause());
    // The same report that interrupts a running recording, but expected here because the session
    // paused the recorder itself.
    rig.recorder.stateChanged(AudioRecorder::State::paused);
    spin();
    QVERIFY(rig.session.recordingId());
    wait(rig.session.stop());
    QCOMPARE(rig.journal.sent().back(), QString(R"({"op":"finish","id":"R"})"));
  }

  void theEngineKeepsWhatWasRecorded() {
    NativeBindings engine({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // A fresh directory and a random key, so the run depends on no earlier data.
    auto backend = wait(NotebookBackend::open(root.path(), zelvan::testing::randomNotebookKey(), engine));
    SeenPath path(backend->captureBackend());
    FakeRecorder recorder;
    NativeMicrophone microphone(recorder);
    channel::FakeClock clock;
    // The chunk size comes from the engine's own configuration here, not from the constants of
    // these tests.
    auto session = CaptureSession::fromOpenConfig(path, backend->openConfig(), microphone, clock);
    const Note note = wait(session->start("Engine"));
    for (int block = 0; block < 125; ++block) recorder.deliver(pcm(640, char(block)));  // 2.5 s
    wait(session->stop());
    QVERIFY(!session->failureCode());
    // 125 blocks of 640 bytes are 80,000: two full chunks and a rest of 16,000, half a second.
    QCOMPARE(path.appendedBytes, std::vector<std::size_t>({32'000, 32'000, 16'000}));
    Value get = Value::object();
    get.set("op", "get");
    get.set("id", note.id().toStdString());
    // Read back through the backend rather than taken from the session, so it shows what the
    // engine kept: 80,000 bytes at 32,000 a second are 2500 ms.
    const Note saved(wait(backend->call(get)));
    QCOMPARE(saved.state(), QString("ready"));
    QCOMPARE(saved.durationMs(), 2'500);
    // Closed while the temporary directory still exists; it is removed when `root` goes out of
    // scope.
    wait(backend->close());
  }

  void permissionsMapFromTheirNames() {
    using zelvan::ui::CapturePermission;
    using zelvan::ui::capturePermissionFromNative;
    QCOMPARE(capturePermissionFromNative(QString("granted")), CapturePermission::granted);
    QCOMPARE(capturePermissionFromNative(QString("not_determined")), CapturePermission::notDetermined);
    QCOMPARE(capturePermissionFromNative(QString("denied")), CapturePermission::denied);
    QCOMPARE(capturePermissionFromNative(QString("restricted")), CapturePermission::restricted);
    QCOMPARE(capturePermissionFromNative(QString("not_required")), CapturePermission::notRequired);
    // Names match with their case. One that does not match, like no name at all, becomes unknown
    // and not denied.
    QCOMPARE(capturePermissionFromNative(QString("Granted")), CapturePermission::unknown);
    QCOMPARE(capturePermissionFromNative(std::nullopt), CapturePermission::unknown);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(CaptureSessionTest)
#include "capture_test.moc"
