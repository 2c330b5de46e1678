// Search on the real engine and the real speaker library: the pinned
// tokenizer file, and a model of the embedding model's shape and size.
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <array>

#include "app/platform_services.h"
#include "embedding_model_fixture.h"
#include "meaning_search_fixture.h"
#include "qt_test.h"
#include "search/local_search.h"
#include "search/local_search_service.h"
#include "task_wait.h"
#include "testing/controller_rig.h"
#include "testing/noted_engine.h"
#include "text/base64.h"

using core::json::Value;
using zelvan::testing::CountingHasher;
using zelvan::testing::failureOf;
using zelvan::testing::fileSha256;
using zelvan::testing::searchJson;
using zelvan::testing::searchText;
using zelvan::testing::wait;
using zelvan::ui::LocalSearch;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeTextEmbeddingEngine;
using zelvan::ui::NotebookApi;
using zelvan::ui::NotebookBackend;

namespace engine_fixture {

// Draws 32 bytes from the system generator, one draw for each byte, and returns them as base64
// text, so a notebook opened with it shares no key with an earlier run.
std::string randomKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

}  // namespace engine_fixture

using namespace engine_fixture;

// Qt Test calls `initTestCase` once before the two tests, which then share the model file and its
// spec. The fake clock here drives the first test, while the second uses the clock of its rig.
class LocalSearchEngineTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  zelvan::testing::MeaningModelFiles files_;
  channel::FakeClock clock_;
  CountingHasher hasher_;

  bool runUntil(const std::function<bool()>& done) { return zelvan::testing::advanceUntil(clock_, done); }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    const std::string model = zelvan::testing::embeddingModel();
    QCOMPARE(static_cast<std::int64_t>(model.size()), NativeTextEmbeddingEngine::kModelBytes);
    files_.model = dir_.filePath("embedding.onnx");
    QFile file(files_.model);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(model.data(), static_cast<qint64>(model.size()));
    // Closing flushes what `QFile` still buffers; a hash taken before that could miss the tail of
    // the model.
    file.close();
    files_.spec.modelSha256 = fileSha256(files_.model);
    // Set before either test builds an embedding engine, and for the whole process, so it reaches
    // the second test too.
    qputenv("QUADREL_TEXT_EMBEDDING_LIBRARY", ZELVAN_REAL_TEXT_EMBEDDING);
  }

  void aNoteIsFoundByMeaning() {
    NativeBindings bindings({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/connectivity.so")});
    QTemporaryDir root;
    auto backend = wait(NotebookBackend::open(root.path(), randomKey(), bindings));
    wait(backend->call(
        searchJson(R"({"op":"documents","command":{"op":"create","title":"budget review","now_ms":100}})")));
    zelvan::testing::NotedEngine access(*backend);
    NativeTextEmbeddingEngine embedder(bindings, files_.spec.modelSha256);
    {
      // The two libraries embed a text on their own.
      const std::uint64_t job = embedder.begin();
      const zelvan::ui::StorageFailure failure =
          failureOf(embedder.process(job, files_.model, false, "budget review", 1, files_.tokenizer));
      // Finished before the comparison, since a failing `QCOMPARE` returns from the test at once
      // and would leave the job open.
      embedder.finish(job);
      QCOMPARE(failure.code(), QString("no_failure"));
    }
    const Value settings = files_.settings();
    // A fixed reading, 16 GiB in total and 8 GiB available with no pressure, so the commands that
    // carry it can be compared as exact text.
    const Value reading = searchJson(
        R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
        R"("low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal","processor_count":8})");
    // A coroutine lambda reaches its captures through the lambda object, so that object has to
    // outlive a reading in progress.
    auto reader = [reading]() -> QCoro::Task<Value> { co_return reading; };
    auto saver = [](bool) -> QCoro::Task<> { co_return; };
    LocalSearch search(
        access, embedder, saver, [] { return true; }, [settings] { return settings; },
        LocalSearch::Services{reader, hasher_.hasher(), clock_, files_.spec});
    search.start();

    // The index is built and the note's entry embedded, one chunk per window.
    auto committed = [&] {
      for (const Value& command : access.commands) {
        if (zelvan::testing::NotedEngine::actionOf(command) == "semantic_commit") return true;
      }
      return false;
    };
    const bool indexed = runUntil(committed);
    QStringList seen;
    for (const Value& command : access.commands) seen << QString::fromStdString(zelvan::testing::NotedEngine::actionOf(command));
    seen.removeDuplicates();
    QVERIFY2(indexed,
             qPrintable(seen.join(' ') + " | " + search.meaningStatus() + " | " + searchText(search.status())));
    // Points into `access.commands`, so it holds only until more commands are recorded or the list
    // is cleared. The loop runs to the end and therefore keeps the last commit; the check on
    // `indexed` ensures there is one.
    const Value* commit = nullptr;
    for (const Value& command : access.commands) {
      if (zelvan::testing::NotedEngine::actionOf(command) == "semantic_commit") commit = command.find("command");
    }
    QVERIFY(commit->find("failure") == nullptr);
    QCOMPARE(commit->find("chunks")->as_array().size(), std::size_t{1});
    QVERIFY(access.commands.front().find("command")->find("action")->as_string() == "step");
    // A commit may come before the index reports that it is done, so the query waits for
    // `building` to turn false.
    QVERIFY(runUntil([&] { return !search.status().find("building")->as_bool(); }));

    // A search: exact words at once, then the meaning page (index steps aside).
    access.commands.clear();
    std::vector<Value> lexical;
    // The callback gets the exact-word answer while the query still runs; the awaited value is the
    // final page.
    const Value page = wait(search.query("budget review", Value::object(), 0, std::nullopt, 40,
                                         [&lexical](const Value& answer) { lexical.push_back(answer); }));
    QCOMPARE(lexical.size(), std::size_t{1});
    const QString r = searchText(reading);
    std::vector<Value> asked;
    QStringList sent;
    for (const Value& command : access.commands) {
      const std::string action = zelvan::testing::NotedEngine::actionOf(command);
      // The index loop can still send its own commands during the query, and these would upset the
      // expected order.
      if (action == "step" || action == "semantic_next") continue;
      sent << QString::fromStdString(action);
      asked.push_back(command);
    }
    QCOMPARE(sent, QStringList({"query", "inference_budget", "semantic_query"}));
    QCOMPARE(searchText(asked[0]),
             R"({"op":"search","command":{"action":"query","text":"budget review","filter":{},"limit":40,)"
             R"("offset":0,"resources":)" +
                 r + "}}");
    QCOMPARE(searchText(asked[1]), R"({"op":"inference_budget","resources":)" + r +
                                       R"(,"model_bytes":23492300,"kind":"search_embedding","running":false})");
    const Value& meaning = *asked[2].find("command");
    QCOMPARE(QString::fromStdString(meaning.find("model_id")->as_string()), files_.spec.modelId);
    QCOMPARE(meaning.find("vector")->as_array().size(), std::size_t{384});
    QVERIFY(!page.find("hits")->as_array().empty());
    QVERIFY(!lexical.front().find("hits")->as_array().empty());
    const Value* snapshot = page.find("snapshot");
    QVERIFY2(snapshot != nullptr && snapshot->is_string(), qPrintable(searchText(page)));

    // The next page carries the snapshot back.
    access.commands.clear();
    // The last page has no next offset; a page past it is asked all the same.
    const auto next = page.find("next_offset")->to_i64();
    // Without a number in `next_offset` the offset falls back to the count of hits: a page with
    // one hit leads to a query at offset 1.
    wait(search.query("budget review", Value::object(),
                      next.value_or(static_cast<std::int64_t>(page.find("hits")->as_array().size())),
                      QString::fromStdString(snapshot->as_string())));
    // Stays null both when no `semantic_query` was sent and when the last one had no snapshot, so
    // one check covers the two cases.
    const Value* again = nullptr;
    for (const Value& command : access.commands) {
      if (zelvan::testing::NotedEngine::actionOf(command) == "semantic_query") again = command.find("command")->find("snapshot");
    }
    QVERIFY(again != nullptr);
    QCOMPARE(searchText(*again), searchText(*snapshot));

    // A recording that starts mid-query fails it.
    access.before = [&search](const Value& command) {
      // Pauses while the query is between its exact-word step and its `semantic_query`, the point
      // where embedding is about to begin.
      if (zelvan::testing::NotedEngine::actionOf(command) == "inference_budget") search.pause("capture");
    };
    QCOMPARE(failureOf(search.query("budget review", Value::object(), 0, std::nullopt)).code(),
             QString("search_paused"));
    // Removed before the resume, as it would pause the search again at the next
    // `inference_budget`.
    access.before = {};
    search.resume("capture");

    // The search stops before the backend closes, since its loop and queries send commands there.
    wait(search.shutdown());
    search.dispose();
    wait(backend->close());
  }

  // The controller the program builds searches a notebook by meaning.
  void theProgramsControllerFindsANoteByMeaning() {
    const Value reading = searchJson(
        R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
        R"("low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal","processor_count":8})");
    zelvan::ui::ResourceReader reader = [reading]() -> QCoro::Task<Value> { co_return reading; };
    const zelvan::ui::SearchEmbeddingSpec spec = files_.spec;
    // Unlike the test above, this one builds no search itself: the callback sets it on the
    // platform, and the note has to be indexed through the controller's own start.
    auto useLocalSearch = [reader, spec](zelvan::ui::ControllerPlatform& platform) {
      zelvan::ui::setLocalSearch(platform, reader, spec);
    };
    controller_fixture::Rig rig(false, Value::object(), false, nullptr, useLocalSearch);
    Value patch = Value::object();
    patch.set("op", "patch_settings");
    patch.set("patch", files_.settings());
    // Settings and note are in the notebook before `initialize`, so the controller starts with
    // both in place.
    wait(rig.backend->call(std::move(patch)));
    wait(rig.backend->call(
        searchJson(R"({"op":"documents","command":{"op":"create","title":"quarterly budget review","now_ms":100}})")));
    auto* owned = dynamic_cast<zelvan::ui::OwnedLocalSearch*>(&rig.controller->localSearch());
    QVERIFY(owned != nullptr);
    rig.controller->devices().setForeground(true);
    wait(rig.controller->initialize(false));

    zelvan::ui::LocalSearchService& search = rig.controller->localSearch();
    // Needs a `building` member that is false, not merely a missing one: a status without it
    // counts as not indexed yet.
    auto indexed = [&search] {
      const Value status = search.status();
      const Value* building = status.find("building");
      return search.semanticReady() && building != nullptr && !building->as_bool();
    };
    QVERIFY2(zelvan::testing::advanceUntil(rig.clock, indexed),
             qPrintable(search.meaningStatus() + " | " + searchText(search.status())));

    const Value page = wait(search.query("budget review", Value::object(), 0, std::nullopt, 40, {}));
    const Value* snapshot = page.find("snapshot");
    // Hits alone would prove little, because a query falls back to exact words when embedding
    // fails, and those words are in the title. The snapshot shows that the meaning page came back.
    QVERIFY2(snapshot != nullptr && snapshot->is_string(), qPrintable(searchText(page)));
    QVERIFY2(!page.find("hits")->as_array().empty(), qPrintable(searchText(page)));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(LocalSearchEngineTest)
#include "local_search_engine_test.moc"
