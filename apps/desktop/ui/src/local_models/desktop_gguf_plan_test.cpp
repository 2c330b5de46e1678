/*
 * Checks the context capacity and the whole run plan against memory sizes computed backwards from
 * token counts. The fixture's model costs 2048 bytes a token, so roomFor and gpuWithRoomFor give
 * the memory for a chosen fit, and the expected context is that fit rounded down to a multiple of
 * 256. Plans run on a small GGUF file, a runtime folder with a manifest and a fake probe that
 * counts its runs. The last test, built only when a runtime path is defined, uses the real probe
 * instead.
 */
#include "local_models/desktop_gguf_plan.h"

#include "local_models/desktop_ai_install.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <system_error>

#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/gguf_writer.h"

using zelvan::testing::wait;
using zelvan::ui::DesktopGpuProbe;
using zelvan::ui::desktopContextCapacity;
using zelvan::ui::desktopGgufPlan;
using zelvan::ui::FormatError;
using zelvan::ui::GgufMetadata;

namespace plan_fixture {

// Written out here instead of taken from the header, so a change of kDesktopRuntimeBytes shows up
// as failing expectations. It is 768 MiB.
constexpr std::int64_t kRuntime = 805306368;
// Serves both sides: the CPU branch holds back 512 MiB when the reading names no larger threshold,
// and the dedicated GPUs in these tests lose the same amount.
constexpr std::int64_t kReserve = 536870912;
// The model below: 4 layers of 2 heads of 64 + 64 elements, 1024 elements
// a token, 2048 bytes a token with a 16-bit cache.
constexpr std::int64_t kBytesPerToken = 2048;

using desktop_testing::json;

std::string text(const core::json::Value& value) { return *core::json::write(value); }

// The file names no key or value length, so the width of a head follows from the embedding: 512 /
// 8 = 64. metadataWithContext describes the same shape by hand, which lets roomFor serve both.
QString writeModel(const QTemporaryDir& dir, std::uint32_t context = 32768) {
  ggml_runtime::testing::GgufWriter writer;
  writer.set_string("general.architecture", "llama")
      .set_u32("llama.block_count", 4)
      .set_u32("llama.attention.head_count", 8)
      .set_u32("llama.attention.head_count_kv", 2)
      .set_u32("llama.embedding_length", 512)
      .set_u32("llama.context_length", context);
  const QString path = dir.filePath("model.gguf");
  writer.write(path.toStdString());
  return path;
}

// A runtime folder whose variants name probe files that exist.
QString writeRuntime(const QTemporaryDir& dir, const std::vector<std::string>& backends) {
  const QString root = dir.filePath("runtime");
  std::string variants;
  for (const std::string& backend : backends) {
    // A backend listed twice reuses its folder and file but still adds a second variant to the
    // manifest.
    QDir().mkpath(root + "/" + QString::fromStdString(backend));
    QFile probe(root + "/" + QString::fromStdString(backend) + "/gpu_probe");
    // Opening creates an empty file. That is enough because the tests that use this folder pass a
    // fake probe, which runs nothing.
    if (!probe.open(QIODevice::WriteOnly)) qFatal("cannot write the probe");
    variants += (variants.empty() ? "" : ",") + ("{\"backend\":\"" + backend + "\",\"probe\":\"" + backend + "/gpu_probe\"}");
  }
  QDir().mkpath(root);
  QFile manifest(root + "/manifest.json");
  const std::string body = "{\"schema\":1,\"models\":[],\"runtime\":{\"variants\":[" + variants + "]}}";
  if (!manifest.open(QIODevice::WriteOnly)) qFatal("cannot write the manifest");
  manifest.write(body.data(), qsizetype(body.size()));
  return root;
}

// The "backend" in the answer matches no variant, so a plan that shows "vulkan" took the name from
// the manifest's variant. The total is 1 TiB, which leaves the available bytes as the figure that
// decides.
std::string gpuDevice(const std::string& id, std::int64_t available) {
  return "{\"id\":\"" + id + "\",\"label\":\"" + id + "\",\"backend\":\"x\",\"memory_kind\":\"dedicated\"," +
         "\"total_bytes\":1099511627776,\"available_bytes\":" + std::to_string(available) + "}";
}

// A probe runner that answers these devices and counts its runs.
DesktopGpuProbe fakeProbe(std::vector<std::string> devices, int& runs) {
  // `devices` is copied into the closure but `runs` is a reference, so the counter must outlive
  // the probe and every plan that uses it.
  return [devices, &runs](QString, QString) -> QCoro::Task<core::json::Value> {
    ++runs;
    std::string list;
    for (const std::string& device : devices) list += (list.empty() ? "" : ",") + device;
    co_return json("{\"schema\":1,\"devices\":[" + list + "]}");
  };
}

// Has no "low_memory_threshold_bytes", so the CPU branch holds back its 512 MiB. The total of 1
// TiB keeps `available` the smaller of the two figures.
core::json::Value memory(std::int64_t available) {
  return json("{\"total_memory_bytes\":1099511627776,\"available_memory_bytes\":" + std::to_string(available) +
              ",\"low_memory\":false,\"thermal_pressure\":\"nominal\"}");
}

// `extra` must begin with its own comma. The path goes into the JSON unescaped, so it may hold no
// quote or backslash.
core::json::Value settingsFor(const QString& root, const std::string& extra = "") {
  return json("{\"desktop_ai_root\":\"" + root.toStdString() + "\"" + extra + "}");
}

// Usable bytes that hold exactly `tokens` of a 16-bit cache beside a model
// of no bytes.
std::int64_t roomFor(std::int64_t tokens) { return kRuntime + tokens * kBytesPerToken; }
// The free memory of a dedicated GPU below 5 GiB with that much usable.
std::int64_t gpuWithRoomFor(std::int64_t tokens) { return roomFor(tokens) + kReserve; }

// Nothing as `context` stands for a model file that states no trained length.
GgufMetadata metadataWithContext(std::optional<std::int64_t> context) {
  GgufMetadata metadata;
  metadata.architecture = "llama";
  metadata.blockCount = 4;
  metadata.headCount = 8;
  metadata.headCountKv = {2};
  metadata.keyLength = 64;
  metadata.valueLength = 64;
  metadata.contextLength = context;
  return metadata;
}

}  // namespace plan_fixture

using namespace plan_fixture;

class DesktopGgufPlanTest : public QObject {
  Q_OBJECT

 private slots:
  // theCacheTypeFollowsTheModel gives no root in its settings and expects none to be found; a
  // folder set on the machine could supply another backend.
  void init() { qunsetenv(zelvan::ui::kDesktopAiRootVariable); }

  void theCapacityFitsTheMemory_data() {
    QTest::addColumn<qint64>("context");
    QTest::addColumn<qint64>("usable");
    QTest::addColumn<qint64>("capacity");
    // 3000 tokens hold 11 whole steps of 256, which is 2816.
    QTest::newRow("room for 3000") << Q_INT64_C(32768) << qint64(roomFor(3000)) << Q_INT64_C(2816);
    QTest::newRow("room for 2048") << Q_INT64_C(32768) << qint64(roomFor(2048)) << Q_INT64_C(2048);
    // One byte less leaves 2047 tokens, and rounding takes that down to 7 steps, 1792, under the
    // minimum. The function still answers; deferring is up to the plan.
    QTest::newRow("one byte short of 2048") << Q_INT64_C(32768) << qint64(roomFor(2048) - 1) << Q_INT64_C(1792);
    // Not even the runtime's share fits, and the answer is 0 without an exception.
    QTest::newRow("no room") << Q_INT64_C(32768) << Q_INT64_C(0) << Q_INT64_C(0);
    QTest::newRow("more than the trained context") << Q_INT64_C(32768) << qint64(roomFor(1000000)) << Q_INT64_C(32768);
    QTest::newRow("trained for 2048") << Q_INT64_C(2048) << qint64(roomFor(1000000)) << Q_INT64_C(2048);
    // The longest trained length that is accepted; 5000 tokens of room give 19 steps, 4864.
    QTest::newRow("trained for 2^31 - 1") << Q_INT64_C(2147483647) << qint64(roomFor(5000)) << Q_INT64_C(4864);
  }
  void theCapacityFitsTheMemory() {
    QFETCH(qint64, context);
    QFETCH(qint64, usable);
    QFETCH(qint64, capacity);
    QCOMPARE(desktopContextCapacity(metadataWithContext(context), usable, 0, 0, 2.0), capacity);
  }

  void unsupportedContextsFail() {
    // No length at all, one below the minimum and one above 2^31 - 1. Memory is ample for the
    // minimum, so only the length can be the cause.
    for (const auto context : {std::optional<std::int64_t>(), std::optional<std::int64_t>(2047),
                               std::optional<std::int64_t>(2147483648)}) {
      QVERIFY_THROWS_EXCEPTION(FormatError, desktopContextCapacity(metadataWithContext(context), roomFor(4096), 0, 0, 2.0));
    }
  }

  void theModelSizeCountsAQuarterMore() {
    // 4 GiB of weights and a projector of 1 GiB leave room for 3000 tokens.
    const std::int64_t model = 4294967296;
    const std::int64_t projector = 1073741824;
    // The quarter applies to the weights alone. If the projector were counted that way too, it
    // would take 256 MiB more, far beyond the 6 MB or so left for the cache, and the capacity
    // would be 0.
    const std::int64_t usable = model + projector + model / 4 + roomFor(3000);
    QCOMPARE(desktopContextCapacity(metadataWithContext(32768), usable, model, projector, 2.0), 2816);
    // A byte less means 2999 tokens, still within the same step of 256.
    QCOMPARE(desktopContextCapacity(metadataWithContext(32768), usable - 1, model, projector, 2.0), 2816);
    // Taking away 800 tokens leaves 2200, which rounds down to 8 steps, 2048.
    QCOMPARE(desktopContextCapacity(metadataWithContext(32768), usable - 800 * kBytesPerToken, model, projector, 2.0),
             2048);
  }

  void aPlanOnTheCpu() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    const QString model = writeModel(dir);
    const QString root = writeRuntime(dir, {"cpu"});
    int runs = 0;
    const core::json::Value plan =
        wait(desktopGgufPlan(settingsFor(root, ",\"use_gpu\":false"), 0, model, 0, memory(roomFor(3000) + kReserve),
                             fakeProbe({gpuDevice("big", 500000000000)}, runs), clock));
    // Comparing the written text pins the order of the keys as well as their values. The estimate
    // covers the 2816 tokens of the plan, not the 3000 that would fit, and the chunk size is (2816
    // - 512) / 2 = 1152.
    QCOMPARE(text(plan), std::string("{\"runtime_backend\":\"cpu\",\"gpu_device\":null,\"gpu_layers\":0,"
                                     "\"gpu_memory_usable_bytes\":0,\"context_tokens\":2816,"
                                     "\"model_context_tokens\":32768,\"note_chunk_bytes\":1152,"
                                     "\"estimated_job_bytes\":") +
                         std::to_string(kRuntime + 2816 * kBytesPerToken) + ",\"defer_reason\":null}");
    // The GPU on offer would hold far more, so a count of 0 shows that "use_gpu" false skips the
    // probe itself and not just its answer.
    QCOMPARE(runs, 0);
  }

  void aPlanOnTheBestGpu() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    const QString model = writeModel(dir);
    const QString root = writeRuntime(dir, {"vulkan", "cuda"});
    int runs = 0;
    // Each of the two variants answers the same two GPUs: the first of the
    // equal ones wins.
    const DesktopGpuProbe probe = fakeProbe({gpuDevice("small", gpuWithRoomFor(2500)), gpuDevice("first", gpuWithRoomFor(4000))}, runs);
    // With no main memory free the CPU branch would reach 0 tokens, so the context below can only
    // come from the GPU.
    const core::json::Value plan = wait(desktopGgufPlan(settingsFor(root), 0, model, 0, memory(0), probe, clock));
    // One run for each variant in the manifest.
    QCOMPARE(runs, 2);
    // Both variants report the same capacities, and only a larger one replaces the best so far, so
    // the variant listed first is kept.
    QCOMPARE(plan.find("runtime_backend")->as_string(), std::string("vulkan"));
    QCOMPARE(plan.find("gpu_device")->as_string(), std::string("first"));
    QCOMPARE(*plan.find("gpu_layers")->to_i64(), -1);
    // The usable bytes are reported as measured, with room for all 4000 tokens, while the context
    // below is rounded to 15 steps, 3840.
    QCOMPARE(*plan.find("gpu_memory_usable_bytes")->to_i64(), roomFor(4000));
    QCOMPARE(*plan.find("context_tokens")->to_i64(), 3840);
    QVERIFY(plan.find("defer_reason")->is_null());
  }

  void tooLittleMemoryDefers() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    const QString model = writeModel(dir);
    const QString root = writeRuntime(dir, {"cuda", "cpu"});
    int runs = 0;
    // The GPU reaches 1792 tokens and is passed over; the CPU reaches 1024.
    const core::json::Value plan =
        wait(desktopGgufPlan(settingsFor(root), 0, model, 0, memory(roomFor(1100) + kReserve),
                             fakeProbe({gpuDevice("gpu", gpuWithRoomFor(1900))}, runs), clock));
    QCOMPARE(plan.find("runtime_backend")->as_string(), std::string("cpu"));
    QVERIFY(plan.find("gpu_device")->is_null());
    QCOMPARE(*plan.find("context_tokens")->to_i64(), 1024);
    // (1024 - 512) / 2 = 256.
    QCOMPARE(*plan.find("note_chunk_bytes")->to_i64(), 256);
    // The estimate is for the minimum of 2048 tokens although the context is only 1024: it tells
    // how much memory the job is waiting for.
    QCOMPARE(*plan.find("estimated_job_bytes")->to_i64(), kRuntime + 2048 * kBytesPerToken);
    QCOMPARE(plan.find("defer_reason")->as_string(), std::string("insufficient_memory"));

    // With no room at all the chunk size stays at 0.
    const core::json::Value none =
        wait(desktopGgufPlan(settingsFor(root, ",\"use_gpu\":false"), 0, model, 0, memory(0), fakeProbe({}, runs), clock));
    // The reserve is larger than the free memory; the usable bytes stop at 0 and do not go
    // negative.
    QCOMPARE(*none.find("context_tokens")->to_i64(), 0);
    // Without its floor this would be (0 - 512) / 2 = -256.
    QCOMPARE(*none.find("note_chunk_bytes")->to_i64(), 0);
  }

  void theCpuBackendFollowsTheManifest_data() {
    QTest::addColumn<QStringList>("backends");
    QTest::addColumn<QString>("backend");
    QTest::newRow("metal only") << QStringList{"metal"} << "metal";
    QTest::newRow("metal and cpu") << QStringList{"metal", "cpu"} << "cpu";
    // The CPU branch names "cpu" even though this manifest has no such variant.
    QTest::newRow("cuda only") << QStringList{"cuda"} << "cpu";
    // The one "metal" entry comes last, so a search that stopped early would answer "cpu".
    QTest::newRow("metal fifth") << QStringList{"cuda", "cuda", "cuda", "cuda", "metal"} << "metal";
  }
  void theCpuBackendFollowsTheManifest() {
    QFETCH(QStringList, backends);
    QFETCH(QString, backend);
    QTemporaryDir dir;
    channel::FakeClock clock;
    std::vector<std::string> list;
    for (const QString& name : backends) list.push_back(name.toStdString());
    const QString root = writeRuntime(dir, list);
    int runs = 0;
    // The probes run but report no devices, which sends every row to the CPU branch, where the
    // manifest decides the backend.
    const core::json::Value plan = wait(desktopGgufPlan(settingsFor(root), 0, writeModel(dir), 0, memory(roomFor(4096) + kReserve),
                                                        fakeProbe({}, runs), clock));
    QCOMPARE(QString::fromStdString(plan.find("runtime_backend")->as_string()), backend);
  }

  void theCacheTypeFollowsTheModel() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    // A trained length of 4096 is far below what the memory holds with either cache type, so both
    // plans get the same context and differ only in the cache's size.
    const QString model = writeModel(dir, 4096);
    int runs = 0;
    const auto planFor = [&](const std::string& settings) {
      return wait(desktopGgufPlan(json(settings), 1000, model, 0, memory(roomFor(1000000)), fakeProbe({}, runs), clock));
    };
    // No runtime folder: "cpu"; the trained context bounds the capacity.
    const core::json::Value builtIn = planFor("{\"use_gpu\":false}");
    QCOMPARE(builtIn.find("runtime_backend")->as_string(), std::string("cpu"));
    QCOMPARE(*builtIn.find("context_tokens")->to_i64(), 4096);
    // The 1000 bytes of the model count as 1250 with the added quarter; the cache takes 1024
    // elements of 2 bytes for each token.
    QCOMPARE(*builtIn.find("estimated_job_bytes")->to_i64(), 1250 + kRuntime + 4096 * 2048);
    const core::json::Value custom = planFor("{\"use_gpu\":false,\"desktop_model\":\"hf-org-model\"}");
    // This id counts as custom, so the 8-bit cache applies: 1024 elements at 1.0625 bytes make
    // 1088 bytes a token.
    QCOMPARE(*custom.find("estimated_job_bytes")->to_i64(), 1250 + kRuntime + 4096 * 1088);
  }

  void plansFailOnWhatTheyCannotRead() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    int runs = 0;
    const QString model = writeModel(dir);
    // No memory figures for the CPU branch.
    QVERIFY_THROWS_EXCEPTION(FormatError, wait(desktopGgufPlan(json("{\"use_gpu\":false}"), 0, model, 0,
                                                               json("{}"), fakeProbe({}, runs), clock)));
    // A runtime folder without a manifest, then with a broken one.
    QVERIFY_THROWS_EXCEPTION(std::system_error, wait(desktopGgufPlan(settingsFor(dir.path()), 0, model, 0,
                                                               memory(roomFor(4096)), fakeProbe({}, runs), clock)) );
    // Placed in the folder that just failed for want of a manifest, so the error now has to change
    // from std::system_error to FormatError.
    QFile broken(dir.filePath("manifest.json"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("{\"schema\":3,\"models\":[]}");
    // Closing writes out what QFile has buffered; the plan opens the file by its path and would
    // otherwise find it empty.
    broken.close();
    QVERIFY_THROWS_EXCEPTION(FormatError, wait(desktopGgufPlan(settingsFor(dir.path()), 0, model, 0,
                                                               memory(roomFor(4096)), fakeProbe({}, runs), clock)));
    // A model that is no GGUF file.
    QFile other(dir.filePath("other.gguf"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("not a model");
    other.close();
    // The metadata is read before anything else, so empty settings and an idle probe play no part
    // in this failure.
    QVERIFY_THROWS_EXCEPTION(FormatError, wait(desktopGgufPlan(json("{}"), 0, other.fileName(), 0,
                                                               memory(roomFor(4096)), fakeProbe({}, runs), clock)));
  }

#ifdef ZELVAN_DESKTOP_AI_RUNTIME
  // Leaves "use_gpu" at its default, so the real probe has its say. The expectations hold where it
  // reports no GPU with room for 2048 tokens. Main memory fits exactly 4096, already a multiple of
  // 256.
  void thePlanWithTheBuiltRuntimeAndProbe() {
    QTemporaryDir dir;
    channel::SystemClock clock;
    const core::json::Value plan =
        wait(desktopGgufPlan(settingsFor(ZELVAN_DESKTOP_AI_RUNTIME), 0, writeModel(dir), 0, memory(roomFor(4096) + kReserve),
                             zelvan::ui::desktopGpuProbe(clock), clock));
    QCOMPARE(plan.find("runtime_backend")->as_string(), std::string("cpu"));
    QVERIFY(plan.find("gpu_device")->is_null());
    QCOMPARE(*plan.find("context_tokens")->to_i64(), 4096);
  }
#endif
};

ZELVAN_QT_TEST_MAIN(DesktopGgufPlanTest)
#include "desktop_gguf_plan_test.moc"
