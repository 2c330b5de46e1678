/*
 * Estimates the memory a GGUF model needs and compares it with the best single memory pool of a
 * snapshot. estimateDesktopFit fills a DesktopModelFit in one pass; summary() and spec() then only
 * read it, so their figures agree with the verdict. The entry that spec() builds uses the keys and
 * role names that the desktop model catalogue reads back, so the two must change together.
 * Everything is in bytes until the summary turns it into GiB.
 */
#include "local_models/desktop_model_fit.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <map>

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr std::int64_t kFitSystemReserveBytes = 2147483648;
constexpr std::int64_t kFitContextStep = 1024;
// Only the summary uses this limit: a smaller context is told as no room at all, while
// fittingContextTokens keeps its value.
constexpr std::int64_t kFitSmallestShownContext = 4096;
// With the "hf-" prefix this makes 81 characters, within the 83 that isCustomDesktopModelId
// accepts.
constexpr int kFitMaxIdCharacters = 78;
const QString kFitSystemTarget = QStringLiteral("CPU and system memory");

// Gives the whole string when it holds no slash.
QString fitFileName(const QString& path) { return path.section(QLatin1Char('/'), -1); }

QString fitWithoutSuffix(const QString& name) {
  return name.endsWith(QStringLiteral(".gguf"), Qt::CaseInsensitive) ? name.left(name.size() - 5) : name;
}

// System memory less a tenth of it or 2 GiB, whichever is larger.
std::int64_t fitSystemUsableBytes(const DesktopGpuSnapshot& snapshot) {
  // Unknown memory counts as none. The fixed reserve decides up to 20 GiB: 10 GiB leaves 8. Above
  // that the tenth does: 64 GiB leaves 57.6. Below 2 GiB the difference would be negative, hence
  // the floor of 0.
  const std::optional<std::int64_t> available = snapshot.availableMemoryBytes();
  if (!available || *available < 1) return 0;
  return std::max<std::int64_t>(0, *available - std::max(*available / 10, kFitSystemReserveBytes));
}

Value fitFileEntry(const char* role, const RemoteGgufFile& file, const QString& hubBase, const QString& repository,
                const QString& revision) {
  const QString name = fitFileName(file.path);
  Value entry = Value::object();
  entry.set("role", role);
  entry.set("file", name.toStdString());
  entry.set("bytes", file.bytes);
  entry.set("sha256", file.sha256.toStdString());
  entry.set("url", (hubBase + "/" + repository + "/resolve/" + revision + "/" + name).toStdString());
  return entry;
}

}  // namespace

QString customDesktopModelIdFor(const QString& repository, const QString& fileName) {
  static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
  QString id = (repository + "-" + fitWithoutSuffix(fitFileName(fileName))).toLower();
  // Each run of other characters becomes a single hyphen, so there is at most one at either end
  // and removing one is enough.
  id.replace(others, QStringLiteral("-"));
  if (id.startsWith(QLatin1Char('-'))) id.remove(0, 1);
  if (id.endsWith(QLatin1Char('-'))) id.chop(1);
  if (id.size() > kFitMaxIdCharacters) {
    id.truncate(kFitMaxIdCharacters);
    // The cut can fall right after a hyphen, which would leave an id that the catalogue refuses.
    if (id.endsWith(QLatin1Char('-'))) id.chop(1);
  }
  return "hf-" + (id.isEmpty() ? QStringLiteral("model") : id);
}

QString quantizationLabel(std::optional<std::int64_t> fileType, const QString& fileName) {
  static const QRegularExpression named(QStringLiteral("(IQ\\d_[A-Z0-9_]+|Q\\d_[A-Z0-9_]+|BF16|F16|F32|MXFP4)"),
                                        QRegularExpression::CaseInsensitiveOption);
  // The name goes first, so "m-Q4_K_M.gguf" with file type 7 gives "Q4_K_M" and not "Q8_0". The
  // character class has no dot or hyphen, so the match stops before ".gguf".
  const QRegularExpressionMatch match = named.match(fileName);
  if (match.hasMatch()) return match.captured(1).toUpper();
  static const std::map<std::int64_t, QString> byType{
      {0, "F32"}, {1, "F16"}, {2, "Q4_0"}, {3, "Q4_1"}, {7, "Q8_0"}, {8, "Q5_0"}, {9, "Q5_1"}, {15, "Q4_K_M"},
      {17, "Q5_K_M"}, {18, "Q6_K"}};
  if (fileType) {
    const auto found = byType.find(*fileType);
    if (found != byType.end()) return found->second;
  }
  return QStringLiteral("GGUF");
}

DesktopModelFit estimateDesktopFit(const GgufMetadata& metadata, const RemoteGgufFile& file,
                                   const std::optional<RemoteGgufFile>& projector, const QString& repository,
                                   const QString& revision, const DesktopGpuSnapshot& snapshot) {
  DesktopModelFit fit;
  fit.repository = repository;
  fit.revision = revision;
  fit.file = file;
  fit.projector = projector;
  fit.metadata = metadata;
  fit.kvCacheBytes = static_cast<std::int64_t>(std::ceil(metadata.kvCacheBytes(DesktopModelFit::kContextTokens)));
  fit.usableBytes = fitSystemUsableBytes(snapshot);
  fit.target = kFitSystemTarget;
  for (const DesktopGpu& gpu : snapshot.devices()) {
    const std::int64_t usable = snapshot.usableBytes(gpu);
    // Strictly greater, so a tie stays with system memory, or with the GPU listed first. Pools are
    // never added together.
    if (usable > fit.usableBytes) {
      fit.usableBytes = usable;
      fit.target = gpu.label;
    }
  }
  fit.runtimeBytes = file.bytes / 4 + DesktopModelFit::kRuntimeBaseBytes;
  const std::int64_t projectorBytes = projector ? projector->bytes : 0;
  // What is left for the cache alone. The cache is not subtracted, since its possible size is what
  // this works out.
  const std::int64_t freeBytes = fit.usableBytes - file.bytes - projectorBytes - fit.runtimeBytes;
  const double perToken = metadata.kvBytesPerToken();
  if (freeBytes > 0 && perToken > 0) {
    // The cap is applied while the value is still a double, so the cast to an integer cannot
    // overflow. With 12.25 GiB free and 69632 bytes per token, 188897 tokens fit, rounded down to
    // 184 steps of 1024, which is 188416.
    const double tokens = std::min(std::floor(static_cast<double>(freeBytes) / perToken),
                                   static_cast<double>(DesktopModelFit::kMaxFittingContext));
    fit.fittingContextTokens = static_cast<std::int64_t>(tokens) / kFitContextStep * kFitContextStep;
  }
  const QString fileName = fitFileName(file.path);
  fit.label = fitWithoutSuffix(fileName);
  const QString name = metadata.name.value_or(QString()).trimmed();
  if (!name.isEmpty()) fit.label = name + QStringLiteral(" · ") + quantizationLabel(metadata.fileType, fileName);
  fit.id = customDesktopModelIdFor(repository, file.path);
  fit.estimatedBytes = file.bytes + projectorBytes + fit.kvCacheBytes + fit.runtimeBytes;
  // The first condition keeps a snapshot without usable memory from ever counting as a fit.
  fit.fits = fit.usableBytes >= 1 && fit.usableBytes >= fit.estimatedBytes;
  return fit;
}

QString DesktopModelFit::gib(std::int64_t bytes) {
  return QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 1) + QStringLiteral(" GiB");
}

QString DesktopModelFit::summary() const {
  QString line = fits ? "Fits on " + target + ": "
                      : "Does not fit on " + target + " (" + gib(usableBytes) + " usable): ";
  line += "weights " + gib(file.bytes);
  if (projector) line += " + projector " + gib(projector->bytes);
  line += " + KV cache " + gib(kvCacheBytes) + " at " + QString::number(contextTokens / 1024) +
          "K tokens (q8_0) + runtime " + gib(runtimeBytes) + " = " + gib(estimatedBytes);
  if (fits) {
    line += " of " + gib(usableBytes) + " usable.";
  } else if (fittingContextTokens < kFitSmallestShownContext) {
    line += ". The weights alone leave no room for a context.";
  } else {
    line += ". About " + QString::number(fittingContextTokens / 1024) + "K tokens of context would fit.";
  }
  return line;
}

Value DesktopModelFit::spec(const QString& hubBase) const {
  Value entry = Value::object();
  entry.set("label", label.toStdString());
  entry.set("repository", repository.toStdString());
  entry.set("revision", revision.toStdString());
  entry.set("quantization", quantizationLabel(metadata.fileType, fitFileName(file.path)).toStdString());
  Value files = Value::array();
  files.push(fitFileEntry("model", file, hubBase, repository, revision));
  if (projector) files.push(fitFileEntry("projector", *projector, hubBase, repository, revision));
  entry.set("files", std::move(files));
  entry.set("estimated_bytes", estimatedBytes);
  return entry;
}

}  // namespace zelvan::ui
