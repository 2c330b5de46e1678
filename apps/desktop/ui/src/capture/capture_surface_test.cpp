// The capture surface bridge against a scripted surface on the fake clock,
// and against the host's own channels, which serve no surface.
#include "capture/capture_surface.h"

#include <QCoreApplication>
#include <QMainWindow>
#include <QTest>

#include <deque>
#include <map>

#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "host.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"

using zelvan::ui::CaptureSurfaceBridge;
using zelvan::ui::CaptureSurfaceState;
using zelvan::ui::Latch;

namespace surface_fixture {

using namespace std::chrono_literals;

// The surface's side of the channel: notes each call and keeps its reply
// for the test to answer.
struct ScriptedSurface {
  struct Call {
    std::string method;
    channel::Value arguments;
  };
  // Kept whole for the test's life, so methods() and updates() count from its start, answered
  // calls included.
  std::vector<Call> calls;
  // One reply per open call in the order of arrival; answer() takes the oldest.
  std::deque<channel::Reply> replies;

  // The handler keeps a pointer to this object, so the surface must stay in place as long as calls
  // can reach the registry.
  void install(channel::Registry& registry) {
    registry.setHandler(CaptureSurfaceBridge::kChannel,
                        [this](const std::string& method, channel::Value arguments, channel::Reply reply) {
                          calls.push_back({method, std::move(arguments)});
                          replies.push_back(std::move(reply));
                        });
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const Call& call : calls) out.push_back(call.method);
    return out;
  }
  // Needs an open call: front() of an empty deque is undefined. The reply is moved out and dropped
  // from the queue before it is used, and with no argument the answer is a null value, which
  // stands for a surface that reports no status.
  void answer(channel::Value value = channel::Value()) {
    channel::Reply reply = std::move(replies.front());
    replies.pop_front();
    reply.success(std::move(value));
    // Answers reach the caller on the next turn.
    QCoreApplication::processEvents();
  }
  // A member of the last update's snapshot.
  channel::Value sent(std::string_view key) const {
    // Walks back from the newest call, so a "dispose" sent after the last update does not hide it.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
      if (call->method == "update") {
        // A key that is missing reads as null, the same as one sent as null; whether the keys are
        // there at all is checked by the comparison of the whole JSON text.
        const channel::Value* found = call->arguments.find(key);
        return found ? *found : channel::Value();
      }
    }
    // A text no test expects, so that a comparison fails visibly when nothing was sent instead of
    // matching a null.
    return channel::Value("no update");
  }
  std::size_t updates() const {
    return std::size_t(std::count_if(calls.begin(), calls.end(), [](const Call& call) { return call.method == "update"; }));
  }
};

// The application's side of the actions: notes each one; an action named
// in `held` runs until the test releases it; one in `failing` fails.
struct ScriptedActions {
  // An action is noted before it waits or fails, so the list holds what the bridge passed on, not
  // what succeeded.
  std::vector<QString> calls;
  std::map<QString, Latch> held;
  std::vector<QString> failing;

  QCoro::Task<> run(QString action) {
    calls.push_back(action);
    if (auto found = held.find(action); found != held.end()) {
      // Waits on a copy in the coroutine's own frame, so the test may change the map meanwhile.
      // Copies open together: a test puts one into `held` and opens its own.
      Latch latch = found->second;
      co_await latch;
    }
    // Looked up after the wait, so an action can be held first and fail once released. The failure
    // text is the same for whatever action is named.
    if (std::find(failing.begin(), failing.end(), action) != failing.end())
      throw zelvan::ui::StorageFailure("failed", "Could not add the marker. Recording continues.");
  }
};

// The reference text: the object from toJson() through the general writer, against which
// toJsonText() is compared.
std::string textOf(const CaptureSurfaceState& state) { return *core::json::write(state.toJson()); }

// Each of these characters lies above U+FFFF and takes two UTF-16 units, so nonBmp(128) has a
// size() of 256. A cut that counted units would keep only 64 of them.
QString nonBmp(int count) {
  QString text;
  for (int i = 0; i < count; ++i) text += QString::fromUcs4(U"\U0001F3A4", 1);
  return text;
}

// A running capture with its id; canRecord keeps its default of false, so "record" is refused in
// this state.
CaptureSurfaceState recording(QString id) {
  CaptureSurfaceState state;
  state.sessionId = std::move(id);
  state.active = true;
  return state;
}

// Without a session the key is left out altogether, not sent as null.
channel::Map actionCall(const char* action, std::optional<std::string> session = std::nullopt) {
  channel::Map call{{"action", channel::Value(action)}};
  if (session) call.emplace("session_id", channel::Value(*session));
  return call;
}

int hostEntry(ZelvanHost* host) {
  // The window takes ownership of the widget, so the bare new needs no delete.
  host->window->setCentralWidget(new QWidget);
  return 0;
}

}  // namespace surface_fixture

// QTest stores the columns of a data table in QVariants, which need the type declared; the macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(zelvan::ui::CaptureSurfaceState)
Q_DECLARE_METATYPE(channel::Value)

using namespace surface_fixture;

// Each test runs one bridge between two local registries: platform_ leads to the scripted surface,
// incoming_ carries the surface's calls back. Time passes only when a test advances the fake
// clock, so batch delays and time-outs can be checked to the millisecond.
class CaptureSurfaceTest : public QObject {
  Q_OBJECT

 private:
  // Declared ahead of the registries, which are built on it, so that they are destroyed first when
  // the test object ends.
  std::unique_ptr<channel::FakeClock> clock_;
  std::unique_ptr<channel::LocalRegistry> platform_;
  std::unique_ptr<channel::LocalRegistry> incoming_;
  std::unique_ptr<ScriptedSurface> surface_;
  std::unique_ptr<ScriptedActions> actions_;
  // What the bridge reads when it asks for the state. Changing it has no effect by itself; a test
  // calls refresh() to announce the change.
  CaptureSurfaceState state_;
  // How often the bridge asked for the state, which shows whether a refresh was cut short before
  // that.
  int snapshots_ = 0;
  int statusChanges_ = 0;

  // The callbacks reach into this fixture and the bridge refers to its registries and clock, so a
  // bridge must be gone before init() replaces them; as a local of the test it is.
  std::unique_ptr<CaptureSurfaceBridge> bridge() {
    return std::make_unique<CaptureSurfaceBridge>(
        *platform_, *incoming_, *clock_, [this](QString action) { return actions_->run(std::move(action)); },
        [this] { ++statusChanges_; },
        [this] {
          ++snapshots_;
          return state_;
        });
  }
  // A call of the surface to the application, left running.
  QCoro::Task<channel::CallResult> fromSurface(const char* method, channel::Value arguments) {
    return incoming_->invoke(CaptureSurfaceBridge::kChannel, method, std::move(arguments));
  }
  // For calls that end without help. An action in `held` needs fromSurface() instead, since the
  // test has to release it while the call is still open.
  channel::CallResult callFromSurface(const char* method, channel::Value arguments) {
    return zelvan::testing::wait(fromSurface(method, std::move(arguments)));
  }
  // Publishes the current state and answers it, so that it counts as shown.
  void shown(CaptureSurfaceBridge& bridge) {
    // Works only when the state differs from what the surface already has: otherwise nothing is
    // sent and no reply is queued.
    bridge.refresh();
    clock_->advance(CaptureSurfaceBridge::kBatchDelay);
    // Guards answer() against an empty queue. A failed QVERIFY leaves this helper only, not the
    // test that called it.
    QVERIFY(!surface_->replies.empty());
    surface_->answer();
    QVERIFY(!bridge.publishing());
  }

 private slots:
  void init() {
    clock_ = std::make_unique<channel::FakeClock>();
    platform_ = std::make_unique<channel::LocalRegistry>(*clock_);
    incoming_ = std::make_unique<channel::LocalRegistry>(*clock_);
    surface_ = std::make_unique<ScriptedSurface>();
    // Every test starts with a surface that listens; the test of a platform without one removes
    // the handler itself.
    surface_->install(*platform_);
    actions_ = std::make_unique<ScriptedActions>();
    state_ = CaptureSurfaceState();
    snapshots_ = 0;
    statusChanges_ = 0;
  }
  // Calls left unanswered end with their time-outs.
  void cleanup() {
    surface_->replies.clear();
    // Five times kTimeout, so that a call whose reply was just dropped has run out, and the event
    // loop turn after it lets the waiting coroutines end.
    clock_->advance(10s);
    QCoreApplication::processEvents();
  }

  // Compares text rather than parsed objects, so the order of the keys counts as well as their
  // values. Single quotes stand in for double ones to keep the rows readable.
  void theSnapshotAsTheSurfaceReadsIt_data() {
    QTest::addColumn<CaptureSurfaceState>("state");
    QTest::addColumn<QString>("json");
    // Absent optionals appear as null; no key is left out.
    CaptureSurfaceState idle;
    QTest::newRow("idle") << idle
                          << "{'session_id':null,'active':false,'paused':false,'starting':false,'stopping':false,"
                             "'changing_state':false,'can_record':false,'elapsed_ms':0,'committed_ms':0,"
                             "'last_note_title':null,'last_note_id':null,'job_status':null,'theme':'system'}";
    CaptureSurfaceState running = recording("r-1");
    running.paused = true;
    running.changingState = true;
    running.canRecord = false;
    // Two different times, so that a mix-up shows: elapsedMs goes out as "elapsed_ms" (61250) and
    // savedDurationMs as "committed_ms" (60000).
    running.elapsedMs = 61'250;
    running.savedDurationMs = 60'000;
    running.lastNoteTitle = "Standup";
    running.lastNoteId = "n-9";
    running.jobStatus = "Transcribing";
    running.theme = "dark";
    QTest::newRow("paused recording")
        << running
        << "{'session_id':'r-1','active':true,'paused':true,'starting':false,'stopping':false,"
           "'changing_state':true,'can_record':false,'elapsed_ms':61250,'committed_ms':60000,"
           "'last_note_title':'Standup','last_note_id':'n-9','job_status':'Transcribing','theme':'dark'}";
    // -5 and -1 both become 0. Theme names are compared with their case, so "Light" falls back to
    // "system". Flags that contradict each other are passed on as they are.
    CaptureSurfaceState odd;
    odd.starting = true;
    odd.stopping = true;
    odd.canRecord = true;
    odd.elapsedMs = -5;
    odd.savedDurationMs = -1;
    odd.theme = "Light";
    QTest::newRow("negative times, unknown theme")
        << odd
        << "{'session_id':null,'active':false,'paused':false,'starting':true,'stopping':true,"
           "'changing_state':false,'can_record':true,'elapsed_ms':0,'committed_ms':0,"
           "'last_note_title':null,'last_note_id':null,'job_status':null,'theme':'system'}";
    CaptureSurfaceState light;
    light.theme = "light";
    // An empty title is sent as an empty text and stays distinct from no title, which is null.
    light.lastNoteTitle = "";
    QTest::newRow("light, empty title")
        << light
        << "{'session_id':null,'active':false,'paused':false,'starting':false,'stopping':false,"
           "'changing_state':false,'can_record':false,'elapsed_ms':0,'committed_ms':0,"
           "'last_note_title':'','last_note_id':null,'job_status':null,'theme':'light'}";
  }
  void theSnapshotAsTheSurfaceReadsIt() {
    QFETCH(CaptureSurfaceState, state);
    QFETCH(QString, json);
    // Turns every single quote, so no expected text may contain an apostrophe of its own.
    json.replace('\'', '"');
    QCOMPARE(QString::fromStdString(textOf(state)), json);
    // The text the bridge compares is the same.
    QCOMPARE(QString::fromStdString(state.toJsonText()), json);
  }

  void textsAreCutByCodePoints_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("short") << "Weekly sync" << "Weekly sync";
    // Both sides of the limit: 128 characters pass unchanged, the 129th is dropped.
    QTest::newRow("ascii 128") << QString(128, 'a') << QString(128, 'a');
    QTest::newRow("ascii 129") << QString(129, 'a') << QString(128, 'a');
    QTest::newRow("200 outside the basic plane") << nonBmp(200) << nonBmp(128);
    QTest::newRow("128 outside the basic plane") << nonBmp(128) << nonBmp(128);
    // 127 + 3 = 130 code points, of which 127 + 1 remain. The result is 129 UTF-16 units long; a
    // cut at 128 units would split the last character's surrogate pair.
    QTest::newRow("mixed") << QString(127, 'x') + nonBmp(3) << QString(127, 'x') + nonBmp(1);
    // A quote, a backslash, a line feed, U+0001 and U+007F: no cut happens, but the text written
    // directly has to escape them just as the JSON writer does.
    const QString escaped = QStringLiteral("a") + QChar('"') + QChar('\\') + QChar('\n') + QChar(1) + QChar(0x7F);
    QTest::newRow("characters JSON escapes") << escaped << escaped;
  }
  void textsAreCutByCodePoints() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    CaptureSurfaceState state;
    state.lastNoteTitle = text;
    state.jobStatus = text;
    const core::json::Value json = state.toJson();
    // Read from the value before any writing, so these two lines check the cut alone and the last
    // one the escaping.
    QCOMPARE(QString::fromStdString(json.find("last_note_title")->as_string()), expected);
    QCOMPARE(QString::fromStdString(json.find("job_status")->as_string()), expected);
    QCOMPARE(state.toJsonText(), textOf(state));
  }

  void changesAreBatched() {
    auto bridge = this->bridge();
    state_.elapsedMs = 100;
    bridge->refresh();
    clock_->advance(100ms);
    state_.elapsedMs = 200;
    // The second refresh replaces the waiting snapshot but does not restart the timer. At 100 +
    // 399 = 499 ms nothing is out yet; 1 ms later the newer value, 200, is sent.
    bridge->refresh();
    clock_->advance(399ms);
    QCOMPARE(surface_->updates(), std::size_t(0));
    clock_->advance(1ms);  // 500 ms after the first change
    QCOMPARE(surface_->methods(), std::vector<std::string>{"update"});
    QCOMPARE(surface_->sent("elapsed_ms"), channel::Value(std::int64_t(200)));
    // Publishing lasts until the surface answers, not just until the call is made.
    QVERIFY(bridge->publishing());
    surface_->answer();
    QVERIFY(!bridge->publishing());
    // What the surface has is not sent again.
    bridge->refresh();
    // The count includes time-outs of open calls as well as the batch timer, so zero shows that
    // the answered call left nothing behind and that the refresh scheduled nothing.
    QCOMPARE(clock_->pendingTimers(), std::size_t(0));
    clock_->advance(2s);
    QCOMPARE(surface_->updates(), std::size_t(1));
  }

  void oneUpdateIsInFlightAtATime() {
    auto bridge = this->bridge();
    state_.elapsedMs = 1;
    bridge->refresh();
    clock_->advance(500ms);
    QCOMPARE(surface_->updates(), std::size_t(1));
    // A change while the update is in flight waits for its end.
    state_.elapsedMs = 2;
    bridge->refresh();
    // Less than the 2 s time-out, so the first update is still open here, although two batch
    // delays have passed since the change.
    clock_->advance(1s);
    QCOMPARE(surface_->updates(), std::size_t(1));
    surface_->answer();
    // The batch delay of the waiting change starts at the answer, not at the refresh: nothing
    // after 499 ms, the second update after 500.
    clock_->advance(499ms);
    QCOMPARE(surface_->updates(), std::size_t(1));
    clock_->advance(1ms);
    QCOMPARE(surface_->updates(), std::size_t(2));
    QCOMPARE(surface_->sent("elapsed_ms"), channel::Value(std::int64_t(2)));
    // A change that returns to the state in flight cancels the pending one.
    state_.elapsedMs = 3;
    bridge->refresh();
    state_.elapsedMs = 2;
    bridge->refresh();
    surface_->answer();
    // Four batch delays, enough for a third update to appear if the change to 3 were still
    // waiting.
    clock_->advance(2s);
    QCOMPARE(surface_->updates(), std::size_t(2));
  }

  void aFailedUpdateIsSentAgainOnTheNextChange_data() {
    QTest::addColumn<bool>("timesOut");
    QTest::newRow("time-out") << true;
    QTest::newRow("error reply") << false;
  }
  void aFailedUpdateIsSentAgainOnTheNextChange() {
    QFETCH(bool, timesOut);
    auto bridge = this->bridge();
    state_.canRecord = true;
    bridge->refresh();
    clock_->advance(500ms);
    if (timesOut) {
      // The failure comes from the clock: the call is left open for its full 2 s and its result is
      // handled on the next event loop turn.
      clock_->advance(CaptureSurfaceBridge::kTimeout);
      QCoreApplication::processEvents();
      surface_->replies.clear();
    } else {
      channel::Reply reply = std::move(surface_->replies.front());
      surface_->replies.pop_front();
      // An error reply counts as a failed update from a surface that exists, unlike a missing
      // handler, so the bridge stays available.
      reply.error("busy", "The surface is busy.");
      QCoreApplication::processEvents();
    }
    QVERIFY(!bridge->publishing());
    QVERIFY(!bridge->unavailable());
    // The bridge does not retry by itself. It waits for the next refresh(), so a surface that
    // keeps failing is not called over and over.
    QCOMPARE(clock_->pendingTimers(), std::size_t(0));
    // The same state again: the surface never accepted it.
    bridge->refresh();
    clock_->advance(500ms);
    QCOMPARE(surface_->updates(), std::size_t(2));
    QCOMPARE(surface_->sent("can_record"), channel::Value(true));
  }

  void theSurfacesStatus() {
    auto bridge = this->bridge();
    state_.canRecord = true;
    bridge->refresh();
    clock_->advance(500ms);
    // The surface can report its status in the answer to an update as well as by its own "status"
    // call; both end in the same stored value.
    surface_->answer(channel::Map{{"visible", channel::Value(true)}});
    QCOMPARE(statusChanges_, 1);
    QCOMPARE(QString::fromStdString(*core::json::write(*bridge->status())), QString("{'visible':true}").replace('\'', '"'));
    // The same status, a reply without one and arguments that are no map change nothing.
    QVERIFY(callFromSurface("status", channel::Map{{"visible", channel::Value(true)}}).ok());
    QVERIFY(callFromSurface("status", channel::Value("visible")).ok());
    QVERIFY(callFromSurface("status", channel::Value()).ok());
    // Changes the state only to get another update, whose empty answer must leave the last status
    // in place.
    state_.canRecord = false;
    bridge->refresh();
    clock_->advance(500ms);
    surface_->answer();
    QCOMPARE(statusChanges_, 1);
    QVERIFY(callFromSurface("status", channel::Map{{"visible", channel::Value(false)}}).ok());
    QCOMPARE(statusChanges_, 2);
    // Methods the bridge does not know are answered and ignored.
    QVERIFY(callFromSurface("resize", channel::Map{}).ok());
    QCOMPARE(statusChanges_, 2);
  }

  void actionsTheStateAllows_data() {
    QTest::addColumn<CaptureSurfaceState>("state");
    QTest::addColumn<channel::Value>("call");
    QTest::addColumn<QStringList>("carriedOut");
    // Whether the call leads to a refresh. It can be true for an action that was dropped: then the
    // surface acted on an outdated picture, and a new snapshot corrects it.
    QTest::addColumn<bool>("refreshes");
    CaptureSurfaceState idle;
    CaptureSurfaceState ready;
    ready.canRecord = true;
    CaptureSurfaceState running = recording("r-1");
    CaptureSurfaceState paused = recording("r-1");
    paused.paused = true;
    CaptureSurfaceState changing = recording("r-1");
    changing.changingState = true;
    CaptureSurfaceState starting = recording("r-1");
    starting.starting = true;
    CaptureSurfaceState stopping = recording("r-1");
    stopping.stopping = true;
    const QStringList none;
    using V = channel::Value;
    // The three opening actions are passed on in any state, ignore the session id and do not
    // refresh, since they do not touch the capture.
    QTest::newRow("open while idle") << idle << V(actionCall("open")) << QStringList{"open"} << false;
    QTest::newRow("settings while recording") << running << V(actionCall("settings")) << QStringList{"settings"}
                                              << false;
    QTest::newRow("open_last, any session") << running << V(actionCall("open_last", "other"))
                                            << QStringList{"open_last"} << false;
    // "record" depends on canRecord alone and needs no session id, as there is no recording yet to
    // name.
    QTest::newRow("record when it may") << ready << V(actionCall("record")) << QStringList{"record"} << true;
    QTest::newRow("record when it may not") << idle << V(actionCall("record")) << none << false;
    QTest::newRow("record during a recording") << running << V(actionCall("record")) << none << false;
    // The actions on a running capture need its id in the call. With another id or none they are
    // dropped without a refresh.
    QTest::newRow("pause") << running << V(actionCall("pause", "r-1")) << QStringList{"pause"} << true;
    QTest::newRow("pause of another recording") << running << V(actionCall("pause", "r-2")) << none << false;
    QTest::newRow("pause without a session") << running << V(actionCall("pause")) << none << false;
    // The session matches but the action does not fit the state: not carried out, yet refreshed.
    // The same holds for "resume" while running.
    QTest::newRow("pause while paused") << paused << V(actionCall("pause", "r-1")) << none << true;
    QTest::newRow("resume while paused") << paused << V(actionCall("resume", "r-1")) << QStringList{"resume"} << true;
    QTest::newRow("resume while running") << running << V(actionCall("resume", "r-1")) << none << true;
    QTest::newRow("marker") << paused << V(actionCall("marker", "r-1")) << QStringList{"marker"} << true;
    QTest::newRow("marker while changing state") << changing << V(actionCall("marker", "r-1")) << none << true;
    // Changing state holds back the marker but not the stop, so a recording can be ended while a
    // pause or resume is under way.
    QTest::newRow("stop while changing state") << changing << V(actionCall("stop", "r-1")) << QStringList{"stop"}
                                               << true;
    // While the capture starts or stops, even a matching session id does not help: the call is
    // dropped before the action is looked at, hence no refresh.
    QTest::newRow("stop while starting") << starting << V(actionCall("stop", "r-1")) << none << false;
    QTest::newRow("pause while stopping") << stopping << V(actionCall("pause", "r-1")) << none << false;
    QTest::newRow("stop without a recording") << idle << V(actionCall("stop", "r-1")) << none << false;
    // With a matching session an unknown name gets as far as the refresh, but is not handed to the
    // application.
    QTest::newRow("an unknown name") << running << V(actionCall("rewind", "r-1")) << none << true;
    // Malformed calls from here on are answered with success and otherwise ignored.
    QTest::newRow("no action name") << running << V(channel::Map{{"session_id", V("r-1")}}) << none << false;
    QTest::newRow("a name that is no text") << running << V(channel::Map{{"action", V(std::int64_t(3))}}) << none
                                            << false;
    QTest::newRow("no map") << running << V("pause") << none << false;
  }
  void actionsTheStateAllows() {
    QFETCH(CaptureSurfaceState, state);
    QFETCH(channel::Value, call);
    QFETCH(QStringList, carriedOut);
    QFETCH(bool, refreshes);
    state_ = state;
    auto bridge = this->bridge();
    shown(*bridge);
    // A change the surface has not seen: only a refresh schedules it.
    state_.elapsedMs += 1000;
    const channel::CallResult result = callFromSurface("action", call);
    QVERIFY(result.ok());
    QCOMPARE(QStringList(actions_->calls.begin(), actions_->calls.end()), carriedOut);
    // shown() left no call open and the surface's call has ended, so a single timer can only be
    // the batch delay of a refresh.
    QCOMPARE(clock_->pendingTimers(), std::size_t(refreshes ? 1 : 0));
    QVERIFY(!bridge->performing());
  }

  void stopIsPassedWhileAnotherActionRuns() {
    state_ = recording("r-1");
    auto bridge = this->bridge();
    Latch markerDone;
    actions_->held.emplace("marker", markerDone);
    // Left running, since waiting here would hang on the latch. The handler has already run up to
    // that latch when this line returns, so performing() is true at once.
    auto marker = fromSurface("action", actionCall("marker", "r-1"));
    QVERIFY(bridge->performing());
    // A second marker meanwhile is dropped; stop goes through at once.
    QVERIFY(callFromSurface("action", actionCall("marker", "r-1")).ok());
    // Stop must not wait behind a slow action. "open" passes as well, so the running marker holds
    // back only actions of its own kind.
    QVERIFY(callFromSurface("action", actionCall("stop", "r-1")).ok());
    QCOMPARE(actions_->calls, (std::vector<QString>{"marker", "stop"}));
    QVERIFY(callFromSurface("action", actionCall("open")).ok());
    markerDone.open();
    // The surface gets its answer when the action has ended, not when it was accepted.
    QVERIFY(zelvan::testing::wait(std::move(marker)).ok());
    QVERIFY(!bridge->performing());
    QCOMPARE(actions_->calls, (std::vector<QString>{"marker", "stop", "open"}));
    // Free again: the next marker runs.
    actions_->held.clear();
    QVERIFY(callFromSurface("action", actionCall("marker", "r-1")).ok());
    QCOMPARE(actions_->calls.size(), std::size_t(4));
  }

  void aFailingActionAnswersWithAnError() {
    state_ = recording("r-1");
    auto bridge = this->bridge();
    actions_->failing = {"marker", "open"};
    // One action that is dropped while another runs and one that is not: a failure of either has
    // to reach the surface as an error with its message.
    for (const char* action : {"marker", "open"}) {
      const channel::CallResult result = callFromSurface("action", actionCall(action, "r-1"));
      QCOMPARE(int(result.status), int(channel::CallResult::Status::error));
      QCOMPARE(result.message, std::string("Could not add the marker. Recording continues."));
    }
    QVERIFY(!bridge->performing());
    // The failed marker does not block the next one.
    actions_->failing.clear();
    QVERIFY(callFromSurface("action", actionCall("marker", "r-1")).ok());
    // Two failed actions and the one that succeeded; the failure released the bridge for it.
    QCOMPARE(actions_->calls.size(), std::size_t(3));
  }

  void withoutAHandlerTheBridgeFallsSilent() {
    platform_->clearHandler(CaptureSurfaceBridge::kChannel);
    auto bridge = this->bridge();
    bridge->refresh();
    clock_->advance(500ms);
    QCoreApplication::processEvents();
    QVERIFY(bridge->unavailable());
    QVERIFY(!bridge->publishing());
    surface_->install(*platform_);  // a handler that comes later is never used
    // Counted from here because the first refresh did read the state once.
    const int before = snapshots_;
    for (int i = 1; i <= 3; ++i) {
      state_.elapsedMs = i * 1000;
      bridge->refresh();
      // refresh() returns before it asks for the state, so a platform without a surface costs no
      // snapshot and no timer on later changes.
      QCOMPARE(clock_->pendingTimers(), std::size_t(0));
    }
    clock_->advance(5s);
    QCOMPARE(snapshots_, before);
    QCOMPARE(surface_->updates(), std::size_t(0));
    // The surface's actions still arrive.
    state_.canRecord = true;
    QVERIFY(callFromSurface("action", actionCall("record")).ok());
    QCOMPARE(actions_->calls, std::vector<QString>{"record"});
  }

  void disposeEndsTheBridgeOnce() {
    auto bridge = this->bridge();
    state_.elapsedMs = 10;
    bridge->refresh();
    // The batch timer of the refresh, which dispose() must cancel so that no update follows the
    // "dispose".
    QCOMPARE(clock_->pendingTimers(), std::size_t(1));
    bridge->dispose();
    bridge->dispose();
    QCOMPARE(clock_->pendingTimers(), std::size_t(1));  // the call's own time-out
    QCOMPARE(surface_->methods(), std::vector<std::string>{"dispose"});
    // A refresh after the end is ignored rather than being an error, so callers need not check
    // disposed() first.
    bridge->refresh();
    clock_->advance(3s);  // the unanswered "dispose" times out unnoticed
    QCOMPARE(surface_->methods(), std::vector<std::string>{"dispose"});
    // The surface's calls find no handler any more.
    QCOMPARE(int(callFromSurface("action", actionCall("open")).status),
             int(channel::CallResult::Status::noHandler));
    // The destructor must not send a second "dispose" after an explicit one.
    bridge.reset();
    QCOMPARE(surface_->methods(), std::vector<std::string>{"dispose"});
  }

  void anUpdateAnsweredAfterDisposeIsNotRecorded() {
    auto bridge = this->bridge();
    bridge->refresh();
    clock_->advance(500ms);
    bridge->dispose();
    // Goes to the update, the older of the two open calls. Its status arrives after the end and is
    // dropped, with no callback into the application.
    surface_->answer(channel::Map{{"visible", channel::Value(true)}});
    QCOMPARE(statusChanges_, 0);
    QVERIFY(!bridge->status());
    // The bridge may go while its update is still in flight.
    auto another = this->bridge();
    another->refresh();
    clock_->advance(500ms);
    another.reset();
    // The first answer goes to the earlier bridge's "dispose", still at the front of the queue;
    // the second reaches the update whose bridge is gone. That one must not touch the destroyed
    // object.
    surface_->answer();
    surface_->answer();
    QCOMPARE(statusChanges_, 0);
  }

  void theHostServesNoSurface() {
    host::Host host(*clock_, {});
    // No plugin for any kind, so the host offers just its own channels.
    host.setPluginFactory([](channel::PluginKind) { return nullptr; });
    QVERIFY(host.start(&hostEntry));
    // Declared after the host, so that the bridge is destroyed while the host's registry still
    // exists.
    CaptureSurfaceBridge bridge(
        host.channels(), *incoming_, *clock_, [this](QString action) { return actions_->run(std::move(action)); },
        [] {}, [this] { return state_; });
    bridge.refresh();
    clock_->advance(500ms);
    QCoreApplication::processEvents();
    QVERIFY(bridge.unavailable());
    // A real change, so the missing timer shows the silence of the bridge and not an unchanged
    // snapshot.
    state_.active = true;
    bridge.refresh();
    QCOMPARE(clock_->pendingTimers(), std::size_t(0));
  }
};

ZELVAN_QT_TEST_MAIN(CaptureSurfaceTest)
#include "capture_surface_test.moc"
