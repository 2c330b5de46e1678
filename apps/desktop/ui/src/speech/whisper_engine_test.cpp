#include "speech/whisper_engine.h"

#include <QLibrary>
#include <QTest>

#include "fake_stt/fake_stt_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "recording_buffers.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::RecordingBuffers;
using zelvan::testing::wait;
using zelvan::ui::WhisperEngine;
using zelvan::ui::WhisperModel;
using zelvan::ui::WhisperRequest;
using zelvan::ui::WhisperResponse;
using zelvan::ui::WhisperVadMode;

namespace whisper_fixture {

// The scripted library's controls.
class FakeStt : public zelvan::testing::FakeStt {
 public:
  FakeStt() : zelvan::testing::FakeStt(QStringLiteral(ZELVAN_FAKE_STT)) {}
};

// The message a task fails with, or "" when it succeeds.
template <class T>
QString failureOf(QCoro::Task<T> task) {
  // Runs the task to its end. Exceptions not derived from std::exception pass through to the test,
  // and an empty result means success.
  try {
    zelvan::testing::wait(std::move(task));
  } catch (const std::exception& failure) {
    return QString::fromUtf8(failure.what());
  }
  return QString();
}

// Awaits `task` and keeps its failure's message.
QCoro::Task<> recordFailure(QCoro::Task<WhisperResponse> task, QString& failure, bool& ended) {
  // The task is held by value in the coroutine's frame, but failure and ended are references
  // written after the await, so the caller's variables must outlive this coroutine.
  try {
    co_await task;
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  // Set on both outcomes, so ended with an empty failure means the task succeeded.
  ended = true;
}

// Sets threads and splitOnWord away from their defaults (1 and false) and leaves the other options
// alone, so the request text shows both chosen and default values.
WhisperRequest windowRequest() {
  WhisperRequest request;
  request.audio = QStringLiteral("/tmp/window.wav");
  request.threads = 2;
  request.splitOnWord = true;
  return request;
}

}  // namespace whisper_fixture

using namespace whisper_fixture;

// Q_OBJECT in a .cpp file needs the .moc include at the end, since the class has no header from
// which its meta-object code could be built.
class WhisperEngineTest : public QObject {
  Q_OBJECT

 private:
  FakeStt stt_;
  RecordingBuffers buffers_;

  // Every returned text went back once, and every request buffer was wiped.
  void verifyBuffersSettled() {
    // Equal counts rule out both a leaked answer and one freed twice. A failing check returns from
    // this helper only, so the calling test still goes on to its dispose.
    QCOMPARE(stt_.count("freed"), stt_.count("returned"));
    QCOMPARE(stt_.count("foreign_frees"), 0);
    QVERIFY(buffers_.allZero());
    QCOMPARE(static_cast<std::size_t>(buffers_.allocated()), buffers_.released().size());
  }

 private slots:
  void init() {
    // Set again for each test and each data row, because two tests point the variable at a path
    // that does not exist.
    qputenv("ZELVAN_STT_LIBRARY", ZELVAN_FAKE_STT);
    // Tests that transcribe without a script of their own rely on the library still giving a
    // usable answer when the script is empty.
    stt_.script({});
    buffers_.clear();
  }

  void theRequestCarriesEveryFieldInOrder() {
    stt_.script({std::string(R"({"@type":"text","text":" hello","language":"en","segments":[]})")});
    WhisperEngine engine(WhisperModel::tiny, buffers_);
    const WhisperResponse response = wait(engine.transcribe("/models/tiny.bin", windowRequest()));
    QCOMPARE(response.text, QStringLiteral(" hello"));
    QCOMPARE(engine.detectedLanguage(), std::optional<QString>("en"));
    const Value requests = *stt_.report().find("requests");
    // Compared as one text, so the order and spelling of the members count as well as their
    // values. Here threads 2 and split_on_word true come from windowRequest, while n_processors 1
    // and vad_mode "disabled" are defaults.
    QCOMPARE(QString::fromStdString(requests.as_array().at(0).as_string()),
             QStringLiteral(R"({"@type":"getTextFromWavFile","audio":"/tmp/window.wav","model":"/models/tiny.bin",)"
                            R"("is_translate":false,"threads":2,"is_verbose":false,"language":"auto",)"
                            R"("is_special_tokens":false,"is_no_timestamps":false,"n_processors":1,)"
                            R"("split_on_word":true,"no_fallback":false,"is_realtime":false,"diarize":false,)"
                            R"("speed_up":false,"vad_mode":"disabled","vad_model_path":""})"));
    QCOMPARE(buffers_.allocated(), 1);
    verifyBuffersSettled();
    wait(engine.dispose());
  }

  void vadModesAreSpelledAsTheLibraryReadsThem() {
    WhisperRequest request = windowRequest();
    // The request object is built without an engine or the library, so this test neither claims
    // the slot nor has to dispose.
    const std::pair<WhisperVadMode, const char*> modes[] = {
        {WhisperVadMode::automatic, "auto"}, {WhisperVadMode::disabled, "disabled"}, {WhisperVadMode::enabled, "enabled"}};
    for (const auto& [mode, text] : modes) {
      request.vadMode = mode;
      QCOMPARE(QString::fromStdString(zelvan::ui::whisperRequestObject("m", request).find("vad_mode")->as_string()),
               QString::fromLatin1(text));
    }
  }

  void answersAreReadOrRefused_data() {
    QTest::addColumn<QString>("answer");  // "null" scripts a null pointer
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("language");  // "-" for none
    QTest::newRow("null pointer") << "null" << "Native ASR returned no response" << "-";
    QTest::newRow("no text") << R"({"@type":"error","message":"bad"})" << "Native transcription failed" << "-";
    // The language is kept although the transcription fails: "de" must be recorded before the
    // missing text is noticed.
    QTest::newRow("text null") << R"({"@type":"text","text":null,"language":"de"})" << "Native transcription failed"
                               << "de";
    // A language of the wrong kind fails the call and leaves no detected language behind.
    QTest::newRow("language a number") << R"({"@type":"text","text":"x","language":5})"
                                       << R"(The speech-to-text answer's "language" has the wrong kind.)" << "-";
    QTest::newRow("not an object") << "[1]" << "The speech-to-text answer is not an object." << "-";
    QTest::newRow("not json") << "{" << "The speech-to-text answer is not JSON." << "-";
    QTest::newRow("time a text")
        << R"({"@type":"text","text":"x","language":null,"segments":[{"from_ts":"1","to_ts":2,"text":"x"}]})"
        << R"(The speech-to-text answer's "from_ts" has the wrong kind.)" << "-";
    QTest::newRow("segments an object") << R"({"@type":"text","text":"x","segments":{}})"
                                        << R"(The speech-to-text answer's "segments" has the wrong kind.)" << "-";
  }
  void answersAreReadOrRefused() {
    QFETCH(QString, answer);
    QFETCH(QString, failure);
    QFETCH(QString, language);
    stt_.script({answer == "null" ? std::nullopt : std::optional<std::string>(answer.toStdString())});
    WhisperEngine engine(WhisperModel::base, buffers_);
    QCOMPARE(failureOf(engine.transcribe("m", windowRequest())), failure);
    QCOMPARE(engine.detectedLanguage(), language == "-" ? std::nullopt : std::optional<QString>(language));
    // Checked for the failing answers too, since the request buffer must be wiped and the returned
    // text given back on those paths as well.
    verifyBuffersSettled();
    wait(engine.dispose());
  }

  void segmentTimesAreInTenMillisecondUnits() {
    // The fraction is dropped before scaling by ten: 320.9 becomes 320 and then 3200 ms, not 3209,
    // and 401.2 becomes 4010 ms, not 4012.
    stt_.script({std::string(R"({"@type":"text","text":"a b","language":null,"segments":[)"
                             R"({"from_ts":150,"to_ts":320,"text":"a"},{"from_ts":320.9,"to_ts":401.2,"text":"b"}]})")});
    WhisperEngine engine(WhisperModel::tiny, buffers_);
    const WhisperResponse response = wait(engine.transcribe("m", windowRequest()));
    // A null language counts as none; it is not an error like a number would be.
    QVERIFY(!engine.detectedLanguage());
    QCOMPARE(response.type, QStringLiteral("text"));
    QVERIFY(response.segments);
    QCOMPARE(response.segments->size(), std::size_t{2});
    QCOMPARE(response.segments->at(0).start.count(), 1500);
    QCOMPARE(response.segments->at(0).end.count(), 3200);
    QCOMPARE(response.segments->at(1).start.count(), 3200);
    QCOMPARE(response.segments->at(1).end.count(), 4010);
    QCOMPARE(response.segments->at(1).text, QStringLiteral("b"));
    wait(engine.dispose());
  }

  void oneEngineHoldsTheLibraryUntilItDisposes() {
    WhisperEngine first(WhisperModel::tiny, buffers_);
    WhisperEngine second(WhisperModel::small, buffers_);
    QVERIFY(!WhisperEngine::libraryHeld());
    wait(first.transcribe("m", windowRequest()));
    // The holder may transcribe again without disposing in between.
    wait(first.transcribe("m", windowRequest()));
    QVERIFY(first.holdsLibrary());
    QCOMPARE(failureOf(second.transcribe("m", windowRequest())), QStringLiteral("Whisper is already in use"));
    // Still two requests, so the second engine was refused before anything reached the library.
    QCOMPARE(stt_.requests(), std::size_t{2});
    // Neither call may disturb the holder: they succeed quietly, the abort and release counts stay
    // 0, and the first engine keeps the slot.
    wait(second.abort());
    wait(second.dispose());
    QCOMPARE(stt_.count("aborts"), 0);
    QCOMPARE(stt_.count("releases"), 0);
    QVERIFY(first.holdsLibrary());
    wait(first.dispose());
    QCOMPARE(stt_.count("releases"), 1);
    QVERIFY(!WhisperEngine::libraryHeld());
    wait(second.transcribe("m", windowRequest()));
    QVERIFY(second.holdsLibrary());
    wait(second.dispose());
  }

  void abortEndsTheRunningRequest() {
    // This scripted answer keeps the request running until an abort arrives.
    stt_.script({std::string("block")});
    WhisperEngine engine(WhisperModel::tiny, buffers_);
    QString failure;
    bool ended = false;
    auto running = recordFailure(engine.transcribe("m", windowRequest()), failure, ended);
    // Waits until the request has reached the library; an abort sent earlier would have nothing to
    // stop.
    QTRY_COMPARE(stt_.requests(), std::size_t{1});
    QVERIFY(!ended);
    wait(engine.abort());
    // Must hold before the test returns, because the running coroutine still writes to failure and
    // ended.
    QTRY_VERIFY(ended);
    QCOMPARE(failure, QStringLiteral("Native transcription failed"));
    QCOMPARE(stt_.count("aborts"), 1);
    verifyBuffersSettled();
    wait(engine.dispose());
  }

  void aFailedReleaseStillFreesTheSlot() {
    WhisperEngine engine(WhisperModel::tiny, buffers_);
    wait(engine.transcribe("m", windowRequest()));
    // Changed after the transcription, so that dispose looks the library up at a path that cannot
    // be loaded and its release fails.
    qputenv("ZELVAN_STT_LIBRARY", "/nonexistent/libzelvan_stt.so");
    QVERIFY(!failureOf(engine.dispose()).isEmpty());
    QVERIFY(!WhisperEngine::libraryHeld());
  }

  void aMissingLibraryFailsTheTranscription() {
    qputenv("ZELVAN_STT_LIBRARY", "/nonexistent/libzelvan_stt.so");
    WhisperEngine engine(WhisperModel::tiny, buffers_);
    QVERIFY(!failureOf(engine.transcribe("m", windowRequest())).isEmpty());
    // The library is loaded before the request text is copied, so a failed load leaves no buffer
    // to wipe.
    QCOMPARE(buffers_.allocated(), 0);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(WhisperEngineTest)
#include "whisper_engine_test.moc"
