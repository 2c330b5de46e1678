#include "audio/wav_player.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "qt_test.h"

using host::audio::readWavHeader;
using host::audio::WavData;

namespace wav_fixture {

QByteArray le(std::uint32_t value, int width) {
  QByteArray bytes;
  for (int i = 0; i < width; ++i) bytes.append(static_cast<char>((value >> (8 * i)) & 0xff));
  return bytes;
}

struct Format {
  std::uint32_t tag;
  std::uint32_t channels;
  std::uint32_t rate;
  std::uint32_t bits;
};
constexpr Format kEngineFormat{1, 1, 16'000, 16};

QByteArray formatChunk(const Format& format) {
  const std::uint32_t align = format.channels * format.bits / 8;
  return "fmt " + le(16, 4) + le(format.tag, 2) + le(format.channels, 2) + le(format.rate, 4) +
         le(format.rate * align, 4) + le(align, 2) + le(format.bits, 2);
}

QByteArray wav(const QByteArray& chunks) { return "RIFF" + le(std::uint32_t(4 + chunks.size()), 4) + "WAVE" + chunks; }

QByteArray dataChunk(const QByteArray& samples, std::uint32_t declared) { return "data" + le(declared, 4) + samples; }

// A file of `seconds` of silence in the engine's format. The samples are
// left a hole in the file, so that an hour costs no disk.
bool writeSilence(const QString& path, int seconds) {
  const std::uint32_t bytes = std::uint32_t(seconds) * 32'000;
  QFile out(path);
  const QByteArray header = wav(formatChunk(kEngineFormat) + dataChunk(QByteArray(), bytes));
  return out.open(QIODevice::WriteOnly) && out.write(header) == header.size() && out.resize(header.size() + bytes);
}

// Keeps every state `player` reports in `states` and its last position in `lastUs`.
void listenTo(channel::AudioPlayer& player, std::vector<std::string>& states, std::int64_t& lastUs) {
  channel::AudioPlayer::Listener listener;
  listener.state = [&states](const std::string& state) { states.push_back(state); };
  listener.position = [&lastUs](std::int64_t us) { lastUs = us; };
  player.listen(listener);
}

// What a burst asks of the player while it plays: seeks forward, far apart.
enum class Burst {
  seeks,
  // Each seek followed by a play, as the player strip seeks.
  seeksWithPlays,
  // Pauses and plays between some of the seeks.
  seeksWithPausesAndPlays,
};
// How the burst reaches the player.
enum class Delivery {
  // One call after another, the event loop not turning between them.
  inARow,
  // Each from the event loop, all queued at once.
  queued,
  // The first at once, each of the others queued as the one before it
  // begins: they arrive while the output restarts.
  chained,
};

// The player's operations that fail do so before they return; the failure
// is rethrown here.
QCoro::Task<> settleInto(QCoro::Task<> task, std::exception_ptr& failure) {
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
}
void finish(QCoro::Task<> task) {
  std::exception_ptr failure;
  settleInto(std::move(task), failure);
  if (failure) std::rethrow_exception(failure);
}

// A player on the system clock with `bytes` of samples in the engine's
// format loaded, every state it reports kept in `states` and its last
// position in `lastUs`.
struct LoadedPlayer {
  LoadedPlayer(const QString& path, int bytes) {
    QFile out(path);
    if (out.open(QIODevice::WriteOnly))
      out.write(wav(formatChunk(kEngineFormat) + dataChunk(QByteArray(bytes, '\x10'), std::uint32_t(bytes))));
    out.close();
    listenTo(*player, states, lastUs);
    finish(player->setSource(path.toStdString()));
  }
  ~LoadedPlayer() { player->dispose(); }

  channel::SystemClock clock;
  host::audio::WavPlayback playback{clock};
  std::unique_ptr<channel::AudioPlayer> player = playback.createPlayer();
  std::vector<std::string> states;
  std::int64_t lastUs = -1;
};

}  // namespace wav_fixture

using namespace wav_fixture;
Q_DECLARE_METATYPE(Burst)
Q_DECLARE_METATYPE(Delivery)

class WavPlayerTest : public QObject {
  Q_OBJECT

 private slots:
  void headersOfTheEnginesFormatAreFound_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("bytes");
    const QByteArray samples(3'200, '\x01');
    QTest::newRow("plain") << wav(formatChunk(kEngineFormat) + dataChunk(samples, 3'200)) << qint64(44) << qint64(3'200);
    QTest::newRow("a list chunk before the audio")
        << wav(formatChunk(kEngineFormat) + "LIST" + le(3, 4) + "abc" + QByteArray(1, '\0') + dataChunk(samples, 3'200))
        << qint64(56) << qint64(3'200);
    QTest::newRow("declared longer than the file") << wav(formatChunk(kEngineFormat) + dataChunk(samples, 0xFFFFFFFF))
                                                   << qint64(44) << qint64(3'200);
    QTest::newRow("odd tail dropped") << wav(formatChunk(kEngineFormat) + dataChunk(samples + "x", 3'201)) << qint64(44)
                                      << qint64(3'200);
  }
  void headersOfTheEnginesFormatAreFound() {
    QFETCH(QByteArray, file);
    QFETCH(qint64, offset);
    QFETCH(qint64, bytes);
    QTemporaryDir folder;
    QFile out(folder.filePath("a.wav"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();
    const WavData data = readWavHeader(out.fileName().toStdString());
    QCOMPARE(qint64(data.offset), offset);
    QCOMPARE(qint64(data.bytes), bytes);
  }

  void otherFilesFailClearly_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("detail");
    const QByteArray samples(320, '\x01');
    QTest::newRow("missing") << QByteArray() << "source_unavailable" << "could not be opened";
    QTest::newRow("not RIFF") << QByteArray("ID3\x03 some mp3 bytes") << "unsupported_format" << "not WAV";
    QTest::newRow("stereo") << wav(formatChunk({1, 2, 16'000, 16}) + dataChunk(samples, 320)) << "unsupported_format"
                            << "not mono";
    QTest::newRow("44.1 kHz") << wav(formatChunk({1, 1, 44'100, 16}) + dataChunk(samples, 320))
                              << "unsupported_format" << "not 16 kHz";
    QTest::newRow("8-bit") << wav(formatChunk({1, 1, 16'000, 8}) + dataChunk(samples, 320)) << "unsupported_format"
                           << "not 16-bit";
    QTest::newRow("float") << wav(formatChunk({3, 1, 16'000, 32}) + dataChunk(samples, 320))
                           << "unsupported_format" << "not PCM";
    QTest::newRow("audio before its format") << wav(dataChunk(samples, 320) + formatChunk(kEngineFormat))
                                             << "unsupported_format" << "no format before";
    QTest::newRow("no audio") << wav(formatChunk(kEngineFormat)) << "unsupported_format" << "no audio";
    QTest::newRow("cut in the format") << wav(formatChunk(kEngineFormat)).left(30) << "unsupported_format" << "damaged";
  }
  void otherFilesFailClearly() {
    QFETCH(QByteArray, file);
    QFETCH(QString, code);
    QFETCH(QString, detail);
    QTemporaryDir folder;
    const QString path = folder.filePath("a.wav");
    if (!file.isEmpty()) {
      QFile out(path);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(file);
    }
    channel::FakeClock clock;
    host::audio::WavPlayback playback(clock);
    auto player = playback.createPlayer();
    QString failure;
    try {
      finish(player->setSource(path.toStdString()));
    } catch (const channel::PluginFailure& error) {
      failure = QString::fromStdString(error.code()) + ": " + error.what();
    }
    QVERIFY2(failure.startsWith(code + ": ") && failure.contains(detail), qPrintable(failure));
    // Nothing loaded: playing fails too.
    QString resumed;
    try {
      finish(player->resume());
    } catch (const channel::PluginFailure& error) {
      resumed = QString::fromStdString(error.code());
    }
    QCOMPARE(resumed, QString("no_source"));
  }

  // Played from near its end, or from its end, the audio runs out: the
  // player tells "completed" once, and reports the end as its position.
  void playingFromNearTheEndCompletes_data() {
    QTest::addColumn<int>("fromMs");
    QTest::addColumn<bool>("seekWhilePlaying");
    QTest::newRow("100 ms before the end") << 1'900 << false;
    QTest::newRow("300 ms before the end") << 1'700 << false;
    QTest::newRow("a second before the end") << 1'000 << false;
    QTest::newRow("the end, while playing") << 2'000 << true;
    QTest::newRow("50 ms before the end, while playing") << 1'950 << true;
  }
  void playingFromNearTheEndCompletes() {
    QFETCH(int, fromMs);
    QFETCH(bool, seekWhilePlaying);
    QTemporaryDir folder;
    LoadedPlayer loaded(folder.filePath("two seconds.wav"), 64'000);
    auto [player, states, lastUs] = std::tie(loaded.player, loaded.states, loaded.lastUs);
    if (seekWhilePlaying) finish(player->resume());
    finish(player->seek(std::chrono::milliseconds(fromMs)));
    if (!seekWhilePlaying) finish(player->resume());
    QTRY_VERIFY_WITH_TIMEOUT(!states.empty() && states.back() == "completed", 5'000);
    QCOMPARE(std::count(states.begin(), states.end(), std::string("completed")), 1);
    QCOMPARE(lastUs, std::int64_t(2'000'000));
  }

  // Played to its end, a recording whose length is no whole number of
  // milliseconds plays again from its start when the interface seeks back
  // to the end it was told (in whole milliseconds) and plays: it does not
  // play the half millisecond left and keep "playing" while the output
  // starts up.
  void playingAgainFromTheToldEndStartsOver() {
    QTemporaryDir folder;
    LoadedPlayer loaded(folder.filePath("two seconds and a half millisecond.wav"), 64'016);
    auto [player, states, lastUs] = std::tie(loaded.player, loaded.states, loaded.lastUs);
    finish(player->seek(std::chrono::milliseconds(1'700)));
    finish(player->resume());
    QTRY_VERIFY_WITH_TIMEOUT(!states.empty() && states.back() == "completed", 5'000);
    QCOMPARE(lastUs, std::int64_t(2'000'500));
    finish(player->seek(std::chrono::milliseconds(lastUs / 1000)));
    finish(player->resume());
    QCOMPARE(states.back(), std::string("playing"));
    QTRY_VERIFY2_WITH_TIMEOUT(lastUs < 1'000'000, qPrintable(QString("at %1 us").arg(lastUs)), 3'000);
    QCOMPARE(states.back(), std::string("playing"));
  }

  // Bursts of seeks while a recording plays, short or an hour long: every
  // seek restarts the output, and the player goes on playing from where
  // the last seek asked, and stops cleanly when it is let go.
  void seekingInBurstsWhilePlayingPlaysFromTheLastSeek_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<Burst>("burst");
    QTest::addColumn<Delivery>("delivery");
    const std::pair<const char*, int> lengths[] = {{"30 seconds", 30}, {"2 minutes", 120}, {"an hour", 3'600}};
    const std::tuple<const char*, Burst, Delivery> patterns[] = {
        {"seeks in a row", Burst::seeks, Delivery::inARow},
        {"seeks queued", Burst::seeks, Delivery::queued},
        {"seeks and plays queued", Burst::seeksWithPlays, Delivery::queued},
        {"seeks and plays chained", Burst::seeksWithPlays, Delivery::chained},
        {"seeks, pauses and plays chained", Burst::seeksWithPausesAndPlays, Delivery::chained},
    };
    for (const auto& [length, seconds] : lengths) {
      for (const auto& [name, burst, delivery] : patterns) {
        QTest::newRow(qPrintable(QString("%1, %2").arg(length, name))) << seconds << burst << delivery;
      }
    }
  }
  void seekingInBurstsWhilePlayingPlaysFromTheLastSeek() {
    QFETCH(int, seconds);
    QFETCH(Burst, burst);
    QFETCH(Delivery, delivery);
    QTemporaryDir folder;
    const QString path = folder.filePath("long.wav");
    QVERIFY(writeSilence(path, seconds));
    channel::SystemClock clock;
    host::audio::WavPlayback playback(clock);
    auto player = playback.createPlayer();
    std::vector<std::string> states;
    std::int64_t lastUs = -1;
    listenTo(*player, states, lastUs);
    finish(player->setSource(path.toStdString()));
    finish(player->resume());

    // Steps within the first three quarters.
    constexpr int kSteps = 8;
    const auto stepMs = [seconds](int step) { return std::int64_t(seconds) * 1000 * (step + 1) / (kSteps + 3); };
    std::int64_t wantedMs = -1;  // where the seek begun last asked for
    std::vector<std::function<void()>> calls;
    for (int step = 0; step < kSteps; ++step) {
      calls.push_back([&, step] {
        wantedMs = stepMs(step);
        finish(player->seek(std::chrono::milliseconds(wantedMs)));
      });
      const bool pauses = burst == Burst::seeksWithPausesAndPlays && step % 2 == 0;
      if (pauses) calls.push_back([&] { finish(player->pause()); });
      if (burst == Burst::seeksWithPlays || pauses || step == kSteps - 1) {
        calls.push_back([&] { finish(player->resume()); });
      }
    }
    std::size_t begun = 0;
    std::size_t ended = 0;
    std::function<void()> next = [&] {
      const std::size_t call = begun++;
      if (delivery == Delivery::chained && begun < calls.size()) QTimer::singleShot(0, next);
      calls[call]();
      ++ended;
    };
    switch (delivery) {
      case Delivery::inARow:
        while (begun < calls.size()) next();
        break;
      case Delivery::queued:
        for (std::size_t call = 0; call < calls.size(); ++call) QTimer::singleShot(0, next);
        break;
      case Delivery::chained:
        next();
        break;
    }
    QTRY_COMPARE_WITH_TIMEOUT(ended, calls.size(), 10'000);
    QCOMPARE(states.back(), std::string("playing"));
    // Playing on from there, not from an earlier step.
    const std::int64_t wantedUs = wantedMs * 1000;
    const auto where = [&] { return QString("at %1 us, %2 us asked").arg(lastUs).arg(wantedUs); };
    QTRY_VERIFY2_WITH_TIMEOUT(lastUs > wantedUs, qPrintable(where()), 5'000);
    QVERIFY2(lastUs < wantedUs + 3'000'000, qPrintable(where()));
    QCOMPARE(std::count(states.begin(), states.end(), std::string("completed")), 0);

    // Let go, nothing of it is left running: a timer of the player left
    // behind would fire within two of its intervals.
    player->dispose();
    player.reset();
    QTest::qWait(250);
  }

  // A program that played ends cleanly, however soon after the start of
  // the play it ends: nothing of the output is torn down beside the work
  // of its own thread, at the player's end or at the process's.
  void aProgramThatPlayedEndsCleanly() {
    QTemporaryDir folder;
    const QString path = folder.filePath("a second.wav");
    QVERIFY(writeSilence(path, 1));
    for (int run = 0; run < 60; ++run) {
      QProcess probe;
      probe.start(QStringLiteral(ZELVAN_PLAYBACK_EXIT_PROBE), {path, QString::number(run % 40)});
      QVERIFY(probe.waitForFinished(30'000));
      QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0,
               qPrintable(QString("run %1, after %2 ms: %3 %4: %5")
                              .arg(run)
                              .arg(run % 40)
                              .arg(probe.exitStatus() == QProcess::NormalExit ? "exit status" : "killed by signal")
                              .arg(probe.exitCode())
                              .arg(QString::fromLocal8Bit(probe.readAllStandardError()))));
    }
  }
};

ZELVAN_QT_TEST_MAIN(WavPlayerTest)
#include "wav_player_test.moc"
