// A document's stored PDF read by the paired desktop, over the real engine:
// the engine's parts of the file go to the scripted desktop unchanged, the
// desktop's pages are stored with the engine's "import_page", and the
// engine holds the attachment's text as complete before the notes are
// submitted.
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/desktop_jobs.h"
#include "engine/byte_stream.h"
#include "export_fixture.h"
#include "notes/documents.h"
#include "qt_test.h"
#include "testing/desktop_jobs_rig.h"
#include "text/base64.h"

namespace desktop_attachments_fixture {

using namespace desktop_jobs_fixture;

// The extraction entry offers parts of 32768 bytes, half the size of the PDF below, which gives
// the two parts the test expects. The entry for the notes model has its own, smaller chunk size.
constexpr const char* kAttachmentOffers =
    R"({"result":"capabilities","models":[{"id":"gemma/G1","kind":"gemma","context_tokens":4096,"chunk_bytes":6000},)"
    R"({"id":"extraction/poppler-tesseract-v1","kind":"extraction","context_tokens":0,"chunk_bytes":32768}]})";
// Exactly 2 * 32768, so the second part ends with the last byte of the file and no short part
// follows.
constexpr std::int64_t kPdfBytes = 65536;

// A PDF of 65536 bytes.
QByteArray storedPdf() {
  // The header is 9 bytes long and counts towards the size, so 65536 - 9 = 65527 filler bytes
  // follow.
  QByteArray pdf("%PDF-1.4\n");
  pdf += QByteArray(kPdfBytes - pdf.size(), 'x');
  return pdf;
}

// A note job of one part that stores nothing; `openProbe` notes the
// engine's extraction state of the attachment as it opens one.
class ProbeNotesJob final : public zelvan::ui::DesktopNotesJob {
 public:
  // The same id stands in the scripted answer to "submit" in the test below; the two have to
  // match.
  QString jobId() const override { return QStringLiteral("J"); }
  std::size_t originalIndex(std::size_t position) override { return position; }
  void newAttempt(std::size_t) override {}
  // Hands the stage a single chunk and waits for it. `prepared` lives in this coroutine's frame,
  // so it stays valid until the stage has ended.
  QCoro::Task<> run(GenerationSession::Stage stage) override {
    Value prepared =
        json(R"({"system_prompt":"Notes.","chunks":[{"segments":[{"text":"one"}],"max_output_tokens":64}]})");
    GenerationSession::CheckpointFunction drafts = ignoreDrafts();
    co_await stage(prepared, std::move(drafts));
  }

 private:
  static QCoro::Task<> ignored(QString) { co_return; }
  static GenerationSession::CheckpointFunction ignoreDrafts() {
    // The lambda is not a coroutine itself. It returns the task of ignored(), whose argument is
    // kept in that coroutine's own frame, so nothing depends on how long the lambda lives.
    return [](std::size_t, QString raw, bool) { return ignored(std::move(raw)); };
  }
};

// Asks the engine directly, past the service under test. The asset id is taken by value because a
// coroutine may outlive the caller's string.
QCoro::Task<Value> extractionState(zelvan::ui::NotebookApi* engine, std::string asset) {
  Value status = json(R"({"op":"extraction","command":{"action":"status"}})");
  status.find("command")->set("asset_id", asset);
  co_return co_await engine->call(std::move(status));
}

// Reads the extraction state first and only then creates the job, so the entry added to `states`
// is what the engine held when the service opened the notes job. `states` must outlive the task,
// which stores only the pointer.
QCoro::Task<std::unique_ptr<zelvan::ui::DesktopNotesJob>> openProbe(zelvan::ui::NotebookApi* engine,
                                                                     std::string asset,
                                                                     std::vector<std::string>* states) {
  const Value status = co_await extractionState(engine, std::move(asset));
  states->push_back(status.find("state")->as_string());
  co_return std::unique_ptr<zelvan::ui::DesktopNotesJob>(new ProbeNotesJob);
}

// The attachment's one page as the desktop's result line.
std::string resultOfOnePage() {
  // The whole result in one piece: it begins at offset 0, "more" is false, and "next" is set below
  // to the byte length of the line, its newline included.
  Value piece = json(R"({"result":"snapshot","index":0,"attempt":"x","state":"complete","offset":0,"more":false})");
  const std::string line =
      R"({"state":"ready","page":1,"total_pages":1,"text":"Budget for May","method":"poppler_text"})" "\n";
  piece.set("raw", line);
  piece.set("next", std::int64_t(line.size()));
  return text(piece);
}

class DesktopAttachmentsEngineTest : public QObject {
  Q_OBJECT

 private slots:
  // Follows one PDF through the whole path: stored in the engine, uploaded in two parts, answered
  // with one page, and complete in the engine by the time the notes job opens. The job service and
  // the engine are real; the desktop's answers are scripted.
  void aStoredPdfIsReadOnTheDesktopBeforeTheNotes() {
    desktop_testing::EngineNote notebook;
    channel::SystemClock clock;
    zelvan::ui::Documents documents(*notebook.backend, clock);
    const QString document = QString::fromStdString(notebook.id);
    const QByteArray pdf = storedPdf();
    wait(documents.importStream(document, std::make_unique<zelvan::ui::BufferByteStream>(pdf, 16384), kPdfBytes,
                                [] { return false; }, false, std::nullopt, QStringLiteral("application/pdf"),
                                QStringLiteral("Budget.pdf")));
    // The engine chooses the id, so it is looked up in the stored record. Blocks without "data" or
    // "asset_id", such as text, are passed over.
    std::string asset;
    const Value record = wait(documents.get(document));
    for (const Value& block : record.find("blocks")->as_array()) {
      const Value* data = block.find("data");
      if (data != nullptr && data->find("asset_id") != nullptr) asset = data->find("asset_id")->as_string();
    }
    QVERIFY(!asset.empty());
    const Value before = wait(extractionState(notebook.backend.get(), asset));
    // Without this check the "complete" seen later could have been there from the start and would
    // say nothing about the desktop's page.
    QVERIFY(before.find("state")->as_string() != "complete");

    // The desktop: the upload acknowledged part by part, then one page.
    JobsRig rig(kChosenDesktop);
    ScriptedDesktop desktop(rig);
    desktop.script("capabilities", {kAttachmentOffers});
    std::vector<std::string> states;
    // The callbacks hold references to `rig`, which is declared earlier and is therefore destroyed
    // after the service.
    zelvan::ui::DesktopJobsService jobs(
        *notebook.backend, Value::object(), [] { return true; }, *rig.rig.sync, rig.models,
        [&rig](const QString& line) { rig.progress.push_back(line.toStdString()); }, rig.provider,
        [&rig]() { return countInterruption(&rig.interruptions); });
    zelvan::ui::NotebookApi* engine = notebook.backend.get();
    std::vector<std::string>* noted = &states;
    // Puts the probe in place of the real notes job. The lambda only starts openProbe() and copies
    // the asset id into it, so the running task does not refer back to the lambda.
    jobs.openNotesJob = [engine, asset, noted](std::int64_t, std::int64_t, std::optional<QString>, QString,
                                               zelvan::ui::GenerationTarget) {
      return openProbe(engine, asset, noted);
    };
    // The desktop names the engine's upload job in its answers.
    desktop.answering = [](const Value& command, Value& answer) {
      // The id is known only at run time and cannot be written into the script, so it is copied
      // from the command: out of "input" where the command has one, else from its top level. An
      // answer that already has a "job_id", like the one to "submit", keeps it.
      const Value* input = command.find("input");
      const Value* job = input != nullptr ? input->find("job_id") : command.find("job_id");
      if (job != nullptr && answer.find("result") != nullptr && answer.find("job_id") == nullptr) {
        answer.set("job_id", *job);
      }
    };
    desktop.script("submit_attachment", {R"({"result":"upload","index":0,"next":0})"});
    // The first part is acknowledged with 32768 as the next offset. The second is answered with
    // the finished page instead of another acknowledgement, which ends the upload.
    desktop.script("attachment_part", {R"({"result":"upload","index":0,"next":32768})", resultOfOnePage()});
    desktop.script("submit", {R"({"result":"snapshot","job_id":"J","index":0,"state":"complete","attempt":"a",)"
                              R"("raw":"x","offset":0,"next":1,"more":false})"});

    // Started but not awaited here, because the run advances only while driveClient() serves the
    // desktop's side.
    auto run = start(jobs.generate(document, std::nullopt));
    driveClient(rig, run);
    QVERIFY(run->done);
    QVERIFY2(!run->failure, run->failure.value_or("").c_str());

    // Each part is the engine's own answer, sent unchanged, at 0 and 32768.
    const std::vector<Value> parts = desktop.sent("attachment_part");
    QCOMPARE(parts.size(), std::size_t(2));
    const Value input = *desktop.sent("submit_attachment").front().find("input");
    QByteArray sent;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The offsets have to be 0 and 32768, in the order sent.
      QCOMPARE(*parts[i].find("offset")->to_i64(), std::int64_t(i) * 32768);
      QCOMPARE(text(*parts[i].find("job_id")), text(*input.find("job_id")));
      const auto bytes = core::text::decode_base64(parts[i].find("data_base64")->as_string());
      QVERIFY(bytes.has_value());
      sent.append(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()));
    }
    // The decoded parts joined together must equal the stored file byte for byte, which also rules
    // out a gap or an overlap between them.
    QCOMPARE(sent, pdf);
    QCOMPARE(*input.find("bytes")->to_i64(), kPdfBytes);
    // The page is the engine's, complete before the notes went.
    QCOMPARE(states, std::vector<std::string>({"complete"}));
    QCOMPARE(desktop.sent("submit").size(), std::size_t(1));
    const std::vector<std::string> actions = desktop.actions();
    QCOMPARE(actions.front(), std::string("capabilities"));
    QCOMPARE(actions.back(), std::string("release"));
    // Waits for the service to stop while the engine and the rig it refers to still exist.
    wait(jobs.shutdown());
  }
};

}  // namespace desktop_attachments_fixture

using desktop_attachments_fixture::DesktopAttachmentsEngineTest;

ZELVAN_QT_TEST_GUILESS_MAIN(DesktopAttachmentsEngineTest)
#include "desktop_attachments_engine_test.moc"
