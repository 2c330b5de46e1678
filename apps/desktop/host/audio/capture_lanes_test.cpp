/*
 * Runs capture sessions against a scripted backend and a fake clock, and checks the packets,
 * times, states and errors that poll returns. A typical test scripts a lane's reads, starts the
 * session, waits until the lane is idle, ends the lanes and polls. The clock stands still unless a
 * test advances it, so while a lane runs the watermark stays at the session's start and audio
 * stays queued. Ending the lanes moves the watermark to the end of the queued audio, which is why
 * most tests call end() before they look at packets.
 */
#include "audio/capture_lanes.h"

#include <QObject>
#include <QTest>

#include "audio/testing/scripted_backend.h"
#include "platform/random.h"
#include "qt_test.h"

using namespace std::chrono_literals;
using host::audio::LaneReport;
using host::audio::PollBatch;
using host::audio::Source;
using host::audio::testing::LaneScript;
using host::audio::testing::ScriptedBackend;
using host::audio::testing::ScriptedRead;

namespace {

// Scripted device times are this value plus an offset, and the offset is what appears as a
// packet's start.
constexpr std::uint64_t kStart = 1'000'000'000;  // the fake clock's monotonic time at the session's start
constexpr std::uint64_t kMs = 1'000'000;

// The slot is declared last and so destroyed first: it joins the lane threads while the backend,
// the clock and the flag they use still exist.
struct Rig {
  channel::FakeClock clock{1'700'000'000'000, static_cast<std::int64_t>(kStart)};
  ScriptedBackend backend;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  host::audio::SessionSlot slot{backend, clock, closed};

  bool start(bool microphone, bool systemAudio) { return slot.startSession(microphone, systemAudio); }
  // Ends every lane and waits for their threads; the session stays.
  void end() { slot.session()->join(); }
  PollBatch poll(std::uint64_t maxBytes = 32'768) { return slot.pollLanes(maxBytes); }
  LaneReport report(Source source) {
    // A budget of 0 takes no packet, so the queue counts stay as they are. The call still updates
    // the watermark and changes which lane the next poll visits first, which matters to tests that
    // check the order of lanes.
    for (const LaneReport& report : poll(0).reports) {
      if (report.source == source) return report;
    }
    // A lane that is not enabled has no report, and the empty state returned here matches none of
    // the expected ones.
    return {};
  }
};

LaneScript reads(std::vector<ScriptedRead> list) {
  LaneScript script;
  for (auto& read : list) script.reads.push_back(std::move(read));
  return script;
}

std::vector<std::uint64_t> lengths(const PollBatch& batch) {
  std::vector<std::uint64_t> out;
  for (const auto& packet : batch.packets) out.push_back(packet.pcm.size());
  return out;
}
std::vector<std::uint64_t> starts(const PollBatch& batch) {
  std::vector<std::uint64_t> out;
  for (const auto& packet : batch.packets) out.push_back(packet.startNs);
  return out;
}
std::vector<std::uint64_t> sequences(const PollBatch& batch) {
  std::vector<std::uint64_t> out;
  for (const auto& packet : batch.packets) out.push_back(packet.sequence);
  return out;
}
// One letter per packet in the order handed out, so "ms" is a microphone packet followed by a
// system audio packet.
std::string sources(const PollBatch& batch) {
  std::string out;
  for (const auto& packet : batch.packets) out += packet.source == Source::microphone ? 'm' : 's';
  return out;
}

ScriptedRead flagged(ScriptedRead read, bool discontinuity, bool timestampError = false) {
  read.discontinuity = discontinuity;
  read.timestampError = timestampError;
  return read;
}

}  // namespace

// Qt Test runs each private slot as a test. They share no state: a test that needs a session makes
// its own Rig, and the table tests make a fresh one for each case.
class CaptureLanesTest : public QObject {
  Q_OBJECT

 private slots:
  void buffersAreCutIntoPacketsOnTheSessionClock() {
    struct Case {
      const char* name;
      ScriptedRead read;
      std::vector<std::uint64_t> lengths;
      std::uint64_t end;
    };
    // 1,600 frames are 3,200 bytes, or five full packets and 100 ms. 1,000 frames are 2,000 bytes,
    // so the last packet holds 80; at 31,250 ns a byte they last 62,500,000 ns, and the start 7 ns
    // into the session is added to the end.
    const std::vector<Case> cases = {
        {"1,600 frames", ScriptedRead::audio(1600, kStart), {640, 640, 640, 640, 640}, 100 * kMs},
        {"1,000 frames", ScriptedRead::audio(1000, kStart + 7), {640, 640, 640, 80}, 7 + 62'500'000},
        {"silent", ScriptedRead::silence(1600, kStart), {640, 640, 640, 640, 640}, 100 * kMs},
    };
    for (const Case& c : cases) {
      Rig rig;
      rig.backend.script(Source::microphone, reads({c.read}));
      QVERIFY2(rig.start(true, false), c.name);
      QVERIFY2(rig.backend.waitIdle(Source::microphone), c.name);
      // The clock still reads the session's start, so only the end of the lane lets the watermark
      // reach the queued audio.
      rig.end();
      const PollBatch batch = rig.poll();
      QVERIFY2(lengths(batch) == c.lengths, c.name);
      std::vector<std::uint64_t> expectedStarts, expectedSequences;
      for (std::size_t i = 0; i < c.lengths.size(); ++i) {
        // A full packet lasts 20 ms. This also holds for a short last packet, as its start depends
        // only on the full ones before it.
        expectedStarts.push_back(c.read.deviceNs - kStart + i * 20 * kMs);
        expectedSequences.push_back(i);
      }
      QVERIFY2(starts(batch) == expectedStarts, c.name);
      QVERIFY2(sequences(batch) == expectedSequences, c.name);
      QVERIFY2(batch.elapsedNs == c.end, c.name);
      // The packets joined together must give back the buffer's bytes, so nothing is lost or
      // repeated at the cuts.
      std::vector<std::uint8_t> pcm;
      for (const auto& packet : batch.packets) pcm.insert(pcm.end(), packet.pcm.begin(), packet.pcm.end());
      const std::vector<std::uint8_t> expected =
          c.read.silent ? std::vector<std::uint8_t>(pcm.size(), 0) : c.read.pcm;
      QVERIFY2(pcm == expected, c.name);
      QCOMPARE(batch.reports.size(), std::size_t{1});
      QCOMPARE(batch.reports[0].state, std::string("stopped"));
      QCOMPARE(batch.reports[0].queuedBytes, std::uint64_t{0});
    }
  }

  void aBufferBeyondTheQueueBoundsQueuesNothingAndStopsTheLane() {
    std::vector<ScriptedRead> ones;
    // One frame lasts 62,500 ns, so these buffers follow each other without a gap. Each becomes a
    // packet of 2 bytes, and the 1,025th breaks the packet bound while only 2,048 bytes are
    // queued.
    for (std::uint64_t i = 0; i < 1025; ++i) ones.push_back(ScriptedRead::audio(1, kStart + i * 62'500));
    struct Case {
      const char* name;
      std::vector<ScriptedRead> reads;
      std::uint64_t queuedBytes;
      std::uint64_t queuedPackets;
    };
    // The first case fills the queue exactly, with 100 packets of 640 bytes, before one more frame
    // arrives. The gap has to end the drain between them: within one drain, drainPackets would
    // refuse the second buffer as "capture_interrupted" before the queue bound was tested.
    const std::vector<Case> cases = {
        {"64,000 bytes",
         {ScriptedRead::audio(32'000, kStart), ScriptedRead::gap(), ScriptedRead::audio(1, kStart + 2'000 * kMs)},
         64'000,
         100},
        {"1,024 packets", ones, 2'048, 1'024},
    };
    for (const Case& c : cases) {
      Rig rig;
      rig.backend.script(Source::microphone, reads(c.reads));
      QVERIFY(rig.start(true, false));
      QVERIFY(rig.backend.waitIdle(Source::microphone));
      rig.end();
      const LaneReport report = rig.report(Source::microphone);
      QVERIFY2(report.state == "failed" && report.error == "queue_overflow", c.name);
      QVERIFY2(report.queuedBytes == c.queuedBytes && report.queuedPackets == c.queuedPackets, c.name);
      std::uint64_t handedOut = 0;
      // What was queued before the overflow can still be polled. 64,000 bytes take two polls, of
      // 51 and 49 packets; the limit of 100 rounds keeps a failure from looping for ever.
      for (int i = 0; i < 100 && handedOut < c.queuedBytes; ++i) {
        for (auto length : lengths(rig.poll())) handedOut += length;
      }
      QVERIFY2(handedOut == c.queuedBytes, c.name);
    }
  }

  void buffersThatBreakTheTimingRulesInterruptTheLane() {
    // Its discontinuity is accepted because it is the first buffer after the start. It fills 10 ms
    // to 30 ms.
    const ScriptedRead first = flagged(ScriptedRead::audio(320, kStart + 10 * kMs), true);
    ScriptedRead noData = ScriptedRead::audio(320, kStart + 40 * kMs);
    noData.pcm.clear();
    struct Case {
      const char* name;
      ScriptedRead second;
    };
    // The reads stamped 40 ms lie past the first buffer's end, so their time is in order and only
    // the named fault counts. The last two cases are refused in drainPackets, before enqueueAudio
    // sees them.
    const std::vector<Case> cases = {
        {"a discontinuity after the first buffer", flagged(ScriptedRead::audio(320, kStart + 40 * kMs), true)},
        {"a device time that goes back", ScriptedRead::audio(320, kStart + 5 * kMs)},
        {"a timestamp error", flagged(ScriptedRead::audio(320, kStart + 40 * kMs), false, true)},
        {"no data", noData},
        {"no frames", ScriptedRead::audio(0, kStart + 40 * kMs)},
        {"more than 32,000 frames", ScriptedRead::silence(32'001, kStart + 40 * kMs)},
        {"a time before the session", ScriptedRead::audio(320, kStart - 1)},
    };
    for (const Case& c : cases) {
      Rig rig;
      rig.backend.script(Source::microphone, reads({first, ScriptedRead::gap(), c.second}));
      QVERIFY(rig.start(true, false));
      QVERIFY(rig.backend.waitIdle(Source::microphone));
      rig.end();
      const PollBatch batch = rig.poll();
      QVERIFY2(batch.reports[0].state == "failed", c.name);
      QVERIFY2(batch.reports[0].error == "capture_interrupted", c.name);
      // The first buffer, with its discontinuity, was taken.
      QVERIFY2(lengths(batch) == std::vector<std::uint64_t>{640}, c.name);
      QVERIFY2(starts(batch) == std::vector<std::uint64_t>{10 * kMs}, c.name);
    }
  }

  void aBufferInsideQueuedAudioStartsAtItsEnd() {
    Rig rig;
    rig.backend.script(Source::microphone,
                       reads({ScriptedRead::audio(320, kStart), ScriptedRead::audio(320, kStart + 15 * kMs)}));
    QVERIFY(rig.start(true, false));
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    rig.end();
    // The second buffer's device time does not go back, so it is accepted, but 15 ms lies inside
    // the first packet's 0 to 20 ms and its start moves to 20 ms.
    QCOMPARE(starts(rig.poll()), (std::vector<std::uint64_t>{0, 20 * kMs}));
  }

  void aPollHandsOutAtMostItsBudget() {
    struct Case {
      std::uint64_t maxBytes;
      std::size_t packets;
    };
    // 641 is rounded down to 640, and 1,281 to 1,280, which is two packets. 32,768 has room for 51
    // packets, or 32,640 bytes, and the remaining 128 bytes are too few for another; 65,536 is cut
    // to that same budget.
    for (const Case& c : std::vector<Case>{{640, 1}, {641, 1}, {1'281, 2}, {32'768, 51}, {65'536, 51}}) {
      Rig rig;
      rig.backend.script(Source::microphone, reads({ScriptedRead::audio(32'000, kStart)}));
      QVERIFY(rig.start(true, false));
      QVERIFY(rig.backend.waitIdle(Source::microphone));
      rig.end();
      QCOMPARE(rig.poll(c.maxBytes).packets.size(), c.packets);
    }
  }

  void pollsAlternateTheLanesAndStartWithTheOtherLaneNextTime() {
    Rig rig;
    // 960 frames make three packets per lane, and a poll of 1,280 bytes takes two packets, so
    // three polls empty both queues.
    rig.backend.script(Source::microphone, reads({ScriptedRead::audio(960, kStart)}));
    rig.backend.script(Source::systemAudio, reads({ScriptedRead::audio(960, kStart)}));
    QVERIFY(rig.start(true, true));
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    QVERIFY(rig.backend.waitIdle(Source::systemAudio));
    rig.end();
    // No report() call may come between these polls, as it would change whose turn is first.
    QCOMPARE(sources(rig.poll(1'280)), std::string("ms"));
    QCOMPARE(sources(rig.poll(1'280)), std::string("sm"));
    QCOMPARE(sources(rig.poll()), std::string("ms"));
    const PollBatch last = rig.poll();
    QVERIFY(last.packets.empty());
    QCOMPARE(last.reports.size(), std::size_t{2});
    // This fourth poll visits system audio first, yet the reports keep the microphone in front.
    QCOMPARE(last.reports[0].source, Source::microphone);
  }

  void packetsPastTheSessionClockWaitUntilEveryLaneHasEnded() {
    Rig rig;
    // The microphone has 100 ms of audio in five packets, system audio 200 ms in ten.
    rig.backend.script(Source::microphone, reads({ScriptedRead::audio(1600, kStart)}));
    rig.backend.script(Source::systemAudio, reads({ScriptedRead::audio(3200, kStart)}));
    QVERIFY(rig.start(true, true));
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    QVERIFY(rig.backend.waitIdle(Source::systemAudio));
    // At 50 ms the packets that end at 20 and 40 ms can leave, two from each lane. The third of
    // each ends at 60 ms and has to wait.
    rig.clock.advance(50ms);
    PollBatch batch = rig.poll();
    QCOMPARE(batch.elapsedNs, 50 * kMs);
    QCOMPARE(sources(batch), std::string("msms"));
    rig.slot.stopLane(Source::microphone);
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    // One lane still runs: the clock still rules.
    batch = rig.poll();
    QCOMPARE(batch.elapsedNs, 50 * kMs);
    QVERIFY(batch.packets.empty());
    // With both lanes ended the watermark is the later of their ends, 100 and 200 ms, and the
    // remaining 3 and 8 packets come out.
    rig.end();
    batch = rig.poll();
    QCOMPARE(batch.elapsedNs, 200 * kMs);  // the later lane's end
    QCOMPARE(batch.packets.size(), std::size_t{3 + 8});
    // A further poll leaves the watermark where it is.
    QCOMPARE(rig.poll().elapsedNs, 200 * kMs);
  }

  void aLaneWhoseThreadCannotStartFailsAndLetsTheWatermarkAdvance() {
    Rig rig;
    rig.backend.script(Source::microphone, reads({ScriptedRead::audio(1600, kStart)}));
    LaneScript failing;
    // Makes the backend's startThread return false for this lane, while the session itself still
    // starts.
    failing.threadFails = true;
    rig.backend.script(Source::systemAudio, failing);
    QVERIFY(rig.start(true, true));
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    const LaneReport report = rig.report(Source::systemAudio);
    QCOMPARE(report.state, std::string("failed"));
    QCOMPARE(report.error, std::string("capture_failed"));
    QCOMPARE(rig.report(Source::microphone).state, std::string("recording"));
    rig.end();
    const PollBatch batch = rig.poll();
    // The failed lane counts as ended at 0, so the microphone's end decides. If it did not count
    // as ended, the watermark would stay at the clock and the five packets would not come out.
    QCOMPARE(batch.elapsedNs, 100 * kMs);
    QCOMPARE(batch.packets.size(), std::size_t{5});
  }

  void pauseAndResumeLeaveAGapInTimeButNotInSequence() {
    Rig rig;
    rig.backend.script(Source::microphone, reads({ScriptedRead::audio(320, kStart)}));
    QVERIFY(rig.start(true, false));
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    QCOMPARE(rig.report(Source::microphone).state, std::string("recording"));
    rig.slot.pauseAll();
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    QCOMPARE(rig.report(Source::microphone).state, std::string("paused"));
    // The first buffer after the resume may be flagged and go back in time.
    rig.backend.feed(Source::microphone, {flagged(ScriptedRead::audio(320, kStart + 5 * kMs), true),
                                          ScriptedRead::audio(320, kStart + 600 * kMs)});
    // The buffers are fed while the lane is paused, so they are waiting when the stream starts
    // again.
    rig.slot.resumeAll();
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    QCOMPARE(rig.report(Source::microphone).state, std::string("recording"));
    rig.end();
    const PollBatch batch = rig.poll();
    // The flagged buffer is stamped 5 ms but starts at 20 ms, where the first one ends. The buffer
    // at 600 ms keeps its time, so the pause shows in the starts while the sequence runs on.
    QCOMPARE(sequences(batch), (std::vector<std::uint64_t>{0, 1, 2}));
    QCOMPARE(starts(batch), (std::vector<std::uint64_t>{0, 20 * kMs, 600 * kMs}));
    QCOMPARE(batch.reports[0].state, std::string("stopped"));
    // The pause stops and resets the stream without closing it, and the resume starts the same
    // one. The final stop has no reset before the close.
    const std::vector<std::string> expected = {"microphone open",  "microphone start", "microphone stop",
                                               "microphone reset", "microphone start", "microphone stop",
                                               "microphone close"};
    QCOMPARE(rig.backend.calls(), expected);
  }

  void stoppingOneLaneLeavesTheOtherRecording() {
    Rig rig;
    QVERIFY(rig.start(true, true));
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    QVERIFY(rig.backend.waitIdle(Source::systemAudio));
    rig.slot.stopLane(Source::microphone);
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    // Fed after the other lane was stopped, so that only a lane that still records can take it.
    rig.backend.feed(Source::systemAudio, {ScriptedRead::audio(320, kStart)});
    QVERIFY(rig.backend.waitIdle(Source::systemAudio));
    QCOMPARE(rig.report(Source::systemAudio).state, std::string("recording"));
    // The clock has not moved and report() polls with no budget, so the packet of 320 frames is
    // still queued.
    QCOMPARE(rig.report(Source::systemAudio).queuedBytes, std::uint64_t{640});
    rig.end();
  }

  void laneFailuresKeepTheFirstErrorAndSpareTheOtherLane() {
    struct Case {
      const char* name;
      // Changes the script before the session starts, while `during` acts on lanes that already
      // run. Either may be empty.
      std::function<void(LaneScript&)> setUp;
      std::function<void(ScriptedBackend&)> during;
      const char* state;
      const char* error;
    };
    // System audio is the lane that fails, at its opening, start, wait, read, release or route. An
    // opening with neither stream nor error is no failure, so that lane ends as "stopped" with an
    // empty error.
    const std::vector<Case> cases = {
        {"no permission", [](LaneScript& s) { s.openError = "permission_denied"; }, nullptr, "failed",
         "permission_denied"},
        {"no device", [](LaneScript& s) { s.openError = "source_unavailable"; }, nullptr, "failed",
         "source_unavailable"},
        {"refused format", [](LaneScript& s) { s.openError = "unsupported"; }, nullptr, "failed", "unsupported"},
        {"no device name", [](LaneScript& s) { s.openQuietly = true; }, nullptr, "stopped", ""},
        {"an exception", [](LaneScript& s) { s.openThrows = true; }, nullptr, "failed", "capture_failed"},
        {"start refused", [](LaneScript& s) { s.startResults = {"device_disconnected"}; }, nullptr, "failed",
         "device_disconnected"},
        {"the wait fails", [](LaneScript& s) { s.waitFails = true; }, nullptr, "failed", "capture_failed"},
        {"a read fails", [](LaneScript& s) { s.reads = {ScriptedRead::failure("device_disconnected")}; }, nullptr,
         "failed", "device_disconnected"},
        {"a release fails",
         [](LaneScript& s) {
           // The buffer itself is accepted; the error from giving it back is what fails the lane.
           s.reads = {ScriptedRead::audio(10, kStart)};
           s.releaseResults = {"capture_failed"};
         },
         nullptr, "failed", "capture_failed"},
        {"the route changes", nullptr, [](ScriptedBackend& b) { b.changeRoute(Source::systemAudio); }, "failed",
         "device_disconnected"},
        {"the queue overflows, then a read fails",
         [](LaneScript& s) {
           // The first buffer fills the queue and the single frame after the gap overflows it. The
           // final drain then meets the failing read, whose error must not replace
           // "queue_overflow".
           s.reads = {ScriptedRead::audio(32'000, kStart), ScriptedRead::gap(), ScriptedRead::audio(1, kStart),
                      ScriptedRead::failure("device_disconnected")};
         },
         nullptr, "failed", "queue_overflow"},
    };
    for (const Case& c : cases) {
      Rig rig;
      LaneScript script;
      // A case with nullptr here holds an empty std::function, and calling that would throw.
      if (c.setUp) c.setUp(script);
      rig.backend.script(Source::systemAudio, script);
      QVERIFY2(rig.start(true, true), c.name);
      QVERIFY2(rig.backend.waitIdle(Source::systemAudio), c.name);
      QVERIFY2(rig.backend.waitIdle(Source::microphone), c.name);
      if (c.during) {
        c.during(rig.backend);
        QVERIFY2(rig.backend.waitIdle(Source::systemAudio), c.name);
      }
      // Fed once system audio has had its failure, to show that the microphone goes on recording.
      rig.backend.feed(Source::microphone, {ScriptedRead::audio(320, kStart)});
      QVERIFY2(rig.backend.waitIdle(Source::microphone), c.name);
      QVERIFY2(rig.report(Source::microphone).state == "recording", c.name);
      rig.end();
      // Read after the threads are joined, when runLane has already tried to set "stopped": a
      // failed lane must still say "failed".
      const LaneReport report = rig.report(Source::systemAudio);
      QVERIFY2(report.state == c.state, qPrintable(QString::fromLatin1(c.name) + ": " + report.state.c_str()));
      QVERIFY2(report.error == c.error, qPrintable(QString::fromLatin1(c.name) + ": " + report.error.c_str()));
      QVERIFY2(rig.report(Source::microphone).state == "stopped", c.name);
    }
  }

  void aSessionNeedsASourceAnOpenChannelAndAClock() {
    {
      Rig rig;
      QVERIFY(!rig.start(false, false));
      rig.closed->store(true);
      QVERIFY(!rig.start(true, false));
    }
    {
      Rig rig;
      QVERIFY(rig.start(true, false));
      QVERIFY(!rig.start(true, true));  // one session at a time
      // The slot refuses a second session until the first is released. Releasing joins the lanes
      // and leaves the slot ready for another start.
      rig.slot.releaseSession();
      QVERIFY(!rig.slot.session());
      QVERIFY(rig.start(false, true));
    }
    // A monotonic reading of 0 counts as a clock that cannot be read, so no session is made.
    channel::FakeClock broken(0, 0);
    ScriptedBackend backend;
    host::audio::SessionSlot slot(backend, broken, std::make_shared<std::atomic<bool>>(false));
    QVERIFY(!slot.startSession(true, true));
  }

  void theChannelClosingEndsTheLanes() {
    Rig rig;
    QVERIFY(rig.start(true, true));
    QVERIFY(rig.backend.waitIdle(Source::microphone));
    rig.closed->store(true);
    // Setting the flag wakes no lane, so both are woken by hand to look at it. A closed channel is
    // not an error, and the lanes end as "stopped".
    rig.slot.session()->lane(Source::microphone).wake();
    rig.slot.session()->lane(Source::systemAudio).wake();
    rig.end();
    for (const LaneReport& report : rig.poll().reports) QCOMPARE(report.state, std::string("stopped"));
  }

  void sessionIdsAreBracedUpperCaseVersion4Guids() {
    const std::string id = host::audio::newSessionId();
    // 32 digits, four dashes and two braces.
    QCOMPARE(id.size(), std::size_t{38});
    QCOMPARE(id.front(), '{');
    QCOMPARE(id.back(), '}');
    for (std::size_t i : {9u, 14u, 19u, 24u}) QCOMPARE(id[i], '-');
    // Index 15 is the first digit of byte 6, the version. Index 20 is the first digit of byte 8,
    // whose top bits 10 leave only 8, 9, A or B.
    QCOMPARE(id[15], '4');
    QVERIFY(std::string("89AB").find(id[20]) != std::string::npos);
    for (char c : id) QVERIFY(std::string("{}-0123456789ABCDEF").find(c) != std::string::npos);
    QVERIFY(host::audio::newSessionId() != id);
    // From here on the random source fails, and newSessionId has to return an empty string instead
    // of an identifier made of zero bytes.
    core::platform::testing::ScopedRandomSource none([](std::span<std::uint8_t>) { return false; });
    QVERIFY(host::audio::newSessionId().empty());
  }
};

ZELVAN_QT_TEST_MAIN(CaptureLanesTest)
#include "capture_lanes_test.moc"
