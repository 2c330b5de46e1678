/*
 * Tests the root view, the library entry point that the host calls, the typefaces and the licence
 * notices, mostly by what is drawn or reported. The tests of theme, fade and text size give the
 * view a fake clock and a desktop appearance they choose themselves. They then load a temporary
 * notebook folder or save a change through AppearancePreferences::instance(), and the view follows
 * by its signals. That instance and Qt's font database are shared by the whole process, so each of
 * these tests loads a notebook of its own first.
 */
#include "app/zelvan_app.h"

#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLibrary>
#include <QMainWindow>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QPointer>
#include <QTemporaryDir>

#include "accessible_names.h"
#include "channel/src/first_paint_latch.h"
#include "channel/src/host_contract.h"
#include "channel/src/plugins.h"
#include "channel/src/registry.h"
#include "qt_test.h"
#include "settings/notices.h"
#include "task_wait.h"
#include "widgets/appearance_settings.h"
#include "widgets/system_appearance.h"

using zelvan::testing::wait;
using zelvan::ui::AppearanceChange;
using zelvan::ui::AppearancePreferences;
using zelvan::ui::Brightness;
using zelvan::ui::ThemeMode;

namespace app_fixture {

// The desktop's preference, as a test chooses it.
class ChosenAppearance final : public zelvan::ui::SystemAppearance {
 public:
  Brightness brightness() const override { return brightness_; }
  void choose(Brightness brightness) {
    brightness_ = brightness;
    // Sent after the value is set, because the view asks for brightness() again while the signal
    // is being delivered.
    emit changed();
  }

 private:
  Brightness brightness_ = Brightness::light;
};

void writePreferences(const QString& root, const QByteArray& text) {
  QFile file(root + "/appearance.json");
  QVERIFY(file.open(QIODevice::WriteOnly));
  // The file is closed, and its text written out, when `file` goes out of scope, so the caller can
  // load it straight away.
  file.write(text);
}

// The height of the rows that hold anything but the background colour.
int inkHeight(const QImage& image) {
  // The top left pixel stands for the background, so the image must have no ink in that corner.
  const QRgb background = image.pixel(0, 0);
  int top = -1, bottom = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != background) {
        // The first row with ink fixes the top and each later one moves the bottom; one differing
        // pixel settles a row.
        if (top < 0) top = y;
        bottom = y;
        break;
      }
  // Both end rows count: ink from row 5 to row 14 gives 10. An image of one colour leaves top at
  // -1 and gives 0.
  return top < 0 ? 0 : bottom - top + 1;
}

}  // namespace app_fixture

// Qt Test runs the slots in the order they are declared. The entry test must stay ahead of
// theTypefacesOfTheAssetsAreRegistered(), since it checks that the serif family is not there yet,
// and that later test registers it for the process.
class AppTest : public QObject {
  Q_OBJECT

 private slots:
  void theRootViewCarriesTitleLocaleAndABaseScreen() {
    app::ZelvanApp root;
    QCOMPARE(root.windowTitle(), QStringLiteral("quadrel"));
    QCOMPARE(root.locale().name(), QStringLiteral("en_US"));
    QVERIFY(root.baseScreen());
    // A QPointer turns null when its widget is deleted, which shows below that setBaseScreen()
    // deletes the screen it replaces.
    QPointer<QWidget> before = root.baseScreen();
    auto* screen = new QWidget;
    root.setBaseScreen(screen);
    QCOMPARE(root.baseScreen(), screen);
    QCOMPARE(screen->parentWidget(), static_cast<QWidget*>(&root));
    QVERIFY(before.isNull());
    QVERIFY(desktop_testing::unnamedControls(&root).isEmpty());
  }

  // The library itself, as the host loads it.
  void theEntryPutsTheRootViewIntoTheWindow() {
    QLibrary library(QStringLiteral(ZELVAN_APP_LIBRARY));
    auto entry = reinterpret_cast<ZelvanAppEntry>(library.resolve("zelvan_app_entry"));
    QVERIFY2(entry, qPrintable(library.errorString()));
    // A missing host is answered with 1, while 0 reports success.
    QCOMPARE(entry(nullptr), 1);

    QMainWindow window;
    channel::FakeClock clock;
    channel::LocalRegistry channels(clock);
    channel::PluginRegistry plugins;
    channel::FirstPaintLatch painted;
    ZelvanHost host{&window, &channels, &plugins, {"a"}, &painted};
    QCOMPARE(entry(&host), 0);
    QVERIFY(window.centralWidget());
    QCOMPARE(window.windowTitle(), QStringLiteral("quadrel"));
    QCOMPARE(window.centralWidget()->locale().name(), QStringLiteral("en_US"));
    // A default QLocale takes the application's default, so the entry has to set that as well as
    // the locale of the view.
    QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
    QVERIFY(desktop_testing::unnamedControls(&window).isEmpty());

    // The first screen's text has its typeface before the first frame; the
    // others come in the turns after it, while the window answers.
    QVERIFY(QFontDatabase::families().contains(QStringLiteral("IBM Plex Sans")));
    for (const char* style : {"Regular", "Medium", "SemiBold"})
      QVERIFY2(QFontDatabase::styles(QStringLiteral("IBM Plex Sans")).contains(QLatin1String(style)), style);
    QVERIFY(!QFontDatabase::families().contains(QStringLiteral("IBM Plex Serif")));
    desktop_testing::settle();
    // Turns of the event loop alone must not bring the other typefaces; they wait for the latch.
    QVERIFY(!QFontDatabase::families().contains(QStringLiteral("IBM Plex Serif")));
    painted.markDone();
    QCoreApplication::processEvents();
    // The serif family is still expected to be absent after the first round of events that follows
    // the latch.
    QVERIFY(!QFontDatabase::families().contains(QStringLiteral("IBM Plex Serif")));
    // The loop ends as soon as all three are there, or after 30 seconds; the checks after it then
    // tell which one is missing.
    QDeadlineTimer limit(30'000);
    while (!(QFontDatabase::families().contains(QStringLiteral("IBM Plex Serif")) &&
             QFontDatabase::families().contains(QStringLiteral("IBM Plex Mono")) &&
             QFontDatabase::styles(QStringLiteral("IBM Plex Sans")).contains(QStringLiteral("Bold"))) &&
           !limit.hasExpired())
      QCoreApplication::processEvents();
    QVERIFY(QFontDatabase::families().contains(QStringLiteral("IBM Plex Serif")));
    QVERIFY(QFontDatabase::families().contains(QStringLiteral("IBM Plex Mono")));
    QVERIFY(QFontDatabase::styles(QStringLiteral("IBM Plex Sans")).contains(QStringLiteral("Bold")));
    QVERIFY(desktop_testing::unnamedControls(&window).isEmpty());
  }

  void theRootViewBuildsItsThemesFromThePreferences() {
    channel::FakeClock clock;
    app_fixture::ChosenAppearance system;
    // The view is built before the notebook is loaded, so the values checked below can reach it
    // only through the changed signal.
    app::ZelvanApp root(clock, system);
    QTemporaryDir notebook;
    app_fixture::writePreferences(notebook.path(), R"({"theme":"dark","compact":true,"scale":1.3})");
    wait(AppearancePreferences::instance().load(notebook.path()));
    QCOMPARE(root.theme().brightness, Brightness::dark);
    // Density goes into both themes, whichever of them is shown.
    QVERIFY(root.lightTheme().density.compact && root.darkTheme().density.compact);
    QCOMPARE(root.lightTheme().brightness, Brightness::light);
    QCOMPARE(root.textScaleFactor(), 1.3);
    QCOMPARE(root.palette().color(QPalette::Window), QColor(27, 25, 22));
    QVERIFY(zelvan::ui::workspaceCompact(root.baseScreen()));

    // "system" follows the desktop's preference as it changes.
    wait(AppearancePreferences::instance().save(AppearanceChange().withTheme(ThemeMode::system).withDense(false)));
    // The chosen appearance is still at its initial light, so leaving the dark mode for "system"
    // turns the view light.
    QCOMPARE(root.theme().brightness, Brightness::light);
    QVERIFY(!zelvan::ui::workspaceCompact(root.baseScreen()));
    system.choose(Brightness::dark);
    QCOMPARE(root.theme().brightness, Brightness::dark);
    wait(AppearancePreferences::instance().save(AppearanceChange().withTheme(ThemeMode::light)));
    // The desktop still prefers dark here, so this shows that an explicit mode wins over it.
    QCOMPARE(root.theme().brightness, Brightness::light);
    QCOMPARE(root.palette().color(QPalette::Window), QColor(245, 234, 216));
    QVERIFY(!root.crossFade());  // never shown: nothing to fade
  }

  // A dialog opened over the host's window (the export dialog, the
  // recording dialogs) takes the theme of the view in that window, and
  // follows a change of it.
  void dialogsOverTheWindowTakeTheTheme() {
    channel::FakeClock clock;
    app_fixture::ChosenAppearance system;
    QTemporaryDir notebook;
    app_fixture::writePreferences(notebook.path(), R"({"theme":"dark"})");
    wait(AppearancePreferences::instance().load(notebook.path()));
    QMainWindow window;
    auto* root = new app::ZelvanApp(clock, system);
    // The view has no parent until now and carries the theme itself. Becoming the central widget
    // changes its parent, and on that event the theme moves to the main window, from where the
    // dialog gets it.
    window.setCentralWidget(root);
    QDialog dialog(&window);
    dialog.resize(200, 120);
    // The middle of the 200 by 120 dialog, drawn anew at each call, so the same lambda serves
    // before and after the change.
    const auto centre = [&dialog] { return dialog.grab().toImage().pixelColor(100, 60); };
    QCOMPARE(centre(), zelvan::ui::themeColors(Brightness::dark).surface);
    QCOMPARE(zelvan::ui::themeBrightness(&dialog), std::optional<Brightness>(Brightness::dark));
    wait(AppearancePreferences::instance().save(AppearanceChange().withTheme(ThemeMode::light)));
    QCOMPARE(centre(), zelvan::ui::themeColors(Brightness::light).surface);
    QCOMPARE(zelvan::ui::themeBrightness(root->baseScreen()), std::optional<Brightness>(Brightness::light));
  }

  void thePortalsColourSchemeIsReadAsTheDesktopsPreference() {
    using zelvan::ui::DesktopAppearance;
    // Wraps a value in a D-Bus variant; applied twice, it gives a variant within a variant, which
    // must be unwrapped down to the number.
    const auto nested = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
    const struct {
      QVariant value;
      std::optional<Brightness> brightness;
    } cases[] = {
        {QVariant(1u), Brightness::dark},
        {QVariant(2u), Brightness::light},
        {QVariant(0u), std::nullopt},
        {QVariant(7u), std::nullopt},
        {nested(nested(QVariant(1u))), Brightness::dark},
        {nested(QVariant(2u)), Brightness::light},
        {QVariant(QStringLiteral("dark")), std::nullopt},
        {QVariant(), std::nullopt},
    };
    // Only 1 (dark) and 2 (light) yield a brightness here. The numbers 0 and 7, a string and an
    // invalid value give none, which leaves the preference open instead of guessing one.
    for (const auto& c : cases) QCOMPARE(DesktopAppearance::fromColorScheme(c.value), c.brightness);
  }

  void aChangeOfLookCrossFadesOverTwoHundredMilliseconds() {
    channel::FakeClock clock;
    app_fixture::ChosenAppearance system;
    app::ZelvanApp root(clock, system);
    QTemporaryDir notebook;
    wait(AppearancePreferences::instance().load(notebook.path()));
    root.resize(400, 300);
    // Needed for the fade: a view that is not visible changes its look at once.
    root.show();
    const QImage light = root.grab().toImage();
    wait(AppearancePreferences::instance().save(AppearanceChange().withTheme(ThemeMode::dark)));
    QVERIFY(root.crossFade());
    // No time has passed on the fake clock, so the old picture still covers the view at full
    // opacity although the dark theme is already applied.
    QCOMPARE(root.grab().toImage().pixelColor(5, 5), light.pixelColor(5, 5));
    // 150 of 200 ms is 0.75 of the way: the picture is down to an opacity of about 0.25 but still
    // there.
    clock.advance(std::chrono::milliseconds(150));
    QVERIFY(root.crossFade());
    // Brings the total to 200 ms, where the elapsed share reaches 1.0 and the step ends the fade.
    clock.advance(std::chrono::milliseconds(50));
    QVERIFY(!root.crossFade());
    QCOMPARE(root.grab().toImage().pixelColor(5, 5), QColor(27, 25, 22));
    // A timer left running would go on calling the view after the fade.
    QCOMPARE(clock.pendingTimers(), std::size_t(0));
    // The same look again: nothing to fade.
    wait(AppearancePreferences::instance().save(AppearanceChange().withTheme(ThemeMode::dark)));
    QVERIFY(!root.crossFade());
  }

  void textIsDrawnAtTheTextSizeOfThePreferences() {
    channel::FakeClock clock;
    app_fixture::ChosenAppearance system;
    app::ZelvanApp root(clock, system);
    auto* screen = new QLabel(QStringLiteral("Hamburgefonts"));
    root.setBaseScreen(screen);
    root.resize(600, 200);
    QTemporaryDir notebook;
    wait(AppearancePreferences::instance().load(notebook.path()));
    const int unscaled = app_fixture::inkHeight(screen->grab().toImage());
    // Without this a blank label would pass below, as 0 rows match 0 times any scale.
    QVERIFY(unscaled > 8);
    for (double scale : {0.8, 1.3}) {
      wait(AppearancePreferences::instance().save(AppearanceChange().withTextScale(scale)));
      QCOMPARE(root.textScaleFactor(), scale);
      // Font sizes are whole pixels: 14 * 0.8 = 11.2 gives 11, and 14 * 1.3 = 18.2 gives 18.
      QCOMPARE(screen->font().pixelSize(), qRound(14 * scale));
      const int ink = app_fixture::inkHeight(screen->grab().toImage());
      // The rounded font size and whole rows of pixels keep the height from scaling exactly. Ink
      // of 10 rows at 1.3 should give 13, and 12 to 14 pass.
      QVERIFY2(qAbs(ink - unscaled * scale) <= 1.5, qPrintable(QString::number(ink)));
    }
  }

  // The typefaces of the assets and the emoji font register; text set in
  // any of the typefaces (a title, a notebook's name, a check box) draws its
  // emoji from the emoji font, never as the missing glyph's box, on a
  // desktop that has no emoji font of its own.
  void theTypefacesOfTheAssetsAreRegistered() {
    const QStringList families = app::registerTypefaces(QStringLiteral(ZELVAN_APP_DATA_DIR));
    for (const char* family : {"IBM Plex Sans", "IBM Plex Serif", "IBM Plex Mono", "Noto Emoji"})
      QVERIFY2(families.contains(QLatin1String(family)), family);
    // The other direction: a font file that brings any further family fails here until the family
    // is allowed.
    for (const QString& family : families) {
      QVERIFY2(family.startsWith(QStringLiteral("IBM Plex ")) || family == QLatin1String("Noto Emoji"),
               qPrintable(family));
    }
    QVERIFY(QFontDatabase::styles(QStringLiteral("IBM Plex Sans")).size() >= 5);
    // A folder that does not exist lists no files, so the answer is empty and not an error.
    QVERIFY(app::registerTypefaces(QStringLiteral("/nonexistent")).isEmpty());

    for (const char* typeface : {"IBM Plex Sans", "IBM Plex Serif", "IBM Plex Mono"}) {
      // Letters and emoji in one string make Qt split the line into glyph runs, each drawn from a
      // single font.
      QTextLayout layout(QStringLiteral("Plan \U0001F389 \u2615 \u2705"), QFont(QLatin1String(typeface), 14));
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      QStringList drawnWith;
      for (const QGlyphRun& run : layout.glyphRuns()) {
        drawnWith << run.rawFont().familyName();
        // Glyph 0 is a font's box for a missing character.
        for (const quint32 glyph : run.glyphIndexes()) QVERIFY2(glyph != 0, qPrintable(run.rawFont().familyName()));
      }
      // The glyph check alone would also pass with an emoji font of the desktop, so the assets'
      // own font has to be among those used.
      QVERIFY2(drawnWith.contains(QStringLiteral("Noto Emoji")), qPrintable(drawnWith.join(", ")));
    }
  }

  void theNineNoticesAreRegisteredInOrder() {
    app::Notices notices;
    app::registerStartNotices(notices);
    std::vector<std::string> files;
    for (const auto& notice : notices.entries()) files.push_back(notice.assetFile);
    // The whole list is compared, so adding, removing or moving a notice means changing it here
    // too. The position matters, because the licence page selects a notice by its index.
    QCOMPARE(files, (std::vector<std::string>{"assets/fonts/LICENSE.txt", "assets/search-licenses.txt",
                                              "assets/llama-licenses.txt", "assets/model-licenses.txt",
                                              "assets/speexdsp-licenses.txt", "assets/rudozazirer-licenses.txt",
                                              "assets/separation-licenses.txt", "assets/pdf-export-licenses.txt",
                                              "assets/connectivity-licenses.txt"}));
    QCOMPARE(notices.entries()[0].components, std::vector<std::string>{"IBM Plex"});
    for (const auto& notice : notices.entries()) QVERIFY(!notice.components.empty());
  }

  void noticeTextsAreReadOnlyWhenTheLicencePageAsks() {
    QTemporaryDir data;
    app::Notices notices;
    app::registerStartNotices(notices);
    app::LicencePage page(notices, data.path().toStdString());
    QVERIFY(desktop_testing::unnamedControls(&page).isEmpty());
    // The files appear only now: registering and building the page read nothing.
    QVERIFY(QDir(data.path()).mkpath(QStringLiteral("assets/fonts")));
    QFile font(data.filePath(QStringLiteral("assets/fonts/LICENSE.txt")));
    QVERIFY(font.open(QIODevice::WriteOnly));
    font.write("Plex licence");
    // Closing writes out the buffered text, which the page reads next.
    font.close();
    page.select(0);
    QCOMPARE(page.shownText(), QStringLiteral("Plex licence"));
    page.select(1);
    // Only the first notice's file was created, so the second shows the message in place of a
    // text.
    QCOMPARE(page.shownText(), QStringLiteral("This licence text could not be read."));
    // The nine notices have the indexes 0 to 8, so 9 is the first one past the end and must yield
    // no text.
    QVERIFY(!notices.readText(9, data.path().toStdString()));
  }
};

ZELVAN_QT_TEST_MAIN(AppTest)
#include "zelvan_app_test.moc"
