#include "widgets/theme.h"

#include <QApplication>
#include <QFileDialog>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "widgets/icons.h"

namespace zelvan::ui {

namespace theme_parts {

constexpr char kDensityProperty[] = "workspaceDensity";
constexpr char kBrightnessProperty[] = "themeBrightness";

template <class T>
std::optional<T> nearest(const QWidget* view, const char* property) {
  for (const QWidget* widget = view; widget; widget = widget->parentWidget()) {
    const QVariant value = widget->property(property);
    if (value.canConvert<T>()) return value.value<T>();
  }
  return std::nullopt;
}
// The application font's size before text scaling, in logical pixels.
constexpr double kBaseFontPx = 14;
constexpr double kReadingPx = 17;

QString hex(const QColor& color) { return color.name(QColor::HexRgb); }

// `color` at `opacity` over `base`, opaque: the toolkit's state layers.
QColor overColor(const QColor& base, const QColor& color, double opacity) {
  const auto mix = [&](int b, int c) { return qRound(b + (c - b) * opacity); };
  return {mix(base.red(), color.red()), mix(base.green(), color.green()), mix(base.blue(), color.blue())};
}
QString over(const QColor& base, const QColor& color, double opacity) { return hex(overColor(base, color, opacity)); }

QString rgba(const QColor& color, double opacity) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(qRound(opacity * 255));
}

QString px(int value) { return QString::number(value) + QStringLiteral("px"); }

// The file of `icon` in `color` at `size` pixels, drawn once a colour for
// the process (a style sheet takes images from files only); none without a
// program to draw it or a folder to keep it in.
QString iconImage(Icon icon, const QColor& color, int size) {
  static QTemporaryDir folder;
  static QHash<QString, QString> drawn;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || !folder.isValid()) return {};
  const QString name = QStringLiteral("icon-%1-%2-%3.png").arg(int(icon)).arg(color.name().mid(1)).arg(size);
  QString& path = drawn[name];
  if (path.isEmpty()) {
    const QString file = folder.filePath(name);
    if (makeIcon(icon, color, size).pixmap(size, size).save(file)) path = file;
  }
  return path;
}

}  // namespace theme_parts

DeviceClass platformDeviceClass() {
  const QString product = QSysInfo::productType();
  return product == QStringLiteral("android") || product == QStringLiteral("ios") ? DeviceClass::mobile
                                                                                  : DeviceClass::desktop;
}

ThemeColors themeColors(Brightness brightness) {
  if (brightness == Brightness::light) {
    return ThemeColors{
        .primary = {31, 106, 100},
        .onPrimary = {249, 244, 237},
        .surface = {251, 246, 238},
        .onSurface = {32, 30, 29},
        .surfaceContainerLowest = {251, 246, 238},
        .surfaceContainerLow = {243, 234, 220},
        .surfaceContainer = {238, 227, 209},
        .surfaceContainerHigh = {236, 224, 204},
        .surfaceContainerHighest = {235, 222, 200},
        .primaryContainer = {212, 231, 224},
        .onPrimaryContainer = {23, 77, 71},
        .onSurfaceVariant = {100, 92, 80},
        .outlineVariant = {214, 204, 187},
        .screenBackground = {245, 234, 216},
        .secondary = {74, 99, 96},
        .onSecondary = {255, 255, 255},
        .secondaryContainer = {205, 232, 227},
        .onSecondaryContainer = {5, 32, 29},
        .error = {186, 26, 26},
        .onError = {255, 255, 255},
        .errorContainer = {255, 218, 214},
        .onErrorContainer = {65, 0, 2},
        .outline = {133, 124, 110},
        .inverseSurface = {53, 49, 44},
        .onInverseSurface = {248, 240, 228},
        .shadow = {0, 0, 0},
    };
  }
  return ThemeColors{
      .primary = {116, 195, 183},
      .onPrimary = {15, 33, 30},
      .surface = {37, 34, 30},
      .onSurface = {239, 230, 214},
      .surfaceContainerLowest = {27, 25, 22},
      .surfaceContainerLow = {33, 30, 26},
      .surfaceContainer = {43, 39, 34},
      .surfaceContainerHigh = {46, 42, 37},
      .surfaceContainerHighest = {50, 46, 40},
      .primaryContainer = {29, 53, 50},
      .onPrimaryContainer = {166, 221, 209},
      .onSurfaceVariant = {181, 171, 156},
      .outlineVariant = {73, 66, 55},
      .screenBackground = {27, 25, 22},
      .secondary = {177, 204, 199},
      .onSecondary = {28, 53, 49},
      .secondaryContainer = {50, 75, 71},
      .onSecondaryContainer = {205, 232, 227},
      .error = {255, 180, 171},
      .onError = {105, 0, 5},
      .errorContainer = {147, 0, 10},
      .onErrorContainer = {255, 218, 214},
      .outline = {143, 133, 118},
      .inverseSurface = {239, 230, 214},
      .onInverseSurface = {50, 46, 40},
      .shadow = {0, 0, 0},
  };
}

StateInks stateInks(const ThemeColors& c) {
  return StateInks{
      .body = {c.onSurface, c.surface},
      .page = {c.onSurface, c.screenBackground},
      .secondary = {c.onSurfaceVariant, c.surface},
      .textButton = {c.primary, c.screenBackground},
      .filled = {c.onPrimary, c.primary},
      .tonal = {c.onSecondaryContainer, c.secondaryContainer},
      .record = {Qt::white, kRecordingRed},
      .selected = {c.onPrimaryContainer, c.primaryContainer},
      .sidebarSelected = {c.onSurface, c.surfaceContainerHighest},
      .tabSelected = {c.primary, c.primaryContainer},
      .destinationSelected = {c.onPrimaryContainer, c.primaryContainer},
      // The disabled fill: on surface at 12% over the surface.
      .disabled = {c.onSurfaceVariant, theme_parts::overColor(c.surface, c.onSurface, 0.12)},
      .disabledOnPage = {c.onSurfaceVariant, c.screenBackground},
      .error = {c.error, c.surface},
      .toolTip = {c.onInverseSurface, c.inverseSurface},
  };
}

double relativeLuminance(const QColor& color) {
  const auto linear = [](double value) {
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
  const double first = relativeLuminance(a);
  const double second = relativeLuminance(b);
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

QuadrelTheme quadrelTheme(Brightness brightness, bool compact, DeviceClass device) {
  QuadrelTheme theme;
  theme.brightness = brightness;
  theme.device = device;
  theme.density.compact = compact;
  theme.colors = themeColors(brightness);
  theme.fontFamily = QString::fromLatin1(kSansFamily);
  const bool desktop = device == DeviceClass::desktop;
  if (compact && desktop) theme.visualDensity = {-2, -3};
  theme.paddedTapTargets = !desktop;
  theme.buttonMinSize = compact && desktop ? 36 : 44;
  theme.denseListRows = compact;
  theme.listHorizontalPadding = compact ? 8 : 16;
  theme.listMinVerticalPadding = compact ? 6 : 8;
  theme.listMinRowHeight = compact ? (desktop ? 36 : 48) : 0;
  theme.chipPadding = compact ? 4 : 8;
  theme.denseTextFields = compact;
  theme.textFieldHorizontalPadding = compact ? 10 : 16;
  theme.textFieldVerticalPadding = compact ? 8 : 14;
  return theme;
}

QPalette QuadrelTheme::palette() const {
  const ThemeColors& c = colors;
  QPalette palette;
  const auto all = [&](QPalette::ColorRole role, const QColor& color) {
    palette.setColor(QPalette::Active, role, color);
    palette.setColor(QPalette::Inactive, role, color);
    palette.setColor(QPalette::Disabled, role, color);
  };
  all(QPalette::Window, c.screenBackground);
  all(QPalette::WindowText, c.onSurface);
  all(QPalette::Base, c.surface);
  all(QPalette::AlternateBase, c.surfaceContainerLow);
  all(QPalette::Text, c.onSurface);
  all(QPalette::Button, c.surfaceContainer);
  all(QPalette::ButtonText, c.onSurface);
  all(QPalette::BrightText, c.onError);
  all(QPalette::Highlight, c.primary);
  all(QPalette::HighlightedText, c.onPrimary);
  all(QPalette::Link, c.primary);
  all(QPalette::LinkVisited, c.primary);
  all(QPalette::PlaceholderText, c.onSurfaceVariant);
  all(QPalette::ToolTipBase, c.inverseSurface);
  all(QPalette::ToolTipText, c.onInverseSurface);
  all(QPalette::Light, c.surfaceContainerLowest);
  all(QPalette::Midlight, c.surfaceContainerLow);
  all(QPalette::Mid, c.outlineVariant);
  all(QPalette::Dark, c.outline);
  all(QPalette::Shadow, c.shadow);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, stateInks(c).disabled.text);
  return palette;
}

QString QuadrelTheme::styleSheet(double textScale) const {
  using namespace theme_parts;
  const ThemeColors& c = colors;
  const auto text = [&](double size) { return px(std::max(1, qRound(size * textScale))); };
  const int button = buttonMinSize;
  const int hPad = std::max(0, 4 * visualDensity.horizontal + 8);
  const int chipHeight = 32 + 4 * std::max(visualDensity.vertical, -1);
  const int iconButton = std::max(28, 40 + 4 * visualDensity.vertical);
  const int tabHeight = 36;
  const int tabRadius = std::min(tabIndicatorRadius, tabHeight / 2);
  const int rowPadding = listMinVerticalPadding;
  const int fieldPadV = textFieldVerticalPadding;
  const int fieldPadH = textFieldHorizontalPadding;
  const StateInks inks = stateInks(c);
  const QString disabledFill = hex(inks.disabled.background);
  const QString disabledText = hex(inks.disabled.text);

  QString s;
  s.reserve(8192);
  const auto rule = [&](const QString& selector, const QString& body) {
    s += selector;
    s += QStringLiteral(" {");
    s += body;
    s += QStringLiteral("}\n");
  };
  // The application font, given to every widget by the sheet itself: a
  // font inherited from the root is lost to a widget that a sheet restyles.
  rule(QStringLiteral("QWidget"),
       QStringLiteral("font-family: \"%1\"; font-size: %2;").arg(fontFamily, text(kBaseFontPx)));
  rule(QStringLiteral("QWidget[textStyle=\"tabular\"]"),
       QStringLiteral("font-family: \"%1\";").arg(QString::fromLatin1(kMonoFamily)));
  // Screens, title bars, surfaces.
  rule(QStringLiteral("QWidget[surface=\"screen\"]"), QStringLiteral("background: %1;").arg(hex(c.screenBackground)));
  rule(QStringLiteral("QWidget[surface=\"surface\"], QWidget[role=\"titleBar\"], QWidget[role=\"navigationBar\"]"),
       QStringLiteral("background: %1; color: %2;").arg(hex(c.surface), hex(c.onSurface)));
  rule(QStringLiteral("QWidget[surface=\"container\"]"),
       QStringLiteral("background: %1;").arg(hex(c.surfaceContainer)));
  rule(QStringLiteral("QFrame[role=\"divider\"]"),
       QStringLiteral("background: %1; border: none; min-height: %2; min-width: %2;")
           .arg(hex(c.outlineVariant), px(dividerThickness)));
  rule(QStringLiteral("QFrame[role=\"card\"]"),
       QStringLiteral("background: %1; border: none; border-radius: %2;").arg(hex(c.surface), px(cardRadius)));
  // Dialogs stand out from the page behind them by an edge in outline.
  rule(QStringLiteral("QDialog"), QStringLiteral("background: %1; color: %2; border: 1px solid %3;")
                                      .arg(hex(c.surface), hex(c.onSurface), hex(c.outline)));
  rule(QStringLiteral("QFrame[role=\"dialogSurface\"]"),
       QStringLiteral("background: %1; border-radius: %2; border: 1px solid %3;")
           .arg(hex(c.surface), px(dialogRadius), hex(c.outline)));
  rule(QStringLiteral("QFrame[role=\"bottomSheet\"]"),
       QStringLiteral("background: %1; border-top-left-radius: %2; border-top-right-radius: %2;"
                      " border-bottom-left-radius: 0; border-bottom-right-radius: 0;")
           .arg(hex(c.surface), px(bottomSheetRadius)));
  rule(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget[surface=\"none\"]"),
       QStringLiteral("background: transparent; border: none;"));

  // The side padding of the buttons of each kind.
  const struct {
    int text = 12, wide = 24, record = 16, row, chip, small = 10;
  } pad{.row = listHorizontalPadding / 2 + 4, .chip = 2 * chipPadding};

  // Buttons: text buttons by default, filled and outlined by their kind.
  rule(QStringLiteral("QPushButton"),
       QStringLiteral("min-height: %1; min-width: %1; border-radius: %2; padding: 0 %3;"
                      " border: none; background: transparent; color: %4; font-weight: 500;")
           .arg(px(button), px(button / 2), px(pad.text), hex(c.primary)));
  rule(QStringLiteral("QPushButton:hover"), QStringLiteral("background: %1;").arg(rgba(c.primary, 0.08)));
  rule(QStringLiteral("QPushButton:pressed"), QStringLiteral("background: %1;").arg(rgba(c.primary, 0.12)));
  // A checkable text button shows when it is on, as a selected chip does.
  rule(QStringLiteral("QPushButton:checked"), QStringLiteral("background: %1; color: %2;")
                                                  .arg(hex(inks.selected.background), hex(inks.selected.text)));
  rule(QStringLiteral("QPushButton[kind=\"filled\"]"),
       QStringLiteral("background: %1; color: %2; padding: 0 %3; font-family: \"%4\"; font-weight: 500;")
           .arg(hex(c.primary), hex(c.onPrimary), px(pad.wide), QString::fromLatin1(kSansFamily)));
  rule(QStringLiteral("QPushButton[kind=\"filled\"]:hover"),
       QStringLiteral("background: %1;").arg(over(c.primary, c.onPrimary, 0.08)));
  rule(QStringLiteral("QPushButton[kind=\"filled\"]:pressed"),
       QStringLiteral("background: %1;").arg(over(c.primary, c.onPrimary, 0.12)));
  rule(QStringLiteral("QPushButton[kind=\"tonal\"]"),
       QStringLiteral("background: %1; color: %2; padding: 0 %3;")
           .arg(hex(c.secondaryContainer), hex(c.onSecondaryContainer), px(pad.wide)));
  rule(QStringLiteral("QPushButton[kind=\"outlined\"]"),
       QStringLiteral("color: %1; border: 1px solid %2; padding: 0 %3;")
           .arg(hex(c.onSurface), hex(c.outlineVariant), px(pad.wide)));
  rule(QStringLiteral("QPushButton[kind=\"outlined\"]:hover"),
       QStringLiteral("background: %1;").arg(rgba(c.onSurface, 0.08)));
  rule(QStringLiteral("QPushButton[kind=\"record\"]"),
       QStringLiteral("background: %1; color: #ffffff; padding: 0 %2;").arg(hex(kRecordingRed), px(pad.record)));
  rule(QStringLiteral("QPushButton[kind=\"record\"]:hover"),
       QStringLiteral("background: %1;").arg(over(kRecordingRed, Qt::white, 0.08)));
  // Rows of the sidebar: text buttons laid out as list rows.
  rule(QStringLiteral("QPushButton[kind=\"row\"]"),
       QStringLiteral("color: %1; text-align: left; padding: 0 %2; border-radius: %3;")
           .arg(hex(c.onSurface), px(pad.row), px(button / 2)));
  rule(QStringLiteral("QPushButton[kind=\"row\"]:checked"),
       QStringLiteral("background: %1; color: %2;")
           .arg(hex(inks.sidebarSelected.background), hex(inks.sidebarSelected.text)));
  rule(QStringLiteral("QPushButton[kind=\"row\"]:hover"),
       QStringLiteral("background: %1;").arg(rgba(c.onSurface, 0.06)));

  rule(QStringLiteral("QPushButton[iconOnly=\"true\"]"), QStringLiteral("padding: 0; text-align: center;"));

  // Icon buttons, and the destinations of the navigation bar.
  rule(QStringLiteral("QToolButton"),
       QStringLiteral("min-width: %1; min-height: %1; border: none; border-radius: %2; background: transparent;"
                      " color: %3;")
           .arg(px(iconButton), px(iconButton / 2), hex(c.onSurfaceVariant)));
  rule(QStringLiteral("QToolButton:hover"), QStringLiteral("background: %1;").arg(rgba(c.onSurface, 0.08)));
  rule(QStringLiteral("QToolButton::menu-indicator"), QStringLiteral("image: none; width: 0;"));
  rule(QStringLiteral("QToolButton[role=\"destination\"]"),
       QStringLiteral("font-size: %1; font-weight: 500; color: %2; border-radius: 16px; padding: 4px %3;")
           .arg(text(navigationLabelSize), hex(c.onSurfaceVariant), px(hPad)));
  rule(QStringLiteral("QToolButton[role=\"destination\"]:checked"),
       QStringLiteral("background: %1; color: %2;")
           .arg(hex(inks.destinationSelected.background), hex(inks.destinationSelected.text)));
  rule(QStringLiteral("QWidget[role=\"navigationBar\"]"),
       QStringLiteral("min-height: %1; max-height: %1;").arg(px(navigationBarHeight)));

  // Chips.
  rule(QStringLiteral("QPushButton[chip=\"true\"]"),
       QStringLiteral("min-height: %1; max-height: %1; min-width: 0; border-radius: %2; border: 1px solid %3;"
                      " background: transparent; padding: 0 %4; margin: 0 %5 0 0; color: %6;"
                      " font-family: \"%7\"; font-size: %8; font-weight: 400;")
           .arg(px(chipHeight), px(chipHeight / 2), hex(c.outlineVariant), px(pad.chip), px(chipPadding),
                hex(c.onSurface), QString::fromLatin1(kSansFamily), text(chipLabelSize)));
  // The selected chip keeps an edge, in primary, against the page.
  rule(QStringLiteral("QPushButton[chip=\"true\"]:checked"),
       QStringLiteral("background: %1; border-color: %2; color: %3;")
           .arg(hex(inks.selected.background), hex(c.primary), hex(inks.selected.text)));
  rule(QStringLiteral("QPushButton[chip=\"true\"]:hover"),
       QStringLiteral("background: %1;").arg(rgba(c.onSurface, 0.06)));
  rule(QStringLiteral("QPushButton[chip=\"true\"]:checked:hover"),
       QStringLiteral("background: %1;").arg(over(c.primaryContainer, c.onSurface, 0.06)));

  // The control that has the keyboard focus is ringed in primary (filled
  // ones, already in primary, in on primary). Tool buttons draw no focus
  // frame under a style sheet: theirs is a border, inside the same box.
  rule(QStringLiteral("QToolButton:focus"),
       QStringLiteral("border: 2px solid %1; min-width: %2; min-height: %2;").arg(hex(c.primary), px(iconButton - 4)));
  rule(QStringLiteral("QToolButton[role=\"destination\"]:focus"),
       QStringLiteral("border: 2px solid %1; padding: 2px %2;").arg(hex(c.primary), px(std::max(0, hPad - 2))));
  // A field's own buttons (its clear button) take the size and place the
  // field gives them, inside its border: an icon button's least size would
  // push them over it.
  rule(QStringLiteral("QLineEdit QToolButton, QLineEdit QToolButton:focus"),
       QStringLiteral("min-width: 0; min-height: 0; border: none; padding: 0;"));
  // The small buttons of a toolbar row (a note's header): 32 high, ringed
  // inside the same box.
  const int small = 32;
  rule(QStringLiteral("QPushButton[compact=\"true\"]"),
       QStringLiteral("min-height: %1; border-radius: %2; padding: 0 %3;")
           .arg(px(small), px(small / 2), px(pad.small)));
  // A calendar's header (the due date's picker) is a bar in the accent: its
  // month, year and arrows take the ink on the accent, and its ring too.
  rule(QStringLiteral("QCalendarWidget QToolButton"), QStringLiteral("color: %1;").arg(hex(c.onPrimary)));
  rule(QStringLiteral("QCalendarWidget QToolButton:hover"),
       QStringLiteral("background: %1;").arg(rgba(c.onPrimary, 0.12)));
  rule(QStringLiteral("QCalendarWidget QToolButton:focus"), QStringLiteral("border-color: %1;").arg(hex(c.onPrimary)));
  rule(QStringLiteral("QToolButton[compact=\"true\"]"),
       QStringLiteral("min-width: %1; min-height: %1; border-radius: %2;").arg(px(small), px(small / 2)));
  rule(QStringLiteral("QToolButton[compact=\"true\"]:focus"),
       QStringLiteral("min-width: %1; min-height: %1;").arg(px(small - 4)));
  // A push button's ring is a border at its edge, clear of its text (the
  // style's focus frame would be drawn round the text itself), taken out of
  // its padding: the button keeps its size.
  const auto ringed = [&](const char* selector, int padding, int border, const QColor& ring) {
    rule(QString::fromLatin1(selector) + QStringLiteral(":focus"),
         QStringLiteral("outline: none; border: 2px solid %1; padding: 0 %2;")
             .arg(hex(ring), px(std::max(0, padding - (2 - border)))));
  };
  ringed("QPushButton", pad.text, 0, c.primary);
  ringed("QPushButton[kind=\"filled\"]", pad.wide, 0, c.onPrimary);
  ringed("QPushButton[kind=\"tonal\"]", pad.wide, 0, c.primary);
  ringed("QPushButton[kind=\"outlined\"]", pad.wide, 1, c.primary);
  ringed("QPushButton[kind=\"record\"]", pad.record, 0, c.onPrimary);
  ringed("QPushButton[kind=\"row\"]", pad.row, 0, c.primary);
  ringed("QPushButton[chip=\"true\"]", pad.chip, 1, c.primary);
  ringed("QPushButton[iconOnly=\"true\"]", 0, 0, c.primary);
  ringed("QPushButton[compact=\"true\"]", pad.small, 0, c.primary);

  // Disabled controls: muted text and no hover; the filled kinds, and any
  // control that is on, in the disabled fill.
  const auto disabled = [&](std::initializer_list<const char*> selectors, const QString& background) {
    QStringList off;
    QStringList on;
    for (const char* selector : selectors) {
      const QString base = QString::fromLatin1(selector);
      off << base + QStringLiteral(":disabled") << base + QStringLiteral(":disabled:hover");
      on << base + QStringLiteral(":disabled:checked") << base + QStringLiteral(":disabled:checked:hover");
    }
    rule(off.join(QStringLiteral(", ")), QStringLiteral("background: %1; color: %2;").arg(background, disabledText));
    rule(on.join(QStringLiteral(", ")), QStringLiteral("background: %1; color: %2;").arg(disabledFill, disabledText));
  };
  disabled({"QPushButton", "QPushButton[kind=\"outlined\"]", "QPushButton[kind=\"row\"]",
            "QPushButton[chip=\"true\"]", "QToolButton", "QToolButton[role=\"destination\"]"},
           QStringLiteral("transparent"));
  disabled({"QPushButton[kind=\"filled\"]", "QPushButton[kind=\"tonal\"]", "QPushButton[kind=\"record\"]"},
           disabledFill);

  // Tabs: a pill indicator filling the tab, no divider.
  rule(QStringLiteral("QTabWidget::pane"), QStringLiteral("border: none;"));
  // The current tab of a focused bar is ringed round its pill in primary,
  // in place of the style's box round the label: every tab keeps a clear
  // border of the ring's width, so a tab is as large ringed as not.
  rule(QStringLiteral("QTabBar"), QStringLiteral("qproperty-drawBase: 0; outline: none;"));
  rule(QStringLiteral("QTabBar::tab"),
       QStringLiteral("min-height: %1; padding: 0 %2; border: %6 solid transparent; border-radius: %3;"
                      " background: transparent; color: %4; font-size: %5; font-weight: 600;")
           .arg(px(tabHeight - 2 * kTabRing), px(16 - kTabRing), px(tabRadius), hex(c.onSurfaceVariant),
                text(tabLabelSize), px(kTabRing)));
  rule(QStringLiteral("QTabBar::tab:selected"), QStringLiteral("background: %1; color: %2;")
                                                    .arg(hex(inks.tabSelected.background), hex(inks.tabSelected.text)));
  rule(QStringLiteral("QTabBar::tab:focus"), QStringLiteral("border-color: %1;").arg(hex(c.primary)));

  // List rows.
  QString row = QStringLiteral("padding: %1 %2;").arg(px(rowPadding), px(listHorizontalPadding));
  if (listMinRowHeight > 0) row += QStringLiteral(" min-height: %1;").arg(px(listMinRowHeight - 2 * rowPadding));
  rule(QStringLiteral("QListView, QTreeView"),
       QStringLiteral("background: transparent; border: none; color: %1; outline: none;"
                      " selection-background-color: %2; selection-color: %3;")
           .arg(hex(c.onSurface), hex(inks.selected.background), hex(inks.selected.text)));
  rule(QStringLiteral("QListView::item, QTreeView::item"), row);
  rule(QStringLiteral("QListView::item:selected, QTreeView::item:selected"),
       QStringLiteral("background: %1; color: %2;").arg(hex(inks.selected.background), hex(inks.selected.text)));

  // A file dialog's lists of places and files are framed, in rows of the
  // dialog's own size: the sheet's open rows are made for pages.
  rule(QStringLiteral("QFileDialog QListView, QFileDialog QTreeView"),
       QStringLiteral("background: %1; border: 1px solid %2; border-radius: %3;")
           .arg(hex(c.surfaceContainerLowest), hex(c.outlineVariant), px(textFieldRadius)));
  rule(QStringLiteral("QFileDialog QListView::item, QFileDialog QTreeView::item"), QStringLiteral("padding: 2px 4px;"));
  rule(QStringLiteral("QFileDialog QListView#sidebar"), QStringLiteral("min-width: 160px;"));
  rule(QStringLiteral("QFileDialog QHeaderView::section"),
       QStringLiteral("background: %1; color: %2; border: none; border-bottom: 1px solid %3; padding: 4px 8px;")
           .arg(hex(c.surfaceContainerLow), hex(c.onSurfaceVariant), hex(c.outlineVariant)));

  // Text fields.
  rule(QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QSpinBox"),
       QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: %4; padding: %5 %6;"
                      " selection-background-color: %7; selection-color: %8;")
           .arg(hex(c.surface), hex(c.onSurface), hex(c.outlineVariant), px(textFieldRadius), px(fieldPadV),
                px(fieldPadH), hex(c.primary), hex(c.onPrimary)));
  // The focus border's second pixel comes out of the padding: a field keeps
  // its size, and its text its place, when it takes the focus.
  rule(QStringLiteral("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QComboBox:focus, QSpinBox:focus"),
       QStringLiteral("border: 2px solid %1; padding: %2 %3;")
           .arg(hex(c.primary), px(std::max(0, fieldPadV - 1)), px(std::max(0, fieldPadH - 1))));
  rule(QStringLiteral("QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled,"
                      " QSpinBox:disabled"),
       QStringLiteral("background: %1; color: %2;").arg(disabledFill, disabledText));
  // A combo box's drop-down end is part of its field, with no button of its
  // own: the theme's chevron in the secondary ink, in room kept clear of
  // the entry's text.
  const int arrowRoom = 36;
  // Its list opens under it as a plain list (see the menus below): the
  // style's menu-like list over the field is sized from rows shorter than
  // the sheet's, and hides its last entry under a scroll arrow.
  rule(QStringLiteral("QComboBox"), QStringLiteral("padding-right: %1; combobox-popup: 0;").arg(px(arrowRoom)));
  rule(QStringLiteral("QComboBox:focus"), QStringLiteral("padding-right: %1;").arg(px(arrowRoom - 1)));
  rule(QStringLiteral("QComboBox::drop-down"),
       QStringLiteral("subcontrol-origin: padding; subcontrol-position: center right; width: %1; border: none;"
                      " background: transparent;")
           .arg(px(arrowRoom)));
  if (const QString chevron = theme_parts::iconImage(Icon::expandMore, c.onSurfaceVariant, 20); !chevron.isEmpty()) {
    rule(QStringLiteral("QComboBox::down-arrow"),
         QStringLiteral("image: url(%1); width: 20px; height: 20px;").arg(chevron));
  }
  rule(QStringLiteral("QTextEdit[role=\"reading\"], QTextBrowser[role=\"plain\"]"),
       QStringLiteral("background: transparent; border: none; padding: 0;"));

  // Switches, check boxes.
  // A check box is ringed in primary while it has the focus, round its box
  // and its label, clear of them, as the buttons are; the ring's room is
  // kept when it has not, so that it keeps its size.
  rule(QStringLiteral("QCheckBox"),
       QStringLiteral("color: %1; spacing: 8px; border: 2px solid transparent; border-radius: 4px; padding: 2px;")
           .arg(hex(c.onSurface)));
  rule(QStringLiteral("QCheckBox:focus"), QStringLiteral("outline: none; border-color: %1;").arg(hex(c.primary)));
  rule(QStringLiteral("QCheckBox:disabled"), QStringLiteral("color: %1;").arg(disabledText));
  rule(QStringLiteral("QRadioButton"), QStringLiteral("color: %1; spacing: 8px;").arg(hex(c.onSurface)));
  rule(QStringLiteral("QRadioButton:disabled"), QStringLiteral("color: %1;").arg(disabledText));
  // Their boxes and rings are drawn in the secondary ink, which stands out
  // from every surface (the style's own are drawn in a shade of the
  // background); ticked and chosen ones in the accent; disabled ones in
  // the muted on-surface of disabled controls.
  const QColor markEdge = overColor(c.surface, c.onSurface, 0.38);
  rule(QStringLiteral("QCheckBox::indicator, QRadioButton::indicator"),
       QStringLiteral("width: 14px; height: 14px; border: 2px solid %1; background: transparent;")
           .arg(hex(c.onSurfaceVariant)));
  rule(QStringLiteral("QCheckBox::indicator"), QStringLiteral("border-radius: 3px;"));
  rule(QStringLiteral("QRadioButton::indicator"), QStringLiteral("border-radius: 9px;"));
  rule(QStringLiteral("QCheckBox::indicator:checked"),
       QStringLiteral("background: %1; border-color: %1; image: url(%2);")
           .arg(hex(c.primary), theme_parts::iconImage(Icon::tick, c.onPrimary, 14)));
  rule(QStringLiteral("QRadioButton::indicator:checked"),
       QStringLiteral("border-color: %1; image: url(%2);")
           .arg(hex(c.primary), theme_parts::iconImage(Icon::dot, c.primary, 14)));
  rule(QStringLiteral("QCheckBox::indicator:disabled, QRadioButton::indicator:disabled"),
       QStringLiteral("border-color: %1;").arg(hex(markEdge)));
  rule(QStringLiteral("QCheckBox::indicator:checked:disabled"),
       QStringLiteral("background: %1; border-color: %1;").arg(hex(markEdge)));
  rule(QStringLiteral("QRadioButton::indicator:checked:disabled"),
       QStringLiteral("image: url(%1);").arg(theme_parts::iconImage(Icon::dot, markEdge, 14)));

  // Menus and tool tips.
  // A combo box's list is drawn as a menu: the menus' surface, frame and
  // rows, its entries in the inks of a menu's item under the keyboard.
  const QString menuSurface = QStringLiteral("background: %1; color: %2; border: 1px solid %3; padding: 8px 0;")
                                  .arg(hex(c.surfaceContainer), hex(c.onSurface), hex(c.outlineVariant));
  const QString menuRow = QStringLiteral("padding: 0 24px 0 12px; min-height: 48px;");
  rule(QStringLiteral("QMenu"), menuSurface + QStringLiteral(" border-radius: 4px;"));
  rule(QStringLiteral("QMenu::item"), menuRow);
  rule(QStringLiteral("QComboBox QAbstractItemView"),
       menuSurface + QStringLiteral(" outline: none; selection-background-color: %1; selection-color: %2;")
                         .arg(hex(inks.selected.background), hex(inks.selected.text)));
  // A row without a background of its own would be drawn without its padding.
  rule(QStringLiteral("QComboBox QAbstractItemView::item"), QStringLiteral("background: transparent; ") + menuRow);
  // The item under the keyboard or the mouse.
  rule(QStringLiteral("QMenu::item:selected"), QStringLiteral("background: %1; color: %2;")
                                                   .arg(hex(inks.selected.background), hex(inks.selected.text)));
  rule(QStringLiteral("QMenu::item:disabled"), QStringLiteral("color: %1;").arg(disabledText));
  rule(QStringLiteral("QMenu::item:checked"), QStringLiteral("color: %1; font-weight: 600;").arg(hex(c.primary)));
  rule(QStringLiteral("QToolTip"), QStringLiteral("background: %1; color: %2; border: none; padding: 4px 8px;")
                                       .arg(hex(c.inverseSurface), hex(c.onInverseSurface)));

  // Text styles.
  rule(QStringLiteral("QLabel"), QStringLiteral("color: %1; background: transparent;").arg(hex(c.onSurface)));
  rule(QStringLiteral("QLabel[textStyle=\"brand\"]"), QStringLiteral("font-size: %1; font-weight: 700;").arg(text(20)));
  rule(QStringLiteral("QLabel[textStyle=\"windowTitle\"]"),
       QStringLiteral("font-size: %1; font-weight: 500;").arg(text(13)));
  rule(QStringLiteral("QLabel[textStyle=\"headline\"]"),
       QStringLiteral("font-size: %1; font-weight: 600;").arg(text(24)));
  rule(QStringLiteral("QLabel[textStyle=\"title\"]"), QStringLiteral("font-size: %1; font-weight: 500;").arg(text(16)));
  rule(QStringLiteral("QLabel[textStyle=\"label\"]"),
       QStringLiteral("font-size: %1; font-weight: 600; color: %2;").arg(text(14), hex(c.onSurfaceVariant)));
  rule(QStringLiteral("QLabel[textStyle=\"small\"]"),
       QStringLiteral("font-size: %1; color: %2;").arg(text(12), hex(c.onSurfaceVariant)));
  // A field's own label: over the empty text, or floating at its top.
  rule(QStringLiteral("QLabel[role=\"fieldLabel\"]"), QStringLiteral("color: %1;").arg(hex(c.onSurfaceVariant)));
  rule(QStringLiteral("QLabel[role=\"fieldLabel\"][floating=\"true\"]"),
       QStringLiteral("font-size: %1;").arg(text(12)));
  rule(QStringLiteral("QLabel[role=\"fieldLabel\"][focused=\"true\"]"),
       QStringLiteral("color: %1;").arg(hex(c.primary)));
  rule(QStringLiteral("QLabel[tone=\"error\"]"), QStringLiteral("color: %1;").arg(hex(c.error)));
  rule(QStringLiteral("QLabel:disabled"), QStringLiteral("color: %1;").arg(disabledText));
  rule(QStringLiteral("QWidget[role=\"banner\"]"),
       QStringLiteral("background: %1; color: %2;").arg(hex(c.surfaceContainerHigh), hex(c.onSurface)));
  rule(QStringLiteral("QLabel[role=\"toast\"]"),
       QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: 14px 16px;")
           .arg(hex(c.inverseSurface), hex(c.onInverseSurface)));
  rule(QStringLiteral("QWidget[textStyle=\"reading\"]"),
       QStringLiteral("font-family: \"%1\"; font-size: %2;").arg(QString::fromLatin1(kSerifFamily), text(kReadingPx)));
  rule(QStringLiteral("QProgressBar"),
       QStringLiteral("background: %1; border: none; max-height: 4px; min-height: 4px; border-radius: 2px;")
           .arg(hex(c.primaryContainer)));
  rule(QStringLiteral("QProgressBar::chunk"),
       QStringLiteral("background: %1; border-radius: 2px;").arg(hex(c.primary)));

  // Sliders (the program's are horizontal), as the progress bar: a thin
  // track in primary container, the part up to the value and the round
  // handle in primary. The focused handle is ringed in on primary, as the
  // filled controls are; a disabled slider is in the disabled inks.
  const int track = 4;
  const int handle = 16;
  rule(QStringLiteral("QSlider:horizontal"), QStringLiteral("min-height: %1;").arg(px(handle + 8)));
  rule(QStringLiteral("QSlider::groove:horizontal"),
       QStringLiteral("height: %1; border: none; border-radius: %2; background: %3;")
           .arg(px(track), px(track / 2), hex(c.primaryContainer)));
  rule(QStringLiteral("QSlider::sub-page:horizontal"),
       QStringLiteral("border: none; border-radius: %1; background: %2;").arg(px(track / 2), hex(c.primary)));
  // The handle's ring takes no room: it is always there, in the handle's
  // own colour until the slider has the focus.
  rule(QStringLiteral("QSlider::handle:horizontal"),
       QStringLiteral("width: %1; margin: %2 0; border: 2px solid %3; border-radius: %4; background: %3;")
           .arg(px(handle - 4), px(-(handle - track) / 2), hex(c.primary), px(handle / 2)));
  rule(QStringLiteral("QSlider::handle:horizontal:hover"),
       QStringLiteral("background: %1; border-color: %1;").arg(over(c.primary, c.onPrimary, 0.08)));
  rule(QStringLiteral("QSlider::handle:horizontal:focus"), QStringLiteral("border-color: %1;").arg(hex(c.onPrimary)));
  rule(QStringLiteral("QSlider::groove:horizontal:disabled"), QStringLiteral("background: %1;").arg(disabledFill));
  rule(QStringLiteral("QSlider::sub-page:horizontal:disabled"), QStringLiteral("background: %1;").arg(disabledText));
  rule(QStringLiteral("QSlider::handle:horizontal:disabled"),
       QStringLiteral("background: %1; border-color: %1;").arg(disabledText));
  return s;
}

QFont themeFont(const QuadrelTheme& theme, double textScale) {
  QFont font(theme.fontFamily);
  font.setPixelSize(std::max(1, qRound(theme_parts::kBaseFontPx * textScale)));
  return font;
}

namespace {

constexpr char kShapedProperty[] = "themeDialogShape";
constexpr char kMaskedProperty[] = "themeDialogMask";
constexpr char kFramedProperty[] = "themeDialogFramed";
constexpr char kPlacedProperty[] = "themeDialogPlacedAt";
constexpr char kDialogPageProperty[] = "themeDialogPage";
constexpr char kHeadingName[] = "dialogHeading";

// Whether `dialog` shows its own title in a label of its own.
bool showsItsTitle(const QWidget* dialog) {
  const QString title = dialog->windowTitle();
  if (title.isEmpty()) return true;
  for (const QLabel* label : dialog->findChildren<QLabel*>()) {
    if (label->objectName() != QLatin1String(kHeadingName) && label->text() == title) return true;
  }
  return false;
}

// Top-level dialogs of a themed window are drawn as the theme's dialog
// surface: no system frame, the corners rounded, moved by dragging their
// background. A dialog that does not show its title itself gets a heading
// with it, as the system frame showed it before.
class DialogShape final : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ParentChange:
      case QEvent::Polish:
      case QEvent::Paint:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::WindowTitleChange:
      case QEvent::MouseButtonPress:
      case QEvent::ChildAdded:
        break;
      default:
        return false;
    }
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::ParentChange) {
      shape(widget);
      return false;
    }
    if (event->type() == QEvent::Show && widget->windowType() == Qt::Popup && qobject_cast<QMenu*>(widget)) {
      keepMenuInsideItsWindow(widget);
      return false;
    }
    // Only dialogs are shaped: every other widget's paints pass at once.
    if (widget->windowType() != Qt::Dialog || !widget->property(kShapedProperty).toBool()) return false;
    switch (event->type()) {
      case QEvent::ChildAdded:
        keepTheFrameOfAFileDialog(widget);
        return false;
      case QEvent::Polish:
        placeHeading(widget);
        return false;
      case QEvent::WindowTitleChange:
        // A title given before the dialog is filled waits for its polish.
        if (widget->testAttribute(Qt::WA_WState_Polished)) placeHeading(widget);
        return false;
      case QEvent::Resize:
        if (QLabel* heading = widget->findChild<QLabel*>(kHeadingName, Qt::FindDirectChildrenOnly)) {
          fitHeading(widget, heading);
        }
        if (widget->property(kMaskedProperty).toBool()) {
          widget->setMask(QRegion(surfacePath(widget).toFillPolygon().toPolygon()));
        }
        if (bottomSheet(widget)) return false;
        // Grown with what it loads where it was placed: placed again.
        if (widget->isVisible() && wherePlaced(widget)) {
          placeOverItsPage(widget);
        } else {
          keepInsideItsWindow(widget);
        }
        return false;
      case QEvent::Show:
        if (bottomSheet(widget)) {
          placeAtTheBottom(widget);
        } else if (!event->spontaneous() && !widget->testAttribute(Qt::WA_Moved)) {
          // Placed before the dialog's own showing would centre it over
          // its whole window.
          placeOverItsPage(widget);
        } else {
          keepInsideItsWindow(widget);
        }
        return false;
      case QEvent::Paint:
        paintSurface(widget);
        return false;
      case QEvent::MouseButtonPress: {
        const auto* press = static_cast<QMouseEvent*>(event);
        QWindow* window = widget->windowHandle();
        return press->button() == Qt::LeftButton && window && window->startSystemMove();
      }
      default:
        return false;
    }
  }

 private:
  // A new dialog, before its window exists.
  static void shape(QWidget* widget) {
    if (widget->windowType() != Qt::Dialog || widget->testAttribute(Qt::WA_WState_Created) ||
        widget->property(kShapedProperty).toBool() || widget->property(kFramedProperty).toBool() ||
        !widget->parentWidget() ||
        !themeBrightness(widget->parentWidget())) {
      return;
    }
    widget->setProperty(kShapedProperty, true);
    // An X11 desktop blends a window's see-through corners only under a
    // compositing manager, and shows them black without one: there the
    // corners are cut off by the window's shape instead.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      widget->setProperty(kMaskedProperty, true);
    } else {
      widget->setAttribute(Qt::WA_TranslucentBackground);
    }
    widget->setWindowFlag(Qt::FramelessWindowHint);
  }

  // A file dialog keeps the system frame: a person resizes it by its edges.
  // Which dialog it is shows only once its own constructor runs, after it
  // was given its parent: as it makes its controls, before its window.
  static void keepTheFrameOfAFileDialog(QWidget* widget) {
    if (widget->testAttribute(Qt::WA_WState_Created) || !qobject_cast<QFileDialog*>(widget)) return;
    widget->setProperty(kShapedProperty, false);
    widget->setProperty(kMaskedProperty, false);
    // Its frame's return gives it its parent again: not shaped a second time.
    widget->setProperty(kFramedProperty, true);
    widget->setAttribute(Qt::WA_TranslucentBackground, false);
    widget->setAttribute(Qt::WA_NoSystemBackground, false);
    widget->setWindowFlag(Qt::FramelessWindowHint, false);
    // Its own size is made for the style's controls: under the theme's
    // taller buttons and rows it would open cramped. The dialog is made at
    // least as large as a desktop's own file dialogs, within the screen.
    QSize roomy(kFileDialogWidth, kFileDialogHeight);
    if (const QScreen* screen = widget->screen()) roomy = roomy.boundedTo(screen->availableSize() * 0.9);
    widget->setMinimumSize(roomy);
  }

  static constexpr int kFileDialogWidth = 840;
  static constexpr int kFileDialogHeight = 560;

  static void placeHeading(QWidget* dialog) {
    QLabel* heading = dialog->findChild<QLabel*>(kHeadingName, Qt::FindDirectChildrenOnly);
    if (!heading && showsItsTitle(dialog)) return;
    if (!heading) {
      heading = new QLabel(dialog);
      heading->setObjectName(kHeadingName);
      heading->setProperty("textStyle", QStringLiteral("title"));
      heading->show();
    }
    heading->setText(dialog->windowTitle());
    heading->ensurePolished();
    QMargins margins = dialog->contentsMargins();
    margins.setTop(kHeadingTop + heading->sizeHint().height());
    dialog->setContentsMargins(margins);
    fitHeading(dialog, heading);
  }

  // The heading stands above what the dialog holds, inset as its content.
  static void fitHeading(const QWidget* dialog, QLabel* heading) {
    heading->setGeometry(kHeadingInset, kHeadingTop, std::max(0, dialog->width() - 2 * kHeadingInset),
                         heading->sizeHint().height());
  }

  static constexpr int kHeadingInset = 24;
  static constexpr int kHeadingTop = 20;

  static bool bottomSheet(const QWidget* dialog) {
    return dialog->property("role").toString() == QLatin1String("bottomSheet");
  }

  // A bottom sheet spans its window's width and stands on its bottom edge.
  static void placeAtTheBottom(QWidget* sheet) {
    const QWidget* window = sheet->parentWidget() ? sheet->parentWidget()->window() : nullptr;
    if (!window) return;
    const QRect area = window->geometry();
    const int height = std::min(sheet->height(), area.height());
    sheet->setGeometry(area.left(), area.bottom() + 1 - height, area.width(), height);
  }

  // The main window a dialog belongs to, through the dialogs that opened
  // it: a dialog opened from another one stays inside the main window.
  static const QWidget* mainWindowOf(const QWidget* dialog) {
    const QWidget* window = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    while (window && window->parentWidget()) window = window->parentWidget()->window();
    return window;
  }

  // The part of `window` a dialog opens over, in global coordinates: the
  // area of pages that holds what opened it, else the one of its window
  // that shows (a dialog given the window for its parent is opened from
  // the page shown), else the whole window.
  static QRect pageOf(const QWidget* dialog, const QWidget* window) {
    const QRect whole(window->mapToGlobal(QPoint(0, 0)), window->size());
    const auto pages = [](const QWidget* widget) {
      return widget->property(kDialogPageProperty).toBool() && widget->isVisible();
    };
    const QWidget* found = nullptr;
    for (const QWidget* up = dialog->parentWidget(); up && !found; up = up->parentWidget()) {
      if (pages(up)) found = up;
    }
    if (!found) {
      const QList<QWidget*> inside = window->findChildren<QWidget*>();
      const auto shown = std::find_if(inside.begin(), inside.end(), pages);
      if (shown != inside.end()) found = *shown;
    }
    const QRect page = found ? QRect(found->mapToGlobal(QPoint(0, 0)), found->size()) & whole : QRect();
    return page.isEmpty() ? whole : page;
  }

  // Where a dialog may stand in its window: a margin from its edges where
  // the window has room for one beside the dialog's least size, none for a
  // page as large as the window. Empty without a shown window.
  static QRect roomFor(const QWidget* dialog, const QWidget* window) {
    if (!window || !window->isVisible()) return {};
    const QSize frame = dialog->frameGeometry().size();
    const QSize chrome = frame - dialog->size();
    QSize least = dialog->minimumSize().expandedTo(dialog->minimumSizeHint()) + chrome;
    if (frame.width() >= window->width() && frame.height() >= window->height()) least = frame;
    const auto margin = [](int room, int needs) { return std::clamp((room - needs) / 2, 0, kDialogWindowMargin); };
    const int across = margin(window->width(), least.width());
    const int down = margin(window->height(), least.height());
    return QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).adjusted(across, down, -across, -down);
  }

  // Makes a dialog no larger than `area`; true when it was resized (its
  // resize comes back to place it).
  static bool fitInto(QWidget* dialog, const QRect& area) {
    const QSize most = area.size() - (dialog->frameGeometry().size() - dialog->size());
    const QSize fitted = dialog->size().boundedTo(most).expandedTo(dialog->minimumSize());
    if (fitted == dialog->size()) return false;
    dialog->resize(fitted);
    return true;
  }

  // Moves the dialog's frame to `wanted`, or as near it as `area` allows.
  static void moveWithin(QWidget* dialog, QPoint wanted, const QRect& area) {
    const QRect frame = dialog->frameGeometry();
    const int x = std::clamp(wanted.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int y = std::clamp(wanted.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    if (QPoint(x, y) != frame.topLeft()) dialog->move(x, y);
  }

  // Whether the dialog stands where it was placed last (not moved since).
  static bool wherePlaced(const QWidget* dialog) {
    const QVariant placed = dialog->property(kPlacedProperty);
    return placed.isValid() && placed.toPoint() == dialog->frameGeometry().topLeft();
  }

  // A menu opens inside the window it belongs to where it fits there: one
  // from a control near the window's edge is moved back from it.
  static void keepMenuInsideItsWindow(QWidget* menu) {
    const QWidget* window = mainWindowOf(menu);
    if (!window || !window->isVisible()) return;
    moveWithin(menu, menu->frameGeometry().topLeft(), QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
  }

  // A dialog opens centred over the page that opened it, inside its window
  // with the window's margin, no larger than that; it is placed so again
  // as it grows with what it loads, until it is moved.
  static void placeOverItsPage(QWidget* dialog) {
    const QWidget* window = mainWindowOf(dialog);
    const QRect area = roomFor(dialog, window);
    if (area.isEmpty()) return;
    // A resize to fit comes back here, as one placed where it stands.
    dialog->setProperty(kPlacedProperty, dialog->frameGeometry().topLeft());
    if (fitInto(dialog, area)) return;
    const QRect page = pageOf(dialog, window);
    const QSize size = dialog->frameGeometry().size();
    moveWithin(dialog,
               page.topLeft() + QPoint((page.width() - size.width()) / 2, (page.height() - size.height()) / 2),
               area);
    dialog->setProperty(kPlacedProperty, dialog->frameGeometry().topLeft());
  }

  // A dialog moved from its place stays inside its window, also as it grows
  // with what it loads: no larger than the room there, and moved back
  // within it.
  static void keepInsideItsWindow(QWidget* dialog) {
    if (!dialog->isVisible()) return;
    dialog->setProperty(kPlacedProperty, QVariant());
    const QRect area = roomFor(dialog, mainWindowOf(dialog));
    if (area.isEmpty() || fitInto(dialog, area)) return;
    moveWithin(dialog, dialog->frameGeometry().topLeft(), area);
  }

  static QPainterPath surfacePath(const QWidget* dialog) {
    const QuadrelTheme shape;
    const QRectF area = QRectF(dialog->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath surface;
    if (bottomSheet(dialog)) {
      // The top corners rounded, the bottom ones square.
      const qreal radius = shape.bottomSheetRadius;
      surface.moveTo(area.bottomLeft());
      surface.lineTo(area.left(), area.top() + radius);
      surface.arcTo(QRectF(area.left(), area.top(), 2 * radius, 2 * radius), 180, -90);
      surface.lineTo(area.right() - radius, area.top());
      surface.arcTo(QRectF(area.right() - 2 * radius, area.top(), 2 * radius, 2 * radius), 90, -90);
      surface.lineTo(area.bottomRight());
      surface.closeSubpath();
    } else {
      surface.addRoundedRect(area, shape.dialogRadius, shape.dialogRadius);
    }
    return surface;
  }

  static void paintSurface(QWidget* dialog) {
    const std::optional<Brightness> brightness = themeBrightness(dialog);
    if (!brightness) return;
    const ThemeColors colors = themeColors(*brightness);
    const QPainterPath surface = surfacePath(dialog);
    QPainter painter(dialog);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(surface, colors.surface);
    painter.setPen(QPen(colors.outline, 1));
    painter.drawPath(surface);
  }
};

// Shapes the dialogs of every themed window, once for the application.
void shapeThemedDialogs() {
  const QString name = QString::fromLatin1(kShapedProperty);
  if (!qApp || qApp->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
  auto* shape = new DialogShape(qApp);
  shape->setObjectName(name);
  qApp->installEventFilter(shape);
}

// The application's palette before a theme took its place.
std::optional<QPalette>& paletteBeforeTheme() {
  static std::optional<QPalette> before;
  return before;
}

}  // namespace

void applyTheme(QWidget* root, const QuadrelTheme& theme, double textScale) {
  shapeThemedDialogs();
  // A widget under a style sheet takes its palette from the application,
  // never from its parent: the theme's palette is the application's, or
  // every surface that the sheet does not colour (a filled background, a
  // scroll area's page, a view's own painting, a menu, a dialog) would
  // keep the style's light default.
  if (!paletteBeforeTheme()) paletteBeforeTheme() = QApplication::palette();
  QApplication::setPalette(theme.palette());
  root->setProperty(theme_parts::kDensityProperty, QVariant::fromValue(theme.density));
  root->setProperty(theme_parts::kBrightnessProperty, QVariant::fromValue(theme.brightness));
  root->setPalette(theme.palette());
  root->setFont(themeFont(theme, textScale));
  root->setStyleSheet(theme.styleSheet(textScale));
}

void openDialogsOver(QWidget* pages) { pages->setProperty(kDialogPageProperty, true); }

void clearTheme(QWidget* root) {
  root->setProperty(theme_parts::kDensityProperty, QVariant());
  root->setProperty(theme_parts::kBrightnessProperty, QVariant());
  root->setStyleSheet(QString());
  root->setPalette(QPalette());
  root->setFont(QFont());
  if (paletteBeforeTheme()) QApplication::setPalette(*std::exchange(paletteBeforeTheme(), std::nullopt));
}

std::optional<WorkspaceDensity> workspaceDensity(const QWidget* view) {
  return theme_parts::nearest<WorkspaceDensity>(view, theme_parts::kDensityProperty);
}

std::optional<Brightness> themeBrightness(const QWidget* view) {
  return theme_parts::nearest<Brightness>(view, theme_parts::kBrightnessProperty);
}

bool workspaceDesktop(QSize window) { return window.width() >= 900 && window.height() >= 600; }

bool workspaceDesktop(const QWidget* view) { return view && workspaceDesktop(view->window()->size()); }

bool workspaceCompact(const QWidget* view) {
  const std::optional<WorkspaceDensity> density = workspaceDensity(view);
  return density && density->compact;
}

double workspaceGap(const QWidget* view, double value) { return workspaceCompact(view) ? value * 0.75 : value; }

ReadingStyle workspaceReadingStyle(const QWidget* view) {
  ReadingStyle style;
  style.font = QFont(QString::fromLatin1(kSerifFamily));
  style.font.setPixelSize(qRound(theme_parts::kReadingPx));
  style.lineHeight = workspaceCompact(view) ? 1.5 : 1.65;
  return style;
}

}  // namespace zelvan::ui
