// A map of 2,000 topics: from the "get" reply to the first painted frame of
// the mind-map view, with the request interface answering at once; beside
// it, from the same reply, a bare graphics scene showing the same 2,000
// placements as rounded-rectangle text items and as many path items,
// painted in a view of the same size.
#include <benchmark/benchmark.h>

#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>

#include <string>

#include "bench_offscreen_main.h"
#include "channel/src/clock.h"
#include "fake_notebook_api.h"
#include "mind_map_view.h"
#include "task_wait.h"

namespace {

using core::json::Value;
using zelvan::testing::FakeNotebookApi;

// Compares refreshing and painting a map view with filling and painting a plain graphics scene.
// `mapReply` lays the topics out on a grid and builds the reply both benchmarks use: one gets it
// through the fake interface, the other walks the JSON directly. The view is made once and
// refreshed in the loop, while the plain scene and its view are built anew in each iteration. Both
// end in `paint`, so the frame is taken the same way.
constexpr int kTopics = 2'000;
const QSize kWindow(1200, 800);

// Forty topics to a row, so 2,000 fill 50 rows. Topic 41 is in column 1, row 1, at (340, 120); the
// last ends at (11960, 4004), far beyond the window.
double topicX(int i) { return 40.0 + (i % 40) * 300; }
double topicY(int i) { return 40.0 + (i / 40) * 80; }

// Nodes and placements are pushed in the same order, one of each per topic; the bare scene relies
// on this when it pairs them by index.
Value mapReply() {
  Value nodes = Value::array();
  Value placements = Value::array();
  Value branches = Value::array();
  for (int i = 0; i < kTopics; ++i) {
    const std::string id = "t" + std::to_string(i);
    Value node = Value::object();
    node.set("id", id);
    node.set("text", "Planning topic " + std::to_string(i));
    // Four children to a parent: topics 1 to 4 hang from t0, 5 to 8 from t1. Topic 0 needs its own
    // case, because -1 / 4 is 0 in C++ and would make it its own parent.
    node.set("parent_id", i == 0 ? Value() : Value("t" + std::to_string((i - 1) / 4)));
    node.set("collapsed", false);
    nodes.push(std::move(node));
    Value placement = Value::object();
    placement.set("id", id);
    placement.set("x", Value::float64(topicX(i)));
    placement.set("y", Value::float64(topicY(i)));
    placement.set("depth", 1);
    placement.set("width", Value::float64(220));
    placement.set("height", Value::float64(44));
    placements.push(std::move(placement));
    if (i > 0) {
      Value pair = Value::array();
      pair.push("t" + std::to_string((i - 1) / 4));
      pair.push(id);
      branches.push(std::move(pair));
    }
  }
  Value layout = Value::object();
  layout.set("placements", std::move(placements));
  layout.set("branches", std::move(branches));
  layout.set("direction", "left_to_right");
  layout.set("mode", "horizontal_scroll");
  Value reply = Value::object();
  reply.set("nodes", std::move(nodes));
  reply.set("edges", Value::array());
  reply.set("layout", std::move(layout));
  reply.set("unreadable", 0);
  return reply;
}

// Posted events, such as pending layout requests, are delivered first so that the grabbed picture
// includes their effect.
void paint(QWidget& view) {
  QCoreApplication::sendPostedEvents();
  benchmark::DoNotOptimize(view.grab());
}

void BM_MindMapViewAfterGetReply(benchmark::State& state) {
  FakeNotebookApi api;
  api.answer("mind_map", "get", mapReply());
  channel::FakeClock clock;
  zelvan::ui::MindMapView view(api, clock, {QStringLiteral("N")});
  view.resize(kWindow);
  view.show();
  QCoreApplication::processEvents();
  zelvan::testing::wait(view.refresh());
  // A first refresh and paint before the loop keep the cost of showing the window out of the
  // measure.
  paint(view);
  for (auto _ : state) {
    zelvan::testing::wait(view.refresh());
    paint(view);
  }
}
BENCHMARK(BM_MindMapViewAfterGetReply)->Unit(benchmark::kMillisecond);

// The same reply read into a bare scene: one rounded rectangle with its text
// and one path per placement.
void BM_BareSceneFromGetReply(benchmark::State& state) {
  const Value reply = mapReply();
  for (auto _ : state) {
    // Declared before the view, so it is destroyed after it; a QGraphicsView does not own its
    // scene.
    QGraphicsScene scene;
    QGraphicsView view(&scene);
    view.resize(kWindow);
    const Value& placements = *reply.find("layout")->find("placements");
    const auto& nodes = reply.find("nodes")->as_array();
    std::size_t index = 0;
    for (const Value& placement : placements.as_array()) {
      const QRectF rect(*placement.find("x")->to_double(), *placement.find("y")->to_double(),
                        *placement.find("width")->to_double(), *placement.find("height")->to_double());
      QPainterPath pill;
      // The radius is half the height of 44, which makes the ends half circles.
      pill.addRoundedRect(rect, 22, 22);
      scene.addPath(pill);
      auto* text = scene.addSimpleText(QString::fromStdString(nodes[index].find("text")->as_string()));
      text->setPos(rect.topLeft() + QPointF(16, 12));
      // A fixed curve, 80 to the right and 40 down, drawn for each placement instead of following
      // the reply's branches, which number 1,999.
      QPainterPath line(rect.center());
      line.cubicTo(rect.center() + QPointF(40, 0), rect.center() + QPointF(40, 40), rect.center() + QPointF(80, 40));
      scene.addPath(line);
      ++index;
    }
    scene.setSceneRect(scene.itemsBoundingRect());
    view.show();
    paint(view);
  }
}
BENCHMARK(BM_BareSceneFromGetReply)->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN();
