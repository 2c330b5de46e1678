/*
 * Paints a kept bar and a plain one offscreen and compares both their pixels and how often the
 * style was asked to draw. A style that counts its scroll bar draws is set on each bar by shape(),
 * and picture() forces one paint per call, so the count tells a fresh drawing from a copied one.
 * The data functions supply the change or the touch as a function on QScrollBar&, so that one row
 * can act on either kind of bar.
 */
#include "widgets/kept_scroll_bar.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTest>

#include <functional>
#include <memory>

#include "qt_test.h"

using namespace zelvan::ui;

namespace {

// Fusion, counting the scroll bars it draws.
class CountingStyle final : public QProxyStyle {
 public:
  // QProxyStyle takes ownership of the style it wraps, so each counter has a Fusion of its own.
  CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    // Other complex controls pass through uncounted.
    if (control == CC_ScrollBar) ++drawn;
    QProxyStyle::drawComplexControl(control, option, painter, widget);
  }
  // Mutable because the drawing function is const and still has to count.
  mutable int drawn = 0;
};

// setStyle() does not take ownership, so the style must outlive the bar. The range is set before
// the value because a value is clamped to the current range: under the default maximum of 99, 120
// would become 99.
void shape(QScrollBar& bar, CountingStyle& style) {
  bar.setStyle(&style);
  bar.resize(400, 16);
  bar.setRange(0, 900);
  bar.setPageStep(300);
  bar.setValue(120);
}

// grab() paints the widget at once, even one that was never shown. Both bars' pictures are brought
// to one pixel format, so that a comparison is about pixels alone.
QImage picture(QScrollBar& bar) { return bar.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied); }

}  // namespace

class KeptScrollBarTest : public QObject {
  Q_OBJECT

 private slots:
  // Drawn again unchanged, the bar is copied, and looks as a plain bar;
  // each change of what it shows draws it anew, as a plain bar would look.
  void aBarDrawsAgainOnlyWhatChanged_data() {
    QTest::addColumn<std::function<void(QScrollBar&)>>("change");
    QTest::newRow("position") << std::function<void(QScrollBar&)>([](QScrollBar& bar) { bar.setValue(600); });
    // The value 120 still lies within 0 to 300, so the range changes and the position does not.
    QTest::newRow("range") << std::function<void(QScrollBar&)>([](QScrollBar& bar) { bar.setMaximum(300); });
    QTest::newRow("page") << std::function<void(QScrollBar&)>([](QScrollBar& bar) { bar.setPageStep(40); });
    QTest::newRow("length") << std::function<void(QScrollBar&)>([](QScrollBar& bar) { bar.resize(250, 16); });
    QTest::newRow("direction") << std::function<void(QScrollBar&)>(
        [](QScrollBar& bar) { bar.setLayoutDirection(Qt::RightToLeft); });
    // Reaches the key through the option's state flags, not through a field of its own.
    QTest::newRow("disabled") << std::function<void(QScrollBar&)>([](QScrollBar& bar) { bar.setEnabled(false); });
    // Setting a colour on the copy gives it a new cache key, which is how the kept bar notices a
    // new palette.
    QTest::newRow("palette") << std::function<void(QScrollBar&)>([](QScrollBar& bar) {
      QPalette dark = bar.palette();
      dark.setColor(QPalette::Button, Qt::darkBlue);
      dark.setColor(QPalette::Window, Qt::black);
      bar.setPalette(dark);
    });
  }
  void aBarDrawsAgainOnlyWhatChanged() {
    QFETCH(std::function<void(QScrollBar&)>, change);
    // Two styles keep the counts of the two bars apart. They are declared before the bars, so they
    // are destroyed after them.
    CountingStyle keptStyle;
    CountingStyle plainStyle;
    KeptScrollBar kept(Qt::Horizontal);
    QScrollBar plain(Qt::Horizontal);
    shape(kept, keptStyle);
    shape(plain, plainStyle);

    const QImage first = picture(kept);
    QCOMPARE(first, picture(plain));
    QCOMPARE(keptStyle.drawn, 1);
    // The second paint must give the same pixels while the count stays at 1, which shows that the
    // picture was copied.
    QCOMPARE(picture(kept), first);
    QCOMPARE(keptStyle.drawn, 1);

    change(kept);
    change(plain);
    const QImage changed = picture(kept);
    QCOMPARE(keptStyle.drawn, 2);
    QCOMPARE(changed, picture(plain));
    // Guards the row itself: a change that showed nothing would let the comparison above pass
    // without proving anything.
    QVERIFY(changed != first);
  }

  // Under the pointer or held, the bar shows its hovered or pressed part:
  // it is drawn each time, and kept again once it is neither.
  void aHoveredOrHeldBarIsDrawnAsAnyBar_data() {
    QTest::addColumn<std::function<void(QScrollBar&, bool)>>("touch");
    // Sets the attribute that underMouse() reads, so no real pointer has to be moved.
    QTest::newRow("hovered") << std::function<void(QScrollBar&, bool)>(
        [](QScrollBar& bar, bool on) { bar.setAttribute(Qt::WA_UnderMouse, on); });
    QTest::newRow("held") << std::function<void(QScrollBar&, bool)>(
        [](QScrollBar& bar, bool on) { bar.setSliderDown(on); });
  }
  void aHoveredOrHeldBarIsDrawnAsAnyBar() {
    QFETCH(std::function<void(QScrollBar&, bool)>, touch);
    CountingStyle style;
    KeptScrollBar bar(Qt::Horizontal);
    shape(bar, style);
    picture(bar);
    touch(bar, true);
    picture(bar);
    picture(bar);
    // One drawing for the first picture, then one for each of the two while touched: 1 + 2 = 3.
    QCOMPARE(style.drawn, 3);
    touch(bar, false);
    picture(bar);
    picture(bar);
    // The touched paints dropped the kept picture, so the first paint after release draws again
    // (4) and the second copies it (still 4).
    QCOMPARE(style.drawn, 4);
  }
};

ZELVAN_QT_TEST_MAIN(KeptScrollBarTest)
#include "kept_scroll_bar_test.moc"
