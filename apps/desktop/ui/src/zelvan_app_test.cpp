/*
 * Checks the root view, the library entry that fills a host window, typeface registration and the
 * licence notices. Each slot builds its own widgets and notices, while fonts registered with Qt
 * and the default locale stay for the whole process. The entry is resolved from the built library
 * at run time, which exercises its exported name as well. The licence test uses a temporary folder
 * to control which texts exist.
 */
#include "zelvan_app.h"

#include <QFile>
#include <QLibrary>
#include <QMainWindow>
#include <QFontDatabase>
#include <QPointer>
#include <QTemporaryDir>

#include "accessible_names.h"
#include "channel/src/host_contract.h"
#include "channel/src/plugins.h"
#include "channel/src/registry.h"
#include "notices.h"
#include "qt_test.h"

namespace {

// A first paint that never comes: it reports not done and drops the callback, so work handed to it
// does not run during the test.
class Painted final : public channel::FirstPaint {
 public:
  bool done() const override { return false; }
  void whenDone(std::function<void()>) override {}
};

}  // namespace

class AppTest : public QObject {
  Q_OBJECT

 private slots:
  void theRootViewCarriesTitleLocaleAndABaseScreen() {
    app::ZelvanApp root;
    QCOMPARE(root.windowTitle(), QStringLiteral("quadrel"));
    QCOMPARE(root.locale().name(), QStringLiteral("en_US"));
    QVERIFY(root.baseScreen());
    // QPointer turns null when its widget is deleted, which lets the check below see that the
    // earlier screen is destroyed and not merely detached.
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
    QCOMPARE(entry(nullptr), 1);

    QMainWindow window;
    channel::FakeClock clock;
    channel::LocalRegistry channels(clock);
    channel::PluginRegistry plugins;
    Painted painted;
    ZelvanHost host{&window, &channels, &plugins, {"a"}, &painted};
    QCOMPARE(entry(&host), 0);
    QVERIFY(window.centralWidget());
    QCOMPARE(window.windowTitle(), QStringLiteral("quadrel"));
    QCOMPARE(window.centralWidget()->locale().name(), QStringLiteral("en_US"));
    // A default-constructed QLocale reads the process-wide default, so this shows that the entry
    // sets that as well as the widget's own locale.
    QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
    QVERIFY(QFontDatabase::families().contains(QStringLiteral("IBM Plex Sans")));
    QVERIFY(desktop_testing::unnamedControls(&window).isEmpty());
  }

  void textIsScaledByThePreferences() {
    for (double scale : {0.8, 1.0, 1.5}) {
      app::ZelvanApp root;
      const double unscaled = root.font().pointSizeF();
      root.setTextScale(scale);
      QCOMPARE(root.textScaleFactor(), scale);
      // With a 10 point font, 1.5 must give 15; the tolerance takes up rounding in the stored
      // size.
      QVERIFY(qAbs(root.font().pointSizeF() - unscaled * scale) < 0.01);
      auto* child = new QWidget;
      root.setBaseScreen(child);
      QCOMPARE(child->font().pointSizeF(), root.font().pointSizeF());
      // Returning to 1.0 must give the starting size. Scaling the current font instead of the kept
      // one would leave it at 1.5 times in the last round.
      root.setTextScale(1.0);
      QVERIFY(qAbs(root.font().pointSizeF() - unscaled) < 0.01);
    }
  }

  void theTypefacesOfTheAssetsAreRegistered() {
    const QStringList families = app::registerTypefaces(QStringLiteral(ZELVAN_APP_DATA_DIR));
    for (const char* family : {"IBM Plex Sans", "IBM Plex Serif", "IBM Plex Mono"})
      QVERIFY2(families.contains(QLatin1String(family)), family);
    // Nothing outside this family prefix may come along, so a stray font file in the folder fails
    // here.
    for (const QString& family : families) QVERIFY2(family.startsWith(QStringLiteral("IBM Plex ")), qPrintable(family));
    QVERIFY(QFontDatabase::styles(QStringLiteral("IBM Plex Sans")).size() >= 5);
    QVERIFY(app::registerTypefaces(QStringLiteral("/nonexistent")).isEmpty());
  }

  void theNineNoticesAreRegisteredInOrder() {
    app::Notices notices;
    app::registerStartNotices(notices);
    std::vector<std::string> files;
    for (const auto& notice : notices.entries()) files.push_back(notice.assetFile);
    QCOMPARE(files, (std::vector<std::string>{
                        "assets/fonts/LICENSE.txt", "assets/search-licenses.txt", "assets/llama-licenses.txt",
                        "assets/model-licenses.txt", "assets/speexdsp-licenses.txt", "assets/rudozazirer-licenses.txt",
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
    font.close();
    page.select(0);
    QCOMPARE(page.shownText(), QStringLiteral("Plex licence"));
    // Entry 1 has no file in the temporary folder, so the page shows its fallback sentence instead
    // of an empty text.
    page.select(1);
    QCOMPARE(page.shownText(), QStringLiteral("This licence text could not be read."));
    // The nine entries have indexes 0 to 8; 9 is the first one out of range and yields nothing.
    QVERIFY(!notices.readText(9, data.path().toStdString()));
  }
};

ZELVAN_QT_TEST_MAIN(AppTest)
#include "zelvan_app_test.moc"
