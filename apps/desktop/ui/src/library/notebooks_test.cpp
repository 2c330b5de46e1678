/*
 * Checks the folder reader and the notebook client, mostly without an engine: a fake api hands out
 * canned replies and keeps the requests it was sent, so both what the client reads and what it
 * sends can be compared. The last slot runs the client over a real engine in a temporary folder,
 * where refusing an outdated version is the engine's own work. Each slot builds what it needs
 * itself, so the slots do not depend on each other's order. A clock set to a fixed time makes the
 * time in the requests predictable.
 */
#include "library/notebooks.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <stdexcept>

#include "channel/src/clock.h"
#include "engine/native_bindings.h"
#include "fake_notebook_api.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::NotebookFolder;
using zelvan::ui::Notebooks;

namespace {

// The reply to both create and rename. Its version 4 is what the later rename and delete must send
// back as "expected_version".
const char* const kFolder =
    R"({"id":"F","name":"Work","version":4,"created_at_unix_ms":1,"updated_at_unix_ms":2})";

}  // namespace

class NotebooksTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test pairs this with readingAFolder by the "_data" suffix and runs that slot once per row.
  // Each failing row breaks one member of an otherwise good folder; its count is a filler that is
  // not compared.
  void readingAFolder_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("count");
    // Left without braces so that a row can append a count before closing the object.
    const QString base = R"("id":"F","name":"Work","version":4,"created_at_unix_ms":1,"updated_at_unix_ms":2)";
    QTest::newRow("whole count") << "{" + base + R"(,"count":5})" << true << qint64(5);
    QTest::newRow("count absent") << "{" + base + "}" << true << qint64(0);
    QTest::newRow("count null") << "{" + base + R"(,"count":null})" << true << qint64(0);
    QTest::newRow("count 3.0") << "{" + base + R"(,"count":3.0})" << true << qint64(3);
    // The fraction is cut off, not rounded: 2.9 reads as 2, not 3.
    QTest::newRow("count 2.9 made whole") << "{" + base + R"(,"count":2.9})" << true << qint64(2);
    QTest::newRow("count not a number") << "{" + base + R"(,"count":"5"})" << false << qint64(0);
    QTest::newRow("no id") << R"({"name":"Work","version":4,"created_at_unix_ms":1,"updated_at_unix_ms":2})" << false
                           << qint64(0);
    // The version is stricter than the count: 4.0 has a whole value but is written as a float, so
    // it is refused where a count of 3.0 is taken.
    QTest::newRow("version as a float")
        << R"({"id":"F","name":"Work","version":4.0,"created_at_unix_ms":1,"updated_at_unix_ms":2})" << false
        << qint64(0);
    QTest::newRow("no update time") << R"({"id":"F","name":"Work","version":4,"created_at_unix_ms":1})" << false
                                    << qint64(0);
    QTest::newRow("name not text")
        << R"({"id":"F","name":7,"version":4,"created_at_unix_ms":1,"updated_at_unix_ms":2})" << false << qint64(0);
  }
  void readingAFolder() {
    QFETCH(QString, folder);
    QFETCH(bool, valid);
    QFETCH(qint64, count);
    const Value json = FakeNotebookApi::json(folder.toStdString());
    // A failing row ends here, as there is no folder to compare.
    if (!valid) {
      QVERIFY_THROWS_EXCEPTION(std::runtime_error, NotebookFolder::fromJson(json));
      return;
    }
    const NotebookFolder read = NotebookFolder::fromJson(json);
    QCOMPARE(read.id(), QString("F"));
    QCOMPARE(read.name(), QString("Work"));
    QCOMPARE(read.version(), 4);
    QCOMPARE(read.count(), count);
  }

  // The folders in the engine's order; a reply that is not a list of
  // folders is a failure, not an empty library.
  void listing() {
    FakeNotebookApi api;
    channel::FakeClock clock;
    Notebooks notebooks(api, clock);
    // "b" comes before "a" on purpose: a client that sorted by id or name would fail the check of
    // the first folder.
    api.answer("notebooks", "list",
               FakeNotebookApi::json(R"([{"id":"b","name":"B","version":1,"created_at_unix_ms":1,"updated_at_unix_ms":1},
                                         {"id":"a","name":"A","version":2,"created_at_unix_ms":1,"updated_at_unix_ms":1}])"));
    const auto folders = zelvan::testing::wait(notebooks.list());
    // A failed QCOMPARE leaves the slot, so the indexing below is reached only with two folders
    // present.
    QCOMPARE(folders.size(), std::size_t{2});
    QCOMPARE(folders[0].id(), QString("b"));
    QCOMPARE(folders[1].version(), 2);
    QVERIFY(FakeNotebookApi::same(api.requests()[0], R"({"op":"notebooks","command":{"action":"list"}})"));
    // One reply wraps the list in an object, the other is a list whose only folder lacks
    // everything but its id. Both rely on a new answer for "list" replacing the earlier one.
    for (const char* reply : {R"({"folders":[]})", R"([{"id":"a"}])"}) {
      api.answer("notebooks", "list", FakeNotebookApi::json(reply));
      QVERIFY_THROWS_EXCEPTION(std::runtime_error, zelvan::testing::wait(notebooks.list()));
    }
  }

  // The changes as the engine receives them: renames and deletes carry the
  // version that was read, each filed note the folder it was in.
  void changes() {
    FakeNotebookApi api;
    channel::FakeClock clock(1'700'000'000'000);
    Notebooks notebooks(api, clock);
    for (const char* action : {"create", "rename"}) api.answer("notebooks", action, FakeNotebookApi::json(kFolder));
    api.answer("notebooks", "delete", Value());
    api.answer("notebooks", "assign", Value());
    // The spaces must reach the engine untouched, as the first expected request shows. The folder
    // returned comes from the canned reply, so its name is "Work" without them.
    const NotebookFolder made = zelvan::testing::wait(notebooks.create(" Work "));
    QCOMPARE(made.id(), QString("F"));
    // The renamed folder is dropped and `made` still holds version 4, which is why the delete
    // below also expects 4.
    zelvan::testing::wait(notebooks.rename(made, "Play"));
    zelvan::testing::wait(notebooks.remove(made));
    // Two notes in different folders, one with an organization but no folder, and one with no
    // organization at all. The last two must both be sent with a null "before".
    const std::vector<Value> documents{
        FakeNotebookApi::json(R"({"id":"d1","organization":{"notebook_id":"A"}})"),
        FakeNotebookApi::json(R"({"id":"d2","organization":{"notebook_id":"B"}})"),
        FakeNotebookApi::json(R"({"id":"d3","organization":{}})"), FakeNotebookApi::json(R"({"id":"d4"})")};
    zelvan::testing::wait(notebooks.assign(documents, QString("F")));
    const std::vector<const char*> expected{
        R"({"op":"notebooks","command":{"action":"create","name":" Work ","now_ms":1700000000000}})",
        R"({"op":"notebooks","command":{"action":"rename","id":"F","expected_version":4,"name":"Play",
            "now_ms":1700000000000}})",
        R"({"op":"notebooks","command":{"action":"delete","id":"F","expected_version":4,"now_ms":1700000000000}})",
        R"({"op":"notebooks","command":{"action":"assign","notebook_id":"F","changes":[
            {"document_id":"d1","before":"A"},{"document_id":"d2","before":"B"},
            {"document_id":"d3","before":null},{"document_id":"d4","before":null}],"now_ms":1700000000000}})"};
    QCOMPARE(api.requests().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The expected texts contain line breaks between members, so the comparison has to be of the
      // JSON and not of its layout. On a mismatch the request's text is printed.
      QVERIFY2(FakeNotebookApi::same(api.requests()[i], expected[i]), qPrintable(api.texts()[i]));
    }
    // A note without an id is not sent at all.
    api.clearLog();
    // The log was cleared first, so an empty one proves that this call failed before anything was
    // sent.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             zelvan::testing::wait(notebooks.assign({FakeNotebookApi::json(R"({"title":"x"})")}, {})));
    QVERIFY(api.requests().empty());
  }

  // Over the real engine: a folder read before another device renamed it is
  // neither renamed nor deleted.
  void staleChangesOverTheRealEngine() {
    // Declared before the engine and the backend, so it is destroyed after them and the folder is
    // still there while they are in use.
    QTemporaryDir root;
    zelvan::ui::NativeBindings engine(
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    std::shared_ptr<zelvan::ui::NotebookBackend> backend = zelvan::testing::wait(
        zelvan::ui::NotebookBackend::open(root.path(), zelvan::testing::randomNotebookKey(), engine));
    channel::FakeClock clock(1'700'000'000'000);
    Notebooks notebooks(*backend, clock);
    // `read` keeps its first version while the rename moves the stored folder on, which puts this
    // client in the place of a device that has not seen the change.
    const NotebookFolder read = zelvan::testing::wait(notebooks.create("Work"));
    const NotebookFolder renamed = zelvan::testing::wait(notebooks.rename(read, "Projects"));
    QCOMPARE(renamed.name(), QString("Projects"));
    QVERIFY(renamed.version() != read.version());
    // Only the fact of a failure is checked, not its exact code.
    QVERIFY(zelvan::testing::failureOf(notebooks.rename(read, "Stale")).code() != QString("no_failure"));
    QVERIFY(zelvan::testing::failureOf(notebooks.remove(read)).code() != QString("no_failure"));
    // Read back from the engine: one folder still named "Projects" shows that neither refused call
    // had an effect.
    const auto folders = zelvan::testing::wait(notebooks.list());
    QCOMPARE(folders.size(), std::size_t{1});
    QCOMPARE(folders[0].name(), QString("Projects"));
    zelvan::testing::wait(backend->close());
  }
};

// The Q_OBJECT class is defined in this source file and not in a header, so its moc output has to
// be included after it.
ZELVAN_QT_TEST_MAIN(NotebooksTest)
#include "notebooks_test.moc"
