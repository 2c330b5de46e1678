/*
 * Checks the window generator by running it over WAV files built in a temporary folder and
 * comparing windows, budget questions and failures with worked-out values. A test writes a source,
 * `run` starts the generator with a fixed budget, and `collect` reads each window's file before it
 * asks for the next, since they share one path. The cancel flag and the list of budget questions
 * are members, reset before each test. `cleanup` then requires that no window folder is left, so
 * removal is checked after success, failure and an early stop alike.
 */
#include "speech/transcription_windows.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/storage_failure.h"
#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::StorageFailure;
using zelvan::ui::TranscriptionWindow;
using zelvan::ui::transcriptionWindows;

namespace windows_fixture {

// A window as the consumer saw it, with its file's bytes at the time.
struct SeenWindow {
  std::int64_t start;
  std::int64_t count;
  QByteArray file;
};

struct Collected {
  std::vector<SeenWindow> windows;
  std::vector<std::int64_t> asked;  // what the budget was asked
};

QByteArray wavHeader(std::int64_t samples) {
  // The zero fill supplies the high bytes of the 16-bit fields, which are set below through their
  // low byte alone.
  QByteArray header(44, '\0');
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>(v >> (8 * i));
  };
  std::memcpy(header.data(), "RIFF", 4);
  put32(4, static_cast<std::uint32_t>(samples * 2 + 36));
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  header[20] = 1;
  header[22] = 1;
  put32(24, 16000);
  // Bytes per second, 16000 samples of 2 bytes; the 2 at offset 32 is the size of one sample
  // frame. The generator does not test these two fields but copies them into its windows, so the
  // whole-file comparisons cover them.
  put32(28, 32000);
  header[32] = 2;
  header[34] = 16;
  std::memcpy(header.data() + 36, "data", 4);
  put32(40, static_cast<std::uint32_t>(samples * 2));
  return header;
}

QByteArray pcm(const std::vector<std::int16_t>& samples) {
  QByteArray bytes(static_cast<qsizetype>(samples.size() * 2), '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bytes[static_cast<qsizetype>(2 * i)] = static_cast<char>(samples[i] & 0xff);
    bytes[static_cast<qsizetype>(2 * i + 1)] = static_cast<char>((samples[i] >> 8) & 0xff);
  }
  return bytes;
}

// Loud alternating samples of equal energy everywhere, with zeros over the
// 3200-sample blocks that start at `quiet`.
std::vector<std::int16_t> loudWithQuietBlocks(std::int64_t total, const std::vector<std::int64_t>& quiet) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(total));
  // Each loud sample has the same square, and a block's sum of 3200 × 81000000 is exact in a
  // double, so loud blocks tie exactly and the choice among them rests on order alone.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 == 0) ? 9000 : -9000;
  // A start in `quiet` must leave 3200 samples before the end, or the fill would run past the
  // vector.
  for (std::int64_t at : quiet) std::fill_n(samples.begin() + at, 3200, std::int16_t{0});
  return samples;
}

QCoro::Task<std::int64_t> answerBudget(std::int64_t budget, std::vector<std::int64_t>* asked, bool* cancelOnAsk,
                                       std::int64_t remaining) {
  asked->push_back(remaining);
  // Raises the cancel flag while the generator waits for its budget, so the next cancel test after
  // that wait is the one to fail.
  if (cancelOnAsk != nullptr) *cancelOnAsk = true;
  co_return std::int64_t(budget);
}

// Takes a pointer because `std::bind` stores copies: a flag bound by value would never show a
// later cancel.
void failWhenCancelled(const bool* cancelled) {
  if (*cancelled) throw StorageFailure("cancelled", "Transcription stopped.");
}

// Reads windows until the stream ends or `most` were seen.
QCoro::Task<Collected> collect(QCoro::AsyncGenerator<TranscriptionWindow> windows, std::vector<std::int64_t>* asked,
                               std::size_t most) {
  Collected seen;
  auto it = co_await windows.begin();
  while (it != windows.end()) {
    // The bytes are taken now because the next `++it` overwrites this file.
    QFile file((*it).path);
    file.open(QIODevice::ReadOnly);
    seen.windows.push_back({(*it).startSample, (*it).sampleCount, file.readAll()});
    // Leaving before `++it` means the generator is dropped while suspended at its yield, as when a
    // real consumer stops early.
    if (seen.windows.size() == most) break;
    co_await ++it;
  }
  // Copied after the loop, when the budget has been asked for the last time.
  seen.asked = *asked;
  co_return Collected(std::move(seen));
}

}  // namespace windows_fixture

using namespace windows_fixture;

class TranscriptionWindowsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString source_;
  bool cancelled_ = false;
  std::vector<std::int64_t> asked_;

  // The header counts `samples` alone, so a `trailer` makes the file longer than its header says.
  void writeSource(const std::vector<std::int16_t>& samples, const QByteArray& trailer = {}) {
    QFile file(source_);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(wavHeader(static_cast<std::int64_t>(samples.size())) + pcm(samples) + trailer);
  }

  QCoro::Task<Collected> run(std::int64_t budget, std::int64_t total, std::int64_t start, std::size_t most = 1000,
                             bool cancelOnAsk = false) {
    // The generator gets the addresses of `cancelled_` and `asked_`, so the fixture must outlive
    // the returned task; each test waits for it before it ends.
    auto windows = transcriptionWindows(source_, std::bind(failWhenCancelled, &cancelled_),
                                        std::bind(answerBudget, budget, &asked_, cancelOnAsk ? &cancelled_ : nullptr,
                                                  std::placeholders::_1),
                                        total, start);
    return collect(std::move(windows), &asked_, most);
  }

  int windowFolders() const {
    return static_cast<int>(QDir(dir_.path()).entryList({"asr-window-*"}, QDir::Dirs | QDir::NoDotAndDotDot).size());
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    source_ = dir_.filePath("recording.wav");
  }
  void init() {
    cancelled_ = false;
    asked_.clear();
  }
  // Qt Test runs this after each data row too, so each row is checked for a folder left behind.
  void cleanup() { QCOMPARE(windowFolders(), 0); }

  void oneBudgetGivesOneWindowOfAllSamples() {
    // The quiet block must have no effect: a window that reaches the end is not cut.
    const auto samples = loudWithQuietBlocks(48000, {20000});
    writeSource(samples);
    const Collected seen = wait(run(48000, 48000, 0));
    QCOMPARE(seen.windows.size(), std::size_t{1});
    QCOMPARE(seen.windows[0].count, 48000);
    QCOMPARE(seen.windows[0].file, wavHeader(48000) + pcm(samples));
    QCOMPARE(seen.asked, std::vector<std::int64_t>{48000});
  }

  void windowsCoverTheRestWithoutGapsFromAnyStart() {
    // With a budget of 40000 the searched tail is the last 10000 samples. The first window reads
    // 5000 to 45000, searches from 35000 and finds the quiet block at 36600, one step in. The
    // second reads 38200 to 78200, searches from 68200 and finds the one at 71400, two steps in.
    // Both blocks lie on the search grid, so each cut falls exactly 1600 samples after the block's
    // start.
    const auto samples = loudWithQuietBlocks(100000, {36600, 71400});
    writeSource(samples);
    const Collected seen = wait(run(40000, 100000, 5000));
    std::int64_t next = 5000;
    for (const SeenWindow& window : seen.windows) {
      QCOMPARE(window.start, next);
      const std::vector<std::int16_t> slice(samples.begin() + window.start,
                                            samples.begin() + window.start + window.count);
      QCOMPARE(window.file, wavHeader(window.count) + pcm(slice));
      next += window.count;
    }
    QCOMPARE(next, 100000);
    // The quiet blocks sit in the searched tails of the first two windows.
    QCOMPARE(seen.windows.size(), std::size_t{3});
    QCOMPARE(seen.windows.at(0).count, 38200 - 5000);
    QCOMPARE(seen.windows.at(1).count, 73000 - 38200);
    // The questions give what is left at each start: 100000 less 5000, 38200 and 73000. The last
    // 27000 fit the budget, so the third window runs to the end.
    QCOMPARE(seen.asked, (std::vector<std::int64_t>{95000, 61800, 27000}));
  }

  void cutsAtTheQuietestBlockOfTheTail_data() {
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<std::vector<std::int64_t>>("quiet");
    QTest::addColumn<qint64>("cut");
    // 480000: the tail is the last 80000 samples, from 400000.
    QTest::newRow("equal energy: first block's middle") << qint64(480000) << std::vector<std::int64_t>{} << qint64(401600);
    QTest::newRow("quiet first block") << qint64(480000) << std::vector<std::int64_t>{400000} << qint64(401600);
    QTest::newRow("quiet block inside") << qint64(480000) << std::vector<std::int64_t>{456000} << qint64(457600);
    // The last block tried starts at 476800, because 476800 + 3200 is exactly 480000; this row
    // would fail if the search stopped one block short.
    QTest::newRow("quiet last block") << qint64(480000) << std::vector<std::int64_t>{476800} << qint64(478400);
    QTest::newRow("quiet before the tail ignored") << qint64(480000) << std::vector<std::int64_t>{390000}
                                                   << qint64(401600);
    // The starts are listed late one first, so the result shows that position in the recording
    // decides, not the order of filling.
    QTest::newRow("equally quiet: the earlier") << qint64(480000) << std::vector<std::int64_t>{441600, 420800}
                                                << qint64(422400);
    // Below 320000 the tail is a quarter of the window.
    QTest::newRow("quarter tail") << qint64(40000) << std::vector<std::int64_t>{} << qint64(31600);
    // A quarter of 12800 is 3200, room for exactly one block, at 9600, whose middle is 11200. One
    // sample fewer leaves a tail of 3199 and no block, so the next row keeps the whole window.
    QTest::newRow("smallest cut window") << qint64(12800) << std::vector<std::int64_t>{} << qint64(11200);
    QTest::newRow("too short to cut") << qint64(12799) << std::vector<std::int64_t>{} << qint64(12799);
  }
  void cutsAtTheQuietestBlockOfTheTail() {
    QFETCH(qint64, budget);
    QFETCH(std::vector<std::int64_t>, quiet);
    QFETCH(qint64, cut);
    // The recording is longer than the largest budget, so the first window never reaches the end
    // and always goes through the search.
    writeSource(loudWithQuietBlocks(600000, quiet));
    const Collected seen = wait(run(budget, 600000, 0, 1));
    QCOMPARE(seen.windows.at(0).count, cut);
    QCOMPARE(seen.windows.at(0).file.size(), 44 + cut * 2);
  }

  void silenceCutsOneStepIntoTheTail() {
    // All blocks tie at zero energy, so the first one wins: 400000 + 1600. The remaining 198400
    // samples fit the budget and stay uncut.
    writeSource(std::vector<std::int16_t>(600000, 0));
    const Collected seen = wait(run(480000, 600000, 0));
    QCOMPARE(seen.windows.at(0).count, 401600);
    QCOMPARE(seen.windows.at(1).start, 401600);
    QCOMPARE(seen.windows.at(1).count, 600000 - 401600);
  }

  void startAtTheEndGivesNothing() {
    writeSource(std::vector<std::int16_t>(16000, 1));
    const Collected seen = wait(run(16000, 16000, 16000));
    QVERIFY(seen.windows.empty());
    // The budget is not consulted when nothing is left to transcribe.
    QVERIFY(seen.asked.empty());
  }

  void invalidSourcesAreRefusedUnchanged_data() {
    QTest::addColumn<int>("offset");  // byte to change, -1 none
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("trailer");
    QTest::addColumn<qint64>("total");
    // The header is right here and only the length differs: 2045 bytes instead of 2044.
    QTest::newRow("one extra byte") << -1 << 0 << QByteArray(1, '\0') << qint64(1000);
    QTest::newRow("total larger than data") << -1 << 0 << QByteArray() << qint64(1001);
    QTest::newRow("not RIFF") << 0 << int('X') << QByteArray() << qint64(1000);
    QTest::newRow("not WAVE") << 8 << int('X') << QByteArray() << qint64(1000);
    QTest::newRow("not PCM") << 20 << 3 << QByteArray() << qint64(1000);
    QTest::newRow("two channels") << 22 << 2 << QByteArray() << qint64(1000);
    // 16000 is 0x3e80, stored as 80 3e; changing the second byte to 7d gives 0x7d80, or 32128.
    QTest::newRow("another rate") << 25 << 0x7d << QByteArray() << qint64(1000);
    QTest::newRow("8-bit") << 34 << 8 << QByteArray() << qint64(1000);
    QTest::newRow("no data chunk") << 36 << int('L') << QByteArray() << qint64(1000);
    // 2000 is 0x07d0; a low byte of d2 states 2002 data bytes, while the file still holds 2000.
    QTest::newRow("data size off") << 40 << 0xd2 << QByteArray() << qint64(1000);
  }
  void invalidSourcesAreRefusedUnchanged() {
    QFETCH(int, offset);
    QFETCH(int, value);
    QFETCH(QByteArray, trailer);
    QFETCH(qint64, total);
    writeSource(std::vector<std::int16_t>(1000, 7), trailer);
    QFile file(source_);
    if (offset >= 0) {
      QVERIFY(file.open(QIODevice::ReadWrite));
      file.seek(offset);
      file.write(QByteArray(1, static_cast<char>(value)));
      file.close();
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Read after the byte was changed, so the last comparison tells whether the generator itself
    // touched the file.
    const QByteArray before = file.readAll();
    file.close();
    const StorageFailure failure = failureOf(run(1000, total, 0));
    QCOMPARE(failure.code(), QStringLiteral("audio_invalid"));
    QCOMPARE(failure.message(), QStringLiteral("The saved audio format is invalid. The original recording is retained."));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
  }

  void aShortFileIsRefused() {
    QFile file(source_);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One byte short of a header. All 44 bytes with a total of 0 would pass as an empty recording
    // and end without a window.
    file.write(wavHeader(0).left(43));
    file.close();
    QCOMPARE(failureOf(run(1000, 0, 0)).code(), QStringLiteral("audio_invalid"));
  }

  void badPositionsAndBudgetsAreRefused_data() {
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("start -1") << qint64(-1) << qint64(1000) << "invalid_checkpoint"
                              << "Saved transcription position is invalid.";
    QTest::newRow("start past the end") << qint64(16001) << qint64(1000) << "invalid_checkpoint"
                                        << "Saved transcription position is invalid.";
    // The budget rows fail inside the loop, once the folder exists, so `cleanup` also checks
    // removal on a failure; the start rows fail before a folder is made.
    QTest::newRow("budget 0") << qint64(0) << qint64(0) << "invalid_budget" << "The audio window budget is invalid.";
    QTest::newRow("budget negative") << qint64(100) << qint64(-5) << "invalid_budget"
                                     << "The audio window budget is invalid.";
  }
  void badPositionsAndBudgetsAreRefused() {
    QFETCH(qint64, start);
    QFETCH(qint64, budget);
    QFETCH(QString, code);
    QFETCH(QString, message);
    writeSource(std::vector<std::int16_t>(16000, 3));
    const StorageFailure failure = failureOf(run(budget, 16000, start));
    QCOMPARE(failure.code(), code);
    QCOMPARE(failure.message(), message);
  }

  void aCancelWhileTheBudgetIsAskedRemovesTheFolder() {
    writeSource(std::vector<std::int16_t>(16000, 3));
    const StorageFailure failure = failureOf(run(8000, 16000, 0, 1000, true));
    QCOMPARE(failure.code(), QStringLiteral("cancelled"));
    // One question shows that the test before the budget passed and the one straight after it
    // failed, before a window was written.
    QCOMPARE(asked_.size(), std::size_t{1});
  }

  void theFolderGoesWhenTheConsumerStops() {
    writeSource(std::vector<std::int16_t>(64000, 3));
    // Stops after the first of several windows, so the folder has to go with the dropped generator
    // rather than at the end of its loop.
    const Collected seen = wait(run(16000, 64000, 0, 1));
    QCOMPARE(seen.windows.size(), std::size_t{1});
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(TranscriptionWindowsTest)
#include "transcription_windows_test.moc"
