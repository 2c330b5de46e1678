// The conflict review client: its commands as the engine receives them, and
// a review that ends before, while or after a request runs.
#include "devices/sync_conflicts.h"

#include <QTest>

#include <functional>
#include <optional>

#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::StorageFailure;
using zelvan::ui::SyncConflicts;

namespace {

using Call = std::function<QCoro::Task<>(SyncConflicts&, SyncConflicts::Allowed)>;

// The kind and key return in the expected get and resolve requests; the empty versions list must
// not.
Value conflict() { return FakeNotebookApi::json(R"({"kind":"document","key":"D","versions":[]})"); }

// The cursor "c1" is expected as "after" and the final true as "history", so a swapped or dropped
// argument fails the comparison.
QCoro::Task<> listing(SyncConflicts& conflicts, SyncConflicts::Allowed allowed) {
  co_await conflicts.list(Value("c1"), std::move(allowed), true);
}
// The default Value stands for no cursor and has to arrive as an explicit null in "before", not as
// a missing member.
QCoro::Task<> reading(SyncConflicts& conflicts, SyncConflicts::Allowed allowed) {
  co_await conflicts.get(conflict(), Value(), std::move(allowed), false);
}
QStringList reviewed() { return {"v1", "v2"}; }

// The reviewed versions travel as "expected", so the request says which versions the choice of
// "v2" was based on.
QCoro::Task<> resolving(SyncConflicts& conflicts, SyncConflicts::Allowed allowed) {
  co_await conflicts.resolve(conflict(), reviewed(), "v2", std::move(allowed), true);
}

// Lets a test go on while a request is held: a QCoro task starts at once and keeps running after
// its Task object is dropped. The failure and done arguments are references, so they must outlive
// the coroutine. Another exception type leaves done false, which the callers check.
QCoro::Task<> settleInto(QCoro::Task<> task, std::optional<StorageFailure>& failure, bool& done) {
  try {
    co_await task;
  } catch (const StorageFailure& seen) {
    failure = seen;
  }
  done = true;
}

}  // namespace

// QTest stores column values as QVariant, which needs the function type to be known to the
// meta-object system.
Q_DECLARE_METATYPE(Call)

class SyncConflictsTest : public QObject {
  Q_OBJECT

 private slots:
  void calls_data() {
    QTest::addColumn<Call>("call");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("sent");
    QTest::newRow("list") << Call(listing) << "list"
                          << R"({"op":"conflicts","command":{"action":"list","after":"c1","history":true}})";
    QTest::newRow("get") << Call(reading) << "get"
                         << R"({"op":"conflicts","command":{"action":"get","kind":"document","key":"D",
                              "before":null,"history":false}})";
    QTest::newRow("resolve") << Call(resolving) << "resolve"
                             << R"({"op":"conflicts","command":{"action":"resolve","kind":"document","key":"D",
                                  "expected":["v1","v2"],"chosen":"v2","restore":true}})";
  }

  // Each command as the engine receives it, and what the engine refuses
  // reaches the caller.
  void calls() {
    QFETCH(Call, call);
    QFETCH(QString, action);
    QFETCH(QString, sent);
    FakeNotebookApi api;
    SyncConflicts conflicts(api);
    api.answer("conflicts", action.toStdString(), Value::object());
    // A finished command gives the code "no_failure", so this line also proves that an empty
    // object is accepted as a reply.
    QCOMPARE(failureOf(call(conflicts, [] { return true; })).code(), QString("no_failure"));
    QCOMPARE(api.requests().size(), std::size_t{1});
    QVERIFY2(FakeNotebookApi::same(api.requests()[0], sent.toStdString()), qPrintable(api.texts()[0]));
    api.refuse("conflicts", action.toStdString(), StorageFailure("conflict", "The versions changed."));
    QCOMPARE(failureOf(call(conflicts, [] { return true; })).message(), QString("The versions changed."));
  }

  // A review that has ended sends nothing; one that ends while the request
  // runs drops the reply, even when the engine applied the change.
  void reviewEnded_data() { calls_data(); }
  // Runs the three endings in order on one client, so a review that was paused must not block the
  // next request.
  void reviewEnded() {
    QFETCH(Call, call);
    FakeNotebookApi api;
    SyncConflicts conflicts(api);
    const StorageFailure before = failureOf(call(conflicts, [] { return false; }));
    QCOMPARE(before.code(), QString("cancelled"));
    QCOMPARE(before.message(), QString("Review paused."));
    QVERIFY(api.requests().empty());

    bool wanted = true;
    std::optional<StorageFailure> failure;
    bool done = false;
    // No answer was set for the command, so the fake holds the request and the coroutine stays
    // suspended until release.
    settleInto(call(conflicts, [&wanted] { return wanted; }), failure, done);
    QCOMPARE(api.held().size(), std::size_t{1});
    // The predicate captured this flag by reference, so the running command sees the change when
    // it asks again after the reply.
    wanted = false;
    api.release(api.held()[0], Value::object());
    QVERIFY(done);
    QVERIFY(failure);
    QCOMPARE(failure->message(), QString("Review paused."));

    // The request the queue dropped when the review ended.
    wanted = true;
    failure.reset();
    done = false;
    settleInto(call(conflicts, [&wanted] { return wanted; }), failure, done);
    // Exactly one again: the released request has left the held list, so index 0 is the new one.
    QCOMPARE(api.held().size(), std::size_t{1});
    wanted = false;
    api.fail(api.held()[0], StorageFailure::cancelled());
    QVERIFY(done);
    QVERIFY(failure);
    QCOMPARE(failure->code(), QString("cancelled"));
    QCOMPARE(failure->message(), QString("Review paused."));
  }

  // A page or conflict that is not an object is not an answer.
  void malformedReplies() {
    FakeNotebookApi api;
    SyncConflicts conflicts(api);
    // An array for the page and a string for the conflict are valid JSON of the wrong shape, so
    // the check has to look at the type.
    api.answer("conflicts", "list", Value::array());
    api.answer("conflicts", "get", Value("D"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, zelvan::testing::wait(listing(conflicts, [] { return true; })));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, zelvan::testing::wait(reading(conflicts, [] { return true; })));
  }
};

ZELVAN_QT_TEST_MAIN(SyncConflictsTest)
#include "sync_conflicts_test.moc"
