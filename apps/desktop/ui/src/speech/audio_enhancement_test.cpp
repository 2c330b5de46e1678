/*
 * Drives the noise reduction against a scripted engine and checks the commands it sends and the
 * state it ends in. The fake engine records each command before it answers, and its gate can hold
 * a step in flight while a test pauses or cancels. `settle` lets the detached run advance to where
 * it must wait, and `wait` then takes it to its end.
 */
#include "speech/audio_enhancement.h"

#include <QTest>

#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::AudioEnhancement;
using zelvan::ui::Latch;
using zelvan::ui::NotebookApi;
using zelvan::ui::StorageFailure;

namespace enhancement_fixture {

using desktop_testing::json;
using desktop_testing::text;

// The failing row compares this text with the service's reason, so it must match the literal in
// the service word for word.
const char* const kFailed = "Noise reduction could not finish. The original and previous cleaned tracks are retained.";

// The engine's noise reduction: a job done after `steps` steps; the step
// numbered `failAt` fails; a step is held while the gate is set.
class CleaningNotebook final : public NotebookApi {
 public:
  // Plays the engine's side: "start" hands out a job, "step" advances it, and other actions, such
  // as "cancel", get an empty object. The command is recorded first, so a held or failing step
  // still shows up in `sent`.
  QCoro::Task<Value> call(Value command) override {
    const Value& inner = *command.find("command");
    sent << QString::fromStdString(inner.find("action")->as_string());
    commands.push_back(command);
    const std::string action = inner.find("action")->as_string();
    if (action == "start") co_return json(R"({"job_id":"clean-1","done":false})");
    if (action != "step") co_return Value::object();
    if (gate) {
      // The local copy shares its state with `gate`. Once a test opens the gate it stays open, so
      // later steps pass straight through.
      const Latch held = *gate;
      co_await held;
    }
    ++stepped;
    // `stepped` is at least 1 here, so the default `failAt` of 0 never matches.
    if (stepped == failAt) throw StorageFailure("audio_failed", "The engine failed.");
    Value answer = Value::object();
    answer.set("done", stepped >= steps);
    // With three steps the replies carry 1/3, 2/3 and 1.0, and the third is the one that says
    // done.
    answer.set("progress", Value::float64(static_cast<double>(stepped) / steps));
    co_return answer;
  }
  QStringList sent;
  std::vector<Value> commands;
  int steps = 3;
  int stepped = 0;
  int failAt = 0;
  std::optional<Latch> gate;
};

// Lets the run take as many turns of the event loop as it wants.
using desktop_testing::settle;

}  // namespace enhancement_fixture

using namespace enhancement_fixture;

class AudioEnhancementTest : public QObject {
  Q_OBJECT

 private slots:
  // The happy path: one start and three steps, with no cancel after them because the finished run
  // has given up its job id.
  void aRunStepsUntilTheEngineIsDone() {
    CleaningNotebook notebook;
    channel::FakeClock clock;
    AudioEnhancement enhancement(notebook, clock);
    wait(enhancement.start("note-1"));
    QCOMPARE(notebook.sent, (QStringList{"start", "step", "step", "step"}));
    Value start = json(R"({"action":"start","id":"note-1"})");
    // The time is read from the same fake clock the service was given, so both commands carry the
    // same value.
    start.append("now_ms", clock.wallMs());
    QCOMPARE(text(*notebook.commands[0].find("command")), text(start));
    QCOMPARE(text(*notebook.commands[1].find("command")), QString(R"({"action":"step","job_id":"clean-1"})"));
    QCOMPARE(enhancement.progress(), 1.0);
    QCOMPARE(enhancement.completedRuns(), std::int64_t{1});
    QVERIFY(!enhancement.reason());
    QVERIFY(!enhancement.running());
  }

  // Reasons held before and during a run: the run waits until the last is
  // released, a reason held twice is released by one resume, and a resume
  // of a reason not held still resumes when none is held.
  void heldReasonsKeepTheRunPaused_data() {
    QTest::addColumn<QStringList>("before");   // pauses before the start
    QTest::addColumn<QStringList>("released");  // resumes, in order, after the start
    // The loop checks before each resume. With 2, both checks find nothing sent and the run
    // paused; with 0, the first check already finds commands sent.
    QTest::addColumn<int>("pausedUntil");       // resumes after which the run goes on
    QTest::newRow("capture then background") << QStringList{"capture", "background"}
                                             << QStringList{"capture", "background"} << 2;
    QTest::newRow("held twice") << QStringList{"capture", "capture"} << QStringList{"capture"} << 1;
    QTest::newRow("resume of another reason") << QStringList{} << QStringList{"separation"} << 0;
  }
  void heldReasonsKeepTheRunPaused() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, released);
    QFETCH(int, pausedUntil);
    CleaningNotebook notebook;
    channel::FakeClock clock;
    AudioEnhancement enhancement(notebook, clock);
    for (const QString& reason : before) enhancement.pause(reason);
    auto run = enhancement.start("note-1");
    for (int i = 0; i < released.size(); ++i) {
      settle();
      // An empty `sent` proves that even the start command waits for the reasons, not just the
      // steps.
      QCOMPARE(notebook.sent.isEmpty(), i < pausedUntil);
      QCOMPARE(enhancement.paused(), i < pausedUntil);
      enhancement.resume(released[i]);
    }
    wait(std::move(run));
    QCOMPARE(notebook.sent, (QStringList{"start", "step", "step", "step"}));
    QVERIFY(enhancement.pauseReasons().empty());
  }

  // A pause during a run takes effect between two steps.
  void aPauseHoldsTheNextStep() {
    CleaningNotebook notebook;
    notebook.gate.emplace();
    channel::FakeClock clock;
    AudioEnhancement enhancement(notebook, clock);
    auto run = enhancement.start("note-1");
    settle();
    QCOMPARE(notebook.sent, (QStringList{"start", "step"}));
    // The first step is already with the engine, so the pause cannot stop it. Its reply arrives
    // once the gate opens, and the run then halts at the checkpoint before the second step.
    enhancement.pause("rudozazirer");
    notebook.gate->open();
    settle();
    QCOMPARE(notebook.sent, (QStringList{"start", "step"}));
    QVERIFY(enhancement.paused());
    enhancement.resume("rudozazirer");
    wait(std::move(run));
    QCOMPARE(notebook.sent.size(), 4);
  }

  // Both rows end a run while its job is open: one by a step that throws, one by the caller. Each
  // must send a cancel for that job, but only the failure leaves a reason.
  void anEndedRunCancelsItsJob_data() {
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<std::optional<QString>>("reason");
    QTest::newRow("failing step") << false << std::optional<QString>(kFailed);
    QTest::newRow("cancel") << true << std::optional<QString>();
  }
  void anEndedRunCancelsItsJob() {
    QFETCH(bool, cancelled);
    QFETCH(std::optional<QString>, reason);
    CleaningNotebook notebook;
    // The first step succeeds and the second throws, so the run already has a job id to cancel.
    if (!cancelled) notebook.failAt = 2;
    if (cancelled) notebook.gate.emplace();
    channel::FakeClock clock;
    AudioEnhancement enhancement(notebook, clock);
    auto run = enhancement.start("note-1");
    if (cancelled) {
      settle();
      auto stopping = enhancement.cancel();
      // `cancel` waits for the run to end, and the run waits for the held step. The gate must
      // therefore open before `stopping` is awaited, or neither would finish.
      notebook.gate->open();
      wait(std::move(stopping));
    }
    wait(std::move(run));
    QCOMPARE(enhancement.reason(), reason);
    QCOMPARE(notebook.sent.back(), QString("cancel"));
    QCOMPARE(text(*notebook.commands.back().find("command")), QString(R"({"action":"cancel","job_id":"clean-1"})"));
    QCOMPARE(enhancement.completedRuns(), std::int64_t{0});
    QVERIFY(!enhancement.running());
  }
};

// The test class is declared in this source file with `Q_OBJECT`, so the moc output has to be
// included after it.
ZELVAN_QT_TEST_GUILESS_MAIN(AudioEnhancementTest)
#include "audio_enhancement_test.moc"
