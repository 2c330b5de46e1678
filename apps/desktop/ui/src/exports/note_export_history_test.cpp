// The export history tab over the scripted request interface.
#include "exports/note_export_history.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::NoteExportHistory;
using zelvan::ui::NoteExportHistoryInputs;
using zelvan::ui::NoteExportHistoryState;
using zelvan::ui::NoteExports;
using zelvan::ui::StorageFailure;

namespace {

using desktop_testing::json;

// Both answer without suspending, so a clear run gets its answer with no dialog on screen. They
// capture nothing, because history() takes a plain function pointer.
QCoro::Task<bool> answerYes() { co_return true; }
QCoro::Task<bool> answerNo() { co_return false; }

// The texts of the labels a user would see under root. isVisibleTo(root) leaves out labels hidden
// on their own or by a parent below root, and works for a single card as well as the whole view.
// The tests call contains() on the list, which matches a whole label text and not a part of one.
QStringList texts(QWidget* root) {
  QStringList out;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

}  // namespace

class NoteExportHistoryTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before each test function and each data row, so held requests, the log and
  // the chosen selection do not carry over from one row to the next.
  void init() {
    api_ = std::make_unique<FakeNotebookApi>();
    allowed_ = true;
    chosen_.reset();
  }

  // Pages come newest first; a repeated id moves to the end; the older page
  // is asked with the cursor.
  void pages() {
    auto view = history();
    NoteExportHistoryState& s = view->state();
    // Building the view has already sent the first request, which stays held until release().
    // Until then the view must not claim that the history is empty.
    QVERIFY(s.loading());
    QVERIFY(!texts(view.get()).contains("No exports yet. Save or share selected content from the Export tab."));
    api_->release("export", "history", json(R"({"events":[{"id":"a","state":"saved"},{"id":"b","state":"failed"}],"unreadable":1,"next":9})"));
    QTRY_VERIFY(!s.loading());
    QCOMPARE(s.next(), std::optional<std::int64_t>(9));
    QPushButton* older = named<QPushButton>(view.get(), "Load older exports");
    QVERIFY(older && older->isEnabled());
    older->click();
    api_->release("export", "history", json(R"({"events":[{"id":"a","state":"cancelled"},{"id":"c"}],"unreadable":2,"next":null})"));
    QTRY_VERIFY(!s.loading());
    QStringList ids;
    for (const Value& event : s.events()) ids << QString::fromStdString(event.find("id")->as_string());
    // The first page gives a, b. The second brings a again with another state, so the old a is
    // dropped and the new one appended: b, a. Then c follows.
    QCOMPARE(ids, (QStringList{"b", "a", "c"}));
    // The unreadable counts of the pages add up: 1 from the first and 2 from the second.
    QCOMPARE(s.unreadable(), 3);
    QCOMPARE(api_->texts().last(),
             QString(R"({"op":"export","command":{"action":"history","before":9,"document_id":"n1"}})"));
    QVERIFY(texts(view.get()).contains("Some history entries could not be read. Other entries are shown."));
    // A null cursor means there is no older page, so the button is gone and not merely disabled.
    QVERIFY(!named<QPushButton>(view.get(), "Load older exports"));
    QVERIFY(desktop_testing::unnamedControls(view.get()).isEmpty());
  }

  // A failed page keeps what was shown, names the failure and offers a retry.
  void aFailedPage_data() {
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QString>("error");
    // A storage failure shows its own message, while another exception gets a fixed sentence, so
    // its text "broken" does not reach the screen.
    QTest::newRow("engine failure") << true << "Notebook is locked.";
    QTest::newRow("other failure") << false << "Sharing history could not be loaded. Try again.";
  }
  void aFailedPage() {
    QFETCH(bool, storage);
    QFETCH(QString, error);
    auto view = history();
    NoteExportHistoryState& s = view->state();
    storage ? api_->fail("export", "history", StorageFailure::closed())
            : api_->fail("export", "history", std::runtime_error("broken"));
    QTRY_VERIFY(!s.loading());
    QCOMPARE(s.error(), std::optional<QString>(error));
    // A failed load says nothing about whether there are exports, so the empty sentence may appear
    // only after the successful retry below.
    QVERIFY(!texts(view.get()).contains("No exports yet. Save or share selected content from the Export tab."));
    named<QPushButton>(view.get(), "Retry history")->click();
    api_->release("export", "history", json(R"({"events":[],"next":null})"));
    QTRY_VERIFY(!s.loading());
    QCOMPARE(s.error(), std::optional<QString>());
    QVERIFY(texts(view.get()).contains("No exports yet. Save or share selected content from the Export tab."));
  }

  // A clear run: confirmed, at most 20 batches of 50 with the cursor, then
  // the three-part notice and a fresh first page.
  void clearing_data() {
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("batches");
    QTest::addColumn<QString>("notice");
    QTest::newRow("one removed") << QStringList{R"({"removed":1,"retained":0,"next":null})"} << 1
                                 << "1 entry cleared. Your note and exported files are kept.";
    // The answer has neither "removed" nor "retained"; both count as 0, and 0 takes the plural
    // "entries".
    QTest::newRow("none removed") << QStringList{R"({"next":null})"} << 1
                                  << "0 entries cleared. Your note and exported files are kept.";
    // The counts add up over the batches: 2 + 1 = 3 entries cleared. The retained entries, 1 + 2,
    // bring the sentence about temporary files.
    QTest::newRow("some retained")
        << QStringList{R"({"removed":2,"retained":1,"next":4})", R"({"removed":1,"retained":2,"next":null})"} << 2
        << "3 entries cleared. Your note and exported files are kept. Entries with temporary files are retained "
           "until cleanup.";
    // The same answer is given each time and its cursor stays 7, so the run ends at the batch
    // limit: 20 x 50 = 1000 entries, with the sentence that more remains.
    QTest::newRow("stopped after twenty") << QStringList{R"({"removed":50,"retained":0,"next":7})"} << 20
                                          << "1000 entries cleared. Your note and exported files are kept. More "
                                             "history remains; use Clear completed history to continue.";
  }
  void clearing() {
    QFETCH(QStringList, answers);
    QFETCH(int, batches);
    QFETCH(QString, notice);
    // Set before the view is built, as it serves both the first load and the reload that ends a
    // clear run.
    api_->answer("export", "history", json(R"({"events":[],"next":null})"));
    auto view = history(answerYes);
    QTRY_VERIFY(!view->state().loading());
    // Drops the first load from the log, so that the first text checked below is the first cleanup
    // request.
    api_->clearLog();
    // One answer stands for every batch; several are given one at a time.
    if (answers.size() == 1) api_->answer("export", "cleanup", json(answers[0].toStdString()));
    // The task is started but not waited for yet: with several answers each batch is held until
    // the loop releases it, so waiting here would not end. With one answer the loop does not run
    // at all.
    auto run = view->state().clear();
    for (int i = 0; answers.size() > 1 && i < answers.size(); ++i) {
      QTRY_VERIFY(!api_->held().empty());
      api_->release(api_->held().front(), json(answers[i].toStdString()));
    }
    wait(std::move(run));
    QCOMPARE(view->state().notice(), std::optional<QString>(notice));
    const QStringList names = api_->names();
    QCOMPARE(names.count("export/cleanup"), batches);
    QCOMPARE(names.last(), QString("export/history"));
    // The first batch has no cursor, and before_ms is the time of clock_, set where the member is
    // declared.
    QCOMPARE(api_->texts().first(),
             QString(R"({"op":"export","command":{"action":"cleanup","before_ms":1700000000000,"after":null,"limit":50,"document_id":"n1"}})"));
    // The second request must carry the cursor of the first answer: 4 in the row with two batches,
    // 7 in the row with twenty.
    if (batches > 1) QVERIFY(api_->texts().at(1).contains(R"("after":)" + QString(batches == 2 ? "4" : "7")));
    QVERIFY(!view->state().clearing());
  }

  // Declined, withdrawn or failing clear runs change nothing shown.
  void clearingStops() {
    api_->answer("export", "history", json(R"({"events":[{"id":"a","state":"saved"}],"next":null})"));
    auto declined = history(answerNo);
    QTRY_VERIFY(!declined->state().loading());
    api_->clearLog();
    wait(declined->state().clear());
    // A declined run sends nothing at all, not even a reload of the history.
    QCOMPARE(api_->names(), QStringList());

    auto failing = history(answerYes);
    QTRY_VERIFY(!failing->state().loading());
    api_->clearLog();
    api_->refuse("export", "cleanup", StorageFailure("capture_priority", "background work paused for recording; committed work is retained"));
    wait(failing->state().clear());
    QCOMPARE(failing->state().error(),
             std::optional<QString>("background work paused for recording; committed work is retained"));
    QCOMPARE(failing->state().notice(), std::optional<QString>());
    // The failed cleanup is the one request made: no further batch and no reload follow it, so the
    // entry loaded before stays in place.
    QCOMPARE(api_->names(), QStringList{"export/cleanup"});
    QCOMPARE(failing->state().events().size(), std::size_t(1));

    // The view reads allowed_ through a callback and cannot notice the change, so allowedChanged()
    // makes it draw again. The confirm answer is still yes here, so the refusal comes from allowed
    // alone.
    allowed_ = false;
    failing->state().allowedChanged();
    api_->clearLog();
    wait(failing->state().clear());
    QCOMPARE(api_->names(), QStringList());
    QVERIFY(!named<QPushButton>(failing.get(), "Clear completed history")->isEnabled());
  }

  // A card names the format, the state and what it means; its choices can
  // be reused when it has any.
  void cards() {
    auto view = history();
    // Card a has known values with one unknown section, b an unknown state, and c no selection at
    // all.
    api_->release("export", "history", json(R"({"events":[
      {"id":"a","state":"saved","updated_at_ms":1700000000000,"skipped_subtitle_segments":1,
       "selection":{"format":"srt","sections":["transcript","odd"],"attachment_ids":["f1"],"audio_resources":[]}},
      {"id":"b","state":"weird","created_at_ms":1700000000000,"skipped_subtitle_segments":2,
       "selection":{"format":"pdf","sections":[],"attachment_ids":["f1"],"audio_resources":[{"recording_id":"r"}]}},
      {"id":"c","state":"prepared"}],"next":null})"));
    QTRY_VERIFY(!view->state().loading());
    // Each card is found by its object name, which ends in the id of the event, so the texts of
    // one card are not mixed with those of another.
    const auto card = [&](const char* id) { return view->findChild<QWidget*>(QString("export-event-") + id); };
    const QStringList a = texts(card("a"));
    QVERIFY2(a.contains("SRT subtitles") && a.contains("Saved to folder"), qPrintable(a.join('|')));
    // The unknown section key "odd" is shown under the general label "Content".
    QVERIFY(a.contains(QString::fromUtf8("Transcript \u00B7 Content")));
    QVERIFY(a.contains("1 selected resource"));
    QVERIFY(a.contains("1 segment was omitted because usable timing was unavailable."));
    QVERIFY(a.contains("The file was saved. Moving or deleting that copy is managed outside quadrel."));
    const QStringList b = texts(card("b"));
    QVERIFY(b.contains("PDF") && b.contains("Share result unconfirmed"));
    // Attachments and audio resources are counted together: 1 + 1 = 2 here, against 1 + 0 = 1 on
    // card a.
    QVERIFY(b.contains("2 selected resources"));
    QVERIFY(b.contains("2 segments were omitted because usable timing was unavailable."));
    const QStringList c = texts(card("c"));
    QVERIFY(c.contains("Export") && c.contains(QString::fromUtf8("Prepared \u00B7 delivery unconfirmed")));
    // With no selection there is nothing to hand to the form, so the button is shown but disabled.
    QVERIFY(!named<QPushButton>(card("c"), "Use these choices")->isEnabled());
    named<QPushButton>(card("a"), "Use these choices")->click();
    QVERIFY(chosen_);
    QCOMPARE(*chosen_->find("format"), Value("srt"));
    QVERIFY(desktop_testing::unnamedControls(view.get()).isEmpty());
  }

 private:
  // Builds a shown view over the current api_. The service's own check says yes each time, so a
  // refusal in these tests comes from in.allowed. Without a confirm function in.confirm stays
  // empty, so a test that calls clear() has to pass one. The view refers to members of the fixture
  // and must be gone before they are.
  std::unique_ptr<NoteExportHistory> history(QCoro::Task<bool> (*confirm)() = nullptr) {
    exports_ = std::make_shared<NoteExports>(*api_, [] { return true; }, clock_);
    NoteExportHistoryInputs in;
    in.exports = exports_;
    in.clock = &clock_;
    in.documentId = "n1";
    in.allowed = [this] { return allowed_; };
    in.useChoices = [this](const Value& selection) { chosen_ = selection; };
    if (confirm) in.confirm = confirm;
    auto view = std::make_unique<NoteExportHistory>(std::move(in));
    view->resize(600, 800);
    view->show();
    return view;
  }

  std::unique_ptr<FakeNotebookApi> api_;
  channel::FakeClock clock_{1'700'000'000'000};
  std::shared_ptr<NoteExports> exports_;
  bool allowed_ = true;
  std::optional<Value> chosen_;
};

ZELVAN_QT_TEST_MAIN(NoteExportHistoryTest)
#include "note_export_history_test.moc"
