/*
 * Draws the lines and topic pills of the mind map, turns mouse and keyboard input on a pill into
 * calls on its MapCanvasHost, and exposes canvas and pills to assistive technology. Pills hold
 * only what set() gave them plus press and animation state; selection, folding, dragging and
 * opening sources go through the host by topic id. The accessible classes also look pills up by id
 * on each query, since a pill may not be built at that moment. Focus is announced through
 * MapCanvas, which delays the message while it is itself taking the keyboard.
 */
#include "mind_maps/mind_map_canvas.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextLayout>
#include <QWindow>

#include <algorithm>
#include <set>
#include <utility>

#include "engine/engine_record.h"
#include "engine/waits.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/input_policy.h"

namespace zelvan::ui {

namespace {

// How far inside the edge of a column a topic that takes the keyboard is
// brought, as the canvas brings it.
constexpr int kRevealMargin = 20;

// Draws a label in at most two rows of 160. The layout serves only to find the line breaks; each
// row is then drawn as plain text, whose y is a baseline, hence the added ascent.
void paintMapLabel(QPainter& painter, const QFont& font, const QRectF& rect, const QString& label) {
  QTextLayout layout(label, font);
  const QFontMetricsF metrics(font);
  layout.beginLayout();
  double y = rect.top();
  std::vector<std::pair<QString, double>> lines;
  for (int row = 0; row < 2; ++row) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(160);
    QString text = label.mid(line.textStart(), line.textLength());
    // Text left over after the second row is elided. If that row starts at 20 and holds 18
    // characters of a 50-character label, 38 < 50, so everything from 20 on is cut to 160 with an
    // ellipsis.
    if (row == 1 && line.textStart() + line.textLength() < label.size()) {
      text = metrics.elidedText(label.mid(line.textStart()), Qt::ElideRight, 160);
    }
    lines.emplace_back(text.trimmed(), y);
    y += metrics.lineSpacing();
  }
  layout.endLayout();
  painter.setFont(font);
  for (const auto& [text, top] : lines) painter.drawText(QPointF(rect.left(), top + metrics.ascent()), text);
}

// A built pill, named by its topic's text, as a button of the canvas.
class MapPillAccessible final : public QAccessibleInterface {
 public:
  MapPillAccessible(QWidget* view, MapCanvasHost* host, QString id) : view_(view), host_(host), id_(std::move(id)) {}
  // The order matters: view_ is the widget that is also the host, and its QPointer turns null when
  // the widget goes, so host_ is not touched after that.
  bool isValid() const override { return view_ && host_->pill(id_); }
  // With no QObject behind it, this interface is not removed along with one; MapCanvasAccessible
  // deletes it by its id.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(host_->canvas()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text kind) const override {
    MapPill* pill = isValid() ? host_->pill(id_) : nullptr;
    return pill && kind == QAccessible::Name ? pill->text() : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    MapPill* pill = isValid() ? host_->pill(id_) : nullptr;
    if (!pill) return {};
    QGraphicsView* canvas = host_->canvas();
    // Goes from scene to viewport to screen coordinates, so the answer follows scrolling and any
    // view transform.
    const QRect local = canvas->mapFromScene(pill->sceneBoundingRect()).boundingRect();
    return QRect(canvas->viewport()->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state;
    state.focusable = true;
    MapPill* pill = isValid() ? host_->pill(id_) : nullptr;
    state.focused = pill && pill->hasFocus();
    // Shown only while the canvas shows and the pill lies in its view.
    QGraphicsView* canvas = pill ? host_->canvas() : nullptr;
    // The canvas is set only when the pill was found, so the first test also guards the uses of
    // pill after it.
    state.invisible = !canvas || !canvas->isVisible() || !pill->isVisible() ||
                      !QRect(canvas->viewport()->mapToGlobal(QPoint()), canvas->viewport()->size()).intersects(rect());
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(&actions_) : nullptr;
  }

 private:
  class Actions final : public QAccessibleActionInterface {
   public:
    explicit Actions(MapPillAccessible& owner) : owner_(owner) {}
    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    void doAction(const QString& name) override {
      // A screen reader can keep this interface after its pill is gone, so the pill is looked up
      // again before acting.
      if (!owner_.isValid()) return;
      if (name == pressAction()) runDetached(owner_.host_->showSources(owner_.id_));
      if (name == setFocusAction()) owner_.host_->pill(owner_.id_)->setFocus();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

   private:
    MapPillAccessible& owner_;
  };
  QPointer<QWidget> view_;
  MapCanvasHost* host_;
  QString id_;
  Actions actions_{*this};
};

class MapCanvasAccessible final : public QAccessibleObject {
 public:
  explicit MapCanvasAccessible(MapCanvas* canvas) : QAccessibleObject(canvas) {}
  ~MapCanvasAccessible() override {
    // The registered children have no owner but this map, so they are released here.
    for (const auto& [id, child] : children_) QAccessible::deleteAccessibleInterface(child);
  }
  // The widget that holds the canvas; while it is whole, it is the pills' host.
  QWidget* view() const {
    auto* canvas = static_cast<MapCanvas*>(object());
    return canvas ? canvas->parentWidget()->parentWidget() : nullptr;
  }
  // While the holding widget is being destroyed and its derived part is gone, the cast gives null,
  // and the queries below then report no pills.
  MapCanvasHost* host() const { return dynamic_cast<MapCanvasHost*>(view()); }
  QAccessibleInterface* parent() const override {
    QObject* above = object() ? object()->parent() : nullptr;
    return above ? QAccessible::queryAccessibleInterface(above) : nullptr;
  }
  QAccessibleInterface* child(int index) const override {
    MapCanvasHost* map = host();
    if (!map) return nullptr;
    const QStringList ids = map->builtPills();
    if (index < 0 || index >= ids.size()) return nullptr;
    // Interfaces are kept by topic id, not by index, so a topic keeps its own when the list of
    // built pills shifts. A new slot starts at 0, meaning not registered; an id whose interface
    // has since been deleted is registered afresh.
    QAccessible::Id& slot = children_[ids[index]];
    if (!slot || !QAccessible::accessibleInterface(slot)) {
      slot = QAccessible::registerAccessibleInterface(new MapPillAccessible(view(), map, ids[index]));
    }
    return QAccessible::accessibleInterface(slot);
  }
  int childCount() const override {
    MapCanvasHost* map = host();
    return map ? int(map->builtPills().size()) : 0;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    // Comparing through child() works because repeated calls for one topic return the same
    // registered interface.
    for (int i = 0; i < childCount(); ++i) {
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i) {
      if (child(i)->rect().contains(x, y)) return child(i);
    }
    return nullptr;
  }
  QString text(QAccessible::Text kind) const override {
    return kind == QAccessible::Name ? QStringLiteral("Mind map") : QString();
  }
  QRect rect() const override {
    auto* canvas = static_cast<MapCanvas*>(object());
    return canvas ? QRect(canvas->mapToGlobal(QPoint()), canvas->size()) : QRect();
  }
  QAccessible::Role role() const override { return QAccessible::Graphic; }
  QAccessible::State state() const override {
    QAccessible::State state;
    auto* canvas = static_cast<MapCanvas*>(object());
    state.invisible = !canvas || !canvas->isVisible();
    state.focusable = true;
    // When a pill has the keyboard, the pill alone reports the focus, although the canvas widget
    // holds it for Qt.
    state.focused = canvas && canvas->hasFocus() && !focusChild();
    return state;
  }
  QAccessibleInterface* focusChild() const override {
    MapCanvasHost* map = host();
    if (!map) return nullptr;
    const QStringList ids = map->builtPills();
    for (int i = 0; i < ids.size(); ++i) {
      // Relies on pill() answering for each id that builtPills() lists.
      if (map->pill(ids[i])->hasFocus()) return child(i);
    }
    return nullptr;
  }

 private:
  mutable std::map<QString, QAccessible::Id> children_;
};

}  // namespace

// Draws in two passes: first the branches, from ready routes where there are some and from a
// computed shape otherwise, then the cross-links in their own colour on top.
void MapLines::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(Qt::NoBrush);
  std::set<std::pair<QString, QString>> routed;
  painter->setPen(QPen(inputs.lineColor, 1.4));
  for (const MapRoute& route : inputs.routes) {
    // A route too short to draw is not noted as routed either, so its branch still gets a computed
    // line below.
    if (route.points.size() < 2) continue;
    QPolygonF line;
    // Subtracting the origin turns the route's points into this item's own coordinates.
    for (const QPointF& point : route.points) line << point - inputs.origin;
    painter->drawPolyline(line);
    routed.insert({route.fromId, route.toId});
  }
  for (const auto& branch : inputs.branches) {
    // The pair is ordered: a route from A to B does not stand in for a branch from B to A.
    if (routed.contains(branch)) continue;
    if (const auto shape = mapLineShape(inputs, branch.first, branch.second, {}, false)) {
      painter->drawPath(shape->path);
    }
  }
  painter->setPen(QPen(inputs.linkColor, 1.4));
  for (const MapConnection& edge : inputs.connections) {
    if (edge.archived()) continue;
    // Texts are read as optional, unlike in the MapConnection accessors, so that a record lacking
    // one does not throw in the middle of painting.
    const QString label = optionalRecordText(edge.record(), "label").value_or(QString());
    const auto shape = mapLineShape(inputs, optionalRecordText(edge.record(), "from_id").value_or(QString()),
                                    optionalRecordText(edge.record(), "to_id").value_or(QString()), label, true);
    if (!shape) continue;
    painter->drawPath(shape->path);
    if (shape->labelRect) paintMapLabel(*painter, inputs.labelFont, *shape->labelRect, label);
  }
}

MapPill::MapPill(MapCanvasHost& host, QString id) : host_(host), id_(std::move(id)) {
  // Without this flag the pill could not take the keyboard, and the focus and key handlers below
  // would not run.
  setFlag(ItemIsFocusable);
  setAcceptHoverEvents(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setCursor(Qt::PointingHandCursor);
  fill_.setDuration(200);
  // The animation does not draw by itself; each new value asks for a repaint, and paint() picks up
  // the colour through fillColor().
  QObject::connect(&fill_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void MapPill::set(QSizeF size, QString text, QString label, std::optional<QString> sourceLabel, bool selected, bool parent,
                bool collapsed, bool sources, QFont font, const ThemeColors& colors) {
  // Qt needs this before the bounds change, so it must stay ahead of the assignment to size_;
  // otherwise the scene may keep a stale index entry or leave traces of the old outline.
  prepareGeometryChange();
  sourceLabel_ = std::move(sourceLabel);
  size_ = size;
  text_ = std::move(text);
  label_ = std::move(label);
  parent_ = parent;
  collapsed_ = collapsed;
  sources_ = sources;
  font_ = std::move(font);
  colors_ = colors;
  selected_ = selected;
  const QColor target = selected ? colors.primaryContainer : colors.surfaceContainerLow;
  // The first call finds target_ invalid and skips the animation, so a new pill appears in its
  // colour at once. Later changes start from what fillColor() gives before target_ moves on, and a
  // call with the same colour leaves a running animation alone.
  if (target_.isValid() && target != target_) {
    fill_.stop();
    fill_.setStartValue(fillColor());
    fill_.setEndValue(target);
    target_ = target;
    fill_.start();
  }
  target_ = target;
  foldTip_ = parent ? (collapsed ? QStringLiteral("Expand branch") : QStringLiteral("Collapse branch")) : QString();
  setToolTip(foldTip_);
  update();
}

namespace {

// The width the source label takes: one line, at most 110.
double sourceLabelWidth(const QFont& font, const QString& label) {
  // The extra 4 is the gap before the text. An advance of 60 takes 64, of which the text gets 60;
  // an advance of 150 is capped at 110, and paint() elides the text to 106.
  return std::min(110.0, QFontMetricsF(font).horizontalAdvance(label) + 4);
}

}  // namespace

// Repeats the right-to-left arithmetic of paint(), so both must change together. For a pill 280
// wide with no fold and a label advance of 60, right is 264 and the width 24 + 64 = 88, giving 176
// to 264; paint() likewise ends its source part at 176.
QRectF MapPill::sourceRect() const {
  if (!sources_) return {};
  const double right = parent_ ? foldRect().left() : size_.width() - 16;
  const double width = 24 + (sourceLabel_ ? sourceLabelWidth(font_, *sourceLabel_) : 0);
  return {right - width, 0, width, size_.height()};
}

void MapPill::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
  // Over the source area the tip shows the full source label, which paint() may have cut short.
  const bool overSource = sourceLabel_ && sourceRect().contains(event->pos());
  const QString tip = overSource ? *sourceLabel_ : foldTip_;
  if (toolTip() != tip) setToolTip(tip);
  QGraphicsObject::hoverMoveEvent(event);
}

QPainterPath MapPill::shape() const {
  QPainterPath path;
  const double radius = size_.height() / 2;
  // The inset of half a pixel keeps the 1-wide border, centred on this path, within the bounds. Qt
  // also uses the shape for hit tests, so the corners outside the curve take no clicks.
  path.addRoundedRect(boundingRect().adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  return path;
}

void MapPill::focusInEvent(QFocusEvent* event) {
  // Any way of gaining focus selects the topic, so keyboard moves and clicks need no separate
  // selection step.
  host_.selectTopic(id_);
  update();
  // A canvas taller than what a note's column shows of it: the column
  // brings the topic that takes the keyboard into view too (a click takes
  // one in view).
  if (event->reason() != Qt::MouseFocusReason) {
    QGraphicsView* view = host_.canvas();
    revealInScrollAreas(view->viewport(), view->mapFromScene(sceneBoundingRect()).boundingRect(), kRevealMargin);
  }
  auto* canvas = dynamic_cast<MapCanvas*>(host_.canvas());
  // The canvas decides when to announce the focus, because it may be in the middle of taking the
  // keyboard; with another kind of view it is announced at once.
  if (canvas) {
    canvas->topicFocused(*this);
  } else {
    tellFocus();
  }
}

void MapPill::tellFocus() {
  // Assistive technology follows the focus onto the topic.
  QAccessibleInterface* canvas = QAccessible::queryAccessibleInterface(host_.canvas());
  // The index must come from builtPills(), the same list by which the accessible canvas numbers
  // its children. A topic not in it is not announced.
  const qsizetype index = host_.builtPills().indexOf(id_);
  if (QAccessibleInterface* topic = canvas && index >= 0 ? canvas->child(int(index)) : nullptr) {
    QAccessibleEvent event(topic, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
  }
}

void MapPill::keyPressEvent(QKeyEvent* event) {
  // Keys of the numeric keypad carry their own modifier; dropping it makes its arrows and Enter
  // work like the main ones. Shift+Left still counts as modified and is ignored below.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const int key = event->key();
  if (modifiers == Qt::NoModifier && (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up ||
                                      key == Qt::Key_Down)) {
    host_.moveFocus(id_, key);
    return;
  }
  if (modifiers == Qt::NoModifier && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
    runDetached(host_.showSources(id_));
    return;
  }
  // Ignoring the event lets Qt offer it further, so other shortcuts keep working while a pill has
  // the focus.
  event->ignore();
}

void MapCanvas::focusInEvent(QFocusEvent* event) {
  // The base handler may pass the focus to a pill at once, which calls topicFocused() from inside
  // this function. The flag keeps that call silent, also during onFocusWithoutTopic(), and must be
  // cleared only after both.
  taking_ = true;
  QGraphicsView::focusInEvent(event);
  // A click gives the focus to the topic under it, or to none.
  if (event->reason() != Qt::MouseFocusReason && scene() && !scene()->focusItem() && onFocusWithoutTopic) {
    onFocusWithoutTopic();
  }
  taking_ = false;
  // Qt tells assistive technology of the canvas taking the keyboard once
  // this event is done, after the topic that took it with the canvas: the
  // topic is told after that, so that a screen reader ends on the topic.
  if (!scene() || !dynamic_cast<MapPill*>(scene()->focusItem())) return;
  untold_ = true;
  // Queued with the canvas as context, so Qt drops the call if the canvas is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        auto* topic = scene() ? dynamic_cast<MapPill*>(scene()->focusItem()) : nullptr;
        // Focus is read anew, since it may have moved or left while the call waited. The flag is
        // cleared whatever the outcome, and a second queued call, or one overtaken by
        // topicFocused(), finds it false and says nothing twice.
        if (std::exchange(untold_, false) && topic && hasFocus()) topic->tellFocus();
      },
      Qt::QueuedConnection);
}

QVariant MapCanvas::inputMethodQuery(Qt::InputMethodQuery query) const {
  // Where the keyboard is inside the canvas: its focused topic, which the
  // areas around the canvas bring into view as they would a text's cursor.
  auto* topic = query == Qt::ImCursorRectangle && scene() ? dynamic_cast<MapPill*>(scene()->focusItem()) : nullptr;
  // mapFromScene() answers in viewport coordinates while the query expects those of the widget,
  // hence the shift by the viewport's position.
  if (topic) return mapFromScene(topic->sceneBoundingRect()).boundingRect().translated(viewport()->pos());
  return QGraphicsView::inputMethodQuery(query);
}

void MapCanvas::topicFocused(MapPill& topic) {
  // Silent while focusInEvent() runs, which queues the announcement itself. At other times the
  // topic is told now, and a pending announcement is cancelled so that it is not repeated.
  if (taking_) return;
  untold_ = false;
  topic.tellFocus();
}

void MapPill::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(QPen(selected_ ? colors_.primary : colors_.outlineVariant, 1));
  painter->setBrush(fillColor());
  painter->drawPath(shape());
  if (hasFocus()) {
    // The focus ring: 2 wide in primary, a little inside the pill's edge,
    // so that it reads apart from the selected topic's border.
    painter->setPen(QPen(colors_.primary, 2));
    painter->setBrush(Qt::NoBrush);
    const double radius = size_.height() / 2 - 4;
    painter->drawRoundedRect(boundingRect().adjusted(4, 4, -4, -4), radius, radius);
  }
  // From here right is the edge of the space still free: fold icon, source label and link icon
  // each take their part from it, and the title gets what remains. Any change in the order or the
  // widths has to be matched in sourceRect().
  double right = size_.width() - 16;
  if (parent_) {
    const QRectF fold = foldRect();
    painter->drawPixmap(QPointF(fold.center().x() - 10, fold.center().y() - 10),
                        makeIcon(collapsed_ ? Icon::chevronRight : Icon::expandMore, colors_.onSurfaceVariant, 20).pixmap(20));
    right = fold.left();
  }
  painter->setFont(font_);
  painter->setPen(selected_ ? colors_.onPrimaryContainer : colors_.onSurface);
  const QFontMetricsF metrics(font_);
  if (sources_) {
    if (sourceLabel_) {
      const double width = sourceLabelWidth(font_, *sourceLabel_);
      painter->drawText(QRectF(right - width + 4, 0, width - 4, size_.height()), Qt::AlignVCenter | Qt::AlignLeft,
                        metrics.elidedText(*sourceLabel_, Qt::ElideRight, width - 4));
      right -= width;
    }
    painter->drawPixmap(QPointF(right - 18, size_.height() / 2 - 9),
                        makeIcon(Icon::link, colors_.onSurfaceVariant, 18).pixmap(18));
    right -= 24;
  }
  // On a narrow pill the parts on the right can use up the space; the limit keeps the title's
  // width from going negative.
  const double width = std::max(0.0, right - 16);
  painter->drawText(QRectF(16, 0, width, size_.height()), Qt::AlignVCenter | Qt::AlignLeft,
                    metrics.elidedText(label_, Qt::ElideRight, width));
}

void MapPill::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  // Screen coordinates are kept because the pill itself moves under the pointer when the view
  // scrolls.
  pressed_ = event->screenPos();
  dragging_ = false;
  if (foldRect().contains(event->pos())) {
    // A press on the fold acts immediately. Clearing pressed_ makes the move and release that
    // follow do nothing, so folding neither drags nor opens the sources.
    pressed_.reset();
    host_.pressFold(id_);
  }
  event->accept();
}

void MapPill::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
  if (!pressed_) return;
  const QPoint global = event->screenPos();
  if (host_.narrow()) {
    // The narrow layout scrolls instead of dragging.
    const QPoint step = global - *pressed_;
    QScrollBar* bar = host_.canvas()->verticalScrollBar();
    // Scrolls by the step since the last event, so the content follows the finger or pointer: from
    // y 300 to 290 the step is -10 and the bar goes up by 10. Setting dragging_ keeps the release
    // from counting as a click.
    bar->setValue(bar->value() - step.y());
    pressed_ = global;
    dragging_ = true;
    return;
  }
  if (!dragging_) {
    // Small shakes still count as a click: with a start distance of 10, a move by 4 and 5 adds up
    // to 9 and starts nothing.
    if ((global - *pressed_).manhattanLength() < QApplication::startDragDistance()) return;
    dragging_ = true;
    // The drag begins from the press point, not the current one, so the distance covered before
    // the threshold is not lost.
    host_.beginDrag(id_, *pressed_);
  }
  host_.updateDrag(id_, global);
}

void MapPill::mouseReleaseEvent(QGraphicsSceneMouseEvent*) {
  if (!pressed_) return;
  pressed_.reset();
  // Both states are cleared before the host is called. A wide-layout drag ends through endDrag(),
  // a narrow scroll needs nothing more, and a press without a drag opens the sources, as Enter and
  // Space do.
  if (std::exchange(dragging_, false)) {
    if (!host_.narrow()) runDetached(host_.endDrag(id_));
    return;
  }
  runDetached(host_.showSources(id_));
}

QAccessibleInterface* mapCanvasAccessible(const QString&, QObject* object) {
  auto* canvas = dynamic_cast<MapCanvas*>(object);
  // Null for other objects tells Qt to go on to its other accessibility factories; a returned
  // interface is owned by Qt from then on.
  return canvas ? new MapCanvasAccessible(canvas) : nullptr;
}

}  // namespace zelvan::ui
