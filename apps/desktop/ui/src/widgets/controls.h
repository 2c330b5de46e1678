// Controls drawn in the theme's language that Qt has no widget for, and
// the helpers that mark ordinary widgets with the theme's roles.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include "widgets/elided_text.h"
#include "widgets/icons.h"
#include "widgets/reading_order.h"

class QAbstractButton;
class QHBoxLayout;
class QLayout;
class QScrollArea;
class QVBoxLayout;

namespace zelvan::ui {

// `text` as a button shows it: a user's "&" doubled, so that it is shown
// and marks no shortcut letter.
QString buttonText(const QString& text);
// A flat push button that Enter does not press.
QPushButton* flatButton(const QString& text, QWidget* parent);
// A push button of one of the theme's kinds: "filled", "tonal", "outlined", "text"
// (the default), "record".
QPushButton* themedButton(const QString& text, const char* kind, QWidget* parent = nullptr);
// A choice chip: checkable, outlined, filled in primary container when
// selected. Its text is shown as given: an ampersand is no shortcut mark.
QPushButton* choiceChip(const QString& text, QWidget* parent = nullptr);
// A tool button showing the program's own `icon` (never a desktop theme's,
// which may lack it), named by its tooltip.
QToolButton* iconButton(Icon icon, const QString& name, QWidget* parent = nullptr);
// The magnifier at the start of a search field, in the field's text colour,
// inside the field's rounded edge, with the text starting after it. It is
// a picture: screen readers read the field's own name, and a press on it
// reaches the field.
void addSearchIcon(QLineEdit* field, int size = 24);
// Gives `field` its label, which is also its accessible name: it rests in
// the field where the text starts while the field is empty and unfocused,
// and floats, smaller, to the field's top at the start once it is focused
// or holds text. `hint` shows under the floating label of an empty field.
void setFieldLabel(QLineEdit* field, const QString& label, const QString& hint = {});
// The label `setFieldLabel` gave `field`, or null.
QLabel* fieldLabel(const QLineEdit* field);
// A label in one of the theme's text styles ("headline", "title", "label",
// "small", "brand", "windowTitle").
QLabel* styledLabel(const QString& text, const char* textStyle, QWidget* parent = nullptr);
// A label whose text wraps, in one of the theme's text styles (none: the
// body text).
QLabel* wrappedLabel(const QString& text, const char* textStyle = nullptr, QWidget* parent = nullptr);
// A text to read and copy but not to change (a key, a code), named `name`:
// a read-only field in the monospaced face, as wide as its whole text, that
// a screen reader reads, and follows the selection in, as any text.
QLineEdit* readOnlyText(const QString& name, QWidget* parent = nullptr);
// Fills `owner` with a frameless scrolling area (`scroll`, or a plain one)
// and answers the column of the body it scrolls; the body is the column's
// parent widget.
QVBoxLayout* scrollingColumn(QWidget* owner, QScrollArea* scroll = nullptr);
// A push button that holds its own layout of labels (give it one): it is
// as tall as the lines need once styled and wrapped at the width it gets,
// where a plain push button sizes itself by its text alone.
QPushButton* laidOutButton(QWidget* parent = nullptr);
// A flat button of one entry of a list: `lines` one under the other and a
// forward arrow at the end; clicks on the lines go to the button, whose
// accessible name is `name`.
QPushButton* forwardEntry(const QString& name, std::initializer_list<QLabel*> lines, QWidget* parent = nullptr);
// A thin line in outline variant.
QFrame* divider(Qt::Orientation orientation, QWidget* parent = nullptr);
// The start of a dialog's button row: the notice and, in the error tone, the
// error, each when there is one, then the space before the buttons.
QHBoxLayout* dialogActionRow(const std::optional<QString>& notice, const std::optional<QString>& error,
                             QWidget* owner);
// Sets a style property and polishes the widget again, so that the style
// sheet's rules for it apply.
void setStyleRole(QWidget* widget, const char* property, const QVariant& value);
// Empties `layout` and the layouts nested in it: their widgets leave the
// view at once and are deleted later, since the press of one of them may be
// what redraws. `keep`, if given, stays alive for the caller to place again.
void clearLayout(QLayout* layout, QWidget* keep = nullptr);
// The focus of a part whose controls `clearLayout` takes out and that are
// made anew in its layout: held on the part while they go, untold, and
// given to the control in its place once the new ones show (at once, not
// on the layout's next turn), so that it never passes on out of the part.
class RedrawnFocus {
 public:
  explicit RedrawnFocus(QWidget* part) : part_(part) {}
  // Before the part's controls are taken out.
  void leave();
  // After the new controls are made.
  void comeBack();

 private:
  QWidget* part_;
  FocusHold hold_;
};

// The controls of a part drawn anew on each change. Each drawing fills a
// body of its own while it is hidden, which then takes the last one's
// place at once: the part keeps its height through the layout passes
// between (a widget shown lays out the widgets around it at once), so a
// page scrolled to below it stays where it is.
class RedrawnBody {
 public:
  // Gives `part` a margin-less column that holds the body.
  explicit RedrawnBody(QWidget* part);
  // The body in `holder`, a column of the part's own.
  explicit RedrawnBody(QVBoxLayout* holder) : outer_(holder) {}
  // A new body's column, to fill.
  QVBoxLayout* begin();
  // The filled body shows in the last one's place.
  void end();

 private:
  QVBoxLayout* outer_;
  QPointer<QWidget> shown_;
  QPointer<QWidget> next_;
};

// A one-line label cut with an ellipsis when it is narrower than its text;
// screen readers read the whole text. Given more lines, it wraps over at
// most that many, as tall as they are, the last one cut with the ellipsis
// when more would follow.
class ElidedLabel final : public QLabel {
 public:
  using QLabel::QLabel;
  void setMaxLines(int lines);
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
  // The text as drawn at the current width, its lines joined with "\n".
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void limitHeight();
  int maxLines_ = 1;
};

// A drop-down whose chosen entry, or its placeholder, is cut with an
// ellipsis where its field ends; its list and screen readers have the
// whole text.
class ElidedComboBox final : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // The text as drawn at the current width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// What every button that cuts its text with an ellipsis is.
class ElidesItsText {
 public:
  virtual ~ElidesItsText() = default;
};

// A button (a check box, a push button) whose text is cut with an ellipsis
// where its width ends, with the whole text as its tooltip and accessible
// name: a long title (a note's, in a list of notes to choose, or on a task
// card) never widens what holds it. Given more lines, the text wraps over at
// most that many before the last is cut.
template <class Button>
class Eliding final : public Button, public ElidesItsText {
 public:
  Eliding(const QString& text, QWidget* parent) : Button(parent), full_(text) {
    this->setText(text);
    // A button takes at least its size hint: this one shrinks.
    this->setSizePolicy(QSizePolicy::Preferred, this->sizePolicy().verticalPolicy());
    this->setToolTip(text);
    this->setAccessibleName(text);
  }
  void setMaxLines(int lines) {
    maxLines_ = std::max(1, lines);
    fit();
  }
  // Shows `text` whole or cut, in place of the text it had; its tooltip and
  // accessible name are the caller's.
  void setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    this->setText(text);
    fit();
    this->updateGeometry();
  }
  // As wide as the whole text asks; no narrower than room for an ellipsis.
  QSize sizeHint() const override {
    const QSize shown = Button::sizeHint();
    return {shown.width() + advance(full_) - widest(this->text()), shown.height()};
  }
  QSize minimumSizeHint() const override {
    return {chrome() + advance(QStringLiteral("\u2026")), Button::sizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    Button::resizeEvent(event);
    fit();
  }

 private:
  void fit() {
    if (this->width() <= 0) return;
    const int room = std::max(0, this->width() - chrome());
    const QString shown = maxLines_ == 1 ? this->fontMetrics().elidedText(full_, Qt::ElideRight, room)
                                         : elidedLinesText(full_, this->font(), room, maxLines_);
    if (shown == this->text()) return;
    const bool taller = shown.count(u'\n') != this->text().count(u'\n');
    this->setText(shown);
    if (taller) this->updateGeometry();
  }
  int advance(const QString& text) const { return this->fontMetrics().horizontalAdvance(text); }
  // The width of the longest of the text's lines.
  int widest(const QString& text) const {
    int most = 0;
    for (const QString& line : text.split(u'\n')) most = std::max(most, advance(line));
    return most;
  }
  // What the button draws beside its text.
  int chrome() const { return Button::sizeHint().width() - widest(this->text()); }

  QString full_;
  int maxLines_ = 1;
};

using ElidedCheckBox = Eliding<QCheckBox>;
using ElidedPushButton = Eliding<QPushButton>;

// A checkable button (a switch, a check box, a chip, an entry) acts on
// `toggled`, not only on `clicked`: a screen reader's toggle flips it without
// a click, and a click toggles it too. What the program shows on it, it sets
// with this, which runs none of the button's actions (and nothing for no
// button).
void setCheckedQuietly(QAbstractButton* button, bool on);
// Sets the widget's accessible name only when it differs: every set is
// announced to assistive technology as a change of name.
void setAccessibleNameOnce(QWidget* widget, const QString& name);
// A control repeated on every row of a list (a segment's play button, a
// task's link to its note) keeps its name, the text or tooltip it shows,
// and tells which row it acts on in its description, whole, as a screen
// reader reads it after the name: what it does, then the row ("Play from
// 00:11: we agreed on the budget"), or the row alone without `action`.
void describeRow(QWidget* control, const QString& action, const QString& row);
// Sets the label's text only when it differs: a set relays out the label and
// is announced as a change too.
void setTextOnce(QLabel* label, const QString& text);

// Enables or disables a control. A focused control that is disabled would
// hand the focus on along the window's chain, into whatever lies beside it:
// its parent holds it instead (`keptFocus`), and gives it back once the
// control is enabled again (Pause, disabled while the pause is made, is
// enabled as Resume; "Save file", disabled while its file is chosen). One
// control at a time waits for the focus, as only one has it.
void enableKeepingFocus(QWidget* control, bool enabled);
// The hold of the control that gave the focus to its parent while it was
// disabled.
FocusHold& keptFocus();

// An on/off switch: a track with a sliding knob, in primary when on, and
// round it the room of its focus ring; told to assistive technology as a
// check box at the track's extents.
class Switch final : public QCheckBox {
 public:
  explicit Switch(const QString& accessibleName, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// A horizontal seek bar: a press on its groove puts the thumb under the
// pointer and starts a drag there, so a click is a drag of no length that
// ends in one release at the clicked value (a plain slider steps a page).
class SeekSlider : public QSlider {
 public:
  explicit SeekSlider(QWidget* parent = nullptr) : QSlider(Qt::Horizontal, parent) {}
  // The value whose thumb is centred at `x`.
  int valueAt(int x) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// A group under a header that opens and closes it: the title, a subtitle,
// and the content column below while open.
class ExpandableGroup final : public QWidget {
  Q_OBJECT

 public:
  ExpandableGroup(const QString& title, const QString& subtitle, bool expanded, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }
  QAbstractButton* header() const { return header_; }
  bool expanded() const;
  void setExpanded(bool expanded);

 private:
  QAbstractButton* header_;
  QWidget* body_;
  QVBoxLayout* content_;
};

// A row of buttons that scrolls sideways as a whole: it asks for the width
// of all its buttons at their size hints as its least, so that its scroll
// area scrolls it rather than squeezing them (a style sheet's "min-width"
// gives each button a least width of its own, which a layout would take
// in place of its size hint, cutting its text on both sides).
class WholeRow final : public QWidget {
 public:
  using QWidget::QWidget;
  QSize minimumSizeHint() const override { return sizeHint(); }
};

// A check box in front of a text that wraps to the width it gets, where a
// check box's own text would ask for its whole line; a click on the text
// ticks it too. Its accessible name is the text.
class WrappingCheckBox final : public QCheckBox {
 public:
  WrappingCheckBox(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Where a check box's own text would start, in its style.
  int indent() const;
  QLabel* label_;
};

// The margins at the sides of a page's column (the style's margins of a
// widget's layout), none above or below it: a row above the column (a title
// bar) keeps them too, so that it lines up with the column.
QMargins pageSides(const QWidget* page);

// A switch with its title and subtitle beside it; `made` is the switch.
QWidget* switchRow(Switch*& made, const QString& title, const QString& subtitle, bool on, QWidget* parent);

// A flat icon button whose tooltip is its accessible name.
QPushButton* flatIconButton(Icon icon, const QString& tooltip, QWidget* parent);

// A row that opens another page: an icon, a title, a subtitle and a chevron;
// its accessible name is the title.
QPushButton* pageRow(Icon icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);

// Long-form text in the reading style: the serif face of the style sheet's
// "reading" text style, lines spaced by the reading line height of the
// theme's density.
class ReadingText final : public QLabel {
 public:
  explicit ReadingText(const QString& text, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  double lineHeight() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Lays the text out at `width`; answers its height, drawing it when a
  // painter is given.
  int layOut(int width, QPainter* painter) const;
};

}  // namespace zelvan::ui
