// The provider client against the scripted chat server: what a request
// carries, how answers are read and bounded, what each stop reports, and
// the job bracket, with the program's clock faked.
#include <QCoreApplication>
#include <QSslConfiguration>
#include <QTest>

#include <functional>
#include <memory>
#include <tuple>

#include "channel/src/clock.h"
#include "engine/model_input.h"
#include "fake_chat_server.h"
#include "fake_notebook_api.h"
#include "generation/provider_models.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::ChatPiece;
using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::ui::ProviderConfig;
using zelvan::ui::ProviderModels;
using zelvan::ui::StorageFailure;

namespace provider_models_fixture {

using desktop_testing::json;

// Fails hard on a value that cannot be written, as the result is dereferenced unchecked; the
// values passed here are built by the tests themselves.
QByteArray text(const Value& value) { return QByteArray::fromStdString(*core::json::write(value)); }

// Gives the JSON of one chunk without event framing. Rows about odd line ends or spacing put their
// own "data:" around it; the others use sse().
QByteArray delta(const QString& content, const QString& finish = {}) {
  return zelvan::testing::chatChunk(content, finish);
}

// The blank line is what ends an event. The data must hold no line break, or its rest would be
// read as another field.
QByteArray sse(const QByteArray& data) { return "data: " + data + "\n\n"; }

// The shape of an answer that is not streamed: message instead of delta. Tests use it although the
// configuration asks for a stream, because the client reads an answer by its content type, not by
// what was requested.
QByteArray wholeAnswer(const QString& content) {
  Value message = Value::object();
  message.set("content", content.toStdString());
  Value choice = Value::object();
  choice.set("message", std::move(message));
  choice.set("finish_reason", "stop");
  Value choices = Value::array();
  choices.push(std::move(choice));
  Value answer = Value::object();
  answer.set("choices", std::move(choices));
  return text(answer);
}

// The charset parameter is there on purpose: the stream must be recognized with it. With the
// default end the server closes after the last piece; keepOpen shows whether the client stops by
// itself.
ChatReply streamReply(const std::vector<QByteArray>& pieces, ChatReply::End end = ChatReply::End::close) {
  ChatReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  for (const QByteArray& piece : pieces) reply.pieces.push_back({piece});
  reply.end = end;
  return reply;
}

ProviderConfig configFor(const QString& url, const QByteArray& extra = "{}") {
  Value map = json(R"({"model":"m1","context_tokens":8192,"stream":true})");
  // Kept in a named value because the loop below refers to its members; a temporary in the loop
  // head could be gone before the first pass.
  const Value members = json(extra);
  for (const auto& member : members.as_object()) map.set(member.name, member.value);
  // Set after the extra members, so a row cannot point the client away from the test server.
  map.set("base_url", url.toStdString());
  return ProviderConfig::fromJson(map);
}

// Every chunk is a copy of the same part and has no prompt of its own, so the shared "Write
// notes." applies unless a test sets one.
Value preparedRequest(const QByteArray& part = R"({"segments":[{"text":"Hello"}]})", int parts = 1) {
  Value request = json(R"({"system_prompt":"Write notes.","chunks":[]})");
  for (int i = 0; i < parts; ++i) request.find("chunks")->push(json(part));
  return request;
}

// Stands for the stored key. A check given a typed key must not use this value, which is why tests
// type "sk-typed" when the difference matters.
class TestKeys final : public zelvan::ui::ProviderKeys {
 public:
  QCoro::Task<std::optional<QString>> read(const ProviderConfig&) override { co_return key; }
  QCoro::Task<> write(const ProviderConfig&, std::optional<QString>) override { co_return; }
  std::optional<QString> key = QStringLiteral("sk-test");
};

// One call of the checkpoint, kept in the order received; the last entry is what a user would find
// saved.
struct Draft {
  std::size_t index;
  QString text;
  bool complete;
};

using zelvan::testing::started;

using zelvan::testing::runUntil;

// A client with everything it depends on. models is declared last and so destroyed first, while
// the clock, keys and api it refers to still exist. Its callbacks hold this object's address, so a
// Rig must stay where it was made.
struct Rig {
  explicit Rig(ProviderModels::LocalInput hook = {}) {
    // The lambda reads allowed at each call, so a test withdraws permission in mid-job by changing
    // the field.
    models = std::make_unique<ProviderModels>(
        api, Value::object(), [this]() { return allowed; }, keys,
        [this](const QString& status) { statuses.push_back(status); }, clock, std::move(hook));
  }
  QCoro::Task<> record(std::int64_t index, QString text, bool complete) {
    drafts.push_back({std::size_t(index), std::move(text), complete});
    co_return;
  }
  // The callback points back to this rig, which therefore has to outlive the job it is given to.
  ProviderModels::PartCheckpoint recorder() {
    return [this](std::int64_t index, QString text, bool complete) { return record(index, std::move(text), complete); };
  }
  // Without a jobAllowed the function is empty, which leaves the provider-wide permission as the
  // one that counts.
  QCoro::Task<> generate(const ProviderConfig& config, Value request = preparedRequest(),
                         ProviderModels::Allowed jobAllowed = {}) {
    return models->generatePrepared(config, std::move(request), recorder(), std::move(jobAllowed));
  }

  channel::FakeClock clock;
  zelvan::testing::FakeNotebookApi api;
  TestKeys keys;
  bool allowed = true;
  std::vector<QString> statuses;
  std::vector<Draft> drafts;
  std::unique_ptr<ProviderModels> models;
};

// Passing this hook turns the client into one for a local model: its content replaces the built
// text, the part's token budget is sent, and the endpoint check applies.
QCoro::Task<Value> localContent(Value) { co_return Value("local content"); }

// Keeps the members' order, so that tests can check the order of the request body and not just its
// contents.
QStringList keysOf(const Value& object) {
  QStringList keys;
  for (const auto& member : object.as_object()) keys << QString::fromStdString(member.name);
  return keys;
}

// Turns a task with a value into one without, as the helpers for failures and background runs
// take. The list is assigned after the call succeeds, so a failure leaves it as it was. It must
// live until the task ends. No key is typed, so the stored one is used.
QCoro::Task<> collectIds(ProviderModels& models, ProviderConfig config, std::vector<QString>* ids) {
  *ids = co_await models.discoverModels(std::move(config), std::nullopt, true);
}

// The same for the connection test, with the same demand on the pointer's lifetime.
QCoro::Task<> testInto(ProviderModels& models, ProviderConfig config, QString* answer) {
  *answer = co_await models.testConnection(std::move(config), std::nullopt, true);
}

// For tests that care whether a check fails and not what it answers.
template <class T>
QCoro::Task<> discardAnswer(QCoro::Task<T> task) {
  co_await std::move(task);
}

}  // namespace provider_models_fixture

using namespace provider_models_fixture;

// Two kinds of time meet in these tests. The network is real, so they wait for it with runUntil;
// deadlines and save intervals follow the fake clock, which moves only when a test advances it. A
// test therefore first waits for an event and then moves the clock.
class ProviderModelsTest : public QObject {
  Q_OBJECT

 private:
  // Two unrelated authorities. Both servers' certificates are well formed, so the difference in
  // outcome comes from the authority alone.
  zelvan::testing::TestCertificates trusted_;
  zelvan::testing::TestCertificates untrusted_;

 private slots:
  void initTestCase() {
    trusted_ = zelvan::testing::makeTestCertificates();
    untrusted_ = zelvan::testing::makeTestCertificates();
    // The client trusts what the system's store holds: here, with the
    // test authority added.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Changes the default of the whole process and so has to happen before the first connection.
    // The second authority is left out, which is why its server must be refused.
    configuration.addCaCertificate(trusted_.authority);
    QSslConfiguration::setDefaultConfiguration(configuration);
  }

  void theRequestCarriesItsHeadersAndOrderedBody_data() {
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<bool>("hook");
    QTest::addColumn<QByteArray>("keyHeader");
    QTest::addColumn<QByteArray>("keyValue");
    QTest::addColumn<QStringList>("keys");
    // An empty budget means that the value is not compared; the list of keys then shows that no
    // budget member was sent.
    QTest::addColumn<QByteArray>("budget");
    const QByteArray plain = R"({"segments":[{"text":"Hello"}]})";
    // The configured options come first and in their own order, then model, stream and messages.
    // No budget is configured, so the body names none and the provider's default holds.
    QTest::newRow("bearer, the provider's own budget")
        << QByteArray(R"({"options":{"temperature":0.2,"seed":7}})") << plain << false << QByteArray("authorization")
        << QByteArray("Bearer sk-test") << QStringList{"temperature", "seed", "model", "stream", "messages"}
        << QByteArray();
    // The key goes out bare under its own header, without "Bearer". The configured 2048 appears
    // under the name given by token_parameter, between stream and messages.
    QTest::newRow("api-key, a configured budget")
        << QByteArray(R"({"authentication":"api-key","output_tokens":2048,"token_parameter":"max_completion_tokens"})")
        << plain << false << QByteArray("api-key") << QByteArray("sk-test")
        << QStringList{"model", "stream", "max_completion_tokens", "messages"} << QByteArray("2048");
    // For a local model the limit is the part's max_output_tokens, here 300, although the
    // configuration sets no budget.
    QTest::newRow("a local hook sends the part's budget")
        << QByteArray("{}") << QByteArray(R"({"segments":[{"text":"Hello"}],"max_output_tokens":300})") << true
        << QByteArray("authorization") << QByteArray("Bearer sk-test")
        << QStringList{"model", "stream", "max_tokens", "messages"} << QByteArray("300");
    // The member stays in the body with null as its value, which differs from the online case,
    // where it is left out.
    QTest::newRow("a local hook without a part budget sends null")
        << QByteArray("{}") << plain << true << QByteArray("authorization") << QByteArray("Bearer sk-test")
        << QStringList{"model", "stream", "max_tokens", "messages"} << QByteArray("null");
    // A plain-text contract and a forced JSON format contradict each other, so response_format is
    // removed while seed, beside it, survives.
    QTest::newRow("a plain translation drops response_format")
        << QByteArray(R"({"options":{"response_format":{"type":"json_object"},"seed":7}})")
        << QByteArray(R"({"purpose":"translation","output_contract":"translation-plain-v1","segments":[{"text":"Hola"}]})")
        << false << QByteArray("authorization") << QByteArray("Bearer sk-test")
        << QStringList{"seed", "model", "stream", "messages"} << QByteArray();
    // The counterpart of the row above with the same options: without the translation purpose and
    // contract nothing is dropped.
    QTest::newRow("other parts keep response_format")
        << QByteArray(R"({"options":{"response_format":{"type":"json_object"},"seed":7}})") << plain << false
        << QByteArray("authorization") << QByteArray("Bearer sk-test")
        << QStringList{"response_format", "seed", "model", "stream", "messages"} << QByteArray();
  }
  void theRequestCarriesItsHeadersAndOrderedBody() {
    QFETCH(QByteArray, extra);
    QFETCH(QByteArray, part);
    QFETCH(bool, hook);
    QFETCH(QByteArray, keyHeader);
    QFETCH(QByteArray, keyValue);
    QFETCH(QStringList, keys);
    QFETCH(QByteArray, budget);
    FakeChatServer server;
    server.enqueue(ChatReply::json(wholeAnswer("ok")));
    Rig rig(hook ? ProviderModels::LocalInput(localContent) : ProviderModels::LocalInput());
    zelvan::testing::wait(rig.generate(configFor(server.url(), extra), preparedRequest(part)));

    QCOMPARE(server.requests().size(), std::size_t(1));
    const auto& request = server.requests().front();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/v1/chat/completions"));
    QCOMPARE(request.header("content-type"), QByteArray("application/json; charset=utf-8"));
    QCOMPARE(request.header("accept"), QByteArray("text/event-stream, application/json"));
    QCOMPARE(request.header(keyHeader), keyValue);
    // Checks the header that was not chosen, so the key cannot go out under both names.
    QCOMPARE(request.header(keyHeader == "api-key" ? "authorization" : "api-key"), QByteArray());
    const Value body = json(request.body);
    QCOMPARE(keysOf(body), keys);
    QCOMPARE(QString::fromStdString(body.find("model")->as_string()), QString("m1"));
    // Picks the member to compare from the expected keys, as the budget's name depends on the
    // configuration.
    const QByteArray budgetKey = keys.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens";
    if (!budget.isEmpty()) QCOMPARE(text(*body.find(budgetKey.toStdString())), budget);
    const Value& messages = *body.find("messages");
    QCOMPARE(text(messages.as_array()[0]), QByteArray(R"({"role":"system","content":"Write notes."})"));
    // Without a hook the content is the text that the engine's model input makes of the part. With
    // one, the hook's value is sent as it is.
    const Value expectedContent =
        hook ? Value("local content") : Value(zelvan::ui::textModelInput(json(part)).toStdString());
    QCOMPARE(text(*messages.as_array()[1].find("content")), text(expectedContent));
    QCOMPARE(QString::fromStdString(messages.as_array()[1].find("role")->as_string()), QString("user"));
  }

  void partsGoInOrderWithTheirOwnOrTheSharedPrompt() {
    FakeChatServer server;
    server.enqueue(ChatReply::json(wholeAnswer("one")));
    server.enqueue(ChatReply::json(wholeAnswer("two")));
    Rig rig;
    Value request = preparedRequest(R"({"segments":[{"text":"Hello"}]})", 2);
    // Only the second part gets a prompt, so the first must fall back on the request's.
    request.find("chunks")->as_array()[1].set("system_prompt", "Translate.");
    zelvan::testing::wait(rig.generate(configFor(server.url()), std::move(request)));
    QCOMPARE(server.requests().size(), std::size_t(2));
    QStringList prompts;
    for (const auto& sent : server.requests()) {
      prompts << QString::fromStdString(
          json(sent.body).find("messages")->as_array()[0].find("content")->as_string());
    }
    QCOMPARE(prompts, (QStringList{"Write notes.", "Translate."}));
    QCOMPARE(rig.drafts.size(), std::size_t(2));
    QCOMPARE(rig.drafts[0].index, std::size_t(0));
    QCOMPARE(rig.drafts[1].index, std::size_t(1));
    QCOMPARE(rig.drafts[1].text, QString("two"));
    // The closing empty text clears the status line once the job is over.
    QCOMPARE(rig.statuses, (std::vector<QString>{"Notes with m1: 1/2", "Notes with m1: 2/2", ""}));

    Value unprompted = preparedRequest();
    // Neither the request nor its part has a prompt now. The job fails before it reaches the
    // network, which the unchanged count of two requests confirms.
    unprompted.set("system_prompt", Value());
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.generate(configFor(server.url()), std::move(unprompted))),
                     "provider_failed", "The provider request failed. Saved drafts are retained; retry to continue.");
    QCOMPARE(server.requests().size(), std::size_t(2));
  }

  void answersAreReadByTheStreamRules_data() {
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("keepOpen");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("draft");
    QTest::addColumn<bool>("complete");
    const QByteArray stream = "text/event-stream";
    const QByteArray joined = delta("ab", "stop");
    // The cut lies just before the inner object. The two data lines of an event are joined with a
    // line feed, which JSON allows between tokens but not inside a string.
    const qsizetype cut = joined.indexOf(R"({"content")");
    // The server keeps the connection open, so the job can end only if "stop" itself ends the
    // reading.
    QTest::newRow("a finish reason ends the reading without [DONE]")
        << stream << QList<QByteArray>{sse(delta("Hel")), sse(delta("lo", "stop"))} << true << QString()
        << QString("Hello") << true;
    // The stream ended properly but brought no text, so there is a failure and no draft.
    QTest::newRow("a lone [DONE]") << stream << QList<QByteArray>{"data: [DONE]\n\n"} << false
                                   << QString("provider_incomplete") << QString() << false;
    QTest::newRow("a close with neither [DONE] nor a finish reason")
        << stream << QList<QByteArray>{sse(delta("Hel"))} << false << QString("provider_incomplete")
        << QString("Hel") << false;
    // The text so far is kept, yet an answer stopped for another reason must not pass as finished.
    QTest::newRow("a finish reason other than stop or length")
        << stream << QList<QByteArray>{sse(delta("Hel", "content_filter"))} << false
        << QString("provider_incomplete") << QString("Hel") << false;
    // The limit is reported even when no text came. There is nothing to save, so no draft is
    // written.
    QTest::newRow("length without text") << stream << QList<QByteArray>{sse(delta("", "length"))} << false
                                         << QString("provider_truncated") << QString() << false;
    QTest::newRow("length with text") << stream << QList<QByteArray>{sse(delta("Hel", "length"))} << false
                                      << QString("provider_truncated") << QString("Hel") << false;
    // Two spaces are saved as a draft but do not count as an answer, so "stop" is not enough for
    // success.
    QTest::newRow("stop with blank text") << stream << QList<QByteArray>{sse(delta("  ", "stop"))} << false
                                          << QString("provider_incomplete") << QString("  ") << false;
    QTest::newRow("two data lines are one event")
        << stream << QList<QByteArray>{"data: " + joined.left(cut) + "\ndata: " + joined.mid(cut) + "\n\n"} << false
        << QString() << QString("ab") << true;
    QTest::newRow("no space after the colon") << stream << QList<QByteArray>{"data:" + delta("x", "stop") + "\n\n"}
                                              << false << QString() << QString("x") << true;
    // The event format takes away one space after the colon. The second stays in the data, where
    // JSON ignores it.
    QTest::newRow("two spaces after the colon")
        << stream << QList<QByteArray>{"data:  " + delta("x", "stop") + "\n\n"} << false << QString() << QString("x")
        << true;
    // Choices other than the first are skipped, so "zz" must not mix into the text.
    QTest::newRow("a choice of index 1 adds nothing")
        << stream
        << QList<QByteArray>{sse(R"({"choices":[{"index":1,"delta":{"content":"zz"}}]})"),
                             sse(delta("ok", "stop"))}
        << false << QString() << QString("ok") << true;
    // Content may be a list of parts. The texts "a" and "b" are joined and the image between them
    // adds nothing.
    QTest::newRow("content parts add their texts")
        << stream
        << QList<QByteArray>{sse(
               R"({"choices":[{"delta":{"content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},{"type":"text","text":"b"}]},"finish_reason":"stop"}]})")}
        << false << QString() << QString("ab") << true;
    // The first event ends with CR LF twice, the second with two lone CRs. A reader that takes CR
    // LF for two line ends would see an empty line too early, and one that ignores a lone CR would
    // miss the end of the second event.
    QTest::newRow("carriage returns end lines")
        << stream
        << QList<QByteArray>{"data: " + delta("a") + "\r\n\r\n", "data: " + delta("b", "stop") + "\r\r"} << false
        << QString() << QString("ab") << true;
    QTest::newRow("comments, names and ids are ignored")
        << stream << QList<QByteArray>{": ping\nevent: message\nid: 7\n" + sse(delta("ok", "stop"))} << false
        << QString() << QString("ok") << true;
    // No blank line follows the data. The event-stream standard would discard such an event, while
    // this client still reads it when the stream closes, so an answer is not lost for a missing
    // last line end.
    QTest::newRow("data pending at the end is a last event")
        << stream << QList<QByteArray>{"data: " + delta("ok", "stop")} << false << QString() << QString("ok") << true;
    QTest::newRow("an error member") << stream << QList<QByteArray>{sse(R"({"error":{"message":"no"}})")} << false
                                     << QString("provider_error") << QString() << false;
    // The first event has already added "Hel", so the failure of the second must still leave that
    // text as a draft.
    QTest::newRow("an event that is not JSON") << stream << QList<QByteArray>{sse(delta("Hel")), sse("{nope")}
                                               << false << QString("provider_failed") << QString("Hel") << false;
    QTest::newRow("choices of the wrong type") << stream << QList<QByteArray>{sse(R"({"choices":{"x":1}})")}
                                               << false << QString("provider_failed") << QString() << false;
    // The byte FF occurs nowhere in valid UTF-8. The stream fails instead of passing on a
    // replacement character.
    QTest::newRow("malformed UTF-8")
        << stream << QList<QByteArray>{sse(delta("Hel")), QByteArray("data: {\"choices\":[\xff]}\n\n")} << false
        << QString("provider_failed") << QString("Hel") << false;
    // These three bytes encode U+D800, half of a surrogate pair, which UTF-8 forbids although the
    // byte pattern looks regular.
    QTest::newRow("an encoded surrogate")
        << stream << QList<QByteArray>{sse(delta("Hel")), QByteArray("data: \xed\xa0\x80\n\n")} << false
        << QString("provider_failed") << QString("Hel") << false;
    // E2 82 opens a character of three bytes and the third does not come. The check at the end of
    // the stream has to notice, since no later byte would show the mistake.
    QTest::newRow("a sequence cut off by the end of the stream")
        << stream << QList<QByteArray>{sse(delta("Hel")), QByteArray("data: x\xe2\x82")} << false
        << QString("provider_failed") << QString("Hel") << false;
    // A whole JSON body is complete by its own syntax, so the missing finish reason is accepted
    // here, while a stream without one is incomplete.
    QTest::newRow("a whole answer without a finish reason")
        << QByteArray("application/json") << QList<QByteArray>{R"({"choices":[{"message":{"content":"Whole"}}]})"}
        << false << QString() << QString("Whole") << true;
    // The chunk has a delta but no message. Under a JSON content type that is an answer without
    // text, even with "stop" in it.
    QTest::newRow("a whole answer reads its message, not a delta")
        << QByteArray("application/json; charset=utf-8") << QList<QByteArray>{delta("Hel", "stop")} << false
        << QString("provider_incomplete") << QString() << false;
    QTest::newRow("a whole answer that is not JSON") << QByteArray("application/json") << QList<QByteArray>{"{"}
                                                     << false << QString("provider_failed") << QString() << false;
  }
  void answersAreReadByTheStreamRules() {
    QFETCH(QByteArray, contentType);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, keepOpen);
    QFETCH(QString, code);
    QFETCH(QString, draft);
    QFETCH(bool, complete);
    FakeChatServer server;
    ChatReply reply = streamReply(std::vector<QByteArray>(pieces.begin(), pieces.end()),
                                  keepOpen ? ChatReply::End::keepOpen : ChatReply::End::close);
    // Replaces the headers set by streamReply, so the row's content type alone decides how the
    // pieces are read.
    reply.headers = {{"Content-Type", contentType}};
    server.enqueue(std::move(reply));
    Rig rig;
    const StorageFailure failure = zelvan::testing::failureOf(rig.generate(configFor(server.url())));
    // A job that succeeds comes back from the helper as "no_failure", which lets one comparison
    // serve both outcomes.
    QCOMPARE(failure.code(), code.isEmpty() ? QString("no_failure") : code);
    if (code == "provider_incomplete") QCOMPARE(failure.message(), ProviderModels::incompleteFailure().message());
    if (draft.isEmpty()) {
      // No text means that the checkpoint is not called at all, not that it is called with an
      // empty draft.
      QCOMPARE(rig.drafts.size(), std::size_t(0));
    } else {
      QVERIFY(!rig.drafts.empty());
      QCOMPARE(rig.drafts.back().text, draft);
      QCOMPARE(rig.drafts.back().complete, complete);
      QCOMPARE(rig.drafts.back().index, std::size_t(0));
    }
    QVERIFY(!rig.models->running());
  }

  void everySplitOfAStreamReadsTheSame() {
    // Mixes what a reader could break on: characters outside ASCII, CR LF line ends and a comment
    // line right before the data of the next event.
    const QByteArray body = "data: " + delta(QString::fromUtf8("Grüße ")) + "\r\n\r\n: keep\r\n" + "data: " +
                            delta(QString::fromUtf8("😀")) + "\r\n\r\n" + "data: " + delta(" fin", "stop") + "\r\n\r\n";
    const QString expected = QString::fromUtf8("Grüße 😀 fin");
    FakeChatServer server;
    Rig rig;
    const ProviderConfig config = configFor(server.url());
    // Runs from 1 to size − 1, so neither half is empty. Some cuts fall between CR and LF, where
    // the reader has to remember the CR to avoid counting a second line end.
    for (qsizetype split = 1; split < body.size(); ++split) {
      ChatReply reply = streamReply({body.left(split)});
      // The short real pause lets the halves reach the client as separate reads instead of one.
      reply.pieces.push_back({body.mid(split), std::chrono::milliseconds(3)});
      server.enqueue(std::move(reply));
      // Without this, back() could show the text of the round before and hide a failure. The
      // client itself is reused, so no state of one answer may leak into the next.
      rig.drafts.clear();
      zelvan::testing::wait(rig.generate(config));
      QCOMPARE(rig.drafts.back().text, expected);
    }
    // Every byte on its own.
    ChatReply bytes = streamReply({});
    for (char byte : body) bytes.pieces.push_back({QByteArray(1, byte), std::chrono::milliseconds(1)});
    server.enqueue(std::move(bytes));
    rig.drafts.clear();
    zelvan::testing::wait(rig.generate(config));
    QCOMPARE(rig.drafts.back().text, expected);
    QVERIFY(rig.drafts.back().complete);
  }

  void answersAreBounded_data() {
    QTest::addColumn<bool>("whole");
    QTest::addColumn<int>("extra");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("draftLength");
    QTest::newRow("text at the limit") << false << 0 << QString() << int(ProviderModels::kTextLimit);
    // One character too many fails the job, but the draft still has its full 131072 characters:
    // what fitted is kept, and the character over the limit is not.
    QTest::newRow("text over the limit") << false << 1 << ProviderModels::textLimitFailure().message()
                                         << int(ProviderModels::kTextLimit);
    QTest::newRow("a body at the limit") << true << 0 << QString() << 2;
    // A body that exceeds the limit is not parsed, so even its short "ok" at the front does not
    // become a draft.
    QTest::newRow("a body over the limit") << true << 1 << ProviderModels::bodyLimitFailure().message() << 0;
  }
  void answersAreBounded() {
    QFETCH(bool, whole);
    QFETCH(int, extra);
    QFETCH(QString, message);
    QFETCH(int, draftLength);
    FakeChatServer server;
    if (whole) {
      QByteArray body = wholeAnswer("ok");
      // Spaces after the JSON value change nothing in its meaning, so the body can be brought to
      // exactly 8388608 bytes, or one more, and still hold the answer "ok".
      body += QByteArray(qsizetype(ProviderModels::kResponseLimit) - body.size() + extra, ' ');
      ChatReply reply = ChatReply::json(body);
      server.enqueue(std::move(reply));
    } else {
      QByteArray events;
      const QString block(1024, QChar('a'));
      // 128 × 1024 = 131072 characters, exactly the text limit. The event framing adds little, so
      // the whole body stays far below 8 MiB and cannot hit the other limit first.
      for (int i = 0; i < 128; ++i) events += sse(delta(block));
      if (extra > 0) events += sse(delta(QString(extra, QChar('b'))));
      // Ends the stream without adding text, so the count stays at the limit.
      events += sse(delta("", "stop"));
      server.enqueue(streamReply({events}));
    }
    Rig rig;
    const StorageFailure failure = zelvan::testing::failureOf(rig.generate(configFor(server.url())));
    if (message.isEmpty()) {
      QCOMPARE(failure.code(), QString("no_failure"));
      QVERIFY(rig.drafts.back().complete);
    } else {
      QCOMPARE_FAILURE(failure, "provider_output_limit", message);
    }
    QCOMPARE(rig.drafts.empty() ? 0 : int(rig.drafts.back().text.size()), draftLength);
    // A draft cut at the limit must not be marked final, or the unfinished text would pass for a
    // complete answer.
    if (!rig.drafts.empty() && !message.isEmpty()) QVERIFY(!rig.drafts.back().complete);
  }

  void aStatusOtherThan200IsRefusedAndRedirectsAreNotFollowed() {
    FakeChatServer target;
    // An answer lies ready at the other address, so a client that followed the redirect would
    // succeed and the test would notice.
    target.enqueue(ChatReply::json(wholeAnswer("elsewhere")));
    for (int status : {401, 302}) {
      FakeChatServer server;
      ChatReply reply = ChatReply::json("{}", status);
      if (status == 302) reply.headers.emplace_back("Location", target.url().toUtf8());
      server.enqueue(std::move(reply));
      Rig rig;
      const StorageFailure failure = zelvan::testing::failureOf(rig.generate(configFor(server.url())));
      QCOMPARE_FAILURE(failure, "provider_http",
                       QString("Provider returned HTTP %1. Check the address, model and API key. Saved drafts are "
                               "retained.")
                           .arg(status));
    }
    // Not even a connection was opened, so neither the key nor the document's text went to the
    // redirect's address.
    QCOMPARE(target.connections(), 0);
  }

  void silenceAfterTheHeadTimesOut() {
    FakeChatServer server;
    ChatReply reply = streamReply({sse(delta("Hel"))}, ChatReply::End::keepOpen);
    // The head goes out at once and the body waits for release(), which gives a silence of known
    // length before the first piece.
    reply.pieces.front().held = true;
    server.enqueue(std::move(reply));
    Rig rig;
    const auto outcome = started(rig.generate(configFor(server.url())));
    // Taken right after the start, when the connection limit is still among the timers. A smaller
    // number later shows that this limit has been dropped.
    const std::size_t connecting = rig.clock.pendingTimers();
    QVERIFY(runUntil([&]() { return server.requests().size() == 1; }));
    // The network thread tells the exchange that its request went out on its
    // own time, which the server's reading may come before; until then the
    // connection limit runs, and the clock must not pass it.
    QVERIFY(runUntil([&]() { return rig.clock.pendingTimers() < connecting; }));
    // A body piece restarts the deadline: it measures silence.
    rig.clock.advance(std::chrono::seconds(200));
    // The piece arrives at 200 s and starts a new 300 s. The next step of 299 s brings the total
    // to 499 s, so a deadline that was not restarted would have fired by then.
    server.release();
    QVERIFY(runUntil([&]() { return !rig.drafts.empty(); }));
    rig.clock.advance(std::chrono::seconds(299));
    // Gives a deadline that fired too early the chance to end the job before the next line looks.
    QCoreApplication::processEvents();
    QVERIFY(!outcome->done);
    rig.clock.advance(std::chrono::seconds(1));
    QVERIFY(runUntil([&]() { return outcome->done; }));
    QCOMPARE_FAILURE(*outcome->failure, "provider_timeout",
                     "The provider stopped responding. Saved drafts are retained; retry to continue.");
    QCOMPARE(rig.drafts.back().text, QString("Hel"));
    QVERIFY(!rig.models->running());
  }

  void aWholeRequestLimitIsNotRestartedByTheBody() {
    FakeChatServer server;
    ChatReply reply = streamReply({sse(delta("Hel"))}, ChatReply::End::keepOpen);
    reply.pieces.front().held = true;
    server.enqueue(std::move(reply));
    Rig rig;
    // _complete is called directly here, so the test has to open and close the job that
    // generatePrepared would otherwise bracket.
    rig.models->_begin();
    ProviderModels::CompleteOptions options;
    // Twenty seconds for the whole request take the place of the idle deadline.
    options.requestTimeout = std::chrono::seconds(20);
    const auto outcome = started(rig.models->_complete(
        configFor(server.url()), QStringLiteral("sk-test"), QStringLiteral("Check."),
        json(R"({"segments":[{"text":"Hello"}]})"),
        [&rig](QString text, bool complete) { return rig.record(0, std::move(text), complete); }, options));
    QVERIFY(runUntil([&]() { return server.requests().size() == 1; }));
    // The body arrives at 15 s, and 5 s more reach the limit of 20. Had the piece restarted the
    // time, the request would run on. Both steps stay under the 30 s allowed for connecting, so
    // this test need not wait for that timer to go.
    rig.clock.advance(std::chrono::seconds(15));
    server.release();
    QVERIFY(runUntil([&]() { return !rig.drafts.empty(); }));
    rig.clock.advance(std::chrono::seconds(5));
    QVERIFY(runUntil([&]() { return outcome->done; }));
    QVERIFY(!outcome->succeeded());
    // The request shows that it failed, while the reason is kept by the job. It is asked for with
    // _check() before _finish() closes the job.
    try {
      rig.models->_check();
      QFAIL("the request did not time out");
    } catch (const StorageFailure& reason) {
      QCOMPARE(reason.code(), QString("provider_timeout"));
    }
    rig.models->_finish();
    QVERIFY(!rig.models->running());
  }

  void aConnectionThatIsNeverReadyIsGivenUpAfterThirtySeconds() {
    // A plain server asked for TLS: the handshake never ends.
    FakeChatServer server;
    QString url = server.url();
    // Replaces the first four characters, "http", and leaves host and port alone.
    url.replace(0, 4, QStringLiteral("https"));
    Rig rig;
    const auto outcome = started(rig.generate(configFor(url)));
    // The server counts the connection although no TLS session comes about, so the clock moves
    // only once the handshake is pending.
    QVERIFY(runUntil([&]() { return server.connections() == 1; }));
    rig.clock.advance(std::chrono::seconds(29));
    QCoreApplication::processEvents();
    QVERIFY(!outcome->done);
    // 29 + 1 = 30 s. The outcome is the general failure of the request and not provider_timeout,
    // which stands for a provider that fell silent later.
    rig.clock.advance(std::chrono::seconds(1));
    QVERIFY(runUntil([&]() { return outcome->done; }));
    QCOMPARE_FAILURE(*outcome->failure, "provider_failed",
                     "The provider request failed. Saved drafts are retained; retry to continue.");
  }

  void draftsAreSavedAtMostEveryHalfSecond_data() {
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QStringList>("drafts");
    // "d" comes 499 ms after the draft "a", too early for another, so the next one saved is the
    // final text. The plus sign marks a draft saved as complete.
    QTest::newRow("just under the interval") << 499 << QStringList{"a", "abcde+"};
    // One millisecond more makes a draft due, so "abcd" is saved before the final "abcde".
    QTest::newRow("at the interval") << 500 << QStringList{"a", "abcd", "abcde+"};
  }
  void draftsAreSavedAtMostEveryHalfSecond() {
    QFETCH(int, pauseMs);
    QFETCH(QStringList, drafts);
    FakeChatServer server;
    // Three events travel in one piece and are read at the same clock time: "a" is saved, while
    // "b" and "c" fall within its interval and wait for a later save.
    ChatReply reply = streamReply({sse(delta("a")) + sse(delta("b")) + sse(delta("c")),
                                   sse(delta("d")) + sse(delta("e", "stop"))},
                                  ChatReply::End::keepOpen);
    reply.pieces[0].held = true;
    reply.pieces[1].held = true;
    server.enqueue(std::move(reply));
    Rig rig;
    const auto outcome = started(rig.generate(configFor(server.url())));
    QVERIFY(runUntil([&]() { return server.requests().size() == 1; }));
    // More than one interval passes before the first text, so "a" can be saved as soon as it is
    // read.
    rig.clock.advance(std::chrono::milliseconds(600));
    server.release();
    // The first piece has to be read before the clock moves on, or its events would be counted at
    // the later time. Each release() lets one held piece go.
    QVERIFY(runUntil([&]() { return !rig.drafts.empty(); }));
    rig.clock.advance(std::chrono::milliseconds(pauseMs));
    server.release();
    QVERIFY(runUntil([&]() { return outcome->done; }));
    QVERIFY(!outcome->failure);
    QStringList written;
    for (const Draft& draft : rig.drafts) written << draft.text + (draft.complete ? "+" : "");
    QCOMPARE(written, drafts);
  }

  void aJobThatMayNoLongerRunStopsAtTheNextWatch_data() {
    QTest::addColumn<bool>("byJob");
    QTest::newRow("the provider is no longer allowed") << false;
    QTest::newRow("the job is no longer allowed") << true;
  }
  void aJobThatMayNoLongerRunStopsAtTheNextWatch() {
    QFETCH(bool, byJob);
    FakeChatServer server;
    ChatReply reply = streamReply({sse(delta("Hel"))}, ChatReply::End::keepOpen);
    reply.pieces.front().held = true;
    server.enqueue(std::move(reply));
    Rig rig;
    bool jobAllowed = true;
    // The lambda refers to the local flag, so the test must not return before the job is done.
    const auto outcome = started(rig.generate(configFor(server.url()), preparedRequest(), [&]() { return jobAllowed; }));
    QVERIFY(runUntil([&]() { return server.requests().size() == 1; }));
    rig.clock.advance(std::chrono::milliseconds(600));
    server.release();
    QVERIFY(runUntil([&]() { return !rig.drafts.empty(); }));
    (byJob ? jobAllowed : rig.allowed) = false;
    // One watch interval. The server sends nothing more, so no arriving data could prompt the
    // check: the periodic watch alone has to notice the change and end the request.
    rig.clock.advance(std::chrono::milliseconds(100));
    QVERIFY(runUntil([&]() { return outcome->done; }));
    QCOMPARE_FAILURE(*outcome->failure, "provider_paused", ProviderModels::pausedFailure().message());
    // "Hel" was saved before the stop and nothing came after it, so the stop writes no second
    // draft.
    QCOMPARE(rig.drafts.size(), std::size_t(1));
    QCOMPARE(rig.drafts.back().text, QString("Hel"));
    QCOMPARE(rig.statuses.back(), QString());
  }

  void cancelStopsTheRequestAndAnIdleCancelEndsAtTheNextBegin() {
    FakeChatServer server;
    // Neither a body piece nor a close will come, so cancel() is what ends this request.
    ChatReply hanging = streamReply({}, ChatReply::End::keepOpen);
    server.enqueue(std::move(hanging));
    server.enqueue(ChatReply::json(wholeAnswer("ok")));
    Rig rig;
    const ProviderConfig config = configFor(server.url());
    const auto outcome = started(rig.generate(config));
    QVERIFY(runUntil([&]() { return server.requests().size() == 1; }));
    rig.models->cancel();
    QVERIFY(runUntil([&]() { return outcome->done; }));
    QCOMPARE_FAILURE(*outcome->failure, "cancelled", "Provider processing cancelled. Saved drafts are retained.");
    // Idle: the flag lasts until a job begins, which clears it.
    rig.models->cancel();
    QVERIFY_THROWS_EXCEPTION(StorageFailure, rig.models->_check());
    // The same client now reads the second reply, which shows that the earlier cancel does not
    // reach into the new job.
    zelvan::testing::wait(rig.generate(config));
    QCOMPARE(rig.drafts.back().text, QString("ok"));
  }

  void refusalsBeforeTheJobLeaveTheRunningJobAlone() {
    FakeChatServer server;
    ChatReply reply = ChatReply::json(wholeAnswer("first"));
    reply.headHeld = true;
    server.enqueue(std::move(reply));
    // The hook brings the endpoint check into play, which a client for an online provider does not
    // apply.
    Rig rig(localContent);
    const auto outcome = started(rig.generate(configFor(server.url())));
    QVERIFY(runUntil([&]() { return server.requests().size() == 1; }));

    // The same server and port as before, with the host given by name. For a local model that is
    // refused.
    const QString byName = QStringLiteral("http://localhost:%1/v1/chat/completions").arg(server.port());
    // The job is still running, yet the answer is local_endpoint and not busy: the address is
    // checked before the job is claimed.
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.generate(configFor(byName))), "local_endpoint",
                     "Local model endpoint is invalid.");
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.generate(configFor(server.url()))), "busy",
                     "Another provider job is active.");
    QVERIFY(rig.models->running());
    server.release();
    QVERIFY(runUntil([&]() { return outcome->done; }));
    QVERIFY(!outcome->failure);
    QCOMPARE(server.requests().size(), std::size_t(1));
    QCOMPARE(rig.drafts.back().text, QString("first"));
    // The refused calls added no status. In particular they did not clear the line of the job that
    // was running.
    QCOMPARE(rig.statuses, (std::vector<QString>{"Notes with m1: 1/1", ""}));
  }

  void transportFailuresAreTheCallingPathsFailure_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("code");
    QTest::newRow("a refused connection") << QString("refused") << QString("provider_failed");
    QTest::newRow("an untrusted certificate") << QString("untrusted") << QString("provider_failed");
    QTest::newRow("a trusted certificate") << QString("trusted") << QString();
    QTest::newRow("a body cut short") << QString("cut") << QString("provider_failed");
  }
  void transportFailuresAreTheCallingPathsFailure() {
    QFETCH(QString, server);
    QFETCH(QString, code);
    QString url;
    std::unique_ptr<FakeChatServer> running;
    if (server == "refused") {
      url = FakeChatServer().url();  // nothing listens there any more
    } else if (server == "cut") {
      running = std::make_unique<FakeChatServer>();
      ChatReply reply = streamReply({sse(delta("Hel"))});
      // The server closes after one event, far short of 4096 bytes. Without the declared length
      // the same reply would be an incomplete answer instead of a broken transfer.
      reply.headers.emplace_back("Content-Length", "4096");
      running->enqueue(std::move(reply));
    } else {
      // The two servers differ in nothing but the authority behind their certificate.
      const auto& certificates = server == "trusted" ? trusted_ : untrusted_;
      running = std::make_unique<FakeChatServer>(certificates.server, certificates.serverKey);
      running->enqueue(ChatReply::json(wholeAnswer("secure")));
    }
    if (running) url = running->url();
    Rig rig;
    const StorageFailure failure = zelvan::testing::failureOf(rig.generate(configFor(url)));
    if (code.isEmpty()) {
      QCOMPARE(failure.code(), QString("no_failure"));
      QCOMPARE(rig.drafts.back().text, QString("secure"));
      return;
    }
    QCOMPARE_FAILURE(failure, code, "The provider request failed. Saved drafts are retained; retry to continue.");
    // The other failing rows break before an answer begins, so this one alone has a text to keep.
    if (server == "cut") QCOMPARE(rig.drafts.back().text, QString("Hel"));
    QVERIFY(!rig.models->running());
  }

  // --- The checks of the settings screen ---

  void theConnectionTestSendsOnlyTheSampleRequest() {
    FakeChatServer server;
    server.enqueue(streamReply({sse(delta("OK", "stop"))}));
    Rig rig;
    // A key is typed and the stored one may be read as well: the typed key wins, as the header
    // below shows.
    const QString answer = zelvan::testing::wait(
        rig.models->testConnection(configFor(server.url(), R"({"authentication":"bearer"})"), QString("sk-typed"), true));
    QCOMPARE(answer, QString("Connected. The provider answered a sample request."));
    QCOMPARE(server.requests().size(), std::size_t(1));
    const auto& request = server.requests().front();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/v1/chat/completions"));
    QCOMPARE(request.header("authorization"), QByteArray("Bearer sk-typed"));
    // Compared byte for byte, so nothing of the user's can slip in. The check sends its own budget
    // of 64 tokens although the configuration names none.
    QCOMPARE(request.body,
             QByteArray("{\"model\":\"m1\",\"stream\":true,\"max_tokens\":64,\"messages\":[{\"role\":\"system\","
                        "\"content\":\"This is a connection test. Respond briefly; use JSON if required.\"},"
                        "{\"role\":\"user\",\"content\":\"Reply with OK, or {\\\"ok\\\":true} if JSON is "
                        "required.\"}]}"));
    // The check asks the notebook for nothing, so it cannot carry any of its content.
    QVERIFY(rig.api.requests().empty());
    QVERIFY(!rig.models->running());
  }

  void checksWordEveryAnswer_data() {
    QTest::addColumn<bool>("discovery");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    const QString access = "The provider did not accept access. Check the API key and its permissions.";
    const QString noList = "This provider does not expose a model list. Enter the model ID manually.";
    const QString redirected =
        "The provider redirected the request. Enter its final API address; credentials were not forwarded.";
    const QString unusable = "The provider did not return a usable response. Check its model and compatibility options.";
    const QString unknownList = "The model list was not recognized. Enter the model ID manually.";
    const QByteArray none = "{}";
    QTest::newRow("test: 401") << false << 401 << none << "provider_http" << access;
    QTest::newRow("list: 403") << true << 403 << none << "provider_http" << access;
    QTest::newRow("test: 404") << false << 404 << none << "provider_http"
                               << QString("The API address or model was not found. Check both fields.");
    // For the model list a 404 means that the provider offers none, so the user is told to type
    // the model ID. For the test above it points to the address or the model.
    QTest::newRow("list: 404") << true << 404 << none << "provider_http" << noList;
    QTest::newRow("test: 405") << false << 405 << none << "provider_http"
                               << QString("Provider returned HTTP 405. Check the address, model and compatibility options.");
    // A 405 is treated like a 404 for the list, while the test has no special text for it and
    // names the status.
    QTest::newRow("list: 405") << true << 405 << none << "provider_http" << noList;
    QTest::newRow("test: 302") << false << 302 << none << "provider_http" << redirected;
    QTest::newRow("list: 302") << true << 302 << none << "provider_http" << redirected;
    QTest::newRow("test: 429") << false << 429 << none << "provider_http"
                               << QString("The provider is rate limited or has no available quota. Try again later.");
    // The check itself asks for very little output, so reaching that limit still proves the
    // connection and counts as success. In a real job the same answer is provider_truncated.
    QTest::newRow("test: the small limit reached")
        << false << 200 << sse(delta("O", "length")) << QString()
        << QString("Connected. The provider accepted the sample request but reached its small output limit.");
    QTest::newRow("test: empty content") << false << 200 << sse(delta("", "stop")) << "provider_response" << unusable;
    QTest::newRow("list: a JSON list") << true << 200 << QByteArray("[]") << "provider_models" << unknownList;
    QTest::newRow("list: no data") << true << 200 << QByteArray(R"({"models":[]})") << "provider_models" << unknownList;
    // The padding alone has 1048600 bytes, 24 more than the 1048576 allowed. The JSON is valid and
    // has a data list, so only its size can cause the refusal.
    QTest::newRow("list: over 1 MiB") << true << 200
                                      << QByteArray(R"({"data":[],"pad":")") + QByteArray(1'048'600, 'x') + "\"}"
                                      << "provider_response" << unusable;
    // Of the eight entries, the empty id, the object without an id, the id with a control
    // character and the bare 7 are skipped, and the second "a" is dropped. Sorting is by character
    // code, so "B" comes before "a".
    QTest::newRow("list: ids sorted once") << true << 200
                                           << QByteArray(R"({"data":[{"id":"b"},{"id":"a"},{"id":"a"},{"id":""},)"
                                                         R"({"name":"x"},{"id":"B"},{"id":"c\u0007"},7]})")
                                           << QString() << QString("B,a,b");
    // A data list without a usable id is still a list, so the answer is empty and not a failure.
    // Only a missing or unknown structure gives provider_models.
    QTest::newRow("list: no usable ids") << true << 200 << QByteArray(R"({"data":[{"id":""}]})") << QString()
                                         << QString();
  }
  void checksWordEveryAnswer() {
    QFETCH(bool, discovery);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, code);
    QFETCH(QString, shown);
    FakeChatServer server;
    if (body.startsWith("data: ")) {
      server.enqueue(streamReply({body}));
    } else {
      ChatReply reply = ChatReply::json(body, status);
      // The host lies in a domain reserved for tests, so the reply can name a target without
      // leading to a real one.
      if (status >= 300 && status < 400) reply.headers.emplace_back("Location", "https://elsewhere.test/v1");
      server.enqueue(std::move(reply));
    }
    Rig rig;
    const ProviderConfig config = configFor(server.url());
    QString answer;
    StorageFailure failure("no_failure", "");
    if (discovery) {
      std::vector<QString> ids;
      failure = zelvan::testing::failureOf(collectIds(*rig.models, config, &ids));
      QStringList joined;
      for (const QString& id : ids) joined << id;
      answer = joined.join(',');
    } else {
      failure = zelvan::testing::failureOf(testInto(*rig.models, config, &answer));
    }
    if (code.isEmpty()) {
      QCOMPARE(failure.code(), QString("no_failure"));
      QCOMPARE(answer, shown);
    } else {
      QCOMPARE_FAILURE(failure, code, shown);
    }
    if (discovery) {
      const auto& request = server.requests().front();
      QCOMPARE(request.method, QByteArray("GET"));
      // The configuration is the one used for chat requests; the client puts models in the place
      // of chat/completions.
      QCOMPARE(request.path, QByteArray("/v1/models"));
      QCOMPARE(request.header("accept"), QByteArray("application/json"));
      QCOMPARE(request.header("authorization"), QByteArray("Bearer sk-test"));
    }
    QVERIFY(!rig.models->running());
  }

  void theKeyIsCheckedBeforeAnyRequest_data() {
    QTest::addColumn<std::optional<QString>>("typed");
    QTest::addColumn<bool>("readSaved");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("code");
    QTest::newRow("a key of 8192 characters") << std::optional<QString>(QString(8192, 'k')) << true
                                              << "Bearer " + QByteArray(8192, 'k') << QString();
    // One character over the longest key accepted above. The refusal comes from the check itself,
    // before a request exists.
    QTest::newRow("a key of 8193 characters") << std::optional<QString>(QString(8193, 'k')) << true << QByteArray()
                                              << QString("provider_key");
    // CR and LF end a header line in HTTP, so a key with either could not be sent as one header
    // value.
    QTest::newRow("a line break") << std::optional<QString>(QString("a\nb")) << true << QByteArray()
                                  << QString("provider_key");
    QTest::newRow("a carriage return") << std::optional<QString>(QString("a\rb")) << true << QByteArray()
                                       << QString("provider_key");
    QTest::newRow("the stored key") << std::optional<QString>() << true << QByteArray("Bearer sk-test") << QString();
    // With no typed key and no reading of the stored one, the request goes out without an
    // authorization header, as a provider without keys needs.
    QTest::newRow("no stored key wanted") << std::optional<QString>() << false << QByteArray() << QString();
  }
  void theKeyIsCheckedBeforeAnyRequest() {
    QFETCH(std::optional<QString>, typed);
    QFETCH(bool, readSaved);
    QFETCH(QByteArray, sent);
    QFETCH(QString, code);
    FakeChatServer server;
    server.enqueue(streamReply({sse(delta("OK", "stop"))}));
    Rig rig;
    const StorageFailure failure =
        zelvan::testing::failureOf(discardAnswer(rig.models->testConnection(configFor(server.url()), typed, readSaved)));
    if (!code.isEmpty()) {
      QCOMPARE_FAILURE(failure, code, "Enter a valid API key.");
      // The reply prepared above stays unused: the key was refused before the network was
      // involved.
      QVERIFY(server.requests().empty());
      return;
    }
    QCOMPARE(failure.code(), QString("no_failure"));
    QCOMPARE(server.requests().front().header("authorization"), sent);
  }

  void aCheckEndsOnSilenceCancelOrAnUnreachableHost_data() {
    QTest::addColumn<QString>("stop");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    // 19 s pass without a result and one more completes the 20 s of the check. The text speaks of
    // settings that can still be saved, not of drafts as a job's would.
    QTest::newRow("20 s of silence") << "silence" << "provider_timeout"
                                     << QString("The provider check timed out. You can still save these settings.");
    QTest::newRow("cancelled") << "cancel" << "cancelled" << QString("Provider check cancelled.");
    QTest::newRow("paused") << "pause" << "provider_paused"
                            << QString("Provider checks pause during recording or while device privacy settings "
                                       "block access.");
    QTest::newRow("unreachable") << "refused" << "provider_connection"
                                 << QString("Could not connect to this provider. Check the address, network and "
                                            "HTTPS certificate.");
  }
  void aCheckEndsOnSilenceCancelOrAnUnreachableHost() {
    QFETCH(QString, stop);
    QFETCH(QString, code);
    QFETCH(QString, shown);
    // Both checks share the same time limit and wording, so each row runs for the test and for the
    // model list.
    for (const bool discovery : {false, true}) {
      FakeChatServer server;
      ChatReply reply = ChatReply::json(R"({"data":[]})");
      reply.headHeld = true;
      server.enqueue(std::move(reply));
      // The temporary server is gone after this statement, which leaves an address where the
      // connection is refused.
      const QString url = stop == "refused" ? FakeChatServer().url() : server.url();
      Rig rig;
      const ProviderConfig config = configFor(url);
      std::vector<QString> ids;
      QString answer;
      const auto outcome =
          started(discovery ? collectIds(*rig.models, config, &ids) : testInto(*rig.models, config, &answer));
      // A refused connection brings no request to wait for and may be over at once, so the steps
      // before the stop do not apply to it.
      if (stop != "refused") {
        QVERIFY(runUntil([&]() { return server.requests().size() == 1; }));
        rig.clock.advance(std::chrono::seconds(19));
        QCoreApplication::processEvents();
        QVERIFY(!outcome->done);
      }
      if (stop == "silence") rig.clock.advance(std::chrono::seconds(1));
      if (stop == "cancel") rig.models->cancel();
      if (stop == "pause") {
        rig.allowed = false;
        // Lets the periodic watch run once, which finds that the permission is gone.
        rig.clock.advance(ProviderModels::kWatchInterval);
      }
      QVERIFY(runUntil([&]() { return outcome->done; }));
      QVERIFY2(outcome->failure, outcome->describe().constData());
      QCOMPARE_FAILURE(*outcome->failure, code, shown);
      QVERIFY(!rig.models->running());
    }
  }

  // A check refused because a generation runs leaves that generation be.
  void aCheckDuringAGenerationIsRefusedAndChangesNothing() {
    FakeChatServer server;
    ChatReply held = ChatReply::json(wholeAnswer("notes"));
    // Holding the head keeps the generation in progress while the check is tried.
    held.headHeld = true;
    server.enqueue(std::move(held));
    Rig rig;
    const auto generation = started(rig.generate(configFor(server.url())));
    QVERIFY(runUntil([&]() { return server.requests().size() == 1; }));
    QCOMPARE_FAILURE(
        zelvan::testing::failureOf(discardAnswer(rig.models->testConnection(configFor(server.url()), std::nullopt, true))),
        "busy", "Another provider job is active.");
    // The refused check must not close the job it met, or its end would also end the running
    // generation.
    QVERIFY(rig.models->running());
    server.release();
    QVERIFY(runUntil([&]() { return generation->done; }));
    QVERIFY2(generation->succeeded(), generation->describe().constData());
    QCOMPARE(rig.drafts.back().text, QString("notes"));
    // The one request belongs to the generation; the check was turned away before it sent a
    // sample.
    QCOMPARE(server.requests().size(), std::size_t(1));
  }
};

// The tests need an event loop for network and timers but no window, so the main function starts
// without a GUI.
ZELVAN_QT_TEST_GUILESS_MAIN(ProviderModelsTest)
#include "provider_models_test.moc"
