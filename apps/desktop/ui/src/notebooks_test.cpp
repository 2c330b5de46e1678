/*
 * Checks how folder objects are read and how the list command is sent and answered, with a fake in
 * place of the engine. Reading is driven by a table of JSON texts, good and malformed; listing
 * runs the coroutine to its end through wait and looks at both the folders and the request that
 * the fake recorded.
 */
#include "notebooks.h"

#include <QTest>

#include <stdexcept>

#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::NotebookFolder;
using zelvan::ui::Notebooks;

class NotebooksTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before readingAFolder, which then runs once for each row. In rows marked
  // invalid the count is only a filler, as the test returns before comparing it.
  void readingAFolder_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("count");
    // Left without braces so that a row can append its own "count" member before closing the
    // object.
    const QString base = R"("id":"F","name":"Work","version":4,"created_at_unix_ms":1,"updated_at_unix_ms":2)";
    QTest::newRow("whole count") << "{" + base + R"(,"count":5})" << true << qint64(5);
    QTest::newRow("count absent") << "{" + base + "}" << true << qint64(0);
    QTest::newRow("count null") << "{" + base + R"(,"count":null})" << true << qint64(0);
    QTest::newRow("count 3.0") << "{" + base + R"(,"count":3.0})" << true << qint64(3);
    QTest::newRow("count 2.9 made whole") << "{" + base + R"(,"count":2.9})" << true << qint64(2);
    QTest::newRow("count not a number") << "{" + base + R"(,"count":"5"})" << false << qint64(0);
    // This and the rows below leave "count" out, which is valid, so the failure can come only from
    // the member the row is named for.
    QTest::newRow("no id") << R"({"name":"Work","version":4,"created_at_unix_ms":1,"updated_at_unix_ms":2})" << false
                           << qint64(0);
    // Unlike "count", where 3.0 is read as 3, a version must be written as an integer.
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
    Notebooks notebooks(api);
    // The ids come as "b" then "a", so a client that sorted the folders by id or name would fail
    // the checks below.
    api.answer("notebooks", "list",
               FakeNotebookApi::json(R"([{"id":"b","name":"B","version":1,"created_at_unix_ms":1,"updated_at_unix_ms":1},
                                         {"id":"a","name":"A","version":2,"created_at_unix_ms":1,"updated_at_unix_ms":1}])"));
    const auto folders = zelvan::testing::wait(notebooks.list());
    QCOMPARE(folders.size(), std::size_t{2});
    QCOMPARE(folders[0].id(), QString("b"));
    QCOMPARE(folders[1].version(), 2);
    QVERIFY(FakeNotebookApi::same(api.requests()[0], R"({"op":"notebooks","command":{"action":"list"}})"));
    // The first reply fails as a whole, being an object; the second is a list, but its one folder
    // has no "name".
    for (const char* reply : {R"({"folders":[]})", R"([{"id":"a"}])"}) {
      api.answer("notebooks", "list", FakeNotebookApi::json(reply));
      QVERIFY_THROWS_EXCEPTION(std::runtime_error, zelvan::testing::wait(notebooks.list()));
    }
  }
};

ZELVAN_QT_TEST_MAIN(NotebooksTest)
#include "notebooks_test.moc"
