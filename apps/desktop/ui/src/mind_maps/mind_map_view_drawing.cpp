// The view's canvas: measuring and placing the topics, building the pills
// that meet the visible area, and the pointer, drag and keyboard.
#include "mind_maps/mind_map_view.h"

#include <QGraphicsScene>
#include <QLabel>
#include <QScrollBar>
#include <QSinglePointEvent>
#include <QStackedWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "mind_maps/mind_map_records.h"
#include "translation/translation_widgets.h"
#include "widgets/controls.h"
#include "widgets/input_policy.h"
#include "widgets/theme.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Kept between a topic and the canvas edge: focusNode scrolls to it, and buildCanvas pads the
// leftmost and topmost topics with it.
constexpr double kMapMargin = 20;
// How far beyond the visible area syncPills still builds pills.
constexpr double kMapPillCull = 100;
// The range in layout coordinates that a dragged or nudged topic is held to; the engine's own
// placements are not clamped here.
constexpr double kMapMinPosition = 24;
constexpr double kMapMaxPosition = 1'000'000;
constexpr auto kMapHoverDelay = std::chrono::milliseconds(400);

double clampMapPosition(double value) { return std::clamp(value, kMapMinPosition, kMapMaxPosition); }

}  // namespace

// An id without a placement is ignored. Subtracting origin_ turns a layout point into a scene
// point: with the origin at (0, 0), a topic at (500, 300) scrolls the canvas to (480, 280). Near
// the far edges the clamp wins, and the topic then sits further in than the margin.
void MindMapView::focusNode(const QString& id, bool reveal) {
  const auto all = points();
  const auto found = all.find(id);
  if (found == all.end()) return;
  const QPointF target = found->second - origin_ - QPointF(kMapMargin, kMapMargin);
  QScrollBar* horizontal = canvas_->horizontalScrollBar();
  QScrollBar* vertical = canvas_->verticalScrollBar();
  horizontal->setValue(std::clamp(int(std::lround(target.x())), 0, horizontal->maximum()));
  vertical->setValue(std::clamp(int(std::lround(target.y())), 0, vertical->maximum()));
  if (!reveal) return;
  // The canvas may be taller than what a note's column shows of it: where
  // the canvas could scroll no further, the column brings the topic up.
  const QPointF shown = found->second - origin_ - QPointF(horizontal->value(), vertical->value());
  // The scroll values are read back after the clamp, so the rectangle is where the topic really
  // stands in the viewport.
  revealInScrollAreas(canvas_->viewport(), QRectF(shown, sizeOf(id)).toAlignedRect(), kMapMargin);
}

// ---- drawing ----

void MindMapView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool narrow = width() < 600;
  const bool compact = !workspaceDesktop(this);
  // A resize that crosses neither limit needs no redraw here. A change of narrow_ also clears
  // initialFocusDone_; a change of compact_ alone leaves it set.
  if (narrow != narrow_ || compact != compact_) {
    if (narrow != narrow_) initialFocusDone_ = false;
    narrow_ = narrow;
    compact_ = compact;
    redraw();
  }
}

void MindMapView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (compact_ != !workspaceDesktop(this)) {
    compact_ = !compact_;
    redraw();
  }
  watchTranslation();
  // The keyboard comes to the map shown in a window where no control has
  // it; a map shown again by a redraw takes it from no other control.
  if (!window()->focusWidget()) setFocus();
}

// Brings the widgets in line with the view's fields; code that changes one of those fields calls
// this afterwards. The canvas is measured and filled only when it is the page shown.
void MindMapView::redraw() {
  errorRow_->setVisible(error_.has_value());
  errorText_->setText(error_.value_or(QString()));
  messageRow_->setVisible(message_.has_value());
  messageText_->setText(message_.value_or(QString()));
  unreadableText_->setVisible(map_.unreadable > 0);
  unreadableText_->setText(QString::number(map_.unreadable) +
                           QStringLiteral(" map record(s) could not be read. Their data is retained."));
  noticeRow_->setVisible(notice_.has_value());
  noticeText_->setText(notice_.value_or(QString()));
  const bool placed = !map_.placements.empty();
  header_->setVisible(!compact_);
  chipRow_->setVisible(!compact_);
  mobileToolbar_->setVisible(compact_);
  for (const auto& [chip, isOutline] : mapChips_) setCheckedQuietly(chip, isOutline == outline_);
  topicButton_->setVisible(!inputs_.overviewMode);
  mobileAdd_->setVisible(!inputs_.overviewMode);
  addFromSummary_->setVisible(!inputs_.overviewMode);
  addFromSummary_->setEnabled(canImportSummary());
  archivedButton_->setVisible(!inputs_.overviewMode);
  centerButton_->setVisible(!outline_ && placed);
  hintText_->setVisible(!compact_ && !outline_ && placed);
  importRow_->setVisible(importing_);
  // The order decides: loading hides everything else, a map without placements shows the empty
  // text even in outline mode, and only then does outline_ choose between the list and the canvas.
  QWidget* shown = loading_ ? loadingText_
                   : !placed ? emptyText_
                   : outline_ ? static_cast<QWidget*>(outlineList_)
                              : static_cast<QWidget*>(canvas_);
  // The page must be switched before buildCanvas, because syncPills does nothing while the canvas
  // is not the current page.
  body_->setCurrentWidget(shown);
  if (shown == canvas_) buildCanvas();
  if (shown == outlineList_) {
    const std::size_t edges = visibleConnections().size();
    // Connections bring one extra row with them: 5 placements and 3 connections give 9 rows, 5
    // placements alone give 5.
    outlineList_->setCount(map_.placements.size() + edges + (edges > 0 ? 1 : 0));
  }
}

// Works in a fixed order: measure the topics, ask for a new layout if the measures changed, then
// derive the origin, the scene size and the pills from the placements at hand. A new layout
// arrives later, through refresh.
void MindMapView::buildCanvas() {
  canvas_->setHorizontalScrollBarPolicy(narrow_ ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
  const QSizeF available = canvas_->size();
  viewport_ = available;

  const double maxWidth = narrow_ ? available.width() - 40 : 540;
  const QFont font = mapPillFont(textScale_);
  // Every topic is measured, whether or not it is in sight, because the engine needs the sizes to
  // lay out the whole map.
  for (const MapNode& topic : map_.nodes) {
    const MapTopicMeasure measure{mapTopicLabel(translatedText(this, mapNodeText(topic))),
                                  optionalRecordText(topic.record(), "source_label"), hasSources(topic),
                                  parentIds_.contains(topic.id())};
    const QSizeF size = measureMapTopic(measure, font, maxWidth);
    const QString id = topic.id();
    // A known topic is updated in place, so the stored indexes stay right and the order, which is
    // part of the signature, does not change. A new topic's index is the list's size before it is
    // appended.
    if (const auto entry = measuredIndex_.find(id); entry != measuredIndex_.end()) {
      measuredSizes_[*entry].width = size.width();
      measuredSizes_[*entry].height = size.height();
    } else {
      measuredIndex_.insert(id, measuredSizes_.size());
      measuredSizes_.push_back({id, size.width(), size.height()});
    }
  }
  QStringList parts;
  for (const MapNodeSize& size : measuredSizes_) {
    parts << size.id + u':' + QString::number(size.width, 'f', 1) + u':' + QString::number(size.height, 'f', 1);
  }
  // Reads like "false_800_600_a:120.0:44.0|b:96.5:44.0". Sizes are written with one decimal, so a
  // change from 120.01 to 120.04 asks for no new layout.
  const QString signature = QString::fromLatin1(narrow_ ? "true" : "false") + u'_' +
                            QString::number(std::lround(available.width())) + u'_' +
                            QString::number(std::lround(available.height())) + u'_' + parts.join(u'|');
  if (signature != layoutSignature_) {
    // Stored before the reload, so a later build that arrives at the same sizes asks for nothing;
    // without this, reload and redraw could feed each other endlessly.
    layoutSignature_ = signature;
    // Several builds before the next turn share one reload. The flag is cleared before refresh
    // starts, so a size change during that reload can ask for another.
    if (!layoutPending_) {
      layoutPending_ = true;
      nextTurn(this, [this] {
        layoutPending_ = false;
        runDetached(refresh());
      });
    }
  }

  const auto all = points();
  // Starting from 0 means the origin is never positive: a map that lies right of and below the
  // margin keeps its own coordinates. A topic at x = -50 gives left = -70 and is drawn at 20.
  double left = 0, top = 0;
  for (const auto& [id, point] : all) {
    left = std::min(left, point.x() - kMapMargin);
    top = std::min(top, point.y() - kMapMargin);
  }
  origin_ = {left, top};
  std::vector<QRectF> rects;
  for (const auto& [id, point] : all) rects.emplace_back(point - origin_, sizeOf(id));
  const QRectF bounds = mapBounds(rects);
  // A narrow canvas keeps its own width whatever the bounds are. Otherwise the scene grows to
  // leave 32 past the rightmost topic: a canvas of 800 with bounds ending at 900 gives 932.
  const double canvasWidth = narrow_ ? available.width() : std::max(available.width(), bounds.right() + 32);
  const double canvasHeight = std::max(available.height(), bounds.bottom() + 32);
  // The view would keep its centre; the scroll offsets stay instead.
  const int scrolledX = canvas_->horizontalScrollBar()->value();
  const int scrolledY = canvas_->verticalScrollBar()->value();
  scene_->setSceneRect(0, 0, canvasWidth, canvasHeight);
  canvas_->horizontalScrollBar()->setValue(scrolledX);
  canvas_->verticalScrollBar()->setValue(scrolledY);
  lines_->setArea(scene_->sceneRect());
  // Comes last, since it reads the origin and the scroll values settled above.
  syncPills();
}

// Matches the built pills to the placements near the visible area: a pill that still belongs is
// reused, a missing one is made, and the rest are deleted. A pointer from pill() may therefore
// dangle after this call; look the topic up again by id.
void MindMapView::syncPills() {
  if (body_->currentWidget() != canvas_) return;
  // In scene coordinates. A canvas of 800 × 600 scrolled down by 400 covers y from 300 to 1100 and
  // x from -100 to 900.
  const QRectF visible =
      QRectF(canvas_->horizontalScrollBar()->value(), canvas_->verticalScrollBar()->value(), viewport_.width(),
             viewport_.height())
          .adjusted(-kMapPillCull, -kMapPillCull, kMapPillCull, kMapPillCull);
  const ThemeColors colors = mapColors(this);
  const QFont font = mapPillFont(textScale_);
  const auto all = points();

  MapLineInputs& in = lines_->inputs;
  in = {};
  in.origin = origin_;
  in.visible = visible;
  in.topToBottom = map_.direction == QLatin1String("top_to_bottom");
  in.narrow = narrow_;
  in.lineColor = colors.outlineVariant;
  in.linkColor = colors.primary;
  in.labelFont = QFont(QString::fromLatin1(kSansFamily));
  // Scale 1.25 gives 15 pixels. The lower bound is there because a font's pixel size must be above
  // zero.
  in.labelFont.setPixelSize(std::max(1, int(std::lround(12 * textScale_))));
  in.branches = map_.branches;
  in.connections = map_.edges;
  // A route was laid out for the placed positions, so it no longer fits once either of its ends
  // has a drag preview.
  for (const MapRoute& route : map_.routes) {
    if (!dragPositions_.contains(route.fromId) && !dragPositions_.contains(route.toId)) in.routes.push_back(route);
  }

  std::map<QString, MapPill*> kept;
  double z = 0;
  for (const MapPlacement& placement : map_.placements) {
    const QPointF point = all.at(placement.id) - origin_;
    const QSizeF size = sizeOf(placement.id);
    // Recorded before the culling below, so that a line can still run to a topic whose pill is not
    // built.
    in.points[placement.id] = point;
    in.sizes[placement.id] = size;
    const MapNode* topic = node(placement.id);
    // A placement without a readable topic gets no pill, and a repeated id gets one pill, at its
    // first placement.
    if (!topic || kept.contains(placement.id)) continue;
    const auto found = pills_.find(placement.id);
    // The focused topic stays built wherever it scrolls to.
    const bool focused = found != pills_.end() && found->second->hasFocus();
    // The dragged topic also stays built, even when it lies outside the visible area.
    if (draggingId_ != placement.id && !focused && !QRectF(point, size).intersects(visible)) continue;
    MapPill* pill = nullptr;
    if (found != pills_.end()) {
      pill = found->second;
      // Taking the reused pill out of pills_ leaves there just the ones to delete after the loop.
      pills_.erase(found);
    } else {
      pill = new MapPill(*this, placement.id);
      pill->setObjectName(QStringLiteral("map-position-") + placement.id);
      scene_->addItem(pill);
    }
    const QString text = mapNodeText(*topic);
    pill->set(size, text, mapTopicLabel(translatedText(this, text)),
              optionalRecordText(topic->record(), "source_label"), selectedId_ == placement.id,
              parentIds_.contains(placement.id), topic->collapsed(), hasSources(*topic), font, colors);
    pill->setPos(point);
    // Later placements lie above earlier ones, which also settles the topmost pill that endDrag
    // finds where topics overlap.
    pill->setZValue(++z);
    kept.emplace(placement.id, pill);
  }
  // Deleting a graphics item also takes it out of its scene.
  for (const auto& [id, pill] : pills_) delete pill;
  pills_ = std::move(kept);
  lines_->update();
}

// Follows the order of the placements, not the id order of pills_, and names a topic placed twice
// once.
QStringList MindMapView::builtPills() const {
  QStringList out;
  for (const MapPlacement& placement : map_.placements) {
    if (pills_.contains(placement.id) && !out.contains(placement.id)) out << placement.id;
  }
  return out;
}

// Null for a topic that is not built at the moment, even if it is placed on the map.
MapPill* MindMapView::pill(const QString& id) const {
  const auto found = pills_.find(id);
  return found == pills_.end() ? nullptr : found->second;
}

QGraphicsObject* MindMapView::pillItem(const QString& id) const { return pill(id); }

QGraphicsView* MindMapView::canvas() const { return canvas_; }

// ---- pointer, drag and keyboard ----

void MindMapView::selectTopic(const QString& id) {
  if (selectedId_ == id) return;
  selectedId_ = id;
  syncPills();
}

// The order matters: a topic out of sight may have no pill, so the canvas scrolls first, syncPills
// then builds it, and only then can it take the focus. The canvas itself needs the widget focus
// for keys to reach an item in it.
void MindMapView::focusTopic(const QString& id) {
  const auto all = points();
  const auto found = all.find(id);
  if (found == all.end() || body_->currentWidget() != canvas_) return;
  canvas_->ensureVisible(QRectF(found->second - origin_, sizeOf(id)), 20, 20);
  syncPills();
  if (MapPill* shown = pill(id)) {
    canvas_->setFocus(Qt::OtherFocusReason);
    shown->setFocus(Qt::OtherFocusReason);
  }
}

void MindMapView::focusAfterAction(const QString& id) {
  // On the next turn: the outline lays its rows out after a redraw.
  nextTurn(this, [this, id] { focusTopicInPlace(id); });
}

void MindMapView::focusTopicInPlace(const QString& id) {
  // A turn has passed since the request, so the view may be hidden or the topic gone from the map
  // by now.
  if (!isVisible() || !node(id)) return;
  // Unlike focusTopic this does not scroll: a topic without a built pill leaves the focus where it
  // was.
  if (body_->currentWidget() == canvas_) {
    if (MapPill* shown = pill(id)) {
      canvas_->setFocus(Qt::OtherFocusReason);
      shown->setFocus(Qt::OtherFocusReason);
    }
    return;
  }
  for (QWidget* row : findChildren<QWidget*>(QStringLiteral("map-outline-topic-") + id)) {
    if (!row->isVisible()) continue;
    for (QWidget* control : row->findChildren<QWidget*>()) {
      // The entry has no meta-object of its own: found by its type.
      if (dynamic_cast<MapOutlineEntry*>(control)) {
        control->setFocus(Qt::OtherFocusReason);
        return;
      }
    }
  }
}

// Left goes to the parent, Right to the first child, Up and Down to the neighbouring sibling. With
// A over B, C and D, from C: Left is A, Up is B, Down is D; from D, Down does nothing.
void MindMapView::moveFocus(const QString& id, int key) {
  const MapNode* from = node(id);
  if (!from) return;
  // The shown topics in the layout's order, and the one the arrow goes to.
  std::vector<QString> shown;
  for (const MapPlacement& placement : map_.placements) {
    if (node(placement.id)) shown.push_back(placement.id);
  }
  // Dereferences without a check, so it may be called only with ids from shown, which node() has
  // already found.
  const auto parentOf = [this](const QString& topic) { return mapParentOf(*node(topic)); };
  const std::optional<QString> parent = mapParentOf(*from);
  std::optional<QString> target;
  if (key == Qt::Key_Left) {
    if (parent && std::find(shown.begin(), shown.end(), *parent) != shown.end()) target = parent;
  } else if (key == Qt::Key_Right) {
    const auto child = std::find_if(shown.begin(), shown.end(), [&](const QString& topic) {
      return parentOf(topic) == id;
    });
    if (child != shown.end()) target = *child;
  } else {
    // Top-level topics all have an empty parent, and empty compares equal to empty, so they count
    // as siblings of one another.
    std::vector<QString> siblings;
    std::copy_if(shown.begin(), shown.end(), std::back_inserter(siblings),
                 [&](const QString& topic) { return parentOf(topic) == parent; });
    const auto at = std::find(siblings.begin(), siblings.end(), id);
    if (at == siblings.end()) return;
    if (key == Qt::Key_Up && at != siblings.begin()) target = *std::prev(at);
    if (key == Qt::Key_Down && std::next(at) != siblings.end()) target = *std::next(at);
  }
  if (target) focusTopic(*target);
}

void MindMapView::cancelHover() {
  // The id is cleared as it is handed over, so a timer is not stopped twice.
  if (hoverTimer_) clock_.stop(*std::exchange(hoverTimer_, std::nullopt));
}

void MindMapView::hoverTopic(const QString& id) {
  cancelHover();
  hoveredId_ = id;
  // The first enter after a drop comes from the drag, not from the user pointing at the topic, so
  // it opens nothing. The mark is used up here, and the next enter counts as usual.
  if (enteredInDrag_ == id) {
    enteredInDrag_.reset();
    return;
  }
  // A topic whose sources were just shown, or whose fold was just pressed, stays quiet until
  // cardId_ is cleared by the pointer leaving it.
  if (dialogOpen_ || draggingId_ || cardId_ == id) return;
  // The timer can fire after the view is gone, so the callback holds a guarded pointer rather than
  // this.
  const QPointer<MindMapView> self(this);
  hoverTimer_ = clock_.oneShot(kMapHoverDelay, [self, id] {
    if (!self) return;
    MindMapView& view = *self;
    view.hoverTimer_.reset();
    MapPill* shown = view.pill(id);
    // Everything is checked again, since during the delay the pill may have been deleted, the
    // pointer moved on, or a dialog or drag begun.
    if (!shown || view.hoveredId_ != id || view.dialogOpen_ || view.draggingId_) return;
    if (!view.points().contains(id) || view.archived(id)) return;
    const QRect local = view.canvas_->mapFromScene(shown->sceneBoundingRect()).boundingRect();
    // Kept in global coordinates, the form in which eventFilter compares pointer positions.
    view.hoverRect_ = QRect(view.canvas_->viewport()->mapToGlobal(local.topLeft()), local.size());
    runDetached(view.showSources(id));
  });
}

void MindMapView::leaveTopic(const QString& id) {
  if (enteredInDrag_ == id) enteredInDrag_.reset();
  hoveredId_.reset();
  cancelHover();
  // A leave while the dialog is open keeps the card and its rectangle, so that closing the dialog
  // over the same topic does not open it again; eventFilter clears them once the pointer moves
  // off.
  if (!dialogOpen_) {
    cardId_.reset();
    hoverRect_.reset();
  }
}

void MindMapView::pressFold(const QString& id) {
  cancelHover();
  // Marks the topic as already handled, so the pointer resting on it after the fold does not bring
  // up its sources.
  cardId_ = id;
  runDetached(action(QStringLiteral("collapse"), id));
}

bool MindMapView::eventFilter(QObject* watched, QEvent* event) {
  if (!dialogOpen_ && hoverRect_ &&
      (event->type() == QEvent::MouseMove || event->type() == QEvent::HoverMove)) {
    const QPoint global = static_cast<QSinglePointEvent*>(event)->globalPosition().toPoint();
    if (!hoverRect_->contains(global)) {
      cardId_.reset();
      hoverRect_.reset();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The id is taken by value because the coroutine goes on after its caller's string may be gone.
// Hovering and direct requests both end here, and dialogOpen_ keeps a second dialog from opening
// meanwhile.
QCoro::Task<> MindMapView::showSources(QString id) {
  if (dialogOpen_ || draggingId_) co_return;
  if (!node(id)) co_return;
  cancelHover();
  cardId_ = id;
  if (selectedId_ != id) {
    selectedId_ = id;
    if (outline_) {
      redraw();
    } else {
      syncPills();
    }
  }
  dialogOpen_ = true;
  const QString document = inputs_.documentId;
  const Lifetime life(this);
  const std::optional<QString> value = co_await life(runSourcesDialog(id));
  dialogOpen_ = false;
  // The view may have been given another document while the dialog was open; the chosen action
  // belonged to the old one and is dropped.
  if (!value || inputs_.documentId != document) co_return;
  co_await action(*value, id);
}

// Includes the scroll offset, so scrolling by 50 under a still pointer moves a dragged topic by 50
// as well.
QPointF MindMapView::scenePoint(QPoint global) const {
  const QPoint local = canvas_->viewport()->mapFromGlobal(global);
  return QPointF(local) + QPointF(canvas_->horizontalScrollBar()->value(), canvas_->verticalScrollBar()->value());
}

void MindMapView::beginDrag(const QString& id, QPoint global) {
  // draggingId_ stays empty on these early returns, so the updateDrag and endDrag calls that
  // follow do nothing.
  if (inputs_.overviewMode) return;
  const auto all = points();
  const auto found = all.find(id);
  if (found == all.end()) return;
  cancelHover();
  hoveredId_.reset();
  selectedId_ = id;
  draggingId_ = id;
  dragPointer_ = global;
  enteredInDrag_.reset();
  // The pointer and the topic are both remembered, so the topic keeps its offset from the pointer.
  // Pressed at (110, 105) with the topic at (100, 100), a move to (150, 125) puts the topic at
  // (140, 120).
  dragStartPoint_ = scenePoint(global);
  dragStartPosition_ = found->second;
  syncPills();
}

void MindMapView::updateDrag(const QString& id, QPoint global) {
  if (draggingId_ != id) return;
  dragPointer_ = global;
  const QPointF target = dragStartPosition_ + scenePoint(global) - dragStartPoint_;
  // A preview in layout coordinates, which points() prefers over the placement. A target of -5
  // becomes 24.
  dragPositions_[id] = QPointF(clampMapPosition(target.x()), clampMapPosition(target.y()));
  syncPills();
}

QCoro::Task<> MindMapView::endDrag(QString id) {
  if (draggingId_ != id) co_return;
  // Cleared before the command is awaited, so hovering works again while the change is under way.
  draggingId_.reset();
  // The topic the pointer rests on after the drop, topmost first.
  const QPointF dropped = canvas_->mapToScene(canvas_->viewport()->mapFromGlobal(dragPointer_));
  for (QGraphicsItem* item : scene_->items(dropped)) {
    if (auto* under = dynamic_cast<MapPill*>(item)) {
      enteredInDrag_ = under->id();
      break;
    }
  }
  const auto preview = dragPositions_.find(id);
  // A press without any move left no preview, so no position is sent.
  if (preview == dragPositions_.end()) {
    syncPills();
    co_return;
  }
  Value position = Value::object();
  position.set("x", Value::float64(preview->second.x()));
  position.set("y", Value::float64(preview->second.y()));
  Value command = Value::object();
  command.set("action", "position");
  command.set("id", id.toStdString());
  command.set("position", std::move(position));
  command.set("now_ms", nowMs());
  syncPills();
  const Lifetime life(this);
  co_await life(mutate(std::move(command)));
  // The preview is held until the reload is done; dropped earlier, the topic would jump back to
  // its old place for a moment. If the change failed, the redraw returns the topic to where the
  // map has it.
  dragPositions_.erase(id);
  redraw();
}

// Moves the selected topic by one step from its shown point and sends the result at once, without
// a preview. At x = 24 a step of -10 leaves x at 24, though the command still goes out.
QCoro::Task<> MindMapView::nudge(QPointF step) {
  if (narrow_ || inputs_.overviewMode || !selectedId_ || archived(*selectedId_)) co_return;
  const auto all = points();
  const auto found = all.find(*selectedId_);
  if (found == all.end()) co_return;
  Value position = Value::object();
  position.set("x", Value::float64(clampMapPosition(found->second.x() + step.x())));
  position.set("y", Value::float64(clampMapPosition(found->second.y() + step.y())));
  Value command = Value::object();
  command.set("action", "position");
  command.set("id", selectedId_->toStdString());
  command.set("position", std::move(position));
  command.set("now_ms", nowMs());
  co_await mutate(std::move(command));
}

}  // namespace zelvan::ui
