/*
 * Runs a notes stage against a child model server that lives only as long as the call to `run`.
 * Control passes from `run` through `findServer` to `serve`, which writes the key, starts the
 * process, polls it with `probe` and `pause`, and then sends the parts one after another. Failures
 * travel back to `run`, which turns them into one `StorageFailure` after the client, the process
 * and the folder have been dealt with in that order. The flags `cancelled_` and `exited_` are the
 * shared state: `cancel` and `serverExited` set them first and then wake whatever the job is
 * waiting on, and the job looks at them again after its waits.
 */
#include "local_models/local_llama_job.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "engine/backend.h"
#include "engine/format_error.h"
#include "engine/http_exchange.h"
#include "engine/model_input.h"
#include "engine/waits.h"
#include "generation/provider_models.h"
#include "json/parse.h"
#include "local_models/desktop_ai_install.h"
#include "local_models/desktop_model_catalogue.h"
#include "platform/random.h"
#include "text/secure.h"

namespace zelvan::ui {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// Lives in the frame of `run` and is lent to `serve` by reference, so the folder can still be
// removed after `serve` has thrown.
struct LocalLlamaJob::Run {
  std::unique_ptr<QTemporaryDir> folder;
  QString keyPath;
  QString key;
  QString alias;
  // Stays 0 until `serve` has picked a port; `probe` builds its address from it.
  quint16 port = 0;
  QString label;
  bool gpu = false;
  // The provider client is built on this object, so `run` drops `provider_` before the `Run` goes
  // out of scope.
  std::unique_ptr<LocalLlamaJob::LocalKey> keys;
};

namespace {

// A fallback for a plan without "context_tokens", not a floor: a plan that says 1024 is passed on
// as 1024.
constexpr std::int64_t kLlamaFewestContext = 2048;
constexpr std::size_t kLlamaKeyBytes = 32;
constexpr std::size_t kLlamaAliasBytes = 16;

// A JSON null counts as absent, as does a lookup in something that is not an object, so callers
// have a single case to test.
const Value* llamaMember(const Value& map, std::string_view key) {
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found == nullptr || found->is_null() ? nullptr : found;
}

// A member of another type gives the fallback too. With "projector_path" null the result is the
// empty string, which later means no projector.
QString llamaText(const Value& map, std::string_view key, const QString& fallback = {}) {
  const Value* found = llamaMember(map, key);
  return found != nullptr && found->is_string() ? QString::fromStdString(found->as_string()) : fallback;
}

// A number that is not an integer, or that `to_i64` cannot give, ends in the fallback rather than
// in an error.
std::int64_t llamaInteger(const Value& map, std::string_view key, std::int64_t fallback) {
  const Value* found = llamaMember(map, key);
  const std::optional<std::int64_t> value = found != nullptr && found->is_integer() ? found->to_i64() : std::nullopt;
  return value.value_or(fallback);
}

// A path relative to the runtime root, without a ".." step.
bool llamaInsideRoot(const QString& path) {
  // The backslash test stands beside `isAbsolutePath` because that call does not treat a leading
  // backslash as absolute on Unix.
  if (path.isEmpty() || QDir::isAbsolutePath(path) || path.startsWith(QLatin1Char('\\'))) return false;
  // Splitting at both kinds of slash compares whole steps, so "a/../b" is refused while a name
  // such as "a..b" passes.
  for (const QString& step : path.split(QRegularExpression(QStringLiteral("[/\\\\]")))) {
    if (step == QLatin1String("..")) return false;
  }
  return true;
}

// The key's bytes from the secure random source, its text and the alias.
void makeLlamaKey(QString& key, QString& alias) {
  // 32 bytes become 44 characters of base64 with one "=" at the end. The alias takes 16 bytes
  // without padding, 22 characters, and is 30 long with its prefix.
  std::array<std::uint8_t, kLlamaKeyBytes> bytes{};
  if (!core::platform::random_bytes(bytes)) throw LocalLlamaJob::stoppedFailure();
  QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  key = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding));
  alias = QStringLiteral("quadrel-") +
          QString::fromLatin1(raw.left(kLlamaAliasBytes).toBase64(QByteArray::Base64UrlEncoding |
                                                            QByteArray::OmitTrailingEquals));
  // Both raw buffers are overwritten once the two texts exist; the texts themselves go on in
  // `Run`.
  core::text::wipe(bytes.data(), bytes.size());
  core::text::wipe(raw.data(), static_cast<std::size_t>(raw.size()));
}

// Writes the key to a new file that only its owner may read.
void writeLlamaKeyFile(const QString& path, const QString& key) {
  const QByteArray name = QFile::encodeName(path);
  // `O_EXCL` makes the call fail if the name already exists, and the mode is given at creation so
  // that there is no moment with wider rights. `O_CLOEXEC` keeps the descriptor out of programs
  // started meanwhile.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw LocalLlamaJob::stoppedFailure();
  QByteArray text = key.toLatin1();
  qsizetype written = 0;
  // One `write` may take only part of the text, so the loop goes on from where it stopped. An
  // error or a zero leaves the loop early, and the length comparison below reports it.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.constData() + written, static_cast<std::size_t>(text.size() - written));
    if (n <= 0) break;
    written += n;
  }
  core::text::wipe(text.data(), static_cast<std::size_t>(text.size()));
  // `close` stands first so that the descriptor is released even after a short write. The key is
  // base64, one byte per character, so its length in characters equals the bytes expected.
  if (::close(fd) != 0 || written != key.size()) throw LocalLlamaJob::stoppedFailure();
}

// A port on the loopback address that the system had free a moment ago.
quint16 freeLlamaPort() {
  QTcpServer probe;
  // Port 0 asks the system to choose. The number must be read before `close`, after which the
  // socket no longer reports it.
  if (!probe.listen(QHostAddress::LocalHost, 0)) throw LocalLlamaJob::stoppedFailure();
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

// The list depends only on its arguments, apart from the thread count when the plan has none.
// `gpu` comes from the plan's "gpu_layers" being non-zero, not from the backend's name.
QStringList llamaServerArguments(const Value& model, const Value& plan, const QString& keyPath, const QString& alias,
                            quint16 port, bool gpu) {
  const QString projector = llamaText(model, "projector_path");
  QStringList out = {"--offline", "--no-webui", "--no-webui-mcp-proxy", "--log-disable",
                     "--host", "127.0.0.1", "--port", QString::number(port),
                     "--api-key-file", keyPath, "--alias", alias, "--model", llamaText(model, "path")};
  if (!projector.isEmpty()) out << "--mmproj" << projector;
  out << "--device" << (gpu ? llamaText(plan, "gpu_device") : QStringLiteral("none"));
  // The plan's layer count only switches the GPU on: a plan with 2 layers still sends 999, and one
  // with 0 sends 0.
  out << "--gpu-layers" << (gpu ? QStringLiteral("999") : QStringLiteral("0"));
  // Without this flag the projector would be free to use the GPU in a run meant for the processor.
  if (!gpu && !projector.isEmpty()) out << "--no-mmproj-offload";
  // `llamaServerConfig` reads the same member with the same fallback, so the server and its client
  // agree on the context length; change both together.
  out << "--ctx-size" << QString::number(llamaInteger(plan, "context_tokens", kLlamaFewestContext));
  out << "--threads" << QString::number(llamaInteger(plan, "threads", std::max(1, QThread::idealThreadCount())));
  out << "--parallel" << "1" << "--batch-size" << "256" << "--ubatch-size" << "128" << "--fit" << "off";
  // Custom models get a quantised key and value cache, which takes less memory than the f16 cache
  // of the others.
  if (isCustomDesktopModelId(llamaText(model, "id"))) {
    out << "--flash-attn" << "on" << "--cache-type-k" << "q8_0" << "--cache-type-v" << "q8_0";
  } else {
    out << "--flash-attn" << "auto" << "--cache-type-k" << "f16" << "--cache-type-v" << "f16";
  }
  out << "--image-max-tokens" << "1024" << "--reasoning" << "off";
  return out;
}

// The configuration of the running server's provider client.
ProviderConfig llamaServerConfig(quint16 port, const QString& alias, const Value& plan, const Value& prepared) {
  Value options = Value::object();
  options.set("temperature", Value::float64(0.0));
  // Set on every request, in addition to the server's own "--reasoning off".
  options.set("chat_template_kwargs", Value(Object{{"enable_thinking", false}}));
  // A missing, null or non-object schema leaves "response_format" out, and the answer is then not
  // bound to a format.
  if (const Value* schema = llamaMember(prepared, "output_schema"); schema != nullptr && schema->is_object()) {
    options.set("response_format", Value(Object{{"type", "json_schema"}, {"schema", *schema}}));
  }
  Value map = Value::object();
  map.set("base_url", QStringLiteral("http://127.0.0.1:%1/v1").arg(port).toStdString());
  map.set("model", alias.toStdString());
  map.set("context_tokens", llamaInteger(plan, "context_tokens", kLlamaFewestContext));
  map.set("stream", true);
  map.set("options", std::move(options));
  return ProviderConfig::fromJson(map);
}

// Whether a listing's "data" holds the alias.
bool llamaListsAlias(const QByteArray& body, const QString& alias) {
  // A body that does not parse counts as not listed, so the job asks again instead of failing.
  const auto parsed = core::json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!parsed) return false;
  const Value* data = llamaMember(*parsed, "data");
  if (data == nullptr || !data->is_array()) return false;
  const std::string wanted = alias.toStdString();
  for (const Value& entry : data->as_array()) {
    const Value* id = llamaMember(entry, "id");
    if (id != nullptr && id->is_string() && id->as_string() == wanted) return true;
  }
  return false;
}

// Aborts an exchange when its time is up.
struct LlamaProbeAbort {
  // Shared ownership keeps the exchange alive for as long as the timer may still fire.
  std::shared_ptr<HttpExchange> exchange;
  void operator()() const { exchange->abort(); }
};

// Opens a latch when called.
struct LlamaLatchOpener {
  Latch latch;
  void operator()() { latch.open(); }
};

// Opens when the process has ended or the grace time is over.
Latch whenLlamaServerEnded(QProcess& process, channel::Clock& clock, channel::Clock::Duration grace,
                std::optional<channel::Clock::TimerId>& timer) {
  // The copies captured by the two callbacks and the returned one open the same latch, so
  // whichever event comes first wakes the waiter.
  Latch ended;
  QObject::connect(&process, &QProcess::finished, &process, [ended](int, QProcess::ExitStatus) mutable { ended.open(); });
  timer = clock.oneShot(grace, [ended]() mutable { ended.open(); });
  // Looked at after connecting: a process that ended before then would send no further signal, and
  // the waiter would sit out the whole grace time.
  if (process.state() == QProcess::NotRunning) ended.open();
  return ended;
}

// Stores each draft of the part at its view position.
ProviderService::OnPart llamaDraftsAt(GenerationSession::CheckpointFunction checkpoint, std::size_t position) {
  // The client's own index is ignored. `serve` sends each part as a request with a single chunk,
  // so only `position` tells the parts apart.
  return [checkpoint = std::move(checkpoint), position](std::int64_t, QString raw, bool complete) {
    return checkpoint(position, std::move(raw), complete);
  };
}

}  // namespace

QCoro::Task<std::optional<QString>> LocalLlamaJob::LocalKey::read(const ProviderConfig&) {
  co_return std::optional<QString>(key_);
}

QCoro::Task<> LocalLlamaJob::LocalKey::write(const ProviderConfig&, std::optional<QString>) {
  // The unreachable `co_return` below makes this function a coroutine, so the exception is kept in
  // the task and appears when it is awaited.
  throw UnsupportedOperation("Ephemeral local key");
  co_return;
}

LocalLlamaJob::LocalLlamaJob(NotebookApi& backend, channel::Clock& clock) : backend_(backend), clock_(clock) {}

LocalLlamaJob::~LocalLlamaJob() {
  if (process_) {
    // Disconnecting first keeps the kill from calling `serverExited` on an object that is being
    // destroyed. The wait has no time limit, so no child outlives the job.
    process_->disconnect();
    process_->kill();
    process_->waitForFinished(-1);
  }
}

Value LocalLlamaJob::selected(const Value& settings) {
  // Settings without a "desktop_model" text fall back to this id; the model must still have an
  // entry under "desktop_models".
  const QString id = llamaText(settings, "desktop_model", QStringLiteral("qwen3.5-4b"));
  const Value* models = llamaMember(settings, "desktop_models");
  const Value* entry = models != nullptr && models->is_object() ? models->find(id.toStdString()) : nullptr;
  if (entry == nullptr || !entry->is_object()) throw modelUnavailable();
  Value model = *entry;
  // The id is the key of the entry, so it is written into the copy, replacing an "id" the entry
  // may have; `serve` needs it for the label and the cache choice.
  model.set("id", id.toStdString());
  return model;
}

void LocalLlamaJob::_check() const {
  if (cancelled_) throw cancelledFailure();
}

QCoro::Task<Value> LocalLlamaJob::_input(Value part) {
  ModelInputStop stop = stopTest();
  Value input = co_await imageModelInput(std::move(part), std::move(stop));
  co_return input;
}

bool LocalLlamaJob::allowed() const { return !cancelled_ && !exited_; }

// Gives false once the job is cancelled or the server has ended, whereas `stopTest` throws and
// looks at cancellation alone. Both closures hold `this`, so the job must outlive them.
std::function<bool()> LocalLlamaJob::allowance() {
  return [this] { return allowed(); };
}

std::function<void()> LocalLlamaJob::stopTest() const {
  return [this] { _check(); };
}

std::unique_ptr<ProviderModels> LocalLlamaJob::providerFor(ProviderKeys& keys) {
  return std::make_unique<ProviderModels>(
      backend_, Value::object(), allowance(), keys, [](const QString&) {}, clock_,
      [this](Value part) { return _input(std::move(part)); });
}

void LocalLlamaJob::cancel() {
  // The flag goes first because the calls below can resume the job, which must then find it set.
  // The kill may also set `exited_`, but `_check` comes before that test, so the user sees
  // "cancelled" and not a load failure.
  cancelled_ = true;
  if (provider_) provider_->cancel();
  if (probe_) probe_->abort();
  if (pause_) pause_->open();
  if (process_ && process_->state() != QProcess::NotRunning) process_->kill();
}

// Unlike `cancel` it leaves the process alone. While loading, the wait loop reports a load
// failure; while parts are being generated, the cancelled client ends the request.
void LocalLlamaJob::serverExited() {
  exited_ = true;
  if (provider_) provider_->cancel();
  if (probe_) probe_->abort();
  if (pause_) pause_->open();
}

QCoro::Task<QString> LocalLlamaJob::findServer(Value settings, QString backend) {
  // Everything in this method happens before the key folder exists, so its failures need no
  // clean-up.
  const std::optional<QString> root = co_await desktopAiRoot(settings);
  if (!root) throw noRuntimeRoot();
  const Value manifest = co_await DesktopAiInstaller::manifest(*root);
  const Value* runtime = llamaMember(manifest, "runtime");
  const Value* variants = runtime != nullptr ? llamaMember(*runtime, "variants") : nullptr;
  const Value* chosen = nullptr;
  int matches = 0;
  if (variants != nullptr && variants->is_array()) {
    for (const Value& variant : variants->as_array()) {
      if (llamaText(variant, "backend") != backend) continue;
      chosen = &variant;
      ++matches;
    }
  }
  // No variant and two variants of the same backend are both refused, as neither names one server.
  if (matches != 1) throw runtimeNotInstalled();
  const QString relative = llamaText(*chosen, "server");
  if (!llamaInsideRoot(relative)) throw FormatError("Invalid runtime path");
  const QString path = QDir(*root).filePath(relative);
  if (!QFileInfo(path).isFile()) throw engineMissing();
  co_return path;
}

void LocalLlamaJob::startServer(const QString& server, const QStringList& arguments) {
  // Cleared for each start, or the end of an earlier server would fail the new one at once.
  exited_ = false;
  process_.reset(new QProcess);
  process_->setProgram(server);
  process_->setArguments(arguments);
  // With the null device there is no pipe that the job would have to drain, and the server reads
  // no input.
  process_->setStandardInputFile(QProcess::nullDevice());
  process_->setStandardOutputFile(QProcess::nullDevice());
  process_->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process_.get(), &QProcess::finished, process_.get(),
                   [this](int, QProcess::ExitStatus) { serverExited(); });
  // A program that cannot be started sends no `finished`, so this signal stands in for it. Other
  // errors are left out because a crash sends `finished` as well.
  QObject::connect(process_.get(), &QProcess::errorOccurred, process_.get(), [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) serverExited();
  });
  process_->start();
}

QCoro::Task<bool> LocalLlamaJob::probe(const Run& run) {
  HttpRequest request;
  request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/v1/models").arg(run.port));
  // The listing is asked for with the key, like the later requests; a status other than 200 counts
  // as not ready.
  request.headers.emplace_back("authorization", ("Bearer " + run.key).toLatin1());
  auto exchange = std::make_shared<HttpExchange>(clock_, std::move(request), kProbeConnectLimit);
  probe_ = exchange;
  // The time limit covers the head and then each piece afresh, so a slow listing may take longer
  // than one second in total.
  channel::Clock::TimerId limit = clock_.oneShot(kProbeReplyLimit, LlamaProbeAbort{exchange});
  bool ready = false;
  bool ended = false;
  try {
    const HttpHead head = co_await exchange->head();
    clock_.stop(limit);
    if (head.status == 200) {
      QByteArray body;
      for (;;) {
        limit = clock_.oneShot(kProbeReplyLimit, LlamaProbeAbort{exchange});
        const std::optional<QByteArray> piece = co_await exchange->nextPiece();
        clock_.stop(limit);
        if (!piece) {
          ended = true;
          break;
        }
        body += *piece;
        // A body of exactly 65536 bytes is still accepted. One byte more leaves the loop with
        // `ended` false, so the exchange is aborted below.
        if (body.size() > kListingLimit) break;
      }
      // The alias is made anew for each run, so another program that answers on the port does not
      // pass for this server.
      ready = body.size() <= kListingLimit && llamaListsAlias(body, run.alias);
    }
  } catch (...) {
    // A refused connection is the normal case while the server starts, so failures mean "not yet";
    // the caller decides when to give up.
    ready = false;
  }
  // Needed when an exception skipped the stops above, or the timer would abort the exchange later.
  clock_.stop(limit);
  // A probe cut short closes its connection at once.
  if (!ended) exchange->abort();
  probe_.reset();
  co_return ready;
}

QCoro::Task<> LocalLlamaJob::pause() {
  Latch woken;
  pause_ = woken;
  const channel::Clock::TimerId timer = clock_.oneShot(kProbePause, LlamaLatchOpener{woken});
  // A cancel or an exit that came before `pause_` was set had no latch to open, so it is made up
  // for here.
  if (!allowed()) woken.open();
  co_await woken;
  clock_.stop(timer);
  pause_.reset();
}

QCoro::Task<> LocalLlamaJob::waitUntilReady(Run& run) {
  // The limit is measured on the monotonic clock, so a change of the wall clock neither shortens
  // nor extends it.
  const std::int64_t start = clock_.monotonicNs();
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kReadyLimit).count();
  for (;;) {
    _check();
    if (exited_) throw loadFailure();
    // Tested between rounds only, so the failure may come later than 180 seconds by one probe and
    // one pause.
    if (clock_.monotonicNs() - start >= limit) throw timeoutFailure();
    if (co_await probe(run)) co_return;
    // Repeated after the probe because it suspends: a server that ended meanwhile is reported now
    // and not after another pause.
    _check();
    if (exited_) throw loadFailure();
    co_await pause();
  }
}

QCoro::Task<> LocalLlamaJob::serve(Run& run, Value model, Value plan, QString server, NotesBoundary boundary,
                                   GenerationSession::CheckpointFunction checkpoint, Hydrate hydrate, Value prepared,
                                   StatusSink status, ReleaseImages release) {
  makeLlamaKey(run.key, run.alias);
  // The file must be complete before `startServer`, since the server gets only its path.
  writeLlamaKeyFile(run.keyPath, run.key);
  run.port = freeLlamaPort();
  _check();
  run.gpu = llamaInteger(plan, "gpu_layers", 0) != 0;
  run.label = llamaText(model, "label", llamaText(model, "id"));
  if (status) status("Loading " + run.label + " on " + (run.gpu ? "GPU" : "CPU"));
  const QStringList arguments = llamaServerArguments(model, plan, run.keyPath, run.alias, run.port, run.gpu);
  startServer(server, arguments);
  co_await waitUntilReady(run);

  _check();
  // The client is created only once the server lists the alias, so no part is sent to a model that
  // is still loading.
  const ProviderConfig config = llamaServerConfig(run.port, run.alias, plan, prepared);
  run.keys = std::make_unique<LocalKey>(run.key);
  provider_ = providerFor(*run.keys);
  const Value* chunks = llamaMember(prepared, "chunks");
  if (chunks == nullptr || !chunks->is_array()) throw FormatError("The prepared request has no parts.");
  const Array parts = chunks->as_array();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The boundary may suspend the job for a while, so cancellation is tested again before the
    // part is announced.
    if (boundary) co_await boundary();
    _check();
    if (status) status(run.label + QString::fromUtf8(" \xC2\xB7 ") + QString::number(i + 1) + "/" +
                       QString::number(parts.size()));
    Value part = parts[i];
    if (hydrate) part = co_await hydrate(i, std::move(part));
    _check();
    // A copy of the whole request with just this part, so each part carries the same prompt and
    // schema and its images can be released before the next.
    Value single = prepared;
    single.set("chunks", Value(Array{std::move(part)}));
    ProviderService::OnPart drafts = llamaDraftsAt(checkpoint, i);
    std::function<bool()> partAllowed = allowance();
    // The exception is carried out of the handler because `co_await` is not allowed inside a
    // `catch`. `release` therefore runs after a failed part too.
    std::exception_ptr failure;
    try {
      co_await provider_->generatePrepared(config, std::move(single), std::move(drafts), std::move(partAllowed));
    } catch (...) {
      failure = std::current_exception();
    }
    if (release) co_await release();
    if (failure) std::rethrow_exception(failure);
  }
}

StorageFailure LocalLlamaJob::decided(std::exception_ptr failure) const {
  // Cancellation outranks the exception, because stopping the client and the server usually causes
  // an error of its own.
  if (cancelled_) return cancelledFailure();
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    return storage;
  } catch (...) {
    // Other exceptions, such as the `FormatError` for a request without parts, reach the caller as
    // the general failure.
    return stoppedFailure();
  }
}

QCoro::Task<> LocalLlamaJob::stopServer() {
  // Taking the process out of the member makes a second call return at once.
  LaterOwned<QProcess> process = std::move(process_);
  if (!process) co_return;
  // From here the end of the server is expected and must not reach `serverExited`; the latch below
  // connects its own handler afterwards.
  process->disconnect();
  if (process->state() != QProcess::NotRunning) {
    process->terminate();
    std::optional<channel::Clock::TimerId> timer;
    Latch ended = whenLlamaServerEnded(*process, clock_, kStopGrace, timer);
    co_await ended;
    if (timer) clock_.stop(*timer);
    // Still running means that the grace timer opened the latch, so the server ignored the polite
    // request for three seconds.
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(-1);
    }
  }
}

QCoro::Task<> LocalLlamaJob::run(NotesBoundary boundary, Value plan, GenerationSession::CheckpointFunction checkpoint,
                                 Hydrate hydrate, Value prepared, StatusSink status, ReleaseImages release,
                                 Value settings) {
  _check();
  const Value model = selected(settings);
  const QString backend = llamaText(plan, "runtime_backend", QStringLiteral("cpu"));
  // Outside the `try` below, so these failures leave `run` unchanged, including the `FormatError`
  // for a bad path.
  const QString server = co_await findServer(settings, backend);

  Run run;
  run.folder = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("quadrel-llama-XXXXXX")));
  if (!run.folder->isValid()) throw stoppedFailure();
  run.keyPath = run.folder->filePath(QStringLiteral("key"));
  std::exception_ptr failure;
  try {
    co_await serve(run, model, std::move(plan), server, std::move(boundary), std::move(checkpoint), std::move(hydrate),
                   std::move(prepared), std::move(status), std::move(release));
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<StorageFailure> reason;
  // Settled before the clean-up: a cancel that arrives while the server is being stopped no longer
  // changes the result.
  if (failure) reason = decided(failure);
  // The client goes first because it uses the server and the key in `run.keys`. The folder goes
  // last, when no server is left that could read the key file.
  if (provider_) provider_->cancel();
  provider_.reset();
  co_await stopServer();
  run.folder->remove();
  run.folder.reset();
  if (reason) throw *reason;
}

}  // namespace zelvan::ui
