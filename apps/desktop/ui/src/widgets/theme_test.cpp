/*
 * Builds small widget trees, applies the theme to their root and reads the result back as metrics,
 * palettes, geometry and pixels of grabbed images. Expected colours mostly come from `themeColors`
 * and `stateInks` for the same brightness, so those tests compare what is drawn with what the
 * theme declares; one table holds literal colours instead. The usual order is to build the tree,
 * apply the theme, show the window, let pending events run, and then measure, because positions,
 * fonts and focus are settled by those steps. The test class has no fields, so tests share nothing
 * but application-wide state such as the registered typefaces. Light and dark are covered by a
 * loop inside a test or by the rows of a `_data` slot.
 */
#include "widgets/theme.h"

#include <QAccessible>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QSet>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/zelvan_app.h"
#include "testing/faint_controls.h"
#include "qt_test.h"
#include "widgets/controls.h"

using zelvan::ui::Brightness;
using zelvan::ui::DeviceClass;

namespace theme_fixture {

// A page as screens build one: the screen background, a card in the
// surface colour and a filled button on it.
struct SamplePage {
  // Held by value, it is the root of the tree: the three pointers below are its descendants and
  // are deleted by it, so they must not be used after the sample is gone or be deleted separately.
  QWidget page;
  QFrame* card;
  QPushButton* button;
  QPushButton* chip;

  // The theme is applied when the tree is complete, and the page is sized and shown after that, so
  // `height()` and `mapTo()` give laid-out values as soon as the constructor returns.
  SamplePage(Brightness brightness, bool compact) {
    page.setProperty("surface", QStringLiteral("screen"));
    // Has the background painted through the style, which is how a styled background colour comes
    // to cover a bare QWidget.
    page.setAttribute(Qt::WA_StyledBackground);
    auto* outer = new QVBoxLayout(&page);
    // The wide margins are sampling room. With 40 px round the card, (5, 5) is surely bare page,
    // and the card's own 40 px margin leaves card colour at 20 px from its left and bottom edges.
    outer->setContentsMargins(40, 40, 40, 40);
    card = new QFrame(&page);
    card->setProperty("role", QStringLiteral("card"));
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(40, 40, 40, 40);
    button = zelvan::ui::themedButton(QStringLiteral("Save"), "filled", card);
    inner->addWidget(button, 0, Qt::AlignLeft);
    chip = zelvan::ui::choiceChip(QStringLiteral("Dark"), card);
    // Checked from the start, since the colour read from the chip is that of its selected state.
    chip->setChecked(true);
    inner->addWidget(chip, 0, Qt::AlignLeft);
    outer->addWidget(card);
    zelvan::ui::applyTheme(&page, zelvan::ui::quadrelTheme(brightness, compact));
    page.resize(400, 300);
    page.show();
  }

  // Renders the page anew at each call, so an image taken earlier does not show later changes; a
  // test that reads several points keeps one image.
  QImage image() { return page.grab().toImage(); }
  // Samples at half the button's height, where a stadium's rounded end reaches out to x = 0, so
  // that x = 10 is already fill. The point is mapped to the page because the image covers the
  // page, not the button.
  QRgb buttonEdge() {
    // Inside the stadium's left end, clear of the centred label.
    const QPoint at = button->mapTo(&page, QPoint(10, button->height() / 2));
    return image().pixel(at);
  }
};

// A list row drawn as the program's own rows are: the style's item (its
// selection fill), then the text in the palette's colour for the row's
// state.
class RowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Needs `option.widget` to be set, as it is when a view paints its rows: the style is taken from
  // it. The option is const, so the changes go into a copy.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    // With the text left in, the style would draw it too, and the row would carry its text twice,
    // possibly in two colours.
    base.text.clear();
    option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);
    const bool selected = option.state & QStyle::State_Selected;
    // The text colour comes from the palette alone, which is why the test of selected rows
    // compares the palette's HighlightedText with the theme's selected ink.
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(option.rect.adjusted(12, 0, 0, 0), Qt::AlignVCenter, index.data().toString());
  }
};

// A window in the screen's colour over a column of controls, the first a
// field where the focus is before a control takes it.
struct FocusWindow {
  // Must stay the first member: members are initialised in the order they are declared, and the
  // layout and the field are both constructed with a pointer to this window.
  QWidget window;
  QVBoxLayout* layout;
  QLineEdit* elsewhere;
  // Giving the window to the layout's constructor installs the layout on it, so the window owns
  // both the layout and the field, and neither is deleted here.
  FocusWindow() : layout(new QVBoxLayout(&window)), elsewhere(new QLineEdit(&window)) {
    window.setProperty("surface", QStringLiteral("screen"));
    window.setAttribute(Qt::WA_StyledBackground);
    layout->addWidget(elsewhere);
  }
};

// The colour of the pixel of `widget`'s grab at `at`.
QColor pixelOf(QWidget* widget, QPoint at) { return widget->grab().toImage().pixelColor(at); }

}  // namespace theme_fixture

// Qt Test runs the private slots as tests, with `initTestCase` before the others. A slot whose
// name ends in `_data` supplies the rows for the test named without that ending, so the two have
// to be renamed together.
class ThemeTest : public QObject {
  Q_OBJECT

 private slots:
  // The typefaces go in before anything is measured, since later tests depend on text widths and
  // line heights. When this check fails, Qt Test runs none of the test functions.
  void initTestCase() { QVERIFY(!app::registerTypefaces(QStringLiteral(ZELVAN_APP_DATA_DIR)).isEmpty()); }

  // Both limits are inclusive: 900 by 600 is already the desktop layout, while one pixel less in
  // either direction is not. The size and widget overloads of `workspaceDesktop` have to agree on
  // every case.
  void theDesktopLayoutNeedsNineHundredBySixHundred() {
    const struct {
      QSize size;
      bool desktop;
    } cases[] = {{{900, 599}, false}, {{900, 600}, true}, {{899, 600}, false}, {{1280, 720}, true}};
    for (const auto& c : cases) {
      QCOMPARE(zelvan::ui::workspaceDesktop(c.size), c.desktop);
      QWidget window;
      // The child is given no size of its own, so the answer for it has to come from the window it
      // is in. The window is not shown either; `resize` takes effect on `size()` without that.
      auto* child = new QWidget(&window);
      window.resize(c.size);
      QCOMPARE(zelvan::ui::workspaceDesktop(child), c.desktop);
    }
  }

  // Starts with widgets that have no theme above them, where the helpers fall back to normal
  // density: not compact, a gap of 20 left at 20, and a line height of 1.65.
  void densityReachesTheViewsOfATheme() {
    QWidget outside;
    auto* lone = new QWidget(&outside);
    QVERIFY(!zelvan::ui::workspaceCompact(lone));
    QCOMPARE(zelvan::ui::workspaceGap(lone, 20), 20.0);
    QCOMPARE(zelvan::ui::workspaceReadingStyle(lone).lineHeight, 1.65);

    for (bool compact : {false, true}) {
      QWidget root;
      // Two levels below the root, with a plain widget between, so the lookup has to go further up
      // than the direct parent.
      auto* view = new QWidget(new QWidget(&root));
      zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(Brightness::dark, compact));
      QCOMPARE(zelvan::ui::workspaceCompact(view), compact);
      // Compact spacing turns a gap of 20 into 15; at normal density the gap is returned as it was
      // asked for.
      QCOMPARE(zelvan::ui::workspaceGap(view, 20), compact ? 15.0 : 20.0);
      const zelvan::ui::ReadingStyle reading = zelvan::ui::workspaceReadingStyle(view);
      QCOMPARE(reading.font.family(), QStringLiteral("IBM Plex Serif"));
      // The reading size is 17 px at both densities. Compact tightens the lines, from 1.65 to 1.5,
      // and leaves the letters alone.
      QCOMPARE(reading.font.pixelSize(), 17);
      QCOMPARE(reading.lineHeight, compact ? 1.5 : 1.65);
      QCOMPARE(root.font().family(), QStringLiteral("IBM Plex Sans"));
    }
  }

  void compactShrinksControlsOnTheDesktopOnly() {
    // The compact flag acts differently by device. On the desktop it takes buttons from 44 to 36
    // and lowers the visual density to -2 and -3; on mobile the buttons stay at 44 with padded tap
    // targets, and what changes is the minimum list row height, from 0 to 48.
    const struct {
      bool compact;
      DeviceClass device;
      int button;
      int horizontal, vertical;
      int listRow;
      bool padded;
    } cases[] = {
        {false, DeviceClass::desktop, 44, 0, 0, 0, false},
        {true, DeviceClass::desktop, 36, -2, -3, 36, false},
        {false, DeviceClass::mobile, 44, 0, 0, 0, true},
        {true, DeviceClass::mobile, 44, 0, 0, 48, true},
    };
    for (const auto& c : cases) {
      const auto theme = zelvan::ui::quadrelTheme(Brightness::light, c.compact, c.device);
      QCOMPARE(theme.buttonMinSize, c.button);
      QCOMPARE(theme.visualDensity.horizontal, c.horizontal);
      QCOMPARE(theme.visualDensity.vertical, c.vertical);
      QCOMPARE(theme.listMinRowHeight, c.listRow);
      QCOMPARE(theme.paddedTapTargets, c.padded);
      // These two follow the flag whatever the device is, so a compact mobile theme has dense list
      // rows together with full-sized buttons.
      QCOMPARE(theme.denseListRows, c.compact);
      QCOMPARE(theme.density.compact, c.compact);
    }
  }

  void grabsShowTheLooksColours() {
    // The colours are written out here and not taken from `themeColors`, so a changed palette
    // value fails this test, while tests that compare against `themeColors` would follow the
    // change. Compact rows repeat the colours of the normal ones: density alters the button's
    // height alone.
    const struct {
      Brightness brightness;
      bool compact;
      QColor surface, background, primary, primaryContainer;
      int buttonHeight;
    } cases[] = {
        {Brightness::light, false, {251, 246, 238}, {245, 234, 216}, {31, 106, 100}, {212, 231, 224}, 44},
        {Brightness::dark, false, {37, 34, 30}, {27, 25, 22}, {116, 195, 183}, {29, 53, 50}, 44},
        {Brightness::light, true, {251, 246, 238}, {245, 234, 216}, {31, 106, 100}, {212, 231, 224}, 36},
        {Brightness::dark, true, {37, 34, 30}, {27, 25, 22}, {116, 195, 183}, {29, 53, 50}, 36},
    };
    for (const auto& c : cases) {
      theme_fixture::SamplePage sample(c.brightness, c.compact);
      const QImage image = sample.image();
      QCOMPARE(QColor(image.pixel(5, 5)), c.background);
      // A point in the card's lower left margin: 20 px in from both edges, where the margin is 40,
      // so neither the button nor the chip can cover it.
      const QPoint inCard = sample.card->mapTo(&sample.page, QPoint(20, sample.card->height() - 20));
      QCOMPARE(QColor(image.pixel(inCard)), c.surface);
      QCOMPARE(QColor(sample.buttonEdge()), c.primary);
      QCOMPARE(sample.button->height(), c.buttonHeight);
      // Stadium-shaped: the corner of the button's box shows the card.
      const QPoint corner = sample.button->mapTo(&sample.page, QPoint(1, 1));
      // With a button 44 high, the rounded end is a circle of radius 22 round (22, 22); (1, 1) is
      // about 29.7 away from that centre and so outside the fill. At 36 high the distance is about
      // 24 against a radius of 18.
      QCOMPARE(QColor(image.pixel(corner)), c.surface);
      // A selected chip is filled in primary container.
      const QPoint inChip = sample.chip->mapTo(&sample.page, QPoint(6, sample.chip->height() / 2));
      QCOMPARE(QColor(image.pixel(inChip)), c.primaryContainer);
    }
  }

  // Every text colour the theme draws over a background, for normal,
  // selected, disabled and the other states, reads at 4.5:1 or more in
  // both appearances.
  void everyStatesTextIsReadable() {
    // The helper is checked before it is relied on. Black on white gives (1 + 0.05) / (0 + 0.05) =
    // 21, the largest possible ratio, and the grey gives 4.48, just under the 4.5 that the loop
    // below demands.
    QVERIFY(qAbs(zelvan::ui::contrastRatio(Qt::black, Qt::white) - 21.0) < 1e-9);
    QVERIFY(qAbs(zelvan::ui::contrastRatio(QColor(119, 119, 119), Qt::white) - 4.48) < 0.01);
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      // No widget is drawn here: the inks are computed from the colours, so this covers the
      // declared pairs, and the tests that grab images cover what reaches the screen.
      const zelvan::ui::StateInks inks = zelvan::ui::stateInks(zelvan::ui::themeColors(brightness));
      // The list is kept by hand. An ink added to `StateInks` is not checked for contrast until it
      // has a line here.
      const std::pair<const char*, zelvan::ui::Ink> pairs[] = {
          {"body", inks.body},
          {"page", inks.page},
          {"secondary", inks.secondary},
          {"text button", inks.textButton},
          {"filled", inks.filled},
          {"tonal", inks.tonal},
          {"record", inks.record},
          {"selected", inks.selected},
          {"sidebar selected", inks.sidebarSelected},
          {"tab selected", inks.tabSelected},
          {"destination selected", inks.destinationSelected},
          {"disabled", inks.disabled},
          {"disabled on the page", inks.disabledOnPage},
          {"error", inks.error},
          {"tool tip", inks.toolTip},
      };
      for (const auto& [name, ink] : pairs) {
        const double ratio = zelvan::ui::contrastRatio(ink.text, ink.background);
        // The first pair below the limit ends the test, and the message names the pair, the
        // appearance and the ratio it reached.
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 (%2): %3:1")
                                              .arg(QString::fromLatin1(name))
                                              .arg(brightness == Brightness::dark ? "dark" : "light")
                                              .arg(ratio, 0, 'f', 2)));
      }
      // Disabled text is muted against the normal text.
      QVERIFY(inks.disabled.text != inks.body.text);
    }
  }

  // The marks of controls, ticked or not, and the icons of rows reach 3:1
  // against the page and the card they stand on in both appearances, also
  // after the appearance changed under them.
  void controlsStandOutFromWhatTheyStandOn_data() {
    // `QFETCH` finds the column by this name, which therefore has to match the variable's name in
    // the test.
    QTest::addColumn<Brightness>("brightness");
    QTest::newRow("light") << Brightness::light;
    QTest::newRow("dark") << Brightness::dark;
  }
  void controlsStandOutFromWhatTheyStandOn() {
    QFETCH(Brightness, brightness);
    QWidget root;
    root.setProperty("surface", QStringLiteral("screen"));
    root.setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(&root);
    auto* card = new QWidget(&root);
    card->setProperty("surface", QStringLiteral("surface"));
    card->setAttribute(Qt::WA_StyledBackground);
    auto* inCard = new QVBoxLayout(card);
    // The same four controls are put straight on the page and in the card, because a mark can
    // stand out from one background and be too faint on the other.
    for (QVBoxLayout* column : {layout, inCard}) {
      QWidget* parent = column == layout ? &root : card;
      auto* unticked = new QCheckBox(QStringLiteral("Match meaning"), parent);
      auto* ticked = new QCheckBox(QStringLiteral("Summary"), parent);
      ticked->setChecked(true);
      auto* choice = new QRadioButton(QStringLiteral("Standup"), parent);
      // Radio buttons exclude one another among siblings of one parent. The page and the card have
      // separate pairs, so checking this one in the card leaves the page's choice checked.
      auto* chosen = new QRadioButton(QStringLiteral("Planning"), parent);
      chosen->setChecked(true);
      for (QWidget* widget : std::initializer_list<QWidget*>{unticked, ticked, choice, chosen}) column->addWidget(widget);
    }
    layout->addWidget(card);
    layout->addWidget(zelvan::ui::pageRow(zelvan::ui::Icon::backup, QStringLiteral("Encrypted drive sync"),
                                          QStringLiteral("Optional fallback when a peer cannot be reached"), &root));
    // The opposite appearance is applied first and allowed to settle, then the one under test. A
    // mark or icon that kept the colours of the first theme would show up as faint after the
    // switch.
    const Brightness other = brightness == Brightness::light ? Brightness::dark : Brightness::light;
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(other, false));
    root.resize(420, 560);
    root.show();
    desktop_testing::settle();
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(brightness, false));
    desktop_testing::settle();
    // Two columns of four controls and one button from the page row make 9. The count guards the
    // next check, as an empty list of faint controls would mean little if the controls were
    // missing.
    QCOMPARE(root.findChildren<QAbstractButton*>().size(), 9);
    const QStringList faint = desktop_testing::faintControls(&root);
    QVERIFY2(faint.isEmpty(), qPrintable(faint.join('\n')));
  }

  // The header of a calendar (the due date's picker): its month and year
  // read at 4.5:1 and its arrows stand out at 3:1 from the accent bar they
  // are drawn on, in both appearances.
  void aCalendarsHeaderReadsOnItsBar_data() {
    QTest::addColumn<Brightness>("brightness");
    QTest::newRow("light") << Brightness::light;
    QTest::newRow("dark") << Brightness::dark;
  }
  void aCalendarsHeaderReadsOnItsBar() {
    QFETCH(Brightness, brightness);
    QWidget root;
    auto* calendar = new QCalendarWidget(&root);
    // A fixed date keeps the month and year in the header the same on whatever day the test runs.
    calendar->setSelectedDate(QDate(2027, 1, 15));
    (new QVBoxLayout(&root))->addWidget(calendar);
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(brightness, false));
    root.resize(420, 360);
    root.show();
    desktop_testing::settle();
    // The bar and its parts are found by the object names that Qt gives them inside
    // QCalendarWidget, so the null checks here and below also catch a Qt that names them
    // differently.
    auto* bar = calendar->findChild<QWidget*>("qt_calendar_navigationbar");
    QVERIFY(bar);
    // On a screen with a device pixel ratio above 1 the grab has more pixels than the bar has
    // units. Scaling it to the bar's size lets widget coordinates be used as pixel coordinates.
    const QImage image = bar->grab().toImage().scaled(bar->size()).convertToFormat(QImage::Format_RGB32);
    const QColor background = desktop_testing::faint_controls_parts::around(image, QRect(2, 2, 1, 1));
    // The month and year are text and need 4.5:1; the arrows are graphics, for which 3:1 is asked.
    const std::pair<const char*, double> parts[] = {{"qt_calendar_monthbutton", 4.5},
                                                    {"qt_calendar_yearbutton", 4.5},
                                                    {"qt_calendar_prevmonth", 3.0},
                                                    {"qt_calendar_nextmonth", 3.0}};
    for (const auto& [name, least] : parts) {
      auto* part = bar->findChild<QWidget*>(QString::fromLatin1(name));
      QVERIFY2(part && part->isVisible(), name);
      // Moves the part's rectangle into the bar's coordinates, which are those of the image.
      const QRect placed(part->mapTo(bar, QPoint()), part->size());
      // The best pixel decides, not an average: the edges of antialiased strokes blend into the
      // bar and are weak even when the glyph reads well. A part drawn in the bar's own colour
      // would stay at 1.0 and fail.
      double strongest = 1.0;
      for (int y = placed.top(); y <= placed.bottom(); ++y) {
        for (int x = placed.left(); x <= placed.right(); ++x) {
          strongest = std::max(strongest, zelvan::ui::contrastRatio(image.pixelColor(x, y), background));
        }
      }
      QVERIFY2(strongest >= least, qPrintable(QStringLiteral("%1 reaches %2:1 on %3")
                                                  .arg(QString::fromLatin1(name))
                                                  .arg(strongest, 0, 'f', 2)
                                                  .arg(background.name())));
    }
  }

  // A row drawn by a delegate with the palette's selection colours shows
  // its text readably on the fill the style draws for a selected row.
  void aSelectedRowsTextIsReadableOnItsFill() {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      QWidget root;
      auto* layout = new QVBoxLayout(&root);
      auto* list = new QListView(&root);
      auto* model = new QStandardItemModel(&root);
      model->appendRow(new QStandardItem(QStringLiteral("Budget review")));
      model->appendRow(new QStandardItem(QStringLiteral("Planning")));
      list->setModel(model);
      // A view does not take ownership of its delegate, or of its model, so both are given parents
      // that delete them.
      list->setItemDelegate(new theme_fixture::RowDelegate(list));
      layout->addWidget(list);
      zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(brightness, false));
      root.resize(300, 200);
      root.show();
      // In a list view's default selection mode, making a row current also selects it, which gives
      // it the selection fill.
      list->setCurrentIndex(model->index(0, 0));
      const QRect row = list->visualRect(model->index(0, 0));
      // Read near the row's right end, since the delegate starts the text 12 px from the left and
      // a short title does not reach that far.
      const QColor fill = theme_fixture::pixelOf(list->viewport(), QPoint(row.right() - 4, row.center().y()));
      const zelvan::ui::Ink selected = zelvan::ui::stateInks(zelvan::ui::themeColors(brightness)).selected;
      QCOMPARE(fill, selected.background);
      QCOMPARE(list->palette().color(QPalette::HighlightedText), selected.text);
      // Measured against the fill as drawn, so it is the pair a person sees that has to reach
      // 4.5:1, not just the pair the theme declares.
      QVERIFY(zelvan::ui::contrastRatio(list->palette().color(QPalette::HighlightedText), fill) >= 4.5);
    }
  }

  // A drop-down's list opens with every entry whole (no scrolling for a
  // few), on the surface and in the frame of the theme's menus, with rows
  // of a menu's height.
  void aDropDownsListShowsItsEntriesAsMenusDo_data() {
    QTest::addColumn<Brightness>("brightness");
    QTest::newRow("light") << Brightness::light;
    QTest::newRow("dark") << Brightness::dark;
  }
  void aDropDownsListShowsItsEntriesAsMenusDo() {
    QFETCH(Brightness, brightness);
    const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
    QWidget root;
    auto* combo = new QComboBox(&root);
    combo->addItems({QStringLiteral("This device · installed model"), QStringLiteral("OpenAI-compatible API · Set up"),
                     QStringLiteral("Desktop AI · Studio")});
    auto* layout = new QVBoxLayout(&root);
    layout->addWidget(combo);
    layout->addStretch();
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(brightness, false));
    root.resize(420, 480);
    root.show();
    // The popup is placed relative to the combo box on the screen, so the window has to be there
    // before the popup is opened.
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    // Polls instead of checking once, as the list need not be visible by the time `showPopup`
    // returns.
    QTRY_VERIFY(view->isVisible());
    desktop_testing::settle();
    // A scroll range of 0 means that the content fits the viewport. The loop then checks the same
    // from the rows' side: each one lies wholly inside and is at least 48 high.
    QCOMPARE(view->verticalScrollBar()->maximum(), 0);
    for (int row = 0; row < combo->count(); ++row) {
      const QRect placed = view->visualRect(view->model()->index(row, 0));
      QVERIFY2(view->viewport()->rect().contains(placed), qPrintable(QString::number(row)));
      QVERIFY2(placed.height() >= 48, qPrintable(QString::number(placed.height())));
    }
    // The list lives in a top-level window of its own. The check that it is not the page matters
    // because the colours below are read from a grab of this window.
    QWidget* popup = view->window();
    QVERIFY(popup != &root);
    const QImage image = popup->grab().toImage();
    // Halfway down the left edge lies the frame, clear of any corners; the next point is 4 px
    // above the bottom, inside the frame, where the menu surface has to show.
    QCOMPARE(image.pixelColor(0, image.height() / 2), colours.outlineVariant);
    QCOMPARE(image.pixelColor(image.width() / 2, image.height() - 4), colours.surfaceContainer);
    combo->hidePopup();
  }

  // Disabled buttons and fields, a checked button and a dialog's edge are
  // drawn so that they can be seen.
  void statesAreDrawnSoTheyCanBeSeen() {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
      const zelvan::ui::StateInks inks = zelvan::ui::stateInks(colours);
      QWidget root;
      root.setProperty("surface", QStringLiteral("screen"));
      root.setAttribute(Qt::WA_StyledBackground);
      auto* layout = new QVBoxLayout(&root);
      auto* filled = zelvan::ui::themedButton(QStringLiteral("Save"), "filled", &root);
      auto* text = zelvan::ui::themedButton(QStringLiteral("Cancel"), "text", &root);
      auto* outlined = zelvan::ui::themedButton(QStringLiteral("Export"), "outlined", &root);
      auto* field = new QLineEdit(QStringLiteral("Title"), &root);
      // A plain push button, not one from `themedButton`: the theme has to style this kind too.
      // Unchecked, it shows the page through; checked, it takes the selected fill.
      auto* filter = new QPushButton(QStringLiteral("Archived"), &root);
      filter->setCheckable(true);
      for (QWidget* widget : std::initializer_list<QWidget*>{filled, text, outlined, field, filter})
        layout->addWidget(widget);
      zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(brightness, false));
      root.resize(320, 400);
      root.show();
      // Inside the right end, clear of the text.
      const auto edgeOf = [&root](QWidget* widget) {
        // Goes back from the right edge by the radius of the rounded end and 2 px more. For a
        // widget of 100 by 44 that is (76, 22).
        const QPoint at(widget->width() - widget->height() / 2 - 2, widget->height() / 2);
        // Grabs the whole window and not the widget, so that a widget without a fill of its own
        // yields the page colour behind it.
        return theme_fixture::pixelOf(&root, widget->mapTo(&root, at));
      };
      // Has to be read before the controls are disabled further down; each call of `edgeOf` takes
      // a new grab and so sees the state of that moment.
      const QColor enabledFill = edgeOf(filled);
      QCOMPARE(enabledFill, colours.primary);
      QCOMPARE(edgeOf(filter), colours.screenBackground);
      filter->setChecked(true);
      QCOMPARE(edgeOf(filter), inks.selected.background);
      for (QWidget* widget : std::initializer_list<QWidget*>{filled, text, outlined, field}) widget->setEnabled(false);
      QCOMPARE(edgeOf(filled), inks.disabled.background);
      QCOMPARE(edgeOf(field), inks.disabled.background);
      // A disabled control that is on still shows it, in the disabled fill.
      filter->setEnabled(false);
      QCOMPARE(edgeOf(filter), inks.disabled.background);
      for (QPushButton* button : {filled, text, outlined}) {
        // Makes sure that the theme's colours have reached the button before its palette is read.
        // The palette of a disabled widget answers for its disabled group, so this is the text
        // colour in the state just set.
        button->ensurePolished();
        QCOMPARE(button->palette().color(QPalette::ButtonText), inks.disabled.text);
      }

      QDialog dialog;
      zelvan::ui::applyTheme(&dialog, zelvan::ui::quadrelTheme(brightness, false));
      dialog.resize(200, 120);
      // The dialog is 200 by 120, so (0, 60) is the middle of its left edge and (100, 60) its
      // centre: the edge has to be outline and the inside surface.
      QCOMPARE(theme_fixture::pixelOf(&dialog, QPoint(0, 60)), colours.outline);
      QCOMPARE(theme_fixture::pixelOf(&dialog, QPoint(100, 60)), colours.surface);
      QVERIFY(zelvan::ui::contrastRatio(colours.outline, colours.screenBackground) >= 3.0);
    }
  }

  // A dialog of a themed window is drawn as the theme's surface with
  // rounded corners and no system frame; one that does not show its title
  // itself shows it in a heading above what it holds. A dialog of a window
  // without the theme keeps the system's frame.
  // A dialog that grows where it stands (with what it loads) stays inside
  // its window with a margin where the window has room for one; less
  // where it has not.
  void aDialogKeepsAMarginInsideItsWindow_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QSize>("least");
    QTest::addColumn<QSize>("grown");
    QTest::addColumn<QPoint>("movedTo");
    // The gap expected on all sides, which is not always the full margin: a dialog of 620 by 470
    // in a window of 640 by 480 has 20 px to spare across and 10 down, so no more than 5 fits
    // above and below.
    QTest::addColumn<int>("margin");
    // Placed at y = 261 and grown to a height of 460, it would end at 721, one pixel below the
    // window's 720, before any margin is counted.
    QTest::newRow("grown past the window's bottom") << QSize(1280, 720) << QSize(200, 100) << QSize(420, 460)
                                                    << QPoint(300, 261) << zelvan::ui::kDialogWindowMargin;
    // Overshoots both ways: 1100 + 420 = 1520 against a width of 1280, and 600 + 300 = 900 against
    // a height of 720.
    QTest::newRow("grown past the corner") << QSize(1280, 720) << QSize(200, 100) << QSize(420, 300)
                                           << QPoint(1100, 600) << zelvan::ui::kDialogWindowMargin;
    // Its size kept, with what room is left round it.
    QTest::newRow("nearly as large as the window") << QSize(640, 480) << QSize(200, 100) << QSize(620, 470)
                                                   << QPoint(0, 0) << 5;
    // A dialog of 700 by 500 cannot lie inside 640 by 480 by being moved, so this row passes only
    // if its size is cut as well.
    QTest::newRow("larger than the window") << QSize(640, 480) << QSize(200, 100) << QSize(700, 500)
                                            << QPoint(0, 0) << 0;
  }
  void aDialogKeepsAMarginInsideItsWindow() {
    QFETCH(QSize, window);
    QFETCH(QSize, least);
    QFETCH(QSize, grown);
    QFETCH(QPoint, movedTo);
    QFETCH(int, margin);
    QWidget owner;
    zelvan::ui::applyTheme(&owner, zelvan::ui::quadrelTheme(Brightness::light, false));
    owner.resize(window);
    owner.show();
    auto* dialog = new QDialog(&owner);
    dialog->setMinimumSize(least);
    // Opens small and grows later, so that the correction under test is the one made on growth and
    // not the one made on opening. The minimum size stays low so as not to stand in the way of the
    // dialog being cut down.
    dialog->resize(least);
    dialog->show();
    desktop_testing::settle();
    // A dialog is a top-level window, positioned in screen coordinates, hence the mapping from the
    // window's own.
    dialog->move(owner.mapToGlobal(movedTo));
    desktop_testing::settle();
    dialog->resize(grown);
    desktop_testing::settle();
    // The window's area less the expected gap on all four sides. The dialog's whole frame has to
    // lie in it; where exactly is left open.
    const QRect inside = QRect(owner.mapToGlobal(QPoint(0, 0)), owner.size()).adjusted(margin, margin, -margin, -margin);
    QVERIFY2(inside.contains(dialog->frameGeometry()),
             qPrintable(QStringLiteral("%1 by %2 at (%3, %4)")
                            .arg(dialog->frameGeometry().width())
                            .arg(dialog->frameGeometry().height())
                            .arg(dialog->frameGeometry().x() - owner.mapToGlobal(QPoint(0, 0)).x())
                            .arg(dialog->frameGeometry().y() - owner.mapToGlobal(QPoint(0, 0)).y())));
    // When a check above returns early, this line is not reached and the owner deletes the dialog
    // as its child.
    delete dialog;
  }

  // A dialog opens centred over the page that opened it (not over the
  // window's title bar and sidebar), inside its window with the margin, no
  // larger than the room there; one opened from another dialog too; and it
  // stays centred as it grows with what it loads. Sizes as the program's
  // window: a sidebar of 240 and a title bar of 40 beside the pages.
  void aDialogOpensCentredOverItsPage_data() {
    // The expected rectangle is in the window's coordinates. The pages start at (240, 40), so each
    // sum centres over what is left: in a window of 1280 by 720 that is an area of 1040 by 680.
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QSize>("dialogSize");
    QTest::addColumn<bool>("nested");
    QTest::addColumn<QSize>("grown");
    QTest::addColumn<QRect>("expected");
    const int m = zelvan::ui::kDialogWindowMargin;
    // Works out as x = 240 + 310 = 550 and y = 40 + 190 = 230.
    QTest::newRow("1280x720") << QSize(1280, 720) << QSize(420, 300) << false << QSize()
                              << QRect(240 + (1040 - 420) / 2, 40 + (680 - 300) / 2, 420, 300);
    // A height of 700 exceeds the window's 600, so the dialog is cut to the window less a margin
    // above and below, and starts at the margin, over the title bar. Across, it is still centred
    // on the page: 240 + 120 = 360.
    QTest::newRow("900x600, taller than the room")
        << QSize(900, 600) << QSize(420, 700) << false << QSize() << QRect(240 + (660 - 420) / 2, m, 420, 600 - 2 * m);
    // Centred on the page, it would start at 240 + (660 - 800) / 2 = 170 and end at 970, beyond
    // the window's 900. It is moved left until the margin fits at the right, and keeps its width
    // of 800.
    QTest::newRow("wider than the page, kept in the window")
        << QSize(900, 600) << QSize(800, 200) << false << QSize() << QRect(900 - m - 800, 40 + (560 - 200) / 2, 800, 200);
    // The odd width leaves 481 px to share, and the integer division gives 240, so x is 480. The
    // centre is that of the page, not of the dialog it was opened from.
    QTest::newRow("from another dialog") << QSize(1021, 650) << QSize(300, 200) << true << QSize()
                                         << QRect(240 + (781 - 300) / 2, 40 + (610 - 200) / 2, 300, 200);
    // Expects the same rectangle as the first row: with the window as parent, the dialog is still
    // centred over the pages.
    QTest::newRow("from the window itself") << QSize(1280, 720) << QSize(420, 300) << false << QSize()
                                            << QRect(240 + (1040 - 420) / 2, 40 + (680 - 300) / 2, 420, 300);
    // A dialog of exactly the window's size gets the whole window, with neither a margin nor a
    // cut.
    QTest::newRow("a page as large as the window")
        << QSize(900, 600) << QSize(900, 600) << false << QSize() << QRect(0, 0, 900, 600);
    // Opens at 300 by 200 and then asks for 640 by 900. The width fits and is centred anew, at 240
    // + 70 = 310, while the height is cut to the window less two margins.
    QTest::newRow("grown as it loads") << QSize(1021, 650) << QSize(300, 200) << false << QSize(640, 900)
                                       << QRect(240 + (781 - 640) / 2, m, 640, 650 - 2 * m);
  }
  void aDialogOpensCentredOverItsPage() {
    QFETCH(QSize, window);
    QFETCH(QSize, dialogSize);
    QFETCH(bool, nested);
    QFETCH(QSize, grown);
    QFETCH(QRect, expected);
    QWidget owner;
    zelvan::ui::applyTheme(&owner, zelvan::ui::quadrelTheme(Brightness::light, false));
    owner.resize(window);
    auto* pages = new QWidget(&owner);
    // Placed by hand instead of by a layout, so that the page area is exactly the one the expected
    // rectangles are worked out from.
    pages->setGeometry(240, 40, window.width() - 240, window.height() - 40);
    // Names the area that dialogs are centred over. Without it there would be nothing to tell the
    // pages from the title bar and the sidebar.
    zelvan::ui::openDialogsOver(pages);
    auto* opener = new QPushButton(QStringLiteral("Open"), pages);
    opener->move(10, 10);
    owner.show();
    desktop_testing::settle();
    // The row's name selects the parent: one that starts with "from the window" uses the window
    // itself. Renaming that row would quietly turn it into another test of the button.
    QWidget* parent = QByteArray(QTest::currentDataTag()).startsWith("from the window") ? &owner : opener;
    // Has to be declared before `dialog`. Locals are destroyed in reverse, so the inner dialog
    // goes first and leaves its parent's tree; the other way round, the outer one would delete it
    // as a descendant and its own pointer would delete it again.
    std::unique_ptr<QDialog> outer;
    if (nested) {
      outer = std::make_unique<QDialog>(opener);
      outer->resize(500, 400);
      outer->show();
      desktop_testing::settle();
      parent = new QPushButton(QStringLiteral("More"), outer.get());
    }
    auto dialog = std::make_unique<QDialog>(parent);
    dialog->resize(dialogSize);
    dialog->show();
    desktop_testing::settle();
    // A default-constructed QSize is invalid, which marks the rows in which the dialog does not
    // grow.
    if (grown.isValid()) {
      dialog->resize(grown);
      desktop_testing::settle();
    }
    const QRect frame = dialog->frameGeometry().translated(-owner.mapToGlobal(QPoint(0, 0)));
    QCOMPARE(frame, expected);
  }

  // A menu from a control at the window's right edge opens inside the
  // window, moved back from the edge, as a submenu of it.
  void aMenuOpensInsideItsWindow() {
    QWidget owner;
    zelvan::ui::applyTheme(&owner, zelvan::ui::quadrelTheme(Brightness::light, false));
    // Smaller than the test's screen, which keeps a menu inside itself.
    owner.setGeometry(0, 0, 500, 400);
    auto* button = new QPushButton(QStringLiteral("All sections"), &owner);
    // The button spans x = 440 to the window's right edge at 500. A menu that opened at its left
    // end would have 60 px, too few for the longest entry, so it has to move back.
    button->setGeometry(500 - 60, 100, 60, 40);
    owner.show();
    desktop_testing::settle();
    // Declared after the window and therefore destroyed before it, so the button does not try to
    // delete a menu that is on the stack.
    QMenu menu(button);
    for (const char* name : {"Summary", "Action items", "Decisions and open questions"}) menu.addAction(QString::fromLatin1(name));
    // Unlike `exec`, `popup` returns at once, which lets the test go on and measure the open menu.
    menu.popup(button->mapToGlobal(QPoint(0, button->height())));
    desktop_testing::settle();
    const QRect window(owner.mapToGlobal(QPoint(0, 0)), owner.size());
    QVERIFY2(window.contains(menu.frameGeometry()),
             qPrintable(QStringLiteral("%1 by %2 at (%3, %4)")
                            .arg(menu.width())
                            .arg(menu.height())
                            .arg(menu.x() - window.x())
                            .arg(menu.y() - window.y())));
    menu.hide();
  }

  void dialogsAreRoundedSurfaces() {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
      QWidget window;
      zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(brightness, false));
      window.resize(640, 480);
      window.show();

      // This dialog shows its title in a label of its own with the same text as the window title,
      // and so must not be given a second heading; that is checked after the pixels.
      auto* own = new QDialog(&window);
      own->setWindowTitle(QStringLiteral("Rename note"));
      auto* ownLayout = new QVBoxLayout(own);
      ownLayout->addWidget(zelvan::ui::styledLabel(QStringLiteral("Rename note"), "title", own));
      ownLayout->addWidget(new QLabel(QStringLiteral("A new title"), own));
      // The points sampled below are written for this size: 318 and 198 are one pixel in from the
      // right and bottom edges.
      own->resize(320, 200);
      own->show();
      desktop_testing::settle();
      QVERIFY(own->windowFlags().testFlag(Qt::FramelessWindowHint));
      QVERIFY(own->testAttribute(Qt::WA_TranslucentBackground));
      const QImage image = own->grab().toImage();
      const int radius = zelvan::ui::quadrelTheme(brightness, false).dialogRadius;
      QCOMPARE(radius, 28);
      // Outside the rounded corners nothing is drawn; inside, the surface
      // within an edge in outline.
      for (QPoint corner : {QPoint(1, 1), QPoint(318, 1), QPoint(1, 198), QPoint(318, 198), QPoint(6, 6)}) {
        // Full transparency is what lets the window behind show at the corners. Even (6, 6) is
        // outside: it is about 31.1 from the corner circle's centre at (28, 28), more than the
        // radius of 28.
        QCOMPARE(qAlpha(image.pixel(corner)), 0);
      }
      // The counterpart just inside the curve: with a radius of 28 the point is (18, 18), about 14
      // from the circle's centre.
      QCOMPARE(image.pixelColor(QPoint(radius / 2 + 4, radius / 2 + 4)), colours.surface);
      QCOMPARE(image.pixelColor(QPoint(160, 150)), colours.surface);
      // Taken on the straight parts of the left and top edges, away from the curves, where
      // antialiasing would mix the outline with what lies beside it.
      QCOMPARE(image.pixelColor(QPoint(0, 100)), colours.outline);
      QCOMPARE(image.pixelColor(QPoint(160, 0)), colours.outline);
      QVERIFY(!own->findChild<QLabel*>(QStringLiteral("dialogHeading")));

      // A message box does not show its title among its contents, so the heading has to be
      // supplied. It is found by its object name, which the theme and this test have to agree on.
      auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Clear completed export history?"),
                                  QStringLiteral("Exports still running are kept."), QMessageBox::Ok, &window);
      box->show();
      desktop_testing::settle();
      QVERIFY(box->windowFlags().testFlag(Qt::FramelessWindowHint));
      auto* heading = box->findChild<QLabel*>(QStringLiteral("dialogHeading"));
      QVERIFY(heading && heading->isVisible());
      QCOMPARE(heading->text(), box->windowTitle());
      // The heading is one of the labels found and is skipped; the other visible ones have to
      // start below it, so that it overlaps none of them.
      for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label != heading && label->isVisible()) QVERIFY(label->geometry().top() > heading->geometry().bottom());
      }
      delete box;
      delete own;

      // A bottom sheet: across the window's bottom, square below.
      auto* sheet = new QDialog(&window);
      sheet->setWindowTitle(QStringLiteral("Search filters"));
      // The role is set before the sheet is shown, as its place and shape on opening are what the
      // checks below read.
      sheet->setProperty("role", QStringLiteral("bottomSheet"));
      auto* sheetLayout = new QVBoxLayout(sheet);
      sheetLayout->addWidget(zelvan::ui::styledLabel(QStringLiteral("Search filters"), "title", sheet));
      // A width of 300 is asked for, yet the sheet has to come out as wide as the window, at 640.
      sheet->resize(300, 200);
      sheet->show();
      desktop_testing::settle();
      QCOMPARE(sheet->geometry().left(), window.geometry().left());
      QCOMPARE(sheet->width(), window.width());
      QCOMPARE(sheet->geometry().bottom(), window.geometry().bottom());
      const QImage sheetImage = sheet->grab().toImage();
      const int bottom = sheet->height() - 1;
      QCOMPARE(qAlpha(sheetImage.pixel(QPoint(1, 1))), 0);
      QCOMPARE(qAlpha(sheetImage.pixel(QPoint(sheet->width() - 2, 1))), 0);
      // Near the lower corners the surface is drawn, where rounded ones would have left
      // transparent pixels as they do at the top.
      QCOMPARE(sheetImage.pixelColor(QPoint(2, bottom - 2)), colours.surface);
      QCOMPARE(sheetImage.pixelColor(QPoint(sheet->width() - 3, bottom - 2)), colours.surface);
      delete sheet;

      // A file dialog keeps the frame a person resizes it by, and opens
      // with room for the theme's controls, within the screen.
      auto* files = new QFileDialog(&window);
      // Qt's own dialog is needed: a native one has no child widgets to look up and is not drawn
      // by the theme.
      files->setOption(QFileDialog::DontUseNativeDialog);
      files->show();
      desktop_testing::settle();
      QVERIFY(!files->windowFlags().testFlag(Qt::FramelessWindowHint));
      QVERIFY(!files->testAttribute(Qt::WA_TranslucentBackground));
      QVERIFY2(files->width() >= 700 && files->height() >= 520, qPrintable(QStringLiteral("%1 by %2")
                                                                              .arg(files->width())
                                                                              .arg(files->height())));
      // The minimum size has to stay below the screen's free area, or the dialog could not be made
      // to fit on a small screen.
      const QSize screen = files->screen()->availableSize();
      QVERIFY(files->minimumWidth() < screen.width() && files->minimumHeight() < screen.height());
      // Its lists stand out from the dialog by their edge.
      for (const char* name : {"sidebar", "treeView"}) {
        // These are the object names Qt uses inside its file dialog. The pixel read is the middle
        // of the list's last row, which is its lower edge.
        auto* list = files->findChild<QAbstractItemView*>(QLatin1String(name));
        QVERIFY(list && list->isVisible());
        QCOMPARE(theme_fixture::pixelOf(list, QPoint(list->width() / 2, list->height() - 1)), colours.outlineVariant);
      }
      delete files;

      // No theme is applied to this window, so its dialog has to keep Qt's defaults. This also
      // shows that the changes above are not made to all dialogs in the process.
      QWidget plain;
      QDialog framed(&plain);
      QVERIFY(!framed.windowFlags().testFlag(Qt::FramelessWindowHint));
      QVERIFY(!framed.testAttribute(Qt::WA_TranslucentBackground));
    }
  }

  // The focused button, icon button, chip, field and combo box are ringed,
  // and keep their size; a button's ring stays clear of its text.
  void theFocusIsDrawnAndTakesNoRoom() {
    // Returns its argument so that the property can be set inside the table below, which is before
    // the theme is applied.
    const auto small = [](QPushButton* button) {
      button->setProperty("compact", true);
      return button;
    };
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
      theme_fixture::FocusWindow focusWindow;
      QWidget& window = focusWindow.window;
      QVBoxLayout* layout = focusWindow.layout;
      QLineEdit* elsewhere = focusWindow.elsewhere;
      // Pairs a control with the colour of its ring. The filled button and the slider's handle are
      // themselves primary, so a primary ring would vanish on them and `onPrimary` is expected.
      const std::pair<QWidget*, QColor> controls[] = {
          {zelvan::ui::themedButton(QStringLiteral("Cancel"), "text", &window), colours.primary},
          {zelvan::ui::themedButton(QStringLiteral("Save"), "filled", &window), colours.onPrimary},
          {small(zelvan::ui::themedButton(QStringLiteral("Sidebar"), "text", &window)), colours.primary},
          {zelvan::ui::iconButton(zelvan::ui::Icon::close, QStringLiteral("Close"), &window), colours.primary},
          {zelvan::ui::choiceChip(QStringLiteral("Dark"), &window), colours.primary},
          {new QLineEdit(QStringLiteral("Title"), &window), colours.primary},
          {new QComboBox(&window), colours.primary},
          {new QSlider(Qt::Horizontal, &window), colours.onPrimary},
          {new QCheckBox(QStringLiteral("Transcript"), &window), colours.primary},
          // A card's box, with no label.
          {new QCheckBox(&window), colours.primary},
      };
      // The rings stand out from the page and from the cards on it.
      for (const QColor& under : {colours.screenBackground, colours.surface})
        QVERIFY(zelvan::ui::contrastRatio(colours.primary, under) >= 3.0);
      for (const auto& [control, ring] : controls) {
        control->setFocusPolicy(Qt::StrongFocus);
        layout->addWidget(control, 0, Qt::AlignLeft);
      }
      zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(brightness, false));
      window.show();
      window.activateWindow();
      // A widget has keyboard focus only while its window is the active one; without this wait
      // `hasFocus` below could fail for reasons that have nothing to do with the theme.
      QVERIFY(QTest::qWaitForWindowActive(&window));
      // Counts exact matches, adding each comparison as 0 or 1. Blended pixels at the ring's
      // curves are left out, so the count is on the low side.
      const auto ringPixels = [](QWidget* control, const QColor& ring) {
        const QImage image = control->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
          for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y) == ring;
        return count;
      };
      for (const auto& [control, ring] : controls) {
        // Takes the focus away from the control of the previous round, so the size, count and
        // image that follow are those of an unfocused control.
        elsewhere->setFocus(Qt::TabFocusReason);
        const QSize size = control->sizeHint();
        // A base count is needed because the ring's colour may already occur in the control, for
        // example in its text.
        const int unfocused = ringPixels(control, ring);
        const QImage before = control->grab().toImage();
        control->setFocus(Qt::TabFocusReason);
        QVERIFY(control->hasFocus());
        const QString name = QString::fromLatin1(control->metaObject()->className());
        // The increase has to exceed the control's height: for a button 44 high, a single upright
        // line of 44 new pixels would not be enough to pass as a ring.
        QVERIFY2(ringPixels(control, ring) > unfocused + control->height(),
                 qPrintable(name + QStringLiteral(" shows no focus")));
        QCOMPARE(control->sizeHint(), size);
        // A button's ring leaves its text as it was.
        auto* button = qobject_cast<QPushButton*>(control);
        if (!button) continue;
        const QImage after = control->grab().toImage();
        const QFontMetrics metrics = button->fontMetrics();
        // Estimates where the label is from its font metrics and centres that box in the button.
        // For a button with no text the box has no width, and the comparison below does not run.
        QRect text(QPoint(), QSize(metrics.horizontalAdvance(button->text()), metrics.height()));
        text.moveCenter(button->rect().center());
        for (int y = text.top(); y <= text.bottom(); ++y)
          for (int x = text.left(); x <= text.right(); ++x)
            QVERIFY2(before.pixel(x, y) == after.pixel(x, y),
                     qPrintable(button->text() + QStringLiteral(": the ring is drawn over the text")));
      }
    }
  }

  void aSwitchIsRingedAndToldWhereItIsDrawn_data() {
    QTest::addColumn<Brightness>("brightness");
    QTest::addColumn<bool>("on");
    QTest::newRow("light, off") << Brightness::light << false;
    QTest::newRow("light, on") << Brightness::light << true;
    QTest::newRow("dark, off") << Brightness::dark << false;
    QTest::newRow("dark, on") << Brightness::dark << true;
  }
  // A switch tells assistive technology the extents of its drawn track, and
  // its focus ring is the check boxes' one: 2 px of primary (3:1 or more
  // against the page), clear of the track by the page, on an "on" track of
  // primary too, in room it keeps when it has no focus.
  void aSwitchIsRingedAndToldWhereItIsDrawn() {
    QFETCH(Brightness, brightness);
    QFETCH(bool, on);
    const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
    QVERIFY(zelvan::ui::contrastRatio(colours.primary, colours.screenBackground) >= 3.0);
    theme_fixture::FocusWindow focusWindow;
    // Created before the theme is applied, and added to the layout left-aligned so that it is not
    // stretched to the window's width.
    auto* toggle = new zelvan::ui::Switch(QStringLiteral("Sync on this network"), &focusWindow.window);
    toggle->setChecked(on);
    focusWindow.layout->addWidget(toggle, 0, Qt::AlignLeft);
    zelvan::ui::applyTheme(&focusWindow.window, zelvan::ui::quadrelTheme(brightness, false));
    focusWindow.window.show();
    focusWindow.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&focusWindow.window));

    // The interface belongs to Qt's accessibility cache and is not deleted here.
    QAccessibleInterface* told = QAccessible::queryAccessibleInterface(toggle);
    QCOMPARE(told->role(), QAccessible::CheckBox);
    QCOMPARE(told->state().checked, on);
    // Assistive technology is given screen coordinates; they are mapped back so that they can be
    // compared with pixels of the switch's own image.
    const QRect extents(toggle->mapFromGlobal(told->rect().topLeft()), told->rect().size());
    QCOMPARE(extents.size(), QSize(52, 32));
    // The track takes less than the whole widget: the ring and the gap have to fit between these
    // extents and the widget's edge.
    QVERIFY(toggle->rect().contains(extents));

    const QColor page = colours.screenBackground;
    // Adds up the channel differences, which lets slightly blended pixels count as a match. It
    // cannot confuse the ring with the page: in the light theme, (31, 106, 100) and (245, 234,
    // 216) differ by 214 + 128 + 116 = 458, far above 60.
    const auto near = [](const QColor& a, const QColor& b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 60;
    };
    // Across the middle row and down the middle column, outside the told
    // extents: how many pixels of the ring, and whether the pixel next to
    // the extents is the page.
    const auto ringOutside = [&](const QImage& image) {
      const int row = extents.center().y();
      const int column = extents.center().x();
      // Collects faults instead of stopping at one, so the same helper serves both states: an
      // empty list means a whole ring, and four entries of 0 px mean no ring at all.
      QStringList faults;
      // `outside` holds the points from the widget's edge to the track on one side, and `next` is
      // the one that touches the track, which has to be page for the ring to stand clear.
      const auto side = [&](const char* where, QList<QPoint> outside, QPoint next) {
        qsizetype ring = 0;
        for (const QPoint& at : outside) ring += near(image.pixelColor(at), colours.primary);
        if (ring < 2) faults << QStringLiteral("%1: %2 px of ring").arg(QLatin1String(where)).arg(ring);
        if (!near(image.pixelColor(next), page)) faults << QStringLiteral("%1: no gap").arg(QLatin1String(where));
      };
      QList<QPoint> left, right, top, bottom;
      for (int x = 0; x < extents.left(); ++x) left << QPoint(x, row);
      // `right()` is the last column inside the rectangle, so the first one outside is one
      // further; the same goes for `bottom()`.
      for (int x = extents.right() + 1; x < image.width(); ++x) right << QPoint(x, row);
      for (int y = 0; y < extents.top(); ++y) top << QPoint(column, y);
      for (int y = extents.bottom() + 1; y < image.height(); ++y) bottom << QPoint(column, y);
      side("left", left, QPoint(extents.left() - 1, row));
      side("right", right, QPoint(extents.right() + 1, row));
      side("top", top, QPoint(column, extents.top() - 1));
      side("bottom", bottom, QPoint(column, extents.bottom() + 1));
      return faults;
    };
    focusWindow.elsewhere->setFocus(Qt::TabFocusReason);
    const QSize size = toggle->sizeHint();
    // The exact list also proves that no side reports a missing gap: next to the track there is
    // page when the switch has no focus. The order of the entries is that of the four calls above.
    QCOMPARE(ringOutside(toggle->grab().toImage()),
             QStringList({"left: 0 px of ring", "right: 0 px of ring", "top: 0 px of ring", "bottom: 0 px of ring"}));
    toggle->setFocus(Qt::TabFocusReason);
    QVERIFY(toggle->hasFocus());
    QCOMPARE(ringOutside(toggle->grab().toImage()), QStringList());
    // The same size hint in both states means that the room for the ring is reserved all the time
    // and the layout does not jump.
    QCOMPARE(toggle->sizeHint(), size);
  }

  void aFocusedTabIsRingedRoundItsPill_data() {
    QTest::addColumn<Brightness>("brightness");
    // A style sheet for the bar itself, which lets the ring be tested on bars that override the
    // theme's tab height and padding.
    QTest::addColumn<QString>("own");
    QTest::newRow("light") << Brightness::light << "";
    QTest::newRow("dark") << Brightness::dark << "";
    // A bar that sets its tabs' height and padding, as a note's sections do.
    QTest::newRow("light, own height") << Brightness::light << "QTabBar::tab { height: 40px; padding: 0 12px; }";
    QTest::newRow("dark, own height") << Brightness::dark << "QTabBar::tab { height: 40px; padding: 0 12px; }";
  }
  // The current tab of a focused bar is ringed round its pill, along its
  // top and its ends, in a colour that stands out from the pill and the
  // page (3:1 or more); the bar and its tabs keep their size.
  void aFocusedTabIsRingedRoundItsPill() {
    QFETCH(Brightness, brightness);
    QFETCH(QString, own);
    const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
    const zelvan::ui::StateInks inks = zelvan::ui::stateInks(colours);
    const QColor ring = colours.primary;
    // The ring touches the pill on one side and the surface on the other, so both contrasts count.
    QVERIFY(zelvan::ui::contrastRatio(ring, inks.tabSelected.background) >= 3.0);
    QVERIFY(zelvan::ui::contrastRatio(ring, colours.surface) >= 3.0);
    theme_fixture::FocusWindow focusWindow;
    QWidget& window = focusWindow.window;
    QLineEdit* elsewhere = focusWindow.elsewhere;
    auto* tabs = new QTabBar(&window);
    // The first tab added becomes the current one, and so the one that has to carry the ring.
    tabs->addTab(QStringLiteral("Notes"));
    tabs->addTab(QStringLiteral("Transcript"));
    // In Qt, a widget's own sheet takes precedence over one inherited from an ancestor, so these
    // rules still apply after the window is themed.
    if (!own.isEmpty()) tabs->setStyleSheet(own);
    focusWindow.layout->addWidget(tabs, 0, Qt::AlignLeft);
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(brightness, false));
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    elsewhere->setFocus(Qt::TabFocusReason);
    const QSize size = tabs->sizeHint();
    const QRect tab = tabs->tabRect(0);
    tabs->setFocus(Qt::TabFocusReason);
    QVERIFY(tabs->hasFocus());
    QCOMPARE(tabs->sizeHint(), size);
    QCOMPARE(tabs->tabRect(0), tab);
    // The ring's room comes on top of the height the bar asks for: 40 for the pill, and one ring
    // width above and below it.
    if (!own.isEmpty()) QCOMPARE(tab.height(), 40 + 2 * zelvan::ui::kTabRing);
    const QImage image = tabs->grab().toImage();
    // The pill's straight edges: its top and bottom across the middle.
    for (const QPoint at : {QPoint(tab.center().x(), tab.top()), QPoint(tab.center().x(), tab.bottom()),
                            QPoint(tab.left() + tab.width() / 3, tab.top() + 1)}) {
      // The last of the three points is on the second row from the top, so a ring only one pixel
      // thick would fail there.
      QVERIFY2(image.pixelColor(at) == ring, qPrintable(QStringLiteral("no ring at %1,%2: %3")
                                                             .arg(at.x())
                                                             .arg(at.y())
                                                             .arg(image.pixelColor(at).name())));
    }
    // The other tab is not ringed.
    const QRect other = tabs->tabRect(1);
    QVERIFY(image.pixelColor(QPoint(other.center().x(), other.top())) != ring);
  }

  // A combo box's drop-down end is drawn as part of its field: a chevron
  // that reads against it, clear of the rounded edge, no bevelled button.
  void aComboBoxEndsInAChevron() {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
      QWidget window;
      auto* layout = new QVBoxLayout(&window);
      auto* combo = new QComboBox(&window);
      combo->addItems({QStringLiteral("English"), QStringLiteral("German")});
      layout->addWidget(combo);
      zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(brightness, false));
      window.resize(300, 100);
      window.show();
      const QImage image = combo->grab().toImage();
      // The end: the last 36 pixels inside the field's edge, in the middle
      // third of its height (clear of the rounded corners).
      QSet<QRgb> inks;
      // In an image 44 high these are the rows 14 to 28, where the field's left and right edges
      // are straight.
      for (int y = image.height() / 3; y < image.height() * 2 / 3; ++y)
        for (int x = image.width() - 36; x < image.width() - 3; ++x) {
          // Drops the alpha byte so that pixels compare by colour alone and the set holds one
          // entry per colour.
          const QRgb pixel = image.pixel(x, y) & 0xffffff;
          if (QColor(pixel) == colours.surface) continue;
          inks.insert(pixel);
          // Anything but the field's fill is allowed from 36 to 9 px before the right end. In the
          // columns after that it would touch the edge, as a bevelled button does.
          QVERIFY2(x < image.width() - 8, qPrintable(QStringLiteral("drawn at the edge: %1,%2 %3")
                                                         .arg(x)
                                                         .arg(y)
                                                         .arg(QColor(pixel).name())));
        }
      // The chevron's strokes read against the field.
      double strongest = 1;
      // With nothing drawn in the area the set is empty, the ratio stays at 1 and the test fails,
      // so a missing chevron is caught here as well.
      for (const QRgb ink : inks) strongest = std::max(strongest, zelvan::ui::contrastRatio(QColor(ink), colours.surface));
      QVERIFY2(strongest >= 3, qPrintable(QString::number(strongest)));
    }
  }

  void textStylesFollowTheTextScale() {
    const struct {
      const char* style;
      const char* family;
      int size;  // at scale 1
    } cases[] = {{"brand", "IBM Plex Sans", 20},   {"windowTitle", "IBM Plex Sans", 13}, {"small", "IBM Plex Sans", 12},
                 {"tabular", "IBM Plex Mono", 14}, {"reading", "IBM Plex Serif", 17},    {"", "IBM Plex Sans", 14}};
    // The scaled sizes are rounded to whole pixels: 13 becomes 10 at 0.8 (from 10.4) and 17 at 1.3
    // (from 16.9).
    for (double scale : {1.0, 0.8, 1.3}) {
      QWidget root;
      std::vector<QLabel*> labels;
      for (const auto& c : cases) labels.push_back(zelvan::ui::styledLabel(QStringLiteral("12:34"), c.style, &root));
      auto* chip = zelvan::ui::choiceChip(QStringLiteral("Dark"), &root);
      zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(Brightness::light, false), scale);
      for (std::size_t i = 0; i < labels.size(); ++i) {
        // The root is not shown, so nothing has triggered the label's polishing yet; the font is
        // read after forcing it.
        labels[i]->ensurePolished();
        QCOMPARE(labels[i]->font().family(), QString(cases[i].family));
        QCOMPARE(labels[i]->font().pixelSize(), qRound(cases[i].size * scale));
      }
      chip->ensurePolished();
      // Chips have their own base size of 12 and follow the same scale: 1.3 gives 15.6, rounded to
      // 16.
      QCOMPARE(chip->font().pixelSize(), qRound(12 * scale));
    }
  }

  void anElidedLabelCutsItsTextToItsWidth() {
    QWidget root;
    auto* label = new zelvan::ui::ElidedLabel(QStringLiteral("quadrel notebook of the week"), &root);
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(Brightness::light, false));
    // The theme's font has to be in place first, because the next line sizes the label by that
    // font's metrics.
    label->ensurePolished();
    // Four pixels more than the text needs, so nothing may be cut.
    label->resize(label->fontMetrics().horizontalAdvance(label->text()) + 4, 30);
    QCOMPARE(label->shownText(), label->text());
    label->resize(60, 30);
    // 0x2026 is the ellipsis character. The cut text has to fit the 60 px together with it, not
    // merely before it is added.
    QVERIFY(label->shownText().endsWith(QChar(0x2026)));
    QVERIFY(label->fontMetrics().horizontalAdvance(label->shownText()) <= 60);
    // A minimum width of 0 lets a layout squeeze the label as far as it needs, where an ordinary
    // label would hold the row at the width of its text.
    QCOMPARE(label->minimumSizeHint().width(), 0);
  }

  void theSwitchIsDrawnInTheThemesColours() {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      QWidget root;
      auto* toggle = new zelvan::ui::Switch(QStringLiteral("Compact spacing"), &root);
      zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(brightness, false));
      // There is no layout and the window is not shown, so the switch has to be given its size by
      // hand before it is grabbed.
      toggle->resize(toggle->sizeHint());
      const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
      // Off, the handle is at the left and x = 38 is bare track; on, it has moved to the right and
      // the track is read at x = 10.
      QCOMPARE(toggle->grab().toImage().pixelColor(38, 16), colours.surfaceContainerHighest);
      toggle->setChecked(true);
      QCOMPARE(toggle->grab().toImage().pixelColor(10, 16), colours.primary);
    }
  }

  // A slider is drawn in the theme's colours, not the style's: the track
  // in primary container, filled in primary up to the handle, the handle
  // in primary; a disabled one in the disabled inks.
  void aSliderIsDrawnInTheThemesColours() {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(brightness);
      const zelvan::ui::StateInks inks = zelvan::ui::stateInks(colours);
      QWidget window;
      window.setProperty("surface", QStringLiteral("screen"));
      window.setAttribute(Qt::WA_StyledBackground);
      auto* layout = new QVBoxLayout(&window);
      auto* slider = new QSlider(Qt::Horizontal, &window);
      slider->setRange(0, 100);
      // Half of the range puts the handle in the middle and leaves a stretch of track on both
      // sides to sample.
      slider->setValue(50);
      layout->addWidget(slider);
      zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(brightness, false));
      window.resize(300, 80);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      // Asks the style where it places the groove and the handle, so that no positions are written
      // into the test. The option is filled by hand because QSlider's own `initStyleOption` is
      // protected.
      const auto drawn = [slider] {
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.subControls = QStyle::SC_All;
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = option.sliderValue = slider->value();
        const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
        const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        const QImage image = slider->grab().toImage();
        const int y = handle.center().y();
        // Halfway between the groove's left end and the handle, then halfway between the handle
        // and the right end, and last the handle's centre.
        return std::tuple{image.pixelColor((groove.left() + handle.left()) / 2, y),
                          image.pixelColor((handle.right() + groove.right()) / 2, y),
                          image.pixelColor(handle.center())};
      };
      const auto [filled, rest, handle] = drawn();
      QCOMPARE(filled, colours.primary);
      QCOMPARE(rest, colours.primaryContainer);
      QCOMPARE(handle, colours.primary);
      // The helper is called again after this, since both the option's state and the image depend
      // on whether the slider is enabled.
      slider->setEnabled(false);
      const auto [offFilled, offRest, offHandle] = drawn();
      QCOMPARE(offFilled, inks.disabled.text);
      QCOMPARE(offRest, inks.disabled.background);
      QCOMPARE(offHandle, inks.disabled.text);
    }
  }

  void aCompactChangeReachesReadingText() {
    QWidget root;
    auto* text = new zelvan::ui::ReadingText(QStringLiteral("A line of reading text"), &root);
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(Brightness::light, false));
    text->ensurePolished();
    QCOMPARE(text->font().family(), QStringLiteral("IBM Plex Serif"));
    QCOMPARE(text->font().pixelSize(), 17);
    // A width of 1000 holds the short text in one line, so this is the height of a single line.
    const int normal = text->heightForWidth(1000);
    // Applied a second time to the same root, with no polishing asked for afterwards: the new line
    // height has to reach a text that is already styled.
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(Brightness::light, true));
    QCOMPARE(text->lineHeight(), 1.5);
    QVERIFY(text->heightForWidth(1000) < normal);
    // 17 × 1.65 = 28.05, which is rounded up to 29 so that the line is not cut. Compact would need
    // 17 × 1.5 = 25.5.
    QCOMPARE(normal, qCeil(17 * 1.65));
  }
};

// The class is declared with Q_OBJECT in a source file, so moc's output has to be included at the
// end, after the full definition.
ZELVAN_QT_TEST_MAIN(ThemeTest)
#include "theme_test.moc"
