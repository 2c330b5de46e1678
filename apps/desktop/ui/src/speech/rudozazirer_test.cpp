/*
 * Runs the speaker identification service against a scripted notebook backend, a fake speaker
 * library and a fake clock, and checks what it saves, what it tells the user and what it leaves
 * behind. The notebook answers the budget and export commands and writes the WAV file, the library
 * labels it, and the service sends the turns back as a save command. Afterwards the tests read the
 * recorded commands, the library's calls, the service's state and whether the WAV file is gone.
 * Gates and blocking scripts hold a run at a chosen step, so that a cancel or memory pressure
 * arrives at a known point.
 */
#include "speech/rudozazirer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <map>

#include "fake_notebook/command_summary.h"
#include "fake_rudozazirer_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::FakeRudozazirer;
using zelvan::testing::wait;
using zelvan::ui::Latch;
using zelvan::ui::NotebookApi;
using zelvan::ui::Rudozazirer;
using zelvan::ui::RudozazirerOptions;
using zelvan::ui::SpeakerModelDigests;
using zelvan::ui::VerifiedModelFiles;

namespace rudozazirer_fixture {

using desktop_testing::json;
using desktop_testing::text;

// Each role has a digest of its own, so a file checked against the wrong role would not match. The
// letters are lower-case hexadecimal digits, the form that the service accepts.
const QString kSegmentationSha = QString(64, 'a');
const QString kEmbeddingSha = QString(64, 'b');
const QString kStreamingSha = QString(64, 'c');
constexpr std::int64_t kSamples = 16000 * 10;  // a 10-second recording

// The engine as the service sees it: every command kept; the export takes
// two steps, each held while a gate is set; the second writes the WAV file.
class ScriptedNotebook final : public NotebookApi {
 public:
  explicit ScriptedNotebook(QString wavPath) : wavPath(std::move(wavPath)) {}

  QCoro::Task<Value> call(Value command) override {
    // Recorded before the answer is worked out, so a command that is then held or fails still
    // shows in the summary.
    commands.push_back(command);
    const std::string op = command.find("op")->as_string();
    if (op == "rudozazirer_budget") {
      // Without a scripted budget the run is admitted with one thread. A test queues answers just
      // for the requests that should go differently, and they are used up in order.
      if (budgets.empty()) co_return json(R"({"threads":1,"window_shift_ratio":0.25})");
      Value answer = std::move(budgets.front());
      budgets.pop_front();
      co_return answer;
    }
    // Other commands, the saving of speakers among them, succeed with an empty object and are
    // checked through `commands`.
    if (op != "audio") co_return Value::object();
    const std::string action = command.find("command")->find("action")->as_string();
    if (action == "export_start") {
      Value answer = json(R"({"job_id":"export-1","done":false,"progress":0})");
      // The service learns the recording's length from this answer: 160000 samples are 10 seconds,
      // so turns are cut off at 10000 ms.
      answer.set("audio_samples", kSamples);
      co_return answer;
    }
    if (action != "export_step") co_return Value::object();
    if (gate) {
      // Waits on a copy, so the suspended call does not refer to the optional member.
      const Latch held = *gate;
      // Set before the wait, so a test that sees it knows that an export step is under way.
      stepHeld = true;
      co_await held;
    }
    // The count runs over the whole rig and not per export. The first step reports half, the
    // second finishes, and a second export in the same test finishes with its first step.
    if (++steps < 2) co_return json(R"({"done":false,"progress":0.5})");
    QFile wav(wavPath);
    // A real file, so that the tests can see whether the service deletes it.
    if (!wav.open(QIODevice::WriteOnly) || wav.write("RIFF") != 4) throw std::runtime_error("no WAV");
    Value answer = json(R"({"done":true,"progress":1})");
    answer.set("path", wavPath.toStdString());
    co_return answer;
  }

  QStringList summary() const { return zelvan::testing::commandSummary(commands); }
  // Searches from the newest command back and gives null when none matches. The pointer refers
  // into `commands`, so it holds until the next command is recorded.
  const Value* last(const std::string& op) const {
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
      if (it->find("op")->as_string() == op) return &*it;
    }
    return nullptr;
  }

  QString wavPath;
  std::vector<Value> commands;
  std::deque<Value> budgets;
  std::optional<Latch> gate;
  bool stepHeld = false;
  int steps = 0;
};

// 8 GiB available out of 16 GiB and no thermal pressure: a reading that gives a run no cause to
// wait, so the waits in these tests come from the scripted budgets.
QCoro::Task<Value> steadyReading() {
  co_return json(R"({"available_memory_bytes":8589934592,"low_memory":false,"low_memory_threshold_bytes":0,)"
                 R"("processor_count":8,"thermal_pressure":"nominal","total_memory_bytes":17179869184})");
}

// Takes the map and the path by value, so the coroutine owns both. A path without an entry gives
// an empty digest, which matches none of the expected ones.
QCoro::Task<QString> digestFrom(std::map<QString, QString> digests, QString path) { co_return digests[path]; }
QCoro::Task<std::optional<QString>> noReceipts() { co_return std::nullopt; }
QCoro::Task<> noDelay() { co_return; }

// One service over the scripted engine and library, its model files in a
// scratch folder.
struct Rig {
  // The order of the members matters. The notebook needs the folder for its WAV path, and the
  // service, which keeps references to the notebook, the clock and the verifier and records into
  // `waits`, is declared after them and so destroyed before them.
  QTemporaryDir dir;
  FakeRudozazirer library{ZELVAN_FAKE_RUDOZAZIRER};
  ScriptedNotebook notebook{dir.filePath("speakers.wav")};
  channel::FakeClock clock;
  std::map<QString, QString> fileDigests;
  VerifiedModelFiles verifier{[this](QString path, zelvan::ui::Checkpoint) { return digestFrom(fileDigests, path); },
                              noReceipts};
  std::vector<std::chrono::milliseconds> waits;
  std::unique_ptr<Rudozazirer> service;
  Value settings = Value::object();

  Rig() {
    for (const auto& [role, digest] : {std::pair{"segmentation", kSegmentationSha},
                                       std::pair{"speaker_embedding", kEmbeddingSha},
                                       std::pair{"rudozazirer", kStreamingSha}}) {
      const QString path = dir.filePath(QString(role) + ".onnx");
      QFile file(path);
      // 100 bytes a file, so the two models of a clustering run add up to the 200 model bytes
      // expected in the budget request.
      if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(100, 'm')) != 100) throw std::runtime_error("model");
      fileDigests[path] = digest;
      // The streaming model gets a file and a digest but no settings, so a run clusters unless
      // useStreaming() adds them.
      if (std::string(role) == "rudozazirer") continue;
      settings.set(std::string(role) + "_path", path.toStdString());
      settings.set(std::string(role) + "_sha256", digest.toStdString());
    }
    RudozazirerOptions options;
    options.resources = steadyReading;
    options.verifier = &verifier;
    // Notes the delay and returns a finished task, so a retry after two seconds costs the test no
    // time.
    options.wait = [this](std::chrono::milliseconds delay) {
      waits.push_back(delay);
      return noDelay();
    };
    // Used in place of the digests that the build pins, which the made-up model files could not
    // match.
    options.digests = SpeakerModelDigests{kSegmentationSha, kEmbeddingSha, kStreamingSha};
    service = std::make_unique<Rudozazirer>(notebook, clock, std::move(options));
  }
  // The clustering settings stay in place, so the streaming path has to win over them.
  void useStreaming() {
    settings.set("rudozazirer_path", dir.filePath("rudozazirer.onnx").toStdString());
    settings.set("rudozazirer_sha256", kStreamingSha.toStdString());
  }
  // Returns when the run has ended, whether it saved or failed; the outcome is then read from the
  // service, since start() does not pass a failure on.
  void run(std::optional<int> speakers = std::nullopt) { wait(service->start("note-1", settings, speakers)); }
  QStringList libraryCalls() {
    QStringList names;
    const Value report = library.report();
    for (const Value& call : report.find("calls")->as_array()) {
      names << QString::fromStdString(call.find("fn")->as_string());
    }
    return names;
  }
  // The first call with that name, as a copy because the report ends with this function, or a
  // default Value when there is none.
  Value libraryCall(const char* fn) {
    const Value report = library.report();
    for (const Value& call : report.find("calls")->as_array()) {
      if (call.find("fn")->as_string() == fn) return call;
    }
    return Value();
  }
};

// Shared by the rows for the library's own failure code and for a code the service does not know,
// which end in the same text.
const char* const kFailed =
    "Speaker identification could not finish on this device. Your transcript and previous speaker labels are "
    "retained.";

}  // namespace rudozazirer_fixture

using namespace rudozazirer_fixture;

class RudozazirerTest : public QObject {
  Q_OBJECT

 private slots:
  // Bounds are clamped to the recording, empty turns dropped, turns sorted
  // and a confidence outside -1..1 stored as null.
  void aRunSavesTheLibrarysTurns() {
    Rig rig;
    // The turns arrive out of order. Seconds become whole milliseconds by rounding: 4.0004 gives
    // 4000 and 2.0005 gives 2001. The turn from 3 to 3.0004 gives 3000 for both ends and is
    // dropped as empty, while -0.5 is raised to 0 and 12 lowered to 10000. A confidence of 1.5
    // becomes null, but -1 lies on the bound and is kept.
    rig.library.configure(R"({"process":["{\u0022segments\u0022:[)"
                          R"({\u0022start\u0022:4.0004,\u0022end\u0022:12,\u0022speaker\u0022:1,\u0022confidence\u0022:-1},)"
                          R"({\u0022start\u0022:-0.5,\u0022end\u0022:2.0005,\u0022speaker\u0022:0,\u0022confidence\u0022:1.5},)"
                          R"({\u0022start\u0022:3,\u0022end\u0022:3.0004,\u0022speaker\u0022:0,\u0022confidence\u0022:0.5},)"
                          R"({\u0022start\u0022:2.5,\u0022end\u0022:3,\u0022speaker\u0022:2,\u0022confidence\u0022:null}]}"]})");
    rig.run(2);
    // The export starts before the budget is asked for, because the budget request carries the
    // sample count from the export's first answer.
    QCOMPARE(rig.notebook.summary(), (QStringList{"audio export_start", "rudozazirer_budget", "audio export_step",
                                                  "audio export_step", "speakers save"}));
    const Value* budget = rig.notebook.last("rudozazirer_budget");
    QCOMPARE(text(*budget->find("streaming")) + " " + text(*budget->find("model_bytes")) + " " +
                 text(*budget->find("audio_samples")) + " " + text(*budget->find("running")),
             QString("false 200 160000 false"));
    QCOMPARE(text(*rig.notebook.commands.front().find("command")), QString(R"({"action":"export_start","id":"note-1"})"));
    Value expected = json(R"({"action":"save","id":"note-1","model_id":"sherpa-onnx/1.13.8/pyannote-3.0-int8/titanet-small"})");
    // Appended in the order in which the service writes them, since the comparison is between
    // texts. The fake clock has not moved since the save, so its time now is the time that was
    // stored.
    expected.append("now_ms", rig.clock.wallMs());
    expected.append("turns", json(R"([{"start_ms":0,"end_ms":2001,"speaker":0,"confidence":null},)"
                                  R"({"start_ms":2500,"end_ms":3000,"speaker":2,"confidence":null},)"
                                  R"({"start_ms":4000,"end_ms":10000,"speaker":1,"confidence":-1}])"));
    QCOMPARE(text(*rig.notebook.last("speakers")->find("command")), text(expected));
    const Value process = rig.libraryCall("process");
    // The one thread and the shift of 0.25 come from the budget's answer, the count of 2 from the
    // caller of run().
    QCOMPARE(text(*process.find("threads")) + " " + text(*process.find("speakers")) + " " +
                 text(*process.find("window_shift_ratio")) + " " + text(*process.find("wav")),
             "1 2 0.25 \"" + rig.notebook.wavPath + "\"");
    QCOMPARE(rig.libraryCalls(), (QStringList{"begin", "process", "end"}));
    QCOMPARE(rig.service->status(), QString("Speaker labels saved"));
    QCOMPARE(rig.service->progress(), 1.0);
    QCOMPARE(rig.service->completedRuns(), std::int64_t{1});
    QVERIFY(!rig.service->reason());
    QVERIFY(!rig.service->running());
    QVERIFY(!QFile::exists(rig.notebook.wavPath));
    // A progress or watch timer that outlived the run would still be counted here.
    QCOMPARE(rig.clock.pendingTimers(), std::size_t{0});
  }

  void aStreamingModelPathSelectsTheStreamingEngine() {
    Rig rig;
    rig.useStreaming();
    rig.run(3);
    QCOMPARE(text(*rig.notebook.last("rudozazirer_budget")->find("streaming")), QString("true"));
    QCOMPARE(QString::fromStdString(rig.notebook.last("speakers")->find("command")->find("model_id")->as_string()),
             QString("nvidia/nemotron-3-rudozazirer/q8_0/f667ed73"));
    QCOMPARE(rig.libraryCalls(), (QStringList{"begin", "process_nemotron", "end"}));
    QCOMPARE(QString::fromStdString(rig.libraryCall("process_nemotron").find("model")->as_string()),
             rig.dir.filePath("rudozazirer.onnx"));
    // With no script the fake's answer leads to no turns. That still counts as a finished run: an
    // empty list is saved and completedRuns() goes up.
    QCOMPARE(rig.service->status(), QString("No speakers detected. Previous revisions are retained."));
    QCOMPARE(text(*rig.notebook.last("speakers")->find("command")->find("turns")), QString("[]"));
    QCOMPARE(rig.service->completedRuns(), std::int64_t{1});
  }

  void aFailedRunKeepsTheLabelsAndCleansUp_data() {
    QTest::addColumn<QString>("settingKey");
    QTest::addColumn<QString>("settingValue");
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("commands");
    // What a run sends when it fails after the export is done: the WAV file is complete, so there
    // is no export_cancel, and no save follows.
    const QStringList exported{"audio export_start", "rudozazirer_budget", "audio export_step", "audio export_step"};
    // This row and the next are refused from the settings and the file's presence alone, before a
    // command is sent, hence their empty lists.
    QTest::newRow("digest in upper case")
        << "speaker_embedding_sha256" << kEmbeddingSha.toUpper() << "{}" << false
        << "Speaker models are still being installed. Recording remains available; try again when model setup "
           "finishes."
        << QStringList{};
    QTest::newRow("model file absent")
        << "segmentation_path" << "/nonexistent/segmentation.onnx" << "{}" << false
        << "Speaker models are still being installed. Recording remains available; try again when model setup "
           "finishes."
        << QStringList{};
    // The file's digest is checked after the budget is granted but before the first export step,
    // so the export that is already open has to be cancelled.
    QTest::newRow("damaged model")
        << "" << "" << "{}" << true
        << "The installed speaker model is damaged. Restore the bundled models in Settings to repair it."
        << QStringList{"audio export_start", "rudozazirer_budget", "audio export_cancel"};
    QTest::newRow("library failed") << "" << "" << R"({"process":["{\u0022error\u0022:\u0022rudozazirer_failed\u0022}"]})"
                                    << false << kFailed << exported;
    QTest::newRow("unknown library error") << "" << "" << R"({"process":["{\u0022error\u0022:\u0022odd\u0022}"]})"
                                           << false << kFailed << exported;
    QTest::newRow("library out of memory")
        << "" << "" << R"({"process":["{\u0022error\u0022:\u0022memory_pressure\u0022}"]})" << false
        << "The speaker engine could not allocate memory. Your transcript and previous speaker labels are retained."
        << exported;
    // Nobody asked for this cancel, so it is reported as a failure with a reason. A cancel
    // requested without a reason leaves none.
    QTest::newRow("library stopped by itself")
        << "" << "" << R"({"process":["{\u0022error\u0022:\u0022cancelled\u0022}"]})" << false
        << "The speaker engine stopped before completing identification. Your transcript and previous speaker labels "
           "are retained."
        << exported;
    // A null text becomes the binding's own memory failure, whose message is shown as it is. The
    // single export_start in the list shows that the run does not start over, unlike after an
    // interruption by the guard.
    QTest::newRow("null answer") << "" << "" << R"({"process":[null]})" << false
                                 << "Speaker identification ran out of memory." << exported;
    // An empty object gets through the binding, which asks for no more than an object; it is the
    // service that refuses an answer without segments.
    QTest::newRow("answer without segments") << "" << "" << R"({"process":["{}"]})" << false
                                             << "Speaker identification could not finish. Your recording and "
                                                "previous labels are retained."
                                             << exported;
    // begin gives 0 here. The job is opened after the export, so the full export shows in the
    // list.
    QTest::newRow("begin refused") << "" << "" << R"({"refuse_begin":true})" << false
                                   << "Another speaker job is finishing. Try again in a moment." << exported;
  }
  void aFailedRunKeepsTheLabelsAndCleansUp() {
    QFETCH(QString, settingKey);
    QFETCH(QString, settingValue);
    QFETCH(QString, script);
    QFETCH(bool, damaged);
    QFETCH(QString, reason);
    QFETCH(QStringList, commands);
    Rig rig;
    if (!settingKey.isEmpty()) rig.settings.set(settingKey.toStdString(), settingValue.toStdString());
    // Changes what the file digests to while the settings keep the expected digest, so nothing but
    // the check of the file itself can notice.
    if (damaged) rig.fileDigests[rig.dir.filePath("speaker_embedding.onnx")] = QString(64, '0');
    rig.library.configure(script.toStdString());
    rig.run();
    QCOMPARE(rig.service->reason(), std::optional<QString>(reason));
    QCOMPARE(rig.notebook.summary(), commands);
    QCOMPARE(rig.service->completedRuns(), std::int64_t{0});
    QVERIFY(!rig.service->running());
    QVERIFY(!QFile::exists(rig.notebook.wavPath));
    // The job must be ended after a failure too: one left open would make the library refuse the
    // next begin.
    QCOMPARE(rig.library.report().find("open")->to_i64(), std::optional<std::int64_t>(0));
    QCOMPARE(rig.library.report().find("freed")->to_i64(), rig.library.report().find("returned")->to_i64());
  }

  void aCancelDuringTheExportCancelsIt_data() {
    QTest::addColumn<std::optional<QString>>("reason");
    QTest::newRow("plain") << std::optional<QString>();
    QTest::newRow("for a recording")
        << std::optional<QString>("Speaker identification stopped for recording. Previous labels are retained.");
  }
  void aCancelDuringTheExportCancelsIt() {
    QFETCH(std::optional<QString>, reason);
    Rig rig;
    // A latch that is not open yet, which holds the first export step.
    rig.notebook.gate.emplace();
    auto run = rig.service->start("note-1", rig.settings, std::nullopt);
    QTRY_VERIFY(rig.notebook.stepHeld);
    // The order matters. The cancel is asked for while the step is held, and the gate opens before
    // the test waits: cancel() completes when the run has ended, and the run cannot end while its
    // step is held.
    auto cancelled = rig.service->cancel(reason);
    rig.notebook.gate->open();
    wait(std::move(cancelled));
    wait(std::move(run));
    QCOMPARE(rig.notebook.summary(),
             (QStringList{"audio export_start", "rudozazirer_budget", "audio export_step", "audio export_cancel"}));
    // A reason given to cancel() stays readable after the run; a plain cancel leaves none.
    QCOMPARE(rig.service->reason(), reason);
    QVERIFY(!rig.service->running());
    // The WAV file was not ready yet, so no library job had begun.
    QVERIFY(rig.libraryCalls().isEmpty());
  }

  // After the WAV is ready a cancel stops the library job and deletes the
  // file; the export needs no cancel. A second start meanwhile joins the
  // running run and changes nothing.
  void aCancelWhileTheLibraryRunsStopsIt() {
    Rig rig;
    // The library holds its process call until the cancel and reports a progress of 500
    // thousandths.
    rig.library.configure(R"({"block":true,"progress":500})");
    auto run = rig.service->start("note-1", rig.settings, 2);
    QTRY_VERIFY(rig.library.report().find("processing")->as_bool());
    QCOMPARE(rig.service->status(), QString("Identifying speakers on this device"));
    // The service reads the library's progress on a clock timer, so the fake clock has to move one
    // interval before the value changes.
    rig.clock.advance(Rudozazirer::kProgressInterval);
    // The library's share of the bar starts at 0.1 and spans 0.85, so half of its work shows as
    // 0.5 x 0.85 + 0.1 = 0.525.
    QCOMPARE(rig.service->progress(), 0.5 * 0.85 + 0.1);
    auto again = rig.service->start("note-2", rig.settings, 5);
    QCOMPARE(rig.service->noteId(), QString("note-1"));
    QCOMPARE(rig.service->progress(), 0.5 * 0.85 + 0.1);
    QVERIFY(QFile::exists(rig.notebook.wavPath));
    // Completes after the run has cleaned up, so the calls and the file can be checked right away.
    wait(rig.service->cancel());
    wait(std::move(run));
    // The joined start ends together with the run it joined.
    wait(std::move(again));
    QVERIFY(!rig.notebook.summary().contains("audio export_cancel"));
    QVERIFY(!rig.notebook.summary().contains("speakers save"));
    // A single begin also shows that the second start opened no job of its own.
    QCOMPARE(rig.libraryCalls(), (QStringList{"begin", "process", "cancel", "end"}));
    QVERIFY(!rig.service->reason());
    QVERIFY(!QFile::exists(rig.notebook.wavPath));
    QCOMPARE(rig.clock.pendingTimers(), std::size_t{0});
  }

  // Memory pressure reported by the guard's watch stops the library job;
  // the attempt starts over after two seconds and saves.
  void aMemoryInterruptionStartsTheAttemptAgain() {
    Rig rig;
    // Holds the first process call alone; the one of the second attempt answers at once.
    rig.library.configure(R"({"block_first":true})");
    // The first budget admits the run and the second, asked for by the guard's watch, reports
    // pressure. After that the queue is empty and the default answer admits the second attempt.
    rig.notebook.budgets.push_back(json(R"({"threads":1,"window_shift_ratio":0.25})"));
    rig.notebook.budgets.push_back(json(R"({"defer_reason":"memory_pressure"})"));
    QStringList statuses;
    // Keeps a status when it differs from the one before, since listeners are also told of other
    // changes such as progress.
    rig.service->addListener([&] {
      if (statuses.isEmpty() || statuses.back() != rig.service->status()) statuses << rig.service->status();
    });
    auto run = rig.service->start("note-1", rig.settings, std::nullopt);
    QTRY_VERIFY(rig.library.report().find("processing")->as_bool());
    // Brings the watch to its next check while the library is still held, which is where the
    // second budget is used.
    rig.clock.advance(zelvan::ui::InferenceGuard::kWatchInterval);
    wait(std::move(run));
    QCOMPARE(rig.waits, (std::vector<std::chrono::milliseconds>{Rudozazirer::kRetryDelay}));
    QVERIFY(statuses.contains("Waiting for available memory; speaker identification will resume automatically"));
    // The interrupted job is cancelled and ended before the next one begins, as the library has
    // room for one open job.
    QCOMPARE(rig.libraryCalls(), (QStringList{"begin", "process", "cancel", "end", "begin", "process", "end"}));
    // The first attempt's WAV file is deleted with that attempt, so the second has to export the
    // audio again; the labels are saved once.
    QCOMPARE(rig.notebook.summary().count("audio export_start"), 2);
    QCOMPARE(rig.notebook.summary().count("speakers save"), 1);
    QVERIFY(!rig.service->reason());
    QCOMPARE(rig.service->completedRuns(), std::int64_t{1});
    QVERIFY(!QFile::exists(rig.notebook.wavPath));
  }

  // A refusal for memory waits two seconds and asks again.
  void aRunWaitsForMemoryBeforeItStarts() {
    Rig rig;
    // Refuses the first request alone; the next one gets the default answer.
    rig.notebook.budgets.push_back(json(R"({"defer_reason":"insufficient_memory","estimated_job_bytes":1})"));
    QStringList statuses;
    rig.service->addListener([&] {
      if (statuses.isEmpty() || statuses.back() != rig.service->status()) statuses << rig.service->status();
    });
    rig.run();
    QCOMPARE(rig.waits, (std::vector<std::chrono::milliseconds>{Rudozazirer::kRetryDelay}));
    // The status says "start" because no library work has begun yet. After an interruption it says
    // "resume" instead.
    QVERIFY(statuses.contains("Waiting for available memory; speaker identification will start automatically"));
    // One refused request and one granted request, with the single two-second wait between them.
    QCOMPARE(rig.notebook.summary().count("rudozazirer_budget"), 2);
    QCOMPARE(rig.service->status(), QString("No speakers detected. Previous revisions are retained."));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(RudozazirerTest)
#include "rudozazirer_test.moc"
