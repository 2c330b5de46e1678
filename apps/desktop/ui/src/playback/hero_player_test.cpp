#include "playback/hero_player.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>

#include "accessible_names.h"
#include "records/note.h"
#include "qt_test.h"
#include "widget_lookup.h"

using zelvan::ui::HeroPlayer;
using zelvan::ui::HeroPlayerInputs;

namespace player_fixture {

// The inputs of a recording the home screen may play, with the calls
// written down.
struct Calls {
  int toggles = 0;
  int tools = 0;
  std::vector<std::int64_t> seeks;
};

HeroPlayerInputs playable(Calls& calls, std::int64_t durationMs, std::int64_t positionMs, bool playing = false) {
  HeroPlayerInputs inputs;
  inputs.durationMs = durationMs;
  inputs.positionMs = positionMs;
  inputs.playing = playing;
  inputs.onToggle = [&calls] { ++calls.toggles; };
  inputs.onSeek = [&calls](std::int64_t ms) { calls.seeks.push_back(ms); };
  inputs.onTools = [&calls] { ++calls.tools; };
  return inputs;
}

QString spoken(QWidget* widget, QAccessible::Text text) {
  return QAccessible::queryAccessibleInterface(widget)->text(text);
}

}  // namespace player_fixture

using namespace player_fixture;

class HeroPlayerTest : public QObject {
  Q_OBJECT

 private slots:
  // Position and length texts, the slider's range and value, and what
  // assistive technology reads, for lengths and positions at the edges.
  void showsThePositionWithinTheLength_data() {
    QTest::addColumn<std::int64_t>("durationMs");
    QTest::addColumn<std::int64_t>("positionMs");
    QTest::addColumn<QString>("position");
    QTest::addColumn<QString>("length");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::newRow("no length") << std::int64_t{0} << std::int64_t{0} << "00:00" << "00:00" << 1 << 0;
    QTest::newRow("past the length") << std::int64_t{61'000} << std::int64_t{90'000} << "01:01" << "01:01"
                                     << 61'000 << 61'000;
    QTest::newRow("before the start") << std::int64_t{61'000} << std::int64_t{-5} << "00:00" << "01:01" << 61'000
                                      << 0;
    QTest::newRow("within") << std::int64_t{6'000'000} << std::int64_t{59'999} << "00:59" << "100:00" << 6'000'000
                            << 59'999;
  }
  void showsThePositionWithinTheLength() {
    QFETCH(std::int64_t, durationMs);
    QFETCH(std::int64_t, positionMs);
    QFETCH(QString, position);
    QFETCH(QString, length);
    QFETCH(int, maximum);
    QFETCH(int, value);
    Calls calls;
    HeroPlayer player(playable(calls, durationMs, positionMs));
    QCOMPARE(player.position()->text(), position);
    QCOMPARE(player.length()->text(), length);
    QCOMPARE(player.slider()->maximum(), maximum);
    QCOMPARE(player.slider()->value(), value);
    QCOMPARE(spoken(player.slider(), QAccessible::Value), position + " of " + length);
    QCOMPARE(spoken(player.slider(), QAccessible::Description), position + " of " + length);
    QCOMPARE(player.objectName(), QStringLiteral("persistent-note-player"));
    QVERIFY(desktop_testing::unnamedControls(&player).isEmpty());
  }

  // A recording without length gets no actions from the home screen:
  // nothing can be pressed or dragged but the tools.
  void withoutActionsOnlyTheToolsWork() {
    Calls calls;
    HeroPlayerInputs inputs = playable(calls, 0, 0);
    inputs.onToggle = nullptr;
    inputs.onSeek = nullptr;
    HeroPlayer player(inputs);
    QVERIFY(!player.toggle()->isEnabled());
    QVERIFY(!player.slider()->isEnabled());
    player.tools()->click();
    QCOMPARE(calls.tools, 1);
    QVERIFY(desktop_testing::unnamedControls(&player).isEmpty());
  }

  // An action that hands the player new inputs (the home rebuilds it when
  // playing starts) finishes with what it captured.
  void anActionMayReplaceTheInputs() {
    Calls calls;
    HeroPlayer* shown = nullptr;
    HeroPlayerInputs inputs = playable(calls, 10'000, 0);
    const std::string note(64, 'n');
    std::string played;
    inputs.onToggle = [&shown, &calls, &played, note] {
      shown->setInputs(playable(calls, 10'000, 0, true));
      played = note;
    };
    HeroPlayer player(inputs);
    shown = &player;
    player.toggle()->click();
    QCOMPARE(played, note);
    player.toggle()->click();
    QCOMPARE(calls.toggles, 1);
  }

  // The play button names what it does and follows the playing flag.
  void theToggleNamesItsAction() {
    Calls calls;
    HeroPlayer player(playable(calls, 10'000, 0));
    QCOMPARE(player.toggle()->toolTip(), QStringLiteral("Play recording"));
    QCOMPARE(desktop_testing::accessibleName(player.toggle()), QStringLiteral("Play recording"));
    player.setInputs(playable(calls, 10'000, 500, true));
    QCOMPARE(player.toggle()->toolTip(), QStringLiteral("Pause playback"));
    QCOMPARE(desktop_testing::accessibleName(player.toggle()), QStringLiteral("Pause playback"));
    QCOMPARE(desktop_testing::accessibleName(player.tools()), QStringLiteral("Recording and playback tools"));
    player.toggle()->click();
    QCOMPARE(calls.toggles, 1);
    QVERIFY(calls.seeks.empty());
  }

  // Releasing a drag seeks once, to the nearest millisecond with halves
  // away from zero; positions reported meanwhile do not move the thumb.
  void aDragSeeksOnceAtRelease_data() {
    QTest::addColumn<double>("released");
    QTest::addColumn<std::int64_t>("seek");
    QTest::newRow("half up") << 12'345.5 << std::int64_t{12'346};
    QTest::newRow("below half") << 12'345.49 << std::int64_t{12'345};
    QTest::newRow("past the end") << 99'000.0 << std::int64_t{60'000};
  }
  void aDragSeeksOnceAtRelease() {
    QFETCH(double, released);
    QFETCH(std::int64_t, seek);
    Calls calls;
    HeroPlayer player(playable(calls, 60'000, 1'000, true));
    player.slider()->setSliderDown(true);
    player.dragTo(30'000);
    player.setInputs(playable(calls, 60'000, 2'000, true));
    QCOMPARE(player.slider()->value(), 1'000);
    QCOMPARE(player.position()->text(), QStringLiteral("00:30"));
    player.dragTo(released);
    player.setInputs(playable(calls, 60'000, 3'000, true));
    QVERIFY(calls.seeks.empty());
    player.slider()->setSliderDown(false);
    QCOMPARE(calls.seeks, std::vector<std::int64_t>{seek});
    QVERIFY(!player.dragValue());
    player.setInputs(playable(calls, 60'000, 4'000, true));
    QCOMPARE(player.slider()->value(), 4'000);
    QCOMPARE(player.position()->text(), QStringLiteral("00:04"));
    QCOMPARE(calls.seeks.size(), std::size_t{1});
  }

  // The slider's own drag reaches the same path; keyboard steps seek once
  // they pause.
  void theSliderDrivesTheSeek() {
    Calls calls;
    HeroPlayer player(playable(calls, 60'000, 0));
    player.slider()->setSliderDown(true);
    player.slider()->setSliderPosition(20'000);
    player.slider()->setSliderPosition(25'000);
    QCOMPARE(player.position()->text(), QStringLiteral("00:25"));
    QVERIFY(calls.seeks.empty());
    player.slider()->setSliderDown(false);
    QCOMPARE(calls.seeks, std::vector<std::int64_t>{25'000});
    player.setInputs(playable(calls, 60'000, 25'000));
    player.slider()->setFocus();
    QTest::keyClick(player.slider(), Qt::Key_Right);
    QTRY_COMPARE(calls.seeks, (std::vector<std::int64_t>{25'000, 30'000}));
  }

  // A click on the groove of a long recording moves the thumb to the click
  // and seeks there once, as a drag of no length; a click on the thumb
  // does not seek.
  void aClickOnTheGrooveSeeksThereOnce_data() {
    QTest::addColumn<double>("fraction");
    QTest::newRow("at 90 %") << 0.9;
    QTest::newRow("at 10 %") << 0.1;
    QTest::newRow("at the far end") << 1.0;
  }
  void aClickOnTheGrooveSeeksThereOnce() {
    QFETCH(double, fraction);
    Calls calls;
    QWidget window;
    auto* player = new HeroPlayer(playable(calls, 3'600'000, 24'000, true), &window);
    window.resize(900, 60);
    player->resize(900, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    zelvan::ui::PlayerSlider* slider = player->slider();
    const int x = std::min(int(slider->width() * fraction), slider->width() - 1);
    const QPoint at(x, slider->height() / 2);
    const int expected = slider->valueAt(x);
    QVERIFY(std::abs(expected - int(3'600'000 * fraction)) < 3'600'000 / 20);
    QTest::mouseClick(slider, Qt::LeftButton, {}, at);
    QCOMPARE(calls.seeks, std::vector<std::int64_t>{expected});
    QTest::qWait(2 * int(HeroPlayer::kStepsPause.count()));
    QCOMPARE(calls.seeks, std::vector<std::int64_t>{expected});
    QVERIFY(!player->dragValue());
    // The player plays from there: the thumb sits under the pointer, and a
    // click on it seeks no more.
    player->setInputs(playable(calls, 3'600'000, expected, true));
    QCOMPARE(slider->value(), expected);
    QTest::mouseClick(slider, Qt::LeftButton, {}, at);
    QTest::qWait(2 * int(HeroPlayer::kStepsPause.count()));
    QCOMPARE(calls.seeks.size(), std::size_t{1});
  }

  // The thumb pressed and held without moving while the player's
  // positions come in, then let go with the player paused further on: the
  // position text, the slider's value and what assistive technology reads
  // tell the same place at each point, the held one and then the player's.
  void theReadingIsTheThumbsHeldAndLetGo() {
    Calls calls;
    QWidget window;
    auto* player = new HeroPlayer(playable(calls, 20'000, 0, true), &window);
    window.resize(900, 60);
    player->resize(900, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    zelvan::ui::PlayerSlider* slider = player->slider();
    const auto agree = [&](std::int64_t ms, const char* when) {
      const QString position = zelvan::ui::formatTime(ms);
      QVERIFY2(player->position()->text() == position, qPrintable(QString(when) + ": " + player->position()->text()));
      QVERIFY2(slider->value() == ms, qPrintable(QString(when) + ": value " + QString::number(slider->value())));
      QAccessibleInterface* read = QAccessible::queryAccessibleInterface(slider);
      QCOMPARE(read->valueInterface()->currentValue().toLongLong(), qlonglong(ms));
      QCOMPARE(read->text(QAccessible::Value), position + " of 00:20");
    };
    agree(0, "at the start");
    if (QTest::currentTestFailed()) return;
    // On the thumb, which stands at the groove's start.
    const QPoint thumb(1, slider->height() / 2);
    QCOMPARE(slider->valueAt(thumb.x()), 0);
    QTest::mousePress(slider, Qt::LeftButton, {}, thumb);
    QVERIFY(slider->isSliderDown());
    player->setInputs(playable(calls, 20'000, 1'500, true));
    agree(slider->value(), "held");
    if (QTest::currentTestFailed()) return;
    player->setInputs(playable(calls, 20'000, 2'000, false));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, thumb);
    QVERIFY(!slider->isSliderDown());
    agree(2'000, "let go");
    if (QTest::currentTestFailed()) return;
    QVERIFY(calls.seeks.empty());
  }

  // A burst of steps on a long recording (a held key, page steps) moves the thumb and the position text at each step, is not
  // moved back by the player's positions meanwhile, and seeks once, to
  // where the steps stopped.
  void aBurstOfStepsSeeksOnce_data() {
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("count");
    QTest::addColumn<std::int64_t>("end");
    QTest::newRow("Right held") << "right" << 40 << std::int64_t{600'000 + 40 * 5'000};
    QTest::newRow("Page Up held") << "page up" << 30 << std::int64_t{600'000 + 30 * 15'000};
    QTest::newRow("Left held") << "left" << 40 << std::int64_t{600'000 - 40 * 5'000};
    QTest::newRow("page steps of assistive technology") << "page" << 60 << std::int64_t{600'000 + 60 * 15'000};
  }
  void aBurstOfStepsSeeksOnce() {
    QFETCH(QString, steps);
    QFETCH(int, count);
    QFETCH(std::int64_t, end);
    Calls calls;
    HeroPlayer player(playable(calls, 3'600'000, 600'000, true));
    player.slider()->setFocus();
    for (int step = 0; step < count; ++step) {
      if (steps == "right") QTest::keyClick(player.slider(), Qt::Key_Right);
      if (steps == "left") QTest::keyClick(player.slider(), Qt::Key_Left);
      if (steps == "page up") QTest::keyClick(player.slider(), Qt::Key_PageUp);
      if (steps == "page") player.slider()->triggerAction(QAbstractSlider::SliderPageStepAdd);
      // The player goes on reporting while the steps come.
      player.setInputs(playable(calls, 3'600'000, 600'000 + step * 100, true));
      if (step % 5 == 0) QTest::qWait(20);
    }
    QCOMPARE(player.slider()->value(), int(end));
    QCOMPARE(player.position()->text(), zelvan::ui::formatTime(end));
    QVERIFY(calls.seeks.empty());
    QTRY_COMPARE(calls.seeks, std::vector<std::int64_t>{end});
    QTest::qWait(2 * int(HeroPlayer::kStepsPause.count()));
    QCOMPARE(calls.seeks, std::vector<std::int64_t>{end});
    QVERIFY(!player.dragValue());
  }

  // The toggle pressed right after steps, before they seek: while playing
  // it pauses and the steps never seek (else the audio would go on from
  // where they stopped after the pause), as when playing stops by a Pause
  // elsewhere; while paused it plays from there.
  void aPauseAfterStepsWinsOverThem_data() {
    QTest::addColumn<bool>("playing");
    QTest::addColumn<bool>("toggle");
    QTest::addColumn<int>("toggles");
    QTest::addColumn<std::vector<std::int64_t>>("seeks");
    QTest::newRow("the toggle while playing") << true << true << 1 << std::vector<std::int64_t>{};
    QTest::newRow("a Pause elsewhere") << true << false << 0 << std::vector<std::int64_t>{};
    QTest::newRow("the toggle while paused") << false << true << 0 << std::vector<std::int64_t>{1'000};
  }
  void aPauseAfterStepsWinsOverThem() {
    QFETCH(bool, playing);
    QFETCH(bool, toggle);
    QFETCH(int, toggles);
    QFETCH(std::vector<std::int64_t>, seeks);
    Calls calls;
    HeroPlayer player(playable(calls, 20'000, 6'000, playing));
    player.slider()->setFocus();
    QTest::keyClick(player.slider(), Qt::Key_Left);
    if (toggle) {
      player.toggle()->click();
    } else {
      player.setInputs(playable(calls, 20'000, 6'000, false));
    }
    QCOMPARE(calls.toggles, toggles);
    QCOMPARE(calls.seeks, seeks);
    QTest::qWait(2 * int(HeroPlayer::kStepsPause.count()));
    QCOMPARE(calls.toggles, toggles);
    QCOMPARE(calls.seeks, seeks);
    QVERIFY(!player.dragValue());
    if (playing) QCOMPARE(player.position()->text(), zelvan::ui::formatTime(6'000));
  }
};

ZELVAN_QT_TEST_MAIN(HeroPlayerTest)
#include "hero_player_test.moc"
