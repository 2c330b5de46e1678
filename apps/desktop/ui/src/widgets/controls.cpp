#include "widgets/controls.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionFrame>
#include <QStylePainter>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "widgets/accessible_roles.h"
#include "widgets/elided_text.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvan::ui {

void setStyleRole(QWidget* widget, const char* property, const QVariant& value) {
  if (widget->property(property) == value) return;
  widget->setProperty(property, value);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

void clearLayout(QLayout* layout, QWidget* keep) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget(); widget && widget != keep) {
      widget->hide();
      widget->deleteLater();
    }
    if (QLayout* inner = item->layout()) clearLayout(inner, keep);
    delete item;
  }
}

void RedrawnFocus::leave() {
  if (hold_.holding()) return;
  const FocusPlace place(part_);
  if (!place.empty() && place.focused() != part_) hold_.hold(part_, place);
}

void RedrawnFocus::comeBack() {
  // The new controls show now, not on the layout's next turn: the focus
  // goes back to them at once, and Tab meanwhile finds them in their order.
  if (part_->isVisible()) {
    for (QWidget* child : part_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (!child->isWindow() && child->isHidden() && !child->testAttribute(Qt::WA_WState_ExplicitShowHide)) {
        child->show();
      }
    }
  }
  if (!hold_.holding() || hold_.giveBack(part_) || hold_.place().find(part_)) return;
  // Nothing in that place any more: the part's first control.
  hold_.clear();
  focusFirstInReadingOrder(part_);
}

RedrawnBody::RedrawnBody(QWidget* part) : outer_(new QVBoxLayout(part)) { outer_->setContentsMargins(0, 0, 0, 0); }

QVBoxLayout* RedrawnBody::begin() {
  if (next_) next_->deleteLater();
  // Without a parent until it is filled: the controls made in it show with
  // it, and are laid out with it once.
  next_ = new QWidget;
  auto* column = new QVBoxLayout(next_);
  column->setContentsMargins(0, 0, 0, 0);
  return column;
}

void RedrawnBody::end() {
  if (!next_) return;
  if (shown_) {
    shown_->hide();
    shown_->deleteLater();
  }
  shown_ = std::exchange(next_, nullptr);
  outer_->addWidget(shown_);
  shown_->show();
}

QPushButton* flatButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setAutoDefault(false);
  button->setFlat(true);
  return button;
}

QPushButton* themedButton(const QString& text, const char* kind, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("kind", QString::fromLatin1(kind));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

void setCheckedQuietly(QAbstractButton* button, bool on) {
  if (!button) return;
  const QSignalBlocker quiet(button);
  button->setChecked(on);
}

FocusHold& keptFocus() {
  static FocusHold kept;
  return kept;
}

void enableKeepingFocus(QWidget* control, bool enabled) {
  FocusHold& kept = keptFocus();
  QWidget* parent = control->parentWidget();
  // The window's focus, also while a dialog over it has the keyboard: the
  // control that the window gives it back to when it is active again.
  if (!enabled && control->window()->focusWidget() == control) kept.hold(parent, FocusPlace(parent));
  control->setEnabled(enabled);
  if (enabled && kept.place().focused() == control) {
    kept.giveBack(parent);
    kept.clear();
  }
}

void setAccessibleNameOnce(QWidget* widget, const QString& name) {
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

void describeRow(QWidget* control, const QString& action, const QString& row) {
  const QString told = row.simplified();
  if (told.isEmpty()) {
    control->setAccessibleDescription(action);
  } else {
    control->setAccessibleDescription(action.isEmpty() ? told : action + QStringLiteral(": ") + told);
  }
}

void setTextOnce(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

QString buttonText(const QString& text) { return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

QPushButton* choiceChip(const QString& text, QWidget* parent) {
  auto* chip = new QPushButton(buttonText(text), parent);
  chip->setProperty("chip", true);
  chip->setCheckable(true);
  chip->setCursor(Qt::PointingHandCursor);
  return chip;
}

QToolButton* iconButton(Icon icon, const QString& name, QWidget* parent) {
  auto* button = new QToolButton(parent);
  setThemedIcon(button, icon);
  button->setToolTip(name);
  button->setAccessibleName(name);
  return button;
}

namespace {

// The search icon of a field. A field's own icon buttons sit a few pixels
// from its edge whatever its style, over a rounded edge; this one sits as
// far from the edge as from the top, inside the rounding, and the text
// starts a gap after it. A tap on it reaches the field.
class SearchIcon final : public QLabel {
 public:
  SearchIcon(QLineEdit* field, int size) : QLabel(field), field_(field), size_(size) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(size, size);
    field->installEventFilter(this);
    place();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Polish:
      case QEvent::Resize:
      case QEvent::StyleChange:
      case QEvent::PaletteChange:
        if (watched == field_) place();
        break;
      default:
        break;
    }
    return QLabel::eventFilter(watched, event);
  }

 private:
  void place() {
    setPixmap(makeIcon(Icon::search, field_->palette().color(QPalette::Text), size_).pixmap(size_, size_));
    const int inset = std::max(0, (field_->height() - size_) / 2);
    move(inset, inset);
    QStyleOptionFrame option;
    option.initFrom(field_);
    option.rect = field_->rect();
    QStyle* style = field_->style();
    option.lineWidth = field_->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field_) : 0;
    const int textStart = style->subElementRect(QStyle::SE_LineEditContents, &option, field_).left();
    const QMargins margins = field_->textMargins();
    const int left = std::max(0, inset + size_ + 8 - textStart);
    if (margins.left() != left) field_->setTextMargins(left, margins.top(), margins.right(), margins.bottom());
  }

  QLineEdit* field_;
  int size_;
};

}  // namespace

void addSearchIcon(QLineEdit* field, int size) { new SearchIcon(field, size); }

namespace {

constexpr char kFieldLabelName[] = "fieldLabel";
// The floating label's distance from the field's top.
constexpr int kFloatingTop = 3;

// Places a field's label: resting over the empty text, or floating at the
// top, with the text moved down so that the two never overlap.
class FieldLabelPlacer final : public QObject {
 public:
  FieldLabelPlacer(QLineEdit* field, QLabel* label, QString hint)
      : QObject(field), field_(field), label_(label), hint_(std::move(hint)) {
    field->installEventFilter(this);
    connect(field, &QLineEdit::textChanged, this, [this] { place(); });
    place();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // A field being destroyed is no longer a line edit, and its label goes
    // with it.
    if (!qobject_cast<QLineEdit*>(watched)) return false;
    switch (event->type()) {
      case QEvent::Resize:
        // After the field has placed its icons.
        QMetaObject::invokeMethod(this, [this] { place(); }, Qt::QueuedConnection);
        break;
      case QEvent::FocusIn:
      case QEvent::FocusOut:
      case QEvent::Polish:
      case QEvent::StyleChange:
      case QEvent::EnabledChange:
        place();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void place() {
    const bool floating = field_->hasFocus() || !field_->text().isEmpty();
    setStyleRole(label_, "floating", floating);
    setStyleRole(label_, "focused", field_->hasFocus());
    const QString placeholder = floating ? hint_ : QString();
    if (field_->placeholderText() != placeholder) field_->setPlaceholderText(placeholder);
    // Where the text goes without a margin of its own (inside the frame and
    // the padding), then moved down under the floating label, whose type is
    // 12 to the field's 14 in every text size.
    QStyleOptionFrame option;
    option.initFrom(field_);
    option.rect = field_->rect();
    const QRect contents = field_->style()->subElementRect(QStyle::SE_LineEditContents, &option, field_);
    QFont small = field_->font();
    if (small.pixelSize() > 0) {
      small.setPixelSize(std::max(1, qRound(small.pixelSize() * 12.0 / 14.0)));
    } else {
      small.setPointSizeF(small.pointSizeF() * 12.0 / 14.0);
    }
    const int floatingHeight = QFontMetrics(small).height();
    // Measured without the focus's wider frame, so that the field changes
    // with the focus as much as a field without a label does.
    if (!field_->hasFocus() || textTop_ < 0) textTop_ = std::max(0, kFloatingTop + floatingHeight - contents.top());
    const int top = textTop_;
    const QMargins margins = field_->textMargins();
    if (margins.top() != top) field_->setTextMargins(margins.left(), top, margins.right(), margins.bottom());
    const QRect text = contents.adjusted(margins.left(), top, -margins.right(), -margins.bottom());
    const int start = leadingEdge(text.left());
    const int width = std::max(0, text.right() + 1 - start);
    if (floating) {
      label_->setGeometry(start, kFloatingTop, width, floatingHeight);
    } else {
      const int height = QFontMetrics(label_->font()).height();
      label_->setGeometry(start, text.top() + (text.height() - height) / 2, width, height);
    }
    label_->show();
  }

  // The start of the text: after the icons at the field's start, each as
  // wide as the field makes its icon buttons and their gap, and the field's
  // own margin before the text.
  int leadingEdge(int start) const {
    const int icon = field_->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, field_);
    const int perIcon = icon + 6 + icon / 4;
    for (QAction* action : field_->actions()) {
      for (QObject* object : action->associatedObjects()) {
        auto* button = qobject_cast<QWidget*>(object);
        if (button && button->parentWidget() == field_ && button->isVisibleTo(field_) &&
            button->geometry().center().x() < field_->width() / 2) {
          start += perIcon;
        }
      }
    }
    return start + 2;
  }

  QLineEdit* field_;
  QLabel* label_;
  QString hint_;
  int textTop_ = -1;
};

}  // namespace

void setFieldLabel(QLineEdit* field, const QString& text, const QString& hint) {
  field->setAccessibleName(text);
  auto* label = new QLabel(text, field);
  label->setObjectName(QString::fromLatin1(kFieldLabelName));
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setProperty("role", QStringLiteral("fieldLabel"));
  new FieldLabelPlacer(field, label, hint);
}

QLabel* fieldLabel(const QLineEdit* field) {
  return field->findChild<QLabel*>(QString::fromLatin1(kFieldLabelName), Qt::FindDirectChildrenOnly);
}

QLabel* styledLabel(const QString& text, const char* textStyle, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("textStyle", QString::fromLatin1(textStyle));
  return label;
}

QLabel* wrappedLabel(const QString& text, const char* textStyle, QWidget* parent) {
  QLabel* label = textStyle ? styledLabel(text, textStyle, parent) : new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

namespace {

// A read-only field that asks for the width of its whole text: a field
// otherwise asks for room for a few letters and scrolls the rest.
class ReadOnlyText final : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

  QSize sizeHint() const override {
    QSize hint = QLineEdit::sizeHint();
    const QFontMetrics metrics = fontMetrics();
    // The field's own hint holds 17 letters "x" and the cursor's width.
    const int frame = hint.width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
    hint.setWidth(std::max(hint.width(), frame + metrics.horizontalAdvance(text()) + 2));
    return hint;
  }
  QSize minimumSizeHint() const override { return QSize(sizeHint().width(), QLineEdit::minimumSizeHint().height()); }
};

}  // namespace

QLineEdit* readOnlyText(const QString& name, QWidget* parent) {
  auto* field = new ReadOnlyText(parent);
  field->setReadOnly(true);
  field->setProperty("textStyle", QStringLiteral("tabular"));
  field->setAccessibleName(name);
  QObject::connect(field, &QLineEdit::textChanged, field, [field] {
    field->setCursorPosition(0);
    field->updateGeometry();
  });
  return field;
}

namespace {

// A push button whose own layout holds what it shows: its height is what
// the lines need once styled, wrapped at the width it gets (a push button
// alone sizes itself by its text, which is empty here).
class LaidOutButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
  QSize minimumSizeHint() const override {
    const QSize own = QPushButton::minimumSizeHint();
    return layout() ? QSize(own.width(), std::max(own.height(), layout()->minimumSize().height())) : own;
  }
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override {
    return layout() ? layout()->totalHeightForWidth(width) : QPushButton::heightForWidth(width);
  }
};

}  // namespace

QPushButton* laidOutButton(QWidget* parent) { return new LaidOutButton(parent); }

QPushButton* forwardEntry(const QString& name, std::initializer_list<QLabel*> lines, QWidget* parent) {
  QPushButton* entry = laidOutButton(parent);
  entry->setFlat(true);
  entry->setAccessibleName(name);
  auto* row = new QHBoxLayout(entry);
  auto* texts = new QVBoxLayout;
  for (QLabel* line : lines) {
    line->setParent(entry);
    line->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(line);
  }
  row->addLayout(texts, 1);
  auto* arrow = new QLabel(QStringLiteral("›"), entry);
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(arrow);
  return entry;
}

QVBoxLayout* scrollingColumn(QWidget* owner, QScrollArea* scroll) {
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  if (!scroll) scroll = new QScrollArea;
  scroll->setParent(owner);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* body = new QWidget;
  body->setProperty("surface", QStringLiteral("none"));
  scroll->setWidget(body);
  return new QVBoxLayout(body);
}

ExpandableGroup::ExpandableGroup(const QString& title, const QString& subtitle, bool expanded, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* header = new QToolButton(this);
  header->setText(title);
  header->setCheckable(true);
  header->setChecked(expanded);
  header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  header->setAutoRaise(true);
  header->setCursor(Qt::PointingHandCursor);
  header->setProperty("textStyle", QStringLiteral("title"));
  header_ = header;
  column->addWidget(header);
  if (!subtitle.isEmpty()) {
    QLabel* sub = wrappedLabel(subtitle, "small", this);
    column->addWidget(sub);
    header->setAccessibleDescription(subtitle);
  }
  body_ = new QWidget(this);
  content_ = new QVBoxLayout(body_);
  content_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(body_);
  body_->setVisible(expanded);
  connect(header, &QToolButton::toggled, this, [this](bool on) { setExpanded(on); });
}

bool ExpandableGroup::expanded() const { return header_->isChecked(); }

void ExpandableGroup::setExpanded(bool on) {
  if (header_->isChecked() != on) header_->setChecked(on);
  static_cast<QToolButton*>(header_)->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  body_->setVisible(on);
}

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent)
    : QCheckBox(parent), label_(wrappedLabel(text, nullptr, this)) {
  setAccessibleName(text);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrappingCheckBox::indent() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  return std::max(0, style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this).left());
}

QSize WrappingCheckBox::sizeHint() const {
  const QSize text = label_->sizeHint();
  return {indent() + text.width(), std::max(text.height(), QCheckBox::sizeHint().height())};
}

QSize WrappingCheckBox::minimumSizeHint() const {
  return {indent() + label_->minimumSizeHint().width(), QCheckBox::sizeHint().height()};
}

int WrappingCheckBox::heightForWidth(int width) const {
  return std::max(label_->heightForWidth(std::max(1, width - indent())), QCheckBox::sizeHint().height());
}

void WrappingCheckBox::resizeEvent(QResizeEvent* event) {
  QCheckBox::resizeEvent(event);
  const int left = indent();
  const int high = label_->heightForWidth(std::max(1, width() - left));
  label_->setGeometry(left, std::max(0, (height() - high) / 2), std::max(1, width() - left), std::min(high, height()));
}

QMargins pageSides(const QWidget* page) {
  const QStyle* style = page->style();
  return {style->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, page), 0,
          style->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, page), 0};
}

QWidget* switchRow(Switch*& made, const QString& title, const QString& subtitle, bool on, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->addWidget(styledLabel(title, "label", row));
  texts->addWidget(wrappedLabel(subtitle, "small", row));
  line->addLayout(texts, 1);
  made = new Switch(title, row);
  made->setAccessibleDescription(subtitle);
  made->setChecked(on);
  line->addWidget(made);
  return row;
}

QPushButton* flatIconButton(Icon icon, const QString& tooltip, QWidget* parent) {
  QPushButton* button = flatButton(QString(), parent);
  setThemedIcon(button, icon);
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  return button;
}

QPushButton* pageRow(Icon icon, const QString& title, const QString& subtitle, QWidget* parent) {
  QPushButton* row = laidOutButton(parent);
  row->setProperty("kind", QStringLiteral("text"));
  row->setCursor(Qt::PointingHandCursor);
  row->setAccessibleName(title);
  row->setAccessibleDescription(subtitle);
  auto* line = new QHBoxLayout(row);
  auto* leading = new QLabel(row);
  setThemedIcon(leading, icon, 24);
  line->addWidget(leading);
  auto* texts = new QVBoxLayout;
  texts->addWidget(styledLabel(title, "label", row));
  texts->addWidget(wrappedLabel(subtitle, "small", row));
  line->addLayout(texts, 1);
  auto* chevron = new QLabel(row);
  setThemedIcon(chevron, Icon::chevronRight, 24);
  line->addWidget(chevron);
  for (QLabel* label : row->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return row;
}

QHBoxLayout* dialogActionRow(const std::optional<QString>& notice, const std::optional<QString>& error,
                             QWidget* owner) {
  auto* row = new QHBoxLayout;
  if (notice) row->addWidget(wrappedLabel(*notice, nullptr, owner), 1);
  if (error) {
    QLabel* label = wrappedLabel(*error, nullptr, owner);
    setStyleRole(label, "tone", "error");
    row->addWidget(label, 1);
  }
  row->addStretch(0);
  return row;
}

QFrame* divider(Qt::Orientation orientation, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("role", QStringLiteral("divider"));
  if (orientation == Qt::Horizontal)
    line->setFixedHeight(1);
  else
    line->setFixedWidth(1);
  return line;
}

void ElidedLabel::setMaxLines(int lines) {
  maxLines_ = std::max(1, lines);
  setWordWrap(maxLines_ > 1);
  limitHeight();
}

void ElidedLabel::limitHeight() {
  if (maxLines_ > 1) setMaximumHeight(fontMetrics().lineSpacing() * maxLines_);
}

QString ElidedLabel::shownText() const {
  if (maxLines_ == 1) return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
  return elidedLinesText(text(), font(), contentsRect().width(), maxLines_);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.setFont(font());
  if (maxLines_ == 1) {
    painter.drawText(contentsRect(), int(alignment() | Qt::TextSingleLine), shownText());
    return;
  }
  const QRect area = contentsRect();
  int y = area.top() + fontMetrics().ascent();
  for (const QString& line : elidedLines(text(), font(), area.width(), maxLines_)) {
    painter.drawText(area.left(), y, line);
    y += fontMetrics().lineSpacing();
  }
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) limitHeight();
}

QString ElidedComboBox::shownText() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QString text = currentIndex() < 0 ? placeholderText() : option.currentText;
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  // The label is drawn one pixel in from each side of the field.
  return fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, field.width() - 2));
}

void ElidedComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  if (currentIndex() < 0 && !placeholderText().isEmpty()) {
    option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
  }
  option.currentText = shownText();
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

namespace {

// The room round a switch's track that its focus ring takes: a gap of the
// page, then the ring.
constexpr int kSwitchRingGap = 2;
constexpr int kSwitchRingWidth = 2;
constexpr int kSwitchRingRoom = kSwitchRingGap + kSwitchRingWidth;
constexpr QSize kSwitchTrack(52, 32);

}  // namespace

Switch::Switch(const QString& accessibleName, QWidget* parent) : QCheckBox(parent) {
  setAccessibleName(accessibleName);
  setCursor(Qt::PointingHandCursor);
  // The ring's room is kept whether or not it is drawn, so that the switch
  // keeps its size, which no layout stretches: what it tells assistive
  // technology, its contents, is its track.
  setContentsMargins(kSwitchRingRoom, kSwitchRingRoom, kSwitchRingRoom, kSwitchRingRoom);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  announceAsSwitch(this);
}

QSize Switch::sizeHint() const { return kSwitchTrack.grownBy(contentsMargins()); }

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The theme's colours: a style sheet leaves the palette of a styled
  // widget to the application's.
  const ThemeColors colours = themeColors(themeBrightness(this).value_or(Brightness::light));
  const QRectF track = QRectF(contentsRect()).adjusted(1, 1, -1, -1);
  const bool on = isChecked();
  QColor fill = on ? colours.primary : colours.surfaceContainerHighest;
  QColor knob = on ? colours.onPrimary : colours.outline;
  QColor edge = colours.outline;
  if (!isEnabled()) {
    fill.setAlphaF(0.12f);
    knob.setAlphaF(0.38f);
    edge.setAlphaF(0.12f);
  }
  painter.setPen(on ? Qt::NoPen : QPen(edge, 2));
  painter.setBrush(fill);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double radius = on ? 12 : 8;
  const double centreX = on ? track.right() - 15 : track.left() + 15;
  painter.setPen(Qt::NoPen);
  painter.setBrush(knob);
  painter.drawEllipse(QPointF(centreX, track.center().y()), radius, radius);
  if (hasFocus()) {
    // The ring of the check boxes, in primary, clear of the track by a gap
    // of the page, so that it stands out on an "on" track of primary too.
    const double out = kSwitchRingGap + kSwitchRingWidth / 2.0;
    const QRectF ring = track.adjusted(-out, -out, out, out);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colours.primary, kSwitchRingWidth));
    painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
}

ReadingText::ReadingText(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setProperty("textStyle", QStringLiteral("reading"));
  setTextInteractionFlags(Qt::NoTextInteraction);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

double ReadingText::lineHeight() const { return workspaceReadingStyle(this).lineHeight; }

int ReadingText::layOut(int width, QPainter* painter) const {
  ensurePolished();
  const QFont& face = font();
  const double size = face.pixelSize() > 0 ? face.pixelSize() : face.pointSizeF() * logicalDpiY() / 72.0;
  const double step = size * lineHeight();
  const QMargins margins = contentsMargins();
  const int available = std::max(1, width - margins.left() - margins.right());
  QTextLayout layout(text(), face);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = margins.top();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(available);
    // The extra leading is shared above and below the glyphs, as the
    // toolkit's line height is.
    line.setPosition(QPointF(margins.left(), y + (step - line.height()) / 2));
    y += step;
  }
  layout.endLayout();
  if (painter) {
    painter->setPen(palette().color(foregroundRole()));
    layout.draw(painter, QPointF());
  }
  return static_cast<int>(std::ceil(y)) + margins.bottom();
}

int ReadingText::heightForWidth(int width) const { return layOut(width, nullptr); }

QSize ReadingText::sizeHint() const { return {360, heightForWidth(360)}; }

QSize ReadingText::minimumSizeHint() const { return {80, 0}; }

void ReadingText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  layOut(width(), &painter);
}

void ReadingText::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    update();
  }
}

int SeekSlider::valueAt(int x) const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  const int span = groove.width() - handle.width();
  return QStyle::sliderValueFromPosition(minimum(), maximum(), x - handle.width() / 2 - groove.x(), span,
                                         option.upsideDown);
}

void SeekSlider::mousePressEvent(QMouseEvent* event) {
  const auto handle = [this] {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  };
  const QPoint at = event->position().toPoint();
  if (event->button() != Qt::LeftButton || handle().contains(at)) {
    QSlider::mousePressEvent(event);
    return;
  }
  // The thumb moves under the pointer, and the press takes it there as a
  // drag; past the groove's ends the thumb stops short of the pointer and
  // is pressed where it stopped.
  setSliderPosition(valueAt(at.x()));
  const QRect moved = handle();
  const QPoint on = moved.contains(at) ? at : QPoint(moved.center().x(), at.y());
  const QPointF shift = QPointF(on - at);
  QMouseEvent press(event->type(), event->position() + shift, event->scenePosition() + shift,
                    event->globalPosition() + shift, event->button(), event->buttons(), event->modifiers(),
                    event->pointingDevice());
  QSlider::mousePressEvent(&press);
  event->setAccepted(press.isAccepted());
}

}  // namespace zelvan::ui
