/*
 * Drives a lane against a scripted journal and compares the exact commands it sends, the audio it
 * appends and the sizes of the buffers it wipes. The rig feeds packets in sequence and keeps a
 * copy of what it handed over. A gate can hold an append open, to build up a queue or destroy the
 * lane midway, and named commands can be refused to reach the failure paths. Times follow from
 * 31,250 ns a byte, so byte counts and clock values in the expectations can be checked against
 * each other.
 */
#include "capture/capture_lane.h"

#include <QTest>

#include <memory>
#include <numeric>

#include "pcm_wipes.h"
#include "qt_test.h"
#include "scripted_journal.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::ScriptedJournal;
using zelvan::testing::wait;
using zelvan::ui::CaptureLane;
using zelvan::ui::CaptureStateError;
using zelvan::ui::Latch;

namespace capture_lane_fixture {

// The rig uses this as its chunk size, so fifty packets of 640 bytes fill one chunk.
constexpr std::int64_t kSecondBytes = 32'000;
constexpr std::int64_t kPacketNs = 20'000'000;  // 640 bytes

// The bytes count up from `first` and wrap after 255. The rig passes the sequence number as
// `first`, so neighbouring packets differ and a lost or swapped one shows when the audio is
// compared.
std::vector<std::uint8_t> packet(std::size_t bytes, std::uint8_t first = 1) {
  std::vector<std::uint8_t> pcm(bytes);
  for (std::size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<std::uint8_t>(first + i);
  return pcm;
}

QByteArray bytesOf(const std::vector<std::uint8_t>& pcm) {
  return QByteArray(reinterpret_cast<const char*>(pcm.data()), qsizetype(pcm.size()));
}

// One lane of "system_audio" over a scripted journal, with the audio it
// was handed kept for comparison.
struct Rig {
  // The journal and the change counter are declared before the lane because the lane refers to
  // both; members are destroyed in reverse order, so the lane goes first.
  ScriptedJournal journal;
  int changes = 0;
  CaptureLane lane;
  // Packets that the lane refuses or ignores are added here too, so a test that stops the lane
  // compares only the leading part.
  QByteArray given;
  std::int64_t nextSequence = 0;

  // The default limit has room for 32 full chunks, so only tests that pass a smaller one meet an
  // overflow.
  explicit Rig(std::int64_t queueLimit = 1'048'576)
      : lane(journal, [this] { ++changes; }, kSecondBytes, "L", queueLimit, "system_audio") {}

  // Hands on the next packet in sequence.
  void receive(std::int64_t startNs, std::size_t bytes = 640) {
    const auto pcm = packet(bytes, std::uint8_t(nextSequence));
    given += bytesOf(pcm);
    wait(lane.receive(nextSequence++, startNs, pcm));
  }
  // Packets of 640 bytes one after another from `startNs`.
  void receiveRun(std::int64_t startNs, int count) {
    for (int i = 0; i < count; ++i) receive(startNs + i * kPacketNs);
  }
  QByteArray appended() const {
    return std::accumulate(journal.appended.begin(), journal.appended.end(), QByteArray());
  }
  QStringList sent(bool withAppends = true) const { return journal.sent(withAppends); }
};

// The expected text gives only the size of the audio; its content is compared separately through
// appended().
QString append(std::int64_t sequence, std::int64_t startNs, std::int64_t bytes) {
  return QString(R"({"op":"append","id":"L","sequence":%1,"start_ns":%2,"pcm_base64":"%3 bytes"})")
      .arg(sequence)
      .arg(startNs)
      .arg(bytes);
}

}  // namespace capture_lane_fixture

using namespace capture_lane_fixture;

class CaptureLaneTest : public QObject {
  Q_OBJECT

  zelvan::testing::PcmWipes wiped_;
  std::vector<std::int64_t>& wipes_ = wiped_.sizes;

 private slots:
  // Qt Test runs this before each test function and each data row. One object serves them all, so
  // without it the sizes wiped by an earlier test would carry over.
  void init() { wipes_.clear(); }

  void theQueueMustHoldAChunk_data() {
    QTest::addColumn<qint64>("chunkBytes");
    QTest::addColumn<qint64>("queueLimit");
    QTest::addColumn<bool>("valid");
    QTest::newRow("one sample, one chunk") << qint64(2) << qint64(2) << true;
    QTest::newRow("a second, a minute") << qint64(32'000) << qint64(1'920'000) << true;
    QTest::newRow("empty chunk") << qint64(0) << qint64(100) << false;
    QTest::newRow("negative chunk") << qint64(-2) << qint64(100) << false;
    QTest::newRow("odd chunk") << qint64(3) << qint64(100) << false;
    // The size is even and positive, so only the queue limit, two bytes short of a chunk, can be
    // the cause of the refusal.
    QTest::newRow("queue below a chunk") << qint64(32'000) << qint64(31'998) << false;
  }
  void theQueueMustHoldAChunk() {
    QFETCH(qint64, chunkBytes);
    QFETCH(qint64, queueLimit);
    QFETCH(bool, valid);
    ScriptedJournal journal;
    try {
      // The empty callback also shows that a lane can be built without a listener.
      CaptureLane lane(journal, {}, chunkBytes, "L", queueLimit, "microphone");
      QVERIFY(valid);
    } catch (const std::invalid_argument& error) {
      QVERIFY(!valid);
      QCOMPARE(QString(error.what()), QString("Invalid PCM lane queue"));
    }
  }

  // Forty-nine packets make 31,360 bytes and must send nothing. The fiftieth reaches 32,000, which
  // is appended at once, without a flush, and ends at 32,000 * 31,250 = 1,000,000,000 ns.
  void packetsFillChunksOnTheHostClock() {
    Rig rig;
    rig.receiveRun(0, 3);
    QCOMPARE(rig.lane.partialBytes(), 1'920);
    QVERIFY(rig.journal.commands.empty());
    rig.receiveRun(3 * kPacketNs, 46);
    QVERIFY(rig.journal.commands.empty());
    rig.receive(49 * kPacketNs);  // the fiftieth fills the chunk
    QCOMPARE(rig.sent(), QStringList({append(0, 0, kSecondBytes)}));
    QCOMPARE(rig.lane.partialBytes(), 0);
    QCOMPARE(rig.lane.savedBytes(), kSecondBytes);
    QCOMPARE(rig.lane.savedEndNs(), 1'000'000'000);
    QCOMPARE(rig.lane.pendingBytes(), 0);
    QCOMPARE(rig.appended(), rig.given);
    QCOMPARE(wipes_, std::vector<std::int64_t>({kSecondBytes}));
  }

  // The jump from 200 to 500 ms closes the first chunk at 6,400 bytes. The next packet leaves
  // 2,000 bytes free, so the 4,000-byte one is split in half, and its second half starts at
  // 1,500,000,000 ns.
  void aDiscontinuityClosesTheChunk() {
    Rig rig;
    rig.receiveRun(0, 10);                   // 6,400 bytes up to 200 ms
    rig.receive(500'000'000, 30'000);        // after a stretch without audio
    rig.receive(500'000'000 + 30'000 * 31'250, 4'000);  // straight on, across a chunk's end
    wait(rig.lane.flush());
    QCOMPARE(rig.sent(), QStringList({append(0, 0, 6'400), append(1, 500'000'000, 32'000),
                                      // the chunk's start is its first byte's time in the packet
                                      append(2, 500'000'000 + 32'000 * 31'250, 2'000)}));
    QCOMPARE(rig.appended(), rig.given);
    QCOMPARE(rig.lane.savedEndNs(), 500'000'000 + 34'000 * 31'250);
    QVERIFY(!rig.lane.code());
  }

  void badPacketsInterruptTheLane_data() {
    QTest::addColumn<qint64>("sequence");  // the next expected is 4
    QTest::addColumn<qint64>("startNs");   // the next expected is 80 ms
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("code");
    QTest::newRow("the largest packet") << qint64(4) << qint64(80'000'000) << 65'536 << QString();
    // Exactly seven days is still accepted; the last row goes one nanosecond further and is
    // refused.
    QTest::newRow("late but in order") << qint64(4) << qint64(7 * 86'400'000'000'000) << 640 << QString();
    QTest::newRow("a sequence skipped") << qint64(5) << qint64(80'000'000) << 640 << "capture_interrupted";
    QTest::newRow("a sequence repeated") << qint64(3) << qint64(80'000'000) << 640 << "capture_interrupted";
    QTest::newRow("odd length") << qint64(4) << qint64(80'000'000) << 641 << "capture_interrupted";
    QTest::newRow("empty") << qint64(4) << qint64(80'000'000) << 0 << "capture_interrupted";
    // The length is even, so it is the size limit that refuses it and not the check for whole
    // samples.
    QTest::newRow("too long") << qint64(4) << qint64(80'000'000) << 65'538 << "capture_interrupted";
    // One nanosecond before the end of the fourth packet is already an overlap.
    QTest::newRow("overlapping") << qint64(4) << qint64(79'999'999) << 640 << "capture_interrupted";
    QTest::newRow("after 7 days") << qint64(4) << qint64(7 * 86'400'000'000'000 + 1) << 640 << "capture_interrupted";
  }
  void badPacketsInterruptTheLane() {
    QFETCH(qint64, sequence);
    QFETCH(qint64, startNs);
    QFETCH(int, bytes);
    QFETCH(QString, code);
    Rig rig;
    rig.receiveRun(0, 4);
    const int changes = rig.changes;
    // The temporary packet lives until the end of this statement, which covers the whole wait, so
    // the span the lane reads stays valid.
    wait(rig.lane.receive(sequence, startNs, packet(std::size_t(bytes))));
    QCOMPARE(rig.lane.code().value_or(QString()), code);
    if (code.isEmpty()) {
      // The sum holds wherever the bytes ended up. The largest packet brings the total to 68,096
      // bytes, two full chunks and 4,096 bytes left in the partial one, while the late packet
      // makes the first 2,560 bytes a chunk of their own.
      QCOMPARE(rig.lane.partialBytes() + rig.lane.pendingBytes() + rig.lane.savedBytes(), 2'560 + bytes);
      return;
    }
    QVERIFY(rig.changes > changes);
    // Later packets are ignored; what came before is still saved.
    rig.receive(80'000'000);
    // That packet would have been valid as the next one, so an unchanged partial chunk shows that
    // the code alone stops it.
    QCOMPARE(rig.lane.partialBytes(), 2'560);
    wait(rig.lane._finish(100'000'000));
    QCOMPARE(rig.sent(), QStringList({append(0, 0, 2'560),
                                      R"({"op":"fail","id":"L","code":"capture_interrupted"})"}));
    QVERIFY(rig.lane.finished());
  }

  void aFailedAppendErasesEverything() {
    Rig rig;
    // With the gate in place the first append waits in the journal, so the later chunks pile up
    // behind it.
    rig.journal.appendGate.emplace();
    rig.receiveRun(0, 150);  // three chunks cut, the first held by the journal
    rig.receiveRun(150 * kPacketNs, 10);
    // The chunk held by the journal counts as pending until its append returns.
    QCOMPARE(rig.lane.pendingBytes(), 3 * kSecondBytes);
    QCOMPARE(rig.lane.partialBytes(), 6'400);
    // An earlier code is set first, to show that a failed append replaces it although fail()
    // itself keeps the first.
    rig.lane.fail("queue_overflow");
    rig.journal.refused = {"append"};
    rig.journal.appendGate->open();
    // Opening the gate is not enough by itself: the event loop is run so that the waiting drain
    // can go on.
    QCoreApplication::processEvents();
    QCOMPARE(rig.lane.code(), std::optional<QString>("storage_failure"));
    QCOMPARE(rig.lane.pendingBytes(), 0);
    QCOMPARE(rig.lane.partialBytes(), 0);
    QCOMPARE(rig.lane.savedBytes(), 0);
    // The failed chunk, the two queued ones and the partial one were wiped.
    std::vector<std::int64_t> sorted = wipes_;
    // Sorting leaves the check independent of the order in which the buffers are wiped.
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(sorted, std::vector<std::int64_t>({6'400, kSecondBytes, kSecondBytes, kSecondBytes}));
    wait(rig.lane._finish(3'200'000'000));
    QCOMPARE(rig.sent(), QStringList({append(0, 0, kSecondBytes),
                                      R"({"op":"fail","id":"L","code":"storage_failure"})"}));
  }

  // Sixty packets make one full chunk, held by the journal, and 6,400 bytes in the partial one.
  // The lane is on the heap so that it can be destroyed while that append waits.
  void aLaneGoneDuringAnAppendTouchesNothing() {
    ScriptedJournal journal;
    journal.appendGate.emplace();
    int changes = 0;
    auto lane = std::make_unique<CaptureLane>(journal, [&changes] { ++changes; }, kSecondBytes, "L", 1'048'576,
                                              "system_audio");
    const auto pcm = packet(640);
    for (std::int64_t i = 0; i < 60; ++i) wait(lane->receive(i, i * kPacketNs, pcm));
    QCOMPARE(journal.appended.size(), std::size_t(1));  // the first chunk, held by the journal
    lane.reset();
    const int changesBefore = changes;
    // The destructor has just wiped the partial chunk; clearing the list leaves only what the
    // drain wipes afterwards.
    wipes_.clear();
    journal.appendGate->open();
    QCoreApplication::processEvents();
    // The held chunk's audio was wiped, and the lane that went heard nothing
    // more nor sent another append.
    QCOMPARE(wipes_, std::vector<std::int64_t>({kSecondBytes}));
    QCOMPARE(changes, changesBefore);
    QCOMPARE(journal.appended.size(), std::size_t(1));
  }

  // A hundred packets fill the limit of 64,000 bytes exactly, which is allowed; one more would
  // make 64,640. The finish waits for both queued chunks before it sends "fail", so the overflow
  // costs only the packets from the refused one on.
  void aLaneStoppedByOverflowSavesWhatWasQueued() {
    Rig rig(2 * kSecondBytes);
    rig.journal.appendGate.emplace();
    rig.receiveRun(0, 100);
    QCOMPARE(rig.lane.pendingBytes(), 2 * kSecondBytes);
    rig.receive(100 * kPacketNs);  // would pass the bound
    QCOMPARE(rig.lane.code(), std::optional<QString>("queue_overflow"));
    rig.receive(101 * kPacketNs);  // ignored
    rig.journal.appendGate->open();
    wait(rig.lane._finish(2'100'000'000));
    QCOMPARE(rig.sent(), QStringList({append(0, 0, kSecondBytes), append(1, 1'000'000'000, kSecondBytes),
                                      R"({"op":"fail","id":"L","code":"queue_overflow"})"}));
    QCOMPARE(rig.appended(), rig.given.left(2 * kSecondBytes));
  }

  // The audio ends at 200 ms and the pause opens at 1,200 ms, so a gap of 1,000 ms comes first.
  // Progress at 1,700 ms reports 500 ms and the resume at 2,500 ms reports 1,300 ms, both measured
  // from the start of the pause.
  void aPauseRecordsTheGapBeforeIt() {
    Rig rig;
    rig.receiveRun(0, 10);  // saved to 200 ms by the pause's flush
    wait(rig.lane.pauseAt(1'200'000'000));
    QVERIFY(rig.lane.paused());
    QCOMPARE(rig.lane.savedEndNs(), 1'200'000'000);
    // Its progress is told, never backwards.
    wait(rig.lane.pauseAt(1'700'000'000));
    // A second pauseAt does not open another pause; it reports progress on the open one.
    QCOMPARE(rig.lane.savedEndNs(), 1'700'000'000);
    try {
      wait(rig.lane.progressPause(1'600'000'000));
      QFAIL("a pause moved backwards");
    } catch (const CaptureStateError& error) {
      QCOMPARE(QString(error.what()), QString("Capture pause moved backwards"));
    }
    // The first packet after it closes the pause at its start.
    rig.receive(2'500'000'000);
    QVERIFY(!rig.lane.paused());
    wait(rig.lane._finish(2'520'000'000));
    QCOMPARE(rig.sent(), QStringList({
        append(0, 0, 6'400),
        R"({"op":"gap","id":"L","start_ns":200000000,"duration_ns":1000000000})",
        R"({"op":"capture_control","command":{"id":"L","action":"pause"}})",
        R"({"op":"capture_control","command":{"id":"L","action":"pause_progress","pause_id":"P","duration_ns":500000000}})",
        R"({"op":"capture_control","command":{"id":"L","action":"resume","pause_id":"P","duration_ns":1300000000}})",
        append(1, 2'500'000'000, 640),
        R"({"op":"finish","id":"L"})"}));
  }

  // The boundary lies one nanosecond inside the audio. pauseAt flushes before it compares, so the
  // audio is saved even though the pause is refused, and the second call finds the saved end at
  // 200 ms.
  void aPauseCannotPrecedeTheAudio() {
    Rig rig;
    rig.receiveRun(0, 10);
    try {
      wait(rig.lane.pauseAt(199'999'999));
      QFAIL("paused inside the audio");
    } catch (const CaptureStateError& error) {
      QCOMPARE(QString(error.what()), QString("Capture boundary precedes PCM"));
    }
    QVERIFY(!rig.lane.paused());
    // At the saved end no gap is needed.
    wait(rig.lane.pauseAt(200'000'000));
    QCOMPARE(rig.sent(false), QStringList({R"({"op":"capture_control","command":{"id":"L","action":"pause"}})"}));
  }

  // The gap before the pause moved the saved end to 1,000 ms, so resuming at 300 ms fails the lane
  // without a command. The pause stays open, and the finish does not try to close it once there is
  // a code.
  void resumingIntoSavedAudioInterruptsTheLane() {
    Rig rig;
    rig.receiveRun(0, 10);
    wait(rig.lane.pauseAt(1'000'000'000));
    wait(rig.lane.resumeAt(300'000'000));
    QCOMPARE(rig.lane.code(), std::optional<QString>("capture_interrupted"));
    wait(rig.lane._finish(1'500'000'000));
    QCOMPARE(rig.sent().back(), QString(R"({"op":"fail","id":"L","code":"capture_interrupted"})"));
    QVERIFY(!rig.sent().join(' ').contains(R"("action":"resume")"));
  }

  void aFailedResumeIsAStorageFailure() {
    Rig rig;
    rig.receiveRun(0, 10);
    wait(rig.lane.pauseAt(1'000'000'000));
    rig.journal.refused = {"resume"};
    // Sequence 10 follows the ten packets already taken. The packet itself is fine; the refused
    // resume stops the lane before any of its bytes are buffered.
    wait(rig.lane.receive(10, 1'500'000'000, packet(640)));
    QCOMPARE(rig.lane.code(), std::optional<QString>("storage_failure"));
    QCOMPARE(rig.lane.partialBytes(), 0);
  }

  void theFinishClosesAnOpenPause() {
    Rig rig;
    rig.receiveRun(0, 10);
    wait(rig.lane.pauseAt(200'000'000));
    rig.lane.beginFinish(900'000'000);
    // The resume below lasts 900 - 200 = 700 ms, which shows that the later time was not used.
    rig.lane.beginFinish(5'000'000'000);  // shares the first
    QVERIFY(rig.lane.finishing());
    wait(rig.lane.awaitFinish());
    QVERIFY(rig.lane.finished());
    QCOMPARE(rig.sent(false), QStringList({
        R"({"op":"capture_control","command":{"id":"L","action":"pause"}})",
        R"({"op":"capture_control","command":{"id":"L","action":"resume","pause_id":"P","duration_ns":700000000}})",
        R"({"op":"finish","id":"L"})"}));
  }

  // The two rows fail at different points: in the first "finish" is sent and refused, in the
  // second closing the pause throws before "finish" is built. Both must end with a single "fail".
  void aFailedFinishIsAStorageFailure_data() {
    QTest::addColumn<QString>("refused");
    QTest::newRow("finish") << "finish";
    QTest::newRow("closing the pause") << "resume";
  }
  void aFailedFinishIsAStorageFailure() {
    QFETCH(QString, refused);
    Rig rig;
    rig.receiveRun(0, 10);
    wait(rig.lane.pauseAt(500'000'000));
    rig.journal.refused = {refused.toStdString()};
    wait(rig.lane._finish(800'000'000));
    QVERIFY(rig.lane.finished());
    QCOMPARE(rig.lane.code(), std::optional<QString>("storage_failure"));
    QCOMPARE(rig.lane.partialBytes(), 0);
    // The recording that did not end is failed, so that its journal does
    // not stay open; nothing more is sent once finished.
    const QString fail = R"({"op":"fail","id":"L","code":"storage_failure"})";
    QCOMPARE(rig.sent().back(), fail);
    rig.receive(900'000'000);
    // When the resume was refused the lane still holds its pause id, so it is the finished state
    // and the code that keep this call from sending anything.
    wait(rig.lane.resumeAt(900'000'000));
    QCOMPARE(rig.sent().back(), fail);
    QCOMPARE(rig.sent().count(fail), 1);
  }

  // A fail that the engine refused is not sent again: the engine writes it
  // once the disk has room.
  void aRefusedFailIsSentOnce() {
    Rig rig;
    rig.journal.refused = {"append", "fail"};
    // The fiftieth packet completes a chunk whose append is refused, so the lane already has its
    // code before the finish and the last ten packets are ignored.
    rig.receiveRun(0, 60);
    wait(rig.lane._finish(2'000'000'000));
    QVERIFY(rig.lane.finished());
    QCOMPARE(rig.lane.code(), std::optional<QString>("storage_failure"));
    QCOMPARE(rig.sent().count(R"({"op":"fail","id":"L","code":"storage_failure"})"), 1);
  }

  // The marker carries no id, yet the id comes first in the command sent, because _control builds
  // a new object and copies the given keys after it.
  void controlsNameTheRecordingFirst() {
    Rig rig;
    Value marker = Value::object();
    marker.set("action", "add_marker");
    marker.set("at_ns", 5);
    marker.set("label", "Marker");
    const Value reply = wait(rig.lane._control(marker));
    QCOMPARE(*reply.find("at_ns")->to_i64(), 5);
    QCOMPARE(rig.sent(), QStringList({R"({"op":"capture_control","command":{"id":"L","action":"add_marker","at_ns":5,"label":"Marker"}})"}));
  }

  void engineFailuresOfAPauseReachTheCaller_data() {
    QTest::addColumn<QString>("refused");
    QTest::newRow("gap") << "gap";
    QTest::newRow("pause") << "pause";
  }
  // Unlike receive and _finish, pauseAt lets the engine's error through and sets no code. The lane
  // stays unpaused and usable, so the caller can decide what to do.
  void engineFailuresOfAPauseReachTheCaller() {
    QFETCH(QString, refused);
    Rig rig;
    rig.receiveRun(0, 10);
    rig.journal.refused = {refused.toStdString()};
    QCOMPARE(failureOf(rig.lane.pauseAt(1'000'000'000)).code(), QString("storage_full"));
    QVERIFY(!rig.lane.paused());
    QVERIFY(!rig.lane.code());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(CaptureLaneTest)
#include "capture_lane_test.moc"
