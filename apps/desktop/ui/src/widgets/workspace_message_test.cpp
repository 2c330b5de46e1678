/*
 * Checks the banner on both sides of its width limit, the cutting and restoring of its text, the
 * life of its details dialog, and the timing of the transient message. Widgets are really shown,
 * because visibility and layout depend on it. Time comes from a fake clock that the test moves by
 * hand, so nothing waits.
 */
#include "widgets/workspace_message.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "accessible_names.h"
#include "qt_test.h"
#include "widgets/theme.h"

using zelvan::ui::WorkspaceMessage;

namespace message_fixture {

// Has no line feed, so any break in the shown text comes from the layout.
const QString kLong =
    QString("Recording could not be saved because the disk is full. Committed audio has been retained. ").repeated(6);
const QString kTwoLines = QStringLiteral("Saved.\nCommitted audio has been retained.");

}  // namespace message_fixture

using namespace message_fixture;

class WorkspaceMessageTest : public QObject {
  Q_OBJECT

 private slots:
  // The rows at 599 and 600 pin the limit itself. The short text at 320 still expects the button:
  // it depends on the width, not on whether anything was cut.
  void detailsAreOfferedOnANarrowAreaOnly_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("details");
    QTest::newRow("599 wide") << kLong << 599 << true;
    QTest::newRow("600 wide") << kLong << 600 << false;
    QTest::newRow("wide") << kLong << 1200 << false;
    QTest::newRow("two short lines, narrow") << kTwoLines << 320 << true;
    QTest::newRow("two short lines, wide") << kTwoLines << 800 << false;
  }
  void detailsAreOfferedOnANarrowAreaOnly() {
    QFETCH(QString, message);
    QFETCH(int, width);
    QFETCH(bool, details);
    WorkspaceMessage banner(message, [] {});
    banner.resize(width, 200);
    // Qt delivers the resize event of a hidden widget when it is shown, so the banner is laid out
    // for the new width here; isVisible() would also be false before this.
    banner.show();
    QCOMPARE(banner.narrow(), details);
    QCOMPARE(banner.detailsButton()->isVisible(), details);
    QVERIFY(banner.dismissButton()->isVisible());
    QVERIFY(desktop_testing::unnamedControls(&banner).isEmpty());
  }

  void aNarrowBannerCutsTheTextAfterFourLines() {
    WorkspaceMessage banner(kLong, [] {});
    banner.resize(320, 200);
    banner.show();
    const QStringList lines = banner.shownText().split('\n');
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.last().endsWith(QChar(0x2026)));
    // Only the end of a line is trimmed, so the first one must be an exact start of the message.
    QVERIFY(kLong.startsWith(lines.first()));
    // A wider banner shows it whole again.
    banner.resize(900, 200);
    QCOMPARE(banner.shownText(), kLong);
    // Short text keeps its own lines.
    WorkspaceMessage shortOne(kTwoLines, [] {});
    shortOne.resize(320, 200);
    shortOne.show();
    // The line feed becomes a separator for the layout and returns when the lines are joined.
    QCOMPARE(shortOne.shownText(), kTwoLines);
  }

  void theDetailsDialogLeavesTheBanner() {
    // Declared before the window, so it outlives the banner whose callback refers to it.
    int dismissed = 0;
    QWidget window;
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::dark, false));
    auto* banner = new WorkspaceMessage(
        kLong, [&] { ++dismissed; }, &window);
    // 400 is below the limit of 600, so the banner is narrow and offers its details.
    window.resize(400, 300);
    banner->resize(400, 200);
    window.show();
    banner->detailsButton()->click();
    QDialog* dialog = banner->detailsDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Details"));
    auto* text = dialog->findChild<QPlainTextEdit*>();
    QCOMPARE(text->toPlainText(), kLong);
    QVERIFY(text->isReadOnly());
    QVERIFY(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(desktop_testing::unnamedControls(dialog).isEmpty());
    // The dialog, a window of its own, is drawn in the theme's surface
    // (inside its rounded corners).
    QCOMPARE(dialog->grab().toImage().pixelColor(dialog->width() / 2, 3), QColor(37, 34, 30));
    QPushButton* close = nullptr;
    for (auto* button : dialog->findChildren<QPushButton*>())
      if (button->text() == QStringLiteral("Close")) close = button;
    QVERIFY(close);
    close->click();
    // A dialog that deletes itself on close does so through a posted event. No event loop runs
    // here, so it is sent by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!banner->detailsDialog());
    // Closing the details must not count as dismissing the message.
    QCOMPARE(dismissed, 0);
    QVERIFY(banner->isVisible());
    banner->dismissButton()->click();
    QCOMPARE(dismissed, 1);
  }

  // The first message is due at 4 seconds; the second, shown at 2, is due at 6. At 5 the first
  // timer has already fired and must have left the second message alone; at 6 the window is empty.
  void theTransientMessageGoesAfterItsTime() {
    channel::FakeClock clock;
    QWidget window;
    auto* anchor = new QWidget(&window);
    window.resize(500, 400);
    window.show();
    zelvan::ui::showTransientMessage(anchor, "First", clock, std::chrono::seconds(4));
    clock.advance(std::chrono::seconds(2));
    // A second message takes the place of the first one.
    zelvan::ui::showTransientMessage(anchor, "Second", clock, std::chrono::seconds(4));
    const auto shown = [&] {
      QStringList texts;
      // Collects every label in the window, so a former message left behind would show up as an
      // extra text.
      for (auto* label : window.findChildren<QLabel*>()) texts << label->text();
      return texts;
    };
    QCOMPARE(shown(), QStringList{"Second"});
    clock.advance(std::chrono::seconds(3));
    QCOMPARE(shown(), QStringList{"Second"});
    clock.advance(std::chrono::seconds(1));
    QVERIFY(shown().isEmpty());
  }
};

ZELVAN_QT_TEST_MAIN(WorkspaceMessageTest)
#include "workspace_message_test.moc"
