/*
 * Drives the resource reader and the inference guard through a local channel registry, a fake
 * clock and three kinds of engine: a scripted object, a fake native library that records its
 * calls, and the real library. Time moves when a test advances the clock, so the watch can be
 * checked to the millisecond without sleeping. Most guards come from one helper that records
 * pressure callbacks in a list shared by the test class, and tests then count the engine's
 * commands to see which checks really ran.
 */
#include "generation/device_resources.h"

#include <QTemporaryDir>
#include <QTest>
#include <deque>

#include "fake_notebook_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "text/base64.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::FakeNotebook;
using zelvan::testing::wait;
using zelvan::ui::InferenceGuard;
using zelvan::ui::Latch;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookApi;
using zelvan::ui::NotebookBackend;
using zelvan::ui::ResourceChanges;
using zelvan::ui::ResourceReader;
using zelvan::ui::StorageFailure;

namespace guard_fixture {

using desktop_testing::json;
using desktop_testing::text;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// These messages are spelled out here instead of being taken from the code under test, so a change
// of the wording there makes the comparisons fail.
const char* const kUnavailable =
    "Cannot check current device resources. Local AI has been deferred; your recordings are safe.";
const char* const kHot =
    "Local AI stopped because the device is hot. Let it cool before retrying. Your recording is safe.";
const char* const kLowMemory =
    "Local AI stopped because the device is low on memory. Close other apps or use a smaller model. Your recording "
    "is safe.";

// What the host sends, in the channel's own types.
channel::Map hostReading() {
  // Mixes 32-bit and 64-bit integers, because both must come through as JSON integers. Each row of
  // the reading test starts from a fresh copy of this map and changes what it is about.
  return channel::Map{{"total_memory_bytes", std::int64_t{16} * kGiB},
                      {"available_memory_bytes", std::int64_t{8} * kGiB},
                      {"low_memory_threshold_bytes", std::int32_t{0}},
                      {"low_memory", false},
                      {"thermal_pressure", "nominal"},
                      {"processor_count", std::int32_t{8}}};
}

// The same reading as the engine receives it.
Value reading(std::int64_t available = 8 * kGiB, const char* thermal = "nominal", bool low = false,
              std::int64_t total = 16 * kGiB) {
  Value r = Value::object();
  r.append("available_memory_bytes", available);
  r.append("low_memory", low);
  r.append("low_memory_threshold_bytes", 0);
  r.append("processor_count", 8);
  r.append("thermal_pressure", thermal);
  r.append("total_memory_bytes", total);
  return r;
}

// The lambda is a coroutine, and its captured reading lives in the lambda object, not in the
// coroutine's frame. The reader must therefore outlive the tasks it returns; a guard ensures this
// by keeping the reader in its state.
ResourceReader constantReader(Value r) {
  return [r]() -> QCoro::Task<Value> { co_return r; };
}

// The engine as the guard sees it: every command kept, answers given in
// turn (then an admission), each held while a gate is set.
class ScriptedBudgets final : public NotebookApi {
 public:
  // The command is recorded before the gate is looked at, so a test can count a request that is
  // still being held.
  QCoro::Task<Value> call(Value command) override {
    commands.push_back(command);
    if (gate) {
      // A copy of the latch, so that a test may clear the gate while this call waits. Copies share
      // one state: opening another copy releases this one.
      const Latch held = *gate;
      co_await held;
    }
    // With nothing queued the job is admitted with two threads, which is why several tests look
    // for "2" as the sign that they got this answer.
    if (answers.empty()) co_return json(R"({"defer_reason":null,"threads":2})");
    Value answer = std::move(answers.front());
    answers.pop_front();
    // Lets a test make the engine fail by queueing a plain string, which becomes the failure's
    // code.
    if (answer.is_string()) throw StorageFailure(QString::fromStdString(answer.as_string()), "The engine failed.");
    co_return answer;
  }

  std::vector<Value> commands;
  std::deque<Value> answers;  // a string answer is a failure with that code
  // Applies to calls made while it is set. Clearing it lets later calls through but does not
  // release one already waiting; that needs the latch to be opened.
  std::optional<Latch> gate;
};

// The 32 bytes run 3, 10, 17 and so on up to 220, the same at each call. None exceeds 255, so the
// cast loses nothing.
std::string randomKey() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return core::text::encode_base64(key);
}

}  // namespace guard_fixture

using namespace guard_fixture;

// One object serves all the tests, so the fake clock carries over from one to the next. Tests that
// expect zero pending timers depend on earlier guards having closed theirs, which their
// destructors do at the end of each scope.
class DeviceResourcesTest : public QObject {
  Q_OBJECT

 private:
  channel::FakeClock clock_;
  std::vector<StorageFailure> pressure_;

  // The callback writes into the test object's list, so a guard made with it must not outlive that
  // object.
  InferenceGuard::PressureCallback recordPressure() {
    return [this](const StorageFailure& failure) { pressure_.push_back(failure); };
  }

  std::unique_ptr<InferenceGuard> guard(NotebookApi& backend, std::string model, InferenceGuard::Options options = {},
                                        ResourceReader reader = constantReader(reading())) {
    // The model size of 1000 bytes is the "model_bytes":1000 found in the expected commands below;
    // changing it here means changing it there.
    return std::make_unique<InferenceGuard>(backend, std::move(model), 1000, recordPressure(), std::move(reader),
                                            clock_, std::move(options));
  }

 private slots:
  // Qt Test runs this before each test function, so a count of pressure callbacks never includes
  // those of an earlier test.
  void init() { pressure_.clear(); }

  // Each invalid row breaks a single rule, so a failure names the rule that was lost. The valid
  // rows show that unknown keys, other thermal states and 32-bit sizes are accepted.
  void readingsAreCheckedAndKeptWhole() {
    struct Row {
      const char* name;
      std::function<void(channel::Map&)> change;  // none: the handler answers null
      bool valid;
    };
    const std::vector<Row> rows = {
        {"hot", [](channel::Map& m) { m["thermal_pressure"] = "hot"; }, false},
        {"no processors", [](channel::Map& m) { m["processor_count"] = std::int32_t{0}; }, false},
        {"available above total", [](channel::Map& m) { m["available_memory_bytes"] = std::int64_t{17} * kGiB; },
         false},
        {"total as a double", [](channel::Map& m) { m["total_memory_bytes"] = 8.0; }, false},
        {"no low memory", [](channel::Map& m) { m.erase("low_memory"); }, false},
        {"low memory as a number", [](channel::Map& m) { m["low_memory"] = std::int32_t{1}; }, false},
        {"negative threshold", [](channel::Map& m) { m["low_memory_threshold_bytes"] = std::int32_t{-1}; }, false},
        {"total of zero", [](channel::Map& m) { m["total_memory_bytes"] = std::int32_t{0}; }, false},
        {"no answer", nullptr, false},
        {"an extra key",
         [](channel::Map& m) {
           // A nested map under a key that the validation does not know. It must arrive converted,
           // not dropped.
           m["gpu"] = channel::Map{{"name", "x"}};
         },
         true},
        {"moderate with a threshold",
         [](channel::Map& m) {
           m["thermal_pressure"] = "moderate";
           m["low_memory_threshold_bytes"] = std::int64_t{1} << 28;
         },
         true},
        {"int32 memory", [](channel::Map& m) { m["available_memory_bytes"] = std::int32_t{1 << 30}; }, true},
    };
    channel::LocalRegistry channels(clock_);
    for (const Row& row : rows) {
      channel::Map sent = hostReading();
      if (row.change) row.change(sent);
      // The handler gets its own copy of the map, and a flag that is false for the row without a
      // change function. The local map stays available for comparing with the result.
      channels.setHandler(zelvan::ui::kResourcesChannelName,
                          [sent, answers = static_cast<bool>(row.change)](const std::string& method, channel::Value,
                                                                          channel::Reply reply) {
                            // Another method name would be answered as not implemented and make
                            // the valid rows fail, so those rows also prove that "snapshot" is
                            // what gets invoked.
                            if (method != "snapshot") {
                              reply.notImplemented();
                            } else if (answers) {
                              reply.success(channel::Value(sent));
                            } else {
                              // A successful call without a value. It has to be refused as well,
                              // since success alone does not make a reading.
                              reply.success();
                            }
                          });
      if (!row.valid) {
        const StorageFailure failure = failureOf(zelvan::ui::readDeviceResources(channels));
        QVERIFY2(failure.code() == "resources_unavailable", row.name);
        QVERIFY2(failure.message() == kUnavailable, row.name);
        continue;
      }
      const Value got = wait(zelvan::ui::readDeviceResources(channels));
      // Equal sizes together with every sent key being found mean that nothing was dropped and
      // nothing added.
      QVERIFY2(got.as_object().size() == sent.size(), row.name);
      for (const auto& [key, value] : sent) {
        QVERIFY2(got.find(key) != nullptr, row.name);
        // Compares the values sent as 32-bit integers, such as a processor count of 8. Other kinds
        // are checked here for presence.
        if (const auto* number = value.get<std::int32_t>()) QVERIFY2(got.find(key)->to_i64() == *number, row.name);
      }
      if (sent.contains("gpu")) QCOMPARE(text(*got.find("gpu")), QString(R"({"name":"x"})"));
    }
  }

  // First no handler is registered at all, then one answers with an error. Both must end in the
  // same failure, and the handler's own message must not reach the user.
  void aFailedCallIsUnavailable() {
    channel::LocalRegistry channels(clock_);
    QCOMPARE_FAILURE(failureOf(zelvan::ui::readDeviceResources(channels)), "resources_unavailable", kUnavailable);
    channels.setHandler(zelvan::ui::kResourcesChannelName,
                        [](const std::string&, channel::Value, channel::Reply reply) {
                          reply.error("resources_unavailable", "Cannot read current device resources.");
                        });
    QCOMPARE_FAILURE(failureOf(zelvan::ui::readDeviceResources(channels)), "resources_unavailable", kUnavailable);
  }

  // The commands as they reach zelvan_call of the scripted engine.
  void budgetCommandsReachTheEngineFlat() {
    FakeNotebook fake(QStringLiteral(ZELVAN_FAKE_NOTEBOOK));
    NativeBindings bindings({QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_NOTEBOOK)});
    fake.configure(Value::object());
    auto backend = wait(NotebookBackend::open(QStringLiteral("/notebook"), "a2V5IGtleSBrZXk=", bindings));
    // The text of the reading that the guard helper supplies by default, so the expected commands
    // can contain it as it stands.
    const QString r = text(reading());
    // Reads the newest recorded call each time it is used, so it must be called after the request
    // it is meant to check.
    auto lastCall = [&fake] {
      return QString::fromStdString(fake.recorded("calls").as_array().back().find("text")->as_string());
    };
    struct Row {
      const char* model;
      InferenceGuard::Options options;
      QString sent;
    };
    InferenceGuard::Options whisper;
    whisper.audioSamples = 480000;
    InferenceGuard::Options rudozazirer;
    rudozazirer.audioSamples = 32000;
    InferenceGuard::Options streaming = rudozazirer;
    streaming.streamingRudozazirer = true;
    // The model name in this row is "local_notes", which the guard does not know. The kind must
    // come from here, and no audio length may be sent.
    InferenceGuard::Options notes;
    notes.budgetKind = "gguf";
    // Commands are compared as whole text, so the order of the members counts too. Moving an
    // append in the guard's plan step, or adding a member there, needs a matching change in these
    // rows.
    const std::vector<Row> rows = {
        {"whisper", whisper,
         R"({"op":"inference_budget","resources":)" + r +
             R"(,"model_bytes":1000,"kind":"whisper","audio_samples":480000,"running":false})"},
        {"rudozazirer", rudozazirer,
         R"({"op":"rudozazirer_budget","resources":)" + r +
             R"(,"streaming":false,"model_bytes":1000,"audio_samples":32000,"running":false})"},
        {"rudozazirer", streaming,
         R"({"op":"rudozazirer_budget","resources":)" + r +
             R"(,"streaming":true,"model_bytes":1000,"audio_samples":32000,"running":false})"},
        {"separation", rudozazirer,
         R"({"op":"separation_budget","resources":)" + r +
             R"(,"model_bytes":1000,"audio_samples":32000,"running":false})"},
        {"search_embedding",
         {},
         R"({"op":"inference_budget","resources":)" + r +
             R"(,"model_bytes":1000,"kind":"search_embedding","running":false})"},
        {"local_notes", notes,
         R"({"op":"inference_budget","resources":)" + r + R"(,"model_bytes":1000,"kind":"gguf","running":false})"},
    };
    for (const Row& row : rows) {
      auto g = guard(*backend, row.model, row.options);
      wait(g->start());
      QCOMPARE(lastCall(), row.sent);
    }

    auto g = guard(*backend, "whisper", whisper);
    wait(g->start());
    InferenceGuard::BoundaryOptions remaining;
    // Must replace the 480000 samples given at construction. The other boundary options keep their
    // defaults, so the command says running true.
    remaining.remainingAudioSamples = 16000;
    wait(g->boundary(remaining));
    QCOMPARE(lastCall(), R"({"op":"inference_budget","resources":)" + r +
                             R"(,"model_bytes":1000,"kind":"whisper","audio_samples":16000,"running":true})");
    g->close();

    // A plan: admission already says running, and its values win.
    fake.configure(FakeNotebook::answers(
        "call", {R"({"ok":true,"data":{"defer_reason":null,"context_tokens":4096,"threads":4}})",
                 R"({"ok":true,"data":{"defer_reason":"memory_pressure","context_tokens":4096}})"}));
    // Counts the calls of the placement plan, to show below that a deferred job never reaches it.
    int planned = 0;
    InferenceGuard::Options planOptions;
    planOptions.budgetKind = "gguf";
    planOptions.admissionPlan = [&planned](const Value& given) -> QCoro::Task<Value> {
      ++planned;
      Value plan = json(R"({"context_tokens":2048,"gpu_layers":0})");
      // Copies a value out of the reading the plan was given, so the merged answer shows that the
      // plan saw the same reading as the engine.
      plan.set("seen_available", *given.find("available_memory_bytes"));
      co_return plan;
    };
    auto planGuard = guard(*backend, "gguf", planOptions);
    // The engine's 4096 context tokens give way to the plan's 2048 in the same position, threads 4
    // stays because the plan does not mention it, and the two new members follow at the end.
    QCOMPARE(text(wait(planGuard->start())),
             QString(R"({"defer_reason":null,"context_tokens":2048,"threads":4,"gpu_layers":0,"seen_available":)") +
                 QString::number(8 * kGiB) + "}");
    QVERIFY(lastCall().endsWith(R"("kind":"gguf","running":true})"));
    planGuard->close();
    // Takes the second configured answer, which defers. The count of 1 afterwards is from the
    // first guard alone.
    auto deferred = guard(*backend, "gguf", planOptions);
    QCOMPARE_FAILURE(failureOf(deferred->start()), "memory_pressure", kLowMemory);
    QCOMPARE(planned, 1);
    wait(backend->close());
  }

  // Runs the wording of an admission failure through each model name, then the failures that have
  // no figures to show.
  void admissionFailuresAreWorded() {
    struct Row {
      const char* model;
      bool streaming;
      double neededGiB, availableGiB;
      const char* expected;  // the whole message, or the advice it ends with
    };
    // In the first row 2.5 GiB is 2560 MiB and 1.2 GiB is 1228.8 MiB, so the gap of 1331.2 is
    // shown as 1332. The second row has more memory than needed and must show 0. The name "other"
    // falls through to the Whisper wording.
    const std::vector<Row> rows = {
        {"gguf", false, 2.5, 1.2,
         "Local desktop model needs about 2.50 GiB of available memory, including a safety reserve. Available now: "
         "1.20 GiB (short by 1332 MiB); total physical RAM: 8.00 GiB. The operating system and other apps use the "
         "remainder. RAM expansion uses storage and does not increase this physical memory budget. Close other apps "
         "or select a smaller model. Your recording is safe."},
        {"gguf", false, 3.0, 3.5, "(short by 0 MiB)"},
        {"rudozazirer", true, 3.0, 1.0,
         "Speaker identification uses a streaming model; this estimate is for loading its weights and workspace. Your "
         "recording is safe."},
        {"rudozazirer", false, 3.0, 1.0,
         "Try after closing other apps. Longer recordings require more memory. Your recording is safe."},
        {"separation", false, 3.0, 1.0, "Local voice separation needs about 3.00 GiB"},
        {"separation", false, 3.0, 1.0, "Close other apps and try again. Your recording is safe."},
        {"search_embedding", false, 3.0, 1.0, "Local meaning search needs about 3.00 GiB"},
        {"other", false, 3.0, 1.0, "Local Whisper needs about 3.00 GiB"},
    };
    for (const Row& row : rows) {
      ScriptedBudgets engine;
      const auto needed = static_cast<std::int64_t>(row.neededGiB * kGiB);
      Value answer = json(R"({"defer_reason":"insufficient_memory","reserve_bytes":536870912})");
      // The guard adds the reserve to the job's estimate, so half a GiB is taken off here. For 2.5
      // GiB needed the estimate is 2 GiB, and the sum gives the row's figure again.
      answer.set("estimated_job_bytes", needed - 536870912);
      engine.answers.push_back(answer);
      InferenceGuard::Options options;
      options.streamingRudozazirer = row.streaming;
      auto g = guard(
          engine, row.model, options,
          constantReader(reading(static_cast<std::int64_t>(row.availableGiB * kGiB), "nominal", false, 8 * kGiB)));
      const StorageFailure failure = failureOf(g->start());
      QCOMPARE(failure.code(), QString("insufficient_memory"));
      QVERIFY2(failure.message() == row.expected || failure.message().contains(row.expected),
               qPrintable(failure.message()));
    }

    // Other reasons, and failures on the way to an answer.
    struct Other {
      Value answer;
      bool readerFails;
      const char* code;
      const char* message;
    };
    // An unknown reason keeps its own code but gets the low memory text. An engine failure, a
    // reason that is a number and a failing reader all become "resources_unavailable", whatever
    // code they had before.
    const std::vector<Other> others = {
        {json(R"({"defer_reason":"thermal_pressure"})"), false, "thermal_pressure", kHot},
        {json(R"({"defer_reason":"model_unavailable"})"), false, "model_unavailable", kLowMemory},
        {Value("storage_full"), false, "resources_unavailable", kUnavailable},
        {json(R"({"defer_reason":7})"), false, "resources_unavailable", kUnavailable},
        {Value(), true, "resources_unavailable", kUnavailable},
    };
    for (const Other& row : others) {
      ScriptedBudgets engine;
      engine.answers.push_back(row.answer);
      ResourceReader reader = constantReader(reading());
      if (row.readerFails) {
        // This lambda contains no co_return or co_await, so it is not a coroutine: it throws at
        // the call itself, before there is a task to wait for. Admission must turn that into its
        // own failure as well.
        reader = []() -> QCoro::Task<Value> { throw StorageFailure("timed_out", "No answer."); };
      }
      auto g = guard(engine, "whisper", {}, reader);
      QCOMPARE_FAILURE(failureOf(g->start()), row.code, row.message);
      // An admission that failed must not leave a watch behind.
      QCOMPARE(clock_.pendingTimers(), std::size_t{0});
    }
  }

  // The first command counted is the admission, so each check by the watch adds one to it.
  void theWatchChecksEveryTwoSeconds() {
    ScriptedBudgets engine;
    auto g = guard(engine, "whisper");
    wait(g->start());
    // One millisecond short of the interval: the admission is still the only command. The next
    // millisecond brings the first check.
    clock_.advance(std::chrono::milliseconds(1999));
    QCOMPARE(engine.commands.size(), std::size_t{1});
    clock_.advance(std::chrono::milliseconds(1));
    QCOMPARE(engine.commands.size(), std::size_t{2});
    QCOMPARE(text(*engine.commands.back().find("running")), QString("true"));

    // Two ticks during one slow check give one more check.
    engine.gate = Latch();
    // This tick sends the third command, which then waits at the gate.
    clock_.advance(std::chrono::seconds(2));
    QCOMPARE(engine.commands.size(), std::size_t{3});
    // Two more ticks fall due while that check is held. They are noted but send nothing, so the
    // count stays at 3.
    clock_.advance(std::chrono::seconds(4));
    QCOMPARE(engine.commands.size(), std::size_t{3});
    const Latch held = *engine.gate;
    // The gate is cleared before the latch opens, so the follow-up check is not held by it.
    // Opening the latch then finishes the third command and sends the fourth at once, without
    // moving the clock.
    engine.gate.reset();
    Latch(held).open();
    QCOMPARE(engine.commands.size(), std::size_t{4});
    // An ordinary tick sends a command again, which shows that the guard no longer believes a
    // check is running.
    clock_.advance(std::chrono::seconds(2));
    QCOMPARE(engine.commands.size(), std::size_t{5});
    g->close();
    g->close();
    QCOMPARE(clock_.pendingTimers(), std::size_t{0});
    QVERIFY(pressure_.empty());
  }

  void failedChecksAreSkippedAndPressureEndsTheWatch() {
    ScriptedBudgets engine;
    int reads = 0;
    // The second reading fails, which is the first one made by the watch. Admission uses the
    // first, and later checks get theirs normally.
    auto flaky = [&reads]() -> QCoro::Task<Value> {
      if (++reads == 2) throw StorageFailure("resources_unavailable", "No reading.");
      co_return reading();
    };
    auto g = guard(engine, "whisper", {}, flaky);
    wait(g->start());
    clock_.advance(std::chrono::seconds(2));  // the reading fails: no command
    QCOMPARE(engine.commands.size(), std::size_t{1});
    // Now the reading succeeds and the request fails. Like the failed reading, this must neither
    // report pressure nor end the watch.
    engine.answers.push_back(Value("storage_full"));
    clock_.advance(std::chrono::seconds(2));  // the request fails
    QCOMPARE(engine.commands.size(), std::size_t{2});
    QVERIFY(pressure_.empty());
    engine.answers.push_back(json(R"({"defer_reason":"thermal_pressure"})"));
    clock_.advance(std::chrono::seconds(2));
    QCOMPARE(pressure_.size(), std::size_t{1});
    QCOMPARE_FAILURE(pressure_.front(), "thermal_pressure", kHot);
    QVERIFY(g->closed());
    // Time for five more ticks. No further command and no second callback may follow, because the
    // pressure closed the guard.
    clock_.advance(std::chrono::seconds(10));
    QCOMPARE(engine.commands.size(), std::size_t{3});
    QCOMPARE(pressure_.size(), std::size_t{1});

    // A boundary still works on the closed guard; its deferral has no long message.
    engine.answers.push_back(json(R"({"defer_reason":"insufficient_memory","estimated_job_bytes":1})"));
    // The same reason at admission would give the long message with figures. A boundary gives the
    // short one and ignores the estimate in the answer.
    QCOMPARE_FAILURE(failureOf(g->boundary()), "insufficient_memory", kLowMemory);
    QCOMPARE(text(*engine.commands.back().find("running")), QString("true"));
    InferenceGuard::BoundaryOptions stopped;
    // Throws at the first question, before a reading is taken, so the command count below stays at
    // 4. The failure keeps its own code instead of becoming "resources_unavailable".
    stopped.checkStopped = [] { throw StorageFailure("cancelled", "Stopped."); };
    QCOMPARE_FAILURE(failureOf(g->boundary(stopped)), "cancelled", "Stopped.");
    QCOMPARE(engine.commands.size(), std::size_t{4});
    InferenceGuard::BoundaryOptions unloaded;
    // A boundary for an engine that is not loaded asks as an admission does, so the command must
    // say running false.
    unloaded.engineLoaded = false;
    QCOMPARE(text(*wait(g->boundary(unloaded)).find("threads")), QString("2"));
    QCOMPARE(text(*engine.commands.back().find("running")), QString("false"));
  }

  void aChangeStreamReplacesTheTimer() {
    ScriptedBudgets engine;
    // Declared before the guard and so destroyed after it, as the guard's watch requires.
    ResourceChanges changes;
    InferenceGuard::Options options;
    options.resourceChanges = &changes;
    auto g = guard(engine, "whisper", options);
    wait(g->start());
    // Five intervals pass with no check, because a guard with a change source sets no timer at
    // all.
    clock_.advance(std::chrono::seconds(10));
    QCOMPARE(clock_.pendingTimers(), std::size_t{0});
    QCOMPARE(engine.commands.size(), std::size_t{1});
    // The signal runs the check directly, and the scripted engine does not wait without a gate, so
    // the command is there when emit returns.
    emit changes.reading();
    QCOMPARE(engine.commands.size(), std::size_t{2});
    g->close();
    // Closing removed the connection, so this signal no longer reaches the guard.
    emit changes.reading();
    QCOMPARE(engine.commands.size(), std::size_t{2});
  }

  void closingDuringAdmissionStartsNoWatch() {
    ScriptedBudgets engine;
    engine.gate = Latch();
    auto g = guard(engine, "whisper");
    // The task runs as soon as it is created, up to the held request. That is why the command is
    // counted before anything waits for the task.
    auto started = g->start();
    QCOMPARE(engine.commands.size(), std::size_t{1});
    g->close();
    Latch(*engine.gate).open();
    // Closing does not cancel an admission under way: the caller still gets its budget. The lines
    // below check that no timer was started for it.
    QCOMPARE(text(*wait(std::move(started)).find("threads")), QString("2"));
    QCOMPARE(clock_.pendingTimers(), std::size_t{0});
    clock_.advance(std::chrono::seconds(10));
    QCOMPARE(engine.commands.size(), std::size_t{1});
  }

  // The real engine decides.
  void theEngineAdmitsAndDefers() {
    // Must outlive the backend, whose notebook lives in this directory; it is deleted when the
    // test returns.
    QTemporaryDir root;
    NativeBindings engine(
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    auto backend = wait(NotebookBackend::open(root.path(), randomKey(), engine));
    InferenceGuard::Options whisper;
    whisper.audioSamples = 900000;
    auto admitted = guard(*backend, "whisper", whisper);
    const Value budget = wait(admitted->start());
    // An admitted budget may leave the reason out or set it to null. The guard treats both as
    // permission, so this check accepts both.
    QVERIFY2(budget.find("defer_reason") == nullptr || budget.find("defer_reason")->is_null(),
             qPrintable(text(budget)));
    QVERIFY(*budget.find("audio_window_samples")->to_i64() >= 480000);
    admitted->close();

    struct Row {
      const char* model;
      Value reading;
      const char* code;
      const char* message;  // the message, or its beginning
    };
    // The second row has plenty of memory and still has to be deferred because of the low memory
    // flag. The third offers 1 GiB, and its message is matched by its beginning, since the figures
    // that follow come from the engine.
    const std::vector<Row> rows = {
        {"whisper", reading(8 * kGiB, "critical"), "thermal_pressure", kHot},
        {"whisper", reading(8 * kGiB, "nominal", true), "memory_pressure", kLowMemory},
        {"separation", reading(kGiB), "insufficient_memory", "Local voice separation needs about "},
    };
    for (const Row& row : rows) {
      auto g = guard(*backend, row.model, whisper, constantReader(row.reading));
      const StorageFailure failure = failureOf(g->start());
      QCOMPARE(failure.code(), QString(row.code));
      QVERIFY2(failure.message().startsWith(row.message), qPrintable(failure.message()));
    }
    wait(backend->close());
  }
};

// The test class with Q_OBJECT is defined in a .cpp file, so the code that moc generates for it
// has to be included below; without it the class has no meta-object and the program does not link.
ZELVAN_QT_TEST_GUILESS_MAIN(DeviceResourcesTest)
#include "device_resources_test.moc"
