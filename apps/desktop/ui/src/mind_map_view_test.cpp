// The mind-map view over the scripted request interface, whose replies the
// tests release in the order they choose, on a clock the tests move.
#include "mind_map_view.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QGraphicsObject>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QTest>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "channel/src/clock.h"
#include "fake_notebook_api.h"
#include "format_error.h"
#include "json/write.h"
#include "native_bindings.h"
#include "qt_test.h"
#include "storage_failure.h"
#include "task_wait.h"
#include "text/base64.h"
#include "theme.h"
#include "waits.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::MapLineInputs;
using zelvan::ui::MapTopicMeasure;
using zelvan::ui::MindMapView;
using zelvan::ui::MindMapViewInputs;
using zelvan::ui::StorageFailure;
using zelvan::ui::runDetached;

namespace {

// Runs the event loop a few times. Work posted during one pass may be left for the next, and a
// released reply can lead to a redraw and then to another request, so a single pass could stop
// halfway.
void settle() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// A "get" reply. `topics` are id, text and parent id (empty for none); each
// sits at its (x, y).
struct Topic {
  QString id;
  QString text;
  QString parent;
  double x = 0;
  double y = 0;
  bool archived = false;
};

// Turns the topics into the three lists of a reply: each becomes a node, and one that is not
// archived also gets a placement and, if it has a parent, a branch. `edges` is JSON text put in as
// it is. For `kThree` this gives three nodes, three placements and the branches [r, a] and [r, b].
Value mapReply(const std::vector<Topic>& topics, const QString& edges = QStringLiteral("[]"), int unreadable = 0,
               const QString& mode = QStringLiteral("horizontal_scroll")) {
  Value nodes = Value::array();
  Value placements = Value::array();
  Value branches = Value::array();
  for (const Topic& topic : topics) {
    Value node = Value::object();
    node.set("id", topic.id.toStdString());
    node.set("text", topic.text.toStdString());
    node.set("parent_id", topic.parent.isEmpty() ? Value() : Value(topic.parent.toStdString()));
    node.set("archive_group", topic.archived ? Value("g1") : Value());
    node.set("collapsed", false);
    nodes.push(std::move(node));
    // An archived topic ends here: the view learns that it exists, but gets no place to draw it.
    if (topic.archived) continue;
    Value placement = Value::object();
    placement.set("id", topic.id.toStdString());
    placement.set("x", Value::float64(topic.x));
    placement.set("y", Value::float64(topic.y));
    // Knows two levels only: a topic with a parent has depth 1, even if that parent had a parent
    // too.
    placement.set("depth", topic.parent.isEmpty() ? 0 : 1);
    placements.push(std::move(placement));
    if (!topic.parent.isEmpty()) {
      Value pair = Value::array();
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

// A root on the left and two children stacked in one column at x 400, 200 apart. Many tests count
// on these places: "a" moved by (100, 40) must be sent as (500, 140), and a link from "a" to "b"
// has to loop beside the column.
const std::vector<Topic> kThree{{"r", "R", "", 40, 200}, {"a", "A", "r", 400, 100}, {"b", "B", "r", 400, 300}};

// The value as JSON text. Strings keep their quotes, so the expected side of a comparison needs
// them as well.
std::string text(const Value& value) { return *core::json::write(value); }

// The request must have a "command"; the reference lives as long as the request does.
const Value& commandOf(const Value& request) { return *request.find("command"); }

// A field of the command as JSON text. An empty result means that the key is absent, which is not
// the same as a null field, read as "null". The layout tests use this to see that no viewport
// width was sent.
std::optional<std::string> member(const Value& request, std::string_view key) {
  const Value* found = commandOf(request).find(key);
  if (!found) return std::nullopt;
  return text(*found);
}

// A shown view with its scripted api and clock.
struct MapFixture {
  // The api and the clock stand before the view because members are destroyed in reverse order,
  // and the view built on them has to go first.
  FakeNotebookApi api;
  channel::FakeClock clock;
  std::unique_ptr<MindMapView> view;

  // When the constructor ends, the first "get" has been sent and is held, so a test starts with a
  // request to answer.
  explicit MapFixture(QSize size = {1200, 800}, MindMapViewInputs inputs = {QStringLiteral("N")}) {
    view = std::make_unique<MindMapView>(api, clock, std::move(inputs));
    view->resize(size);
    view->show();
    settle();
  }
  // Answers the first load, then the layout request it causes.
  void load(const Value& reply) {
    // With nothing held, a refresh makes a request to answer. The same reply then serves each
    // round: the first lets the canvas measure its topics and ask again, the second normally ends
    // the loop. The limit of five keeps a view that asks forever from hanging the test.
    if (!heldGet()) runDetached(view->refresh());
    for (int round = 0; round < 5 && heldGet(); ++round) {
      api.release("mind_map", "get", reply);
      settle();
    }
  }
  bool heldGet() const {
    // `held()` gives indexes into `requests()`, not the requests themselves.
    for (const std::size_t index : api.held()) {
      if (text(*commandOf(api.requests()[index]).find("action")) == R"("get")") return true;
    }
    return false;
  }
  // Names have the form "mind_map/get". Each match adds one, as true converts to 1.
  std::size_t count(const std::string& action) const {
    std::size_t n = 0;
    for (const QString& name : api.names()) n += name == QString::fromStdString("mind_map/" + action);
    return n;
  }
  // Searches from the newest request back. It throws when there is none, since it has no request
  // to return a reference to.
  const Value& last(const std::string& action) const {
    for (auto it = api.requests().rbegin(); it != api.requests().rend(); ++it) {
      const Value* act = commandOf(*it).find("action");
      if (act && act->is_string() && act->as_string() == action) return *it;
    }
    throw std::logic_error("no request " + action);
  }
  // `findChild` finds hidden dialogs too, so a null result means that the dialog is gone and not
  // merely closed.
  QDialog* dialog(const char* name) const { return view->findChild<QDialog*>(QString::fromLatin1(name)); }
  // Sees only messages that begin with "Could not". A storage failure shows its own text and has
  // to be looked for with `showsText`.
  QString shownError() const {
    for (QLabel* label : view->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text().startsWith("Could not")) return label->text();
    }
    return {};
  }
  bool showsText(const QString& wanted) const {
    for (QLabel* label : view->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == wanted) return true;
    }
    return false;
  }
};

// The differences of the three channels are added up: the default of 24 allows 8 in each channel,
// or 24 in one.
bool near(QColor a, QColor b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether a pixel within `radius` of `at` has about the colour.
bool colourNear(const QImage& image, QPointF at, QColor colour, int radius = 2, int tolerance = 60) {
  // A radius of 2 tries 5 × 5 = 25 pixels, so a thin line may lie a little beside the computed
  // point; a radius of 0 tries just one. Points outside the image are skipped.
  for (int dx = -radius; dx <= radius; ++dx) {
    for (int dy = -radius; dy <= radius; ++dy) {
      const QPoint p(int(at.x()) + dx, int(at.y()) + dy);
      if (image.rect().contains(p) && near(image.pixelColor(p), colour, tolerance)) return true;
    }
  }
  return false;
}

// A new key of 32 random bytes in base64 on each call, for a notebook that lives no longer than
// its test.
std::string randomMapKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

}  // namespace

// The first tests check measuring and line shapes as plain functions. The later ones mostly load a
// `MapFixture`, act on the view, release the held replies and settle before they look. Where a
// test compares the names or the first request, it clears the log after loading, so that index 0
// is the first request of the step under test.
class MindMapViewTest : public QObject {
  Q_OBJECT

 private slots:
  // A label holds at most 48 characters, the ellipsis included: 60 letters become 47 and the
  // ellipsis, while 48 letters stay whole.
  void topicLabels_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");
    QTest::newRow("sixty characters") << QString(60, u'x') << QString(47, u'x') + QStringLiteral("…");
    QTest::newRow("forty-eight kept") << QString(48, u'y') << QString(48, u'y');
    // Each run of white space becomes one space, and the ends are trimmed.
    QTest::newRow("tabs and line breaks") << QStringLiteral("  one\t\ttwo\nthree \r\n four ")
                                          << QStringLiteral("one two three four");
    // Three emoji held together by two joiners: 8 UTF-16 units, but one character to the reader.
    // Counting units would cut the next row's text, and could cut inside the family.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QTest::newRow("a family is one character") << QString(47, u'z') + family << QString(47, u'z') + family;
    // The family and 48 letters make 49 characters, one too many. The family and 46 letters
    // remain, 47 in all, and the ellipsis is the 48th.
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
    // One letter needs less than the smallest pill, so this shows the floors of 72 and 44.
    const QSizeF bare = zelvan::ui::measureMapTopic({QStringLiteral("K"), std::nullopt, false, false}, font, 540);
    QVERIFY(bare.width() >= 72);
    QCOMPARE(bare.height(), 44.0);
    const QString wide(200, u'W');
    // Makes sure that the text really exceeds the limit; otherwise a width of 540 on the next line
    // would prove little.
    QVERIFY(QFontMetricsF(font).horizontalAdvance(wide) > 600);
    QCOMPARE(zelvan::ui::measureMapTopic({wide, std::nullopt, false, false}, font, 540).width(), 540.0);
    // Sources and children add their controls; a narrow limit under 72 keeps 72.
    const QString label = QStringLiteral("Budget review");
    const double plain = zelvan::ui::measureMapTopic({label, std::nullopt, false, false}, font, 540).width();
    QCOMPARE(zelvan::ui::measureMapTopic({label, std::nullopt, true, true}, font, 540).width(), plain + 24 + 44);
    // Eighty wide letters add only 110, so this share of the width is capped.
    QCOMPARE(zelvan::ui::measureMapTopic({label, QString(80, u'M'), true, false}, font, 540).width(),
             plain + 24 + 110);
    QCOMPARE(zelvan::ui::measureMapTopic({wide, std::nullopt, false, false}, font, 30).width(), 72.0);
    // At three times the text size the height follows the font: 14 * 3 * 1.2 + 20 = 70.4, well
    // above the floor of 44.
    QCOMPARE(zelvan::ui::measureMapTopic({label, std::nullopt, false, false}, zelvan::ui::mapPillFont(3.0), 540).height(),
             14 * 3 * 1.2 + 20);

    // An empty map still has an area of 400 by 300. Otherwise the bounds start at (0, 0), not at
    // the first pill, and reach the farthest edges: 300 + 50 = 350 to the right and 30 + 44 = 74
    // down.
    QCOMPARE(zelvan::ui::mapBounds({}), QRectF(0, 0, 400, 300));
    QCOMPARE(zelvan::ui::mapBounds({QRectF(20, 30, 100, 44), QRectF(300, 10, 50, 44)}), QRectF(0, 0, 350, 74));
  }

  // The line between two topics: default curves, the side loop of stacked
  // topics with its label beside it, the narrow guide, and culling.
  void lineShapes() {
    MapLineInputs in;
    // The points are top-left corners. With the sizes below, "a" has its right edge at 120 and its
    // centre at y 42, "b" its centre at y 142, and "c" its left edge at 400. The expected numbers
    // all follow from these.
    in.points = {{"a", {20, 20}}, {"b", {20, 120}}, {"c", {400, 20}}};
    in.sizes = {{"a", {100, 44}}, {"b", {100, 44}}, {"c", {100, 44}}};
    in.visible = QRectF(0, 0, 1000, 1000);
    in.labelFont = QFont(QString::fromLatin1(zelvan::ui::kSansFamily));
    in.labelFont.setPixelSize(12);

    const auto loop = zelvan::ui::mapLineShape(in, "a", "b", QStringLiteral("depends"), true);
    QVERIFY(loop);
    QCOMPARE(loop->path.elementAt(0), QPainterPath::Element(loop->path.elementAt(0)));
    QCOMPARE(QPointF(loop->path.elementAt(0)), QPointF(120, 42));
    QCOMPARE(loop->path.currentPosition(), QPointF(120, 142));
    QCOMPARE(loop->path.elementAt(1).x, 160.0);  // bend 40 beyond the right edge
    QVERIFY(loop->labelRect);
    // The label starts 6 beyond the bend at 160 and ends 4 above the middle of the two centres,
    // (42 + 142) / 2 = 92.
    QCOMPARE(loop->labelRect->left(), 166.0);
    QCOMPARE(loop->labelRect->bottom(), 92.0 - 4);

    const auto across = zelvan::ui::mapLineShape(in, "a", "c", {}, false);
    QVERIFY(across);
    QCOMPARE(across->path.currentPosition(), QPointF(400, 42));
    // The curve bends halfway between the facing edges: (120 + 400) / 2 = 260.
    QCOMPARE(across->path.elementAt(1).x, 260.0);
    QVERIFY(!across->labelRect);

    in.narrow = true;
    const auto guide = zelvan::ui::mapLineShape(in, "a", "b", {}, false);
    QVERIFY(guide);
    // The guide runs down at x 28, which is 8 inside the pills' left edge at 20, and turns at y
    // 134, 8 before the centre of "b".
    QCOMPARE(QPointF(guide->path.elementAt(1)), QPointF(28, 42));
    QCOMPARE(QPointF(guide->path.elementAt(2)), QPointF(28, 134));

    // A topic without a known place gives no line instead of a failure.
    QVERIFY(!zelvan::ui::mapLineShape(in, "a", "missing", {}, false));
    in.visible = QRectF(900, 900, 100, 100);
    QVERIFY(!zelvan::ui::mapLineShape(in, "a", "b", {}, false));
    // This rectangle begins 230 to the right of the pills and 206 below "b", yet the line is kept.
    // Lines therefore have a wider margin than the 100 used for pills; the rectangle at 900 before
    // it is beyond that margin too.
    in.visible = QRectF(350, 370, 100, 100);
    QVERIFY(zelvan::ui::mapLineShape(in, "a", "b", {}, false));
  }

  // The first load goes out before any layout; the canvas's first build
  // asks again with the viewport and the measured sizes, and only that
  // reply scrolls to the first topic.
  void loadsThenAsksForTheLayout() {
    MapFixture map;
    // Nothing has been measured yet, so this request carries the default node size, an empty list
    // of sizes and no viewport.
    QCOMPARE(map.api.requests().size(), std::size_t(1));
    QVERIFY(FakeNotebookApi::same(map.api.requests()[0], R"({"op":"mind_map","command":{"action":"get",
      "document_id":"N","node_width":280.0,"node_height":44.0,"layout_mode":"horizontal_scroll","node_sizes":[]}})"));
    const std::vector<Topic> far{{"r", "R", "", 3000, 2000}, {"a", "A", "r", 3400, 2100}, {"z", "Z", "", 6000, 5000}};
    map.api.release("mind_map", "get", mapReply(far));
    settle();
    // The first reply was laid out with default sizes, so it must neither scroll nor select. It
    // only sets off the second request.
    QCOMPARE(map.view->canvas()->verticalScrollBar()->value(), 0);
    QCOMPARE(map.view->selectedId(), std::nullopt);
    QCOMPARE(map.count("get"), std::size_t(2));
    const Value& second = map.last("get");
    QCOMPARE(member(second, "viewport_width"), std::optional<std::string>(
                                                   text(Value::float64(map.view->canvas()->width()))));
    QCOMPARE(member(second, "viewport_height"),
             std::optional<std::string>(text(Value::float64(map.view->canvas()->height()))));
    // One size for each topic, in the order of the reply, each at least as wide as the smallest
    // pill.
    const Value& sizes = *commandOf(second).find("node_sizes");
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

  // Each row gives a view and the request its first build must send. A view 500 wide asks for the
  // vertical layout, one of 100 also leaves out the viewport width, and larger text raises the
  // node height from 44 to 51.
  void layoutRequests_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<double>("nodeHeight");
    QTest::addColumn<bool>("viewportWidth");
    QTest::newRow("wide") << QSize(1200, 800) << 1.0 << "horizontal_scroll" << 44.0 << true;
    QTest::newRow("narrow") << QSize(500, 800) << 1.0 << "vertical_scroll" << 44.0 << true;
    QTest::newRow("too thin for a width") << QSize(100, 400) << 1.0 << "vertical_scroll" << 44.0 << false;
    QTest::newRow("text scale 1.5") << QSize(1200, 800) << 1.5 << "horizontal_scroll" << 51.0 << true;
  }
  void layoutRequests() {
    QFETCH(QSize, size);
    QFETCH(double, scale);
    QFETCH(QString, mode);
    QFETCH(double, nodeHeight);
    QFETCH(bool, viewportWidth);
    MapFixture map(size, {QStringLiteral("N"), false, scale});
    map.api.release("mind_map", "get", mapReply(kThree));
    settle();
    const Value& second = map.last("get");
    QCOMPARE(member(second, "layout_mode"), std::optional<std::string>('"' + mode.toStdString() + '"'));
    QCOMPARE(member(second, "node_height"), std::optional<std::string>(text(Value::float64(nodeHeight))));
    // Only the presence of the width is compared here; the height must be sent in every row, the
    // thin view's too.
    QCOMPARE(member(second, "viewport_width").has_value(), viewportWidth);
    QCOMPARE(member(second, "viewport_height"),
             std::optional<std::string>(text(Value::float64(map.view->canvas()->height()))));
    QCOMPARE(map.view->canvas()->horizontalScrollBarPolicy(),
             map.view->narrow() ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
  }

  // Widening the view past 600 asks for the horizontal layout again.
  void wideningAsksForTheHorizontalLayout() {
    // Starts narrow and fully loaded, so that the resize alone can be the cause of the new
    // request.
    MapFixture map({500, 800});
    map.load(mapReply(kThree, "[]", 0, "vertical_scroll"));
    map.view->resize(900, 800);
    settle();
    QCOMPARE(member(map.last("get"), "layout_mode"), std::optional<std::string>(R"("horizontal_scroll")"));
  }

  void newestLoadWins() {
    MapFixture map;
    map.load(mapReply(kThree));
    runDetached(map.view->refresh());
    runDetached(map.view->refresh());
    // Held requests are listed oldest first. The newer one is answered first and the older one
    // after it, the order in which a late reply could replace a newer map. Only "s" may remain.
    const auto held = map.api.held();
    QCOMPARE(held.size(), std::size_t(2));
    map.api.release(held[1], mapReply({{"s", "Second", "", 40, 40}}));
    settle();
    map.api.release(held[0], mapReply({{"f", "First", "", 40, 40}}));
    settle();
    QCOMPARE(map.view->builtPills(), QStringList{"s"});
  }

  // Three replies that are valid JSON but not a map: a missing list, an array in place of the
  // object, and an object in place of a list.
  void failuresKeepTheMap_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("shown");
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
    // The pills of the last good reply are all still there; nothing of the bad reply was taken
    // over.
    QCOMPARE(map.view->builtPills(), (QStringList{"r", "a", "b"}));
    // "Retry" clears the error and loads again.
    QPushButton* retry = nullptr;
    for (QPushButton* button : map.view->findChildren<QPushButton*>()) {
      if (button->text() == "Retry" && button->isVisible()) retry = button;
    }
    QVERIFY(retry);
    retry->click();
    // No reply has been released since the click, so it is the click itself that clears the error.
    QVERIFY(map.shownError().isEmpty());
    map.api.release("mind_map", "get", mapReply(kThree));
    settle();
    QVERIFY(map.shownError().isEmpty());
  }

  void storageFailuresAndStatusRows() {
    MapFixture map;
    map.api.fail("mind_map", "get", StorageFailure(QStringLiteral("locked"), QStringLiteral("The notebook is locked.")));
    settle();
    // The text comes from the failure itself. The hint for an empty map stands beside it, because
    // no load has succeeded yet.
    QVERIFY(map.showsText("The notebook is locked."));
    QVERIFY(map.showsText("Start with a topic, or add an outline from a saved summary."));

    runDetached(map.view->refresh());
    map.api.release("mind_map", "get", mapReply(kThree, "[]", 3));
    settle();
    QVERIFY(map.showsText("3 map record(s) could not be read. Their data is retained."));
    // A reply that counts no unreadable records has to take the row away again.
    runDetached(map.view->refresh());
    map.api.release("mind_map", "get", mapReply(kThree, "[]", 0));
    settle();
    for (QLabel* label : map.view->findChildren<QLabel*>()) {
      // A hidden label may keep its old text, so only visible ones count.
      QVERIFY(!label->isVisible() || !label->text().contains("could not be read"));
    }
  }

  // Only pills within the visible rectangle grown by 100 are built, plus
  // the one being dragged.
  void culling() {
    std::vector<Topic> topics;
    // A grid of 40 columns and 50 rows, 300 by 80 apart, so it reaches far past the view both
    // ways.
    for (int i = 0; i < 2000; ++i) {
      topics.push_back({QStringLiteral("t%1").arg(i), QStringLiteral("Topic %1").arg(i), {}, 40.0 + (i % 40) * 300,
                        40.0 + (i / 40) * 80});
    }
    MapFixture map;
    map.load(mapReply(topics));
    QGraphicsView* canvas = map.view->canvas();
    canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->maximum() / 2);
    canvas->verticalScrollBar()->setValue(canvas->verticalScrollBar()->maximum() / 2);
    // Repeats the culling rule by hand: the scroll position and canvas size give the visible part
    // of the scene, grown by 100 on each side. Topic places have to lose the view's origin before
    // they can be compared with it.
    const QRectF visible = QRectF(canvas->horizontalScrollBar()->value(), canvas->verticalScrollBar()->value(),
                                  canvas->width(), canvas->height())
                               .adjusted(-100, -100, 100, 100);
    const auto points = map.view->points();
    QStringList expected;
    for (const Topic& topic : topics) {
      const QRectF rect(points.at(topic.id) - map.view->origin(), map.view->sizeOf(topic.id));
      if (rect.intersects(visible)) expected << topic.id;
    }
    // Guards the comparison below: it would say little if no topic, or nearly every one, were
    // expected.
    QVERIFY(expected.size() > 10 && expected.size() < 200);
    QCOMPARE(map.view->builtPills(), expected);

    // A far topic dragged stays built while the drag lasts.
    const QPoint start = canvas->viewport()->mapToGlobal(QPoint(10, 10));
    // "t0" is in the top-left corner of the grid while the canvas is scrolled to the middle. A
    // move of 5 pixels leaves it far outside, so only the drag can keep it built, as one pill more
    // than expected.
    map.view->beginDrag("t0", start);
    map.view->updateDrag("t0", start + QPoint(5, 5));
    QVERIFY(map.view->builtPills().contains("t0"));
    QCOMPARE(map.view->builtPills().size(), expected.size() + 1);
  }

  // A grab of a root, two stacked children and a cross-link between them.
  void paintsPillsAndLines() {
    MapFixture map;
    const QString edges = R"([{"id":"e","from_id":"a","to_id":"b","label":"depends","archived":false}])";
    // Selecting "a" gives it another fill than the other two pills, so the picture also shows the
    // selection.
    map.view->selectTopic("a");
    map.load(mapReply(kThree, edges));
    QVERIFY(map.view->canvas()->grab().size().width() > 0);
    const QImage image = map.view->canvas()->viewport()->grab().toImage();
    const auto colors = zelvan::ui::themeColors(zelvan::ui::Brightness::light);
    // Takes away the origin and the scroll position together, which turns map places into pixels
    // of the grabbed viewport.
    const QPointF origin = map.view->origin() + QPointF(map.view->canvas()->horizontalScrollBar()->value(),
                                                        map.view->canvas()->verticalScrollBar()->value());
    const auto rectOf = [&](const QString& id) {
      return QRectF(map.view->points().at(id) - origin, map.view->sizeOf(id));
    };
    QVERIFY(near(image.pixelColor(rectOf("r").center().toPoint()), colors.surfaceContainerLow));
    QVERIFY(near(image.pixelColor(rectOf("a").center().toPoint()), colors.primaryContainer));
    QVERIFY(near(image.pixelColor(rectOf("b").center().toPoint()), colors.surfaceContainerLow));
    // The branch from the root to "a" at its middle.
    const QPointF start(rectOf("r").right(), rectOf("r").center().y());
    const QPointF end(rectOf("a").left(), rectOf("a").center().y());
    // The branch is the same on both sides of its middle, so it passes halfway between the two
    // edges whatever its bend.
    QVERIFY(colourNear(image, (start + end) / 2, colors.outlineVariant));
    // No line colour inside a pill.
    for (const QString& id : {QStringLiteral("r"), QStringLiteral("a"), QStringLiteral("b")}) {
      // Leaves out the ends of each pill and reads a row 8 above its centre. The tolerance of 6 is
      // small so that other colours of the pill do not pass for a line.
      const QRectF inner = rectOf(id).adjusted(24, 6, -24, -6);
      for (int x = int(inner.left()); x < inner.right(); x += 3) {
        const QColor seen = image.pixelColor(x, int(rectOf(id).center().y()) - 8);
        QVERIFY2(!near(seen, colors.outlineVariant, 6) && !near(seen, colors.primary, 6), qPrintable(id));
      }
    }
    // The link loops on the right of the stacked topics, its label beyond.
    const double loopX = rectOf("a").right() + 30;  // the curve's farthest point
    const double midY = (rectOf("a").center().y() + rectOf("b").center().y()) / 2;
    // The line is thin and blends with the background, hence the wide tolerance.
    QVERIFY(colourNear(image, {loopX, midY}, colors.primary, 2, 200));
    bool labelInk = false;
    // Searches where the label must be, right of the loop and above its middle, and stops at the
    // first pixel of ink.
    for (int x = int(loopX) + 8; x < int(loopX) + 80 && !labelInk; ++x) {
      for (int y = int(midY) - 24; y < int(midY) - 4 && !labelInk; ++y) labelInk = colourNear(image, {double(x), double(y)}, colors.primary, 0);
    }
    QVERIFY(labelInk);
    // This point is 30 inside the right edge, in the gap between the stacked pills. Ink here would
    // mean that the link ran straight down instead of around them.
    QVERIFY(!colourNear(image, {loopX - 60, midY}, colors.primary, 1));
  }

  void connectAndMove() {
    MapFixture map;
    // The second topic is archived, so "k" has no partner to connect to even though the reply
    // lists two nodes.
    map.load(mapReply({{"k", "Only", "", 40, 40}, {"x", "Gone", "", 40, 140, true}}));
    const std::size_t before = map.api.requests().size();
    wait(map.view->connectTopic("k"));
    QVERIFY(map.showsText("Add another topic to connect it."));
    QCOMPARE(map.api.requests().size(), before);

    map.load(mapReply(kThree));
    runDetached(map.view->moveBranch("a"));
    // The possible parents come from the notebook's reply. "Top level" is not in it: the dialog
    // adds that button itself, and choosing it sends a null parent.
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
    QVERIFY(FakeNotebookApi::same(map.last("reparent"), R"({"op":"mind_map","command":{"action":"reparent","id":"a",
      "parent_id":null,"now_ms":1700000000000}})"));

    // No reply is released before the dialog opens, so the choices come from the loaded map: every
    // topic but "a" itself.
    runDetached(map.view->connectTopic("a"));
    settle();
    choice = map.dialog("map-choice-dialog");
    QVERIFY(choice);
    QStringList offered;
    for (QPushButton* button : choice->findChildren<QPushButton*>()) offered << button->text();
    QCOMPARE(offered, (QStringList{"R", "B"}));
    choice->findChildren<QPushButton*>().last()->click();
    settle();
    QVERIFY(FakeNotebookApi::same(map.last("connect"), R"({"op":"mind_map","command":{"action":"connect",
      "document_id":"N","from_id":"a","to_id":"b","label":""}})"));
  }

  void selectionClearedWhenArchived() {
    MapFixture map;
    map.load(mapReply(kThree));
    map.view->selectTopic("a");
    runDetached(map.view->refresh());
    // The same map, except that "a" is now archived. It still appears among the nodes, so the
    // selection must depend on more than the id being present.
    map.api.release("mind_map", "get", mapReply({kThree[0], {"a", "A", "r", 400, 100, true}, kThree[2]}));
    settle();
    QCOMPARE(map.view->selectedId(), std::nullopt);
  }

  // Dragging sends one position at the dropped place, then reloads.
  void dragging_data() {
    // Both rows start from "a" at (400, 100). The first adds the move; the second would give x
    // -4600 and stops at 24, while y stays as it was.
    QTest::addColumn<QPoint>("move");
    QTest::addColumn<QString>("position");
    QTest::newRow("by (+100, +40)") << QPoint(100, 40) << R"({"x":500.0,"y":140.0})";
    QTest::newRow("far to the left") << QPoint(-5000, 0) << R"({"x":24.0,"y":100.0})";
  }
  void dragging() {
    QFETCH(QPoint, move);
    QFETCH(QString, position);
    MapFixture map;
    map.load(mapReply(kThree));
    map.api.clearLog();
    const QPoint start = map.view->canvas()->viewport()->mapToGlobal(QPoint(420, 120));
    map.view->beginDrag("a", start);
    // An update gives the pointer's place, not a step. With 50 and then 100 to the right the drop
    // is at 500; adding the updates up would give 550.
    map.view->updateDrag("a", start + move / 2);
    map.view->updateDrag("a", start + move);
    QCOMPARE(map.view->selectedId(), std::optional<QString>("a"));
    runDetached(map.view->endDrag("a"));
    settle();
    // Two updates and one drop send a single request, and the reload waits until that request is
    // answered.
    QCOMPARE(map.api.names(), (QStringList{"mind_map/position"}));
    QVERIFY(FakeNotebookApi::same(map.api.requests()[0], (R"({"op":"mind_map","command":{"action":"position","id":"a",
      "position":)" + position + R"(,"now_ms":1700000000000}})").toStdString()));
    map.api.release("mind_map", "position", Value::object());
    settle();
    QCOMPARE(map.api.names(), (QStringList{"mind_map/position", "mind_map/get"}));
    // This reply still has "a" at its old place, so a preview that outlived the reload would show.
    map.api.release("mind_map", "get", mapReply(kThree));
    settle();
    // The preview is gone: the pill is where the reply puts it.
    QCOMPARE(map.view->points().at("a"), QPointF(400, 100));
  }

  void dragsThatSendNothing() {
    // First a press without a move, then a move in the overview, where topics cannot be dragged.
    // Both must end without a request and leave the topic in its place.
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
    // A point 20 inside the corner of "b", in viewport pixels. `mapFromScene` takes care of the
    // scroll position.
    const QPoint at = map.view->canvas()->mapFromScene(map.view->points().at("b") - map.view->origin() + QPointF(20, 20));
    QTest::mousePress(viewport, Qt::LeftButton, {}, at);
    // Built by hand so that the event carries the left button as held down and an exact global
    // position.
    QMouseEvent moved(QEvent::MouseMove, QPointF(at + QPoint(60, 30)), viewport->mapToGlobal(QPointF(at + QPoint(60, 30))),
                      Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &moved);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at + QPoint(60, 30));
    settle();
    QCOMPARE(map.api.names(), (QStringList{"mind_map/position"}));
    QVERIFY(FakeNotebookApi::same(map.api.requests()[0], R"({"op":"mind_map","command":{"action":"position","id":"b",
      "position":{"x":460.0,"y":330.0},"now_ms":1700000000000}})"));
    // A press that became a drag must not count as a click when it is released, or the topic's
    // dialog would open.
    QVERIFY(!map.dialog("map-topic-dialog"));
  }

  // One step is 32: from (400, 100), right gives x 432, up gives y 68 and left gives x 368. An
  // empty position means that the key must send nothing.
  void nudges_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("select");
    QTest::addColumn<QString>("position");
    QTest::newRow("Alt+Right") << int(Qt::Key_Right) << int(Qt::AltModifier) << true << R"({"x":432.0,"y":100.0})";
    QTest::newRow("Alt+Up") << int(Qt::Key_Up) << int(Qt::AltModifier) << true << R"({"x":400.0,"y":68.0})";
    // Some platforms mark arrow keys as keypad keys, so this modifier is ignored, while Shift and
    // Control beside Alt turn the nudge off.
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
    // The last argument marks the event as an automatic repeat.
    QKeyEvent repeat(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), QString(), true);
    QApplication::sendEvent(map.view.get(), &repeat);
    settle();
    // The click above, the press and the repeat send one request each, though none has been
    // answered yet.
    QCOMPARE(map.count("position"), std::size_t(3));
  }

  void noNudgeNarrowOrInOverview() {
    for (const auto& [size, overview] : {std::pair{QSize(500, 800), false}, std::pair{QSize(1200, 800), true}}) {
      MapFixture map(size, {QStringLiteral("N"), overview});
      map.load(mapReply(kThree));
      map.view->selectTopic("a");
      map.api.clearLog();
      // Calls `nudge` directly, without a key, so the refusal has to be in the method and not only
      // in the key handling.
      wait(map.view->nudge({32, 0}));
      QCOMPARE(map.api.names(), QStringList());
    }
  }

  void hoverOpensTheTopic() {
    using namespace std::chrono_literals;
    MapFixture map;
    map.load(mapReply(kThree));
    map.view->hoverTopic("a");
    // Leaving after 300 ms has to stop the wait. The clock then goes on to 700 ms, past the delay,
    // and still no dialog may open.
    map.clock.advance(300ms);
    map.view->leaveTopic("a");
    map.clock.advance(400ms);
    settle();
    QVERIFY(!map.dialog("map-topic-dialog"));

    map.view->hoverTopic("a");
    // The full delay of 400 ms in one stay opens the dialog.
    map.clock.advance(400ms);
    settle();
    QDialog* dialog = map.dialog("map-topic-dialog");
    QVERIFY(dialog);
    QVERIFY(dialog->findChild<QLabel*>()->text() == "A");
    dialog->findChild<QPushButton*>()->click();
    settle();
    QVERIFY(!map.dialog("map-topic-dialog"));
    // The topic stays selected after its dialog is closed.
    QCOMPARE(map.view->selectedId(), std::optional<QString>("a"));

    // With the pointer still on the topic it does not reopen.
    map.view->hoverTopic("a");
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
    // Read before the clock moves on, so the collapse must carry the time of the press and not
    // that of the later check.
    const std::int64_t pressed = map.clock.wallMs();
    map.view->pressFold("r");
    // Twice the hover delay, so a wait left over from the hover would have opened the dialog by
    // now.
    map.clock.advance(800ms);
    settle();
    QVERIFY(!map.dialog("map-topic-dialog"));
    QCOMPARE(member(map.last("collapse"), "id"), std::optional<std::string>(R"("r")"));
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
    // Sent to the view and not to the canvas, with a global position far from the topic.
    // `leaveTopic` is not called here, so the tracking alone has to notice that the pointer is
    // gone.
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
    // In the overview this action ends without a request, so `wait` returns with nothing to
    // release. Folding is still allowed and leaves its request held.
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
    // Exactly the three pills: the branches between them are not children for a screen reader.
    QCOMPARE(canvas->childCount(), 3);
    QStringList names;
    for (int i = 0; i < canvas->childCount(); ++i) {
      QAccessibleInterface* pill = canvas->child(i);
      QCOMPARE(pill->role(), QAccessible::Button);
      QVERIFY(pill->actionInterface());
      names << pill->text(QAccessible::Name);
    }
    QCOMPARE(names, (QStringList{"R", "A", "B"}));
    // Pressing through the accessibility interface opens the dialog at once, without the hover
    // delay.
    canvas->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    QVERIFY(map.dialog("map-topic-dialog"));
  }

  // Over the real engine: a topic made by the fixture, dragged, is stored
  // where it was dropped, and the reloaded canvas draws it there.
  void dragOverTheRealEngine() {
    QTemporaryDir root;
    // The second path names a library that does not exist, so the notebook has to open and work
    // without it.
    zelvan::ui::NativeBindings engine(
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    std::shared_ptr<zelvan::ui::NotebookBackend> backend =
        wait(zelvan::ui::NotebookBackend::open(root.path(), randomMapKey(), engine));
    const Value made = wait(backend->call(FakeNotebookApi::json(
        R"({"op":"documents","command":{"op":"create","title":"Map note","now_ms":1700000000000,"notebook_id":null}})")));
    const std::string document = made.find("id")->as_string();
    const Value topic = wait(backend->call(FakeNotebookApi::json(R"({"op":"mind_map","command":{"action":"add_node",
      "document_id":")" + document + R"(","parent_id":null,"text":"K","now_ms":1700000000000}})")));
    const QString id = QString::fromStdString(topic.find("id")->as_string());

    channel::FakeClock clock;
    MindMapView view(*backend, clock, {QString::fromStdString(document)});
    view.resize(1200, 800);
    view.show();
    // The first load lets the canvas measure its topic and ask for a layout. The second, after
    // settling, makes the starting place final before it is read.
    wait(view.refresh());
    settle();
    wait(view.refresh());
    QVERIFY(view.pill(id));
    const QPointF before = view.points().at(id);

    // The point need not lie on the pill, since only the way from here to the last update counts.
    const QPoint start = view.canvas()->viewport()->mapToGlobal(QPoint(30, 30));
    view.beginDrag(id, start);
    view.updateDrag(id, start + QPoint(100, 40));
    wait(view.endDrag(id));
    const QPointF dropped = before + QPointF(100, 40);

    zelvan::ui::MapLayoutOptions layout;
    layout.layoutMode = QStringLiteral("horizontal_scroll");
    // Reads the map again past the view, so the check is of what the notebook stored and not of
    // what the view remembers.
    const Value stored = wait(zelvan::ui::MindMap(*backend).get(QString::fromStdString(document), 44, layout));
    const Value* position = nullptr;
    for (const Value& node : stored.find("nodes")->as_array()) {
      if (node.find("id")->as_string() == id.toStdString()) position = node.find("position");
    }
    QVERIFY(position && position->is_object());
    QCOMPARE(*position->find("x")->to_double(), dropped.x());
    QCOMPARE(*position->find("y")->to_double(), dropped.y());

    settle();
    QCOMPARE(view.points().at(id), dropped);
    const QPointF scroll(view.canvas()->horizontalScrollBar()->value(), view.canvas()->verticalScrollBar()->value());
    const QRectF drawn(dropped - view.origin() - scroll, view.sizeOf(id));
    // In the scene the item lies at its map place less the origin; the scroll position matters
    // only for the pixels below.
    QCOMPARE(view.pillItem(id)->pos(), dropped - view.origin());
    const QImage image = view.canvas()->viewport()->grab().toImage();
    // The pill's fill is where it was dropped and gone from where it was.
    const QColor background = image.pixelColor(image.width() - 1, image.height() - 1);
    // The old and the new pill may overlap if the topic is wide. The checks therefore use the last
    // 20 pixels of the new place and the first 20 of the old one: with a move of 100 to the right,
    // neither strip lies in the other pill.
    const QPointF moved = dropped - before;
    QVERIFY(!near(image.pixelColor(drawn.adjusted(drawn.width() - 20, 0, 0, 0).center().toPoint()), background, 6));
    QVERIFY(near(image.pixelColor(drawn.translated(-moved).adjusted(0, 0, 20 - drawn.width(), 0).center().toPoint()),
                 background, 6));
  }
};

ZELVAN_QT_TEST_MAIN(MindMapViewTest)
#include "mind_map_view_test.moc"
