// The backend over the real engine library. The engine holds one open
// notebook per process, so each case opens its own, in a fresh folder with
// a random key, and closes it before the next.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <vector>

#include "engine/backend.h"
#include "engine_log.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "text/base64.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeLibraries;
using zelvan::ui::NotebookBackend;
using zelvan::ui::StorageFailure;
using zelvan::ui::StorageWorker;

namespace {

using desktop_testing::json;
using desktop_testing::text;

// One line of the logging engine's record.
QString entry(const char* fn, const char* key = nullptr, Value value = {}) {
  Value line = Value::object();
  line.set("fn", fn);
  if (key != nullptr) line.set(key, std::move(value));
  return text(line);
}

}  // namespace

class BackendEngineTest : public QObject {
  Q_OBJECT

 private:
  // No connectivity library is built yet: the engine's own file stands in
  // for a library without the create function.
  NativeBindings engine_{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  NativeBindings logged_{{QStringLiteral(ZELVAN_LOGGED_NOTEBOOK), QString()}};
  std::unique_ptr<QTemporaryDir> root_;
  std::shared_ptr<NotebookBackend> backend_;

  std::shared_ptr<NotebookBackend> open(NativeBindings& bindings, std::string key = zelvan::testing::randomNotebookKey()) {
    backend_ = wait(NotebookBackend::open(root_->path(), std::move(key), bindings));
    return backend_;
  }

 private slots:
  void init() {
    root_ = std::make_unique<QTemporaryDir>();
    QVERIFY(root_->isValid());
  }
  void cleanup() {
    if (backend_) wait(backend_->close());
    backend_.reset();
    root_.reset();
    QCOMPARE(StorageWorker::running(), 0);
  }

  void openGivesTheEngineConfiguration() {
    const auto backend = open(engine_);
    const Value& config = backend->openConfig();
    QCOMPARE(*config.find("sample_rate_hz")->to_u64(), 16000u);
    QCOMPARE(*config.find("chunk_duration_ms")->to_u64(), 1000u);
    QCOMPARE(*config.find("max_chunk_bytes")->to_u64(), 1048576u);
    QVERIFY(config.find("note_chunk_bytes")->to_u64().has_value());
    // Kept whole: the engine's further keys too.
    QVERIFY(config.find("max_context_tokens") != nullptr);
    QVERIFY(QFile::exists(root_->filePath("notebook.sqlite3")));
  }

  void commandsAndEngineFailures() {
    const auto backend = open(engine_);
    QCOMPARE(text(wait(backend->call(json(R"({"op":"list","query":""})")))), QString("[]"));
    const StorageFailure refused = failureOf(backend->call(json(R"({"op":"nope"})")));
    QCOMPARE(refused.code(), QString("invalid_request"));
    QCOMPARE(refused.message(), QString("invalid JSON contract"));
    QVERIFY(wait(backend->call(json(R"({"op":"settings"})"))).is_object());
    const StorageFailure transport = failureOf(backend->openTransport());
    QCOMPARE(transport.code(), QString("native_failure"));
  }

  void anotherKeyDoesNotOpenTheNotebook() {
    wait(open(engine_)->close());
    backend_.reset();
    const StorageFailure refused = failureOf(NotebookBackend::open(root_->path(), zelvan::testing::randomNotebookKey(), engine_));
    QCOMPARE(refused.code(), QString("authentication_failed"));
    QCOMPARE(refused.message(), QString("vault key is invalid or content authentication failed"));
    QCOMPARE(StorageWorker::running(), 0);
    // Nothing was left open in the engine: the right key still opens it.
  }

  void reopeningWithTheSameKeyKeepsTheNotes() {
    const std::string key = zelvan::testing::randomNotebookKey();
    const auto backend = open(engine_, key);
    wait(backend->call(json(R"({"op":"create","title":"Kept","now_ms":1700000000000})")));
    wait(backend->close());
    const auto again = open(engine_, key);
    const Value notes = wait(again->call(json(R"({"op":"list","query":""})")));
    QCOMPARE(notes.as_array().size(), std::size_t{1});
  }

  // A note the engine stores and reads back is read here too, however deep:
  // a list holds it two levels down and a get one. Its generated notes sit
  // three levels into the note, so a draft of `depth - 3` levels makes a
  // note `depth` deep, 128 being the deepest the engine stores.
  void deepNotesAreListedAndOpened() {
    const auto backend = open(engine_);
    const auto call = [&backend](const Value& command) { return wait(backend->call(command)); };
    const std::string silence = core::text::encode_base64(std::vector<std::uint8_t>(32000, 0));
    const auto deepNote = [&](int depth) {
      const std::string id = call(json(R"({"op":"create","title":"Deep","now_ms":1000})"))
                                 .find("capture")
                                 ->find("recording_id")
                                 ->as_string();
      call(json(R"({"op":"append","id":")" + id + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + silence +
                R"("})"));
      call(json(R"({"op":"finish","id":")" + id + R"("})"));
      const Value transcribed = call(json(R"({"op":"set_transcript","id":")" + id +
                                          R"(","model_id":"asr","now_ms":5,"user_edit":false,"segments":[)"
                                          R"({"start_ms":0,"end_ms":900,"text":"We agreed"}]})"));
      const std::string inner(static_cast<std::size_t>(depth - 4), '[');
      Value drafts = Value::array();
      drafts.push(R"({"title":"T","deep":)" + inner + std::string(inner.size(), ']') + "}");
      Value save = json(R"({"op":"save_generated","model_id":"m","now_ms":6})");
      save.set("id", id);
      save.set("revision_id", *transcribed.find("transcripts")->as_array().back().find("revision")->find("id"));
      save.set("drafts", std::move(drafts));
      call(save);
      return id;
    };
    std::vector<std::string> ids;
    for (const int depth : {120, 127, 128}) {
      try {
        ids.push_back(deepNote(depth));
        const Value listed = call(json(R"({"op":"list","query":""})"));
        QCOMPARE(listed.as_array().size(), ids.size());
        for (const std::string& id : ids) {
          Value get = json(R"({"op":"get"})");
          get.set("id", id);
          const Value note = call(get);
          QCOMPARE(note.find("generations")->as_array().size(), std::size_t{1});
          QVERIFY2(std::find(listed.as_array().begin(), listed.as_array().end(), note) != listed.as_array().end(),
                   id.c_str());
        }
      } catch (const StorageFailure& failure) {
        QFAIL(qPrintable(QStringLiteral("a note %1 levels deep: %2").arg(depth).arg(failure.code())));
      }
    }
  }

  // While a recording holds priority, class-2 work is not sent; the engine
  // sees it only after the release.
  void classTwoWaitsForTheRelease() {
    const QString log = root_->filePath("engine.log");
    qputenv("ZELVAN_NOTEBOOK_LOG", log.toUtf8());
    const auto backend = open(logged_);
    backend->reserveCapture(true);
    bool listed = false;
    [](bool& listed, QCoro::Task<Value> list) -> QCoro::Task<> {
      co_await list;
      listed = true;
    }(listed, backend->call(json(R"({"op":"list","query":""})")));
    wait(backend->call(json(R"({"op":"settings"})")));
    QVERIFY(!listed);
    backend->reserveCapture(false);
    wait(backend->call(json(R"({"op":"settings"})")));
    QVERIFY(listed);
    wait(backend->close());
    qunsetenv("ZELVAN_NOTEBOOK_LOG");

    const QStringList lines = desktop_testing::wholeLineTexts(log);
    const QStringList expected{entry("open"),
                               entry("capture_priority", "reserved", Value(true)),
                               entry("call", "text", Value(R"({"op":"settings"})")),
                               entry("capture_priority", "reserved", Value(false)),
                               entry("call", "text", Value(R"({"op":"list","query":""})")),
                               entry("call", "text", Value(R"({"op":"settings"})")),
                               entry("capture_priority", "reserved", Value(false)),
                               entry("close")};
    QCOMPARE(lines, expected);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(BackendEngineTest)
#include "backend_engine_test.moc"
