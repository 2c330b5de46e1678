// Roles Qt does not give our controls by itself: checkable buttons of
// which one of a group is chosen at a time, page tabs of our own drawing,
// and a shown mark of a state.
// Each is marked as it is made, before a screen reader first meets it.
#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QWidget;

namespace zelvan::ui {

// A checkable button that is one of a group chosen one at a time (a
// destination, a section, a filter), which Qt presents as a check box or a
// toggle button: assistive technology meets it as a radio button, checked
// while chosen, named by its text, that its toggle action presses.
void announceAsChoice(QAbstractButton* button);

// A checkable button that stands for one page of a screen, of which one
// shows at a time (a tab the screen draws itself), inside a row marked by
// `announceAsPageTabList`: assistive technology meets it as a page tab,
// named by its text, selected while checked, that its press action shows,
// and hears each change of the selection.
void announceAsPageTab(QAbstractButton* tab);
// The row that holds such page tabs, named by its accessible name:
// assistive technology meets it as their page tab list.
void announceAsPageTabList(QWidget* row);

// A column of entries (buttons, each one Tab stop) that is one list, such as
// the hits of a search: assistive technology meets it as a list, named by
// its accessible name, of one column whose rows are its entries in their
// order, each a list item named by its accessible name that its press
// action presses. The row the keys are on is the selected one, and a row
// chosen through the list takes the keys. Entries added later join it.
void announceAsList(QWidget* list);
// An entry of such a list (a child of it).
void announceAsListRow(QAbstractButton* row);

// A list whose rows are widgets holding controls of their own (a board
// column's cards, a transcript's turns): assistive technology meets it as a
// list, named by its accessible name, of one column whose rows are the
// widgets `rows` gives, in their order, at each question. A row not made
// yet (a null entry: a list that makes its rows as they scroll into view)
// is told as an item that does not show, so that the count and each row's
// place are the list's own. The row holding the keys is the selected one;
// a row chosen through the list gives the keys to its first control.
void announceAsItemList(QWidget* list, std::function<QList<QWidget*>()> rows);
// Such a list whose rows are the list items laid out in `body` (the list
// itself, or the body of a scroll area), in their layout's order.
void announceAsItemList(QWidget* list, QWidget* body);
// The list items laid out in `body`, in their layout's order.
QList<QWidget*> listItemsIn(const QWidget* body);
// A row of such a list (a widget inside it): a list item, named by its
// accessible name, whose children are its controls as they were.
void announceAsListItem(QWidget* row);

// A popup window (a menu, a panel that shuts on a press outside it), which
// Qt leaves out of the program's windows that assistive technology walks
// from: while it shows, it is one of them, after the others, named `name`,
// so that a screen reader reaches its controls (a menu's entries) as those
// of a window.
void announceAsPopup(QWidget* popup, const QString& name);

// From now on presents every tab bar as Qt does, except that the current
// tab is also selected, as a page tab of our own drawing is, and a bar with
// an accessible name is named by it, not by its open tab; and keeps the
// items of a combo box's closed popup from being told as showing; once is
// enough.
void installControlAccessibility();

// An on/off switch of our own drawing, a check box that draws only inside
// its contents rectangle: assistive technology meets it as Qt meets a check
// box (named by its accessible name, checked while on, flipped by its
// toggle action), at the extents it is drawn in, where Qt tells those of a
// check box's small box alone.
void announceAsSwitch(QAbstractButton* button);

// A short-lived notice of what an action did ("Title saved"), which Qt
// presents as plain text: assistive technology meets it as a notification,
// named by its accessible name, which a screen reader reads as it shows.
void announceAsNotice(QWidget* notice);

// Shows `text` in a message label of what an action did (a refusal, an
// error, "Reviewed. Save to apply your text."), hidden while there is none,
// and tells it as `announceAsNotice` does: a notification named by the
// text, read as it shows.
void showNotice(QLabel* label, const std::optional<QString>& text);

// A mark that shows a note's state (a star on a starred note), which Qt
// presents as plain text: assistive technology meets it as a check box
// that cannot be changed, named by its accessible name, checked while `on`.
void announceAsStateMark(QWidget* mark, bool on);

}  // namespace zelvan::ui
