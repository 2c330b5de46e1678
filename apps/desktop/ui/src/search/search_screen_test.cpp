// The search screen over a scripted search service whose queries wait until
// the test answers them, with the fake clock for typing and index pauses.
#include "search/search_screen.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "accessible_names.h"
#include "engine/backend.h"
#include "engine/native_bindings.h"
#include "engine/storage_failure.h"
#include "event_pump.h"
#include "fake_notebook_api.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "scripted_search.h"
#include "search/local_search.h"
#include "search/text_embedding_engine.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/captured_log.h"
#include "widget_lookup.h"
#include "widgets/controls.h"
#include "widgets/reading_order.h"
#include "widgets/theme.h"

using core::json::Value;
using desktop_testing::CapturedLog;
using desktop_testing::named;
using desktop_testing::ScriptedSearch;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::SearchScreen;
using zelvan::ui::SearchScreenInputs;
using zelvan::ui::StorageFailure;
using namespace std::chrono_literals;

namespace {

using desktop_testing::json;

using desktop_testing::settle;

// A reply with these hits (JSON texts).
Value reply(const std::vector<std::string>& hits, std::optional<int> nextOffset = std::nullopt,
            bool reset = false) {
  std::string text = R"({"hits":[)";
  for (std::size_t index = 0; index < hits.size(); ++index) text += (index ? "," : "") + hits[index];
  text += "],";
  text += nextOffset ? R"("next_offset":)" + std::to_string(*nextOffset) : std::string(R"("next_offset":null)");
  text += reset ? R"(,"reset":true})" : R"(,"reset":false})";
  return json(text);
}

std::string note(const std::string& id, const std::string& title = "Plan") {
  return R"({"document_id":")" + id + R"(","kind":"text","title":")" + title + R"(","snippet":"budget plan"})";
}

QStringList documentIds(const std::vector<Value>& hits) {
  QStringList ids;
  for (const Value& hit : hits) {
    const Value* id = hit.find("document_id");
    ids.push_back(id && id->is_string() ? QString::fromStdString(id->as_string()) : QStringLiteral("-"));
  }
  return ids;
}

// The selection changes told to assistive technology, by object.
std::vector<std::pair<QObject*, QAccessible::Event>> toldSelections;
void recordSelection(QAccessibleEvent* event) {
  if (event->type() == QAccessible::SelectionAdd || event->type() == QAccessible::SelectionRemove)
    toldSelections.emplace_back(event->object(), event->type());
}

}  // namespace

class SearchScreenTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<ScriptedSearch> search_;
  std::unique_ptr<channel::FakeClock> clock_;
  std::vector<Value> opened_;

  SearchScreenInputs inputs(std::optional<QString> notebookId = std::nullopt) {
    SearchScreenInputs in;
    in.search = search_.get();
    in.clock = clock_.get();
    in.onOpenHit = [this](const Value& hit) { opened_.push_back(hit); };
    in.notebookId = std::move(notebookId);
    return in;
  }
  std::unique_ptr<SearchScreen> shown(SearchScreenInputs in, QSize size = {900, 700}) {
    auto screen = std::make_unique<SearchScreen>(std::move(in));
    screen->resize(size);
    screen->show();
    settle();
    return screen;
  }
  static QLineEdit* field(SearchScreen* screen) { return screen->findChild<QLineEdit*>(); }
  // Types into the field and lets the typing pause pass.
  void typeAndWait(SearchScreen* screen, const QString& text) {
    QTest::keyClicks(field(screen), text);
    clock_->advance(SearchScreen::kTypingPause);
    settle();
  }
  // A screen `width` wide in the light theme, showing the one hit of its
  // search for "budget".
  std::unique_ptr<SearchScreen> styledWithHit(int width, const std::string& hit) {
    auto screen = std::make_unique<SearchScreen>(inputs());
    zelvan::ui::applyTheme(screen.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    screen->resize(width, 700);
    screen->show();
    settle();
    typeAndWait(screen.get(), "budget");
    search_->queries[0].reply.complete(reply({hit}));
    settle();
    return screen;
  }
  // The device choice shown under `root`.
  static QComboBox* devicesOf(QWidget* root) {
    for (QComboBox* box : root->findChildren<QComboBox*>("searchDevices")) {
      if (box->isVisibleTo(root) && box->accessibleName() == "Note created on") return box;
    }
    return nullptr;
  }
  static bool showsText(QWidget* root, const QString& text) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
      if (label->isVisibleTo(root) && label->text() == text) return true;
    }
    return false;
  }

 private slots:
  void init() {
    search_ = std::make_unique<ScriptedSearch>();
    clock_ = std::make_unique<channel::FakeClock>();
    opened_.clear();
  }
  void cleanup() {
    search_->closeAll();
    settle();
  }

  // Keys within the pause send one query for all of them; Enter at once; a
  // reply overtaken by a keystroke changes nothing.
  void typingWaitsForThePause() {
    auto screen = shown(inputs());
    QVERIFY(showsText(screen.get(), "Find a thought across your notes, transcripts and tasks."));
    QTest::keyClicks(field(screen.get()), "bud");
    clock_->advance(200ms);
    QTest::keyClicks(field(screen.get()), "get");
    clock_->advance(249ms);
    QVERIFY(search_->queries.empty());
    clock_->advance(1ms);
    QCOMPARE(search_->queries.size(), std::size_t{1});
    const ScriptedSearch::Query& query = search_->queries[0];
    QCOMPARE(query.text, QStringLiteral("budget"));
    QVERIFY(FakeNotebookApi::same(query.filter, R"({"group_documents":true})"));
    QCOMPARE(query.offset, std::int64_t{0});
    QCOMPARE(query.limit, std::int64_t{40});
    QVERIFY(!query.snapshot);
    QVERIFY(screen->busy());

    const int cancels = search_->cancels;
    QTest::keyClicks(field(screen.get()), "s");
    QCOMPARE(search_->cancels, cancels + 1);
    search_->queries[0].reply.complete(reply({note("N1")}));
    settle();
    QVERIFY(screen->results().empty());
    QVERIFY(!screen->busy());
    QTest::keyClick(field(screen.get()), Qt::Key_Return);
    QCOMPARE(search_->queries.size(), std::size_t{2});
    QCOMPARE(search_->queries[1].text, QStringLiteral("budgets"));
    clock_->advance(SearchScreen::kTypingPause);
    QCOMPARE(search_->queries.size(), std::size_t{2});
    search_->queries[1].reply.complete(reply({}));
    settle();
    QVERIFY(showsText(screen.get(), "No matching results on this device."));
  }

  // The filter of every choice, sent at once.
  void filtersGoIntoTheQuery_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("device");
    QTest::addColumn<bool>("scoped");
    QTest::addColumn<QString>("filter");
    QTest::newRow("tasks") << "Tasks" << -1 << false << R"({"group_documents":true,"kinds":["task"]})";
    QTest::newRow("unknown source")
        << "" << 1 << false << R"({"group_documents":true,"unknown_source":true})";
    QTest::newRow("a device") << "" << 2 << false << R"({"group_documents":true,"source_endpoint_id":"E1"})";
    QTest::newRow("all devices") << "" << 0 << false << R"({"group_documents":true})";
    QTest::newRow("one notebook")
        << "Files" << -1 << true << R"({"group_documents":true,"notebook_id":"B","kinds":["file"]})";
  }
  void filtersGoIntoTheQuery() {
    QFETCH(QString, kind);
    QFETCH(int, device);
    QFETCH(bool, scoped);
    QFETCH(QString, filter);
    std::optional<QString> notebook;
    if (scoped) notebook = QStringLiteral("B");
    auto screen = shown(inputs(notebook));
    QCOMPARE(search_->deviceQueries.size(), std::size_t{1});
    QVERIFY(FakeNotebookApi::same(search_->deviceQueries[0].filter, scoped ? R"({"notebook_id":"B"})" : "{}"));
    search_->deviceQueries[0].reply.complete(json(R"({"devices":[{"endpoint_id":"E1","name":"Laptop"}],"next_offset":null})"));
    settle();
    field(screen.get())->setText("budget");
    if (!kind.isEmpty()) named(screen.get(), kind)->click();
    if (device >= 0) {
      auto* devices = devicesOf(screen.get());
      QVERIFY(devices);
      QCOMPARE(devices->itemText(2), QStringLiteral("Laptop"));
      devices->setCurrentIndex(device);
      emit devices->activated(device);
    }
    QCOMPARE(search_->queries.size(), std::size_t{1});
    QVERIFY(FakeNotebookApi::same(search_->queries[0].filter, filter.toStdString()));
  }

  // A screen reader meets the hits as one list of so many rows in their
  // order, "More results" after it, and hears as selected the hit the keys
  // are on. A hit chosen through the list takes the keys, and Space there
  // opens it; one without a note is a row too, and opens nothing.
  void theHitsAreOneList() {
    auto screen = shown(inputs());
    screen->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    typeAndWait(screen.get(), "budget");
    const std::string task =
        R"({"source_kind":"task","source_id":"T1","kind":"task","title":"Call Dana","snippet":"x"})";
    search_->queries[0].reply.complete(reply({note("N1", "Budget"), task, note("N2")}, 40));
    settle();
    // Found through the tree, by its name.
    std::function<QAccessibleInterface*(QAccessibleInterface*)> results = [&](QAccessibleInterface* node) {
      if (node->text(QAccessible::Name) == "Search results") return node;
      for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface* found = node->child(i) ? results(node->child(i)) : nullptr) return found;
      }
      return static_cast<QAccessibleInterface*>(nullptr);
    };
    QAccessibleInterface* list = results(QAccessible::queryAccessibleInterface(screen.get()));
    QVERIFY(list);
    QStringList faults;
    QCOMPARE(desktop_testing::oneColumnRows(list, faults),
             (QStringList{"Budget, Note · budget plan", "Call Dana, Task · x", "Plan, Note · budget plan"}));
    QCOMPARE(faults, QStringList());
    QAccessibleTableInterface* table = list->tableInterface();
    QVERIFY(named(screen.get(), "More results"));
    QCOMPARE(table->selectedRowCount(), 0);
    QCOMPARE(list->focusChild(), nullptr);

    QVERIFY(table->selectRow(2));
    QCOMPARE(table->selectedRows(), QList<int>{2});
    QVERIFY(table->isRowSelected(2) && !table->isRowSelected(0));
    QCOMPARE(table->selectedCells(), QList<QAccessibleInterface*>{table->cellAt(2, 0)});
    QVERIFY(table->cellAt(2, 0)->state().selected && table->cellAt(2, 0)->state().focused);
    QCOMPARE(list->focusChild(), table->cellAt(2, 0));
    QVERIFY(!table->selectRow(3));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    QCOMPARE(opened_.size(), std::size_t{1});
    QVERIFY(FakeNotebookApi::same(opened_[0], note("N2")));

    // Up goes to the hit before, which is then the selected one.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    QCOMPARE(table->selectedRows(), QList<int>{1});
    QVERIFY(!table->cellAt(2, 0)->state().selected);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    QCOMPARE(opened_.size(), std::size_t{1});
    // Pressed as a screen reader presses it.
    QVERIFY(table->cellAt(0, 0)->actionInterface());
    table->cellAt(0, 0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(opened_.size(), std::size_t{2});
    QVERIFY(FakeNotebookApi::same(opened_[1], note("N1", "Budget")));
  }

  // The hit the keys leave and the one they come to are told as no longer
  // and now selected. The private session's display runs this case.
  void theSelectedHitIsTold() {
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    auto screen = shown(inputs());
    screen->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    typeAndWait(screen.get(), "budget");
    search_->queries[0].reply.complete(reply({note("N1", "Budget"), note("N2")}));
    settle();
    const QList<QAbstractButton*> cards = screen->findChildren<QAbstractButton*>("searchHit");
    QCOMPARE(cards.size(), qsizetype(2));
    cards[0]->setFocus(Qt::TabFocusReason);
    toldSelections.clear();
    QAccessible::installUpdateHandler(recordSelection);
    QTest::keyClick(cards[0], Qt::Key_Down);
    QAccessible::installUpdateHandler(nullptr);
    QVERIFY(cards[1]->hasFocus());
    const std::vector<std::pair<QObject*, QAccessible::Event>> told{{cards[0], QAccessible::SelectionRemove},
                                                                   {cards[1], QAccessible::SelectionAdd}};
    QCOMPARE(toldSelections, told);
  }

  // Tab enters the hits once, at the current card, and leaves them after
  // it; Up and Down move between the cards, brought into view; Tab comes
  // back in at the card it left.
  void tabEntersTheHitsOnce() {
    constexpr int kMany = 30;
    auto screen = shown(inputs(), {900, 500});
    screen->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    typeAndWait(screen.get(), "budget");
    std::vector<std::string> hits;
    for (int at = 0; at < kMany; ++at) hits.push_back(note("N" + std::to_string(at), "Hit " + std::to_string(at)));
    search_->queries[0].reply.complete(reply(hits, 40));
    settle();
    const QList<QAbstractButton*> cards = screen->findChildren<QAbstractButton*>("searchHit");
    QCOMPARE(cards.size(), qsizetype(kMany));
    QAbstractButton* more = named(screen.get(), "More results");
    QVERIFY(more);
    const auto title = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? now->accessibleName().section(QLatin1Char(','), 0, 0) : QString();
    };
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
      settle();
    };
    cards[0]->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    QVERIFY2(!cards.contains(QApplication::focusWidget()), qPrintable(title()));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(title(), QString("Hit 0"));

    for (int step = 0; step < 25; ++step) press(Qt::Key_Down);
    QCOMPARE(title(), QString("Hit 25"));
    QScrollArea* area = nullptr;
    for (QWidget* up = cards[25]; up && !area; up = up->parentWidget()) area = qobject_cast<QScrollArea*>(up);
    QVERIFY(area);
    const QRect shown(cards[25]->mapTo(area->viewport(), QPoint()), cards[25]->size());
    QVERIFY2(area->viewport()->rect().contains(shown), qPrintable(QString::number(shown.y())));
    press(Qt::Key_Up);
    QCOMPARE(title(), QString("Hit 24"));
    // Out of the list both ways, and back in at the card it left.
    press(Qt::Key_Tab);
    QVERIFY2(!cards.contains(QApplication::focusWidget()), qPrintable(title()));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(title(), QString("Hit 24"));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY2(!cards.contains(QApplication::focusWidget()), qPrintable(title()));
    press(Qt::Key_Tab);
    QCOMPARE(title(), QString("Hit 24"));
  }

  // The exact-word page shows first and the final page replaces it; "More
  // results" adds the next page after the shown hits, one per note; a reset
  // searches again from the first page.
  void pagesApplyAndPageOn() {
    auto screen = shown(inputs());
    typeAndWait(screen.get(), "budget");
    search_->queries[0].lexical(reply({note("W1"), note("W2")}));
    QCOMPARE(documentIds(screen->results()), (QStringList{"W1", "W2"}));
    const std::string orphan = R"({"source_kind":"recording","source_id":"R1","kind":"transcript","snippet":"x"})";
    search_->queries[0].reply.complete(json(R"({"hits":[)" + note("N1") + "," + note("N1", "Again") + "," + orphan +
                                            "," + orphan + R"(],"next_offset":40,"snapshot":"S1","reset":false})"));
    settle();
    QCOMPARE(documentIds(screen->results()), (QStringList{"N1", "-"}));
    auto cards = screen->findChildren<QAbstractButton*>("searchHit");
    QCOMPARE(cards.size(), 2);
    // Both are reached by the keys, the list entered by Tab at its first
    // card; the one without a note opens nothing.
    const QList<QWidget*> stops = zelvan::ui::readingOrder(screen.get());
    QVERIFY(stops.contains(cards[0]) && !stops.contains(cards[1]));
    cards[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(cards[0], Qt::Key_Down);
    QVERIFY(cards[1]->hasFocus());
    cards[1]->click();
    QVERIFY(opened_.empty());
    cards[0]->click();
    QCOMPARE(opened_.size(), std::size_t{1});
    QVERIFY(FakeNotebookApi::same(opened_[0], note("N1")));

    named(screen.get(), "More results")->click();
    QCOMPARE(search_->queries.size(), std::size_t{2});
    QCOMPARE(search_->queries[1].offset, std::int64_t{40});
    QCOMPARE(search_->queries[1].snapshot, std::optional<QString>(QStringLiteral("S1")));
    search_->queries[1].reply.complete(reply({note("N1"), note("N2")}, 80));
    settle();
    QCOMPARE(documentIds(screen->results()), (QStringList{"N1", "-", "N2"}));

    named(screen.get(), "More results")->click();
    search_->queries[2].reply.complete(reply({}, std::nullopt, true));
    settle();
    QCOMPARE(search_->queries.size(), std::size_t{4});
    QCOMPARE(search_->queries[3].offset, std::int64_t{0});
    QVERIFY(!search_->queries[3].snapshot);
  }

  // A paused search shows its message and keeps the cards; any other
  // failure reads as unavailable.
  void failuresKeepTheResults() {
    auto screen = shown(inputs());
    typeAndWait(screen.get(), "budget");
    search_->queries[0].reply.complete(reply({note("N1")}));
    settle();
    QTest::keyClick(field(screen.get()), Qt::Key_Return);
    search_->queries[1].reply.fail(
        StorageFailure("search_paused", "Search is paused while the app handles recording or device resources."));
    settle();
    QVERIFY(showsText(screen.get(), "Search is paused while the app handles recording or device resources."));
    QCOMPARE(documentIds(screen->results()), QStringList{"N1"});
    QVERIFY(!screen->busy());
    QTest::keyClick(field(screen.get()), Qt::Key_Return);
    QVERIFY(!screen->errorMessage());
    search_->queries[2].reply.fail(std::runtime_error("broken"));
    settle();
    QCOMPARE(screen->errorMessage(), std::optional<QString>("Search is temporarily unavailable. Your notes are retained."));
  }

  // A device list that cannot be read says why, as a search does, at the
  // first reading and at "More devices"; the choice keeps what it had.
  void deviceListFailuresAreShown() {
    const QString paused = QStringLiteral("Search is paused while the app handles recording or device resources.");
    auto screen = shown(inputs());
    search_->deviceQueries[0].reply.fail(StorageFailure("search_paused", paused));
    settle();
    QCOMPARE(screen->errorMessage(), std::optional<QString>(paused));
    QVERIFY(showsText(screen.get(), paused));

    typeAndWait(screen.get(), "budget");
    QVERIFY(!screen->errorMessage());
    search_->queries[0].reply.complete(reply({note("N1")}));
    settle();
    search_->deviceQueries[1].reply.complete(json(R"({"devices":[{"endpoint_id":"E1","name":"Laptop"}],"next_offset":1})"));
    settle();
    named(screen.get(), "More devices")->click();
    search_->deviceQueries[2].reply.fail(StorageFailure("closed", "Notebook is locked."));
    settle();
    QVERIFY(showsText(screen.get(), "Notebook is locked."));
    QCOMPARE(documentIds(screen->results()), QStringList{"N1"});
    QVERIFY(devicesOf(screen.get()));
    QVERIFY(devicesOf(screen.get())->findText("Laptop") >= 0);
  }

  // A new index revision searches again 350 ms later, only with a query,
  // only while shown; hiding the screen drops the running search, showing it
  // again searches after the pause.
  void indexChangesSearchAgain() {
    auto screen = shown(inputs());
    search_->indexStatus = json(R"({"index_revision":"1"})");
    search_->notify();
    clock_->advance(SearchScreen::kIndexPause);
    QVERIFY(search_->queries.empty());

    typeAndWait(screen.get(), "budget");
    search_->queries[0].reply.complete(reply({note("N1")}));
    settle();
    search_->indexStatus = json(R"({"index_revision":"2"})");
    search_->notify();
    clock_->advance(349ms);
    QCOMPARE(search_->queries.size(), std::size_t{1});
    clock_->advance(1ms);
    QCOMPARE(search_->queries.size(), std::size_t{2});

    SearchScreenInputs hidden = inputs();
    hidden.active = false;
    screen->update(std::move(hidden));
    search_->queries[1].reply.complete(reply({note("N9")}));
    settle();
    QCOMPARE(documentIds(screen->results()), QStringList{"N1"});
    search_->indexStatus = json(R"({"index_revision":"3"})");
    search_->notify();
    clock_->advance(1s);
    QCOMPARE(search_->queries.size(), std::size_t{2});
    screen->update(inputs());
    clock_->advance(SearchScreen::kIndexPause);
    QCOMPARE(search_->queries.size(), std::size_t{3});
  }

  // A search run again as the index grows, while the keyboard is on a hit:
  // the same hits keep their cards; new ones give the keyboard to the same
  // hit's card, else to the card in its row, else the last, else the field.
  // It never goes on along the window as the old card hides.
  void aRefreshKeepsTheKeyboardOnItsHit_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("focused");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the same hits") << QStringList{"A", "B"} << 1 << QStringList{"A", "B"} << "B";
    QTest::newRow("a hit added before it") << QStringList{"A", "B"} << 1 << QStringList{"C", "A", "B"} << "B";
    QTest::newRow("its hit gone") << QStringList{"A", "B", "C"} << 1 << QStringList{"A", "C"} << "C";
    QTest::newRow("its row gone") << QStringList{"A", "B", "C"} << 2 << QStringList{"A"} << "A";
    QTest::newRow("no hit left") << QStringList{"A"} << 0 << QStringList{} << "Search your notes";
  }
  void aRefreshKeepsTheKeyboardOnItsHit() {
    QFETCH(QStringList, before);
    QFETCH(int, focused);
    QFETCH(QStringList, after);
    QFETCH(QString, expected);
    const auto hits = [](const QStringList& titles) {
      std::vector<std::string> texts;
      for (const QString& title : titles) texts.push_back(note("N" + title.toStdString(), title.toStdString()));
      return reply(texts);
    };
    auto screen = shown(inputs());
    screen->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    typeAndWait(screen.get(), "budget");
    search_->queries[0].reply.complete(hits(before));
    settle();
    const QPointer<QAbstractButton> card = screen->findChildren<QAbstractButton*>("searchHit").value(focused);
    QVERIFY(card);
    card->setFocus(Qt::TabFocusReason);

    search_->indexStatus = json(R"({"index_revision":"2"})");
    search_->notify();
    clock_->advance(SearchScreen::kIndexPause);
    QCOMPARE(search_->queries.size(), std::size_t{2});
    QCOMPARE(QApplication::focusWidget(), card.data());
    search_->queries[1].reply.complete(hits(after));
    settle();
    QWidget* now = QApplication::focusWidget();
    QVERIFY(now && screen->isAncestorOf(now) && now->isVisible());
    QCOMPARE(now->accessibleName().section(QLatin1Char(','), 0, 0), expected);
    if (before == after) QCOMPARE(now, card.data());
  }

  // "More results" pressed by the keys hands the keyboard to the first card
  // of the next page, and back to itself when that page fails.
  void moreResultsGivesTheKeyboardToTheNextPage() {
    auto screen = shown(inputs());
    screen->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    typeAndWait(screen.get(), "budget");
    search_->queries[0].reply.complete(reply({note("N1", "Alpha")}, 40));
    settle();
    QAbstractButton* more = named(screen.get(), "More results");
    more->setFocus(Qt::TabFocusReason);
    QTest::keyClick(more, Qt::Key_Space);
    QCOMPARE(search_->queries.size(), std::size_t{2});
    search_->queries[1].reply.fail(std::runtime_error("broken"));
    settle();
    QCOMPARE(QApplication::focusWidget(), named(screen.get(), "More results"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(search_->queries.size(), std::size_t{3});
    search_->queries[2].reply.complete(reply({note("N2", "Beta")}));
    settle();
    QVERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget()->accessibleName().section(QLatin1Char(','), 0, 0), QStringLiteral("Beta"));
  }

  // A letter typed over a full page keeps its cards: only "More results"
  // goes until the new answer. The same hits again keep them and bring it
  // back; other hits make the cards anew.
  void aLetterTypedKeepsTheCards() {
    auto screen = shown(inputs());
    typeAndWait(screen.get(), "budget");
    search_->queries[0].reply.complete(reply({note("N1", "Alpha"), note("N2", "Beta")}, 40));
    settle();
    const auto cards = [&screen] {
      std::vector<QPointer<QAbstractButton>> shown;
      for (QAbstractButton* card : screen->findChildren<QAbstractButton*>("searchHit")) {
        if (card->isVisibleTo(screen.get())) shown.emplace_back(card);
      }
      return shown;
    };
    const auto kept = [&cards](const std::vector<QPointer<QAbstractButton>>& before) {
      return cards() == before && std::all_of(before.begin(), before.end(), [](const auto& card) { return card; });
    };
    const std::vector<QPointer<QAbstractButton>> first = cards();
    QCOMPARE(first.size(), std::size_t{2});
    QVERIFY(named(screen.get(), "More results"));

    QTest::keyClicks(field(screen.get()), "s");
    settle();
    QVERIFY(kept(first));
    QVERIFY(!named(screen.get(), "More results"));
    clock_->advance(SearchScreen::kTypingPause);
    QCOMPARE(search_->queries.size(), std::size_t{2});
    search_->queries[1].reply.complete(reply({note("N1", "Alpha"), note("N2", "Beta")}, 40));
    settle();
    QVERIFY(kept(first));
    QVERIFY(named(screen.get(), "More results"));
    // "More results" stands after the last card.
    QVERIFY(named(screen.get(), "More results")->mapTo(screen.get(), QPoint()).y() >
            first.back()->mapTo(screen.get(), QPoint()).y());

    typeAndWait(screen.get(), "x");
    search_->queries[2].reply.complete(reply({note("N3", "Gamma")}));
    settle();
    QVERIFY(!first[0] && !first[1]);
    QCOMPARE(cards().size(), std::size_t{1});
    QVERIFY(!named(screen.get(), "More results"));
  }

  // The service at work (its index building) keeps the controls it shows
  // and the focus on them, so that Tab goes on from a chip to the hits; a
  // change of what they show (meaning search now ready) shows.
  void aServiceAtWorkKeepsTheControls() {
    auto screen = shown(inputs());
    screen->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    typeAndWait(screen.get(), "budget");
    search_->queries[0].reply.complete(reply({note("N1")}));
    settle();
    const QPointer<QAbstractButton> chip = named(screen.get(), "Notes");
    QVERIFY(chip);
    chip->setFocus(Qt::TabFocusReason);
    for (int notice = 0; notice < 3; ++notice) {
      search_->indexStatus = json(R"({"building":true,"index_revision":"1"})");
      search_->notify();
      settle();
    }
    QVERIFY(chip);
    QCOMPARE(QApplication::focusWidget(), chip.data());
    const QList<QWidget*> order = zelvan::ui::readingOrder(screen.get());
    QVERIFY(zelvan::ui::focusInReadingOrder(screen.get(), true));
    QCOMPARE(QApplication::focusWidget(), order.value(order.indexOf(chip.data()) + 1));

    auto* meaning = named<QCheckBox>(screen.get(), "Match meaning");
    QVERIFY(meaning && !meaning->isEnabled());
    search_->meaningReady = true;
    search_->notify();
    settle();
    meaning = named<QCheckBox>(screen.get(), "Match meaning");
    QVERIFY(meaning && meaning->isEnabled());
  }

  // The screen hears one service at a time, and none once it has gone: a
  // service's listeners do not pile up with the screens built over it.
  void listensWhileItLasts() {
    ScriptedSearch other;
    {
      auto screen = shown(inputs());
      QCOMPARE(search_->listenerCount(), std::size_t{1});
      SearchScreenInputs moved = inputs();
      moved.search = &other;
      screen->update(std::move(moved));
      settle();
      QCOMPARE(search_->listenerCount(), std::size_t{0});
      QCOMPARE(other.listenerCount(), std::size_t{1});
      other.closeAll();
      settle();
    }
    QCOMPARE(other.listenerCount(), std::size_t{0});
  }

  // The narrow layout counts the chosen filters; a chosen device no longer
  // listed stays as "Selected device".
  void narrowFiltersAndDevices() {
    auto screen = shown(inputs(), {400, 700});
    search_->deviceQueries[0].reply.complete(
        json(R"({"devices":[{"endpoint_id":"E1","name":"Laptop"},{"endpoint_id":"E2"},{"name":"x"}],"next_offset":2})"));
    settle();
    QVERIFY(named(screen.get(), "Filters"));
    screen->showFilters();
    settle();
    QDialog* sheet = screen->findChild<QDialog*>();
    QVERIFY(sheet);
    named(sheet, "Tasks")->click();
    settle();
    auto* devices = devicesOf(sheet);
    QCOMPARE(devices->count(), 4);
    QCOMPARE(devices->itemText(3), QStringLiteral("Other device"));
    devices->setCurrentIndex(2);
    emit devices->activated(2);
    settle();
    QVERIFY(named(screen.get(), "Filters (2)"));
    QVERIFY(desktop_testing::unnamedControls(sheet).isEmpty());
    QVERIFY(desktop_testing::unnamedControls(screen.get()).isEmpty());

    search_->queries[1].reply.complete(reply({note("N1")}));
    settle();
    QCOMPARE(search_->deviceQueries.size(), std::size_t{2});
    QCOMPARE(search_->deviceQueries[1].offset, std::int64_t{0});
    search_->deviceQueries[1].reply.complete(json(R"({"devices":[{"endpoint_id":"E3","name":"Phone"}],"next_offset":5})"));
    settle();
    devices = devicesOf(sheet);
    QCOMPARE(devices->itemText(devices->count() - 1), QStringLiteral("Selected device"));
    QCOMPARE(devices->currentText(), QStringLiteral("Selected device"));
    named(sheet, "More devices")->click();
    QCOMPARE(search_->deviceQueries.size(), std::size_t{3});
    QCOMPARE(search_->deviceQueries[2].offset, std::int64_t{5});
    named(sheet, "Done")->click();
    settle();
    QVERIFY(!screen->findChild<QDialog*>());
  }

  // The kind chips run in their order in rows 8 apart, and a chip starts a
  // new row only when it does not fit on the one before: one row on a wide
  // screen, several on a narrower one.
  void kindChipsWrapAtTheWidth_data() {
    QTest::addColumn<bool>("scoped");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("oneRow");
    QTest::newRow("home tab, wide") << false << 1400 << true;
    QTest::newRow("notebook page, wide") << true << 1400 << true;
    QTest::newRow("home tab, narrower") << false << 620 << false;
    QTest::newRow("notebook page, narrower") << true << 620 << false;
  }
  void kindChipsWrapAtTheWidth() {
    QFETCH(bool, scoped);
    QFETCH(int, width);
    QFETCH(bool, oneRow);
    std::optional<QString> notebook;
    if (scoped) notebook = QStringLiteral("B");
    auto screen = std::make_unique<SearchScreen>(inputs(notebook));
    zelvan::ui::applyTheme(screen.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    screen->resize(width, 700);
    screen->show();
    settle();
    QStringList labels;
    if (scoped) labels << "This notebook";
    labels << "All" << "Notes" << "Transcript" << "Summary" << "Tasks" << "Files" << "Mind map" << "Speakers";
    std::vector<QAbstractButton*> chips;
    for (const QString& label : labels) {
      QAbstractButton* chip = named(screen.get(), label);
      QVERIFY2(chip && chip->isVisible(), qPrintable(label));
      chips.push_back(chip);
    }
    QWidget* area = chips.front()->parentWidget();
    int rows = 1;
    for (std::size_t index = 1; index < chips.size(); ++index) {
      const QRect before = chips[index - 1]->geometry();
      const QRect chip = chips[index]->geometry();
      QVERIFY2(chip.right() < area->width(), qPrintable(labels[int(index)]));
      if (chip.top() == before.top()) {
        QCOMPARE(chip.left() - before.right() - 1, 8);
        continue;
      }
      rows += 1;
      QVERIFY2(chip.top() >= before.bottom() + 8, qPrintable(labels[int(index)]));
      QCOMPARE(chip.left(), chips.front()->geometry().left());
      QVERIFY2(before.right() + 1 + 8 + chip.width() > area->width(), qPrintable(labels[int(index)]));
    }
    QCOMPARE(rows == 1, oneRow);
    // One kind is chosen at a time: a screen reader hears which.
    const QList<QAbstractButton*> kinds(chips.begin() + (scoped ? 1 : 0), chips.end());
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(kinds), QStringList());
  }

  // Times show on the notebook page only; a snippet is one line, its line
  // breaks read as spaces (a title hit's text ends in one).
  // A choice of meaning search that the service fails to take reaches the
  // log with the place that asked for it and what failed, never what the
  // failure said.
  void aFailedMeaningChoiceReachesTheLog() {
    search_->meaningReady = true;
    search_->matchMeaningRefusal = StorageFailure("storage_failure", "The disk said no.");
    auto screen = shown(inputs());
    QCheckBox* meaning = nullptr;
    for (QCheckBox* box : screen->findChildren<QCheckBox*>()) {
      if (box->isVisibleTo(screen.get()) && box->text() == "Match meaning") meaning = box;
    }
    QVERIFY(meaning && meaning->isEnabled());
    {
      const CapturedLog captured;
      meaning->click();
      settle();
    }
    QCOMPARE(CapturedLog::reported.size(), 1);
    const QString& line = CapturedLog::reported.first();
    QVERIFY2(line.startsWith("quadrel tasks: the task started by chooseMatchMeaning (") &&
                 line.contains("search_screen.cpp:") && line.endsWith(") failed: storage failure storage_failure"),
             qPrintable(line));
    QVERIFY(CapturedLog::lines.contains(line));
  }

  void hitLines_data() {
    QTest::addColumn<bool>("scoped");
    QTest::addColumn<int>("startMs");
    QTest::addColumn<QString>("snippet");
    QTest::addColumn<QString>("line");
    QTest::newRow("notebook page, under a minute") << true << 59'999 << "hello" << "Transcript · 0:59 · hello";
    QTest::newRow("notebook page, minutes") << true << 187'500 << "hello" << "Transcript · 3:07 · hello";
    QTest::newRow("home tab") << false << 187'500 << "hello" << "Transcript · hello";
    QTest::newRow("snippet over lines") << false << 0 << "Budget\\nreview\\n" << "Transcript · Budget review";
  }
  void hitLines() {
    QFETCH(bool, scoped);
    QFETCH(int, startMs);
    QFETCH(QString, snippet);
    QFETCH(QString, line);
    std::optional<QString> notebook;
    if (scoped) notebook = QStringLiteral("B");
    auto screen = shown(inputs(notebook));
    typeAndWait(screen.get(), "hello");
    search_->queries[0].reply.complete(reply({R"({"document_id":"N","kind":"transcript","snippet":")" +
                                              snippet.toStdString() + R"(","start_ms":)" + std::to_string(startMs) +
                                              "}"}));
    settle();
    QVERIFY(showsText(screen.get(), line));
    QVERIFY(showsText(screen.get(), "Untitled note"));
    auto* entry = screen->findChild<QAbstractButton*>("searchHit");
    QVERIFY(entry);
    QCOMPARE(QAccessible::queryAccessibleInterface(entry)->text(QAccessible::Name), "Untitled note, " + line);
  }

  // Styled by the theme, a hit is as tall as its lines: the title's larger
  // type is not cut off at the bottom, nor the snippet under it.
  void hitsAreAsTallAsTheirLines() {
    auto screen = styledWithHit(900, note("N", "Budget review with Dana"));
    auto* entry = screen->findChild<QAbstractButton*>("searchHit");
    QVERIFY(entry);
    const QList<QLabel*> lines = entry->findChildren<QLabel*>();
    QVERIFY(lines.size() >= 2);
    for (QLabel* line : lines) {
      const int needed = line->hasHeightForWidth() ? line->heightForWidth(line->width()) : line->sizeHint().height();
      QVERIFY2(line->height() >= std::min(needed, line->maximumHeight()), qPrintable(line->text()));
    }
  }

  // A title longer than the card ends in an ellipsis before its "›", cut
  // at no letter; the whole title is read.
  void aLongTitleEndsInAnEllipsis() {
    const QString title = QStringLiteral("Notes from the long planning session about the migration of every customer "
                                         "account to the new storage layout, part 12");
    auto screen = styledWithHit(700, note("N", title.toStdString()));
    auto* entry = screen->findChild<QAbstractButton*>("searchHit");
    QVERIFY(entry);
    auto* shownTitle = entry->findChild<zelvan::ui::ElidedLabel*>("searchHitTitle");
    QVERIFY(shownTitle);
    QVERIFY(shownTitle->fontMetrics().horizontalAdvance(title) > shownTitle->width());
    QVERIFY2(shownTitle->shownText().endsWith(QChar(0x2026)), qPrintable(shownTitle->shownText()));
    QVERIFY(shownTitle->geometry().right() < entry->width());
    for (QLabel* label : entry->findChildren<QLabel*>()) {
      if (label->text() == QStringLiteral("›")) QVERIFY(shownTitle->geometry().right() < label->geometry().left());
    }
    QVERIFY(QAccessible::queryAccessibleInterface(entry)->text(QAccessible::Name).startsWith(title + ", "));
  }

  // A hit's line takes at most four lines: a longer snippet ends the fourth
  // in an ellipsis; a short one shows whole.
  void aLongSnippetEndsInAnEllipsis_data() {
    QTest::addColumn<int>("words");
    QTest::addColumn<bool>("cut");
    QTest::newRow("short") << 3 << false;
    QTest::newRow("long") << 200 << true;
  }
  void aLongSnippetEndsInAnEllipsis() {
    QFETCH(int, words);
    QFETCH(bool, cut);
    const QString snippet = QStringLiteral("budget plan") + QStringLiteral(" and more").repeated(words);
    auto screen =
        styledWithHit(700, R"({"document_id":"N","kind":"text","title":"Plan","snippet":")" + snippet.toStdString() + R"("})");
    auto* line = dynamic_cast<zelvan::ui::ElidedLabel*>(screen->findChild<QLabel*>("searchHitLine"));
    QVERIFY(line);
    const QStringList shown = line->shownText().split(u'\n');
    QVERIFY(shown.size() <= 4);
    QCOMPARE(shown.back().endsWith(QChar(0x2026)), cut);
    QCOMPARE(shown.size() == 4, cut);
    QVERIFY(line->height() >= shown.size() * line->fontMetrics().lineSpacing());
    QCOMPARE(line->text(), "Note · " + snippet);
  }

  // Over the real engine and the real search service (exact words): a note
  // saying "budget plan" is found once indexed, and its hit opens it.
  void findsANoteOfTheRealEngine() {
    using zelvan::testing::wait;
    QTemporaryDir root;
    zelvan::ui::NativeBindings bindings(
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    auto backend =
        wait(zelvan::ui::NotebookBackend::open(root.path(), zelvan::testing::randomNotebookKey(), bindings));
    const Value created = wait(backend->call(
        json(R"({"op":"documents","command":{"op":"create","title":"Plans","now_ms":100,"notebook_id":null}})")));
    const std::string id = created.find("id")->as_string();
    wait(backend->call(json(R"({"op":"documents","command":{"op":"add_text","id":")" + id +
                            R"(","text":"budget plan","now_ms":200}})")));
    zelvan::ui::NativeTextEmbeddingEngine embedder(bindings, QString());
    {
      auto reader = []() -> QCoro::Task<Value> { co_return Value(); };
      auto saver = [](bool) -> QCoro::Task<> { co_return; };
      zelvan::ui::LocalSearch search(
          *backend, embedder, saver, [] { return false; }, [] { return Value::object(); },
          zelvan::ui::LocalSearch::Services{reader, {}, *clock_});
      zelvan::ui::LocalSearchAdapter adapter(search);
      search.start();
      QVERIFY(desktop_testing::advanceUntil(*clock_, [&] {
        const Value* building = search.status().find("building");
        return building && building->is_bool() && !building->as_bool();
      }));
      SearchScreenInputs in = inputs();
      in.search = &adapter;
      auto screen = shown(std::move(in));
      field(screen.get())->setText("budget");
      QTest::keyClick(field(screen.get()), Qt::Key_Return);
      QVERIFY(desktop_testing::advanceUntil(*clock_, [&] { return !screen->busy() && !screen->results().empty(); }));
      QCOMPARE(documentIds(screen->results()), QStringList{QString::fromStdString(id)});
      screen->findChildren<QAbstractButton*>("searchHit").front()->click();
      QCOMPARE(opened_.size(), std::size_t{1});
      QCOMPARE(opened_[0].find("document_id")->as_string(), id);
      screen.reset();
      wait(search.shutdown());
    }
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_MAIN(SearchScreenTest)
#include "search_screen_test.moc"
