// The unfinished drafts of a recording over the scripted request interface:
// which attempts are listed, the pages, the unreadable count, failures and
// replies that come after the recording changed.
#include "notes/generation_drafts.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "test_json.h"
#include "widget_lookup.h"
#include "widgets/controls.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::GenerationDrafts;

namespace {

using desktop_testing::json;

void settle() { desktop_testing::settle(4); }

using desktop_testing::shownTexts;

// `before` goes in as bare JSON, so "null" and "9" stay unquoted. The result is compared as text
// with the recorded request, so the order of the keys matters.
QString listRequest(const char* before) {
  return QStringLiteral(R"({"op":"generation_job","command":{"action":"list","recording_id":"R","before":%1}})")
      .arg(before);
}

// The panel sits in a shown host because it hides itself when empty; tests ask for its visibility
// relative to that host. The host owns the panel and is destroyed before `api`, being declared
// after it.
struct Panel {
  std::shared_ptr<FakeNotebookApi> api = std::make_shared<FakeNotebookApi>();
  QWidget host;
  GenerationDrafts* drafts = nullptr;

  Panel() {
    drafts = new GenerationDrafts(api, "R", 1, &host);
    host.show();
    // Lets the load that the constructor put off send its request, which is number 0 for release()
    // and fail().
    settle();
  }
  void open() {
    auto* group = drafts->findChild<zelvan::ui::ExpandableGroup*>();
    QVERIFY(group);
    group->setExpanded(true);
    settle();
  }
};

// Of these four attempts two are listed: index 0, and index 3, which has no "complete" member.
// Index 1 is complete and index 2 has no output.
const char* kFirstPage =
    R"({"jobs":[{"attempts":[{"index":0,"raw":"Budget is","complete":false},{"index":1,"raw":"done","complete":true}]},)"
    R"({"attempts":[{"index":2,"raw":"","complete":false},{"index":3,"raw":"Owners:"}]}],"unreadable":1,"next":9})";

}  // namespace

class GenerationDraftsTest : public QObject {
  Q_OBJECT

 private slots:
  // What shows for a first page.
  void firstPage_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("title");
    QTest::newRow("only complete attempts") << R"({"jobs":[{"attempts":[{"index":0,"raw":"x","complete":true}]}],)"
                                               R"("unreadable":0,"next":null})"
                                            << false << "";
    // This reply also leaves out "unreadable", which then counts as zero and does not make the
    // panel show.
    QTest::newRow("only empty output") << R"({"jobs":[{"attempts":[{"index":0,"raw":"","complete":false}]}],"next":null})"
                                       << false << "";
    // The title counts 0 drafts, yet the panel shows because the cursor 4 promises an older page.
    QTest::newRow("an older page only") << R"({"jobs":[],"unreadable":0,"next":4})" << true
                                        << "Saved unfinished drafts (0)";
    QTest::newRow("unreadable only") << R"({"jobs":[],"unreadable":2,"next":null})" << true
                                     << "Saved unfinished drafts (0)";
    QTest::newRow("unfinished attempts") << kFirstPage << true << "Saved unfinished drafts (2)";
  }
  void firstPage() {
    QFETCH(QString, reply);
    QFETCH(bool, shown);
    QFETCH(QString, title);
    Panel panel;
    // Comparing the whole list also proves that construction sends one request and no more.
    QCOMPARE(panel.api->texts(), QStringList({listRequest("null")}));
    panel.api->release(0, FakeNotebookApi::json(reply.toStdString()));
    settle();
    QCOMPARE(panel.drafts->isVisibleTo(&panel.host), shown);
    // A hidden panel has built no group, so there is no title to look for.
    if (!shown) return;
    QVERIFY(named(panel.drafts, title));
  }

  // Opened: the parts in order, the unreadable line, and older pages
  // appended with their unreadable counts added.
  void olderPages() {
    Panel panel;
    panel.api->release(0, json(kFirstPage));
    settle();
    panel.open();
    QStringList texts = shownTexts(panel.drafts);
    QCOMPARE(texts.indexOf("Part 1 · Unfinished model output") + 1, texts.indexOf("Budget is"));
    // The part number comes from the attempt's index, not its place in the list: the second draft
    // shown is part 4.
    QVERIFY(texts.contains("Part 4 · Unfinished model output"));
    QVERIFY(!texts.contains("done"));
    QVERIFY(texts.contains("1 saved attempts could not be read. You can still start a new generation."));
    QCOMPARE(desktop_testing::unnamedControls(panel.drafts), QStringList());

    named(panel.drafts, "Load older drafts")->click();
    // Checked without settling first, as the click runs the load up to its request before it
    // returns.
    QCOMPARE(panel.api->texts().last(), listRequest("9"));
    panel.api->release(1, json(R"({"jobs":[{"attempts":[{"index":0,"raw":"Earlier"}]}],"unreadable":1,"next":null})"));
    settle();
    // Two drafts from the first page and one from the older page, which was appended.
    QCOMPARE(panel.drafts->drafts().size(), std::size_t(3));
    QCOMPARE(panel.drafts->unreadable(), 2);
    texts = shownTexts(panel.drafts);
    QVERIFY(texts.contains("2 saved attempts could not be read. You can still start a new generation."));
    QVERIFY(texts.contains("Earlier"));
    // The second reply's null cursor takes the button away.
    QVERIFY(!named(panel.drafts, "Load older drafts"));
    QVERIFY(named(panel.drafts, "Saved unfinished drafts (3)"));
  }

  // A failure keeps what is shown; a reply for a recording or a note
  // version no longer shown is dropped.
  void failuresAndLateReplies() {
    Panel panel;
    panel.api->release(0, json(kFirstPage));
    settle();
    panel.open();
    named(panel.drafts, "Load older drafts")->click();
    panel.api->fail(1, zelvan::ui::StorageFailure("io", "Disk is gone."));
    settle();
    QVERIFY(shownTexts(panel.drafts).contains(GenerationDrafts::kLoadFailed));
    QCOMPARE(panel.drafts->drafts().size(), std::size_t(2));
    // The cursor outlives the failure, so another click would ask for the same page.
    QCOMPARE(panel.drafts->next(), std::optional<std::int64_t>(9));

    // The recording is the same, but the new version alone empties the list and sends request 2.
    panel.drafts->setInputs("R", 2);
    QVERIFY(panel.drafts->drafts().empty());
    // Sends request 3 while request 2 is still unanswered, which makes the latter stale.
    panel.drafts->setInputs("R2", 2);
    // The stale reply holds two listable drafts, so the list would fill if it were applied.
    panel.api->release(2, json(kFirstPage));
    settle();
    QVERIFY(panel.drafts->drafts().empty());
    QCOMPARE(panel.api->texts().last(),
             QString(R"({"op":"generation_job","command":{"action":"list","recording_id":"R2","before":null}})"));
    // The reply to the current load, empty and with no further page.
    panel.api->release(3, json(R"({"jobs":[],"unreadable":0,"next":null})"));
    settle();
    // The message from failed request 1 is cleared by this successful reply, not by the change of
    // inputs.
    QVERIFY(!panel.drafts->error());
    // With no drafts, unreadable count, error or cursor left, nothing keeps the panel on show.
    QVERIFY(!panel.drafts->isVisibleTo(&panel.host));
  }
};

ZELVAN_QT_TEST_MAIN(GenerationDraftsTest)
#include "generation_drafts_test.moc"
