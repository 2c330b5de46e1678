// A map of 2,000 topics: from the "get" reply to the first painted frame of
// the mind-map view, with the request interface answering at once; beside
// it, from the same reply, a bare graphics scene showing the same 2,000
// placements as rounded-rectangle text items and as many path items,
// painted in a view of the same size.
//
// The same map with 200 connections: switching the loaded view to its
// outline, to the first painted frame; beside it, a bare list view given
// the same 2,201 rows (topics, the header, connections) as title and
// subtitle texts.
#include <benchmark/benchmark.h>

#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QListView>
#include <QStringListModel>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "channel/src/clock.h"
#include "fake_notebook_api.h"
#include "mind_maps/mind_map_view.h"
#include "task_wait.h"

namespace {

using core::json::Value;
using zelvan::testing::FakeNotebookApi;

constexpr int kTopics = 2'000;
constexpr int kConnections = 200;
const QSize kWindow(1200, 800);

double topicX(int i) { return 40.0 + (i % 40) * 300; }
double topicY(int i) { return 40.0 + (i / 40) * 80; }

Value mapReply(int connections = 0) {
  Value nodes = Value::array();
  Value placements = Value::array();
  Value branches = Value::array();
  for (int i = 0; i < kTopics; ++i) {
    const std::string id = "t" + std::to_string(i);
    Value node = Value::object();
    node.set("id", id);
    node.set("text", "Planning topic " + std::to_string(i));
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
  Value edges = Value::array();
  for (int i = 0; i < connections; ++i) {
    Value edge = Value::object();
    edge.set("id", "e" + std::to_string(i));
    edge.set("from_id", "t" + std::to_string(i));
    edge.set("to_id", "t" + std::to_string(kTopics - 1 - i));
    edge.set("label", i % 2 ? std::string() : "link " + std::to_string(i));
    edge.set("archived", false);
    edges.push(std::move(edge));
  }
  reply.set("edges", std::move(edges));
  reply.set("layout", std::move(layout));
  reply.set("unreadable", 0);
  return reply;
}

void paint(QWidget& view) {
  QCoreApplication::sendPostedEvents();
  benchmark::DoNotOptimize(view.grab());
}

// A shown view whose api answers every "get" with `reply` at once, loaded
// and painted.
struct LoadedMapView {
  FakeNotebookApi api;
  channel::FakeClock clock;
  std::unique_ptr<zelvan::ui::MindMapView> view;

  explicit LoadedMapView(const Value& reply) {
    api.answer("mind_map", "get", reply);
    view = std::make_unique<zelvan::ui::MindMapView>(api, clock, zelvan::ui::MindMapViewInputs{QStringLiteral("N")});
    view->resize(kWindow);
    view->show();
    QCoreApplication::processEvents();
    zelvan::testing::wait(view->refresh());
    paint(*view);
  }
};

void BM_MindMapViewAfterGetReply(benchmark::State& state) {
  LoadedMapView loaded(mapReply());
  zelvan::ui::MindMapView& view = *loaded.view;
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
      pill.addRoundedRect(rect, 22, 22);
      scene.addPath(pill);
      auto* text = scene.addSimpleText(QString::fromStdString(nodes[index].find("text")->as_string()));
      text->setPos(rect.topLeft() + QPointF(16, 12));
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

// The loaded map shown as its outline, from the switch to the painted frame;
// the canvas comes back between runs, untimed.
void BM_MindMapOutlineSwitch(benchmark::State& state) {
  LoadedMapView loaded(mapReply(kConnections));
  zelvan::ui::MindMapView& view = *loaded.view;
  for (auto _ : state) {
    view.showOutline();
    paint(view);
    state.PauseTiming();
    view.showMap();
    paint(view);
    // What the event loop does between frames: the rows taken down go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MindMapOutlineSwitch)->Unit(benchmark::kMillisecond);

// The same rows in a bare list view: one title and subtitle per topic, the
// header, one per connection.
void BM_BareListOfOutlineRows(benchmark::State& state) {
  const Value reply = mapReply(kConnections);
  for (auto _ : state) {
    QStringList rows;
    const auto& nodes = reply.find("nodes")->as_array();
    for (const Value& placement : reply.find("layout")->find("placements")->as_array()) {
      const std::string& id = placement.find("id")->as_string();
      const Value& node = nodes[std::stoul(id.substr(1))];
      rows << QString::fromStdString(node.find("text")->as_string()) + QStringLiteral("\nNo linked source");
    }
    rows << QStringLiteral("Connections");
    for (const Value& edge : reply.find("edges")->as_array()) {
      rows << QString::fromStdString(edge.find("label")->as_string()) + QStringLiteral("\nFrom ") +
                  QString::fromStdString(edge.find("from_id")->as_string()) + QStringLiteral(" to ") +
                  QString::fromStdString(edge.find("to_id")->as_string());
    }
    QStringListModel model(rows);
    QListView list;
    list.setUniformItemSizes(true);
    list.setModel(&model);
    list.resize(kWindow);
    list.show();
    paint(list);
  }
}
BENCHMARK(BM_BareListOfOutlineRows)->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN();
