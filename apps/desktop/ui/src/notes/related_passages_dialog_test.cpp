// The related passages of a note: how a text is cut into queries, how their
// pages merge, and the dialog over a scripted search service whose queries
// wait until the test answers them.
#include "notes/related_passages_dialog.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "scripted_search.h"
#include "test_json.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::named;
using desktop_testing::ScriptedSearch;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::mergePassagePages;
using zelvan::ui::passageQueryChunks;
using zelvan::ui::RelatedPassagesDialog;
using zelvan::ui::RelatedPassagesInputs;
using zelvan::ui::RelatedPassagesPanel;
using zelvan::ui::StorageFailure;

namespace {

using desktop_testing::json;

using desktop_testing::settle;

QString repeated(const QString& unit, int times) { return unit.repeated(times); }

// `count` words of four letters, one blank between them.
QString words(int count) {
  // Joined, the words take count * 5 - 1 bytes: 102 words make 102 * 4 + 101 = 509, three short of
  // the query limit of 512.
  QStringList list;
  for (int index = 0; index < count; ++index) list.push_back(QStringLiteral("abcd"));
  return list.join(QLatin1Char(' '));
}

// A transcript hit of note N under an anchor.
Value hit(const std::string& anchor, const std::string& snippet = "passage") {
  // Only anchor and snippet vary, and the snippet is no part of passageHitKey(), so within these
  // tests two hits with the same anchor are the same passage unless a test changes another field.
  // Both strings are pasted into the JSON unescaped and must hold no quotes or backslashes.
  return json(R"({"document_id":"N","kind":"transcript","source_id":"R1","anchor":")" + anchor +
              R"(","start_ms":0,"end_ms":1000,"snippet":")" + snippet + R"("})");
}

// A reply holding these anchors' hits.
Value page(const std::vector<std::string>& anchors, std::optional<int> nextOffset = std::nullopt,
           const std::string& snapshot = "") {
  Value hits = Value::array();
  // The anchor doubles as the snippet, so the row of a hit can be looked up under the same short
  // word, as in "A1, Transcript".
  for (const std::string& anchor : anchors) hits.push(hit(anchor, anchor));
  Value reply = Value::object();
  reply.set("hits", std::move(hits));
  // A null offset marks the last page of a query; a number makes the panel offer "More results",
  // however few hits the page holds.
  reply.set("next_offset", nextOffset ? Value(std::int64_t{*nextOffset}) : Value());
  reply.set("snapshot", snapshot.empty() ? Value() : Value(snapshot));
  reply.set("reset", false);
  return reply;
}

// Reduces hits to their anchors, in order, for comparing. Each hit must have an "anchor" string,
// since the lookup is used unchecked.
QStringList anchors(const std::vector<Value>& hits) {
  QStringList list;
  for (const Value& each : hits) list.push_back(QString::fromStdString(each.find("anchor")->as_string()));
  return list;
}

}  // namespace

// Each test shows a view, which sends its first query by itself, then answers queries by hand
// through `search_->queries[i].reply` and settles so that the view takes the answer in. Nothing
// arrives unasked, so a test can look at the state between two replies or answer them out of
// order.
class RelatedPassagesDialogTest : public QObject {
  Q_OBJECT

 private:
  // Its `queries` list grows over the whole test, across views: the second view of a test
  // continues at the next index, not at 0.
  std::unique_ptr<ScriptedSearch> search_;
  std::vector<Value> opened_;

  // Leaves onOpenPassage unset: the dialog brings its own, and a test of the bare panel adds one.
  // The search is passed as a plain pointer, so search_ has to outlive the view.
  RelatedPassagesInputs inputs(const QString& text) {
    RelatedPassagesInputs in;
    in.search = search_.get();
    in.documentId = QStringLiteral("N");
    in.text = text;
    return in;
  }
  // View is the dialog or the bare panel, which take the same inputs. Settling before the return
  // lets the first query go out, so callers can use its entry in `queries` at once.
  template <class View = RelatedPassagesDialog>
  std::unique_ptr<View> shown(RelatedPassagesInputs in) {
    auto view = std::make_unique<View>(std::move(in));
    view->show();
    settle();
    return view;
  }
  static QStringList passages(QWidget* root) {
    QStringList names;
    // Rows are found by their object name, so renaming it in the panel would leave this list
    // empty.
    for (QAbstractButton* entry : root->findChildren<QAbstractButton*>(QStringLiteral("relatedPassage"))) {
      if (!entry->isHidden()) names.push_back(entry->accessibleName());
    }
    return names;
  }
  static bool showsText(QWidget* root, const QString& text) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
      // isVisibleTo also counts hidden parents below root, so a label inside a hidden box does not
      // pass as shown. The text must match in full.
      if (label->isVisibleTo(root) && label->text() == text) return true;
    }
    return false;
  }

 private slots:
  // Qt Test calls this before each test function and each data row, so query indexes start at 0
  // every time.
  void init() {
    search_ = std::make_unique<ScriptedSearch>();
    opened_.clear();
  }
  // Runs after a failed check too, as QCOMPARE only returns from the test function. The views are
  // locals of that function and already gone; settling lets queued work finish before the next
  // init() replaces search_.
  void cleanup() {
    search_->closeAll();
    settle();
  }

  void chunksOfText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("chunks");
    // 509 bytes of words and three more letters: exactly 512, the largest text that is not cut.
    const QString at512 = words(102) + QStringLiteral("abc");
    QTest::newRow("512 bytes stay one chunk") << at512 << QStringList{at512};
    // Below the limit nothing is trimmed, in contrast to the 600 blanks further down.
    QTest::newRow("short white space stays as it is") << QStringLiteral("  ") << QStringList{QStringLiteral("  ")};
    // One byte more than the first row. " abc" would bring the first chunk from 509 to 513 bytes,
    // so it starts a new one, and the blank at the cut is dropped.
    QTest::newRow("513 bytes of short words")
        << words(102) + QStringLiteral(" abc") << QStringList{words(102), QStringLiteral("abc")};
    // 17 + 500 = 517 bytes, so the text is cut. The three short sentences would fit into one chunk
    // together, yet each is expected as a query of its own.
    QTest::newRow("sentence ends split")
        << QStringLiteral("One. Two! Three? ") + repeated("x", 500)
        << QStringList{QStringLiteral("One."), QStringLiteral("Two!"), QStringLiteral("Three?"), repeated("x", 500)};
    // 603 bytes. The three line feeds leave no empty chunks between the two halves.
    QTest::newRow("a run of line feeds splits once")
        << repeated("a", 300) + QStringLiteral("\n\n\n") + repeated("b", 300)
        << QStringList{repeated("a", 300), repeated("b", 300)};
    // 1200 = 512 + 512 + 176. The last piece is not closed: the 11 bytes of " tail words" still
    // fit, which makes 187.
    QTest::newRow("a long word is cut and its last piece fills")
        << repeated("x", 1200) + QStringLiteral(" tail words")
        << QStringList{repeated("x", 512), repeated("x", 512), repeated("x", 176) + QStringLiteral(" tail words")};
    // Too long to be passed through and without a word to keep, the text gives one empty query
    // rather than an empty list.
    QTest::newRow("white space only") << repeated(" ", 600) << QStringList{QString()};
    // 600 bytes at two each: 256 characters fill 512 bytes exactly and 44 are left.
    QTest::newRow("two-byte characters stay whole")
        << repeated(QStringLiteral("é"), 300) << QStringList{repeated(QStringLiteral("é"), 256), repeated(QStringLiteral("é"), 44)};
    // 170 characters take 510 bytes. One more would need 513, so the chunk ends two bytes short
    // instead of splitting a character.
    QTest::newRow("three-byte characters stay whole")
        << repeated(QStringLiteral("€"), 200) << QStringList{repeated(QStringLiteral("€"), 170), repeated(QStringLiteral("€"), 30)};
    // Four bytes in UTF-8 but two QChars in the string, so a cut counted in QChars could part the
    // pair. 128 faces make 512 bytes, and 22 remain.
    const QString face = QString::fromUcs4(U"\U0001F600", 1);
    QTest::newRow("surrogate pairs stay whole")
        << repeated(face, 150) << QStringList{repeated(face, 128), repeated(face, 22)};
    // The no-break space takes two bytes in UTF-8, 602 in all, and is dropped at the cut like a
    // blank.
    QTest::newRow("a no-break space is white space")
        << repeated("a", 300) + QChar(0x00A0) + repeated("b", 300) << QStringList{repeated("a", 300), repeated("b", 300)};
  }
  void chunksOfText() {
    QFETCH(QString, text);
    QFETCH(QStringList, chunks);
    const QStringList cut = passageQueryChunks(text);
    QCOMPARE(cut, chunks);
    // Measured apart from the expected lists, so a wrong row in the table cannot hide a chunk over
    // the limit.
    for (const QString& chunk : cut) QVERIFY(chunk.toUtf8().size() <= 512);
  }

  // Pages merge in turns; a passage already seen (shown before, or in an
  // earlier turn) is left out.
  void pagesMergeInTurns() {
    // The second page runs out after one turn, and the first goes on alone with A2 and A3.
    QCOMPARE(anchors(mergePassagePages({}, {{hit("A1"), hit("A2"), hit("A3")}, {hit("B1")}})),
             (QStringList{"A1", "B1", "A2", "A3"}));
    // Turn one gives A1 and a second A1, turn two gives S, which was shown before, and B2; only A1
    // and B2 are added.
    QCOMPARE(anchors(mergePassagePages({hit("S")}, {{hit("A1"), hit("S")}, {hit("A1"), hit("B2")}})),
             (QStringList{"S", "A1", "B2"}));
    // The same anchor with another end time has another key, so both hits stay.
    Value other = hit("A1");
    other.set("end_ms", std::int64_t{2000});
    QCOMPARE(mergePassagePages({hit("A1")}, {{other}}).size(), std::size_t{2});
  }

  // The queries go one after the other, each within the note; "More
  // results" asks again only those with a further page, after the shown hits.
  void queriesRunInTurnAndPageOn() {
    // 513 bytes, which passageQueryChunks() cuts into two queries: the 102 words and "abc".
    const QString text = words(102) + QStringLiteral(" abc");
    auto dialog = shown(inputs(text));
    QVERIFY(dialog->panel().busy());
    // Only the first query is out; the second waits for its reply.
    QCOMPARE(search_->queries.size(), std::size_t{1});
    // Read only until the reply below. Later lines index again, since the next query grows the
    // list.
    const ScriptedSearch::Query& first = search_->queries[0];
    QCOMPARE(first.text, words(102));
    QVERIFY(FakeNotebookApi::same(first.filter,
                                  R"({"document_id":"N","scope":"all","kinds":["text","file","transcript"]})"));
    QCOMPARE(first.offset, std::int64_t{0});
    QVERIFY(!first.snapshot);
    QCOMPARE(first.limit, std::int64_t{40});
    // The offset of 40 comes from the reply and has nothing to do with the three hits on the page.
    // It is kept with the snapshot for the further page of this query.
    search_->queries[0].reply.complete(page({"A1", "A2", "A3"}, 40, "snap-a"));
    settle();
    QCOMPARE(search_->queries.size(), std::size_t{2});
    QCOMPARE(search_->queries[1].text, QStringLiteral("abc"));
    search_->queries[1].reply.complete(page({"B1", "A1"}));
    settle();
    QVERIFY(!dialog->panel().busy());
    // Turn one gives A1 and B1, turn two A2 and the repeated A1, turn three A3. Nothing of the
    // first reply has to be shown before the second is in for this order to hold.
    QCOMPARE(passages(dialog.get()), (QStringList{"A1, Transcript", "B1, Transcript", "A2, Transcript",
                                                  "A3, Transcript"}));
    QVERIFY(desktop_testing::unnamedControls(dialog.get()).isEmpty());

    QAbstractButton* more = named(dialog.get(), "More results");
    QVERIFY(more);
    more->click();
    settle();
    QCOMPARE(search_->queries.size(), std::size_t{3});
    QCOMPARE(search_->queries[2].text, words(102));
    // The further page carries the offset and snapshot of the first reply, so it continues the
    // same result list.
    QCOMPARE(search_->queries[2].offset, std::int64_t{40});
    QCOMPARE(search_->queries[2].snapshot, std::optional<QString>(QStringLiteral("snap-a")));
    // While the further page is awaited the button stays in place but is disabled, so a second
    // click cannot ask for the same page again.
    QVERIFY(!named(dialog.get(), "More results")->isEnabled());
    search_->queries[2].reply.complete(page({"A4", "B1"}));
    settle();
    // "abc" had no next offset and is not asked again, so the run ends after one query.
    QCOMPARE(search_->queries.size(), std::size_t{3});
    // B1 was already shown, so only A4 is added, at the end. The reply names no further page,
    // which takes the button away.
    QCOMPARE(anchors(dialog->panel().results()), (QStringList{"A1", "B1", "A2", "A3", "A4"}));
    QVERIFY(!named(dialog.get(), "More results"));
  }

  // A "reset" reply searches again from the first pages with the text the
  // field holds now.
  void aResetSearchesAgainWithTheFieldsText() {
    auto dialog = shown(inputs(QStringLiteral("budget")));
    // The first query, for "budget", is already waiting. Changing the field sends nothing by
    // itself; the new text counts only when the next run starts.
    dialog->findChild<QLineEdit*>()->setText(QStringLiteral("budget plan"));
    Value reset = page({"A1"});
    reset.set("reset", true);
    search_->queries[0].reply.complete(reset);
    settle();
    QCOMPARE(search_->queries.size(), std::size_t{2});
    QCOMPARE(search_->queries[1].text, QStringLiteral("budget plan"));
    QCOMPARE(search_->queries[1].offset, std::int64_t{0});
    // The hits that came with the reset reply are dropped, not shown until the new search answers.
    QVERIFY(dialog->panel().results().empty());
    search_->queries[1].reply.complete(page({"B1"}));
    settle();
    QCOMPARE(anchors(dialog->panel().results()), QStringList{"B1"});
  }

  // A failed or paused search shows the failure and keeps the shown hits;
  // a run overtaken by a newer one changes nothing.
  void failuresAndStaleRuns() {
    auto dialog = shown(inputs(QStringLiteral("budget")));
    // Before the first reply nothing is known yet, so the empty result must not be announced.
    QVERIFY(!showsText(dialog.get(), QStringLiteral("No related passages found.")));
    search_->queries[0].reply.complete(page({}));
    settle();
    QVERIFY(showsText(dialog.get(), QStringLiteral("No related passages found.")));

    dialog->findChild<QLineEdit*>()->setText(QStringLiteral("plan"));
    QTest::keyClick(dialog->findChild<QLineEdit*>(), Qt::Key_Return);
    settle();
    search_->queries[1].reply.complete(page({"A1"}));
    settle();
    // Repeats the search with one hit on screen, so that the failure has something to keep.
    named(dialog.get(), "Search")->click();
    settle();
    search_->queries[2].reply.fail(StorageFailure("search_paused", "Search is paused."));
    settle();
    QVERIFY(!dialog->panel().busy());
    QVERIFY(showsText(dialog.get(), QStringLiteral("Search is unavailable. Your note is unchanged.")));
    QCOMPARE(anchors(dialog->panel().results()), QStringList{"A1"});

    named(dialog.get(), "Search")->click();
    settle();
    // Search can be clicked while a run is under way. Both runs have sent their query, as the
    // count of five shows, and only the second is the newest.
    named(dialog.get(), "Search")->click();
    settle();
    QCOMPARE(search_->queries.size(), std::size_t{5});
    // The newer run is answered first, then the overtaken one. If run numbers were not compared,
    // OLD would replace NEW.
    search_->queries[4].reply.complete(page({"NEW"}));
    search_->queries[3].reply.complete(page({"OLD"}));
    settle();
    QCOMPARE(anchors(dialog->panel().results()), QStringList{"NEW"});
    QVERIFY(!showsText(dialog.get(), QStringLiteral("Search is unavailable. Your note is unchanged.")));
  }

  // The passages are one list, which Tab enters once at its current
  // passage and leaves after it; Up and Down go along it.
  void tabEntersThePassagesOnce() {
    auto dialog = shown(inputs(QStringLiteral("budget")));
    // Key focus moves only in an active window, so the test waits for it before pressing keys.
    dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    // The further page is needed here: it puts "More results" between the passages and "Close" in
    // the Tab order.
    search_->queries[0].reply.complete(page({"A1", "A2", "A3", "A4", "A5"}, 40, "snap"));
    settle();
    const QList<QAbstractButton*> entries = dialog->findChildren<QAbstractButton*>(QStringLiteral("relatedPassage"));
    QCOMPARE(entries.size(), qsizetype(5));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(entries[0]->parentWidget());
    QVERIFY(list);
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->text(QAccessible::Name), QString("Related passages"));
    QCOMPARE(list->childCount(), 5);
    const auto at = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? now->accessibleName() : QStringLiteral("(nothing)");
    };
    // Sends the key to whatever has focus at that moment, so each press goes on from where the
    // last one ended. Something must have focus first, which the setFocus() below sees to.
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
      settle();
    };
    entries[0]->setFocus(Qt::TabFocusReason);
    // One Tab from A1 passes the four other passages; Shift+Tab comes back to A1.
    press(Qt::Key_Tab);
    QCOMPARE(at(), QString("More results"));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(at(), QString("A1, Transcript"));
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    QCOMPARE(at(), QString("A3, Transcript"));
    press(Qt::Key_Up);
    QCOMPARE(at(), QString("A2, Transcript"));
    // In reading order: the search before the passages, "Close" after.
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(at(), QString("Search"));
    // Tab enters the list at A2, where the arrow keys left it, and not at its first passage.
    press(Qt::Key_Tab);
    QCOMPARE(at(), QString("A2, Transcript"));
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    QCOMPARE(at(), QString("Close"));
  }

  // The dialog answers the tapped passage; embedded, the owner's action
  // opens it; closed mid-search, nothing more is sent.
  void tappingAndClosing() {
    auto dialog = shown(inputs(QStringLiteral("budget")));
    QVERIFY(named(dialog.get(), "Close"));
    search_->queries[0].reply.complete(page({"A1", "A2"}));
    settle();
    named(dialog.get(), "A2, Transcript")->click();
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QVERIFY(dialog->chosen());
    QCOMPARE(anchors({*dialog->chosen()}), QStringList{"A2"});

    RelatedPassagesInputs owned = inputs(QStringLiteral("budget"));
    // Copies the hit, so it can be checked after the panel has changed its results.
    owned.onOpenPassage = [this](const Value& chosen) { opened_.push_back(chosen); };
    auto embedded = shown<RelatedPassagesPanel>(std::move(owned));
    QVERIFY(!named(embedded.get(), "Close"));
    // Index 1, because the dialog above used index 0 of the same search.
    search_->queries[1].reply.complete(page({"A1"}));
    settle();
    named(embedded.get(), "A1, Transcript")->click();
    QCOMPARE(opened_.size(), std::size_t{1});
    // A part of the screen that holds it, no dialog to a screen reader.
    QVERIFY(QAccessible::queryAccessibleInterface(embedded.get())->role() != QAccessible::Dialog);

    auto closing = shown(inputs(words(102) + QStringLiteral(" abc")));
    // Taken just before closing, so that the check counts only the cancel caused by destroying the
    // dialog while its first query waits.
    const int cancels = search_->cancels;
    closing.reset();
    QCOMPARE(search_->cancels, cancels + 1);
    // A reply after the view is gone must neither touch it nor send the second query, "abc". The
    // count stays at three, one query for each view of this test.
    search_->queries[2].reply.complete(page({"A1"}));
    settle();
    QCOMPARE(search_->queries.size(), std::size_t{3});
  }
};

ZELVAN_QT_TEST_MAIN(RelatedPassagesDialogTest)
#include "related_passages_dialog_test.moc"
