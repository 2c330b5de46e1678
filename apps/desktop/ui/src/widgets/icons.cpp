/*
 * Turns short SVG fragments into icons of a given colour and keeps a widget's icon in step with
 * its palette. makeIcon wraps a fragment in a common SVG element, puts the colour in, renders it
 * at two pixel densities and caches the result. setThemedIcon attaches a helper object to the
 * widget, which draws the icon at once and listens to the widget's events to draw it again in a
 * new colour. The helper belongs to the widget, and a widget has one at a time: setting another
 * icon replaces it.
 */
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <map>
#include <optional>
#include <tuple>

namespace zelvan::ui {

namespace icon_parts {

// Gives only the inner markup, in the coordinates of the 24 by 24 view box that makeIcon puts
// around it. Shapes are outlines by default, since the wrapper sets a stroke and no fill; a solid
// shape must set its own fill. The word COLOR stands wherever a fragment needs the colour, and
// makeIcon replaces it.
const char* shapes(Icon icon) {
  // There is no default case, so compilers that check switches over enums can warn when a new icon
  // has no shape.
  switch (icon) {
    case Icon::mark:
      // Solid shapes switch the stroke off, or it would widen each by one unit on every side and
      // narrow the gaps of two units between them. The last square is 8 wide with a corner radius
      // of 4, which makes it a circle.
      return R"(<g fill="COLOR" stroke="none"><rect x="3" y="3" width="8" height="8" rx="2"/>)"
             R"(<rect x="13" y="3" width="8" height="8" rx="2"/><rect x="3" y="13" width="8" height="8" rx="2"/>)"
             R"(<rect x="13" y="13" width="8" height="8" rx="4"/></g>)";
    case Icon::microphone:
      return R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3M8 21h8"/>)";
    case Icon::plus:
      return R"(<path d="M12 5v14M5 12h14"/>)";
    case Icon::library:
      return R"(<path d="M4 4h4v16H4zM10 4h4v16h-4zM16 5.5l3.4-.9 3.2 15-3.4.9z"/>)";
    case Icon::tasks:
      return R"(<rect x="4" y="4" width="16" height="16" rx="3"/><path d="M8 12l3 3 5-6"/>)";
    case Icon::search:
      return R"(<circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5 5"/>)";
    case Icon::devices:
      return R"(<rect x="2" y="5" width="13" height="9" rx="1.5"/><path d="M1 18h15"/>)"
             R"(<rect x="18" y="8" width="5" height="11" rx="1"/>)";
    case Icon::settings:
      // Adjacent literals are joined with nothing between them, so this path's data simply runs on
      // into the next literal.
      return R"(<circle cx="12" cy="12" r="3.5"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9L7 7)"
             R"(M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>)";
    case Icon::lock:
      return R"(<rect x="5" y="10" width="14" height="10" rx="2"/><path d="M8 10V7a4 4 0 0 1 8 0v3"/>)";
    case Icon::collapse:
      return R"(<path d="M12 6l-6 6 6 6M18 6l-6 6 6 6"/>)";
    case Icon::expand:
      return R"(<path d="M6 6l6 6-6 6M12 6l6 6-6 6"/>)";
    case Icon::lightMode:
      return R"(<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4)"
             R"(M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>)";
    case Icon::darkMode:
      return R"(<path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z"/>)";
    case Icon::person:
      return R"(<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>)";
    case Icon::batterySaver:
      return R"(<rect x="3" y="7" width="16" height="10" rx="2"/><path d="M21 10v4M9 12h4M11 10v4"/>)";
    case Icon::key:
      return R"(<circle cx="7.5" cy="12" r="4.5"/><path d="M12 12h9M18 12v3.5M21 12v2.5"/>)";
    case Icon::back:
      return R"(<path d="M20 12H5M11 6l-6 6 6 6"/>)";
    case Icon::play:
      // Filled but still stroked: the round joins of the stroke soften the triangle's corners.
      return R"(<path d="M8 5v14l11-7z" fill="COLOR"/>)";
    case Icon::pause:
      return R"(<path d="M8 5v14M16 5v14"/>)";
    case Icon::stop:
      return R"(<rect x="6" y="6" width="12" height="12" rx="2" fill="COLOR"/>)";
    case Icon::record:
      return R"(<circle cx="12" cy="12" r="6" fill="COLOR"/>)";
    case Icon::bookmarkAdd:
      return R"(<path d="M13 4H7a2 2 0 0 0-2 2v15l6-4 6 4v-8M18 3v6M15 6h6"/>)";
    case Icon::expandMore:
      return R"(<path d="M6 9l6 6 6-6"/>)";
    case Icon::link:
      return R"(<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>)";
    case Icon::linkOff:
      // The same path as the unbroken link with a diagonal stroke added; a change to one shape has
      // to be made in the other too.
      return R"(<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1M4 4l16 16"/>)";
    case Icon::refresh:
      return R"(<path d="M19 12a7 7 0 1 1-2.1-5M19 4v4h-4"/>)";
    case Icon::columns:
      return R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16M15 4v16"/>)";
    case Icon::archive:
      return R"(<rect x="3" y="4" width="18" height="4" rx="1"/><path d="M5 8v11a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8M10 12h4"/>)";
    case Icon::qrCode:
      return R"(<path d="M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h2v2h-2zM18 18h2v2h-2zM14 18h2v2h-2zM18 14h2v2h-2z"/>)";
    case Icon::newFolder:
      // The first path is the plain folder's outline, repeated there on its own.
      return R"(<path d="M3 6h6l2 2h10v11H3z"/><path d="M15 11v6M12 14h6"/>)";
    case Icon::webhook:
      return R"(<circle cx="6" cy="17" r="2.5"/><circle cx="18" cy="17" r="2.5"/><circle cx="12" cy="6" r="2.5"/><path d="M10.8 8.2 7.3 14.8M8.5 17h7M13.2 8.2l3.5 6.6"/>)";
    case Icon::image:
      return R"(<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="8.5" cy="9.5" r="1.5"/>)"
             R"(<path d="M21 15l-5-5L5 20"/>)";
    case Icon::file:
      return R"(<path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4M9 13h6M9 17h6"/>)";
    case Icon::bin:
      return R"(<path d="M4 7h16M9 7V4.5h6V7M6 7l1 13h10l1-13M10 11v5.5M14 11v5.5"/>)";
    case Icon::soundWave:
      return R"(<path d="M4 10v4M8 6v12M12 3v18M16 7v10M20 10v4"/>)";
    case Icon::warning:
      // The line of length .01 is a dot: its round caps make it as wide as the stroke. The
      // information and error signs draw theirs the same way.
      return R"(<path d="M12 3.5L2.5 20h19z"/><path d="M12 10v4.5M12 17.5h.01"/>)";
    case Icon::folder:
      return R"(<path d="M3 6h6l2 2h10v11H3z"/>)";
    case Icon::subtitles:
      return R"(<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M6.5 12.5h3M11.5 12.5h6M6.5 15.5h7M15.5 15.5h2"/>)";
    case Icon::noteEdit:
      return R"(<path d="M12 4H5v16h14v-7"/><path d="M8 9h4M8 13h3M18 3.5l2.5 2.5-6.5 6.5h-2.5V10z"/>)";
    case Icon::audioFile:
      return R"(<path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4M11 17.5V11l4-1"/><circle cx="9.5" cy="17.5" r="1.5"/>)";
    case Icon::people:
      return R"(<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/><path d="M15 4.6a3.5 3.5 0 0 1 0 6.8M18 14a6.5 6.5 0 0 1 3.5 6"/>)";
    case Icon::centerFocus:
      return R"(<circle cx="12" cy="12" r="3"/><path d="M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4"/>)";
    case Icon::moreVertical:
      return R"(<g fill="COLOR" stroke="none"><circle cx="12" cy="5" r="1.8"/><circle cx="12" cy="12" r="1.8"/><circle cx="12" cy="19" r="1.8"/></g>)";
    case Icon::tune:
      return R"(<path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12"/><circle cx="16" cy="6" r="2"/>)"
             R"(<circle cx="10" cy="12" r="2"/><circle cx="18" cy="18" r="2"/>)";
    case Icon::close:
      return R"(<path d="M6 6l12 12M18 6L6 18"/>)";
    case Icon::information:
      return R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>)";
    case Icon::error:
      return R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v6M12 16.5h.01"/>)";
    case Icon::tick:
      // Its own stroke width overrides the wrapper's 2, giving a heavier mark than the other
      // outlines.
      return R"(<path d="M5 12.5l4.5 4.5L19 7.5" stroke-width="3"/>)";
    case Icon::dot:
      return R"(<circle cx="12" cy="12" r="6" fill="COLOR" stroke="none"/>)";
    case Icon::checkCircle:
      return R"(<circle cx="12" cy="12" r="9"/><path d="M8 12.5l2.5 2.5 5.5-6"/>)";
    case Icon::save:
      return R"(<path d="M5 4h11l3 3v13H5z"/><path d="M8 4v5h7V4M8 20v-6h8v6"/>)";
    case Icon::history:
      return R"(<path d="M4 12a8 8 0 1 0 2.3-5.6L4 8.7"/><path d="M4 4v4.7h4.7M12 8v4l3 2"/>)";
    case Icon::sync:
      return R"(<path d="M20 11a8 8 0 0 0-14.3-4.3L4 8.5M4 4v4.5h4.5"/><path d="M4 13a8 8 0 0 0 14.3 4.3L20 15.5M20 20v-4.5h-4.5"/>)";
    case Icon::restore:
      return R"(<path d="M20 12a8 8 0 1 1-2.3-5.6L20 8.7"/><path d="M20 4v4.7h-4.7"/>)";
    case Icon::backup:
      return R"(<path d="M7 18a4.5 4.5 0 0 1-.6-9A6 6 0 0 1 18 9.5a4 4 0 0 1-.5 8.5"/><path d="M12 20v-8M9 15l3-3 3 3"/>)";
    case Icon::download:
      return R"(<path d="M12 4v11M7 10l5 5 5-5M5 20h14"/>)";
    case Icon::chevronRight:
      return R"(<path d="M9 6l6 6-6 6"/>)";
    case Icon::restorePage:
      return R"(<path d="M6 3h8l4 4v14H6z"/><path d="M15.5 14a3.5 3.5 0 1 1-1-2.5M15.5 10v2h-2"/>)";
    case Icon::calendar:
      return R"(<path d="M4 6h16v14H4zM4 10h16M8 3v5M16 3v5"/>)";
    case Icon::pencil:
      return R"(<path d="M4 20h4L19 9l-4-4L4 16zM13 7l4 4"/>)";
    case Icon::sparkle:
      return R"(<path d="M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2zM19 3v4M17 5h4"/>)";
    case Icon::folderOpen:
      return R"(<path d="M3 19V6h6l2 2h8v3"/><path d="M3 19l3-8h16l-3 8z"/>)";
    case Icon::openInNew:
      return R"(<path d="M18 14v6H4V6h6M14 4h6v6M20 4l-9 9"/>)";
    case Icon::paste:
      return R"(<rect x="5" y="5" width="14" height="16" rx="2"/><path d="M9 3h6v4H9zM9 12h6M9 16h4"/>)";
    case Icon::attach:
      return R"(<path d="M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7L9.7 17a1.7 1.7 0 0 1-2.4-2.4L15 7"/>)";
    case Icon::translate:
      return R"(<path d="M3 5h10M8 3v2M5 5c1 4 4 7 7 8M11 5c-1 4-4 7-7 8M13 21l4-10 4 10M14.5 17.5h5"/>)";
    case Icon::folderSettings:
      return R"(<path d="M11 19H3V6h6l2 2h10v3"/><circle cx="17.5" cy="16.5" r="2.2"/>)"
             R"(<path d="M17.5 12v1.5M17.5 19.5V21M13 16.5h1.5M20.5 16.5H22M14.3 13.3l1.1 1.1M19.6 18.6l1.1 1.1)"
             R"(M14.3 19.7l1.1-1.1M19.6 14.4l1.1-1.1"/>)";
    case Icon::list:
      // The lines start at 9 to leave room for the bullets, which span 3 to 6 (centre 4.5, radius
      // 1.5).
      return R"(<path d="M9 6h11M9 12h11M9 18h11"/>)"
             R"(<g fill="COLOR" stroke="none"><circle cx="4.5" cy="6" r="1.5"/><circle cx="4.5" cy="12" r="1.5"/>)"
             R"(<circle cx="4.5" cy="18" r="1.5"/></g>)";
    case Icon::memory:
      return R"(<rect x="6" y="6" width="12" height="12" rx="1.5"/><rect x="9.5" y="9.5" width="5" height="5"/>)"
             R"(<path d="M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4"/>)";
  }
  // Reached only by a value with no case above; makeIcon then renders an empty, fully transparent
  // icon.
  return "";
}

// Redraws the icon of its button, or the picture of its label, on a change
// of colours.
class IconTint final : public QObject {
 public:
  // The object name by which tint finds the helper a widget already has.
  static constexpr char kName[] = "iconTint";
  IconTint(QWidget* target, Icon icon, int size, std::optional<QPalette::ColorRole> role)
      : QObject(target), target_(target), icon_(icon), size_(size), role_(role) {
    setObjectName(QLatin1String(kName));
    // As a child of the target, this object goes when the target goes, so the filter and target_
    // need no clean-up of their own.
    target->installEventFilter(this);
    paint();
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::Polish)
      paint();
    // The event is only observed; the target must still get it to handle its own palette or style
    // change.
    return false;
  }

 private:
  void paint() {
    // Without a fixed role the colour is that of the widget's own foreground role, so a role set
    // on the widget is followed too.
    const QColor color = target_->palette().color(role_.value_or(target_->foregroundRole()));
    // Several of these events can arrive for one change of theme; only a new colour is worth
    // drawing. A button's new icon size alone therefore draws nothing, so set the size before
    // giving the button its icon.
    if (color == painted_) return;
    // Recorded before the icon is set, so that an event raised by setting it finds nothing left to
    // do.
    painted_ = color;
    if (auto* button = qobject_cast<QAbstractButton*>(target_)) {
      // The button's own icon size decides here, with 16 as the least: a size of 12 draws at 16,
      // one of 20 at 20.
      button->setIcon(makeIcon(icon_, color, std::max(button->iconSize().width(), 16)));
    } else if (auto* label = qobject_cast<QLabel*>(target_)) {
      label->setPixmap(makeIcon(icon_, color, size_).pixmap(size_, size_));
    }
  }

  QWidget* target_;
  Icon icon_;
  // Used for labels only; buttons pass 0.
  int size_;
  std::optional<QPalette::ColorRole> role_;
  // Starts as an invalid colour, which equals no palette colour, so the first paint always draws.
  QColor painted_;
};

}  // namespace icon_parts

QIcon makeIcon(Icon icon, const QColor& color, int size) {
  // Drawn once per icon, colour and size: lists build many buttons of the
  // same few icons. Never freed, so that no pixmap is destroyed after the
  // application object.
  static auto& drawn = *new std::map<std::tuple<int, QRgb, int>, QIcon>;
  // The map has no lock, so calls must stay on the GUI thread, where QPixmap belongs anyway. Every
  // new combination of icon, colour and size adds an entry for the life of the process.
  const std::tuple<int, QRgb, int> key(int(icon), color.rgba(), size);
  if (const auto found = drawn.find(key); found != drawn.end()) return found->second;
  QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="COLOR" )"
                   R"(stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)";
  svg += icon_parts::shapes(icon);
  svg += "</svg>";
  // Done after the fragment is appended, so that one pass colours both the wrapper's stroke and
  // the fragment's own fills.
  svg.replace("COLOR", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(svg);
  QIcon result;
  // One pixmap for ordinary screens and one for double density: a size of 24 gives 24 and 48
  // pixels a side, and QIcon picks between them.
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    // A new pixmap's content is undefined, and the SVG paints no background.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    // Painting has to end before the pixmap is altered and copied into the icon.
    painter.end();
    // Set after drawing, so that the painter worked in plain pixels. The ratio then marks the 48
    // pixel picture as 24 logical pixels wide.
    pixmap.setDevicePixelRatio(scale);
    result.addPixmap(pixmap);
  }
  drawn.emplace(key, result);
  return result;
}

namespace icon_parts {

void tint(QWidget* target, Icon icon, int size, std::optional<QPalette::ColorRole> role = std::nullopt) {
  const QString name = QLatin1String(IconTint::kName);
  // Deleted at once, not later, so that the old helper cannot react to another event and put its
  // icon back. Only direct children are searched, which leaves the helpers of widgets inside the
  // target alone.
  for (QObject* old : target->findChildren<QObject*>(name, Qt::FindDirectChildrenOnly)) delete old;
  // Not leaked: the constructor makes the target its parent.
  new IconTint(target, icon, size, role);
}

}  // namespace icon_parts

// The size of 0 is never drawn, as a button's icon follows its iconSize.
void setThemedIcon(QAbstractButton* button, Icon icon) { icon_parts::tint(button, icon, 0); }

void setThemedIcon(QAbstractButton* button, Icon icon, QPalette::ColorRole role) {
  icon_parts::tint(button, icon, 0, role);
}

// A label has no icon size to ask for, so the caller's size is kept for each redraw.
void setThemedIcon(QLabel* label, Icon icon, int size) { icon_parts::tint(label, icon, size); }

}  // namespace zelvan::ui
