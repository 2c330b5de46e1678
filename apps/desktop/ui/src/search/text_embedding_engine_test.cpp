/*
 * Drives NativeTextEmbeddingEngine against a scripted notebook library and a scripted embedding
 * library, with a model file that the suite writes itself. Text goes to the notebook's tokenizer,
 * the resulting windows go to the embedding library, and the vectors come back as chunks. The
 * tests then read both libraries' records to check call order, the release of returned texts and
 * the wiping of the text's copy. A job runs through begin, process and finish, and one engine
 * holds one open job at a time. The fakes, the buffers and the model path are shared by the tests,
 * so init resets the scripts and buffers before each one.
 */
#include "search/text_embedding_engine.h"

#include <sys/stat.h>
#include <utime.h>

#include <QCryptographicHash>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include "fake_notebook_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "meaning_search_fixture.h"
#include "qt_test.h"
#include "recording_buffers.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::FakeEmbedding;
using zelvan::testing::FakeNotebook;
using zelvan::testing::RecordingBuffers;
using zelvan::testing::wait;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeTextEmbeddingEngine;
using zelvan::ui::StorageFailure;
using zelvan::ui::TextEmbeddingResult;

namespace embedding_fixture {

using desktop_testing::json;
using desktop_testing::text;

// Goes with the code "cancelled", whether the job was cancelled, was never begun or has already
// been given to process.
const char* const kPaused = "Meaning search paused.";
// Shared by "model_unavailable", which the tokenizer reports, and "model_invalid", which covers
// both a refused model file and a vector that cannot be used.
const char* const kModelGone = "Meaning search model is unavailable. Exact text search is available.";
// Goes with "text_invalid". It covers the caller's text and thread count as well as tokenizer
// windows outside the accepted counts.
const char* const kInput = "Meaning search input is not supported.";
// Shared by "memory_pressure", "inference_failed" and "runtime_unavailable", so the tests compare
// the code as well to tell these apart.
const char* const kUnavailable = "Meaning search is unavailable. Exact text search is available.";

// A tokenizer answer with `windows` windows of `ids` ids each.
std::string windowsAnswer(int windows, int ids = 3) {
  // The answer is built as text so that a row can ask for counts on either side of a limit. With
  // ids = 3 a window reads [101,104,102]; with 257 it is 101, then 255 times 104, then 102.
  std::string out = R"({"windows":[)";
  for (int w = 0; w < windows; ++w) {
    out += w > 0 ? "," : "";
    out += R"({"ids":[101)";
    // Starts at 2 because the first and last ids are written separately. Two ids therefore give
    // [101,102] with nothing between them.
    for (int i = 2; i < ids; ++i) out += ",104";
    out += ids >= 2 ? ",102]" : "]";
    out += R"(,"start_byte":0,"end_byte":4})";
  }
  return out + R"(],"bytes":4})";
}

// One chunk whose vector repeats `value` the given number of times. The value is pasted in
// unquoted, so a caller can pass text such as NaN that is no JSON number.
std::string vectorAnswer(int values, const char* value = "0.05") {
  std::string out = R"({"chunks":[{"start_byte":0,"end_byte":4,"vector":[)";
  for (int i = 0; i < values; ++i) out += std::string(i > 0 ? "," : "") + value;
  return out + "]}]}";
}

}  // namespace embedding_fixture

using namespace embedding_fixture;

class TextEmbeddingEngineTest : public QObject {
  Q_OBJECT

 private:
  // Removed with the test object, so the model file written in initTestCase stays available to
  // every test.
  QTemporaryDir dir_;
  // Path that embed and the tests hand to process. theModelFileIsChecked points it elsewhere for a
  // while and then puts it back.
  QString model_;
  // SHA-256 of the good model file in hex, passed to each engine as the digest to expect.
  QString digest_;
  FakeNotebook notebook_{QStringLiteral(ZELVAN_FAKE_NOTEBOOK)};
  FakeEmbedding embedding_{QStringLiteral(ZELVAN_FAKE_TEXT_EMBEDDING)};
  RecordingBuffers buffers_;
  // Has to stay below buffers_: members are initialised in declaration order and destroyed in
  // reverse, and the bindings record their allocations there.
  NativeBindings bindings_{{QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QString()}, buffers_};

  // Fills model_ with exactly `bytes` bytes of a fixed pattern. The same length always gives the
  // same content, so a full-size file written under another name still matches digest_.
  void writeModel(qint64 bytes) {
    QFile file(model_);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    // The last write is cut to what is left, so a size that is no multiple of 1 MiB comes out
    // exact. `left` may then drop below zero, which also ends the loop.
    for (qint64 left = bytes; left > 0; left -= block.size())
      file.write(block.constData(), std::min<qint64>(left, block.size()));
  }

  // Runs one whole job for the tests that expect success. The result is taken before finish, which
  // frees the engine for its next job.
  TextEmbeddingResult embed(NativeTextEmbeddingEngine& engine, QString input, bool query = false, int threads = 1) {
    const std::uint64_t job = engine.begin();
    auto result = wait(engine.process(job, model_, query, std::move(input), threads, "/tokenizer.json"));
    engine.finish(job);
    return result;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    model_ = dir_.filePath("model.onnx");
    // Written at the full expected size, because the engine refuses a file that is even one byte
    // short.
    writeModel(NativeTextEmbeddingEngine::kModelBytes);
    QFile file(model_);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QVERIFY(hash.addData(&file));
    // Computed from the file just written rather than fixed in the code, so a change to the
    // pattern in writeModel needs no new digest here.
    digest_ = QString::fromLatin1(hash.result().toHex());
    // Points the engine at the same fake library that embedding_ scripts and reads. It must be set
    // before a test's first begin, where a library that cannot be loaded shows up.
    qputenv("QUADREL_TEXT_EMBEDDING_LIBRARY", ZELVAN_FAKE_TEXT_EMBEDDING);
  }

  // Qt Test calls this before each test function. An empty script brings back the fakes' default
  // answers, so a "wait" or an error from one test does not reach the next.
  void init() {
    notebook_.configure(Value::object());
    embedding_.configure(Value::object());
    buffers_.clear();
  }

  void embeddingsCarryTheirWindows() {
    // The two windows overlap: the first covers bytes 0 to 6 and the second 4 to 13, the end of
    // the 13-byte text. The chunks must keep these ranges as given, without merging or trimming
    // them.
    notebook_.configure(
        FakeNotebook::answers("tokenize", {R"({"windows":[{"ids":[101,104,105,102],"start_byte":0,"end_byte":6},)"
                                           R"({"ids":[101,106,102],"start_byte":4,"end_byte":13}],"bytes":13})"}));
    NativeTextEmbeddingEngine engine(bindings_, digest_);
    QVERIFY(engine.supported());
    const TextEmbeddingResult result = embed(engine, "budget review", false, 2);
    QCOMPARE(result.chunks.size(), std::size_t{2});
    QCOMPARE(result.chunks[1].startByte, 4);
    QCOMPARE(result.chunks[1].endByte, 13);
    QCOMPARE(result.chunks[0].vector.size(), std::size_t{384});

    const Value report = embedding_.report();
    const Value* process = nullptr;
    // `process` points into `report`, so the report is kept in a local that outlives the checks
    // below.
    for (const Value& call : report.find("calls")->as_array()) {
      if (call.find("fn")->as_string() == "process") process = &call;
    }
    QVERIFY(process != nullptr);
    QCOMPARE(text(*process->find("rows")),
             QString(R"([{"ids":[101,104,105,102],"padded":true,"start_byte":0,"end_byte":6},)"
                     R"({"ids":[101,106,102],"padded":true,"start_byte":4,"end_byte":13}])"));
    QCOMPARE(*process->find("model_bytes")->to_i64(), NativeTextEmbeddingEngine::kModelBytes);
    QCOMPARE(text(*process->find("threads")), QString("2"));
    QCOMPARE(text(*process->find("query")), QString("false"));
    // Every text handed out is given back once; the text's copy was wiped.
    QCOMPARE(text(*report.find("returned")), text(*report.find("freed")));
    QCOMPARE(text(*notebook_.report().find("returned")), text(*notebook_.report().find("freed")));
    QCOMPARE(buffers_.allocated(), 1);
    QCOMPARE(buffers_.released().size(), std::size_t{1});
    // "budget review" is 6 + 1 + 6 = 13 bytes, so the single buffer held exactly the text.
    QCOMPARE(buffers_.released().front().size(), std::size_t{13});
    QVERIFY(buffers_.allZero());
    QCOMPARE(text(*notebook_.recorded("calls").as_array().back().find("short")), QString("false"));
    // The whole sequence is compared, so an extra or missing call fails too. The model and the
    // text reach "process" between "begin" and "finish", and the last "prepared_done" comes after
    // "finish".
    QCOMPARE(embedding_.calls(),
             QStringList({"begin", "process", "prepared_done", "prepared_done", "finish", "prepared_done"}));
  }

  // Each row changes one thing about an otherwise good job. The rows at a limit come in pairs, one
  // that passes and one just beyond it.
  void badInputsAndAnswersFail() {
    struct Row {
      const char* name;
      QString text;
      bool query;
      int threads;
      std::optional<std::string> tokenizer;  // the tokenizer's answer; "null" for none
      std::optional<std::string> library;    // the library's answer; "null" for none
      const char* code;                      // "ok" when the embedding succeeds
      const char* message;
    };
    // Query length is counted in UTF-8 bytes, not characters: 511 letters plus one two-byte letter
    // make 512 characters but 513 bytes, which is refused. Windows may number 1 to 512 with 3 to
    // 256 ids each, and the largest allowed case has to succeed. A vector needs 384 finite values,
    // and 1e39 fails because a float ends near 3.4e38.
    const std::vector<Row> rows = {
        {"a query of 512 bytes", QString(512, 'a'), true, 1, {}, {}, "ok", ""},
        {"a query of 513 bytes",
         QString(511, 'a') + QString::fromUtf8("\xC3\xA9"),
         true,
         1,
         {},
         {},
         "text_invalid",
         kInput},
        {"an empty text", "", false, 1, {}, {}, "text_invalid", kInput},
        {"three threads", "budget", false, 3, {}, {}, "text_invalid", kInput},
        {"513 windows", "budget", false, 1, windowsAnswer(513), {}, "text_invalid", kInput},
        {"no windows", "budget", false, 1, windowsAnswer(0), {}, "text_invalid", kInput},
        {"a window of two ids", "budget", false, 1, windowsAnswer(1, 2), {}, "text_invalid", kInput},
        {"a window of 257 ids", "budget", false, 1, windowsAnswer(1, 257), {}, "text_invalid", kInput},
        {"512 windows of 256 ids", "budget", false, 1, windowsAnswer(512, 256), {}, "ok", ""},
        {"the tokenizer is out of memory", "budget", false, 1, "null", {}, "memory_pressure", kUnavailable},
        {"the tokenizer has no model",
         "budget",
         false,
         1,
         R"({"error":"model_unavailable"})",
         {},
         "model_unavailable",
         kModelGone},
        {"383 values", "budget", false, 1, {}, vectorAnswer(383), "model_invalid", kModelGone},
        {"not a number", "budget", false, 1, {}, vectorAnswer(384, "NaN"), "model_invalid", kModelGone},
        {"beyond single precision", "budget", false, 1, {}, vectorAnswer(384, "1e39"), "model_invalid", kModelGone},
        {"the library is out of memory", "budget", false, 1, {}, "null", "memory_pressure", kUnavailable},
        {"inference failed",
         "budget",
         false,
         1,
         {},
         R"({"error":"inference_failed"})",
         "inference_failed",
         kUnavailable},
    };
    for (const Row& row : rows) {
      // An unset answer keeps the fake's default, while the word "null" becomes a null pointer,
      // which stands for a library that had no memory for its answer.
      notebook_.configure(row.tokenizer ? FakeNotebook::answers(
                                              "tokenize", {*row.tokenizer == "null" ? nullptr : row.tokenizer->c_str()})
                                        : Value::object());
      embedding_.configure(
          row.library ? FakeNotebook::answers("process", {*row.library == "null" ? nullptr : row.library->c_str()})
                      : Value::object());
      // A new engine for each row, so a failed job cannot influence the next row.
      NativeTextEmbeddingEngine engine(bindings_, digest_);
      const std::uint64_t job = engine.begin();
      const StorageFailure failure =
          failureOf(engine.process(job, model_, row.query, row.text, row.threads, "/tokenizer.json"));
      engine.finish(job);
      // failureOf reports the code "no_failure" when the task succeeds, so the "ok" rows are
      // compared with that.
      const QString expected = QString(row.code) == "ok" ? QString("no_failure") : QString(row.code);
      QVERIFY2(failure.code() == expected, qPrintable(QString(row.name) + ": " + failure.code()));
      if (expected != "no_failure") QVERIFY2(failure.message() == row.message, row.name);
      const Value report = embedding_.report();
      // Texts must be given back on the failing paths too, including an answer that could not be
      // used.
      QVERIFY2(text(*report.find("returned")) == text(*report.find("freed")), row.name);
      QVERIFY2(text(*notebook_.report().find("returned")) == text(*notebook_.report().find("freed")), row.name);
      // buffers_ is not cleared between rows, so this covers the copies made by the earlier rows
      // as well.
      QVERIFY2(buffers_.allZero(), row.name);
    }
  }

  // A model file that does not match must be refused before it reaches inference, whether its
  // size, its digest or its state during the read is wrong.
  void theModelFileIsChecked() {
    struct Row {
      const char* name;
      qint64 bytes;
      bool otherDigest;
      bool touched;
    };
    const std::vector<Row> rows = {
        {"one byte short", NativeTextEmbeddingEngine::kModelBytes - 1, false, false},
        {"another digest", NativeTextEmbeddingEngine::kModelBytes, true, false},
        {"touched while read", NativeTextEmbeddingEngine::kModelBytes, false, true},
    };
    const QString good = model_;
    for (const Row& row : rows) {
      // Each row gets a file of its own, which leaves the good model untouched for the other
      // tests.
      model_ = dir_.filePath(QString("model-%1.onnx").arg(row.name));
      writeModel(row.bytes);
      if (row.touched) {
        // The cancel tests before the model's blocks begin with the fifth.
        Value touch = Value::object();
        touch.set("path", model_.toStdString());
        // With test 5 standing before the first block, test 40 stands before the 36th, well inside
        // the read. Size and digest are right in this row, so only the touch can make the engine
        // refuse the file.
        touch.set("on_cancel_test", 40);
        Value script = Value::object();
        script.set("touch", std::move(touch));
        embedding_.configure(script);
      } else {
        embedding_.configure(Value::object());
      }
      NativeTextEmbeddingEngine engine(bindings_, row.otherDigest ? QString(64, 'a') : digest_);
      const std::uint64_t job = engine.begin();
      const StorageFailure failure = failureOf(engine.process(job, model_, false, "budget", 1, "/tokenizer.json"));
      engine.finish(job);
      QVERIFY2(failure.code() == "model_invalid", row.name);
      QVERIFY2(failure.message() == kModelGone, row.name);
      // The failure code alone would not show that the library was never given the bad model.
      QVERIFY2(!embedding_.calls().contains("process"), row.name);
    }
    // model_ is shared, and the tests that follow need the good file again.
    model_ = good;
  }

  // Walks one engine through calls that are out of order or repeated, then through dispose, after
  // which it takes no more work.
  void jobsFollowTheirOrder() {
    NativeTextEmbeddingEngine engine(bindings_, digest_);
    const std::uint64_t job = engine.begin();
    // begin throws at once instead of returning a task, so failureOf cannot be used and the
    // failure is caught by hand.
    const StorageFailure busy = [&] {
      try {
        engine.begin();
      } catch (const StorageFailure& failure) {
        return failure;
      }
      return StorageFailure("no_failure", "");
    }();
    QCOMPARE(busy.code(), QString("busy"));
    QCOMPARE(busy.message(), QString("Meaning search is busy."));
    QCOMPARE(failureOf(engine.process(job + 1, model_, false, "budget", 1, "/t")).message(), QString(kPaused));
    // The first call is kept unawaited so that the second one meets a job already given to
    // process. The second is refused, and the first still delivers its chunk.
    auto first = engine.process(job, model_, false, "budget", 1, "/t");
    QCOMPARE(failureOf(engine.process(job, model_, false, "budget", 1, "/t")).code(), QString("cancelled"));
    QCOMPARE(wait(std::move(first)).chunks.size(), std::size_t{1});
    engine.finish(job);
    // Finishing a job twice is allowed and changes nothing.
    engine.finish(job);

    // A job that never ran is released by finish; dispose ends the open one.
    const std::uint64_t unused = engine.begin();
    engine.finish(unused);
    const std::uint64_t open = engine.begin();
    // Configuring also drops the calls recorded so far, so the list below holds only what dispose
    // causes and not the "begin" above.
    embedding_.configure(Value::object());
    engine.dispose();
    // The second dispose must add no calls: "cancel" and "finish" are expected once each.
    engine.dispose();
    QCOMPARE(embedding_.calls(), QStringList({"cancel", "finish", "prepared_done"}));
    QCOMPARE(QString::fromStdString(notebook_.recorded("calls").as_array().back().find("fn")->as_string()),
             QString("tokenizer_clear"));
    // A job still open at dispose counts as cancelled, while a new begin throws.
    QCOMPARE(failureOf(engine.process(open, model_, false, "budget", 1, "/t")).code(), QString("cancelled"));
    QVERIFY_THROWS_EXCEPTION(StorageFailure, engine.begin());
  }

  void cancellingStopsTheTokenizer() {
    // The answer "wait" holds the tokenizer until the job is cancelled, which leaves time to
    // cancel in the middle of its work.
    notebook_.configure(FakeNotebook::answers("tokenize", {"wait"}));
    NativeTextEmbeddingEngine engine(bindings_, digest_);
    const std::uint64_t job = engine.begin();
    auto running = engine.process(job, model_, false, "budget", 1, "/t");
    // Cancel once the tokenizer is at work.
    for (int i = 0; i < 5000 && notebook_.recorded("calls").as_array().empty(); ++i) QThread::msleep(1);
    // Tells a worker that never started within about five seconds apart from a cancel that had no
    // effect.
    QVERIFY(!notebook_.recorded("calls").as_array().empty());
    engine.cancel(job);
    const StorageFailure failure = failureOf(std::move(running));
    QCOMPARE(failure.code(), QString("cancelled"));
    QCOMPARE(failure.message(), QString(kPaused));
    // A cancelled job still has to be finished by its owner.
    engine.finish(job);
  }

  // An engine destroyed while a job runs: its awaiter hears the worker's
  // answer on a later turn, and nothing of the engine is touched by then.
  void anEngineGoneWithAJobInFlightAnswersItsWorkersOutcome() {
    struct Row {
      const char* name;
      bool inTokenizer;  // held there until the job is cancelled, else run to its end
      const char* code;
      QStringList calls;  // the library's, in any order
    };
    // The first row has no "process", since the job ends in the tokenizer. In the second the work
    // is already done, so the awaiter gets the result even though the engine's end adds a
    // "cancel".
    const std::vector<Row> rows = {
        {"the worker in the tokenizer", true, "cancelled", {"begin", "cancel", "finish", "prepared_done", "prepared_done"}},
        {"the worker's answer on its way",
         false,
         "no_failure",
         {"begin", "process", "prepared_done", "cancel", "finish", "prepared_done"}},
    };
    for (const Row& row : rows) {
      notebook_.configure(row.inTokenizer ? FakeNotebook::answers("tokenize", {"wait"}) : Value::object());
      embedding_.configure(Value::object());
      // Cleared for each row because the check at the end expects exactly one released buffer.
      buffers_.clear();
      // Held by pointer so that the engine can be destroyed while `running` is still waiting.
      auto engine = std::make_unique<NativeTextEmbeddingEngine>(bindings_, digest_);
      const std::uint64_t job = engine->begin();
      auto running = engine->process(job, model_, false, "budget", 1, "/t");
      // The worker reports through the fakes' records; no event loop runs
      // meanwhile, so its answer is not received before the engine goes.
      auto reached = [&] {
        return row.inTokenizer ? !notebook_.recorded("calls").as_array().empty()
                               : embedding_.calls().contains("prepared_done");
      };
      for (int i = 0; i < 20000 && !reached(); ++i) QThread::msleep(1);
      QVERIFY2(reached(), row.name);
      engine.reset();
      const StorageFailure failure = failureOf(std::move(running));
      QVERIFY2(failure.code() == row.code, qPrintable(QString(row.name) + ": " + failure.code()));
      QStringList calls = embedding_.calls();
      QVERIFY2(calls.last() == "prepared_done", row.name);
      // The engine's end and the worker run side by side, so the order of their calls can vary.
      // Sorting both lists keeps duplicates, so two "prepared_done" calls are still told from one.
      // Only the last call is fixed, and it is checked before the sort.
      calls.sort();
      QStringList expected = row.calls;
      expected.sort();
      QVERIFY2(calls == expected, qPrintable(QString(row.name) + ": " + calls.join(' ')));
      // The tokenizer the worker may have loaded is dropped once it ended;
      // the text's copy was wiped.
      QVERIFY2(notebook_.recorded("calls").as_array().back().find("fn")->as_string() == "tokenizer_clear", row.name);
      QVERIFY2(buffers_.released().size() == 1 && buffers_.allZero(), row.name);
    }
  }

  // Constructing the engine succeeds without the library; the failure comes from begin.
  void anUnloadableLibraryIsUnavailable() {
    qputenv("QUADREL_TEXT_EMBEDDING_LIBRARY", "/nonexistent/libquadrel_rudozazirer.so");
    NativeTextEmbeddingEngine engine(bindings_, digest_);
    QString message;
    try {
      engine.begin();
    } catch (const StorageFailure& failure) {
      message = failure.code() + " " + failure.message();
    }
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // the later tests with the bad path.
    qputenv("QUADREL_TEXT_EMBEDDING_LIBRARY", ZELVAN_FAKE_TEXT_EMBEDDING);
    QCOMPARE(message, QString("runtime_unavailable ") + kUnavailable);
  }

  void platforms() {
    struct Row {
      const char* platform;
      const char* processor;
      bool supported;
    };
    // Platform and processor count only as a pair: arm64 is supported on android, macos and ios
    // but not on linux or windows, and x86_64 on windows, linux and android but not on macos.
    const std::vector<Row> rows = {{"windows", "x86_64", true}, {"linux", "x86_64", true},  {"android", "arm64", true},
                                   {"android", "x86_64", true}, {"macos", "arm64", true},   {"ios", "arm64", true},
                                   {"linux", "arm64", false},   {"macos", "x86_64", false}, {"windows", "arm64", false},
                                   {"linux", "i386", false}};
    for (const Row& row : rows) {
      QVERIFY2(zelvan::ui::textEmbeddingSupportsAbi(row.platform, row.processor) == row.supported, row.platform);
    }
  }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included below.
ZELVAN_QT_TEST_GUILESS_MAIN(TextEmbeddingEngineTest)
#include "text_embedding_engine_test.moc"
