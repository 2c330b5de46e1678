/*
 * Drives DesktopCaptureSession and its host client against a scripted host, a scripted journal and
 * a fake clock. All tests but the last build a Rig, let the host play audio or change a lane's
 * state, move the clock, and compare the calls the host got, the commands the journal got and what
 * the session reports. Time passes only when a test moves it, so polls, time-outs and durations
 * can be checked to the millisecond. Coroutines advance only while events are processed, which is
 * why the Rig alternates between spinning the event loop and moving the clock.
 */
#include "capture/desktop_capture.h"

#include <QEventLoop>
#include <QTest>

#include "capture/capture_source_statuses.h"
#include "qt_test.h"
#include "scripted_desktop_audio.h"
#include "scripted_journal.h"
#include "task_wait.h"

using core::json::Value;
using desktop_testing::ScriptedDesktopAudio;
using zelvan::testing::ScriptedJournal;
using zelvan::ui::CaptureSource;
using zelvan::ui::CaptureSourceIssue;
using zelvan::ui::CaptureStateError;
using zelvan::ui::DesktopAudioError;
using zelvan::ui::DesktopCaptureSession;
using zelvan::ui::NativeDesktopAudio;
using zelvan::ui::Note;
using zelvan::ui::StorageFailure;
using namespace std::chrono_literals;

namespace desktop_capture_fixture {

// One second of audio, so 32 bytes are a millisecond: 640 bytes play for 20 ms and 6,400 for 200
// ms. The expected positions in the tests follow from this.
constexpr std::int64_t kSecondBytes = 32'000;
constexpr std::int64_t kMs = 1'000'000;

// Handles what is already due without moving the fake clock. One pass is not enough where a
// resumed coroutine posts further work, as a call, its reply and the next call each may need a
// pass of their own.
void spin() {
  for (int turn = 0; turn < 12; ++turn) QCoreApplication::processEvents();
}

// The session over a scripted host and a scripted journal, on a clock that
// the test moves a millisecond at a time.
struct Rig {
  // The order of these members matters: each is built from references to those above it, and the
  // session, being last, is destroyed first, while its host, journal and clock still exist.
  channel::FakeClock clock;
  channel::LocalRegistry registry{clock};
  ScriptedDesktopAudio host{registry, clock};
  ScriptedJournal journal;
  NativeDesktopAudio native{registry};
  DesktopCaptureSession session{native, journal, kSecondBytes, 1'048'576, clock};

  // Moves in steps of 1 ms and spins before each, so that the work of one millisecond is done
  // before the next timer falls due. One large step would let several timers expire before any
  // reply was handled. The last spin handles what the final step made due.
  void run(std::chrono::milliseconds span) {
    for (auto passed = 0ms; passed < span; passed += 1ms) {
      spin();
      clock.advance(1ms);
    }
    spin();
  }

  // Runs a task to its end, moving the clock as it waits; rethrows its failure.
  template <class T>
  T drive(QCoro::Task<T> task, std::chrono::milliseconds limit = 30s) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    // A task without a result stores a bool, as an optional of void does not exist. settle fills
    // these locals by reference while the loop below keeps the task going.
    std::optional<Stored> result;
    std::exception_ptr failure;
    bool done = false;
    QEventLoop loop;
    zelvan::testing::detail::settle(std::move(task), result, failure, done, loop);
    for (auto passed = 0ms; !done && passed < limit; passed += 1ms) {
      spin();
      // The clock stands still once the task has ended, so a test can read from it exactly how
      // long the task took. The limit counts fake time too; its default of 30 s lies well beyond
      // the session's 10 s wait for the host to settle.
      if (!done) clock.advance(1ms);
    }
    if (!done) throw std::runtime_error("the task did not end");
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }
  template <class T>
  StorageFailure failureOf(QCoro::Task<T> task) {
    // Only a StorageFailure is turned into a value; another exception passes through and fails the
    // test. A task that succeeds yields the code "no_failure", so the caller's comparison shows
    // what happened.
    try {
      drive(std::move(task));
    } catch (const StorageFailure& failure) {
      return failure;
    }
    return StorageFailure("no_failure", "The task succeeded.");
  }

  Note start(CaptureSource source = CaptureSource::microphoneAndComputer) {
    return drive(session.start("T", source));
  }
  void stop() { drive(session.stop()); }
  // The journal commands of one source's recording, without appends.
  QStringList controls(const std::string& source) const { return journal.sentFor("rec-" + source, false); }
  std::int64_t appendedFor(const std::string& source) const {
    std::int64_t bytes = 0;
    // Two indices run here because the journal keeps the audio apart from the commands, one entry
    // per append. The second index must move on for appends of either source: with append, gap,
    // append, the third command belongs to the second entry.
    for (std::size_t i = 0, a = 0; i < journal.commands.size(); ++i) {
      const Value& command = journal.commands[i];
      if (command.find("op")->as_string() != "append") continue;
      if (command.find("id")->as_string() == "rec-" + source) bytes += journal.appended[a].size();
      ++a;
    }
    return bytes;
  }
};

QString failOf(const std::string& source, const char* code) {
  return QString(R"({"op":"fail","id":"rec-%1","code":"%2"})").arg(QString::fromStdString(source), code);
}
QString finishOf(const std::string& source) {
  return QString(R"({"op":"finish","id":"rec-%1"})").arg(QString::fromStdString(source));
}

}  // namespace desktop_capture_fixture

using namespace desktop_capture_fixture;

class DesktopCaptureTest : public QObject {
  Q_OBJECT

 private slots:
  void aRecordingStartsBothSourcesAndPolls() {
    Rig rig;
    const Note note = rig.start();
    QCOMPARE(note.id(), QString("rec-microphone"));
    QCOMPARE(rig.session.recordingId(), std::optional<QString>("rec-microphone"));
    QCOMPARE(rig.journal.sent(), QStringList({R"({"op":"capture_sources","command":{"action":"create","title":"T",)"
                                              R"("now_ms":1700000000000,"sources":["microphone","system_audio"]}})"}));
    QCOMPARE(rig.host.sent(), QStringList({R"(start {"sources":["microphone","system_audio"]})"}));
    // The two steps of 39 ms and 1 ms pin the interval: the first poll comes 40 ms after the
    // start, neither at once nor early.
    rig.run(39ms);
    QCOMPARE(rig.host.count("poll"), 0);
    rig.run(1ms);
    QCOMPARE(rig.host.sent().last(), QString(R"(poll {"max_bytes":32768,"session_id":"S1"})"));
    rig.run(40ms);
    QCOMPARE(rig.host.count("poll"), 2);
    // Each lane journals its own audio on the host clock.
    rig.host.play("microphone", std::size_t(kSecondBytes));
    // This source begins 250 ms into the capture and plays for 500 ms, so it ends at 750 ms,
    // before the microphone's full second.
    rig.host.play("system_audio", std::size_t(kSecondBytes / 2), 250 * kMs);
    rig.run(200ms);
    QCOMPARE(rig.appendedFor("microphone"), kSecondBytes);
    QCOMPARE(rig.session.pendingBytes(), 0);
    rig.stop();
    QCOMPARE(rig.appendedFor("system_audio"), kSecondBytes / 2);
    // The late beginning is carried by the append's start_ns; no gap is journaled for the 250 ms
    // before it. The scripted journal shows audio as a byte count, here half a second in a single
    // append.
    QCOMPARE(rig.journal.sentFor("rec-system_audio"),
             QStringList({R"({"op":"append","id":"rec-system_audio","sequence":0,"start_ns":250000000,"pcm_base64":"16000 bytes"})",
                          finishOf("system_audio")}));
    QCOMPARE(rig.controls("microphone").last(), finishOf("microphone"));
    // The microphone's second counts here, not the other lane's end at 750 ms.
    QCOMPARE(rig.session.savedDurationMs(), 1'000);
    // The list leaves out the polls, and the start is skipped. The host must be told to stop
    // before its session is released.
    QCOMPARE(rig.host.sent(false).mid(1), QStringList({R"(stop {"session_id":"S1"})", R"(release {"session_id":"S1"})"}));
    QVERIFY(!rig.session.failureCode());
    QVERIFY(!rig.session.recordingId());
    // The recording id is gone after the stop, but the lanes' statuses can still be read.
    const auto statuses = rig.session.sources();
    QCOMPARE(statuses.size(), std::size_t(2));
    QCOMPARE(statuses[0].source, QString("microphone"));
    QCOMPARE(statuses[0].savedMs, 1'000);
    QVERIFY(!statuses[0].active);
    QCOMPARE(statuses[1].state, QString("stopped"));
  }

  void aStartIsRefusedWhileARecordingRuns() {
    Rig rig;
    rig.start(CaptureSource::computer);
    const StorageFailure busy = rig.failureOf(rig.session.start("U", CaptureSource::microphone));
    QCOMPARE(busy.code(), QString("busy"));
    QCOMPARE(busy.message(), QString("A recording is already active."));
    rig.stop();
    const StorageFailure noRecording = rig.failureOf(rig.session.addMarker());
    QCOMPARE(noRecording.message(), QString("No recording is active."));
    // The next start begins a new recording with new lanes.
    rig.start(CaptureSource::microphone);
    // The first recording's lane is replaced rather than added to; otherwise there would be two
    // statuses here.
    QCOMPARE(rig.session.sources().size(), std::size_t(1));
    QCOMPARE(rig.host.sessionId(), std::string("S2"));
    rig.stop();
  }

  void aFailedStartSaysWhatToDo_data() {
    QTest::addColumn<QString>("hostError");
    QTest::addColumn<bool>("missingId");
    QTest::addColumn<QString>("guidance");
    QTest::addColumn<QString>("code");
    QTest::newRow("permission denied") << "permission_denied" << false
                                       << "Allow computer audio access in system privacy settings for your next recording."
                                       << "capture_interrupted";
    QTest::newRow("source unavailable") << "source_unavailable" << false
                                        << "Check that an audio output is connected, then try a new recording."
                                        << "capture_interrupted";
    QTest::newRow("overflow") << "queue_overflow" << false
                              << "This source stopped because audio could not be saved fast enough."
                              << "queue_overflow";
    QTest::newRow("an unknown code") << "capture_failed" << false
                                     << QString::fromUtf8("This source was interrupted. Try a new recording when you\u2019re ready.")
                                     << "capture_interrupted";
    QTest::newRow("no session id") << QString() << true
                                   << QString::fromUtf8("This source was interrupted. Try a new recording when you\u2019re ready.")
                                   << "capture_interrupted";
  }
  void aFailedStartSaysWhatToDo() {
    QFETCH(QString, hostError);
    QFETCH(bool, missingId);
    QFETCH(QString, guidance);
    QFETCH(QString, code);
    Rig rig;
    if (!hostError.isEmpty()) rig.host.errors["start"] = hostError.toStdString();
    // Holding the start lets the test write the reply itself: the host answers with success, yet
    // gives no session id that could be used.
    if (missingId) rig.host.hold = {"start"};
    // A QCoro task begins to run when it is called, so start is already under way here. The spin
    // below lets its host call arrive and be held before the first held entry is read.
    QCoro::Task<Note> starting = rig.session.start("T", CaptureSource::microphoneAndComputer);
    if (missingId) {
      spin();
      rig.host.held.at(0).second.success(channel::Map{{"session_id", ""}});
    }
    const StorageFailure failure = rig.failureOf(std::move(starting));
    // The caller gets the same code for every cause, and only the message differs. The journal is
    // told more: in the overflow row each recording fails with "queue_overflow" while this code
    // remains "capture_interrupted".
    QCOMPARE(failure.code(), QString("capture_interrupted"));
    QCOMPARE(failure.message(), "Could not start recording. " + guidance + " Any saved audio has been retained.");
    // Both recordings were made and end failed; the host had no session to stop.
    QCOMPARE(rig.controls("microphone"), QStringList({failOf("microphone", qPrintable(code))}));
    QCOMPARE(rig.controls("system_audio"), QStringList({failOf("system_audio", qPrintable(code))}));
    QCOMPARE(rig.host.sent(false).size(), 1);
    QCOMPARE(rig.session.failureCode(), std::optional<QString>("capture_interrupted"));
    QVERIFY(!rig.session.recordingId());
    for (const auto& status : rig.session.sources()) {
      QCOMPARE(status.issue, std::optional(hostError.isEmpty() ? CaptureSourceIssue::interrupted
                                                               : zelvan::ui::captureSourceIssueFromNative(hostError)));
    }
  }

  void aNotebookThatCannotCreateTheRecordingsStartsNothing() {
    Rig rig;
    rig.journal.refused = {"capture_sources"};
    const StorageFailure failure = rig.failureOf(rig.session.start("T", CaptureSource::computer));
    QCOMPARE(failure.message(), QString::fromUtf8("Could not start recording. This source was interrupted. Try a new "
                                                  "recording when you\u2019re ready. Any saved audio has been retained."));
    // The recordings are created before the host is asked, so a refusal by the notebook leaves no
    // host session to end and no lane behind.
    QVERIFY(rig.host.calls.empty());
    QVERIFY(rig.session.sources().empty());
    QVERIFY(!rig.session.starting());
  }

  void aStartAnsweredLateIsStoppedAndReleased() {
    Rig rig;
    rig.host.hold = {"start"};
    QCoro::Task<Note> starting = rig.session.start("T", CaptureSource::computer);
    spin();
    QVERIFY(rig.session.starting());
    // The client waits 4 s for a reply. After 3,999 ms the start is still open, and the single
    // millisecond that failureOf then adds ends it, which the exact clock value below confirms.
    rig.run(3'999ms);
    QVERIFY(rig.session.starting());
    const StorageFailure failure = rig.failureOf(std::move(starting));
    QCOMPARE(failure.code(), QString("capture_interrupted"));
    QCOMPARE(rig.clock.monotonicNs(), 4'000 * kMs);
    QCOMPARE(rig.controls("system_audio"), QStringList({failOf("system_audio", "capture_interrupted")}));
    // The host's session started after all: it is stopped, then released.
    rig.host.hold.clear();
    // The start has already failed for its caller, so the clean-up comes from the client that
    // still hears the late reply, not from the session, which never learns this id.
    rig.host.held.at(0).second.success(channel::Map{{"session_id", "S-late"}});
    rig.run(5ms);
    QCOMPARE(rig.host.sent().mid(1), QStringList({R"(stop {"session_id":"S-late"})", R"(release {"session_id":"S-late"})"}));
    QVERIFY(!rig.session.recordingId());
  }

  void malformedPollsEndTheRecordingKeepingItsAudio_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::newRow("another session") << "session" << "Stale capture session";
    QTest::newRow("the clock going back") << "backwards" << "Invalid capture clock";
    QTest::newRow("the clock past 7 days") << "week" << "Invalid capture clock";
    QTest::newRow("no clock") << "no clock" << "Invalid capture clock";
    QTest::newRow("frames not a list") << "frames" << "Invalid capture packet";
    QTest::newRow("a lane missing") << "lanes" << "Invalid capture packet";
    QTest::newRow("a frame not a map") << "frame" << "Invalid capture frame";
    QTest::newRow("a frame of no lane") << "source" << "Invalid capture source";
    QTest::newRow("audio not bytes") << "pcm" << "Invalid capture source";
    QTest::newRow("a text sequence") << "sequence" << "Invalid capture source";
    QTest::newRow("65,537 bytes in one poll") << "bound" << "Capture poll exceeded its bound";
    QTest::newRow("a lane reported twice") << "twice" << "Invalid lane status";
    QTest::newRow("an unknown state") << "state" << "Invalid lane status";
    QTest::newRow("negative queue") << "queue" << "Invalid lane status";
  }
  void malformedPollsEndTheRecordingKeepingItsAudio() {
    QFETCH(QString, fault);
    QFETCH(QString, error);
    Rig rig;
    rig.start();
    rig.host.play("microphone", 6'400);
    rig.host.play("system_audio", 6'400);
    rig.run(100ms);
    // Changes the host's otherwise valid reply just before the session gets it, one fault per row,
    // so each error can only come from the check it names.
    rig.host.editPoll = [&](channel::Map& reply) {
      auto& frames = *reply.at("frames").get<channel::List>();
      auto& lanes = *reply.at("lanes").get<channel::List>();
      auto frame = [](const char* source, std::int64_t sequence, std::int64_t startNs, std::size_t bytes) {
        return channel::Map{{"source", source}, {"sequence", sequence}, {"start_ns", startNs}, {"pcm", channel::Bytes(bytes, 7)}};
      };
      channel::Map& firstLane = *lanes.at(0).get<channel::Map>();
      if (fault == "session") reply["session_id"] = "S0";
      // Polls have run at 40 ms and 80 ms by now, so a clock of 50 ms lies behind the one last
      // reported.
      if (fault == "backwards") reply["elapsed_ns"] = std::int64_t(50 * kMs);
      // Seven days are 604,800 s, or 604,800,000,000,000 ns; this is one nanosecond more, the
      // first value refused.
      if (fault == "week") reply["elapsed_ns"] = std::int64_t(604'800'000'000'001);
      if (fault == "no clock") reply.erase("elapsed_ns");
      if (fault == "frames") reply["frames"] = channel::Map{};
      if (fault == "lanes") lanes.pop_back();
      if (fault == "frame") frames.emplace_back("audio");
      if (fault == "source") frames.emplace_back(frame("speaker", 10, 200 * kMs, 640));
      if (fault == "pcm") frames.emplace_back(channel::Map{{"source", "microphone"}, {"sequence", std::int64_t(10)}, {"start_ns", 200 * kMs}, {"pcm", "audio"}});
      if (fault == "sequence") frames.emplace_back(channel::Map{{"source", "microphone"}, {"sequence", "10"}, {"start_ns", 200 * kMs}, {"pcm", channel::Bytes(640, 7)}});
      if (fault == "bound") {
        // Together the two frames hold 640 + 64,897 = 65,537 bytes, one above kPollBound. Sequence
        // 10 continues the audio played before, 6,400 bytes in packets of 640 numbered 0 to 9, so
        // the size is the only thing wrong.
        frames.emplace_back(frame("microphone", 10, 200 * kMs, 640));
        frames.emplace_back(frame("system_audio", 10, 200 * kMs, 64'897));
      }
      if (fault == "twice") lanes.at(1) = lanes.at(0);
      if (fault == "state") firstLane["state"] = "playing";
      if (fault == "queue") firstLane["queued_bytes"] = std::int64_t(-1);
    };
    try {
      // addMarker polls the host before it places the marker, so the fault in the reply reaches
      // this caller as an exception instead of ending only in the session's state.
      rig.drive(rig.session.addMarker());
      QFAIL("the poll was taken");
    } catch (const CaptureStateError& failure) {
      QCOMPARE(QString(failure.what()), error);
    }
    // The error is thrown before the session has finished ending, so the lanes get some more time
    // to save and fail their recordings.
    rig.run(10ms);
    QVERIFY(!rig.session.recordingId());
    QCOMPARE(rig.session.failureCode(), std::optional<QString>("capture_interrupted"));
    // What was polled before is saved, the packet before the bound too, and
    // neither recording is finished as complete.
    QCOMPARE(rig.appendedFor("microphone"), 6'400 + (fault == "bound" ? 640 : 0));
    QCOMPARE(rig.appendedFor("system_audio"), 6'400);
    QCOMPARE(rig.controls("microphone"), QStringList({failOf("microphone", "capture_interrupted")}));
    QCOMPARE(rig.controls("system_audio"), QStringList({failOf("system_audio", "capture_interrupted")}));
    QCOMPARE(rig.host.sent(false).last(), QString(R"(release {"session_id":"S1"})"));
  }

  void aPollThatFailsOnItsOwnEndsTheRecording() {
    Rig rig;
    rig.start();
    rig.host.play("system_audio", 640);
    rig.run(50ms);
    // The poll at 40 ms has already reported a later time, so a clock of 0 is refused at the next
    // one. That poll comes from the timer and has no caller to throw to; the failure shows only in
    // the session's state and the journal.
    rig.host.editPoll = [](channel::Map& reply) { reply["elapsed_ns"] = std::int64_t(0); };
    rig.run(100ms);
    QVERIFY(!rig.session.recordingId());
    QCOMPARE(rig.session.failureCode(), std::optional<QString>("capture_interrupted"));
    QCOMPARE(rig.appendedFor("system_audio"), 640);
    QCOMPARE(rig.controls("system_audio").last(), failOf("system_audio", "capture_interrupted"));
    QCOMPARE(rig.controls("microphone").last(), failOf("microphone", "capture_interrupted"));
  }

  void aLostSourceStopsAloneAndSaysWhy() {
    Rig rig;
    rig.start();
    rig.host.play("microphone", 6'400);
    rig.host.play("system_audio", 6'400);
    rig.run(50ms);
    // The engine is slow: the lost lane's finish is still saving at the next polls.
    rig.journal.appendGate.emplace();
    rig.host.lane("system_audio").state = "stopped";
    rig.host.lane("system_audio").error = "device_disconnected";
    // Five poll intervals pass while the journal is held up, and each poll reports the lane as
    // stopped again. The host must still get a single stop_lane.
    rig.run(200ms);
    QCOMPARE(rig.host.count("stop_lane"), 1);
    QCOMPARE(rig.host.sent(false).last(), QString(R"(stop_lane {"session_id":"S1","source":"system_audio"})"));
    // Opened first so that the waiting appends go on, then removed so that later ones do not wait
    // at all.
    rig.journal.appendGate->open();
    rig.journal.appendGate.reset();
    rig.run(200ms);
    QCOMPARE(rig.host.count("stop_lane"), 1);
    QCOMPARE(rig.controls("system_audio").last(), failOf("system_audio", "capture_interrupted"));
    QCOMPARE(rig.appendedFor("system_audio"), 6'400);
    auto statuses = rig.session.sources();
    // The journal is given the general code "capture_interrupted", while the status keeps the
    // particular reason, here the host's "device_disconnected".
    QCOMPARE(statuses[1].issue, std::optional(CaptureSourceIssue::deviceChanged));
    QVERIFY(!statuses[1].active);
    QVERIFY(statuses[0].active);
    // The microphone records on, and the recording as a whole is saved.
    rig.host.play("microphone", std::size_t(kSecondBytes));
    rig.run(200ms);
    QVERIFY(rig.session.recordingId());
    rig.stop();
    QCOMPARE(rig.appendedFor("microphone"), 6'400 + kSecondBytes);
    QCOMPARE(rig.controls("microphone").last(), finishOf("microphone"));
    QVERIFY(!rig.session.failureCode());
  }

  void aLaneThatFailsHereIsStoppedOnTheHostOnce() {
    Rig rig;
    rig.start();
    rig.run(50ms);
    // The lane expects its first packet to be number 0 and gets 3. It fails on this side while the
    // host still believes it is recording, so the host has to be told to stop it.
    rig.host.lane("system_audio").nextSequence = 3;  // packets go missing
    rig.host.play("system_audio", 640);
    rig.run(200ms);
    QCOMPARE(rig.host.count("stop_lane"), 1);
    QCOMPARE(rig.controls("system_audio"), QStringList({failOf("system_audio", "capture_interrupted")}));
    QCOMPARE(rig.session.sources()[1].issue, std::optional(CaptureSourceIssue::interrupted));
    QVERIFY(rig.session.recordingId());
    rig.stop();
    QVERIFY(!rig.session.failureCode());
  }

  void everyLaneEndingStopsTheRecording() {
    Rig rig;
    rig.start();
    rig.host.play("microphone", 640);
    rig.run(50ms);
    // Both lanes end in the same poll. The session then stops as a whole, which is why no
    // stop_lane is sent for either.
    for (const char* source : {"microphone", "system_audio"}) rig.host.lane(source).state = "failed";
    // The host's "audio_overflow" becomes "queue_overflow" in the journal; the other lane gives no
    // reason and gets the general code.
    rig.host.lane("microphone").error = "audio_overflow";
    rig.run(100ms);
    QVERIFY(!rig.session.recordingId());
    QCOMPARE(rig.controls("microphone"), QStringList({failOf("microphone", "queue_overflow")}));
    QCOMPARE(rig.controls("system_audio"), QStringList({failOf("system_audio", "capture_interrupted")}));
    QCOMPARE(rig.session.failureCode(), std::optional<QString>("capture_interrupted"));
    QCOMPARE(rig.host.sent(false).last(), QString(R"(release {"session_id":"S1"})"));
    QCOMPARE(rig.host.count("stop_lane"), 0);
  }

  void aPauseClosesEachJournalAtTheHostClock() {
    Rig rig;
    rig.start();
    rig.host.play("microphone", 3'200);   // 100 ms
    rig.host.play("system_audio", 1'600);  // 50 ms
    rig.run(130ms);
    // Audio still held by the host is delivered before the pause counts.
    rig.host.play("microphone", 640);
    rig.drive(rig.session.pause());
    QVERIFY(rig.session.paused());
    const std::int64_t pausedAt = rig.session.elapsedNs();
    // This source has audio up to 50 ms only, so the silence up to the pause is journaled first
    // and the pause begins at the host's clock. With a pause at 150 ms the gap would last 100 ms.
    QCOMPARE(rig.controls("system_audio"),
             QStringList({QString(R"({"op":"gap","id":"rec-system_audio","start_ns":50000000,"duration_ns":%1})")
                              .arg(pausedAt - 50 * kMs),
                          R"({"op":"capture_control","command":{"id":"rec-system_audio","action":"pause"}})"}));
    QCOMPARE(rig.appendedFor("microphone"), 3'840);
    // A marker in the pause lands where the pause has got to.
    rig.run(500ms);
    const Value marker = rig.drive(rig.session.addMarker());
    // The host's clock runs on while paused, so the marker lies at the current elapsed time and
    // not at the end of the saved audio.
    QCOMPARE(*marker.find("at_ns")->to_i64(), rig.session.elapsedNs());
    // After the resume the first packet closes each pause at its start.
    rig.drive(rig.session.resume());
    QVERIFY(!rig.session.paused());
    // The journal's resume is written when the first packet arrives and lasts up to that packet's
    // start, not up to the moment resume was called. A pause at 150 ms and a packet starting at
    // 700 ms give 550 ms.
    const std::int64_t resumedAt = rig.session.elapsedNs() + 10 * kMs;
    rig.host.play("system_audio", 640, resumedAt);
    rig.run(100ms);
    QCOMPARE(rig.controls("system_audio").last(),
             QString(R"({"op":"capture_control","command":{"id":"rec-system_audio","action":"resume","pause_id":"P","duration_ns":%1}})")
                 .arg(resumedAt - pausedAt));
    rig.stop();
    QCOMPARE(rig.host.sent(false).mid(1, 2), QStringList({R"(pause {"session_id":"S1"})", R"(resume {"session_id":"S1"})"}));
  }

  void aStopWhilePausedClosesThePausesAtTheLastClock() {
    Rig rig;
    rig.start();
    rig.host.play("microphone", 640);
    rig.host.play("system_audio", 640);
    rig.run(50ms);
    rig.drive(rig.session.pause());
    const std::int64_t pausedAt = rig.session.elapsedNs();
    rig.run(1'000ms);
    rig.stop();
    const std::int64_t stoppedAt = rig.session.elapsedNs();
    // Polling goes on through the pause and moves the clock along; the 100 ms short of the full
    // second leave room for the poll interval.
    QVERIFY(stoppedAt > pausedAt + 900 * kMs);
    for (const std::string source : {"microphone", "system_audio"}) {
      const QStringList controls = rig.controls(source);
      // The four are the gap up to the pause, the pause, the resume and the finish. No packet came
      // to close the pause, so the stop closes it at the last known clock.
      QCOMPARE(controls.size(), 4);
      QCOMPARE(controls.at(2), QString(R"({"op":"capture_control","command":{"id":"rec-%1","action":"resume","pause_id":"P","duration_ns":%2}})")
                                   .arg(QString::fromStdString(source))
                                   .arg(stoppedAt - pausedAt));
      QCOMPARE(controls.at(3), finishOf(source));
    }
    QVERIFY(!rig.session.failureCode());
    QVERIFY(!rig.session.paused());
  }

  void aPendingPermissionAcknowledgesAResume() {
    Rig rig;
    rig.start();
    rig.run(50ms);
    rig.drive(rig.session.pause());
    rig.host.resumeState = "starting";
    rig.host.resumePermissionPending = true;
    // A lane that is only "starting" counts as resumed while the user still has to answer a
    // permission prompt. The limit of 500 ms, far below the 10 s settle time, fails the test if
    // the session waits for "recording" instead.
    rig.drive(rig.session.resume(), 500ms);
    QVERIFY(!rig.session.paused());
    QVERIFY(rig.session.recordingId());
    const auto statuses = rig.session.sources();
    QVERIFY(statuses[0].permissionPending);
    QCOMPARE(zelvan::ui::CaptureSourceStatuses::summary(statuses[0], false).section(QString::fromUtf8(" \u00b7 "), 1, 1),
             QString("Waiting for permission"));
    rig.stop();
  }

  void aHostThatDoesNotSettleInterruptsTheRecording_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("permissionPending");
    QTest::newRow("still recording") << "recording" << false;
    QTest::newRow("starting without a prompt") << "starting" << false;
  }
  void aHostThatDoesNotSettleInterruptsTheRecording() {
    QFETCH(QString, state);
    QFETCH(bool, permissionPending);
    Rig rig;
    rig.start();
    rig.run(50ms);
    if (state == "recording") {
      // The host accepts the pause but goes on reporting "recording", so the state the session
      // waits for never comes and the wait lasts its full 10 s.
      rig.host.pauseState = "recording";
      const std::int64_t before = rig.clock.monotonicNs();
      const StorageFailure failure = rig.failureOf(rig.session.pause());
      QCOMPARE(failure.message(), QString("Recording controls did not respond."));
      QVERIFY(rig.clock.monotonicNs() - before > 10'000 * kMs);
    } else {
      // The pause works here and only the resume hangs: "starting" without a pending permission is
      // no acknowledgement, unlike in the test above.
      rig.drive(rig.session.pause());
      rig.host.resumeState = "starting";
      rig.host.resumePermissionPending = permissionPending;
      QCOMPARE(rig.failureOf(rig.session.resume()).message(), QString("Recording controls did not respond."));
    }
    rig.run(20ms);
    QVERIFY(!rig.session.recordingId());
    QCOMPARE(rig.session.failureCode(), std::optional<QString>("capture_interrupted"));
    QCOMPARE(rig.controls("microphone").last(), failOf("microphone", "capture_interrupted"));
  }

  void aStopDoesNotWaitForAPauseTheHostIgnores() {
    Rig rig;
    rig.start();
    rig.run(50ms);
    rig.host.pauseState = "recording";
    QCoro::Task<> pausing = rig.session.pause();
    rig.run(100ms);
    QVERIFY(rig.session.transition());
    const std::int64_t before = rig.clock.monotonicNs();
    rig.stop();
    // Waiting out the pause would take up to 10 s. The stop ends that wait early, and the pause
    // still reports its own failure to its caller below.
    QVERIFY(rig.clock.monotonicNs() - before < 1'000 * kMs);
    QCOMPARE(rig.failureOf(std::move(pausing)).message(), QString("Recording controls did not respond."));
    QVERIFY(!rig.session.recordingId());
    QVERIFY(!rig.session.transition());
    // The pause that failed failed the lanes, which are each stopped once.
    QCOMPARE(rig.host.sent(false).mid(1), QStringList({R"(pause {"session_id":"S1"})", R"(stop {"session_id":"S1"})",
                                                       R"(stop_lane {"session_id":"S1","source":"microphone"})",
                                                       R"(stop_lane {"session_id":"S1","source":"system_audio"})",
                                                       R"(release {"session_id":"S1"})"}));
    QCOMPARE(rig.controls("microphone").last(), failOf("microphone", "capture_interrupted"));
  }

  void aMarkerLandsAtTheSmallerSavedEndInBothRecordings() {
    Rig rig;
    rig.start();
    rig.host.play("microphone", 9'600);    // 300 ms
    rig.host.play("system_audio", 6'400);  // 200 ms
    rig.run(50ms);
    const Value marker = rig.drive(rig.session.addMarker());
    // The microphone is saved up to 300 ms and the computer's audio up to 200 ms, so 200 ms is the
    // latest point that both recordings have.
    QCOMPARE(*marker.find("at_ns")->to_i64(), 200 * kMs);
    QCOMPARE(marker.find("recording_id")->as_string(), std::string("rec-microphone"));
    for (const std::string source : {"microphone", "system_audio"}) {
      QCOMPARE(rig.controls(source).last(),
               QString(R"({"op":"capture_control","command":{"id":"rec-%1","action":"add_marker","at_ns":200000000,"label":"Marker","now_ms":1700000000050}})")
                   .arg(QString::fromStdString(source)));
    }
    // Each recording got its own marker, but the session lists one: that of the first recording,
    // as the id above shows.
    QCOMPARE(rig.session.markers().size(), std::size_t(1));
    rig.stop();
    // After the lanes ended there is nothing to mark.
    QCOMPARE(rig.failureOf(rig.session.addMarker()).message(), QString("No recording is active."));
  }

  void aMarkerAfterEveryLaneFailedIsRefused() {
    Rig rig;
    rig.start();
    rig.journal.refused = {"append"};
    // A full second fills a chunk, so each lane has to append at once and meets the refusal.
    rig.host.play("microphone", std::size_t(kSecondBytes));
    rig.host.play("system_audio", std::size_t(kSecondBytes));
    rig.run(100ms);
    // Both lanes have failed, but the session has not ended yet. In this state a marker is refused
    // with "Recording has stopped.", unlike the "No recording is active." given after the end.
    QVERIFY(rig.session.recordingId());
    const StorageFailure stopped = rig.failureOf(rig.session.addMarker());
    QCOMPARE(stopped.code(), QString("busy"));
    QCOMPARE(stopped.message(), QString("Recording has stopped."));
    rig.run(200ms);
    QVERIFY(!rig.session.recordingId());
    QCOMPARE(rig.session.failureCode(), std::optional<QString>("capture_interrupted"));
    for (const auto& status : rig.session.sources()) {
      QCOMPARE(status.issue, std::optional(CaptureSourceIssue::storageFailure));
    }
    QCOMPARE(rig.controls("system_audio").last(), failOf("system_audio", "storage_failure"));
  }

  void aReleaseThatFailsFailsTheRecording() {
    Rig rig;
    rig.start(CaptureSource::computer);
    rig.run(50ms);
    rig.host.errors["release"] = "stale_session";
    rig.stop();
    // The recording was already finished and stays complete in the journal; only the session
    // reports that the host did not release it.
    QCOMPARE(rig.session.failureCode(), std::optional<QString>("capture_interrupted"));
    QCOMPARE(rig.controls("system_audio"), QStringList({finishOf("system_audio")}));
  }

  void theClientTellsHostFailuresApart() {
    channel::FakeClock clock;
    channel::LocalRegistry registry(clock);
    NativeDesktopAudio native(registry);
    // Keeps three outcomes apart: the host's code, "none" for an error without a code, and no
    // value when the call succeeds.
    auto codeOf = [&](const char* method) -> std::optional<QString> {
      try {
        // The fake clock is not moved in this test, so no call can end by its time-out; each
        // outcome comes from the registry or the handler.
        zelvan::testing::wait(native.call(method));
      } catch (const DesktopAudioError& error) {
        return error.code().value_or("none");
      }
      return std::nullopt;
    };
    QCOMPARE(codeOf("capabilities"), std::optional<QString>("none"));  // no handler
    registry.setHandler(zelvan::ui::kDesktopAudioChannel, [](const std::string& method, channel::Value, channel::Reply reply) {
      // Success with an empty value is still success, and the client turns it into an empty map.
      if (method == "capabilities") reply.success(channel::Value());
      if (method == "poll") reply.error("stale_session", "No such session.");
      if (method == "pause") reply.notImplemented();
    });
    QVERIFY(zelvan::testing::wait(native.call("capabilities")).empty());
    QCOMPARE(codeOf("poll"), std::optional<QString>("stale_session"));
    QCOMPARE(codeOf("pause"), std::optional<QString>("none"));
  }
};

// No widget is created here; the status text is checked through a static function, so the tests
// run without a GUI application.
ZELVAN_QT_TEST_GUILESS_MAIN(DesktopCaptureTest)
#include "desktop_capture_test.moc"
