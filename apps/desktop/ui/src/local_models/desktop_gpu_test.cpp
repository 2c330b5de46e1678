/*
 * Tests device parsing, the reserve arithmetic, the limits on a probe run, the choice of manifest
 * variants and the model recommendation. The process tests write real shell scripts into a
 * temporary folder and run them through the production code. Two files beside a script carry the
 * evidence: ".out" holds the bytes it prints and ".started" shows that it ran. Apart from the last
 * test, time is a FakeClock that moves when a test advances it, so a slow machine cannot trigger
 * the time limit or age a snapshot.
 */
#include "local_models/desktop_gpu.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <signal.h>

#include <cerrno>

#include "json/parse.h"
#include "probe.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using zelvan::testing::wait;
using zelvan::ui::DesktopGpu;
using zelvan::ui::DesktopGpuSnapshot;
using zelvan::ui::GpuMemoryKind;
using zelvan::ui::GpuProbeFailure;
using zelvan::ui::readDesktopGpuResources;
using zelvan::ui::recommendDesktopModel;
using zelvan::ui::runDesktopGpuProbe;

namespace gpu_fixture {

using desktop_testing::json;

// The arguments are spliced in as raw JSON text. That lets a row pass "null" as an unquoted null
// for the available bytes, or an escape sequence inside the id. The total is fixed at 16 GiB, so
// 17179869185 available is one byte too many.
std::string device(const std::string& id, const std::string& kind = "dedicated",
                   const std::string& available = "8589934592") {
  return R"({"id":")" + id + R"(","label":"GPU )" + id + R"(","backend":"Vulkan","physical_id":"p","memory_kind":")" +
         kind + R"(","total_bytes":17179869184,"available_bytes":)" + available + "}";
}

// Builds a whole answer with the ids GPU0, GPU1 and so on. The schema is spliced in unquoted, and
// a count of 0 gives an empty array.
std::string probeOutput(int devices, const std::string& schema = "1") {
  std::string out = R"({"schema":)" + schema + R"(,"devices":[)";
  for (int i = 0; i < devices; ++i) out += (i > 0 ? "," : "") + device("GPU" + std::to_string(i));
  return out + "]}";
}

// A fake probe: a shell script that leaves a mark of its start.
QString writeProbe(const QString& path, const QByteArray& body) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  // The mark is made before the body runs, so it exists even when the body fails or is killed. Its
  // absence therefore shows that the script was never started.
  const QByteArray script = "#!/bin/sh\ntouch \"$0.started\"\n" + body;
  if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size()) qFatal("cannot write the probe");
  // The script is started by its path, so its owner needs the execute bit. The file closes on
  // return, which writes out its buffer before a test can run it.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

// A script that prints the file beside it to standard output, and
// `errorBytes` bytes to standard error, then exits with `code`.
QByteArray printing(int errorBytes, int code) {
  QByteArray body = "cat \"$0.out\"\n";
  // The zero bytes are turned into the letter e one for one, so standard error receives exactly
  // errorBytes bytes.
  if (errorBytes > 0) body += "head -c " + QByteArray::number(errorBytes) + " /dev/zero | tr '\\0' e >&2\n";
  return body + "exit " + QByteArray::number(code) + "\n";
}

// The output goes into a file of its own and not into the script, so it needs no shell quoting and
// may hold bytes that are not valid UTF-8.
QString writePrintingProbe(const QString& path, const QByteArray& output, int errorBytes = 0, int code = 0) {
  QFile out(path + ".out");
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (!out.open(QIODevice::WriteOnly) || out.write(output) != output.size()) qFatal("cannot write the output");
  return writeProbe(path, printing(errorBytes, code));
}

// Folds success and failure into one string, so a data row can name either result. Exceptions
// other than GpuProbeFailure pass through to the test. Reading "devices" needs no check, because a
// returned answer has that array.
std::string probeOutcome(const QString& probe, channel::Clock& clock) {
  try {
    const core::json::Value answer = wait(runDesktopGpuProbe(probe, QFileInfo(probe).absolutePath(), clock));
    return "devices " + std::to_string(answer.find("devices")->as_array().size());
  } catch (const GpuProbeFailure& failure) {
    return failure.what();
  }
}

// The extra text lands after the last field, so it must begin with a comma. It may repeat a key
// given above: the pressure rows rely on the later of two equal keys being the one found.
core::json::Value resources(const std::string& extra = "") {
  return json(R"({"total_memory_bytes":34359738368,"available_memory_bytes":17179869184,)"
              R"("low_memory_threshold_bytes":0,"processor_count":8,"low_memory":false,"thermal_pressure":"nominal")" +
              extra + "}");
}

zelvan::ui::DesktopResourceReading reading(core::json::Value value) {
  // The captured value is copied into each result, so the reading can be called more than once.
  // The coroutine reads its capture through the closure, which must stay alive until the task is
  // done.
  return [value]() -> QCoro::Task<core::json::Value> { co_return core::json::Value(value); };
}

zelvan::ui::DesktopResourceReading failingReading() {
  return []() -> QCoro::Task<core::json::Value> {
    throw zelvan::ui::StorageFailure("resources_unavailable", "No reading.");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself and not arrive through the awaited task.
    co_return core::json::Value();
  };
}

DesktopGpu gpu(GpuMemoryKind kind, std::optional<std::int64_t> available) {
  return DesktopGpu{"GPU0", "GPU 0", "vulkan", kind, available};
}

std::string variant(const std::string& backend, const std::string& probe) {
  return "{\"backend\":\"" + backend + "\",\"probe\":\"" + probe + "\"}";
}

// Prints the argument count, the argument and the working directory as
// its device's label.
QByteArray echoingScript() {
  return "printf '{\"schema\":1,\"devices\":[{\"id\":\"a\",\"label\":\"%s %s %s\",\"backend\":\"b\"}]}' "
         "\"$#\" \"$1\" \"$(pwd)\"\n";
}

// Lets a test start a probe and go on while it runs. The task is taken by value so that this
// coroutine owns it, while done and failure are references that must outlive the run. done is set
// after a GpuProbeFailure as well as after an answer.
QCoro::Task<> settleProbe(QCoro::Task<core::json::Value> task, bool& done, std::string& failure) {
  try {
    co_await task;
  } catch (const GpuProbeFailure& error) {
    failure = error.what();
  }
  done = true;
}

}  // namespace gpu_fixture

using namespace gpu_fixture;

// A slot whose name ends in _data fills the rows for the slot of the same name, which Qt Test then
// runs once per row. The listed rows and their checks must agree on column names and types.
class DesktopGpuTest : public QObject {
  Q_OBJECT

 private slots:
  void probeDevicesAreChecked_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("available");
    const std::string good = device("GPU0");
    QTest::newRow("good") << QString::fromStdString(good) << true << true;
    QTest::newRow("id with a dot") << QString::fromStdString(device("GPU.0")) << false << false;
    // This row and the next sit on both sides of the limit of 64 characters for an id.
    QTest::newRow("id of 65") << QString::fromStdString(device(std::string(65, 'a'))) << false << false;
    QTest::newRow("id of 64") << QString::fromStdString(device(std::string(64, 'a'))) << true << true;
    // The doubled backslash leaves a JSON escape in the text, which the parser turns into a real
    // line feed at the end of the id.
    QTest::newRow("id and a line feed") << QString::fromStdString(device("GPU0\\n")) << false << false;
    QTest::newRow("empty label") << R"({"id":"a","label":"","backend":"x","memory_kind":"dedicated"})" << false << false;
    QTest::newRow("label of 513") << QString(R"({"id":"a","label":"%1","backend":"x"})").arg(QString(513, 'l')) << false
                                  << false;
    // Each of these characters takes two bytes in UTF-8, so the label is 1024 bytes long and still
    // passes: the limit counts characters.
    QTest::newRow("label of 512 characters") << QString(R"({"id":"a","label":"%1","backend":"x","memory_kind":"dedicated",)"
                                                        R"("total_bytes":10,"available_bytes":5})")
                                                    .arg(QString(512, QChar(0xe9)))
                                             << true << true;
    QTest::newRow("backend of 65") << QString(R"({"id":"a","label":"l","backend":"%1"})").arg(QString(65, 'b')) << false
                                   << false;
    QTest::newRow("no backend") << R"({"id":"a","label":"l"})" << false << false;
    // From here on the devices are listed although their memory figures are unusable; such a
    // device is kept without available bytes.
    QTest::newRow("available above total") << QString::fromStdString(device("GPU0", "dedicated", "17179869185")) << true
                                           << false;
    QTest::newRow("available null") << QString::fromStdString(device("GPU0", "dedicated", "null")) << true << false;
    QTest::newRow("total of zero") << R"({"id":"a","label":"l","backend":"x","total_bytes":0,"available_bytes":0})"
                                   << true << false;
    // 2^50 is 1125899906842624, so this total is one byte above the limit.
    QTest::newRow("total above 2^50")
        << R"({"id":"a","label":"l","backend":"x","total_bytes":1125899906842625,"available_bytes":1})" << true << false;
  }
  void probeDevicesAreChecked() {
    QFETCH(QString, device);
    QFETCH(bool, listed);
    QFETCH(bool, available);
    // The fixture devices name another backend of their own, so the comparison with "cuda" below
    // shows that the caller's backend is the one stored.
    const auto parsed = DesktopGpu::parse(json(device.toStdString()), "cuda");
    QCOMPARE(parsed.has_value(), listed);
    if (!parsed) return;
    QCOMPARE(parsed->backend, QString("cuda"));
    QCOMPARE(parsed->availableBytes.has_value(), available);
  }

  void memoryKinds() {
    QCOMPARE(DesktopGpu::parse(json(device("a", "unified")), "metal")->memoryKind, GpuMemoryKind::unified);
    // An unfamiliar or missing kind does not reject the device; it becomes unknown, for which
    // usableBytes gives 0.
    QCOMPARE(DesktopGpu::parse(json(device("a", "other")), "metal")->memoryKind, GpuMemoryKind::unknown);
    QCOMPARE(DesktopGpu::parse(json(R"({"id":"a","label":"l","backend":"x"})"), "metal")->memoryKind,
             GpuMemoryKind::unknown);
  }

  void usableBytesKeepReserves_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<bool>("systemFigures");
    QTest::addColumn<qint64>("usable");
    const int dedicated = int(GpuMemoryKind::dedicated);
    const int unified = int(GpuMemoryKind::unified);
    QTest::newRow("dedicated 8 GiB") << dedicated << Q_INT64_C(8589934592) << true << Q_INT64_C(7730941133);
    // A tenth would be 214748364 bytes, less than the 512 MiB floor, so the floor is taken:
    // 2147483648 - 536870912 = 1610612736.
    QTest::newRow("dedicated 2 GiB") << dedicated << Q_INT64_C(2147483648) << true << Q_INT64_C(1610612736);
    QTest::newRow("dedicated below its reserve") << dedicated << Q_INT64_C(100) << true << Q_INT64_C(0);
    // A dedicated GPU does not depend on the system figures, so the result equals that of the row
    // with them.
    QTest::newRow("dedicated without system figures") << dedicated << Q_INT64_C(2147483648) << false
                                                      << Q_INT64_C(1610612736);
    // The system's 16 GiB is the smaller figure, and its tenth is below the 2 GiB floor, which
    // leaves 14 GiB or 15032385536 bytes.
    QTest::newRow("unified 30 GiB of 16 GiB") << unified << Q_INT64_C(32212254720) << true << Q_INT64_C(15032385536);
    QTest::newRow("unified without system figures") << unified << Q_INT64_C(32212254720) << false << Q_INT64_C(0);
    QTest::newRow("unknown kind") << int(GpuMemoryKind::unknown) << Q_INT64_C(8589934592) << true << Q_INT64_C(0);
  }
  void usableBytesKeepReserves() {
    QFETCH(int, kind);
    QFETCH(qint64, available);
    QFETCH(bool, systemFigures);
    QFETCH(qint64, usable);
    channel::FakeClock clock;
    const auto system = systemFigures ? std::optional<std::int64_t>(17179869184) : std::nullopt;
    const auto total = systemFigures ? std::optional<std::int64_t>(34359738368) : std::nullopt;
    // No device list is needed, because usableBytes works on the GPU it is given and does not look
    // it up in the snapshot.
    const DesktopGpuSnapshot snapshot(system, total, clock);
    QCOMPARE(snapshot.usableBytes(gpu(GpuMemoryKind(kind), available)), usable);
    QCOMPARE(snapshot.usableBytes(gpu(GpuMemoryKind(kind), std::nullopt)), 0);
  }

  void staleOrPressedSnapshotsAdmitNothing() {
    channel::FakeClock clock;
    const DesktopGpu dedicated = gpu(GpuMemoryKind::dedicated, 8589934592);
    const DesktopGpuSnapshot snapshot(17179869184, 34359738368, clock, {dedicated});
    // One millisecond short of the limit; the single millisecond added below reaches exactly 15
    // seconds, where the snapshot already counts as stale.
    clock.advance(std::chrono::milliseconds(14999));
    QVERIFY(snapshot.fresh());
    QCOMPARE(snapshot.usableBytes(dedicated), 7730941133);
    clock.advance(std::chrono::milliseconds(1));
    QVERIFY(!snapshot.fresh());
    QCOMPARE(snapshot.usableBytes(dedicated), 0);

    // Built after the clock was advanced, so this snapshot is brand new and its 0 can come from
    // the memory pressure alone.
    const DesktopGpuSnapshot pressed(17179869184, 34359738368, clock, {dedicated}, true);
    QCOMPARE(pressed.usableBytes(dedicated), 0);
  }

  void theRecommendationFollowsTheBestGpu_data() {
    QTest::addColumn<qint64>("available");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("reason");
    const QString keeps = "Qwen3.5 4B keeps more memory available for your other work.";
    const QString fromGpu = "Recommended from current GPU memory, including room for text and images.";
    // Dedicated memory whose usable part (nine tenths) is the figure named.
    QTest::newRow("8 GiB usable") << Q_INT64_C(9544371767) << "qwen3.5-4b" << keeps;
    QTest::newRow("9126805504 usable") << Q_INT64_C(10140895005) << "qwen3.5-9b" << fromGpu;
    QTest::newRow("9298478560 usable") << Q_INT64_C(10331642845) << "gemma4-12b" << fromGpu;
    // A tenth of 10331642843 is 1033164284, which leaves 9298478559 bytes. That is just too little
    // for gemma4-12b, so the last entry that fits is qwen3.5-9b.
    QTest::newRow("9298478559 usable") << Q_INT64_C(10331642843) << "qwen3.5-9b" << fromGpu;
  }
  void theRecommendationFollowsTheBestGpu() {
    QFETCH(qint64, available);
    QFETCH(QString, model);
    QFETCH(QString, reason);
    channel::FakeClock clock;
    // Has 512 MiB usable after its reserve. Standing first in the list, it is chosen for a moment
    // and must then be replaced by the better GPU.
    const DesktopGpu small{"small", "Small", "vulkan", GpuMemoryKind::dedicated, 1073741824};
    const DesktopGpu best{"best", "Best", "cuda", GpuMemoryKind::dedicated, available};
    // Equal to the best GPU and listed after it. The comparison is strict, so the earlier one must
    // stay chosen.
    const DesktopGpu tie{"tie", "Tie", "cuda", GpuMemoryKind::dedicated, available};
    const DesktopGpuSnapshot snapshot(std::nullopt, std::nullopt, clock, {small, best, tie});
    const auto recommendation = recommendDesktopModel(snapshot);
    QCOMPARE(recommendation.spec.id, model);
    QCOMPARE(recommendation.reason, reason);
    QCOMPARE(recommendation.gpu->id, QString("best"));
    QCOMPARE(recommendation.usableBytes, snapshot.usableBytes(best));
    // Without a GPU with usable memory there is none to size for.
    const DesktopGpu empty{"empty", "Empty", "cuda", GpuMemoryKind::dedicated, 0};
    for (const auto& devices : {std::vector<DesktopGpu>{}, std::vector<DesktopGpu>{empty}}) {
      const auto none = recommendDesktopModel(DesktopGpuSnapshot(std::nullopt, std::nullopt, clock, devices));
      QCOMPARE(none.spec.id, QString("qwen3.5-4b"));
      QVERIFY(!none.gpu);
      QCOMPARE(none.reason, QString("Qwen3.5 4B is the conservative choice when GPU memory is unavailable."));
    }
  }

  void probeRunsAreBounded_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("errorBytes");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected");
    const QByteArray one = QByteArray::fromStdString(probeOutput(1));
    // JSON allows trailing spaces, so padding changes the byte count without changing the answer.
    const auto padded = [](QByteArray text, qsizetype size) { return text.append(size - text.size(), ' '); };
    QTest::newRow("one device") << one << 0 << 0 << "devices 1";
    // 40000 + 25536 = 65536 is exactly the limit and passes. The next row adds one byte on
    // standard error, which shows that both streams share the count.
    QTest::newRow("65536 bytes over both streams") << padded(one, 40000) << 25536 << 0 << "devices 1";
    QTest::newRow("65537 bytes over both streams") << padded(one, 40000) << 25537 << 0 << "GPU probe unavailable";
    QTest::newRow("65537 bytes of output") << padded(one, 65537) << 0 << 0 << "GPU probe unavailable";
    // The output is valid, yet the exit code alone makes the run fail.
    QTest::newRow("exit 1") << one << 0 << 1 << "GPU probe unavailable";
    QTest::newRow("schema 2") << QByteArray(R"({"schema":2,"devices":[]})") << 0 << 0 << "Invalid GPU probe";
    QTest::newRow("32 devices") << QByteArray::fromStdString(probeOutput(32)) << 0 << 0 << "devices 32";
    QTest::newRow("33 devices") << QByteArray::fromStdString(probeOutput(33)) << 0 << 0 << "Invalid GPU probe";
    // The byte 0xff cannot occur in UTF-8. The rest of the text is a valid answer, so the encoding
    // is what gets it refused.
    QTest::newRow("invalid UTF-8") << QByteArray(R"({"schema":1,"devices":[],"x":")") + "\xff\"}" << 0 << 0
                                   << "Invalid GPU probe";
    QTest::newRow("devices as an object") << QByteArray(R"({"schema":1,"devices":{}})") << 0 << 0 << "Invalid GPU probe";
    QTest::newRow("not JSON") << QByteArray("GPU0 8 GiB") << 0 << 0 << "Invalid GPU probe";
  }
  void probeRunsAreBounded() {
    QFETCH(QByteArray, output);
    QFETCH(int, errorBytes);
    QFETCH(int, code);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    channel::FakeClock clock;
    const QString probe = writePrintingProbe(dir.filePath("cpu/gpu_probe"), output, errorBytes, code);
    QCOMPARE(QString::fromStdString(probeOutcome(probe, clock)), expected);
    // The run must stop its time-limit timer however it ended, or the clock would keep a callback
    // into a destroyed object.
    QCOMPARE(clock.pendingTimers(), 0U);
  }

  void theProbeRunsInItsFolder() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    const QString folder = dir.filePath("cpu");
    // The answer names the argument count, the argument and the working
    // directory in its device's label.
    const QString probe = writeProbe(folder + "/gpu_probe",
                                     echoingScript());
    const core::json::Value answer = wait(runDesktopGpuProbe(probe, folder, clock));
    const QString label = QString::fromStdString(answer.find("devices")->as_array()[0].find("label")->as_string());
    QCOMPARE(label, QString("1 %1 %1").arg(QDir(folder).canonicalPath()));
    // A program that cannot start never finishes either. The clock stands still here, so the wait
    // ends because the start error opens the latch and not through the time limit.
    QCOMPARE(probeOutcome(dir.filePath("missing"), clock), std::string("GPU probe unavailable"));
  }

  void aSleepingProbeIsKilledAtTheTimeLimit() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    const QString pidFile = dir.filePath("pid");
    // exec replaces the shell with sleep under the same process id. The id in the file is
    // therefore the one that gets killed, and no child of the shell is left behind.
    const QString probe = writeProbe(dir.filePath("gpu_probe"), "echo $$ > " + pidFile.toUtf8() + "\nexec sleep 60\n");
    bool done = false;
    std::string failure;
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle, reporting through done and failure.
    settleProbe(runDesktopGpuProbe(probe, dir.path(), clock), done, failure);
    // The script's start is the one real-time wait here.
    QElapsedTimer started;
    started.start();
    // Waits for content and not just for the file, because the shell creates it empty before echo
    // writes the id. Processing events lets the process signals through, and 20 seconds bound the
    // wait.
    while (QFileInfo(pidFile).size() == 0 && started.elapsed() < 20000) {
      QCoreApplication::processEvents();
      QThread::msleep(5);
    }
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = file.readAll().trimmed().toInt();
    QVERIFY(pid > 0);

    // One millisecond before the 3 second limit the run must still be open and the process alive.
    clock.advance(std::chrono::milliseconds(2999));
    QCoreApplication::processEvents();
    QVERIFY(!done);
    // Signal 0 sends nothing and just tells whether the process id exists.
    QCOMPARE(::kill(pid, 0), 0);
    clock.advance(std::chrono::milliseconds(1));
    // The result needs some turns of the event loop, since the process is taken down one turn
    // after the latch opens. The count keeps a failing test from looping without end.
    for (int turn = 0; !done && turn < 1000; ++turn) QCoreApplication::processEvents();
    QCOMPARE(failure, std::string("GPU probe timed out"));
    // A killed child that nobody has waited for would still be found here. ESRCH shows that it was
    // reaped as well as killed.
    QCOMPARE(::kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
  }

  void aLongLabelCutByTheProbeStaysWholeUtf8() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    // 511 single bytes followed by a character of two bytes make 513 bytes, so a cut by byte count
    // could fall in the middle of the last character.
    const std::string label = std::string(511, 'x') + "\xc3\xa9";
    const std::string output = R"({"schema":1,"devices":[{"id":"GPU0","label":)" + gpu_probe::json_quote(label.c_str()) +
                               R"(,"backend":"CUDA","physical_id":"p","memory_kind":"dedicated",)"
                               R"("total_bytes":100,"available_bytes":50}]}
)";
    const QString root = dir.path();
    writePrintingProbe(root + "/cuda/gpu_probe", QByteArray::fromStdString(output));
    QFile manifest(root + "/manifest.json");
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"cuda","probe":"cuda/gpu_probe"}]}})");
    // Closing writes out the buffer, so the manifest is complete on disk before it is read.
    manifest.close();
    const DesktopGpuSnapshot snapshot =
        wait(readDesktopGpuResources(root, zelvan::ui::desktopGpuProbe(clock), reading(resources()), clock));
    QCOMPARE(snapshot.devices().size(), 1U);
    // The last character is gone as a whole. Had half of it stayed, the strict parser would have
    // refused the answer and no device would be listed.
    QCOMPARE(snapshot.devices()[0].label, QString(511, 'x'));
    QCOMPARE(snapshot.devices()[0].backend, QString("cuda"));
  }

  void onlySafeVariantsAreProbed() {
    QTemporaryDir dir;
    channel::FakeClock clock;
    const QString root = dir.filePath("runtime");
    // Gives each script a device id of its own, so a listed device can be traced back to the
    // script that reported it.
    const auto probeFor = [&](const QString& path, const std::string& id) {
      return writePrintingProbe(path, QByteArray::fromStdString(R"({"schema":1,"devices":[)" + device(id) + "]}"));
    };
    probeFor(root + "/cpu/gpu_probe", "cpu");
    // This script lies beside the root folder, where the entry ../p leads. It would answer
    // properly if started, so the path check is what keeps it out.
    probeFor(dir.filePath("p"), "climbing");
    const QString absolute = probeFor(dir.filePath("abs/p"), "absolute");
    probeFor(root + "/opencl/gpu_probe", "opencl");
    probeFor(root + "/vulkan/gpu_probe", "fifth");
    writePrintingProbe(root + "/bad/gpu_probe", "{}");
    // In order: a path that leaves the root, an absolute path, a file that does not exist and a
    // backend that is not accepted. The fifth entry would be fine by itself but comes after the
    // limit of four.
    const std::string variants = "[" + variant("cpu", "../p") + "," + variant("cpu", absolute.toStdString()) + "," +
                                 variant("cpu", "missing") + "," + variant("opencl", "opencl/gpu_probe") + "," +
                                 variant("vulkan", "vulkan/gpu_probe") + "]";
    QDir().mkpath(root);
    QFile manifest(root + "/manifest.json");
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(QByteArray::fromStdString(R"({"schema":1,"models":[],"runtime":{"variants":)" + variants + "}}"));
    manifest.close();

    // Only the first four entries count: none of them may run.
    const DesktopGpuSnapshot first =
        wait(readDesktopGpuResources(root, zelvan::ui::desktopGpuProbe(clock), reading(resources()), clock));
    QVERIFY(first.devices().empty());
    // An empty device list could also come from probes that ran and failed, so the marks are
    // checked too.
    for (const QString& probe : {dir.filePath("p"), absolute, root + "/opencl/gpu_probe", root + "/vulkan/gpu_probe"}) {
      QVERIFY2(!QFile::exists(probe + ".started"), qPrintable(probe));
    }
    // The memory figures come from the resource reading and do not depend on a variant being
    // usable.
    QCOMPARE(*first.availableMemoryBytes(), 17179869184);
    QVERIFY(!first.memoryPressure());

    // An entry that is not an object still takes a place; the failing probe
    // is passed over and the next are listed; the fifth is never started.
    manifest.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The path with .. in it stays inside the root once cleaned, so it is accepted. It names the
    // same script as the entry after it, under another backend.
    manifest.write(R"({"schema":1,"models":[],"runtime":{"variants":["x",{"backend":"metal","probe":"bad/gpu_probe"},)"
                   R"({"backend":"cpu","probe":"cpu/../cpu/gpu_probe"},{"backend":"cuda","probe":"cpu/gpu_probe"},)"
                   R"({"backend":"vulkan","probe":"vulkan/gpu_probe"}]}})");
    manifest.close();
    const DesktopGpuSnapshot second =
        wait(readDesktopGpuResources(root, zelvan::ui::desktopGpuProbe(clock), failingReading(), clock));
    // Both devices have the same id, since one script reported them twice. They are not merged,
    // and each keeps the backend of its own variant.
    QCOMPARE(second.devices().size(), 2U);
    QCOMPARE(second.devices()[0].backend, QString("cpu"));
    QCOMPARE(second.devices()[1].backend, QString("cuda"));
    // The script that prints an empty object did run; its answer was refused and the loop went on
    // to the next entry.
    QVERIFY(QFile::exists(root + "/bad/gpu_probe.started"));
    QVERIFY(!QFile::exists(root + "/vulkan/gpu_probe.started"));
    // The reading threw, so the figures are absent, and with no flags to read the pressure is
    // false.
    QVERIFY(!second.availableMemoryBytes());
    QVERIFY(!second.memoryPressure());
  }

  void pressureComesFromTheReading_data() {
    QTest::addColumn<QString>("extra");
    QTest::addColumn<bool>("pressed");
    QTest::newRow("nominal") << "" << false;
    QTest::newRow("low memory") << R"(,"low_memory":true)" << true;
    QTest::newRow("critical heat") << R"(,"thermal_pressure":"critical")" << true;
    // Of the thermal states, "critical" is the one that counts as pressure.
    QTest::newRow("elevated heat") << R"(,"thermal_pressure":"elevated")" << false;
  }
  void pressureComesFromTheReading() {
    QFETCH(QString, extra);
    QFETCH(bool, pressed);
    QTemporaryDir dir;
    channel::FakeClock clock;
    // A root without a manifest: no devices, but the reading counts.
    const auto snapshot = wait(readDesktopGpuResources(dir.path(), zelvan::ui::desktopGpuProbe(clock),
                                                       reading(resources(extra.toStdString())), clock));
    QCOMPARE(snapshot.memoryPressure(), pressed);
    // The missing manifest leaves the list empty without making the whole reading fail.
    QVERIFY(snapshot.devices().empty());
  }

#ifdef ZELVAN_DESKTOP_AI_RUNTIME
  void theBuiltRuntimeFolderHasNoGpusHere() {
    // A real clock, so the 3 second limit of the probe runs in real time here.
    channel::SystemClock clock;
    const auto snapshot = wait(readDesktopGpuResources(QString(ZELVAN_DESKTOP_AI_RUNTIME),
                                                       zelvan::ui::desktopGpuProbe(clock), reading(resources()), clock));
    QVERIFY(snapshot.devices().empty());
    // The probe itself answered: its answer is the expected object.
    const QString probe = QString(ZELVAN_DESKTOP_AI_RUNTIME) + "/cpu/gpu_probe";
    // Probe failures are swallowed while the snapshot is built, so an empty list alone proves
    // little. Run directly, a failing probe would throw and fail the test.
    const core::json::Value answer = wait(runDesktopGpuProbe(probe, QFileInfo(probe).absolutePath(), clock));
    QVERIFY(answer.find("devices")->is_array());
  }
#endif
};

// The class with Q_OBJECT is defined in this source file, so the generated moc code is included
// after it, where the class is complete.
ZELVAN_QT_TEST_MAIN(DesktopGpuTest)
#include "desktop_gpu_test.moc"
