// Every enabled control of ours must carry an accessible name (its text, or
// its tooltip for an icon button), as screen readers and the end-to-end
// tests find controls by it.
#pragma once

#include <QList>
#include <QStringList>

class QAbstractButton;
class QAccessibleInterface;
class QWidget;

class QAccessibleEvent;

namespace desktop_testing {

// The enabled controls under `root` (itself included) without an accessible
// name, each described by class and object name. Parts of a composite
// control (the line edit of a spin box, a scroll area's bars) are the
// composite's own and are not listed.
QStringList unnamedControls(QWidget* root);

// The controls shown under `root` that a screen reader cannot tell apart:
// each name and description that two or more of them share, with how many
// do (a control repeated on every row tells its row in one of the two).
QStringList alikeControls(QWidget* root);

// The names of the notices shown in the window of `widget`, the
// short-lived messages of what an action did that a screen reader reads as
// they show (notifications to assistive technology), in the order made.
QStringList shownNotices(QWidget* widget);

// The push and tool buttons shown under `root` that show neither text nor an
// icon (an icon looked up in a desktop theme that has none of that name is
// empty), each described by class and object name: a sighted user cannot
// see them.
QStringList unseenButtons(QWidget* root);

// The combo boxes shown under `root` that no shown label names as its
// buddy, each described by class and accessible name: a screen reader
// reads a combo box's label with it, and the label's mnemonic and click
// reach it.
QStringList unlabelledComboBoxes(QWidget* root);

// The buttons among `choices`, one of which is chosen at a time, that a
// screen reader would not meet as such: each is to be a named radio
// button, checked while it is; each fault is described by its name.
QStringList notAnnouncedAsChoices(const QList<QAbstractButton*>& choices);

// The buttons among `tabs`, each standing for a page of which one shows at
// a time, that a screen reader would not meet as such: each is to be a page
// tab named by its text, selected while checked, inside a page tab list;
// each fault is described by its name.
QStringList notAnnouncedAsPageTabs(const QList<QAbstractButton*>& tabs);

// The names of the rows of `list` as a screen reader reads them through its
// table of one column, in their order; each way it falls short of a list of
// those rows (its role, its table, a row that is no list item, no cell of
// it or not in its place among the children) goes into `faults`.
QStringList oneColumnRows(QAccessibleInterface* list, QStringList& faults);

// The named accessibles under `node` as a screen reader walks them through
// its children, each "role name" (the role's number), in their order.
QStringList namedDescendants(QAccessibleInterface* node);

// The same, of those that show alone (none under one that does not).
QStringList shownNamedDescendants(QAccessibleInterface* node);

// The window named `name` among the program's windows as a screen reader
// walks to them, the children of the application's accessible (a popup
// among them while it shows), that names the application its parent and
// is found at its place there; null when there is none.
QAccessibleInterface* programWindow(const QString& name);

// Runs the toggle of a checkable button as a screen reader does, through
// its accessible action (which flips it without a click); false when the
// button offers no toggle.
bool toggleAsScreenReader(QAbstractButton* button);

// Whether the platform's accessibility is, or within ten seconds becomes,
// active: on a display the bridge comes up once it has reached the
// session's accessibility bus; the offscreen platform has none, and drops
// every accessibility event unseen.
bool accessibilityComesUp();

// The names of what was told to assistive technology as taking the focus,
// in order, while `recordFocus` is the installed update handler.
QStringList& toldFocus();
void recordFocus(QAccessibleEvent* event);

}  // namespace desktop_testing
