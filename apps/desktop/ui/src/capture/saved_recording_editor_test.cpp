// The editor of a just-saved recording over the scripted request interface:
// what it loads, which titles it sends, and the move to a notebook.
#include "capture/saved_recording_editor.h"

#include <QAccessible>
#include <QApplication>
#include <QScopeGuard>
#include <QVBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "fake_notebook_api.h"
#include "library/notebook_library.h"
#include "qt_test.h"
#include "test_json.h"
#include "testing/drawn_icons.h"
#include "widget_lookup.h"
#include "widgets/controls.h"
#include "widgets/theme.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::SavedRecordingEditor;

namespace {

constexpr std::int64_t kNowMs = 1'800'000'000'000;

using desktop_testing::json;

void settle() { desktop_testing::settle(4); }

const char* kNote = R"({"document":{"id":"D","title":"Recording 1","organization":{"notebook_id":null}}})";
const char* kFolders = R"([{"id":"F","name":"Work","version":1,"count":0,"created_at_unix_ms":1,"updated_at_unix_ms":2}])";

struct Editor {
  std::shared_ptr<FakeNotebookApi> api = std::make_shared<FakeNotebookApi>();
  channel::FakeClock clock{kNowMs};
  QStringList opened;
  QStringList renamed;
  int done = 0;
  int filed = 0;
  std::unique_ptr<SavedRecordingEditor> editor;

  Editor() {
    api->answer("documents", "for_recording", json(kNote));
    api->answer("notebooks", "list", json(kFolders));
    SavedRecordingEditor::Inputs in;
    in.backend = api;
    in.clock = &clock;
    in.recordingId = "R";
    in.onOpen = [this](QString id) { opened << id; };
    in.onRenamed = [this](QString title) { renamed << title; };
    in.onDone = [this] { ++done; };
    in.onFiled = [this] { ++filed; };
    editor = std::make_unique<SavedRecordingEditor>(std::move(in));
    editor->show();
    settle();
  }
  // The engine's answer to a rename: "Q3 plan" stored, or refused.
  void answerRename(bool refused) {
    if (refused) {
      api->refuse("documents", "rename", zelvan::ui::StorageFailure("conflict", "The title changed meanwhile."));
    } else {
      api->answer("documents", "rename", json(R"({"id":"D","title":"Q3 plan","organization":{"notebook_id":null}})"));
    }
  }
  QAbstractButton* button(const QString& name) { return named(editor.get(), name); }
  void type(const QString& title) { named<QPlainTextEdit>(editor.get(), "Note title")->setPlainText(title); }
  QStringList renames() const {
    QStringList out;
    for (const QString& text : api->texts()) {
      if (text.contains(R"("op":"rename")")) out << text;
    }
    return out;
  }
};

}  // namespace

class SavedRecordingEditorTest : public QObject {
  Q_OBJECT

 private slots:
  // The note and the notebooks are read; an unchanged title opens the
  // note without a rename.
  void openingUnchanged() {
    Editor e;
    QCOMPARE(e.api->texts(),
             QStringList({R"({"op":"documents","command":{"op":"for_recording","recording_id":"R"}})",
                          R"({"op":"notebooks","command":{"action":"list"}})"}));
    QVERIFY(e.button("Notebook: Unfiled"));
    QVERIFY(!e.button("Save title")->isEnabled());
    QCOMPARE(desktop_testing::unnamedControls(e.editor.get()), QStringList());
    QTest::mouseClick(e.button("Open note"), Qt::LeftButton);
    settle();
    QCOMPARE(e.opened, QStringList({"D"}));
    QVERIFY(e.renames().isEmpty());
    QTest::mouseClick(e.button("Done"), Qt::LeftButton);
    settle();
    QCOMPARE(e.done, 1);
  }

  // Styled by the theme, whose type and padding are larger than the
  // defaults, the title field still shows two lines: a one-line title
  // shows no scroll bar.
  void theTitleFieldShowsTwoLinesOnceStyled() {
    Editor e;
    zelvan::ui::applyTheme(e.editor.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    e.editor->resize(420, 600);
    settle();
    auto* field = named<QPlainTextEdit>(e.editor.get(), "Note title");
    QVERIFY(field);
    field->setPlainText(QStringLiteral("Audio note 2026-12-20 22:42"));
    settle();
    QVERIFY(!field->verticalScrollBar()->isVisible());
    const int lines = field->fontMetrics().lineSpacing() * 2;
    QVERIFY2(field->viewport()->height() >= lines + 2 * field->document()->documentMargin(),
             qPrintable(QStringLiteral("%1 for %2").arg(field->viewport()->height()).arg(lines)));
  }

  // Titles: blank is refused unsent; spaces around are trimmed and the
  // field shows what was stored, which the home hears of; an engine
  // refusal keeps the text.
  void titles_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("sent");
    QTest::newRow("blank") << "   " << false << "Enter a note title." << "   " << 0;
    QTest::newRow("trimmed") << "  Q3 plan  " << false << "" << "Q3 plan" << 1;
    QTest::newRow("refused") << "Q4" << true << "The title changed meanwhile." << "Q4" << 1;
  }
  void titles() {
    QFETCH(QString, typed);
    QFETCH(bool, refused);
    QFETCH(QString, shown);
    QFETCH(QString, field);
    QFETCH(int, sent);
    Editor e;
    e.answerRename(refused);
    e.type(typed);
    QVERIFY(e.button("Save title")->isEnabled());
    QTest::mouseClick(e.button("Open note"), Qt::LeftButton);
    settle();
    QCOMPARE(e.renames().size(), sent);
    if (sent) {
      QVERIFY(FakeNotebookApi::same(e.api->requests().back(),
                                    QString(R"({"op":"documents","command":{"op":"rename","id":"D",)"
                                            R"("expected_title":"Recording 1","title":"%1","now_ms":%2}})")
                                        .arg(typed.trimmed())
                                        .arg(kNowMs)
                                        .toStdString()));
    }
    QCOMPARE(e.editor->typedTitle(), field);
    QCOMPARE(e.editor->error().value_or(""), shown);
    QCOMPARE(e.opened, shown.isEmpty() ? QStringList({"D"}) : QStringList());
    QCOMPARE(e.renamed, shown.isEmpty() ? QStringList({"Q3 plan"}) : QStringList());
  }

  void aTitleSavedByReturnIsTold_data() {
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("byButton");
    QTest::addColumn<QStringList>("told");
    QTest::newRow("saved by Return") << false << false << QStringList{"Title saved"};
    QTest::newRow("refused by Return") << true << false << QStringList();
    QTest::newRow("saved by Save title") << false << true << QStringList{"Title saved"};
    QTest::newRow("refused by Save title") << true << true << QStringList();
  }
  // A title saved with Return, or with Space on "Save title", is told in
  // words, as a notice a screen reader reads, the focus in the field (the
  // editor's buttons are off while it saves, "Save title" after it): never
  // passed on out of the editor; a refused one tells its error instead.
  void aTitleSavedByReturnIsTold() {
    QFETCH(bool, refused);
    QFETCH(bool, byButton);
    QFETCH(QStringList, told);
    Editor e;
    e.answerRename(refused);
    // In a window with a control after the editor, as the home's sidebar.
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->addWidget(e.editor.get());
    column->addWidget(new QPushButton(QStringLiteral("Record"), &window));
    const auto unparent = qScopeGuard([&e] { e.editor->setParent(nullptr); });
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* field = named<QPlainTextEdit>(e.editor.get(), "Note title");
    field->setFocus(Qt::TabFocusReason);
    e.type("Q3 plan");
    if (byButton) {
      QAbstractButton* save = e.button("Save title");
      save->setFocus(Qt::TabFocusReason);
      QTest::keyClick(save, Qt::Key_Space);
    } else {
      QTest::keyClick(field, Qt::Key_Return);
    }
    settle();
    QCOMPARE(e.renames().size(), 1);
    QCOMPARE(desktop_testing::shownNotices(e.editor.get()), told);
    QVERIFY2(field->hasFocus(), qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName()
                                                                        : QStringLiteral("nothing")));
  }

  // A move saves first: a failed save opens no dialog; after a move the
  // new notebook's name shows, and the caller is told the note was filed.
  void moving() {
    Editor e;
    // The notebook button shows a folder, the title field's label an edit
    // icon.
    QVERIFY(desktop_testing::showsIcon(e.button("Notebook: Unfiled"), zelvan::ui::Icon::folder));
    // A long name takes two lines at most, the second cut with an ellipsis.
    QVERIFY(dynamic_cast<zelvan::ui::ElidedPushButton*>(e.button("Notebook: Unfiled")));
    QVERIFY(desktop_testing::showsIcon(e.editor->findChild<QLabel*>("saved-recording-title-icon"),
                                       zelvan::ui::Icon::pencil, 18));
    e.type("   ");
    QTest::mouseClick(e.button("Notebook: Unfiled"), Qt::LeftButton);
    settle();
    QVERIFY(!e.editor->findChild<zelvan::ui::MoveToNotebook*>());
    QCOMPARE(e.editor->error(), std::optional<QString>("Enter a note title."));
    QCOMPARE(e.filed, 0);

    e.type("Recording 1");
    e.api->answer("notebooks", "assign", json("{}"));
    QTest::mouseClick(e.button("Notebook: Unfiled"), Qt::LeftButton);
    settle();
    auto* dialog = e.editor->findChild<zelvan::ui::MoveToNotebook*>();
    QVERIFY(dialog);
    e.api->answer("documents", "for_recording",
                  json(R"({"document":{"id":"D","title":"Recording 1","organization":{"notebook_id":"F"}}})"));
    QTest::mouseClick(named(dialog, "Work"), Qt::LeftButton);
    settle();
    QVERIFY(FakeNotebookApi::same(
        e.api->requests()[e.api->requests().size() - 3],
        QString(R"({"op":"notebooks","command":{"action":"assign","notebook_id":"F",)"
                R"("changes":[{"document_id":"D","before":null}],"now_ms":%1}})")
            .arg(kNowMs)
            .toStdString()));
    QVERIFY(e.button("Notebook: Work"));
    QVERIFY(!e.editor->saving());
    QCOMPARE(e.filed, 1);
  }

  // A failed read offers a retry.
  void retry() {
    auto api = std::make_shared<FakeNotebookApi>();
    channel::FakeClock clock{kNowMs};
    api->refuse("documents", "for_recording", zelvan::ui::StorageFailure::closed());
    SavedRecordingEditor::Inputs in;
    in.backend = api;
    in.clock = &clock;
    in.recordingId = "R";
    SavedRecordingEditor editor(std::move(in));
    editor.show();
    settle();
    QCOMPARE(editor.error(), std::optional<QString>("Notebook is locked."));
    api->answer("documents", "for_recording", json(kNote));
    api->answer("notebooks", "list", json(kFolders));
    QTest::mouseClick(named(&editor, "Retry"), Qt::LeftButton);
    settle();
    QVERIFY(editor.document());
    QVERIFY(named(&editor, "Notebook: Unfiled"));
  }
};

ZELVAN_QT_TEST_MAIN(SavedRecordingEditorTest)
#include "saved_recording_editor_test.moc"
