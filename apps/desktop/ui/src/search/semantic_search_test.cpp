/*
 * Runs SemanticSearch against a scripted engine, a fake embedding library, a counting hasher and a
 * clock that the tests move by hand. A test queues answers under an action's name, makes the call,
 * then checks the recorded commands, messages and statuses. The object reads permitted_ and
 * settings_ anew through its callbacks, so tests change them between calls. init resets the scene
 * before each test, and cleanup awaits shutdown before anything is destroyed.
 */
#include "search/semantic_search.h"

#include <sys/stat.h>
#include <utime.h>

#include <QTest>

#include "event_pump.h"
#include "meaning_search_fixture.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::CountingHasher;
using zelvan::testing::FakeEmbedding;
using zelvan::testing::FakeNotebook;
using zelvan::testing::MeaningModelFiles;
using zelvan::testing::ScriptedSearchEngine;
using zelvan::testing::searchJson;
using zelvan::testing::searchText;
using zelvan::testing::wait;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeTextEmbeddingEngine;
using zelvan::ui::SemanticSearch;

namespace indexer_fixture {

// Must equal the text in semantic_search.cpp letter for letter, because whole messages are
// compared.
const char* const kTemporarily = "Meaning search is temporarily unavailable. Exact words are available.";

// A device with half its memory free and no heat or memory pressure, so that refusals in these
// tests come from the scripted budget answers.
Value reading() {
  return searchJson(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                    R"("low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal",)"
                    R"("processor_count":8})");
}

// One chunk more than a query accepts, each with 384 values. The byte ranges 0 to 3 and 2 to 6
// overlap by one byte.
std::string twoChunks() {
  std::string vector = "[";
  for (int i = 0; i < 384; ++i) vector += std::string(i > 0 ? "," : "") + "0.05";
  vector += "]";
  return R"({"chunks":[{"start_byte":0,"end_byte":3,"vector":)" + vector +
         R"(},{"start_byte":2,"end_byte":6,"vector":)" + vector + "}]}";
}

void touch(const QString& path) {
  struct stat st {};
  ::stat(path.toUtf8().constData(), &st);
  struct utimbuf times {};
  times.actime = st.st_atime;
  // Moves only the modification time, by whole seconds since utime keeps no finer part. Size and
  // content stay the same, so a new hash can come only from the time in the key.
  times.modtime = st.st_mtime + 7;
  ::utime(path.toUtf8().constData(), &times);
}

}  // namespace indexer_fixture

using namespace indexer_fixture;

class SemanticSearchTest : public QObject {
  Q_OBJECT

 private:
  // Declared before search_, so it is destroyed after it: the search holds references to this
  // scene's engine and clock.
  zelvan::testing::MeaningSearchScene scene_;
  Value settings_;
  bool permitted_ = true;
  std::vector<std::optional<QString>> messages_;
  std::vector<Value> statuses_;
  // Also has to outlive search_, which keeps a reference to it.
  std::unique_ptr<NativeTextEmbeddingEngine> embedder_;
  std::unique_ptr<SemanticSearch> search_;

  // Call it once per test. A second call would replace embedder_ while the earlier search_ still
  // refers to it.
  SemanticSearch& make() {
    embedder_ = std::make_unique<NativeTextEmbeddingEngine>(scene_.bindings, scene_.files.spec.modelSha256);
    SemanticSearch::Services services{[]() -> QCoro::Task<Value> { co_return reading(); }, scene_.hasher.hasher(),
                                      scene_.clock, scene_.files.spec};
    search_ = std::make_unique<SemanticSearch>(
        [this] { return permitted_; }, scene_.engine,
        [this](Value command, SemanticSearch::CurrencyTest) -> QCoro::Task<Value> {
          // Search commands are wrapped under "command", which is where lastCommand looks for
          // them. The currency test is ignored here, so whatever a cancel stops is stopped by
          // SemanticSearch's own checks.
          Value wrapped = Value::object();
          wrapped.append("op", "search");
          wrapped.append("command", std::move(command));
          co_return co_await scene_.engine.call(std::move(wrapped));
        },
        *embedder_, [this](std::optional<QString> message) { messages_.push_back(std::move(message)); },
        [this] { return settings_; }, [this](const Value& status) { statuses_.push_back(status); }, services);
    return *search_;
  }

  // The last command of an action.
  const Value& lastCommand(const char* action) {
    for (auto it = scene_.engine.commands.rbegin(); it != scene_.engine.commands.rend(); ++it) {
      const Value* inner = it->find("command");
      if (inner != nullptr && inner->find("action")->as_string() == action) return *inner;
    }
    throw std::runtime_error(action);
  }

 private slots:
  void init() {
    scene_.reset();
    settings_ = scene_.files.settings();
    // Qt Test runs all slots on one object, so a permission withdrawn by an earlier test would
    // otherwise carry over.
    permitted_ = true;
    messages_.clear();
    statuses_.clear();
  }
  void cleanup() {
    // Shutdown disposes the embedding engine, so it has to finish while both objects exist; the
    // search then goes before the engine it refers to.
    if (search_) wait(search_->shutdown());
    search_.reset();
    embedder_.reset();
  }

  void readinessFollowsThePins() {
    struct Row {
      const char* name;
      std::function<void(Value&)> change;
      bool ready;
    };
    // Each row starts from valid settings and breaks one thing, so a failing row points to a
    // single condition of ready.
    const std::vector<Row> rows = {
        {"the pinned files", [](Value&) {}, true},
        {"another model digest", [](Value& s) { s.set("search_embedding_sha256", std::string(64, 'b')); }, false},
        {"another tokenizer digest", [](Value& s) { s.set("search_tokenizer_sha256", std::string(64, 'c')); }, false},
        {"no model path", [](Value& s) { s.set("search_embedding_path", Value()); }, false},
        {"no settings", [](Value& s) { s = Value::object(); }, false},
    };
    SemanticSearch& search = make();
    for (const Row& row : rows) {
      settings_ = scene_.files.settings();
      row.change(settings_);
      QVERIFY2(search.ready() == row.ready, row.name);
      // With permission given and no rest running, canWork has to agree with ready.
      QVERIFY2(search.canWork() == row.ready, row.name);
    }
    permitted_ = false;
    settings_ = scene_.files.settings();
    // Permission alone separates the two: the model stays ready while work is refused.
    QVERIFY(search.ready() && !search.canWork());
  }

  void anEntryIsEmbeddedAndCommitted() {
    scene_.engine.answers["semantic_next"].push_back(
        searchJson(R"({"status":{"building":true},"item":{"ticket":"T1","text":"budget review"}})"));
    // The tokenizer answers with two windows, so the entry comes back as two chunks, the second
    // starting at byte 7.
    scene_.notebook.configure(
        FakeNotebook::answers("tokenize", {R"({"windows":[{"ids":[101,104,102],"start_byte":0,"end_byte":6},)"
                                           R"({"ids":[101,105,102],"start_byte":7,"end_byte":13}],"bytes":13})"}));
    SemanticSearch& search = make();
    wait(search.indexOne());
    // The order matters: the entry is fetched before a budget is asked for, and nothing is
    // committed before the budget is granted.
    QCOMPARE(scene_.engine.actions(), QStringList({"semantic_next", "inference_budget", "semantic_commit"}));
    QCOMPARE(searchText(*scene_.engine.commands[1].find("kind")), QString(R"("search_embedding")"));
    QCOMPARE(*scene_.engine.commands[1].find("model_bytes")->to_i64(), 23492300);
    const Value& commit = lastCommand("semantic_commit");
    QCOMPARE(searchText(*commit.find("ticket")), QString(R"("T1")"));
    QCOMPARE(commit.find("chunks")->as_array().size(), std::size_t{2});
    QCOMPARE(searchText(*commit.find("chunks")->as_array()[1].find("start_byte")), QString("7"));
    QCOMPARE(commit.find("chunks")->as_array()[1].find("vector")->as_array().size(), std::size_t{384});
    // One status comes from fetching the entry and one from the commit.
    QCOMPARE(statuses_.size(), std::size_t{2});
    // The single message is the empty one sent when the job opens, which clears an older notice.
    QVERIFY(messages_.size() == 1 && !messages_.front());
    // The budget allowed two threads.
    QCOMPARE(searchText(*scene_.embedding.report().find("calls")->as_array()[1].find("threads")), QString("2"));

    // Verified files are not hashed again until one is touched.
    scene_.engine.answers["semantic_next"].push_back(
        searchJson(R"({"status":{},"item":{"ticket":"T2","text":"notes"}})"));
    wait(search.indexOne());
    // Still one hash after the second entry, because path, size, time and digest are unchanged.
    QCOMPARE(scene_.hasher.hashed[scene_.files.model], 1);
    touch(scene_.files.model);
    scene_.engine.answers["semantic_next"].push_back(
        searchJson(R"({"status":{},"item":{"ticket":"T3","text":"notes"}})"));
    wait(search.indexOne());
    QCOMPARE(scene_.hasher.hashed[scene_.files.model], 2);
    // Each file is remembered under its own path, so touching the model doesn't cause the
    // tokenizer to be hashed again.
    QCOMPARE(scene_.hasher.hashed[scene_.files.tokenizer], 1);
  }

  void failedRunsRestForThirtySeconds() {
    // The library fails inference: the entry is committed as failed.
    scene_.embedding.configure(FakeNotebook::answers("process", {R"({"error":"inference_failed"})"}));
    scene_.engine.answers["semantic_next"].push_back(
        searchJson(R"({"status":{},"item":{"ticket":"T","text":"budget"}})"));
    SemanticSearch& search = make();
    wait(search.indexOne());
    // Compared as written text, so the order of members counts too; the null only holds the place
    // of the model identifier.
    Value failed = searchJson(R"({"action":"semantic_commit","model_id":null,"ticket":"T","chunks":[],)"
                              R"("failure":"inference_failed"})");
    failed.set("model_id", scene_.files.spec.modelId.toStdString());
    QCOMPARE(searchText(lastCommand("semantic_commit")), searchText(failed));
    QVERIFY(messages_.back() == QString(kTemporarily));
    QVERIFY(!search.canWork());
    // The clock stands still unless moved, so the rest began at this same moment. At 29,999 ms it
    // still holds, and one more millisecond makes the 30,000 at which work is allowed.
    scene_.clock.advance(std::chrono::milliseconds(29'999));
    QVERIFY(!search.canWork());
    scene_.clock.advance(std::chrono::milliseconds(1));
    QVERIFY(search.canWork());

    // Another failure ends early on retry, or with a new tokenizer path.
    scene_.engine.answers["semantic_next"].push_back(Value("storage_full"));
    wait(search.indexOne());
    // This failure happens while fetching the entry, before any run, and so has a different
    // message from a failed inference.
    QVERIFY(messages_.back() == QString("Meaning search is waiting to update. Exact words are available."));
    QVERIFY(!search.canWork());
    search.retry();
    QVERIFY(search.canWork());
    scene_.engine.answers["semantic_next"].push_back(Value("storage_full"));
    wait(search.indexOne());
    QVERIFY(!search.canWork());
    // No such file needs to exist: canWork compares settings only, and the changed path makes a
    // configuration that isn't resting.
    settings_.set("search_tokenizer_path", scene_.files.tokenizer.toStdString() + ".other");
    QVERIFY(search.canWork());
    settings_ = scene_.files.settings();
    // Going back to the old path brings the rest back, since the clock hasn't moved since the
    // failure.
    QVERIFY(!search.canWork());

    // An admission refused rests too, without a commit.
    search.retry();
    settings_ = scene_.files.settings();
    scene_.engine.answers["inference_budget"].push_back(searchJson(R"({"defer_reason":"memory_pressure"})"));
    scene_.engine.answers["semantic_next"].push_back(searchJson(R"({"status":{},"item":{"ticket":"U","text":"x"}})"));
    // The failed inference above has already sent a commit, so the count is compared with its
    // value before this turn and not with zero.
    const int commits = static_cast<int>(scene_.engine.actions().count("semantic_commit"));
    wait(search.indexOne());
    QCOMPARE(static_cast<int>(scene_.engine.actions().count("semantic_commit")), commits);
    QVERIFY(!search.canWork());
  }

  void queriesAnswerAPageOrNone() {
    SemanticSearch& search = make();
    const Value filter = Value::object();
    struct None {
      const char* name;
      QString text;
    };
    // 513 letters are one byte over the limit, and the blank text is empty once trimmed.
    for (const None& row : std::vector<None>{{"513 bytes", QString(513, 'a')}, {"blank", "  \t "}}) {
      QVERIFY2(!wait(search.query(row.text, filter, 40, 0, std::nullopt)), row.name);
    }
    // Both were turned away before a run began, so not even a budget was asked for.
    QVERIFY(scene_.engine.commands.empty());

    scene_.embedding.configure(FakeNotebook::answers("process", {twoChunks().c_str()}));
    // Two chunks give none without counting as a failure, so no rest follows and the queries below
    // can run.
    QVERIFY(!wait(search.query("budget review", filter, 40, 0, std::nullopt)));
    QVERIFY(!scene_.engine.actions().contains("semantic_query"));

    struct Page {
      const char* name;
      const char* answer;
      std::optional<QString> snapshot;
      const char* page;
    };
    // The second row loses its hits and restarts at 0, because the caller was already inside a
    // snapshot. The third keeps its hits and loses only "snapshot", so its next page is asked as
    // exact words.
    const std::vector<Page> pages = {
        {"a meaning page", R"({"hits":[{"id":"N"}],"next_offset":1,"snapshot":"S1","status":{"b":1}})", std::nullopt,
         R"({"hits":[{"id":"N"}],"next_offset":1,"snapshot":"S1","status":{"b":1}})"},
        {"a fallback with a snapshot", R"({"hits":[{"id":"N"}],"semantic_fallback":true,"status":{"b":2}})", "S1",
         R"({"hits":[],"next_offset":0,"reset":true,"status":{"b":2}})"},
        {"a fallback without one",
         R"({"hits":[{"id":"N"}],"next_offset":1,"snapshot":"S2","semantic_fallback":true,"status":{"b":3}})",
         std::nullopt, R"({"hits":[{"id":"N"}],"next_offset":1,"semantic_fallback":true,"status":{"b":3}})"},
    };
    for (const Page& row : pages) {
      // Takes back the two-chunk answer set above, so that the text is embedded as a single chunk
      // again.
      scene_.embedding.configure(Value::object());
      scene_.engine.answers["semantic_query"].push_back(searchJson(row.answer));
      const auto page = wait(search.query("budget review", filter, 40, 0, row.snapshot));
      QVERIFY2(page && searchText(*page) == row.page, row.name);
      const Value& sent = lastCommand("semantic_query");
      // A snapshot is sent only when the caller gave one; otherwise the member is absent and not
      // null.
      QVERIFY2((sent.find("snapshot") != nullptr) == row.snapshot.has_value(), row.name);
      QVERIFY2(sent.find("vector")->as_array().size() == 384, row.name);
      QVERIFY2(searchText(*sent.find("text")) == R"("budget review")", row.name);
    }
    // The query was embedded as one text of the short kind.
    QCOMPARE(searchText(*scene_.notebook.recorded("calls").as_array().back().find("short")), QString("true"));
  }

  void cancelAndShutdown() {
    SemanticSearch& search = make();
    // A cancel during the check of the model files ends the run quietly.
    scene_.engine.answers["semantic_next"].push_back(
        searchJson(R"({"status":{},"item":{"ticket":"T","text":"budget"}})"));
    // Holds the budget answer back, which leaves the run suspended inside its guard with no job
    // open yet.
    scene_.engine.gates["inference_budget"] = zelvan::ui::Latch();
    auto turn = search.indexOne();
    // The task starts running when called and stops at the gate, so the run is visible without
    // waiting.
    QVERIFY(search.running());
    search.cancel();
    // Opens a copy of the latch in the map, which releases the waiting run because copies share
    // their state.
    zelvan::ui::Latch(scene_.engine.gates["inference_budget"]).open();
    wait(std::move(turn));
    QVERIFY(!search.running());
    // The cancel came before the job opened, so even the clearing message wasn't sent, and a lost
    // currency brings no failure message.
    QVERIFY(messages_.empty());
    // A cancelled run doesn't rest, so the indexer may go on at once.
    QVERIFY(search.canWork());
    QVERIFY(!scene_.engine.actions().contains("semantic_commit"));

    // One entry embedded opens the library; shutdown then releases the engine once.
    scene_.engine.gates.clear();
    scene_.engine.answers["semantic_next"].push_back(
        searchJson(R"({"status":{},"item":{"ticket":"T","text":"budget"}})"));
    wait(search.indexOne());
    QVERIFY(scene_.engine.actions().contains("semantic_commit"));
    // Counts the "tokenizer_clear" calls, which show here how often the embedding engine was
    // disposed.
    auto clears = [this] {
      int count = 0;
      const Value calls = scene_.notebook.recorded("calls");
      for (const Value& call : calls.as_array()) {
        count += call.find("fn")->as_string() == "tokenizer_clear" ? 1 : 0;
      }
      return count;
    };
    QCOMPARE(clears(), 0);
    wait(search.shutdown());
    QVERIFY(!search.ready());
    QCOMPARE(clears(), 1);
    // A second shutdown has to complete normally and leave the count at one.
    wait(search.shutdown());
    QCOMPARE(clears(), 1);
    // After shutdown ready is false, so a query gets none instead of reaching the disposed engine.
    QVERIFY(!wait(search.query("budget", Value::object(), 40, 0, std::nullopt)));
  }

  void pressureDuringARunDefersWithItsMessage() {
    scene_.embedding.configure(Value::object());
    // The watch sees pressure while the entry is committed.
    scene_.engine.answers["semantic_next"].push_back(
        searchJson(R"({"status":{},"item":{"ticket":"T","text":"budget"}})"));
    // Keeps the commit unanswered, so the run and its guard are still open when the pressure
    // comes.
    scene_.engine.gates["semantic_commit"] = zelvan::ui::Latch();
    SemanticSearch& search = make();
    auto turn = search.indexOne();
    QVERIFY(desktop_testing::pumpUntil([&] { return scene_.engine.actions().contains("semantic_commit"); }));
    // Queued only now, because the run's first budget request would otherwise take it and the
    // entry would never be embedded.
    scene_.engine.answers["inference_budget"].push_back(searchJson(R"({"defer_reason":"thermal_pressure"})"));
    // Moves far enough for the guard to ask for its budget again and get the refusal.
    scene_.clock.advance(std::chrono::seconds(2));
    // Stays the last message, because the pressure also cancelled the run and a cancelled run adds
    // none.
    QVERIFY(messages_.back() == QString("Meaning search is waiting for device resources. Exact words are available."));
    zelvan::ui::Latch(scene_.engine.gates["semantic_commit"]).open();
    wait(std::move(turn));
    // The rest was started by the pressure callback and outlasts the run, as the clock hasn't
    // moved on since.
    QVERIFY(!search.canWork());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(SemanticSearchTest)
#include "semantic_search_test.moc"
