/*
 * Keeps one screen in a marginless layout and loads bundled fonts. Each rescale starts from the
 * font captured at construction, so scales never compound, and screens inherit the scaled font as
 * child widgets.
 */
#include "zelvan_app.h"

#include <QDir>
#include <QFontDatabase>
#include <QVBoxLayout>

namespace app {

namespace {
// Qt offers no text scale of its own on this platform.
constexpr double kPlatformTextScale = 1.0;
}  // namespace

QStringList registerTypefaces(const QString& dataFolder) {
  QStringList families;
  const QDir fonts(dataFolder + QStringLiteral("/assets/fonts"));
  for (const QString& file : fonts.entryList({QStringLiteral("*.woff2")}, QDir::Files, QDir::Name)) {
    const int id = QFontDatabase::addApplicationFont(fonts.filePath(file));
    for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
      if (!families.contains(family)) families << family;
    }
  }
  return families;
}

ZelvanApp::ZelvanApp(QWidget* parent) : QWidget(parent), unscaledFont_(font()) {
  setWindowTitle(QStringLiteral("quadrel"));
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  setBaseScreen(new QWidget);
  setTextScale(1.0);
}

// The layout makes this widget the parent, and so the owner, of the new screen. The earlier one is
// deleted at once, which leaves other raw pointers to it dangling.
void ZelvanApp::setBaseScreen(QWidget* screen) {
  if (base_) {
    layout_->removeWidget(base_);
    delete base_;
  }
  base_ = screen;
  if (base_) layout_->addWidget(base_);
}

void ZelvanApp::setTextScale(double preferencesScale) {
  textScale_ = kPlatformTextScale * preferencesScale;
  QFont scaled = unscaledFont_;
  // A font set in pixels reports a point size of -1, so its pixel size is scaled instead, with 1
  // as the lowest value.
  if (unscaledFont_.pointSizeF() > 0) scaled.setPointSizeF(unscaledFont_.pointSizeF() * textScale_);
  else scaled.setPixelSize(std::max(1, qRound(unscaledFont_.pixelSize() * textScale_)));
  setFont(scaled);
}

}  // namespace app
