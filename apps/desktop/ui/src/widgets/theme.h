// The one visual language of the user interface: warm paper-like surfaces,
// a teal accent, the IBM Plex typefaces, stadium-shaped buttons and two
// densities, for the light and the dark appearance. A theme is a table of
// colour roles, a palette and a style sheet; it is applied to a widget tree,
// which then carries its density for the workspace functions below.
#pragma once

#include <QColor>
#include <QFont>
#include <QMetaType>
#include <QPalette>
#include <QSize>
#include <QString>

#include <optional>

class QWidget;

namespace zelvan::ui {

enum class Brightness { light, dark };

// Mobile platforms (Android, iOS) against all others.
enum class DeviceClass { desktop, mobile };
// The device class of the platform the toolkit reports.
DeviceClass platformDeviceClass();

// The colour roles. The first thirteen (and the screen background) are the
// look's own; the rest are fixed here once, as the toolkit generates none.
struct ThemeColors {
  QColor primary, onPrimary;
  QColor surface, onSurface;
  QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
  QColor primaryContainer, onPrimaryContainer;
  QColor onSurfaceVariant, outlineVariant;
  QColor screenBackground;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor outline, inverseSurface, onInverseSurface, shadow;
};
ThemeColors themeColors(Brightness brightness);

// A text colour over the background it is drawn on.
struct Ink {
  QColor text;
  QColor background;
};

// The colours of the controls' states, which the palette and the style
// sheet draw them in; each pair is readable (a contrast of 4.5:1 or more).
struct StateInks {
  Ink body;       // text on the surface
  Ink page;       // text on the screen background
  Ink secondary;  // small text and labels on the surface
  Ink textButton;
  Ink filled;
  Ink tonal;
  Ink record;
  // Selected list rows, checked chips and buttons, and the menu item under
  // the keyboard or the mouse.
  Ink selected;
  Ink sidebarSelected;
  Ink tabSelected;
  Ink destinationSelected;
  // Disabled controls: muted text, on the disabled fill or the page.
  Ink disabled;
  Ink disabledOnPage;
  Ink error;
  Ink toolTip;
};
StateInks stateInks(const ThemeColors& colors);

// The relative luminance of `color` (sRGB) and the contrast of two colours,
// from 1 to 21.
double relativeLuminance(const QColor& color);
double contrastRatio(const QColor& a, const QColor& b);

// The filled "Record" button's red, the same in both appearances.
inline const QColor kRecordingRed{191, 59, 38};

// The theme's density, carried to every screen.
struct WorkspaceDensity {
  bool compact = false;
};

// Size adjustments of controls, in steps of 4 logical pixels.
struct VisualDensity {
  int horizontal = 0;
  int vertical = 0;
};

// The width of the ring round a focused bar's current tab, kept clear on
// every tab: a bar that sets its tabs' height or padding takes it out of them.
inline constexpr int kTabRing = 2;

// The families of the registered typefaces.
inline constexpr char kSansFamily[] = "IBM Plex Sans";
inline constexpr char kSerifFamily[] = "IBM Plex Serif";
inline constexpr char kMonoFamily[] = "IBM Plex Mono";

struct QuadrelTheme {
  Brightness brightness = Brightness::light;
  DeviceClass device = DeviceClass::desktop;
  WorkspaceDensity density;
  ThemeColors colors;
  QString fontFamily;
  // Everything but the buttons, which keep the standard density.
  VisualDensity visualDensity;
  // Controls of the desktop are no larger than they are drawn; on mobile
  // they are padded to the touch target.
  bool paddedTapTargets = false;
  int buttonMinSize = 44;  // filled, outlined and text buttons, square minimum
  bool denseListRows = false;
  int listHorizontalPadding = 16;
  int listMinVerticalPadding = 8;
  int listMinRowHeight = 0;  // 0: the toolkit's own
  int dividerThickness = 1;
  int navigationBarHeight = 72;
  int navigationLabelSize = 11;
  int tabIndicatorRadius = 99;  // drawn as a pill: never more than half the tab
  int tabLabelSize = 13;
  int chipPadding = 8;  // around the chip and around its label
  int chipLabelSize = 12;
  bool denseTextFields = false;
  int textFieldHorizontalPadding = 16;
  int textFieldVerticalPadding = 14;
  int textFieldRadius = 16;
  int cardRadius = 16;
  int dialogRadius = 28;
  int bottomSheetRadius = 28;  // top corners; the bottom ones are square

  QPalette palette() const;
  // The style sheet with every text size multiplied by `textScale`.
  QString styleSheet(double textScale = 1.0) const;
};

QuadrelTheme quadrelTheme(Brightness brightness, bool compact, DeviceClass device = platformDeviceClass());

// Figures of equal width (times, counters) are set in the monospaced face,
// as the toolkit offers no font feature to ask for tabular figures: a
// widget asks for them with the text style "tabular" of the style sheet.

// The application font of a theme: the default family at the base size
// times `textScale`.
QFont themeFont(const QuadrelTheme& theme, double textScale);

// Gives `root` and everything under it the theme (palette, style sheet,
// font at `textScale`) and its density. Widgets read them through the
// functions below. Fonts come from the style sheet: a view asks for one of
// its text styles with the property "textStyle" instead of setting a font,
// and for its roles with "kind", "chip", "role", "surface" and "tone".
// The top-level dialogs of its windows are drawn as the theme's dialog
// surface: rounded corners, no system frame, moved by their background, and
// a heading with the title of a dialog that does not show it itself. A
// dialog whose "role" is "bottomSheet" opens as the theme's bottom sheet,
// across the bottom of its window with only its top corners rounded.
// The theme's palette becomes the application's as well: the program has
// one look at a time.
void applyTheme(QWidget* root, const QuadrelTheme& theme, double textScale = 1.0);
// Dialogs opened from inside `pages` (where a window shows its pages) open
// centred over it; the others over their whole window.
void openDialogsOver(QWidget* pages);
// Takes what `applyTheme` gave `root` away again: it inherits its look,
// and the application has its palette from before the theme again.
void clearTheme(QWidget* root);

// The density of the nearest themed widget at or above `view`; none when
// no theme was applied there.
std::optional<WorkspaceDensity> workspaceDensity(const QWidget* view);

// The brightness of the nearest themed widget at or above `view`; none
// outside any theme.
std::optional<Brightness> themeBrightness(const QWidget* view);

// Whether the window of `view` is large enough for the desktop layout
// (at least 900 × 600 logical pixels).
bool workspaceDesktop(const QWidget* view);
bool workspaceDesktop(QSize window);

// The room a dialog of a themed window keeps from the window's edges where
// the window is large enough for it (less where it is not).
inline constexpr int kDialogWindowMargin = 24;
// The compact value of the view's theme; no outside any theme.
bool workspaceCompact(const QWidget* view);
// The spacing to leave for a nominal `value`: three quarters of it in
// compact density.
double workspaceGap(const QWidget* view, double value);

// How long-form text is set.
struct ReadingStyle {
  QFont font;
  double lineHeight = 1.65;  // a multiple of the font size
};
ReadingStyle workspaceReadingStyle(const QWidget* view);

}  // namespace zelvan::ui

Q_DECLARE_METATYPE(zelvan::ui::WorkspaceDensity)
Q_DECLARE_METATYPE(zelvan::ui::Brightness)
