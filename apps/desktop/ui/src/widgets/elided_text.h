// A shared label of plain text that keeps to a number of lines.
#pragma once

#include <QString>
#include <QWidget>

#include <vector>

class QFont;

namespace zelvan::ui {

// The lines `text` takes at `width` in `font`, at most `maxLines` of them,
// the last cut with "…" when more would follow. Every line break is kept;
// a text with no width is one line.
std::vector<QString> elidedLines(const QString& text, const QFont& font, int width, int maxLines);
// The same lines joined with "\n".
QString elidedLinesText(const QString& text, const QFont& font, int width, int maxLines);

// Text cut with "…" after a number of lines.
class ElidedText final : public QWidget {
 public:
  ElidedText(QString text, int maxLines, QWidget* parent = nullptr);
  void setText(QString text);
  const QString& text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // The text as drawn at `width`, its lines joined with "\n".
  QString shownText(int width) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::vector<QString> lines(int width) const;
  QString text_;
  int maxLines_;
};

}  // namespace zelvan::ui
