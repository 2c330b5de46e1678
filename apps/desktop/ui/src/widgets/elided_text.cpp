/*
 * Wraps plain text to a width and cuts it with an ellipsis after a number of lines. A free
 * function does the breaking, and the widget keeps only its text and line limit: its height, its
 * size hint and its painting each break the text afresh through it, so they agree for the same
 * width and font.
 */
#include "widgets/elided_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>
#include <utility>

namespace zelvan::ui {

std::vector<QString> elidedLines(const QString& text, const QFont& font, int width, int maxLines) {
  std::vector<QString> out;
  const QFontMetrics metrics(font);
  const QStringList paragraphs = text.split(u'\n');
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    QTextLayout layout(paragraph, font);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max(1, width));
      // A `maxLines` below 1 never matches here and so sets no limit; the widget raises its own to
      // at least 1.
      const bool last = static_cast<int>(out.size()) + 1 == maxLines;
      if (last) {
        // Runs to the paragraph's end, past this line's own break, so that the elision sees what
        // overflows.
        const QString rest = paragraph.mid(line.textStart());
        const bool more = p + 1 < paragraphs.size();
        QString shown = metrics.elidedText(rest, Qt::ElideRight, std::max(1, width));
        // The last line fits but paragraphs follow: "one\ntwo\nthree" in two lines ends in "two
        // …".
        if (more && shown == rest) shown = metrics.elidedText(rest + QStringLiteral(" …"), Qt::ElideRight, width);
        if (more && !shown.endsWith(u'…')) shown += u'…';
        out.push_back(shown);
        layout.endLayout();
        return out;
      }
      out.push_back(paragraph.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    if (paragraph.isEmpty()) out.push_back(QString());
  }
  return out;
}

QString elidedLinesText(const QString& text, const QFont& font, int width, int maxLines) {
  QStringList out;
  for (const QString& line : elidedLines(text, font, width, maxLines)) out << line;
  return out.join(u'\n');
}

ElidedText::ElidedText(QString text, int maxLines, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), maxLines_(std::max(1, maxLines)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setAccessibleName(text_);
}

void ElidedText::setText(QString text) {
  text_ = std::move(text);
  // The name is the whole text, however much of it is drawn.
  setAccessibleName(text_);
  updateGeometry();
  update();
}

std::vector<QString> ElidedText::lines(int width) const { return elidedLines(text_, font(), width, maxLines_); }

QString ElidedText::shownText(int width) const { return elidedLinesText(text_, font(), width, maxLines_); }

int ElidedText::heightForWidth(int width) const {
  return static_cast<int>(lines(width).size()) * fontMetrics().lineSpacing();
}

QSize ElidedText::sizeHint() const {
  // Only the first paragraph sets the width, at most 400: an advance of 250 asks for 251, one of
  // 900 for 400.
  const int width = std::min(fontMetrics().horizontalAdvance(text_.section(u'\n', 0, 0)) + 1, 400);
  return {width, heightForWidth(width)};
}

QSize ElidedText::minimumSizeHint() const { return {0, fontMetrics().lineSpacing()}; }

void ElidedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  // `drawText` takes the baseline, so the first line starts one ascent down.
  int y = fontMetrics().ascent();
  for (const QString& line : lines(width())) {
    painter.drawText(0, y, line);
    y += fontMetrics().lineSpacing();
  }
}

void ElidedText::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

}  // namespace zelvan::ui
