// What the views of a recording share: the recording panel (before, during
// and after a recording, as a floating card or at full height), the pill it
// collapses to, and the body of the quick recording menu. They talk to
// nothing: the home screen gives them their inputs and the actions to call,
// and gives them new inputs on every change of the capture, the controller
// or the live services. A view shows new inputs in place, so that focus,
// scrolling and a pressed button survive a change.
#pragma once

#include <QColor>

#include <functional>

#include "widgets/theme.h"

class QWidget;

namespace zelvan::ui {

// The palette of the recording views.
struct CaptureColors {
  bool dark = false;
  QColor recording;      // the state dot, state words, stop and start buttons
  QColor onRecording;    // text and icons on `recording`
  QColor recordingTint;  // the popover's running-recording block
  QColor sage;           // the "Saved audio" line
  QColor muted;          // secondary texts
  QColor teal, tealTint;
  QColor ground, surface, ink;
  // A disabled start button: the theme's disabled text on its disabled fill.
  QColor disabledText, disabledFill;

  static CaptureColors of(Brightness brightness);
  // Of the theme around `view`; the light one outside any theme.
  static CaptureColors around(const QWidget* view);
};

using CaptureAction = std::function<void()>;

}  // namespace zelvan::ui
