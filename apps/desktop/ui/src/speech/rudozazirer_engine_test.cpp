/*
 * Checks the native bindings for speaker identification and voice separation against a fake
 * library that is scripted with JSON and reports the calls it received. A typical test configures
 * the fake's answers, takes an engine through begin, process and end, and compares the report with
 * the expected calls. Equal counts of freed and returned texts show that no text leaks, also where
 * the answer is refused. The library paths come from environment variables, which belong to the
 * whole process, so a test that sets one directly unsets it before it ends.
 */
#include "speech/rudozazirer_engine.h"
#include "speech/separation_engine.h"
#include "speech/separation_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <QThread>

#include "fake_rudozazirer_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::FakeRudozazirer;
using zelvan::testing::wait;
using zelvan::ui::NativeRudozazirerEngine;
using zelvan::ui::NativeSeparationEngine;
using zelvan::ui::rudozazirerLibraryPath;
using zelvan::ui::separationLibraryPath;
using zelvan::ui::separationSupportsAbi;
using zelvan::ui::SeparationModelSpec;
using zelvan::ui::StorageFailure;

namespace rudozazirer_engine_fixture {

using desktop_testing::json;
using desktop_testing::text;

// Holds what the clustering entry reads; one test adds "rudozazirer" to reach the streaming entry
// instead. The window shift 0.25 has an exact float form, so it comes back from the library as
// 0.25 and not as a long rounded decimal.
Value clusteringRequest() {
  return json(R"({"segmentation":"/m/seg.onnx","embedding":"/m/emb.onnx","wav":"/t/a.wav","threads":2,)"
              R"("speakers":3,"window_shift_ratio":0.25})");
}

// The functions the library saw, in order.
QStringList functions(const Value& report) {
  QStringList names;
  for (const Value& call : report.find("calls")->as_array()) names << QString::fromStdString(call.find("fn")->as_string());
  return names;
}

// Refers into `report`, which must outlive the result and hold at least one call.
const Value& lastCall(const Value& report) { return report.find("calls")->as_array().back(); }

std::int64_t count(const Value& report, const char* key) { return *report.find(key)->to_i64(); }

// Lets a test start the call, go on, and still see its end. The answer is stored before `done`
// turns true, so `done` implies an answer; a failure leaves `done` false. The engine, `answer` and
// `done` must outlive the coroutine.
QCoro::Task<> processInto(NativeRudozazirerEngine& engine, std::uint64_t job, std::optional<Value>& answer,
                          bool& done) {
  answer = co_await engine.runWorker(job, clusteringRequest());
  done = true;
}

}  // namespace rudozazirer_engine_fixture

using namespace rudozazirer_engine_fixture;

class RudozazirerEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void libraryIsFoundBesideTheProgram() {
    qunsetenv("QUADREL_RUDOZAZIRER_LIBRARY");
    const QString before = QDir::currentPath();
    // Moves the working directory elsewhere, so a path taken relative to it would not match.
    QDir::setCurrent(QDir::tempPath());
    QCOMPARE(rudozazirerLibraryPath(), QCoreApplication::applicationDirPath() + "/libquadrel_rudozazirer.so");
    QDir::setCurrent(before);
    qputenv("QUADREL_RUDOZAZIRER_LIBRARY", "/elsewhere/libspeakers.so");
    QCOMPARE(rudozazirerLibraryPath(), QString("/elsewhere/libspeakers.so"));
    qunsetenv("QUADREL_RUDOZAZIRER_LIBRARY");
    // Separation has a variable of its own but the same default file as speaker identification.
    qunsetenv("QUADREL_SEPARATION_LIBRARY");
    QCOMPARE(separationLibraryPath(), QCoreApplication::applicationDirPath() + "/libquadrel_rudozazirer.so");
    qputenv("QUADREL_SEPARATION_LIBRARY", "/elsewhere/libvoices.so");
    QCOMPARE(separationLibraryPath(), QString("/elsewhere/libvoices.so"));
    qunsetenv("QUADREL_SEPARATION_LIBRARY");
  }

  void separationModelNeedsTwoLowerCaseDigests_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("embedding");
    QTest::addColumn<bool>("available");
    // Sixteen hexadecimal digits four times over, 64 characters in all, the length of a SHA-256
    // digest in hexadecimal.
    const QString good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    QTest::newRow("both good") << good << good << true;
    // Changes just the last character, at index 63, from f to F, so a check that stops early would
    // miss it. The next two rows sit on either side of the length, with 63 and 65 characters.
    QTest::newRow("upper-case embedding") << good << QString(good).replace(63, 1, "F") << false;
    QTest::newRow("short model") << good.left(63) << good << false;
    QTest::newRow("long embedding") << good << good + "0" << false;
    // Here the first character is the wrong one: g is the letter right after the last hexadecimal
    // digit.
    QTest::newRow("not hexadecimal") << QString(good).replace(0, 1, "g") << good << false;
  }
  void separationModelNeedsTwoLowerCaseDigests() {
    QFETCH(QString, model);
    QFETCH(QString, embedding);
    QFETCH(bool, available);
    QCOMPARE((SeparationModelSpec{"speechbrain/sepformer-whamr16k", model, embedding}.available()), available);
    QCOMPARE(SeparationModelSpec::builtIn().modelId, QString("speechbrain/sepformer-whamr16k"));
  }

  void separationExistsForItsPlatforms() {
    // Five of the 6 x 3 = 18 pairs that the loops try. The other 13 must be refused, among them
    // mixes of known names such as "macos x86_64" and the unlisted system and processor.
    const QStringList supported{"windows x86_64", "linux x86_64", "android arm64", "macos arm64", "ios arm64"};
    for (const QString platform : {"windows", "linux", "android", "macos", "ios", "freebsd"}) {
      for (const QString processor : {"x86_64", "arm64", "riscv64"}) {
        QCOMPARE(separationSupportsAbi(platform, processor), supported.contains(platform + " " + processor));
      }
    }
    QVERIFY(NativeSeparationEngine::supported());
  }

  void separationGetsTheFivePathsAndItsTextIsFreed_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("answer") << R"({"separation":["{\u0022sample_count\u0022:5}"]})" << R"({"sample_count":5})";
    QTest::newRow("null text") << R"({"separation":[null]})"
                               << "Voice separation stopped because memory is low. The original audio is retained.";
    // 7 is valid JSON but no object, so the call fails with something other than a StorageFailure.
    QTest::newRow("not an object") << R"({"separation":["7"]})" << "failed";
  }
  void separationGetsTheFivePathsAndItsTextIsFreed() {
    QFETCH(QString, script);
    QFETCH(QString, outcome);
    FakeRudozazirer fake(ZELVAN_FAKE_RUDOZAZIRER);
    qputenv("QUADREL_SEPARATION_LIBRARY", ZELVAN_FAKE_RUDOZAZIRER);
    fake.configure(script.toStdString());
    NativeSeparationEngine engine;
    const std::uint64_t job = engine.begin();
    QString seen;
    try {
      seen = text(wait(engine.process(job, json(R"({"input":"/t/in.wav","model":"/m/sep.onnx","embedding":"/m/e.onnx",)"
                                                R"("output1":"/t/v1.wav","output2":"/t/v2.wav","threads":2})"))));
    } catch (const StorageFailure& failure) {
      seen = failure.message();
    } catch (const std::exception&) {
      // Folds the other exceptions into one word, since the rows fix the wording of StorageFailure
      // messages alone.
      seen = "failed";
    }
    // Reached after a failure too, because the handlers above swallow the exception; the expected
    // calls end with separation_end in all three rows.
    engine.end(job);
    qunsetenv("QUADREL_SEPARATION_LIBRARY");
    QCOMPARE(seen, outcome);
    const Value report = fake.report();
    QCOMPARE(functions(report), (QStringList{"separation_begin", "separation_process", "separation_end"}));
    // Compares the whole call, so two paths passed in the wrong order, such as output1 and
    // output2, would show.
    QCOMPARE(text(report.find("calls")->as_array()[1]),
             QString(R"({"fn":"separation_process","job":1,"input":"/t/in.wav","model":"/m/sep.onnx",)"
                     R"("embedding":"/m/e.onnx","output1":"/t/v1.wav","output2":"/t/v2.wav","threads":2})"));
    QCOMPARE(count(report, "freed"), count(report, "returned"));
  }

  void aMissingLibraryFailsTheCallThatNeedsIt() {
    qputenv("QUADREL_RUDOZAZIRER_LIBRARY", "/nonexistent/libquadrel_rudozazirer.so");
    NativeRudozazirerEngine engine;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, engine.begin());
    // The worker opens the library itself, so its failure has to travel back through the task. The
    // job number 1 was not begun by anyone, but loading fails before it is used.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, wait(engine.runWorker(1, clusteringRequest())));
    qunsetenv("QUADREL_RUDOZAZIRER_LIBRARY");
  }

  void theClusteringCallGetsTheRequestAndItsTextIsFreed() {
    FakeRudozazirer fake(ZELVAN_FAKE_RUDOZAZIRER);
    fake.configure(R"({"process":["{\u0022segments\u0022:[{\u0022start\u0022:0.5,\u0022end\u0022:1,)"
                   R"(\u0022speaker\u0022:0,\u0022confidence\u0022:0.75}]}"]})");
    NativeRudozazirerEngine engine;
    const std::uint64_t job = engine.begin();
    const Value answer = wait(engine.runWorker(job, clusteringRequest()));
    QCOMPARE(text(answer), QString(R"({"segments":[{"start":0.5,"end":1,"speaker":0,"confidence":0.75}]})"));
    const Value report = fake.report();
    const Value& call = lastCall(report);
    // The request holds no threshold: the 0.5 is kClusterThreshold, which process() adds.
    QCOMPARE(text(call), QString(R"({"fn":"process","job":1,"segmentation":"/m/seg.onnx","embedding":"/m/emb.onnx",)"
                                 R"("wav":"/t/a.wav","threads":2,"speakers":3,"threshold":0.5,)"
                                 R"("window_shift_ratio":0.25})"));
    QCOMPARE(count(report, "freed"), count(report, "returned"));
    engine.end(job);
  }

  // The streaming entry is taken for a request with its model path, even
  // beside the clustering models, and gets no speaker count.
  void aStreamingModelPathTakesTheStreamingEntry() {
    FakeRudozazirer fake(ZELVAN_FAKE_RUDOZAZIRER);
    Value request = clusteringRequest();
    request.set("rudozazirer", "/m/stream.gguf");
    NativeRudozazirerEngine engine;
    const std::uint64_t job = engine.begin();
    wait(engine.runWorker(job, request));
    // The temporary report lives until the end of the full expression, long enough for the
    // reference that lastCall() returns.
    QCOMPARE(text(lastCall(fake.report())),
             QString(R"({"fn":"process_nemotron","job":1,"model":"/m/stream.gguf","wav":"/t/a.wav","threads":2})"));
    engine.end(job);
  }

  void failedAnswersAreFreedAndFail_data() {
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("code");  // empty: not a StorageFailure
    QTest::addColumn<QStringList>("calls");
    const QString clustering = text(clusteringRequest());
    const QString streaming = R"({"rudozazirer":"/m/s.gguf","wav":"/t/a.wav","threads":1})";
    QTest::newRow("null text") << ZELVAN_FAKE_RUDOZAZIRER << R"({"process":[null]})" << clustering
                               << "memory_pressure" << QStringList{"begin", "process"};
    QTest::newRow("null streaming text") << ZELVAN_FAKE_RUDOZAZIRER << R"({"process":[null]})" << streaming
                                         << "memory_pressure" << QStringList{"begin", "process_nemotron"};
    // The returned text is the bare word segments, which does not parse.
    QTest::newRow("not JSON") << ZELVAN_FAKE_RUDOZAZIRER << R"({"process":["segments"]})" << clustering << ""
                              << QStringList{"begin", "process"};
    QTest::newRow("not an object") << ZELVAN_FAKE_RUDOZAZIRER << R"({"process":["[1,2]"]})" << streaming << ""
                                   << QStringList{"begin", "process_nemotron"};
    // Refused while the request is read, before the process entry is called, so the library sees
    // begin alone.
    QTest::newRow("null segmentation") << ZELVAN_FAKE_RUDOZAZIRER << "{}"
                                       << R"({"segmentation":null,"embedding":"/e","wav":"/w","threads":1,)"
                                          R"("speakers":-1,"window_shift_ratio":0.1})"
                                       << "" << QStringList{"begin"};
    // This library knows begin but lacks the streaming entry, so the failure comes from the lookup
    // in processNemotron().
    QTest::newRow("older library") << ZELVAN_FAKE_RUDOZAZIRER_OLD << "{}" << streaming << "runtime_unavailable"
                                   << QStringList{"begin"};
  }
  void failedAnswersAreFreedAndFail() {
    QFETCH(QString, library);
    QFETCH(QString, script);
    QFETCH(QString, request);
    QFETCH(QString, code);
    QFETCH(QStringList, calls);
    FakeRudozazirer fake(library);
    fake.configure(script.toStdString());
    NativeRudozazirerEngine engine;
    const std::uint64_t job = engine.begin();
    QString seen;
    try {
      wait(engine.runWorker(job, json(request.toStdString())));
      // No row expects this text, so a call that succeeds by mistake fails the comparison below.
      seen = "no failure";
    } catch (const StorageFailure& failure) {
      seen = failure.code();
      if (code == "memory_pressure") QCOMPARE(failure.message(), QString("Speaker identification ran out of memory."));
      if (code == "runtime_unavailable") {
        QCOMPARE(failure.message(),
                 QString("The installed speaker runtime needs an app update. Previous speaker labels are retained."));
      }
    } catch (const std::exception&) {
      seen = "";
    }
    QCOMPARE(seen, code);
    // Taken before end(), so the expected lists stop at begin or at the process call.
    const Value report = fake.report();
    QCOMPARE(functions(report), calls);
    // Covers the rows whose text is returned and then refused, where the release depends on the
    // guard in decodedAnswer().
    QCOMPARE(count(report, "freed"), count(report, "returned"));
    engine.end(job);
  }

  // Begin, progress and cancel go to the library from the main worker
  // while the process call waits on its thread.
  void jobCallsReachTheLibraryWhileItProcesses() {
    FakeRudozazirer fake(ZELVAN_FAKE_RUDOZAZIRER);
    // "block" holds the process call inside the library until the job is cancelled, which gives
    // the test time for the other calls.
    fake.configure(R"({"block":true,"progress":250})");
    NativeRudozazirerEngine engine;
    const std::uint64_t job = engine.begin();
    QVERIFY(job != 0);
    // The library keeps one job open at a time: a second begin gets 0 and leaves the first job as
    // it was.
    QCOMPARE(engine.begin(), std::uint64_t{0});
    QCOMPARE(engine.progress(job), 0.25);
    std::optional<Value> answer;
    bool done = false;
    // Started but not waited for; the call goes on while the checks below run the event loop.
    auto task = processInto(engine, job, answer, done);
    QTRY_VERIFY(fake.report().find("processing")->as_bool());
    // The library is already processing and the call has not come back, so it is the cancel below
    // that ends it.
    QVERIFY(!done);
    engine.cancel(job);
    QTRY_VERIFY(done);
    // A cancelled job comes back as an ordinary JSON object with an "error" member, not as an
    // exception, so whoever calls runWorker must look for that member.
    QCOMPARE(text(*answer), QString(R"({"error":"cancelled"})"));
    engine.end(job);
    // The report lists neither the refused begin nor the progress query, hence a single begin.
    QCOMPARE(functions(fake.report()), (QStringList{"begin", "process", "cancel", "end"}));
    // Ending the job frees the library's one place, so a new begin succeeds.
    QVERIFY(engine.begin() != 0);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(RudozazirerEngineTest)
#include "rudozazirer_engine_test.moc"
