/*
 * Runs probe programs from a runtime folder, turns their JSON answers into GPU records and works
 * out how many bytes a model may take. readDesktopGpuResources takes the resource reading first,
 * then walks up to four manifest entries, checks the path of each, awaits its probe and collects
 * the devices. GpuProbeProcess holds a single run and opens a latch at its end; probeAnswer then
 * yields an answer or throws GpuProbeFailure. The snapshot grants bytes for 15 seconds, so a
 * recommendation must be asked for while it is fresh.
 */
#include "local_models/desktop_gpu.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

#include "engine/waits.h"
#include "json/parse.h"
#include "local_models/desktop_ai_install.h"

namespace zelvan::ui {

namespace {

// 512 MiB; this floor outweighs the tenth taken by afterReserve up to 5 GiB available.
constexpr std::int64_t kDedicatedReserve = 536870912;
// 2 GiB; here the tenth takes over above 20 GiB available.
constexpr std::int64_t kSharedReserve = 2147483648;
constexpr std::int64_t kMaxGpuTotalBytes = std::int64_t{1} << 50;
constexpr std::int64_t kRecommendationRoom = 2147483648;

bool gpuText(const core::json::Value& device, std::string_view key, QString& out) {
  const core::json::Value* value = device.find(key);
  if (value == nullptr || !value->is_string()) return false;
  out = QString::fromStdString(value->as_string());
  return true;
}

// Takes off a tenth or the floor, whichever is larger, and never goes below zero. With the
// dedicated floor, 8589934592 bytes lose 858993459 and leave 7730941133, while 100 bytes give 0.
std::int64_t afterReserve(std::int64_t available, std::int64_t floor) {
  return std::max<std::int64_t>(0, available - std::max(available / 10, floor));
}

bool isProbeBackend(const std::string& backend) {
  return backend == "cuda" || backend == "vulkan" || backend == "metal" || backend == "cpu";
}

// The probe path of a variant, or nothing when the variant is not to run.
std::optional<QString> variantProbe(const QString& root, const core::json::Value& variant) {
  if (!variant.is_object()) return std::nullopt;
  const core::json::Value* backend = variant.find("backend");
  const core::json::Value* probe = variant.find("probe");
  if (backend == nullptr || !backend->is_string() || !isProbeBackend(backend->as_string())) return std::nullopt;
  if (probe == nullptr || !probe->is_string() || probe->as_string().empty()) return std::nullopt;
  const QString relative = QString::fromStdString(probe->as_string());
  // An absolute path is refused before joining, since appended to the base it would be read as a
  // path inside it.
  if (QDir::isAbsolutePath(relative)) return std::nullopt;
  const QString base = QDir::cleanPath(QDir(root).absolutePath());
  const QString path = QDir::cleanPath(base + "/" + relative);
  // Tested on the cleaned path, so cpu/../cpu/gpu_probe passes while ../p does not. Without the
  // added slash, a sibling folder whose name begins with the root's name would pass too.
  if (!path.startsWith(base + "/") || !QFileInfo(path).isFile()) return std::nullopt;
  return path;
}

std::vector<core::json::Value> probeVariants(const QString& root) {
  std::vector<core::json::Value> variants;
  const core::json::Value manifest = DesktopAiInstaller::readManifest(root);
  const core::json::Value* runtime = manifest.find("runtime");
  const core::json::Value* list = runtime != nullptr && runtime->is_object() ? runtime->find("variants") : nullptr;
  if (list == nullptr || !list->is_array()) return variants;
  for (const core::json::Value& variant : list->as_array()) {
    // The limit counts raw entries, before variantProbe looks at them, so an unusable entry still
    // uses up one of the four places.
    if (variants.size() == kGpuProbeMaxVariants) break;
    variants.push_back(variant);
  }
  return variants;
}

// Needs an answer whose "devices" is an array, as probeAnswer ensures. An element that parse
// refuses is skipped and the others are kept.
void appendProbedGpus(const core::json::Value& answer, const QString& backend, std::vector<DesktopGpu>& devices) {
  for (const core::json::Value& device : answer.find("devices")->as_array()) {
    if (!device.is_object()) continue;
    if (auto gpu = DesktopGpu::parse(device, backend)) devices.push_back(std::move(*gpu));
  }
}

// A failed reading, or one that is not an object, becomes an empty object in which the helpers
// below find nothing. The callable is taken by value so that the coroutine frame keeps its
// captures alive while its task runs.
QCoro::Task<core::json::Value> readResourcesOrNothing(DesktopResourceReading resources) {
  try {
    core::json::Value reading = co_await resources();
    if (reading.is_object()) co_return core::json::Value(std::move(reading));
  } catch (...) {
    logCaught();
  }
  co_return core::json::Value::object();
}

std::optional<std::int64_t> readingNumber(const core::json::Value& reading, std::string_view key) {
  const core::json::Value* value = reading.find(key);
  return value != nullptr ? value->to_i64() : std::nullopt;
}

bool readingFlag(const core::json::Value& reading, std::string_view key) {
  const core::json::Value* value = reading.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

bool readingCritical(const core::json::Value& reading) {
  const core::json::Value* value = reading.find("thermal_pressure");
  return value != nullptr && value->is_string() && value->as_string() == "critical";
}

}  // namespace

// One run of a probe program: the process, the shared byte count over both
// streams and the end of the run (exit, overflow, failure to start or the
// time limit). Outside the file's own namespace: the probe run's coroutine
// holds one.
class GpuProbeProcess {
 public:
  // The handlers are connected and the timer armed before start(), so a quick exit or an early
  // failure to start still finds them.
  GpuProbeProcess(const QString& program, const QString& folder, channel::Clock& clock) : clock_(clock) {
    process_.setProgram(program);
    process_.setArguments({folder});
    process_.setWorkingDirectory(folder);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardInputFile(QProcess::nullDevice());
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { take(process_.readAllStandardOutput(), true); });
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { take(process_.readAllStandardError(), false); });
    QObject::connect(&process_, &QProcess::finished, [this](int code, QProcess::ExitStatus status) {
      exitedCleanly_ = status == QProcess::NormalExit && code == 0;
      ended_.open();
    });
    // Qt emits no finished() for a program that never started, so this error must open the latch
    // itself. After a crash finished() still comes, which is why other errors are passed over.
    QObject::connect(&process_, &QProcess::errorOccurred, [this](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) ended_.open();
    });
    // The timer records the time-out and wakes the waiter; the kill is left to the destructor.
    timer_ = clock_.oneShot(kGpuProbeTimeLimit, [this] {
      timedOut_ = true;
      ended_.open();
    });
    process_.start(QIODevice::ReadOnly);
  }

  // Kills the process if it still runs and waits for it on every path.
  ~GpuProbeProcess() {
    // The timer and the signal handlers capture this, so both are cut off before kill() and
    // waitForFinished(), which can still make the process emit signals.
    clock_.stop(timer_);
    QObject::disconnect(&process_, nullptr, nullptr, nullptr);
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }
  GpuProbeProcess(const GpuProbeProcess&) = delete;
  GpuProbeProcess& operator=(const GpuProbeProcess&) = delete;

  const Latch& ended() const { return ended_; }
  bool timedOut() const { return timedOut_; }
  bool succeeded() const { return exitedCleanly_ && !overflowed_ && !timedOut_; }
  const QByteArray& output() const { return output_; }

 private:
  // Both streams add to one count, but the text of standard error is dropped. 40000 bytes of
  // output and 25536 of errors make exactly 65536 and pass; one more byte ends the run. count_
  // never shrinks, so later chunks are dropped too.
  void take(const QByteArray& chunk, bool standardOutput) {
    count_ += chunk.size();
    if (count_ > kGpuProbeMaxOutputBytes) {
      if (!overflowed_) {
        overflowed_ = true;
        process_.kill();
        ended_.open();
      }
      return;
    }
    if (standardOutput) output_ += chunk;
  }

  channel::Clock& clock_;
  QProcess process_;
  channel::Clock::TimerId timer_ = 0;
  Latch ended_;
  std::int64_t count_ = 0;
  QByteArray output_;
  bool overflowed_ = false;
  bool timedOut_ = false;
  bool exitedCleanly_ = false;
};

namespace {

// The time-out is tested first because succeeded() is false for it as well, and it would otherwise
// be reported as unavailable.
core::json::Value probeAnswer(const GpuProbeProcess& run) {
  if (run.timedOut()) throw GpuProbeFailure("GPU probe timed out");
  if (!run.succeeded()) throw GpuProbeFailure("GPU probe unavailable");
  // The reader refuses text that is not strict UTF-8.
  auto parsed =
      core::json::parse(std::string_view(run.output().constData(), static_cast<std::size_t>(run.output().size())));
  if (!parsed || !parsed->is_object()) throw GpuProbeFailure("Invalid GPU probe");
  const core::json::Value* schema = parsed->find("schema");
  const core::json::Value* devices = parsed->find("devices");
  if (schema == nullptr || schema->to_i64() != 1 || devices == nullptr || !devices->is_array() ||
      devices->as_array().size() > kGpuProbeMaxDevices) {
    throw GpuProbeFailure("Invalid GPU probe");
  }
  return std::move(*parsed);
}

}  // namespace

std::optional<DesktopGpu> DesktopGpu::parse(const core::json::Value& device, const QString& backend) {
  // \z and not $, which would also match before a final line feed and so accept an id that ends in
  // one.
  static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}\\z"));
  if (!device.is_object()) return std::nullopt;
  DesktopGpu gpu;
  QString ownBackend;
  if (!gpuText(device, "id", gpu.id) || !idPattern.match(gpu.id).hasMatch()) return std::nullopt;
  if (!gpuText(device, "label", gpu.label)) return std::nullopt;
  const qsizetype labelCharacters = gpu.label.toUcs4().size();
  if (labelCharacters < 1 || labelCharacters > 512) return std::nullopt;
  if (!gpuText(device, "backend", ownBackend) || ownBackend.toUcs4().size() > 64) return std::nullopt;
  // The device's own backend text must be present and at most 64 characters long, but the
  // variant's backend is the one stored.
  gpu.backend = backend;
  const core::json::Value* kind = device.find("memory_kind");
  if (kind != nullptr && kind->is_string()) {
    if (kind->as_string() == "dedicated") gpu.memoryKind = GpuMemoryKind::dedicated;
    if (kind->as_string() == "unified") gpu.memoryKind = GpuMemoryKind::unified;
  }
  const core::json::Value* totalValue = device.find("total_bytes");
  const core::json::Value* availableValue = device.find("available_bytes");
  // The fallbacks 0 and -1 lie outside the ranges tested below, so a missing figure leaves
  // availableBytes empty without rejecting the device.
  const std::int64_t total = totalValue != nullptr ? totalValue->to_i64().value_or(0) : 0;
  const std::int64_t available = availableValue != nullptr ? availableValue->to_i64().value_or(-1) : -1;
  if (total >= 1 && total <= kMaxGpuTotalBytes && available >= 0 && available <= total) gpu.availableBytes = available;
  return gpu;
}

// The age counts from this construction, which readDesktopGpuResources reaches after its last
// probe, so time spent probing does not shorten the 15 seconds.
DesktopGpuSnapshot::DesktopGpuSnapshot(std::optional<std::int64_t> availableMemoryBytes,
                                       std::optional<std::int64_t> totalMemoryBytes, const channel::Clock& clock,
                                       std::vector<DesktopGpu> devices, bool memoryPressure)
    : availableMemoryBytes_(availableMemoryBytes),
      totalMemoryBytes_(totalMemoryBytes),
      clock_(&clock),
      createdNs_(clock.monotonicNs()),
      devices_(std::move(devices)),
      memoryPressure_(memoryPressure) {}

bool DesktopGpuSnapshot::fresh() const {
  return clock_->monotonicNs() - createdNs_ < std::chrono::nanoseconds(kFreshFor).count();
}

std::int64_t DesktopGpuSnapshot::usableBytes(const DesktopGpu& gpu) const {
  if (!fresh() || memoryPressure_ || !gpu.availableBytes) return 0;
  switch (gpu.memoryKind) {
    case GpuMemoryKind::dedicated:
      return afterReserve(*gpu.availableBytes, kDedicatedReserve);
    case GpuMemoryKind::unified:
      // Both system figures must be known, though the total does not enter the sum. The smaller
      // available figure is the limit: 30 GiB reported by the GPU with 16 GiB free in the system
      // leaves 16 - 2 = 14 GiB.
      if (!availableMemoryBytes_ || !totalMemoryBytes_) return 0;
      return afterReserve(std::min(*gpu.availableBytes, *availableMemoryBytes_), kSharedReserve);
    case GpuMemoryKind::unknown:
      break;
  }
  return 0;
}

// The strings are taken by value because the coroutine outlives the call; the clock is a reference
// and must live until the task ends.
QCoro::Task<core::json::Value> runDesktopGpuProbe(QString probePath, QString folder, channel::Clock& clock) {
  auto run = std::make_unique<GpuProbeProcess>(probePath, folder, clock);
  co_await run->ended();
  // The run may have ended inside one of the process's own signals: it is
  // taken down on the next turn.
  co_await afterOneTurn();
  // Leaving, by answer or by failure, takes the process down.
  co_return probeAnswer(*run);
}

DesktopGpuProbe desktopGpuProbe(channel::Clock& clock) {
  return [&clock](QString probePath, QString folder) {
    return runDesktopGpuProbe(std::move(probePath), std::move(folder), clock);
  };
}

QCoro::Task<DesktopGpuSnapshot> readDesktopGpuResources(std::optional<QString> root, DesktopGpuProbe probe,
                                                        DesktopResourceReading resources, const channel::Clock& clock) {
  const core::json::Value reading = co_await readResourcesOrNothing(std::move(resources));
  if (!root) root = co_await DesktopAiInstaller::bundledRoot();
  std::vector<DesktopGpu> devices;
  if (root) {
    std::vector<core::json::Value> variants;
    try {
      variants = probeVariants(*root);
    } catch (...) {
      logCaught();
    }
    for (const core::json::Value& variant : variants) {
      const std::optional<QString> probePath = variantProbe(*root, variant);
      if (!probePath) continue;
      const QString backend = QString::fromStdString(variant.find("backend")->as_string());
      // Caught per variant, so a failing probe costs its own devices and the loop goes on. Probes
      // run one after another, and manifest order sets the order of the devices.
      try {
        const core::json::Value answer = co_await probe(*probePath, QFileInfo(*probePath).absolutePath());
        appendProbedGpus(answer, backend, devices);
      } catch (...) {
        logCaught();
      }
    }
  }
  co_return DesktopGpuSnapshot(readingNumber(reading, "available_memory_bytes"),
                               readingNumber(reading, "total_memory_bytes"), clock, std::move(devices),
                               readingFlag(reading, "low_memory") || readingCritical(reading));
}

DesktopModelRecommendation recommendDesktopModel(const DesktopGpuSnapshot& snapshot) {
  DesktopModelRecommendation recommendation;
  for (const DesktopGpu& gpu : snapshot.devices()) {
    const std::int64_t usable = snapshot.usableBytes(gpu);
    // Strictly greater: the first of two equal GPUs wins, and one with 0 usable bytes is never
    // chosen, which leaves gpu empty.
    if (usable > recommendation.usableBytes) {
      recommendation.usableBytes = usable;
      recommendation.gpu = gpu;
    }
  }
  const std::vector<DesktopModelSpec> builtIn = desktopModelSpecs(core::json::Value::object());
  // Index 0 is the fallback and need not fit; the list must hold at least one entry.
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < builtIn.size(); ++i) {
    // The last entry that fits wins, so the order of the list decides.
    if (builtIn[i].modelBytes + builtIn[i].projectorBytes + kRecommendationRoom <= recommendation.usableBytes) chosen = i;
  }
  recommendation.spec = builtIn[chosen];
  if (!recommendation.gpu) {
    recommendation.reason = "Qwen3.5 4B is the conservative choice when GPU memory is unavailable.";
  } else if (chosen == 0) {
    // Also reached when the GPU has some usable memory but too little for any entry.
    recommendation.reason = "Qwen3.5 4B keeps more memory available for your other work.";
  } else {
    recommendation.reason = "Recommended from current GPU memory, including room for text and images.";
  }
  return recommendation;
}

}  // namespace zelvan::ui
