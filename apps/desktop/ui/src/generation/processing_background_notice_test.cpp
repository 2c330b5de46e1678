/*
 * Drives the notice with a scripted platform and a fake clock, so that answers, failures and
 * elapsed time are under the test's control. The tests send the application's state signal by hand
 * and click the real buttons, then compare the visible widgets with the counts of calls the
 * platform received. Without a latch the scripted answers finish within the call, so most checks
 * need no event loop; with one, a test can delete the notice while an answer is pending.
 */
#include "generation/processing_background_notice.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "accessible_names.h"
#include "engine/storage_scheduler.h"
#include "qt_test.h"
#include "task_wait.h"

using zelvan::ui::ProcessingBackgroundNotice;

namespace notice_fixture {

// Answers that the test gives one by one; while `held` is there, each
// answer waits until it opens.
class ScriptedLifetime final : public zelvan::ui::ProcessingLifetime {
 public:
  QCoro::Task<std::optional<bool>> backgroundAllowed() override {
    // Counted before the wait, so a test can see that the question was put while its answer is
    // still held back. `allowed` is read only after the latch opens.
    ++asked;
    if (held) co_await *held;
    co_return allowed;
  }
  QCoro::Task<bool> openBatterySettings() override {
    ++opened;
    if (held) co_await *held;
    co_return opens;
  }
  void begin(std::function<void()>) override {}
  void end() override {}
  std::optional<bool> allowed;
  bool opens = false;
  std::optional<zelvan::ui::Latch> held;
  int asked = 0;
  int opened = 0;
};

// A notice in a window on screen, over a platform that says no.
struct ShownNotice {
  ShownNotice() {
    // Set before the notice exists, because its constructor asks at once.
    lifetime.allowed = false;
    notice = new ProcessingBackgroundNotice(lifetime, clock, &window);
    window.resize(500, 400);
    window.show();
  }
  // Members are destroyed in reverse order: the window goes first and takes the notice with it,
  // while the clock and lifetime that the notice refers to still exist.
  channel::FakeClock clock;
  ScriptedLifetime lifetime;
  QWidget window;
  ProcessingBackgroundNotice* notice;
};

QStringList labels(QWidget* window) {
  QStringList texts;
  for (auto* label : window->findChildren<QLabel*>()) texts << label->text();
  return texts;
}

// Finds the first dialog below the owner, even a closed one that still waits for its deferred
// deletion.
QDialog* openDialog(QWidget* owner) { return owner->findChild<QDialog*>(); }

QPushButton* dialogButton(QDialog* dialog, const QString& text) {
  for (auto* button : dialog->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

}  // namespace notice_fixture

using namespace notice_fixture;

class ProcessingNoticeTest : public QObject {
  Q_OBJECT

 private slots:
  void theNoticeShowsOnADefiniteNoOnly() {
    const struct {
      std::optional<bool> allowed;
      bool shown;
    } cases[] = {{std::nullopt, false}, {true, false}, {false, true}};
    channel::FakeClock clock;
    for (const auto& c : cases) {
      ScriptedLifetime lifetime;
      lifetime.allowed = c.allowed;
      ProcessingBackgroundNotice notice(lifetime, clock);
      notice.show();
      // The one question comes from the constructor; show() adds none.
      QCOMPARE(lifetime.asked, 1);
      QCOMPARE(notice.button()->isVisible(), c.shown);
      // The hidden button and zero margins together give the empty size; leftover margins of 16
      // and 12 would leave a gap.
      if (!c.shown) QCOMPARE(notice.sizeHint(), QSize(0, 0));
    }
    // This platform cannot tell.
    zelvan::ui::DesktopProcessingLifetime desktop;
    ProcessingBackgroundNotice notice(desktop, clock);
    notice.show();
    QCOMPARE(notice.answer(), std::nullopt);
    QVERIFY(!notice.button()->isVisible());
    QVERIFY(!zelvan::testing::wait(desktop.openBatterySettings()));
  }

  void theNoticeAsksAgainInTheForeground() {
    channel::FakeClock clock;
    ScriptedLifetime lifetime;
    lifetime.allowed = false;
    ProcessingBackgroundNotice notice(lifetime, clock);
    notice.show();
    QVERIFY(notice.button()->isVisible());
    lifetime.allowed = true;
    // Leaving the foreground must not ask, so the count stays at 1 although the scripted answer
    // has already changed.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    QCOMPARE(lifetime.asked, 1);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    QCOMPARE(lifetime.asked, 2);
    QVERIFY(!notice.button()->isVisible());
  }

  void theDialogLeadsToTheBatterySettings() {
    ShownNotice shown;
    // The names bind by position and so follow the declaration order of ShownNotice's members.
    auto& [clock, lifetime, window, notice] = shown;
    QVERIFY(desktop_testing::unnamedControls(&window).isEmpty());
    const QString manual = QStringLiteral("Open Android Settings \u2192 Apps \u2192 quadrel \u2192 Battery.");

    notice->button()->click();
    QDialog* dialog = openDialog(notice);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Keep processing in the background"));
    QVERIFY(desktop_testing::unnamedControls(dialog).isEmpty());
    dialogButton(dialog, "Not now")->click();
    QCOMPARE(lifetime.opened, 0);
    // Deletes the closed dialog now; otherwise openDialog() could return it instead of the next
    // one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Settings that cannot be opened: the manual path, for four seconds.
    notice->button()->click();
    dialogButton(openDialog(notice), "Open battery settings")->click();
    QCOMPARE(lifetime.opened, 1);
    QVERIFY(labels(&window).contains(manual));
    // Advances exactly kMessageShown, so the message has to be gone at the limit itself, not some
    // time after it.
    clock.advance(std::chrono::seconds(4));
    QVERIFY(!labels(&window).contains(manual));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Settings that open: nothing more to say.
    lifetime.opens = true;
    notice->button()->click();
    dialogButton(openDialog(notice), "Open battery settings")->click();
    QCOMPARE(lifetime.opened, 2);
    QVERIFY(!labels(&window).contains(manual));
  }

  // A notice that goes while the platform answers touches nothing of its
  // own once the answer comes: it keeps no answer and shows no message.
  void aNoticeGoneBeforeTheAnswerTouchesNothing_data() {
    QTest::addColumn<bool>("opening");
    QTest::newRow("whether processing may go on in the background") << false;
    QTest::newRow("opening the battery settings") << true;
  }
  void aNoticeGoneBeforeTheAnswerTouchesNothing() {
    QFETCH(bool, opening);
    ShownNotice shown;
    auto& [clock, lifetime, window, notice] = shown;
    QVERIFY(notice->button()->isVisible());
    // Placed after the constructor's question was answered, so only the next call to the platform
    // waits.
    lifetime.held.emplace();
    if (opening) {
      notice->button()->click();
      dialogButton(openDialog(notice), "Open battery settings")->click();
      QCOMPARE(lifetime.opened, 1);
    } else {
      emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
      // One question from the constructor and one from the signal; the second is now suspended at
      // the latch.
      QCOMPARE(lifetime.asked, 2);
    }
    // The notice goes while its task is suspended, and its button and any dialog go with it as
    // children.
    delete notice;
    lifetime.held->open();
    QCoreApplication::processEvents();
    // The window had only the notice as its child, so one remaining widget would mean that the
    // resumed task had built something.
    QVERIFY(window.findChildren<QWidget*>().isEmpty());  // no message either
  }
};

ZELVAN_QT_TEST_MAIN(ProcessingNoticeTest)
#include "processing_background_notice_test.moc"
