// Where a mind map's topics and lines go: the labels and sizes of the topic
// pills, the bounds of the canvas, and the shapes of the lines between
// topics, all computed from plain values so that the canvas only draws.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "mind_maps/mind_map.h"
#include "widgets/theme.h"

class QWidget;

namespace zelvan::ui {

// A topic's text as its pill shows it: white-space runs become one blank,
// the ends are trimmed, and a text of more than 48 user-perceived
// characters keeps its first 47 followed by "…".
QString mapTopicLabel(const QString& text);

// The font of a pill's label and source label at a text scale.
QFont mapPillFont(double textScale);

// What the size of one pill depends on.
struct MapTopicMeasure {
  QString label;
  std::optional<QString> sourceLabel;
  bool hasSources = false;
  bool hasChildren = false;
};
// The size of a pill: label + 32, with 24 for the link icon, the source
// label up to 110 and 44 for the fold control, within 72 and
// max(72, maxWidth); at least 44 high.
QSizeF measureMapTopic(const MapTopicMeasure& topic, const QFont& font, double maxWidth);

// From (0, 0) to the far corner of every rectangle; 400 × 300 without any.
QRectF mapBounds(const std::vector<QRectF>& topics);

// Where the engine placed one topic.
struct MapPlacement {
  QString id;
  double x = 0;
  double y = 0;
  int depth = 0;
  std::optional<QSizeF> size;  // when the reply gave both width and height
};

// A line the engine routed between a parent and a child, in layout points.
struct MapRoute {
  QString fromId;
  QString toId;
  std::vector<QPointF> points;
};

// Everything the line painter draws from, in display coordinates.
struct MapLineInputs {
  std::map<QString, QPointF> points;
  std::map<QString, QSizeF> sizes;
  std::vector<std::pair<QString, QString>> branches;
  std::vector<MapConnection> connections;
  std::vector<MapRoute> routes;  // in layout coordinates
  QPointF origin;
  QRectF visible;
  bool topToBottom = false;
  bool narrow = false;
  QColor lineColor;
  QColor linkColor;
  QFont labelFont;
};

// One line to draw, as the painter computes it.
struct MapLineShape {
  QPainterPath path;
  std::optional<QRectF> labelRect;
};
// The shape of the line between two topics; none when either has no point
// or when it lies more than 240 away from the visible rectangle.
std::optional<MapLineShape> mapLineShape(const MapLineInputs& inputs, const QString& fromId, const QString& toId,
                                         const QString& label, bool connection);

// The theme colours a map's widgets paint with.
ThemeColors mapColors(const QWidget* view);

}  // namespace zelvan::ui
