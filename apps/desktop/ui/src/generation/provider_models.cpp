#include "generation/provider_models.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachments/attachment_extraction.h"
#include "engine/backend.h"
#include "engine/format_error.h"
#include "engine/http_exchange.h"
#include "engine/model_input.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "generation/generation_checkpoint_queue.h"
#include "generation/generation_session.h"
#include "json/parse.h"
#include "json/write.h"

namespace zelvan::ui {

using core::json::Value;

// A member of each request's state, so not file-local.
namespace provider_reading {

// Checks that a text is UTF-8 as it arrives in pieces: a sequence may be
// cut between two of them.
class Utf8Check {
 public:
  bool feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      // Runs of ASCII, eight bytes at a time.
      if (need_ == 0) {
        while (i + 8 <= size) {
          std::uint64_t word;
          std::memcpy(&word, data + i, 8);
          if ((word & 0x8080808080808080ull) != 0) break;
          i += 8;
        }
        if (i == size) break;
      }
      const auto byte = static_cast<unsigned char>(data[i]);
      if (need_ == 0) {
        if (byte < 0x80) continue;
        if (!lead(byte)) return false;
      } else {
        if (byte < low_ || byte > high_) return false;
        low_ = 0x80;
        high_ = 0xBF;
        --need_;
      }
    }
    return true;
  }
  bool complete() const { return need_ == 0; }

 private:
  bool lead(unsigned char byte) {
    low_ = 0x80;
    high_ = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      need_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      need_ = 2;
      if (byte == 0xE0) low_ = 0xA0;
      if (byte == 0xED) high_ = 0x9F;  // no surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      need_ = 3;
      if (byte == 0xF0) low_ = 0x90;
      if (byte == 0xF4) high_ = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    return true;
  }
  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
};

}  // namespace provider_reading

using provider_reading::Utf8Check;

namespace {

constexpr std::int64_t kDefaultNoteChunkBytes = 8192;
constexpr std::int64_t kDefaultOutputTokens = 512;
constexpr std::int64_t kPromptHeadroom = 1024;

const Value* providerMember(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const Value* found = map.find(key);
  return found == nullptr || found->is_null() ? nullptr : found;
}

std::string providerText(const Value& map, std::string_view key) {
  const Value* value = providerMember(map, key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

void requireUtf8(Utf8Check& check, const char* data, std::size_t size) {
  if (!check.feed(data, size)) throw FormatError("The provider answer is not UTF-8 text.");
}

std::string_view trimmedView(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

ProviderModels::Checkpoint checkpointAt(ProviderModels::PartCheckpoint onCheckpoint, std::size_t index) {
  return [onCheckpoint = std::move(onCheckpoint), index](QString text, bool complete) {
    return onCheckpoint(std::int64_t(index), std::move(text), complete);
  };
}

ProviderModels::Checkpoint sessionCheckpoint(GenerationSession::CheckpointFunction checkpoint, std::size_t position) {
  return [checkpoint = std::move(checkpoint), position](QString text, bool complete) {
    return checkpoint(position, std::move(text), complete);
  };
}

StorageFailure unnamedPreparedFailure() {
  return {"provider_failed", "The provider request failed. Saved drafts are retained; retry to continue."};
}

StorageFailure unnamedDocumentFailure() {
  return {"provider_failed",
          "The provider request failed. Check its connection and settings. Saved drafts are retained."};
}

}  // namespace

// --- One request's reading state ---

struct ProviderModels::Request {
  QString text;
  // Text only grows, so the last saved text is told by its length.
  qsizetype savedLength = 0;
  std::int64_t lastSaveNs = 0;
  std::optional<std::string> finishReason;
  bool done = false;
  std::vector<std::string> dataLines;
  std::string line;
  bool afterCarriageReturn = false;
  Utf8Check utf8;
  std::optional<GenerationCheckpointQueue> queue;
  std::optional<channel::Clock::TimerId> deadline;
};

namespace {

void appendAnswer(QString& text, std::string_view piece) {
  if (piece.empty()) return;
  const QString added = QString::fromUtf8(piece.data(), qsizetype(piece.size()));
  const qsizetype room = ProviderModels::kTextLimit - text.size();
  if (added.size() <= room) {
    text += added;
    return;
  }
  qsizetype cut = room;
  // A character is never split in two.
  if (cut > 0 && added.at(cut - 1).isHighSurrogate()) --cut;
  text += QStringView(added).left(cut);
  throw ProviderModels::textLimitFailure();
}

const Value* objectMember(const Value& map, std::string_view key) {
  const Value* value = providerMember(map, key);
  if (value != nullptr && !value->is_object()) throw FormatError("The provider answer has an unexpected form.");
  return value;
}

// Takes a streamed chunk or a whole answer into the request.
template <class Request>
void acceptAnswer(Request& request, const Value& answer, bool streamed) {
  if (!answer.is_object()) throw FormatError("The provider answer is not an object.");
  if (providerMember(answer, "error") != nullptr) throw ProviderModels::errorFailure();
  const Value* choices = providerMember(answer, "choices");
  if (choices == nullptr) return;
  if (!choices->is_array()) throw FormatError("The provider answer has an unexpected form.");
  const Value* choice = nullptr;
  for (const Value& element : choices->as_array()) {
    if (!element.is_object()) throw FormatError("The provider answer has an unexpected form.");
    const Value* index = providerMember(element, "index");
    if (index == nullptr || (index->is_integer() && index->to_i64() == 0)) {
      choice = &element;
      break;
    }
  }
  if (choice == nullptr) return;
  const Value* message = objectMember(*choice, streamed ? "delta" : "message");
  const Value* content = message != nullptr ? providerMember(*message, "content") : nullptr;
  if (content != nullptr && content->is_string()) {
    appendAnswer(request.text, content->as_string());
  } else if (content != nullptr && content->is_array()) {
    for (const Value& part : content->as_array()) {
      if (!part.is_object()) continue;
      const Value* type = part.find("type");
      const Value* text = part.find("text");
      if (type != nullptr && type->is_string() && type->as_string() == "text" && text != nullptr && text->is_string()) {
        appendAnswer(request.text, text->as_string());
      }
    }
  }
  const Value* reason = choice->find("finish_reason");
  if (reason != nullptr && reason->is_string()) request.finishReason = reason->as_string();
}

}  // namespace

// --- Construction and the job bracket ---

ProviderModels::ProviderModels(NotebookApi& backend, Value openConfiguration, Allowed allowed, ProviderKeys& keys,
                               StatusSink onStatus, channel::Clock& clock, LocalInput localInput,
                               AttachmentPreparation* attachments)
    : backend_(backend),
      openConfiguration_(std::move(openConfiguration)),
      allowed_(std::move(allowed)),
      keys_(keys),
      onStatus_(std::move(onStatus)),
      clock_(clock),
      localInput_(std::move(localInput)),
      attachments_(attachments) {
  if (attachments_ == nullptr) {
    ownAttachments_ = std::make_unique<AttachmentExtraction>(backend_);
    attachments_ = ownAttachments_.get();
  }
}

ProviderModels::~ProviderModels() {
  if (watcher_) clock_.stop(*watcher_);
  closeCurrent();
}

StorageFailure ProviderModels::pausedFailure() {
  return {"provider_paused",
          QString::fromUtf8("Provider processing is paused by this device\u2019s privacy or recording settings. "
                            "Saved drafts are retained.")};
}

StorageFailure ProviderModels::httpFailure(int status) {
  return {"provider_http", QStringLiteral("Provider returned HTTP %1. Check the address, model and API key. Saved "
                                          "drafts are retained.")
                               .arg(status)};
}

void ProviderModels::closeCurrent() {
  if (current_) current_->abort();
}

void ProviderModels::_check() const {
  if (paused_ || !allowed_ || !allowed_() || (jobAllowed_ && !jobAllowed_())) throw pausedFailure();
  if (cancelled_) throw cancelledFailure();
  if (timedOut_) throw timeoutFailure();
}

void ProviderModels::_begin(Allowed jobAllowed) {
  if (busy_) throw busyFailure();
  cancelled_ = false;
  timedOut_ = false;
  paused_ = false;
  jobAllowed_ = std::move(jobAllowed);
  try {
    _check();
  } catch (...) {
    jobAllowed_ = {};
    throw;
  }
  busy_ = true;
  watcher_ = clock_.periodic(kWatchInterval, [this]() {
    const bool allowed = allowed_ && allowed_();
    if (allowed && (!jobAllowed_ || jobAllowed_())) return;
    paused_ = true;
    closeCurrent();
  });
}

void ProviderModels::_finish() {
  if (watcher_) clock_.stop(*std::exchange(watcher_, std::nullopt));
  closeCurrent();
  current_.reset();
  jobAllowed_ = {};
  busy_ = false;
  if (onStatus_) onStatus_(QString());
}

void ProviderModels::cancel() {
  cancelled_ = true;
  closeCurrent();
}

void ProviderModels::_validateLocalEndpoint(const ProviderConfig& config) const {
  if (!localInput_) return;
  const QUrl url(config.baseUrl());
  if (url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1") ||
      url.path() != QLatin1String("/v1/chat/completions")) {
    throw localEndpointFailure();
  }
}

StorageFailure ProviderModels::jobFailure(std::exception_ptr failure, const StorageFailure& unnamed) const {
  try {
    _check();
  } catch (const StorageFailure& reason) {
    return reason;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& named) {
    return named;
  } catch (...) {
    return unnamed;
  }
}

// --- Jobs ---

QCoro::Task<> ProviderModels::runPart(const ProviderConfig& config, std::optional<QString> key, const Value& request,
                                      std::size_t index, std::size_t count, Value part,
                                      std::optional<Value> documentInput, Checkpoint checkpoint) {
  _check();
  if (onStatus_) {
    onStatus_(QStringLiteral("Notes with %1: %2/%3")
                  .arg(config.model(), QString::number(index + 1), QString::number(count)));
  }
  const Value* own = providerMember(part, "system_prompt");
  const Value* prompt = own != nullptr ? own : providerMember(request, "system_prompt");
  if (prompt == nullptr || !prompt->is_string()) throw FormatError("The part has no system prompt.");
  CompleteOptions options;
  options.documentInput = std::move(documentInput);
  QString systemPrompt = QString::fromStdString(prompt->as_string());
  co_await _complete(config, std::move(key), std::move(systemPrompt), std::move(part), std::move(checkpoint),
                     std::move(options));
}

QCoro::Task<> ProviderModels::generatePrepared(ProviderConfig config, Value request, PartCheckpoint onCheckpoint,
                                               Allowed jobAllowed) {
  // Refusals before the job has begun leave a running job alone.
  _validateLocalEndpoint(config);
  _begin(std::move(jobAllowed));
  std::exception_ptr failure;
  try {
    const std::optional<QString> key = co_await keys_.read(config);
    _check();
    const Value* chunks = providerMember(request, "chunks");
    if (chunks == nullptr || !chunks->is_array()) throw FormatError("The request has no parts.");
    const std::size_t count = chunks->as_array().size();
    for (std::size_t index = 0; index < count; ++index) {
      Value part = chunks->as_array()[index];
      Checkpoint checkpoint = checkpointAt(onCheckpoint, index);
      co_await runPart(config, key, request, index, count, std::move(part), std::nullopt, std::move(checkpoint));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const StorageFailure reported = jobFailure(failure, unnamedPreparedFailure());
    _finish();
    throw reported;
  }
  _finish();
}

QCoro::Task<> ProviderModels::generateStage(ProviderConfig config, std::optional<QString> key,
                                            GenerationSession& session, Value prepared,
                                            GenerationSession::CheckpointFunction checkpoints) {
  const Value* chunks = providerMember(prepared, "chunks");
  if (chunks == nullptr || !chunks->is_array()) throw FormatError("The request has no parts.");
  const std::size_t count = chunks->as_array().size();
  for (std::size_t position = 0; position < count; ++position) {
    std::exception_ptr failure;
    try {
      Value part = chunks->as_array()[position];
      std::optional<Value> input;
      if (config.vision()) {
        _check();
        const GenerationSession::Stop stop = stopTest();
        part = co_await session.hydrateImages(position, std::move(part), stop);
        input = co_await imageModelInput(part, stop);
      }
      Checkpoint checkpoint = sessionCheckpoint(checkpoints, position);
      co_await runPart(config, key, prepared, position, count, std::move(part), std::move(input),
                       std::move(checkpoint));
    } catch (...) {
      failure = std::current_exception();
    }
    // Images are let go after every part, whatever became of it.
    if (failure) {
      try {
        co_await session.releaseImages();
      } catch (...) {
        logCaught();
      }
      std::rethrow_exception(failure);
    }
    co_await session.releaseImages();
  }
}

GenerationSession::Stop ProviderModels::stopTest() {
  return [this]() { _check(); };
}

GenerationSession::Stage ProviderModels::stageOf(const ProviderConfig& config, std::optional<QString> key,
                                                 GenerationSession& session) {
  return [this, config, key = std::move(key), &session](Value prepared,
                                                        GenerationSession::CheckpointFunction checkpoints) {
    return generateStage(config, key, session, std::move(prepared), std::move(checkpoints));
  };
}

QCoro::Task<> ProviderModels::_generate(ProviderConfig config, QString documentId) {
  _begin();
  std::exception_ptr failure;
  try {
    const std::optional<QString> key = co_await keys_.read(config);
    _check();
    std::int64_t noteChunkBytes = kDefaultNoteChunkBytes;
    const Value* configured = providerMember(openConfiguration_, "note_chunk_bytes");
    if (configured != nullptr && configured->is_integer() && configured->to_i64()) noteChunkBytes = *configured->to_i64();
    const std::int64_t budget =
        config.contextTokens() - config.outputTokens().value_or(kDefaultOutputTokens) - kPromptHeadroom;
    const std::int64_t chunkBytes = std::min(noteChunkBytes, budget);
    GenerationTarget target;
    target.vision = config.vision();
    target.attachments = attachments_;
    std::optional<QString> document(std::move(documentId));
    QString modelId = config.generationId();
    std::unique_ptr<GenerationSession> session = co_await GenerationSession::begin(
        backend_, clock_, chunkBytes, config.contextTokens(), document, modelId, std::move(target));
    _check();
    GenerationSession::Stage stage = stageOf(config, key, *session);
    co_await session->run(std::move(stage));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const StorageFailure reported = jobFailure(failure, unnamedDocumentFailure());
    _finish();
    throw reported;
  }
  _finish();
}

// --- One chat request ---

Value ProviderModels::requestBody(const ProviderConfig& config, const QString& systemPrompt, const Value& chunk,
                                  Value content, bool useConfiguredBudget) const {
  Value body = Value::object();
  const bool plainTranslation = providerText(chunk, "output_contract") == "translation-plain-v1";
  if (config.options().is_object()) {
    for (const auto& option : config.options().as_object()) {
      if (plainTranslation && option.name == "response_format") continue;
      body.set(option.name, option.value);
    }
  }
  body.set("model", config.model().toStdString());
  body.set("stream", config.stream());
  const std::string budgetKey = config.tokenParameter().toStdString();
  const Value* partBudget = providerMember(chunk, "max_output_tokens");
  if (!useConfiguredBudget) {
    body.set(budgetKey, partBudget != nullptr ? *partBudget : Value());
  } else if (config.outputTokens()) {
    body.set(budgetKey, *config.outputTokens());
  } else if (localInput_) {
    body.set(budgetKey, partBudget != nullptr ? *partBudget : Value());
  }
  Value system = Value::object();
  system.set("role", "system");
  system.set("content", systemPrompt.toStdString());
  Value user = Value::object();
  user.set("role", "user");
  user.set("content", std::move(content));
  Value messages = Value::array();
  messages.push(std::move(system));
  messages.push(std::move(user));
  body.set("messages", std::move(messages));
  return body;
}

namespace {

// The authentication header of the configuration, when there is a key.
void addKeyHeader(HttpRequest& request, const ProviderConfig& config, const std::optional<QString>& apiKey) {
  if (!apiKey || apiKey->isEmpty()) return;
  if (config.authentication() == QLatin1String("api-key")) {
    request.headers.emplace_back("api-key", apiKey->toUtf8());
  } else {
    request.headers.emplace_back("authorization", "Bearer " + apiKey->toUtf8());
  }
}

HttpRequest chatRequest(const ProviderConfig& config, const std::optional<QString>& apiKey, const Value& body) {
  std::optional<std::string> text = core::json::write(body);
  if (!text) throw FormatError("The request holds a number that JSON cannot carry.");
  HttpRequest request;
  request.method = "POST";
  request.url = QUrl(config.baseUrl());
  request.headers.emplace_back("content-type", "application/json; charset=utf-8");
  request.headers.emplace_back("accept", "text/event-stream, application/json");
  addKeyHeader(request, config, apiKey);
  request.body = QByteArray(text->data(), qsizetype(text->size()));
  return request;
}

GenerationCheckpointQueue::Writer queueWriter(ProviderModels::Checkpoint onCheckpoint) {
  return [onCheckpoint = std::move(onCheckpoint)](QString raw, bool complete) {
    return onCheckpoint(std::move(raw), complete);
  };
}

std::function<void()> closer(const std::shared_ptr<HttpExchange>& exchange) {
  return [weak = std::weak_ptr<HttpExchange>(exchange)]() {
    if (const auto client = weak.lock()) client->abort();
  };
}

}  // namespace

void ProviderModels::save(Request& request, bool complete) {
  if (request.text.size() == request.savedLength && !complete) return;
  request.queue->add(request.text, complete);
  request.savedLength = request.text.size();
  request.lastSaveNs = clock_.monotonicNs();
}

void ProviderModels::startDeadline(Request& request, const std::shared_ptr<HttpExchange>& exchange,
                                   channel::Clock::Duration length) {
  stopDeadline(request);
  request.deadline = clock_.oneShot(length, [this, close = closer(exchange)]() {
    timedOut_ = true;
    close();
  });
}

void ProviderModels::stopDeadline(Request& request) {
  if (request.deadline) clock_.stop(*std::exchange(request.deadline, std::nullopt));
}

// One event of the stream; true when the reading should stop.
bool ProviderModels::endEvent(Request& request) {
  if (request.dataLines.empty()) return false;
  std::string joined;
  if (request.dataLines.size() == 1) {
    joined = std::move(request.dataLines.front());
  } else {
    for (std::size_t i = 0; i < request.dataLines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += request.dataLines[i];
    }
  }
  request.dataLines.clear();
  if (trimmedView(joined) == "[DONE]") {
    request.done = true;
  } else {
    auto parsed = core::json::parse(joined);
    if (!parsed) throw FormatError("The provider sent an event that is not JSON.");
    acceptAnswer(request, *parsed, true);
    if (clock_.monotonicNs() - request.lastSaveNs >= std::chrono::nanoseconds(kCheckpointInterval).count()) {
      save(request, false);
    }
  }
  return request.done || request.finishReason.has_value();
}

bool ProviderModels::streamLine(Request& request, std::string_view line) {
  _check();
  if (line.empty()) return endEvent(request);
  if (line.starts_with("data:")) {
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    request.dataLines.emplace_back(line);
  }
  return false;
}

bool ProviderModels::streamPiece(Request& request, const QByteArray& piece) {
  const char* data = piece.constData();
  const std::size_t size = std::size_t(piece.size());
  std::size_t position = 0;
  if (request.afterCarriageReturn && size > 0 && data[0] == '\n') position = 1;
  request.afterCarriageReturn = false;
  requireUtf8(request.utf8, data, position);
  while (position < size) {
    const void* feed = std::memchr(data + position, '\n', size - position);
    std::size_t end = feed != nullptr ? std::size_t(static_cast<const char*>(feed) - data) : size;
    if (const void* carriage = std::memchr(data + position, '\r', end - position)) {
      end = std::size_t(static_cast<const char*>(carriage) - data);
    }
    if (end == size) {
      requireUtf8(request.utf8, data + position, size - position);
      request.line.append(data + position, size - position);
      return false;
    }
    std::size_t next = end + 1;
    if (data[end] == '\r') {
      if (next == size) {
        request.afterCarriageReturn = true;
      } else if (data[next] == '\n') {
        ++next;
      }
    }
    requireUtf8(request.utf8, data + position, next - position);
    bool stop = false;
    if (request.line.empty()) {
      stop = streamLine(request, std::string_view(data + position, end - position));
    } else {
      request.line.append(data + position, end - position);
      const std::string line = std::exchange(request.line, std::string());
      stop = streamLine(request, line);
    }
    if (stop) return true;
    position = next;
  }
  return false;
}

void ProviderModels::streamEnd(Request& request) {
  if (!request.line.empty()) {
    const std::string line = std::exchange(request.line, std::string());
    if (streamLine(request, line)) return;
  }
  endEvent(request);
}

QCoro::Task<> ProviderModels::readAnswer(Request& request, std::shared_ptr<HttpExchange> exchange, bool streamed,
                                         std::int64_t responseLimit, bool idleDeadline) {
  std::int64_t received = 0;
  QByteArray whole;
  for (;;) {
    std::optional<QByteArray> piece = co_await exchange->nextPiece();
    if (!piece) break;
    _check();
    received += piece->size();
    if (received > responseLimit) throw bodyLimitFailure();
    if (idleDeadline) startDeadline(request, exchange, kIdleTimeout);
    if (streamed) {
      if (streamPiece(request, *piece)) co_return;
    } else {
      requireUtf8(request.utf8, piece->constData(), std::size_t(piece->size()));
      whole.append(*piece);
    }
  }
  if (!request.utf8.complete()) throw FormatError("The provider answer is not UTF-8 text.");
  if (streamed) {
    streamEnd(request);
    co_return;
  }
  auto parsed = core::json::parse(std::string_view(whole.constData(), std::size_t(whole.size())));
  if (!parsed) throw FormatError("The provider answer is not JSON.");
  acceptAnswer(request, *parsed, false);
  request.done = true;
}

void ProviderModels::endRules(const Request& request) const {
  _check();
  if (request.finishReason == "length") throw truncatedFailure();
  if (request.text.trimmed().isEmpty() || (!request.done && !request.finishReason)) throw incompleteFailure();
  if (request.finishReason && *request.finishReason != "stop") throw incompleteFailure();
}

QCoro::Task<> ProviderModels::_complete(ProviderConfig config, std::optional<QString> apiKey, QString systemPrompt,
                                        Value chunk, Checkpoint onCheckpoint, CompleteOptions options) {
  _check();
  _validateLocalEndpoint(config);
  Value content;
  if (options.documentInput) {
    content = std::move(*options.documentInput);
  } else if (localInput_) {
    content = co_await localInput_(chunk);
  } else {
    content = Value(textModelInput(chunk).toStdString());
  }
  _check();
  const Value body = requestBody(config, systemPrompt, chunk, std::move(content), options.useConfiguredBudget);
  HttpRequest http = chatRequest(config, apiKey, body);

  auto exchange = std::make_shared<HttpExchange>(clock_, std::move(http));
  current_ = exchange;
  Request request;
  const bool idleDeadline = !options.requestTimeout.has_value();
  const channel::Clock::Duration deadline = options.requestTimeout.value_or(kIdleTimeout);
  startDeadline(request, exchange, deadline);
  request.lastSaveNs = clock_.monotonicNs();
  request.queue.emplace(queueWriter(std::move(onCheckpoint)), closer(exchange));

  std::exception_ptr failure;
  try {
    co_await exchange->sent();
    _check();
    const HttpHead head = co_await exchange->head();
    _check();
    if (head.status != 200) throw httpFailure(head.status);
    request.finishReason.reset();
    request.done = false;
    const bool streamed = head.mediaType == "text/event-stream";
    co_await readAnswer(request, exchange, streamed, options.responseLimit, idleDeadline);
    endRules(request);
  } catch (...) {
    failure = std::current_exception();
  }
  stopDeadline(request);
  exchange->abort();
  if (!failure) {
    try {
      save(request, true);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      try {
        co_await request.queue->flush();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (current_ == exchange) current_.reset();
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (current_ == exchange) current_.reset();
  if (!request.text.isEmpty() && request.text.size() != request.savedLength) {
    try {
      save(request, false);
    } catch (...) {
      logCaught();
    }
  }
  try {
    co_await request.queue->flush();
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(failure);
}

// --- Checks of the settings screen ---

namespace {

const char* const kConnectionPrompt = "This is a connection test. Respond briefly; use JSON if required.";
const char* const kConnectionQuestion = "Reply with OK, or {\"ok\":true} if JSON is required.";
constexpr qsizetype kLongestKey = 8192;
constexpr std::size_t kMostModelIds = 512;
constexpr qsizetype kLongestModelId = 256;

StorageFailure diagnosticKeyFailure() { return {"provider_key", "Enter a valid API key."}; }
StorageFailure diagnosticTimeoutFailure() {
  return {"provider_timeout", "The provider check timed out. You can still save these settings."};
}
StorageFailure modelListFailure() {
  return {"provider_models", "The model list was not recognized. Enter the model ID manually."};
}

}  // namespace

// The stored key, read by a task of its own so that the check's timer can
// give up on it (a named namespace: a coroutine frame holds it).
namespace diagnostic_parts {
struct DiagnosticKeyRead {
  Latch ready;
  bool done = false;
  std::optional<QString> key;
  std::exception_ptr failure;
};
}  // namespace diagnostic_parts
using diagnostic_parts::DiagnosticKeyRead;

namespace {

QCoro::Task<> readDiagnosticKey(ProviderKeys& keys, ProviderConfig config, std::shared_ptr<DiagnosticKeyRead> read) {
  try {
    read->key = co_await keys.read(config);
  } catch (...) {
    read->failure = std::current_exception();
  }
  read->done = true;
  read->ready.open();
}

// The model list's address: the final "/chat/completions" of the path
// replaced by "/models".
QUrl modelListUrl(const ProviderConfig& config) {
  QUrl url(config.baseUrl());
  QString path = url.path();
  const QString suffix = QStringLiteral("/chat/completions");
  if (path.endsWith(suffix)) path.chop(suffix.size());
  url.setPath(path + QStringLiteral("/models"));
  return url;
}

bool usableModelId(const QString& id) {
  const qsizetype length = id.toUcs4().size();
  if (length < 1 || length > kLongestModelId) return false;
  for (const QChar c : id) {
    if (c.unicode() <= 0x1f || c.unicode() == 0x7f) return false;
  }
  return true;
}

std::vector<QString> modelIdsOf(const Value& answer) {
  const Value* data = answer.is_object() ? answer.find("data") : nullptr;
  if (data == nullptr || !data->is_array()) throw modelListFailure();
  std::vector<QString> ids;
  std::set<QString> seen;
  for (const Value& element : data->as_array()) {
    if (seen.size() >= kMostModelIds) break;
    const Value* id = element.is_object() ? element.find("id") : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    const QString text = QString::fromStdString(id->as_string());
    if (usableModelId(text) && seen.insert(text).second) ids.push_back(text);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

QCoro::Task<> ignoreCheckpoint(QString, bool) { co_return; }

// The check's time limit, which also gives up on a key read.
channel::Clock::TimerId startDiagnosticTimer(channel::Clock& clock, std::function<void()> expire,
                                             std::shared_ptr<DiagnosticKeyRead> read) {
  return clock.oneShot(ProviderModels::_diagnosticTimeout, [expire = std::move(expire), read]() {
    expire();
    read->ready.open();
  });
}

}  // namespace

void ProviderModels::expireDiagnostic() {
  timedOut_ = true;
  closeCurrent();
}

StorageFailure ProviderModels::_diagnosticHttp(int status, bool discovery) {
  QString text;
  if (status == 401 || status == 403) {
    text = QStringLiteral("The provider did not accept access. Check the API key and its permissions.");
  } else if ((status == 404 || status == 405) && discovery) {
    text = QStringLiteral("This provider does not expose a model list. Enter the model ID manually.");
  } else if (status == 404) {
    text = QStringLiteral("The API address or model was not found. Check both fields.");
  } else if (status >= 300 && status <= 399) {
    text = QStringLiteral(
        "The provider redirected the request. Enter its final API address; credentials were not forwarded.");
  } else if (status == 429) {
    text = QStringLiteral("The provider is rate limited or has no available quota. Try again later.");
  } else {
    text = QStringLiteral("Provider returned HTTP %1. Check the address, model and compatibility options.").arg(status);
  }
  return {"provider_http", text};
}

StorageFailure ProviderModels::_diagnosticError(std::exception_ptr failure) const {
  try {
    _check();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& named) {
    const QString& code = named.code();
    if (code == "provider_timeout") return diagnosticTimeoutFailure();
    if (code == "cancelled") return {"cancelled", "Provider check cancelled."};
    if (code == "provider_paused") {
      return {"provider_paused",
              "Provider checks pause during recording or while device privacy settings block access."};
    }
    if (code == "provider_http") {
      static const QRegularExpression statusPattern(QStringLiteral("HTTP (\\d+)"));
      const QRegularExpressionMatch match = statusPattern.match(named.message());
      if (!match.hasMatch()) return named;
      return _diagnosticHttp(match.captured(1).toInt());
    }
    if (code == "provider_key" || code == "provider_models") return named;
    return {"provider_response",
            "The provider did not return a usable response. Check its model and compatibility options."};
  } catch (...) {
    return {"provider_connection",
            "Could not connect to this provider. Check the address, network and HTTPS certificate."};
  }
}

QCoro::Task<Value> ProviderModels::_diagnostic(ProviderConfig config, std::optional<QString> apiKey, bool readSaved,
                                               DiagnosticBody body) {
  // A refused start (another job, a pause) is passed on as it is: the
  // bracket belongs to whoever holds it.
  _begin();
  auto keyRead = std::make_shared<DiagnosticKeyRead>();
  const channel::Clock::TimerId timer =
      startDiagnosticTimer(clock_, std::bind(&ProviderModels::expireDiagnostic, this), keyRead);
  Value answer;
  std::exception_ptr failure;
  try {
    std::optional<QString> key = std::move(apiKey);
    if (!key && readSaved) {
      runDetached(readDiagnosticKey(keys_, config, keyRead));
      const Latch ready = keyRead->ready;
      co_await ready;
      if (!keyRead->done) throw diagnosticTimeoutFailure();
      if (keyRead->failure) std::rethrow_exception(keyRead->failure);
      key = keyRead->key;
    }
    _check();
    if (key && (key->size() > kLongestKey || key->contains(QLatin1Char('\r')) || key->contains(QLatin1Char('\n')))) {
      throw diagnosticKeyFailure();
    }
    answer = co_await body(std::move(key));
    _check();
  } catch (...) {
    failure = std::current_exception();
  }
  clock_.stop(timer);
  std::optional<StorageFailure> shown;
  if (failure) shown = _diagnosticError(failure);
  _finish();
  if (shown) throw *shown;
  co_return answer;
}

QCoro::Task<Value> ProviderModels::connectionBody(ProviderConfig config, std::optional<QString> key) {
  Value part = Value::object();
  part.set("max_output_tokens", 64);
  CompleteOptions options;
  options.documentInput = Value(kConnectionQuestion);
  options.requestTimeout = _diagnosticTimeout;
  options.responseLimit = kDiagnosticBodyLimit;
  options.useConfiguredBudget = false;
  const QString prompt = QString::fromUtf8(kConnectionPrompt);
  const Checkpoint ignored = ignoreCheckpoint;
  bool truncated = false;
  try {
    co_await _complete(std::move(config), std::move(key), prompt, std::move(part), ignored, std::move(options));
  } catch (const StorageFailure& failure) {
    if (failure.code() != "provider_truncated") throw;
    truncated = true;
  }
  if (!truncated) co_return Value("Connected. The provider answered a sample request.");
  _check();
  co_return Value("Connected. The provider accepted the sample request but reached its small output limit.");
}

QCoro::Task<Value> ProviderModels::modelListBody(ProviderConfig config, std::optional<QString> key) {
  HttpRequest request;
  request.method = "GET";
  request.url = modelListUrl(config);
  request.headers.emplace_back("accept", "application/json");
  addKeyHeader(request, config, key);
  auto exchange = std::make_shared<HttpExchange>(clock_, std::move(request), _diagnosticTimeout);
  current_ = exchange;
  co_await exchange->sent();
  _check();
  const HttpHead head = co_await exchange->head();
  _check();
  if (head.status != 200) throw _diagnosticHttp(head.status, true);
  QByteArray body;
  for (;;) {
    const std::optional<QByteArray> piece = co_await exchange->nextPiece();
    if (!piece) break;
    body += *piece;
    if (body.size() > kDiagnosticBodyLimit) throw bodyLimitFailure();
  }
  if (current_ == exchange) current_.reset();
  auto parsed = core::json::parse(std::string_view(body.constData(), std::size_t(body.size())));
  _check();
  if (!parsed) throw FormatError("The model list is not JSON.");
  Value ids = Value::array();
  for (const QString& id : modelIdsOf(*parsed)) ids.push(id.toStdString());
  co_return ids;
}

QCoro::Task<QString> ProviderModels::testConnection(ProviderConfig config, std::optional<QString> apiKey,
                                                    bool readSaved) {
  DiagnosticBody body = std::bind(&ProviderModels::connectionBody, this, config, std::placeholders::_1);
  const Value answer = co_await _diagnostic(std::move(config), std::move(apiKey), readSaved, std::move(body));
  co_return QString::fromStdString(answer.as_string());
}

QCoro::Task<std::vector<QString>> ProviderModels::discoverModels(ProviderConfig config, std::optional<QString> apiKey,
                                                                 bool readSaved) {
  DiagnosticBody body = std::bind(&ProviderModels::modelListBody, this, config, std::placeholders::_1);
  const Value answer = co_await _diagnostic(std::move(config), std::move(apiKey), readSaved, std::move(body));
  std::vector<QString> ids;
  for (const Value& id : answer.as_array()) ids.push_back(QString::fromStdString(id.as_string()));
  co_return ids;
}

}  // namespace zelvan::ui
