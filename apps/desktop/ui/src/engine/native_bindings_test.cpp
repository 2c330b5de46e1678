/*
 * Drives NativeBindings against a fake notebook library whose path is compiled in, and checks what
 * crosses the boundary in both directions. A test scripts the answers of the fake's exports, calls
 * the bindings, then compares the reply with what the fake recorded or counted. Request memory is
 * watched separately: the bindings are built with the RecordingBuffers object, which keeps what
 * was allocated and released. The fake and the buffers are members shared by the tests, so the
 * buffers are cleared before each one and a test that needs the fake configures it anew.
 */
#include "engine/native_bindings.h"

#include <QTest>

#include <cstring>
#include <vector>

#include "fake_notebook_control.h"
#include "json/parse.h"
#include "qt_test.h"
#include "recording_buffers.h"

using core::json::Value;
using zelvan::testing::FakeNotebook;
using zelvan::ui::NativeBindings;
using zelvan::testing::RecordingBuffers;
using zelvan::ui::NativeStateError;

namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value script(std::string_view text) { return *core::json::parse(text); }

// The key must be present and hold an unsigned integer; neither step is checked.
std::uint64_t number(const Value& report, std::string_view key) { return *report.find(key)->to_u64(); }

}  // namespace

class NativeBindingsTest : public QObject {
  Q_OBJECT

 private:
  // Declared ahead of bindings_: members are destroyed in reverse order, so the bindings go before
  // the fake and the buffers they were given.
  FakeNotebook fake_{QStringLiteral(ZELVAN_FAKE_NOTEBOOK)};
  RecordingBuffers buffers_;
  // Both library paths name the same fake, so the connectivity library's create function is looked
  // up there as well.
  NativeBindings bindings_{{QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_NOTEBOOK)}, buffers_};

 private slots:
  // QTest runs this before every test function and every data row, which is why a row can expect
  // exactly one allocation.
  void init() { buffers_.clear(); }

  // Every request buffer holds (length + 1) bytes and only zeros when it
  // is released, whatever became of the request; every text the engine
  // returned went back to zelvan_free.
  void requestBuffersAreZeroedAndTextsFreed_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("answer");  // what the export answers; "<null>" a null pointer
    QTest::addColumn<QString>("reply");   // empty: the call throws
    QTest::newRow("open with the key") << "open"
                                       << R"({"config":{},"key_base64":"c2VjcmV0","root":"/n"})"
                                       << R"({"ok":true,"data":{}})"
                                       << R"({"ok":true,"data":{}})";
    QTest::newRow("call rejected by the engine")
        << "call"
        << R"({"op":"nope"})"
        << R"({"ok":false,"error":{"code":"invalid_request","message":"invalid JSON contract"}})"
        << R"({"ok":false,"error":{"code":"invalid_request","message":"invalid JSON contract"}})";
    // The reply equals the answer: nativeRequest hands the engine's text on without parsing it.
    QTest::newRow("call answered with text that is not JSON") << "call"
                                                              << R"({"op":"list","query":""})"
                                                              << "not json"
                                                              << "not json";
    // A null pointer is no returned text, so the freed and returned counts must still agree here.
    QTest::newRow("call answered with null") << "call"
                                             << R"({"op":"list","query":""})"
                                             << "<null>"
                                             << "";
    QTest::newRow("close") << "close"
                           << "{}"
                           << R"({"data":null,"ok":true})"
                           << R"({"data":null,"ok":true})";
    // The fake is given an answer, yet the call throws because nativeRequest does not serve this
    // name. One zeroed buffer is still expected, so the request is copied before the name is
    // refused.
    QTest::newRow("an operation of no engine export") << "snapshot"
                                                      << "{}"
                                                      << "{}"
                                                      << "";
  }
  void requestBuffersAreZeroedAndTextsFreed() {
    QFETCH(QString, op);
    QFETCH(QString, text);
    QFETCH(QString, answer);
    QFETCH(QString, reply);
    // Keeps the bytes alive that c_str() points into while the fake is configured.
    const std::string text8 = answer.toStdString();
    fake_.configure(FakeNotebook::answers(qPrintable(op), {answer == "<null>" ? nullptr : text8.c_str()}));
    try {
      const std::string answer = bindings_.nativeRequest(op.toStdString(), text.toStdString());
      // The inner answer is the reply and hides the fetched column. In a row that expects a throw,
      // a returned text fails here because it differs from the empty reply.
      QCOMPARE(QString::fromStdString(answer), reply);
    } catch (const std::exception& failure) {
      // An exception is right only in the rows with an empty reply; elsewhere its message becomes
      // the failure text.
      QVERIFY2(reply.isEmpty(), failure.what());
    }
    QCOMPARE(buffers_.allocated(), 1);
    QCOMPARE(buffers_.released().size(), std::size_t{1});
    // Counted in UTF-8 bytes, not in QString characters: "{}" gives a buffer of 3.
    QCOMPARE(buffers_.released()[0].size(), std::size_t(text.toUtf8().size() + 1));
    QVERIFY(buffers_.allZero());
    const Value report = fake_.report();
    QCOMPARE(number(report, "freed"), number(report, "returned"));
  }

  void theEngineIsGivenTheTextItWasSent() {
    fake_.configure(Value::object());
    // The é lies outside ASCII, so any recoding on the way to the engine would show in the
    // recorded text.
    bindings_.nativeRequest("call", R"({"op":"get","id":"é"})");
    const Value call = fake_.recorded("calls").as_array().at(0);
    QCOMPARE(call.find("fn")->as_string(), std::string("call"));
    QCOMPARE(call.find("text")->as_string(), std::string(R"({"op":"get","id":"é"})"));
  }

  void nullRepliesAreStateErrors() {
    // One null answer for each of the two exports; each has its own message below.
    fake_.configure(script(R"({"call":[null],"generate":[null]})"));
    try {
      bindings_.nativeRequest("call", "{}");
      QFAIL("a null reply was accepted");
    } catch (const NativeStateError& failure) {
      QCOMPARE(QString(failure.what()), QString("Native storage returned no response"));
    }
    try {
      bindings_.nativeLlmGenerate(3, R"({"chunks":[]})");
      QFAIL("a null generation was accepted");
    } catch (const NativeStateError& failure) {
      QCOMPARE(QString(failure.what()), QString("Local model returned no response"));
    }
    QVERIFY(buffers_.allZero());
    // One buffer for each call: both were released although both calls threw.
    QCOMPARE(buffers_.released().size(), std::size_t{2});
  }

  // The connectivity library's create function goes to the engine, which
  // calls it with the identity secret; the UI sees only the handle.
  void transportOpenHandsTheCreateFunctionToTheEngine() {
    fake_.configure(script(R"({"identity":true})"));
    QCOMPARE(QString::fromStdString(bindings_.nativeRequest("transport_open", "{}")),
             QString(R"({"ok":true,"data":81})"));
    // Compares addresses: the pointer the engine received must be the very function the library
    // exports.
    QCOMPARE(number(fake_.report(), "identity_create"), reinterpret_cast<std::uintptr_t>(fake_.transportCreate()));
    // Unlike the other operations, transport_open makes no request buffer.
    QCOMPARE(buffers_.allocated(), 0);

    // A refused identity comes back as an ordinary error reply, not as an exception.
    fake_.configure(script(R"({"identity":false})"));
    QCOMPARE(
        QString::fromStdString(bindings_.nativeRequest("transport_open", "{}")),
        QString(
            R"({"ok":false,"error":{"code":"identity_unavailable","message":"Device identity could not be opened."}})"));
  }

  void missingLibrariesFailTheRequest() {
    // Building the bindings with a bad path does not throw; the failure shows at the first request
    // that needs the library. The engine path is good here, so only the connectivity library can
    // be the cause.
    NativeBindings noConnectivity(
        {QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, noConnectivity.nativeRequest("transport_open", "{}"));
    NativeBindings noEngine({QStringLiteral("/nonexistent/libzelvan_notebook.so"), QString()});
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, noEngine.nativeRequest("call", "{}"));
    // Work classes are asked of the engine too, so a missing engine throws instead of giving a
    // default class.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, noEngine.nativeWorkClass("list", ""));
  }

  void snapshotsAreDecodedAndAlwaysFreed() {
    // The answers are used in order, one for each call: no text, a good object, valid JSON that is
    // not an object, and broken JSON.
    fake_.configure(FakeNotebook::answers("snapshot", {nullptr, R"({"tokens":4,"updates":[]})", "[1]", "{"}));
    try {
      bindings_.nativeLlmSnapshot(2);
      QFAIL("a missing snapshot was accepted");
    } catch (const NativeStateError& failure) {
      QCOMPARE(QString(failure.what()), QString("No generation snapshot"));
    }
    QCOMPARE(*bindings_.nativeLlmSnapshot(2).find("tokens")->to_u64(), 4u);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, bindings_.nativeLlmSnapshot(2));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, bindings_.nativeLlmSnapshot(2));
    const Value report = fake_.report();
    // Four calls but three texts, since the first answer was null. All three are freed, including
    // the two that were rejected after being returned.
    QCOMPARE(number(report, "returned"), 3u);
    QCOMPARE(number(report, "freed"), 3u);
  }

  void localModelCallsPassTheirArgumentsThrough() {
    fake_.configure(FakeNotebook::answers("generate", {R"({"drafts":["a"]})"}));
    QCOMPARE(bindings_.nativeLlmBegin(), 1u);
    QCOMPARE(QString::fromStdString(bindings_.nativeLlmGenerate(1, "{}")), QString(R"({"drafts":["a"]})"));
    QCOMPARE(bindings_.nativeLlmProgress(1), 7u);
    bindings_.nativeLlmAllowPart(1, 3);
    bindings_.nativeLlmCancel(1);
    bindings_.nativeLlmEnd(1);
    // The record keeps the order of the calls, and only allow_part carries a part number next to
    // the handle.
    QCOMPARE(QString::fromStdString(*core::json::write(fake_.recorded("llm"))),
             QString(R"([{"fn":"begin","handle":0},{"fn":"generate","handle":1},{"fn":"progress","handle":1},)"
                     R"({"fn":"allow_part","handle":1,"part":3},{"fn":"cancel","handle":1},{"fn":"end","handle":1}])"));
    QVERIFY(buffers_.allZero());
  }

  void workClassesAndCapturePriorityReachTheEngine() {
    // The fake's keys join both arguments with a slash, so an empty second argument leaves
    // "list/".
    fake_.configure(script(R"({"work_classes":{"list/":6,"translation/pause":0,"capture_control/marker":5}})"));
    QCOMPARE(bindings_.nativeWorkClass("list", ""), 6);
    QCOMPARE(bindings_.nativeWorkClass("capture_control", "marker"), 5);
    QCOMPARE(bindings_.nativeWorkClass("translation", "pause"), 0);
    bindings_.nativeCapturePriority(true);
    bindings_.nativeCapturePriority(false);
    // The flag reaches the engine as a number: true as 1, then false as 0.
    QCOMPARE(QString::fromStdString(*core::json::write(fake_.recorded("priority"))), QString("[1,0]"));
  }
};

// The class has Q_OBJECT inside a .cpp file, so the moc output must be included after it.
ZELVAN_QT_TEST_GUILESS_MAIN(NativeBindingsTest)
#include "native_bindings_test.moc"
