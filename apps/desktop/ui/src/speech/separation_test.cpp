/*
 * Runs VoiceSeparation against a scripted library and a notebook that records its commands.
 * VoiceRig fills a temporary folder with two model files, points QUADREL_SEPARATION_LIBRARY at the
 * fake or the real library, and gives the service the notebook, a fake clock and known digests. A
 * typical test scripts the library, starts a run, then compares the recorded commands, the
 * service's status and reason, and the files left in the folder. The library path is an
 * environment variable of the whole process, which the rig's destructor unsets, so two rigs must
 * not be alive at once.
 */
#include "speech/separation.h"

#include "engine/format_error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <map>

#include "fake_notebook/command_summary.h"
#include "fake_rudozazirer_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/fixtures.h"

using core::json::Value;
using zelvan::testing::FakeRudozazirer;
using zelvan::testing::wait;
using zelvan::ui::Latch;
using zelvan::ui::NotebookApi;
using zelvan::ui::SeparationModelSpec;
using zelvan::ui::VoiceSeparation;
using zelvan::ui::VoiceSeparationOptions;

namespace separation_fixture {

using desktop_testing::json;
using desktop_testing::text;

// Both have the 64 lower-case hexadecimal digits that SeparationModelSpec::available asks for.
// They differ, so a digest checked against the wrong model would not match.
const QString kModelSha = QString(64, 'd');
const QString kEmbeddingSha = QString(64, 'e');
const char* const kFailed = "Voice separation could not finish. The original and previous voice tracks are retained.";

// The engine's audio family for voice groups: every command kept; parts
// acknowledged at the position they reach, unless `wrongSequence`.
class VoiceNotebook final : public NotebookApi {
 public:
  VoiceNotebook(QString wavPath, std::int64_t samples) : wavPath(std::move(wavPath)), samples(samples) {}

  QCoro::Task<Value> call(Value command) override {
    commands.push_back(command);
    const std::string op = command.find("op")->as_string();
    // The budget request carries its fields at the top level, so it is answered before the inner
    // command is dereferenced below.
    if (op == "separation_budget") co_return json(R"({"threads":2})");
    const Value& inner = *command.find("command");
    const std::string action = inner.find("action")->as_string();
    Value answer = Value::object();
    if (action == "voice_begin") {
      answer = json(R"({"group_id":"group-1","sample_rate":16000,)"
                    R"("tracks":[{"id":"track-a","output_index":1},{"id":"track-b","output_index":2}]})");
      answer.set("sample_count", samples);
    } else if (action == "export_start") {
      answer = json(R"({"job_id":"export-1","done":false,"progress":0})");
      answer.set("audio_samples", samples);
    } else if (action == "export_step") {
      // The file is written at the step, not at export_start, so the service has to step the
      // export before it can read the recording.
      QFile wav(wavPath);
      const QByteArray bytes = QByteArray::fromStdString(rudozazirer::testing::wav_bytes(recording()));
      if (!wav.open(QIODevice::WriteOnly) || wav.write(bytes) != bytes.size()) throw std::runtime_error("no WAV");
      answer = json(R"({"done":true,"progress":1})");
      answer.set("path", wavPath.toStdString());
    } else if (action == "voice_part") {
      const std::int64_t start = *inner.find("start_sample")->to_i64();
      // Four base64 characters stand for three bytes, less one byte for each "=" at the end. A
      // full part of 43692 characters gives 32769, minus 1 for its padding, so 32768 bytes or
      // 16384 samples.
      const std::int64_t bytes = static_cast<std::int64_t>(inner.find("pcm_base64")->as_string().size()) / 4 * 3;
      const std::string& pcm = inner.find("pcm_base64")->as_string();
      const std::int64_t padding = pcm.ends_with("==") ? 2 : pcm.ends_with("=") ? 1 : 0;
      answer.set("next_sample", start + (bytes - padding) / 2);
      // With wrongSequence the answer skips one number, which the service has to treat as a failed
      // run.
      answer.set("next_sequence", *inner.find("sequence")->to_i64() + (wrongSequence ? 2 : 1));
    } else if (action == "voice_finish") {
      answer = json(R"({"done":true,"group_id":"group-1"})");
    } else if (action == "voice_cancel") {
      // The first cancel is answered with done false and the second with true, so a service that
      // sent the command once would leave the group open.
      answer.set("done", ++cancels >= 2);
    }
    co_return answer;
  }

  QStringList summary() const { return zelvan::testing::commandSummary(commands); }
  // The recording's audio: a saw that is never silent.
  std::vector<std::int16_t> recording() const {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    // The subtraction is unsigned and wraps for small remainders; the cast to 16 bits brings back
    // the negative value. Index 0 gives -1500 and index 1 gives 1919 - 1500 = 419.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 7919) % 3000 - 1500);
    return pcm;
  }
  // Gives copies of the inner commands in the order they were sent. Budget requests have no inner
  // command, hence the null check.
  std::vector<Value> sent(const std::string& action) const {
    std::vector<Value> found;
    for (const Value& command : commands) {
      const Value* inner = command.find("command");
      if (inner != nullptr && inner->find("action")->as_string() == action) found.push_back(*inner);
    }
    return found;
  }

  QString wavPath;
  std::int64_t samples;
  std::vector<Value> commands;
  bool wrongSequence = false;
  int cancels = 0;
};

// A fixed reading of 8 GiB available out of 16 GiB, so the runs do not depend on the load of the
// machine that runs the tests.
QCoro::Task<Value> calmReading() {
  co_return json(R"({"available_memory_bytes":8589934592,"low_memory":false,"low_memory_threshold_bytes":0,)"
                 R"("processor_count":8,"thermal_pressure":"nominal","total_memory_bytes":17179869184})");
}

// The map and the path are taken by value, so they live as long as the coroutine. A path that is
// not in the map gives an empty digest.
QCoro::Task<QString> knownDigest(std::map<QString, QString> digests, QString path) { co_return digests[path]; }

struct VoiceRig {
  // `real`: the real library with its tiny models.
  explicit VoiceRig(std::int64_t samples = 16384, bool real = false)
      : notebook(dir.filePath("export.wav"), samples) {
    // Set before the service is built, so the service cannot look up the library under another
    // path.
    qputenv("QUADREL_SEPARATION_LIBRARY", real ? ZELVAN_REAL_RUDOZAZIRER : ZELVAN_FAKE_RUDOZAZIRER);
    for (const auto& [role, digest] : {std::pair{"separation", kModelSha}, std::pair{"speaker_embedding", kEmbeddingSha}}) {
      const QString path = dir.filePath(QString(role) + ".onnx");
      QFile file(path);
      QByteArray bytes(10, 'm');
      if (real) {
        bytes = QByteArray::fromStdString(std::string(role) == "separation"
                                              ? rudozazirer::testing::separation_model(
                                                    rudozazirer::testing::Separation::CopyToFirst)
                                              : rudozazirer::testing::wespeaker_model());
      }
      if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) throw std::runtime_error("model");
      digests[path] = digest;
      settings.set(std::string(role) + "_path", path.toStdString());
      settings.set(std::string(role) + "_sha256", digest.toStdString());
    }
    VoiceSeparationOptions options;
    options.model = SeparationModelSpec{"speechbrain/sepformer-whamr16k", kModelSha, kEmbeddingSha};
    options.resources = calmReading;
    // Answers from the map without reading the file, so ten equal bytes pass as a model with the
    // expected digest. The lambda holds this, so the rig must stay where it was built.
    options.hasher = [this](QString path, zelvan::ui::Checkpoint) { return knownDigest(digests, path); };
    service = std::make_unique<VoiceSeparation>(notebook, clock, std::move(options));
    script("{}");
  }
  ~VoiceRig() { qunsetenv("QUADREL_SEPARATION_LIBRARY"); }
  // Scripts the library; its outputs have the group's sample count unless
  // the script says otherwise.
  void script(const QString& script) {
    Value parsed = json(script.toStdString());
    if (parsed.find("outputs") == nullptr) {
      Value outputs = Value::object();
      outputs.set("samples", notebook.samples);
      parsed.set("outputs", std::move(outputs));
    }
    library.configure(*core::json::write(parsed));
  }
  // A failed run returns normally too; the tests read the failure from reason().
  void run() { wait(service->start("note-1", settings)); }
  // What remains in the folder besides the two model files.
  QStringList leftOver() const {
    QStringList names = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    names.removeAll("separation.onnx");
    names.removeAll("speaker_embedding.onnx");
    return names;
  }

  // Declared first because the notebook is built from dir.filePath, and members are initialised in
  // the order of their declaration. The service comes last, so it is destroyed before the
  // notebook, the clock and the digests it works with.
  QTemporaryDir dir;
  FakeRudozazirer library{ZELVAN_FAKE_RUDOZAZIRER};
  VoiceNotebook notebook;
  channel::FakeClock clock;
  std::map<QString, QString> digests;
  Value settings = Value::object();
  std::unique_ptr<VoiceSeparation> service;
};

}  // namespace separation_fixture

using namespace separation_fixture;

class VoiceSeparationTest : public QObject {
  Q_OBJECT

 private slots:
  void aRunSavesTwoTracks() {
    VoiceRig rig;
    rig.run();
    // The group is opened before the budget and the export, which is why a failure in a later step
    // has an open group to cancel.
    QCOMPARE(rig.notebook.summary(),
             (QStringList{"audio voice_begin", "separation_budget", "audio export_start", "audio export_step",
                          "audio voice_part", "audio voice_part", "audio voice_finish"}));
    Value begin = json(R"({"action":"voice_begin","id":"note-1","model_id":"speechbrain/sepformer-whamr16k"})");
    begin.append("model_sha256", kModelSha.toStdString());
    begin.append("outputs", 2);
    begin.append("now_ms", rig.clock.wallMs());
    QCOMPARE(text(rig.notebook.sent("voice_begin")[0]), text(begin));
    const Value& budget = rig.notebook.commands[1];
    // 20 is the size of the two ten-byte model files together. The 16384 samples come from the
    // answer to voice_begin, since the export has not started at this point.
    QCOMPARE(text(*budget.find("model_bytes")) + " " + text(*budget.find("audio_samples")) + " " +
                 text(*budget.find("running")),
             QString("20 16384 false"));
    const auto parts = rig.notebook.sent("voice_part");
    QCOMPARE(QString::fromStdString(parts[0].find("track_id")->as_string()) + " " +
                 QString::fromStdString(parts[1].find("track_id")->as_string()),
             QString("track-a track-b"));
    QCOMPARE(text(rig.notebook.sent("voice_finish")[0]),
             QString(R"({"action":"voice_finish","group_id":"group-1","quality":{"uncertain_transitions":0,"clipped_samples":0}})"));
    // The second recorded call is the process call; its thread count is the 2 that the budget
    // answer gave.
    const Value process = rig.library.report().find("calls")->as_array()[1];
    QCOMPARE(text(*process.find("threads")), QString("2"));
    QCOMPARE(rig.service->status(), QString("Two voice tracks saved. Preview them before choosing one."));
    QCOMPARE(rig.service->completedRuns(), std::int64_t{1});
    QCOMPARE(rig.service->progress(), 1.0);
    QVERIFY(!rig.service->reason());
    QCOMPARE(rig.leftOver(), QStringList{});
  }

  void tracksGoInPartsOfAtMost16384Samples_data() {
    QTest::addColumn<qint64>("samples");
    QTest::addColumn<QStringList>("positions");  // start sample and base64 length of each part of one track
    // A full part is 16384 samples of two bytes. Those 32768 bytes take 10923 groups of four
    // characters, which makes 43692. In the second row one sample is left over: 2 bytes, one
    // group, 4 characters.
    QTest::newRow("one part") << qint64{16384} << QStringList{"0:43692"};
    QTest::newRow("two parts") << qint64{16385} << QStringList{"0:43692", "16384:4"};
  }
  void tracksGoInPartsOfAtMost16384Samples() {
    QFETCH(qint64, samples);
    QFETCH(QStringList, positions);
    VoiceRig rig(samples);
    rig.run();
    QStringList seen;
    for (const Value& part : rig.notebook.sent("voice_part")) {
      // Looking at the second track also shows that its positions start again at 0 and do not run
      // on from the first track.
      if (part.find("track_id")->as_string() != "track-b") continue;
      seen << text(*part.find("start_sample")) + ":" + QString::number(part.find("pcm_base64")->as_string().size());
    }
    QCOMPARE(seen, positions);
    QCOMPARE(rig.service->completedRuns(), std::int64_t{1});
  }

  // Every failure cancels the open group, repeating until the engine says
  // it is done, and leaves no temporary file behind.
  void aFailedRunCancelsTheGroup_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("wrongSequence");
    QTest::addColumn<QString>("reason");
    const QString uncertain =
        "The voices could not be followed reliably through this recording. The original and previous voice tracks are "
        "retained.";
    QTest::newRow("rate 15999") << R"({"separation":["{\u0022sample_count\u0022:16384,\u0022sample_rate\u0022:15999,\u0022outputs\u0022:2}"]})"
                                << false << kFailed;
    QTest::newRow("sample count one off") << R"({"separation":["{\u0022sample_count\u0022:16383,\u0022sample_rate\u0022:16000,\u0022outputs\u0022:2}"]})"
                                          << false << kFailed;
    QTest::newRow("identity uncertain") << R"({"separation":["{\u0022error\u0022:\u0022identity_uncertain\u0022}"]})"
                                        << false << uncertain;
    // A WAV of 16384 samples has 44 header bytes and 32768 bytes of audio, 32812 together, so this
    // file is one byte too long.
    QTest::newRow("output one byte long") << R"({"outputs":{"samples":16384,"bytes":32813}})" << false << kFailed;
    QTest::newRow("wrong next sequence") << "{}" << true << kFailed;
    // The group is already open when the library refuses the job, so this case has to end in a
    // cancel as well.
    QTest::newRow("library busy") << R"({"refuse_begin":true})" << false
                                  << "Another voice job is finishing. Try again in a moment.";
  }
  void aFailedRunCancelsTheGroup() {
    QFETCH(QString, script);
    QFETCH(bool, wrongSequence);
    QFETCH(QString, reason);
    VoiceRig rig;
    rig.script(script);
    rig.notebook.wrongSequence = wrongSequence;
    rig.run();
    QCOMPARE(rig.service->reason(), std::optional<QString>(reason));
    QCOMPARE(rig.notebook.summary().mid(rig.notebook.summary().size() - 2),
             (QStringList{"audio voice_cancel", "audio voice_cancel"}));
    QVERIFY(!rig.notebook.summary().contains("audio voice_finish"));
    QCOMPARE(rig.service->completedRuns(), std::int64_t{0});
    QCOMPARE(rig.leftOver(), QStringList{});
    // Equal counts mean that the answer texts the library handed out were given back to it, on the
    // failing paths too.
    QCOMPARE(rig.library.report().find("freed")->to_i64(), rig.library.report().find("returned")->to_i64());
  }

  // The library reports 40000 clipped samples, but two tracks of 16384 samples hold 32768 at most,
  // so the service has to cap the number. The answer has no uncertain transitions, which must read
  // as 0.
  void theLibrarysQualityIsKeptWithinItsRange() {
    VoiceRig rig;
    rig.library.configure(R"({"separation":["{\u0022sample_count\u0022:16384,\u0022sample_rate\u0022:16000,)"
                          R"(\u0022outputs\u0022:2,\u0022clipped_samples\u0022:40000}"],"outputs":{"samples":16384}})");
    // The scripted answer writes no outputs: the first run fails on them
    // and shows the numbers it read.
    rig.run();
    QCOMPARE(rig.service->clippedSamples(), std::int64_t{2 * 16384});
    QCOMPARE(rig.service->uncertainTransitions(), std::int64_t{0});
  }

  // The real library's outputs pass the strict check of their form.
  void theRealLibrarysOutputsPassTheCheck() {
    using rudozazirer::testing::Separation;
    const rudozazirer::testing::ScratchDir scratch;
    std::vector<std::int16_t> samples(40000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 7919) % 3000 - 1500);
    const std::string input = scratch.write("in.wav", rudozazirer::testing::wav_bytes(samples));
    const std::string model = scratch.write("model.onnx", rudozazirer::testing::separation_model(Separation::CopyToFirst));
    const std::string voice = scratch.write("voice.onnx", rudozazirer::testing::wespeaker_model());
    const QString base = QString::fromStdString(scratch.path().string());
    qputenv("QUADREL_SEPARATION_LIBRARY", ZELVAN_REAL_RUDOZAZIRER);
    zelvan::ui::NativeSeparationEngine engine;
    const std::uint64_t job = engine.begin();
    Value request = Value::object();
    request.append("input", input);
    request.append("model", model);
    request.append("embedding", voice);
    request.append("output1", (base + "/voice-1.wav").toStdString());
    request.append("output2", (base + "/voice-2.wav").toStdString());
    request.append("threads", 1);
    const Value answer = wait(engine.process(job, std::move(request)));
    // The job is ended after wait has returned the answer, when the worker's process call is over.
    engine.end(job);
    qunsetenv("QUADREL_SEPARATION_LIBRARY");
    QCOMPARE(text(*answer.find("sample_count")) + " " + text(*answer.find("sample_rate")) + " " +
                 text(*answer.find("outputs")),
             QString("40000 16000 2"));
    for (const char* name : {"/voice-1.wav", "/voice-2.wav"}) {
      QFile output(base + name);
      QVERIFY(output.open(QIODevice::ReadOnly));
      VoiceSeparation::validateWav(output, 40000);
    }
    QFile longer(base + "/voice-2.wav");
    // One byte is added to a file that has just passed, so the exception below can come from
    // nothing but the extra length.
    QVERIFY(longer.open(QIODevice::Append));
    QCOMPARE(longer.write("x", 1), qint64{1});
    longer.close();
    QVERIFY(longer.open(QIODevice::ReadOnly));
    QVERIFY_THROWS_EXCEPTION(zelvan::ui::FormatError, VoiceSeparation::validateWav(longer, 40000));
  }

  void theRealLibrarySeparatesARecordingIntoTwoTracks() {
    VoiceRig rig(40000, true);
    rig.run();
    QVERIFY2(!rig.service->reason(), qPrintable(rig.service->reason().value_or(QString())));
    QCOMPARE(rig.service->status(), QString("Two voice tracks saved. Preview them before choosing one."));
    // The first voice is the recording itself (the copying model), the second silence.
    QByteArray first;
    QByteArray second;
    // Each track is put together again from its decoded parts in the order they were sent. Parts
    // of 16384, 16384 and 7232 samples make up the 40000.
    for (const Value& part : rig.notebook.sent("voice_part")) {
      const QByteArray pcm = QByteArray::fromBase64(QByteArray::fromStdString(part.find("pcm_base64")->as_string()));
      (part.find("track_id")->as_string() == "track-a" ? first : second) += pcm;
    }
    const std::vector<std::int16_t> recording = rig.notebook.recording();
    // 40000 samples of two bytes are 80000 bytes. Comparing the joined bytes also shows that no
    // part was lost, repeated or sent out of order.
    QCOMPARE(first, QByteArray(reinterpret_cast<const char*>(recording.data()), 80000));
    QCOMPARE(second, QByteArray(80000, '\0'));
    QCOMPARE(rig.leftOver(), QStringList{});
  }

  void aCancelWithoutReasonSaysSo() {
    VoiceRig rig;
    rig.library.configure(R"({"block":true})");
    auto run = rig.service->start("note-1", rig.settings);
    // Waits until the library is inside its process call, so the cancel meets a running job and
    // not one that has yet to start.
    QTRY_VERIFY(rig.library.report().find("processing")->as_bool());
    wait(rig.service->cancel());
    // The run is awaited before the rig goes away, because it still uses the service and the
    // notebook to close the group.
    wait(std::move(run));
    QVERIFY(!rig.service->reason());
    QCOMPARE(rig.service->status(), QString("Voice separation cancelled. The original audio is retained."));
    QVERIFY(rig.notebook.summary().contains("audio voice_cancel"));
    QCOMPARE(rig.leftOver(), QStringList{});
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(VoiceSeparationTest)
#include "separation_test.moc"
