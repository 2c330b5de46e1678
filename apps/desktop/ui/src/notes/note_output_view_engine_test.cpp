// A note's generated notes on the real engine: the output a finished job
// stores shows the chip of the text its summary was drawn from, and saving
// the summary unchanged adds no version and keeps that chip.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "accessible_names.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "generation/generation_session.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebook_key.h"
#include "notes/documents.h"
#include "notes/note_output_view.h"
#include "notes/workspace_shell.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "widget_lookup.h"
#include "widgets/note_text_editor.h"

using core::json::Value;
using desktop_testing::json;
using desktop_testing::named;
using zelvan::testing::wait;
using zelvan::ui::Documents;
using zelvan::ui::GenerationSession;
using zelvan::ui::GenerationTarget;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;
using zelvan::ui::NoteOutputView;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::WorkspaceShell;

namespace note_output_engine_fixture {

// Serves as the note's text, as the summary of either answer shape and as the expected editor
// text, so the three stay equal.
constexpr const char* kSentence = "We decided to ship on Friday.";

// A worker that answers every part with notes whose summary is the sentence.
QCoro::Task<> answerParts(Value prepared, GenerationSession::CheckpointFunction checkpoint) {
  // This reference points into `prepared`, which the coroutine holds by value, so it stays valid
  // across the co_await in the loop.
  const core::json::Array& chunks = prepared.find("chunks")->as_array();
  for (std::size_t position = 0; position < chunks.size(); ++position) {
    // A part without an "output_contract" gives a null pointer here and is answered in the full
    // form with a title and a list of items.
    const Value* contract = chunks[position].find("output_contract");
    const bool summaryOnly = contract != nullptr && *contract == Value("notes-summary-json-v1");
    // Both shapes start with an empty text that is set as a value below, so the JSON writer does
    // any escaping of the sentence.
    Value answer = summaryOnly ? json(R"({"summary":""})") : json(R"({"title":"Plan","summary":[{"text":""}]})");
    if (summaryOnly) {
      answer.set("summary", kSentence);
    } else {
      answer.find("summary")->as_array()[0].set("text", kSentence);
    }
    // Parts are answered in order, each one waiting for the checkpoint of the part before it.
    co_await checkpoint(position, QString::fromStdString(*core::json::write(answer)), true);
  }
}

// Counts by the start of the accessible name, which covers both "Open related source" and "Open
// related passage 2 of 2"; a source chip named otherwise is left out.
std::size_t summaryChips(QWidget* root) {
  std::size_t count = 0;
  for (QToolButton* chip : root->findChildren<QToolButton*>("sourceChip")) {
    if (desktop_testing::accessibleName(chip).startsWith("Open related")) ++count;
  }
  return count;
}

}  // namespace note_output_engine_fixture

using namespace note_output_engine_fixture;

class NoteOutputViewEngineTest : public QObject {
  Q_OBJECT

 private:
  // Members are destroyed in reverse order, so the backend pointer is let go before the directory
  // and the engine bindings that it was opened with.
  NativeBindings engine_{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  QTemporaryDir root_;
  std::shared_ptr<NotebookBackend> backend_;
  // The same instant as the "now_ms" of the create request below.
  channel::FakeClock clock_{1'700'000'000'000};

  // The view keeps a pointer to `documents` and a reference to `changes`, so both must outlive the
  // returned widget.
  std::unique_ptr<NoteOutputView> view(Documents& documents, const QString& id, int& changes) {
    const Value current = wait(documents.currentOutput(id));
    NoteOutputView::Inputs in;
    in.documents = &documents;
    in.documentId = id;
    // Dereferenced without a check: call this only once a finished job has stored an output.
    in.output = *current.find("output");
    in.section = "summary";
    in.onChanged = [&changes] { ++changes; };
    auto out = std::make_unique<NoteOutputView>(std::move(in), WorkspaceShell::plain());
    out->resize(700, 500);
    out->show();
    desktop_testing::settle();
    return out;
  }

 private slots:
  void initTestCase() {
    backend_ = wait(NotebookBackend::open(root_.path(), zelvan::testing::randomNotebookKey(), engine_));
  }
  // Waits for the close while the engine bindings and the directory still exist.
  void cleanupTestCase() { wait(backend_->close()); }

  void theSummaryShowsItsSourceAndAnUnchangedSaveKeepsIt() {
    Documents documents(*backend_, clock_);
    const Value document = wait(documents.call(json(R"({"op":"create","title":"Plans","now_ms":1700000000000,)"
                                                    R"("notebook_id":null})")));
    const QString id = QString::fromStdString(document.find("id")->as_string());
    wait(documents.addText(id, kSentence));

    GenerationTarget target;
    target.prepareAttachments = false;
    auto session = wait(GenerationSession::begin(*backend_, clock_, 256, 16384, id, "provider/test/notes", target));
    wait(session->run(answerParts));
    // No part may be left pending, as the checks below read the finished output.
    QCOMPARE(wait(session->reload())->pendingCount(), std::size_t(0));

    int changes = 0;
    auto shown = view(documents, id, changes);
    QCOMPARE(summaryChips(shown.get()), std::size_t(1));
    // The baseline for the same count after the save.
    QCOMPARE(wait(documents.outputs(id)).find("outputs")->as_array().size(), std::size_t(1));

    QTest::mouseClick(named<QToolButton>(shown.get(), "Edit summary"), Qt::LeftButton);
    desktop_testing::settle();
    NoteTextEditor* editor = shown->findChild<NoteTextEditor*>();
    QVERIFY(editor);
    // The text is left as opened, so Save submits the summary the version already holds.
    QCOMPARE(editor->findChild<QPlainTextEdit*>()->toPlainText(), QString(kSentence));
    QTest::mouseClick(named<QPushButton>(editor, "Save"), Qt::LeftButton);
    // The callback runs although no version is added. It also marks the end of the save, so the
    // reads below come after it.
    QTRY_COMPARE(changes, 1);

    // No correction was stored; the version in force keeps its evidence.
    const Value listed = wait(documents.outputs(id));
    QCOMPARE(listed.find("outputs")->as_array().size(), std::size_t(1));
    const Value current = wait(documents.currentOutput(id));
    QVERIFY(current.find("output")->find("draft")->find("summary")->as_array().at(0).find("evidence")->as_array().size() >
            0);
    // A second view is built from the output as read again, because the first still holds the copy
    // it was given.
    auto again = view(documents, id, changes);
    QCOMPARE(summaryChips(again.get()), std::size_t(1));
  }
};

ZELVAN_QT_TEST_MAIN(NoteOutputViewEngineTest)
#include "note_output_view_engine_test.moc"
