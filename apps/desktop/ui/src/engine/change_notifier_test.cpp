// What a service's listeners see when a listener changes the listeners, or
// lets the service go, while it is being told of a change.
#include <QTest>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/change_notifier.h"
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

  // Listeners that change the listeners while they are told, one round
  // inside another included: the round under way calls none that was
  // removed, and none added during it.
  void eachRoundCallsTheListenersStillThere_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<std::vector<int>>("calls");
    QTest::newRow("the second removes the first") << "earlier" << std::vector<int>{1, 2, 3, 2, 3};
    QTest::newRow("the second removes the third") << "later" << std::vector<int>{1, 2, 1, 2};
    QTest::newRow("the second tells again, the third removed inside")
        << "nested" << std::vector<int>{1, 2, 1, 2, 1, 2};
  }
  void eachRoundCallsTheListenersStillThere() {
    QFETCH(QString, change);
    QFETCH(std::vector<int>, calls);
    Notifier notifier;
    std::vector<int> seen;
    std::uint64_t tokens[3] = {};
    bool changed = false;
    // The third listener's owner goes as it is removed.
    auto third = std::make_unique<int>(3);
    tokens[0] = notifier.addListener([&] { seen.push_back(1); });
    tokens[1] = notifier.addListener([&] {
      seen.push_back(2);
      if (std::exchange(changed, true)) return;
      if (change == "earlier") notifier.removeListener(tokens[0]);
      if (change == "later" || change == "nested") {
        notifier.removeListener(tokens[2]);
        third.reset();
      }
      if (change == "nested") notifier.announce();
    });
    tokens[2] = notifier.addListener([&] { seen.push_back(*third); });
    notifier.announce();
    notifier.announce();
    QCOMPARE(seen, calls);
  }

  // A guard's listener is removed as the guard goes, moved or reset; one
  // that outlives its service does nothing.
  void aGuardRemovesItsListener() {
    auto notifier = std::make_unique<Notifier>();
    int heard = 0;
    {
      zelvan::ui::ListenerGuard guard(*notifier, [&] { heard += 1; });
      QCOMPARE(notifier->listenerCount(), std::size_t{1});
      zelvan::ui::ListenerGuard moved = std::move(guard);
      notifier->announce();
      QCOMPARE(notifier->listenerCount(), std::size_t{1});
    }
    QCOMPARE(notifier->listenerCount(), std::size_t{0});
    notifier->announce();
    QCOMPARE(heard, 1);
    zelvan::ui::ListenerGuard kept(*notifier, [&] { heard += 1; });
    notifier.reset();
    kept.reset();
    QCOMPARE(heard, 1);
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
