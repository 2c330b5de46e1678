#include "mind_maps/mind_map_view.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QDialog>
#include <QFontMetricsF>
#include <QGraphicsObject>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

#include "engine/engine_record.h"
#include "engine/format_error.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "json/write.h"
#include "translation/translation_widgets.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr double kMapMargin = 20;
constexpr double kMapPillCull = 100;
constexpr double kMapLineCull = 240;
constexpr double kMapMinPosition = 24;
constexpr double kMapMaxPosition = 1'000'000;
constexpr double kMapNudgeStep = 32;
constexpr auto kMapHoverDelay = std::chrono::milliseconds(400);
constexpr auto kMapImportPause = std::chrono::milliseconds(16);
const QString kMapChangeFailure = QStringLiteral("Could not save this map change. Saved topics are retained.");

double clampMapPosition(double value) { return std::clamp(value, kMapMinPosition, kMapMaxPosition); }

ThemeColors mapColors(const QWidget* view) {
  return themeColors(themeBrightness(view).value_or(Brightness::light));
}

std::optional<double> mapNumber(const Value& record, std::string_view key) {
  const Value* member = record.find(key);
  if (!member || !member->is_number()) return std::nullopt;
  return member->to_double();
}

double mapRequiredNumber(const Value& record, std::string_view key, const char* what) {
  const auto number = mapNumber(record, key);
  if (!number) throw FormatError(std::string("the mind map answered ") + what + " without a number " + std::string(key));
  return *number;
}

const core::json::Array& mapRequiredList(const Value& record, std::string_view key, const char* what) {
  const Value* member = record.find(key);
  if (!member || !member->is_array()) throw FormatError(std::string("the mind map answered ") + what + " without a list " + std::string(key));
  return member->as_array();
}

std::optional<QString> mapParentOf(const MapNode& node) { return optionalRecordText(node.record(), "parent_id"); }

bool mapArchived(const MapNode& node) {
  const Value* group = node.record().find("archive_group");
  return group && !group->is_null();
}

QString mapNodeText(const MapNode& node) { return optionalRecordText(node.record(), "text").value_or(QString()); }

// A dialog titled `title` with one button per option; the chosen option's
// result lands in `chosen`. Without options it shows `empty`.
QDialog* makeMapChoiceDialog(QWidget* parent, const QString& title,
                             const std::vector<std::pair<QString, QString>>& options,
                             const std::shared_ptr<std::optional<QString>>& chosen, const QString& empty) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setObjectName(QStringLiteral("map-choice-dialog"));
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(new QLabel(title, dialog));
  if (options.empty() && !empty.isEmpty()) column->addWidget(new QLabel(empty, dialog));
  for (const auto& [label, result] : options) {
    auto* button = new QPushButton(label, dialog);
    button->setAccessibleName(label);
    column->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, chosen, result = result] {
      *chosen = result;
      dialog->accept();
    });
  }
  if (options.empty()) {
    auto* close = new QPushButton(QStringLiteral("Close"), dialog);
    close->setAccessibleName(QStringLiteral("Close"));
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    column->addWidget(close);
  }
  return dialog;
}

// The chosen option's result; none when the dialog was dismissed.
QCoro::Task<std::optional<QString>> chooseMapOption(QWidget* parent, QString title,
                                                    std::vector<std::pair<QString, QString>> options,
                                                    QString empty = {}) {
  auto chosen = std::make_shared<std::optional<QString>>();
  QDialog* dialog = makeMapChoiceDialog(parent, title, options, chosen, empty);
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  co_return std::optional<QString>(*chosen);
}

}  // namespace

// ---- labels, sizes and bounds ----

QString mapTopicLabel(const QString& text) {
  QString collapsed;
  bool blank = false;
  for (const QChar c : text) {
    if (c.isSpace()) {
      blank = true;
      continue;
    }
    if (blank && !collapsed.isEmpty()) collapsed += u' ';
    blank = false;
    collapsed += c;
  }
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, collapsed);
  int count = 0;
  qsizetype cut = -1;
  for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) {
    ++count;
    if (count == 47) cut = at;
    if (count > 48) return collapsed.left(cut) + QStringLiteral("…");
  }
  return collapsed;
}

QFont mapPillFont(double textScale) {
  QFont font(QString::fromLatin1(kSansFamily));
  font.setPixelSize(std::max(1, int(std::lround(14 * textScale))));
  font.setWeight(QFont::Medium);
  return font;
}

QSizeF measureMapTopic(const MapTopicMeasure& topic, const QFont& font, double maxWidth) {
  const QFontMetricsF metrics(font);
  const double lineHeight = font.pixelSize() * 1.2;
  const double labelWidth = metrics.horizontalAdvance(topic.label);
  double extra = topic.hasSources ? 24 : 0;
  if (topic.sourceLabel) extra += std::min(110.0, metrics.horizontalAdvance(*topic.sourceLabel) + 4);
  if (topic.hasChildren) extra += 44;
  const double width = std::clamp(labelWidth + 32 + extra, 72.0, std::max(72.0, maxWidth));
  return {width, std::max(44.0, lineHeight + 20)};
}

QRectF mapBounds(const std::vector<QRectF>& topics) {
  if (topics.empty()) return {0, 0, 400, 300};
  double right = 0, bottom = 0;
  for (const QRectF& rect : topics) {
    right = std::max(right, rect.right());
    bottom = std::max(bottom, rect.bottom());
  }
  return {0, 0, right, bottom};
}

// ---- lines ----

std::optional<MapLineShape> mapLineShape(const MapLineInputs& in, const QString& fromId, const QString& toId,
                                         const QString& label, bool connection) {
  const auto from = in.points.find(fromId);
  const auto to = in.points.find(toId);
  if (from == in.points.end() || to == in.points.end()) return std::nullopt;
  const auto sizeFor = [&in](const QString& id) {
    const auto found = in.sizes.find(id);
    return found == in.sizes.end() ? QSizeF(120, 44) : found->second;
  };
  const QPointF a = from->second, b = to->second;
  const QSizeF as = sizeFor(fromId), bs = sizeFor(toId);
  const bool sideLoop = connection && std::abs(a.x() - b.x()) < as.width();
  const bool horizontal = connection || !in.topToBottom;
  QPointF start, end;
  if (horizontal) {
    start = {a.x() + as.width(), a.y() + as.height() / 2};
    end = {sideLoop ? b.x() + bs.width() : b.x(), b.y() + bs.height() / 2};
  } else {
    start = {a.x() + as.width() / 2, a.y() + as.height()};
    end = {b.x() + bs.width() / 2, b.y()};
  }
  const QRectF span = QRectF(start, end).normalized().adjusted(-kMapLineCull, -kMapLineCull, kMapLineCull, kMapLineCull);
  if (!span.intersects(in.visible)) return std::nullopt;
  const double bendX = sideLoop ? std::max(start.x(), end.x()) + 40 : (start.x() + end.x()) / 2;
  const double midY = (start.y() + end.y()) / 2;

  MapLineShape shape;
  shape.path.moveTo(start);
  if (!in.narrow || connection) {
    if (horizontal) {
      shape.path.cubicTo({bendX, start.y()}, {bendX, end.y()}, end);
    } else {
      shape.path.cubicTo({start.x(), midY}, {end.x(), midY}, end);
    }
  } else {
    const double g = std::min(a.x(), b.x()) + 8;
    shape.path.lineTo(g, start.y());
    shape.path.lineTo(g, end.y() - 8);
    shape.path.quadTo({g, end.y()}, {g + 8, end.y()});
    shape.path.lineTo(end);
  }
  if (!label.isEmpty()) {
    const QFontMetricsF metrics(in.labelFont);
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, 160, 1e6), Qt::TextWordWrap, label);
    const double height = std::min(bounds.height(), metrics.lineSpacing() * 2);
    const double width = std::min(160.0, bounds.width());
    const double x = sideLoop ? bendX + 6 : bendX - width / 2;
    shape.labelRect = QRectF(x, midY - height - 4, width, height);
  }
  return shape;
}

namespace {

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

}  // namespace

// Every line of the map, below the pills.
class MapLines final : public QGraphicsItem {
 public:
  MapLineInputs inputs;

  void setArea(QRectF area) {
    prepareGeometryChange();
    area_ = area;
  }

  QRectF boundingRect() const override { return area_; }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    std::set<std::pair<QString, QString>> routed;
    painter->setPen(QPen(inputs.lineColor, 1.4));
    for (const MapRoute& route : inputs.routes) {
      if (route.points.size() < 2) continue;
      QPolygonF line;
      for (const QPointF& point : route.points) line << point - inputs.origin;
      painter->drawPolyline(line);
      routed.insert({route.fromId, route.toId});
    }
    for (const auto& branch : inputs.branches) {
      if (routed.contains(branch)) continue;
      if (const auto shape = mapLineShape(inputs, branch.first, branch.second, {}, false)) {
        painter->drawPath(shape->path);
      }
    }
    painter->setPen(QPen(inputs.linkColor, 1.4));
    for (const MapConnection& edge : inputs.connections) {
      if (edge.archived()) continue;
      const QString label = optionalRecordText(edge.record(), "label").value_or(QString());
      const auto shape = mapLineShape(inputs, optionalRecordText(edge.record(), "from_id").value_or(QString()),
                                      optionalRecordText(edge.record(), "to_id").value_or(QString()), label, true);
      if (!shape) continue;
      painter->drawPath(shape->path);
      if (shape->labelRect) paintMapLabel(*painter, inputs.labelFont, *shape->labelRect, label);
    }
  }

 private:
  QRectF area_;
};

// One topic: a stadium with its label, its link mark and its fold control.
class MapPill final : public QGraphicsObject {
 public:
  MapPill(MindMapView& view, QString id) : view_(view), id_(std::move(id)) {
    setFlag(ItemIsFocusable);
    setAcceptHoverEvents(true);
    setAcceptedMouseButtons(Qt::LeftButton);
    setCursor(Qt::PointingHandCursor);
    fill_.setDuration(200);
    QObject::connect(&fill_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  }

  const QString& id() const { return id_; }
  const QString& text() const { return text_; }
  QColor fillColor() const {
    return fill_.state() == QAbstractAnimation::Running ? fill_.currentValue().value<QColor>() : target_;
  }

  void set(QSizeF size, QString text, QString label, std::optional<QString> sourceLabel, bool selected, bool parent,
           bool collapsed, bool sources, QFont font, const ThemeColors& colors) {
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
    if (target_.isValid() && target != target_) {
      fill_.stop();
      fill_.setStartValue(fillColor());
      fill_.setEndValue(target);
      target_ = target;
      fill_.start();
    }
    target_ = target;
    setToolTip(parent ? (collapsed ? QStringLiteral("Expand branch") : QStringLiteral("Collapse branch")) : QString());
    update();
  }

  QRectF boundingRect() const override { return {QPointF(), size_}; }
  QPainterPath shape() const override {
    QPainterPath path;
    const double radius = size_.height() / 2;
    path.addRoundedRect(boundingRect().adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    return path;
  }
  QRectF foldRect() const { return parent_ ? QRectF(size_.width() - 16 - 44, 0, 44, size_.height()) : QRectF(); }

  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(selected_ ? colors_.primary : colors_.outlineVariant, 1));
    painter->setBrush(fillColor());
    painter->drawPath(shape());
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
        const double width = std::min(110.0, metrics.horizontalAdvance(*sourceLabel_) + 4);
        painter->drawText(QRectF(right - width + 4, 0, width - 4, size_.height()), Qt::AlignVCenter | Qt::AlignLeft,
                          metrics.elidedText(*sourceLabel_, Qt::ElideRight, width - 4));
        right -= width;
      }
      painter->drawPixmap(QPointF(right - 18, size_.height() / 2 - 9),
                          makeIcon(Icon::link, colors_.onSurfaceVariant, 18).pixmap(18));
      right -= 24;
    }
    const double width = std::max(0.0, right - 16);
    painter->drawText(QRectF(16, 0, width, size_.height()), Qt::AlignVCenter | Qt::AlignLeft,
                      metrics.elidedText(label_, Qt::ElideRight, width));
  }

 protected:
  void hoverEnterEvent(QGraphicsSceneHoverEvent*) override { view_.hoverTopic(id_); }
  void hoverLeaveEvent(QGraphicsSceneHoverEvent*) override { view_.leaveTopic(id_); }
  void focusInEvent(QFocusEvent*) override { view_.selectTopic(id_); }
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override {
    pressed_ = event->screenPos();
    dragging_ = false;
    if (foldRect().contains(event->pos())) {
      pressed_.reset();
      view_.pressFold(id_);
    }
    event->accept();
  }
  void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override {
    if (!pressed_) return;
    const QPoint global = event->screenPos();
    if (view_.narrow()) {
      // The narrow layout scrolls instead of dragging.
      const QPoint step = global - *pressed_;
      QScrollBar* bar = view_.canvas()->verticalScrollBar();
      bar->setValue(bar->value() - step.y());
      pressed_ = global;
      dragging_ = true;
      return;
    }
    if (!dragging_) {
      if ((global - *pressed_).manhattanLength() < QApplication::startDragDistance()) return;
      dragging_ = true;
      view_.beginDrag(id_, *pressed_);
    }
    view_.updateDrag(id_, global);
  }
  void mouseReleaseEvent(QGraphicsSceneMouseEvent*) override {
    if (!pressed_) return;
    pressed_.reset();
    if (std::exchange(dragging_, false)) {
      if (!view_.narrow()) runDetached(view_.endDrag(id_));
      return;
    }
    runDetached(view_.showSources(id_));
  }

 private:
  MindMapView& view_;
  QString id_;
  QString text_;
  QString label_;
  std::optional<QString> sourceLabel_;
  QSizeF size_;
  bool selected_ = false;
  bool parent_ = false;
  bool collapsed_ = false;
  bool sources_ = false;
  QFont font_;
  ThemeColors colors_;
  QVariantAnimation fill_;
  QColor target_;
  std::optional<QPoint> pressed_;
  bool dragging_ = false;
};

class MapCanvas final : public QGraphicsView {
 public:
  using QGraphicsView::QGraphicsView;
  std::function<void()> onResize;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QGraphicsView::resizeEvent(event);
    if (onResize) onResize();
  }
};

// The canvas announces the built pills as buttons named by their topic's text.
class MapPillAccessible final : public QAccessibleInterface {
 public:
  MapPillAccessible(MindMapView* view, QString id) : view_(view), id_(std::move(id)) {}
  bool isValid() const override { return view_ && view_->pill(id_); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_->canvas()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text kind) const override {
    MapPill* pill = isValid() ? view_->pill(id_) : nullptr;
    return pill && kind == QAccessible::Name ? pill->text() : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    MapPill* pill = isValid() ? view_->pill(id_) : nullptr;
    if (!pill) return {};
    QGraphicsView* canvas = view_->canvas();
    const QRect local = canvas->mapFromScene(pill->sceneBoundingRect()).boundingRect();
    return QRect(canvas->viewport()->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state;
    state.focusable = true;
    MapPill* pill = isValid() ? view_->pill(id_) : nullptr;
    state.focused = pill && pill->hasFocus();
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
      if (!owner_.isValid()) return;
      if (name == pressAction()) runDetached(owner_.view_->showSources(owner_.id_));
      if (name == setFocusAction()) owner_.view_->pill(owner_.id_)->setFocus();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

   private:
    MapPillAccessible& owner_;
  };
  QPointer<MindMapView> view_;
  QString id_;
  Actions actions_{*this};
};

class MapCanvasAccessible final : public QAccessibleObject {
 public:
  explicit MapCanvasAccessible(MapCanvas* canvas) : QAccessibleObject(canvas) {}
  ~MapCanvasAccessible() override {
    for (const auto& [id, child] : children_) QAccessible::deleteAccessibleInterface(child);
  }
  MindMapView* view() const {
    auto* canvas = static_cast<MapCanvas*>(object());
    return canvas ? qobject_cast<MindMapView*>(canvas->parentWidget()->parentWidget()) : nullptr;
  }
  QAccessibleInterface* parent() const override {
    QObject* above = object() ? object()->parent() : nullptr;
    return above ? QAccessible::queryAccessibleInterface(above) : nullptr;
  }
  QAccessibleInterface* child(int index) const override {
    MindMapView* map = view();
    if (!map) return nullptr;
    const QStringList ids = map->builtPills();
    if (index < 0 || index >= ids.size()) return nullptr;
    QAccessible::Id& slot = children_[ids[index]];
    if (!slot || !QAccessible::accessibleInterface(slot)) {
      slot = QAccessible::registerAccessibleInterface(new MapPillAccessible(map, ids[index]));
    }
    return QAccessible::accessibleInterface(slot);
  }
  int childCount() const override {
    MindMapView* map = view();
    return map ? int(map->builtPills().size()) : 0;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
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
  QAccessible::State state() const override { return {}; }

 private:
  mutable std::map<QString, QAccessible::Id> children_;
};

namespace {

QAccessibleInterface* mapCanvasAccessible(const QString&, QObject* object) {
  auto* canvas = dynamic_cast<MapCanvas*>(object);
  return canvas ? new MapCanvasAccessible(canvas) : nullptr;
}

}  // namespace

// ---- the outline ----

namespace {

constexpr int kMapOutlineRowHeight = 56;
constexpr int kMapMenuItemHeight = 48;
const QString kMapNoSourceLine =
    QStringLiteral("No source is linked to this topic. Audio cannot be inferred from its text.");

// A tappable outline entry: a title over a subtitle; screen readers read the
// title as its name and the subtitle as its description.
class MapOutlineEntry final : public QAbstractButton {
 public:
  MapOutlineEntry(const QString& title, const QString& subtitle, bool selected, QWidget* parent)
      : QAbstractButton(parent), subtitle_(subtitle), selected_(selected) {
    setText(title);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {200, kMapOutlineRowHeight - 8}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const ThemeColors colors = mapColors(this);
    if (selected_ || hasFocus()) {
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(selected_ ? colors.primaryContainer : colors.surfaceContainerLow);
      painter.drawRoundedRect(rect(), 8, 8);
    }
    QFont title = font();
    title.setWeight(QFont::Medium);
    const QFontMetrics titleMetrics(title);
    QFont small = font();
    small.setPixelSize(std::max(1, int(std::lround(QFontInfo(font()).pixelSize() * 0.85))));
    const QFontMetrics smallMetrics(small);
    const int width = std::max(0, this->width() - 16);
    const int top = (height() - titleMetrics.height() - smallMetrics.height()) / 2;
    painter.setFont(title);
    painter.setPen(selected_ ? colors.onPrimaryContainer : colors.onSurface);
    painter.drawText(QRect(8, top, width, titleMetrics.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     titleMetrics.elidedText(text(), Qt::ElideRight, width));
    painter.setFont(small);
    painter.setPen(colors.onSurfaceVariant);
    painter.drawText(QRect(8, top + titleMetrics.height(), width, smallMetrics.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, smallMetrics.elidedText(subtitle_, Qt::ElideRight, width));
  }

 private:
  QString subtitle_;
  bool selected_;
};

// A menu of `items` under `anchor`, built now; the chosen item's value goes
// to `chosen`. It shows without waiting for the choice.
void popupMapMenu(QWidget* anchor, const std::vector<MapMenuItem>& items, std::function<void(QString)> chosen) {
  auto* menu = new QMenu(anchor);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setObjectName(QStringLiteral("map-menu"));
  menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: %1px; }").arg(kMapMenuItemHeight - 8));
  for (const MapMenuItem& item : items) {
    QAction* entry = menu->addAction(item.label);
    entry->setEnabled(item.enabled);
    QObject::connect(entry, &QAction::triggered, anchor, [chosen, value = item.value] { chosen(value); });
  }
  menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
}

}  // namespace

// The outline's list: rows of one height, of which only those in the visible
// area are built, each by the view when it scrolls into sight.
class MapOutline final : public QAbstractScrollArea {
 public:
  using Maker = std::function<QWidget*(std::size_t index, QWidget* parent)>;

  MapOutline(Maker make, QWidget* parent) : QAbstractScrollArea(parent), make_(std::move(make)) {
    setObjectName(QStringLiteral("map-outline"));
    setAccessibleName(QStringLiteral("Map outline"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setAccessibleName(QStringLiteral("Scroll the outline"));
  }

  // Every row is built afresh for the current map.
  void setCount(std::size_t count) {
    count_ = count;
    for (auto& [index, row] : built_) retire(row);
    built_.clear();
    layOut();
  }
  std::size_t count() const { return count_; }
  QWidget* row(std::size_t index) const {
    const auto found = built_.find(index);
    return found == built_.end() ? nullptr : found->second;
  }
  std::vector<std::size_t> builtRows() const {
    std::vector<std::size_t> out;
    for (const auto& [index, row] : built_) out.push_back(index);
    return out;
  }
  void scrollToRow(std::size_t index) { verticalScrollBar()->setValue(int(index) * kMapOutlineRowHeight); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QAbstractScrollArea::resizeEvent(event);
    layOut();
  }
  void scrollContentsBy(int, int) override { layOut(); }

 private:
  static void retire(QWidget* row) {
    row->hide();
    row->deleteLater();
  }
  void layOut() {
    if (laying_) return;
    laying_ = true;
    QScrollBar* bar = verticalScrollBar();
    const int page = viewport()->height();
    bar->setRange(0, std::max(0, int(count_) * kMapOutlineRowHeight - page));
    bar->setPageStep(page);
    bar->setSingleStep(kMapOutlineRowHeight / 2);
    const int top = bar->value();
    const std::size_t first = std::size_t(top / kMapOutlineRowHeight);
    const std::size_t end = std::min(count_, std::size_t((top + page) / kMapOutlineRowHeight + 1));
    for (auto it = built_.begin(); it != built_.end();) {
      if (it->first < first || it->first >= end) {
        retire(it->second);
        it = built_.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t index = first; index < end; ++index) {
      QWidget*& row = built_[index];
      if (!row) {
        row = make_(index, viewport());
        row->show();
      }
      row->setGeometry(0, int(index) * kMapOutlineRowHeight - top, viewport()->width(), kMapOutlineRowHeight);
    }
    laying_ = false;
  }

  Maker make_;
  std::size_t count_ = 0;
  std::map<std::size_t, QWidget*> built_;
  bool laying_ = false;
};

// ---- the topic dialog ----

// How the topic dialog closed: with an action value or none, and what the
// host does once it has closed.
struct MapSourcesOutcome {
  std::optional<QString> chosen;
  std::function<void()> after;
};

QString mapClockText(std::int64_t ms) {
  const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

namespace {

std::optional<std::int64_t> mapInteger(const Value& record, std::string_view key) {
  const Value* member = record.find(key);
  if (!member || !member->is_integer()) return std::nullopt;
  return member->to_i64();
}

bool mapIsString(const Value& record, std::string_view key) {
  const Value* member = record.find(key);
  return member && member->is_string();
}

struct MapSourcesInputs {
  QString text;
  bool fromSubtopics = false;
  // Whether there is anything to ask the engine for.
  bool loads = false;
  std::function<QCoro::Task<MapSourceResult>()> loader;
  std::vector<MapMenuItem> actions;
  bool offerEdits = true;
  std::function<void(const Value&)> openSource;
  std::function<void(const Value&)> play;
  std::function<void(const QString&)> findRelated;
  std::function<QWidget*(QWidget*, const QString&)> relatedPanel;
};

QString mapStatusLine(const std::optional<QString>& status) {
  if (status == QLatin1String("unmatched")) return QStringLiteral("No matching passage was found in the saved source.");
  if (status == QLatin1String("ambiguous")) {
    return QStringLiteral("Several passages could match this topic; no audio link was selected.");
  }
  if (status == QLatin1String("matched")) return QStringLiteral("Automatically matched to the saved transcript.");
  return kMapNoSourceLine;
}

QLabel* mapSelectableText(const QString& text, QWidget* parent) {
  QLabel* label = wrappedLabel(text, nullptr, parent);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// A topic's full text, its edits and its sources.
class MapSourcesDialog final : public QDialog {
 public:
  MapSourcesDialog(MapSourcesInputs inputs, std::shared_ptr<MapSourcesOutcome> outcome, QWidget* parent)
      : QDialog(parent), inputs_(std::move(inputs)), outcome_(std::move(outcome)) {
    setObjectName(QStringLiteral("map-topic-dialog"));
    setWindowTitle(QStringLiteral("Topic"));
    setAttribute(Qt::WA_DeleteOnClose);
    setMaximumWidth(680);
    if (const QScreen* screen = parent ? parent->screen() : nullptr) {
      setMaximumHeight(int(screen->availableGeometry().height() * 0.82));
    }
    auto* outer = new QVBoxLayout(this);
    auto* scroller = new QWidget(this);
    QVBoxLayout* column = scrollingColumn(scroller);
    outer->addWidget(scroller, 1);

    column->addWidget(mapSelectableText(inputs_.text, column->parentWidget()));
    auto* controls = new QHBoxLayout;
    if (inputs_.offerEdits) {
      for (const auto& [label, value] : {std::pair{QStringLiteral("Edit topic"), QStringLiteral("edit")},
                                         std::pair{QStringLiteral("Add branch"), QStringLiteral("child")}}) {
        QPushButton* button = themedButton(label, "text", column->parentWidget());
        button->setAccessibleName(label);
        connect(button, &QPushButton::clicked, this, [this, value = value] { finish(value); });
        controls->addWidget(button);
      }
    }
    auto* more = iconButton(Icon::moreVertical, QStringLiteral("More actions"), column->parentWidget());
    more->setToolTip(QStringLiteral("Topic actions"));
    connect(more, &QToolButton::clicked, this, [this, more] {
      popupMapMenu(more, inputs_.actions, [this](QString value) { finish(value); });
    });
    controls->addWidget(more);
    controls->addStretch();
    column->addLayout(controls);
    column->addWidget(divider(Qt::Horizontal, column->parentWidget()));
    if (inputs_.findRelated) {
      QPushButton* related = themedButton(QStringLiteral("Find related passages"), "text", column->parentWidget());
      related->setAccessibleName(QStringLiteral("Find related passages"));
      connect(related, &QPushButton::clicked, this, [this] {
        finish(std::nullopt, [find = inputs_.findRelated, text = inputs_.text] { find(text); });
      });
      column->addWidget(related, 0, Qt::AlignLeft);
    }
    section_ = new QVBoxLayout;
    column->addLayout(section_);
    column->addStretch();

    QPushButton* close = themedButton(QStringLiteral("Close"), "text", this);
    close->setAccessibleName(QStringLiteral("Close"));
    connect(close, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    outer->addWidget(close, 0, Qt::AlignRight);

    if (inputs_.loads) {
      runDetached(load());
    } else {
      state_ = State::done;
      showSection();
    }
  }

  // A new run of the loader replaces the result.
  QCoro::Task<> load() {
    const int run = ++runs_;
    state_ = State::loading;
    showSection();
    const QPointer<MapSourcesDialog> self(this);
    std::optional<MapSourceResult> result;
    try {
      result = co_await inputs_.loader();
    } catch (...) {
      result.reset();
    }
    if (!self || run != runs_) co_return;
    state_ = result ? State::done : State::failed;
    if (result) result_ = std::move(*result);
    showSection();
  }

 private:
  enum class State { loading, failed, done };

  void finish(std::optional<QString> value, std::function<void()> after = {}) {
    outcome_->chosen = std::move(value);
    outcome_->after = std::move(after);
    accept();
  }

  void showSection() {
    clearLayout(section_);
    QWidget* owner = section_->parentWidget();
    if (state_ == State::loading) {
      auto* progress = new QProgressBar(owner);
      progress->setRange(0, 0);
      progress->setAccessibleName(QStringLiteral("Loading sources"));
      section_->addWidget(progress);
      return;
    }
    if (state_ == State::failed) {
      section_->addWidget(wrappedLabel(QStringLiteral("Sources could not be loaded. Saved topic text is retained."),
                                       nullptr, owner));
      QPushButton* retry = themedButton(QStringLiteral("Retry sources"), "outlined", owner);
      retry->setAccessibleName(QStringLiteral("Retry sources"));
      connect(retry, &QPushButton::clicked, this, [this] { runDetached(load()); });
      section_->addWidget(retry, 0, Qt::AlignLeft);
      return;
    }
    const std::optional<QString>& status = result_.status;
    if (result_.items.empty()) {
      if (inputs_.relatedPanel) {
        if (QWidget* panel = inputs_.relatedPanel(owner, inputs_.text)) {
          section_->addWidget(panel);
          return;
        }
      }
      section_->addWidget(wrappedLabel(mapStatusLine(status), nullptr, owner));
      return;
    }
    if (result_.scope == QLatin1String("subtopics") || (!result_.scope && inputs_.fromSubtopics)) {
      section_->addWidget(wrappedLabel(
          QStringLiteral("Sources from subtopics · these are the saved inputs linked by topics within this branch."),
          nullptr, owner));
    }
    if (status == QLatin1String("unmatched") || status == QLatin1String("ambiguous") ||
        status == QLatin1String("matched")) {
      section_->addWidget(wrappedLabel(mapStatusLine(status), nullptr, owner));
    }
    int number = 0;
    for (const MapSourceItem& item : result_.items) section_->addWidget(itemBlock(item, ++number, owner));
  }

  QWidget* itemBlock(const MapSourceItem& item, int number, QWidget* owner) {
    auto* block = new QWidget(owner);
    block->setObjectName(QStringLiteral("map-source-item"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 8, 0, 8);
    const Value& record = item.record();
    const std::optional<QString> attribution = optionalRecordText(record, "attribution");
    QString heading = attribution == QLatin1String("input_image") ? QStringLiteral("Input image")
                      : attribution == QLatin1String("matched")   ? QStringLiteral("Related passage")
                                                                  : QStringLiteral("Saved source");
    heading += u' ' + QString::number(number);
    if (const auto title = optionalRecordText(record, "recording_title")) heading += QStringLiteral(" · ") + *title;
    column->addWidget(styledLabel(heading, "label", block));
    if (const auto topic = item.topicText(); topic && !topic->isEmpty() && *topic != inputs_.text) {
      column->addWidget(wrappedLabel(*topic, nullptr, block));
    }
    const Value source = item.source();
    const auto start = mapInteger(source, "start_ms");
    const auto end = mapInteger(source, "end_ms");
    if (start && end) {
      column->addWidget(wrappedLabel(mapClockText(*start) + QStringLiteral("–") + mapClockText(*end) +
                                         QStringLiteral(" · saved transcript version"),
                                     "small", block));
    }
    if (const auto passage = optionalRecordText(record, "text"); passage && !passage->isEmpty()) {
      column->addWidget(mapSelectableText(*passage, block));
    }
    const bool playable = item.playable();
    if (!playable) column->addWidget(wrappedLabel(item.explanation(), "small", block));
    const bool recording = mapIsString(source, "recording_id");
    auto* controls = new QHBoxLayout;
    const bool opens = recordFlag(record, "available") &&
                       (recording ? start && end : mapIsString(source, "block_id"));
    if (opens && inputs_.openSource) {
      const QString name = recording ? QStringLiteral("Show transcript") : QStringLiteral("Open source");
      QPushButton* open = themedButton(name, "text", block);
      open->setAccessibleName(name);
      connect(open, &QPushButton::clicked, this, [this, source] {
        finish(std::nullopt, [open = inputs_.openSource, source] { open(source); });
      });
      controls->addWidget(open);
    }
    if (recording) {
      QPushButton* play = themedButton(QStringLiteral("Play this segment"), "text", block);
      play->setAccessibleName(QStringLiteral("Play this segment"));
      play->setEnabled(playable && bool(inputs_.play));
      connect(play, &QPushButton::clicked, this, [this, source] {
        if (inputs_.play) inputs_.play(source);
      });
      controls->addWidget(play);
    }
    controls->addStretch();
    column->addLayout(controls);
    if (playable && !inputs_.play) {
      column->addWidget(wrappedLabel(QStringLiteral("Audio playback is unavailable in this view."), "small", block));
    }
    return block;
  }

  MapSourcesInputs inputs_;
  QVBoxLayout* section_ = nullptr;
  State state_ = State::loading;
  MapSourceResult result_;
  int runs_ = 0;
  std::shared_ptr<MapSourcesOutcome> outcome_;
};

}  // namespace

// ---- the text editor ----

namespace {

constexpr int kMapEditorWidth = 520;
constexpr int kMapEditorFewestLines = 2;
constexpr int kMapEditorMostLines = 8;

QCoro::Task<> saveMapTextDetached(QPointer<MapTextEditor> editor) {
  if (editor) co_await editor->save();
}

void fitMapEditorLines(QPlainTextEdit* field) {
  const int shown = std::clamp(int(field->document()->size().height()), kMapEditorFewestLines, kMapEditorMostLines);
  const QMargins margins = field->contentsMargins();
  field->setFixedHeight(shown * field->fontMetrics().lineSpacing() + int(2 * field->document()->documentMargin()) +
                        margins.top() + margins.bottom());
}

}  // namespace

MapTextEditor::MapTextEditor(QString title, QString initialText, bool labelOptional, Reload reload, Save save,
                             QWidget* parent)
    : QDialog(parent), labelOptional_(labelOptional), reload_(std::move(reload)), save_(std::move(save)),
      before_(initialText) {
  setObjectName(QStringLiteral("map-text-editor"));
  setWindowTitle(title);
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->addWidget(styledLabel(title, "title", this));
  const QString fieldName = labelOptional_ ? QStringLiteral("Label (optional)") : QStringLiteral("Topic text");
  auto* fieldLabel = new QLabel(fieldName, this);
  column->addWidget(fieldLabel);
  field_ = new QPlainTextEdit(this);
  field_->setPlainText(initialText);
  field_->setAccessibleName(fieldName);
  field_->setPlaceholderText(fieldName);
  field_->setTabChangesFocus(true);
  field_->setFixedWidth(kMapEditorWidth);
  field_->moveCursor(QTextCursor::End);
  fieldLabel->setBuddy(field_);
  connect(field_, &QPlainTextEdit::textChanged, this, [this] { fitMapEditorLines(field_); });
  column->addWidget(field_);
  messageText_ = wrappedLabel(QString(), nullptr, this);
  messageText_->setObjectName(QStringLiteral("message"));
  messageText_->setMaximumWidth(kMapEditorWidth);
  column->addWidget(messageText_);
  savedText_ = wrappedLabel(QString(), nullptr, this);
  savedText_->setObjectName(QStringLiteral("currently-saved"));
  savedText_->setMaximumWidth(kMapEditorWidth);
  column->addWidget(savedText_);
  review_ = themedButton(QStringLiteral("Keep my text after review"), "text", this);
  review_->setAccessibleName(QStringLiteral("Keep my text after review"));
  connect(review_, &QPushButton::clicked, this, &MapTextEditor::keepAfterReview);
  column->addWidget(review_, 0, Qt::AlignLeft);

  auto* actions = new QHBoxLayout;
  actions->addStretch();
  cancel_ = themedButton(QStringLiteral("Cancel"), "text", this);
  cancel_->setAccessibleName(QStringLiteral("Cancel"));
  cancel_->setAutoDefault(false);
  saveButton_ = themedButton(QStringLiteral("Save"), "filled", this);
  saveButton_->setAccessibleName(QStringLiteral("Save"));
  saveButton_->setAutoDefault(false);
  actions->addWidget(cancel_);
  actions->addWidget(saveButton_);
  column->addLayout(actions);
  connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(saveButton_, &QPushButton::clicked, this, [this] { saveMapTextDetached(this); });

  field_->setFocus();
  fitMapEditorLines(field_);
  refresh();
}

MapTextEditor::~MapTextEditor() = default;

QString MapTextEditor::text() const { return field_->toPlainText(); }

QCoro::Task<> MapTextEditor::save() {
  if (saving_ || currentlySaved_) co_return;
  const QString trimmed = text().trimmed();
  if (!labelOptional_ && trimmed.isEmpty()) {
    message_ = QStringLiteral("Enter a topic.");
    refresh();
    co_return;
  }
  saving_ = true;
  message_.reset();
  currentlySaved_.reset();
  refresh();
  const QPointer<MapTextEditor> self(this);
  std::exception_ptr failure;
  try {
    co_await save_(before_, trimmed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    saving_ = false;
    accept();
    co_return;
  }
  bool conflict = false;
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    conflict = storage.code() == QLatin1String("conflict");
  } catch (...) {
  }
  std::optional<QString> saved;
  if (conflict && reload_) {
    try {
      saved = co_await reload_();
    } catch (...) {
      saved.reset();
    }
    if (!self) co_return;
  }
  saving_ = false;
  currentlySaved_ = saved;
  if (saved) {
    message_ = QStringLiteral("This text changed while you were editing. Your draft is retained.");
  } else {
    message_ = storageFailureMessage(failure, QStringLiteral("Could not save. Your draft is retained."));
  }
  refresh();
}

void MapTextEditor::keepAfterReview() {
  if (!currentlySaved_) return;
  before_ = *std::exchange(currentlySaved_, std::nullopt);
  message_ = QStringLiteral("Reviewed. Save to apply your text.");
  refresh();
}

void MapTextEditor::reject() {
  if (saving_) return;
  QDialog::reject();
}

void MapTextEditor::closeEvent(QCloseEvent* event) {
  if (saving_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void MapTextEditor::refresh() {
  field_->setReadOnly(saving_);
  cancel_->setEnabled(!saving_);
  saveButton_->setEnabled(!saving_ && !currentlySaved_);
  saveButton_->setText(saving_ ? QStringLiteral("Saving…") : QStringLiteral("Save"));
  messageText_->setText(message_.value_or(QString()));
  messageText_->setVisible(message_.has_value());
  savedText_->setText(QStringLiteral("Currently saved: ") + currentlySaved_.value_or(QString()));
  savedText_->setVisible(currentlySaved_.has_value());
  review_->setVisible(currentlySaved_.has_value());
  if (message_) {
    QAccessibleEvent alert(messageText_, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
}

// ---- the view ----

MindMapView::MindMapView(NotebookApi& api, channel::Clock& clock, MindMapViewInputs inputs, QWidget* parent)
    : QWidget(parent), api_(api), clock_(clock), inputs_(std::move(inputs)) {
  static const bool accessibleCanvas = (QAccessible::installFactory(mapCanvasAccessible), true);
  (void)accessibleCanvas;
  setObjectName(QStringLiteral("mind-map-view"));
  setFocusPolicy(Qt::StrongFocus);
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
  canvas_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  canvas_->horizontalScrollBar()->setObjectName(QStringLiteral("map-horizontal-scrollbar"));
  canvas_->horizontalScrollBar()->setAccessibleName(QStringLiteral("Scroll the map sideways"));
  canvas_->verticalScrollBar()->setObjectName(QStringLiteral("map-vertical-scrollbar"));
  canvas_->verticalScrollBar()->setAccessibleName(QStringLiteral("Scroll the map up and down"));
  canvas_->onResize = [this] {
    if (body_->currentWidget() == canvas_) buildCanvas();
  };
  lines_ = new MapLines;
  lines_->setZValue(-1);
  scene_->addItem(lines_);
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
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    shortcut->setAutoRepeat(true);
    connect(shortcut, &QShortcut::activated, this, [this, step = step] { runDetached(nudge(step)); });
  }

  qApp->installEventFilter(this);
  redraw();
  setTextScale(inputs_.textScale);
}

MindMapView::~MindMapView() {
  stopImport_ = true;
  qApp->removeEventFilter(this);
  cancelHover();
  // Their waiters resume while the view is whole.
  for (QDialog* dialog : findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly)) delete dialog;
  // Pills call back into the view; they go before it.
  pills_.clear();
  scene_->clear();
}

// ---- loading ----

MindMapView::Map MindMapView::readMap(const Value& reply, bool narrow) {
  if (!reply.is_object()) throw FormatError("the mind map answered a map that is not a map");
  Map map;
  for (const Value& record : mapRequiredList(reply, "nodes", "a map")) {
    if (!record.is_object()) throw FormatError("the mind map answered a topic that is not a map");
    map.nodes.emplace_back(record);
    map.nodes.back().id();
  }
  for (const Value& record : mapRequiredList(reply, "edges", "a map")) {
    if (!record.is_object()) throw FormatError("the mind map answered a link that is not a map");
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
    placement.depth = int(mapNumber(record, "depth").value_or(0));
    const auto width = mapNumber(record, "width");
    const auto height = mapNumber(record, "height");
    if (width && height) placement.size = QSizeF(*width, *height);
    map.placements.push_back(std::move(placement));
  }
  for (const Value& pair : mapRequiredList(*layout, "branches", "a layout")) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !pair.as_array()[1].is_string()) {
      throw FormatError("the mind map answered a branch that is not a pair of ids");
    }
    map.branches.emplace_back(QString::fromStdString(pair.as_array()[0].as_string()),
                              QString::fromStdString(pair.as_array()[1].as_string()));
  }
  map.direction = optionalRecordText(*layout, "direction")
                      .value_or(narrow ? QStringLiteral("top_to_bottom") : QStringLiteral("left_to_right"));
  map.mode = optionalRecordText(*layout, "mode").value_or(QString());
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
  if (!unreadable || !unreadable->is_integer()) throw FormatError("the mind map answered no count of unreadable records");
  map.unreadable = int(unreadable->to_i64().value_or(0));
  return map;
}

QCoro::Task<> MindMapView::refresh() {
  const int loading = ++generation_;
  const QPointer<MindMapView> self(this);
  MapLayoutOptions options;
  const QString mode = narrow_ ? QStringLiteral("vertical_scroll") : QStringLiteral("horizontal_scroll");
  options.layoutMode = mode;
  if (viewport_.width() >= 120) options.viewportWidth = viewport_.width();
  if (viewport_.height() >= 120) options.viewportHeight = viewport_.height();
  options.nodeSizes = measuredSizes_;
  const bool narrow = narrow_;
  std::optional<Map> map;
  std::exception_ptr failure;
  try {
    const Value reply = co_await api_.get(inputs_.documentId, topicHeight_, std::move(options));
    map = readMap(reply, narrow);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || generation_ != loading) co_return;
  if (failure) {
    showFailure(failure);
    loading_ = false;
    redraw();
    co_return;
  }
  // Only a reply laid out with the measured sizes and the viewport scrolls.
  const bool laidOut = !viewport_.isEmpty() && !measuredSizes_.empty() && map->mode == mode;
  apply(std::move(*map));
  if (!initialFocusDone_ && !map_.placements.empty() && laidOut) {
    initialFocusDone_ = true;
    focusAfterFrame(map_.placements.front().id);
  }
}

void MindMapView::focusAfterFrame(const QString& id) {
  const QPointer<MindMapView> self(this);
  nextTurn([self, id] {
    if (self) self->focusNode(id);
  });
}

void MindMapView::apply(Map map) {
  map_ = std::move(map);
  byId_.clear();
  for (std::size_t i = 0; i < map_.nodes.size(); ++i) byId_.insert(map_.nodes[i].id(), i);
  placedSizes_.clear();
  for (const MapPlacement& placement : map_.placements) {
    if (placement.size) placedSizes_.insert(placement.id, *placement.size);
  }
  parentIds_.clear();
  std::vector<QString> work;
  for (const MapNode& topic : map_.nodes) {
    if (mapArchived(topic)) continue;
    const auto parent = mapParentOf(topic);
    if (!parent) continue;
    parentIds_.insert(*parent);
    if (topic.source() || topic.documentSource()) work.push_back(*parent);
  }
  sourceBranchIds_.clear();
  while (!work.empty()) {
    const QString id = work.back();
    work.pop_back();
    const MapNode* topic = node(id);
    if (!topic || mapArchived(*topic) || sourceBranchIds_.contains(id)) continue;
    sourceBranchIds_.insert(id);
    if (const auto parent = mapParentOf(*topic)) work.push_back(*parent);
  }
  loading_ = false;
  if (selectedId_ && archived(*selectedId_)) selectedId_.reset();
  redraw();
}

void MindMapView::showFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const StorageFailure& storage) {
    error_ = storage.message();
  } catch (...) {
    error_ = kMapChangeFailure;
  }
}

const MapNode* MindMapView::node(const QString& id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : &map_.nodes[*found];
}

bool MindMapView::archived(const QString& id) const {
  const MapNode* topic = node(id);
  return !topic || mapArchived(*topic);
}

bool MindMapView::hasSources(const MapNode& topic) const {
  return topic.source() || topic.documentSource() || sourceBranchIds_.contains(topic.id());
}

std::map<QString, QPointF> MindMapView::points() const {
  std::map<QString, QPointF> out;
  for (const MapPlacement& placement : map_.placements) {
    const auto preview = dragPositions_.find(placement.id);
    out.emplace(placement.id, preview != dragPositions_.end() ? preview->second : QPointF(placement.x, placement.y));
  }
  return out;
}

QSizeF MindMapView::sizeOf(const QString& id) const {
  if (const auto placed = placedSizes_.find(id); placed != placedSizes_.end()) return *placed;
  if (const auto measured = measuredIndex_.find(id); measured != measuredIndex_.end()) {
    return {measuredSizes_[*measured].width, measuredSizes_[*measured].height};
  }
  return {MindMap::kNodeWidth, topicHeight_};
}

// ---- changes ----

QCoro::Task<> MindMapView::mutate(Value command) {
  const Value* name = command.find("action");
  if (inputs_.overviewMode && !(name && name->is_string() && name->as_string() == "collapse")) co_return;
  const QPointer<MindMapView> self(this);
  std::exception_ptr failure;
  try {
    co_await api_.call(std::move(command));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    showFailure(failure);
    redraw();
    co_return;
  }
  error_.reset();
  redraw();
  co_await refresh();
}

QCoro::Task<> MindMapView::action(QString name, QString nodeId) {
  const MapNode* topic = node(nodeId);
  if (!topic) co_return;
  if (name == QLatin1String("move")) {
    co_await moveBranch(nodeId);
  } else if (name == QLatin1String("connect")) {
    co_await connectTopic(nodeId);
  } else if (name == QLatin1String("collapse")) {
    Value command = Value::object();
    command.set("action", "collapse");
    command.set("id", nodeId.toStdString());
    command.set("collapsed", !topic->collapsed());
    command.set("now_ms", nowMs());
    co_await mutate(std::move(command));
  } else if (name == QLatin1String("auto")) {
    Value command = Value::object();
    command.set("action", "position");
    command.set("id", nodeId.toStdString());
    command.set("position", nullptr);
    command.set("now_ms", nowMs());
    co_await mutate(std::move(command));
  } else if (name == QLatin1String("source")) {
    co_await showSources(nodeId);
  } else if (name == QLatin1String("edit")) {
    co_await editTopic(nodeId);
  } else if (name == QLatin1String("child")) {
    std::optional<QString> parent = nodeId;
    co_await addTopic(std::move(parent));
  } else if (name == QLatin1String("archive")) {
    co_await archive(nodeId);
  }
}

QCoro::Task<> MindMapView::connectTopic(QString nodeId) {
  std::vector<std::pair<QString, QString>> options;
  for (const MapNode& topic : map_.nodes) {
    if (topic.id() == nodeId || mapArchived(topic)) continue;
    options.emplace_back(translatedText(this, mapNodeText(topic)), topic.id());
  }
  if (options.empty()) {
    message_ = QStringLiteral("Add another topic to connect it.");
    redraw();
    co_return;
  }
  const QPointer<MindMapView> self(this);
  const QString title = QStringLiteral("Connect to");
  const std::optional<QString> chosen = co_await chooseMapOption(this, title, std::move(options));
  if (!self || !chosen) co_return;
  Value command = Value::object();
  command.set("action", "connect");
  command.set("document_id", inputs_.documentId.toStdString());
  command.set("from_id", nodeId.toStdString());
  command.set("to_id", chosen->toStdString());
  command.set("label", "");
  co_await mutate(std::move(command));
}

QCoro::Task<> MindMapView::moveBranch(QString nodeId) {
  const QPointer<MindMapView> self(this);
  std::vector<std::pair<QString, QString>> options{{QStringLiteral("Top level"), QStringLiteral("root")}};
  try {
    Value request = Value::object();
    request.set("action", "parent_choices");
    request.set("id", nodeId.toStdString());
    const Value reply = co_await api_.call(std::move(request));
    if (!self) co_return;
    if (!reply.is_object()) throw FormatError("the mind map answered parent choices that are not a map");
    for (const Value& record : mapRequiredList(reply, "nodes", "parent choices")) {
      const MapNode choice(record);
      options.emplace_back(translatedText(this, mapNodeText(choice)), choice.id());
    }
  } catch (...) {
    if (!self) co_return;
    showFailure(std::current_exception());
    redraw();
    co_return;
  }
  const QString title = QStringLiteral("Move branch under");
  const std::optional<QString> chosen = co_await chooseMapOption(this, title, std::move(options));
  if (!self || !chosen) co_return;
  Value command = Value::object();
  command.set("action", "reparent");
  command.set("id", nodeId.toStdString());
  if (*chosen == QLatin1String("root")) {
    command.set("parent_id", nullptr);
  } else {
    command.set("parent_id", chosen->toStdString());
  }
  command.set("now_ms", nowMs());
  co_await mutate(std::move(command));
}

void MindMapView::focusNode(const QString& id) {
  const auto all = points();
  const auto found = all.find(id);
  if (found == all.end()) return;
  const QPointF target = found->second - origin_ - QPointF(kMapMargin, kMapMargin);
  QScrollBar* horizontal = canvas_->horizontalScrollBar();
  QScrollBar* vertical = canvas_->verticalScrollBar();
  horizontal->setValue(std::clamp(int(std::lround(target.x())), 0, horizontal->maximum()));
  vertical->setValue(std::clamp(int(std::lround(target.y())), 0, vertical->maximum()));
}

void MindMapView::setDocumentId(const QString& id) {
  if (id == inputs_.documentId) return;
  inputs_.documentId = id;
  initialFocusDone_ = false;
  selectedId_.reset();
  origin_ = {};
  measuredSizes_.clear();
  measuredIndex_.clear();
  placedSizes_.clear();
  layoutSignature_.clear();
  runDetached(refresh());
}

void MindMapView::setTextScale(double scale) {
  if (scale == textScale_) return;
  textScale_ = scale;
  topicHeight_ = std::max(44.0, scale * 18 + 24);
  runDetached(refresh());
}

void MindMapView::watchTranslation() {
  ContentLanguage* scope = ContentLanguage::maybeOf(this);
  if (scope == translationScope_) return;
  if (translationScope_) disconnect(translationScope_, nullptr, this, nullptr);
  translationScope_ = scope;
  if (scope) connect(scope, &ContentLanguage::changed, this, &MindMapView::translationChanged);
  translationChanged();
}

void MindMapView::translationChanged() {
  const bool showing = showingTranslation(this);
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

// ---- drawing ----

void MindMapView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool narrow = width() < 600;
  const bool compact = !workspaceDesktop(this);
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
  if (!focusWidget()) setFocus();
}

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
  QWidget* shown = loading_ ? loadingText_
                   : !placed ? emptyText_
                   : outline_ ? static_cast<QWidget*>(outlineList_)
                              : static_cast<QWidget*>(canvas_);
  body_->setCurrentWidget(shown);
  if (shown == canvas_) buildCanvas();
  if (shown == outlineList_) {
    const std::size_t edges = visibleConnections().size();
    outlineList_->setCount(map_.placements.size() + edges + (edges > 0 ? 1 : 0));
  }
}

void MindMapView::buildCanvas() {
  canvas_->setHorizontalScrollBarPolicy(narrow_ ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
  const QSizeF available = canvas_->size();
  viewport_ = available;

  const double maxWidth = narrow_ ? available.width() - 40 : 540;
  const QFont font = mapPillFont(textScale_);
  for (const MapNode& topic : map_.nodes) {
    const MapTopicMeasure measure{mapTopicLabel(translatedText(this, mapNodeText(topic))),
                                  optionalRecordText(topic.record(), "source_label"), hasSources(topic),
                                  parentIds_.contains(topic.id())};
    const QSizeF size = measureMapTopic(measure, font, maxWidth);
    const QString id = topic.id();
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
  const QString signature = QString::fromLatin1(narrow_ ? "true" : "false") + u'_' +
                            QString::number(std::lround(available.width())) + u'_' +
                            QString::number(std::lround(available.height())) + u'_' + parts.join(u'|');
  if (signature != layoutSignature_) {
    layoutSignature_ = signature;
    if (!layoutPending_) {
      layoutPending_ = true;
      const QPointer<MindMapView> self(this);
      nextTurn([self] {
        if (!self) return;
        self->layoutPending_ = false;
        runDetached(self->refresh());
      });
    }
  }

  const auto all = points();
  double left = 0, top = 0;
  for (const auto& [id, point] : all) {
    left = std::min(left, point.x() - kMapMargin);
    top = std::min(top, point.y() - kMapMargin);
  }
  origin_ = {left, top};
  std::vector<QRectF> rects;
  for (const auto& [id, point] : all) rects.emplace_back(point - origin_, sizeOf(id));
  const QRectF bounds = mapBounds(rects);
  const double canvasWidth = narrow_ ? available.width() : std::max(available.width(), bounds.right() + 32);
  const double canvasHeight = std::max(available.height(), bounds.bottom() + 32);
  // The view would keep its centre; the scroll offsets stay instead.
  const int scrolledX = canvas_->horizontalScrollBar()->value();
  const int scrolledY = canvas_->verticalScrollBar()->value();
  scene_->setSceneRect(0, 0, canvasWidth, canvasHeight);
  canvas_->horizontalScrollBar()->setValue(scrolledX);
  canvas_->verticalScrollBar()->setValue(scrolledY);
  lines_->setArea(scene_->sceneRect());
  syncPills();
}

void MindMapView::syncPills() {
  if (body_->currentWidget() != canvas_) return;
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
  in.labelFont.setPixelSize(std::max(1, int(std::lround(12 * textScale_))));
  in.branches = map_.branches;
  in.connections = map_.edges;
  for (const MapRoute& route : map_.routes) {
    if (!dragPositions_.contains(route.fromId) && !dragPositions_.contains(route.toId)) in.routes.push_back(route);
  }

  std::map<QString, MapPill*> kept;
  double z = 0;
  for (const MapPlacement& placement : map_.placements) {
    const QPointF point = all.at(placement.id) - origin_;
    const QSizeF size = sizeOf(placement.id);
    in.points[placement.id] = point;
    in.sizes[placement.id] = size;
    const MapNode* topic = node(placement.id);
    if (!topic || kept.contains(placement.id)) continue;
    if (draggingId_ != placement.id && !QRectF(point, size).intersects(visible)) continue;
    MapPill* pill = nullptr;
    if (const auto found = pills_.find(placement.id); found != pills_.end()) {
      pill = found->second;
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
    pill->setZValue(++z);
    kept.emplace(placement.id, pill);
  }
  for (const auto& [id, pill] : pills_) delete pill;
  pills_ = std::move(kept);
  lines_->update();
}

QStringList MindMapView::builtPills() const {
  QStringList out;
  for (const MapPlacement& placement : map_.placements) {
    if (pills_.contains(placement.id) && !out.contains(placement.id)) out << placement.id;
  }
  return out;
}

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

void MindMapView::cancelHover() {
  if (hoverTimer_) clock_.stop(*std::exchange(hoverTimer_, std::nullopt));
}

void MindMapView::hoverTopic(const QString& id) {
  cancelHover();
  hoveredId_ = id;
  if (dialogOpen_ || draggingId_ || cardId_ == id) return;
  const QPointer<MindMapView> self(this);
  hoverTimer_ = clock_.oneShot(kMapHoverDelay, [self, id] {
    if (!self) return;
    MindMapView& view = *self;
    view.hoverTimer_.reset();
    MapPill* shown = view.pill(id);
    if (!shown || view.hoveredId_ != id || view.dialogOpen_ || view.draggingId_) return;
    if (!view.points().contains(id) || view.archived(id)) return;
    const QRect local = view.canvas_->mapFromScene(shown->sceneBoundingRect()).boundingRect();
    view.hoverRect_ = QRect(view.canvas_->viewport()->mapToGlobal(local.topLeft()), local.size());
    runDetached(view.showSources(id));
  });
}

void MindMapView::leaveTopic(const QString&) {
  hoveredId_.reset();
  cancelHover();
  if (!dialogOpen_) {
    cardId_.reset();
    hoverRect_.reset();
  }
}

void MindMapView::pressFold(const QString& id) {
  cancelHover();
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
  const QPointer<MindMapView> self(this);
  const std::optional<QString> value = co_await runSourcesDialog(id);
  if (!self) co_return;
  dialogOpen_ = false;
  if (!value || inputs_.documentId != document) co_return;
  co_await action(*value, id);
}

QPointF MindMapView::scenePoint(QPoint global) const {
  const QPoint local = canvas_->viewport()->mapFromGlobal(global);
  return QPointF(local) + QPointF(canvas_->horizontalScrollBar()->value(), canvas_->verticalScrollBar()->value());
}

void MindMapView::beginDrag(const QString& id, QPoint global) {
  if (inputs_.overviewMode) return;
  const auto all = points();
  const auto found = all.find(id);
  if (found == all.end()) return;
  cancelHover();
  hoveredId_.reset();
  selectedId_ = id;
  draggingId_ = id;
  dragStartPoint_ = scenePoint(global);
  dragStartPosition_ = found->second;
  syncPills();
}

void MindMapView::updateDrag(const QString& id, QPoint global) {
  if (draggingId_ != id) return;
  const QPointF target = dragStartPosition_ + scenePoint(global) - dragStartPoint_;
  dragPositions_[id] = QPointF(clampMapPosition(target.x()), clampMapPosition(target.y()));
  syncPills();
}

QCoro::Task<> MindMapView::endDrag(QString id) {
  if (draggingId_ != id) co_return;
  draggingId_.reset();
  const auto preview = dragPositions_.find(id);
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
  const QPointer<MindMapView> self(this);
  co_await mutate(std::move(command));
  if (!self) co_return;
  dragPositions_.erase(id);
  redraw();
}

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

// ---- topic actions, outline and toolbars ----

namespace {

const MapMenuItem kMapEditItem{QStringLiteral("Edit topic"), QStringLiteral("edit")};
const MapMenuItem kMapChildItem{QStringLiteral("Add branch"), QStringLiteral("child")};
const MapMenuItem kMapMoveItem{QStringLiteral("Move branch"), QStringLiteral("move")};
const MapMenuItem kMapConnectItem{QStringLiteral("Connect to topic"), QStringLiteral("connect")};
const MapMenuItem kMapAutoItem{QStringLiteral("Use automatic position"), QStringLiteral("auto")};
const MapMenuItem kMapArchiveItem{QStringLiteral("Archive branch"), QStringLiteral("archive")};

MapMenuItem mapFoldItem(const MapNode& topic) {
  return {topic.collapsed() ? QStringLiteral("Expand branch") : QStringLiteral("Collapse branch"),
          QStringLiteral("collapse")};
}

bool mapHasPosition(const MapNode& topic) {
  const Value* position = topic.record().find("position");
  return position && !position->is_null();
}

Value mapCommand(const char* action, const QString& id) {
  Value command = Value::object();
  command.set("action", action);
  command.set("id", id.toStdString());
  return command;
}

}  // namespace

const MapNode* MindMapView::current() const { return selectedId_ ? node(*selectedId_) : nullptr; }

bool MindMapView::canImportSummary() const {
  if (inputs_.overviewMode || importing_ || inputs_.captureActive) return false;
  return inputs_.outputId.has_value() || !inputs_.recordingIds.empty();
}

std::vector<MapMenuItem> MindMapView::topicActions(const QString& id) const {
  const MapNode* topic = node(id);
  if (!topic) return {};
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
    showMap();
    focusAfterFrame(target);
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
  if (const auto label = optionalRecordText(topic->record(), "source_label")) return *label;
  if (const auto notes = mapInteger(topic->record(), "source_note_count"); notes && *notes > 1) {
    return QString::number(*notes) + QStringLiteral(" notes");
  }
  if (topic->sourceCount() >= 1) return QStringLiteral("View source");
  if (sourceBranchIds_.contains(id)) return QStringLiteral("Sources from subtopics");
  if (!topic->source() && !topic->documentSource()) return QStringLiteral("No linked source");
  return QStringLiteral("View source");
}

void MindMapView::showMap() {
  if (!outline_) return;
  outline_ = false;
  redraw();
  const QPointer<MindMapView> self(this);
  nextTurn([self] {
    if (self && self->selectedId_) self->focusNode(*self->selectedId_);
  });
}

void MindMapView::showOutline() {
  if (outline_) return;
  outline_ = true;
  redraw();
}

QString MindMapView::currentMode() const {
  return narrow_ ? QStringLiteral("vertical_scroll") : QStringLiteral("horizontal_scroll");
}

std::vector<const MapConnection*> MindMapView::visibleConnections() const {
  std::vector<const MapConnection*> out;
  for (const MapConnection& edge : map_.edges) {
    if (edge.archived()) continue;
    const auto from = optionalRecordText(edge.record(), "from_id");
    const auto to = optionalRecordText(edge.record(), "to_id");
    if (!from || !to || archived(*from) || archived(*to)) continue;
    out.push_back(&edge);
  }
  return out;
}

QWidget* MindMapView::outlineRow(std::size_t index, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 0, 8, 0);
  line->setSpacing(4);
  const std::size_t topics = map_.placements.size();
  if (index < topics) {
    const MapPlacement& placement = map_.placements[index];
    const MapNode* topic = node(placement.id);
    if (!topic) return row;
    const QString id = placement.id;
    const int depth = std::max(0, placement.depth);
    row->setObjectName(QStringLiteral("map-outline-topic-") + id);
    line->setContentsMargins(8 + std::min(depth, 6) * 16, 0, 8, 0);
    const bool collapsed = topic->collapsed();
    QToolButton* fold = iconButton(collapsed ? Icon::chevronRight : Icon::expandMore,
                                   collapsed ? QStringLiteral("Expand branch") : QStringLiteral("Collapse branch"), row);
    connect(fold, &QToolButton::clicked, this, [this, id] { runDetached(action(QStringLiteral("collapse"), id)); });
    line->addWidget(fold);
    QString subtitle = depth >= 7 ? QStringLiteral("Level %1 · ").arg(depth + 1) : QString();
    subtitle += sourceLabel(id);
    const QString text = mapNodeText(*topic);
    auto* entry = new MapOutlineEntry(translatedText(this, text), subtitle, selectedId_ == id, row);
    connect(entry, &QAbstractButton::clicked, this, [this, id] { runDetached(showSources(id)); });
    line->addWidget(entry, 1);
    QToolButton* options = iconButton(Icon::moreVertical, QStringLiteral("Topic options: ") + text, row);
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
  auto* column = new QVBoxLayout(top);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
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

  const auto chips = [this](QWidget* owner, QHBoxLayout* line, int height) {
    for (const bool outline : {false, true}) {
      const QString name = outline ? QStringLiteral("Outline") : QStringLiteral("Map");
      QPushButton* chip = choiceChip(name, owner);
      chip->setAccessibleName(name);
      if (height) chip->setFixedHeight(height);
      connect(chip, &QPushButton::toggled, this, [this, outline] {
        if (outline) {
          showOutline();
        } else {
          showMap();
        }
        for (const auto& [shown, isOutline] : mapChips_) setCheckedQuietly(shown, isOutline == outline_);
      });
      line->addWidget(chip);
      mapChips_.emplace_back(chip, outline);
    }
  };

  chipRow_ = new QWidget(top);
  chipRow_->setObjectName(QStringLiteral("map-chip-row"));
  auto* chipLine = new QHBoxLayout(chipRow_);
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
    focusNode(selectedId_.value_or(map_.placements.front().id));
  });
  chipLine->addWidget(center);
  centerButton_ = center;
  chipLine->addStretch();
  column->addWidget(chipRow_);

  mobileToolbar_ = new QWidget(top);
  mobileToolbar_->setObjectName(QStringLiteral("map-mobile-toolbar"));
  auto* mobileLine = new QHBoxLayout(mobileToolbar_);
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
  progress->setRange(0, 0);
  progress->setAccessibleName(QStringLiteral("Adding topics from saved summaries"));
  importLine->addWidget(progress, 1);
  QPushButton* stop = themedButton(QStringLiteral("Stop"), "text", importRow_);
  stop->setAccessibleName(QStringLiteral("Stop"));
  connect(stop, &QPushButton::clicked, this, [this] { stopImport_ = true; });
  importLine->addWidget(stop);
  column->addWidget(importRow_);
}

// ---- the text editor ----

QCoro::Task<> MindMapView::addTopic(std::optional<QString> parentId) {
  EditorTarget target;
  target.title = parentId ? QStringLiteral("New branch") : QStringLiteral("New topic");
  target.parentId = std::move(parentId);
  co_await textEditor(std::move(target));
}

QCoro::Task<> MindMapView::editTopic(QString id) {
  const MapNode* topic = node(id);
  if (!topic) co_return;
  EditorTarget target;
  target.title = QStringLiteral("Edit topic");
  target.initial = mapNodeText(*topic);
  target.nodeId = id;
  co_await textEditor(std::move(target));
}

QCoro::Task<> MindMapView::editConnection(QString id) {
  const MapConnection* found = nullptr;
  for (const MapConnection& edge : map_.edges) {
    if (optionalRecordText(edge.record(), "id") == id) found = &edge;
  }
  if (!found) co_return;
  EditorTarget target;
  target.title = QStringLiteral("Connection label");
  target.initial = optionalRecordText(found->record(), "label").value_or(QString());
  target.labelOptional = true;
  target.edgeId = id;
  co_await textEditor(std::move(target));
}

QDialog* MindMapView::makeTextEditor(const EditorTarget& target, std::shared_ptr<std::optional<QString>> added,
                                     std::shared_ptr<bool> accepted) {
  MapTextEditor::Reload reload;
  if (target.nodeId || target.edgeId) {
    reload = [this, target] { return savedText(target); };
  }
  MapTextEditor::Save save = [this, target, added](QString before, QString text) {
    return saveText(target, added, std::move(before), std::move(text));
  };
  auto* editor = new MapTextEditor(target.title, target.initial, target.labelOptional, std::move(reload),
                                   std::move(save), this);
  editor->setAttribute(Qt::WA_DeleteOnClose);
  connect(editor, &QDialog::accepted, editor, [accepted] { *accepted = true; });
  return editor;
}

QCoro::Task<> MindMapView::textEditor(EditorTarget target) {
  const QPointer<MindMapView> self(this);
  auto added = std::make_shared<std::optional<QString>>();
  auto accepted = std::make_shared<bool>(false);
  QDialog* editor = makeTextEditor(target, added, accepted);
  const Latch closed = whenFinished(editor);
  editor->open();
  co_await closed;
  if (!self || !*accepted) co_return;
  if (*added) {
    selectedId_ = **added;
    redraw();
  }
  co_await refresh();
  if (self && *added) focusAfterFrame(**added);
}

QCoro::Task<std::optional<QString>> MindMapView::savedText(EditorTarget target) {
  // The engine lays a map without a mode out in a way that refuses the
  // view's topic height, so the read names the view's own mode.
  MapLayoutOptions options;
  options.layoutMode = currentMode();
  const Value reply = co_await api_.get(inputs_.documentId, topicHeight_, std::move(options));
  const bool edge = target.edgeId.has_value();
  const QString id = edge ? *target.edgeId : target.nodeId.value_or(QString());
  for (const Value& record : mapRequiredList(reply, edge ? "edges" : "nodes", "a map")) {
    if (record.is_object() && optionalRecordText(record, "id") == id) {
      co_return optionalRecordText(record, edge ? "label" : "text");
    }
  }
  co_return std::optional<QString>();
}

QCoro::Task<> MindMapView::saveText(EditorTarget target, std::shared_ptr<std::optional<QString>> added,
                                    QString before, QString text) {
  Value command = Value::object();
  if (target.edgeId) {
    command = mapCommand("edit_edge", *target.edgeId);
    command.set("before_label", before.toStdString());
    command.set("label", text.toStdString());
  } else if (target.nodeId) {
    command = mapCommand("edit_node", *target.nodeId);
    command.set("before_text", before.toStdString());
    command.set("text", text.toStdString());
    command.set("now_ms", nowMs());
  } else {
    command.set("action", "add_node");
    command.set("document_id", inputs_.documentId.toStdString());
    if (target.parentId) {
      command.set("parent_id", target.parentId->toStdString());
    } else {
      command.set("parent_id", nullptr);
    }
    command.set("text", text.toStdString());
    command.set("now_ms", nowMs());
  }
  const Value reply = co_await api_.call(std::move(command));
  if (!target.edgeId && !target.nodeId) *added = requiredRecordText(reply, "id", "a new topic");
}

// ---- the topic dialog ----

QDialog* MindMapView::makeSourcesDialog(const QString& id, std::shared_ptr<MapSourcesOutcome> outcome) {
  const MapNode* topic = node(id);
  MapSourcesInputs in;
  in.text = mapNodeText(*topic);
  const bool own = topic->source() || topic->documentSource();
  in.fromSubtopics = topic->sourceCount() == 0 && sourceBranchIds_.contains(id);
  in.loads = own || in.fromSubtopics;
  in.loader = [this, id] { return api_.sources(id); };
  in.actions = topicActions(id);
  in.offerEdits = !inputs_.overviewMode;
  in.openSource = inputs_.onOpenSource;
  if (!inputs_.captureActive) in.play = inputs_.onPlaySource;
  in.findRelated = inputs_.onFindRelated;
  in.relatedPanel = inputs_.relatedPanel;
  return new MapSourcesDialog(std::move(in), std::move(outcome), this);
}

QCoro::Task<std::optional<QString>> MindMapView::runSourcesDialog(QString id) {
  auto outcome = std::make_shared<MapSourcesOutcome>();
  QDialog* dialog = makeSourcesDialog(id, outcome);
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  if (outcome->after) outcome->after();
  co_return std::optional<QString>(outcome->chosen);
}

// ---- archiving ----

void MindMapView::showUndo(QString text, Value undo) {
  notice_ = std::move(text);
  noticeUndo_ = std::move(undo);
  redraw();
}

QCoro::Task<> MindMapView::undoNotice() {
  if (!noticeUndo_) co_return;
  Value command = *std::exchange(noticeUndo_, std::nullopt);
  notice_.reset();
  redraw();
  const Value* name = command.find("action");
  if (name && name->is_string() && name->as_string() == "archive_node") command.set("now_ms", nowMs());
  co_await mutate(std::move(command));
}

QCoro::Task<> MindMapView::archive(QString id) {
  Value command = mapCommand("archive_node", id);
  command.set("archived", true);
  command.set("now_ms", nowMs());
  const QPointer<MindMapView> self(this);
  co_await mutate(std::move(command));
  if (!self || error_) co_return;
  Value undo = mapCommand("archive_node", id);
  undo.set("archived", false);
  showUndo(QStringLiteral("Branch archived"), std::move(undo));
}

QCoro::Task<> MindMapView::removeConnection(QString id) {
  Value command = mapCommand("archive_edge", id);
  command.set("archived", true);
  const QPointer<MindMapView> self(this);
  co_await mutate(std::move(command));
  if (!self || !outline_ || error_) co_return;
  Value undo = mapCommand("archive_edge", id);
  undo.set("archived", false);
  showUndo(QStringLiteral("Connection removed"), std::move(undo));
}

QCoro::Task<> MindMapView::showArchived() {
  std::vector<std::pair<QString, QString>> roots;
  for (const MapNode& topic : map_.nodes) {
    if (!mapArchived(topic)) continue;
    const std::string group = core::json::write(*topic.record().find("archive_group")).value_or(std::string());
    const auto parentId = mapParentOf(topic);
    const MapNode* parent = parentId ? node(*parentId) : nullptr;
    const bool nested = parent && mapArchived(*parent) &&
                        core::json::write(*parent->record().find("archive_group")).value_or(std::string()) == group;
    if (!nested) roots.emplace_back(QStringLiteral("Restore ") + mapNodeText(topic), topic.id());
  }
  const QPointer<MindMapView> self(this);
  const QString title = QStringLiteral("Archived branches");
  const QString empty = QStringLiteral("No archived branches.");
  const std::optional<QString> chosen = co_await chooseMapOption(this, title, std::move(roots), empty);
  if (!self || !chosen) co_return;
  Value command = mapCommand("archive_node", *chosen);
  command.set("archived", false);
  command.set("now_ms", nowMs());
  co_await mutate(std::move(command));
}

// ---- importing ----

void MindMapView::setCaptureActive(bool active) {
  if (inputs_.captureActive == active) return;
  inputs_.captureActive = active;
  redraw();
}

void MindMapView::setImportSources(std::optional<QString> outputId, std::vector<QString> recordingIds) {
  inputs_.outputId = std::move(outputId);
  inputs_.recordingIds = std::move(recordingIds);
  redraw();
}

QCoro::Task<> MindMapView::importSummary() {
  if (!canImportSummary()) co_return;
  importing_ = true;
  stopImport_ = false;
  error_.reset();
  redraw();
  std::vector<Value> requests;
  if (inputs_.outputId) {
    Value command = Value::object();
    command.set("action", "import_output");
    command.set("generation_id", inputs_.outputId->toStdString());
    requests.push_back(std::move(command));
  } else {
    for (const QString& recording : inputs_.recordingIds) {
      Value command = Value::object();
      command.set("action", "import_summary");
      command.set("recording_id", recording.toStdString());
      requests.push_back(std::move(command));
    }
  }
  const QPointer<MindMapView> self(this);
  std::int64_t added = 0;
  std::exception_ptr failure;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (stopImport_ || inputs_.captureActive) break;
    Value command = std::move(requests[i]);
    command.set("document_id", inputs_.documentId.toStdString());
    command.set("now_ms", nowMs());
    bool paused = false;
    try {
      const Value reply = co_await api_.call(std::move(command));
      if (!self) co_return;
      if (!reply.is_object()) throw FormatError("the mind map answered an import that is not a map");
      paused = recordFlag(reply, "paused");
      if (!paused) {
        const auto count = mapInteger(reply, "added");
        if (!count) throw FormatError("the mind map answered an import without a whole number added");
        added += *count;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure || paused) break;
    if (i + 1 < requests.size()) {
      co_await afterDelay(clock_, kMapImportPause);
      if (!self) co_return;
    }
  }
  importing_ = false;
  if (failure) {
    error_ = storageFailureMessage(failure, kMapChangeFailure);
    redraw();
    co_return;
  }
  message_ = QString::number(added) + QStringLiteral(" topics added from saved summaries. Existing edits are retained.");
  redraw();
  co_await refresh();
}

}  // namespace zelvan::ui
