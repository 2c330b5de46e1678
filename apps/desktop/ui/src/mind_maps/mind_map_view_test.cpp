// The mind-map view over the scripted request interface, whose replies the
// tests release in the order they choose, on a clock the tests move.
#include "mind_maps/mind_map_view.h"

#include <QAccessible>
#include <QApplication>
#include <QAbstractButton>
#include <QDialog>
#include <QGraphicsObject>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>

#include "accessible_names.h"
#include "channel/src/clock.h"
#include "engine/format_error.h"
#include "engine/native_bindings.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "fake_notebook_api.h"
#include "json/write.h"
#include "notes/related_passages_dialog.h"
#include "testing/layout_faults.h"
#include "qt_test.h"
#include "scripted_search.h"
#include "test_json.h"
#include "task_wait.h"
#include "text/base64.h"
#include "widget_lookup.h"
#include "widgets/theme.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::MapLineInputs;
using zelvan::ui::MapMenuItem;
using zelvan::ui::MapTextEditor;
using zelvan::ui::MapTopicMeasure;
using zelvan::ui::MindMapView;
using zelvan::ui::MindMapViewInputs;
using zelvan::ui::StorageFailure;
using zelvan::ui::runDetached;

namespace {

using desktop_testing::recordFocus;
using desktop_testing::settle;
using desktop_testing::toldFocus;

// A "get" reply. `topics` are id, text and parent id (empty for none); each
// sits at its (x, y).
struct Topic {
  QString id;
  QString text;
  QString parent;
  double x = 0;
  double y = 0;
  // An archived topic is still listed among the nodes, but gets no placement and no branch.
  bool archived = false;
};

// Builds a whole reply from a short list of topics, so that nodes, placements and branches agree
// with each other. The connections come in as JSON text and are not checked against the topics,
// which lets a test name one that is missing.
Value mapReply(const std::vector<Topic>& topics, const QString& edges = QStringLiteral("[]"), int unreadable = 0,
               const QString& mode = QStringLiteral("horizontal_scroll")) {
  Value nodes = Value::array();
  Value placements = Value::array();
  Value branches = Value::array();
  for (const Topic& topic : topics) {
    Value node = Value::object();
    node.set("id", topic.id.toStdString());
    node.set("text", topic.text.toStdString());
    // A top topic has a null parent rather than an empty string.
    node.set("parent_id", topic.parent.isEmpty() ? Value() : Value(topic.parent.toStdString()));
    // All archived topics share one group here, so the dialog of archived branches would list a
    // child with its parent. Tests that need several groups use richReply.
    node.set("archive_group", topic.archived ? Value("g1") : Value());
    node.set("collapsed", false);
    nodes.push(std::move(node));
    if (topic.archived) continue;
    Value placement = Value::object();
    placement.set("id", topic.id.toStdString());
    placement.set("x", Value::float64(topic.x));
    placement.set("y", Value::float64(topic.y));
    // The depth knows two levels only: a subtopic of a subtopic is also given 1. Tests about
    // deeper levels write their own placements.
    placement.set("depth", topic.parent.isEmpty() ? 0 : 1);
    placements.push(std::move(placement));
    if (!topic.parent.isEmpty()) {
      Value pair = Value::array();
      // The parent comes first in the pair, then the subtopic.
      pair.push(topic.parent.toStdString());
      pair.push(topic.id.toStdString());
      branches.push(std::move(pair));
    }
  }
  Value layout = Value::object();
  layout.set("placements", std::move(placements));
  layout.set("branches", std::move(branches));
  layout.set("direction", "left_to_right");
  layout.set("mode", mode.toStdString());
  Value reply = Value::object();
  reply.set("nodes", std::move(nodes));
  reply.set("edges", FakeNotebookApi::json(edges.toStdString()));
  reply.set("layout", std::move(layout));
  reply.set("unreadable", unreadable);
  return reply;
}

// The map most tests load: a root at the left and two subtopics stacked to its right, A above B.
// Tests reach them by index, so 1 is A and 2 is B, and several expected positions are counted from
// A at (400, 100).
const std::vector<Topic> kThree{{"r", "R", "", 40, 200}, {"a", "A", "r", 400, 100}, {"b", "B", "r", 400, 300}};

// A value as its JSON text, for comparing. A string therefore keeps its quotes, and the expected
// side must be written with them, as in R"("K")".
std::string text(const Value& value) { return *core::json::write(value); }

const Value& commandOf(const Value& request) { return *request.find("command"); }

// Tells an absent member from a null one: absent gives no value, null gives the text "null". The
// layout tests rely on this to see that a width was left out.
std::optional<std::string> member(const Value& request, std::string_view key) {
  const Value* found = commandOf(request).find(key);
  if (!found) return std::nullopt;
  return text(*found);
}

// A shown view with its scripted api and clock.
struct MapFixture {
  FakeNotebookApi api;
  channel::FakeClock clock;
  // Declared last and so destroyed first: the view holds on to the api and the clock above, which
  // must outlive it.
  std::unique_ptr<MindMapView> view;

  // Shows the view and lets its first request go out, which stays held until a test answers it.
  // The default size gives the wide layout; the map tests that need a narrow or low window pass
  // their own. The clock stands still, so the times in the expected requests are exact.
  explicit MapFixture(QSize size = {1200, 800}, MindMapViewInputs inputs = {QStringLiteral("N")}) {
    view = std::make_unique<MindMapView>(api, clock, std::move(inputs));
    view->resize(size);
    view->show();
    settle();
  }
  // Answers the first load, then the layout request it causes.
  void load(const Value& reply) {
    // After an action the reload is already waiting; otherwise one is started here.
    if (!heldGet()) runDetached(view->refresh());
    // One answer may lead to another request, as the view asks again once it has measured its
    // topics. Each gets the same reply until none is left; the bound of five keeps a view that
    // asks without end from hanging the test.
    for (int round = 0; round < 5 && heldGet(); ++round) {
      api.release("mind_map", "get", reply);
      settle();
    }
  }
  // Answers the action's request and the map's reload with `after`; the
  // window the action's dialog was over is active again, as a window
  // system makes it.
  void answer(const char* action, const char* reply, const std::vector<Topic>& after) {
    // The action is answered first because mutate and the editor reload only after its reply. Both
    // replies are needed before the focus has settled on its topic.
    api.release("mind_map", action, FakeNotebookApi::json(reply));
    settle();
    load(mapReply(after));
    settle();
    QApplication::setActiveWindow(view.get());
    settle();
  }
  // "Edit topic" on the topic at `index` of `topics`, saved as `text`, and
  // answered.
  void editAndAnswer(std::vector<Topic>& topics, std::size_t index, const QString& text) {
    // Started without waiting, since editTopic ends only once its dialog has closed and the map
    // has been reloaded.
    runDetached(view->editTopic(topics[index].id));
    settle();
    // A check that fails in a helper returns from the helper alone; the test that called it goes
    // on and is marked as failed.
    QVERIFY(hasTheKeyboard(editor()));
    editorField()->setPlainText(text);
    pressIn(editor(), "Save");
    // The list is the caller's own, changed to what the engine would now hold, so that the reload
    // shows the new text and the next action starts from it.
    topics[index].text = text;
    answer("edit_node", "{}", topics);
  }
  // "Move branch under" on the topic at `index` of `topics`, moved under
  // `parent`, the one choice offered, and answered.
  void moveAndAnswer(std::vector<Topic>& topics, std::size_t index, const Topic& parent) {
    // moveBranch runs as far as its question for the parents before it returns, so that request
    // can be answered at once.
    runDetached(view->moveBranch(topics[index].id));
    api.release("mind_map", "parent_choices",
                FakeNotebookApi::json(R"({"nodes":[{"id":")" + parent.id.toStdString() + R"(","text":")" +
                                      parent.text.toStdString() + R"("}]})"));
    settle();
    QVERIFY(hasTheKeyboard(dialog("map-choice-dialog")));
    // The options are the dialog's buttons in order, "Top level" first, so the last one is the
    // parent offered.
    dialog("map-choice-dialog")->findChildren<QPushButton*>().last()->click();
    settle();
    topics[index].parent = parent.id;
    answer("reparent", "{}", topics);
  }
  // A person acts in a dialog once the window system has given it the
  // keyboard, which a display does in its own time.
  static bool hasTheKeyboard(QWidget* dialog) { return dialog && QTest::qWaitForWindowActive(dialog); }
  // Whether a reload is waiting for its answer. held() gives positions in the list of requests,
  // and the action is compared as JSON text, quotes included.
  bool heldGet() const {
    for (const std::size_t index : api.held()) {
      if (text(*commandOf(api.requests()[index]).find("action")) == R"("get")") return true;
    }
    return false;
  }
  // How often an action was sent since the log was last cleared, whether answered or not.
  std::size_t count(const std::string& action) const {
    std::size_t n = 0;
    for (const QString& name : api.names()) n += name == QString::fromStdString("mind_map/" + action);
    return n;
  }
  // The newest request of that action. When there is none it throws with the action's name, so the
  // test fails with a reason instead of reading through a null pointer.
  const Value& last(const std::string& action) const {
    for (auto it = api.requests().rbegin(); it != api.requests().rend(); ++it) {
      const Value* act = commandOf(*it).find("action");
      if (act && act->is_string() && act->as_string() == action) return *it;
    }
    throw std::logic_error("no request " + action);
  }
  QDialog* dialog(const char* name) const { return view->findChild<QDialog*>(QString::fromLatin1(name)); }
  // Finds the general sentence by its first words. A storage failure shows its own message, which
  // these words do not match; tests look for that with showsText.
  QString shownError() const {
    for (QLabel* label : view->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text().startsWith("Could not")) return label->text();
    }
    return {};
  }
  bool showsText(const QString& wanted) const { return labelIn(view.get(), wanted); }
  // The whole text must match and the label must be visible, so leftovers of an earlier drawing
  // that are hidden do not count.
  bool labelIn(QWidget* scope, const QString& wanted) const {
    for (QLabel* label : scope->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == wanted) return true;
    }
    return false;
  }
  // The shown control of that accessible name, within `scope`.
  QAbstractButton* button(QWidget* scope, const QString& name) const {
    // A null scope gives null, so the result of dialog() or editor() can be passed on without a
    // check when the test expects nothing there.
    if (!scope) return nullptr;
    for (QAbstractButton* control : scope->findChildren<QAbstractButton*>()) {
      if (control->isVisible() && control->accessibleName() == name) return control;
    }
    return nullptr;
  }
  // Presses by accessible name, which stays the same while the text changes: "Save" is still found
  // while it reads "Saving…". A missing control throws with its name.
  void pressIn(QWidget* scope, const QString& name) {
    QAbstractButton* control = button(scope, name);
    if (!control) throw std::logic_error("no control " + name.toStdString());
    control->click();
    settle();
  }
  void press(const QString& name) { pressIn(view.get(), name); }
  // Edits the map's one topic K, "Budget", and saves `typed`.
  void saveEdit(const QString& typed) {
    // Leaves the edit request held, so that the test decides whether it succeeds or how it fails.
    load(mapReply({{"K", "Budget", "", 40, 40}}));
    runDetached(view->editTopic("K"));
    settle();
    editorField()->setPlainText(typed);
    pressIn(editor(), "Save");
  }
  MapTextEditor* editor() const {
    // A closed editor may live a little longer until it is deleted, so only a visible one counts.
    // After a save or a cancel this gives null.
    auto* editor = view->findChild<MapTextEditor*>("map-text-editor");
    return editor && editor->isVisible() ? editor : nullptr;
  }
  // Needs an open editor, since the result of editor() is used unchecked.
  QPlainTextEdit* editorField() const { return editor()->findChild<QPlainTextEdit*>(); }
  QWidget* row(const QString& id) const {
    // Several widgets may carry the same name; the visible one is the row of the current outline.
    for (QWidget* row : view->findChildren<QWidget*>("map-outline-topic-" + id)) {
      if (row->isVisible()) return row;
    }
    return nullptr;
  }
  // The tappable entry of an outline row: the control with a subtitle.
  static QAbstractButton* rowEntry(QWidget* row) {
    // Of the controls in a row, the entry is the one with an accessible description, which holds
    // the subtitle. The fold and option controls are passed over because theirs is empty.
    for (QAbstractButton* control : row->findChildren<QAbstractButton*>()) {
      if (!control->accessibleDescription().isEmpty()) return control;
    }
    return nullptr;
  }
  QPoint scrolled() const {
    return {view->canvas()->horizontalScrollBar()->value(), view->canvas()->verticalScrollBar()->value()};
  }
  // Where the canvas scrolls to bring a topic 20 from its corner.
  QPoint focusedOn(const QString& id) const {
    // Turns the topic's place on the map into a scroll position: less the canvas's origin, less
    // the 20 of margin, then held within what the scroll bars can reach. A topic at (3000, 2000)
    // with the origin at (0, 0) gives (2980, 1980).
    const QPointF target = view->points().at(id) - view->origin() - QPointF(20, 20);
    return {std::clamp(int(std::lround(target.x())), 0, view->canvas()->horizontalScrollBar()->maximum()),
            std::clamp(int(std::lround(target.y())), 0, view->canvas()->verticalScrollBar()->maximum())};
  }
  int indent(const QString& id) const { return row(id)->layout()->contentsMargins().left(); }
  QString rowSubtitle(const QString& id) const { return rowEntry(row(id))->accessibleDescription(); }
  bool heldImport() const {
    for (const std::size_t index : api.held()) {
      // A match at position 0 is a test for the prefix, so both import_output and import_summary
      // count. The import test uses it to see that nothing is sent before the pause is over.
      if (commandOf(api.requests()[index]).find("action")->as_string().rfind("import_", 0) == 0) return true;
    }
    return false;
  }
};

// A reply from the JSON texts of its topics, placements and connections.
Value richReply(const std::string& nodes, const std::string& placements, const std::string& edges = "[]") {
  Value layout = Value::object();
  layout.set("placements", FakeNotebookApi::json(placements));
  // No branch lines are laid out in these replies; which topic belongs under which is still told
  // by parent_id in the nodes.
  layout.set("branches", Value::array());
  layout.set("direction", "left_to_right");
  layout.set("mode", "horizontal_scroll");
  Value reply = Value::object();
  reply.set("nodes", FakeNotebookApi::json(nodes));
  reply.set("edges", FakeNotebookApi::json(edges));
  reply.set("layout", std::move(layout));
  reply.set("unreadable", 0);
  return reply;
}

// A folded, placed parent with a source, its plain leaf, and a linked topic.
const Value kMenuMap = richReply(
    R"([{"id":"top","text":"Top","parent_id":null,"collapsed":true,"position":{"x":50.0,"y":60.0},
        "source":{"segment_ids":["s1"]}},
      {"id":"leaf","text":"Leaf","parent_id":"top","position":null},
      {"id":"linked","text":"Linked","parent_id":null,"document_source":{"block_id":"b"}}])",
    R"([{"id":"top","x":40,"y":40,"depth":0},{"id":"leaf","x":400,"y":40,"depth":1},
      {"id":"linked","x":40,"y":200,"depth":0}])");

// A branch whose only source comes from its subtopic.
const Value kSourcedMap = richReply(
    R"([{"id":"branch","text":"Branch","parent_id":null},
      {"id":"leaf","text":"Leaf","parent_id":"branch","source":{"segment_ids":["s1"]}}])",
    R"([{"id":"branch","x":40,"y":40,"depth":0},{"id":"leaf","x":400,"y":40,"depth":1}])");

// Three items, one for each way the dialog can show a source: a matched passage that plays, a
// saved one whose start equals its end and which therefore gives a reason instead of a range, and
// an image, which has neither a recording nor a range.
const char* const kSourcesReply = R"({"attribution":{"status":"matched"},"items":[
  {"attribution":"matched","recording_title":"Standup","topic_text":"Leaf","text":"We agreed","available":true,
   "playable":true,"source":{"recording_id":"rec","start_ms":3600000,"end_ms":3605000,"block_id":"b1"}},
  {"attribution":"saved","available":true,"playable":true,"reason":"invalid_audio_range",
   "source":{"recording_id":"rec","start_ms":5000,"end_ms":5000}},
  {"attribution":"input_image","available":true,"source":{"document_id":"N"}}]})";

// Inputs whose host opens and plays sources, with or without a panel of
// related passages.
MindMapViewInputs sourceInputs(bool panel) {
  MindMapViewInputs inputs{QStringLiteral("N")};
  // Handlers that do nothing are enough, as the controls are offered by whether a handler is
  // there. Tests that want to see the calls replace them.
  inputs.onOpenSource = [](const Value&) {};
  inputs.onPlaySource = [](const Value&) {};
  if (panel) {
    inputs.relatedPanel = [](QWidget* parent, const QString& text) -> QWidget* {
      auto* made = new QLabel(text, parent);
      // The name by which topicWithoutSources finds the panel in the dialog.
      made->setObjectName(QStringLiteral("related-panel"));
      return made;
    };
  }
  return inputs;
}

// Adds up the differences of the three channels, so a tolerance of 24 allows 8 in each or 24 in
// one. Edges are smoothed when drawn, which is why colours are not compared exactly.
bool near(QColor a, QColor b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether a pixel within `radius` of `at` has about the colour.
bool colourNear(const QImage& image, QPointF at, QColor colour, int radius = 2, int tolerance = 60) {
  // Looks at a square of (2 x radius + 1) pixels a side, 25 in all for the default 2 and a single
  // one for 0. Points outside the image are skipped, so a place off the edge is simply not found.
  for (int dx = -radius; dx <= radius; ++dx) {
    for (int dy = -radius; dy <= radius; ++dy) {
      const QPoint p(int(at.x()) + dx, int(at.y()) + dy);
      if (image.rect().contains(p) && near(image.pixelColor(p), colour, tolerance)) return true;
    }
  }
  return false;
}

std::string randomMapKey() {
  // Thirty-two bytes from the system's generator, written as base64, make the key of one test
  // notebook. Each notebook gets its own, and nothing keeps it after the test.
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

// A notebook of the real engine in a fresh folder, holding one note; it is
// closed when the test ends, so that the next test can open its own.
struct RealMapNotebook {
  // The order of the members matters. The backend is opened from the folder and the engine, so
  // they are made before it; on the way out it goes first and the folder is removed last.
  QTemporaryDir root;
  zelvan::ui::NativeBindings engine;
  std::shared_ptr<zelvan::ui::NotebookBackend> backend;
  QString document;

  RealMapNotebook()
      : engine({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}),
        backend(wait(zelvan::ui::NotebookBackend::open(root.path(), randomMapKey(), engine))) {
    const Value made = wait(backend->call(FakeNotebookApi::json(
        R"({"op":"documents","command":{"op":"create","title":"Map note","now_ms":1700000000000,"notebook_id":null}})")));
    // The id of the note just created; topics are added to this document and read back from it.
    document = QString::fromStdString(made.find("id")->as_string());
  }
  // Waits until the engine has closed before the members go, so that the folder is not removed
  // under an open notebook.
  ~RealMapNotebook() { wait(backend->close()); }

  // A topic as the engine has stored it; null when there is none.
  Value node(const QString& id) const {
    // Asks the engine itself, past the view, so a test sees what was stored and not what the view
    // believes. The read names a layout mode, as the view's own reads do.
    zelvan::ui::MapLayoutOptions layout;
    layout.layoutMode = QStringLiteral("horizontal_scroll");
    const Value stored = wait(zelvan::ui::MindMap(*backend).get(document, 44, layout));
    for (const Value& topic : stored.find("nodes")->as_array()) {
      if (topic.find("id")->as_string() == id.toStdString()) return topic;
    }
    return Value();
  }
};

}  // namespace

// Each slot is a test that Qt runs by itself, and a slot ending in _data fills the rows for the
// test of the same name. Most build a fixture, answer the first load, act, and then look at the
// requests held, the dialogs and what is drawn. The few that use the real engine wait for its
// replies instead of releasing them.
class MindMapViewTest : public QObject {
  Q_OBJECT

 private slots:
  void topicLabels_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    // The limit is 48 characters with the ellipsis counted: sixty become 47 and the sign, while
    // exactly 48 in the next row stay whole.
    QTest::newRow("sixty characters") << QString(60, u'x') << QString(47, u'x') + QStringLiteral("…");
    QTest::newRow("forty-eight kept") << QString(48, u'y') << QString(48, u'y');
    // Every run of spaces, tabs and line breaks becomes one space, and the ends are trimmed, so a
    // label always fits one line.
    QTest::newRow("tabs and line breaks") << QStringLiteral("  one\t\ttwo\nthree \r\n four ")
                                          << QStringLiteral("one two three four");
    // Three people joined into one sign: several code points, but one character to a reader.
    // Cutting by code units could split it or count it too often.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QTest::newRow("a family is one character") << QString(47, u'z') + family << QString(47, u'z') + family;
    // The sign and 48 letters are 49 characters, one too many. The sign, 46 letters and the
    // ellipsis make 48 again.
    QTest::newRow("and counts once when cut") << family + QString(48, u'z') << family + QString(46, u'z') + "…";
    QTest::newRow("empty") << QStringLiteral(" \t ") << QString();
  }
  void topicLabels() {
    QFETCH(QString, text);
    QFETCH(QString, label);
    QCOMPARE(zelvan::ui::mapTopicLabel(text), label);
  }

  void topicSizes() {
    const QFont font = zelvan::ui::mapPillFont(1.0);
    // The smallest topic: a single letter is still at least 72 wide and 44 high.
    const QSizeF bare = zelvan::ui::measureMapTopic({QStringLiteral("K"), std::nullopt, false, false}, font, 540);
    QVERIFY(bare.width() >= 72);
    QCOMPARE(bare.height(), 44.0);
    const QString wide(200, u'W');
    QVERIFY(QFontMetricsF(font).horizontalAdvance(wide) > 600);
    // Two hundred wide letters need more than the limit, which the line above makes sure of, so
    // the width ends at exactly 540.
    QCOMPARE(zelvan::ui::measureMapTopic({wide, std::nullopt, false, false}, font, 540).width(), 540.0);
    // Sources and children add their controls; a narrow limit under 72 keeps 72.
    const QString label = QStringLiteral("Budget review");
    const double plain = zelvan::ui::measureMapTopic({label, std::nullopt, false, false}, font, 540).width();
    // The link mark takes 24 and the fold control 44. The next check swaps the fold control for a
    // source label far too long, which is given 110 and no more.
    QCOMPARE(zelvan::ui::measureMapTopic({label, std::nullopt, true, true}, font, 540).width(), plain + 24 + 44);
    QCOMPARE(zelvan::ui::measureMapTopic({label, QString(80, u'M'), true, false}, font, 540).width(),
             plain + 24 + 110);
    // The smallest width wins over the limit: with 30 allowed the topic is still 72 wide.
    QCOMPARE(zelvan::ui::measureMapTopic({wide, std::nullopt, false, false}, font, 30).width(), 72.0);
    // Larger text makes the topic taller than 44: 14 x 3 x 1.2 + 20 is 70.4. At a scale of 1 the
    // same sum would be 36.8, below the 44 seen above.
    QCOMPARE(zelvan::ui::measureMapTopic({label, std::nullopt, false, false}, zelvan::ui::mapPillFont(3.0), 540).height(),
             14 * 3 * 1.2 + 20);

    // A map without topics still has an area of 400 by 300. Otherwise the bounds start at zero and
    // reach the farthest edges: 300 + 50 to the right and 30 + 44 down give 350 by 74.
    QCOMPARE(zelvan::ui::mapBounds({}), QRectF(0, 0, 400, 300));
    QCOMPARE(zelvan::ui::mapBounds({QRectF(20, 30, 100, 44), QRectF(300, 10, 50, 44)}), QRectF(0, 0, 350, 74));
  }

  // The line between two topics: default curves, the side loop of stacked
  // topics with its label beside it, the narrow guide, and culling.
  void lineShapes() {
    MapLineInputs in;
    // "a" and "b" stand one above the other, "c" is level with "a" and to its right. With sizes of
    // 100 by 44, the right edge of "a" is at 120 and its middle at 42.
    in.points = {{"a", {20, 20}}, {"b", {20, 120}}, {"c", {400, 20}}};
    in.sizes = {{"a", {100, 44}}, {"b", {100, 44}}, {"c", {100, 44}}};
    in.visible = QRectF(0, 0, 1000, 1000);
    in.labelFont = QFont(QString::fromLatin1(zelvan::ui::kSansFamily));
    in.labelFont.setPixelSize(12);

    const auto loop = zelvan::ui::mapLineShape(in, "a", "b", QStringLiteral("depends"), true);
    QVERIFY(loop);
    QCOMPARE(loop->path.elementAt(0), QPainterPath::Element(loop->path.elementAt(0)));
    QCOMPARE(QPointF(loop->path.elementAt(0)), QPointF(120, 42));
    // The loop leaves and comes back on the right side: from (120, 42), the middle of "a", to
    // (120, 142), the middle of "b".
    QCOMPARE(loop->path.currentPosition(), QPointF(120, 142));
    QCOMPARE(loop->path.elementAt(1).x, 160.0);  // bend 40 beyond the right edge
    QVERIFY(loop->labelRect);
    // The label starts 6 beyond the bend at 160 and ends 4 above 92, which is halfway between 42
    // and 142.
    QCOMPARE(loop->labelRect->left(), 166.0);
    QCOMPARE(loop->labelRect->bottom(), 92.0 - 4);

    const auto across = zelvan::ui::mapLineShape(in, "a", "c", {}, false);
    QVERIFY(across);
    QCOMPARE(across->path.currentPosition(), QPointF(400, 42));
    // Between topics side by side the curve runs from right edge to left edge, and its first
    // control point lies halfway: (120 + 400) / 2 is 260. Without a label there is no rectangle
    // for one.
    QCOMPARE(across->path.elementAt(1).x, 260.0);
    QVERIFY(!across->labelRect);

    in.narrow = true;
    // In the narrow layout the line is a guide down the left side, 8 in from the topics' edge at
    // 20. It runs straight to 134, which is 8 short of the middle of "b" at 142.
    const auto guide = zelvan::ui::mapLineShape(in, "a", "b", {}, false);
    QVERIFY(guide);
    QCOMPARE(QPointF(guide->path.elementAt(1)), QPointF(28, 42));
    QCOMPARE(QPointF(guide->path.elementAt(2)), QPointF(28, 134));

    // A topic without a known place gives no line rather than one to a wrong point.
    QVERIFY(!zelvan::ui::mapLineShape(in, "a", "missing", {}, false));
    in.visible = QRectF(900, 900, 100, 100);
    QVERIFY(!zelvan::ui::mapLineShape(in, "a", "b", {}, false));
    // The visible part starts 228 below the line's end at 142 and the line is still made, while
    // the one at 900 above gets none: lines are kept for some distance around what is visible.
    in.visible = QRectF(350, 370, 100, 100);
    QVERIFY(zelvan::ui::mapLineShape(in, "a", "b", {}, false));
  }

  // The first load goes out before any layout; the canvas's first build
  // asks again with the viewport and the measured sizes, and only that
  // reply scrolls to the first topic.
  void loadsThenAsksForTheLayout() {
    MapFixture map;
    // Showing the view sends one request. It has the default sizes and no viewport, because
    // nothing has been measured yet.
    QCOMPARE(map.api.requests().size(), std::size_t(1));
    QVERIFY(FakeNotebookApi::same(map.api.requests()[0], R"({"op":"mind_map","command":{"action":"get",
      "document_id":"N","node_width":280.0,"node_height":44.0,"layout_mode":"horizontal_scroll","node_sizes":[]}})"));
    // The topics lie far out so that the canvas has to scroll, and "z" lies farther still, so that
    // the scroll bars can reach the place expected for "r".
    const std::vector<Topic> far{{"r", "R", "", 3000, 2000}, {"a", "A", "r", 3400, 2100}, {"z", "Z", "", 6000, 5000}};
    map.api.release("mind_map", "get", mapReply(far));
    settle();
    // The first reply has been laid out without the real sizes, so it must neither scroll nor
    // select anything.
    QCOMPARE(map.view->canvas()->verticalScrollBar()->value(), 0);
    QCOMPARE(map.view->selectedId(), std::nullopt);
    QCOMPARE(map.count("get"), std::size_t(2));
    const Value& second = map.last("get");
    QCOMPARE(member(second, "viewport_width"), std::optional<std::string>(
                                                   text(Value::float64(map.view->canvas()->width()))));
    QCOMPARE(member(second, "viewport_height"),
             std::optional<std::string>(text(Value::float64(map.view->canvas()->height()))));
    const Value& sizes = *commandOf(second).find("node_sizes");
    // One size for each topic, in the order of the reply.
    QCOMPARE(sizes.as_array().size(), std::size_t(3));
    QCOMPARE(text(*sizes.as_array()[0].find("id")), std::string(R"("r")"));
    QVERIFY(*sizes.as_array()[0].find("width")->to_double() >= 72);

    map.api.release("mind_map", "get", mapReply(far));
    settle();
    // The first topic sits 20 from the top-left corner.
    QCOMPARE(map.view->canvas()->horizontalScrollBar()->value(), 3000 - 20);
    QCOMPARE(map.view->canvas()->verticalScrollBar()->value(), 2000 - 20);
    QCOMPARE(map.count("get"), std::size_t(2));  // same sizes: no more requests
  }

  void layoutRequests_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<double>("nodeHeight");
    QTest::addColumn<bool>("viewportWidth");
    QTest::newRow("wide") << QSize(1200, 800) << 1.0 << "horizontal_scroll" << 44.0 << true;
    QTest::newRow("narrow") << QSize(500, 800) << 1.0 << "vertical_scroll" << 44.0 << true;
    // At a width of 100 the request leaves the viewport's width out, though it still gives the
    // height.
    QTest::newRow("too thin for a width") << QSize(100, 400) << 1.0 << "vertical_scroll" << 44.0 << false;
    // Larger text raises the height the layout is asked to reckon with, from 44 to 51.
    QTest::newRow("text scale 1.5") << QSize(1200, 800) << 1.5 << "horizontal_scroll" << 51.0 << true;
  }
  void layoutRequests() {
    QFETCH(QSize, size);
    QFETCH(double, scale);
    QFETCH(QString, mode);
    QFETCH(double, nodeHeight);
    QFETCH(bool, viewportWidth);
    MapFixture map(size, {QStringLiteral("N"), false, scale});
    // Only the first request is answered. The second stays held, and it is the one that carries
    // what the view has measured.
    map.api.release("mind_map", "get", mapReply(kThree));
    settle();
    const Value& second = map.last("get");
    QCOMPARE(member(second, "layout_mode"), std::optional<std::string>('"' + mode.toStdString() + '"'));
    QCOMPARE(member(second, "node_height"), std::optional<std::string>(text(Value::float64(nodeHeight))));
    QCOMPARE(member(second, "viewport_width").has_value(), viewportWidth);
    QCOMPARE(member(second, "viewport_height"),
             std::optional<std::string>(text(Value::float64(map.view->canvas()->height()))));
    // The narrow layout runs downwards, so there is no bar for scrolling sideways.
    QCOMPARE(map.view->canvas()->horizontalScrollBarPolicy(),
             map.view->narrow() ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
  }

  // Widening the view past 600 asks for the horizontal layout again.
  void wideningAsksForTheHorizontalLayout() {
    MapFixture map({500, 800});
    map.load(mapReply(kThree, "[]", 0, "vertical_scroll"));
    // load has left no request waiting, so the newest get after this is one that the new size has
    // caused.
    map.view->resize(900, 800);
    settle();
    QCOMPARE(member(map.last("get"), "layout_mode"), std::optional<std::string>(R"("horizontal_scroll")"));
  }

  void newestLoadWins() {
    MapFixture map;
    map.load(mapReply(kThree));
    runDetached(map.view->refresh());
    runDetached(map.view->refresh());
    // The positions are copied before anything is released, since answering a request changes what
    // is held.
    const auto held = map.api.held();
    QCOMPARE(held.size(), std::size_t(2));
    // The answers come in the wrong order: the newer load first, then the older one. The late
    // reply must not put "First" in the place of the map that was asked for last.
    map.api.release(held[1], mapReply({{"s", "Second", "", 40, 40}}));
    settle();
    map.api.release(held[0], mapReply({{"f", "First", "", 40, 40}}));
    settle();
    QCOMPARE(map.view->builtPills(), QStringList{"s"});
  }

  void failuresKeepTheMap_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("shown");
    // Each row is valid JSON with one thing wrong: no list of connections, a list instead of a
    // map, and placements that are an object. None may pass as an empty map.
    QTest::newRow("no edges") << R"({"nodes":[],"layout":{"placements":[],"branches":[]},"unreadable":0})"
                              << "Could not save this map change. Saved topics are retained.";
    QTest::newRow("not a map") << "[1]" << "Could not save this map change. Saved topics are retained.";
    QTest::newRow("placements not a list")
        << R"({"nodes":[],"edges":[],"layout":{"placements":{},"branches":[]},"unreadable":0})"
        << "Could not save this map change. Saved topics are retained.";
  }
  void failuresKeepTheMap() {
    QFETCH(QString, reply);
    QFETCH(QString, shown);
    MapFixture map;
    map.load(mapReply(kThree));
    runDetached(map.view->refresh());
    map.api.release("mind_map", "get", FakeNotebookApi::json(reply.toStdString()));
    settle();
    QCOMPARE(map.shownError(), shown);
    // The pills of the load before are still there, although the bad replies of the first and
    // third row name no topics.
    QCOMPARE(map.view->builtPills(), (QStringList{"r", "a", "b"}));
    // "Retry" clears the error and loads again.
    QPushButton* retry = nullptr;
    for (QPushButton* button : map.view->findChildren<QPushButton*>()) {
      if (button->text() == "Retry" && button->isVisible()) retry = button;
    }
    QVERIFY(retry);
    retry->click();
    // The error goes as soon as the button is pressed; the new request is still unanswered here.
    QVERIFY(map.shownError().isEmpty());
    map.api.release("mind_map", "get", mapReply(kThree));
    settle();
    QVERIFY(map.shownError().isEmpty());
  }

  void storageFailuresAndStatusRows() {
    MapFixture map;
    // The very first load fails, so there is no map to keep: the engine's own message is shown
    // together with the invitation to start.
    map.api.fail("mind_map", "get", StorageFailure(QStringLiteral("locked"), QStringLiteral("The notebook is locked.")));
    settle();
    QVERIFY(map.showsText("The notebook is locked."));
    QVERIFY(map.showsText("Start with a topic, or add an outline from a saved summary."));

    runDetached(map.view->refresh());
    map.api.release("mind_map", "get", mapReply(kThree, "[]", 3));
    settle();
    QVERIFY(map.showsText("3 map record(s) could not be read. Their data is retained."));
    runDetached(map.view->refresh());
    map.api.release("mind_map", "get", mapReply(kThree, "[]", 0));
    settle();
    // A reply with nothing unreadable takes the line away again. Hidden labels are allowed to keep
    // the old text.
    for (QLabel* label : map.view->findChildren<QLabel*>()) {
      QVERIFY(!label->isVisible() || !label->text().contains("could not be read"));
    }
  }

  // Only pills within the visible rectangle grown by 100 are built, plus
  // the one being dragged.
  void culling() {
    std::vector<Topic> topics;
    // Two thousand topics in 40 columns and 50 rows, 300 apart across and 80 down. Topic 41, for
    // example, is in the second column of the second row, at (340, 120).
    for (int i = 0; i < 2000; ++i) {
      topics.push_back({QStringLiteral("t%1").arg(i), QStringLiteral("Topic %1").arg(i), {}, 40.0 + (i % 40) * 300,
                        40.0 + (i / 40) * 80});
    }
    MapFixture map;
    map.load(mapReply(topics));
    QGraphicsView* canvas = map.view->canvas();
    // The middle of the map, so that topics are left out on all four sides.
    canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->maximum() / 2);
    canvas->verticalScrollBar()->setValue(canvas->verticalScrollBar()->maximum() / 2);
    const QRectF visible = QRectF(canvas->horizontalScrollBar()->value(), canvas->verticalScrollBar()->value(),
                                  canvas->width(), canvas->height())
                               .adjusted(-100, -100, 100, 100);
    const auto points = map.view->points();
    QStringList expected;
    for (const Topic& topic : topics) {
      const QRectF rect(points.at(topic.id) - map.view->origin(), map.view->sizeOf(topic.id));
      if (rect.intersects(visible)) expected << topic.id;
    }
    // Guards the comparison below: an expected list that was empty, or that held nearly the whole
    // map, would prove nothing about the culling.
    QVERIFY(expected.size() > 10 && expected.size() < 200);
    QCOMPARE(map.view->builtPills(), expected);

    // A far topic dragged stays built while the drag lasts.
    const QPoint start = canvas->viewport()->mapToGlobal(QPoint(10, 10));
    // "t0" is in the top left corner, far from the middle shown, so without the drag it would not
    // be built. The list grows by exactly this one.
    map.view->beginDrag("t0", start);
    map.view->updateDrag("t0", start + QPoint(5, 5));
    QVERIFY(map.view->builtPills().contains("t0"));
    QCOMPARE(map.view->builtPills().size(), expected.size() + 1);
  }

  // A grab of a root, two stacked children and a cross-link between them.
  void paintsPillsAndLines() {
    MapFixture map;
    const QString edges = R"([{"id":"e","from_id":"a","to_id":"b","label":"depends","archived":false}])";
    // Selected before the map is there, so that the first drawing already has "a" in the colour of
    // a selected topic.
    map.view->selectTopic("a");
    map.load(mapReply(kThree, edges));
    QVERIFY(map.view->canvas()->grab().size().width() > 0);
    const QImage image = map.view->canvas()->viewport()->grab().toImage();
    const auto colors = zelvan::ui::themeColors(zelvan::ui::Brightness::light);
    // Takes a place on the map to a pixel of the grab: less the origin of the canvas and less what
    // has been scrolled.
    const QPointF origin = map.view->origin() + QPointF(map.view->canvas()->horizontalScrollBar()->value(),
                                                        map.view->canvas()->verticalScrollBar()->value());
    const MindMapView& shown = *map.view;
    const auto rectOf = [&shown, origin](const QString& id) {
      return QRectF(shown.points().at(id) - origin, shown.sizeOf(id));
    };
    QVERIFY(near(image.pixelColor(rectOf("r").center().toPoint()), colors.surfaceContainerLow));
    QVERIFY(near(image.pixelColor(rectOf("a").center().toPoint()), colors.primaryContainer));
    QVERIFY(near(image.pixelColor(rectOf("b").center().toPoint()), colors.surfaceContainerLow));
    // The branch from the root to "a" at its middle.
    const QPointF start(rectOf("r").right(), rectOf("r").center().y());
    const QPointF end(rectOf("a").left(), rectOf("a").center().y());
    // The point halfway between the two ends lies on the curve, because it bends the same way at
    // both.
    QVERIFY(colourNear(image, (start + end) / 2, colors.outlineVariant));
    // No line colour inside a pill.
    for (const QString& id : {QStringLiteral("r"), QStringLiteral("a"), QStringLiteral("b")}) {
      // Leaves out the border and the rounded ends, then looks along a row 8 above the middle, at
      // every third pixel. A line drawn over a pill instead of behind it would show its colour
      // there.
      const QRectF inner = rectOf(id).adjusted(24, 6, -24, -6);
      for (int x = int(inner.left()); x < inner.right(); x += 3) {
        const QColor seen = image.pixelColor(x, int(rectOf(id).center().y()) - 8);
        QVERIFY2(!near(seen, colors.outlineVariant, 6) && !near(seen, colors.primary, 6), qPrintable(id));
      }
    }
    // The link loops on the right of the stacked topics, its label beyond.
    const double loopX = rectOf("a").right() + 30;  // the curve's farthest point
    const double midY = (rectOf("a").center().y() + rectOf("b").center().y()) / 2;
    QVERIFY(colourNear(image, {loopX, midY}, colors.primary, 2, 200));
    bool labelInk = false;
    // Looks for a pixel of the label's colour in a strip to the right of the loop and just above
    // its middle, where lineShapes expects the text. A radius of 0 tests one pixel at a time.
    for (int x = int(loopX) + 8; x < int(loopX) + 80 && !labelInk; ++x) {
      for (int y = int(midY) - 24; y < int(midY) - 4 && !labelInk; ++y) labelInk = colourNear(image, {double(x), double(y)}, colors.primary, 0);
    }
    QVERIFY(labelInk);
    // Sixty to the left lies the gap between the two pills. A link drawn straight from one to the
    // other would be seen here.
    QVERIFY(!colourNear(image, {loopX - 60, midY}, colors.primary, 1));
  }

  void connectAndMove() {
    MapFixture map;
    // The second topic is archived and cannot be connected to, so "k" counts as the only one.
    map.load(mapReply({{"k", "Only", "", 40, 40}, {"x", "Gone", "", 40, 140, true}}));
    const std::size_t before = map.api.requests().size();
    // This can be waited for: with nothing to offer, connectTopic opens no dialog and ends with
    // the message.
    wait(map.view->connectTopic("k"));
    QVERIFY(map.showsText("Add another topic to connect it."));
    QCOMPARE(map.api.requests().size(), before);

    map.load(mapReply(kThree));
    runDetached(map.view->moveBranch("a"));
    map.api.release("mind_map", "parent_choices", FakeNotebookApi::json(R"({"nodes":[{"id":"b","text":"B"}]})"));
    settle();
    QDialog* choice = map.dialog("map-choice-dialog");
    QVERIFY(choice);
    QPushButton* top = nullptr;
    for (QPushButton* button : choice->findChildren<QPushButton*>()) {
      if (button->text() == "Top level") top = button;
    }
    QVERIFY(top);
    top->click();
    settle();
    // "Top level" is sent as a null parent, not as the word "root" the dialog works with.
    QVERIFY(FakeNotebookApi::same(map.last("reparent"), R"({"op":"mind_map","command":{"action":"reparent","id":"a",
      "parent_id":null,"now_ms":1700000000000}})"));

    runDetached(map.view->connectTopic("a"));
    settle();
    choice = map.dialog("map-choice-dialog");
    QVERIFY(choice);
    QStringList offered;
    for (QPushButton* button : choice->findChildren<QPushButton*>()) offered << button->text();
    // The topic itself is not offered, and here there is no "Top level" either.
    QCOMPARE(offered, (QStringList{"R", "B"}));
    choice->findChildren<QPushButton*>().last()->click();
    settle();
    QVERIFY(FakeNotebookApi::same(map.last("connect"), R"({"op":"mind_map","command":{"action":"connect",
      "document_id":"N","from_id":"a","to_id":"b","label":""}})"));
  }

  // The choice of a topic to move under or to connect to lies inside the
  // window whatever the map's size, and its options scroll there: every
  // one of them can be brought into view and chosen.
  void choicesFitTheWindow_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("topics");
    // Two window sizes with three sizes of map make six rows. Three hundred options are far more
    // than either window has room for, so the list has to scroll.
    for (const QSize size : {QSize(1280, 720), QSize(1021, 650)}) {
      for (const int topics : {3, 30, 300}) {
        QTest::newRow(qPrintable(QStringLiteral("%1 topics at %2x%3").arg(topics).arg(size.width()).arg(size.height())))
            << size << topics;
      }
    }
  }
  void choicesFitTheWindow() {
    QFETCH(QSize, size);
    QFETCH(int, topics);
    MapFixture map(size);
    zelvan::ui::applyTheme(map.view.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    std::vector<Topic> many;
    Value choices = Value::array();
    const auto name = [](int index) { return QStringLiteral("Quarterly planning topic %1").arg(index); };
    for (int index = 0; index < topics; ++index) {
      const QString id = QStringLiteral("t%1").arg(index);
      many.push_back({id, name(index), index == 0 ? QString() : QStringLiteral("t0"), 400.0, 40.0 + 60 * index});
      // "t1" is the topic that will be moved, so it is not among the parents the engine would
      // name.
      if (index == 1) continue;
      Value choice = Value::object();
      choice.set("id", id.toStdString());
      choice.set("text", name(index).toStdString());
      choices.push(std::move(choice));
    }
    map.load(mapReply(many));
    const QRect window(map.view->mapToGlobal(QPoint(0, 0)), map.view->size());
    // Checks the open dialog and chooses its last option. The count differs between the two uses:
    // for three topics, connecting offers the other two, while moving offers those two and "Top
    // level".
    const auto reachable = [&](int options) {
      QDialog* choice = map.dialog("map-choice-dialog");
      QVERIFY(choice);
      QVERIFY2(window.contains(choice->frameGeometry()),
               qPrintable(QStringLiteral("%1 x %2 at %3, %4").arg(choice->width()).arg(choice->height())
                              .arg(choice->x()).arg(choice->y())));
      // As wide as a simple dialog at least, its title and its options
      // whole.
      QVERIFY2(choice->width() >= 280, qPrintable(QString::number(choice->width())));
      for (QLabel* title : choice->findChildren<QLabel*>()) {
        if (title->isVisible()) QVERIFY2(title->width() >= title->sizeHint().width(), qPrintable(title->text()));
      }
      auto* scroll = choice->findChild<QScrollArea*>(QStringLiteral("map-choice-options"));
      QVERIFY(scroll);
      const QList<QPushButton*> buttons = scroll->widget()->findChildren<QPushButton*>();
      QCOMPARE(buttons.size(), options);
      // The first, the middle and the last option stand for all of them. Each is scrolled to and
      // must then lie wholly inside the visible part, and be wide enough for its text.
      for (QPushButton* button : {buttons.first(), buttons[options / 2], buttons.last()}) {
        scroll->ensureWidgetVisible(button, 0, 0);
        settle();
        const QRect shown(button->mapTo(scroll->viewport(), QPoint(0, 0)), button->size());
        QVERIFY2(scroll->viewport()->rect().contains(shown), qPrintable(button->text()));
        QVERIFY2(button->width() >= button->sizeHint().width(),
                 qPrintable(QStringLiteral("%1: %2 of %3 px").arg(button->text()).arg(button->width())
                                .arg(button->sizeHint().width())));
      }
      buttons.last()->click();
      settle();
    };
    runDetached(map.view->connectTopic("t1"));
    settle();
    reachable(topics - 1);
    // A check that fails inside the lambda ends only the lambda, so the test has to stop here
    // itself.
    if (QTest::currentTestFailed()) return;
    QVERIFY(FakeNotebookApi::same(map.last("connect"), QStringLiteral(R"({"op":"mind_map","command":{"action":"connect",
      "document_id":"N","from_id":"t1","to_id":"t%1","label":""}})").arg(topics - 1).toStdString()));
    // The connection is answered and the map reloaded before the next action, so that the move
    // starts from a view at rest.
    map.api.release("mind_map", "connect", Value());
    settle();
    map.load(mapReply(many));

    runDetached(map.view->moveBranch("t1"));
    Value reply = Value::object();
    reply.set("nodes", choices);
    map.api.release("mind_map", "parent_choices", std::move(reply));
    settle();
    reachable(topics);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(text(*commandOf(map.last("reparent")).find("parent_id")),
             QStringLiteral("\"t%1\"").arg(topics - 1).toStdString());
  }

  void selectionClearedWhenArchived() {
    MapFixture map;
    map.load(mapReply(kThree));
    map.view->selectTopic("a");
    runDetached(map.view->refresh());
    // The same map with "a" archived by someone else. The selection must not stay on a topic that
    // is no longer shown.
    map.api.release("mind_map", "get", mapReply({kThree[0], {"a", "A", "r", 400, 100, true}, kThree[2]}));
    settle();
    QCOMPARE(map.view->selectedId(), std::nullopt);
  }

  // A topic dropped onto another keeps the keyboard: the pointer came onto
  // the other while the drag ran, so the enter the canvas tells once the
  // button is up opens no dialog; out and back in opens it again.
  void aDropOntoAnotherTopicKeepsTheFocus() {
    using namespace std::chrono_literals;
    MapFixture map;
    map.load(mapReply(kThree));
    QGraphicsView* canvas = map.view->canvas();
    // The middle of a pill on the screen, which is what the drag functions take.
    const auto centre = [&](const QString& id) {
      zelvan::ui::MapPill* pill = map.view->pill(id);
      return canvas->viewport()->mapToGlobal(canvas->mapFromScene(pill->sceneBoundingRect().center()));
    };
    canvas->setFocus(Qt::TabFocusReason);
    map.view->focusTopic("a");
    const QPoint start = centre("a");
    const QPoint onto = centre("b");
    map.view->beginDrag("a", start);
    map.view->updateDrag("a", onto);
    // Not waited for: the drag ends with a request that is never answered in this test.
    runDetached(map.view->endDrag("a"));
    settle();
    // What the canvas tells as the pointer moves on after the button is up.
    map.view->leaveTopic("a");
    map.view->hoverTopic("b");
    // Twice the 400 ms after which resting on a topic opens its dialog, so a delay that had merely
    // been started late would show as well.
    map.clock.advance(800ms);
    settle();
    QVERIFY(!map.dialog("map-topic-dialog"));
    // The keyboard is still with the topic that was dragged, not with the one it was dropped on.
    QCOMPARE(canvas->scene()->focusItem(), static_cast<QGraphicsItem*>(map.view->pill("a")));
    map.view->leaveTopic("b");
    map.view->hoverTopic("b");
    map.clock.advance(400ms);
    settle();
    QVERIFY(map.dialog("map-topic-dialog"));
    map.dialog("map-topic-dialog")->reject();
    settle();
  }

  // Dragging sends one position at the dropped place, then reloads.
  void dragging_data() {
    QTest::addColumn<QPoint>("move");
    QTest::addColumn<QString>("position");
    // "a" starts at (400, 100), so the move ends at (500, 140). In the next row it would end at
    // -4600 and is held at 24 instead, while its height does not change.
    QTest::newRow("by (+100, +40)") << QPoint(100, 40) << R"({"x":500.0,"y":140.0})";
    QTest::newRow("far to the left") << QPoint(-5000, 0) << R"({"x":24.0,"y":100.0})";
  }
  void dragging() {
    QFETCH(QPoint, move);
    QFETCH(QString, position);
    MapFixture map;
    map.load(mapReply(kThree));
    map.api.clearLog();
    // Any point will do as the start, since only the distance from it moves the topic.
    const QPoint start = map.view->canvas()->viewport()->mapToGlobal(QPoint(420, 120));
    map.view->beginDrag("a", start);
    // Two moves but one request: the place is sent when the drag ends, not on the way.
    map.view->updateDrag("a", start + move / 2);
    map.view->updateDrag("a", start + move);
    QCOMPARE(map.view->selectedId(), std::optional<QString>("a"));
    runDetached(map.view->endDrag("a"));
    settle();
    QCOMPARE(map.api.names(), (QStringList{"mind_map/position"}));
    QVERIFY(FakeNotebookApi::same(map.api.requests()[0], (R"({"op":"mind_map","command":{"action":"position","id":"a",
      "position":)" + position + R"(,"now_ms":1700000000000}})").toStdString()));
    map.api.release("mind_map", "position", Value::object());
    settle();
    // The reload goes out after the position has been answered, not together with it.
    QCOMPARE(map.api.names(), (QStringList{"mind_map/position", "mind_map/get"}));
    map.api.release("mind_map", "get", mapReply(kThree));
    settle();
    // The preview is gone: the pill is where the reply puts it.
    QCOMPARE(map.view->points().at("a"), QPointF(400, 100));
  }

  void dragsThatSendNothing() {
    // Without the overview the button is pressed and let go with no move between. In the overview
    // there is a move, but the map cannot be changed there.
    for (const bool overview : {false, true}) {
      MapFixture map({1200, 800}, {QStringLiteral("N"), overview});
      map.load(mapReply(kThree));
      map.api.clearLog();
      const QPoint start = map.view->canvas()->viewport()->mapToGlobal(QPoint(420, 120));
      map.view->beginDrag("a", start);
      if (overview) map.view->updateDrag("a", start + QPoint(50, 50));
      wait(map.view->endDrag("a"));
      settle();
      QCOMPARE(map.api.names(), QStringList());
      QCOMPARE(map.view->points().at("a"), QPointF(400, 100));
    }
  }

  // A press and a drag of the real pointer on a pill.
  void pointerDragOnAPill() {
    MapFixture map;
    map.load(mapReply(kThree));
    map.api.clearLog();
    QWidget* viewport = map.view->canvas()->viewport();
    // A point 20 inside the corner of "b", in the coordinates of the viewport.
    const QPoint at = map.view->canvas()->mapFromScene(map.view->points().at("b") - map.view->origin() + QPointF(20, 20));
    QTest::mousePress(viewport, Qt::LeftButton, {}, at);
    // The move is built by hand so that it carries the left button as held down, which makes it a
    // drag and not a hover.
    QMouseEvent moved(QEvent::MouseMove, QPointF(at + QPoint(60, 30)), viewport->mapToGlobal(QPointF(at + QPoint(60, 30))),
                      Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &moved);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at + QPoint(60, 30));
    settle();
    QCOMPARE(map.api.names(), (QStringList{"mind_map/position"}));
    // From (400, 300) by (60, 30). The release that ends a drag must not count as a click as well,
    // which would open the topic's dialog.
    QVERIFY(FakeNotebookApi::same(map.api.requests()[0], R"({"op":"mind_map","command":{"action":"position","id":"b",
      "position":{"x":460.0,"y":330.0},"now_ms":1700000000000}})"));
    QVERIFY(!map.dialog("map-topic-dialog"));
  }

  void nudges_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("select");
    QTest::addColumn<QString>("position");
    // One nudge is 32: to the right 400 becomes 432, and up 100 becomes 68.
    QTest::newRow("Alt+Right") << int(Qt::Key_Right) << int(Qt::AltModifier) << true << R"({"x":432.0,"y":100.0})";
    QTest::newRow("Alt+Up") << int(Qt::Key_Up) << int(Qt::AltModifier) << true << R"({"x":400.0,"y":68.0})";
    // Arrow keys on the keypad bring a modifier of their own, which must not keep them from
    // working. Shift or Control together with Alt, in the rows below, do.
    QTest::newRow("keypad Alt+Left") << int(Qt::Key_Left) << int(Qt::AltModifier | Qt::KeypadModifier) << true
                                     << R"({"x":368.0,"y":100.0})";
    QTest::newRow("Alt+Shift+Right") << int(Qt::Key_Right) << int(Qt::AltModifier | Qt::ShiftModifier) << true << "";
    QTest::newRow("Control+Alt+Right") << int(Qt::Key_Right) << int(Qt::AltModifier | Qt::ControlModifier) << true
                                       << "";
    QTest::newRow("nothing selected") << int(Qt::Key_Right) << int(Qt::AltModifier) << false << "";
  }
  void nudges() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, select);
    QFETCH(QString, position);
    MapFixture map;
    map.load(mapReply(kThree));
    QApplication::setActiveWindow(map.view.get());
    // Key presses go to the view, so its window has to be active and the view has to hold the
    // keyboard.
    map.view->setFocus();
    if (select) map.view->selectTopic("a");
    map.api.clearLog();
    QTest::keyClick(map.view.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    settle();
    if (position.isEmpty()) {
      QCOMPARE(map.api.names(), QStringList());
      return;
    }
    QCOMPARE(map.api.names(), (QStringList{"mind_map/position"}));
    QVERIFY(FakeNotebookApi::same(map.api.requests()[0], (R"({"op":"mind_map","command":{"action":"position","id":"a",
      "position":)" + position + R"(,"now_ms":1700000000000}})").toStdString()));
    // A held key repeats from the same loaded position.
    QTest::keyPress(map.view.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QKeyEvent repeat(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), QString(), true);
    QApplication::sendEvent(map.view.get(), &repeat);
    settle();
    // The click, the press and its repeat make three requests, none of which has been answered.
    QCOMPARE(map.count("position"), std::size_t(3));
  }

  // Tab comes onto a topic, the arrows walk the topics, the focused one is
  // ringed and announced, Alt+Right nudges it, and Tab goes on out.
  void keyboardWalksTheTopics() {
    MapFixture map;
    map.load(mapReply(kThree));
    QApplication::setActiveWindow(map.view.get());
    QGraphicsView* canvas = map.view->canvas();
    map.view->setFocus();
    // Tab passes the controls before the canvas. Thirty presses are a bound, so that a canvas that
    // cannot be reached fails the check below instead of looping for ever.
    for (int presses = 0; presses < 30 && !canvas->hasFocus(); ++presses) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QVERIFY(canvas->hasFocus());
    // The topic whose pill has the keyboard, or an empty string when none has.
    const auto focusedTopic = [&map]() -> QString {
      for (const QString& id : map.view->builtPills()) {
        if (map.view->pill(id)->hasFocus()) return id;
      }
      return {};
    };
    QCOMPARE(focusedTopic(), QStringLiteral("r"));
    QCOMPARE(map.view->selectedId(), std::optional<QString>("r"));
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(canvas);
    // The canvas is one widget, so a screen reader learns of the topic only through the focused
    // child that the canvas reports.
    QVERIFY(tree->focusChild());
    QCOMPARE(tree->focusChild()->text(QAccessible::Name), QStringLiteral("R"));
    QVERIFY(tree->focusChild()->state().focused);

    // Each step starts where the one before ended. The second Up finds nothing above "a" and stays
    // there.
    const std::pair<Qt::Key, QString> walk[] = {
        {Qt::Key_Right, "a"}, {Qt::Key_Down, "b"}, {Qt::Key_Up, "a"}, {Qt::Key_Up, "a"}, {Qt::Key_Left, "r"},
        {Qt::Key_Right, "a"}};
    for (const auto& [key, expected] : walk) {
      QTest::keyClick(canvas, key);
      QCOMPARE(focusedTopic(), expected);
      QCOMPARE(map.view->selectedId(), std::optional<QString>(expected));
      QVERIFY(canvas->hasFocus());
    }

    // The ring: the focused topic shows more of the primary colour than the
    // same topic selected without the focus.
    const auto colors = zelvan::ui::themeColors(zelvan::ui::Brightness::light);
    // Counts the pixels close to the primary colour within the topic's own rectangle.
    const auto ringPixels = [&map, canvas, &colors] {
      const QRect rect = canvas->mapFromScene(map.view->pill("a")->sceneBoundingRect()).boundingRect();
      const QImage image = canvas->viewport()->grab(rect).toImage();
      int count = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += near(image.pixelColor(x, y), colors.primary, 30);
      }
      return count;
    };
    // Taken while the topic has the focus and compared further down, after Tab has left the
    // canvas. The topic is selected both times, so the difference is the ring alone.
    const int focusedRing = ringPixels();

    map.api.clearLog();
    // With Alt the same key moves the topic instead of going on to another.
    QTest::keyClick(canvas, Qt::Key_Right, Qt::AltModifier);
    settle();
    QCOMPARE(map.api.names(), (QStringList{"mind_map/position"}));
    QVERIFY(FakeNotebookApi::same(map.api.requests()[0], R"({"op":"mind_map","command":{"action":"position",
      "id":"a","position":{"x":432.0,"y":100.0},"now_ms":1700000000000}})"));
    // The map drawn again at its new place, the topic moved keeps the
    // keyboard.
    QVERIFY(canvas->hasFocus());
    QCOMPARE(focusedTopic(), QStringLiteral("a"));

    QTest::keyClick(canvas, Qt::Key_Tab);
    QVERIFY(!canvas->hasFocus());
    QCOMPARE(focusedTopic(), QString());
    // Leaving the canvas takes the focus from the topic but not the selection, which is how
    // Backtab finds its way back to it.
    QCOMPARE(map.view->selectedId(), std::optional<QString>("a"));
    QVERIFY2(focusedRing > ringPixels() + 40, qPrintable(QString::number(focusedRing)));
    // Back in, the selected topic has the focus again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QVERIFY(canvas->hasFocus());
    QCOMPARE(focusedTopic(), QStringLiteral("a"));
  }

  void theArrowsWalkTheTopicsAsATree_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("to");
    // "a" lies to the left of its parent, at 40 against 400. Right still leads to it, since the
    // arrows follow the tree and not the drawing.
    QTest::newRow("Right to the first subtopic, laid out to the left") << "r" << int(Qt::Key_Right) << "a";
    QTest::newRow("Right without subtopics") << "a" << int(Qt::Key_Right) << "a";
    QTest::newRow("Right where no subtopic shows") << "q" << int(Qt::Key_Right) << "q";
    QTest::newRow("Left to the parent, to the right") << "a" << int(Qt::Key_Left) << "r";
    QTest::newRow("Left to the parent") << "b" << int(Qt::Key_Left) << "r";
    QTest::newRow("Left on a top topic") << "r" << int(Qt::Key_Left) << "r";
    QTest::newRow("Down to the next subtopic") << "a" << int(Qt::Key_Down) << "b";
    QTest::newRow("Up to the previous subtopic") << "b" << int(Qt::Key_Up) << "a";
    QTest::newRow("Down past the last subtopic") << "b" << int(Qt::Key_Down) << "b";
    QTest::newRow("Up before the first subtopic") << "a" << int(Qt::Key_Up) << "a";
    // Top topics count as neighbours of each other, as the subtopics of one parent do.
    QTest::newRow("Down to the next top topic") << "r" << int(Qt::Key_Down) << "q";
    QTest::newRow("Up to the previous top topic") << "q" << int(Qt::Key_Up) << "r";
  }
  // The plain arrows go among the topics as in a tree, wherever the layout
  // put them: Right to the first shown subtopic (none: the focus stays),
  // Left to the parent, Up and Down to the previous and the next topic of
  // the same parent.
  void theArrowsWalkTheTopicsAsATree() {
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(QString, to);
    // "a" lies left of its parent, "b" right of it and lower; the subtopic
    // of "q" is archived, not shown.
    const std::vector<Topic> topics{{"r", "R", "", 400, 200}, {"a", "A", "r", 40, 100}, {"b", "B", "r", 760, 300},
                                    {"q", "Q", "", 400, 600}, {"z", "Z", "q", 760, 600, true}};
    MapFixture map;
    map.load(mapReply(topics));
    QApplication::setActiveWindow(map.view.get());
    QGraphicsView* canvas = map.view->canvas();
    canvas->setFocus(Qt::TabFocusReason);
    map.view->focusTopic(from);
    QVERIFY(map.view->pill(from) && map.view->pill(from)->hasFocus());
    QTest::keyClick(canvas, Qt::Key(key));
    QVERIFY(map.view->pill(to) && map.view->pill(to)->hasFocus());
    // The selection goes with the focus, also where the key finds no topic and both stay.
    QCOMPARE(map.view->selectedId(), std::optional<QString>(to));
  }

  // A screen reader is left on the topic that has the keyboard, not on the
  // canvas around it: Tab onto the map, Backtab back onto it, the window
  // active again after "Edit topic", "Move branch under" and "Connect to",
  // and the arrows.
  // The private session's display runs this case.
  void theFocusToldIsTheTopic() {
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    MapFixture map;
    map.load(mapReply(kThree));
    QApplication::setActiveWindow(map.view.get());
    QGraphicsView* canvas = map.view->canvas();
    auto* other = new QPushButton(QStringLiteral("Hide transcript"), map.view.get());
    other->show();
    // Emptied before the handler is installed, so that what showing the window told is not taken
    // for a result.
    toldFocus().clear();
    QAccessible::installUpdateHandler(recordFocus);
    // Takes the handler away again however the test ends, also when a failed check returns early.
    // Left in place, it would go on recording in the tests that follow.
    struct Unhook {
      ~Unhook() { QAccessible::installUpdateHandler(nullptr); }
    } unhook;
    const auto lastTold = [] {
      settle();
      // value() gives an empty string when nothing has been told, so a silent canvas fails the
      // comparison rather than reading outside the list.
      return toldFocus().value(toldFocus().size() - 1);
    };
    other->setFocus(Qt::OtherFocusReason);
    for (int presses = 0; presses < 30 && !canvas->hasFocus(); ++presses) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QVERIFY(canvas->hasFocus());
    QCOMPARE(lastTold(), QStringLiteral("R"));
    QTest::keyClick(canvas, Qt::Key_Right);
    QCOMPARE(lastTold(), QStringLiteral("A"));
    QTest::keyClick(canvas, Qt::Key_Tab);
    QVERIFY(!canvas->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QVERIFY(canvas->hasFocus());
    QCOMPARE(lastTold(), QStringLiteral("A"));
    // Each action's dialog takes the window's keyboard, which the window
    // system gives back once it closes.
    std::vector<Topic> topics = kThree;
    // Index 1 is "a", which is renamed; the name told afterwards must be the new one. Then index
    // 2, "b", is moved under it.
    map.editAndAnswer(topics, 1, "A2");
    QCOMPARE(lastTold(), QStringLiteral("A2"));
    map.moveAndAnswer(topics, 2, topics[1]);
    QCOMPARE(lastTold(), QStringLiteral("B"));
    runDetached(map.view->connectTopic("b"));
    settle();
    QVERIFY(MapFixture::hasTheKeyboard(map.dialog("map-choice-dialog")));
    map.dialog("map-choice-dialog")->findChildren<QPushButton*>().last()->click();
    settle();
    map.answer("connect", "{}", topics);
    QVERIFY(canvas->hasFocus());
    QCOMPARE(lastTold(), QStringLiteral("B"));
  }

  // A branch moved under another topic keeps the keyboard where the map
  // lays it out anew, out of sight too: the canvas brings it into view.
  void aMovedBranchKeepsTheFocus() {
    MapFixture map;
    std::vector<Topic> topics = kThree;
    map.load(mapReply(topics));
    QApplication::setActiveWindow(map.view.get());
    map.view->canvas()->setFocus(Qt::TabFocusReason);
    map.view->focusTopic("b");
    QVERIFY(map.view->pill("b") && map.view->pill("b")->hasFocus());
    // The new layout puts the branch 2400 to the right, outside the 1200 of the window, so the
    // focus can be seen only if the canvas scrolls.
    topics[2].x = 2400;
    map.moveAndAnswer(topics, 2, topics[1]);
    // Tried again for a while, since the focus follows in a later frame than the reply.
    QTRY_VERIFY(map.view->pill("b") && map.view->pill("b")->hasFocus());
    QVERIFY(map.view->canvas()->hasFocus());
    const QRect shown = map.view->canvas()->mapFromScene(map.view->pill("b")->sceneBoundingRect()).boundingRect();
    QVERIFY(map.view->canvas()->viewport()->rect().contains(shown));
  }

  // The focused topic stays built and focused when the canvas scrolls it
  // out of sight, and an arrow to a topic out of sight scrolls to it.
  void focusedTopicOutOfSight() {
    std::vector<Topic> far{{"r", "R", "", 40, 40}, {"z", "Z", "r", 2400, 40}};
    MapFixture map(QSize(900, 600));
    map.load(mapReply(far));
    QApplication::setActiveWindow(map.view.get());
    QGraphicsView* canvas = map.view->canvas();
    // "z" at 2400 lies beyond the 900 of the window, so it has no pill yet when the arrow goes to
    // it. The pill has to be made before it can take the keyboard.
    QVERIFY(!map.view->builtPills().contains("z"));
    canvas->setFocus(Qt::TabFocusReason);
    QVERIFY(map.view->pill("r") && map.view->pill("r")->hasFocus());
    QTest::keyClick(canvas, Qt::Key_Right);
    QVERIFY(map.view->pill("z") && map.view->pill("z")->hasFocus());
    const QRect shown = canvas->mapFromScene(map.view->pill("z")->sceneBoundingRect()).boundingRect();
    QVERIFY(canvas->viewport()->rect().contains(shown));
    // Back to the left edge, which puts "z" out of sight again. Removing its pill now would lose
    // the keyboard.
    canvas->horizontalScrollBar()->setValue(0);
    settle();
    QVERIFY(map.view->pill("z") && map.view->pill("z")->hasFocus());
  }

  // After "Edit topic", "New branch", "Move branch under" and "Archive
  // branch" the keyboard is on the topic edited, made or moved (the
  // archived one's parent), on the canvas and in the outline.
  void actionsLeaveTheFocusOnTheirTopic() {
    for (const bool outline : {false, true}) {
      MapFixture map;
      map.load(mapReply(kThree));
      QApplication::setActiveWindow(map.view.get());
      if (outline) map.press("Outline");
      // A control outside the map. It takes the keyboard before each action, so a check cannot
      // pass on the focus that the step before has left.
      auto* other = new QPushButton(QStringLiteral("Hide transcript"), map.view.get());
      other->show();
      // Names the topic with the keyboard in either form of the map: the focused pill on the
      // canvas, or the outline row that holds the focused control. Otherwise it gives the name of
      // whatever has it, which makes a failure easy to read.
      const auto focusedTopic = [&map]() -> QString {
        QWidget* now = QApplication::focusWidget();
        if (now == map.view->canvas()) {
          for (const QString& id : map.view->builtPills()) {
            if (map.view->pill(id)->hasFocus()) return id;
          }
        }
        for (const QString& id : {QStringLiteral("r"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("n")}) {
          if (QWidget* row = map.row(id); row && row->isAncestorOf(now)) return id;
        }
        return now ? desktop_testing::accessibleName(now) : QStringLiteral("(nothing)");
      };
      // Edit topic.
      other->setFocus();
      std::vector<Topic> topics = kThree;
      map.editAndAnswer(topics, 1, "A2");
      QCOMPARE(focusedTopic(), QStringLiteral("a"));
      // New branch.
      other->setFocus();
      runDetached(map.view->action("child", "a"));
      settle();
      map.editorField()->setPlainText("N");
      map.pressIn(map.editor(), "Save");
      // The new topic is added to the list under the id the engine is about to answer, so the
      // reload finds it.
      topics.push_back({"n", "N", "a", 760, 100});
      map.answer("add_node", R"({"id":"n"})", topics);
      QCOMPARE(focusedTopic(), QStringLiteral("n"));
      // Move branch under.
      other->setFocus();
      map.moveAndAnswer(topics, 2, topics[1]);
      QCOMPARE(focusedTopic(), QStringLiteral("b"));
      // Archive branch: its parent has the keyboard.
      other->setFocus();
      runDetached(map.view->archive("n"));
      settle();
      // The last topic in the list is "n", made two steps before, and its parent is "a".
      topics.back().archived = true;
      map.answer("archive_node", "{}", topics);
      QCOMPARE(focusedTopic(), QStringLiteral("a"));
    }
  }

  void noNudgeNarrowOrInOverview() {
    // The first view is too narrow, the second is an overview of full width, so each reason is
    // tested without the other.
    for (const auto& [size, overview] : {std::pair{QSize(500, 800), false}, std::pair{QSize(1200, 800), true}}) {
      MapFixture map(size, {QStringLiteral("N"), overview});
      map.load(mapReply(kThree));
      map.view->selectTopic("a");
      map.api.clearLog();
      // Nothing is sent, so the nudge ends by itself and can be waited for.
      wait(map.view->nudge({32, 0}));
      QCOMPARE(map.api.names(), QStringList());
    }
  }

  void hoverOpensTheTopic() {
    using namespace std::chrono_literals;
    MapFixture map;
    map.load(mapReply(kThree));
    map.view->hoverTopic("a");
    // Leaving after 300 ms is before the 400 ms are up. The further 400 ms would let a delay that
    // was not cancelled run out.
    map.clock.advance(300ms);
    map.view->leaveTopic("a");
    map.clock.advance(400ms);
    settle();
    QVERIFY(!map.dialog("map-topic-dialog"));

    map.view->hoverTopic("a");
    map.clock.advance(400ms);
    settle();
    QDialog* dialog = map.dialog("map-topic-dialog");
    QVERIFY(dialog);
    QVERIFY(dialog->findChild<QLabel*>()->text() == "A");
    // The dialog's first button closes it.
    dialog->findChild<QPushButton*>()->click();
    settle();
    QVERIFY(!map.dialog("map-topic-dialog"));
    QCOMPARE(map.view->selectedId(), std::optional<QString>("a"));

    // With the pointer still on the topic it does not reopen.
    map.view->hoverTopic("a");
    // Closing the dialog leaves the pointer where it was. Opening again at once would make it
    // impossible to get rid of.
    map.clock.advance(800ms);
    settle();
    QVERIFY(!map.dialog("map-topic-dialog"));
    // Out and back in: it opens again.
    map.view->leaveTopic("a");
    map.view->hoverTopic("a");
    map.clock.advance(400ms);
    settle();
    QVERIFY(map.dialog("map-topic-dialog"));
    map.dialog("map-topic-dialog")->reject();
    settle();

    // A fold press keeps the dialog shut.
    map.view->leaveTopic("r");
    map.view->hoverTopic("r");
    // The time is noted before the press and the clock then goes on by 800 ms, so the request must
    // carry the moment of the press.
    const std::int64_t pressed = map.clock.wallMs();
    map.view->pressFold("r");
    map.clock.advance(800ms);
    settle();
    QVERIFY(!map.dialog("map-topic-dialog"));
    QCOMPARE(member(map.last("collapse"), "id"), std::optional<std::string>(R"("r")"));
    // "r" is unfolded in this map, so the press asks for it to be folded.
    QCOMPARE(member(map.last("collapse"), "collapsed"), std::optional<std::string>("true"));
    QCOMPARE(member(map.last("collapse"), "now_ms"), std::optional<std::string>(std::to_string(pressed)));
  }

  // The pointer leaving the opened topic's rectangle anywhere in the
  // application lets its dialog open again.
  void pointerTrackingForgetsTheTopic() {
    using namespace std::chrono_literals;
    MapFixture map;
    map.load(mapReply(kThree));
    map.view->hoverTopic("a");
    map.clock.advance(400ms);
    settle();
    map.dialog("map-topic-dialog")->reject();
    settle();
    // A move far outside the topic, sent to the view and not to the canvas: it must be noticed
    // although no leaveTopic is called.
    QMouseEvent away(QEvent::MouseMove, QPointF(1, 1), QPointF(-500, -500), Qt::NoButton, Qt::NoButton, {});
    QApplication::sendEvent(map.view.get(), &away);
    map.view->hoverTopic("a");
    map.clock.advance(400ms);
    settle();
    QVERIFY(map.dialog("map-topic-dialog"));
  }

  void overviewSendsOnlyCollapse() {
    MapFixture map({1200, 800}, {QStringLiteral("N"), true});
    map.load(mapReply(kThree));
    map.api.clearLog();
    // "auto" would send a position. In the overview it is dropped before the request, so the
    // action ends at once and can be waited for.
    wait(map.view->action("auto", "a"));
    QCOMPARE(map.api.names(), QStringList());
    runDetached(map.view->action("collapse", "r"));
    QCOMPARE(map.api.names(), (QStringList{"mind_map/collapse"}));
  }

  void pillsAreAnnouncedAsButtons() {
    MapFixture map;
    map.load(mapReply(kThree));
    QAccessibleInterface* canvas = QAccessible::queryAccessibleInterface(map.view->canvas());
    QVERIFY(canvas);
    // The pills are not widgets, so the canvas has to report them as its children, in the order of
    // the topics.
    QCOMPARE(canvas->childCount(), 3);
    QStringList names;
    for (int i = 0; i < canvas->childCount(); ++i) {
      QAccessibleInterface* pill = canvas->child(i);
      QCOMPARE(pill->role(), QAccessible::Button);
      QVERIFY(pill->actionInterface());
      names << pill->text(QAccessible::Name);
    }
    QCOMPARE(names, (QStringList{"R", "A", "B"}));
    // Shown while the canvas shows; hidden with it.
    QVERIFY(!canvas->state().invisible);
    for (int i = 0; i < canvas->childCount(); ++i) QVERIFY(!canvas->child(i)->state().invisible);
    map.view->canvas()->hide();
    QVERIFY(canvas->state().invisible);
    for (int i = 0; i < canvas->childCount(); ++i) QVERIFY(canvas->child(i)->state().invisible);
    map.view->canvas()->show();
    settle();
    // The third child is "B". Pressing it as a screen reader would opens the same dialog as a
    // click.
    canvas->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    QVERIFY(map.dialog("map-topic-dialog"));
  }

  // Over the real engine: a topic made by the fixture, dragged, is stored
  // where it was dropped, and the reloaded canvas draws it there.
  void dragOverTheRealEngine() {
    RealMapNotebook notebook;
    const std::shared_ptr<zelvan::ui::NotebookBackend>& backend = notebook.backend;
    // Made through the engine directly, so that the view has only to load it.
    const Value topic = wait(backend->call(FakeNotebookApi::json(R"({"op":"mind_map","command":{"action":"add_node",
      "document_id":")" + notebook.document.toStdString() + R"(","parent_id":null,"text":"K","now_ms":1700000000000}})")));
    const QString id = QString::fromStdString(topic.find("id")->as_string());

    channel::FakeClock clock;
    MindMapView view(*backend, clock, {notebook.document});
    view.resize(1200, 800);
    view.show();
    // Loaded twice with a pause between. The first reply lets the canvas build and measure the
    // topic, and the second is laid out with that size.
    wait(view.refresh());
    settle();
    wait(view.refresh());
    QVERIFY(view.pill(id));
    const QPointF before = view.points().at(id);

    // The real engine answers in its own time, so the drag is waited for to its end, including the
    // reload.
    const QPoint start = view.canvas()->viewport()->mapToGlobal(QPoint(30, 30));
    view.beginDrag(id, start);
    view.updateDrag(id, start + QPoint(100, 40));
    wait(view.endDrag(id));
    const QPointF dropped = before + QPointF(100, 40);

    const Value stored = notebook.node(id);
    const Value* position = stored.find("position");
    QVERIFY(position && position->is_object());
    // Read back from the engine, not from the view: the place has been stored and is not merely a
    // preview.
    QCOMPARE(*position->find("x")->to_double(), dropped.x());
    QCOMPARE(*position->find("y")->to_double(), dropped.y());

    settle();
    QCOMPARE(view.points().at(id), dropped);
    const QPointF scroll(view.canvas()->horizontalScrollBar()->value(), view.canvas()->verticalScrollBar()->value());
    // Where the pill should be in the grab: its place on the map less the origin and less what has
    // been scrolled.
    const QRectF drawn(dropped - view.origin() - scroll, view.sizeOf(id));
    QCOMPARE(view.pillItem(id)->pos(), dropped - view.origin());
    const QImage image = view.canvas()->viewport()->grab().toImage();
    // The pill's fill is where it was dropped and gone from where it was.
    const QColor background = image.pixelColor(image.width() - 1, image.height() - 1);
    const QPointF moved = dropped - before;
    // The middle of the last 20 at the right end, a part clear of the text. The next check looks
    // at the first 20 of the old place, which the pill no longer covers after moving 100 to the
    // right.
    QVERIFY(!near(image.pixelColor(drawn.adjusted(drawn.width() - 20, 0, 0, 0).center().toPoint()), background, 6));
    QVERIFY(near(image.pixelColor(drawn.translated(-moved).adjusted(0, 0, 20 - drawn.width(), 0).center().toPoint()),
                 background, 6));
  }
  // ---- topics added and edited ----

  // A new top-level topic: an empty text is refused in the dialog; the saved
  // topic is selected and scrolled to; a branch names its parent.
  void addingTopics() {
    MapFixture map;
    map.load(mapReply(kThree));
    map.press("Topic");
    MapTextEditor* editor = map.editor();
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QStringLiteral("New topic"));
    QCOMPARE(map.editorField()->accessibleName(), QStringLiteral("Topic text"));
    QCOMPARE(map.editorField()->width(), 520);
    const std::size_t before = map.api.requests().size();
    // Spaces alone count as no text. The editor stays open, and the comparison further down shows
    // that nothing was sent.
    map.editorField()->setPlainText("   ");
    map.pressIn(editor, "Save");
    QCOMPARE(editor->message(), std::optional<QString>("Enter a topic."));
    // Told as every message of what an action did is ("Title saved"): a
    // notification.
    QCOMPARE(desktop_testing::shownNotices(editor), QStringList{"Enter a topic."});
    QCOMPARE(map.api.requests().size(), before);

    map.editorField()->setPlainText("  Budget \n");
    map.pressIn(editor, "Save");
    // While the request is held neither button works, so the topic cannot be sent twice and the
    // dialog cannot be left with the outcome unknown.
    QVERIFY(editor->saving());
    QCOMPARE(map.button(editor, "Save")->text(), QStringLiteral("Saving…"));
    QVERIFY(!map.button(editor, "Save")->isEnabled());
    QVERIFY(!map.button(editor, "Cancel")->isEnabled());
    QVERIFY(FakeNotebookApi::same(map.last("add_node"), R"({"op":"mind_map","command":{"action":"add_node",
      "document_id":"N","parent_id":null,"text":"Budget","now_ms":1700000000000}})"));
    map.api.release("mind_map", "add_node", FakeNotebookApi::json(R"({"id":"K"})"));
    settle();
    QVERIFY(!map.editor());
    std::vector<Topic> withK = kThree;
    // Placed far out, so that reaching it needs scrolling in both directions.
    withK.push_back({"K", "Budget", "", 2600, 1900});
    map.load(mapReply(withK));
    settle();
    QCOMPARE(map.view->selectedId(), std::optional<QString>("K"));
    QCOMPARE(map.scrolled(), map.focusedOn("K"));

    runDetached(map.view->action("child", "K"));
    settle();
    QCOMPARE(map.editor()->windowTitle(), QStringLiteral("New branch"));
    map.editorField()->setPlainText("Rent");
    map.pressIn(map.editor(), "Save");
    QCOMPARE(member(map.last("add_node"), "parent_id"), std::optional<std::string>(R"("K")"));
    // A refused topic leaves the editor open with the engine's message and the text as typed, so
    // that it can be mended or given up.
    map.api.fail("mind_map", "add_node", StorageFailure("invalid_input", "That topic is too long."));
    settle();
    QVERIFY(map.editor());
    QCOMPARE(map.editor()->message(), std::optional<QString>("That topic is too long."));
    QCOMPARE(map.editor()->text(), QStringLiteral("Rent"));
    map.pressIn(map.editor(), "Cancel");
    QVERIFY(!map.editor());
  }

  // In a note's column that shows only a part of the canvas, a topic just
  // added, the selected topic scrolled to and the topic Tab comes onto end
  // inside the visible part of the window, where the canvas alone cannot
  // bring them.
  void anAddedTopicEndsInView() {
    MapFixture map;
    // An outer area that scrolls by itself, declared after the fixture. The view is placed inside
    // it and is 1100 high in a window of 720, so a topic can be visible on the canvas and still
    // lie outside the window.
    QScrollArea column;
    column.setWidgetResizable(true);
    auto* page = new QWidget;
    auto* rows = new QVBoxLayout(page);
    auto* above = new QWidget(page);
    above->setFixedHeight(300);
    rows->addWidget(above);
    map.view->setFixedHeight(1100);
    rows->addWidget(map.view.get());
    column.setWidget(page);
    column.resize(1280, 720);
    column.show();
    settle();
    std::vector<Topic> many{{"t0", "Root", "", 40, 40}};
    for (int index = 1; index < 30; ++index) {
      many.push_back({QStringLiteral("t%1").arg(index), QStringLiteral("Topic %1").arg(index), "t0", 400,
                      40.0 + 60 * index});
    }
    map.load(mapReply(many));
    const auto inView = [&](const QString& id) {
      // The topic's place in the outer area: first from the map to the canvas, then through the
      // canvas to the column. Its whole rectangle has to be inside the visible part.
      const QPointF at = map.view->points().at(id) - map.view->origin() - QPointF(map.scrolled());
      const QRect pill(map.view->canvas()->viewport()->mapTo(&column, at.toPoint()),
                       map.view->sizeOf(id).toSize());
      return QRect(QPoint(0, 0), column.viewport()->size()).contains(pill);
    };
    // The last topic starts out of view. Without this the checks that follow could pass on a
    // window where everything fits.
    QVERIFY(!inView("t29"));
    map.press("Topic");
    map.editorField()->setPlainText("Budget");
    map.pressIn(map.editor(), "Save");
    map.api.release("mind_map", "add_node", FakeNotebookApi::json(R"({"id":"K"})"));
    settle();
    many.push_back({"K", "Budget", "", 40, 40.0 + 60 * 30});
    map.load(mapReply(many));
    settle();
    QCOMPARE(map.view->selectedId(), std::optional<QString>("K"));
    QVERIFY(inView("K"));

    // Both areas go back to the top, so both have to scroll for the button to bring the topic into
    // view. Further down only the outer one goes back.
    column.verticalScrollBar()->setValue(0);
    map.view->canvas()->verticalScrollBar()->setValue(0);
    settle();
    QVERIFY(!inView("K"));
    map.press("Scroll to selected topic");
    QVERIFY(inView("K"));

    column.verticalScrollBar()->setValue(0);
    settle();
    QVERIFY(!inView("K"));
    QApplication::setActiveWindow(&column);
    map.button(map.view.get(), "Scroll to selected topic")->setFocus(Qt::TabFocusReason);
    QGraphicsView* canvas = map.view->canvas();
    // Goes on with Tab from the button until the canvas has the keyboard. The selected topic takes
    // it, and the column must follow.
    for (int presses = 0; presses < 30 && !canvas->hasFocus(); ++presses) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    settle();
    QVERIFY(map.view->pill("K") && map.view->pill("K")->hasFocus());
    QVERIFY(inView("K"));
    // The view belongs to the fixture. Taking it out of the column keeps the column from deleting
    // it too.
    map.view->setParent(nullptr);
  }

  // What each form sends for its text, trimmed: labels may be empty and
  // carry no time; topic edits carry the text as it was loaded.
  void editorRequests_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("request");
    // The label on the map is "old " with its space. It goes back untouched as before_label, since
    // it has to equal what is stored, while the new label is trimmed.
    QTest::newRow("label of spaces") << "edge" << "   " << "Connection label"
                                     << R"({"op":"mind_map","command":{"action":"edit_edge","id":"E",
      "before_label":"old ","label":""}})";
    QTest::newRow("label trimmed") << "edge" << " costs\n" << "Connection label"
                                   << R"({"op":"mind_map","command":{"action":"edit_edge","id":"E",
      "before_label":"old ","label":"costs"}})";
    QTest::newRow("topic text") << "node" << " A2 " << "Edit topic"
                                << R"({"op":"mind_map","command":{"action":"edit_node","id":"a",
      "before_text":"A","text":"A2","now_ms":1700000000000}})";
  }
  void editorRequests() {
    QFETCH(QString, form);
    QFETCH(QString, typed);
    QFETCH(QString, title);
    QFETCH(QString, request);
    MapFixture map;
    map.load(mapReply(kThree, R"([{"id":"E","from_id":"a","to_id":"b","label":"old ","archived":false}])"));
    if (form == "edge") {
      runDetached(map.view->editConnection("E"));
    } else {
      runDetached(map.view->action("edit", "a"));
    }
    settle();
    MapTextEditor* editor = map.editor();
    QCOMPARE(editor->windowTitle(), title);
    QCOMPARE(map.editorField()->accessibleName(),
             form == "edge" ? QStringLiteral("Label (optional)") : QStringLiteral("Topic text"));
    map.editorField()->setPlainText(typed);
    map.pressIn(editor, "Save");
    // The save is the newest request, as opening the editor sends none.
    QVERIFY(FakeNotebookApi::same(map.api.requests().back(), request.toStdString()));
    map.api.release(map.api.held().back(), Value::object());
    settle();
    QVERIFY(!map.editor());
    // After the save the editor closes and the map is loaded again.
    QCOMPARE(map.api.names().back(), QStringLiteral("mind_map/get"));
  }

  // A save refused because the text changed meanwhile: the saved text is
  // read again and shown, the draft stays, and Save waits for the review.
  void editConflictReview() {
    MapFixture map;
    map.saveEdit("Budget 2027");
    QVERIFY(FakeNotebookApi::same(map.last("edit_node"), R"({"op":"mind_map","command":{"action":"edit_node",
      "id":"K","before_text":"Budget","text":"Budget 2027","now_ms":1700000000000}})"));
    map.api.fail("mind_map", "edit_node", StorageFailure("conflict", "The topic changed."));
    settle();
    // The conflict leads to a reload made for the text alone: it names the mode and the height,
    // but neither the viewport nor the sizes of the topics.
    QVERIFY(FakeNotebookApi::same(map.api.requests().back(), R"({"op":"mind_map","command":{"action":"get",
      "document_id":"N","node_width":280.0,"node_height":44.0,"layout_mode":"horizontal_scroll"}})"));
    map.api.release(map.api.held().back(), mapReply({{"K", "Budget plan", "", 40, 40}}));
    settle();
    MapTextEditor* editor = map.editor();
    QCOMPARE(editor->message(),
             std::optional<QString>("This text changed while you were editing. Your draft is retained."));
    QVERIFY(map.labelIn(editor, "Currently saved: Budget plan"));
    // Save is off until the saved text has been reviewed, so a draft cannot overwrite it unseen.
    QVERIFY(!map.button(editor, "Save")->isEnabled());
    QCOMPARE(editor->text(), QStringLiteral("Budget 2027"));
    QCOMPARE(desktop_testing::unnamedControls(editor), QStringList());
    map.pressIn(editor, "Keep my text after review");
    QCOMPARE(editor->message(), std::optional<QString>("Reviewed. Save to apply your text."));
    QVERIFY(map.button(editor, "Save")->isEnabled());
    map.pressIn(editor, "Save");
    // After the review the saved text that was shown takes the place of the text first loaded.
    // Sending "Budget" again would meet the same conflict.
    QCOMPARE(member(map.last("edit_node"), "before_text"), std::optional<std::string>(R"("Budget plan")"));

    // Changed again: the newer saved text shows.
    map.api.fail("mind_map", "edit_node", StorageFailure("conflict", "The topic changed."));
    settle();
    map.api.release(map.api.held().back(), mapReply({{"K", "Budget draft", "", 40, 40}}));
    settle();
    QVERIFY(map.labelIn(editor, "Currently saved: Budget draft"));
  }

  // Failures that end in the message line with Save enabled again.
  void editFailures_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("reloads");
    QTest::addColumn<QString>("message");
    // When the saved text cannot be read either, the message of the conflict itself stays. The
    // failure of the reload is not shown in its place.
    QTest::newRow("conflict, reload fails") << "conflict" << true << "The topic changed.";
    QTest::newRow("other storage failure") << "closed" << false << "Notebook is locked.";
    QTest::newRow("any other failure") << "format" << false << "Could not save. Your draft is retained.";
  }
  void editFailures() {
    QFETCH(QString, failure);
    QFETCH(bool, reloads);
    QFETCH(QString, message);
    MapFixture map;
    map.saveEdit("Budget 2027");
    const std::size_t sent = map.api.requests().size();
    if (failure == "conflict") {
      map.api.fail("mind_map", "edit_node", StorageFailure("conflict", "The topic changed."));
    } else if (failure == "closed") {
      map.api.fail("mind_map", "edit_node", StorageFailure::closed());
    } else {
      map.api.fail("mind_map", "edit_node", zelvan::ui::FormatError("not a map"));
    }
    settle();
    // Only a conflict leads to another request; the other failures have nothing to compare.
    QCOMPARE(map.api.requests().size(), sent + (reloads ? 1 : 0));
    if (reloads) map.api.fail(map.api.held().back(), StorageFailure::closed());
    settle();
    MapTextEditor* editor = map.editor();
    QCOMPARE(editor->message(), std::optional<QString>(message));
    QCOMPARE(editor->currentlySaved(), std::nullopt);
    QVERIFY(map.button(editor, "Save")->isEnabled());
    map.pressIn(editor, "Save");
    // Nothing was reviewed, so the second attempt still names the text the edit began with.
    QCOMPARE(member(map.last("edit_node"), "before_text"), std::optional<std::string>(R"("Budget")"));
  }

  // ---- menus, outline and toolbars ----

  void topicMenus_data() {
    QTest::addColumn<bool>("overview");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("menu");
    QTest::addColumn<QStringList>("actions");
    const QStringList edits{"Edit topic", "Add branch", "Move branch", "Connect to topic"};
    QTest::newRow("overview leaf without sources") << true << "leaf" << QStringList() << QStringList();
    // The menu has the entry for the sources and the topic dialog does not, since the dialog shows
    // them itself.
    QTest::newRow("overview folded parent with a source")
        << true << "top" << QStringList{"Expand branch", "View sources"} << QStringList{"Expand branch"};
    QTest::newRow("overview leaf with a source") << true << "linked" << QStringList{"View sources"} << QStringList();
    // A topic without subtopics can be folded from its menu, but its dialog does not offer it.
    QTest::newRow("leaf") << false << "leaf" << edits + QStringList{"Collapse branch", "Archive branch"}
                          << edits + QStringList{"Archive branch"};
    QTest::newRow("placed folded parent with a source")
        << false << "top"
        << edits + QStringList{"Expand branch", "Use automatic position", "View source transcript and audio",
                               "Archive branch"}
        << edits + QStringList{"Expand branch", "Use automatic position", "Archive branch"};
  }
  void topicMenus() {
    QFETCH(bool, overview);
    QFETCH(QString, id);
    QFETCH(QStringList, menu);
    QFETCH(QStringList, actions);
    MapFixture map({1200, 800}, {QStringLiteral("N"), overview});
    map.load(kMenuMap);
    // Compares the entries by their labels, in order.
    const auto labels = [](const std::vector<MapMenuItem>& items) {
      QStringList out;
      for (const MapMenuItem& item : items) out << item.label;
      return out;
    };
    QCOMPARE(labels(map.view->menuItems(id)), menu);
    QCOMPARE(labels(map.view->topicActions(id)), actions);
    // The topic dialog offers the edits only where they can be sent.
    runDetached(map.view->showSources(id));
    settle();
    QDialog* dialog = map.dialog("map-topic-dialog");
    QCOMPARE(bool(map.button(dialog, "Edit topic")), !overview);
    QCOMPARE(bool(map.button(dialog, "Add branch")), !overview);
    // The button for more actions is there for each topic in the rows, also in the overview.
    QVERIFY(map.button(dialog, "More actions"));
    // Its menu is named as its button is, as the other menus are.
    map.button(dialog, "More actions")->click();
    settle();
    auto* opened = dialog->findChild<QMenu*>("map-menu");
    QVERIFY(opened);
    QCOMPARE(QAccessible::queryAccessibleInterface(opened)->text(QAccessible::Name), QStringLiteral("More actions"));
    opened->close();
  }

  // A row's options open as a menu; its choice runs on the topic.
  void outlineMenuRunsTheAction() {
    MapFixture map;
    map.load(kMenuMap);
    map.press("Outline");
    QVERIFY(map.view->outlineShown());
    auto* options = map.button(map.view.get(), "Topic options: Top");
    QVERIFY(options);
    options->click();
    settle();
    auto* menu = map.view->findChild<QMenu*>("map-menu");
    QVERIFY(menu);
    // The entry is triggered directly, as a click on it would do, and the menu runs the choice on
    // the topic of its row.
    for (QAction* entry : menu->actions()) {
      if (entry->text() == "Use automatic position") entry->trigger();
    }
    settle();
    QVERIFY(FakeNotebookApi::same(map.last("position"), R"({"op":"mind_map","command":{"action":"position",
      "id":"top","position":null,"now_ms":1700000000000}})"));
  }

  // Rows follow the placements: indented up to the sixth level, the level
  // named from the seventh on, the source label after it.
  void outlineTopicRows() {
    MapFixture map;
    Value nodes = Value::array();
    Value placements = Value::array();
    // A chain of eight topics, each under the one before. The depth counts from 0 and the level
    // shown counts from 1, so "t7" is at level 8.
    for (int depth = 0; depth <= 7; ++depth) {
      const std::string id = "t" + std::to_string(depth);
      Value node = Value::object();
      node.set("id", id);
      node.set("text", "T" + std::to_string(depth));
      node.set("parent_id", depth ? Value("t" + std::to_string(depth - 1)) : Value());
      node.set("source_label", "Clip");
      nodes.push(std::move(node));
      Value placement = Value::object();
      placement.set("id", id);
      placement.set("x", 40);
      placement.set("y", 40 + depth * 60);
      placement.set("depth", depth);
      placements.push(std::move(placement));
    }
    map.load(richReply(text(nodes), text(placements)));
    map.press("Outline");
    QCOMPARE(map.rowSubtitle("t6"), QStringLiteral("Clip"));
    QCOMPARE(map.rowSubtitle("t7"), QStringLiteral("Level 8 · Clip"));
    QCOMPARE(map.rowSubtitle("t0"), QStringLiteral("Clip"));
    // Depth 6 is the last that moves to the right: 6 x 16 is 96, and "t7" starts at the same
    // place. Its level is named instead.
    QCOMPARE(map.indent("t7"), map.indent("t6"));
    QCOMPARE(map.indent("t6") - map.indent("t0"), 6 * 16);
    QCOMPARE(map.indent("t1") - map.indent("t0"), 16);
    // Every row folds, also a topic without subtopics; each fold control is
    // heard with its topic, its tooltip the action alone.
    QAbstractButton* fold = map.button(map.row("t7"), "Collapse branch: T7");
    QVERIFY(fold);
    QCOMPARE(fold->toolTip(), QStringLiteral("Collapse branch"));
    map.button(map.row("t3"), "Collapse branch: T3")->click();
    settle();
    QCOMPARE(member(map.last("collapse"), "id"), std::optional<std::string>(R"("t3")"));
    // A tap opens the topic dialog.
    map.button(map.row("t2"), "T2")->click();
    settle();
    QVERIFY(map.dialog("map-topic-dialog"));
    QCOMPARE(map.view->selectedId(), std::optional<QString>("t2"));
  }

  void outlineConnections_data() {
    QTest::addColumn<QString>("edges");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("none") << "[]" << QStringList();
    // One connection is archived, one leads to a topic that is not in the map, and one comes from
    // an archived topic. None of them gives a row.
    QTest::newRow("only removed or to archived and missing topics")
        << R"([{"id":"e1","from_id":"r","to_id":"a","label":"x","archived":true},
             {"id":"e2","from_id":"r","to_id":"gone","label":"y","archived":false},
             {"id":"e3","from_id":"x","to_id":"r","label":"z","archived":false}])"
        << QStringList();
    // The second connection starts at the archived "x" and is left out without disturbing the
    // order of the others. An empty label is shown as "Connection".
    QTest::newRow("listed in order")
        << R"([{"id":"e1","from_id":"a","to_id":"b","label":"","archived":false},
             {"id":"e2","from_id":"x","to_id":"b","label":"w","archived":false},
             {"id":"e3","from_id":"b","to_id":"r","label":"costs","archived":false}])"
        << QStringList{"Connection|From A to B", "costs|From B to R"};
  }
  void outlineConnections() {
    QFETCH(QString, edges);
    QFETCH(QStringList, rows);
    MapFixture map;
    std::vector<Topic> topics = kThree;
    topics.push_back({"x", "X", "", 40, 500, true});
    map.load(mapReply(topics, edges));
    map.press("Outline");
    // Without connections to list, the whole section is absent, not merely empty.
    QCOMPARE(bool(map.view->findChild<QWidget*>("map-outline-connections")), !rows.isEmpty());
    QStringList shown;
    for (QWidget* row : map.view->findChildren<QWidget*>()) {
      // The dash at the end keeps the section itself out, since its name goes on with an "s"
      // there.
      if (!row->isVisible() || !row->objectName().startsWith("map-outline-connection-")) continue;
      QAbstractButton* entry = MapFixture::rowEntry(row);
      shown << entry->accessibleName() + u'|' + entry->accessibleDescription();
    }
    QCOMPARE(shown, rows);
  }

  // Removing a connection and archiving a branch: the notice offers the
  // way back; a failure offers nothing.
  void archivingOffersUndo_data() {
    QTest::addColumn<bool>("branch");
    QTest::addColumn<bool>("fails");
    QTest::newRow("connection") << false << false;
    QTest::newRow("branch") << true << false;
    QTest::newRow("connection refused") << false << true;
    QTest::newRow("branch refused") << true << true;
  }
  void archivingOffersUndo() {
    QFETCH(bool, branch);
    QFETCH(bool, fails);
    MapFixture map;
    map.load(mapReply(kThree, R"([{"id":"E","from_id":"a","to_id":"b","label":"","archived":false}])"));
    const std::string action = branch ? "archive_node" : "archive_edge";
    // A branch is archived by its menu action. A connection can be removed from its row in the
    // outline, so the outline is opened first.
    if (branch) {
      runDetached(map.view->action("archive", "a"));
    } else {
      map.press("Outline");
      map.button(map.view->findChild<QWidget*>("map-outline-connection-E"), "Remove connection")->click();
    }
    settle();
    const std::string sent = branch ? R"({"op":"mind_map","command":{"action":"archive_node","id":"a",
      "archived":true,"now_ms":1700000000000}})"
                                    : R"({"op":"mind_map","command":{"action":"archive_edge","id":"E",
      "archived":true}})";
    // The branch is sent with the time, the connection without it.
    QVERIFY(FakeNotebookApi::same(map.last(action), sent));
    if (fails) {
      map.api.fail("mind_map", action, StorageFailure::closed());
      settle();
      QVERIFY(map.showsText("Notebook is locked."));
      // After a refusal there is nothing to undo, so no notice appears.
      QCOMPARE(map.view->notice(), std::nullopt);
      return;
    }
    map.api.release("mind_map", action, Value::object());
    map.load(mapReply(kThree));
    QCOMPARE(map.view->notice(), std::optional<QString>(branch ? "Branch archived" : "Connection removed"));
    // Five seconds pass before the undo, which therefore carries 1700000005000 and not the time of
    // the archiving.
    map.clock.advance(std::chrono::seconds(5));
    map.press("Undo");
    const std::string undo = branch ? R"({"op":"mind_map","command":{"action":"archive_node","id":"a",
      "archived":false,"now_ms":1700000005000}})"
                                    : R"({"op":"mind_map","command":{"action":"archive_edge","id":"E",
      "archived":false}})";
    QVERIFY(FakeNotebookApi::same(map.last(action), undo));
    // The notice is gone as soon as the button is pressed, though the request is still unanswered.
    QCOMPARE(map.view->notice(), std::nullopt);
  }

  // Roots of archived branches, one per group, restored by their id.
  void archivedBranches() {
    MapFixture map;
    map.load(richReply(R"([{"id":"r","text":"R","parent_id":null},
      {"id":"a","text":"A","parent_id":"r","archive_group":"g1"},
      {"id":"a1","text":"A1","parent_id":"a","archive_group":"g1"},
      {"id":"a2","text":"A2","parent_id":"a1","archive_group":"g2"}])",
                       R"([{"id":"r","x":40,"y":40,"depth":0}])"));
    map.press("Archived branches");
    QDialog* choice = map.dialog("map-choice-dialog");
    QVERIFY(choice);
    QStringList offered;
    for (QPushButton* option : choice->findChildren<QPushButton*>()) offered << option->text();
    // "A1" comes back together with "A", as both are in g1. "A2" was archived on its own, in g2,
    // and is offered by itself although its parent is archived too.
    QCOMPARE(offered, (QStringList{"Restore A", "Restore A2"}));
    map.pressIn(choice, "Restore A2");
    QVERIFY(FakeNotebookApi::same(map.last("archive_node"), R"({"op":"mind_map","command":{"action":"archive_node",
      "id":"a2","archived":false,"now_ms":1700000000000}})"));
    map.api.release("mind_map", "archive_node", Value::object());
    // The reloaded map has no archived topics, so the next opening shows the sentence and a button
    // to close.
    map.load(mapReply(kThree));

    const std::size_t before = map.api.requests().size();
    map.press("Archived branches");
    choice = map.dialog("map-choice-dialog");
    QVERIFY(map.labelIn(choice, "No archived branches."));
    map.pressIn(choice, "Close");
    QVERIFY(!map.dialog("map-choice-dialog"));
    // Closing the empty dialog sends nothing.
    QCOMPARE(map.api.requests().size(), before);
  }

  // The wide header and chip row, the narrow toolbar, and what each offers
  // in the overview.
  void toolbars_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("overview");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("hidden");
    QTest::newRow("wide") << QSize(1200, 800) << false
                          << QStringList{"Refresh map", "Topic", "Map", "Outline", "Add from summary",
                                         "Archived branches", "Scroll to selected topic"}
                          << QStringList{"Add topic", "Map actions"};
    QTest::newRow("wide overview") << QSize(1200, 800) << true
                                   << QStringList{"Refresh map", "Map", "Outline", "Scroll to selected topic"}
                                   << QStringList{"Topic", "Add from summary", "Archived branches"};
    // Wide enough but only 500 high: a low window gets the small toolbar as well.
    QTest::newRow("low window") << QSize(1200, 500) << false << QStringList{"Map", "Outline", "Add topic", "Map actions"}
                                << QStringList{"Refresh map", "Topic", "Add from summary"};
    QTest::newRow("narrow overview") << QSize(500, 800) << true << QStringList{"Map", "Outline", "Map actions"}
                                     << QStringList{"Add topic", "Topic"};
  }
  void toolbars() {
    QFETCH(QSize, size);
    QFETCH(bool, overview);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, hidden);
    MapFixture map(size, {QStringLiteral("N"), overview});
    map.load(mapReply(kThree));
    for (const QString& name : shown) QVERIFY2(map.button(map.view.get(), name), qPrintable(name));
    for (const QString& name : hidden) QVERIFY2(!map.button(map.view.get(), name), qPrintable(name));
    // The small toolbar is used below 900 in width or below 600 in height.
    const bool compact = size.width() < 900 || size.height() < 600;
    QCOMPARE(map.view->findChild<QWidget*>("map-mobile-toolbar")->isVisible(), compact);
    const QString hint =
        "Hover or select a topic for full text and actions. Scroll to explore; drag a topic to position it.";
    QCOMPARE(map.showsText(hint), !compact);
    if (compact) {
      QCOMPARE(map.button(map.view.get(), "Map actions")->size(), QSize(44, 44));
      QCOMPARE(map.button(map.view.get(), "Outline")->height(), 44);
    }
    QCOMPARE(desktop_testing::unnamedControls(map.view.get()), QStringList());
    // Checked in the outline too, since its rows bring controls of their own that need names.
    map.press("Outline");
    QCOMPARE(desktop_testing::unnamedControls(map.view.get()), QStringList());
    // The map or its outline is shown, one at a time: a screen reader
    // hears which.
    QList<QAbstractButton*> views;
    for (QAbstractButton* chip : map.view->findChildren<QAbstractButton*>()) {
      if (chip->text() == QLatin1String("Map") || chip->text() == QLatin1String("Outline")) views << chip;
    }
    QVERIFY(!views.isEmpty());
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(views), QStringList());
    // The hint and the button that scrolls are about the canvas, so both are gone while the
    // outline shows.
    QVERIFY(!map.showsText(hint));
    QVERIFY(!map.button(map.view.get(), "Scroll to selected topic"));
    map.press("Map");
    QVERIFY(!map.view->outlineShown());
  }

  void narrowMapActions() {
    MapFixture map({500, 800});
    // The topics reach down to 3000, so that "b" cannot be seen without scrolling.
    map.load(mapReply({{"r", "R", "", 40, 40}, {"a", "A", "r", 40, 1500}, {"b", "B", "r", 40, 3000}}, "[]", 0,
                      "vertical_scroll"));
    const auto items = map.view->mapActions();
    // "Add from summary" is listed but disabled, since the view has been given neither an output
    // nor a recording.
    QCOMPARE(items, (std::vector<MapMenuItem>{{"Scroll to selected topic", "center", true},
                                              {"Refresh map", "refresh", true},
                                              {"Add from summary", "summary", false},
                                              {"Archived branches", "archived", true}}));
    map.press("Outline");
    map.view->selectTopic("b");
    // Chosen while the outline is shown, so the view first has to go back to the canvas and then
    // scroll there.
    map.view->mapAction("center");
    settle();
    QVERIFY(!map.view->outlineShown());
    QCOMPARE(map.scrolled(), map.focusedOn("b"));
    QVERIFY(map.scrolled().y() > 0);
    map.view->setImportSources(std::nullopt, {"rec1"});
    QVERIFY(map.view->mapActions()[2].enabled);
    map.view->setCaptureActive(true);
    QVERIFY(!map.view->mapActions()[2].enabled);
    map.view->setCaptureActive(false);
    // An output alone is enough to import from, without any recordings. A capture that is running
    // forbids it in either case.
    map.view->setImportSources(QStringLiteral("out"), {});
    QVERIFY(map.view->canImportSummary());
    map.view->setCaptureActive(true);
    QVERIFY(!map.view->canImportSummary());
  }

  // ---- sources ----

  void sourceLabels_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("label");
    // The rows go by rank. A label of its own comes first, then a count of two notes or more, then
    // a source of its own, then the sources of its subtopics.
    QTest::newRow("its own label") << "labelled" << "Clip 2";
    QTest::newRow("three notes even with a source") << "notes" << "3 notes";
    QTest::newRow("one note falls through") << "one" << "View source";
    QTest::newRow("counted segments") << "segments" << "View source";
    QTest::newRow("from subtopics") << "branch" << "Sources from subtopics";
    QTest::newRow("nothing linked") << "plain" << "No linked source";
    // A source object counts by being there, even with nothing in it.
    QTest::newRow("an empty source object") << "empty" << "View source";
  }
  void sourceLabels() {
    QFETCH(QString, id);
    QFETCH(QString, label);
    MapFixture map;
    // Only "plain" has a place in the layout. The labels are found from the records, so the other
    // topics do not need one.
    map.load(richReply(R"([{"id":"labelled","text":"L","parent_id":null,"source_label":"Clip 2","source":{}},
      {"id":"notes","text":"N","parent_id":null,"source_note_count":3,"source":{"segment_ids":["s"]}},
      {"id":"one","text":"O","parent_id":null,"source_note_count":1,"source":{"segment_ids":["s"]}},
      {"id":"segments","text":"S","parent_id":null,"source":{"segment_ids":["s","t"]}},
      {"id":"branch","text":"B","parent_id":null},
      {"id":"leaf","text":"Leaf","parent_id":"branch","document_source":{"input_ids":["i"]}},
      {"id":"plain","text":"P","parent_id":null},
      {"id":"empty","text":"E","parent_id":null,"source":{}}])",
                       R"([{"id":"plain","x":40,"y":40,"depth":0}])"));
    QCOMPARE(map.view->sourceLabel(id), label);
  }

  void clockTexts_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "00:00";
    // Parts of a second are cut off and not rounded: 75,500 ms is 75 seconds, shown as 01:15.
    QTest::newRow("seconds cut") << qint64(75'500) << "01:15";
    // Minutes are not turned into hours. An hour is 60:00, and 6,005,000 ms is 100 minutes and 5
    // seconds.
    QTest::newRow("an hour") << qint64(3'600'000) << "60:00";
    QTest::newRow("past a hundred minutes") << qint64(6'005'000) << "100:05";
  }
  void clockTexts() {
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(zelvan::ui::mapClockText(ms), text);
  }

  // A topic without any source asks nothing: the host's related panel, or
  // the sentence for no status.
  void topicWithoutSources() {
    for (const bool panel : {false, true}) {
      MapFixture map({1200, 800}, sourceInputs(panel));
      map.load(mapReply(kThree));
      const std::size_t before = map.api.requests().size();
      runDetached(map.view->showSources("a"));
      settle();
      QDialog* dialog = map.dialog("map-topic-dialog");
      QVERIFY(dialog);
      QCOMPARE(map.api.requests().size(), before);
      QCOMPARE(bool(dialog->findChild<QWidget*>("related-panel")), panel);
      // The sentence takes the place of the panel when the host gives none.
      QCOMPARE(map.labelIn(dialog, "No source is linked to this topic. Audio cannot be inferred from its text."), !panel);
    }
  }

  // Item blocks: headings, times, explanations and the controls that the
  // source and the capture allow.
  void sourceItems() {
    for (const bool capture : {false, true}) {
      // The handlers write the sources they are given into these lists. They are shared because
      // the view keeps copies of the handlers.
      auto opened = std::make_shared<std::vector<std::string>>();
      auto played = std::make_shared<std::vector<std::string>>();
      MindMapViewInputs inputs = sourceInputs(false);
      inputs.captureActive = capture;
      inputs.onOpenSource = [opened](const Value& source) { opened->push_back(text(source)); };
      inputs.onPlaySource = [played](const Value& source) { played->push_back(text(source)); };
      MapFixture map({1200, 800}, inputs);
      map.load(kSourcedMap);
      runDetached(map.view->showSources("branch"));
      settle();
      // The branch has no source of its own, yet it asks under its own id; the subtopics are left
      // for the engine to find.
      QVERIFY(FakeNotebookApi::same(map.api.requests().back(),
                                    R"({"op":"mind_map","command":{"action":"sources","id":"branch"}})"));
      map.api.release("mind_map", "sources", FakeNotebookApi::json(kSourcesReply));
      settle();
      QDialog* dialog = map.dialog("map-topic-dialog");
      QCOMPARE(desktop_testing::unnamedControls(dialog), QStringList());
      QVERIFY(map.labelIn(dialog, "Sources from subtopics · these are the saved inputs linked by topics within this branch."));
      QVERIFY(map.labelIn(dialog, "Automatically matched to the saved transcript."));
      const auto blocks = dialog->findChildren<QWidget*>("map-source-item");
      QCOMPARE(blocks.size(), qsizetype(3));
      QVERIFY(map.labelIn(blocks[0], "Related passage 1 · Standup"));
      QVERIFY(map.labelIn(blocks[0], "Leaf"));
      // The range in the reply is 3,600,000 to 3,605,000 ms.
      QVERIFY(map.labelIn(blocks[0], "60:00–60:05 · saved transcript version"));
      // While a capture runs, the play control stays in its place but is disabled, and the
      // sentence tells why.
      QCOMPARE(map.labelIn(blocks[0], "Audio playback is unavailable in this view."), capture);
      QCOMPARE(map.button(blocks[0], "Play this segment")->isEnabled(), !capture);
      QVERIFY(map.labelIn(blocks[1], "Saved source 2"));
      QVERIFY(map.labelIn(blocks[1], "The saved audio range is unavailable."));
      QVERIFY(!map.button(blocks[1], "Play this segment")->isEnabled());
      QVERIFY(map.button(blocks[1], "Show transcript"));
      QVERIFY(map.labelIn(blocks[2], "Input image 3"));
      QVERIFY(!map.button(blocks[2], "Open source"));
      QVERIFY(!map.button(blocks[2], "Play this segment"));
      if (!capture) {
        // Playing leaves the dialog open so that one can go on reading. Showing the transcript,
        // below, closes it, since that leads away from the map.
        map.pressIn(blocks[0], "Play this segment");
        QCOMPARE(played->size(), std::size_t(1));
        QVERIFY(map.dialog("map-topic-dialog"));
      }
      map.pressIn(blocks[0], "Show transcript");
      QVERIFY(!map.dialog("map-topic-dialog"));
      // Called once, with the source of that item exactly as the reply gave it.
      QCOMPARE(*opened, (std::vector<std::string>{
                            R"({"recording_id":"rec","start_ms":3600000,"end_ms":3605000,"block_id":"b1"})"}));
    }
  }

  // A failed load keeps the dialog with a retry; a value chosen after the
  // document changed is dropped.
  void sourceFailuresAndStaleChoices() {
    MapFixture map;
    map.load(kSourcedMap);
    runDetached(map.view->showSources("leaf"));
    settle();
    map.api.fail("mind_map", "sources", StorageFailure::closed());
    settle();
    QDialog* dialog = map.dialog("map-topic-dialog");
    QVERIFY(map.labelIn(dialog, "Sources could not be loaded. Saved topic text is retained."));
    map.pressIn(dialog, "Retry sources");
    // The dialog itself asks again; it has not been closed in between.
    QCOMPARE(map.count("sources"), std::size_t(2));
    map.api.release("mind_map", "sources", FakeNotebookApi::json(R"({"items":[],"attribution":{"status":"ambiguous"}})"));
    settle();
    QVERIFY(map.labelIn(dialog, "Several passages could match this topic; no audio link was selected."));

    // The view now shows another document while the dialog of the former one is still open. The
    // choice made in it concerns a topic of that document, so no editor may open.
    map.view->setDocumentId("M");
    map.pressIn(dialog, "Edit topic");
    QVERIFY(!map.dialog("map-topic-dialog"));
    QVERIFY(!map.editor());

    // With a map loaded in the new document the choices work again, so the dropped one has left
    // nothing blocked.
    map.load(kSourcedMap);
    runDetached(map.view->showSources("leaf"));
    settle();
    map.pressIn(map.dialog("map-topic-dialog"), "Add branch");
    QCOMPARE(map.editor()->windowTitle(), QStringLiteral("New branch"));
  }

  // ---- importing ----

  void importing_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("recordings");
    QTest::addColumn<QStringList>("replies");  // a reply, "stop" or "capture" before the reply
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("shown");
    const QString two = R"({"paused":false,"added":2})";
    const QString added = " topics added from saved summaries. Existing edits are retained.";
    // The output wins over the two recordings given with it, so a single request goes out.
    QTest::newRow("the output only") << "gen" << QStringList{"r1", "r2"} << QStringList{two}
                                     << QStringList{"import_output:gen"} << "2" + added;
    // The second request is under way when the stop comes. Its reply is still counted, so 2 and 3
    // make 5, and the third is never sent.
    QTest::newRow("stop during the second of three")
        << "" << QStringList{"r1", "r2", "r3"} << QStringList{two, "stop", R"({"paused":false,"added":3})"}
        << QStringList{"import_summary:r1", "import_summary:r2"} << "5" + added;
    // The 4 of a paused reply is not counted, and the second recording is not asked for.
    QTest::newRow("first paused") << "" << QStringList{"r1", "r2"} << QStringList{R"({"paused":true,"added":4})"}
                                  << QStringList{"import_summary:r1"} << "0" + added;
    QTest::newRow("a capture starts") << "" << QStringList{"r1", "r2"} << QStringList{"capture", two}
                                      << QStringList{"import_summary:r1"} << "2" + added;
    // The count comes as a string. It is refused, not converted, and ends the import.
    QTest::newRow("added not a whole number")
        << "" << QStringList{"r1", "r2"} << QStringList{R"({"paused":false,"added":"2"})"}
        << QStringList{"import_summary:r1"} << "Could not save this map change. Saved topics are retained.";
  }
  void importing() {
    using namespace std::chrono_literals;
    QFETCH(QString, output);
    QFETCH(QStringList, recordings);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, sent);
    QFETCH(QString, shown);
    MindMapViewInputs inputs{QStringLiteral("N")};
    if (!output.isEmpty()) inputs.outputId = output;
    for (const QString& id : recordings) inputs.recordingIds.push_back(id);
    MapFixture map({1200, 800}, inputs);
    map.load(mapReply(kThree));
    map.press("Add from summary");
    QVERIFY(map.view->importing());
    QVERIFY(!map.view->canImportSummary());
    QVERIFY(map.button(map.view.get(), "Stop"));
    for (const QString& reply : replies) {
      // The words that are not replies act on the view while a request is held, and the loop goes
      // on to the reply that follows them.
      if (reply == "stop") {
        map.press("Stop");
        continue;
      }
      if (reply == "capture") {
        map.view->setCaptureActive(true);
        continue;
      }
      const std::string action = output.isEmpty() ? "import_summary" : "import_output";
      map.api.release("mind_map", action, FakeNotebookApi::json(reply.toStdString()));
      settle();
      // One millisecond short of the 16 between two requests, nothing new may have been sent. The
      // last one, further down, completes the pause.
      map.clock.advance(15ms);
      settle();
      QVERIFY(!map.heldImport());
      map.clock.advance(1ms);
      settle();
    }
    QStringList requests;
    for (const Value& request : map.api.requests()) {
      const std::string action = commandOf(request).find("action")->as_string();
      if (action.rfind("import_", 0) != 0) continue;
      const Value& command = commandOf(request);
      QCOMPARE(text(*command.find("document_id")), std::string(R"("N")"));
      QVERIFY(command.find("now_ms")->is_integer());
      // An output is named by its generation, a summary by its recording.
      const Value* source = command.find(action == "import_output" ? "generation_id" : "recording_id");
      requests << QString::fromStdString(action + ":" + source->as_string());
    }
    // Both what was sent and its order are compared, so a request that should have been held back
    // would show as one too many.
    QCOMPARE(requests, sent);
    QVERIFY(!map.view->importing());
    QVERIFY(map.showsText(shown));
  }

  // Over the real engine: a topic added through the dialog, renamed by
  // someone else while it is edited, saved after the review; then archived
  // and brought back.
  void editAndArchiveOverTheRealEngine() {
    RealMapNotebook notebook;
    const std::shared_ptr<zelvan::ui::NotebookBackend>& backend = notebook.backend;
    channel::FakeClock clock;
    MindMapView view(*backend, clock, {notebook.document});
    view.resize(1200, 800);
    view.show();
    wait(view.refresh());
    settle();

    const auto editorOf = [&view]() -> MapTextEditor* {
      auto* editor = view.findChild<MapTextEditor*>("map-text-editor");
      return editor && editor->isVisible() ? editor : nullptr;
    };
    // Presses a visible control by its accessible name and tells whether there was one, as the
    // fixture with its helpers is not used here.
    const auto press = [](QWidget* scope, const QString& name) {
      for (QAbstractButton* button : scope->findChildren<QAbstractButton*>()) {
        if (button->isVisible() && button->accessibleName() == name) {
          button->click();
          return true;
        }
      }
      return false;
    };

    QVERIFY(press(&view, "Topic"));
    settle();
    editorOf()->findChild<QPlainTextEdit*>()->setPlainText("Budget");
    // The save is called directly so that it can be waited for. A click would return before the
    // real engine has answered.
    wait(editorOf()->save());
    QVERIFY(!editorOf());
    wait(view.refresh());
    QVERIFY(view.current());
    // The new topic is the selected one after its dialog, which is how its id is learnt here.
    const QString id = view.current()->id();
    QCOMPARE(notebook.node(id).find("text")->as_string(), std::string("Budget"));

    runDetached(view.editTopic(id));
    settle();
    // Changes the text in the engine while the editor is open, past the view, so the editor still
    // holds "Budget" as the text it began with.
    wait(backend->call(FakeNotebookApi::json(R"({"op":"mind_map","command":{"action":"edit_node","id":")" +
                                             id.toStdString() +
                                             R"(","before_text":"Budget","text":"Budget plan","now_ms":1700000001000}})")));
    editorOf()->findChild<QPlainTextEdit*>()->setPlainText("Budget 2027");
    wait(editorOf()->save());
    // The engine refused the save, and the editor has read the newer text and shows it.
    QCOMPARE(editorOf()->currentlySaved(), std::optional<QString>("Budget plan"));
    QVERIFY(press(editorOf(), "Keep my text after review"));
    wait(editorOf()->save());
    QVERIFY(!editorOf());
    QCOMPARE(notebook.node(id).find("text")->as_string(), std::string("Budget 2027"));

    wait(view.refresh());
    wait(view.archive(id));
    QCOMPARE(view.notice(), std::optional<QString>("Branch archived"));
    const Value archivedNode = notebook.node(id);
    // An archived topic is recognised by its group, so after the undo the group must be absent or
    // null.
    QVERIFY(archivedNode.find("archive_group") && !archivedNode.find("archive_group")->is_null());
    wait(view.undoNotice());
    const Value restored = notebook.node(id);
    QVERIFY(!restored.find("archive_group") || restored.find("archive_group")->is_null());
  }

  // The topic text field in the program's theme: 520 wide, focused at
  // once, two lines high when empty or short, growing with its lines up to
  // eight, then scrolling; Return starts a new line.
  // A source label longer than its room shows cut on the pill; hovering
  // the link mark and the label tells it whole, the fold control keeps its
  // own tooltip.
  void aCutSourceLabelShowsWholeOnHover_data() {
    QTest::addColumn<QString>("label");
    QTest::newRow("short") << QStringLiteral("Standup");
    QTest::newRow("long") << QStringLiteral("Planning meeting with the regional leads, part two");
  }
  void aCutSourceLabelShowsWholeOnHover() {
    QFETCH(QString, label);
    MapFixture map;
    // The topic has both a source label and a subtopic, so its pill shows the link mark, the label
    // and the fold control side by side.
    map.load(richReply(
        R"([{"id":"t","text":"Topic","parent_id":null,"source_label":")" + label.toStdString() +
            R"(","source":{"segment_ids":["s1"]}},{"id":"c","text":"Child","parent_id":"t"}])",
        R"([{"id":"t","x":40,"y":40,"depth":0},{"id":"c","x":400,"y":40,"depth":1}])"));
    zelvan::ui::MapPill* pill = map.view->pill("t");
    QVERIFY(pill);
    QGraphicsView* canvas = map.view->canvas();
    // Moves the pointer over the canvas to a place on the pill and gives the tooltip it then has.
    const auto hover = [canvas, pill](QPointF at) {
      QTest::mouseMove(canvas->viewport(), canvas->mapFromScene(pill->mapToScene(at)));
      settle();
      return pill->toolTip();
    };
    // The label ends where the fold control starts.
    const double middle = pill->boundingRect().center().y();
    QCOMPARE(hover(QPointF(pill->foldRect().left() - 4, middle)), label);
    QCOMPARE(hover(pill->foldRect().center()), QStringLiteral("Collapse branch"));
    // Back on the label after the fold control: the tooltip has to change each time the pointer
    // crosses from one to the other.
    QCOMPARE(hover(QPointF(pill->foldRect().left() - 8, middle)), label);
  }

  // The topic dialog over the note's own related passages, at the window
  // the program opens with and at the smallest: the search field shows
  // whole, and nothing scrolls that fits; what is taller than the dialog
  // within the window's margin (the passages in a window 650 high, a long
  // text) scrolls down only, the scroll bar beside the content.
  void theTopicDialogFitsItsRelatedPassages_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("1280x720") << QSize(1280, 720) << QStringLiteral("Budget") << false;
    QTest::newRow("1021x650") << QSize(1021, 650) << QStringLiteral("Budget") << true;
    QTest::newRow("long text") << QSize(1021, 650) << QStringLiteral("budget review ").repeated(300) << true;
  }
  void theTopicDialogFitsItsRelatedPassages() {
    QFETCH(QSize, window);
    QFETCH(QString, text);
    QFETCH(bool, scrolls);
    // Declared before the fixture and so destroyed after it, because the panels in the dialog hold
    // its address.
    desktop_testing::ScriptedSearch search;
    MindMapViewInputs inputs = sourceInputs(false);
    inputs.relatedPanel = [&search](QWidget* parent, const QString& text) -> QWidget* {
      return new zelvan::ui::RelatedPassagesPanel({&search, QStringLiteral("N"), text, [](const Value&) {}}, parent);
    };
    MapFixture map(window, std::move(inputs));
    zelvan::ui::applyTheme(map.view.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    map.load(mapReply({{"r", "R", "", 40, 200}, {"a", text, "r", 400, 100}}));
    runDetached(map.view->showSources("a"));
    settle();
    QDialog* dialog = map.dialog("map-topic-dialog");
    QVERIFY(dialog);
    // The panel searches once by itself when the dialog opens. The answer is given here and brings
    // one passage.
    QCOMPARE(search.queries.size(), std::size_t{1});
    search.queries[0].reply.complete(desktop_testing::json(
        R"({"hits":[{"document_id":"N","kind":"transcript","source_id":"R1","anchor":"s1","start_ms":0,)"
        R"("end_ms":1000,"snippet":"We agreed on the budget"}],"next_offset":null,"snapshot":null,"reset":false})"));
    settle();
    QVERIFY(dialog->width() <= 680);
    auto* field = dialog->findChild<QLineEdit*>();
    QVERIFY(field && field->isVisible());
    QVERIFY2(field->width() >= field->minimumSizeHint().width(), qPrintable(QString::number(field->width())));
    const QRect onDialog(field->mapTo(dialog, QPoint(0, 0)), field->size());
    // Whole across the dialog (a long text may scroll it out of view below).
    QVERIFY2(onDialog.left() >= 0 && onDialog.right() < dialog->width(),
             qPrintable(QStringLiteral("the search field ends at %1 in a dialog %2 wide")
                            .arg(onDialog.right())
                            .arg(dialog->width())));
    const QList<QScrollArea*> areas = dialog->findChildren<QScrollArea*>();
    QVERIFY(!areas.isEmpty());
    for (QScrollArea* area : areas) {
      if (!area->isVisible()) continue;
      // The area that holds the search field is the dialog's own; another one holds the passages.
      const QString which = area->isAncestorOf(field) ? QStringLiteral("the dialog") : QStringLiteral("the passages");
      QVERIFY2(!area->horizontalScrollBar()->isVisible(), qPrintable(which + " scrolls sideways"));
      QVERIFY2(area->widget()->width() <= area->viewport()->width(),
               qPrintable(QStringLiteral("%1 hides %2 px at its side")
                              .arg(which)
                              .arg(area->widget()->width() - area->viewport()->width())));
      // The bar has to be there exactly when the content is taller than its room: a missing bar
      // would hide content, a needless one would take up space.
      const bool fits = area->widget()->height() <= area->viewport()->height();
      QVERIFY2(area->verticalScrollBar()->isVisible() != fits, qPrintable(which + " scrolls down needlessly"));
    }
    // The dialog's own column scrolls only with more than it has room for.
    QCOMPARE(areas.first()->verticalScrollBar()->isVisible(), scrolls);
    QVERIFY2(desktop_testing::dialogPlaceFault(dialog, dialog->parentWidget()->window()).isEmpty(),
             qPrintable(desktop_testing::dialogPlaceFault(dialog, dialog->parentWidget()->window())));
    dialog->reject();
    settle();
    search.closeAll();
    settle();
  }

  // Tab goes round the topic dialog in reading order: the search, the
  // passage that came after "Close" was made, then "Close", and back.
  void theTopicDialogTabsInReadingOrder() {
    desktop_testing::ScriptedSearch search;
    MindMapViewInputs inputs = sourceInputs(false);
    inputs.relatedPanel = [&search](QWidget* parent, const QString& text) -> QWidget* {
      return new zelvan::ui::RelatedPassagesPanel({&search, QStringLiteral("N"), text, [](const Value&) {}}, parent);
    };
    MapFixture map({1280, 720}, std::move(inputs));
    map.load(mapReply({{"r", "R", "", 40, 200}, {"a", "Budget", "r", 400, 100}}));
    runDetached(map.view->showSources("a"));
    settle();
    QDialog* dialog = map.dialog("map-topic-dialog");
    QVERIFY(dialog);
    // The passage arrives after the dialog has been built, so its control is made later than
    // "Close". Tab would go to it last if it followed the order of making.
    search.queries[0].reply.complete(desktop_testing::json(
        R"({"hits":[{"document_id":"N","kind":"transcript","source_id":"R1","anchor":"s1","start_ms":0,)"
        R"("end_ms":1000,"snippet":"We agreed on the budget"}],"next_offset":null,"snapshot":null,"reset":false})"));
    settle();
    dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    // Puts the keyboard on the named control, presses Tab and tells the name of the one reached. A
    // control that is missing gives its name in brackets, which fails the comparison with a
    // reason.
    const auto tabbed = [dialog](const QString& from, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
      QAbstractButton* control = desktop_testing::named(dialog, from);
      if (!control) return QStringLiteral("(no ") + from + u')';
      control->setFocus(Qt::TabFocusReason);
      QTest::keyClick(control, Qt::Key_Tab, modifiers);
      settle();
      QWidget* now = QApplication::focusWidget();
      return now ? desktop_testing::accessibleName(now) : QStringLiteral("(nothing)");
    };
    const QString passage = QStringLiteral("We agreed on the budget, Transcript");
    QCOMPARE(tabbed("Search"), passage);
    QCOMPARE(tabbed(passage), QString("Close"));
    QCOMPARE(tabbed("Close", Qt::ShiftModifier), passage);
    dialog->reject();
    settle();
    search.closeAll();
    settle();
  }

  void theTopicFieldShowsTwoToEightLines() {
    QWidget window;
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(1280, 720);
    window.show();
    // The editor without a view around it: no function to reload with, and a save that ends at
    // once without doing anything.
    auto* editor = new MapTextEditor(QStringLiteral("New topic"), QString(), false, {},
                                     [](QString, QString) -> QCoro::Task<> { co_return; }, &window);
    editor->open();
    QVERIFY(QTest::qWaitForWindowExposed(editor));
    auto* field = editor->findChild<QPlainTextEdit*>();
    QVERIFY(field);
    QCOMPARE(field->width(), 520);
    QCOMPARE(QApplication::focusWidget(), field);
    // The lines the field shows whole, and whether it scrolls.
    const auto shown = [field] {
      desktop_testing::settle();
      // The height inside the field less the margin of the document at the top and the bottom.
      // Divided by the line height without remainder, it gives the lines shown whole.
      const int room = field->viewport()->height() - 2 * int(field->document()->documentMargin());
      return room / field->fontMetrics().lineSpacing();
    };
    QCOMPARE(shown(), 2);
    QVERIFY(!field->verticalScrollBar()->isVisible());
    QTest::keyClicks(field, QStringLiteral("Budget"));
    QCOMPARE(shown(), 2);
    for (int line = 2; line <= 5; ++line) {
      QTest::keyClick(field, Qt::Key_Return);
      QTest::keyClicks(field, QStringLiteral("line %1").arg(line));
    }
    QCOMPARE(field->toPlainText().count(QLatin1Char('\n')), 4);
    QCOMPARE(shown(), 5);
    QVERIFY(!field->verticalScrollBar()->isVisible());
    // Twelve lines are more than the eight the field grows to, so from there on it scrolls.
    for (int line = 6; line <= 12; ++line) {
      QTest::keyClick(field, Qt::Key_Return);
      QTest::keyClicks(field, QStringLiteral("line %1").arg(line));
    }
    QCOMPARE(shown(), 8);
    QVERIFY(field->verticalScrollBar()->isVisible());
    // A long line wraps to the field's width, and counts as its lines.
    field->setPlainText(QString(QStringLiteral("word ")).repeated(60));
    const int wrapped = shown();
    QVERIFY2(wrapped >= 3 && wrapped <= 8, qPrintable(QString::number(wrapped)));
    editor->reject();
  }
};

ZELVAN_QT_TEST_MAIN(MindMapViewTest)
#include "mind_map_view_test.moc"
