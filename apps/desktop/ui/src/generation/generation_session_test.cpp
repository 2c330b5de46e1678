// Generation sessions over the scripted request interface: what begin,
// checkpoints, stages, hydration and budget changes send, and the failures
// they end with.
#include "generation/generation_session.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>
#include <stdexcept>

#include "channel/src/clock.h"
#include "engine/format_error.h"
#include "engine/waits.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::AttachmentPreparation;
using zelvan::ui::GenerationSession;
using zelvan::ui::GenerationTarget;
using zelvan::ui::StorageFailure;

namespace session_fixture {

using desktop_testing::json;
using desktop_testing::text;

// Four parts; the first and third already complete.
const char* const kJob =
    R"({"id":"J","context_tokens":8192,"chunk_bytes":4096,"model_id":"m","execution_model_id":null,)"
    R"("prepared":{"system_prompt":"S","chunks":[{"complete":true,"purpose":"notes"},{"complete":false,"purpose":"notes"},)"
    R"({"complete":true,"purpose":"notes"},{"purpose":"notes","images":[]}]}})";

// The extraction records it was given, and the document ids it was asked for.
class ScriptedAttachments final : public AttachmentPreparation {
 public:
  // Returned as a copy on each call, so the same records can answer several calls.
  std::vector<Value> records;
  // A request with vision is logged with a suffix: "D" becomes "D vision".
  QStringList asked;
  QCoro::Task<std::vector<Value>> prepareDocument(QString documentId, bool vision) override {
    asked << documentId + (vision ? " vision" : "");
    co_return std::vector<Value>(records);
  }
};

// Sessions keep references to api and clock, so a Rig must outlive the sessions made from it. Each
// test builds its own, which keeps logs and answers apart.
struct Rig {
  FakeNotebookApi api;
  // This start time is the now_ms that the expected requests contain.
  channel::FakeClock clock{1'700'000'000'000};
  // The session over a begin answered with `job`; the log starts after it.
  std::unique_ptr<GenerationSession> begun(const QString& job = kJob) {
    api.answer("generation_job", "begin_document", json(job));
    GenerationTarget target;
    // Without this, begin would need an AttachmentPreparation for the document.
    target.prepareAttachments = false;
    auto session = wait(GenerationSession::begin(api, clock, 4096, 8192, QStringLiteral("D"), "m", target));
    // Clears only the recorded requests: answers registered before begun still serve later calls.
    // From here requests()[0] is the first request after the begin.
    api.clearLog();
    return session;
  }
  // One registered answer serves repeated requests. Each attempt gets the same id "A", so tests
  // tell a new attempt by the attempt request itself, not by the id in a checkpoint.
  void answerAttempts() {
    api.answer("generation_job", "attempt", json(R"({"id":"A"})"));
    api.answer("generation_job", "checkpoint", json(R"({"saved":true})"));
  }
};

// A task's end, recorded when it ends.
struct Ended {
  // Tells a task that ended from one still waiting for an answer; an empty failure alone would
  // not.
  bool done = false;
  QString failure;
};
// Lets a test start a task detached and look at its outcome later, while it answers requests in
// between. A StorageFailure is recorded by its code, another std::exception by its message.
// `ended` is held by reference and must outlive the task.
QCoro::Task<> recordEnd(QCoro::Task<> task, Ended& ended) {
  try {
    co_await task;
  } catch (const StorageFailure& failure) {
    ended.failure = failure.code();
  } catch (const std::exception& failure) {
    ended.failure = QString::fromUtf8(failure.what());
  }
  // Reached after success and after either handler, so done is set for failures too.
  ended.done = true;
}

QCoro::Task<> noWorker(Value, GenerationSession::CheckpointFunction) {
  throw std::logic_error("no worker runs for a stage without open parts");
  // Never reached, but it makes this function a coroutine: the exception is then kept in the task
  // and thrown where the task is awaited, not at the call.
  co_return;
}

// Stores one draft before failing, so that there is saved work when the session finishes the
// stage.
QCoro::Task<> failingWorker(Value, GenerationSession::CheckpointFunction checkpoint) {
  co_await checkpoint(0, "draft", false);
  throw StorageFailure("provider_failed", "The provider failed.");
}

QCoro::Task<> beginInto(GenerationSession* out, QCoro::Task<std::unique_ptr<GenerationSession>> task,
                        std::unique_ptr<GenerationSession>& session) {
  (void)out;
  // Hands the result over through a reference, because recordEnd takes only tasks without a value.
  // The caller's variable must live until the task ends.
  session = co_await task;
}

// A checkpoint given, and the requests it sends.
struct CheckpointStep {
  QString raw;
  bool complete;
  // Request names as "op/action" in the order sent; an empty list means the checkpoint sends
  // nothing.
  QStringList sent;
};

}  // namespace session_fixture

using namespace session_fixture;

// The tests drive a session against scripted answers and compare the requests it sends. Comparing
// the whole list of names or texts also proves that nothing else was sent, while a single indexed
// request is checked only for its content.
class GenerationSessionTest : public QObject {
  Q_OBJECT

 private slots:
  void beginNeedsExactlyOneTarget_data() {
    QTest::addColumn<bool>("document");
    QTest::addColumn<bool>("notebook");
    QTest::newRow("both") << true << true;
    QTest::newRow("neither") << false << false;
  }
  // Both targets and no target are refused alike. Attachment preparation is on by default and has
  // an object to call here, so the empty lists at the end prove that the check comes before any
  // extraction or request.
  void beginNeedsExactlyOneTarget() {
    QFETCH(bool, document);
    QFETCH(bool, notebook);
    Rig rig;
    ScriptedAttachments attachments;
    GenerationTarget target;
    target.attachments = &attachments;
    if (notebook) target.notebookId = QStringLiteral("N");
    const auto documentId = document ? std::optional<QString>("D") : std::nullopt;
    QCOMPARE_FAILURE(failureOf(GenerationSession::begin(rig.api, rig.clock, 4096, 8192, documentId, "m", target)),
                     "generation_target", "Choose one note, recording or notebook to process.");
    QVERIFY(rig.api.requests().empty());
    QVERIFY(attachments.asked.isEmpty());
  }

  void aDocumentBeginSendsItsManifestsOnlyForVision_data() {
    QTest::addColumn<bool>("vision");
    QTest::addColumn<QString>("expected");
    // The text row has no pdf_manifests, although the target is given one in both rows.
    QTest::newRow("text") << false
                          << R"({"op":"generation_job","command":{"action":"begin_document","document_id":"D",)"
                             R"("model_id":"m","context_tokens":8192,"chunk_bytes":4096,"notes_model":null,)"
                             R"("now_ms":1700000000000}})";
    // The expected manifests join the target's own "given" with "pdf" from the extraction records.
    // The "text-only" record has no vision_manifest and adds no entry.
    QTest::newRow("vision")
        << true
        << R"({"op":"generation_job","command":{"action":"begin_document_vision","document_id":"D",)"
           R"("model_id":"m","context_tokens":8192,"chunk_bytes":4096,"notes_model":null,"now_ms":1700000000000,)"
           R"("pdf_vision":false,"pdf_manifests":{"given":{"pages":1},"pdf":{"pages":3}}}})";
  }
  void aDocumentBeginSendsItsManifestsOnlyForVision() {
    QFETCH(bool, vision);
    QFETCH(QString, expected);
    Rig rig;
    ScriptedAttachments attachments;
    attachments.records = {json(R"({"asset_id":"pdf","vision_manifest":{"pages":3}})"),
                           json(R"({"asset_id":"text-only"})")};
    // Both actions are answered in both rows, so a wrong choice of action shows up as a difference
    // in the request text and not as an unanswered request.
    rig.api.answer("generation_job", "begin_document", json(kJob));
    rig.api.answer("generation_job", "begin_document_vision", json(kJob));
    GenerationTarget target;
    target.pdfManifests = json(R"({"given":{"pages":1}})");
    target.vision = vision;
    target.attachments = &attachments;
    const auto session = wait(GenerationSession::begin(rig.api, rig.clock, 4096, 8192, QStringLiteral("D"), "m", target));
    QCOMPARE(rig.api.texts(), QStringList{text(json(expected))});
    // Attachments are extracted for text begins as well; only the vision flag passed along
    // differs.
    QCOMPARE(attachments.asked, QStringList{vision ? "D vision" : "D"});
    QCOMPARE(session->jobId(), QString("J"));
  }

  // begin repeats tasks/process_next until an answer says processed is false, and only then opens
  // the job. The answers true, true, false therefore give three process_next requests followed by
  // one begin_notebook.
  void aNotebookBeginAppliesPendingImportsFirst() {
    Rig rig;
    rig.api.answer("generation_job", "begin_notebook", json(kJob));
    std::unique_ptr<GenerationSession> session;
    GenerationTarget target;
    target.notebookId = QStringLiteral("N");
    target.notesModel = QStringLiteral("gguf");
    Ended ended;
    // Runs detached because process_next has no answer registered in advance: waiting for the task
    // here would block before the loop below could release one.
    zelvan::ui::runDetached(recordEnd(
        beginInto(nullptr, GenerationSession::begin(rig.api, rig.clock, 4096, 8192, std::nullopt, "g", target), session),
        ended));
    for (bool processed : {true, true, false}) {
      Value answer = Value::object();
      answer.set("processed", processed);
      rig.api.release("tasks", "process_next", answer);
      // Lets the begin go on to its next request before the loop releases another answer.
      QCoreApplication::processEvents();
    }
    QVERIFY(ended.done);
    QCOMPARE(ended.failure, QString());
    QCOMPARE(rig.api.names(), QStringList({"tasks/process_next", "tasks/process_next", "tasks/process_next",
                                           "generation_job/begin_notebook"}));
    QVERIFY(FakeNotebookApi::same(rig.api.requests()[0], R"({"op":"tasks","command":{"action":"process_next"}})"));
    // Unlike a document begin without a local model, which sends notes_model as null, this one
    // passes on the "gguf" of the target.
    QVERIFY(FakeNotebookApi::same(rig.api.requests()[3],
                                  R"({"op":"generation_job","command":{"action":"begin_notebook","notebook_id":"N",)"
                                  R"("model_id":"g","context_tokens":8192,"chunk_bytes":4096,"notes_model":"gguf",)"
                                  R"("now_ms":1700000000000}})"));
  }

  // The job's parts 0 and 2 are complete, so the view holds parts 1 and 3. The last part has no
  // "complete" member at all and counts as open.
  void theViewListsOpenPartsAndMapsPositions() {
    Rig rig;
    auto session = rig.begun();
    const Value view = session->prepared();
    QCOMPARE(text(*view.find("chunks")),
             QString(R"([{"complete":false,"purpose":"notes"},{"purpose":"notes","images":[]}])"));
    // Members of "prepared" other than the chunks pass into the view unchanged.
    QCOMPARE(text(*view.find("system_prompt")), QString(R"("S")"));
    QCOMPARE(session->originalIndex(0), std::size_t(1));
    QCOMPARE(session->originalIndex(1), std::size_t(3));
    // Two open parts make 0 and 1 the only valid positions; the next one throws instead of being
    // mapped to some job index.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, session->originalIndex(2));
  }

  // Each step: the checkpoint given, then the requests it sent.
  void checkpointsSendOnlyWhatChanges() {
    Rig rig;
    rig.answerAttempts();
    auto session = rig.begun();
    const QString attempt = "generation_job/attempt";
    const QString checkpoint = "generation_job/checkpoint";
    // The steps build on each other in one session, so their order matters. The empty text opens
    // no attempt; "a" opens one and is stored; the same "a" is dropped; "ab" reuses the attempt.
    // After "done" is stored as complete, the part is closed and even the new text "later" sends
    // nothing.
    const std::vector<CheckpointStep> steps = {
        {"", false, {}},
        {"a", false, {attempt, checkpoint}},
        {"a", false, {}},
        {"ab", false, {checkpoint}},
        {"  ", true, {checkpoint}},  // a blank complete text leaves the part open
        {"done", true, {checkpoint}},
        {"done", true, {}},
        {"later", false, {}},
    };
    for (const CheckpointStep& step : steps) {
      // Remembers the length of the log, so that only the requests of this step are compared.
      const std::size_t from = rig.api.requests().size();
      wait(session->checkpoint(1, step.raw, step.complete));
      QCOMPARE(rig.api.names(from), step.sent);
    }
    // Position 1 of the view is part 3 of the job, and the attempt must name the job index.
    QVERIFY(FakeNotebookApi::same(rig.api.requests()[0],
                                  R"({"op":"generation_job","command":{"action":"attempt","job_id":"J","index":3}})"));
    QVERIFY(FakeNotebookApi::same(
        rig.api.requests()[1],
        R"({"op":"generation_job","command":{"action":"checkpoint","attempt_id":"A","raw":"a","complete":false}})"));
  }

  void aRestartedPartOpensANewAttempt() {
    Rig rig;
    rig.answerAttempts();
    auto session = rig.begun();
    wait(session->checkpoint(1, "a", false));
    // Without this call the second "a" would be dropped as already stored, as the steps of
    // checkpointsSendOnlyWhatChanges show.
    session->newAttempt(1);
    const std::size_t from = rig.api.requests().size();
    // The same text again is the new attempt's first draft.
    wait(session->checkpoint(1, "a", false));
    QCOMPARE(rig.api.names(from), QStringList({"generation_job/attempt", "generation_job/checkpoint"}));
  }

  // run goes straight to the finish when no part is open; noWorker would throw if the stage
  // callback were called. The finish for this record, with events_text set, carries
  // synthesize_summary, while the finish for kJob in aStageEndsAsItsWorkerAndFinishSay does not.
  void aJobWithNothingOpenIsFinishedWithoutAWorker() {
    Rig rig;
    rig.api.answer("generation_job", "finish", json(R"({"partial":false})"));
    auto session = rig.begun(R"({"id":"J","prepared":{"events_text":true,"chunks":[{"complete":true}]}})");
    wait(session->run(noWorker));
    QCOMPARE(rig.api.texts(),
             QStringList{R"({"op":"generation_job","command":{"action":"finish","job_id":"J",)"
                         R"("synthesize_summary":true,"now_ms":1700000000000}})"});
  }

  void aContinuationIsAdoptedInPlace() {
    Rig rig;
    rig.answerAttempts();
    // The finish of the first stage hands back a whole job record under "continue". Its three
    // parts replace the four of kJob, and the first is already complete.
    rig.api.answer("generation_job", "finish",
                   json(R"({"partial":false,"continue":{"id":"J","prepared":{"chunks":[{"complete":true},)"
                        R"({"purpose":"summary"},{"purpose":"summary","complete":false}]}}})"));
    auto session = rig.begun();
    const auto record = session->job();
    QStringList seen;
    // Notes the view of each stage and completes all its parts. It captures seen and rig by
    // reference, which is fine because the wait below ends before they go out of scope.
    auto worker = [&](Value view, GenerationSession::CheckpointFunction store) -> QCoro::Task<> {
      seen << text(*view.find("chunks"));
      const std::size_t parts = view.find("chunks")->as_array().size();
      for (std::size_t position = 0; position < parts; ++position) co_await store(position, "text", true);
      // From the second stage on, finish answers without "continue". Otherwise the session would
      // be given the same continuation after every stage and the run would not end.
      if (seen.size() == 2) rig.api.answer("generation_job", "finish", json(R"({"partial":false})"));
    };
    wait(session->run(worker));
    QCOMPARE(seen, QStringList({R"([{"complete":false,"purpose":"notes"},{"purpose":"notes","images":[]}])",
                                R"([{"purpose":"summary"},{"purpose":"summary","complete":false}])"}));
    // The holder of the record sees the new stage; its parts open new attempts.
    QCOMPARE(record.get(), session->job().get());
    QCOMPARE(record->find("prepared")->find("chunks")->as_array().size(), std::size_t(3));
    QStringList attempts;
    for (const Value& request : rig.api.requests()) {
      const Value& command = *request.find("command");
      if (command.find("action")->as_string() == "attempt") attempts << text(*command.find("index"));
    }
    // Stage one maps positions 0 and 1 to job indexes 1 and 3, stage two maps them to 1 and 2.
    // Index 1 appears twice because the first stage's attempt and stored text for it must not
    // carry over; if they did, the second "text" would be dropped as a repeat.
    QCOMPARE(attempts, QStringList({"1", "3", "1", "2"}));
  }

  void aStageEndsAsItsWorkerAndFinishSay_data() {
    QTest::addColumn<bool>("workerFails");
    QTest::addColumn<QString>("finishAnswer");  // empty: the finish fails
    QTest::addColumn<QString>("failure");
    // The worker's own failure is the one reported, although the finish also says that parts are
    // missing.
    QTest::newRow("worker failure, partial drafts kept") << true << R"({"partial":true})" << "provider_failed";
    // When the finish itself fails, its failure replaces that of the worker.
    QTest::newRow("worker failure, finish fails") << true << QString() << "closed";
    // The worker leaves a draft and never touches the second part, yet the run succeeds: the
    // session goes by the "partial" of the finish answer, not by its own count.
    QTest::newRow("every part answered") << false << R"({"partial":false})" << QString();
    QTest::newRow("a part without text") << false << R"({"partial":true})" << "generation_incomplete";
  }
  void aStageEndsAsItsWorkerAndFinishSay() {
    QFETCH(bool, workerFails);
    QFETCH(QString, finishAnswer);
    QFETCH(QString, failure);
    Rig rig;
    rig.answerAttempts();
    // An empty finishAnswer makes the finish fail with the closed failure, whose code is the
    // "closed" expected in the second row.
    if (finishAnswer.isEmpty()) {
      rig.api.refuse("generation_job", "finish", StorageFailure::closed());
    } else {
      rig.api.answer("generation_job", "finish", json(finishAnswer));
    }
    auto session = rig.begun();
    auto plainWorker = [](Value, GenerationSession::CheckpointFunction store) -> QCoro::Task<> {
      co_await store(0, "draft", false);
    };
    Ended ended;
    // The replies are all registered beforehand, so the task can run to its end without the test
    // releasing anything, and done is checked straight away.
    zelvan::ui::runDetached(recordEnd(
        workerFails ? session->run(failingWorker) : session->run(plainWorker), ended));
    QVERIFY(ended.done);
    QCOMPARE(ended.failure, failure);
    // The log is the same in every row: the finish is sent exactly once, also after the worker has
    // failed or when the finish is refused.
    QCOMPARE(rig.api.names(), QStringList({"generation_job/attempt", "generation_job/checkpoint",
                                           "generation_job/finish"}));
    QVERIFY(FakeNotebookApi::same(rig.api.requests()[2],
                                  R"({"op":"generation_job","command":{"action":"finish","job_id":"J","now_ms":1700000000000}})"));
    if (failure == "generation_incomplete") {
      // Ended keeps only the code, so the message is checked on the failure object itself.
      QCOMPARE_FAILURE(GenerationSession::incompleteFailure(), "generation_incomplete",
                       "Generation ended before every section produced text. Saved drafts are retained; retry to continue.");
    }
  }

  void anEventsPartGetsItsLedger() {
    Rig rig;
    auto session = rig.begun();
    int stops = 0;
    // Counts how often the session asks whether the job is stopped.
    const auto stop = [&stops]() { ++stops; };
    rig.api.answer("generation_job", "events_ledger_state", json(R"({"state_text":"one open"})"));
    const Value part = json(R"({"purpose":"events","ledger_placeholder":true})");
    // The answer's state_text is added as ledger_state, and the placeholder mark stays in the
    // part.
    QCOMPARE(text(wait(session->hydratePart(1, part, stop))),
             QString(R"({"purpose":"events","ledger_placeholder":true,"ledger_state":"one open"})"));
    QCOMPARE(stops, 1);
    QVERIFY(FakeNotebookApi::same(rig.api.requests()[0],
                                  R"({"op":"generation_job","command":{"action":"events_ledger_state","job_id":"J","index":3}})"));
    // Parts without a placeholder are returned as they are, unsent.
    const Value plain = json(R"({"purpose":"events"})");
    QCOMPARE(text(wait(session->hydratePart(1, plain, stop))), text(plain));
    QCOMPARE(rig.api.requests().size(), std::size_t(1));

    // A null state_text is a failure, not an empty ledger: the worker must not go on as if nothing
    // had been gathered.
    rig.api.answer("generation_job", "events_ledger_state", json(R"({"state_text":null})"));
    QCOMPARE_FAILURE(failureOf(session->hydratePart(1, part, stop)), "events_ledger_unavailable",
                     "Could not read the notes gathered so far. Saved work is retained.");
  }

  // hydrateImages starts a ticket, then repeats image_step until an answer says done, and copies
  // path and mime_type into the image. A null page is left out of the result.
  void anImageIsPreparedStepByStepAndReleased() {
    Rig rig;
    auto session = rig.begun();
    rig.api.answer("generation_job", "image_start", json(R"({"ticket":"T"})"));
    rig.api.answer("generation_job", "image_release", json("{}"));
    int stops = 0;
    const auto stop = [&stops]() { ++stops; };
    std::optional<Value> hydrated;
    Ended ended;
    // Kept in a named variable because the coroutine reaches its captures through the lambda
    // object, which must exist until the task has ended. A lambda called as a temporary would be
    // gone at the first wait.
    auto hydrate = [&]() -> QCoro::Task<> {
      hydrated = co_await session->hydrateImages(0, json(R"({"images":[{"source_id":"S"}]})"), stop);
    };
    zelvan::ui::runDetached(recordEnd(hydrate(), ended));
    // The first step reports that it is not done, so the session has to ask again with the same
    // job still waiting.
    rig.api.release("generation_job", "image_step", json(R"({"done":false})"));
    QCoreApplication::processEvents();
    rig.api.release("generation_job", "image_step",
                    json(R"({"done":true,"path":"/tmp/part.png","mime_type":"image/png","page":null})"));
    QVERIFY(ended.done);
    QCOMPARE(ended.failure, QString());
    QCOMPARE(text(*hydrated), QString(R"({"images":[{"source_id":"S","path":"/tmp/part.png","mime_type":"image/png"}]})"));
    // Stop is called three times for three requests: one image_start and two image_step.
    QCOMPARE(stops, 3);
    QVERIFY(FakeNotebookApi::same(rig.api.requests()[0],
                                  R"({"op":"generation_job","command":{"action":"image_start","job_id":"J","index":1,"source_id":"S"}})"));
    wait(session->releaseImages());
    // The first release gives up the ticket, so this second one has nothing to send; the list
    // below contains a single image_release.
    wait(session->releaseImages());
    QCOMPARE(rig.api.names(), QStringList({"generation_job/image_start", "generation_job/image_step",
                                           "generation_job/image_step", "generation_job/image_release"}));
    QVERIFY(FakeNotebookApi::same(rig.api.requests()[3],
                                  R"({"op":"generation_job","command":{"action":"image_release","ticket":"T"}})"));
  }

  void imageFaults() {
    Rig rig;
    auto session = rig.begun();
    rig.api.answer("generation_job", "image_start", json(R"({"ticket":"T"})"));
    // A page number in the finished step marks a rendered PDF page, which is refused, while the
    // null page in the test above is accepted.
    rig.api.answer("generation_job", "image_step", json(R"({"done":true,"path":"/tmp/p.png","mime_type":"image/png","page":2})"));
    rig.api.answer("generation_job", "image_release", json("{}"));
    const auto stop = []() {};
    QCOMPARE_FAILURE(failureOf(session->hydrateImages(0, json(R"({"images":[{"source_id":"S"}]})"), stop)),
                     "pdf_vision_unavailable", "This device cannot render PDF pages for local vision yet.");
    // The ticket stays held until it is released.
    wait(session->releaseImages());
    QCOMPARE(rig.api.names().last(), QString("generation_job/image_release"));

    // Cleared so that the empty log checked further down covers both cases that follow: a part
    // with two images and a stopped job.
    rig.api.clearLog();
    // A part may hold one image only; a second makes it malformed, and this is found before
    // image_start is sent.
    QVERIFY_THROWS_EXCEPTION(
        zelvan::ui::FormatError,
        wait(session->hydrateImages(0, json(R"({"images":[{"source_id":"S"},{"source_id":"R"}]})"), stop)));
    // A stopped job sends nothing.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             wait(session->hydrateImages(0, json(R"({"images":[{"source_id":"S"}]})"),
                                                         []() { throw std::runtime_error("stopped"); })));
    QVERIFY(rig.api.requests().empty());
    // A part without "images" comes back unchanged, with no request.
    const Value none = json(R"({"purpose":"notes"})");
    QCOMPARE(text(wait(session->hydrateImages(0, none, stop))), text(none));
  }

  void budgetChangesOpenNewSessions() {
    Rig rig;
    auto session = rig.begun();
    rig.api.answer("generation_job", "rebudget", json(R"({"id":"J","context_tokens":4096,"prepared":{"chunks":[]}})"));
    rig.api.answer("generation_job", "get", json(kJob));
    // Left-out optional values are absent from the command, not sent as null; the next call gives
    // both and they appear.
    const auto smaller = wait(session->rebudget(4096, 2048));
    // The first session can still be used after a rebudget, which returns a new session over the
    // same job.
    const auto executed = wait(session->rebudget(4096, 2048, QStringLiteral("local/x"), 1500));
    // The new session counts its own record: the rebudget answer has no parts, while the record
    // from "get" is kJob with two open ones.
    const auto reloaded = wait(smaller->reload());
    QCOMPARE(smaller->pendingCount(), std::size_t(0));
    QCOMPARE(reloaded->pendingCount(), std::size_t(2));
    QCOMPARE(rig.api.texts(),
             QStringList({R"({"op":"generation_job","command":{"action":"rebudget","job_id":"J","context_tokens":4096,"chunk_bytes":2048}})",
                          R"({"op":"generation_job","command":{"action":"rebudget","job_id":"J","context_tokens":4096,"chunk_bytes":2048,"execution_model_id":"local/x","max_input_tokens":1500}})",
                          R"({"op":"generation_job","command":{"action":"get","job_id":"J"}})"}));
    // A record without an "id" is refused, since later commands name the job by it.
    rig.api.answer("generation_job", "get", json(R"({"prepared":{"chunks":[]}})"));
    QVERIFY_THROWS_EXCEPTION(zelvan::ui::FormatError, wait(session->reload()));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(GenerationSessionTest)
#include "generation_session_test.moc"
