/*
 * Chooses between two recording sessions, one for the microphone alone and one for sources with
 * computer audio, and passes recording commands to the one in use. The choice is restored from a
 * preferences file and checked against what the host reports it can capture. Changes in either
 * session are passed on to the coordinator's own listeners until it is closed. Counters for
 * choices and checks keep an older result from replacing a newer one while coroutines wait.
 */
#include "capture/capture_coordinator.h"

#include <QFile>

#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "json/write.h"
#include "records/note.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// None for a missing value as well as for one that is not a string.
std::optional<QString> replyText(const channel::Value* value) {
  const std::string* text = value ? value->get<std::string>() : nullptr;
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

// The pointer refers into the map and is valid only as long as the map is.
const channel::Value* replyMember(const channel::Map& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

CaptureCoordinator::CaptureCoordinator(RecordingSession& desktop, RecordingSession& microphone,
                                       Capabilities capabilities, QString root)
    : microphone_(microphone), desktop_(desktop), capabilities_(std::move(capabilities)), root_(std::move(root)) {
  // The sessions keep this callback, so it checks the lifetime before it touches the coordinator.
  auto changed = [this, life = listening_.tie()] {
    if (life && !closed_) notify();
  };
  microphone_.addListener(changed);
  desktop_.addListener(changed);
}

CaptureCoordinator::~CaptureCoordinator() { listening_.end(); }

// The returned function holds a reference, so native must outlive it.
CaptureCoordinator::Capabilities CaptureCoordinator::hostCapabilities(NativeDesktopAudio& native) {
  return [&native] { return native.call("capabilities"); };
}

void CaptureCoordinator::notify() {
  for (const auto& listener : std::vector(listeners_)) listener();
}

// Counts a session that is still starting, so the source cannot be changed between the request and
// the first audio.
bool CaptureCoordinator::recording() const {
  return microphone_.active() || microphone_.starting() || desktop_.active() || desktop_.starting();
}

// Follows the session picked by the latest start, not a choice made since: after a microphone
// recording, choosing computer audio leaves the label at the microphone until the next start.
QString CaptureCoordinator::sourceLabel() const {
  if (!usingDesktop_) return capture_source_labels::kMicrophone;
  switch (source_) {
    case CaptureSource::microphoneAndComputer: return QStringLiteral("Microphone & computer");
    case CaptureSource::computer: return capture_source_labels::kComputerAudio;
    case CaptureSource::microphone: break;
  }
  return capture_source_labels::kMicrophone;
}

// A file that is missing or is not a JSON object leaves the source as it is. An object without a
// text under "source" passes none on to captureSourceFromName.
void CaptureCoordinator::readPreferences() {
  QFile file(root_ + "/" + kPreferencesFile);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray text = file.readAll();
  const auto parsed = core::json::parse(std::string_view(text.constData(), std::size_t(text.size())));
  if (!parsed || !parsed->is_object()) return;
  const Value* name = parsed->find("source");
  source_ = captureSourceFromName(name && name->is_string() ? std::optional(QString::fromStdString(name->as_string()))
                                                            : std::nullopt);
}

// Computer audio needs both a true "available" flag and "system_audio" among the sources; a flag
// that is missing or not a boolean counts as false. A permission the host leaves out is absent
// from the map, while one with an unrecognized text is stored as unknown.
void CaptureCoordinator::takeCapabilities(const channel::Map& reply) {
  const channel::Value* available = replyMember(reply, "available");
  const channel::Value* sources = replyMember(reply, "sources");
  bool systemAudio = false;
  if (const channel::List* list = sources ? sources->get<channel::List>() : nullptr) {
    for (const channel::Value& entry : *list) systemAudio = systemAudio || replyText(&entry) == "system_audio";
  }
  const bool* availableFlag = available ? available->get<bool>() : nullptr;
  computerAvailable_ = availableFlag && *availableFlag && systemAudio;

  Permissions permissions;
  const channel::Value* given = replyMember(reply, "permissions");
  if (const channel::Map* map = given ? given->get<channel::Map>() : nullptr) {
    for (const char* key : {"microphone", "system_audio"}) {
      if (const channel::Value* value = replyMember(*map, key)) permissions[key] = capturePermissionFromNative(replyText(value));
    }
  }
  permissions_ = std::move(permissions);

  const channel::Value* error = replyMember(reply, "error");
  // An error matters only while computer audio is unavailable; otherwise an earlier one is
  // cleared.
  error_ = !computerAvailable_ && error ? std::optional(captureSourceIssueFromNative(replyText(error))) : std::nullopt;
}

// Can be called again to check anew. Each call takes a number, and a reply is used only if no
// later call has begun: when calls 1 and 2 overlap, the reply to 1 is dropped and checking_ stays
// set until 2 ends.
QCoro::Task<> CaptureCoordinator::initialize() {
  if (closed_) co_return;
  const Lifetime life = listening_.tie();
  checking_ = true;
  const std::int64_t choices = choiceCount_;
  const std::int64_t check = ++checkCount_;
  notify();
  // The file is read at most once. A listener told just above may already have made a choice,
  // which changes choiceCount_ and must not be overwritten by the stored one.
  if (!std::exchange(preferencesLoaded_, true) && choiceCount_ == choices && !closed_ && !recording()) {
    readPreferences();
  }
  std::optional<channel::Map> reply;
  try {
    reply = co_await capabilities_();
  } catch (...) {
    logCaught();
  }
  // The lifetime is tested first, because the coordinator may be gone after the await and its
  // members must not be read then.
  if (!life || closed_ || check != checkCount_) co_return;
  if (reply) {
    takeCapabilities(*reply);
  } else {
    // With no reply nothing is known about the host, so results of an earlier check are dropped
    // too.
    computerAvailable_ = false;
    permissions_.clear();
    error_.reset();
  }
  checking_ = false;
  notify();
}

// Ignored without an error while closed, recording or stopping. The new source applies and
// listeners hear of it before the file is written, so the choice holds for this run even if saving
// fails.
QCoro::Task<> CaptureCoordinator::choose(CaptureSource source) {
  if (closed_ || recording() || microphone_.stopping() || desktop_.stopping()) co_return;
  if (source != CaptureSource::microphone && !computerAvailable_) {
    throw StorageFailure("unsupported", "Computer audio is unavailable on this device.");
  }
  source_ = source;
  ++choiceCount_;
  notify();
  Value preferences = Value::object();
  preferences.set("source", captureSourceName(source).toStdString());
  const std::string text = *core::json::write(preferences);
  co_await saveChain_.save(root_, kPreferencesFile, QByteArray(text.data(), qsizetype(text.size())));
}

// Records which session is used before it awaits that session's start, so that the label fits
// while the recording is starting.
QCoro::Task<Note> CaptureCoordinator::start(QString title, std::optional<QString> documentId) {
  if (active() || starting() || stopping()) throw StorageFailure("busy", "A recording is already active.");
  usingDesktop_ = source_ != CaptureSource::microphone;
  if (!usingDesktop_) co_return co_await microphone_.start(std::move(title), source_, std::move(documentId));
  // Checked here as well as in choose, because a source read from the preferences file has not
  // been compared with the host's capabilities.
  if (!computerAvailable_) {
    throw StorageFailure("unsupported", "Computer audio is unavailable. Choose Microphone to record with this device.");
  }
  co_return co_await desktop_.start(std::move(title), source_, std::move(documentId));
}

QCoro::Task<> CaptureCoordinator::stop() { co_await inUse().stop(); }
QCoro::Task<> CaptureCoordinator::pause() { co_await inUse().pause(); }
QCoro::Task<> CaptureCoordinator::resume() { co_await inUse().resume(); }
QCoro::Task<Value> CaptureCoordinator::addMarker() { co_return co_await inUse().addMarker(); }

// Closing first silences the session callbacks and turns later calls of initialize and choose into
// no-ops. The session in use is stopped before the microphone is shut down, and the pending
// preference save is awaited before the lifetime ends.
QCoro::Task<> CaptureCoordinator::shutdown() {
  closed_ = true;
  co_await settled(inUse().stop());
  co_await settled(microphone_.shutdown());
  co_await settled(desktop_.stop());
  co_await saveChain_.settled();
  listening_.end();
}

}  // namespace zelvan::ui
