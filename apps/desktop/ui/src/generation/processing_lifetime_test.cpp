// This desktop's processing lifetime: fixed answers on every call, and a
// job that begins and ends its lifetime is never stopped by it.
#include <QTest>

#include "generation/processing_lifetime.h"
#include "qt_test.h"
#include "task_wait.h"

class ProcessingLifetimeTest : public QObject {
  Q_OBJECT

 private slots:
  void answersAreFixed() {
    zelvan::ui::DesktopProcessingLifetime lifetime;
    for (int call = 0; call < 3; ++call) {
      QCOMPARE(zelvan::testing::wait(lifetime.backgroundAllowed()), std::optional<bool>());
      QCOMPARE(zelvan::testing::wait(lifetime.openBatterySettings()), false);
    }
  }

  void aJobsLifetimeNeverStopsIt() {
    zelvan::ui::DesktopProcessingLifetime lifetime;
    int stopped = 0;
    lifetime.begin([&stopped]() { stopped += 1; });
    QCoreApplication::processEvents();
    lifetime.end();
    lifetime.end();
    lifetime.begin({});
    lifetime.end();
    QCoreApplication::processEvents();
    QCOMPARE(stopped, 0);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(ProcessingLifetimeTest)
#include "processing_lifetime_test.moc"
