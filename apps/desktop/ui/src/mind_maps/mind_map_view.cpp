/*
 * Builds the mind map widget: toolbars, rows for errors, messages and notices, and a stack that
 * holds a loading text, an empty text, the canvas and the outline. refresh() requests a laid-out
 * map, readMap() checks the reply, and apply() swaps it in, rebuilds the lookup tables and
 * redraws. Each refresh raises generation_, so a reply overtaken by a newer request is dropped.
 * Measured topic sizes go out with a request, and sizes in the reply are kept in placedSizes_,
 * which sizeOf() prefers. Buttons, menus and shortcuts start their work as detached tasks.
 */
#include "mind_maps/mind_map_view.h"

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "engine/engine_record.h"
#include "engine/format_error.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "mind_maps/mind_map_records.h"
#include "translation/translation_widgets.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/flow_layout.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// One Alt+arrow press hands nudge() a step of this length, along one axis at a time.
constexpr double kMapNudgeStep = 32;

}  // namespace

// ---- the view ----

MindMapView::MindMapView(NotebookApi& api, channel::Clock& clock, MindMapViewInputs inputs, QWidget* parent)
    : QWidget(parent), api_(api), clock_(clock), inputs_(std::move(inputs)) {
  // A function-local static is initialised once, so later views do not install the factory again.
  // The comma expression is there because installFactory() returns nothing to store.
  static const bool accessibleCanvas = (QAccessible::installFactory(mapCanvasAccessible), true);
  (void)accessibleCanvas;
  setObjectName(QStringLiteral("mind-map-view"));
  // The view holds the keyboard for its shortcuts when it is shown, but is
  // no Tab stop of its own: Tab goes to its controls and its topics.
  setFocusPolicy(Qt::ClickFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The toolbars give way on a very small view rather than widen it.
  column->setSizeConstraint(QLayout::SetNoConstraint);

  auto* top = new QWidget(this);
  buildToolbars(top);
  column->addWidget(top);

  errorRow_ = new QWidget(this);
  auto* errorLine = new QHBoxLayout(errorRow_);
  errorText_ = new QLabel(errorRow_);
  errorText_->setWordWrap(true);
  auto* retry = new QPushButton(QStringLiteral("Retry"), errorRow_);
  retry->setAccessibleName(QStringLiteral("Retry"));
  errorLine->addWidget(errorText_, 1);
  errorLine->addWidget(retry);
  // The old error is cleared and redrawn before the new request starts; if that fails too,
  // refresh() reports it anew.
  connect(retry, &QPushButton::clicked, this, [this] {
    error_.reset();
    redraw();
    runDetached(refresh());
  });
  column->addWidget(errorRow_);

  messageRow_ = new QWidget(this);
  auto* messageLine = new QHBoxLayout(messageRow_);
  messageText_ = new QLabel(messageRow_);
  messageText_->setWordWrap(true);
  auto* dismiss = new QPushButton(messageRow_);
  setThemedIcon(dismiss, Icon::close);
  dismiss->setToolTip(QStringLiteral("Dismiss message"));
  dismiss->setAccessibleName(QStringLiteral("Dismiss message"));
  messageLine->addWidget(messageText_, 1);
  messageLine->addWidget(dismiss);
  connect(dismiss, &QPushButton::clicked, this, [this] {
    message_.reset();
    redraw();
  });
  column->addWidget(messageRow_);

  noticeRow_ = new QWidget(this);
  noticeRow_->setObjectName(QStringLiteral("map-notice"));
  auto* noticeLine = new QHBoxLayout(noticeRow_);
  noticeText_ = new QLabel(noticeRow_);
  noticeText_->setWordWrap(true);
  QPushButton* undo = themedButton(QStringLiteral("Undo"), "text", noticeRow_);
  undo->setAccessibleName(QStringLiteral("Undo"));
  connect(undo, &QPushButton::clicked, this, [this] { runDetached(undoNotice()); });
  auto* dismissNotice = new QPushButton(noticeRow_);
  setThemedIcon(dismissNotice, Icon::close);
  dismissNotice->setToolTip(QStringLiteral("Dismiss notice"));
  dismissNotice->setAccessibleName(QStringLiteral("Dismiss notice"));
  // The undo goes together with its text, so no undo is kept for a notice that is no longer shown.
  connect(dismissNotice, &QPushButton::clicked, this, [this] {
    notice_.reset();
    noticeUndo_.reset();
    redraw();
  });
  noticeLine->addWidget(noticeText_, 1);
  noticeLine->addWidget(undo);
  noticeLine->addWidget(dismissNotice);
  column->addWidget(noticeRow_);

  unreadableText_ = new QLabel(this);
  unreadableText_->setWordWrap(true);
  column->addWidget(unreadableText_);

  body_ = new QStackedWidget(this);
  loadingText_ = new QLabel(QStringLiteral("Loading the map…"), body_);
  loadingText_->setAlignment(Qt::AlignCenter);
  emptyText_ = new QLabel(QStringLiteral("Start with a topic, or add an outline from a saved summary."), body_);
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyText_->setWordWrap(true);
  // The scene is a child of the view, not of the canvas that shows it; the destructor empties it
  // by hand before either is deleted.
  scene_ = new QGraphicsScene(this);
  canvas_ = new MapCanvas(scene_, body_);
  canvas_->setObjectName(QStringLiteral("map-canvas"));
  canvas_->setAccessibleName(QStringLiteral("Mind map"));
  canvas_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Scroll offsets belong to the view: neither a resize nor a new scene
  // rectangle recentres the canvas.
  canvas_->setTransformationAnchor(QGraphicsView::NoAnchor);
  canvas_->setResizeAnchor(QGraphicsView::NoAnchor);
  canvas_->setFrameShape(QFrame::NoFrame);
  canvas_->setRenderHint(QPainter::Antialiasing);
  // A bar that came and went would change the width left for the map, and a resize leads to
  // buildCanvas(). Keeping it on holds the width steady.
  canvas_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  canvas_->horizontalScrollBar()->setObjectName(QStringLiteral("map-horizontal-scrollbar"));
  canvas_->horizontalScrollBar()->setAccessibleName(QStringLiteral("Scroll the map sideways"));
  canvas_->verticalScrollBar()->setObjectName(QStringLiteral("map-vertical-scrollbar"));
  canvas_->verticalScrollBar()->setAccessibleName(QStringLiteral("Scroll the map up and down"));
  // While the outline or one of the texts is the current page, a resize does not rebuild the
  // canvas.
  canvas_->onResize = [this] {
    if (body_->currentWidget() == canvas_) buildCanvas();
  };
  // Tab into the canvas lands on a topic: the selected one, else the first.
  canvas_->onFocusWithoutTopic = [this] {
    if (map_.placements.empty()) return;
    // The selected topic may have no placement in the current layout; the first placed topic then
    // takes the focus.
    const bool placed = selectedId_ && points().contains(*selectedId_);
    focusTopic(placed ? *selectedId_ : map_.placements.front().id);
  };
  lines_ = new MapLines;
  // Graphics items start at Z 0, so -1 draws the lines beneath the topics.
  lines_->setZValue(-1);
  scene_->addItem(lines_);
  // Wheel, drag and scrolling by code all end in a changed bar value, so watching both bars covers
  // each way of scrolling.
  connect(canvas_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { syncPills(); });
  connect(canvas_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { syncPills(); });
  body_->addWidget(loadingText_);
  body_->addWidget(emptyText_);
  body_->addWidget(canvas_);
  outlineList_ = new MapOutline([this](std::size_t index, QWidget* parent) { return outlineRow(index, parent); }, body_);
  body_->addWidget(outlineList_);
  column->addWidget(body_, 1);

  const std::pair<int, QPointF> nudges[] = {{Qt::Key_Left, {-kMapNudgeStep, 0}},
                                            {Qt::Key_Right, {kMapNudgeStep, 0}},
                                            {Qt::Key_Up, {0, -kMapNudgeStep}},
                                            {Qt::Key_Down, {0, kMapNudgeStep}}};
  for (const auto& [key, step] : nudges) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key(key)), this);
    // The shortcut works while the focus is in the view or one of its children, such as the
    // canvas. The default context would react anywhere in the window.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    shortcut->setAutoRepeat(true);
    // The step is copied into the lambda, because nudges is a local array that is gone by the time
    // a key is pressed.
    connect(shortcut, &QShortcut::activated, this, [this, step = step] { runDetached(nudge(step)); });
  }

  // A filter on the application sees events of other widgets too, so it must be removed again in
  // the destructor.
  qApp->installEventFilter(this);
  redraw();
  // There is no refresh() call here: given a scale that differs from textScale_, this works out
  // topicHeight_ and then loads the map, so the request carries the matching height.
  setTextScale(inputs_.textScale);
}

MindMapView::~MindMapView() {
  // The same flag that the Stop button sets.
  stopImport_ = true;
  qApp->removeEventFilter(this);
  cancelHover();
  // Their waiters resume while the view is whole.
  for (QDialog* dialog : findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly)) delete dialog;
  // Pills call back into the view; they go before it.
  pills_.clear();
  // clear() deletes the items of the scene, lines_ among them, while the members of the view still
  // exist.
  scene_->clear();
}

// ---- loading ----

MindMapView::Map MindMapView::readMap(const Value& reply, bool narrow) {
  // The result is a complete Map or a FormatError, so apply() never sees half a reply. Topics,
  // links, placements, branches and the unreadable count are required; direction, mode and routes
  // are optional and read leniently.
  if (!reply.is_object()) throw FormatError("the mind map answered a map that is not a map");
  Map map;
  for (const Value& record : mapRequiredList(reply, "nodes", "a map")) {
    if (!record.is_object()) throw FormatError("the mind map answered a topic that is not a map");
    map.nodes.emplace_back(record);
    // Called only for its throw: a topic without a usable id is rejected here, before apply()
    // indexes the topics by id.
    map.nodes.back().id();
  }
  for (const Value& record : mapRequiredList(reply, "edges", "a map")) {
    if (!record.is_object()) throw FormatError("the mind map answered a link that is not a map");
    // The ends of a link are not checked here; visibleConnections() leaves out links that lack
    // one.
    map.edges.emplace_back(record);
  }
  const Value* layout = reply.find("layout");
  if (!layout || !layout->is_object()) throw FormatError("the mind map answered a map without a layout");
  for (const Value& record : mapRequiredList(*layout, "placements", "a layout")) {
    if (!record.is_object()) throw FormatError("the mind map answered a placement that is not a map");
    MapPlacement placement;
    placement.id = requiredRecordText(record, "id", "placement");
    placement.x = mapRequiredNumber(record, "x", "a placement");
    placement.y = mapRequiredNumber(record, "y", "a placement");
    // A placement without a depth is treated as a top-level one.
    placement.depth = int(mapNumber(record, "depth").value_or(0));
    const auto width = mapNumber(record, "width");
    const auto height = mapNumber(record, "height");
    // A size needs both numbers. With only a width, the placement keeps no size and sizeOf() falls
    // back to the measured or default one.
    if (width && height) placement.size = QSizeF(*width, *height);
    map.placements.push_back(std::move(placement));
  }
  // One bad pair rejects the whole map: ["a","b"] is accepted, while ["a"] and ["a",3] throw.
  for (const Value& pair : mapRequiredList(*layout, "branches", "a layout")) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !pair.as_array()[1].is_string()) {
      throw FormatError("the mind map answered a branch that is not a pair of ids");
    }
    map.branches.emplace_back(QString::fromStdString(pair.as_array()[0].as_string()),
                              QString::fromStdString(pair.as_array()[1].as_string()));
  }
  // Without a direction in the reply, the width at the time of the request decides: a narrow view
  // gets top to bottom, a wide one left to right.
  map.direction = optionalRecordText(*layout, "direction")
                      .value_or(narrow ? QStringLiteral("top_to_bottom") : QStringLiteral("left_to_right"));
  // An empty mode never equals the one requested, so such a reply does not trigger the first focus
  // in refresh().
  map.mode = optionalRecordText(*layout, "mode").value_or(QString());
  // A bad route or point is skipped instead of failing the map. Points {x:1,y:2} and {x:3} leave a
  // route with one point, and a missing end leaves an empty id.
  if (const Value* routes = layout->find("branch_routes"); routes && routes->is_array()) {
    for (const Value& record : routes->as_array()) {
      if (!record.is_object()) continue;
      MapRoute route;
      route.fromId = optionalRecordText(record, "from_id").value_or(QString());
      route.toId = optionalRecordText(record, "to_id").value_or(QString());
      if (const Value* points = record.find("points"); points && points->is_array()) {
        for (const Value& point : points->as_array()) {
          if (!point.is_object()) continue;
          const auto x = mapNumber(point, "x");
          const auto y = mapNumber(point, "y");
          if (x && y) route.points.emplace_back(*x, *y);
        }
      }
      map.routes.push_back(std::move(route));
    }
  }
  const Value* unreadable = reply.find("unreadable");
  // The count is required, so a reply that does not say how many records were unreadable is
  // refused, not shown as if it were complete.
  if (!unreadable || !unreadable->is_integer()) throw FormatError("the mind map answered no count of unreadable records");
  map.unreadable = int(unreadable->to_i64().value_or(0));
  return map;
}

// The newest call wins. If calls 1 and 2 overlap, the reply to call 1 finds generation_ at 2 and
// returns without changing the map, the error or the loading state.
QCoro::Task<> MindMapView::refresh() {
  const int loading = ++generation_;
  const Lifetime life(this, [this, loading] { return generation_ == loading; });
  MapLayoutOptions options;
  const QString mode = narrow_ ? QStringLiteral("vertical_scroll") : QStringLiteral("horizontal_scroll");
  options.layoutMode = mode;
  // Width and height are judged separately, and a side under 120 is left out of the request: 119
  // sends nothing, 120 sends 120.
  if (viewport_.width() >= 120) options.viewportWidth = viewport_.width();
  if (viewport_.height() >= 120) options.viewportHeight = viewport_.height();
  options.nodeSizes = measuredSizes_;
  // narrow_ may change while the request is under way; the reply has to be read with the value it
  // was asked for.
  const bool narrow = narrow_;
  std::optional<Map> map;
  std::exception_ptr failure;
  try {
    const Value reply = co_await life(api_.get(inputs_.documentId, topicHeight_, std::move(options)));
    map = readMap(reply, narrow);
  } catch (...) {
    // The failure is only stored here. Showing it touches the view, which must pass the life check
    // first.
    failure = std::current_exception();
  }
  // After the wait the view may be gone or a newer refresh running, so no member may be used
  // before this check.
  if (!life) co_return;
  if (failure) {
    // map_ is not touched on failure, so the last map that loaded is still there for the redraw.
    showFailure(failure);
    loading_ = false;
    redraw();
    co_return;
  }
  // Only a reply laid out with the measured sizes and the viewport scrolls.
  const bool laidOut = !viewport_.isEmpty() && !measuredSizes_.empty() && map->mode == mode;
  // laidOut is worked out beforehand because this move takes the contents of map, its mode
  // included.
  apply(std::move(*map));
  // The first topic takes the focus once per document. setDocumentId() and a switch of translation
  // clear the flag so that it happens again.
  if (!initialFocusDone_ && !map_.placements.empty() && laidOut) {
    initialFocusDone_ = true;
    focusAfterFrame(map_.placements.front().id);
  }
}

void MindMapView::focusAfterFrame(const QString& id, bool reveal) {
  // The focus waits for a later turn of the event loop, when the caller's redraw is done. The id
  // is copied because it may refer into map_, which another apply() can replace meanwhile.
  nextTurn(this, [this, id, reveal] { focusNode(id, reveal); });
}

void MindMapView::apply(Map map) {
  // Everything below is derived from map_ and must be rebuilt with it. byId_ comes first, since
  // node() reads it during the climb through the parents.
  map_ = std::move(map);
  byId_.clear();
  // Indexes are stored, not pointers. If an id occurs twice, the later topic is the one found.
  for (std::size_t i = 0; i < map_.nodes.size(); ++i) byId_.insert(map_.nodes[i].id(), i);
  placedSizes_.clear();
  for (const MapPlacement& placement : map_.placements) {
    if (placement.size) placedSizes_.insert(placement.id, *placement.size);
  }
  parentIds_.clear();
  std::vector<QString> work;
  for (const MapNode& topic : map_.nodes) {
    // An archived child does not count: a topic whose children are all archived is no parent and
    // gets no fold entry in topicActions().
    if (mapArchived(topic)) continue;
    const auto parent = mapParentOf(topic);
    if (!parent) continue;
    parentIds_.insert(*parent);
    // The climb starts at the parent, so sourceBranchIds_ holds topics with a source somewhere
    // beneath them, not those that only have their own.
    if (topic.source() || topic.documentSource()) work.push_back(*parent);
  }
  sourceBranchIds_.clear();
  // Climbs from each topic with a source to its root. With a above b above c and a source on c, b
  // and then a are added, but not c. The contains() test keeps shared ancestors from being walked
  // twice and ends a loop of parents; an archived or unknown ancestor stops the climb.
  while (!work.empty()) {
    const QString id = work.back();
    work.pop_back();
    const MapNode* topic = node(id);
    if (!topic || mapArchived(*topic) || sourceBranchIds_.contains(id)) continue;
    sourceBranchIds_.insert(id);
    if (const auto parent = mapParentOf(*topic)) work.push_back(*parent);
  }
  loading_ = false;
  // archived() is also true for an id the new map lacks, so a selection that has vanished is
  // dropped as well.
  if (selectedId_ && archived(*selectedId_)) selectedId_.reset();
  redraw();
}

// The pointer leads into map_.nodes and holds only until the next apply(); code that runs later
// keeps the id instead.
const MapNode* MindMapView::node(const QString& id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : &map_.nodes[*found];
}

bool MindMapView::archived(const QString& id) const {
  const MapNode* topic = node(id);
  // An unknown id counts as archived, so callers need no separate test for topics that are not in
  // the map.
  return !topic || mapArchived(*topic);
}

bool MindMapView::hasSources(const MapNode& topic) const {
  // True for a source of the topic's own and for one on a topic beneath it.
  return topic.source() || topic.documentSource() || sourceBranchIds_.contains(topic.id());
}

std::map<QString, QPointF> MindMapView::points() const {
  std::map<QString, QPointF> out;
  for (const MapPlacement& placement : map_.placements) {
    // While a topic is being dragged, its preview position takes the place of the one from the
    // layout.
    const auto preview = dragPositions_.find(placement.id);
    out.emplace(placement.id, preview != dragPositions_.end() ? preview->second : QPointF(placement.x, placement.y));
  }
  return out;
}

QSizeF MindMapView::sizeOf(const QString& id) const {
  // The size from the last layout comes first, then the measured one, then the default width with
  // the height for the current text scale.
  if (const auto placed = placedSizes_.find(id); placed != placedSizes_.end()) return *placed;
  if (const auto measured = measuredIndex_.find(id); measured != measuredIndex_.end()) {
    return {measuredSizes_[*measured].width, measuredSizes_[*measured].height};
  }
  return {MindMap::kNodeWidth, topicHeight_};
}

void MindMapView::setDocumentId(const QString& id) {
  // Setting the same id again changes nothing and keeps the selection and the measured sizes.
  if (id == inputs_.documentId) return;
  inputs_.documentId = id;
  initialFocusDone_ = false;
  selectedId_.reset();
  origin_ = {};
  // The sizes belong to topics of the previous document and must not go out with the request for
  // the new one.
  measuredSizes_.clear();
  measuredIndex_.clear();
  placedSizes_.clear();
  layoutSignature_.clear();
  runDetached(refresh());
}

void MindMapView::setTextScale(double scale) {
  if (scale == textScale_) return;
  textScale_ = scale;
  // The height grows with the text but never drops below 44: scale 1 gives 18 + 24 = 42, raised to
  // 44, and scale 2 gives 60.
  topicHeight_ = std::max(44.0, scale * 18 + 24);
  runDetached(refresh());
}

void MindMapView::watchTranslation() {
  // translationChanged() is the callback for later changes, and is also called straight away when
  // followContentLanguage() returns true.
  if (followContentLanguage(*this, translationScope_, [this] { translationChanged(); })) translationChanged();
}

void MindMapView::translationChanged() {
  const bool showing = showingTranslation(this);
  // If the view stays on the same side, original or translated, a redraw is enough. A switch
  // changes the length of the texts, so the sizes taken from the other wording are thrown away.
  if (showing == translationShown_) {
    redraw();
    return;
  }
  translationShown_ = showing;
  measuredSizes_.clear();
  measuredIndex_.clear();
  placedSizes_.clear();
  layoutSignature_.clear();
  initialFocusDone_ = false;
  redraw();
}

// ---- topic actions, outline and toolbars ----

namespace {

// The first text is what the menu shows; the second is the value that action() receives when the
// entry is chosen.
const MapMenuItem kMapEditItem{QStringLiteral("Edit topic"), QStringLiteral("edit")};
const MapMenuItem kMapChildItem{QStringLiteral("Add branch"), QStringLiteral("child")};
const MapMenuItem kMapMoveItem{QStringLiteral("Move branch"), QStringLiteral("move")};
const MapMenuItem kMapConnectItem{QStringLiteral("Connect to topic"), QStringLiteral("connect")};
const MapMenuItem kMapAutoItem{QStringLiteral("Use automatic position"), QStringLiteral("auto")};
const MapMenuItem kMapArchiveItem{QStringLiteral("Archive branch"), QStringLiteral("archive")};

MapMenuItem mapFoldItem(const MapNode& topic) {
  // Both directions send the same value, "collapse"; only the label depends on the topic's state.
  return {topic.collapsed() ? QStringLiteral("Expand branch") : QStringLiteral("Collapse branch"),
          QStringLiteral("collapse")};
}

bool mapHasPosition(const MapNode& topic) {
  // A position of null counts as none, so "Use automatic position" is offered only where a
  // position is stored.
  const Value* position = topic.record().find("position");
  return position && !position->is_null();
}

}  // namespace

// Null when nothing is selected and also when the selected id is not in the map.
const MapNode* MindMapView::current() const { return selectedId_ ? node(*selectedId_) : nullptr; }

bool MindMapView::canImportSummary() const {
  // Refused in the overview, during a running import and during a capture. Otherwise it takes a
  // saved output or at least one recording.
  if (inputs_.overviewMode || importing_ || inputs_.captureActive) return false;
  return inputs_.outputId.has_value() || !inputs_.recordingIds.empty();
}

std::vector<MapMenuItem> MindMapView::topicActions(const QString& id) const {
  const MapNode* topic = node(id);
  if (!topic) return {};
  // Here the fold entry depends on having a child that is not archived, whereas menuItems() offers
  // it on every topic of an editable map. In overview mode folding is the only action, so a topic
  // without children gets an empty list.
  const bool parent = parentIds_.contains(id);
  if (inputs_.overviewMode) {
    if (parent) return {mapFoldItem(*topic)};
    return {};
  }
  std::vector<MapMenuItem> items{kMapEditItem, kMapChildItem, kMapMoveItem, kMapConnectItem};
  if (parent) items.push_back(mapFoldItem(*topic));
  if (mapHasPosition(*topic)) items.push_back(kMapAutoItem);
  items.push_back(kMapArchiveItem);
  return items;
}

std::vector<MapMenuItem> MindMapView::menuItems(const QString& id) const {
  const MapNode* topic = node(id);
  if (!topic) return {};
  if (inputs_.overviewMode) {
    // The overview menu is the short action list plus the sources, with no entry that edits the
    // map.
    std::vector<MapMenuItem> items = topicActions(id);
    if (hasSources(*topic)) items.push_back({QStringLiteral("View sources"), QStringLiteral("source")});
    return items;
  }
  std::vector<MapMenuItem> items{kMapEditItem, kMapChildItem, kMapMoveItem, kMapConnectItem, mapFoldItem(*topic)};
  if (mapHasPosition(*topic)) items.push_back(kMapAutoItem);
  if (hasSources(*topic)) {
    items.push_back({QStringLiteral("View source transcript and audio"), QStringLiteral("source")});
  }
  items.push_back(kMapArchiveItem);
  return items;
}

std::vector<MapMenuItem> MindMapView::mapActions() const {
  // Scrolling to a topic needs at least one placement, so this entry carries false while the map
  // is empty.
  std::vector<MapMenuItem> items{
      {QStringLiteral("Scroll to selected topic"), QStringLiteral("center"), !map_.placements.empty()},
      {QStringLiteral("Refresh map"), QStringLiteral("refresh")}};
  if (!inputs_.overviewMode) {
    items.push_back({QStringLiteral("Add from summary"), QStringLiteral("summary"), canImportSummary()});
    items.push_back({QStringLiteral("Archived branches"), QStringLiteral("archived")});
  }
  return items;
}

void MindMapView::mapAction(const QString& value) {
  if (value == QLatin1String("center")) {
    if (map_.placements.empty()) return;
    const QString target = selectedId_.value_or(map_.placements.front().id);
    // The outline may be showing, so the map comes first. The focus with reveal is queued after
    // the one showMap() may queue itself.
    showMap();
    focusAfterFrame(target, true);
  } else if (value == QLatin1String("refresh")) {
    runDetached(refresh());
  } else if (value == QLatin1String("summary")) {
    runDetached(importSummary());
  } else if (value == QLatin1String("archived")) {
    runDetached(showArchived());
  }
}

bool MindMapView::hasSources(const QString& id) const {
  const MapNode* topic = node(id);
  return topic && hasSources(*topic);
}

QString MindMapView::sourceLabel(const QString& id) const {
  const MapNode* topic = node(id);
  if (!topic) return {};
  // The most specific wording wins: the record's own label, then a note count above one, then the
  // topic's own sources, then those beneath it. A source_note_count of 3 gives "3 notes", while 1
  // falls through to the next test.
  if (const auto label = optionalRecordText(topic->record(), "source_label")) return *label;
  if (const auto notes = mapInteger(topic->record(), "source_note_count"); notes && *notes > 1) {
    return QString::number(*notes) + QStringLiteral(" notes");
  }
  if (topic->sourceCount() >= 1) return QStringLiteral("View source");
  if (sourceBranchIds_.contains(id)) return QStringLiteral("Sources from subtopics");
  // A source record can be present and still count 0, for example with null segment_ids. It gets
  // past this test and is labelled "View source".
  if (!topic->source() && !topic->documentSource()) return QStringLiteral("No linked source");
  return QStringLiteral("View source");
}

void MindMapView::showMap() {
  if (!outline_) return;
  outline_ = false;
  redraw();
  // The canvas page has to be back before a topic can take the focus. The selection is read when
  // the lambda runs, so a change in between is respected.
  nextTurn(this, [this] {
    if (selectedId_) focusNode(*selectedId_);
  });
}

void MindMapView::showOutline() {
  if (outline_) return;
  outline_ = true;
  redraw();
}

QString MindMapView::currentMode() const {
  // These must stay the same names that refresh() sends as the layout mode.
  return narrow_ ? QStringLiteral("vertical_scroll") : QStringLiteral("horizontal_scroll");
}

std::vector<const MapConnection*> MindMapView::visibleConnections() const {
  std::vector<const MapConnection*> out;
  for (const MapConnection& edge : map_.edges) {
    if (edge.archived()) continue;
    // The ends are read as optional texts, so a link without one is skipped instead of throwing.
    // The pointers returned lead into map_.edges and last until the next apply().
    const auto from = optionalRecordText(edge.record(), "from_id");
    const auto to = optionalRecordText(edge.record(), "to_id");
    if (!from || !to || archived(*from) || archived(*to)) continue;
    out.push_back(&edge);
  }
  return out;
}

QWidget* MindMapView::outlineRow(std::size_t index, QWidget* parent) {
  // The index runs over the placements, then one heading, then the visible connections. With 3
  // placements and 2 connections, 0 to 2 are topics, 3 is the heading, and 4 and 5 are
  // connections. An index without content yields an empty row, not null.
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 0, 8, 0);
  line->setSpacing(4);
  const std::size_t topics = map_.placements.size();
  if (index < topics) {
    const MapPlacement& placement = map_.placements[index];
    const MapNode* topic = node(placement.id);
    if (!topic) return row;
    // The handlers below outlive this call, and apply() replaces map_, so they hold a copy of the
    // id and not the placement.
    const QString id = placement.id;
    const int depth = std::max(0, placement.depth);
    row->setObjectName(QStringLiteral("map-outline-topic-") + id);
    // The indent stops growing at depth 6: depth 2 gives 8 + 32 = 40, and depth 6 or more gives
    // 104.
    line->setContentsMargins(8 + std::min(depth, 6) * 16, 0, 8, 0);
    const bool collapsed = topic->collapsed();
    const QString text = mapNodeText(*topic);
    QToolButton* fold = iconButton(collapsed ? Icon::chevronRight : Icon::expandMore,
                                   collapsed ? QStringLiteral("Expand branch") : QStringLiteral("Collapse branch"), row);
    // Heard with the topic it folds: every row has one.
    fold->setAccessibleName(fold->toolTip() + QStringLiteral(": ") + text);
    connect(fold, &QToolButton::clicked, this, [this, id] { runDetached(action(QStringLiteral("collapse"), id)); });
    line->addWidget(fold);
    // From depth 7 on the indent no longer tells the levels apart, so the subtitle names them:
    // depth 7 reads "Level 8".
    QString subtitle = depth >= 7 ? QStringLiteral("Level %1 · ").arg(depth + 1) : QString();
    subtitle += sourceLabel(id);
    auto* entry = new MapOutlineEntry(translatedText(this, text), subtitle, selectedId_ == id, row);
    connect(entry, &QAbstractButton::clicked, this, [this, id] { runDetached(showSources(id)); });
    line->addWidget(entry, 1);
    QToolButton* options = iconButton(Icon::moreVertical, QStringLiteral("Topic options: ") + text, row);
    // The menu is put together on the click, so it reflects the topic as it is then and not as it
    // was when the row was built.
    connect(options, &QToolButton::clicked, this, [this, id, options] {
      popupMapMenu(options, menuItems(id), [this, id](QString value) { runDetached(action(value, id)); });
    });
    line->addWidget(options);
    return row;
  }
  if (index == topics) {
    row->setObjectName(QStringLiteral("map-outline-connections"));
    line->addWidget(styledLabel(QStringLiteral("Connections"), "label", row));
    return row;
  }
  const std::vector<const MapConnection*> edges = visibleConnections();
  // Takes off the topics and the heading: with 3 topics, index 5 becomes connection 1, the second
  // one. Smaller indexes have returned already, so the unsigned subtraction cannot wrap.
  const std::size_t at = index - topics - 1;
  if (at >= edges.size()) return row;
  const MapConnection& edge = *edges[at];
  const QString id = optionalRecordText(edge.record(), "id").value_or(QString());
  row->setObjectName(QStringLiteral("map-outline-connection-") + id);
  const QString label = optionalRecordText(edge.record(), "label").value_or(QString());
  const auto endText = [this](const Value& record, std::string_view key) {
    const MapNode* end = node(optionalRecordText(record, key).value_or(QString()));
    return end ? mapNodeText(*end) : QString();
  };
  const QString subtitle = QStringLiteral("From ") + endText(edge.record(), "from_id") + QStringLiteral(" to ") +
                           endText(edge.record(), "to_id");
  // A missing label was read as empty above, so both cases show the plain word "Connection".
  auto* entry = new MapOutlineEntry(label.isEmpty() ? QStringLiteral("Connection") : translatedText(this, label),
                                    subtitle, false, row);
  connect(entry, &QAbstractButton::clicked, this, [this, id] { runDetached(editConnection(id)); });
  line->addWidget(entry, 1);
  QToolButton* remove = iconButton(Icon::linkOff, QStringLiteral("Remove connection"), row);
  connect(remove, &QToolButton::clicked, this, [this, id] { runDetached(removeConnection(id)); });
  line->addWidget(remove);
  return row;
}

void MindMapView::buildToolbars(QWidget* top) {
  // The rows for wide and narrow views are all created here, whatever the current width; nothing
  // in this method hides one of them.
  auto* column = new QVBoxLayout(top);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // No parent is passed, so the new topic starts a branch of its own.
  const auto addTopLevel = [this] { runDetached(addTopic(std::nullopt)); };

  header_ = new QWidget(top);
  header_->setObjectName(QStringLiteral("map-header"));
  auto* headerLine = new QHBoxLayout(header_);
  headerLine->addWidget(styledLabel(QStringLiteral("Mind map"), "title", header_));
  headerLine->addStretch();
  QToolButton* refreshButton = iconButton(Icon::refresh, QStringLiteral("Refresh map"), header_);
  connect(refreshButton, &QToolButton::clicked, this, [this] { runDetached(refresh()); });
  headerLine->addWidget(refreshButton);
  QPushButton* topic = themedButton(QStringLiteral("Topic"), "filled", header_);
  topic->setAccessibleName(QStringLiteral("Topic"));
  setThemedIcon(topic, Icon::plus);
  connect(topic, &QPushButton::clicked, this, addTopLevel);
  headerLine->addWidget(topic);
  topicButton_ = topic;
  column->addWidget(header_);

  // Called twice, for the chip row and for the mobile toolbar, so mapChips_ ends up with two Map
  // and two Outline chips that follow one outline_ flag. A height of 0 leaves the chip at its
  // natural size.
  const auto chips = [this](QWidget* owner, QLayout* line, int height) {
    for (const bool outline : {false, true}) {
      const QString name = outline ? QStringLiteral("Outline") : QStringLiteral("Map");
      QPushButton* chip = choiceChip(name, owner);
      chip->setAccessibleName(name);
      announceAsChoice(chip);
      if (height) chip->setFixedHeight(height);
      connect(chip, &QPushButton::toggled, this, [this, outline] {
        if (outline) {
          showOutline();
        } else {
          showMap();
        }
        // Every chip is set again from outline_, which keeps both pairs alike and ticks a chip
        // again if it was clicked while already active. The change has to be quiet, since a
        // toggled signal would call this handler again.
        for (const auto& [shown, isOutline] : mapChips_) setCheckedQuietly(shown, isOutline == outline_);
      });
      line->addWidget(chip);
      mapChips_.emplace_back(chip, outline);
    }
  };

  chipRow_ = new QWidget(top);
  chipRow_->setObjectName(QStringLiteral("map-chip-row"));
  // It wraps onto a second row where the note is narrower than its controls.
  auto* chipLine = new FlowLayout(chipRow_, 8, Qt::AlignVCenter);
  chips(chipRow_, chipLine, 0);
  QPushButton* summary = themedButton(QStringLiteral("Add from summary"), "text", chipRow_);
  summary->setAccessibleName(QStringLiteral("Add from summary"));
  connect(summary, &QPushButton::clicked, this, [this] { runDetached(importSummary()); });
  chipLine->addWidget(summary);
  addFromSummary_ = summary;
  QToolButton* archivedButton = iconButton(Icon::archive, QStringLiteral("Archived branches"), chipRow_);
  connect(archivedButton, &QToolButton::clicked, this, [this] { runDetached(showArchived()); });
  chipLine->addWidget(archivedButton);
  archivedButton_ = archivedButton;
  QToolButton* center = iconButton(Icon::centerFocus, QStringLiteral("Scroll to selected topic"), chipRow_);
  connect(center, &QToolButton::clicked, this, [this] {
    if (map_.placements.empty()) return;
    focusNode(selectedId_.value_or(map_.placements.front().id), true);
  });
  chipLine->addWidget(center);
  centerButton_ = center;
  column->addWidget(chipRow_);

  mobileToolbar_ = new QWidget(top);
  mobileToolbar_->setObjectName(QStringLiteral("map-mobile-toolbar"));
  auto* mobileLine = new QHBoxLayout(mobileToolbar_);
  // The chips sit in a scroller of their own, so on a narrow view they move sideways while the add
  // and menu buttons keep their place.
  auto* chipScroller = new QScrollArea(mobileToolbar_);
  chipScroller->setFrameShape(QFrame::NoFrame);
  chipScroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipScroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  chipScroller->setWidgetResizable(true);
  chipScroller->setFixedHeight(44);
  auto* chipBox = new QWidget(chipScroller);
  auto* chipBoxLine = new QHBoxLayout(chipBox);
  chipBoxLine->setContentsMargins(0, 0, 0, 0);
  chips(chipBox, chipBoxLine, 44);
  chipBoxLine->addStretch();
  chipScroller->setWidget(chipBox);
  mobileLine->addWidget(chipScroller, 1);
  QToolButton* add = iconButton(Icon::plus, QStringLiteral("Add topic"), mobileToolbar_);
  add->setFixedSize(44, 44);
  add->setProperty("filled", true);
  connect(add, &QToolButton::clicked, this, addTopLevel);
  mobileLine->addWidget(add);
  mobileAdd_ = add;
  QToolButton* more = iconButton(Icon::moreVertical, QStringLiteral("Map actions"), mobileToolbar_);
  more->setFixedSize(44, 44);
  connect(more, &QToolButton::clicked, this, [this, more] {
    // The list is built on each click, so whether an entry is enabled follows the current map and
    // import state.
    popupMapMenu(more, mapActions(), [this](QString value) { mapAction(value); });
  });
  mobileLine->addWidget(more);
  column->addWidget(mobileToolbar_);

  hintText_ = wrappedLabel(
      QStringLiteral("Hover or select a topic for full text and actions. Scroll to explore; drag a topic to position it."),
      "small", top);
  hintText_->setContentsMargins(12, 0, 12, 4);
  column->addWidget(hintText_);

  importRow_ = new QWidget(top);
  importRow_->setObjectName(QStringLiteral("map-import-row"));
  auto* importLine = new QHBoxLayout(importRow_);
  auto* progress = new QProgressBar(importRow_);
  // An empty range makes QProgressBar show a moving busy bar instead of a percentage.
  progress->setRange(0, 0);
  progress->setAccessibleName(QStringLiteral("Adding topics from saved summaries"));
  importLine->addWidget(progress, 1);
  QPushButton* stop = themedButton(QStringLiteral("Stop"), "text", importRow_);
  stop->setAccessibleName(QStringLiteral("Stop"));
  // This only raises the flag; the click itself neither cancels a task nor hides the row.
  connect(stop, &QPushButton::clicked, this, [this] { stopImport_ = true; });
  importLine->addWidget(stop);
  column->addWidget(importRow_);
}

}  // namespace zelvan::ui
