// What assistive tools read of a scrolling area: its viewport, each scroll
// bar while it shows and the corner widget while it shows, as Qt presents
// them, except that a child asked for past the end is none. A tool reads
// the count of children and then each child in a separate call, and a
// scroll bar may hide in between; Qt's own presentation then reads past
// the end of its list and takes whatever lies there for a widget. A scroll
// bar is named by the way it moves ("Vertical scroll bar").
#pragma once

namespace zelvan::ui {

// Presents every scrolling area made from now on this way; once is enough.
void installScrollAreaAccessibility();

}  // namespace zelvan::ui
