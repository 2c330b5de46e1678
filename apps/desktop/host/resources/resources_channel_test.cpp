/*
 * Drives the resources channel and its thermal monitor through scripted counters, files in
 * temporary folders and a pinned clock, and then once over the system's own files. A test queues a
 * reading, has the monitor take it on the test's own thread, and asks the channel for a "snapshot"
 * through a local registry. The sampler thread is never started, so the order of samples and the
 * time between them are fixed. The pinned time is shared by the whole program and only moves
 * forward, while readings, files and monitor are made anew for each table row.
 */
#include "resources/resources_channel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <deque>
#include <optional>

#include "platform/clock.h"
#include "qt_test.h"

using channel::CallResult;
using channel::Value;
using host::resources::CounterReadings;
using host::resources::ThermalPressure;
using Zones = std::map<std::string, std::int64_t>;

namespace {

// Never set back between tests, so a rule may be checked only by differences in time, not by
// absolute values.
std::atomic<std::int64_t> g_nowMs{1'000'000};

// Counters that answer the readings they are given, each taking
// `costMs` of the pinned clock.
class FakeCounters final : public host::resources::ThermalCounters {
 public:
  struct Step {
    CounterReadings readings;
    std::int64_t costMs = 0;
  };
  // Keeps a reference, so the queue must outlive the counters and can be refilled after the
  // monitor has taken ownership of them.
  explicit FakeCounters(std::deque<Step>& steps) : steps_(steps) {}
  // Needs a queued step, as front() of an empty deque is undefined. The clock moves inside the
  // read, so to the monitor a cost of 7,000 looks like a sample that began 7 seconds before it
  // ended.
  CounterReadings read() override {
    Step step = steps_.front();
    steps_.pop_front();
    g_nowMs += step.costMs;
    return step.readings;
  }

 private:
  std::deque<Step>& steps_;
};

// Both counters are present here even when the maps are empty. An empty map means no zones,
// whereas an absent one means malformed counters.
CounterReadings zones(Zones passive, Zones throttle) {
  CounterReadings readings;
  readings.passiveLimit = std::move(passive);
  readings.throttleReasons = std::move(throttle);
  return readings;
}
CounterReadings nominal() { return zones({{"z0", 100}, {"z1", 100}}, {{"z0", 0}, {"z1", 0}}); }
// One zone at 99 is enough, with no throttle reason set, so this reaches "elevated" by the passive
// limit alone.
CounterReadings elevated() { return zones({{"z0", 100}, {"z1", 99}}, {{"z0", 0}, {"z1", 0}}); }
CounterReadings unknown() { return zones({}, {}); }
// 101 is just past the top of the percent range, which makes the sample not ok rather than
// unknown.
CounterReadings broken() { return zones({{"z0", 101}}, {{"z0", 0}}); }

struct Outcome {
  std::optional<CallResult> result;
};
// Writes through the reference when the call completes, so an outcome still empty means that the
// call has not finished.
QCoro::Task<> awaitInto(QCoro::Task<CallResult> call, Outcome& outcome) { outcome.result = co_await call; }

// Turns the asynchronous invoke into a plain result. Posted events are delivered once before the
// outcome is looked at; a call still unfinished then is reported as timedOut, so a test fails
// instead of waiting.
CallResult call(channel::Registry& registry, const std::string& method) {
  Outcome outcome;
  awaitInto(registry.invoke(host::resources::kResourcesChannel, method, Value()), outcome);
  QCoreApplication::sendPostedEvents();
  return outcome.result ? *outcome.result : CallResult{CallResult::Status::timedOut, {}, {}, {}};
}

// Creates missing parent folders and replaces earlier content, which lets a test overwrite the
// files a Rig has made. The file is closed on return, so a reader opened afterwards finds the
// content written out.
bool write(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A channel over a monitor of fake counters and files in a folder.
struct Rig {
  // The order of the members matters. The clock is pinned before the monitor exists and released
  // last, the queue outlives the counters that refer to it, and the channel goes before the
  // registry and monitor it uses.
  core::platform::testing::ScopedMonotonicClock pinned{[] { return g_nowMs.load(); }};
  std::deque<FakeCounters::Step> steps;
  host::resources::ThermalMonitor monitor{std::make_unique<FakeCounters>(steps)};
  QTemporaryDir folder;
  host::resources::ResourceFiles files{folder.filePath("meminfo").toStdString(),
                                       folder.filePath("pressure").toStdString()};
  channel::FakeClock clock;
  channel::LocalRegistry registry{clock};
  host::resources::ResourcesChannel channel{registry, monitor, files};

  // The defaults give no sign of low memory: half of the total is available and "full avg10" is
  // 0.00. A test then changes only what it is about.
  Rig() {
    write(QString::fromStdString(files.meminfo), "MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    8000000 kB\n");
    write(QString::fromStdString(files.memoryPressure),
          "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  }
  // Queues one step and consumes it at once, so the queue is empty again before the next sample.
  void sample(CounterReadings readings, std::int64_t costMs = 0) {
    steps.push_back({std::move(readings), costMs});
    monitor.sampleOnce();
  }
  // Gives the level's name or, for a failed call, the error code, so one expected text per row
  // covers both.
  std::string pressure() {
    const CallResult result = call(registry, "snapshot");
    if (!result.ok()) return result.code;
    return *result.value.find("thermal_pressure")->get<std::string>();
  }
};

}  // namespace

// Qt Test runs the private slots as tests. As the class is declared in a source file, its
// generated .moc has to be included after it.
class ResourcesChannelTest : public QObject {
  Q_OBJECT

 private slots:
  void theSnapshotHasSixKeys() {
    Rig rig;
    rig.sample(nominal());
    const CallResult result = call(rig.registry, "snapshot");
    QVERIFY(result.ok());
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The whole map is compared, so an added or missing key fails too. The file's kB count as 1024
    // bytes: 16,000,000 kB become 16,384,000,000 bytes.
    QCOMPARE(result.value, Value(channel::Map{{"total_memory_bytes", std::int64_t{16'000'000} * 1024},
                                              {"available_memory_bytes", std::int64_t{8'000'000} * 1024},
                                              {"low_memory_threshold_bytes", std::int64_t{0}},
                                              {"low_memory", false},
                                              {"thermal_pressure", "nominal"},
                                              {"processor_count", std::int64_t{processors}}}));
    // Method names match exactly, including case and trailing spaces.
    for (const char* method : {"Snapshot", "snapshot ", "poll"}) {
      QVERIFY2(call(rig.registry, method).status == CallResult::Status::notImplemented, method);
    }
  }

  void thePressureFollowsTheSamplesByTheMonitorsRules() {
    struct Case {
      const char* name;
      std::vector<std::pair<CounterReadings, std::int64_t>> samples;  // readings and their cost
      std::int64_t laterMs;                                            // then the clock moves on
      const char* expected;
    };
    // A nominal sample counts up to and including 6,000 ms, while an alert does not age. The slow
    // rows show which samples are dropped: a nominal one of 7 s leaves the earlier alert standing,
    // but an elevated one is kept. A broken one of 7 s is dropped as well, and the nominal sample
    // before it is by then 7,000 ms old, hence "unknown" and not an error.
    const std::vector<Case> cases = {
        {"no sample yet", {}, 0, "unknown"},
        {"every zone at 100 and unthrottled", {{nominal(), 0}}, 0, "nominal"},
        {"a zone limited", {{elevated(), 0}}, 0, "elevated"},
        {"a zone throttled", {{zones({{"z0", 100}}, {{"z0", 1}}), 0}}, 0, "elevated"},
        {"an alert through unknown samples", {{elevated(), 0}, {unknown(), 0}, {unknown(), 0}}, 60'000, "elevated"},
        {"an alert cleared by a nominal sample", {{elevated(), 0}, {unknown(), 0}, {nominal(), 0}}, 0, "nominal"},
        {"a limit above 100", {{nominal(), 0}, {broken(), 0}}, 0, "resources_unavailable"},
        {"a throttle value out of range", {{zones({{"z0", 100}}, {{"z0", 4'294'967'296}}), 0}}, 0,
         "resources_unavailable"},
        {"malformed counters", {{CounterReadings{true, std::nullopt, Zones{}}, 0}}, 0, "resources_unavailable"},
        {"an ok sample after a broken one", {{broken(), 0}, {unknown(), 0}}, 0, "unknown"},
        {"no zones", {{unknown(), 0}}, 0, "unknown"},
        {"counters not collected", {{CounterReadings{false, std::nullopt, std::nullopt}, 0}}, 0, "unknown"},
        {"zones that do not match", {{zones({{"z0", 100}}, {{"z1", 0}}), 0}}, 0, "unknown"},
        {"counts that do not match", {{zones({{"z0", 100}}, {{"z0", 0}, {"z1", 0}}), 0}}, 0, "unknown"},
        {"a nominal sample 6,000 ms old", {{nominal(), 0}}, 6'000, "nominal"},
        {"a nominal sample 6,001 ms old", {{nominal(), 0}}, 6'001, "unknown"},
        {"an alert however old", {{elevated(), 0}}, 600'000, "elevated"},
        {"a nominal sample that took 7 s", {{elevated(), 0}, {nominal(), 7'000}}, 0, "elevated"},
        {"an elevated sample that took 7 s", {{nominal(), 0}, {elevated(), 7'000}}, 0, "elevated"},
        {"a broken sample that took 7 s", {{nominal(), 0}, {broken(), 7'000}}, 0, "unknown"},
    };
    for (const Case& c : cases) {
      Rig rig;
      for (const auto& [readings, cost] : c.samples) rig.sample(readings, cost);
      // Moves time only after the last sample, so with a cost of 0 this is exactly that sample's
      // age.
      g_nowMs += c.laterMs;
      QVERIFY2(rig.pressure() == c.expected, qPrintable(QString::fromLatin1(c.name) + ": " +
                                                       QString::fromStdString(rig.pressure())));
    }
  }

  void levelsHaveTheirWireNames() {
    // The enum has a fixed underlying type, so casting 4 or -1 to it is well defined and must fall
    // back to "unknown".
    const std::vector<std::pair<std::int32_t, std::string_view>> cases = {
        {0, "unknown"}, {1, "nominal"}, {2, "elevated"}, {3, "critical"}, {4, "unknown"}, {-1, "unknown"}};
    for (const auto& [level, name] : cases) {
      QCOMPARE(host::resources::thermalPressureName(ThermalPressure(level)), name);
    }
  }

  void memoryIsReadFromTheFiles() {
    struct Case {
      const char* name;
      QByteArray meminfo;
      std::optional<QByteArray> pressure;  // none: no pressure file
      const char* expected;                // "low", "ok" or the error code
    };
    // Just below the limit of 10.0, so in rows that use it a "low" can come only from meminfo.
    const QByteArray calm = "full avg10=9.99 avg60=0.00 avg300=0.00 total=0\n";
    // With a total of 1000 kB the 5 % mark is 50 kB: 50 is not below it, 49 is. The total beyond
    // 64 bits is 2^54 kB, which times 1024 is 2^64, one more than the largest value. A total of 0
    // is an error although nothing available would otherwise mean low memory.
    const std::vector<Case> cases = {
        {"plenty", "MemTotal: 1000 kB\nMemAvailable: 50 kB\n", calm, "ok"},
        {"below 5 %", "MemTotal: 1000 kB\nMemAvailable: 49 kB\n", calm, "low"},
        {"nothing available", "MemTotal: 1000 kB\nMemAvailable: 0 kB\n", calm, "low"},
        {"under pressure", "MemTotal: 1000 kB\nMemAvailable: 900 kB\n",
         QByteArray("some avg10=50.00 avg60=0 avg300=0 total=0\nfull avg10=10.00 avg60=0.00 avg300=0.00 total=0\n"),
         "low"},
        {"no pressure file", "MemTotal: 1000 kB\nMemAvailable: 900 kB\n", std::nullopt, "ok"},
        {"a pressure file without full", "MemTotal: 1000 kB\nMemAvailable: 900 kB\n", QByteArray("some avg10=1\n"),
         "resources_unavailable"},
        {"no MemAvailable", "MemTotal: 1000 kB\n", calm, "resources_unavailable"},
        {"available above total", "MemTotal: 1000 kB\nMemAvailable: 1001 kB\n", calm, "resources_unavailable"},
        {"total 0", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", calm, "resources_unavailable"},
        {"total beyond 64 bits", "MemTotal: 18014398509481984 kB\nMemAvailable: 0 kB\n", calm,
         "resources_unavailable"},
        {"a value that is no number", "MemTotal: lots kB\nMemAvailable: 1 kB\n", calm, "resources_unavailable"},
    };
    for (const Case& c : cases) {
      Rig rig;
      // An ok thermal sample rules out the monitor as the source of "resources_unavailable", so
      // the code speaks for the files alone.
      rig.sample(nominal());
      QVERIFY(write(QString::fromStdString(rig.files.meminfo), c.meminfo));
      if (c.pressure) {
        QVERIFY(write(QString::fromStdString(rig.files.memoryPressure), *c.pressure));
      } else {
        // The Rig has already written a calm pressure file, so its absence has to be made.
        QFile::remove(QString::fromStdString(rig.files.memoryPressure));
      }
      const CallResult result = call(rig.registry, "snapshot");
      std::string outcome = result.ok() ? (*result.value.find("low_memory") == Value(true) ? "low" : "ok") : result.code;
      QVERIFY2(outcome == c.expected, qPrintable(QString::fromLatin1(c.name) + ": " + outcome.c_str()));
      if (!result.ok()) QCOMPARE(result.message, std::string("Cannot read current device resources."));
    }
    // Unlike the pressure file, meminfo is required: without it the call fails.
    Rig rig;
    rig.sample(nominal());
    QFile::remove(QString::fromStdString(rig.files.meminfo));
    QCOMPARE(call(rig.registry, "snapshot").code, std::string("resources_unavailable"));
  }

  // The values depend on the machine, so only types, ranges and relations are checked.
  void theSystemsOwnFilesGiveASnapshot() {
    host::resources::ThermalMonitor monitor(std::make_unique<host::resources::SysfsThermalCounters>());
    monitor.sampleOnce();
    channel::FakeClock clock;
    channel::LocalRegistry registry(clock);
    host::resources::ResourcesChannel channel(registry, monitor);
    const CallResult result = call(registry, "snapshot");
    QVERIFY2(result.ok(), result.code.c_str());
    const channel::Map& map = *result.value.get<channel::Map>();
    QCOMPARE(map.size(), std::size_t{6});
    const std::int64_t total = *map.at("total_memory_bytes").get<std::int64_t>();
    const std::int64_t available = *map.at("available_memory_bytes").get<std::int64_t>();
    QVERIFY(total > 0);
    QVERIFY(available >= 0 && available <= total);
    QVERIFY(*map.at("processor_count").get<std::int64_t>() > 0);
    // get answers a pointer, so this checks that the key holds a bool; either value passes.
    QVERIFY(map.at("low_memory").get<bool>());
    QCOMPARE(*map.at("low_memory_threshold_bytes").get<std::int64_t>(), std::int64_t{0});
    const std::string pressure = *map.at("thermal_pressure").get<std::string>();
    QVERIFY(pressure == "unknown" || pressure == "nominal" || pressure == "elevated");
  }

  void sysfsZonesBecomeCounters() {
    QTemporaryDir folder;
    auto file = [&](const QString& path, const QByteArray& content) { QVERIFY(write(folder.filePath(path), content)); };
    // A cool zone with an inactive fan, a zone past its passive trip, a
    // zone with an active cooling device, and a zone without a temperature.
    file("thermal_zone0/temp", "45000\n");
    file("thermal_zone0/trip_point_0_type", "passive\n");
    file("thermal_zone0/trip_point_0_temp", "90000\n");
    // This trip is already exceeded at 45000, but only passive trips lower the limit, so the zone
    // stays at 100.
    file("thermal_zone0/trip_point_1_type", "critical\n");
    file("thermal_zone0/trip_point_1_temp", "40000\n");
    file("thermal_zone0/cdev0/cur_state", "0\n");
    // Shares the prefix of the cooling device's folder but is a plain file, and must not count as
    // a device.
    file("thermal_zone0/cdev0_trip_point", "0\n");
    file("thermal_zone1/temp", "95000\n");
    file("thermal_zone1/trip_point_0_type", "passive\n");
    file("thermal_zone1/trip_point_0_temp", "90000\n");
    file("thermal_zone2/temp", "30000\n");
    // A state of 2 becomes a reason of 1: the counter says whether a device is active, not how
    // strongly.
    file("thermal_zone2/cdev3/cur_state", "2\n");
    file("thermal_zone3/trip_point_0_type", "passive\n");
    // Lies beside the zones, bound to none of them, so its state must not appear in the readings.
    file("cooling_device0/cur_state", "5\n");
    host::resources::SysfsThermalCounters counters(folder.path().toStdString());
    const CounterReadings readings = counters.read();
    QVERIFY(readings.collected);
    QCOMPARE(*readings.passiveLimit, (Zones{{"thermal_zone0", 100}, {"thermal_zone1", 99}, {"thermal_zone2", 100}}));
    QCOMPARE(*readings.throttleReasons,
             (Zones{{"thermal_zone0", 0}, {"thermal_zone1", 0}, {"thermal_zone2", 1}, {"thermal_zone3", 0}}));
    // The zone without a temperature leaves the counters unmatched.
    QCOMPARE(host::resources::readThermalPressure(counters).level, ThermalPressure::unknown);
    // The counters read the folder anew at each call, so the same object now finds three zones in
    // both maps. Zone 1 by its limit and zone 2 by its throttle reason make the result elevated.
    QVERIFY(QDir(folder.filePath("thermal_zone3")).removeRecursively());
    const auto sample = host::resources::readThermalPressure(counters);
    QVERIFY(sample.ok);
    QCOMPARE(sample.level, ThermalPressure::elevated);

    QTemporaryDir empty;
    host::resources::SysfsThermalCounters none(empty.path().toStdString());
    QCOMPARE(host::resources::readThermalPressure(none).level, ThermalPressure::unknown);
    // A folder that does not exist counts as ok, like one without zones, so such a system still
    // gets its snapshot.
    host::resources::SysfsThermalCounters missing(empty.filePath("absent").toStdString());
    QVERIFY(host::resources::readThermalPressure(missing).ok);

    QTemporaryDir many;
    // 257 zones are one more than the 256 accepted, which makes the reading malformed instead of
    // cut short.
    for (int i = 0; i < 257; ++i) QVERIFY(write(many.filePath(QStringLiteral("thermal_zone%1/temp").arg(i)), "1\n"));
    host::resources::SysfsThermalCounters tooMany(many.path().toStdString());
    QVERIFY(!host::resources::readThermalPressure(tooMany).ok);
  }
};

ZELVAN_QT_TEST_MAIN(ResourcesChannelTest)
#include "resources_channel_test.moc"
