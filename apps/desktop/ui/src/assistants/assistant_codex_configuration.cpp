/*
 * Talks to the bridge program through a child process: a JSON request goes to its standard input
 * and a JSON answer comes back on standard output. Both parse and edit go through transform, which
 * hands over to exchange; that checks the document size, finds the program, awaits runBridge and
 * verifies the answer before a caller reads it. A run that fails and an answer of the wrong shape
 * end in the same failure, so callers never see a partial result. The search for an installed
 * agent stands apart and looks at nothing but PATH.
 */
#include "assistants/assistant_codex_configuration.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>

#include <memory>

#include "assistants/assistant_bridge_path.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/utf8.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// What one run of the bridge left: its output, whether it ended by itself
// with exit code 0, and whether the output went past the limit.
struct BridgeRun {
  QByteArray output;
  bool overflowed = false;
  bool succeeded = false;
};

QCoro::Task<std::shared_ptr<BridgeRun>> runBridge(QString program, QByteArray input, channel::Clock& clock) {
  auto run = std::make_shared<BridgeRun>();
  // The exchange may end inside one of the process's own signals.
  const LaterOwned<QProcess> process(new QProcess);
  QProcess* child = process.get();
  Latch ended;
  bool failedToStart = false;
  // Takes whatever output is waiting. Once the limit is passed, later chunks are still read so
  // that the pipe drains, but they are thrown away.
  auto collect = [run, child]() {
    const QByteArray chunk = child->readAllStandardOutput();
    if (run->overflowed) return;
    // With 7340000 bytes held, a chunk of 32 still fits and one of 33 overflows.
    if (static_cast<std::size_t>(run->output.size() + chunk.size()) > AssistantCodexConfiguration::kOutputLimit) {
      run->overflowed = true;
      run->output.clear();
      if (child->state() != QProcess::NotRunning) child->kill();
      return;
    }
    run->output += chunk;
  };
  QObject::connect(child, &QProcess::readyReadStandardOutput, child, collect);
  // Reading standard error and dropping it keeps it from piling up in the process object.
  QObject::connect(child, &QProcess::readyReadStandardError, child, [child]() { child->readAllStandardError(); });
  QObject::connect(child, &QProcess::finished, child, [ended]() mutable { ended.open(); });
  // A program that fails to start emits no finished signal, so the latch is opened here; otherwise
  // the wait below would never end. A crash is left to finished.
  QObject::connect(child, &QProcess::errorOccurred, child, [ended, &failedToStart](QProcess::ProcessError error) mutable {
    if (error == QProcess::FailedToStart) {
      failedToStart = true;
      ended.open();
    }
  });
  bool timedOut = false;
  // The kill leads to finished, which opens the latch; the timer itself never opens it.
  const channel::Clock::TimerId timer = clock.oneShot(AssistantCodexConfiguration::kExchangeLimit, [&timedOut, child]() {
    timedOut = true;
    if (child->state() != QProcess::NotRunning) child->kill();
  });
  child->setProgram(program);
  child->setArguments({QStringLiteral("--codex-config")});
  child->start();
  child->write(input);
  // Gives the child its end of input. Qt closes the channel after the pending bytes are written,
  // so the request is not cut short.
  child->closeWriteChannel();
  co_await ended;
  clock.stop(timer);
  // Picks up output still unread when the process ended; this last chunk can also set the overflow
  // flag.
  collect();
  run->succeeded = !failedToStart && !timedOut && child->exitStatus() == QProcess::NormalExit &&
                   child->exitCode() == 0;
  co_return std::shared_ptr<BridgeRun>(run);
}

QCoro::Task<Value> exchange(const AssistantCodexConfiguration::BridgeLookup& lookup, channel::Clock& clock,
                            std::string document, bool edit, std::optional<Value> entry);

}  // namespace

AssistantCodexConfiguration::AssistantCodexConfiguration(Environment environment, channel::Clock& clock,
                                                         BridgeLookup bridge)
    : environment_(std::move(environment)), clock_(clock), bridge_(bridge ? std::move(bridge) : &assistantBridge) {}

AssistantCodexConfiguration::Environment AssistantCodexConfiguration::processEnvironment() {
  Environment out;
  const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
  for (const QString& name : system.keys()) out[name] = system.value(name);
  return out;
}

std::optional<QString> AssistantCodexConfiguration::installed() const {
  const auto path = environment_.find(QStringLiteral("PATH"));
  if (path == environment_.end()) return std::nullopt;
  const QStringList entries = path->second.split(QLatin1Char(':'));
  // The index counts entries, not folders searched, so an empty or relative entry uses up one of
  // the 128 places too.
  for (qsizetype i = 0; i < entries.size() && static_cast<std::size_t>(i) < kSearchPathEntries; ++i) {
    const QString& entry = entries[i];
    if (entry.isEmpty() || !QDir::isAbsolutePath(entry)) continue;
    const QString candidate = QDir(entry).filePath(QStringLiteral("codex"));
    struct stat info {};
    // A link to a regular file counts because stat follows links; a folder of that name does not.
    if (::stat(QFile::encodeName(candidate).constData(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return std::nullopt;
}

QCoro::Task<Value> AssistantCodexConfiguration::transform(std::string document, bool edit,
                                                          std::optional<Value> entry) const {
  return exchange(bridge_, clock_, std::move(document), edit, std::move(entry));
}

namespace {

QCoro::Task<Value> exchange(const AssistantCodexConfiguration::BridgeLookup& lookup, channel::Clock& clock,
                            std::string document, bool edit, std::optional<Value> entry) {
  using Codex = AssistantCodexConfiguration;
  // Counts the raw bytes, before JSON escaping lengthens them: 1048576 pass, 1048577 do not.
  if (document.size() > Codex::kDocumentLimit) throw Codex::tooLarge();
  const std::optional<QString> bridge = lookup();
  if (!bridge || !QFileInfo(*bridge).isFile()) throw Codex::bridgeUnavailable();
  const QString program = QFileInfo(*bridge).canonicalFilePath();
  if (program.isEmpty()) throw Codex::invalidConfiguration();
  Value request = Value::object();
  request.set("document", std::move(document));
  request.set("edit", edit);
  // A missing entry travels as null, which together with a true edit flag asks for removal.
  request.set("entry", entry ? *entry : Value());
  const QByteArray input = QByteArray::fromStdString(*core::json::write(request));
  const std::shared_ptr<BridgeRun> run = co_await runBridge(program, input, clock);
  // Both flags matter: an overflow found in the final collect leaves the exit code at 0.
  if (!run->succeeded || run->overflowed) throw Codex::invalidConfiguration();
  const std::string text = run->output.toStdString();
  if (!core::text::is_valid_utf8(text)) throw Codex::invalidConfiguration();
  auto answer = core::json::parse(text);
  if (!answer || !answer->is_object()) throw Codex::invalidConfiguration();
  const Value* ok = answer->find("ok");
  if (!ok || !ok->is_bool() || !ok->as_bool()) throw Codex::invalidConfiguration();
  const Value* found = answer->find("entry");
  // The entry may be absent, null or a map; a plain string here is refused.
  if (found && !found->is_null() && !found->is_object()) throw Codex::invalidConfiguration();
  const Value* edited = answer->find("document");
  // edit reads the document from the answer without testing it again and relies on this check.
  if (edit && (!edited || !edited->is_string())) throw Codex::invalidConfiguration();
  co_return Value(std::move(*answer));
}

}  // namespace

// Wraps the entry in the same shape as a whole parsed configuration, so it can be searched by
// servers key. The key is present even when there is no entry, and other servers of the document
// do not appear.
QCoro::Task<Value> AssistantCodexConfiguration::parse(std::string document) const {
  const std::optional<Value> noEntry;
  const Value answer = co_await transform(std::move(document), false, noEntry);
  Value servers = Value::object();
  const Value* entry = answer.find("entry");
  if (entry && entry->is_object()) servers.set("quadrel", *entry);
  Value view = Value::object();
  view.set("mcp_servers", std::move(servers));
  co_return view;
}

QCoro::Task<std::string> AssistantCodexConfiguration::edit(std::optional<std::string> document,
                                                           std::optional<Value> entry) const {
  std::string text = document.value_or(std::string());
  const Value answer = co_await transform(std::move(text), true, std::move(entry));
  co_return std::string(answer.find("document")->as_string());
}

}  // namespace zelvan::ui
