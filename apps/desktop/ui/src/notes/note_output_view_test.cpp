// A note's generated notes and their saved versions over the scripted
// request interface.
#include "notes/note_output_view.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "accessible_names.h"
#include "fake_notebook_api.h"
#include "notes/documents_workspace.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "translation/translation_widgets.h"
#include "widget_lookup.h"
#include "widgets/note_text_editor.h"
#include "widgets/theme.h"

using core::json::Value;
using desktop_testing::accessibleName;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::Documents;
using zelvan::ui::NoteOutputView;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::OutputHistory;
using zelvan::ui::StorageFailure;
using zelvan::ui::WorkspaceShell;

namespace {

// The last three digits are not zero, so a "now_ms" cut to whole seconds would not match the
// expected request.
constexpr std::int64_t kNowMs = 1'700'000'000'456;

using desktop_testing::json;

using desktop_testing::settle;

// Visibility is judged relative to `root`, so a label that is hidden inside it is left out even
// though it still exists as a child.
QStringList shownLabels(QWidget* root) {
  QStringList out;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

// An output whose summary has two items: a map and a text, the first with
// three sources (a transcript passage, a text block and one that is
// neither), the second with none.
const char* kOutput = R"({"id":"R2","draft":{
  "summary":[{"text":"Budget agreed","extra":1},"Ship in May"],
  "questions":[]},
  "resolved_sources":{"summary":[
    [{"recording_id":"A","start_ms":65000,"end_ms":70000},{"segment_id":"s"},{"block_id":"B","block_version":2}],
    []]}})";

// QCoro starts a task when it is called, so the dialog opens during the call and the test goes on
// while this coroutine waits. `answer` is written only when the dialog ends, so it and the other
// arguments must live until then.
QCoro::Task<> keepAnswer(std::optional<std::optional<bool>>& answer, QWidget* host, Documents& documents) {
  answer = co_await zelvan::ui::showOutputHistory(host, documents, "N", QString("R2"));
}

}  // namespace

class NoteOutputViewTest : public QObject {
  Q_OBJECT

 private:
  // `documents_` is built on the other two and declared after them, so it is destroyed first.
  std::unique_ptr<FakeNotebookApi> api_;
  std::unique_ptr<channel::FakeClock> clock_;
  std::unique_ptr<Documents> documents_;
  // Copies of the sources handed to the open callback, in click order.
  std::vector<Value> opened_;
  int changes_ = 0;

  std::unique_ptr<NoteOutputView> view(std::optional<Value> output, const char* section) {
    NoteOutputView::Inputs in;
    in.documents = documents_.get();
    in.documentId = "N";
    in.output = std::move(output);
    in.section = section;
    in.onChanged = [this] { ++changes_; };
    in.onOpenSource = [this](const Value& source) { opened_.push_back(source); };
    auto out = std::make_unique<NoteOutputView>(std::move(in), WorkspaceShell::plain());
    out->resize(700, 500);
    out->show();
    settle();
    return out;
  }
  // Lets pending work run first, then skips editors that are not visible; null means that none is
  // open.
  NoteTextEditor* editorOf(QWidget* root) {
    settle();
    for (NoteTextEditor* editor : root->findChildren<NoteTextEditor*>()) {
      if (editor->isVisible()) return editor;
    }
    return nullptr;
  }
  // As editorOf(), for the dialog. A null result is also how a test sees that the dialog has
  // closed.
  OutputHistory* historyOf(QWidget* root) {
    settle();
    for (OutputHistory* history : root->findChildren<OutputHistory*>()) {
      if (history->isVisible()) return history;
    }
    return nullptr;
  }

 private slots:
  void initTestCase() {
    // The versions list shows local time, so the zone is fixed before any time is converted;
    // tzset() makes the C library read the new value.
    qputenv("TZ", "UTC");
    tzset();
  }
  // Qt Test runs this before each test function and each data row, so request indexes and counters
  // start at 0 every time.
  void init() {
    api_ = std::make_unique<FakeNotebookApi>();
    clock_ = std::make_unique<channel::FakeClock>(kNowMs);
    documents_ = std::make_unique<Documents>(*api_, *clock_);
    opened_.clear();
    changes_ = 0;
  }

  void texts_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("text");
    // With both keys present "text" wins.
    QTest::newRow("map text") << R"({"text":"a","task":"b"})" << "a";
    QTest::newRow("action item") << R"({"task":"Call Ana","owner":"me"})" << "Call Ana";
    QTest::newRow("map without either") << R"({"owner":"me"})" << "";
    // The cell holds JSON source: the inner quotes make it a JSON string and are not part of the
    // expected text.
    QTest::newRow("plain text") << R"("just this")" << "just this";
    QTest::newRow("number") << "42" << "42";
  }
  void texts() {
    QFETCH(QString, item);
    QFETCH(QString, text);
    QCOMPARE(NoteOutputView::text(json(item.toStdString())), text);
  }

  // Paragraphs split at a blank line, whatever Unicode white space it holds.
  void paragraphs_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("spaces and a no-break space") << QString::fromUtf8("a\n\n b \n \u00a0\nc")
                                                 << QStringList{"a", "b", "c"};
    QTest::newRow("ideographic space") << QString::fromUtf8("a\n\u3000\nb") << QStringList{"a", "b"};
    QTest::newRow("one line break keeps the paragraph") << "one\ntwo" << QStringList{"one\ntwo"};
    // Each piece left by the splits is empty and is dropped, so the result is an empty list, not a
    // list with one empty paragraph. The second save in correcting() depends on this.
    QTest::newRow("only blank lines") << "\n \n\n\t\n" << QStringList{};
  }
  void paragraphs() {
    QFETCH(QString, typed);
    QFETCH(QStringList, sent);
    QCOMPARE(NoteOutputView::paragraphs(typed), sent);
  }

  void emptySections_data() {
    QTest::addColumn<bool>("withOutput");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("text");
    QTest::newRow("no output") << false << "summary"
                               << "Generate notes from the text, transcript and supported files in this note.";
    QTest::newRow("no questions") << true << "questions" << "No open questions in this saved version.";
    // The key is outside the label table, so it appears in the sentence as it stands. The output
    // has no such section at all, which reads the same as the empty "questions" list.
    QTest::newRow("unknown key") << true << "risks" << "No risks in this saved version.";
  }
  void emptySections() {
    QFETCH(bool, withOutput);
    QFETCH(QString, section);
    QFETCH(QString, text);
    // The temporary byte array lives to the end of this full expression, and view() copies it into
    // a QString before that.
    auto shown = view(withOutput ? std::optional<Value>(json(kOutput)) : std::nullopt, section.toUtf8().constData());
    QVERIFY(shownLabels(shown.get()).contains(text));
    // The edit control is there exactly when there is an output, so an empty section can still be
    // corrected.
    QCOMPARE(named<QToolButton>(shown.get(), "Edit " + NoteOutputView::label(section).toLower()) != nullptr,
             withOutput);
    QVERIFY(!shown->findChild<QToolButton*>("sourceChip"));
  }

  // Only valid sources get a chip, the block source (no "start_ms") first;
  // a chip opens its own copy of the source.
  void chips() {
    auto shown = view(json(kOutput), "summary");
    QStringList names;
    QStringList texts;
    QList<QToolButton*> chips = shown->findChildren<QToolButton*>("sourceChip");
    for (QToolButton* chip : chips) {
      names << accessibleName(chip);
      texts << chip->text();
    }
    // The numbering counts the chips that are shown: of three sources the one with only a
    // "segment_id" is dropped, which leaves two, and the passage at 65000 ms sorts after the
    // block, which counts as 0.
    QCOMPARE(names, QStringList({"Open related source", "Open related passage 2 of 2"}));
    // 65000 ms are 65 seconds, shown as "01:05"; the block has no time and shows its kind instead.
    QCOMPARE(texts, QStringList({"Text", "01:05"}));
    QTest::mouseClick(chips.at(1), Qt::LeftButton);
    QCOMPARE(opened_.size(), std::size_t{1});
    // The callback gets the whole source map, including "end_ms", which the chip does not show.
    QVERIFY(FakeNotebookApi::same(opened_[0], R"({"recording_id":"A","start_ms":65000,"end_ms":70000})"));
    QVERIFY(desktop_testing::unnamedControls(shown.get()).isEmpty());

    // The image is listed first but starts at 5, while the file has no "start_ms" and counts as 0,
    // so the chips come out as "File", "Image".
    const Value one = json(R"({"draft":{"summary":["x"]},"resolved_sources":{"summary":[[
      {"block_id":"I","kind":"image","start_ms":5},{"block_id":"F","asset_id":"a"}]]}})");
    QCOMPARE(NoteOutputView::sources(one, "summary", 0).size(), std::size_t{2});
    // An index past the last item gives an empty list.
    QCOMPARE(NoteOutputView::sources(one, "summary", 1).size(), std::size_t{0});
    auto images = view(one, "summary");
    texts.clear();
    for (QToolButton* chip : images->findChildren<QToolButton*>("sourceChip")) texts << chip->text();
    QCOMPARE(texts, QStringList({"File", "Image"}));
  }

  // The correction sends the items as they were received and the new
  // paragraphs; a refusal stays in the editor; blank lines send nothing.
  void correcting() {
    auto shown = view(json(kOutput), "summary");
    QTest::mouseClick(named<QToolButton>(shown.get(), "Edit summary"), Qt::LeftButton);
    NoteTextEditor* editor = editorOf(shown.get());
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QString("Edit original summary"));
    auto* field = editor->findChild<QPlainTextEdit*>();
    // Items are joined by a blank line, the same break that paragraphs() splits at, so unchanged
    // text turns back into the same two items.
    QCOMPARE(field->toPlainText(), QString("Budget agreed\n\nShip in May"));

    field->setPlainText(QString::fromUtf8("a\n\n b \n \u00a0\nc"));
    QTest::mouseClick(named<QPushButton>(editor, "Save"), Qt::LeftButton);
    // This is request 0, so opening the view and the editor sent none. "before" repeats the first
    // item with its "extra" field, although the editor showed only its text.
    QVERIFY(FakeNotebookApi::same(api_->requests().at(0),
        R"({"op":"output","command":{"action":"edit","document_id":"N","patch":{"summary":{"before":[{"text":"Budget agreed","extra":1},"Ship in May"],"value":["a","b","c"]}},"now_ms":)" +
            std::to_string(kNowMs) + "}}"));
    // The request stays unanswered until this call. The message of a StorageFailure is shown word
    // for word.
    api_->fail(0, StorageFailure("conflict", "This section changed meanwhile."));
    settle();
    QCOMPARE(editor->error(), std::optional<QString>("This section changed meanwhile."));
    QCOMPARE(changes_, 0);

    // The same editor is still open after the refusal and can save again. The request is still
    // made, with an empty list as its value.
    field->setPlainText("\n  \n\n");
    QTest::mouseClick(named<QPushButton>(editor, "Save"), Qt::LeftButton);
    const Value& patch = *api_->requests().at(1).find("command")->find("patch");
    QVERIFY(FakeNotebookApi::same(*patch.find("summary")->find("value"), "[]"));
    api_->release(1, Value::object());
    settle();
    // The callback runs for the accepted save alone; after the refused one the count was still 0.
    QCOMPARE(changes_, 1);
  }

  // The saved versions: one request, the cards, the current one selected;
  // following the newest draft closes with true; a failure stays; "Close"
  // answers nothing.
  void savedVersions() {
    QWidget host;
    host.show();
    // Three states: the outer optional is empty while the dialog is open, holds an empty inner one
    // after a close without a selection, and holds true after a selection.
    std::optional<std::optional<bool>> answer;
    keepAnswer(answer, &host, *documents_);
    OutputHistory* history = historyOf(&host);
    QVERIFY(history);
    QCOMPARE(history->windowTitle(), QString("Saved versions"));
    QVERIFY(FakeNotebookApi::same(api_->requests().at(0),
                                  R"({"op":"generation_job","command":{"action":"outputs","document_id":"N","before":null}})"));
    api_->release(0, json(R"({"outputs":[
      {"id":"R2","origin":"user","created_at_unix_ms":1772355907000,"draft":{"summary":[{"text":"one"},"two"]}},
      {"id":"R1","origin":"model","created_at_unix_ms":1772355000000,"draft":{}}]})"));
    settle();
    const QStringList texts = shownLabels(history);
    QVERIFY(texts.contains("Your correction"));
    QVERIFY(texts.contains("Model draft"));
    // 1772355907000 ms is 09:05:07 in UTC, so this depends on the zone set in initTestCase().
    QVERIFY(texts.contains("2026-03-01 09:05:07"));
    QCOMPARE(OutputHistory::summaryText(json(R"({"draft":{"summary":[{"text":"one"},"two"]}})")), QString("one\ntwo"));
    QAbstractButton* selected = named(history, "Selected version");
    // R2 is the id that keepAnswer() passes as selected, so its button is disabled and renamed.
    // That leaves R1's as the one "Use this version" button, which the click below relies on.
    QVERIFY(selected && !selected->isEnabled());
    QVERIFY(named(history, "Use this version")->isEnabled());
    QVERIFY(desktop_testing::unnamedControls(history).isEmpty());

    QTest::mouseClick(named(history, "Use this version"), Qt::LeftButton);
    QVERIFY(FakeNotebookApi::same(api_->requests().at(1),
                                  R"({"op":"output","command":{"action":"select","document_id":"N","revision_id":"R1"}})"));
    // Until the request is answered the dialog is busy and cannot be closed with its button.
    QVERIFY(history->busy());
    QVERIFY(!named(history, "Close")->isEnabled());
    // An exception that is not a StorageFailure: the dialog shows its own fixed sentence instead
    // of "lost".
    api_->fail(1, std::runtime_error("lost"));
    settle();
    QVERIFY(shownLabels(history).contains("Could not select this version."));
    // A failure ends the busy state, so the next selection can go out from the same dialog.
    QVERIFY(!history->busy());
    // The failure reads in the theme's error colour, here the dark one's.
    zelvan::ui::applyTheme(&host, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::dark, false));
    auto* error = history->findChild<QLabel*>("error");
    QVERIFY(error);
    // Qt may put off polishing a widget, so it is forced here before the colour is read.
    error->ensurePolished();
    const QColor ink = error->palette().color(error->foregroundRole());
    // The theme is cleared before the comparison because a failing QCOMPARE returns from the
    // function at once and would skip it.
    zelvan::ui::clearTheme(&host);
    QCOMPARE(ink, zelvan::ui::themeColors(zelvan::ui::Brightness::dark).error);

    QTest::mouseClick(named(history, "Use latest model draft automatically"), Qt::LeftButton);
    // A null "revision_id" stands for following the newest draft; a version's own id pins that
    // version.
    QVERIFY(FakeNotebookApi::same(api_->requests().at(2),
                                  R"({"op":"output","command":{"action":"select","document_id":"N","revision_id":null}})"));
    api_->release(2, Value::object());
    settle();
    QCOMPARE(answer, std::optional<std::optional<bool>>(true));
    QVERIFY(!historyOf(&host));

    // "Close" answers no selection; a failed history says what was kept.
    answer.reset();
    // `answer` was emptied first, so a value in it later can only come from this second dialog.
    keepAnswer(answer, &host, *documents_);
    history = historyOf(&host);
    // Index 3 follows the first load, the failed selection and the accepted one.
    api_->fail(3, StorageFailure("unavailable", "Unavailable."));
    settle();
    QVERIFY(shownLabels(history).contains("Version history is unavailable. Your saved notes are retained."));
    QTest::mouseClick(named(history, "Close"), Qt::LeftButton);
    settle();
    // The outer optional is set, so the dialog has ended; the inner one is empty, so nothing was
    // selected.
    QVERIFY(answer.has_value());
    QVERIFY(!answer->has_value());
    // Still four requests: "Close" sent none.
    QCOMPARE(api_->requests().size(), std::size_t{4});
  }
};

ZELVAN_QT_TEST_MAIN(NoteOutputViewTest)
#include "note_output_view_test.moc"
