// Generation work through an online provider's chat-completions endpoint:
// one request per part, the answer read as an event stream or as one JSON
// object, the growing text handed on as throttled drafts, and every stop
// (cancel, a pause demanded by privacy or recording, silence, an answer too
// large) a worded failure that keeps the draft. One job at a time per
// instance; everything runs on the main worker.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "channel/src/clock.h"
#include "engine/storage_failure.h"
#include "generation/provider_config.h"
#include "generation/provider_service.h"
#include "json/value.h"

namespace zelvan::ui {

class AttachmentPreparation;
class GenerationSession;
class HttpExchange;
class NotebookApi;

class ProviderModels final : public ProviderService {
 public:
  using Allowed = std::function<bool()>;
  using StatusSink = std::function<void(const QString&)>;
  // The user content of a part, for an instance that serves a local model.
  using LocalInput = std::function<QCoro::Task<core::json::Value>(core::json::Value part)>;
  // Told of a part's position in "chunks", its text so far and whether it is final.
  using PartCheckpoint = OnPart;
  using Checkpoint = std::function<QCoro::Task<>(QString text, bool complete)>;

  static constexpr std::chrono::seconds kIdleTimeout{300};
  static constexpr std::chrono::milliseconds kWatchInterval{100};
  static constexpr std::chrono::milliseconds kCheckpointInterval{500};
  static constexpr std::int64_t kResponseLimit = 8'388'608;
  static constexpr qsizetype kTextLimit = 131'072;

  // `attachments` prepares a document's attachments before its notes;
  // none: the instance makes its own over the backend.
  ProviderModels(NotebookApi& backend, core::json::Value openConfiguration, Allowed allowed, ProviderKeys& keys,
                 StatusSink onStatus, channel::Clock& clock, LocalInput localInput = {},
                 AttachmentPreparation* attachments = nullptr);
  ~ProviderModels() override;
  ProviderModels(const ProviderModels&) = delete;
  ProviderModels& operator=(const ProviderModels&) = delete;

  // A prepared request: "chunks" (part maps) and an optional
  // "system_prompt" for parts that carry none.
  QCoro::Task<> generatePrepared(ProviderConfig config, core::json::Value request, PartCheckpoint onCheckpoint,
                                 Allowed jobAllowed) override;
  // The notes of one document through a generation session.
  QCoro::Task<> _generate(ProviderConfig config, QString documentId);
  QCoro::Task<> generate(ProviderConfig config, QString documentId) override {
    return _generate(std::move(config), std::move(documentId));
  }

  struct CompleteOptions {
    // Ready user content (a text or content parts); none builds it.
    std::optional<core::json::Value> documentInput;
    // One limit for the whole request; none: the idle deadline.
    std::optional<channel::Clock::Duration> requestTimeout;
    std::int64_t responseLimit = kResponseLimit;
    bool useConfiguredBudget = true;
  };
  // One chat request for one part.
  QCoro::Task<> _complete(ProviderConfig config, std::optional<QString> apiKey, QString systemPrompt,
                          core::json::Value chunk, Checkpoint onCheckpoint, CompleteOptions options);
  QCoro::Task<> _complete(ProviderConfig config, std::optional<QString> apiKey, QString systemPrompt,
                          core::json::Value chunk, Checkpoint onCheckpoint) {
    return _complete(std::move(config), std::move(apiKey), std::move(systemPrompt), std::move(chunk),
                     std::move(onCheckpoint), CompleteOptions());
  }

  // The checks of the settings screen: a synthetic request answers a
  // success text; the endpoint's model list answers its ids, sorted. Both
  // use the typed key, else the stored one when `readSaved`, and fail with
  // the text the screen shows.
  static constexpr std::chrono::seconds _diagnosticTimeout{20};
  static constexpr std::int64_t kDiagnosticBodyLimit = 1'048'576;
  QCoro::Task<QString> testConnection(ProviderConfig config, std::optional<QString> apiKey, bool readSaved) override;
  QCoro::Task<std::vector<QString>> discoverModels(ProviderConfig config, std::optional<QString> apiKey,
                                                   bool readSaved) override;
  using DiagnosticBody = std::function<QCoro::Task<core::json::Value>(std::optional<QString> key)>;
  QCoro::Task<core::json::Value> _diagnostic(ProviderConfig config, std::optional<QString> apiKey, bool readSaved,
                                             DiagnosticBody body);
  StorageFailure _diagnosticError(std::exception_ptr failure) const;
  static StorageFailure _diagnosticHttp(int status, bool discovery = false);

  // The job bracket and its checks.
  void _begin(Allowed jobAllowed = {});
  void _finish();
  void _check() const;
  void _validateLocalEndpoint(const ProviderConfig& config) const;
  // Cancels whatever runs; on an idle instance it lasts until a job begins.
  void cancel() override;
  bool running() const override { return busy_; }

  // The request body, its keys in the order providers are sent them.
  core::json::Value requestBody(const ProviderConfig& config, const QString& systemPrompt,
                                const core::json::Value& chunk, core::json::Value content,
                                bool useConfiguredBudget) const;

  static StorageFailure busyFailure() { return {"busy", "Another provider job is active."}; }
  static StorageFailure localEndpointFailure() { return {"local_endpoint", "Local model endpoint is invalid."}; }
  static StorageFailure pausedFailure();
  static StorageFailure cancelledFailure() {
    return {"cancelled", "Provider processing cancelled. Saved drafts are retained."};
  }
  static StorageFailure timeoutFailure() {
    return {"provider_timeout", "The provider stopped responding. Saved drafts are retained; retry to continue."};
  }
  static StorageFailure httpFailure(int status);
  static StorageFailure errorFailure() {
    return {"provider_error", "The provider reported an error. Saved drafts are retained."};
  }
  static StorageFailure bodyLimitFailure() {
    return {"provider_output_limit", "The provider response was too large. Saved drafts are retained."};
  }
  static StorageFailure textLimitFailure() {
    return {"provider_output_limit", "The provider exceeded the output limit. The saved draft is retained."};
  }
  static StorageFailure truncatedFailure() {
    return {"provider_truncated",
            "The provider reached its output limit. The unfinished draft is saved; retry or adjust provider options."};
  }
  static StorageFailure incompleteFailure() {
    return {"provider_incomplete", "The provider did not finish a text response. Any draft is saved; retry to continue."};
  }

 private:
  struct Request;
  // The failure a job reports: a pause, cancellation or timeout first,
  // then a StorageFailure unchanged, else the calling path's failure.
  StorageFailure jobFailure(std::exception_ptr failure, const StorageFailure& unnamed) const;
  QCoro::Task<> runPart(const ProviderConfig& config, std::optional<QString> key, const core::json::Value& request,
                        std::size_t index, std::size_t count, core::json::Value part,
                        std::optional<core::json::Value> documentInput, Checkpoint checkpoint);
  QCoro::Task<> generateStage(ProviderConfig config, std::optional<QString> key, GenerationSession& session,
                              core::json::Value prepared, std::function<QCoro::Task<>(std::size_t, QString, bool)> checkpoints);
  std::function<QCoro::Task<>(core::json::Value, std::function<QCoro::Task<>(std::size_t, QString, bool)>)> stageOf(
      const ProviderConfig& config, std::optional<QString> key, GenerationSession& session);
  std::function<void()> stopTest();

  // Reading one answer.
  QCoro::Task<> readAnswer(Request& request, std::shared_ptr<HttpExchange> exchange, bool streamed,
                           std::int64_t responseLimit, bool idleDeadline);
  bool streamPiece(Request& request, const QByteArray& piece);
  bool streamLine(Request& request, std::string_view line);
  bool endEvent(Request& request);
  void streamEnd(Request& request);
  void endRules(const Request& request) const;
  void save(Request& request, bool complete);
  void startDeadline(Request& request, const std::shared_ptr<HttpExchange>& exchange, channel::Clock::Duration length);
  void stopDeadline(Request& request);
  void closeCurrent();
  // The check's time limit ran out.
  void expireDiagnostic();
  QCoro::Task<core::json::Value> connectionBody(ProviderConfig config, std::optional<QString> key);
  QCoro::Task<core::json::Value> modelListBody(ProviderConfig config, std::optional<QString> key);

  NotebookApi& backend_;
  core::json::Value openConfiguration_;
  Allowed allowed_;
  ProviderKeys& keys_;
  StatusSink onStatus_;
  channel::Clock& clock_;
  LocalInput localInput_;
  std::unique_ptr<AttachmentPreparation> ownAttachments_;
  AttachmentPreparation* attachments_;

  std::shared_ptr<HttpExchange> current_;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool paused_ = false;
  Allowed jobAllowed_;
  bool busy_ = false;
  std::optional<channel::Clock::TimerId> watcher_;
};

}  // namespace zelvan::ui
