/*
 * Shows an audio recording's state in three widgets: a panel that switches between four views, a
 * small pill and a popover. The caller hands each one a whole inputs object, which the widget
 * stores before refresh() brings its child widgets into line. Clicks run the actions found in the
 * stored inputs at that moment. The panel builds a view when it is first needed, keeps it, and
 * moves one shared transcript list between the two views that show it. Widgets take their colours
 * from a style sheet keyed on the captureRole property, while painted rows, dots and icons are
 * handed theirs directly.
 */
#include "capture/hero_capture.h"

#include <QAccessible>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "engine/controller_services.h"
#include "translation/translation_widgets.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/workspace_message.h"

namespace zelvan::ui {

namespace hero_capture_parts {

// Texts shared by several views.
const QString kNewRecording = QStringLiteral("New recording");
const QString kStartingRecording = QStringLiteral("Starting recording\u2026");
const QString kSavingRecording = QStringLiteral("Saving recording\u2026");
const QString kPaused = QStringLiteral("Paused");
const QString kRecording = QStringLiteral("Recording");
const QString kStop = QStringLiteral("Stop");
const QString kSaving = QStringLiteral("Saving\u2026");
const QString kClosePanel = QStringLiteral("Close recording panel");
const QString kMarker = QStringLiteral("Marker");

// Gives "#rrggbb" and drops the alpha part, so a translucent colour would enter the sheet as
// opaque.
QString hexOf(const QColor& color) { return color.name(QColor::HexRgb); }

// The rules of the recording views' own roles, over the theme's sheet.
QString captureSheet(const CaptureColors& c) {
  const QString disabledFill = hexOf(c.disabledFill);
  const QString disabledText = hexOf(c.disabledText);
  QString s;
  s += QStringLiteral("QPushButton[captureRole=\"record\"] { background: %1; color: %2; }\n")
           .arg(hexOf(c.recording), hexOf(c.onRecording));
  // The :disabled selector is more specific than the rule above and wins while the button is
  // disabled. Without it a blocked record button would keep the full recording colour.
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
  // A push button's size hint counts its own text and icon, not a layout placed inside it. The
  // minimum width is what keeps room for the dot, time and state word that the pill puts there.
  s += QStringLiteral("QPushButton[captureRole=\"pillBody\"] { color: %1; text-align: left; padding: 0 8px;"
                      " min-width: 200px; }\n")
           .arg(hexOf(c.ink));
  s += QStringLiteral("QLabel[captureRole=\"caption\"] { color: %1; font-size: 11px; font-weight: 600;"
                      " letter-spacing: 1.5px; }\n")
           .arg(hexOf(c.muted));
  // arg(size) replaces both %1 markers, the one in the selector and the one in the font size, and
  // the two-string arg then fills %2 and %3. For 52 the rule matches elapsedSize "52" and sets
  // 52px. An ElapsedLabel made with a size missing from this list would match none of these rules.
  for (int size : {52, 26, 22, 16}) {
    s += QStringLiteral("QLabel[elapsedSize=\"%1\"] { font-family: \"%2\"; font-size: %1px; color: %3; }\n")
             .arg(size)
             .arg(QString::fromLatin1(kMonoFamily), hexOf(c.ink));
  }
  return s;
}

// A text whose change is announced to assistive technology: every new
// text raises one alert.
class ErrorLine final : public QLabel {
 public:
  explicit ErrorLine(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("captureError"));
    setProperty("tone", QStringLiteral("error"));
    setWordWrap(true);
    setVisible(false);
  }
  // Visibility follows the failure on each call, but the text and the alert follow only a change
  // of text, so repeated refreshes stay silent. Clearing stores the empty string, which lets the
  // same failure be announced again later: "a", "a", none, "a" raises two alerts.
  void showFailure(const std::optional<QString>& failure) {
    const QString text = failure.value_or(QString());
    setVisible(failure.has_value());
    if (text == shown_) return;
    shown_ = text;
    setText(text);
    if (failure) {
      // Raised after the label is visible and holds its new text, so a screen reader that asks for
      // it at once gets the current words.
      QAccessibleEvent alert(this, QAccessible::Alert);
      QAccessible::updateAccessibility(&alert);
    }
  }

 private:
  QString shown_;
};

// A 9-unit circle with a 2-unit ring, filled while recording and hollow
// while paused.
class StateDot final : public QWidget {
 public:
  explicit StateDot(QWidget* parent) : QWidget(parent) { setFixedSize(9, 9); }
  void set(bool filled, const QColor& color) {
    // color_ starts as an invalid colour, so the first call with a real one gets past this test
    // even though filled_ already starts as true.
    if (filled == filled_ && color == color_) return;
    filled_ = filled;
    color_ = color;
    update();
  }
  bool filled() const { return filled_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color_, 2));
    painter.setBrush(filled_ ? QBrush(color_) : Qt::NoBrush);
    // The pen straddles the outline: a rectangle from 1 to 8 drawn with a 2-unit pen covers 0 to
    // 9, exactly the widget's size. An outline at 0 to 9 would have the outer half of its ring
    // clipped.
    painter.drawEllipse(QRectF(1, 1, 7, 7));
  }

 private:
  bool filled_ = true;
  QColor color_;
};

// The elapsed time: one line of tabular figures at one of the four sizes,
// scaled down when it does not fit; read as one label.
class ElapsedLabel final : public QLabel {
 public:
  ElapsedLabel(int size, QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("elapsed"));
    setProperty("elapsedSize", QString::number(size));
    setProperty("textStyle", QStringLiteral("tabular"));
  }
  void showTime(std::int64_t elapsedMs) {
    const QString time = formatTime(elapsedMs);
    // The comparison is on the formatted text, so two elapsed values that format alike cause
    // neither a new layout nor a new accessible name.
    if (time == text()) return;
    setText(time);
    setAccessibleName(QStringLiteral("Elapsed recording time ") + time);
  }
  // A width of 0 lets the layout make the label narrower than its text, which is the case
  // paintEvent() handles by scaling. With QLabel's own hint the time would force its full width on
  // the views around it.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const int advance = fontMetrics().horizontalAdvance(text());
    const int room = contentsRect().width();
    // The label draws itself whenever the text fits. The test for 0 covers a label with no text
    // yet and keeps the division below from dividing by zero.
    if (advance <= room || advance == 0) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter painter(this);
    QFont scaled = font();
    // Shrinks the pixel size by the ratio of room to text width. At 52 pixels, with a text 260
    // wide and 200 of room, it gives 52 * 200 / 260 = 40. The cast rounds down, towards a text
    // that fits, and the size never goes below 6.
    scaled.setPixelSize(std::max(6, static_cast<int>(scaled.pixelSize() * room / static_cast<double>(advance))));
    painter.setFont(scaled);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, text());
  }
};

// "Saved audio " and the time in sage, the status in the recording colour
// on the same line, and "On this device" under it.
class SavedAudio final : public QWidget {
 public:
  SavedAudio(bool compact, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("savedAudio"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(compact ? 0 : 2);
    line_ = new QLabel(this);
    line_->setWordWrap(true);
    // showSaved() writes markup with two differently coloured spans, so the format is fixed rather
    // than left for the label to detect.
    line_->setTextFormat(Qt::RichText);
    column->addWidget(line_);
    auto* place = styledLabel(QStringLiteral("On this device"), "small", this);
    place->setProperty("captureRole", QStringLiteral("muted"));
    column->addWidget(place);
  }
  void showSaved(std::int64_t savedMs, const std::optional<QString>& status, const CaptureColors& colors) {
    const QString saved = QStringLiteral("Saved audio ") + formatTime(savedMs);
    QString html = QStringLiteral("<span style=\"color:%1\">%2</span>").arg(hexOf(colors.sage), saved);
    QString plain = saved;
    if (status) {
      // The status comes from the caller and is escaped before it joins the markup. The saved text
      // needs no escaping, being a fixed phrase and a formatted time. The plain copy stays
      // unescaped because it becomes the accessible name.
      html += QStringLiteral(" <span style=\"color:%1\">%2</span>")
                  .arg(hexOf(colors.recording), status->toHtmlEscaped());
      plain += QLatin1Char(' ') + *status;
    }
    // The markup includes the colours, so a theme change updates the line even when the words are
    // the same, while a repeat with nothing changed stops here.
    if (html == line_->text()) return;
    line_->setText(html);
    line_->setAccessibleName(plain);
  }
  QLabel* line() const { return line_; }

 private:
  QLabel* line_;
};

// A place for a view that the caller gives: the panel owns it, keeps the
// same one, and deletes one that another replaces.
class Slot final : public QWidget {
 public:
  explicit Slot(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    setVisible(false);
  }
  // Placing the view that is already here changes nothing. Passing null does more than hide the
  // slot: it also deletes the view still held, so a caller that wants a widget back later cannot
  // drop it from the inputs in between.
  void place(QWidget* view) {
    // Only a view that is still this slot's child is deleted. The recording and saved views both
    // place sourceStatuses: the second slot takes the widget over by reparenting it, and the first
    // then sees another parent and leaves it alone. current_ is a QPointer, so it reads as null if
    // the view was destroyed elsewhere.
    if (view != current_ && current_ && current_->parentWidget() == this) delete current_.data();
    current_ = view;
    if (view && view->parentWidget() != this) {
      layout_->addWidget(view);
      // Qt hides a widget when its parent changes, so a newly placed view has to be shown again.
      view->show();
    }
    setVisible(view != nullptr);
  }

 private:
  QVBoxLayout* layout_;
  QPointer<QWidget> current_;
};

QPushButton* iconButton(const QString& tooltip, Icon icon, const char* kind, QWidget* parent) {
  auto* button = themedButton(QString(), kind, parent);
  button->setProperty("iconOnly", true);
  button->setToolTip(tooltip);
  // The button has no text, so the tooltip is also the only name assistive technology can read.
  // setTip() changes the two together for the same reason.
  button->setAccessibleName(tooltip);
  setThemedIcon(button, icon);
  return button;
}

void setTip(QPushButton* button, const QString& tooltip) {
  if (button->toolTip() == tooltip) return;
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
}

// A button's text and icon, changed only when they change.
struct Labelled {
  QPushButton* button = nullptr;
  std::optional<Icon> icon;
  // Leaving out next keeps the present icon. The start button relies on this: it gets its record
  // icon once, with an empty text, and afterwards only its text changes. button must be set before
  // the first call.
  void set(const QString& text, std::optional<Icon> next = std::nullopt) {
    if (button->text() != text) button->setText(text);
    // The icon last applied is remembered here because a button's QIcon cannot be compared with an
    // Icon value. An icon set on the button by other means would go unnoticed.
    if (next && next != icon) {
      icon = next;
      setThemedIcon(button, *next);
    }
  }
};

// Actions in the inputs are optional, and calling an empty std::function throws. Every click goes
// through this test, so a button without an action does nothing.
void call(const CaptureAction& action) {
  if (action) action();
}

QLabel* mutedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("captureRole", QStringLiteral("muted"));
  label->setWordWrap(true);
  return label;
}

QVBoxLayout* columnOf(QWidget* widget, int margin, int spacing) {
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(spacing);
  return column;
}

// The heading of the card's views: a title and, when shown, the close button.
struct Heading {
  QLabel* title = nullptr;
  QPushButton* close = nullptr;
  // Keeps the address of onClose, not a copy of it. setInputs() assigns into the panel's existing
  // inputs object, so a click runs the newest action without reconnecting. That object must
  // therefore stay at the same address for as long as the button exists.
  Heading(QWidget* parent, QVBoxLayout* column, const CaptureAction* onClose) {
    auto* row = new QHBoxLayout;
    title = styledLabel(QString(), "title", parent);
    row->addWidget(title, 1);
    close = iconButton(kClosePanel, Icon::close, "text", parent);
    QObject::connect(close, &QPushButton::clicked, parent, [onClose] { call(*onClose); });
    row->addWidget(close);
    column->addLayout(row);
  }
  void show(const QString& text, const HeroCaptureInputs& inputs) {
    setTextOnce(title, text);
    // The close button goes away only when there is both a last capture and an editor for it. With
    // either one missing it stays, although it is disabled while a recording is starting or being
    // saved.
    close->setVisible(!inputs.lastCapture || !inputs.savedEditor);
    close->setEnabled(!inputs.starting && !inputs.stopping);
  }
};

// Pause/Resume, Marker and (in the card) Stop.
struct Controls {
  Labelled pause;
  Labelled marker;
  Labelled stop;
  // As in Heading, the buttons read through the inputs pointer at click time. Without withStop,
  // stop.button stays null and show() skips it; the full-height view asks for that because it has
  // its own stop button beside the timer.
  Controls(QWidget* parent, QBoxLayout* row, const HeroCaptureInputs* inputs, bool withStop) {
    pause.button = themedButton(QString(), "outlined", parent);
    QObject::connect(pause.button, &QPushButton::clicked, parent,
                     [inputs] { call(inputs->paused ? inputs->onResume : inputs->onPause); });
    row->addWidget(pause.button, 1);
    marker.button = themedButton(kMarker, "outlined", parent);
    marker.set(kMarker, Icon::bookmarkAdd);
    QObject::connect(marker.button, &QPushButton::clicked, parent, [inputs] { call(inputs->onMarker); });
    row->addWidget(marker.button, 1);
    if (withStop) {
      stop.button = themedButton(QString(), "record", parent);
      stop.button->setProperty("captureRole", QStringLiteral("record"));
      QObject::connect(stop.button, &QPushButton::clicked, parent, [inputs] { call(inputs->onStop); });
      row->addWidget(stop.button, 1);
    }
  }
  void show(const HeroCaptureInputs& inputs) {
    // Pausing and marking wait for any change of state to finish. Stop is held back only by a stop
    // already under way, so a recording can still be ended while it is starting or while a pause
    // is taking effect.
    const bool blocked = inputs.starting || inputs.stopping || inputs.changingState;
    pause.set(inputs.paused ? QStringLiteral("Resume") : QStringLiteral("Pause"),
              inputs.paused ? Icon::play : Icon::pause);
    pause.button->setEnabled(!blocked);
    marker.button->setEnabled(!blocked);
    if (stop.button) {
      stop.set(inputs.stopping ? kSaving : kStop, Icon::stop);
      stop.button->setEnabled(!inputs.stopping);
    }
  }
};

// The transcript's rows, drawn and measured on demand.
class TranscriptDelegate final : public QStyledItemDelegate {
 public:
  explicit TranscriptDelegate(CaptureTranscript* view) : QStyledItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const auto row = static_cast<CaptureTranscriptModel::Row>(index.data(CaptureTranscriptModel::kRowRole).toInt());
    if (row == CaptureTranscriptModel::Row::header) {
      QWidget* header = view_->header();
      // The header is a real widget, which does not exist yet when the delegate is installed, so a
      // fixed height stands in until there is one.
      if (!header) return {width(), 32};
      // heightForWidth() is -1 for a widget whose height does not depend on its width, and the
      // size hint then wins. When the caption wraps in a narrow panel, the height for that width
      // wins instead.
      return {width(), std::max(header->sizeHint().height(), header->heightForWidth(width()))};
    }
    const Fonts& fonts = fontsFor();
    // The 16 must agree with paint(), which leaves 4 above and 4 below the chip and gives the rest
    // to the chip itself. With a font 15 high the row is 31 and the chip 31 - 8 = 23, so 8 are
    // left around the text.
    if (row == CaptureTranscriptModel::Row::marker) return {width(), QFontMetrics(fonts.chip).height() + 16};
    // A notification of the capture hands every row over again: a row whose
    // texts and width are those it was measured with keeps its height.
    Measured now{index.data(CaptureTranscriptModel::kCaptionRole).toString(), index.data(Qt::DisplayRole).toString(),
                 index.data(CaptureTranscriptModel::kNoteRole).toString(), width(), view_->compact(), 0};
    // Entries are found by row number alone. When rows shift, the texts stored under a number no
    // longer match and the entry is measured again, so nothing has to be cleared when the model
    // changes. A height of 0 marks an entry not yet measured. Header and marker rows return
    // earlier and leave their entries unused.
    const auto at = static_cast<std::size_t>(index.row());
    if (measured_.size() <= at) measured_.resize(at + 1);
    // Taken after the resize, which may move the vector's storage and would leave an earlier
    // reference dangling.
    Measured& known = measured_[at];
    if (known.height > 0 && known.width == now.width && known.compact == now.compact && known.text == now.text &&
        known.caption == now.caption && known.note == now.note)
      return {now.width, known.height};
    // These steps must match the way paint() moves y down the row, or texts get cut or leave gaps.
    // With a caption 14 high, a text 17 high and no note, the height is 6 + (14 + 2) + 17 + 6 =
    // 45. A note of 14 adds 2 + 14 and makes it 61.
    int height = kPad;
    if (!now.caption.isEmpty()) height += QFontMetrics(fonts.caption).height() + 2;
    height += textHeight(now.text, row == CaptureTranscriptModel::Row::placeholder ? fonts.caption : fonts.body);
    if (!now.note.isEmpty()) height += 2 + textHeight(now.note, fonts.caption);
    now.height = height + kPad;
    known = std::move(now);
    return {known.width, known.height};
  }

  // The header fills its row: the style's item padding is for drawn rows.
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    editor->setGeometry(option.rect);
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto row = static_cast<CaptureTranscriptModel::Row>(index.data(CaptureTranscriptModel::kRowRole).toInt());
    // The header row is covered by the widget set with setIndexWidget(), so anything painted here
    // would only lie beneath it.
    if (row == CaptureTranscriptModel::Row::header) return;
    const CaptureColors& colors = view_->colors();
    const Fonts& fonts = fontsFor();
    painter->save();
    const QRect area = option.rect.adjusted(kSide, kPad, -kSide, -kPad);
    if (row == CaptureTranscriptModel::Row::marker) {
      const QString text = index.data(Qt::DisplayRole).toString();
      const QFontMetrics metrics(fonts.chip);
      // The text's width in whole pixels, rounded up: rounded to the nearest
      // pixel, it may be a fraction short and the text is cut.
      const int textWidth = static_cast<int>(std::ceil(QFontMetricsF(fonts.chip).horizontalAdvance(text)));
      // The 24 is 12 on each side, the same inset used for the text below. A text 80 wide gives a
      // chip of 104. If only 90 is available, the chip is 90 and the text is elided to 66.
      const int chipWidth = std::min(area.width(), textWidth + 24);
      const QRect chip(area.left(), option.rect.top() + 4, chipWidth, option.rect.height() - 8);
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setPen(Qt::NoPen);
      painter->setBrush(colors.tealTint);
      painter->drawRoundedRect(chip, chip.height() / 2.0, chip.height() / 2.0);
      painter->setFont(fonts.chip);
      painter->setPen(colors.ink);
      painter->drawText(chip.adjusted(12, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft,
                        metrics.elidedText(text, Qt::ElideRight, chip.width() - 24));
      // This branch leaves early and needs its own restore() to pair with the save() above; an
      // unmatched save would leave the painter's state changed for the rows that follow.
      painter->restore();
      return;
    }
    int y = area.top();
    const QString caption = index.data(CaptureTranscriptModel::kCaptionRole).toString();
    if (!caption.isEmpty()) {
      painter->setFont(fonts.caption);
      painter->setPen(colors.muted);
      const int h = QFontMetrics(fonts.caption).height();
      painter->drawText(QRect(area.left(), y, area.width(), h), Qt::AlignLeft | Qt::TextSingleLine, caption);
      y += h + 2;
    }
    const QFont& textFont = row == CaptureTranscriptModel::Row::placeholder ? fonts.caption : fonts.body;
    const QString text = index.data(Qt::DisplayRole).toString();
    // Uses the same textHeight() as sizeHint(), so the rectangle drawn into is the one the row was
    // measured for.
    const int textH = textHeight(text, textFont);
    painter->setFont(textFont);
    painter->setPen(colors.ink);
    painter->drawText(QRect(area.left(), y, area.width(), textH), Qt::AlignLeft | Qt::TextWordWrap, text);
    y += textH + 2;
    const QString note = index.data(CaptureTranscriptModel::kNoteRole).toString();
    if (!note.isEmpty()) {
      painter->setFont(fonts.caption);
      painter->setPen(colors.muted);
      painter->drawText(QRect(area.left(), y, area.width(), textHeight(note, fonts.caption)),
                        Qt::AlignLeft | Qt::TextWordWrap, note);
    }
    painter->restore();
  }

 private:
  static constexpr int kPad = 6;
  // The header row uses the same 12 as a plain number in CaptureTranscript's constructor. Change
  // both together, or the caption no longer lines up with the texts under it.
  static constexpr int kSide = 12;
  struct Fonts {
    QFont caption, body, chip;
  };
  struct Measured {
    QString caption, text, note;
    int width = 0;
    bool compact = false;
    int height = 0;
  };
  // The compact type of the desktop card, or the full-height layout's.
  const Fonts& fontsFor() const {
    Fonts& fonts = fonts_[view_->compact() ? 1 : 0];
    if (fonts.caption.family().isEmpty()) {
      fonts.caption = QFont(QString::fromLatin1(kMonoFamily));
      fonts.caption.setPixelSize(view_->compact() ? 11 : 12);
      fonts.body = QFont(QString::fromLatin1(view_->compact() ? kSansFamily : kSerifFamily));
      fonts.body.setPixelSize(view_->compact() ? 14 : 18);
      fonts.chip = QFont(QString::fromLatin1(kSansFamily));
      fonts.chip.setPixelSize(12);
    }
    return fonts;
  }
  mutable Fonts fonts_[2];
  // sizeHint() is const in Qt's interface and fills this as it goes, hence mutable. The vector
  // grows to the highest row measured and does not shrink.
  mutable std::vector<Measured> measured_;
  // Taken from the viewport and not from the style option, so measuring uses the width rows really
  // get. The lower bound of 1 covers a view that has no size yet.
  int width() const { return std::max(1, view_->viewport()->width()); }
  int textHeight(const QString& text, const QFont& font) const {
    // An empty text still takes the height of one line, so a segment without words keeps a visible
    // row.
    if (text.isEmpty()) return QFontMetrics(font).height();
    // Only the width limits the wrapping; the very tall box just keeps the height from playing a
    // part. The width is the row less kSide on both sides, as in paint(): a viewport 300 wide
    // wraps at 276.
    return QFontMetrics(font)
        .boundingRect(QRect(0, 0, std::max(1, width() - 2 * kSide), 1 << 20), Qt::TextWordWrap, text)
        .height();
  }

  CaptureTranscript* view_;
};

}  // namespace hero_capture_parts

using namespace hero_capture_parts;

// --- Colours ---

CaptureColors CaptureColors::of(Brightness brightness) {
  const ThemeColors theme = themeColors(brightness);
  CaptureColors c;
  c.dark = brightness == Brightness::dark;
  // The recording and sage colours are fixed here for each brightness, since they are not taken
  // from the theme. The remaining ones follow the theme and need no pair.
  c.recording = c.dark ? QColor(0xF0, 0x65, 0x4C) : QColor(0xBF, 0x3B, 0x26);
  c.onRecording = c.dark ? QColor(0x1D, 0x0D, 0x09) : QColor(0xFF, 0xFF, 0xFF);
  c.recordingTint = c.dark ? QColor(0x3F, 0x22, 0x1C) : QColor(0xF6, 0xDB, 0xD1);
  c.sage = c.dark ? QColor(0xB2, 0xC2, 0x96) : QColor(0x4F, 0x5D, 0x39);
  // A theme colour that is not set is an invalid QColor. The fallback keeps it out of the sheet,
  // where hexOf() would turn it into black.
  c.muted = theme.onSurfaceVariant.isValid() ? theme.onSurfaceVariant : theme.onSurface;
  c.teal = theme.primary;
  c.tealTint = theme.primaryContainer.isValid() ? theme.primaryContainer : theme.primary;
  c.ground = theme.screenBackground;
  c.surface = theme.surface;
  c.ink = theme.onSurface;
  const StateInks inks = stateInks(theme);
  c.disabledText = inks.disabled.text;
  c.disabledFill = inks.disabled.background;
  return c;
}

CaptureColors CaptureColors::around(const QWidget* view) {
  // Where no brightness can be found around the view, the light colours are used. The value may
  // change when the view gets another parent, so the widgets here ask again on such a change.
  return of(themeBrightness(view).value_or(Brightness::light));
}

// --- Transcript ---

QString CaptureTranscriptModel::headerCaption(const std::optional<QString>& status) {
  // A status that is present stands for a running live preview throughout these texts. Only its
  // presence is tested, so an empty status still replaces "TRANSCRIPT" and leaves the caption
  // blank.
  return status ? *status : QStringLiteral("TRANSCRIPT");
}

QString CaptureTranscriptModel::placeholderLine(const std::optional<QString>& status) {
  return status ? QStringLiteral("Listening for saved speech\u2026")
                : QStringLiteral("Your words will appear here after transcription.");
}

QString CaptureTranscriptModel::placeholderNote(const std::optional<QString>& status, bool paused) {
  // With a live preview the note is the same whether or not the recording is paused, so this test
  // has to come before the one for paused.
  if (status) return QStringLiteral("This preview is temporary. Saved audio remains the source for the final transcript.");
  return paused ? QStringLiteral("Recording is paused. After stopping, choose Transcribe.")
                : QStringLiteral("Audio is being saved. After stopping, choose Transcribe.");
}

// Fields that are missing or of the wrong type are left out without an error. A segment with the
// speaker "Speaker 1" and a start gets both, joined by a dot; one with only a start gets just the
// time. With neither, the caption is empty and the row is drawn without a caption line.
QString CaptureTranscriptModel::segmentCaption(const core::json::Value& segment) {
  QStringList parts;
  if (const auto* speaker = segment.find("speaker_label"); speaker && speaker->is_string() &&
                                                            !speaker->as_string().empty())
    parts << QString::fromStdString(speaker->as_string());
  if (const auto* start = segment.find("start_ms"); start && start->is_number())
    parts << formatTime(static_cast<std::int64_t>(*start->to_double()));
  return parts.join(QStringLiteral(" \u00b7 "));
}

QString CaptureTranscriptModel::markerChip(const core::json::Value& marker) {
  const auto* label = marker.find("label");
  QString text = label && label->is_string() && !label->as_string().empty()
                     ? QString::fromStdString(label->as_string())
                     : kMarker;
  if (const auto* at = marker.find("at_ns"); at && at->is_number()) {
    const std::optional<std::int64_t> ns = at->to_i64();
    // Times in markers are nanoseconds, while formatTime() takes milliseconds. An integer is
    // divided as an integer: 1,500,000,000 gives 1500. A number that to_i64() cannot give as an
    // integer goes through double instead. Both ways drop the fraction.
    const std::int64_t ms = ns ? *ns / 1'000'000 : static_cast<std::int64_t>(*at->to_double() / 1e6);
    text += QStringLiteral(" \u00b7 ") + formatTime(ms);
  }
  return text;
}

bool CaptureTranscriptModel::markerVisible(const core::json::Value& marker) {
  const auto* removed = marker.find("removed");
  // Only a boolean true hides a marker. A missing field, or one of another type, leaves it
  // visible. The panel applies this before filling the content, so the model does not filter its
  // rows.
  return !(removed && removed->is_bool() && removed->as_bool());
}

void CaptureTranscriptModel::setContent(Content content) {
  // These are set before any row signal, because a view may ask data() for texts as soon as it is
  // told of new rows.
  paused_ = content.paused;
  status_ = std::move(content.status);
  translation_ = content.translation;
  // The placeholder goes when the first segment comes, and comes back
  // when the segments are gone.
  const bool hadPlaceholder = segments_.empty();
  // This and the count of new segments are read before content.segments is moved from further
  // down, when its size can no longer be relied on.
  const bool placeholder = content.segments.empty();
  if (hadPlaceholder && !placeholder) {
    beginRemoveRows({}, 1, 1);
    segments_.clear();
    endRemoveRows();
  }
  const int segmentStart = placeholder ? 2 : 1;
  const int oldSegments = hadPlaceholder ? 0 : static_cast<int>(segments_.size());
  const int newSegments = static_cast<int>(content.segments.size());
  // Segments are compared by count only, and a difference is treated as a change at the end of the
  // list. Going from 3 to 5 segments, with the first at row 1, inserts rows 1 + 3 = 4 to 1 + 5 - 1
  // = 5. Edits to earlier segments are covered by the dataChanged at the end. The list is replaced
  // between the begin and end calls, as Qt's model contract asks.
  if (newSegments > oldSegments) {
    beginInsertRows({}, segmentStart + oldSegments, segmentStart + newSegments - 1);
    segments_ = std::move(content.segments);
    endInsertRows();
  } else if (newSegments < oldSegments) {
    beginRemoveRows({}, segmentStart + newSegments, segmentStart + oldSegments - 1);
    segments_ = std::move(content.segments);
    endRemoveRows();
  } else {
    segments_ = std::move(content.segments);
  }
  if (!hadPlaceholder && placeholder) {
    beginInsertRows({}, 1, 1);
    endInsertRows();
  }
  // Worked out only now, because the first marker's row depends on the new number of segments.
  // With a header offset of 1 and 5 segments, markers start at row 6, so growing from 2 markers to
  // 3 inserts row 6 + 2 = 8.
  const int markerStart = headerOffset() + static_cast<int>(segments_.size());
  const int oldMarkers = static_cast<int>(markers_.size());
  const int newMarkers = static_cast<int>(content.markers.size());
  if (newMarkers > oldMarkers) {
    beginInsertRows({}, markerStart + oldMarkers, markerStart + newMarkers - 1);
    markers_ = std::move(content.markers);
    endInsertRows();
  } else if (newMarkers < oldMarkers) {
    beginRemoveRows({}, markerStart + newMarkers, markerStart + oldMarkers - 1);
    markers_ = std::move(content.markers);
    endRemoveRows();
  } else {
    markers_ = std::move(content.markers);
  }
  // Changed words, a new status, a pause or an arriving translation can leave the row counts as
  // they were, so every row is reported as changed, the header among them. Row 0 always exists,
  // which keeps this range valid for empty content too.
  emit dataChanged(index(0), index(rowCount() - 1));
}

int CaptureTranscriptModel::rowCount(const QModelIndex& parent) const {
  // The list is flat. Qt asks with a valid parent to learn about children, and a row has none.
  if (parent.isValid()) return 0;
  return headerOffset() + static_cast<int>(segments_.size() + markers_.size());
}

CaptureTranscriptModel::Row CaptureTranscriptModel::rowKind(int row) const {
  if (row == 0) return Row::header;
  if (segments_.empty() && row == 1) return Row::placeholder;
  // With 3 segments and a header offset of 1, rows 1 to 3 give 0 to 2 and are segments, while row
  // 4 gives 3 and is the first marker.
  return row - headerOffset() < static_cast<int>(segments_.size()) ? Row::segment : Row::marker;
}

std::pair<QString, QString> CaptureTranscriptModel::segmentTexts(const core::json::Value& segment) const {
  const auto* textValue = segment.find("text");
  const QString text =
      textValue && textValue->is_string() ? QString::fromStdString(textValue->as_string()) : QString();
  // The original is returned without a note when there is no translation, when it is off, or when
  // the user is looking at the original.
  if (!translation_ || !translation_->on() || translation_->showsOriginal()) return {text, {}};
  // The translation is looked up by the segment's own text, so a segment whose words change needs
  // a new translation. Until one is there, the original is shown with a note saying so.
  if (std::optional<QString> translated = translation_->translationOf(text)) return {*translated, {}};
  return {text, QStringLiteral("Original \u00b7 translation pending")};
}

QVariant CaptureTranscriptModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row kind = rowKind(index.row());
  // Answered for every kind of row before the switch, since the delegate reads this role first to
  // decide how to measure and paint.
  if (role == kRowRole) return static_cast<int>(kind);
  switch (kind) {
    case Row::header:
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return headerCaption(status_);
      return {};
    case Row::placeholder:
      if (role == Qt::DisplayRole) return placeholderLine(status_);
      if (role == kNoteRole) return placeholderNote(status_, paused_);
      // The placeholder's two texts are joined for assistive technology, which would otherwise get
      // the first line and miss the explanation below it.
      if (role == Qt::AccessibleTextRole)
        return placeholderLine(status_) + QLatin1Char(' ') + placeholderNote(status_, paused_);
      return {};
    case Row::segment: {
      const core::json::Value& segment = segments_[static_cast<std::size_t>(index.row() - headerOffset())];
      if (role == kCaptionRole) return segmentCaption(segment);
      if (role == Qt::DisplayRole || role == kNoteRole || role == Qt::AccessibleTextRole) {
        const auto [text, note] = segmentTexts(segment);
        if (role == Qt::DisplayRole) return text;
        if (role == kNoteRole) return note;
        const QString caption = segmentCaption(segment);
        return caption.isEmpty() ? text : caption + QStringLiteral(": ") + text;
      }
      return {};
    }
    case Row::marker: {
      // Takes off the rows ahead of the markers. With a header offset of 1 and 3 segments, row 5
      // becomes 5 - 1 - 3 = 1, the second marker. rowKind() has already placed the row among the
      // markers, so the result cannot fall below 0.
      const auto at = static_cast<std::size_t>(index.row() - headerOffset()) - segments_.size();
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return markerChip(markers_[at]);
      return {};
    }
  }
  return {};
}

CaptureTranscript::CaptureTranscript(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("captureTranscript"));
  setAccessibleName(QStringLiteral("Transcript"));
  setModel(&model_);
  setItemDelegate(new TranscriptDelegate(this));
  setSelectionMode(QAbstractItemView::NoSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lays the rows out again when the view is resized, so that wrapped texts are measured for the
  // new width.
  setResizeMode(QListView::Adjust);
  setWordWrap(true);
  setFocusPolicy(Qt::NoFocus);

  header_ = new QWidget(viewport());
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(12, 4, 12, 4);
  headerCaption_ = new QLabel(header_);
  headerCaption_->setProperty("captureRole", QStringLiteral("caption"));
  headerCaption_->setWordWrap(true);
  row->addWidget(headerCaption_, 1);
  turnOff_ = themedButton(QStringLiteral("Turn off preview"), "text", header_);
  turnOff_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(turnOff_, &QPushButton::clicked, this, [this] { call(onTurnOffPreview_); });
  row->addWidget(turnOff_);
  controlsSlot_ = new QVBoxLayout;
  controlsSlot_->setContentsMargins(0, 0, 0, 0);
  row->addLayout(controlsSlot_);
  // The model has its header row even before any content arrives, so the index is valid here. From
  // now on the view owns the widget and keeps it over row 0.
  setIndexWidget(model_.index(0), header_);
  connect(&model_, &QAbstractItemModel::rowsInserted, this, [this] {
    // Attaches the header again if row 0 has lost it after an insert. The comparison matters:
    // while header_ is still in place, nothing is set a second time.
    if (indexWidget(model_.index(0)) != header_) setIndexWidget(model_.index(0), header_);
  });
}

void CaptureTranscript::showContent(CaptureTranscriptModel::Content content, bool compact, CaptureAction onTurnOffPreview,
                             QWidget* translationControls) {
  // Set before the model changes, because the delegate reads compact() when it measures the rows
  // that setContent() reports.
  compact_ = compact;
  onTurnOffPreview_ = std::move(onTurnOffPreview);
  setTextOnce(headerCaption_, CaptureTranscriptModel::headerCaption(content.status));
  turnOff_->setVisible(static_cast<bool>(onTurnOffPreview_));
  // The status and the translation are read here, before content is moved into the model on the
  // last line.
  const bool translating = content.translation && content.translation->on();
  if (translationControls != controls_) {
    // Follows the same ownership rule as Slot: replaced controls are deleted only while they are
    // still under this header, and null removes the present ones.
    if (controls_ && controls_->parentWidget() == header_) delete controls_.data();
    controls_ = translationControls;
    if (controls_) controlsSlot_->addWidget(controls_);
  }
  // Turning translation off only hides the controls, so the same widget is there when it is turned
  // on again.
  if (controls_) controls_->setVisible(translating);
  model_.setContent(std::move(content));
}

void CaptureTranscript::setColors(const CaptureColors& colors) {
  colors_ = colors;
  // Rows are painted with these colours and not through the style sheet, so they need a repaint of
  // their own. Colours do not affect row heights, which is why no new layout is asked for.
  viewport()->update();
}

// --- Panel views ---

struct HeroCapturePanel::PreRecord {
  // Root belongs to its Qt parent, and the other widgets belong to root or to something beneath
  // it. The struct only points at them and frees none, and the same holds for the three views that
  // follow.
  QWidget* root;
  std::optional<Heading> heading;
  Slot* selector;
  QFrame* tile;
  QLabel* tileIcon;
  QColor tileColor;
  Slot* after;
  ErrorLine* error;
  Labelled start;
  QPushButton* import;

  PreRecord(QWidget* parent, const HeroCaptureInputs* inputs) : root(new QWidget(parent)) {
    root->setObjectName(QStringLiteral("preRecordView"));
    QVBoxLayout* column = columnOf(root, 0, 12);
    heading.emplace(root, column, &inputs->onClose);
    selector = new Slot(root);
    column->addWidget(selector);
    tile = new QFrame(root);
    tile->setProperty("captureRole", QStringLiteral("tile"));
    auto* tileRow = new QHBoxLayout(tile);
    tileRow->setContentsMargins(12, 12, 12, 12);
    tileIcon = new QLabel(tile);
    tileIcon->setFixedSize(24, 24);
    tileRow->addWidget(tileIcon);
    auto* tileText = new QVBoxLayout;
    tileText->addWidget(styledLabel(QStringLiteral("Microphone"), "title", tile));
    tileText->addWidget(mutedLabel(QStringLiteral("Record audio from this device."), tile));
    tileRow->addLayout(tileText, 1);
    column->addWidget(tile);
    auto* well = new QLabel(QStringLiteral("After recording, choose Transcribe to create the transcript. Your original "
                                           "audio is saved on this device."),
                            root);
    well->setProperty("captureRole", QStringLiteral("well"));
    well->setWordWrap(true);
    column->addWidget(well);
    column->addWidget(mutedLabel(QStringLiteral("After recording"), root));
    after = new Slot(root);
    column->addWidget(after);
    error = new ErrorLine(root);
    column->addWidget(error);
    start.button = themedButton(QString(), "record", root);
    start.button->setProperty("captureRole", QStringLiteral("record"));
    start.set(QString(), Icon::record);
    QObject::connect(start.button, &QPushButton::clicked, root, [inputs] { call(inputs->onStart); });
    column->addWidget(start.button);
    import = themedButton(QStringLiteral("Import WAV recording"), "text", root);
    QObject::connect(import, &QPushButton::clicked, root, [inputs] { call(inputs->onImport); });
    column->addWidget(import, 0, Qt::AlignLeft);
    column->addStretch(1);
  }

  void show(const HeroCaptureInputs& inputs, const CaptureColors& colors) {
    heading->show(kNewRecording, inputs);
    selector->place(inputs.sourceSelector);
    // The plain microphone tile stands in when the caller gives no source selector; the two are
    // not shown together.
    tile->setVisible(!inputs.sourceSelector);
    // The icon is a pixmap that the style sheet cannot recolour, so it is drawn again when the
    // theme's colour changes. tileColor starts out invalid, which makes the first call draw it.
    if (tileColor != colors.teal) {
      tileColor = colors.teal;
      tileIcon->setPixmap(makeIcon(Icon::microphone, tileColor, 24).pixmap(24, 24));
    }
    after->place(inputs.afterRecording);
    error->showFailure(inputs.failureCode);
    start.set(inputs.starting ? kStartingRecording : QStringLiteral("Start recording"));
    // viewFor() keeps this view up while a recording starts, so the button has to block a second
    // click during that time as well as when recording is not possible.
    start.button->setEnabled(inputs.canRecord && !inputs.starting);
    import->setVisible(static_cast<bool>(inputs.onImport));
    import->setEnabled(!inputs.starting);
  }
};

struct HeroCapturePanel::Recording {
  QWidget* root;
  StateDot* dot;
  QLabel* state;
  QPushButton* collapse;
  ElapsedLabel* elapsed;
  ElidedText* source;
  SavedAudio* saved;
  Slot* statuses;
  QLabel* pauseNote;
  ErrorLine* error;
  std::optional<Controls> controls;
  QVBoxLayout* transcriptBox;
  QWidget* transcriptHolder;

  Recording(QWidget* parent, const HeroCaptureInputs* inputs) : root(new QWidget(parent)) {
    root->setObjectName(QStringLiteral("recordingView"));
    QVBoxLayout* column = columnOf(root, 0, 10);
    auto* statusRow = new QHBoxLayout;
    dot = new StateDot(root);
    statusRow->addWidget(dot);
    state = new QLabel(root);
    state->setProperty("captureRole", QStringLiteral("state"));
    statusRow->addWidget(state, 1);
    collapse = themedButton(QStringLiteral("Collapse to pill"), "text", root);
    QObject::connect(collapse, &QPushButton::clicked, root, [inputs] { call(inputs->onCollapse); });
    statusRow->addWidget(collapse);
    column->addLayout(statusRow);
    elapsed = new ElapsedLabel(52, root);
    column->addWidget(elapsed);
    source = new ElidedText(QString(), 2, root);
    source->setProperty("captureRole", QStringLiteral("muted"));
    column->addWidget(source);
    saved = new SavedAudio(false, root);
    column->addWidget(saved);
    statuses = new Slot(root);
    column->addWidget(statuses);
    pauseNote = mutedLabel(QStringLiteral("The pause stays in your recording timeline."), root);
    column->addWidget(pauseNote);
    error = new ErrorLine(root);
    column->addWidget(error);
    auto* controlRow = new QHBoxLayout;
    controls.emplace(root, controlRow, inputs, true);
    column->addLayout(controlRow);
    // An empty place at first. The panel's refresh() puts the shared transcript into transcriptBox
    // whenever this view is shown.
    transcriptHolder = new QWidget(root);
    transcriptBox = new QVBoxLayout(transcriptHolder);
    transcriptBox->setContentsMargins(0, 0, 0, 0);
    column->addWidget(transcriptHolder);
    column->addStretch(1);
  }

  void show(const HeroCaptureInputs& inputs, const CaptureColors& colors) {
    dot->set(!inputs.paused, colors.recording);
    setTextOnce(state, HeroCapturePanel::stateWord(inputs));
    elapsed->showTime(inputs.elapsedMs);
    // A title that is missing or empty gives way to "This device", so the line never ends in a
    // bare dot. A source "Microphone" titled "Standup" reads "Microphone · Standup".
    const QString line = inputs.recordingTitle && !inputs.recordingTitle->isEmpty()
                             ? inputs.sourceLabel + QStringLiteral(" \u00b7 ") + *inputs.recordingTitle
                             : inputs.sourceLabel + QStringLiteral(" \u00b7 This device");
    if (source->text() != line) source->setText(line);
    // No status is passed because this view has a label of its own for the state. The full-height
    // view lacks one and shows the state word here instead.
    saved->showSaved(inputs.savedDurationMs, std::nullopt, colors);
    statuses->place(inputs.sourceStatuses);
    pauseNote->setVisible(inputs.paused);
    error->showFailure(inputs.failureCode);
    controls->show(inputs);
    // The transcript scrolls by itself but sits inside the card's scroll area, so it gets a fixed
    // height rather than one that follows its rows. It is higher once the recording has markers to
    // show.
    transcriptHolder->setFixedHeight(inputs.markers.empty() ? 190 : 250);
  }
};

struct HeroCapturePanel::Saved {
  QWidget* root;
  std::optional<Heading> heading;
  SavedAudio* saved;
  Slot* statuses;
  ErrorLine* error;
  Slot* editor;
  QWidget* plain;
  QLabel* title;

  Saved(QWidget* parent, const HeroCaptureInputs* inputs) : root(new QWidget(parent)) {
    root->setObjectName(QStringLiteral("savedView"));
    QVBoxLayout* column = columnOf(root, 0, 12);
    heading.emplace(root, column, &inputs->onClose);
    saved = new SavedAudio(false, root);
    column->addWidget(saved);
    statuses = new Slot(root);
    column->addWidget(statuses);
    // Without an editor: the title, then the error line, then the way on.
    plain = new QWidget(root);
    QVBoxLayout* plainColumn = columnOf(plain, 0, 12);
    plainColumn->addWidget(mutedLabel(QStringLiteral("Title"), plain));
    title = new QLabel(plain);
    title->setObjectName(QStringLiteral("savedTitle"));
    title->setProperty("captureRole", QStringLiteral("well"));
    title->setWordWrap(true);
    plainColumn->addWidget(title);
    // Not added to a layout yet: show() puts it into the one that suits the inputs before the
    // failure is shown.
    error = new ErrorLine(root);
    column->addWidget(plain);
    editor = new Slot(root);
    column->addWidget(editor);
    auto* next = new QLabel(QStringLiteral("Open your note to play the saved audio, transcribe it or create notes."),
                            plain);
    next->setWordWrap(true);
    plainColumn->addWidget(next);
    auto* buttons = new QHBoxLayout;
    auto* close = themedButton(QStringLiteral("Close"), "outlined", plain);
    QObject::connect(close, &QPushButton::clicked, plain, [inputs] { call(inputs->onClose); });
    buttons->addWidget(close);
    auto* open = themedButton(QStringLiteral("Open note"), "filled", plain);
    open->setObjectName(QStringLiteral("openNote"));
    QObject::connect(open, &QPushButton::clicked, plain, [inputs] { call(inputs->onOpenLast); });
    buttons->addWidget(open);
    buttons->addStretch(1);
    plainColumn->addLayout(buttons);
    column->addStretch(1);
  }

  void show(const HeroCaptureInputs& inputs, const CaptureColors& colors) {
    // Either sign is enough: a capture stored as failed, or a failure handed over with the inputs.
    // Only the second has a text for the error line, so the heading can report trouble while that
    // line stays hidden.
    const bool failed = (inputs.lastCapture && inputs.lastCapture->state() == QLatin1String("failed")) ||
                        inputs.failureCode.has_value();
    heading->show(failed ? QStringLiteral("Recording needs attention") : QStringLiteral("Saved"), inputs);
    saved->showSaved(inputs.savedDurationMs, std::nullopt, colors);
    statuses->place(inputs.sourceStatuses);
    const bool withEditor = inputs.savedEditor != nullptr;
    plain->setVisible(!withEditor);
    editor->place(inputs.savedEditor);
    // The error line sits above the editor, or under the title.
    auto* column = static_cast<QVBoxLayout*>(root->layout());
    auto* plainColumn = static_cast<QVBoxLayout*>(plain->layout());
    // The plain part is hidden while there is an editor, and an error line left inside it would be
    // hidden too, so the line moves to the outer column. indexOf() is -1 when the line is
    // elsewhere, which limits the move to a real change. Inserting it also reparents it and takes
    // it out of the other layout.
    if (withEditor && column->indexOf(error) < 0) {
      column->insertWidget(column->indexOf(editor), error);
    } else if (!withEditor && plainColumn->indexOf(error) < 0) {
      // Index 2 lies after the "Title" caption at 0 and the title itself at 1, and before the hint
      // on how to go on.
      plainColumn->insertWidget(2, error);
    }
    error->showFailure(inputs.failureCode);
    if (inputs.lastCapture) setTextOnce(title, inputs.lastCapture->title());
    // The button is not kept as a member, so it is found by the object name given in the
    // constructor. The two names have to stay the same.
    if (auto* open = plain->findChild<QPushButton*>(QStringLiteral("openNote")))
      open->setEnabled(static_cast<bool>(inputs.onOpenLast));
  }
};

struct HeroCapturePanel::FullHeight {
  QWidget* root;
  StateDot* dot;
  ElapsedLabel* elapsed;
  QPushButton* stop;
  SavedAudio* saved;
  ErrorLine* error;
  QVBoxLayout* transcriptBox;
  std::optional<Controls> controls;

  FullHeight(QWidget* parent, const HeroCaptureInputs* inputs) : root(new QWidget(parent)) {
    root->setObjectName(QStringLiteral("fullHeightView"));
    root->setProperty("captureRole", QStringLiteral("ground"));
    root->setAttribute(Qt::WA_StyledBackground);
    QVBoxLayout* column = columnOf(root, 16, 12);
    auto* timer = new QFrame(root);
    timer->setProperty("captureRole", QStringLiteral("timerCard"));
    QVBoxLayout* timerColumn = columnOf(timer, 16, 6);
    auto* timerRow = new QHBoxLayout;
    dot = new StateDot(timer);
    timerRow->addWidget(dot);
    elapsed = new ElapsedLabel(26, timer);
    timerRow->addWidget(elapsed, 1);
    stop = iconButton(kStop, Icon::stop, "record", timer);
    stop->setProperty("captureRole", QStringLiteral("record"));
    stop->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QObject::connect(stop, &QPushButton::clicked, timer, [inputs] { call(inputs->onStop); });
    timerRow->addWidget(stop);
    timerColumn->addLayout(timerRow);
    saved = new SavedAudio(true, timer);
    timerColumn->addWidget(saved);
    column->addWidget(timer);
    error = new ErrorLine(root);
    column->addWidget(error);
    // The stretch of 1 gives the transcript the height that the timer and controls leave free,
    // unlike the fixed height it gets in the card.
    transcriptBox = new QVBoxLayout;
    column->addLayout(transcriptBox, 1);
    auto* controlsCard = new QFrame(root);
    controlsCard->setProperty("captureRole", QStringLiteral("controlsCard"));
    auto* controlRow = new QHBoxLayout(controlsCard);
    controlRow->setContentsMargins(12, 8, 12, 8);
    controls.emplace(controlsCard, controlRow, inputs, false);
    column->addWidget(controlsCard);
  }

  void show(const HeroCaptureInputs& inputs, const CaptureColors& colors) {
    dot->set(!inputs.paused, colors.recording);
    elapsed->showTime(inputs.elapsedMs);
    stop->setEnabled(!inputs.stopping);
    saved->showSaved(inputs.savedDurationMs, HeroCapturePanel::stateWord(inputs), colors);
    error->showFailure(inputs.failureCode);
    controls->show(inputs);
  }
};

HeroCapturePanel::HeroCapturePanel(HeroCaptureInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("heroCapturePanel"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("heroCaptureCard"));
  card_->setProperty("role", QStringLiteral("card"));
  auto* cardLayout = new QVBoxLayout(card_);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(card_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setProperty("surface", QStringLiteral("none"));
  cardColumn_ = columnOf(content, 20, 0);
  scroll_->setWidget(content);
  cardLayout->addWidget(scroll_);
  column_->addWidget(card_, 1, Qt::AlignHCenter);
  // Made before applyColors() and refresh(), since both use it. It stays hidden until a view takes
  // it into its layout.
  transcript_ = new CaptureTranscript(this);
  transcript_->hide();
  colors_ = CaptureColors::around(this);
  applyColors();
  refresh();
}

// Defined here, after the view structs, because destroying a unique_ptr needs the complete type it
// points to.
HeroCapturePanel::~HeroCapturePanel() = default;

void HeroCapturePanel::setInputs(HeroCaptureInputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

HeroCapturePanel::Layout HeroCapturePanel::layoutFor(const HeroCaptureInputs& inputs) {
  // The full-height layout is for a running recording away from the desktop. Before and after one,
  // such a device uses the card as well.
  return !inputs.desktop && inputs.active ? Layout::fullHeight : Layout::card;
}

HeroCapturePanel::View HeroCapturePanel::viewFor(const HeroCaptureInputs& inputs) {
  if (layoutFor(inputs) == Layout::fullHeight) return View::fullHeight;
  if (inputs.active) return View::recording;
  // The order of tests decides. An active recording has already been handled, so starting here
  // means one that is not running yet: with an earlier capture present, starting still shows the
  // pre-record view, and only without starting does that capture lead to the saved view.
  if (!inputs.lastCapture || inputs.starting) return View::preRecord;
  return View::saved;
}

QString HeroCapturePanel::stateWord(const HeroCaptureInputs& inputs) {
  // Several flags can be set at once, and the earlier test wins: stopping a paused recording reads
  // as saving and not as paused.
  if (inputs.stopping) return kSavingRecording;
  if (inputs.starting) return kStartingRecording;
  if (inputs.paused) return kPaused;
  return kRecording;
}

// isVisibleTo() ignores whether the panel itself is on screen, so the answer depends only on the
// layout. In full height it is null.
QWidget* HeroCapturePanel::card() const { return card_->isVisibleTo(this) ? card_ : nullptr; }

QLabel* HeroCapturePanel::errorLine() const {
  ErrorLine* line = nullptr;
  // The constructor runs refresh(), which builds the view that shown_ names, so the pointer used
  // in each case is set.
  switch (shown_) {
    case View::preRecord:
      line = preRecord_->error;
      break;
    case View::recording:
      line = recording_->error;
      break;
    case View::saved:
      line = saved_->error;
      break;
    case View::fullHeight:
      line = fullHeight_->error;
      break;
  }
  return line && line->isVisibleTo(this) ? line : nullptr;
}

QSize HeroCapturePanel::sizeHint() const {
  if (shown_ == View::fullHeight) return QWidget::sizeHint();
  // As high as the space offered; unbounded, the window height less 40.
  const QWidget* window = this->window();
  // In a window 800 high the hint is 760. When the panel is itself the window, or the window is no
  // more than 40 high, the screen's available height is used instead, and 600 without a screen.
  // The result is never below 160, so a window of 150 gives 160 and not 110.
  int height = window && window != this ? window->height() - 40 : 0;
  if (height <= 0) {
    const QScreen* screen = this->screen();
    height = screen ? screen->availableGeometry().height() - 40 : 600;
  }
  return {cardWidth(inputs_.desktop), std::max(160, height)};
}

void HeroCapturePanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::PaletteChange) {
    const CaptureColors now = CaptureColors::around(this);
    // This test also ends a loop. applyColors() sets a style sheet, which raises another
    // StyleChange and comes back here. colors_ is assigned before that call, so the inner pass
    // finds the same brightness and stops.
    if (now.dark != colors_.dark) {
      colors_ = now;
      applyColors();
      refresh();
    }
  }
}

void HeroCapturePanel::applyColors() {
  setStyleSheet(captureSheet(colors_));
  transcript_->setColors(colors_);
}

QWidget* HeroCapturePanel::cardContent(View view) {
  switch (view) {
    case View::preRecord:
      // Each view is built on first use and then kept, so going back to it finds the same widgets
      // and their state.
      if (!preRecord_) {
        preRecord_ = std::make_unique<PreRecord>(scroll_->widget(), &inputs_);
        cardColumn_->addWidget(preRecord_->root);
      }
      return preRecord_->root;
    case View::recording:
      if (!recording_) {
        recording_ = std::make_unique<Recording>(scroll_->widget(), &inputs_);
        cardColumn_->addWidget(recording_->root);
      }
      return recording_->root;
    case View::saved:
      if (!saved_) {
        saved_ = std::make_unique<Saved>(scroll_->widget(), &inputs_);
        cardColumn_->addWidget(saved_->root);
      }
      return saved_->root;
    // Despite the method's name, this view belongs to the panel itself: it goes into the outer
    // column beside the card, which refresh() hides while it is shown.
    case View::fullHeight:
      if (!fullHeight_) {
        fullHeight_ = std::make_unique<FullHeight>(this, &inputs_);
        column_->addWidget(fullHeight_->root, 1);
      }
      return fullHeight_->root;
  }
  return nullptr;
}

void HeroCapturePanel::refresh() {
  const View view = viewFor(inputs_);
  QWidget* shown = cardContent(view);
  for (QWidget* other : {preRecord_ ? preRecord_->root : nullptr, recording_ ? recording_->root : nullptr,
                         saved_ ? saved_->root : nullptr, fullHeight_ ? fullHeight_->root : nullptr}) {
    // The other views are hidden, not destroyed. Any that was never built is null and skipped.
    if (other && other != shown) other->hide();
  }
  shown_ = view;
  const bool fullHeight = view == View::fullHeight;
  card_->setVisible(!fullHeight);
  if (!fullHeight) {
    card_->setFixedWidth(cardWidth(inputs_.desktop));
    const bool raised = inputs_.desktop;
    // Compares the wish for a shadow with whether one is installed, so the effect is made or
    // removed only when the desktop flag changes. The card owns the effect, and setting null
    // deletes it.
    if (raised != (card_->graphicsEffect() != nullptr)) {
      if (raised) {
        auto* shadow = new QGraphicsDropShadowEffect(card_);
        shadow->setBlurRadius(24);
        shadow->setOffset(0, 6);
        shadow->setColor(QColor(0, 0, 0, 60));
        card_->setGraphicsEffect(shadow);
      } else {
        card_->setGraphicsEffect(nullptr);
      }
    }
  }
  // Only the view on display gets the new inputs. A hidden one keeps its old texts and placed
  // widgets until it is shown again and passes through here.
  switch (view) {
    case View::preRecord:
      preRecord_->show(inputs_, colors_);
      break;
    case View::recording:
      recording_->show(inputs_, colors_);
      break;
    case View::saved:
      saved_->show(inputs_, colors_);
      break;
    case View::fullHeight:
      fullHeight_->show(inputs_, colors_);
      break;
  }
  // The transcript goes with the view that shows it.
  QVBoxLayout* box = view == View::recording ? recording_->transcriptBox
                     : fullHeight                ? fullHeight_->transcriptBox
                                                 : nullptr;
  if (box) {
    // Adding the transcript to a layout reparents it and takes it out of the view it was in. There
    // is one instance, so its rows and header carry over when the layout changes. If it is already
    // in this box, nothing moves.
    if (box->indexOf(transcript_) < 0) box->addWidget(transcript_);
    CaptureTranscriptModel::Content content;
    content.segments = inputs_.liveSegments;
    for (const core::json::Value& marker : inputs_.markers) {
      if (CaptureTranscriptModel::markerVisible(marker)) content.markers.push_back(marker);
    }
    content.paused = inputs_.paused;
    content.status = inputs_.liveStatus;
    content.translation = inputs_.liveTranslation;
    transcript_->showContent(std::move(content), !fullHeight, inputs_.onTurnOffPreview, inputs_.liveTranslationControls);
    // Needed each time: the transcript starts out hidden, is hidden by views without one, and is
    // hidden by Qt when its parent changes.
    transcript_->setVisible(true);
  } else {
    transcript_->hide();
  }
  // Comes last, so a view that was kept from earlier appears with its new content and not with
  // what it showed before.
  shown->show();
}

// --- Pill ---

HeroCapturePill::HeroCapturePill(HeroCapturePillInputs inputs, QWidget* parent)
    : QFrame(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("heroCapturePill"));
  setProperty("captureRole", QStringLiteral("pill"));
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(16);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor(0, 0, 0, 60));
  setGraphicsEffect(shadow);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 4, 6, 4);
  body_ = themedButton(QString(), "text", this);
  body_->setProperty("captureRole", QStringLiteral("pillBody"));
  auto* inside = new QHBoxLayout(body_);
  inside->setContentsMargins(12, 0, 8, 0);
  dot_ = new StateDot(body_);
  inside->addWidget(dot_);
  elapsed_ = new ElapsedLabel(16, body_);
  // The labels lie on top of the button. Letting the mouse through them means a press on the time
  // or the state word still reaches body_ and opens the panel.
  elapsed_->setAttribute(Qt::WA_TransparentForMouseEvents);
  inside->addWidget(elapsed_);
  state_ = new QLabel(body_);
  state_->setProperty("captureRole", QStringLiteral("muted"));
  state_->setAttribute(Qt::WA_TransparentForMouseEvents);
  inside->addWidget(state_);
  auto* more = new QLabel(body_);
  more->setPixmap(makeIcon(Icon::expandMore, CaptureColors::of(Brightness::light).muted, 18).pixmap(18, 18));
  more->setAttribute(Qt::WA_TransparentForMouseEvents);
  inside->addWidget(more);
  connect(body_, &QPushButton::clicked, this, [this] { call(inputs_.onExpand); });
  row->addWidget(body_);
  stop_ = iconButton(QStringLiteral("Stop recording"), Icon::stop, "record", this);
  stop_->setProperty("captureRole", QStringLiteral("record"));
  stop_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(stop_, &QPushButton::clicked, this, [this] { call(inputs_.onStop); });
  row->addWidget(stop_);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setStyleSheet(captureSheet(CaptureColors::around(this)));
  refresh();
}

void HeroCapturePill::setInputs(HeroCapturePillInputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

void HeroCapturePill::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // Another parent may bring another brightness. Setting the sheet raises a style change and not a
  // parent change, so this does not call itself again.
  if (event->type() == QEvent::ParentChange) {
    setStyleSheet(captureSheet(CaptureColors::around(this)));
    refresh();
  }
}

void HeroCapturePill::refresh() {
  const CaptureColors colors = CaptureColors::around(this);
  // StateDot and ElapsedLabel are declared only in this source file, so the members have more
  // general types. The casts hold because the constructor puts exactly these classes there.
  static_cast<StateDot*>(dot_)->set(!inputs_.paused, colors.recording);
  static_cast<ElapsedLabel*>(elapsed_)->showTime(inputs_.elapsedMs);
  const QString word = inputs_.paused ? kPaused : kRecording;
  setTextOnce(state_, word);
  // The body reads as one button: what it shows, and where it leads.
  setAccessibleNameOnce(body_, formatTime(inputs_.elapsedMs) + QLatin1Char(' ') + word);
  const QString description = QStringLiteral("Show the recording panel");
  if (body_->accessibleDescription() != description) body_->setAccessibleDescription(description);
  // While the recording is being saved, the button stays in place and is disabled. It has no text,
  // so its tooltip and accessible name are what tell the state.
  setTip(stop_, inputs_.stopping ? QStringLiteral("Saving recording") : QStringLiteral("Stop recording"));
  stop_->setEnabled(!inputs_.stopping);
}

// --- Popover ---

HeroCapturePopover::HeroCapturePopover(HeroCapturePopoverInputs inputs, QWidget* parent)
    : QScrollArea(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("heroCapturePopover"));
  setMaximumWidth(kMaxWidth);
  // The keyboard goes to its controls, never to the area around them.
  setFocusPolicy(Qt::NoFocus);
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setProperty("surface", QStringLiteral("none"));
  QVBoxLayout* column = columnOf(content, 16, 10);

  auto* running = new QFrame(content);
  running->setProperty("captureRole", QStringLiteral("tint"));
  running_ = running;
  QVBoxLayout* runningColumn = columnOf(running, 12, 6);
  auto* runningRow = new QHBoxLayout;
  dot_ = new StateDot(running);
  runningRow->addWidget(dot_);
  elapsed_ = new ElapsedLabel(22, running);
  runningRow->addWidget(elapsed_, 1);
  stop_ = themedButton(kStop, "record", running);
  stop_->setProperty("captureRole", QStringLiteral("record"));
  connect(stop_, &QPushButton::clicked, this, [this] { call(inputs_.onStop); });
  runningRow->addWidget(stop_);
  runningColumn->addLayout(runningRow);
  runningState_ = new QLabel(running);
  runningState_->setProperty("captureRole", QStringLiteral("state"));
  runningColumn->addWidget(runningState_);
  column->addWidget(running);

  newRecording_ = themedButton(QString(), "record", content);
  newRecording_->setProperty("captureRole", QStringLiteral("record"));
  setThemedIcon(newRecording_, Icon::record);
  connect(newRecording_, &QPushButton::clicked, this, [this] { call(inputs_.onNewRecording); });
  column->addWidget(newRecording_);

  auto* caption = new QLabel(QStringLiteral("LAST NOTE"), content);
  caption->setProperty("captureRole", QStringLiteral("caption"));
  column->addWidget(caption);
  noRecording_ = mutedLabel(QStringLiteral("No saved recording yet."), content);
  column->addWidget(noRecording_);
  lastTitle_ = themedButton(QString(), "text", content);
  lastTitle_->setObjectName(QStringLiteral("lastNote"));
  lastTitle_->setStyleSheet(QStringLiteral("text-align: left;"));
  connect(lastTitle_, &QPushButton::clicked, this, [this] { call(inputs_.onOpenLast); });
  column->addWidget(lastTitle_);
  jobStatus_ = new QLabel(content);
  jobStatus_->setObjectName(QStringLiteral("jobStatus"));
  jobStatus_->setProperty("captureRole", QStringLiteral("well"));
  jobStatus_->setWordWrap(true);
  column->addWidget(jobStatus_);
  auto* links = new QHBoxLayout;
  auto* openApp = themedButton(QStringLiteral("Open quadrel"), "text", content);
  connect(openApp, &QPushButton::clicked, this, [this] { call(inputs_.onOpenApp); });
  links->addWidget(openApp);
  auto* settings = themedButton(QStringLiteral("Settings"), "text", content);
  connect(settings, &QPushButton::clicked, this, [this] { call(inputs_.onSettings); });
  links->addWidget(settings);
  links->addStretch(1);
  column->addLayout(links);
  column->addStretch(1);
  // Handed over only when its layout is complete, as QScrollArea expects. The scroll area owns it
  // from here, and sizeHint() reaches it through widget().
  setWidget(content);
  setStyleSheet(captureSheet(CaptureColors::around(this)));
  refresh();
}

void HeroCapturePopover::setInputs(HeroCapturePopoverInputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

QSize HeroCapturePopover::sizeHint() const {
  // What it shows at the width it asks for, and not the scroll area's hint,
  // which keeps the content's first size and caps it.
  const QWidget* content = widget();
  const int frame = 2 * frameWidth();
  // The width is settled first because the height depends on it through wrapped texts. If the
  // content asked for 500 and the maximum were 400, the height would be worked out for 400 less
  // the frame.
  const int width = std::min(content->sizeHint().width() + frame, maximumWidth());
  const int height =
      content->hasHeightForWidth() ? content->heightForWidth(width - frame) : content->sizeHint().height();
  return {width, height + frame};
}

void HeroCapturePopover::changeEvent(QEvent* event) {
  QScrollArea::changeEvent(event);
  if (event->type() == QEvent::ParentChange) {
    setStyleSheet(captureSheet(CaptureColors::around(this)));
    refresh();
  }
}

void HeroCapturePopover::refresh() {
  const CaptureColors colors = CaptureColors::around(this);
  running_->setVisible(inputs_.active);
  newRecording_->setVisible(!inputs_.active);
  // The running part is hidden when nothing is recorded, so its widgets are left with their last
  // values and brought up to date with the next active inputs.
  if (inputs_.active) {
    static_cast<StateDot*>(dot_)->set(!inputs_.paused, colors.recording);
    static_cast<ElapsedLabel*>(elapsed_)->showTime(inputs_.elapsedMs);
    const QString stopText = inputs_.stopping ? kSaving : kStop;
    if (stop_->text() != stopText) stop_->setText(stopText);
    stop_->setEnabled(!inputs_.stopping);
    setTextOnce(runningState_, (inputs_.paused ? kPaused : kRecording) + QStringLiteral(" \u00b7 saved audio ") +
                                   formatTime(inputs_.savedDurationMs));
  }
  const QString text = inputs_.starting ? QStringLiteral("Starting\u2026") : kNewRecording;
  if (newRecording_->text() != text) newRecording_->setText(text);
  newRecording_->setEnabled(!inputs_.active && inputs_.canRecord && !inputs_.starting);
  noRecording_->setVisible(!inputs_.lastRecording);
  lastTitle_->setVisible(inputs_.lastRecording.has_value());
  // Disabled first and enabled again only when there is both a recording and an action to open it,
  // so inputs without either cannot leave an old link clickable.
  lastTitle_->setEnabled(false);
  if (inputs_.lastRecording) {
    const QString title = inputs_.lastRecording->title();
    // The 2 * 16 is the left and right margin given to the content's column in the constructor, so
    // a change there has to be made here too.
    const int room = kMaxWidth - 2 * 16 - 24;
    // A push button does not wrap its text, so the title is broken and shortened to two lines
    // beforehand. The accessible name keeps it in full.
    lastTitle_->setText(elideToLines(title, lastTitle_->font(), room, 2));
    lastTitle_->setAccessibleName(title);
    lastTitle_->setEnabled(static_cast<bool>(inputs_.onOpenLast));
  }
  // An absent status and an empty one are treated alike. The box has a background and padding of
  // its own and would otherwise show as an empty block.
  const bool status = inputs_.jobStatus && !inputs_.jobStatus->isEmpty();
  jobStatus_->setVisible(status);
  if (status) setTextOnce(jobStatus_, *inputs_.jobStatus);
}

}  // namespace zelvan::ui
