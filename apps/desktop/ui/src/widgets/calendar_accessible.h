// A month calendar as a screen reader meets it: its month buttons named
// "Previous month" and "Next month", no week numbers among its cells, and
// a table of the month's days whose cells are named by their dates, the
// chosen one selected and the current one focused.
#pragma once

class QCalendarWidget;

namespace zelvan::ui {

void announceCalendar(QCalendarWidget* calendar);

}  // namespace zelvan::ui
