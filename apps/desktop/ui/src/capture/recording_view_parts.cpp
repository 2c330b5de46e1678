/*
 * Builds the shared look and small widgets of the recording views. captureSheet() turns a palette
 * into style rules keyed on dynamic properties, and the builders here set matching ones:
 * mutedLabel() sets a captureRole and ElapsedLabel an elapsedSize, so a property value and its
 * selector must change together. StateDot and ElapsedLabel draw themselves and skip updates that
 * would change nothing, so a view may feed them the same state again at little cost.
 */
#include "capture/recording_view_parts.h"

#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "records/note.h"
#include "widgets/controls.h"

namespace zelvan::ui::recording_view_parts {

// The rules of the recording views' own roles, over the theme's sheet.
QString captureSheet(const CaptureColors& c) {
  // hexOf() writes #rrggbb, so a colour's alpha does not reach the sheet.
  const QString disabledFill = hexOf(c.disabledFill);
  const QString disabledText = hexOf(c.disabledText);
  QString s;
  s += QStringLiteral("QPushButton[captureRole=\"record\"] { background: %1; color: %2; }\n")
           .arg(hexOf(c.recording), hexOf(c.onRecording));
  s += QStringLiteral("QPushButton[captureRole=\"record\"]:disabled { background: %1; color: %2; }\n")
           .arg(disabledFill, disabledText);
  s += QStringLiteral("QLabel[captureRole=\"state\"] { color: %1; }\n").arg(hexOf(c.recording));
  s += QStringLiteral("QLabel[captureRole=\"muted\"], QWidget[captureRole=\"muted\"] { color: %1; }\n")
           .arg(hexOf(c.muted));
  s += QStringLiteral("QLabel[captureRole=\"well\"] { background: %1; color: %2; border-radius: 12px;"
                      " padding: 12px; }\n")
           .arg(hexOf(c.ground), hexOf(c.ink));
  s += QStringLiteral("QFrame[captureRole=\"tile\"] { background: %1; border-radius: 12px; }\n")
           .arg(hexOf(c.ground));
  s += QStringLiteral("QFrame[captureRole=\"tint\"] { background: %1; border-radius: 16px; }\n")
           .arg(hexOf(c.recordingTint));
  s += QStringLiteral("QFrame[captureRole=\"timerCard\"], QFrame[captureRole=\"controlsCard\"]"
                      " { background: %1; border-radius: 16px; }\n")
           .arg(hexOf(c.surface));
  s += QStringLiteral("QWidget[captureRole=\"ground\"] { background: %1; }\n").arg(hexOf(c.ground));
  s += QStringLiteral("QFrame[captureRole=\"pill\"] { background: %1; border-radius: 24px; }\n")
           .arg(hexOf(c.surface));
  s += QStringLiteral("QPushButton[captureRole=\"pillBody\"] { color: %1; text-align: left; padding: 0 8px;"
                      " min-width: 200px; }\n")
           .arg(hexOf(c.ink));
  s += QStringLiteral("QLabel[captureRole=\"caption\"] { color: %1; font-size: 11px; font-weight: 600;"
                      " letter-spacing: 1.5px; }\n")
           .arg(hexOf(c.muted));
  // An ElapsedLabel made with any other size matches no rule here and gets neither the mono family
  // nor a pixel size from this sheet.
  for (int size : {52, 26, 22, 16}) {
    // arg(size) fills both places of %1, the selector and the font size, and leaves %2 and %3 to
    // the pair after it: 52 gives elapsedSize="52" with font-size: 52px.
    s += QStringLiteral("QLabel[elapsedSize=\"%1\"] { font-family: \"%2\"; font-size: %1px; color: %3; }\n")
             .arg(size)
             .arg(QString::fromLatin1(kMonoFamily), hexOf(c.ink));
  }
  return s;
}

// color_ starts out invalid, so the first valid colour gets past this comparison even when filled
// is already true.
void StateDot::set(bool filled, const QColor& color) {
  if (filled == filled_ && color == color_) return;
  filled_ = filled;
  color_ = color;
  update();
}

void StateDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color_, 2));
  painter.setBrush(filled_ ? QBrush(color_) : Qt::NoBrush);
  // The 2-unit pen reaches 1 unit to each side of the outline, so a 7-unit circle placed at 1
  // covers 0 to 9 and is not clipped by the widget's fixed size.
  painter.drawEllipse(QRectF(1, 1, 7, 7));
}

ElapsedLabel::ElapsedLabel(int size, QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("elapsed"));
  // Stored as text, to equal the quoted number in captureSheet()'s selector.
  setProperty("elapsedSize", QString::number(size));
  setProperty("textStyle", QStringLiteral("tabular"));
}

void ElapsedLabel::showTime(std::int64_t elapsedMs) {
  const QString time = formatTime(elapsedMs);
  // Compares the formatted text, not the milliseconds, so calls that format alike neither repaint
  // nor rename the label for a screen reader.
  if (time == text()) return;
  setText(time);
  setAccessibleName(QStringLiteral("Elapsed recording time ") + time);
}

// minimumSizeHint() gives a width of 0, so a layout may make the label narrower than its text;
// this shrinks the drawn figures instead of cutting them. Empty text has an advance of 0 and goes
// to QLabel, which also keeps the division below from dividing by zero.
void ElapsedLabel::paintEvent(QPaintEvent* event) {
  const int advance = fontMetrics().horizontalAdvance(text());
  const int room = contentsRect().width();
  if (advance <= room || advance == 0) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QFont scaled = font();
  // Scales by the share that fits, rounded down but not below 6 pixels: a 26-pixel font whose text
  // is 130 wide in a room of 100 is drawn at 20. It relies on a font sized in pixels, as the
  // elapsedSize rules set it; pixelSize() is -1 for one sized in points.
  scaled.setPixelSize(std::max(6, static_cast<int>(scaled.pixelSize() * room / static_cast<double>(advance))));
  painter.setFont(scaled);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, text());
}

QPushButton* iconButton(const QString& tooltip, Icon icon, const char* kind, QWidget* parent) {
  // The button has no text, so the accessible name set below is what a screen reader has to
  // announce.
  auto* button = themedButton(QString(), kind, parent);
  button->setProperty("iconOnly", true);
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  setThemedIcon(button, icon);
  return button;
}

void setTip(QPushButton* button, const QString& tooltip) {
  if (button->toolTip() == tooltip) return;
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
}

QLabel* mutedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("captureRole", QStringLiteral("muted"));
  label->setWordWrap(true);
  return label;
}

QVBoxLayout* columnOf(QWidget* widget, int margin, int spacing) {
  // Constructed on the widget, the layout becomes that widget's own and is deleted with it; the
  // widget must not have a layout yet.
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(spacing);
  return column;
}

}  // namespace zelvan::ui::recording_view_parts
