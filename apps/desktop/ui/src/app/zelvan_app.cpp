/*
 * Registers the font files under a data folder and implements the root widget that themes the
 * window it sits in. Both constructors end in start(), which adds an empty base screen, connects
 * the preferences and the desktop's appearance to rebuild(), and calls it once. rebuild() settles
 * theme and scale; when a visible view changes its look, it first covers the view with a picture
 * of the old one, then restyles the window through applyShown(). The clock passed in drives the
 * fade, and endCrossFade() removes its label and its timer together.
 */
#include "app/zelvan_app.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "widgets/appearance_settings.h"
#include "widgets/system_appearance.h"

namespace app {

namespace {
// Qt offers no text scale of its own on this platform.
constexpr double kPlatformTextScale = 1.0;
constexpr auto kFadeFrame = std::chrono::milliseconds(20);
}  // namespace

using zelvan::ui::AppearancePreferences;
using zelvan::ui::Brightness;
using zelvan::ui::ThemeMode;

namespace {

const QStringList kFirstScreenFaces = {QStringLiteral("IBMPlexSans-Regular.woff2"),
                                       QStringLiteral("IBMPlexSans-Medium.woff2"),
                                       QStringLiteral("IBMPlexSans-SemiBold.woff2")};

QDir fontsFolder(const QString& dataFolder) { return QDir(dataFolder + QStringLiteral("/assets/fonts")); }

// The typefaces, and the emoji font that text of any typeface falls back
// to for emoji.
QStringList typefaceFiles(const QDir& fonts) {
  return fonts.entryList({QStringLiteral("*.woff2"), QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
}

int addTypeface(const QDir& fonts, const QString& file) { return QFontDatabase::addApplicationFont(fonts.filePath(file)); }

// Registers `files` one a turn of the event loop (a timer without interval
// fires once a turn), then calls `done`; nothing once `context` has gone.
void addInTurns(QDir fonts, QStringList files, QObject* context, std::function<void()> done) {
  auto* turns = new QTimer(context);
  turns->setInterval(0);
  QObject::connect(turns, &QTimer::timeout, turns, [turns, fonts, files, done]() mutable {
    if (!files.isEmpty()) {
      addTypeface(fonts, files.takeFirst());
      // The turn that takes the last file still returns here, so `done` gets a turn of its own:
      // three files take four turns, an empty list takes one.
      return;
    }
    turns->stop();
    // The running lambda belongs to this timer's connection, so the timer must not be deleted on
    // the spot.
    turns->deleteLater();
    done();
  });
  turns->start();
}

}  // namespace

QStringList registerTypefaces(const QString& dataFolder) {
  QStringList families;
  const QDir fonts = fontsFolder(dataFolder);
  for (const QString& file : typefaceFiles(fonts)) {
    // A file that Qt cannot load gives the id -1, which has no families, so it adds nothing to the
    // answer.
    for (const QString& family : QFontDatabase::applicationFontFamilies(addTypeface(fonts, file))) {
      if (!families.contains(family)) families << family;
    }
  }
  return families;
}

void registerFirstScreenTypefaces(const QString& dataFolder) {
  const QDir fonts = fontsFolder(dataFolder);
  for (const QString& file : kFirstScreenFaces) {
    if (fonts.exists(file)) addTypeface(fonts, file);
  }
}

void registerOtherTypefacesInTurns(const QString& dataFolder, QObject* context, std::function<void()> done) {
  const QDir fonts = fontsFolder(dataFolder);
  QStringList others = typefaceFiles(fonts);
  // Left out whether or not they are registered yet, so these faces come only from
  // registerFirstScreenTypefaces().
  for (const QString& file : kFirstScreenFaces) others.removeAll(file);
  addInTurns(fonts, std::move(others), context, std::move(done));
}

ZelvanApp::ZelvanApp(QWidget* parent)
    : QWidget(parent),
      ownClock_(std::make_unique<channel::SystemClock>()),
      ownSystem_(std::make_unique<zelvan::ui::DesktopAppearance>()),
      clock_(*ownClock_),
      system_(*ownSystem_) {
  start();
}

// The view keeps references to both objects, so they must outlive it; the destructor may still
// stop a timer on the clock.
ZelvanApp::ZelvanApp(channel::Clock& clock, zelvan::ui::SystemAppearance& system, QWidget* parent)
    : QWidget(parent), clock_(clock), system_(system) {
  start();
}

ZelvanApp::~ZelvanApp() {
  if (fadeTimer_) clock_.stop(*fadeTimer_);
}

void ZelvanApp::start() {
  setWindowTitle(QStringLiteral("quadrel"));
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  setProperty("surface", QStringLiteral("screen"));
  setAutoFillBackground(true);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  setBaseScreen(new QWidget);
  connect(&AppearancePreferences::instance(), &AppearancePreferences::changed, this, &ZelvanApp::rebuild);
  connect(&system_, &zelvan::ui::SystemAppearance::changed, this, &ZelvanApp::rebuild);
  rebuild();
}

// The layout makes the view the parent of `screen`. The screen before it is deleted at once, so
// pointers to it are dead after the call. Null leaves the view without a base.
void ZelvanApp::setBaseScreen(QWidget* screen) {
  if (base_) {
    layout_->removeWidget(base_);
    delete base_;
  }
  base_ = screen;
  if (base_) layout_->addWidget(base_);
  if (fade_) fade_->raise();
}

void ZelvanApp::relayOutText() {
  // A font change has every view measure and draw its text again.
  QEvent change(QEvent::FontChange);
  for (QWidget* view : findChildren<QWidget*>()) QCoreApplication::sendEvent(view, &change);
}

QWidget* ZelvanApp::crossFade() const { return fade_.data(); }

void ZelvanApp::rebuild() {
  const AppearancePreferences& preferences = AppearancePreferences::instance();
  light_ = zelvan::ui::quadrelTheme(Brightness::light, preferences.dense());
  dark_ = zelvan::ui::quadrelTheme(Brightness::dark, preferences.dense());
  Brightness brightness = system_.brightness();
  if (preferences.theme() == ThemeMode::light) brightness = Brightness::light;
  if (preferences.theme() == ThemeMode::dark) brightness = Brightness::dark;
  const zelvan::ui::QuadrelTheme& next = brightness == Brightness::dark ? dark_ : light_;
  const double scale = kPlatformTextScale * preferences.textScale();
  // Both sources signal without saying what changed, so an unchanged look ends here. The first
  // call passes because themed_ is still false.
  if (themed_ && next.brightness == shown_.brightness && next.density.compact == shown_.density.compact &&
      scale == textScale_)
    return;
  // Has to come before applyShown(), because the picture is grabbed from the view as it still
  // looks.
  if (themed_ && isVisible()) startCrossFade();
  shown_ = next;
  textScale_ = scale;
  themed_ = true;
  applyShown();
}

void ZelvanApp::applyShown() {
  QWidget* root = window();
  // A view without a parent is its own window; once it moves into another, the theme must not stay
  // behind on it.
  if (themedRoot_ && themedRoot_ != root) zelvan::ui::clearTheme(themedRoot_);
  themedRoot_ = root;
  zelvan::ui::applyTheme(root, shown_, textScale_);
}

bool ZelvanApp::event(QEvent* event) {
  // Placed into the host's window (or taken out of it): the theme moves to
  // the new window.
  if (event->type() == QEvent::ParentChange && themed_ && themedRoot_ != window()) applyShown();
  return QWidget::event(event);
}

void ZelvanApp::startCrossFade() {
  // Grabbed before the running fade is ended, so a second change in the middle of a fade starts
  // from the mixed picture on screen.
  const QPixmap former = grab();
  endCrossFade();
  fade_ = new QLabel(this);
  fade_->setAttribute(Qt::WA_TransparentForMouseEvents);
  fade_->setPixmap(former);
  fade_->setGeometry(rect());
  auto* opacity = new QGraphicsOpacityEffect(fade_);
  opacity->setOpacity(1.0);
  fade_->setGraphicsEffect(opacity);
  fade_->show();
  fade_->raise();
  fadeStartNs_ = clock_.monotonicNs();
  fadeTimer_ = clock_.periodic(kFadeFrame, [this] { stepCrossFade(); });
}

void ZelvanApp::stepCrossFade() {
  // Opacity follows the time passed, not the number of steps, so a late step catches up: 50 of 200
  // ms gives 0.25 and an opacity of 0.75.
  const double elapsed = double(clock_.monotonicNs() - fadeStartNs_) / double(kChangeDuration.count());
  if (elapsed >= 1.0 || !fade_) {
    endCrossFade();
    return;
  }
  static_cast<QGraphicsOpacityEffect*>(fade_->graphicsEffect())->setOpacity(1.0 - elapsed);
}

void ZelvanApp::endCrossFade() {
  // The id is cleared as it is taken, so a further call stops nothing twice.
  if (fadeTimer_) clock_.stop(*std::exchange(fadeTimer_, std::nullopt));
  delete fade_;
}

void ZelvanApp::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The label is in no layout, so it has to be fitted to the view by hand.
  if (fade_) fade_->setGeometry(rect());
}

}  // namespace app
