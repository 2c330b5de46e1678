/*
 * Drives the preferences and their panel with real files in temporary folders, and checks three
 * things: the values held, the chips checked and the bytes on disk. The preferences are one object
 * for the whole process, so what one test loads is still held when the next begins; tests that
 * depend on the held values load a fresh folder first. Qt Test runs the slots in the order they
 * are declared, and the first one needs a process without a load, so the order matters. Clicks
 * only queue saves, so the tests then await an empty save, whose turn comes after the queued ones.
 */
#include "widgets/appearance_settings.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

#include "accessible_names.h"
#include "json/parse.h"
#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::AppearanceChange;
using zelvan::ui::AppearancePreferences;
using zelvan::ui::AppearanceSettings;
using zelvan::ui::ThemeMode;

namespace appearance_fixture {

AppearancePreferences& preferences() { return AppearancePreferences::instance(); }

// A failed QVERIFY returns from this helper alone, and the calling test runs on. The file is
// closed, and so flushed, when the helper returns, so a load may follow at once.
void writeFile(const QString& root, const QByteArray& text) {
  QFile file(root + "/appearance.json");
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(text);
}

// An absent file gives a marker text, so that it cannot be mistaken for an empty one.
QByteArray readFile(const QString& root) {
  QFile file(root + "/appearance.json");
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll();
}

// Null when no button has the text; the tests use the result unchecked, so a renamed chip crashes
// them instead of failing a comparison.
QPushButton* chip(QWidget* panel, const QString& text) {
  for (auto* button : panel->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

QList<QAbstractButton*> chips(QWidget* panel) {
  QList<QAbstractButton*> chips;
  for (auto* button : panel->findChildren<QPushButton*>())
    if (button->property("chip").toBool()) chips << button;
  return chips;
}

// The texts of the checked chips.
QStringList selectedChips(QWidget* panel) {
  QStringList selected;
  for (auto* button : panel->findChildren<QPushButton*>())
    if (button->property("chip").toBool() && button->isChecked()) selected << button->text();
  return selected;
}

// Found by its text even while hidden. The tests ask isHidden() and not isVisible(), because the
// panel is never shown and its children would count as invisible either way.
QLabel* errorText(QWidget* panel) {
  for (auto* label : panel->findChildren<QLabel*>())
    if (label->text() == QStringLiteral("Could not save appearance preferences. Try again.")) return label;
  return nullptr;
}

// The three values as one, so that a single comparison covers them. The scale is compared exactly,
// without a tolerance.
struct Values {
  ThemeMode theme;
  bool dense;
  double scale;
  bool operator==(const Values&) const = default;
};

Values held() { return {preferences().theme(), preferences().dense(), preferences().textScale()}; }

}  // namespace appearance_fixture

using namespace appearance_fixture;

// The data table below has a ThemeMode column, so the enum is declared as a meta type; the macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(ThemeMode)

class AppearanceTest : public QObject {
  Q_OBJECT

 private slots:
  // First: the process has loaded no notebook yet.
  void aSaveBeforeAnyLoadIsNotReady() {
    const auto failure = failureOf(preferences().save(AppearanceChange().withTheme(ThemeMode::dark)));
    QCOMPARE(failure.message(), QStringLiteral("Notebook preferences are not ready."));
    QCOMPARE(preferences().theme(), ThemeMode::system);
  }

  // Each row gives the file's bytes, the three values expected and the texts of the chips expected
  // to be checked. Empty bytes mean that no file is written at all.
  void theFileIsReadByItsRules_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ThemeMode>("theme");
    QTest::addColumn<bool>("dense");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QStringList>("selected");
    const QStringList defaults{"System", "100%"};
    QTest::newRow("no file") << QByteArray() << ThemeMode::system << false << 1.0 << defaults;
    QTest::newRow("all three") << QByteArray(R"({"theme":"dark","compact":true,"scale":1.1})") << ThemeMode::dark
                               << true << 1.1 << QStringList{"Dark", "110%"};
    QTest::newRow("light") << QByteArray(R"({"theme":"light"})") << ThemeMode::light << false << 1.0
                           << QStringList{"Light", "100%"};
    // Theme names are matched with their case, so "Dark" counts as unknown and gives the default.
    QTest::newRow("theme in other case") << QByteArray(R"({"theme":"Dark"})") << ThemeMode::system << false << 1.0
                                         << defaults;
    QTest::newRow("theme not a string") << QByteArray(R"({"theme":2})") << ThemeMode::system << false << 1.0
                                        << defaults;
    QTest::newRow("compact as text") << QByteArray(R"({"compact":"true"})") << ThemeMode::system << false << 1.0
                                     << defaults;
    // A number out of range moves to the nearest bound and does not fall back to 1.0: 2 becomes
    // 1.3, and 0.2 in the next row becomes 0.5.
    QTest::newRow("scale above") << QByteArray(R"({"scale":2})") << ThemeMode::system << false << 1.3
                                 << QStringList{"System", "130%"};
    QTest::newRow("scale below") << QByteArray(R"({"scale":0.2})") << ThemeMode::system << false << 0.5
                                 << QStringList{"System", "50%"};
    QTest::newRow("scale as text") << QByteArray(R"({"scale":"big"})") << ThemeMode::system << false << 1.0 << defaults;
    QTest::newRow("scale null") << QByteArray(R"({"scale":null})") << ThemeMode::system << false << 1.0 << defaults;
    // 0.95 lies within the range and is held as it is, but it equals no chip's factor, so no
    // text-size chip is checked.
    QTest::newRow("scale between chips") << QByteArray(R"({"scale":0.95})") << ThemeMode::system << false << 0.95
                                         << QStringList{"System"};
    QTest::newRow("a list") << QByteArray(R"([{"theme":"dark"}])") << ThemeMode::system << false << 1.0 << defaults;
    // The theme stands complete before the break, yet nothing is taken from a file that does not
    // parse as a whole.
    QTest::newRow("broken text") << QByteArray(R"({"theme":"dark",)") << ThemeMode::system << false << 1.0 << defaults;
    // The bad byte has a literal of its own, since a raw string would keep the escape as plain
    // characters.
    QTest::newRow("not UTF-8") << QByteArray(R"({"theme":"dark)"
                                             "\xff"
                                             R"("})")
                               << ThemeMode::system << false << 1.0 << defaults;
  }
  void theFileIsReadByItsRules() {
    QFETCH(QByteArray, file);
    QFETCH(ThemeMode, theme);
    QFETCH(bool, dense);
    QFETCH(double, scale);
    QFETCH(QStringList, selected);
    QTemporaryDir root;
    if (!file.isEmpty()) writeFile(root.path(), file);
    // One signal is expected in every row, also where the file brings nothing but defaults.
    QSignalSpy changes(&preferences(), &AppearancePreferences::changed);
    wait(preferences().load(root.path()));
    QCOMPARE(changes.count(), 1);
    QCOMPARE(held(), (Values{theme, dense, scale}));
    AppearanceSettings panel;
    QCOMPARE(selectedChips(&panel), selected);
    QVERIFY(errorText(&panel)->isHidden());
    // Loading does not write: a damaged file stays byte for byte, and a missing one is not
    // created.
    QCOMPARE(readFile(root.path()), file.isEmpty() ? QByteArray("<missing>") : file);
  }

  void loadingTheLoadedRootChangesNothing() {
    QTemporaryDir first, second;
    writeFile(first.path(), R"({"theme":"dark","compact":true,"scale":0.8})");
    wait(preferences().load(first.path()));
    // The file changes behind the preferences' back; loading the same root again must not read it.
    writeFile(first.path(), R"({"theme":"light"})");
    QSignalSpy changes(&preferences(), &AppearancePreferences::changed);
    wait(preferences().load(first.path()));
    QCOMPARE(changes.count(), 0);
    QCOMPARE(held(), (Values{ThemeMode::dark, true, 0.8}));
    // Another root starts from the defaults before reading its own file.
    writeFile(second.path(), R"({"scale":1.2})");
    wait(preferences().load(second.path()));
    QCOMPARE(changes.count(), 1);
    QCOMPARE(held(), (Values{ThemeMode::system, false, 1.2}));
  }

  void validScaleClampsFiniteNumbersOnly() {
    const struct {
      const char* json;
      // Compared with ==, which holds because clamping returns the bound itself. 1e300 is huge but
      // finite, so it gives 1.3, while infinity below gives 1.0.
      double scale;
    } cases[] = {{"2", 1.3},   {"0.2", 0.5},   {"1", 1.0},    {"-3", 0.5},       {"0.95", 0.95}, {"1.3", 1.3},
                 {"0.5", 0.5}, {"1e300", 1.3}, {"null", 1.0}, {R"("1.1")", 1.0}, {"true", 1.0},  {"[1.1]", 1.0}};
    for (const auto& c : cases) {
      const auto value = core::json::parse(c.json);
      QVERIFY2(value, c.json);
      QVERIFY2(AppearancePreferences::validScale(&*value) == c.scale, c.json);
    }
    QCOMPARE(AppearancePreferences::validScale(nullptr), 1.0);
    // JSON has no way to write infinity or NaN, so these go straight to the overload for plain
    // numbers.
    QCOMPARE(AppearancePreferences::validScale(std::numeric_limits<double>::infinity()), 1.0);
    QCOMPARE(AppearancePreferences::validScale(std::numeric_limits<double>::quiet_NaN()), 1.0);
    QCOMPARE(AppearancePreferences::validScale(1.25), 1.25);
  }

  void quickChoicesAreWrittenInTheirOrder() {
    QTemporaryDir root;
    wait(preferences().load(root.path()));
    AppearanceSettings panel;
    QVERIFY(desktop_testing::unnamedControls(&panel).isEmpty());
    std::vector<Values> notified;
    connect(&preferences(), &AppearancePreferences::changed, &panel, [&] { notified.push_back(held()); });
    // Both clicks come before the event loop runs again, so the second save is queued while the
    // first is unfinished.
    chip(&panel, "Dark")->click();
    chip(&panel, "130%")->click();
    // Nothing changes before the rename; the chips still show what is held.
    QCOMPARE(held(), (Values{ThemeMode::system, false, 1.0}));
    QCOMPARE(selectedChips(&panel), (QStringList{"System", "100%"}));
    wait(preferences().save({}));
    // Two clicks and the empty save: a save that changes no value still notifies.
    QCOMPARE(notified.size(), std::size_t(3));
    QCOMPARE(notified[0], (Values{ThemeMode::dark, false, 1.0}));
    // The second click carried a scale only. It is applied to what is held at its turn, so the
    // dark theme of the first survives.
    QCOMPARE(notified[1], (Values{ThemeMode::dark, false, 1.3}));
    QCOMPARE(readFile(root.path()), QByteArray(R"({"theme":"dark","compact":false,"scale":1.3})"));
    QCOMPARE(selectedChips(&panel), (QStringList{"Dark", "130%"}));
    QVERIFY(!QFile::exists(root.filePath("appearance.json.pending")));

    // The switch writes the whole file too.
    panel.findChild<QCheckBox*>()->click();
    wait(preferences().save({}));
    QCOMPARE(readFile(root.path()), QByteArray(R"({"theme":"dark","compact":true,"scale":1.3})"));
    QVERIFY(preferences().dense());
    // The switch and the chips toggled by a screen reader, which flips them
    // without a click, choose as well.
    QVERIFY(desktop_testing::toggleAsScreenReader(panel.findChild<QCheckBox*>()));
    QVERIFY(desktop_testing::toggleAsScreenReader(chip(&panel, "Light")));
    wait(preferences().save({}));
    // The switch was on, so toggling it turns compact off again.
    QCOMPARE(readFile(root.path()), QByteArray(R"({"theme":"light","compact":false,"scale":1.3})"));
    QVERIFY(!preferences().dense());
    QCOMPARE(selectedChips(&panel), (QStringList{"Light", "130%"}));
    // One theme and one text size are chosen at a time: a screen reader
    // hears which.
    QCOMPARE(chips(&panel).size(), qsizetype(3 + std::size(AppearanceSettings::kTextScales)));
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(chips(&panel)), QStringList());
  }

  void aFailedWriteKeepsTheFileAndTheValues() {
    QTemporaryDir root;
    const QByteArray before = R"({"theme":"light","compact":false,"scale":1.0})";
    writeFile(root.path(), before);
    wait(preferences().load(root.path()));
    AppearanceSettings panel;
    // A folder in the way of the pending file makes its writing fail, also
    // for a user whom permissions do not stop.
    QVERIFY(QDir(root.path()).mkdir("appearance.json.pending"));
    chip(&panel, "Dark")->click();
    // The empty save writes the file too and meets the same folder. That it reports its own
    // failure shows that the click's failed save did not block the queue.
    QCOMPARE(failureOf(preferences().save({})).code(), QStringLiteral("write_failed"));
    QCOMPARE(readFile(root.path()), before);
    QCOMPARE(preferences().theme(), ThemeMode::light);
    QVERIFY(!errorText(&panel)->isHidden());
    QCOMPARE(selectedChips(&panel), (QStringList{"Light", "100%"}));

    QVERIFY(QDir(root.path()).rmdir("appearance.json.pending"));
    // Light is still held, so this choice is a change again; its success also has to hide the
    // error shown before.
    chip(&panel, "Dark")->click();
    wait(preferences().save({}));
    QVERIFY(errorText(&panel)->isHidden());
    QCOMPARE(readFile(root.path()), QByteArray(R"({"theme":"dark","compact":false,"scale":1.0})"));
  }

  void aSaveQueuedBeforeAnotherRootIsLoadedWritesNothing() {
    QTemporaryDir first, second;
    wait(preferences().load(first.path()));
    // A QCoro task starts running when it is called, so this save is under way before the next one
    // is queued behind it.
    auto running = preferences().save(AppearanceChange().withTheme(ThemeMode::dark));
    auto queued = preferences().save(AppearanceChange().withTextScale(1.3));
    wait(preferences().load(second.path()));
    wait(std::move(running));
    QCOMPARE(failureOf(std::move(queued)).message(), QStringLiteral("Notebook preferences are not ready."));
    // The save that was under way wrote its own notebook's file only.
    QCOMPARE(readFile(first.path()), QByteArray(R"({"theme":"dark","compact":false,"scale":1.0})"));
    QCOMPARE(readFile(second.path()), QByteArray("<missing>"));
    // The dark theme went to the first notebook's file, but the values held by now belong to the
    // second and must not take it over.
    QCOMPARE(held(), (Values{ThemeMode::system, false, 1.0}));
  }
};

ZELVAN_QT_TEST_MAIN(AppearanceTest)
#include "appearance_settings_test.moc"
