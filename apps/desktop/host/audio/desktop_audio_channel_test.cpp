#include "audio/desktop_audio_channel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <deque>
#include <optional>

#include "audio/endpoint_probe.h"
#include "audio/testing/scripted_backend.h"
#include "platform/random.h"
#include "qt_test.h"

using channel::CallResult;
using channel::Value;
using host::audio::Source;
using host::audio::testing::LaneScript;
using host::audio::testing::ScriptedBackend;
using host::audio::testing::ScriptedRead;
using Status = channel::CallResult::Status;

namespace {

constexpr std::int64_t kStart = 1'000'000'000;
const std::string kLater = "Computer audio could not complete this operation. Saved audio is retained.";

struct Outcome {
  std::optional<CallResult> result;
};

QCoro::Task<> awaitInto(QCoro::Task<CallResult> call, Outcome& outcome) {
  outcome.result = co_await call;
}

// The host window with the channel in its slot, over a scripted backend.
struct Rig {
  channel::FakeClock clock{1'700'000'000'000, kStart};
  channel::LocalRegistry registry{clock};
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  host::HostWindow window;
  std::deque<Outcome> outcomes;

  Rig() {
    window.setDesktopAudioChannel(
        std::make_unique<host::audio::DesktopAudioChannel>(registry, window, backend, clock));
  }

  // Sends a call; its outcome comes once events are processed.
  Outcome& send(const std::string& method, Value arguments = channel::Map{}) {
    outcomes.emplace_back();
    awaitInto(registry.invoke(host::audio::kDesktopAudioChannel, method, std::move(arguments)), outcomes.back());
    return outcomes.back();
  }
  // Processes events until every call sent has its answer, for at most 5 s.
  bool settle() {
    QElapsedTimer timer;
    timer.start();
    auto done = [&] {
      return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.result.has_value(); });
    };
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }
  CallResult call(const std::string& method, Value arguments = channel::Map{}) {
    Outcome& outcome = send(method, std::move(arguments));
    settle();
    return outcome.result ? *outcome.result : CallResult{Status::timedOut, {}, "unanswered", {}};
  }
  std::string start(channel::List sources) {
    const CallResult result = call("start", channel::Map{{"sources", std::move(sources)}});
    const Value* id = result.value.find("session_id");
    return id && id->get<std::string>() ? *id->get<std::string>() : std::string();
  }
};

channel::Map withId(const std::string& id, channel::Map more = {}) {
  more.emplace("session_id", id);
  return more;
}

bool isError(const CallResult& result, const std::string& code, const std::string& message) {
  return result.status == Status::error && result.code == code && result.message == message;
}

const channel::List* list(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found ? found->get<channel::List>() : nullptr;
}

}  // namespace

class DesktopAudioChannelTest : public QObject {
  Q_OBJECT

 private slots:
  void badArgumentsAreRefusedAtOnce() {
    const std::string id129(129, 'a');
    struct Case {
      const char* name;
      const char* method;
      Value arguments;
    };
    const std::vector<Case> cases = {
        {"a source twice", "start", channel::Map{{"sources", channel::List{"microphone", "microphone"}}}},
        {"no sources", "start", channel::Map{{"sources", channel::List{}}}},
        {"three sources", "start", channel::Map{{"sources", channel::List{"microphone", "system_audio", "microphone"}}}},
        {"an unknown source", "start", channel::Map{{"sources", channel::List{"speaker"}}}},
        {"sources not a list", "start", channel::Map{{"sources", "microphone"}}},
        {"arguments not a map", "start", channel::List{"microphone"}},
        {"max_bytes 639", "poll", channel::Map{{"session_id", "x"}, {"max_bytes", std::int32_t{639}}}},
        {"max_bytes 641", "poll", channel::Map{{"session_id", "x"}, {"max_bytes", std::int64_t{641}}}},
        {"max_bytes 65,538", "poll", channel::Map{{"session_id", "x"}, {"max_bytes", std::int64_t{65'538}}}},
        {"max_bytes a text", "poll", channel::Map{{"session_id", "x"}, {"max_bytes", "32768"}}},
        {"a 129-byte id", "pause", channel::Map{{"session_id", id129}}},
        {"an empty id", "stop", channel::Map{{"session_id", ""}}},
        {"no id", "release", channel::Map{}},
        {"an id not a text", "resume", channel::Map{{"session_id", std::int32_t{1}}}},
        {"an unknown lane", "stop_lane", channel::Map{{"session_id", "x"}, {"source", "speaker"}}},
        {"no lane", "stop_lane", channel::Map{{"session_id", "x"}}},
    };
    Rig rig;
    for (const Case& c : cases) {
      QVERIFY2(isError(rig.call(c.method, c.arguments), "invalid_argument", "Invalid capture request."), c.name);
    }
    QVERIFY(rig.backend->calls().empty());
  }

  void methodsOutsideTheEightAreNotImplemented() {
    Rig rig;
    for (const char* method : {"flush", "Start", "poll ", ""}) {
      QVERIFY2(rig.call(method).status == Status::notImplemented, method);
    }
  }

  void aSessionGoesFromStartToRelease() {
    Rig rig;
    rig.backend->script(Source::microphone, {});
    const std::string id = rig.start({"microphone"});
    QCOMPARE(id.size(), std::size_t{38});
    QVERIFY(rig.backend->waitIdle(Source::microphone));

    QVERIFY(isError(rig.call("start", channel::Map{{"sources", channel::List{"system_audio"}}}), "busy", kLater));
    QVERIFY(isError(rig.call("pause", withId("{not-the-session}")), "stale_session", kLater));
    QVERIFY(isError(rig.call("stop_lane", withId(id, {{"source", "system_audio"}})), "invalid_argument", kLater));

    rig.backend->feed(Source::microphone, {ScriptedRead::audio(1600, kStart)});
    QVERIFY(rig.backend->waitIdle(Source::microphone));
    rig.clock.advance(std::chrono::milliseconds(50));
    CallResult poll = rig.call("poll", withId(id, {{"max_bytes", std::int32_t{32'768}}}));
    QVERIFY(poll.ok());
    QCOMPARE(*poll.value.find("session_id"), Value(id));
    QCOMPARE(*poll.value.find("elapsed_ns"), Value(std::int64_t{50'000'000}));
    const channel::List* frames = list(poll.value, "frames");
    QVERIFY(frames && frames->size() == 2);
    const Value& second = (*frames)[1];
    QCOMPARE(*second.find("source"), Value("microphone"));
    QCOMPARE(*second.find("sequence"), Value(std::int64_t{1}));
    QCOMPARE(*second.find("start_ns"), Value(std::int64_t{20'000'000}));
    QCOMPARE(second.find("pcm")->get<channel::Bytes>()->size(), std::size_t{640});
    const channel::List* lanes = list(poll.value, "lanes");
    QVERIFY(lanes && lanes->size() == 1);
    QCOMPARE((*lanes)[0], Value(channel::Map{{"source", "microphone"},
                                             {"state", "recording"},
                                             {"queued_bytes", std::int64_t{1920}},
                                             {"queued_packets", std::int64_t{3}}}));

    const Value requested = channel::Map{{"requested", true}};
    QCOMPARE(rig.call("pause", withId(id)).value, requested);
    QCOMPARE(rig.call("resume", withId(id)).value, requested);
    QCOMPARE(rig.call("stop", withId(id)).value, requested);
    // After the stop, polls hand out the rest and the lane ends.
    std::size_t rest = 0;
    Value lane;
    for (int i = 0; i < 200; ++i) {
      poll = rig.call("poll", withId(id));
      rest += list(poll.value, "frames")->size();
      lane = list(poll.value, "lanes")->front();
      if (*lane.find("state") == Value("stopped") && *lane.find("queued_bytes") == Value(std::int64_t{0})) break;
      rig.backend->waitIdle(Source::microphone, std::chrono::milliseconds(20));
    }
    QCOMPARE(rest, std::size_t{3});
    QCOMPARE(*lane.find("state"), Value("stopped"));
    QVERIFY(!lane.find("error"));

    QCOMPARE(rig.call("release", withId(id)).value, requested);
    QVERIFY(isError(rig.call("poll", withId(id)), "stale_session", kLater));
    QVERIFY(isError(rig.call("release", withId(id)), "stale_session", kLater));
    const std::string next = rig.start({"system_audio", "microphone"});
    QCOMPARE(next.size(), std::size_t{38});
    QVERIFY(next != id);
    poll = rig.call("poll", withId(next));
    QCOMPARE(list(poll.value, "lanes")->size(), std::size_t{2});
    QCOMPARE(*list(poll.value, "lanes")->front().find("source"), Value("microphone"));
  }

  void aFailedLaneReportsItsError() {
    Rig rig;
    LaneScript script;
    script.openError = "permission_denied";
    rig.backend->script(Source::microphone, script);
    const std::string id = rig.start({"microphone"});
    QVERIFY(rig.backend->waitIdle(Source::microphone));
    const Value lane = list(rig.call("poll", withId(id)).value, "lanes")->front();
    QCOMPARE(*lane.find("state"), Value("failed"));
    QCOMPARE(*lane.find("error"), Value("permission_denied"));
  }

  void aStartThatCannotMakeASessionFails() {
    Rig rig;
    {
      core::platform::testing::ScopedRandomSource none([](std::span<std::uint8_t>) { return false; });
      QVERIFY(isError(rig.call("start", channel::Map{{"sources", channel::List{"microphone"}}}), "capture_failed",
                      kLater));
    }
    QVERIFY(rig.backend->calls().empty());
    QCOMPARE(rig.start({"microphone"}).size(), std::size_t{38});
  }

  void capabilitiesComeFromTheProbe() {
    Rig rig;
    rig.backend->probeResult.available = true;
    rig.backend->probeResult.devices = {{"testmic", "Test microphone", "microphone", true}};
    const CallResult result = rig.call("capabilities", channel::List{"ignored"});
    QVERIFY(result.ok());
    QCOMPARE(result.value, Value(host::audio::buildCapabilities(rig.backend->probeResult)));
    rig.backend->probeThrows = true;
    QVERIFY(isError(rig.call("capabilities"), "capture_failed", kLater));
  }

  void outstandingCallsAreBounded() {
    Rig rig;
    // Answers wait for the event loop, so every call stays outstanding.
    std::vector<Outcome*> polls;
    for (int i = 0; i < 32; ++i) polls.push_back(&rig.send("poll", withId("{none}")));
    Outcome& refused = rig.send("poll", withId("{none}"));
    QVERIFY(rig.settle());
    for (Outcome* poll : polls) QVERIFY(isError(*poll->result, "stale_session", kLater));
    QVERIFY(isError(*refused.result, "busy", "Computer audio is busy."));

    Outcome& probe = rig.send("capabilities");
    Outcome& second = rig.send("capabilities");
    QVERIFY(rig.settle());
    QVERIFY(probe.result->ok());
    QVERIFY(isError(*second.result, "busy", "Computer audio is busy."));
    QVERIFY(rig.call("capabilities").ok());
  }

  void closingDropsQueuedCallsAndEndsTheCapture() {
    auto rig = std::make_unique<Rig>();
    const std::string id = rig->start({"microphone", "system_audio"});
    QVERIFY(rig->backend->waitIdle(Source::microphone));
    QVERIFY(rig->backend->waitIdle(Source::systemAudio));
    Outcome& poll = rig->send("poll", withId(id));
    Outcome& stop = rig->send("stop", withId(id));
    rig->window.release();
    QVERIFY(!rig->window.desktopAudioChannel());
    // Nothing answers any more, and the lanes have closed their devices.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QVERIFY(!poll.result && !stop.result);
    // They time out in the end, as every call does.
    rig->clock.advance(channel::kDefaultTimeout);
    QCoreApplication::sendPostedEvents();
    QVERIFY(poll.result && poll.result->status == Status::timedOut);
    QVERIFY(stop.result && stop.result->status == Status::timedOut);
    const auto calls = rig->backend->calls();
    QVERIFY(std::count(calls.begin(), calls.end(), "microphone close") == 1);
    QVERIFY(std::count(calls.begin(), calls.end(), "system_audio close") == 1);
    QCOMPARE(rig->call("poll", withId(id)).status, Status::noHandler);
  }

  void deviceLabelsFallBackForNamesTooLong() {
    std::string accented;
    for (int i = 0; i < 1'024; ++i) accented += "\xc3\xa9";
    // A character beyond U+FFFF counts as two units.
    std::string faces;
    for (int i = 0; i < 512; ++i) faces += "\xf0\x9f\x98\x80";
    struct Case {
      const char* kind;
      std::string name;
      std::string label;
    };
    const std::vector<Case> cases = {
        {"microphone", "USB Mic", "USB Mic"},
        {"microphone", "", "Default microphone"},
        {"system_audio", std::string(1'024, 'x'), std::string(1'024, 'x')},
        {"system_audio", std::string(1'025, 'x'), "System audio"},
        {"microphone", std::string(2'000, 'x'), "Default microphone"},
        // 1,024 characters of two bytes each are still a name of 1,024 characters.
        {"microphone", accented, accented},
        {"system_audio", faces, faces},
        {"system_audio", faces + "\xf0\x9f\x98\x80", "System audio"},
        {"microphone", faces + "x", "Default microphone"},
        {"microphone", "\xff", ""},
    };
    for (const Case& c : cases) {
      QCOMPARE(host::audio::deviceLabel(c.kind, c.name), c.label);
    }
    host::audio::DeviceProbe probe;
    probe.error = "source_unavailable";
    const channel::Map map = host::audio::buildCapabilities(probe);
    QCOMPARE(map, (channel::Map{{"available", false},
                                {"sources", channel::List{"microphone", "system_audio"}},
                                {"devices", channel::List{}},
                                {"permissions", channel::Map{{"microphone", "unknown"}, {"system_audio", "unknown"}}},
                                {"error", "source_unavailable"}}));
  }
};

ZELVAN_QT_TEST_MAIN(DesktopAudioChannelTest)
#include "desktop_audio_channel_test.moc"
