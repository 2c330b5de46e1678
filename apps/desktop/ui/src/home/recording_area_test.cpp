// The home screen's recording area over the real engine and the microphone
// session on a recorder of the test's own: the panel and its saved view,
// the pill, the banner, the live preview switch, the quick menu, the
// player strip and the import of a WAV file.
#include "home/recording_area.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "accessible_names.h"
#include "home/recording_home_rig.h"
#include "notes/documents.h"
#include "notes/workspace_chrome.h"
#include "qt_test.h"
#include "testing/controller_rig.h"
#include "translation/live_translation.h"
#include "widget_lookup.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/page_stack.h"
#include "widgets/reading_order.h"

using core::json::Value;
using zelvan::ui::CaptureArea;
using zelvan::ui::HeroCapturePanel;
using zelvan::ui::Note;
using zelvan::ui::PlayerStrip;
using zelvan::ui::QuickRecordingMenu;
using zelvan::ui::RecordingBanner;
using namespace recording_home_fixture;

namespace recording_area_fixture {

CaptureArea* overlayOf(zelvan::ui::NotebookHome& home) {
  return home.overlaySlot()->findChild<CaptureArea*>();
}
CaptureArea* pageOf(zelvan::ui::NotebookHome& home) {
  return qobject_cast<CaptureArea*>(home.pages()->widget(zelvan::ui::kRecordSection));
}

bool logs(const std::vector<std::string>& log, const std::string& step) {
  return std::find(log.begin(), log.end(), step) != log.end();
}

// The shown button under `root` whose accessible name is `name`.
QAbstractButton* shownButton(QWidget* root, const QString& name) {
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (button->isVisible() && desktop_testing::accessibleName(button) == name) return button;
  }
  return nullptr;
}

// Opens the recording panel with "Record" pressed from the keyboard in the
// rig's active window; the button, or none.
QAbstractButton* openPanelFromTheKeyboard(HomeRig& rig) {
  rig.window.activateWindow();
  if (!QTest::qWaitForWindowActive(&rig.window)) return nullptr;
  QAbstractButton* record = shownButton(rig.home, "Record");
  if (!record) return nullptr;
  record->setFocus(Qt::TabFocusReason);
  QTest::keyClick(record, Qt::Key_Space);
  return record;
}

// Whether `widget` sits in the chrome's sidebar or in its body (the page).
bool sidebarOrBody(zelvan::ui::WorkspaceChrome* chrome, QWidget* widget) {
  return chrome->sidebar()->isAncestorOf(widget) || chrome->body()->isAncestorOf(widget) ||
         !chrome->isAncestorOf(widget);
}

// Opens the quick menu from its button and checks that the whole of its
// content shows, with no scroll bar, and that `key` takes the focus into
// it; closes it again.
void opensFittedWithTheKeyboard(QuickRecordingMenu* quick, Qt::Key key, const char* when) {
  quick->setFocus(Qt::TabFocusReason);
  QTest::keyClick(quick, Qt::Key_Space);
  QVERIFY2(spinUntil([&] { return quick->menuOpen(); }), when);
  settle();
  QScrollArea* popover = quick->popover();
  QVERIFY2(!popover->verticalScrollBar()->isVisible(), when);
  const QRect seen = popover->viewport()->rect();
  const QRect shown(popover->mapTo(quick->menu(), QPoint()), popover->size());
  QVERIFY2(quick->menu()->rect().contains(shown), when);
  for (QAbstractButton* button : popover->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(popover)) continue;
    const QRect place(button->mapTo(popover->viewport(), QPoint()), button->size());
    QVERIFY2(seen.contains(place), qPrintable(QString::fromLatin1(when) + ": " + button->text() + " is cut off"));
    QVERIFY2(button->width() >= button->minimumSizeHint().width(), qPrintable(button->text()));
  }
  QVERIFY2(quick->menu()->windowHandle(), when);
  QTest::keyClick(quick->menu()->windowHandle(), key);
  QWidget* focused = QApplication::focusWidget();
  QVERIFY2(focused && popover->isAncestorOf(focused) && (focused->focusPolicy() & Qt::TabFocus),
           qPrintable(QString::fromLatin1(when) + ": the focus is on " +
                      (focused ? desktop_testing::accessibleName(focused) : QStringLiteral("nothing"))));
  quick->setMenuOpen(false);
  QVERIFY2(!quick->menuOpen(), when);
}

}  // namespace recording_area_fixture

using namespace recording_area_fixture;

class RecordingAreaTest : public QObject {
  Q_OBJECT

 private slots:
  // The overlay through a capture: no saved view while it runs, the pill
  // while collapsed, and the saved recording once it ends.
  void theOverlayFollowsACapture() {
    HomeRig rig;
    CaptureArea* overlay = overlayOf(*rig.home);
    QVERIFY(overlay);
    // The processing selector stands above the live preview switch.
    auto* selector = overlay->findChild<QLabel*>("processing-selector");
    QVERIFY(selector);
    QCOMPARE(selector->text(),
             "Local model " + zelvan::ui::RecordingActions::currentLocalModel(rig.controller().settings()));
    const QPointer<QLabel> kept(selector);
    QVERIFY(rig.startRecording());
    // Each change of the home redraws the overlay with the same selector.
    QCOMPARE(overlay->findChildren<QLabel*>("processing-selector"), QList<QLabel*>{kept.data()});
    QVERIFY(rig.home->overlaySlot()->isVisible());
    QCOMPARE(overlay->panel()->view(), HeroCapturePanel::View::recording);
    QVERIFY(!overlay->panel()->inputs().lastCapture);
    QVERIFY(!overlay->panel()->inputs().savedEditor);
    QVERIFY(!overlay->previewSwitch()->isEnabled());
    QVERIFY(desktop_testing::unnamedControls(overlay).isEmpty());
    // The overlay stands 16 under the title bar and 20 from the right.
    const QRect placed = rig.home->overlaySlot()->geometry();
    QCOMPARE(placed.top(), zelvan::ui::WorkspaceChrome::kTitleBarHeight + 16);
    QCOMPARE(rig.home->overlaySlot()->parentWidget()->width() - placed.right() - 1, 20);

    // "Collapse to pill" shows the pill; its stop ends the capture and the
    // overlay comes back expanded on the saved recording.
    QAbstractButton* collapse = desktop_testing::named(overlay, "Collapse to pill");
    QVERIFY(collapse);
    collapse->click();
    QVERIFY(rig.home->capturePanelCollapsed());
    QVERIFY(overlay->pill()->isVisibleTo(overlay));
    QVERIFY(!overlay->panel()->isVisibleTo(overlay));
    QVERIFY(desktop_testing::unnamedControls(overlay->pill()).isEmpty());
    overlay->pill()->stop()->click();
    QVERIFY(spinUntil([&] { return !rig.controller().capture().active() && rig.controller().selected(); }));
    QVERIFY(spinUntil([&] { return overlay->panel()->view() == HeroCapturePanel::View::saved; }));
    QVERIFY(rig.home->overlaySlot()->isVisible());
    QVERIFY(!rig.home->capturePanelCollapsed());
    QVERIFY(overlay->panel()->isVisibleTo(overlay));
    QVERIFY(!overlay->pill()->isVisibleTo(overlay));
    const QString captured = rig.controller().selected()->id();
    QCOMPARE(overlay->panel()->inputs().lastCapture->id(), captured);
    QVERIFY(overlay->panel()->inputs().savedEditor);
    QCOMPARE(overlay->panel()->inputs().savedEditor->objectName(), "saved-recording-" + captured);
    QVERIFY(overlay->previewSwitch()->isEnabled());
    QVERIFY(desktop_testing::unnamedControls(overlay).isEmpty());

    // The note filed in a notebook from the editor: the library reads the
    // notebook data again at once, the editor staying open.
    QVERIFY(!rig.savedEditors.made.empty());
    const int filedAt = rig.home->workspaceRevision();
    QVERIFY(rig.savedEditors.made.back().onFiled);
    rig.savedEditors.made.back().onFiled();
    QCOMPARE(rig.home->workspaceRevision(), filedAt + 1);
    QVERIFY(rig.home->overlaySlot()->isVisible());
    QCOMPARE(overlay->panel()->inputs().lastCapture->id(), captured);

    // The saved editor's "Done" closes the overlay and forgets the capture.
    const int revision = rig.home->workspaceRevision();
    rig.savedEditors.made.back().onDone();
    QVERIFY(!rig.home->capturePanelOpen());
    QVERIFY(!rig.home->lastCaptureId());
    QCOMPARE(rig.home->workspaceRevision(), revision + 1);
    QVERIFY(!rig.home->overlaySlot()->isVisible());
  }

  // While a recording runs the panel carries the live translation's
  // controls over the controller's live translation, hidden while it is
  // off; its retry reaches the service.
  void theLiveTranslationControlsGoWithTheRecording() {
    HomeRig rig;
    CaptureArea* overlay = overlayOf(*rig.home);
    QVERIFY(!overlay->panel()->inputs().liveTranslationControls);
    QVERIFY(rig.startRecording());
    auto* controls =
        qobject_cast<zelvan::ui::LiveTranslationControls*>(overlay->panel()->inputs().liveTranslationControls);
    QVERIFY(controls);
    QVERIFY(overlay->panel()->isAncestorOf(controls));
    QVERIFY(!controls->isVisibleTo(overlay->panel()));
    // Hidden with the row: found by its name alone.
    QAbstractButton* retry = nullptr;
    for (QAbstractButton* button : controls->findChildren<QAbstractButton*>()) {
      if (button->accessibleName() == zelvan::ui::LiveTranslationControls::kRetryName) retry = button;
    }
    QVERIFY(retry);
    retry->click();
    const std::vector<QString>& calls = rig.notebook.record->calls;
    QVERIFY(std::find(calls.begin(), calls.end(), QString("LiveTranslation.retry")) != calls.end());
    // The same controls stay through the panel's next refreshes.
    overlay->refresh();
    settle();
    QCOMPARE(overlay->panel()->inputs().liveTranslationControls, static_cast<QWidget*>(controls));
  }

  // "Record" from the keyboard opens the panel with the focus in it;
  // Escape closes it and gives the focus back. While a capture runs Escape
  // collapses the panel to its pill.
  void theKeyboardOpensAndClosesTheRecordingPanel() {
    HomeRig rig;
    QWidget* slot = rig.home->overlaySlot();
    QAbstractButton* record = openPanelFromTheKeyboard(rig);
    QVERIFY(record);
    QVERIFY(slot->isVisible());
    QVERIFY(slot->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!rig.home->capturePanelOpen());
    QVERIFY(!slot->isVisible());
    QCOMPARE(QApplication::focusWidget(), record);

    QTest::keyClick(record, Qt::Key_Space);
    QVERIFY(slot->isAncestorOf(QApplication::focusWidget()));
    QVERIFY(rig.startRecording());
    const QList<QWidget*> panelControls = zelvan::ui::readingOrder(slot);
    QVERIFY(!panelControls.isEmpty());
    panelControls.front()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(panelControls.front(), Qt::Key_Escape);
    QVERIFY(rig.home->capturePanelCollapsed());
    QVERIFY(overlayOf(*rig.home)->pill()->isVisible());
    QCOMPARE(QApplication::focusWidget(), record);
    QVERIFY(rig.stopRecording());
  }

  // Control+Shift+R from the page: the panel takes the focus on its first
  // control once the recording runs, its controls come first in the Tab
  // order, Pause pressed leaves the focus on Resume, the pill and the panel
  // hand it to each other, and Stop leaves it on the saved view.
  void theRecordingPanelHoldsTheKeyboard() {
    HomeRig rig;
    rig.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&rig.window));
    QWidget* slot = rig.home->overlaySlot();
    auto* chrome = rig.home->findChild<zelvan::ui::WorkspaceChrome*>();
    QAbstractButton* library = shownButton(chrome->sidebar(), "Library");
    QVERIFY(library);
    library->setFocus(Qt::TabFocusReason);
    const auto focusedName = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? desktop_testing::accessibleName(now) : QStringLiteral("(nothing)");
    };
    QTest::keyClick(library, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(spinUntil([&] { return rig.controller().capture().active() && !rig.controller().capture().starting(); }));
    settle();
    CaptureArea* overlay = overlayOf(*rig.home);
    QCOMPARE(overlay->panel()->view(), HeroCapturePanel::View::recording);
    QVERIFY2(slot->isAncestorOf(QApplication::focusWidget()), qPrintable(focusedName()));
    const QList<QWidget*> panelControls = zelvan::ui::readingOrder(overlay->panel());
    QCOMPARE(QApplication::focusWidget(), panelControls.front());

    // Tab: the panel's controls one after the other, then the window's
    // first; Shift+Tab from there comes back to the panel's last.
    QList<QWidget*> walked{QApplication::focusWidget()};
    for (qsizetype step = 1; step <= panelControls.size(); ++step) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      walked << QApplication::focusWidget();
    }
    QCOMPARE(walked.mid(0, panelControls.size()), panelControls);
    QVERIFY2(!slot->isAncestorOf(walked.back()), qPrintable(desktop_testing::accessibleName(walked.back())));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), panelControls.back());

    QAbstractButton* pause = shownButton(overlay->panel(), "Pause");
    QVERIFY(pause);
    pause->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pause, Qt::Key_Space);
    QVERIFY(spinUntil([&] { return rig.controller().capture().paused() && !rig.controller().capture().changingState(); }));
    settle();
    QCOMPARE(focusedName(), QStringLiteral("Resume"));

    // To the pill and back.
    QAbstractButton* collapse = shownButton(overlay->panel(), "Collapse to pill");
    collapse->setFocus(Qt::TabFocusReason);
    QTest::keyClick(collapse, Qt::Key_Space);
    settle();
    QVERIFY(overlay->pill()->isVisible());
    QVERIFY2(overlay->pill()->isAncestorOf(QApplication::focusWidget()), qPrintable(focusedName()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    QVERIFY(overlay->panel()->isVisible());
    QCOMPARE(QApplication::focusWidget(), zelvan::ui::readingOrder(overlay->panel()).front());

    QAbstractButton* stop = shownButton(overlay->panel(), "Stop");
    stop->setFocus(Qt::TabFocusReason);
    QTest::keyClick(stop, Qt::Key_Space);
    QVERIFY(spinUntil([&] { return overlay->panel()->view() == HeroCapturePanel::View::saved; }));
    settle();
    QWidget* after = QApplication::focusWidget();
    QVERIFY2(after && overlay->panel()->isAncestorOf(after) && after->isVisible() &&
                 (after->focusPolicy() & Qt::TabFocus),
             qPrintable(focusedName()));

    // "Done" closes the panel: the keyboard goes back to where it was
    // before the recording.
    QVERIFY(!rig.savedEditors.made.empty());
    rig.savedEditors.made.back().onDone();
    settle();
    QVERIFY(!slot->isVisible());
    QCOMPARE(focusedName(), QStringLiteral("Library"));
    QCOMPARE(QApplication::focusWidget(), library);
  }

  // Escape closes the innermost thing open: a drop-down of the panel that
  // is open first, the panel only with the next press.
  void escapeClosesAnOpenDropDownBeforeThePanel_data() {
    QTest::addColumn<bool>("byKeyboard");
    QTest::newRow("opened by keyboard") << true;
    QTest::newRow("opened by click") << false;
  }
  void escapeClosesAnOpenDropDownBeforeThePanel() {
    QFETCH(bool, byKeyboard);
    HomeRig rig;
    QWidget* slot = rig.home->overlaySlot();
    QAbstractButton* record = openPanelFromTheKeyboard(rig);
    QVERIFY(record);
    QVERIFY(slot->isVisible());
    // A drop-down of the panel, where "Process on" stands.
    auto* selector = slot->findChild<QLabel*>("processing-selector");
    QVERIFY(selector);
    auto* list = new QComboBox(selector->parentWidget());
    list->setAccessibleName(QStringLiteral("Process on"));
    list->addItems({QStringLiteral("This device"), QStringLiteral("Desktop AI")});
    selector->parentWidget()->layout()->addWidget(list);
    list->show();
    list->setFocus(Qt::TabFocusReason);
    if (byKeyboard) {
      QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier);
    } else {
      QTest::mouseClick(list, Qt::LeftButton);
    }
    QVERIFY(spinUntil([&] { return list->view()->isVisible(); }));
    QWidget* popup = QApplication::activePopupWidget();
    QVERIFY(popup && popup->windowHandle());
    // As the window system delivers the key: to the open popup's window.
    QTest::keyClick(popup->windowHandle(), Qt::Key_Escape);
    QVERIFY(spinUntil([&] { return !list->view()->isVisible(); }));
    settle();
    QVERIFY(rig.home->capturePanelOpen());
    QVERIFY(slot->isVisible());
    QCOMPARE(rig.window.focusWidget(), list);

    // The offscreen platform keeps the closed popup's window active: the
    // focus goes back to the list as a window system gives it back.
    rig.window.activateWindow();
    list->setFocus(Qt::PopupFocusReason);

    QTest::keyClick(rig.window.windowHandle(), Qt::Key_Escape);
    QVERIFY(!rig.home->capturePanelOpen());
    QVERIFY(!slot->isVisible());
    QCOMPARE(QApplication::focusWidget(), record);
  }

  // Tab walks the window in reading order: from the sidebar's first
  // control down the sidebar, then the page, never back up a column, and
  // never back into the sidebar before it has gone round.
  void tabFollowsTheReadingOrder() {
    HomeRig rig;
    rig.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&rig.window));
    auto* chrome = rig.home->findChild<zelvan::ui::WorkspaceChrome*>();
    QVERIFY(chrome);
    QWidget* sidebar = chrome->sidebar();
    QAbstractButton* record = shownButton(sidebar, "Record");
    QVERIFY(record);
    record->setFocus(Qt::TabFocusReason);
    QList<QWidget*> walked{record};
    for (int step = 0; step < 300; ++step) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      QVERIFY(now);
      if (now == record || !rig.home->isAncestorOf(now) || !sidebarOrBody(chrome, now)) break;
      walked << now;
    }
    QVERIFY2(walked.size() > 10, qPrintable(QString::number(walked.size())));
    const auto place = [&rig](QWidget* widget) {
      return QRect(widget->mapTo(&rig.window, QPoint(0, 0)), widget->size());
    };
    bool leftSidebar = false;
    QStringList path;
    for (qsizetype i = 0; i < walked.size(); ++i) {
      path << desktop_testing::accessibleName(walked[i]) + "@" + QString::number(place(walked[i]).top());
      const bool inSidebar = sidebar->isAncestorOf(walked[i]);
      QVERIFY2(!(leftSidebar && inSidebar), qPrintable(path.join(" > ")));
      leftSidebar = leftSidebar || !inSidebar;
      if (i == 0) continue;
      const QRect before = place(walked[i - 1]);
      const QRect after = place(walked[i]);
      // Down, along the same line, or up only into a column to the right.
      const bool onward = after.top() >= before.top() - 4 || after.left() >= before.right();
      QVERIFY2(onward, qPrintable(path.join(" > ")));
    }
    QVERIFY(leftSidebar);
  }

  // The narrow layout's banner shows away from the "Record" page only.
  void theBannerOfTheNarrowLayout() {
    HomeRig rig(kNarrow);
    auto* banner = rig.home->bannerSlot()->findChild<RecordingBanner*>();
    QVERIFY(banner);
    QVERIFY(!banner->isVisibleTo(rig.home));
    QVERIFY(rig.startRecording(2'000));
    rig.home->navigate(zelvan::ui::kLibrarySection);
    QVERIFY(spinUntil([&] { return banner->isVisibleTo(rig.home); }));
    QCOMPARE(banner->text()->text(), QStringLiteral("Recording · Saved audio 00:02"));
    QVERIFY(desktop_testing::unnamedControls(banner).isEmpty());
    banner->open()->click();
    QCOMPARE(rig.home->selectedDestination(), int(zelvan::ui::kRecordSection));
    QVERIFY(!banner->isVisibleTo(rig.home));
    QVERIFY(pageOf(*rig.home) && pageOf(*rig.home)->isVisibleTo(rig.home));

    rig.home->navigate(zelvan::ui::kTasksSection);
    QVERIFY(banner->isVisibleTo(rig.home));
    banner->stop()->click();
    QVERIFY(spinUntil([&] { return !rig.controller().capture().active(); }));
    QVERIFY(!banner->isVisibleTo(rig.home));
  }

  void theBannerLine_data() {
    QTest::addColumn<bool>("paused");
    QTest::addColumn<qint64>("savedMs");
    QTest::addColumn<QString>("line");
    QTest::newRow("recording") << false << qint64(2'000) << "Recording · Saved audio 00:02";
    QTest::newRow("paused") << true << qint64(61'999) << "Paused · Saved audio 01:01";
    QTest::newRow("past an hour") << false << qint64(3'725'000) << "Recording · Saved audio 62:05";
  }
  void theBannerLine() {
    QFETCH(bool, paused);
    QFETCH(qint64, savedMs);
    QFETCH(QString, line);
    QCOMPARE(RecordingBanner::line(paused, savedMs), line);
  }

  // The page form closes to the library; the switch's words.
  void thePageFormAndThePreviewSwitch() {
    HomeRig rig(kNarrow);
    rig.home->navigate(zelvan::ui::kRecordSection);
    CaptureArea* page = pageOf(*rig.home);
    QVERIFY(page);
    QCOMPARE(page->previewSwitch()->accessibleName(), CaptureArea::kPreviewTitle);
    QCOMPARE(page->previewText()->text(), CaptureArea::kPreviewText);
    QVERIFY(!page->previewSwitch()->isChecked());
    QVERIFY(page->previewSwitch()->isEnabled());
    // A screen reader's toggle, which flips the switch without a click,
    // turns the preview on as a click does.
    QVERIFY(desktop_testing::toggleAsScreenReader(page->previewSwitch()));
    page->previewSwitch()->click();
    QCOMPARE(controller_fixture::callsOf(*rig.notebook.record, "LiveTranscription.setEnabled"),
             (std::vector<QString>{"LiveTranscription.setEnabled on", "LiveTranscription.setEnabled off"}));
    QVERIFY(page->panel()->inputs().onImport);
    QVERIFY(page->panel()->inputs().onClose);
    page->panel()->inputs().onClose();
    QCOMPARE(rig.home->selectedDestination(), int(zelvan::ui::kLibrarySection));
    QVERIFY(desktop_testing::unnamedControls(page).isEmpty());
  }

  // The quick menu opens and closes from its button and offers the last
  // recording only once one is finished.
  void theQuickMenu() {
    HomeRig rig;
    auto* quick = rig.home->chrome()->findChild<QuickRecordingMenu*>();
    QVERIFY(quick);
    QCOMPARE(quick->accessibleName(), QuickRecordingMenu::kName);
    // Its button shows a sound wave in the button's own text colour.
    const int size = std::max(quick->iconSize().width(), 16);
    const QColor ink = quick->palette().color(quick->foregroundRole());
    QCOMPARE(quick->icon().pixmap(size, size).toImage(),
             zelvan::ui::makeIcon(zelvan::ui::Icon::soundWave, ink, size).pixmap(size, size).toImage());
    QVERIFY(!quick->inputs().onOpenLast);
    quick->click();
    QVERIFY(spinUntil([&] { return quick->menuOpen(); }));
    QVERIFY(desktop_testing::unnamedControls(quick->popover()).isEmpty());
    quick->setMenuOpen(false);
    QVERIFY(!quick->menuOpen());

    QVERIFY(rig.startRecording());
    QVERIFY(!quick->inputs().onOpenLast);
    QVERIFY(quick->inputs().active);
    quick->setMenuOpen(true);
    quick->inputs().onOpenApp();
    QVERIFY(!quick->menuOpen());
    QVERIFY(rig.home->capturePanelOpen());
    QVERIFY(rig.stopRecording());
    QVERIFY(quick->inputs().onOpenLast);
    quick->inputs().onSettings();
    QCOMPARE(rig.home->selectedDestination(), int(zelvan::ui::kSettingsSection));

    // "LAST NOTE" is the recording's note under its title of now: renamed
    // here, or as read from the library's list after a restart.
    const QString id = rig.controller().selected()->id();
    auto* lastNote = quick->popover()->findChild<QPushButton*>("lastNote");
    QVERIFY(lastNote);
    QCOMPARE(quick->inputs().lastTitle, std::optional<QString>(rig.controller().selected()->title()));
    for (const QString& title : {QStringLiteral("Budget review"), QStringLiteral("Budget review, final")}) {
      if (title.endsWith("final"))
        rig.home->takeListedTitles({{id, title}});
      else
        rig.home->setTitleOverride(id, title);
      QCOMPARE(quick->inputs().lastTitle, std::optional<QString>(title));
      QCOMPARE(lastNote->accessibleName(), title);
      QCOMPARE(rig.home->surfaceState().lastNoteTitle, std::optional<QString>(title));
    }
  }

  // While the quick menu shows, a screen reader walking from the program
  // finds it among the program's windows, named as its button, and under
  // it each control it shows by its text: before a recording, while one
  // runs, and after it, with the last note under its title of now. Shut,
  // it is gone from there.
  void aScreenReaderWalksToTheQuickMenu() {
    HomeRig rig;
    rig.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&rig.window));
    auto* quick = rig.home->chrome()->findChild<QuickRecordingMenu*>();
    QVERIFY(quick);
    const auto button = [](const QString& name) { return QString::number(QAccessible::Button) + u' ' + name; };
    const auto text = [](const QString& name) { return QString::number(QAccessible::StaticText) + u' ' + name; };
    const auto walked = [&](const char* when) {
      quick->setFocus(Qt::TabFocusReason);
      QTest::keyClick(quick, Qt::Key_Space);
      if (!spinUntil([&] { return quick->menuOpen(); })) return QStringList{QStringLiteral("not open ") + when};
      settle();
      QAccessibleInterface* menu = desktop_testing::programWindow(QuickRecordingMenu::kName);
      if (!menu) return QStringList{QStringLiteral("not among the program's windows ") + when};
      const QStringList named = desktop_testing::shownNamedDescendants(menu);
      if (menu->role() != QAccessible::Window || menu->state().invisible) return QStringList{"not a shown window"};
      QTest::keyClick(quick->menu()->windowHandle(), Qt::Key_Escape);
      if (!spinUntil([&] { return !quick->menuOpen(); })) return QStringList{QStringLiteral("not shut ") + when};
      if (desktop_testing::programWindow(QuickRecordingMenu::kName)) return QStringList{"still a window when shut"};
      return named;
    };
    const QStringList links{button("Open quadrel"), button("Settings")};
    QCOMPARE(walked("before a recording"),
             QStringList({button("New recording"), text("LAST NOTE"), text("No saved recording yet.")}) + links);

    QVERIFY(rig.startRecording());
    QStringList running = walked("while recording");
    // Its times move on: each is read up to them.
    const QStringList timed{text("Elapsed recording time "), text("Recording · saved audio ")};
    for (QString& entry : running) {
      for (const QString& start : timed) {
        if (entry.startsWith(start)) entry = start + "…";
      }
    }
    QCOMPARE(running, QStringList({timed[0] + "…", button("Stop"), timed[1] + "…", text("LAST NOTE"),
                                   text("No saved recording yet.")}) +
                          links);
    QVERIFY(rig.stopRecording());
    const QString id = rig.controller().selected()->id();
    const QString title = rig.controller().selected()->title();
    QCOMPARE(walked("after the recording"),
             QStringList({button("New recording"), text("LAST NOTE"), button(title)}) + links);
    rig.home->setTitleOverride(id, QStringLiteral("Budget review"));
    QCOMPARE(walked("after a rename"),
             QStringList({button("New recording"), text("LAST NOTE"), button("Budget review")}) + links);
  }

  // The quick menu fits its content each time it opens, before a recording
  // and after one, and the keyboard gets into it every time.
  void theQuickMenuFitsAndTakesTheKeyboard_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Tab") << int(Qt::Key_Tab);
    QTest::newRow("Down") << int(Qt::Key_Down);
  }
  void theQuickMenuFitsAndTakesTheKeyboard() {
    QFETCH(int, key);
    HomeRig rig;
    rig.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&rig.window));
    auto* quick = rig.home->chrome()->findChild<QuickRecordingMenu*>();
    QVERIFY(quick);
    opensFittedWithTheKeyboard(quick, Qt::Key(key), "before a recording");
    if (QTest::currentTestFailed()) return;
    QVERIFY(rig.record(1'000));
    opensFittedWithTheKeyboard(quick, Qt::Key(key), "after a recording");
  }

  // The player: a recording without length offers neither play nor seek;
  // one with audio plays from the start, then pauses.
  void thePlayerStrip() {
    HomeRig rig;
    QVERIFY(rig.record(0));
    auto* strip = rig.home->playerStripSlot()->findChild<PlayerStrip*>();
    QVERIFY(strip);
    QCOMPARE(strip->recording()->durationMs(), 0);
    QVERIFY(!strip->inputs().onToggle);
    QVERIFY(!strip->inputs().onSeek);
    QVERIFY(strip->inputs().onTools);
    QVERIFY(desktop_testing::unnamedControls(strip).isEmpty());

    QVERIFY(rig.record(2'000));
    const Note recorded = *rig.controller().selected();
    PlayerStrip player(*rig.home, std::vector<Note>{recorded});
    QVERIFY(player.inputs().onToggle);
    player.inputs().onToggle();
    const std::vector<std::string>& log = rig.notebook.playback.log;
    QVERIFY(spinUntil([&] { return logs(log, "resume"); }));
    rig.notebook.playback.made->report("playing", 500);
    QVERIFY(spinUntil([&] { return rig.controller().playing(); }));
    QCOMPARE(rig.controller().loadedRecordingId(), std::optional<QString>(recorded.id()));
    QVERIFY(player.inputs().playing);
    QCOMPARE(player.inputs().positionMs, 500);
    player.inputs().onToggle();
    QVERIFY(spinUntil([&] { return logs(log, "pause"); }));
  }

  // The strip at the end of its recording: a seek there (a click on the
  // groove's last pixels) shows the end and plays nothing, and Play then
  // plays from the start.
  void thePlayerStripAtTheEnd() {
    HomeRig rig;
    QVERIFY(rig.record(2'000));
    const Note recorded = *rig.controller().selected();
    const std::int64_t end = recorded.durationMs();
    QVERIFY(end > 0);
    PlayerStrip player(*rig.home, std::vector<Note>{recorded});
    const std::vector<std::string>& log = rig.notebook.playback.log;
    const auto resumes = [&log] { return std::count(log.begin(), log.end(), std::string("resume")); };
    player.inputs().onSeek(end / 2);
    QVERIFY(spinUntil([&] { return resumes() == 1; }));
    rig.notebook.playback.made->report("playing", end / 2);
    QVERIFY(spinUntil([&] { return rig.controller().playing(); }));
    player.inputs().onSeek(end);
    QVERIFY(spinUntil([&] { return logs(log, "seek " + std::to_string(end * 1000)); }));
    rig.notebook.playback.made->report("paused", end);
    QVERIFY(spinUntil([&] { return !rig.controller().playing() && !rig.controller().busy(); }));
    settle();
    QCOMPARE(resumes(), std::ptrdiff_t(1));
    QCOMPARE(player.inputs().positionMs, end);
    QVERIFY(!player.inputs().playing);
    player.inputs().onToggle();
    QVERIFY(spinUntil([&] { return resumes() == 2; }));
    QCOMPARE(log[log.size() - 2], std::string("seek 0"));
  }

  // The import: one ".wav" file becomes a recording whose note opens,
  // unless another destination was chosen while it imported; a cancelled
  // dialog or a choice without a path does nothing.
  void importsAWavFile_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("imported");
    QTest::addColumn<bool>("elsewhere");
    QTest::newRow("a file") << "tone.wav" << true << false;
    QTest::newRow("a file, Search chosen meanwhile") << "tone.wav" << true << true;
    QTest::newRow("no path") << "" << false << false;
    QTest::newRow("cancelled") << "-" << false << false;
  }
  void importsAWavFile() {
    QFETCH(QString, answer);
    QFETCH(bool, imported);
    QFETCH(bool, elsewhere);
    HomeRig rig;
    const QString path = QDir(rig.notebook.root.path()).filePath("tone.wav");
    controller_fixture::writeTone(path);
    if (answer == "-") {
      rig.dialogs.queue(std::nullopt);
    } else {
      rig.dialogs.queue(answer.isEmpty() ? QString() : path);
    }
    rig.home->navigate(zelvan::ui::kRecordSection);
    CaptureArea* overlay = overlayOf(*rig.home);
    QAbstractButton* import = desktop_testing::named(overlay, "Import WAV recording");
    QVERIFY(import && import->isEnabled());
    import->click();
    QCOMPARE(rig.dialogs.requests().size(), std::size_t(1));
    QCOMPARE(rig.dialogs.requests()[0].kind, QStringLiteral("open"));
    QCOMPARE(rig.dialogs.requests()[0].detail, QStringLiteral("WAV recordings (*.wav)"));
    if (elsewhere) {
      rig.home->navigate(zelvan::ui::kSearchSection);
      // Until the note of the import was asked for and the asking is over.
      const auto askedForTheNote = [&rig] {
        for (const Value& sent : rig.logged("documents")) {
          const Value* command = sent.find("command");
          const Value* op = command != nullptr ? command->find("op") : nullptr;
          if (op != nullptr && op->is_string() && op->as_string() == "for_recording") return true;
        }
        return false;
      };
      QVERIFY(spinUntil([&] { return askedForTheNote() && !rig.controller().busy(); }));
      settle();
      QCOMPARE(rig.home->selectedDestination(), int(zelvan::ui::kSearchSection));
      QVERIFY(!rig.home->openDocumentId());
      return;
    }
    if (!imported) {
      settle();
      QVERIFY(rig.logged("import_wav").empty());
      QVERIFY(!rig.home->openDocumentId());
      return;
    }
    QVERIFY(spinUntil([&] { return rig.home->openDocumentId().has_value(); }));
    const std::vector<Value> sent = rig.logged("import_wav");
    QCOMPARE(sent.size(), std::size_t(1));
    Value expected = Value::object();
    expected.set("op", "import_wav");
    expected.set("path", path.toStdString());
    expected.set("title", "tone.wav");
    expected.set("now_ms", rig.notebook.clock.wallMs());
    QCOMPARE(sent[0], expected);
    const QString recordingId = rig.controller().selected()->id();
    const Value document = HomeRig::wait(rig.home->documents()->forRecording(recordingId));
    QCOMPARE(*rig.home->openDocumentId(), QString::fromStdString(document.find("document")->find("id")->as_string()));
    QVERIFY(!rig.home->capturePanelOpen());
    QCOMPARE(rig.home->selectedDestination(), int(zelvan::ui::kLibrarySection));
  }
};

ZELVAN_QT_TEST_MAIN(RecordingAreaTest)
#include "recording_area_test.moc"
