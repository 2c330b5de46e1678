// The audio and search models that ship inside the program, cut into
// parts: copied out into the model folder at start-up, each copy proven by
// its size and SHA-256 digest, and the engine settings pointed at them.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "engine/cooperative_work.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"
#include "local_models/model_setup_service.h"

namespace zelvan::ui {

class NotebookApi;

// The program's packaged files by key, such as
// "assets/offline_models/manifest.json".
class AssetBundle {
 public:
  virtual ~AssetBundle() = default;
  // Fails with a std::system_error when the asset cannot be read.
  virtual QCoro::Task<QByteArray> load(QString key) = 0;
};

// The assets as files under the program's data folder.
class FolderAssetBundle final : public AssetBundle {
 public:
  explicit FolderAssetBundle(QString dataFolder) : folder_(std::move(dataFolder)) {}
  QCoro::Task<QByteArray> load(QString key) override;

 private:
  QString folder_;
};

inline constexpr const char* kBundledModelManifest = "assets/offline_models/manifest.json";
inline constexpr qsizetype kBundledModelPartBytes = 8388608;

class BundledModels {
 public:
  using OnInstalled = std::function<QCoro::Task<>(core::json::Value patch)>;
  using OnStatus = std::function<void(const QString&)>;

  // `os` and `arch` name the target ("linux", "x64"); `processor` is the
  // target's processor as the speech engines name it ("x86_64").
  BundledModels(AssetBundle& assets, QString os, QString arch, QString processor,
                VerifiedModelFiles& verifier = installedModelFiles());

  // Copies and proves every model of the manifest meant for the target and
  // answers `settings` with every patch applied; each patch goes to
  // `onInstalled` as soon as its model is in place. `restore` hashes and
  // points the settings at the included copies even where the user chose
  // other files.
  QCoro::Task<core::json::Value> install(Checkpoint checkpoint, OnInstalled onInstalled, OnStatus onStatus,
                                         bool restore, QString modelsRoot, core::json::Value settings) const;

 private:
  QCoro::Task<> assemble(core::json::Value model, QString kind, QString digest, std::int64_t bytes, QString target,
                         Checkpoint checkpoint, OnStatus onStatus) const;
  bool skipped(const core::json::Value& model, const QString& kind) const;

  AssetBundle& assets_;
  QString os_;
  QString pair_;
  QString processor_;
  VerifiedModelFiles& verifier_;
};

// The setup of the included models that the controller runs at start-up
// and when the user restores them.
class ModelSetup final : public ModelSetupService {
 public:
  using OnSettings = std::function<void(const core::json::Value&)>;

  static inline const QString kFailed = QStringLiteral(
      "Model setup could not finish. Free storage and retry Restore bundled models. Recording and saved notes "
      "remain available.");

  ModelSetup(NotebookApi& backend, OnSettings onSettings, QString modelsRoot, std::unique_ptr<AssetBundle> assets,
             VerifiedModelFiles& verifier = installedModelFiles());
  ~ModelSetup() override;

  // While a run is under way, answers its completion.
  QCoro::Task<> start(core::json::Value settings, bool restore = false) override;
  void pauseForCapture() override;
  void resumeAfterCapture() override;
  QCoro::Task<> shutdown() override;
  bool running() const override { return running_; }
  QString status() const override { return status_; }
  std::optional<QString> error() const override { return error_; }
  const CooperativeWork* currentWork() const override { return running_ ? work_.get() : nullptr; }
  void dispose() override { removeListeners(); }

 private:
  QCoro::Task<> run(core::json::Value settings, bool restore, Latch done);
  QCoro::Task<> installed(core::json::Value patch);
  void report(const QString& line);

  NotebookApi& backend_;
  OnSettings onSettings_;
  QString modelsRoot_;
  std::unique_ptr<AssetBundle> assets_;
  BundledModels installer_;
  std::unique_ptr<CooperativeWork> work_;
  std::optional<Latch> future_;
  bool running_ = false;
  bool pausedForCapture_ = false;
  QString status_;
  std::optional<QString> error_;
};

}  // namespace zelvan::ui
