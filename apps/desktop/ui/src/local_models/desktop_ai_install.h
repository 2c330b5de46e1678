// The desktop AI runtime folder beside the program: where it is and what its
// "manifest.json" holds (the runtime variants, one per acceleration backend
// with its GPU probe and its local model server, and the models it knows).
#pragma once

#include <QCoro/QCoroTask>
#include <QSslConfiguration>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "engine/format_error.h"
#include "json/value.h"

namespace zelvan::ui {

inline constexpr const char* kDesktopAiRootVariable = "QUADREL_DESKTOP_AI_ROOT";
inline constexpr std::int64_t kDesktopManifestMaxBytes = 262144;

// One file of a model as the manifest and the custom entries list it.
struct DesktopModelFile {
  QString file;
  QString sha256;
  std::int64_t bytes = 0;
  QString role;
  QString url;
};

// Where the downloads of a desktop model go: the models root, "models",
// "desktop", then the model id.
QString desktopModelFolder(const QString& modelsRoot, const QString& id);

class DesktopAiInstaller {
 public:
  using Progress = std::function<void(const QString&)>;

  static constexpr int kDownloadRequests = 6;
  static constexpr std::chrono::seconds kHeadLimit{60};
  static constexpr std::chrono::seconds kGapLimit{60};
  // Body bytes held in memory while the download waits (say, paused).
  static constexpr qint64 kDownloadBufferBytes = 4 << 20;

  // Downloads run on `clock`'s time limits with the system's TLS trust, or
  // with `tls` when given; files are proven through `verifier`.
  explicit DesktopAiInstaller(channel::Clock& clock, std::optional<QSslConfiguration> tls = std::nullopt,
                              VerifiedModelFiles& verifier = installedModelFiles());

  // Makes the model `id` ready to run, from the runtime folder or the
  // download folder under `modelsRoot`, downloading a missing file when
  // `allowDownload` holds, and answers the settings patch that takes it
  // into use. `custom` is the settings entry of a custom model.
  QCoro::Task<core::json::Value> install(bool allowDownload, Checkpoint checkpoint,
                                         std::optional<core::json::Value> custom, QString id, Progress progress,
                                         QString modelsRoot) const;

  // Whether the runtime at `root` ships every file of the model `id` in
  // "models/<id>/" (present, not yet proven); no on any error.
  static QCoro::Task<bool> shipsModel(QString root, QString id);

  // The first of the environment's folder and "desktop_ai" in the
  // program's folder that holds "manifest.json"; nothing when neither does.
  static QCoro::Task<std::optional<QString>> bundledRoot();
  static std::optional<QString> bundledRootBeside(const QString& programFolder);
  // The manifest's top-level object. Throws a FormatError for a file over
  // 262144 bytes (not read), for text that is not JSON, and for a "schema"
  // other than 1 or "models" that is not an array; a std::system_error
  // when the file cannot be read.
  static QCoro::Task<core::json::Value> manifest(QString root);
  static core::json::Value readManifest(const QString& root);

 private:
  // Brings `file` to `target` through its partial file, resuming it.
  QCoro::Task<> download(DesktopModelFile file, QString target, Progress progress, Checkpoint checkpoint) const;
  QCoro::Task<bool> good(QString path, DesktopModelFile file, Checkpoint checkpoint) const;

  channel::Clock& clock_;
  std::optional<QSslConfiguration> tls_;
  VerifiedModelFiles& verifier_;
};

// A desktop AI root: the settings' "desktop_ai_root" when it is text, else
// the bundled folder.
QCoro::Task<std::optional<QString>> desktopAiRoot(core::json::Value settings);

}  // namespace zelvan::ui
