// What the mind map's canvas draws: the lines of the map below the topic
// pills, the pills themselves, and the graphics view that holds them. The
// pills report pointer and focus events to their host, the view.
#pragma once

#include <QCoro/QCoroTask>
#include <QColor>
#include <QFont>
#include <QGraphicsObject>
#include <QGraphicsView>
#include <QPoint>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantAnimation>

#include <functional>
#include <optional>

#include "mind_maps/mind_map_layout.h"
#include "widgets/theme.h"

class QAccessibleInterface;

namespace zelvan::ui {

class MapPill;

// What the pills and the canvas's accessibility ask of the view that shows
// them and tell it.
class MapCanvasHost {
 public:
  virtual ~MapCanvasHost() = default;

  virtual void selectTopic(const QString& id) = 0;
  virtual void hoverTopic(const QString& id) = 0;
  virtual void leaveTopic(const QString& id) = 0;
  virtual void pressFold(const QString& id) = 0;
  // An arrow key (Qt::Key_Left .. Qt::Key_Down) on the focused topic: the
  // focus goes as in a tree, Right to its first shown subtopic (none: it
  // stays), Left to its parent, Up and Down to the previous and the next
  // topic of the same parent.
  virtual void moveFocus(const QString& id, int key) = 0;
  virtual void beginDrag(const QString& id, QPoint global) = 0;
  virtual void updateDrag(const QString& id, QPoint global) = 0;
  virtual QCoro::Task<> endDrag(QString id) = 0;
  virtual QCoro::Task<> showSources(QString id) = 0;
  virtual QStringList builtPills() const = 0;
  virtual MapPill* pill(const QString& id) const = 0;
  virtual QGraphicsView* canvas() const = 0;
  virtual bool narrow() const = 0;
};

// Every line of the map, below the pills.
class MapLines final : public QGraphicsItem {
 public:
  MapLineInputs inputs;

  void setArea(QRectF area) {
    prepareGeometryChange();
    area_ = area;
  }

  QRectF boundingRect() const override { return area_; }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

 private:
  QRectF area_;
};

// One topic: a stadium with its label, its link mark and its fold control.
class MapPill final : public QGraphicsObject {
 public:
  MapPill(MapCanvasHost& host, QString id);

  const QString& id() const { return id_; }
  const QString& text() const { return text_; }
  QColor fillColor() const {
    return fill_.state() == QAbstractAnimation::Running ? fill_.currentValue().value<QColor>() : target_;
  }

  void set(QSizeF size, QString text, QString label, std::optional<QString> sourceLabel, bool selected, bool parent,
           bool collapsed, bool sources, QFont font, const ThemeColors& colors);

  QRectF boundingRect() const override { return {QPointF(), size_}; }
  // Tells assistive technology that the topic has the keyboard.
  void tellFocus();
  QPainterPath shape() const override;
  QRectF foldRect() const { return parent_ ? QRectF(size_.width() - 16 - 44, 0, 44, size_.height()) : QRectF(); }
  // The link mark and the source label, when the topic has sources.
  QRectF sourceRect() const;

  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

 protected:
  void hoverEnterEvent(QGraphicsSceneHoverEvent*) override { host_.hoverTopic(id_); }
  void hoverLeaveEvent(QGraphicsSceneHoverEvent*) override { host_.leaveTopic(id_); }
  // Over the source group the tooltip is the whole source label, which the
  // pill may show cut.
  void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override { update(); }
  // The arrows walk the topics; Enter and Space open the topic, as a tap does.
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent*) override;

 private:
  MapCanvasHost& host_;
  QString id_;
  QString text_;
  QString label_;
  std::optional<QString> sourceLabel_;
  QString foldTip_;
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
  // The keyboard came to the canvas and no topic of it has it.
  std::function<void()> onFocusWithoutTopic;
  // A topic of the canvas took the keyboard: it is told to assistive
  // technology now, or after the canvas when the canvas takes it too.
  void topicFocused(MapPill& topic);
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QGraphicsView::resizeEvent(event);
    if (onResize) onResize();
  }
  void focusInEvent(QFocusEvent* event) override;

 private:
  // The canvas is taking the keyboard.
  bool taking_ = false;
  // The topic that took the keyboard with the canvas is still to be told.
  bool untold_ = false;
};

// The accessibility factory that announces a canvas's built pills as buttons
// named by their topic's text; the canvas's grand-parent widget is its host.
QAccessibleInterface* mapCanvasAccessible(const QString& key, QObject* object);

}  // namespace zelvan::ui
