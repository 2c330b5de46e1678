/*
 * Derives the recording palette from a brightness: the recording and sage colours are fixed pairs,
 * the rest come from the theme.
 */
#include "capture/recording_views.h"

namespace zelvan::ui {

CaptureColors CaptureColors::of(Brightness brightness) {
  const ThemeColors theme = themeColors(brightness);
  CaptureColors c;
  c.dark = brightness == Brightness::dark;
  c.recording = c.dark ? QColor(0xF0, 0x65, 0x4C) : QColor(0xBF, 0x3B, 0x26);
  c.onRecording = c.dark ? QColor(0x1D, 0x0D, 0x09) : QColor(0xFF, 0xFF, 0xFF);
  c.recordingTint = c.dark ? QColor(0x3F, 0x22, 0x1C) : QColor(0xF6, 0xDB, 0xD1);
  c.sage = c.dark ? QColor(0xB2, 0xC2, 0x96) : QColor(0x4F, 0x5D, 0x39);
  // A theme may leave its variant colours unset; an invalid QColor would put a wrong colour into
  // the sheet, so muted falls back to the plain text colour and tealTint to the primary one.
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
  return of(themeBrightness(view).value_or(Brightness::light));
}

}  // namespace zelvan::ui
