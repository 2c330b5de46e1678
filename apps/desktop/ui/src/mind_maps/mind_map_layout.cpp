/*
 * Turns topic texts, sizes and positions into pill labels, pill sizes, canvas bounds and line
 * paths. Nothing is kept between calls, so equal inputs give equal shapes. A line is worked out in
 * order: find both topics, choose the edges it joins, drop it if far from view, then build the
 * path and the label's place.
 */
#include "mind_maps/mind_map_layout.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace zelvan::ui {

namespace {

// A side loop's label can end 40 + 6 + 160 = 206 to the right of both line ends, so a smaller
// margin could drop a line whose label is still in view.
constexpr double kMapLineCull = 240;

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
    // The blank is written only once another character follows, which drops blanks at both ends.
    if (blank && !collapsed.isEmpty()) collapsed += u' ';
    blank = false;
    collapsed += c;
  }
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, collapsed);
  int count = 0;
  qsizetype cut = -1;
  for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) {
    ++count;
    // The cut falls on a grapheme boundary, so a combined character is never split; 48 graphemes
    // stay whole, 49 become 47 and "…".
    if (count == 47) cut = at;
    if (count > 48) return collapsed.left(cut) + QStringLiteral("…");
  }
  return collapsed;
}

QFont mapPillFont(double textScale) {
  QFont font(QString::fromLatin1(kSansFamily));
  // Qt refuses a pixel size of zero or less, hence the minimum of 1.
  font.setPixelSize(std::max(1, int(std::lround(14 * textScale))));
  font.setWeight(QFont::Medium);
  return font;
}

QSizeF measureMapTopic(const MapTopicMeasure& topic, const QFont& font, double maxWidth) {
  const QFontMetricsF metrics(font);
  // The font must be sized in pixels, as mapPillFont does; pixelSize() is -1 for one sized in
  // points.
  const double lineHeight = font.pixelSize() * 1.2;
  const double labelWidth = metrics.horizontalAdvance(topic.label);
  double extra = topic.hasSources ? 24 : 0;
  if (topic.sourceLabel) extra += std::min(110.0, metrics.horizontalAdvance(*topic.sourceLabel) + 4);
  if (topic.hasChildren) extra += 44;
  // The inner max keeps the upper limit from falling below 72, which std::clamp requires.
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
  // When the left edges are closer than the first topic's width, the line leaves and enters on the
  // right: with x 0 and 50 and widths of 120, it bends at 170 + 40 = 210.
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
    // The vertical run stands 8 inside the leftmost topic edge, and its last 8 are rounded towards
    // the child.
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

ThemeColors mapColors(const QWidget* view) {
  // Light colours serve when no brightness is known.
  return themeColors(themeBrightness(view).value_or(Brightness::light));
}

}  // namespace zelvan::ui
