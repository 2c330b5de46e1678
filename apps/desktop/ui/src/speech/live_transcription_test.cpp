// The live preview over a scripted journal, the scripted speech library and
// the fake clock: polls that read at most 8 chunks, windows recognised 4 s
// after their first bytes within the live budget, provisional segments on
// the capture clock, and the chunks, gaps, prunings and segments that the
// preview refuses, drops or clamps, always reading again what it dropped.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "fake_stt/fake_stt_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "speech/live_transcription.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::ui::LiveCaptureSnapshot;
using zelvan::ui::LiveTranscriptionPreview;

namespace live_preview_fixture {

using desktop_testing::json;

QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool settle(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  return done();
}

// A journal chunk answer: `bytes` of PCM at `startNs`.
Value chunk(std::int64_t sequence, qsizetype bytes, std::int64_t startNs) {
  Value out = Value::object();
  out.set("state", "ready");
  out.set("sequence", sequence);
  out.set("next_sequence", sequence + 1);
  out.set("pcm_base64", QByteArray(bytes, '\x01').toBase64().toStdString());
  out.set("start_ns", startNs);
  out.set("duration_ns", std::int64_t(bytes) * 31250);
  out.set("committed_end_ns", startNs + std::int64_t(bytes) * 31250);
  out.set("finished", false);
  return out;
}

// The engine's side: journal chunks by sequence ("waiting" past them), a
// live budget, and every request in order.
class JournalApi final : public zelvan::ui::NotebookApi {
 public:
  QCoro::Task<Value> call(Value request) override {
    requests.push_back(request);
    const Value* command = request.find("command");
    const std::string action = command != nullptr ? command->find("action")->as_string() : std::string();
    if (action == "budget") co_return Value(budget);
    if (action == "read") {
      const std::int64_t sequence = *command->find("sequence")->to_i64();
      const auto found = chunks.find(sequence);
      if (found != chunks.end()) co_return Value(found->second);
      co_return json(R"({"state":"waiting"})");
    }
    co_return Value::object();
  }

  std::vector<std::int64_t> reads(std::size_t from = 0) const {
    std::vector<std::int64_t> out;
    for (std::size_t i = from; i < requests.size(); ++i) {
      const Value* command = requests[i].find("command");
      if (command != nullptr && command->find("action")->as_string() == "read") {
        out.push_back(*command->find("sequence")->to_i64());
      }
    }
    return out;
  }
  std::vector<Value> budgets() const {
    std::vector<Value> out;
    for (const Value& request : requests) {
      const Value* command = request.find("command");
      if (command != nullptr && command->find("action")->as_string() == "budget") out.push_back(*command);
    }
    return out;
  }

  std::map<std::int64_t, Value> chunks;
  Value budget = json(R"({"defer_reason":null,"threads":2})");
  std::vector<Value> requests;
};

// Recording "R2" live, its model files with their pins, and the preview.
struct Rig {
  Rig() : stt(QStringLiteral(ZELVAN_FAKE_STT)) {
    whisperPath = writeFile("whisper.bin", "whisper model");
    vadPath = writeFile("vad.bin", "vad model");
    snapshot.live = true;
    snapshot.recordingId = QStringLiteral("R2");
    stt.script({});
  }
  QString writeFile(const QString& name, const QByteArray& bytes) {
    QFile file(root.filePath(name));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return file.fileName();
  }
  Value settings() const {
    Value out = Value::object();
    out.set("whisper_model", "base");
    out.set("whisper_path", whisperPath.toStdString());
    out.set("whisper_sha256", sha256Of("whisper model").toStdString());
    out.set("vad_path", vadPath.toStdString());
    out.set("vad_sha256", sha256Of("vad model").toStdString());
    return out;
  }
  // One-second chunks from `first` on, back to back from `startNs`.
  void journal(std::int64_t first, int count, std::int64_t startNs = 5'000'000'000) {
    for (int i = 0; i < count; ++i) api.chunks[first + i] = chunk(first + i, 32000, startNs + i * 1'000'000'000LL);
  }
  // Moves the clock one poll on and lets the step that starts end.
  void tick() {
    clock.advance(LiveTranscriptionPreview::kPollInterval);
    settle([&] { return !preview.occupied() || preview.state() == "ready"; });
    QCoreApplication::processEvents();
  }
  QStringList previewFolders() const {
    return QDir(root.filePath("scratch")).entryList({QStringLiteral("live-preview-*")}, QDir::Dirs);
  }
  std::size_t sttRequests() { return stt.requests(); }

  QTemporaryDir root;
  QString whisperPath;
  QString vadPath;
  zelvan::testing::FakeStt stt;
  channel::FakeClock clock;
  JournalApi api;
  LiveCaptureSnapshot snapshot;
  QCoro::Task<Value> read() { co_return json(R"({"low_memory":false,"thermal_pressure":"nominal"})"); }
  LiveTranscriptionPreview preview{api,
                                   clock,
                                   [this] { return snapshot; },
                                   [this] { return settings(); },
                                   [] { return true; },
                                   [] { return false; },
                                   root.path(),
                                   [this] { return read(); }};
};

std::string sttAnswer(const char* segments) {
  return std::string(R"({"@type":"text","text":"words","language":"en","segments":)") + segments + "}";
}

}  // namespace live_preview_fixture

using namespace live_preview_fixture;

class LiveTranscriptionTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    qputenv("ZELVAN_STT_LIBRARY", ZELVAN_FAKE_STT);
    QStandardPaths::setTestModeEnabled(true);
  }

  // Switched on, the preview waits for saved speech. Its first window is
  // recognised 4 s after its first bytes, within two live budgets, into
  // provisional segments on the capture clock; with audio waiting, a
  // window fills to 8 s, read at most 8 chunks a poll.
  void windowsAreRecognisedWhenOldOrFull() {
    Rig rig;
    rig.journal(0, 2);
    rig.stt.script({sttAnswer(R"([{"from_ts":10,"to_ts":120,"text":" Hello there "}])"),
                    sttAnswer(R"([{"from_ts":0,"to_ts":100,"text":"More"}])")});
    rig.preview.setEnabled(true);
    rig.preview.observe();
    QCOMPARE(rig.preview.description(), QString::fromUtf8("Provisional preview \xC2\xB7 waiting for saved speech"));
    rig.tick();
    QCOMPARE(rig.api.reads(), (std::vector<std::int64_t>{0, 1, 2}));
    for (int i = 0; i < 15; ++i) rig.tick();
    QCOMPARE(rig.sttRequests(), std::size_t(0));
    QVERIFY(rig.api.budgets().empty());
    rig.tick();
    QVERIFY(settle([&] { return rig.preview.state() == "ready"; }));
    const std::vector<Value> budgets = rig.api.budgets();
    QCOMPARE(budgets.size(), std::size_t(2));
    for (const Value& budget : budgets) {
      QVERIFY(!budget.find("running")->as_bool());
      QCOMPARE(budget.find("model_bytes")->to_i64(), std::optional<std::int64_t>(13 + 9));
    }
    const Value request = json(QByteArray::fromStdString(rig.stt.report().find("requests")->as_array()[0].as_string()));
    QCOMPARE(request.find("vad_mode")->as_string(), std::string("enabled"));
    const QString audio = QString::fromStdString(request.find("audio")->as_string());
    QVERIFY2(audio.contains("/scratch/live-preview-") && audio.endsWith("/preview.wav"), qPrintable(audio));
    QCOMPARE(request.find("threads")->to_i64(), std::optional<std::int64_t>(2));
    QCOMPARE(rig.preview.segments().size(), std::size_t(1));
    const Value segment = rig.preview.segments().front();
    QCOMPARE(segment.find("start_ms")->to_i64(), std::optional<std::int64_t>(5100));
    QCOMPARE(segment.find("end_ms")->to_i64(), std::optional<std::int64_t>(6200));
    QCOMPARE(segment.find("text")->as_string(), std::string("Hello there"));
    QCOMPARE(segment.find("source_language")->as_string(), std::string("en"));
    QVERIFY(segment.find("provisional")->as_bool());
    QCOMPARE(rig.preview.description(),
             QString::fromUtf8("Provisional preview \xC2\xB7 may change in the final transcript"));
    QCOMPARE(rig.previewFolders(), QStringList());
    // Ready, the recogniser stays loaded for the next window, which the
    // waiting audio fills at once.
    QVERIFY(rig.preview.occupied());
    rig.journal(2, 12, 7'000'000'000);
    const std::size_t before = rig.api.requests.size();
    rig.tick();
    QVERIFY(settle([&] { return rig.preview.segments().size() == 2; }));
    QCOMPARE(rig.api.reads(before), (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    QCOMPARE(rig.preview.segments().back().find("start_ms")->to_i64(), std::optional<std::int64_t>(7000));
    QVERIFY(rig.api.budgets().back().find("running")->as_bool());
    QCOMPARE(rig.stt.count("releases"), std::int64_t(0));
    zelvan::testing::wait(rig.preview.stop());
    QVERIFY(settle([&] { return !rig.preview.occupied(); }));
    QCOMPARE(rig.preview.description(),
             QString("Preview ended. Transcribe the saved recording for its final transcript."));
    QCOMPARE(rig.stt.count("releases"), std::int64_t(1));
  }

  // A chunk the preview cannot take shows the failure and is read again
  // at the next poll.
  void aBadChunkIsReadAgain_data() {
    QTest::addColumn<QByteArray>("fault");
    QTest::newRow("an odd length") << QByteArray("odd");
    QTest::newRow("65538 bytes") << QByteArray("large");
    QTest::newRow("a wrong duration") << QByteArray("duration");
    QTest::newRow("a wrong sequence") << QByteArray("sequence");
  }
  void aBadChunkIsReadAgain() {
    QFETCH(QByteArray, fault);
    Rig rig;
    Value bad = chunk(0, fault == "odd" ? 31999 : fault == "large" ? 65538 : 32000, 0);
    if (fault == "duration") bad.set("duration_ns", 999);
    if (fault == "sequence") bad.set("sequence", 1);
    rig.api.chunks[0] = bad;
    rig.preview.setEnabled(true);
    rig.tick();
    QCOMPARE(rig.preview.state(), QString("invalid_audio"));
    QCOMPARE(rig.preview.description(), QString("Live preview is unavailable. Recording continues normally."));
    const std::size_t before = rig.api.requests.size();
    rig.tick();
    QCOMPARE(rig.api.reads(before).front(), std::int64_t(0));
  }

  // A pruned journal moves reading on and defers the preview; a budget
  // that defers leaves the window to be read again.
  void theEngineDefersThePreview() {
    {
      Rig rig;
      rig.api.chunks[0] = json(R"({"state":"pruned","available_sequence":12})");
      rig.preview.setEnabled(true);
      rig.tick();
      QCOMPARE(rig.preview.description(), QString("Live preview deferred to keep recording responsive."));
      const std::size_t before = rig.api.requests.size();
      rig.tick();
      QCOMPARE(rig.api.reads(before).front(), std::int64_t(12));
    }
    {
      Rig rig;
      rig.journal(0, 16);
      rig.api.budget = json(R"({"defer_reason":"memory_pressure","threads":2})");
      rig.preview.setEnabled(true);
      rig.tick();
      rig.tick();
      QCOMPARE(rig.preview.description(), QString("Live preview deferred because device resources are limited."));
      QCOMPARE(rig.sttRequests(), std::size_t(0));
      rig.api.budget = json(R"({"defer_reason":null,"threads":2})");
      const std::size_t before = rig.api.requests.size();
      rig.tick();
      QCOMPARE(rig.api.reads(before).front(), std::int64_t(0));
      QCOMPARE(rig.previewFolders(), QStringList());
    }
  }

  // A segment may end up to 100 ms past its window, clamped to its end;
  // one further (the library counts in hundredths of a second) fails the
  // window, which is read again.
  void segmentsStayInTheirWindow_data() {
    QTest::addColumn<int>("endCs");
    QTest::addColumn<QString>("state");
    QTest::newRow("100 ms past the end") << 810 << "ready";
    QTest::newRow("110 ms past the end") << 811 << "unavailable";
  }
  void segmentsStayInTheirWindow() {
    QFETCH(int, endCs);
    QFETCH(QString, state);
    Rig rig;
    rig.journal(0, 8, 0);
    const std::string end = std::to_string(endCs);
    rig.stt.script({sttAnswer((R"([{"from_ts":700,"to_ts":)" + end + R"(,"text":"Late words"}])").c_str())});
    rig.preview.setEnabled(true);
    rig.tick();
    QVERIFY(settle([&] { return rig.preview.state() == "ready" || rig.preview.state() == "unavailable"; }));
    QCOMPARE(rig.preview.state(), state);
    if (state == "ready") {
      QCOMPARE(rig.preview.segments().front().find("end_ms")->to_i64(), std::optional<std::int64_t>(8000));
    } else {
      const std::size_t before = rig.api.requests.size();
      rig.tick();
      QCOMPARE(rig.api.reads(before).front(), std::int64_t(0));
    }
    QCOMPARE(rig.previewFolders(), QStringList());
  }

  // A chunk across the window's edge is split: the rest of it opens the
  // next window at its own offset and capture time. A change of the model
  // settings releases the loaded recogniser before the next window.
  void aChunkAcrossTheEdgeOpensTheNextWindow() {
    Rig rig;
    rig.journal(0, 7, 0);
    rig.api.chunks[7] = chunk(7, 64000, 7'000'000'000);
    rig.stt.script({sttAnswer(R"([{"from_ts":0,"to_ts":50,"text":"First"}])"),
                    sttAnswer(R"([{"from_ts":0,"to_ts":50,"text":"Second"}])")});
    rig.preview.setEnabled(true);
    rig.tick();
    QVERIFY(settle([&] { return rig.preview.state() == "ready"; }));
    rig.writeFile("whisper2.bin", "whisper model");
    rig.whisperPath = rig.root.filePath("whisper2.bin");
    const std::size_t before = rig.api.requests.size();
    rig.api.chunks[8] = json(R"({"state":"ended","next_sequence":8})");
    rig.tick();
    QVERIFY(settle([&] { return rig.preview.state() == "ended" && !rig.preview.occupied(); }));
    QCOMPARE(rig.api.reads(before).front(), std::int64_t(7));
    QCOMPARE(rig.stt.count("releases"), std::int64_t(2));
    const std::vector<Value> segments = rig.preview.segments();
    QCOMPARE(segments.size(), std::size_t(2));
    QCOMPARE(segments[1].find("start_ms")->to_i64(), std::optional<std::int64_t>(8000));
    QCOMPARE(segments[1].find("end_ms")->to_i64(), std::optional<std::int64_t>(8500));
    QCOMPARE(rig.previewFolders(), QStringList());
  }

  // While a window is recognised the live budget is asked again every
  // 500 ms; once it defers, the recognition is aborted and the window is
  // read again later.
  void theBudgetIsWatchedDuringRecognition() {
    Rig rig;
    rig.journal(0, 8, 0);
    rig.stt.script({std::string("block")});
    rig.preview.setEnabled(true);
    rig.clock.advance(LiveTranscriptionPreview::kPollInterval);
    QVERIFY(settle([&] { return rig.sttRequests() == 1; }));
    QCOMPARE(rig.preview.state(), QString("transcribing"));
    rig.clock.advance(LiveTranscriptionPreview::kBudgetWatch);
    QVERIFY(settle([&] { return rig.api.budgets().size() == 3; }));
    QVERIFY(rig.api.budgets().back().find("running")->as_bool());
    rig.api.budget = json(R"({"defer_reason":"thermal_pressure","threads":2})");
    rig.clock.advance(LiveTranscriptionPreview::kBudgetWatch);
    QVERIFY(settle([&] { return !rig.preview.occupied(); }));
    QCOMPARE(rig.preview.state(), QString("pressure"));
    QCOMPARE(rig.stt.count("aborts"), std::int64_t(1));
    QVERIFY(rig.preview.segments().empty());
    QCOMPARE(rig.previewFolders(), QStringList());
    rig.api.budget = json(R"({"defer_reason":null,"threads":2})");
    const std::size_t before = rig.api.requests.size();
    rig.tick();
    QCOMPARE(rig.api.reads(before).front(), std::int64_t(0));
  }

  // The list keeps the newest 64 segments within 16000 characters: the
  // oldest go first.
  void theSegmentListStaysBounded_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("kept");
    QTest::newRow("65 short segments") << 65 << 2 << 64;
    QTest::newRow("four of 4096 characters") << 4 << 4096 << 3;
  }
  void theSegmentListStaysBounded() {
    QFETCH(int, count);
    QFETCH(int, length);
    QFETCH(int, kept);
    Rig rig;
    rig.journal(0, 8, 0);
    Value segments = Value::array();
    for (int i = 0; i < count; ++i) {
      Value segment = Value::object();
      segment.set("from_ts", i * 10);
      segment.set("to_ts", i * 10 + 5);
      segment.set("text", QString::number(i).rightJustified(length, 'w').toStdString());
      segments.push(std::move(segment));
    }
    rig.stt.script({sttAnswer(core::json::write(segments)->c_str())});
    rig.preview.setEnabled(true);
    rig.tick();
    QVERIFY(settle([&] { return rig.preview.state() == "ready"; }));
    const std::vector<Value> list = rig.preview.segments();
    QCOMPARE(int(list.size()), kept);
    QCOMPARE(QString::fromStdString(list.front().find("text")->as_string()),
             QString::number(count - kept).rightJustified(length, 'w'));
  }

  // While a transcription job holds the recogniser the preview reads
  // nothing.
  void aTranscriptionJobKeepsThePreviewWaiting() {
    Rig rig;
    rig.journal(0, 4);
    zelvan::ui::WhisperEngine job(zelvan::ui::WhisperModel::base);
    rig.stt.script({sttAnswer("[]")});
    zelvan::ui::WhisperRequest request;
    request.audio = QStringLiteral("/tmp/none.wav");
    zelvan::testing::wait(job.transcribe(rig.whisperPath, request));
    QVERIFY(zelvan::ui::WhisperEngine::libraryHeld());
    rig.preview.setEnabled(true);
    rig.tick();
    QVERIFY(rig.api.reads().empty());
    zelvan::testing::wait(job.dispose());
    rig.tick();
    QCOMPARE(rig.api.reads().front(), std::int64_t(0));
  }

  // A stop ends only once the ready preview has let go of its recogniser:
  // a transcription job that starts right after it finds the speech
  // library free.
  void aStopEndsWithTheRecogniserLetGo() {
    Rig rig;
    rig.journal(0, 5);
    rig.stt.script({sttAnswer(R"([{"from_ts":10,"to_ts":120,"text":"Hello"}])")});
    rig.preview.setEnabled(true);
    rig.preview.observe();
    for (int i = 0; i < 20 && rig.preview.state() != "ready"; ++i) rig.tick();
    QVERIFY(settle([&] { return rig.preview.state() == "ready"; }));
    QVERIFY(zelvan::ui::WhisperEngine::libraryHeld());
    zelvan::testing::wait(rig.preview.stop());
    QVERIFY(!zelvan::ui::WhisperEngine::libraryHeld());
    QCOMPARE(rig.stt.count("releases"), std::int64_t(1));
    zelvan::ui::WhisperEngine job(zelvan::ui::WhisperModel::base);
    rig.stt.script({sttAnswer("[]")});
    zelvan::ui::WhisperRequest request;
    request.audio = QStringLiteral("/tmp/none.wav");
    zelvan::testing::wait(job.transcribe(rig.whisperPath, request));
    zelvan::testing::wait(job.dispose());
  }

  // No streaming preview model is installed here: opening one fails on a
  // later turn as a state error, before and after a refresh.
  void noStreamingPreviewModelOpens() {
    zelvan::ui::DesktopStreamingPreviewModels models;
    for (const char* when : {"first", "after a refresh"}) {
      QCoro::Task<std::unique_ptr<zelvan::ui::PcmPreview>> opening = models.open();
      QVERIFY2(!opening.isReady(), when);
      try {
        const auto opened = zelvan::testing::wait(std::move(opening));
        QFAIL(qPrintable(QString("opened a preview model ") + when));
      } catch (const zelvan::ui::NativeStateError& error) {
        QCOMPARE(QString::fromUtf8(error.what()), QString("Streaming preview model is not installed"));
      }
      QVERIFY2(!models.installed(), when);
      zelvan::testing::wait(models.refresh());
    }
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(LiveTranscriptionTest)
#include "live_transcription_test.moc"
