/*
 * Runs the search service against a scripted engine, a fake embedding library and a clock that
 * moves only when told to. A test queues engine answers by action name, drives queries or the
 * index loop, then checks which commands were sent and what the listeners, the status and the
 * status line show. `make` builds the service with callbacks that read the fixture's fields, so a
 * test steers priority, settings and failures by changing a field, even after the service exists.
 * `init` resets the scene before each test, and `cleanup` stops the service before its parts go
 * away.
 */
#include "search/local_search.h"

#include <QTest>

#include "meaning_search_fixture.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::CountingHasher;
using zelvan::testing::failureOf;
using zelvan::testing::FakeEmbedding;
using zelvan::testing::FakeNotebook;
using zelvan::testing::MeaningModelFiles;
using zelvan::testing::ScriptedSearchEngine;
using zelvan::testing::searchJson;
using zelvan::testing::searchText;
using zelvan::testing::wait;
using zelvan::ui::Latch;
using zelvan::ui::LocalSearch;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeTextEmbeddingEngine;
using zelvan::ui::StorageFailure;

namespace service_fixture {

const char* const kPausedText = "Search is paused while the app handles recording or device resources.";
const char* const kUpdateFailure = "Search is waiting to update. Your saved notes are unchanged.";

}  // namespace service_fixture

using namespace service_fixture;

class LocalSearchTest : public QObject {
  Q_OBJECT

 private:
  // Declared first and so destroyed last, because the embedder and the search work on its engine,
  // bindings and clock. For the same reason `embedder_` stands before `search_`.
  zelvan::testing::MeaningSearchScene scene_;
  Value settings_;
  bool priority_ = true;
  int reads_ = 0;
  bool readerFails_ = false;
  std::vector<bool> saved_;
  bool saveFails_ = false;
  int notified_ = 0;
  std::unique_ptr<NativeTextEmbeddingEngine> embedder_;
  std::unique_ptr<LocalSearch> search_;

  // Without `meaningReady` the settings are emptied, and queries answer with exact words alone.
  // With it, `settings_` stays as the test left it.
  LocalSearch& make(bool meaningReady = false) {
    if (!meaningReady) settings_ = Value::object();
    // Replaces the embedder at once, so a test that calls `make` again has to shut down and reset
    // `search_` beforehand; an older search would be left with a dangling reference.
    embedder_ = std::make_unique<NativeTextEmbeddingEngine>(scene_.bindings, scene_.files.spec.modelSha256);
    auto reader = [this]() -> QCoro::Task<Value> {
      ++reads_;
      if (readerFails_) throw StorageFailure("resources_unavailable", "No reading.");
      co_return searchJson(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                           R"("low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal",)"
                           R"("processor_count":8})");
    };
    auto saver = [this](bool value) -> QCoro::Task<> {
      saved_.push_back(value);
      if (saveFails_) throw StorageFailure("storage_full", "The disk is full.");
      co_return;
    };
    search_ = std::make_unique<LocalSearch>(
        scene_.engine, *embedder_, saver, [this] { return priority_; }, [this] { return settings_; },
        LocalSearch::Services{reader, scene_.hasher.hasher(), scene_.clock, scene_.files.spec});
    search_->addListener([this] { ++notified_; });
    return *search_;
  }

  int countOf(const char* action) const { return static_cast<int>(scene_.engine.actions().count(action)); }

 private slots:
  void init() {
    scene_.reset();
    settings_ = scene_.files.settings();
    priority_ = true;
    reads_ = 0;
    readerFails_ = false;
    saved_.clear();
    saveFails_ = false;
    notified_ = 0;
  }
  // Runs after failed tests too. The null check serves tests that already let the search go, and
  // the shutdown is awaited first so that work in progress can end before the objects it uses are
  // freed.
  void cleanup() {
    if (search_) {
      wait(search_->shutdown());
      search_->dispose();
    }
    search_.reset();
    embedder_.reset();
  }

  // With empty settings there is no meaning page to wait for, so the final page equals the one
  // given to the callback.
  void exactWordsAnswerFirst() {
    LocalSearch& search = make();
    scene_.engine.answers["query"].push_back(searchJson(R"({"hits":[{"id":"N"}],"next_offset":1,"status":{"x":1}})"));
    std::vector<Value> lexical;
    const Value page = wait(search.query("budget review", Value::object(), 0, std::nullopt, 40,
                                         [&lexical](const Value& answer) { lexical.push_back(answer); }));
    QCOMPARE(lexical.size(), std::size_t{1});
    QCOMPARE(searchText(page), searchText(lexical.front()));
    QCOMPARE(searchText(scene_.engine.commands.front()),
             QString(R"({"op":"search","command":{"action":"query","text":"budget review","filter":{},"limit":40,)"
                     R"("offset":0,"resources":)") +
                 searchText(*scene_.engine.commands.front().find("command")->find("resources")) + "}}");
    QVERIFY(scene_.engine.commands.front().find("command")->find("resources")->is_object());
    QCOMPARE(searchText(search.status()), QString(R"({"x":1})"));

    // A later page of a meaning result that meaning search cannot serve starts again.
    const Value reset = wait(search.query("budget review", Value::object(), 10, QString("S1")));
    // Offset 10 belongs to the list behind snapshot `S1`, which exact-word hits could not
    // continue, so the answer is an empty page that sends the caller back to offset 0.
    QCOMPARE(searchText(reset), QString(R"({"hits":[],"next_offset":0,"reset":true,"status":{"building":false}})"));

    // Readings are kept for two seconds; a failed one is sent as null.
    QCOMPARE(reads_, 1);
    // The two queries above share one reading because the clock has not moved. At exactly two
    // seconds it has expired, and the failed reading does not fail the query.
    scene_.clock.advance(std::chrono::seconds(2));
    readerFails_ = true;
    wait(search.query("budget", Value::object(), 0, std::nullopt));
    QCOMPARE(reads_, 2);
    QVERIFY(scene_.engine.commands.back().find("command")->find("resources")->is_null());
  }

  void meaningQueriesEmbedOnlyFirstPagesAndSnapshots() {
    LocalSearch& search = make(true);
    scene_.engine.answers["semantic_query"].push_back(
        searchJson(R"({"hits":[{"id":"M"}],"next_offset":1,"snapshot":"S","status":{"y":1}})"));
    const Value page = wait(search.query("budget review", Value::object(), 0, std::nullopt));
    QCOMPARE(searchText(page), QString(R"({"hits":[{"id":"M"}],"next_offset":1,"snapshot":"S","status":{"y":1}})"));
    QCOMPARE(scene_.engine.actions(), QStringList({"query", "inference_budget", "semantic_query"}));
    // Offset 5 without a snapshot is a later page of exact words: it embeds nothing, so both
    // counts stay at 1.
    wait(search.query("budget review", Value::object(), 5, std::nullopt));
    QCOMPARE(countOf("inference_budget"), 1);
    QCOMPARE(scene_.embedding.calls().count("process"), 1);
  }

  void aBrokenTokenizerLeavesExactWords() {
    LocalSearch& search = make(true);
    scene_.notebook.configure(FakeNotebook::answers(
        "tokenize", {R"({"windows":[{"ids":[101,102],"start_byte":0,"end_byte":6}],"bytes":6})"}));
    scene_.engine.answers["query"].push_back(searchJson(R"({"hits":[{"id":"N"}],"next_offset":1,"status":{}})"));
    const Value page = wait(search.query("budget", Value::object(), 0, std::nullopt));
    QCOMPARE(searchText(page), QString(R"({"hits":[{"id":"N"}],"next_offset":1,"status":{}})"));
    QCOMPARE(search.meaningStatus(), QString("Meaning search is temporarily unavailable. Exact words are available."));
    // A failure holds embedding back for 30 seconds. After 29 the query still sends no
    // `inference_budget`; one second later it does, so the query in between did not extend the
    // hold.
    scene_.clock.advance(std::chrono::seconds(29));
    wait(search.query("budget", Value::object(), 0, std::nullopt));
    QCOMPARE(countOf("inference_budget"), 1);
    scene_.clock.advance(std::chrono::seconds(1));
    wait(search.query("budget", Value::object(), 0, std::nullopt));
    QCOMPARE(countOf("inference_budget"), 2);
  }

  void newerQueriesAndPausesOvertakeOlderOnes() {
    LocalSearch& search = make();
    // The closed gate keeps both queries in flight together, so the second overtakes the first
    // before either has an answer.
    scene_.engine.gates["query"] = Latch();
    auto first = search.query("budget", Value::object(), 0, std::nullopt);
    auto second = search.query("review", Value::object(), 0, std::nullopt);
    Latch(scene_.engine.gates["query"]).open();
    // An overtaken query fails with the text of a paused one, though nothing paused the search.
    QCOMPARE(failureOf(std::move(first)).message(), QString(kPausedText));
    QCOMPARE(failureOf(std::move(second)).code(), QString("no_failure"));

    // A recording paused twice and resumed once is resumed; the epoch rose once.
    const std::uint64_t epoch = search.pauseEpoch();
    // The gate opened above would hold nothing more, so a new latch is needed to catch the query
    // midway.
    scene_.engine.gates["query"] = Latch();
    auto held = search.query("budget", Value::object(), 0, std::nullopt);
    search.pause("capture");
    search.pause("capture");
    QCOMPARE(search.pauseEpoch(), epoch + 1);
    Latch(scene_.engine.gates["query"]).open();
    scene_.engine.gates.clear();
    QCOMPARE(failureOf(std::move(held)).code(), QString("search_paused"));
    QCOMPARE(failureOf(search.query("budget", Value::object(), 0, std::nullopt)).code(), QString("search_paused"));
    const int notified = notified_;
    // Pauses are kept by reason: `background` was never paused here, so resuming it changes
    // nothing and tells no one.
    search.resume("background");
    QCOMPARE(notified_, notified);
    search.resume("capture");
    QVERIFY(search.allowed());
    QCOMPARE(failureOf(search.query("budget", Value::object(), 0, std::nullopt)).code(), QString("no_failure"));

    // Engine failures of a query reach the caller.
    scene_.engine.answers["query"].push_back(Value("storage_full"));
    // A plain string in the script makes the engine fail with that code, where an object would be
    // its answer.
    QCOMPARE(failureOf(search.query("budget", Value::object(), 0, std::nullopt)).code(), QString("storage_full"));
  }

  // Each row scripts the answer to the first `step` and gives the time until the second. The two
  // clock moves test both sides of that time: for 10 ms, one step at 9 ms and two at 10.
  void theIndexLoopPicksItsDelay() {
    struct Row {
      const char* name;
      Value answer;
      std::chrono::milliseconds delay;
    };
    // A build goes on after 10 ms unless the status says it is paused, which waits 2 seconds like
    // an idle index or a failure. When only meaning work is left the delay is 100 ms. The idle row
    // gives the status bare, without the `status` member around it.
    const std::vector<Row> rows = {
        {"building", searchJson(R"({"status":{"building":true}})"), std::chrono::milliseconds(10)},
        {"building but held back", searchJson(R"({"status":{"building":true,"paused":true}})"),
         std::chrono::milliseconds(2000)},
        {"idle", searchJson(R"({"building":false})"), std::chrono::milliseconds(2000)},
        {"meaning work left",
         searchJson(R"({"status":{"building":false,"semantic":{"building":true,"paused":false}}})"),
         std::chrono::milliseconds(100)},
        {"a failed step", Value("storage_full"), std::chrono::milliseconds(2000)},
    };
    for (const Row& row : rows) {
      scene_.engine = ScriptedSearchEngine();
      LocalSearch& search = make(true);
      scene_.engine.answers["step"].push_back(row.answer);
      scene_.engine.answers["semantic_next"].push_back(searchJson(R"({"status":{"building":false}})"));
      search.start();
      // A move of zero runs what is already due, here the first step that `start` set up.
      scene_.clock.advance(std::chrono::milliseconds(0));
      QVERIFY2(countOf("step") == 1, row.name);
      const bool failed = !row.answer.is_object();
      QVERIFY2(search.updateFailure() == (failed ? std::optional<QString>(kUpdateFailure) : std::nullopt), row.name);
      scene_.clock.advance(row.delay - std::chrono::milliseconds(1));
      QVERIFY2(countOf("step") == 1, row.name);
      scene_.clock.advance(std::chrono::milliseconds(1));
      QVERIFY2(countOf("step") == 2, row.name);
      if (failed) QVERIFY2(!search.updateFailure(), row.name);  // the next status clears it
      wait(search_->shutdown());
      search_.reset();
    }
  }

  // A first status, a member that comes or a flag that turns is told at
  // once; the same status again, the meaning status carried over or sent
  // again as it was, not at all.
  void statusesNotifyOnlyWhenTheyChange() {
    LocalSearch& search = make();
    scene_.engine.answers["step"] = {searchJson(R"({"status":{"building":false,"index_revision":3}})"),
                                     searchJson(R"({"status":{"building":false,"index_revision":3}})"),
                                     searchJson(R"({"status":{"building":false,"semantic":{"building":false}}})"),
                                     searchJson(R"({"status":{"building":false}})"),
                                     searchJson(R"({"status":{"building":false,"semantic":{"building":false}}})"),
                                     searchJson(R"({"status":{"building":false,"semantic":{"building":true}}})")};
    search.start();
    // Step by step: the first status is told; its repeat is not; then `semantic` appears; the next
    // answer leaves it out but the stored one is kept; so sending it again changes nothing; last,
    // its `building` turns true.
    const std::vector<bool> notifies = {true, false, true, false, false, true};
    for (std::size_t i = 0; i < notifies.size(); ++i) {
      const int before = notified_;
      scene_.clock.advance(i == 0 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(2000));
      QVERIFY2((notified_ > before) == notifies[i], qPrintable(QString::number(i)));
    }
    // The stored meaning status was carried over.
    QVERIFY(search.status().find("semantic") != nullptr);
  }

  // While the index builds, its count left and its revision move at every
  // step, 10 ms apart: the listeners hear of that once a second, and of the
  // end of the build at once.
  void progressIsToldOnceASecond() {
    LocalSearch& search = make();
    auto& steps = scene_.engine.answers["step"];
    constexpr int kSteps = 200;
    // The steps of the build, then two at rest.
    for (int step = 0; step <= kSteps + 2; ++step) {
      const int done = std::min(step, kSteps);
      const std::string building = done < kSteps ? "true" : "false";
      steps.push_back(searchJson(R"({"status":{"building":)" + building + R"(,"pending":)" +
                                 std::to_string(kSteps - done) + R"(,"index_revision":"1:)" + std::to_string(done) +
                                 R"("}})"));
    }
    std::vector<std::int64_t> toldLeft;
    search.addListener([&] {
      const Value* left = search.status().find("pending");
      toldLeft.push_back(left != nullptr ? left->to_i64().value_or(-1) : -1);
    });
    search.start();
    scene_.clock.advance(std::chrono::milliseconds(0));
    // One entry goes every 10 ms, so a second covers 100 of them: 200 left at the start, then 100,
    // then 0 when `building` turns false. The steps between are not told.
    for (int step = 1; step <= kSteps; ++step) scene_.clock.advance(LocalSearch::kBusyStep);
    // At the start, a second after the first count moved, then the end.
    QCOMPARE(toldLeft, (std::vector<std::int64_t>{kSteps, kSteps - 100, 0}));
    QVERIFY(!search.status().find("building")->as_bool());
    // At rest the same status again tells nothing.
    scene_.clock.advance(LocalSearch::kIdleStep);
    scene_.clock.advance(LocalSearch::kIdleStep);
    QCOMPARE(countOf("step"), kSteps + 3);
    QCOMPARE(toldLeft.size(), std::size_t(3));
    // Ended here because the listener writes to `toldLeft`, a local that is gone by the time
    // `cleanup` runs.
    wait(search_->shutdown());
    search_->dispose();
    search_.reset();
  }

  void memoryPressureHoldsMeaningSearch() {
    LocalSearch& search = make(true);
    QCOMPARE(search.meaningStatus(), QString("Searched on this device · meaning matches are English-focused"));
    // Each warning holds meaning search for ten seconds from its own time. The second comes at 6 s
    // and moves the end from 10 to 16 s, so the search is still held at 15 and free at 16.
    search.memoryPressure();
    scene_.clock.advance(std::chrono::seconds(6));
    search.memoryPressure();
    scene_.clock.advance(std::chrono::seconds(9));
    QCOMPARE(search.meaningStatus(), QString("Meaning search paused · exact words available"));
    wait(search.query("budget", Value::object(), 0, std::nullopt));
    QCOMPARE(countOf("inference_budget"), 0);
    scene_.clock.advance(std::chrono::seconds(1));
    QCOMPARE(search.meaningStatus(), QString("Searched on this device · meaning matches are English-focused"));
    wait(search.query("budget", Value::object(), 0, std::nullopt));
    QCOMPARE(countOf("inference_budget"), 1);
  }

  void theStatusLine() {
    struct Row {
      const char* name;
      std::function<void(LocalSearch&, Value&, bool&)> setUp;
      const char* line;
    };
    // `setUp` gets the settings and the priority flag by reference and changes them after the
    // search is built; the line follows because the callbacks read them anew.
    const std::vector<Row> rows = {
        {"not ready", [](LocalSearch&, Value& s, bool&) { s = Value::object(); },
         "Exact words available · meaning search is not ready on this device"},
        {"other work", [](LocalSearch&, Value&, bool& p) { p = false; },
         "Meaning search paused · exact words available"},
        {"held back", [](LocalSearch& l, Value&, bool&) { l.pauseSemantic("other-work"); },
         "Meaning search paused · exact words available"},
        {"paused", [](LocalSearch& l, Value&, bool&) { l.pause("background"); },
         "Meaning search paused · exact words available"},
        {"ready", [](LocalSearch&, Value&, bool&) {}, "Searched on this device · meaning matches are English-focused"},
    };
    for (const Row& row : rows) {
      LocalSearch& search = make(true);
      row.setUp(search, settings_, priority_);
      QVERIFY2(search.meaningStatus() == row.line, row.name);
      wait(search_->shutdown());
      search_.reset();
      // `make(true)` does not refill the settings, so what a row changed has to be put back before
      // the next one.
      settings_ = scene_.files.settings();
      priority_ = true;
    }

    // Lines that follow the engine's meaning status.
    struct Semantic {
      const char* status;
      const char* line;
    };
    // The rows show which part of the status wins: `paused` comes before `building` when both are
    // set, and either count alone, 1 failed or 2 oversized entries, is enough for the line about
    // notes that use exact words.
    const std::vector<Semantic> semantics = {
        {R"({"semantic":{"paused":true,"building":true}})",
         "Meaning search is waiting for device resources · exact words available"},
        {R"({"semantic":{"building":true}})", "Updating meaning matches · English-focused · exact words available"},
        {R"({"semantic":{"failed_entries":1}})",
         "Meaning matches are English-focused · some notes use exact words only"},
        {R"({"semantic":{"oversized_entries":2,"failed_entries":0}})",
         "Meaning matches are English-focused · some notes use exact words only"},
        {R"({"semantic":{"building":false}})", "Searched on this device · meaning matches are English-focused"},
    };
    for (const Semantic& row : semantics) {
      LocalSearch& search = make(true);
      Value answer = Value::object();
      answer.set("status", searchJson(row.status));
      scene_.engine.answers["step"].push_back(answer);
      search.start();
      scene_.clock.advance(std::chrono::milliseconds(0));
      QVERIFY2(search.meaningStatus() == row.line, row.status);
      wait(search_->shutdown());
      search_.reset();
    }
  }

  void theMatchMeaningChoice() {
    LocalSearch& search = make(true);
    saveFails_ = true;
    std::vector<QString> lines;
    search.addListener([&] { lines.push_back(search.meaningStatus()); });
    // The choice takes effect and is told before the failed save is, so the first line already
    // shows exact words. The failure changes the line but does not take the choice back.
    wait(search.setMatchMeaning(false));
    QCOMPARE(saved_, std::vector<bool>({false}));
    QCOMPARE(lines.front(), QString("Searched on this device · exact words"));
    QCOMPARE(lines.back(), QString("Search preference could not be saved. Try again."));
    QVERIFY(!search.searchMatchMeaning());
    // Meaning search is off for this run: exact words alone.
    wait(search.query("budget", Value::object(), 0, std::nullopt));
    QCOMPARE(countOf("inference_budget"), 0);
    saveFails_ = false;
    wait(search.setMatchMeaning(true));
    QCOMPARE(search.meaningStatus(), QString("Searched on this device · meaning matches are English-focused"));
  }

  void afterShutdownNothingRuns() {
    LocalSearch& search = make();
    search.start();
    scene_.clock.advance(std::chrono::milliseconds(0));
    wait(search.shutdown());
    const int steps = countOf("step");
    search.start();
    // Ten seconds would hold five idle steps of 2 seconds, so a loop still alive would show in the
    // count.
    scene_.clock.advance(std::chrono::seconds(10));
    QCOMPARE(countOf("step"), steps);
    QCOMPARE(failureOf(search.query("budget", Value::object(), 0, std::nullopt)).code(), QString("search_paused"));
    QCOMPARE(failureOf(search.sourceDevices(Value::object(), 0)).code(), QString("search_paused"));
    wait(search.setMatchMeaning(false));
    QVERIFY(saved_.empty());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(LocalSearchTest)
#include "local_search_test.moc"
