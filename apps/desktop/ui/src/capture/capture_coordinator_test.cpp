/*
 * Checks the coordinator's rules against two fake sessions and a scripted host, so no audio server
 * or engine is needed. Each test builds its own Fixture with a fresh folder, a coordinator and a
 * count of its notifications. Tests that need the host's answer script it, then run initialize
 * before they choose or start. What the coordinator did is read from the fakes' logs, the
 * preferences file, its own getters and that count. The fakes' state is set by hand, since apart
 * from start their methods change none of the flags the coordinator reads.
 */
#include "capture/capture_coordinator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <system_error>

#include "json/parse.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::CaptureCoordinator;
using zelvan::ui::CapturePermission;
using zelvan::ui::CaptureSource;
using zelvan::ui::CaptureSourceIssue;
using zelvan::ui::CaptureSourceStatus;
using zelvan::ui::Latch;
using zelvan::ui::Note;
using zelvan::ui::OneShot;
using zelvan::ui::RecordingSession;
using zelvan::ui::StorageFailure;

namespace coordinator_fixture {

using desktop_testing::json;

// A session whose state the test sets and whose calls it logs.
class FakeSession final : public RecordingSession {
 public:
  // The name opens each log entry, as in "desktop pause", and the recording id, so a request that
  // reached the wrong session shows in the comparison.
  explicit FakeSession(std::string name) : name_(std::move(name)) {}

  // Runs up to the gate as soon as it is called, because a QCoro task starts at once. With a gate
  // set the fake stays in the starting state, neither active nor with a new id, until the test
  // opens the gate; without one it becomes active before the call returns.
  QCoro::Task<Note> start(QString title, CaptureSource source, std::optional<QString>) override {
    log.push_back(name_ + " start " + title.toStdString() + " " + captureSourceName(source).toStdString());
    isStarting = true;
    if (startGate) {
      // The latch is copied into the coroutine's frame, so the wait does not depend on the
      // optional member.
      const Latch gate = *startGate;
      co_await gate;
    }
    isStarting = false;
    isActive = true;
    id = QString::fromStdString(name_ + "-recording");
    co_return Note(json(R"({"id":"N","title":"T","version":1})"));
  }
  // Only logs. isActive stays true after a stop, so a test that needs an ended recording clears
  // the flag itself.
  QCoro::Task<> stop() override { return logged("stop"); }
  QCoro::Task<> pause() override { return logged("pause"); }
  QCoro::Task<> resume() override { return logged("resume"); }
  QCoro::Task<Value> addMarker() override {
    log.push_back(name_ + " marker");
    co_return json(R"({"id":"M"})");
  }
  QCoro::Task<> shutdown() override { return logged("shutdown"); }

  bool active() const override { return isActive; }
  bool starting() const override { return isStarting; }
  bool stopping() const override { return isStopping; }
  bool changingState() const override { return false; }
  bool paused() const override { return false; }
  std::int64_t pendingBytes() const override { return pending; }
  std::int64_t savedDurationMs() const override { return savedMs; }
  // Five more than the saved time, so that a mix-up of the two getters shows: 4000 saved gives
  // 4005 elapsed.
  std::int64_t elapsedMs() const override { return savedMs + 5; }
  std::vector<Value> markers() const override { return markerList; }
  std::vector<CaptureSourceStatus> sources() const override { return statuses; }
  std::optional<QString> failureCode() const override { return failure; }
  std::optional<QString> recordingId() const override { return id; }
  void addListener(std::function<void()> listener) override { listeners.push_back(std::move(listener)); }

  // Plays the part of a session announcing a change; the flags are left as the test set them.
  void changed() {
    for (const auto& listener : listeners) listener();
  }

  std::vector<std::string> log;
  std::vector<std::function<void()>> listeners;
  std::optional<Latch> startGate;
  bool isActive = false;
  bool isStarting = false;
  bool isStopping = false;
  std::int64_t pending = 0;
  std::int64_t savedMs = 0;
  std::vector<Value> markerList;
  std::vector<CaptureSourceStatus> statuses;
  std::optional<QString> failure;
  std::optional<QString> id;

 private:
  // The text is taken by value because a coroutine keeps its own copy of such a parameter. The
  // entry is written during the call itself, before the caller waits, so the log shows the order
  // of the calls.
  QCoro::Task<> logged(std::string what) {
    log.push_back(name_ + " " + what);
    co_return;
  }
  std::string name_;
};

// The host's capabilities, answered by the test: at once with a reply or a
// failure, or later through `held`.
struct ScriptedHost {
  // Left empty, a call fails with an exception, which stands for a host without a handler.
  std::optional<channel::Map> reply;
  // One slot per held call in the order of the calls, so a test can answer the later one first.
  std::vector<OneShot<channel::Map>> held;
  bool hold = false;
  int calls = 0;

  // The returned function points back at this object, so the host must outlive the coordinator
  // that calls it.
  CaptureCoordinator::Capabilities function() {
    return [this]() -> QCoro::Task<channel::Map> {
      ++calls;
      if (hold) {
        held.emplace_back();
        // Copied out before the wait: a second held call appends to the vector, which may move its
        // elements and leave a reference dangling.
        const OneShot<channel::Map> answer = held.back();
        co_return co_await answer;
      }
      // Thrown inside a coroutine, so the failure is kept in the task and reaches the coordinator
      // when it awaits the reply, not at the call.
      if (!reply) throw std::runtime_error("no handler");
      co_return channel::Map(*reply);
    };
  }
};

// With false the reply denies computer audio twice over: the flag is false and system_audio is
// missing from the sources. The permissions are the same in both cases.
channel::Map computerAudio(bool available) {
  return {{"available", available},
          {"sources", channel::List{available ? "system_audio" : "microphone", "microphone"}},
          {"permissions", channel::Map{{"microphone", "granted"}, {"system_audio", "unknown"}}}};
}

// The marker text keeps a missing file apart from an empty one, and lets two reads be compared
// even when no file was ever written.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Opening for writing only empties an existing file first, and the bytes are flushed when the
// QFile goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write the fixture");
  file.write(bytes);
}

// The coordinator holds references to both sessions and calls the host, so it is declared after
// them: it is built last and destroyed first among them.
struct Fixture {
  // Both fakes have the same type, so swapping the first two arguments would still compile. The
  // coordinator takes the desktop session first.
  Fixture() : coordinator(desktop, microphone, host.function(), root.path()) {
    coordinator.addListener([this] { ++notified; });
  }
  QString preferences() const { return root.filePath("capture-preferences.json"); }

  QTemporaryDir root;
  FakeSession microphone{"microphone"};
  FakeSession desktop{"desktop"};
  ScriptedHost host;
  CaptureCoordinator coordinator;
  int notified = 0;
};

}  // namespace coordinator_fixture

using HostReply = channel::Map;
// QTest columns carry values as QVariant, which needs the type declared to the meta-type system.
// The declaration has to stand at global scope, outside the fixture's namespace.
Q_DECLARE_METATYPE(HostReply)

using namespace coordinator_fixture;

class CaptureCoordinatorTest : public QObject {
  Q_OBJECT

 private slots:
  void theStoredChoiceIsReadOnce_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("source");
    QTest::newRow("computer audio") << QByteArray(R"({"source":"computer"})") << "computer";
    QTest::newRow("both") << QByteArray(R"({"source":"microphoneAndComputer"})") << "microphoneAndComputer";
    // From here on the rows hold content that gives no usable source; each falls back to the
    // microphone without an error.
    QTest::newRow("an unknown name") << QByteArray(R"({"source":"speakers"})") << "microphone";
    QTest::newRow("a name that is no text") << QByteArray(R"({"source":5})") << "microphone";
    QTest::newRow("no name") << QByteArray("{}") << "microphone";
    QTest::newRow("not an object") << QByteArray(R"(["computer"])") << "microphone";
    QTest::newRow("damaged") << QByteArray("{\"source\":\"comp") << "microphone";
    QTest::newRow("no file") << QByteArray() << "microphone";
  }
  void theStoredChoiceIsReadOnce() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, source);
    Fixture f;
    // Empty bytes stand for the row with no file, so nothing is written.
    if (!stored.isEmpty()) writeFile(f.preferences(), stored);
    // The host reports no computer audio, yet a stored computer choice is still expected: reading
    // the choice does not depend on what can be captured.
    f.host.reply = computerAudio(false);
    wait(f.coordinator.initialize());
    QCOMPARE(captureSourceName(f.coordinator.source()), source);
    QVERIFY(!f.coordinator.computerAvailable());
    // Read once: a changed file is not read again by a later check.
    writeFile(f.preferences(), R"({"source":"microphoneAndComputer"})");
    wait(f.coordinator.initialize());
    QCOMPARE(captureSourceName(f.coordinator.source()), source);
  }

  // The stored choice is kept although it cannot be used now. The refusal comes at start, before
  // either session is called, and choosing another source with computer audio is refused with its
  // own message.
  void aStoredComputerChoiceWithoutComputerAudioCannotStart() {
    Fixture f;
    writeFile(f.preferences(), R"({"source":"computer"})");
    f.host.reply = computerAudio(false);
    wait(f.coordinator.initialize());
    QCOMPARE(f.coordinator.source(), CaptureSource::computer);
    const StorageFailure failure = failureOf(f.coordinator.start("Meeting"));
    QCOMPARE(failure.code(), QString("unsupported"));
    QCOMPARE(failure.message(), QString("Computer audio is unavailable. Choose Microphone to record with this device."));
    QVERIFY(f.desktop.log.empty() && f.microphone.log.empty());
    const StorageFailure choice = failureOf(f.coordinator.choose(CaptureSource::microphoneAndComputer));
    QCOMPARE(choice.code() + ": " + choice.message(),
             QString("unsupported: Computer audio is unavailable on this device."));
  }

  void aStoredChoiceNeverOverridesARunningRecording() {
    Fixture f;
    writeFile(f.preferences(), R"({"source":"computer"})");
    // Set before initialize, so the recording already runs when the file is read. The source then
    // stays at its default, although computer audio is available.
    f.microphone.isActive = true;
    f.host.reply = computerAudio(true);
    wait(f.coordinator.initialize());
    QCOMPARE(f.coordinator.source(), CaptureSource::microphone);
  }

  void choicesAreSavedInOrder() {
    Fixture f;
    f.host.reply = computerAudio(true);
    wait(f.coordinator.initialize());
    // Both choices are made before either is awaited. The source already shows the second one, so
    // the choice takes effect during the call and only the save is left to finish.
    auto first = f.coordinator.choose(CaptureSource::computer);
    auto second = f.coordinator.choose(CaptureSource::microphoneAndComputer);
    QCOMPARE(f.coordinator.source(), CaptureSource::microphoneAndComputer);
    wait(std::move(first));
    wait(std::move(second));
    // The later choice must be the one on disk, whichever task is awaited first.
    QCOMPARE(readFile(f.preferences()), QByteArray(R"({"source":"microphoneAndComputer"})"));
    // Hidden files are listed too, so a leftover temporary file would show up here.
    QCOMPARE(QDir(f.root.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"capture-preferences.json"});

    // A failed save reaches the caller, keeps the choice and does not stop
    // the next save.
    QVERIFY(QDir(f.root.path()).mkdir("capture-preferences.json.pending"));
    bool failed = false;
    try {
      wait(f.coordinator.choose(CaptureSource::computer));
    } catch (const std::system_error&) {
      failed = true;
    }
    QVERIFY(failed);
    // The choice in memory now differs from the file until a later save succeeds.
    QCOMPARE(f.coordinator.source(), CaptureSource::computer);
    QVERIFY(QDir(f.root.path()).rmdir("capture-preferences.json.pending"));
    wait(f.coordinator.choose(CaptureSource::microphone));
    QCOMPARE(readFile(f.preferences()), QByteArray(R"({"source":"microphone"})"));
  }

  void choicesWhileRecordingChangeNothing_data() {
    QTest::addColumn<QString>("state");
    for (const char* state : {"microphone active", "microphone starting", "desktop active", "desktop stopping"})
      QTest::newRow(state) << QString(state);
  }
  void choicesWhileRecordingChangeNothing() {
    QFETCH(QString, state);
    Fixture f;
    f.host.reply = computerAudio(true);
    wait(f.coordinator.initialize());
    // A choice alone does not bring the desktop session into use; a start does. The desktop rows
    // therefore begin a recording before the flags are set.
    if (state.startsWith("desktop")) {
      wait(f.coordinator.choose(CaptureSource::computer));
      wait(f.coordinator.start("Earlier"));
    }
    FakeSession& session = state.startsWith("desktop") ? f.desktop : f.microphone;
    // All three flags are overwritten, so just one holds in each row. In "desktop stopping" this
    // clears the active flag left by the start above, and stopping alone must block the choice.
    session.isActive = state.endsWith("active");
    session.isStarting = state.endsWith("starting");
    session.isStopping = state.endsWith("stopping");
    // In the microphone rows nothing has been saved yet, so this is the marker for a missing file
    // and the comparison proves that none was created.
    const QByteArray before = readFile(f.preferences());
    const CaptureSource chosen = f.coordinator.source();
    const int notified = f.notified;
    wait(f.coordinator.choose(CaptureSource::microphoneAndComputer));
    QCOMPARE(f.coordinator.source(), chosen);
    QCOMPARE(f.notified, notified);
    QCOMPARE(readFile(f.preferences()), before);
  }

  void capabilitiesSetAvailabilityPermissionsAndTheReason_data() {
    QTest::addColumn<bool>("fails");
    QTest::addColumn<HostReply>("reply");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QStringList>("permissions");
    QTest::addColumn<QString>("error");
    using channel::List;
    using channel::Map;
    // Permissions are expected in the order of the map's keys, which puts microphone before
    // system_audio.
    QTest::newRow("computer audio") << false << computerAudio(true) << true
                                    << QStringList{"microphone granted", "system_audio unknown"} << "";
    // Computer audio counts as available only if the flag is true and system_audio is among the
    // sources. This row and the next two each lack one of the two.
    QTest::newRow("only the microphone") << false << Map{{"available", true}, {"sources", List{"microphone"}}}
                                         << false << QStringList{} << "";
    QTest::newRow("available but no sources") << false << Map{{"available", true}} << false << QStringList{} << "";
    QTest::newRow("sources but not available")
        << false << Map{{"available", false}, {"sources", List{"system_audio"}}, {"error", "unsupported"}} << false
        << QStringList{} << "unsupported";
    // The reason is dropped when computer audio can be captured.
    QTest::newRow("a reason while available")
        << false << Map{{"available", true}, {"sources", List{"system_audio"}}, {"error", "permission_denied"}}
        << true << QStringList{} << "";
    // The permission for camera is not taken over, because it is no capture source.
    QTest::newRow("denied, with a permission map")
        << false
        << Map{{"available", false},
               {"error", "permission_denied"},
               {"permissions", Map{{"system_audio", "denied"}, {"camera", "granted"}}}}
        << false << QStringList{"system_audio denied"} << "permission denied";
    // A failed call gives no reason, unlike a reply with an error code; it only leaves computer
    // audio unavailable. The reply in this row is not used.
    QTest::newRow("no handler") << true << Map{} << false << QStringList{} << "";
  }
  void capabilitiesSetAvailabilityPermissionsAndTheReason() {
    QFETCH(bool, fails);
    QFETCH(HostReply, reply);
    QFETCH(bool, available);
    QFETCH(QStringList, permissions);
    QFETCH(QString, error);
    Fixture f;
    // A check that found computer audio before this one.
    f.host.reply = computerAudio(true);
    // The first check fills in availability and two permissions, so a value that the second check
    // failed to clear would show in the rows that expect none.
    wait(f.coordinator.initialize());
    QVERIFY(f.coordinator.computerAvailable());
    // An empty optional makes the scripted host throw.
    f.host.reply = fails ? std::nullopt : std::optional(reply);
    const int notified = f.notified;
    wait(f.coordinator.initialize());
    QCOMPARE(f.notified, notified + 2);  // checking, then checked
    QVERIFY(!f.coordinator.checking());
    QCOMPARE(f.coordinator.computerAvailable(), available);
    QStringList got;
    for (const auto& [source, permission] : f.coordinator.permissions()) {
      const char* word = permission == CapturePermission::granted ? "granted"
                         : permission == CapturePermission::denied ? "denied"
                         : permission == CapturePermission::unknown ? "unknown"
                                                                     : "other";
      got << source + " " + word;
    }
    QCOMPARE(got, permissions);
    const QString reason = !f.coordinator.error() ? QString()
                           : *f.coordinator.error() == CaptureSourceIssue::unsupported ? QString("unsupported")
                           : *f.coordinator.error() == CaptureSourceIssue::permissionDenied ? QString("permission denied")
                                                                                            : QString("other");
    QCOMPARE(reason, error);
  }

  void onlyTheNewestCheckCounts() {
    Fixture f;
    f.host.hold = true;
    auto older = f.coordinator.initialize();
    auto newer = f.coordinator.initialize();
    QVERIFY(f.coordinator.checking());
    // Both calls have reached the host before anything is awaited; slot 0 belongs to the older
    // check and slot 1 to the newer.
    QCOMPARE(f.host.held.size(), std::size_t{2});
    f.host.held[1].complete(computerAudio(true));
    wait(std::move(newer));
    // The older check is still unanswered, but it no longer counts as checking.
    QVERIFY(!f.coordinator.checking());
    const int notified = f.notified;
    // The late reply says the opposite of the newer one. It must change nothing and notify nobody,
    // while its task still finishes normally.
    f.host.held[0].complete(computerAudio(false));
    wait(std::move(older));
    QVERIFY(f.coordinator.computerAvailable());
    QCOMPARE(f.coordinator.permissions().size(), std::size_t{2});
    QCOMPARE(f.notified, notified);
  }

  void startsGoToTheChosenSessionAndItsAnswersStay() {
    Fixture f;
    f.host.reply = computerAudio(true);
    wait(f.coordinator.initialize());
    QCOMPARE(f.coordinator.sourceLabel(), QString("Microphone"));
    wait(f.coordinator.choose(CaptureSource::microphoneAndComputer));
    QCOMPARE(f.coordinator.sourceLabel(), QString("Microphone"));  // nothing started yet
    // Given to the session that is not in use, so that the last part of the test can tell when the
    // answers switch over to it.
    f.microphone.savedMs = 111;
    wait(f.coordinator.start("Standup", QString("doc")));
    QCOMPARE(f.desktop.log, std::vector<std::string>{"desktop start Standup microphoneAndComputer"});
    QCOMPARE(f.coordinator.sourceLabel(), QString("Microphone & computer"));
    // The fake became active in the start above, so a second start is refused and the desktop log
    // gains no entry.
    QCOMPARE(failureOf(f.coordinator.start("Again")).message(), QString("A recording is already active."));
    wait(f.coordinator.pause());
    wait(f.coordinator.resume());
    QCOMPARE(*wait(f.coordinator.addMarker()).find("id"), Value("M"));
    wait(f.coordinator.stop());
    QCOMPARE(f.desktop.log, (std::vector<std::string>{"desktop start Standup microphoneAndComputer", "desktop pause",
                                                      "desktop resume", "desktop marker", "desktop stop"}));

    // The recording ended: its markers, saved time and statuses still answer.
    f.desktop.isActive = false;
    f.desktop.savedMs = 4'000;
    f.desktop.markerList = {json(R"({"id":"M1"})")};
    CaptureSourceStatus status;
    status.source = "system_audio";
    status.savedMs = 4'000;
    f.desktop.statuses = {status};
    f.desktop.failure = "capture_interrupted";
    QVERIFY(!f.coordinator.active());
    QCOMPARE(f.coordinator.savedDurationMs(), std::int64_t{4'000});
    QCOMPARE(f.coordinator.elapsedMs(), std::int64_t{4'005});
    QCOMPARE(f.coordinator.markers().size(), std::size_t{1});
    QCOMPARE(f.coordinator.sources().size(), std::size_t{1});
    QCOMPARE(f.coordinator.failureCode(), std::optional<QString>("capture_interrupted"));
    QCOMPARE(f.coordinator.recordingId(), std::optional<QString>("desktop-recording"));

    // The desktop session is still the one in use, but with no recording running the label follows
    // the new choice. Before the first start it stayed at Microphone, as the microphone session
    // was in use.
    wait(f.coordinator.choose(CaptureSource::computer));
    QCOMPARE(f.coordinator.sourceLabel(), QString("Computer audio"));
    wait(f.coordinator.choose(CaptureSource::microphone));
    QCOMPARE(f.coordinator.sourceLabel(), QString("Microphone"));
    wait(f.coordinator.start("Notes"));
    QCOMPARE(f.microphone.log, std::vector<std::string>{"microphone start Notes microphone"});
    QCOMPARE(f.coordinator.sourceLabel(), QString("Microphone"));
    // The answers now come from the microphone session: 111 instead of the 4000 that the desktop
    // fake still holds. The same switch empties the sources, although the desktop's status is
    // still set.
    QCOMPARE(f.coordinator.savedDurationMs(), std::int64_t{111});
    QVERIFY(f.coordinator.sources().empty());
  }

  void aStartInProgressIsBusy() {
    Fixture f;
    // The gate holds the first start halfway, so the second one meets a session that is starting
    // but not yet active. No check of the host is needed, since the default source is the
    // microphone.
    f.microphone.startGate.emplace();
    auto first = f.coordinator.start("One");
    QVERIFY(f.coordinator.starting());
    const StorageFailure busy = failureOf(f.coordinator.start("Two"));
    QCOMPARE(busy.code() + ": " + busy.message(), QString("busy: A recording is already active."));
    // Lets the first start run on; the refused second one has not disturbed it.
    f.microphone.startGate->open();
    wait(std::move(first));
    QVERIFY(f.coordinator.active());
  }

  void sessionChangesAreForwardedUntilShutdown() {
    Fixture f;
    f.host.reply = computerAudio(true);
    wait(f.coordinator.initialize());
    wait(f.coordinator.choose(CaptureSource::computer));
    wait(f.coordinator.start("Call"));
    const int notified = f.notified;
    // Changes are forwarded from both sessions, including the microphone, which is not in use
    // here.
    f.microphone.changed();
    f.desktop.changed();
    QCOMPARE(f.notified, notified + 2);
    wait(f.coordinator.shutdown());
    // Shutdown reaches the desktop session as two stops and the microphone as one shutdown. In the
    // fake a stop is harmless to repeat, and both entries are part of the expected order.
    QCOMPARE(f.desktop.log, (std::vector<std::string>{"desktop start Call computer", "desktop stop", "desktop stop"}));
    QCOMPARE(f.microphone.log, std::vector<std::string>{"microphone shutdown"});
    const int afterShutdown = f.notified;
    // From here on a change in a session, another check and another choice must all leave the
    // count of notifications as it was at shutdown.
    f.desktop.changed();
    wait(f.coordinator.initialize());
    wait(f.coordinator.choose(CaptureSource::microphone));
    QCOMPARE(f.notified, afterShutdown);
    QCOMPARE(f.coordinator.source(), CaptureSource::computer);
  }
};

ZELVAN_QT_TEST_MAIN(CaptureCoordinatorTest)
#include "capture_coordinator_test.moc"
