// What a service's listeners see when a listener changes the listeners, or
// lets the service go, while it is being told of a change.
#include <QTest>

#include <memory>
#include <vector>

#include "engine/controller_services.h"
#include "qt_test.h"

namespace change_notifier_fixture {

class Notifier : public zelvan::ui::ChangeNotifier {
 public:
  void announce() { notifyListeners(); }
};

}  // namespace change_notifier_fixture

using namespace change_notifier_fixture;

class ChangeNotifierTest : public QObject {
  Q_OBJECT

 private slots:
  void aListenerRemovedDuringANotificationIsNotCalled() {
    Notifier notifier;
    std::vector<int> calls;
    std::uint64_t second = 0;
    // The first listener's owner goes, and takes its neighbour's listener
    // with it, as a screen that closes does.
    auto owner = std::make_unique<int>(2);
    notifier.addListener([&] {
      calls.push_back(1);
      notifier.removeListener(second);
      owner.reset();
    });
    second = notifier.addListener([&] { calls.push_back(*owner); });
    notifier.announce();
    QCOMPARE(calls, std::vector<int>{1});
  }

  void aListenerThatRemovesItselfFinishesItsCall() {
    Notifier notifier;
    std::vector<int> calls;
    std::uint64_t self = 0;
    self = notifier.addListener([&, text = std::vector<int>{7, 8}] {
      notifier.removeListener(self);
      calls.insert(calls.end(), text.begin(), text.end());
    });
    notifier.addListener([&] { calls.push_back(9); });
    notifier.announce();
    notifier.announce();
    QCOMPARE(calls, (std::vector<int>{7, 8, 9, 9}));
  }

  void aListenerAddedDuringANotificationHearsTheNextOne() {
    Notifier notifier;
    int added = 0;
    bool once = false;
    notifier.addListener([&] {
      if (once) return;
      once = true;
      notifier.addListener([&] { ++added; });
    });
    notifier.announce();
    QCOMPARE(added, 0);
    notifier.announce();
    QCOMPARE(added, 1);
  }

  void theServiceMayGoWhileItTellsItsListeners() {
    auto notifier = std::make_unique<Notifier>();
    int later = 0;
    Notifier* raw = notifier.get();
    notifier->addListener([&] { notifier.reset(); });
    notifier->addListener([&] { ++later; });
    raw->announce();
    QVERIFY(!notifier);
    QCOMPARE(later, 0);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(ChangeNotifierTest)
#include "change_notifier_test.moc"
