/*
 * Drives NativePlayback against a scripted plugin and checks what it does between its callers and
 * a player. Calls go down in order, with seek times turned from milliseconds into microseconds.
 * Events come back up with positions in whole milliseconds and a playing flag beside the state
 * name. Each test declares its plugin before the wrapper, so the plugin outlives it.
 */
#include "playback/playback.h"

#include <QTest>

#include "qt_test.h"
#include "scripted_playback.h"
#include "task_wait.h"

using zelvan::testing::failureOf;
using zelvan::testing::ScriptedPlayback;
using zelvan::testing::wait;
using zelvan::ui::NativePlayback;

class PlaybackTest : public QObject {
  Q_OBJECT

 private slots:
  void operationsReachThePlayerInOrder() {
    ScriptedPlayback plugin;
    NativePlayback playback(&plugin);
    wait(playback.stop());
    wait(playback.setSource("/tmp/rendered.wav"));
    wait(playback.seek(std::chrono::milliseconds(1'500)));
    wait(playback.resume());
    wait(playback.pause());
    QCOMPARE(plugin.log, (std::vector<std::string>{"stop", "source /tmp/rendered.wav", "seek 1500000", "resume",
                                                   "pause"}));
    // The failure has to come out of the awaited call as the same exception type with its code
    // intact.
    plugin.made->failNext = true;
    bool passedOn = false;
    try {
      wait(playback.resume());
    } catch (const channel::PluginFailure& failure) {
      passedOn = failure.code() == "output_failed";
    }
    QVERIFY(passedOn);
  }

  void eventsArriveAsWholeMillisecondsAndPlaying_data() {
    // Each row is a position as the player reports it and as the callback should get it. The
    // remainder is dropped, not rounded: 999 becomes 0 and 1,500,999 becomes 1,500.
    QTest::addColumn<qint64>("positionUs");
    QTest::addColumn<qint64>("positionMs");
    QTest::newRow("start") << qint64(0) << qint64(0);
    QTest::newRow("below a millisecond") << qint64(999) << qint64(0);
    QTest::newRow("after a seek") << qint64(1'500'999) << qint64(1'500);
    QTest::newRow("an hour in") << qint64(3'600'000'000) << qint64(3'600'000);
  }
  void eventsArriveAsWholeMillisecondsAndPlaying() {
    QFETCH(qint64, positionUs);
    QFETCH(qint64, positionMs);
    ScriptedPlayback plugin;
    NativePlayback playback(&plugin);
    std::vector<std::int64_t> positions;
    std::vector<QString> states;
    playback.onPosition([&](std::int64_t ms) { positions.push_back(ms); });
    playback.onState([&](bool playing, const QString& state) { states.push_back((playing ? "+" : "-") + state); });
    // Calls the registered listeners directly, in place of a real player. The exact lists expected
    // below also fail if the wrapper registers twice.
    for (const auto& listener : plugin.made->listeners) {
      listener.position(positionUs);
      for (const char* state : {"playing", "paused", "completed", "stopped"}) listener.state(state);
    }
    QCOMPARE(positions, std::vector<std::int64_t>{positionMs});
    QCOMPARE(states, (std::vector<QString>{"+playing", "-paused", "-completed", "-stopped"}));
  }

  void withoutAPlayerEveryOperationFails() {
    ScriptedPlayback plugin;
    // Disposing twice must reach the player once, and afterwards the wrapper behaves like one that
    // was given no plugin.
    NativePlayback disposed(&plugin);
    disposed.dispose();
    disposed.dispose();
    QCOMPARE(plugin.log, std::vector<std::string>{"dispose"});
    NativePlayback none(nullptr);
    for (NativePlayback* playback : {&disposed, &none}) {
      QCOMPARE(failureOf(playback->resume()).code(), QString("unsupported"));
      QCOMPARE(failureOf(playback->setSource("/tmp/a.wav")).code(), QString("unsupported"));
    }
  }
};

ZELVAN_QT_TEST_MAIN(PlaybackTest)
#include "playback_test.moc"
