// Transcription on this device over a scripted engine and the scripted
// speech library: a recording's resumable job from its rendered audio to
// the finished record, window by window; the failures that mark the
// recording failed; resuming from the stored windows; and a paired
// device's file, which keeps no record.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "channel/src/clock.h"
#include "fake_notebook_api.h"
#include "fake_stt/fake_stt_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_models/local_models.h"
#include "qt_test.h"
#include "records/note.h"
#include "speech/live_transcription.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::ui::LocalModels;
using zelvan::ui::StorageFailure;

namespace local_transcription_fixture {

using desktop_testing::json;

// Values are compared in their written form, so one comparison covers all the fields and also
// catches one too many. The result of write is dereferenced unchecked, so pass only values that
// can be written.
QByteArray text(const Value& value) { return QByteArray::fromStdString(*core::json::write(value)); }

using Outcome = zelvan::testing::TaskOutcome;

// Runs the event loop until `done` holds, for at most 20 s.
bool settle(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  // Asks again rather than trusting the timer, so a condition met in the last pass still counts;
  // false means the 20 s ran out.
  return done();
}
using zelvan::testing::started;

QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A 16 kHz mono 16-bit WAV file of `seconds` of a quiet tone.
QByteArray toneWav(int seconds) {
  // Two bytes a sample, so 50 seconds give 800000 samples and 1600000 bytes. The tests rely on
  // this count, as it has to agree with total_samples in the scripted record.
  const qint64 samples = qint64(seconds) * 16000;
  QByteArray data(samples * 2, '\0');
  // Only the low byte is set and the high one stays zero. The values climb from 0 to 117 in steps
  // of 3, which fits a signed char, and start over every 40 samples, giving a 400 Hz sawtooth.
  for (qint64 i = 0; i < samples; ++i) data[2 * i] = static_cast<char>((i % 40) * 3);
  return zelvan::ui::_wav(data);
}

// The library's answer for a window: its segments as (from, to, text) in
// centiseconds of the window, in a language, or without segments.
std::string answer(const std::vector<std::tuple<int, int, std::string>>& segments, const char* language = "en",
                   bool withSegments = true) {
  // The text of the whole is a fixed word that differs from the segments' texts, so a test can
  // tell which of the two reached the record.
  Value out = json(R"({"@type":"text","text":"words"})");
  // A null pointer writes a JSON null as the language; the key itself is present either way.
  out.set("language", language != nullptr ? Value(std::string(language)) : Value());
  // Without segments the key is left out altogether, which is not the same answer as an empty
  // list.
  if (withSegments) {
    Value list = Value::array();
    for (const auto& [from, to, words] : segments) {
      Value segment = Value::object();
      segment.set("from_ts", from);
      segment.set("to_ts", to);
      segment.set("text", words);
      list.push(std::move(segment));
    }
    out.set("segments", std::move(list));
  }
  return *core::json::write(out);
}

// 50 seconds of rendered audio for recording "R1", its Whisper and VAD model
// files with their pins, budgets that admit 30-second windows, and the
// local models over a scripted engine.
struct Rig {
  // The model files hold plain words, since the scripted library does not need a real model;
  // settings() hashes the same words for the pins. There is no answer for local_begin here,
  // because each test that begins a job chooses its own record. The budget's 480000 samples are 30
  // seconds at 16 kHz.
  Rig() : stt(QStringLiteral(ZELVAN_FAKE_STT)) {
    wavPath = writeFile("render.wav", toneWav(50));
    whisperPath = writeFile("whisper.bin", "whisper model");
    vadPath = writeFile("vad.bin", "vad model");
    api.answer("set_processing", "", Value::object());
    Value rendered = Value::object();
    rendered.set("path", wavPath.toStdString());
    api.answer("audio", "render", rendered);
    api.answer("fail", "", Value::object());
    api.answer("cleanup_scratch", "", Value::object());
    api.answer("transcription_job", "local_checkpoint", Value::object());
    api.answer("transcription_job", "finish", Value::object());
    api.answer("inference_budget", "",
               json(R"({"context_tokens":0,"note_chunk_bytes":0,"threads":8,"reserve_bytes":0,)"
                    R"("estimated_job_bytes":0,"audio_window_samples":480000})"));
  }

  // Truncates, so writing a name again replaces the file under the same path. The cooling test
  // uses this to swap the 50-second audio for a longer one after the render answer has been set.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    QFile file(root.filePath(name));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return file.fileName();
  }
  // The extra text is spliced in as raw JSON before the closing brace, so it has to start with a
  // comma, as in ,"completed_samples":400000. The 800000 samples match the 50 seconds in
  // render.wav.
  void record(const QByteArray& extra = {}) {
    api.answer("transcription_job", "local_begin",
               json(R"({"id":"J1","total_samples":800000)" + extra + "}"));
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
  static zelvan::ui::Note note() { return zelvan::ui::Note(json(R"({"capture":{"recording_id":"R1"}})")); }

  // Starts the job and drives the event loop until it ends, for at most the 20 s of settle. Tests
  // that must act while the job runs call started themselves instead.
  std::shared_ptr<Outcome> transcribed(Value settings) {
    auto outcome = started(models.transcribe(note(), std::move(settings), {}, {}));
    settle([&] { return outcome->done; });
    return outcome;
  }

  // Picks the requests of one family and name, in the order they were sent; an empty name matches
  // only requests without one. Where a request wraps a command, the inner command is returned, so
  // callers find its fields directly.
  std::vector<Value> commands(const std::string& family, const std::string& name = {}) const {
    std::vector<Value> out;
    for (const Value& request : api.requests()) {
      const auto [f, n] = zelvan::ui::workClassNames(request);
      if (f != family || n != name) continue;
      const Value* command = request.find("command");
      out.push_back(command != nullptr ? *command : request);
    }
    return out;
  }
  // Lists the outer op only: begin, checkpoint and finish all show up as transcription_job, and
  // commands() is what tells them apart.
  QStringList ops() const {
    QStringList out;
    for (const Value& request : api.requests()) out << QString::fromStdString(request.find("op")->as_string());
    return out;
  }

  QTemporaryDir root;
  QString wavPath;
  QString whisperPath;
  QString vadPath;
  zelvan::testing::FakeStt stt;
  channel::FakeClock clock;
  zelvan::testing::FakeNotebookApi api;
  // The device reading handed to the local models. The first test expects to find it unchanged
  // among the resources of a budget request.
  Value reading = json(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                       R"("low_memory_threshold_bytes":536870912,"low_memory":false,)"
                       R"("thermal_pressure":"nominal","processor_count":8})");
  QStringList progress;
  // Returns a copy, so the member stays whole however often the job asks for a reading.
  QCoro::Task<Value> read() { co_return Value(reading); }
  // Has to stay the last member. It is built from api, progress, clock and reading and is
  // destroyed before them, while a job may still refer to them. Its callbacks hold this, so a Rig
  // must not be copied or moved.
  LocalModels models{api, [this](const QString& line) { progress << line; }, clock, [this] { return read(); }};
};

}  // namespace local_transcription_fixture

using namespace local_transcription_fixture;

class LocalTranscriptionTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir temp_;

 private slots:
  void initTestCase() {
    QVERIFY(temp_.isValid());
    qputenv("TMPDIR", temp_.path().toUtf8());
    // The same library path that Rig hands to FakeStt, so the answers a test scripts reach the
    // library the recogniser loads.
    qputenv("ZELVAN_STT_LIBRARY", ZELVAN_FAKE_STT);
    QStandardPaths::setTestModeEnabled(true);
  }

  // 50 seconds in windows of at most 30: each one recognised, checked in on
  // the recording's clock and counted, then the record finished and the
  // rendered audio removed.
  void aRecordingIsTranscribedWindowByWindow() {
    Rig rig;
    rig.record();
    // One answer for each window, used in order: 800000 samples with at most 480000 in a window
    // make two.
    rig.stt.script({answer({{0, 150, "Hello there."}, {150, 400, "Next point."}}),
                    answer({{0, 200, "Last words."}})});
    const auto outcome = rig.transcribed(rig.settings());
    QCOMPARE(outcome->describe(), QByteArray("succeeded"));

    const QStringList ops = rig.ops();
    QCOMPARE(ops.mid(0, 3), (QStringList{"set_processing", "audio", "transcription_job"}));
    QCOMPARE(ops.back(), QString("cleanup_scratch"));
    QVERIFY(!ops.contains("fail"));
    const Value begin = rig.commands("transcription_job", "local_begin").front();
    const QString modelId = "whisper/base/" + sha256Of("whisper model") + "/vad/" + sha256Of("vad model");
    QCOMPARE(QString::fromStdString(begin.find("model_id")->as_string()), modelId);
    // The settings name neither a language nor a VAD switch, so these are the values the job picks
    // by itself.
    QCOMPARE(begin.find("language")->as_string(), std::string("auto"));
    QVERIFY(begin.find("use_vad")->as_bool());
    // The fake clock has not moved since the job began, so its present time is still the one that
    // was sent.
    QCOMPARE(begin.find("now_ms")->to_i64(), std::optional<std::int64_t>(rig.clock.wallMs()));

    const std::vector<Value> budgets = rig.commands("inference_budget");
    // Guards the three indexes below. The first request is for the whole job, with all 800000
    // samples, and the ones after it are for windows.
    QVERIFY(budgets.size() >= 3);
    QCOMPARE(budgets[0].find("kind")->as_string(), std::string("whisper"));
    QCOMPARE(budgets[0].find("model_bytes")->to_i64(), std::optional<std::int64_t>(QFileInfo(rig.whisperPath).size()));
    QCOMPARE(budgets[0].find("audio_samples")->to_i64(), std::optional<std::int64_t>(800000));
    QCOMPARE(text(*budgets[0].find("resources")), text(rig.reading));
    // The first window's budget comes before the model has loaded.
    QVERIFY(!budgets[1].find("running")->as_bool());
    QVERIFY(budgets[2].find("running")->as_bool());

    const std::vector<Value> checkpoints = rig.commands("transcription_job", "local_checkpoint");
    QCOMPARE(checkpoints.size(), std::size_t(2));
    QCOMPARE(checkpoints[0].find("start_sample")->to_i64(), std::optional<std::int64_t>(0));
    // The cut is not fixed: the first window may end anywhere after 25 seconds and up to the 30
    // the budget admits. The second must start on exactly that sample and run to the end, so that
    // no audio is skipped or stored twice.
    const std::int64_t cut = *checkpoints[0].find("end_sample")->to_i64();
    QVERIFY(cut > 400000 && cut <= 480000);
    QCOMPARE(checkpoints[1].find("start_sample")->to_i64(), std::optional<std::int64_t>(cut));
    QCOMPARE(checkpoints[1].find("end_sample")->to_i64(), std::optional<std::int64_t>(800000));
    // The library counts in centiseconds and the record in milliseconds, so 150 becomes 1500 and
    // 400 becomes 4000. The first window starts at 0 and needs no shift.
    QCOMPARE(text(*checkpoints[0].find("segments")),
             QByteArray(R"([{"start_ms":0,"end_ms":1500,"text":"Hello there."},)"
                        R"({"start_ms":1500,"end_ms":4000,"text":"Next point."}])"));
    // The second answer starts at 0 within its window, so its stored start is the cut itself. A
    // cut at sample 480000 would give 30000 ms.
    const std::int64_t cutMs = cut * 1000 / 16000;
    QCOMPARE(checkpoints[1].find("segments")->as_array()[0].find("start_ms")->to_i64(),
             std::optional<std::int64_t>(cutMs));
    QCOMPARE(checkpoints[1].find("detected_language")->as_string(), std::string("en"));
    QCOMPARE(rig.commands("transcription_job", "finish").size(), std::size_t(1));

    // Matched as a prefix, because the elapsed time follows it in the line.
    const QString second = QStringLiteral("Transcribing audio: ") + zelvan::ui::formatTime(cutMs) + " of 00:50 processed";
    QVERIFY(rig.progress.contains(QString::fromUtf8("Transcribing audio: 00:00 of 00:50 processed \xC2\xB7 00:00 elapsed")));
    QVERIFY(std::any_of(rig.progress.begin(), rig.progress.end(),
                        [&](const QString& line) { return line.startsWith(second); }));
    // The last line sent is empty, which clears the progress when the job is over.
    QCOMPARE(rig.progress.back(), QString());
    // The recogniser ran with VAD on the voice model and was released.
    const Value request = json(QByteArray::fromStdString(rig.stt.report().find("requests")->as_array()[0].as_string()));
    QCOMPARE(QString::fromStdString(request.find("vad_model_path")->as_string()), rig.vadPath);
    QCOMPARE(rig.stt.count("releases"), std::int64_t(1));
    QCOMPARE(rig.models.detectedLanguage(), std::optional<QString>("en"));
    QVERIFY(!rig.models.busy());
    QVERIFY(rig.models.whisperEngine() == nullptr);
  }

  // A failed job marks the recording failed, keeps the windows it stored
  // and removes the rendered audio last; a record whose audio differs
  // stops it before any budget.
  void aFailedJobMarksTheRecordingFailed_data() {
    // The fault selects the setup in the test below, the outcome is the exact code and message,
    // and stored is the number of checkpoints that must have been sent before the failure.
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QByteArray>("outcome");
    QTest::addColumn<int>("stored");
    const QByteArray invalid = "transcription_failed: Whisper returned invalid timestamps.";
    // One window is stored because only the second answer is bad. It ends at 2600 centiseconds, or
    // 26 seconds, while a first cut after 25 seconds leaves less than 25 for the second window.
    QTest::newRow("a segment past its window") << QByteArray("past") << invalid << 1;
    // The second segment starts at 50 centiseconds, ahead of the first one's 100, so the whole
    // window is refused and nothing of it is stored.
    QTest::newRow("a segment before the one ahead") << QByteArray("back") << invalid << 0;
    QTest::newRow("no segments") << QByteArray("none")
                                 << QByteArray("transcription_failed: Whisper did not return timestamps.") << 0;
    QTest::newRow("the audio changed") << QByteArray("length")
                                       << QByteArray("audio_invalid: Saved audio duration changed.") << 0;
    QTest::newRow("a model size of no kind")
        << QByteArray("size") << QByteArray("model_unavailable: Installed Whisper model is unavailable.") << 0;
  }
  void aFailedJobMarksTheRecordingFailed() {
    QFETCH(QByteArray, fault);
    QFETCH(QByteArray, outcome);
    QFETCH(int, stored);
    Rig rig;
    Value settings = rig.settings();
    if (fault == "length") {
      // One sample short of the 800000 in the file, which shows that the lengths must agree
      // exactly and not just roughly.
      rig.api.answer("transcription_job", "local_begin", json(R"({"id":"J1","total_samples":799999})"));
    } else {
      rig.record();
    }
    if (fault == "size") settings.set("whisper_model", "huge");
    if (fault == "past") rig.stt.script({answer({{0, 150, "Fine."}}), answer({{0, 2600, "Too long."}})});
    if (fault == "back") rig.stt.script({answer({{100, 200, "One."}, {50, 300, "Two."}})});
    if (fault == "none") rig.stt.script({answer({}, "en", false)});
    QCOMPARE(rig.transcribed(settings)->describe(), outcome);

    QCOMPARE(rig.commands("transcription_job", "local_checkpoint").size(), std::size_t(stored));
    QVERIFY(rig.commands("transcription_job", "finish").empty());
    const std::vector<Value> fails = rig.commands("fail");
    QCOMPARE(fails.size(), std::size_t(1));
    // The record gets the same general code for every fault, even where the caller sees
    // audio_invalid or model_unavailable.
    QCOMPARE(text(fails[0]), QByteArray(R"({"op":"fail","id":"R1","code":"transcription_failed"})"));
    QCOMPARE(rig.ops().back(), QString("cleanup_scratch"));
    // The length is compared before a budget is asked for, so a changed recording costs no model
    // load.
    if (fault == "length") QVERIFY(rig.commands("inference_budget").empty());
    QVERIFY(!rig.models.busy());
    QVERIFY(rig.models.whisperEngine() == nullptr);
    QCOMPARE(rig.models.guard(), nullptr);
  }

  // A run starts where the record stopped, with its segments and tally:
  // equal counts name the language met first; a complete record loads no
  // model and is finished.
  void aRunResumesFromItsRecord_data() {
    QTest::addColumn<qint64>("completed");
    // 400000 samples are 25 seconds. The 400000 that remain fit a single window of 480000, hence
    // one checkpoint, and its first segment is stored at 25000 ms.
    QTest::newRow("half done") << qint64(400000);
    QTest::newRow("all done") << qint64(800000);
  }
  void aRunResumesFromItsRecord() {
    QFETCH(qint64, completed);
    Rig rig;
    // The stored tally gives German 11, and the scripted "Last words." has 11 characters in
    // English. That is a tie, and it goes to German as the language met first. In the finished
    // case the stored tally decides alone.
    rig.record(R"(,"completed_samples":)" + QByteArray::number(completed) +
               R"(,"segments":[{"start_ms":0,"end_ms":900,"text":"Stored."}],"languages":{"de":11})");
    rig.stt.script({answer({{0, 200, "Last words."}})});
    QCOMPARE(rig.transcribed(rig.settings())->describe(), QByteArray("succeeded"));
    const std::vector<Value> checkpoints = rig.commands("transcription_job", "local_checkpoint");
    // With all samples stored the job goes from begin straight to finish: no budget, no request to
    // the library and no checkpoint.
    if (completed == 800000) {
      QVERIFY(checkpoints.empty());
      QVERIFY(rig.commands("inference_budget").empty());
      QCOMPARE(rig.stt.requests(), std::size_t(0));
    } else {
      QCOMPARE(checkpoints.size(), std::size_t(1));
      QCOMPARE(checkpoints[0].find("start_sample")->to_i64(), std::optional<std::int64_t>(completed));
      QCOMPARE(checkpoints[0].find("segments")->as_array()[0].find("start_ms")->to_i64(),
               std::optional<std::int64_t>(25000));
      QCOMPARE(rig.commands("inference_budget")[0].find("audio_samples")->to_i64(),
               std::optional<std::int64_t>(800000 - completed));
    }
    QCOMPARE(rig.commands("transcription_job", "finish").size(), std::size_t(1));
    QCOMPARE(rig.models.detectedLanguage(), std::optional<QString>("de"));
  }

  // A stop by the user while a window is recognised aborts the
  // recogniser, stores nothing of that window and marks the recording
  // cancelled; a recording holding priority stops the job before it sends
  // anything.
  void stopsEndTheJob() {
    {
      Rig rig;
      rig.record();
      // This script entry keeps the library busy with the window until it is aborted, which gives
      // the test a moment to cancel in.
      rig.stt.script({std::string("block")});
      const auto outcome = started(rig.models.transcribe(Rig::note(), rig.settings(), {}, {}));
      // Cancelling before the request has arrived would end the job at an earlier point, without
      // the abort counted below.
      QVERIFY(settle([&] { return rig.stt.requests() == 1; }));
      zelvan::testing::wait(rig.models.cancel());
      QVERIFY(settle([&] { return outcome->done; }));
      QCOMPARE(outcome->failure->code(), QString("cancelled"));
      QCOMPARE(rig.stt.count("aborts"), std::int64_t(1));
      QVERIFY(rig.commands("transcription_job", "local_checkpoint").empty());
      // A stop by the user has its own code in the record, unlike the transcription_failed of a
      // real failure.
      QCOMPARE(text(rig.commands("fail").front()), QByteArray(R"({"op":"fail","id":"R1","code":"cancelled"})"));
      QCOMPARE(rig.ops().back(), QString("cleanup_scratch"));
    }
    {
      // A second Rig in its own scope: the first one, with its script and request log, is gone by
      // now.
      Rig rig;
      rig.record();
      rig.models.setCapturePriority(true);
      QCOMPARE(rig.transcribed(rig.settings())->describe(),
               QByteArray("capture_priority: Local AI is paused for recording."));
      // Not even set_processing was sent, so the record in the engine is as it was before the
      // call.
      QVERIFY(rig.api.requests().empty());
    }
  }

  // Each cooling wait starts a new try with halved windows and threads:
  // after two, the budget asks for a quarter of the admitted window, never
  // below 30 seconds, on a quarter of the planned threads.
  void coolingWaitsShrinkTheWindowsAndThreads() {
    Rig rig;
    // With its standing answer gone, a budget request is held until the test releases it, so the
    // test decides which of them find the device hot.
    rig.api.forget("inference_budget", "");
    // 150 seconds are 2400000 samples, long enough that a quarter of them, 600000, still lies
    // above the floor of 480000. With the 50-second file the floor would hide the halving.
    rig.writeFile("render.wav", toneWav(150));
    rig.api.answer("transcription_job", "local_begin", json(R"({"id":"J1","total_samples":2400000})"));
    // More answers than needed: windows of 600000 samples would take four, and shorter cuts a few
    // more.
    rig.stt.script(std::vector<std::optional<std::string>>(8, answer({{0, 100, "Words."}})));
    const Value admitted = json(R"({"threads":8,"audio_window_samples":2400000})");
    const Value hot = json(R"({"defer_reason":"thermal_pressure","threads":8,"audio_window_samples":2400000})");
    // Each try is admitted, then its first window finds the device hot.
    const std::vector<Value> turns = {admitted, hot, admitted, hot};
    const auto outcome = started(rig.models.transcribe(Rig::note(), rig.settings(), {}, {}));
    // Finds the oldest held budget request by its index among all the requests, which is what
    // release takes. Nothing is returned while none is waiting.
    const auto heldBudget = [&]() -> std::optional<std::size_t> {
      for (std::size_t index : rig.api.held()) {
        if (rig.api.requests()[index].find("op")->as_string() == "inference_budget") return index;
      }
      return std::nullopt;
    };
    std::size_t turn = 0;
    // Answers one held budget a turn: the four scripted ones first, then admitted for every later
    // one. It ends when the job is done, or when settle gives up after 20 s, and then the
    // comparison of the outcome fails.
    while (settle([&] { return outcome->done || heldBudget().has_value(); }) && !outcome->done) {
      rig.api.release(*heldBudget(), turn < turns.size() ? turns[turn] : admitted);
      ++turn;
    }
    QCOMPARE(outcome->describe(), QByteArray("succeeded"));
    // Both waits report 00:00 because each came at the first window of its try, before anything
    // was stored.
    QCOMPARE(rig.progress.count(QString::fromUtf8(
                 "Cooling down \xE2\x80\x94 00:00 of audio saved. Resuming automatically.")),
             2);
    const std::vector<Value> checkpoints = rig.commands("transcription_job", "local_checkpoint");
    QVERIFY(!checkpoints.empty());
    const std::int64_t firstEnd = *checkpoints[0].find("end_sample")->to_i64();
    // Two halvings take 2400000 to 1200000 and then to 600000 samples, or 37.5 seconds. An end
    // above 480000 shows that the quarter was used and not the floor.
    QVERIFY2(firstEnd > 480000 && firstEnd <= 600000, qPrintable(QString::number(firstEnd)));
    QCOMPARE(checkpoints.back().find("end_sample")->to_i64(), std::optional<std::int64_t>(2400000));
    // The two hot tries sent nothing to the library, so its first request already carries the
    // reduced count: 8 threads, then 4, then 2. The single release means the waits did not leave
    // further recognisers behind.
    const Value request = json(QByteArray::fromStdString(rig.stt.report().find("requests")->as_array()[0].as_string()));
    QCOMPARE(request.find("threads")->to_i64(), std::optional<std::int64_t>(2));
    QCOMPARE(rig.stt.count("releases"), std::int64_t(1));
  }

  // A paired device's file keeps no record: no begin, checkpoint, fail or
  // clean-up reach the engine, and the segments come back to the caller.
  void aPreparedFileKeepsNoRecord() {
    Rig rig;
    // Both texts have 12 characters, so the tally of the two languages is equal and the one met
    // first, German, is reported at the end.
    rig.stt.script({answer({{0, 150, "Guten Morgen"}}, "de"), answer({{0, 150, "Good morning"}}, "en")});
    std::vector<Value> segments;
    try {
      // The caller passes the number of samples, since there is no stored record to compare the
      // file with.
      segments = zelvan::testing::wait(rig.models.transcribePrepared(rig.settings(), rig.wavPath, 800000));
    } catch (const StorageFailure& failure) {
      // The failure is thrown by wait and caught here so that its code and message appear in the
      // test output.
      QFAIL(qPrintable(failure.code() + ": " + failure.message()));
    }
    QCOMPARE(segments.size(), std::size_t(2));
    QCOMPARE(segments[0].find("text")->as_string(), std::string("Guten Morgen"));
    // The number of all requests equals the number of budget requests, so nothing else was sent,
    // whatever its name.
    QCOMPARE(rig.ops().count(), rig.ops().count("inference_budget"));
    QCOMPARE(rig.models.detectedLanguage(), std::optional<QString>("de"));
  }
};

// The moc output included below has to follow the class, because the Q_OBJECT type lives in this
// .cpp and not in a header.
ZELVAN_QT_TEST_GUILESS_MAIN(LocalTranscriptionTest)
#include "local_transcription_test.moc"
