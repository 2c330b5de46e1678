// The order in which Tab walks a screen's controls: its reading order, as
// the layouts place them (top to bottom, left to right, a column before the
// one beside it), whatever order the controls were made or remade in.
#pragma once

#include <QList>

class QWidget;

namespace zelvan::ui {

// The shown, enabled controls under `root` (itself included) that take a
// Tab stop, in the order of their layouts; a widget outside any layout
// (a panel floating over the others) comes after those its parent lays out.
QList<QWidget*> readingOrder(QWidget* root);

// Moves the keyboard focus to the control after (or before) the focused one
// in the reading order of `root`, going round at the ends. False when the
// focus is not under `root` or no control there takes it.
bool focusInReadingOrder(QWidget* root, bool next);

// Gives the first control of `root` in reading order the focus; false when
// there is none.
bool focusFirstInReadingOrder(QWidget* root);

}  // namespace zelvan::ui
