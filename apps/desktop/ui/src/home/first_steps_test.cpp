// The program in the states a person reaches in their first steps, which a
// walk through every screen passes by: each source of the recording panel,
// an import refused, a library after a recording with notebooks, a filter
// chosen among many notebooks, the largest text, a note's tabs clicked, a
// note of a long title in the dialogs and on the task board, and a note in
// the last of many notebooks, at the window the program opens with and at
// the smallest it takes; what a person must reach shows whole and takes a
// click.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QTest>

#include "assistants/assistant_connections_view.h"
#include "capture/capture_source.h"
#include "home/layout_walk_fixture.h"
#include "library/notebook_library.h"
#include "notes/documents.h"
#include "notes/library_pane.h"
#include "notes/workspace_chrome.h"
#include "qt_test.h"
#include "settings/settings_screen.h"

using namespace layout_walk_fixture;
using desktop_testing::outOfView;
using zelvan::ui::CaptureSource;

namespace first_steps_fixture {

// The window the program opens with and the smallest it takes.
inline void firstWindows() {
  QTest::addColumn<QSize>("size");
  QTest::addRow("1280x720") << QSize(1280, 720);
  QTest::addRow("1021x650") << QSize(1021, 650);
}

// Where `widget` lies in its window.
inline QRect inWindow(QWidget* widget) {
  return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// The shown one of the window's widgets of type `Widget` named `name`.
template <typename Widget>
Widget* shownChild(ProgramHome& program, const QString& name) {
  for (auto* widget : program.window.findChildren<Widget*>(name)) {
    if (widget->isVisible()) return widget;
  }
  return nullptr;
}

// A note's title of 200 characters.
inline const QString kLongTitle =
    QStringLiteral("Quarterly planning review with the product, design and research teams about the roadmap for "
                   "the next two releases, the hiring plan, the budget and the customer interviews of the spring")
        .left(200);

// The library pane shown, once the notes it lists have come.
inline zelvan::ui::LibraryPane* shownLibrary(ProgramHome& program) {
  program.settle();
  zelvan::ui::LibraryPane* shown = nullptr;
  desktop_testing::pumpUntil([&] {
    shown = nullptr;
    for (auto* pane : program.window.findChildren<zelvan::ui::LibraryPane*>()) {
      if (pane->isVisible() && !ProgramHome::loading(pane)) shown = pane;
    }
    return shown != nullptr;
  });
  return shown;
}

// A recording of a second made and its note opened, once the note's tabs
// show and its reads have settled.
inline bool openRecordingsNote(ProgramHome& program) {
  NotebookHome& home = *program.home;
  home.navigate(zelvan::ui::kRecordSection);
  if (!program.startRecording(1'000) || !program.stopRecording()) return false;
  home.closeCapturePanel();
  const std::optional<zelvan::ui::Note> recording = zelvan::ui::latestRecording(program.controller->notes());
  if (!recording) return false;
  wait(home.openRecordingNote(*recording));
  if (!desktop_testing::pumpUntil([&] { return shownChild<QTabBar>(program, QStringLiteral("noteTabs")) != nullptr; }))
    return false;
  program.settle();
  return true;
}

// A note made through the documents service and named `title`; its id.
inline QString noteTitled(NotebookHome& home, const QString& title) {
  const QString id = wait(home.documents()->create(std::nullopt));
  const core::json::Value read = wait(home.documents()->get(id));
  wait(home.documents()->rename(read.find("document") ? *read.find("document") : read, title));
  return id;
}

// `count` notebooks named after their place.
inline QStringList notebooksNamed(int count) {
  QStringList names;
  for (int index = 1; index <= count; ++index) names << QStringLiteral("Notebook %1").arg(index);
  return names;
}

// Writes `count` notes with the library's "New note", a minute apart.
inline bool writeNotes(ProgramHome& program, int count) {
  NotebookHome& home = *program.home;
  home.navigate(zelvan::ui::kLibrarySection);
  for (int note = 0; note < count; ++note) {
    program.clock.advance(std::chrono::minutes(1));
    const std::optional<QString> before = home.openDocumentId();
    QAbstractButton* create = program.shownButton(QStringLiteral("New note"));
    if (!create) return false;
    create->click();
    if (!desktop_testing::pumpUntil([&] { return home.openDocumentId() && home.openDocumentId() != before; }))
      return false;
  }
  return true;
}

}  // namespace first_steps_fixture

using namespace first_steps_fixture;

class FirstStepsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(prepareWalk()); }

  // Whichever source is chosen, the panel's two actions show whole inside
  // the window, under no other part of it, and a click on the start starts;
  // the panel stays clear of the player strip.
  void theRecordPanelKeepsItsActionsInView_data() { firstWindows(); }
  void theRecordPanelKeepsItsActionsInView() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light);
    NotebookHome& home = *program.home;
    home.navigate(zelvan::ui::kRecordSection);
    QVERIFY(program.startRecording(1'000));
    QVERIFY(program.stopRecording());
    home.savedEditorDone(false);
    wait(program.controller->play());
    QVERIFY(desktop_testing::pumpUntil([&] { return program.controller->loadedRecordingId().has_value(); }));
    wait(program.controller->pause());
    home.navigate(zelvan::ui::kTasksSection);
    home.navigate(zelvan::ui::kRecordSection);
    program.settle();
    QWidget* strip = home.playerStripSlot();
    QVERIFY(strip->isVisible());

    for (const auto& [chosen, name] : {std::pair{CaptureSource::microphone, "Microphone"},
                                       std::pair{CaptureSource::computer, "Computer audio"},
                                       std::pair{CaptureSource::microphoneAndComputer, "Microphone & computer"}}) {
      const CaptureSource source = chosen;
      const QString label = QString::fromLatin1(name);
      QAbstractButton* chip = program.shownButton(label);
      QVERIFY2(chip && chip->isEnabled(), qPrintable(label));
      chip->click();
      QVERIFY(desktop_testing::pumpUntil([&] { return program.controller->capture().source() == source; }));
      program.settle();
      for (const char* action : {"Start recording", "Import WAV recording"}) {
        const QString fault = outOfView(program.button(QString::fromLatin1(action)));
        QVERIFY2(fault.isEmpty(), qPrintable(label + ": " + fault));
      }
      QVERIFY2(!inWindow(home.overlaySlot()).intersects(inWindow(strip)), qPrintable(label));
    }
    QAbstractButton* start = program.button(QStringLiteral("Start recording"));
    QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
    QVERIFY(desktop_testing::pumpUntil([&] { return program.controller->capture().active(); }));
    QVERIFY(program.stopRecording());
  }

  // An import the engine refuses leaves its message whole and its
  // "Dismiss" within reach, however long the message.
  void aRefusedImportLeavesItsMessageInReach_data() { firstWindows(); }
  void aRefusedImportLeavesItsMessageInReach() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light);
    NotebookHome& home = *program.home;
    const QString path = QDir(program.folder.path()).filePath("notes.wav");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("This is not a recording.");
    file.close();
    program.devices.dialogs.queue(path);
    home.navigate(zelvan::ui::kRecordSection);
    QAbstractButton* import = program.shownButton(QStringLiteral("Import WAV recording"));
    QVERIFY(import);
    import->click();
    // The controller keeps its message as soon as the engine refuses; the
    // home shows it once the notes are listed again after the refusal.
    QVERIFY(desktop_testing::pumpUntil([&] { return program.controller->message().has_value(); }));
    QVERIFY(desktop_testing::pumpUntil([&] { return home.message() != nullptr; }));
    program.settle();
    QVERIFY(home.message());
    for (QLabel* line : home.message()->findChildren<QLabel*>()) {
      const QString fault = outOfView(line);
      QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
    QAbstractButton* dismiss = desktop_testing::named(home.message(), QStringLiteral("Dismiss"));
    const QString fault = outOfView(dismiss);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QTest::mouseClick(dismiss, Qt::LeftButton, {}, dismiss->rect().center());
    QVERIFY(desktop_testing::pumpUntil([&] { return !program.controller->message().has_value(); }));
  }

  // Notes written, a notebook chosen and all of them again, then a
  // recording: the library lists the recording's note first, whole, at the
  // top of a list scrolled to its top, with no notebook, one or many.
  void theLibraryShowsANewRecordingFirst_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("notebooks");
    for (const int notebooks : {0, 1, 8}) {
      QTest::addRow("1280x720, %d notebooks", notebooks) << QSize(1280, 720) << notebooks;
    }
    QTest::addRow("1021x650, 1 notebook") << QSize(1021, 650) << 1;
  }
  void theLibraryShowsANewRecordingFirst() {
    QFETCH(QSize, size);
    QFETCH(int, notebooks);
    ProgramHome program(size, Brightness::light, Account::signedOut, notebooksNamed(std::max(0, notebooks - 1)));
    NotebookHome& home = *program.home;
    home.navigate(zelvan::ui::kLibrarySection);
    QVERIFY(writeNotes(program, 3));
    if (notebooks > 0) {
      // The last one made as a person makes it, and chosen so.
      QAbstractButton* make = program.shownButton(QStringLiteral("New notebook"));
      QVERIFY(make);
      make->click();
      QDialog* name = nullptr;
      QVERIFY(desktop_testing::pumpUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
          if (auto* shown = qobject_cast<QDialog*>(top); shown && shown->isVisible()) name = shown;
        }
        return name != nullptr;
      }));
      name->findChild<QLineEdit*>()->setText(QStringLiteral("Work meetings"));
      QAbstractButton* save = desktop_testing::named(name, QStringLiteral("Save"));
      QVERIFY(save);
      save->click();
      QVERIFY(program.shownButton(QStringLiteral("Add existing notes")));
      shownLibrary(program)->findChild<zelvan::ui::NotebookPicker*>()->choose(QStringLiteral("@all"));
      QVERIFY(desktop_testing::pumpUntil([&] { return !program.button(QStringLiteral("Add existing notes")); }));
    }
    program.clock.advance(std::chrono::minutes(1));
    home.navigate(zelvan::ui::kRecordSection);
    QVERIFY(program.startRecording(3'000));
    QVERIFY(program.stopRecording());
    home.savedEditorDone(false);
    home.navigate(zelvan::ui::kLibrarySection);

    const auto shownList = [&]() -> QListView* {
      zelvan::ui::LibraryPane* pane = shownLibrary(program);
      return pane ? pane->list() : nullptr;
    };
    QVERIFY(desktop_testing::pumpUntil([&] { return shownList() && shownList()->model()->rowCount() == 4; }));
    // The library may be made again as its reads settle: the list is looked
    // up after that.
    program.settle();
    QListView* list = shownList();
    QVERIFY(list);
    const QModelIndex first = list->model()->index(0, 0);
    QCOMPARE(first.data(Qt::AccessibleDescriptionRole).toString().endsWith(QStringLiteral("Audio and notes")), true);
    QCOMPARE(list->verticalScrollBar()->value(), 0);
    QCOMPARE(list->indexAt(QPoint(4, 1)), first);
    QCOMPARE(list->visualRect(first).top(), 0);
  }

  // With many notebooks the top part of the library takes what it needs up
  // to its share of the pane, where it scrolls; the filter chosen stays in
  // view as the library is built anew for it.
  void theLibraryKeepsItsFiltersInView_data() { firstWindows(); }
  void theLibraryKeepsItsFiltersInView() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light, Account::signedOut, notebooksNamed(5));
    QVERIFY(writeNotes(program, 3));
    zelvan::ui::LibraryPane* pane = shownLibrary(program);
    QVERIFY(pane);
    auto* top = pane->findChild<QScrollArea*>(QStringLiteral("libraryTop"));
    QVERIFY(top && top->widget());
    const int share = int(pane->height() * zelvan::ui::LibraryPane::kTopShare);
    if (top->widget()->height() <= share) {
      QCOMPARE(top->height(), top->widget()->height());
    } else {
      // It ends at the end of its last whole line within its share.
      QVERIFY2(top->height() > share - 60 && top->height() <= share, qPrintable(QString::number(top->height())));
    }
    QAbstractButton* trash = desktop_testing::named(pane, QStringLiteral("Trash"));
    QVERIFY(trash);
    top->ensureWidgetVisible(trash, 0, 0);
    trash->click();
    QVERIFY(desktop_testing::pumpUntil([&] {
      zelvan::ui::LibraryPane* now = shownLibrary(program);
      QAbstractButton* chosen = now ? desktop_testing::named(now, QStringLiteral("Trash")) : nullptr;
      return now != pane && chosen && chosen->isChecked();
    }));
    program.settle();
    const QString fault = outOfView(desktop_testing::named(shownLibrary(program), QStringLiteral("Trash")));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
  }

  // At the largest text size the library's labels and buttons show whole,
  // an empty list's lines too.
  void theLibraryShowsItsTextsWholeAtTheLargestSize_data() { firstWindows(); }
  void theLibraryShowsItsTextsWholeAtTheLargestSize() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light, Account::signedOut, kTwoNotebooks, 1.3);
    program.home->navigate(zelvan::ui::kLibrarySection);
    zelvan::ui::LibraryPane* pane = shownLibrary(program);
    QVERIFY(pane);
    QVERIFY(desktop_testing::shownTexts(pane).contains(QStringLiteral("A place for every thought.")));
    const QStringList faults = desktop_testing::layoutFaults(pane);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  }

  // A recording's note: after a click on any tab, the tabs in view show
  // whole, beside the scroll buttons, and the row's menu of all sections
  // stays.
  void theNoteTabsStayWholeAfterAClick_data() { firstWindows(); }
  void theNoteTabsStayWholeAfterAClick() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light);
    QVERIFY(openRecordingsNote(program));
    const auto tabs = [&program] { return shownChild<QTabBar>(program, QStringLiteral("noteTabs")); };
    const bool menu = desktop_testing::named<QToolButton>(&program.window, QStringLiteral("All sections")) != nullptr;
    for (int tab = 0; tab < tabs()->count(); ++tab) {
      QTabBar* bar = tabs();
      const QString name = bar->tabText(tab);
      const QRect area = bar->tabRect(tab) & bar->rect();
      if (area.width() < 8) continue;
      QTest::mouseClick(bar, Qt::LeftButton, {}, area.center());
      QVERIFY(desktop_testing::pumpUntil([&] { return tabs() && tabs()->currentIndex() == tab; }));
      program.settle();
      bar = tabs();
      QCOMPARE(desktop_testing::named<QToolButton>(&program.window, QStringLiteral("All sections")) != nullptr, menu);
      int arrowsFrom = bar->width();
      for (QToolButton* arrow : bar->findChildren<QToolButton*>()) {
        if (arrow->isVisible()) arrowsFrom = std::min(arrowsFrom, arrow->x());
      }
      const QRect seen(0, 0, arrowsFrom, bar->height());
      for (int other = 0; other < bar->count(); ++other) {
        const QRect at = bar->tabRect(other);
        QVERIFY2(seen.contains(at) || !seen.intersects(at),
                 qPrintable(name + " clicked: " + bar->tabText(other) + QStringLiteral(" shows cut, at %1 to %2 of %3")
                                                      .arg(at.left()).arg(at.right()).arg(arrowsFrom)));
      }
    }
  }

  // A recording's note in the smallest window, in both brightnesses: once
  // the "Summary" or the "Mind map" tab is chosen, its page shows at least
  // half the window's height, the header above the tabs scrolled away; the
  // tab bar stays in view above it.
  void aNotesPagesGetHalfTheWindow_data() {
    QTest::addColumn<Brightness>("brightness");
    QTest::addRow("light") << Brightness::light;
    QTest::addRow("dark") << Brightness::dark;
  }
  void aNotesPagesGetHalfTheWindow() {
    QFETCH(Brightness, brightness);
    ProgramHome program(QSize(1021, 650), brightness);
    QVERIFY(openRecordingsNote(program));
    for (const QString& name : {QStringLiteral("Summary"), QStringLiteral("Mind map")}) {
      QTabBar* bar = shownChild<QTabBar>(program, QStringLiteral("noteTabs"));
      int tab = 0;
      while (tab < bar->count() && bar->tabText(tab) != name) ++tab;
      QVERIFY2(tab < bar->count(), qPrintable(name));
      // Pressed where it shows, else chosen as from the row's menu.
      if (const QRect at = bar->tabRect(tab) & bar->rect(); at.width() > 8) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, at.center());
      } else {
        bar->setCurrentIndex(tab);
      }
      program.settle();
      auto* pages = shownChild<QStackedWidget>(program, QStringLiteral("notePages"));
      QVERIFY2(pages && pages->currentIndex() == tab, qPrintable(name));
      // What of the page lies in the window and in every area that clips it.
      QRect seen = inWindow(pages->currentWidget());
      for (QWidget* above = pages->currentWidget()->parentWidget(); above; above = above->parentWidget()) {
        seen &= inWindow(above);
      }
      bar = shownChild<QTabBar>(program, QStringLiteral("noteTabs"));
      QVERIFY2(program.window.rect().contains(inWindow(bar)), qPrintable(name + ": the tab bar is out of view"));
      QVERIFY2(seen.height() >= program.window.height() / 2,
               qPrintable(name + QStringLiteral(": its page shows %1 of %2 high").arg(seen.height())
                                     .arg(program.window.height())));
    }
  }

  // A note with a title of 200 characters: the dialogs that list notes to
  // choose keep to their width, each label whole or cut with an ellipsis,
  // and inside the window with its margin.
  void dialogsThatListNotesKeepToTheirBox_data() { firstWindows(); }
  void dialogsThatListNotesKeepToTheirBox() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light);
    NotebookHome& home = *program.home;
    const std::shared_ptr<zelvan::ui::Documents>& documents = home.documents();
    noteTitled(home, kLongTitle);
    home.navigate(zelvan::ui::kSettingsSection);
    program.settle();
    auto* settings = home.findChild<zelvan::ui::SettingsScreen*>();
    QVERIFY(settings);
    settings->showSection(QStringLiteral("integrations"));
    QStringList faults;
    const auto opened = [&](const QString& screen, const std::function<void()>& open) {
      open();
      QDialog* dialog = nullptr;
      desktop_testing::pumpUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
          if (auto* shown = qobject_cast<QDialog*>(top); shown && shown->isVisible()) dialog = shown;
        }
        return dialog && !desktop_testing::shownTexts(dialog).isEmpty() && !ProgramHome::loading(dialog);
      });
      if (!dialog) return faults << screen + ": does not open", void();
      program.settle();
      faults << ProgramHome::ledBy(screen, desktop_testing::layoutFaults(dialog));
      if (const QString place = desktop_testing::dialogPlaceFault(dialog, &program.window); !place.isEmpty()) {
        faults << screen + ": " + place;
      }
      dialog->reject();
      program.settle();
    };
    for (const char* add : {"Add folder automation", "Add webhook automation"}) {
      QAbstractButton* press = program.shownButton(QString::fromLatin1(add));
      QVERIFY2(press, add);
      opened(QString::fromLatin1(add), [press] { press->click(); });
    }
    // The assistant's access dialog, as its panel opens it for a client.
    zelvan::ui::AssistantAccessInputs access;
    access.readNotes = [documents]() { return documents->list(std::nullopt); };
    auto* dialog = new zelvan::ui::AssistantAccessDialog(std::move(access), &program.window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    opened(QStringLiteral("Assistant access"), [dialog] { dialog->open(); });
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  }

  // A task of a note with a long title: its card's link to the note keeps
  // to the card, "From " and the title cut at its end, the whole of it its
  // tooltip.
  void aTaskCardKeepsItsNoteLinkInside_data() { firstWindows(); }
  void aTaskCardKeepsItsNoteLinkInside() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light);
    NotebookHome& home = *program.home;
    const QString id = noteTitled(home, kLongTitle);
    core::json::Value create = desktop_testing::json(
        R"({"op":"tasks","command":{"action":"create","column_id":null,"title":"Send the notes",)"
        R"("owner":null,"due_date":null,"now_ms":1700000000000}})");
    create.find("command")->set("document_id", id.toStdString());
    wait(program.controller->backend().call(create));
    home.navigate(zelvan::ui::kTasksSection);
    const auto findLink = [&] {
      return desktop_testing::named<QPushButton>(&program.window, QStringLiteral("From ") + kLongTitle);
    };
    QVERIFY(desktop_testing::pumpUntil([&] { return findLink() != nullptr; }));
    // The board makes its cards again once its first read settles: the
    // link is looked up after that, not kept from before.
    program.settle();
    QPushButton* link = findLink();
    QVERIFY(link);
    QCOMPARE(link->toolTip(), QStringLiteral("From ") + kLongTitle);
    QVERIFY2(link->text().startsWith(QStringLiteral("From Quarterly")), qPrintable(link->text()));
    const QString fault = outOfView(link);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    const QStringList faults = desktop_testing::layoutFaults(link->parentWidget());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  }

  // A note in the last of many notebooks: "Move to notebook" opens on its
  // current notebook, whole in view.
  void moveToNotebookShowsTheCurrentChoice_data() { firstWindows(); }
  void moveToNotebookShowsTheCurrentChoice() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light, Account::signedOut, notebooksNamed(8));
    NotebookHome& home = *program.home;
    zelvan::ui::Notebooks notebooks(program.controller->backend(), program.clock);
    const zelvan::ui::NotebookFolder last = wait(notebooks.create(QStringLiteral("Zoology")));
    const QString id = wait(home.documents()->create(last.id()));
    home.navigate(zelvan::ui::kLibrarySection);
    QAbstractButton* reload = program.shownButton(QStringLiteral("Refresh library"));
    QVERIFY(reload);
    reload->click();
    QVERIFY(desktop_testing::pumpUntil([&] {
      return desktop_testing::listRow(&program.window, QStringLiteral("Notebooks"), QStringLiteral("Zoology")).first;
    }));
    home.openDocument(id);
    QToolButton* move = nullptr;
    QVERIFY(desktop_testing::pumpUntil([&] {
      move = program.window.findChild<QToolButton*>(QStringLiteral("noteFolder"));
      return move && move->isVisible() && desktop_testing::accessibleName(move) == QStringLiteral("Zoology");
    }));
    QVERIFY(move);
    move->click();
    zelvan::ui::MoveToNotebook* dialog = nullptr;
    QVERIFY(desktop_testing::pumpUntil([&] {
      dialog = program.window.findChild<zelvan::ui::MoveToNotebook*>();
      return dialog && dialog->isVisible();
    }));
    program.settle();
    auto* current = dialog->findChild<QToolButton*>(QStringLiteral("move-target-") + last.id());
    QVERIFY(current && current->isChecked());
    const QString fault = outOfView(current);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    dialog->reject();
  }
};

ZELVAN_QT_TEST_MAIN(FirstStepsTest)
#include "first_steps_test.moc"
