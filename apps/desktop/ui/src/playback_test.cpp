/*
 * Tests NativePlayback with a fake plugin defined here, without sound or a server. The fake player
 * writes each request into a log owned by the plugin, and keeps the listeners it is given so that
 * a test can raise events by hand. The tests compare that log with the calls made, feed positions
 * and states back through the listeners, and check the failures reported when there is no player.
 */
#include "playback.h"

#include <QTest>

#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::NativePlayback;

namespace playback_fixture {

// A player that logs what it is asked and fails when told to.
class ScriptedPlayer final : public channel::AudioPlayer {
 public:
  // Holds a reference to the log, so whoever owns the log must outlive the player. The entries can
  // still be read after the player is gone.
  explicit ScriptedPlayer(std::vector<std::string>& log) : log_(log) {}
  QCoro::Task<> setSource(std::string path) override { return step("source " + path); }
  QCoro::Task<> seek(std::chrono::microseconds position) override {
    // Logs microseconds, which makes the unit conversion visible: a seek to 1,500 ms reads as
    // 1500000.
    return step("seek " + std::to_string(position.count()));
  }
  QCoro::Task<> resume() override { return step("resume"); }
  QCoro::Task<> pause() override { return step("pause"); }
  QCoro::Task<> stop() override { return step("stop"); }
  void dispose() override {
    log_.push_back("dispose");
    listeners.clear();
  }
  void listen(Listener listener) override { listeners.push_back(std::move(listener)); }

  std::vector<Listener> listeners;
  // A non-empty text makes the next step fail; what the text says does not matter.
  std::string failNext;

 private:
  // Shared by the asynchronous operations. The entry is taken by value, so the coroutine owns its
  // copy of the temporary built by the caller.
  QCoro::Task<> step(std::string entry) {
    log_.push_back(entry);
    // The request is logged before it fails, and the exchange clears the flag first, so one
    // setting causes one failure.
    if (!std::exchange(failNext, {}).empty()) throw channel::PluginFailure("output_failed", "No output.");
    co_return;
  }
  std::vector<std::string>& log_;
};

class ScriptedPlayback final : public channel::AudioPlayback {
 public:
  std::unique_ptr<channel::AudioPlayer> createPlayer() override {
    auto player = std::make_unique<ScriptedPlayer>(log);
    // A plain pointer for the tests to reach the player, whose ownership goes to the caller. It is
    // valid only while that caller keeps the player.
    made = player.get();
    return player;
  }
  std::vector<std::string> log;
  ScriptedPlayer* made = nullptr;
};

}  // namespace playback_fixture

using namespace playback_fixture;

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
    // The flag is set after the log was compared, so the failing resume does not disturb the
    // expected list.
    plugin.made->failNext = "yes";
    bool passedOn = false;
    try {
      wait(playback.resume());
    } catch (const channel::PluginFailure& failure) {
      passedOn = failure.code() == "output_failed";
    }
    QVERIFY(passedOn);
  }

  void eventsArriveAsWholeMillisecondsAndPlaying_data() {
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
    // The plus or minus sign recorded with each state shows the flag that came with it; among
    // these four states, just "playing" sets it.
    for (const auto& listener : plugin.made->listeners) {
      listener.position(positionUs);
      for (const char* state : {"playing", "paused", "completed", "stopped"}) listener.state(state);
    }
    QCOMPARE(positions, std::vector<std::int64_t>{positionMs});
    QCOMPARE(states, (std::vector<QString>{"+playing", "-paused", "-completed", "-stopped"}));
  }

  void withoutAPlayerEveryOperationFails() {
    ScriptedPlayback plugin;
    NativePlayback disposed(&plugin);
    disposed.dispose();
    disposed.dispose();
    QCOMPARE(plugin.log, std::vector<std::string>{"dispose"});
    NativePlayback none(nullptr);
    // One wrapper lost its player and the other never had one, and both must give the same error
    // code.
    for (NativePlayback* playback : {&disposed, &none}) {
      QCOMPARE(failureOf(playback->resume()).code(), QString("unsupported"));
      QCOMPARE(failureOf(playback->setSource("/tmp/a.wav")).code(), QString("unsupported"));
    }
  }
};

ZELVAN_QT_TEST_MAIN(PlaybackTest)
#include "playback_test.moc"
