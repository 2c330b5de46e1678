// One stage of a note-generation job on the installed desktop GGUF model:
// the desktop AI runtime's local model server started as a child process
// on a free loopback port with a one-time key in a private folder, waited
// for until it lists the model, every part of the stage sent through a
// provider client of its own, and the server stopped and the key deleted
// on every path.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "channel/src/clock.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "generation/generation_session.h"
#include "generation/provider_config.h"
#include "json/value.h"

class QProcess;
class QTemporaryDir;

namespace zelvan::ui {

class HttpExchange;
class NotebookApi;
class ProviderModels;

// An operation that a kind of object never performs.
class UnsupportedOperation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class LocalLlamaJob {
 public:
  using NotesBoundary = std::function<QCoro::Task<>()>;
  using Hydrate = std::function<QCoro::Task<core::json::Value>(std::size_t position, core::json::Value part)>;
  using ReleaseImages = std::function<QCoro::Task<>()>;
  using StatusSink = std::function<void(const QString&)>;

  static constexpr std::chrono::seconds kReadyLimit{180};
  static constexpr std::chrono::milliseconds kProbePause{250};
  static constexpr std::chrono::milliseconds kProbeConnectLimit{500};
  static constexpr std::chrono::seconds kProbeReplyLimit{1};
  static constexpr qsizetype kListingLimit = 65536;
  static constexpr std::chrono::seconds kStopGrace{3};

  // The key of the running server for its provider client: `read` gives it
  // for every configuration, `write` always fails.
  class LocalKey final : public ProviderKeys {
   public:
    explicit LocalKey(QString key) : key_(std::move(key)) {}
    QCoro::Task<std::optional<QString>> read(const ProviderConfig& config) override;
    QCoro::Task<> write(const ProviderConfig& config, std::optional<QString> key) override;

   private:
    QString key_;
  };

  LocalLlamaJob(NotebookApi& backend, channel::Clock& clock);
  ~LocalLlamaJob();
  LocalLlamaJob(const LocalLlamaJob&) = delete;
  LocalLlamaJob& operator=(const LocalLlamaJob&) = delete;

  // Runs the stage; returns once every part of `prepared` is generated.
  QCoro::Task<> run(NotesBoundary boundary, core::json::Value plan, GenerationSession::CheckpointFunction checkpoint,
                    Hydrate hydrate, core::json::Value prepared, StatusSink status, ReleaseImages release,
                    core::json::Value settings);
  // Stops the provider client and kills the server; the run then fails
  // "cancelled" and cleans up.
  void cancel();
  bool cancelled() const { return cancelled_; }
  // Whether the job waits for its next look at the loading server.
  bool pausing() const { return pause_.has_value(); }

  // The settings' entry of the selected desktop model with its "id".
  static core::json::Value selected(const core::json::Value& settings);
  void _check() const;
  QCoro::Task<core::json::Value> _input(core::json::Value part);

  static StorageFailure modelUnavailable() {
    return {"model_unavailable", "Set up the selected desktop model in Settings (it downloads from Hugging Face)."};
  }
  static StorageFailure noRuntimeRoot() { return {"runtime_unavailable", "Reinstall the desktop AI runtime."}; }
  static StorageFailure runtimeNotInstalled() {
    return {"runtime_unavailable", "The selected local AI runtime is not installed."};
  }
  static StorageFailure engineMissing() {
    return {"runtime_unavailable", "The bundled local AI engine is missing."};
  }
  static StorageFailure cancelledFailure() { return {"cancelled", "Local AI stopped. Saved drafts are retained."}; }
  static StorageFailure loadFailure() {
    return {"local_engine_failed", "The local model could not load. Try a smaller model or turn GPU acceleration off."};
  }
  static StorageFailure timeoutFailure() {
    return {"local_engine_timeout", "Local model loading timed out. Try E2B; your notes are safe."};
  }
  static StorageFailure stoppedFailure() {
    return {"local_engine_failed", "Local model processing stopped. Saved drafts are retained."};
  }

 private:
  struct Run;
  // The server program the plan's backend names in the runtime's manifest.
  static QCoro::Task<QString> findServer(core::json::Value settings, QString backend);
  QCoro::Task<> serve(Run& run, core::json::Value model, core::json::Value plan, QString server,
                      NotesBoundary boundary, GenerationSession::CheckpointFunction checkpoint, Hydrate hydrate,
                      core::json::Value prepared, StatusSink status, ReleaseImages release);
  void startServer(const QString& server, const QStringList& arguments);
  QCoro::Task<> waitUntilReady(Run& run);
  QCoro::Task<bool> probe(const Run& run);
  QCoro::Task<> pause();
  QCoro::Task<> stopServer();
  StorageFailure decided(std::exception_ptr failure) const;
  bool allowed() const;
  std::function<bool()> allowance();
  std::function<void()> stopTest() const;
  std::unique_ptr<ProviderModels> providerFor(ProviderKeys& keys);
  void serverExited();

  NotebookApi& backend_;
  channel::Clock& clock_;
  // Its end wakes the job inside the process's own signals.
  LaterOwned<QProcess> process_;
  std::unique_ptr<ProviderModels> provider_;
  bool cancelled_ = false;
  bool exited_ = false;
  std::shared_ptr<HttpExchange> probe_;
  std::optional<Latch> pause_;
};

}  // namespace zelvan::ui
