// A document's notes through the scripted chat server into the real
// engine: the job's budget and model id, a draft and a final answer per
// part, the status line, and the drafts kept when the provider fails.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "fake_chat_server.h"
#include "generation/provider_models.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "watched_api.h"

using core::json::Value;
using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;
using zelvan::ui::ProviderConfig;
using zelvan::ui::ProviderModels;
using zelvan::ui::StorageFailure;

namespace provider_engine_fixture {

using desktop_testing::json;

// Dereferences the writer's result without a check, so it suits only values that can be written.
// The output is compared as text, which makes the order of an object's members count.
QByteArray text(const Value& value) { return QByteArray::fromStdString(*core::json::write(value)); }

// A valid notes answer in two events.
ChatReply notesReply(int part) {
  // The engine has to accept this text as finished notes, so it is a whole JSON object with a
  // title and a summary; the part number only tells the two answers apart.
  const QString answer = QStringLiteral(R"({"title":"Part","summary":[{"text":"Section %1 was read."}]})").arg(part);
  ChatReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  // Ten characters leave just {"title":" in the first event. That is no JSON by itself, so a draft
  // taken here is unfinished text, and only the second event, with its "stop", completes the
  // object.
  reply.pieces.push_back({zelvan::testing::chatEvent(answer.left(10))});
  reply.pieces.push_back({zelvan::testing::chatEvent(answer.mid(10), "stop")});
  return reply;
}

// The stored key is fixed and writes are dropped, so no test touches a real key store.
class FixedKeys final : public zelvan::ui::ProviderKeys {
 public:
  QCoro::Task<std::optional<QString>> read(const ProviderConfig&) override { co_return QStringLiteral("sk-test"); }
  QCoro::Task<> write(const ProviderConfig&, std::optional<QString>) override { co_return; }
};

// Lets a job run while the test goes on. The results sit behind shared pointers held by the
// coroutine, so they outlive the caller's task object. A failure of another type skips the last
// line, leaves done false and makes the wait in the test run out.
QCoro::Task<> settleFailure(QCoro::Task<> task, std::shared_ptr<std::optional<StorageFailure>> failure,
                            std::shared_ptr<bool> done) {
  try {
    co_await task;
  } catch (const StorageFailure& caught) {
    *failure = caught;
  }
  *done = true;
}

}  // namespace provider_engine_fixture

using namespace provider_engine_fixture;

class ProviderModelsEngineTest : public QObject {
  Q_OBJECT

 private:
  // The notebook library is the real build. The second path names a file that does not exist, so
  // these tests must get by without it.
  NativeBindings engine_{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  QTemporaryDir root_;
  // One notebook serves all tests of the class. They don't disturb one another because each run
  // makes its own document.
  std::shared_ptr<NotebookBackend> backend_;
  // Stands at the time used in the create command below. No test here advances it, so
  // clock_.wallMs() still equals the now_ms that the job sent.
  channel::FakeClock clock_{1'700'000'000'000};
  FixedKeys keys_;

  // A document long enough for two parts of 6656 bytes.
  std::string document() {
    Value create = json(R"({"op":"create","title":"Plans","now_ms":1700000000000,"notebook_id":null})");
    Value request = Value::object();
    request.set("op", "documents");
    request.set("command", std::move(create));
    const Value made = zelvan::testing::wait(backend_->call(std::move(request)));
    const std::string id = made.find("id")->as_string();
    QString body;
    // A sentence has 45 characters plus its number's digits: 180 × 45 + 430 = 8530 bytes. That is
    // more than one part of 6656 and less than two, hence two parts. Changing the count or the
    // wording can change the number of requests expected below.
    for (int i = 0; i < 180; ++i) body += QStringLiteral("Sentence number %1 says what the team planned. ").arg(i);
    Value add = json(R"({"op":"add_text","now_ms":1700000000001})");
    add.set("id", id);
    add.set("text", body.toStdString());
    Value adding = Value::object();
    adding.set("op", "documents");
    adding.set("command", std::move(add));
    zelvan::testing::wait(backend_->call(std::move(adding)));
    return id;
  }

  ProviderConfig configFor(const FakeChatServer& server) {
    Value map = json(R"({"model":"m1","context_tokens":8192,"stream":true})");
    map.set("base_url", server.url().toStdString());
    return ProviderConfig::fromJson(map);
  }

 private slots:
  void initTestCase() {
    backend_ = zelvan::testing::wait(NotebookBackend::open(root_.path(), zelvan::testing::randomNotebookKey(), engine_));
  }
  void cleanupTestCase() { zelvan::testing::wait(backend_->close()); }

  void aDocumentsNotesAreWrittenPartByPart() {
    FakeChatServer server;
    server.enqueue(notesReply(1));
    server.enqueue(notesReply(2));
    // Records what the job asks of the engine. document() calls backend_ directly, so its commands
    // stay out of these lists.
    zelvan::testing::WatchedApi api(*backend_);
    std::vector<QString> statuses;
    ProviderModels models(api, backend_->openConfig(), []() { return true; }, keys_,
                          [&](const QString& status) { statuses.push_back(status); }, clock_);
    // The engine's own limit is larger than 6656, so the chunk_bytes expected below must come from
    // the model's context of 8192 tokens.
    QVERIFY(*backend_->openConfig().find("note_chunk_bytes")->to_i64() > 6656);
    const std::string id = document();
    const ProviderConfig config = configFor(server);
    zelvan::testing::wait(models._generate(config, QString::fromStdString(id)));

    // Built in the order the job sends its members, since the comparison is of written text.
    // notes_model is present as null, not left out.
    Value begin = Value::object();
    begin.set("action", "begin_document");
    begin.set("document_id", id);
    begin.set("model_id", config.generationId().toStdString());
    begin.set("context_tokens", 8192);
    begin.set("chunk_bytes", 6656);
    begin.set("notes_model", Value());
    begin.set("now_ms", clock_.wallMs());
    QCOMPARE(api.commands("begin_document"), QStringList{QString::fromUtf8(text(begin))});
    QCOMPARE(api.commands("attempt").size(), 2);
    // A part may also save unfinished drafts, so the number of checkpoints is not fixed; the final
    // ones must be two.
    int completed = 0;
    for (const QString& checkpoint : api.commands("checkpoint")) {
      if (json(checkpoint.toUtf8()).find("complete")->as_bool()) ++completed;
    }
    QCOMPARE(completed, 2);
    QCOMPARE(api.names().back(), QString("generation_job/finish"));
    QCOMPARE(statuses, (std::vector<QString>{"Notes with m1: 1/2", "Notes with m1: 2/2", ""}));
    QCOMPARE(server.requests().size(), std::size_t(2));
  }

  void aFailedPartKeepsItsDraftAndFinishesTheJob_data() {
    QTest::addColumn<bool>("dropped");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // The refusal by status keeps its own wording. The broken stream has none, so it gets the
    // failure of the document path, whose text differs from that of prepared jobs.
    QTest::newRow("HTTP 500") << false << QString("provider_http")
                              << QString("Provider returned HTTP 500. Check the address, model and API key. Saved "
                                         "drafts are retained.");
    QTest::newRow("a stream dropped after a draft")
        << true << QString("provider_failed")
        << QString("The provider request failed. Check its connection and settings. Saved drafts are retained.");
  }
  void aFailedPartKeepsItsDraftAndFinishesTheJob() {
    QFETCH(bool, dropped);
    QFETCH(QString, code);
    QFETCH(QString, message);
    FakeChatServer server;
    if (dropped) {
      ChatReply reply;
      // Far fewer than the declared 100000 bytes arrive, so the reading ends as a broken transfer
      // and not as a complete answer that lacks a finish reason, which would be
      // provider_incomplete.
      reply.headers = {{"Content-Type", "text/event-stream"}, {"Content-Length", "100000"}};
      reply.pieces.push_back({zelvan::testing::chatEvent("Hel")});
      server.enqueue(std::move(reply));
    } else {
      server.enqueue(ChatReply::json(R"({"error":{"message":"down"}})", 500));
    }
    zelvan::testing::WatchedApi api(*backend_);
    ProviderModels models(api, backend_->openConfig(), []() { return true; }, keys_, {}, clock_);
    const StorageFailure failure =
        zelvan::testing::failureOf(models._generate(configFor(server), QString::fromStdString(document())));
    QCOMPARE(failure.code(), code);
    QCOMPARE(failure.message(), message);
    const QStringList names = api.names();
    QCOMPARE(names.back(), QString("generation_job/finish"));
    const QStringList checkpoints = api.commands("checkpoint");
    if (dropped) {
      // The text received before the break is stored once and stays marked unfinished.
      QCOMPARE(checkpoints.size(), 1);
      const Value stored = json(checkpoints.front().toUtf8());
      QCOMPARE(QString::fromStdString(stored.find("raw")->as_string()), QString("Hel"));
      QVERIFY(!stored.find("complete")->as_bool());
    } else {
      QVERIFY(checkpoints.isEmpty());
    }
    QVERIFY(!models.running());
  }

  void aPreparedJobIsRefusedWhileADocumentRuns() {
    FakeChatServer server;
    ChatReply first = notesReply(1);
    // With the head held back, the first part stays in flight until release(), which keeps the job
    // busy during the second call.
    first.headHeld = true;
    server.enqueue(std::move(first));
    server.enqueue(notesReply(2));
    ProviderModels models(*backend_, backend_->openConfig(), []() { return true; }, keys_, {}, clock_);
    const ProviderConfig config = configFor(server);
    auto failure = std::make_shared<std::optional<StorageFailure>>();
    auto done = std::make_shared<bool>(false);
    // The returned task is dropped on purpose: the job has already started and reports through
    // failure and done.
    settleFailure(models._generate(config, QString::fromStdString(document())), failure, done);
    QVERIFY(zelvan::testing::runUntil([&]() { return server.requests().size() == 1; }));

    Value request = json(R"({"system_prompt":"Translate.","chunks":[{"segments":[{"text":"Hola"}]}]})");
    const StorageFailure busy = zelvan::testing::failureOf(models.generatePrepared(
        config, std::move(request), [](std::int64_t, QString, bool) -> QCoro::Task<> { co_return; }, {}));
    QCOMPARE(busy.code(), QString("busy"));
    QCOMPARE(busy.message(), QString("Another provider job is active."));
    server.release();
    QVERIFY(zelvan::testing::runUntil([&]() { return *done; }));
    QVERIFY2(!failure->has_value(), failure->has_value() ? qPrintable((*failure)->message()) : "");
    // Two requests are the document's two parts, so the refused job sent nothing.
    QCOMPARE(server.requests().size(), std::size_t(2));
  }
};

// The class is declared in this source file, so its generated meta-object code has to be included
// after it.
ZELVAN_QT_TEST_GUILESS_MAIN(ProviderModelsEngineTest)
#include "provider_models_engine_test.moc"
