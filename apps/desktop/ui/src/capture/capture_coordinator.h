// The one front through which the user interface records. The coordinator
// holds the microphone session and the computer-audio session, picks one at
// each start from the source the user chose, passes the recording's requests
// to it and answers the screens' questions from it. It keeps the user's
// choice across runs in "capture-preferences.json" in the notebook root, and
// asks the host whether computer audio can be captured here.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "capture/desktop_capture.h"
#include "channel/src/value.h"
#include "engine/lifetime.h"
#include "engine/root_files.h"
#include "json/value.h"
#include "records/note.h"

namespace zelvan::ui {

// A recording session as the coordinator drives it and reads it.
class RecordingSession {
 public:
  virtual ~RecordingSession() = default;
  // `source` names what to record; the microphone session records only that.
  virtual QCoro::Task<Note> start(QString title, CaptureSource source, std::optional<QString> documentId) = 0;
  virtual QCoro::Task<> stop() = 0;
  virtual QCoro::Task<> pause() = 0;
  virtual QCoro::Task<> resume() = 0;
  virtual QCoro::Task<core::json::Value> addMarker() = 0;
  // Ends the session for good (the microphone's recorder is released).
  virtual QCoro::Task<> shutdown() = 0;

  virtual bool active() const = 0;
  virtual bool starting() const = 0;
  virtual bool stopping() const = 0;
  virtual bool changingState() const = 0;
  virtual bool paused() const = 0;
  virtual std::int64_t pendingBytes() const = 0;
  virtual std::int64_t savedDurationMs() const = 0;
  virtual std::int64_t elapsedMs() const = 0;
  virtual std::vector<core::json::Value> markers() const = 0;
  virtual std::vector<CaptureSourceStatus> sources() const = 0;
  virtual std::optional<QString> failureCode() const = 0;
  virtual std::optional<QString> recordingId() const = 0;
  // The listener is told of every change while the session lives.
  virtual void addListener(std::function<void()> listener) = 0;
};

// A capture session as a recording session: the microphone session
// (CaptureSession) or the computer-audio session (DesktopCaptureSession).
template <class Session>
class SessionRecording final : public RecordingSession {
  static constexpr bool kMicrophone = std::is_same_v<Session, CaptureSession>;

 public:
  explicit SessionRecording(Session& session) : session_(session) {}
  QCoro::Task<Note> start(QString title, CaptureSource source, std::optional<QString> documentId) override {
    if constexpr (kMicrophone) {
      return session_.start(std::move(title), std::move(documentId));
    } else {
      return session_.start(std::move(title), source, std::move(documentId));
    }
  }
  // The microphone session's stop without a failure code.
  QCoro::Task<> stop() override { return session_.stop(); }
  QCoro::Task<> pause() override { return session_.pause(); }
  QCoro::Task<> resume() override { return session_.resume(); }
  QCoro::Task<core::json::Value> addMarker() override { return session_.addMarker(); }
  // The computer-audio session holds nothing beyond a recording.
  QCoro::Task<> shutdown() override {
    if constexpr (kMicrophone) {
      return session_.shutdown();
    } else {
      return session_.stop();
    }
  }
  bool active() const override { return session_.recordingId().has_value(); }
  bool starting() const override { return session_.starting(); }
  bool stopping() const override { return session_.stopping(); }
  bool changingState() const override { return session_.transition(); }
  bool paused() const override { return session_.paused(); }
  std::int64_t pendingBytes() const override { return session_.pendingBytes(); }
  std::int64_t savedDurationMs() const override { return session_.savedDurationMs(); }
  // The computer-audio session's time is the host's capture clock.
  std::int64_t elapsedMs() const override {
    if constexpr (kMicrophone) {
      return session_.elapsedMs();
    } else {
      return session_.elapsedNs() / 1'000'000;
    }
  }
  std::vector<core::json::Value> markers() const override { return session_.markers(); }
  // One status per source of a computer-audio recording.
  std::vector<CaptureSourceStatus> sources() const override {
    if constexpr (kMicrophone) {
      return {};
    } else {
      return session_.sources();
    }
  }
  std::optional<QString> failureCode() const override { return session_.failureCode(); }
  std::optional<QString> recordingId() const override { return session_.recordingId(); }
  void addListener(std::function<void()> listener) override { session_.addListener(std::move(listener)); }

 private:
  Session& session_;
};
using MicrophoneRecording = SessionRecording<CaptureSession>;
using DesktopRecording = SessionRecording<DesktopCaptureSession>;

class CaptureCoordinator {
 public:
  // The host's "capabilities" reply; a failure means computer audio cannot
  // be captured.
  using Capabilities = std::function<QCoro::Task<channel::Map>()>;
  using Permissions = std::map<QString, CapturePermission>;

  static inline const QString kPreferencesFile = QStringLiteral("capture-preferences.json");

  CaptureCoordinator(RecordingSession& desktop, RecordingSession& microphone, Capabilities capabilities,
                     QString root);
  // The host's "capabilities" through the channel's client.
  static Capabilities hostCapabilities(NativeDesktopAudio& native);
  ~CaptureCoordinator();
  CaptureCoordinator(const CaptureCoordinator&) = delete;
  CaptureCoordinator& operator=(const CaptureCoordinator&) = delete;

  // Reads the stored choice once, then asks the host what it can capture.
  // Also the source selector's "Check again".
  QCoro::Task<> initialize();
  // Changes the source and saves it; a failed save reaches the caller and
  // the choice stays. Does nothing while a recording runs.
  QCoro::Task<> choose(CaptureSource source);
  // The note of the new recording (of its first source).
  QCoro::Task<Note> start(QString title, std::optional<QString> documentId = std::nullopt);
  QCoro::Task<> stop();
  QCoro::Task<> pause();
  QCoro::Task<> resume();
  QCoro::Task<core::json::Value> addMarker();
  QCoro::Task<> shutdown();

  // The session in use: the one of the last start.
  bool active() const { return inUse().active(); }
  bool starting() const { return inUse().starting(); }
  bool stopping() const { return inUse().stopping(); }
  bool changingState() const { return inUse().changingState(); }
  bool paused() const { return inUse().paused(); }
  std::int64_t pendingBytes() const { return inUse().pendingBytes(); }
  std::int64_t savedDurationMs() const { return inUse().savedDurationMs(); }
  std::int64_t elapsedMs() const { return inUse().elapsedMs(); }
  std::vector<core::json::Value> markers() const { return inUse().markers(); }
  std::vector<CaptureSourceStatus> sources() const { return inUse().sources(); }
  std::optional<QString> failureCode() const { return inUse().failureCode(); }
  std::optional<QString> recordingId() const { return inUse().recordingId(); }
  QString sourceLabel() const;

  CaptureSource source() const { return source_; }
  bool computerAvailable() const { return computerAvailable_; }
  bool checking() const { return checking_; }
  const Permissions& permissions() const { return permissions_; }
  const std::optional<CaptureSourceIssue>& error() const { return error_; }
  bool usingDesktop() const { return usingDesktop_; }

  void addListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 private:
  const RecordingSession& inUse() const { return usingDesktop_ ? desktop_ : microphone_; }
  RecordingSession& inUse() { return usingDesktop_ ? desktop_ : microphone_; }
  bool recording() const;
  void notify();
  void readPreferences();
  void takeCapabilities(const channel::Map& reply);

  RecordingSession& microphone_;
  RecordingSession& desktop_;
  Capabilities capabilities_;
  QString root_;
  CaptureSource source_ = CaptureSource::microphone;
  bool computerAvailable_ = false;
  bool checking_ = false;
  Permissions permissions_;
  std::optional<CaptureSourceIssue> error_;
  bool usingDesktop_ = false;
  bool closed_ = false;
  std::int64_t choiceCount_ = 0;
  SaveChain saveChain_;
  bool preferencesLoaded_ = false;
  std::int64_t checkCount_ = 0;
  std::vector<std::function<void()>> listeners_;
  // Ended on destruction and at shutdown: the sessions' listeners and late
  // continuations check it.
  LifetimeAnchor listening_;
};

}  // namespace zelvan::ui
