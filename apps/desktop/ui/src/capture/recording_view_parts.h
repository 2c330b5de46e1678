// The pieces the recording views build from: their shared texts and style
// sheet, the state dot, the elapsed time and small builders of buttons,
// labels and columns. Only the views' own sources include it.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "capture/recording_views.h"
#include "widgets/icons.h"

class QPushButton;
class QVBoxLayout;

namespace zelvan::ui::recording_view_parts {

// Texts shared by several views.
inline const QString kNewRecording = QStringLiteral("New recording");
inline const QString kPaused = QStringLiteral("Paused");
inline const QString kRecording = QStringLiteral("Recording");
inline const QString kStop = QStringLiteral("Stop");
inline const QString kSaving = QStringLiteral("Saving\u2026");
inline const QString kMarker = QStringLiteral("Marker");

inline QString hexOf(const QColor& color) { return color.name(QColor::HexRgb); }

// The rules of the recording views' own roles, over the theme's sheet.
QString captureSheet(const CaptureColors& c);

// A 9-unit circle with a 2-unit ring, filled while recording and hollow
// while paused.
class StateDot final : public QWidget {
 public:
  explicit StateDot(QWidget* parent) : QWidget(parent) { setFixedSize(9, 9); }
  void set(bool filled, const QColor& color);
  bool filled() const { return filled_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool filled_ = true;
  QColor color_;
};

// The elapsed time: one line of tabular figures at one of the four sizes,
// scaled down when it does not fit; read as one label.
class ElapsedLabel final : public QLabel {
 public:
  ElapsedLabel(int size, QWidget* parent);
  void showTime(std::int64_t elapsedMs);
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// An icon-only button named by its tooltip.
QPushButton* iconButton(const QString& tooltip, Icon icon, const char* kind, QWidget* parent);
// A new tooltip, and the accessible name with it, when it changed.
void setTip(QPushButton* button, const QString& tooltip);
inline void call(const CaptureAction& action) {
  if (action) action();
}
QLabel* mutedLabel(const QString& text, QWidget* parent);
QVBoxLayout* columnOf(QWidget* widget, int margin, int spacing);

}  // namespace zelvan::ui::recording_view_parts
