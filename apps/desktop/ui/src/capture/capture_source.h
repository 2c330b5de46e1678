// The vocabulary in which the capture code and the screens talk about
// sources: which sources a recording uses, what went wrong with a source and
// what the user should do about it, and the state of one source of a
// running computer-audio recording.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace zelvan::ui {

// What a recording captures. The names are what the capture preferences
// store: "microphone", "computer" and "microphoneAndComputer".
enum class CaptureSource { microphone, computer, microphoneAndComputer };

QString captureSourceName(CaptureSource source);
// The source named `name`; the microphone for any other name, none included.
CaptureSource captureSourceFromName(const std::optional<QString>& name);
// The host's source texts: ["microphone"], ["system_audio"] or both.
QStringList captureSourceList(CaptureSource source);

enum class CaptureSourceIssue {
  permissionDenied,
  permissionRestricted,
  sourceUnavailable,
  deviceChanged,
  unsupported,
  queueOverflow,
  serviceUnavailable,
  storageFailure,
  interrupted,
};

// The issue of a host code; `interrupted` for an unknown code or none.
CaptureSourceIssue captureSourceIssueFromNative(const std::optional<QString>& code);
// What the user should do about the issue for `source` ("system_audio", or
// anything else read as the microphone).
QString captureSourceGuidance(CaptureSourceIssue issue, const QString& source);

// The texts of capture sources, shared by the code and its tests.
namespace capture_source_texts {
inline constexpr const char* kNotRecorded = "Not recorded";
inline constexpr const char* kStoppedRetained = "Stopped; saved audio retained";
inline constexpr const char* kSaved = "Saved";
inline constexpr const char* kWaitingForPermission = "Waiting for permission";
inline constexpr const char* kPaused = "Paused";
inline constexpr const char* kStarting = "Starting";
inline constexpr const char* kRecording = "Recording";
inline constexpr const char* kPermissionPrompt = "Allow access if prompted. You can stop recording at any time.";

// The guidance of each issue, in the order of CaptureSourceIssue.
struct Guidance {
  CaptureSourceIssue issue;
  const char* microphone;
  const char* computerAudio;
};
inline constexpr Guidance kGuidance[] = {
    {CaptureSourceIssue::permissionDenied,
     "Allow microphone access in system privacy settings for your next recording.",
     "Allow computer audio access in system privacy settings for your next recording."},
    {CaptureSourceIssue::permissionRestricted, "Microphone access is restricted by this device\u2019s privacy settings.",
     "Computer audio access is restricted by this device\u2019s privacy settings."},
    {CaptureSourceIssue::sourceUnavailable, "Connect a microphone, then try a new recording.",
     "Check that an audio output is connected, then try a new recording."},
    {CaptureSourceIssue::deviceChanged,
     "The microphone changed or disconnected. Reconnect it for your next recording.",
     "The audio output changed or disconnected. Check the output for your next recording."},
    {CaptureSourceIssue::unsupported, "Microphone is not supported by this system or audio device.",
     "Computer audio is not supported by this system or audio device."},
    {CaptureSourceIssue::queueOverflow, "This source stopped because audio could not be saved fast enough.",
     "This source stopped because audio could not be saved fast enough."},
    {CaptureSourceIssue::serviceUnavailable,
     "Audio is unavailable from the system. Check that sound works, then try again.",
     "Audio is unavailable from the system. Check that sound works, then try again."},
    {CaptureSourceIssue::storageFailure,
     "Audio could not be saved. Check that this device has free storage before recording again.",
     "Audio could not be saved. Check that this device has free storage before recording again."},
    {CaptureSourceIssue::interrupted, "This source was interrupted. Try a new recording when you\u2019re ready.",
     "This source was interrupted. Try a new recording when you\u2019re ready."},
};
}  // namespace capture_source_texts

// The state of one source of a computer-audio recording.
struct CaptureSourceStatus {
  QString source;                           // "microphone" or "system_audio"
  std::int64_t savedMs = 0;                 // audio of this source appended so far
  bool active = false;                      // the source's lane has not finished
  std::optional<QString> code;              // the lane's failure code
  QString state;                            // the host's last state of the lane
  std::optional<CaptureSourceIssue> issue;  // none without a code
  bool permissionPending = false;

  // The status of a lane that appended `savedBytes` of PCM, with the host's
  // last report of it (state "starting" before the first) and the issue the
  // host reported for it.
  static CaptureSourceStatus of(QString source, std::int64_t savedBytes, bool finished, std::optional<QString> code,
                                std::optional<QString> hostState, bool hostPermissionPending,
                                std::optional<CaptureSourceIssue> reportedIssue);
};

}  // namespace zelvan::ui
