/*
 * Routes a recording to either the microphone session or the desktop session, following a source
 * choice kept in a small JSON file under the root folder. The choice is restored once by
 * initialize(), which then asks the host what it can capture, and choose() changes and saves it. A
 * start selects the session, and the later controls go to the one inUse() returns. The closed_
 * flag, the two counters and the shared listening_ flag stop a reply that arrives after a
 * suspension from overwriting newer state.
 */
#include "capture_coordinator.h"

#include <QFile>

#include "json/parse.h"
#include "json/write.h"
#include "storage_failure.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// Limit in bytes, 65,536, on the file readPreferences() will load; a larger one is ignored.
constexpr qint64 kLargestPreferences = 64 * 1024;

// Gives nullopt both for a null pointer and for a value of another type, so a lookup result can be
// passed in unchecked.
std::optional<QString> textOf(const channel::Value* value) {
  const std::string* text = value ? value->get<std::string>() : nullptr;
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

// Runs a task to its end with nobody waiting for it.
QCoro::Task<> unawaited(QCoro::Task<> task) {
  try {
    co_await task;
  } catch (...) {
  }
}

}  // namespace

// The source is dropped because the wrapped session takes only a title and a document id.
QCoro::Task<Note> MicrophoneRecording::start(QString title, CaptureSource, std::optional<QString> documentId) {
  return session_.start(std::move(title), std::move(documentId));
}

QCoro::Task<> MicrophoneRecording::stop() { return session_.stop(std::nullopt); }

// The desktop session comes first. Both parameters have the same type, so a call with them swapped
// would still compile.
CaptureCoordinator::CaptureCoordinator(RecordingSession& desktop, RecordingSession& microphone,
                                       Capabilities capabilities, QString root)
    : microphone_(microphone), desktop_(desktop), capabilities_(std::move(capabilities)), root_(std::move(root)) {
  // The flag is tested before closed_, because closed_ is a member and may only be read while the
  // coordinator exists. The weak pointer lets a session outlive it.
  auto changed = [this, listening = std::weak_ptr<bool>(listening_)] {
    const auto alive = listening.lock();
    if (alive && *alive && !closed_) notify();
  };
  microphone_.addListener(changed);
  desktop_.addListener(changed);
}

CaptureCoordinator::~CaptureCoordinator() { *listening_ = false; }

void CaptureCoordinator::notify() {
  // Walks a copy, so a listener that registers another one cannot invalidate the loop; the new one
  // is first called on the next change.
  for (const auto& listener : std::vector(listeners_)) listener();
}

bool CaptureCoordinator::recording() const {
  return microphone_.active() || microphone_.starting() || desktop_.active() || desktop_.starting();
}

QString CaptureCoordinator::sourceLabel() const {
  // The label follows the last start, not the pending choice: while usingDesktop_ is false,
  // choosing computer audio leaves it at the microphone text.
  if (!usingDesktop_) return capture_source_texts::kMicrophone;
  switch (source_) {
    case CaptureSource::microphoneAndComputer: return QStringLiteral("Microphone & computer");
    case CaptureSource::computer: return capture_source_texts::kComputerAudio;
    case CaptureSource::microphone: break;
  }
  return capture_source_texts::kMicrophone;
}

void CaptureCoordinator::readPreferences() {
  QFile file(root_ + "/" + kPreferencesFile);
  if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestPreferences) return;
  const QByteArray text = file.readAll();
  const auto parsed = core::json::parse(std::string_view(text.constData(), std::size_t(text.size())));
  if (!parsed || !parsed->is_object()) return;
  // Once the file holds a JSON object, source_ is assigned even if the name is absent or not a
  // string; the earlier returns leave it untouched.
  const Value* name = parsed->find("source");
  source_ = captureSourceFromName(name && name->is_string() ? std::optional(QString::fromStdString(name->as_string()))
                                                            : std::nullopt);
}

void CaptureCoordinator::takeCapabilities(const channel::Map& reply) {
  const channel::Value* available = reply.count("available") ? &reply.at("available") : nullptr;
  const channel::Value* sources = reply.count("sources") ? &reply.at("sources") : nullptr;
  bool systemAudio = false;
  if (const channel::List* list = sources ? sources->get<channel::List>() : nullptr) {
    for (const channel::Value& entry : *list) systemAudio = systemAudio || textOf(&entry) == "system_audio";
  }
  // Both conditions must hold: available set to true with sources listing only "microphone" still
  // gives false.
  computerAvailable_ = available && available->get<bool>() && *available->get<bool>() && systemAudio;

  // Built from empty, so a permission absent from this reply does not linger from the previous
  // one.
  Permissions permissions;
  const auto found = reply.find("permissions");
  if (const channel::Map* given = found != reply.end() ? found->second.get<channel::Map>() : nullptr) {
    for (const char* key : {"microphone", "system_audio"}) {
      const auto entry = given->find(key);
      if (entry != given->end()) permissions[key] = capturePermissionFromNative(textOf(&entry->second));
    }
  }
  permissions_ = std::move(permissions);

  const auto error = reply.find("error");
  error_ = !computerAvailable_ && error != reply.end()
               ? std::optional(captureSourceIssueFromNative(textOf(&error->second)))
               : std::nullopt;
}

QCoro::Task<> CaptureCoordinator::initialize() {
  if (closed_) co_return;
  // Copied into the coroutine frame, because after the await the object may be gone and only this
  // flag can be read.
  const std::shared_ptr<bool> listening = listening_;
  checking_ = true;
  const std::int64_t choices = choiceCount_;
  // With two overlapping checks numbered 1 and 2, the first resumes, finds 1 != 2 and leaves its
  // reply unused.
  const std::int64_t check = ++checkCount_;
  notify();
  // The exchange comes first so the file gets one chance, whatever the other tests say. A listener
  // called by notify() may already have chosen a source; the count then differs and the stored
  // value does not replace it.
  if (!std::exchange(preferencesLoaded_, true) && choiceCount_ == choices && !closed_ && !recording()) {
    readPreferences();
  }
  std::optional<channel::Map> reply;
  try {
    reply = co_await capabilities_();
  } catch (...) {
  }
  if (!*listening || closed_ || check != checkCount_) co_return;
  if (reply) {
    takeCapabilities(*reply);
  } else {
    computerAvailable_ = false;
    permissions_.clear();
    error_.reset();
  }
  checking_ = false;
  notify();
}

QCoro::Task<> CaptureCoordinator::choose(CaptureSource source) {
  if (closed_ || recording() || microphone_.stopping() || desktop_.stopping()) co_return;
  if (source != CaptureSource::microphone && !computerAvailable_) {
    throw StorageFailure("unsupported", "Computer audio is unavailable on this device.");
  }
  // Memory and listeners are updated before the write, so the choice is visible while the save is
  // still pending.
  source_ = source;
  ++choiceCount_;
  notify();
  Value preferences = Value::object();
  preferences.set("source", captureSourceName(source).toStdString());
  const std::string text = *core::json::write(preferences);
  co_await saveChain_.save(root_, kPreferencesFile, QByteArray(text.data(), qsizetype(text.size())));
}

QCoro::Task<Note> CaptureCoordinator::start(QString title, std::optional<QString> documentId) {
  if (active() || starting() || stopping()) throw StorageFailure("busy", "A recording is already active.");
  usingDesktop_ = source_ != CaptureSource::microphone;
  // Returns ahead of the capability test, so the microphone works even when the host offers no
  // computer audio.
  if (!usingDesktop_) co_return co_await microphone_.start(std::move(title), source_, std::move(documentId));
  if (!computerAvailable_) {
    throw StorageFailure("unsupported", "Computer audio is unavailable. Choose Microphone to record with this device.");
  }
  co_return co_await desktop_.start(std::move(title), source_, std::move(documentId));
}

QCoro::Task<> CaptureCoordinator::stop() { co_await inUse().stop(); }
QCoro::Task<> CaptureCoordinator::pause() { co_await inUse().pause(); }
QCoro::Task<> CaptureCoordinator::resume() { co_await inUse().resume(); }
QCoro::Task<Value> CaptureCoordinator::addMarker() { co_return co_await inUse().addMarker(); }

QCoro::Task<> CaptureCoordinator::shutdown() {
  // Set first, so changes the sessions report while stopping no longer reach listeners.
  closed_ = true;
  co_await unawaited(inUse().stop());
  co_await unawaited(microphone_.shutdown());
  co_await unawaited(desktop_.stop());
  co_await saveChain_.settled();
  *listening_ = false;
}

}  // namespace zelvan::ui
