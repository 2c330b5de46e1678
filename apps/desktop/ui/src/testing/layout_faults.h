// What a person sees drawn wrong among the shown controls under a widget:
// two controls over each other, a control smaller than its size hint (its
// text cut), a wrapped text lower than its lines, a control cut by its
// parent or the window where no scroll bar brings the rest into view, a
// control that keeps a place in its layout without being shown, a page that
// scrolls sideways (unless it is a row made to), a scrolling part inside a
// scrolling page, a field's icon over its rounded edge, a part wider or
// higher than what holds it or a label's line wider than the label, and an
// enabled control under another control or a panel laid over it.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStringList>
#include <QTextDocument>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <vector>

#include "widget_lookup.h"
#include "widgets/controls.h"
#include "widgets/theme.h"

namespace desktop_testing {

namespace layout_faults_parts {

// Where `widget` lies in the coordinates of `root`.
inline QRect placed(const QWidget* widget, const QWidget* root) {
  return QRect(widget->mapTo(root, QPoint(0, 0)), widget->size());
}

// Whether `layout` or a layout inside it holds `widget`.
inline bool holds(QLayout* layout, const QWidget* widget) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == widget) return true;
    if (item->layout() && holds(item->layout(), widget)) return true;
  }
  return false;
}

// A widget drawn over its parent's layout rather than in it (an overlay);
// what it holds is compared only with itself.
inline bool floats(const QWidget* widget) {
  const QWidget* parent = widget->parentWidget();
  return !widget->isWindow() && parent && parent->layout() && !holds(parent->layout(), widget);
}

// The scroll area that `widget` is the viewport of, if any.
inline const QAbstractScrollArea* scrollAreaOf(const QWidget* viewport) {
  auto* area = viewport->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(viewport->parentWidget()) : nullptr;
  return area && area->viewport() == viewport ? area : nullptr;
}

inline QString named(QWidget* widget) {
  QString name = accessibleName(widget);
  if (name.isEmpty()) name = widget->objectName();
  return widget->metaObject()->className() + QStringLiteral(" \"") + name + "\"";
}

// The controls a person reads or presses; the parts of an item view, of a
// field (its clear and icon buttons) and of a tab bar (its scroll buttons)
// are drawn by their owner.
inline bool isControl(QWidget* widget) {
  if (!qobject_cast<QAbstractButton*>(widget) && !qobject_cast<QComboBox*>(widget) &&
      !qobject_cast<QLabel*>(widget) && !qobject_cast<QLineEdit*>(widget) && !qobject_cast<QTabBar*>(widget)) {
    return false;
  }
  for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
    if (qobject_cast<QLineEdit*>(up) || qobject_cast<QComboBox*>(up) || qobject_cast<QTabBar*>(up)) return false;
  }
  return true;
}

struct Shown {
  QWidget* control;
  QRect seen;
  const QWidget* layer;
};

// What of a shown control's own size is too small for what it holds.
inline QString tooSmall(QWidget* control) {
  const auto fault = [](const char* what, int has, int needs) {
    return QStringLiteral(" is %1 px %2 of %3").arg(has).arg(QString::fromLatin1(what)).arg(needs);
  };
  const QSize hint = control->sizeHint();
  if (auto* label = qobject_cast<QLabel*>(control)) {
    if (label->text().isEmpty()) return {};
    // An elided label draws what its width holds, with an ellipsis.
    if (dynamic_cast<zelvan::ui::ElidedLabel*>(label)) return {};
    if (label->wordWrap() || label->hasHeightForWidth()) {
      const int needs = label->heightForWidth(label->width());
      return label->height() < needs ? fault("high", label->height(), needs) : QString();
    }
  } else if (control->hasHeightForWidth()) {
    const int needs = control->heightForWidth(control->width());
    return control->height() < needs ? fault("high", control->height(), needs) : QString();
  } else if (qobject_cast<QComboBox*>(control) || qobject_cast<QTabBar*>(control)) {
    // A combo box shows its current entry cut as its width asks; a tab bar
    // too narrow for its tabs scrolls them with its buttons.
    return control->height() < hint.height() ? fault("high", control->height(), hint.height()) : QString();
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    // A button's text needs the width of its size hint and the height of
    // its font; an icon button, its icon.
    // One that cuts its text with an ellipsis needs room for the ellipsis.
    const int width = dynamic_cast<zelvan::ui::ElidesItsText*>(button) ? button->minimumSizeHint().width() : hint.width();
    const QSize needs =
        button->text().isEmpty() ? button->iconSize() : QSize(width, button->fontMetrics().height());
    if (button->width() < needs.width()) return fault("wide", button->width(), needs.width());
    if (button->height() < needs.height()) return fault("high", button->height(), needs.height());
    return {};
  }
  if (control->width() < hint.width()) return fault("wide", control->width(), hint.width());
  if (control->height() < hint.height()) return fault("high", control->height(), hint.height());
  return {};
}

// The parts of a field (its icons and buttons) that lie over its rounded
// edge rather than inside it.
inline QStringList overTheEdge(QLineEdit* field) {
  QStringList faults;
  const qreal radius = std::min<qreal>(zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false).textFieldRadius,
                                       (field->height() - 2) / 2.0);
  QPainterPath inside;
  inside.addRoundedRect(QRectF(field->rect()).adjusted(1, 1, -1, -1), radius, radius);
  for (QWidget* part : field->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (part->isWindow() || !part->isVisible()) continue;
    const QRectF box(part->geometry());
    for (const QPointF corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
      if (!inside.contains(corner)) {
        faults << named(field) + ": its " + part->metaObject()->className() + " lies over its edge";
        break;
      }
    }
  }
  return faults;
}

// A label's line that needs more width than the label gives its text; a
// label that wraps, elides or draws rich text or a picture lays its text
// out as its width asks.
inline QString lineTooWide(QLabel* label) {
  const QString text = label->text();
  if (text.isEmpty() || label->wordWrap() || dynamic_cast<zelvan::ui::ElidedLabel*>(label) ||
      label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
    return {};
  }
  const QFontMetrics metrics = label->fontMetrics();
  int needs = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) needs = std::max(needs, metrics.horizontalAdvance(line));
  const int indent = label->indent() >= 0 ? label->indent()
                     : label->frameWidth() > 0 ? metrics.horizontalAdvance(QLatin1Char('x')) / 2
                                               : 0;
  const int has = label->contentsRect().width() - 2 * label->margin() - indent;
  return has < needs ? QStringLiteral("'s text needs %1 px of its %2").arg(needs).arg(has) : QString();
}

// The part of `widget` that shows, in the coordinates of `root`: every
// widget around it up to `root` cuts it (a scroll area's viewport among
// them), as Qt draws it.
inline QRect shownPart(const QWidget* widget, const QWidget* root) {
  QRect seen = placed(widget, root);
  for (const QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
    seen &= placed(up, root);
    if (up == root) break;
  }
  return seen;
}

// Whether `over` is drawn over `under`, neither holding the other: of the
// children of the nearest widget that holds both, the one that holds `over`
// comes later (a raised child is the last).
inline bool drawnOver(const QWidget* over, const QWidget* under) {
  for (const QWidget* side = over; side->parentWidget(); side = side->parentWidget()) {
    const QWidget* both = side->parentWidget();
    if (!both->isAncestorOf(under)) continue;
    const QWidget* other = under;
    while (other->parentWidget() != both) other = other->parentWidget();
    return both->children().indexOf(side) > both->children().indexOf(other);
  }
  return false;
}

}  // namespace layout_faults_parts

// The shown parts under `root` wider or higher than what holds them: a part
// whose rectangle leaves its parent's (the page a scroll area moves under
// its viewport aside; a control is looked at along all its holders by
// `layoutFaults`), and a label whose line needs more width than it has.
inline QStringList overflowFaults(QWidget* root) {
  using namespace layout_faults_parts;
  QStringList faults;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (widget->isWindow() || widget->window() != root->window() || !widget->isVisible()) continue;
    QWidget* parent = widget->parentWidget();
    if (!isControl(widget) && !scrollAreaOf(parent) && !widget->geometry().isEmpty() &&
        !parent->rect().contains(widget->geometry())) {
      const QRect box = widget->geometry();
      faults << named(widget) + QStringLiteral(" at (%1, %2) %3 by %4 px leaves ")
                                    .arg(box.x())
                                    .arg(box.y())
                                    .arg(box.width())
                                    .arg(box.height()) +
                    named(parent) + QStringLiteral(", %1 by %2 px").arg(parent->width()).arg(parent->height());
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      if (const QString fault = lineTooWide(label); !fault.isEmpty()) faults << named(label) + fault;
    }
  }
  return faults;
}

// What hides part of `control` as its window shows now, without scrolling:
// not shown, cut by an ancestor (a scroll area's viewport included) or by
// the window's edge, or under another control where a click lands; empty
// when the whole of it shows and takes a click anywhere on it.
inline QString outOfView(QWidget* control) {
  using namespace layout_faults_parts;
  if (control == nullptr) return QStringLiteral("a control is not there");
  if (!control->isVisible()) return named(control) + " is not shown";
  QWidget* window = control->window();
  const QRect whole = placed(control, window);
  const QRect seen = shownPart(control, window);
  if (seen == whole) {
    // A click anywhere on it reaches it, not a panel drawn over it.
    const QRect inner = whole.adjusted(1, 1, -2, -2);
    for (const QPoint point : {inner.center(), inner.topLeft(), inner.topRight(), inner.bottomLeft(), inner.bottomRight()}) {
      QWidget* reached = window->childAt(point);
      if (reached != control && !control->isAncestorOf(reached)) {
        return named(control) + " lies under " + (reached ? named(reached) : QStringLiteral("nothing"));
      }
    }
    return {};
  }
  return named(control) + QStringLiteral(" shows %1 by %2 px of %3 by %4 at (%5, %6) in the window")
                              .arg(seen.width())
                              .arg(seen.height())
                              .arg(whole.width())
                              .arg(whole.height())
                              .arg(whole.x())
                              .arg(whole.y());
}

// The main actions under `root` named, and with `filled` its shown buttons
// filled in the accent or the recording colour (a dialog's own), that do
// not show whole, within reach of a click, without scrolling.
inline QStringList mainActionFaults(QWidget* root, const QStringList& named, bool filled = false) {
  QStringList faults;
  for (const QString& name : named) {
    QAbstractButton* found = nullptr;
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
      if (button->isVisible() && accessibleName(button) == name) found = button;
    }
    if (!found) {
      faults << QStringLiteral("its main action \"%1\" is not shown").arg(name);
    } else if (const QString fault = outOfView(found); !fault.isEmpty()) {
      faults << fault;
    }
  }
  if (!filled) return faults;
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    const QString kind = button->property("kind").toString();
    if (!button->isVisible() || (kind != QLatin1String("filled") && kind != QLatin1String("record"))) continue;
    if (named.contains(accessibleName(button))) continue;
    if (const QString fault = outOfView(button); !fault.isEmpty()) faults << fault;
  }
  return faults;
}

// Where a label draws its text, in its own coordinates: a label wider than
// its text keeps the rest of its width as room, not as ink.
inline QRect inkOf(QLabel* label) {
  const QRect room = label->contentsRect();
  const QString text = label->text();
  if (text.isEmpty() || label->textFormat() == Qt::RichText || Qt::mightBeRichText(text)) return room;
  int widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
  }
  const QSize ink(std::min(widest, room.width()), room.height());
  return QStyle::alignedRect(label->layoutDirection(), label->alignment(), ink, room);
}

// The shown controls under `page` (a window's pages) that come nearer to
// its left or right edge than its column's margin (the style's margin of a
// widget's layout): a page's title bar and the rows above its column keep
// the margins of the column on both sides. A label is looked at where it
// draws its text; what a scroll area cuts scrolls into view with it, and
// what floats over the layout (the recording's pill) is placed on its own.
inline QStringList pageMarginFaults(QWidget* page) {
  using namespace layout_faults_parts;
  const int margin = page->style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, page);
  const QRect inside = page->rect().adjusted(margin, 0, -margin, 0);
  QStringList faults;
  for (QWidget* widget : page->findChildren<QWidget*>()) {
    if (widget->window() != page->window() || !widget->isVisible() || !isControl(widget)) continue;
    QWidget* parent = widget->parentWidget();
    if (qobject_cast<QAbstractItemView*>(parent ? parent->parentWidget() : nullptr)) continue;
    bool floating = false;
    bool scrolled = false;
    for (const QWidget* up = widget; up && up != page; up = up->parentWidget()) {
      floating = floating || floats(up);
      scrolled = scrolled || scrollAreaOf(up);
    }
    const QRect seen = shownPart(widget, page);
    if (floating || seen.isEmpty() || (scrolled && seen != placed(widget, page))) continue;
    auto* label = qobject_cast<QLabel*>(widget);
    const QRect drawn = label ? inkOf(label).translated(widget->mapTo(page, QPoint(0, 0))) & seen : seen;
    if (drawn.isEmpty() || (drawn.left() >= inside.left() && drawn.right() <= inside.right())) continue;
    faults << named(widget) + QStringLiteral(" reaches x %1 to %2 of a page %3 px wide, whose margin is %4 px")
                                  .arg(drawn.left())
                                  .arg(drawn.right() + 1)
                                  .arg(page->width())
                                  .arg(margin);
  }
  return faults;
}

// Where `dialog` leaves `window`, or comes nearer its edges than the
// margin a dialog keeps in a direction where the window has room for it;
// empty when it keeps inside.
inline QString dialogPlaceFault(const QWidget* dialog, const QWidget* window) {
  const int margin = zelvan::ui::kDialogWindowMargin;
  const QRect area(window->mapToGlobal(QPoint(0, 0)), window->size());
  const QRect frame = dialog->frameGeometry();
  const int across = frame.width() <= area.width() - 2 * margin ? margin : 0;
  const int down = frame.height() <= area.height() - 2 * margin ? margin : 0;
  if (area.adjusted(across, down, -across, -down).contains(frame)) return {};
  return QStringLiteral("the dialog, %1 by %2 at (%3, %4), leaves the window or its margin of %5 px")
      .arg(frame.width())
      .arg(frame.height())
      .arg(frame.x() - area.x())
      .arg(frame.y() - area.y())
      .arg(margin);
}

// The shown buttons under `root` that show only an icon, the same as a
// button's beside it (in the same row, under the same parent) that does
// something else (another name): an icon says what its button does.
inline QStringList sameIconFaults(QWidget* root) {
  using namespace layout_faults_parts;
  struct Drawn {
    QAbstractButton* button;
    QImage picture;
  };
  std::vector<Drawn> drawn;
  QStringList faults;
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (button->window() != root->window() || !button->isVisible() || !button->text().isEmpty() ||
        button->icon().isNull() || !isControl(button) || shownPart(button, root).isEmpty()) {
      continue;
    }
    const QImage picture = button->icon().pixmap(button->iconSize()).toImage();
    for (const Drawn& other : drawn) {
      if (other.button->parentWidget() == button->parentWidget() && other.picture == picture &&
          accessibleName(other.button) != accessibleName(button)) {
        faults << named(button) + " shows the icon of " + named(other.button);
      }
    }
    drawn.push_back({button, picture});
  }
  return faults;
}

// The faults of the shown controls under `root` (which may be the window),
// one line each, naming the controls by class and accessible name.
inline QStringList layoutFaults(QWidget* root) {
  using namespace layout_faults_parts;
  QStringList faults;
  std::vector<Shown> shown;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (widget->window() != root->window()) continue;
    if (auto* area = qobject_cast<QScrollArea*>(widget); area && area->isVisible()) {
      // A row that never scrolls up and down (a board's columns) scrolls
      // sideways by design.
      const bool row = area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff;
      if (!row && area->horizontalScrollBar()->isVisible()) faults << named(area) + " scrolls sideways";
      for (QWidget* up = area->parentWidget(); up && up != root; up = up->parentWidget()) {
        const QAbstractScrollArea* outer = scrollAreaOf(up);
        if (outer && area->verticalScrollBar()->isVisible() && outer->verticalScrollBar()->isVisible()) {
          faults << named(area) + " scrolls inside " + named(const_cast<QAbstractScrollArea*>(outer)) +
                        ", which scrolls too";
          break;
        }
      }
    }
    if (!isControl(widget)) continue;
    QWidget* parent = widget->parentWidget();
    if (!widget->isVisible()) {
      const bool kept = parent->layout() && holds(parent->layout(), widget);
      if (parent->isVisible() && kept && (!widget->isHidden() || widget->sizePolicy().retainSizeWhenHidden())) {
        faults << named(widget) + " keeps a place without being shown";
      }
      continue;
    }
    if (qobject_cast<QAbstractItemView*>(parent ? parent->parentWidget() : nullptr)) continue;
    if (const QString small = tooSmall(widget); !small.isEmpty()) faults << named(widget) + small;
    if (auto* field = qobject_cast<QLineEdit*>(widget); field && field->hasFrame()) faults << overTheEdge(field);

    // The part that shows: every ancestor up to `root` cuts it, a scroll
    // area's viewport only where its scroll bars cannot reach.
    QRect seen = placed(widget, root);
    const QWidget* layer = root;
    bool cut = false;
    for (QWidget* up = parent; up; up = up->parentWidget()) {
      const QRect bounds = placed(up, root);
      const QRect kept = seen & bounds;
      if (kept != seen && !cut) {
        const QAbstractScrollArea* area = scrollAreaOf(up);
        const bool sideways = seen.left() < bounds.left() || seen.right() > bounds.right();
        const bool upDown = seen.top() < bounds.top() || seen.bottom() > bounds.bottom();
        const bool reachable = area && (!sideways || area->horizontalScrollBar()->isVisible()) &&
                               (!upDown || area->verticalScrollBar()->isVisible());
        if (!reachable) {
          const QString where = sideways ? QStringLiteral(" at its side") : QStringLiteral(" at its top or bottom");
          QWidget* by = area ? const_cast<QAbstractScrollArea*>(area) : up;
          faults << named(widget) + (up == root ? QStringLiteral(" lies outside the window")
                                                : QStringLiteral(" is cut") + where + " by " + named(by));
          cut = true;
        }
      }
      seen = kept;
      if (layer == root && floats(up)) layer = up;
      if (up == root) break;
    }
    if (floats(widget)) layer = widget;
    if (!seen.isEmpty()) shown.push_back({widget, seen, layer});
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      const Shown& a = shown[i];
      const Shown& b = shown[j];
      if (a.layer != b.layer || a.control->isAncestorOf(b.control) || b.control->isAncestorOf(a.control)) continue;
      if (a.seen.intersects(b.seen)) faults << named(a.control) + " overlaps " + named(b.control);
    }
  }
  return faults + overflowFaults(root);
}

// The enabled controls under `root` that lie, in the part of them that
// shows, under another shown control or under a panel that floats over the
// layout (a bar laid over a page): a click meant for one lands on what lies
// over it. What lies under one of `panels`, each opened over the screen in
// a dialog's stead, is out of reach by design.
inline QStringList coveredControls(QWidget* root, const QList<QWidget*>& panels = {}) {
  using namespace layout_faults_parts;
  struct Part {
    QWidget* widget;
    QRect seen;
  };
  std::vector<Part> controls;
  std::vector<Part> over;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (widget->window() != root->window() || !widget->isVisible()) continue;
    const bool control = isControl(widget);
    if (!control && !floats(widget)) continue;
    QWidget* parent = widget->parentWidget();
    if (control && qobject_cast<QAbstractItemView*>(parent ? parent->parentWidget() : nullptr)) continue;
    const QRect seen = shownPart(widget, root);
    if (seen.isEmpty()) continue;
    if (control && widget->isEnabled()) controls.push_back({widget, seen});
    const bool panel = std::any_of(panels.begin(), panels.end(), [widget](const QWidget* shown) {
      return shown == widget || shown->isAncestorOf(widget);
    });
    if (!panel) over.push_back({widget, seen});
  }
  const auto at = [](const QRect& box) {
    return QStringLiteral(" at (%1, %2) %3 by %4 px").arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height());
  };
  QStringList faults;
  for (const Part& under : controls) {
    // Named by the control over it rather than the panel that holds that.
    const Part* found = nullptr;
    for (const Part& above : over) {
      if (above.widget == under.widget || !above.seen.intersects(under.seen) ||
          above.widget->isAncestorOf(under.widget) || under.widget->isAncestorOf(above.widget) ||
          !drawnOver(above.widget, under.widget)) {
        continue;
      }
      if (!found || (isControl(above.widget) && !isControl(found->widget))) found = &above;
    }
    if (found) faults << named(under.widget) + at(under.seen) + " lies under " + named(found->widget) + at(found->seen);
  }
  return faults;
}

}  // namespace desktop_testing
