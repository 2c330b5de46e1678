/*
 * Maps capture sources and host codes to the names, lists, issues and advice that the capture
 * screens use. Most of it is lookup: the tables are searched from the top, and a miss falls back
 * to a fixed answer instead of failing. CaptureSourceStatus::of turns a lane's byte count and host
 * report into one value, whose code and issue CaptureSourceStatuses later shows as a summary and
 * advice. No state is kept between calls.
 */
#include "capture/capture_source.h"

namespace zelvan::ui {

namespace texts = capture_source_texts;

namespace {

// Read in both directions, by captureSourceName and captureSourceFromName, so one row keeps the
// two in step. A stored name that no longer matches a row reads as the microphone.
constexpr struct {
  CaptureSource source;
  const char* name;
} kSourceNames[] = {
    {CaptureSource::microphone, "microphone"},
    {CaptureSource::computer, "computer"},
    {CaptureSource::microphoneAndComputer, "microphoneAndComputer"},
};

// Several host codes may share an issue: route_changed and route_lost both give deviceChanged.
constexpr struct {
  const char* code;
  CaptureSourceIssue issue;
} kNativeIssues[] = {
    {"permission_denied", CaptureSourceIssue::permissionDenied},
    {"permission_restricted", CaptureSourceIssue::permissionRestricted},
    {"source_unavailable", CaptureSourceIssue::sourceUnavailable},
    {"route_unavailable", CaptureSourceIssue::sourceUnavailable},
    {"device_disconnected", CaptureSourceIssue::deviceChanged},
    {"route_changed", CaptureSourceIssue::deviceChanged},
    {"route_lost", CaptureSourceIssue::deviceChanged},
    {"audio_format_or_route_changed", CaptureSourceIssue::deviceChanged},
    {"unsupported", CaptureSourceIssue::unsupported},
    {"queue_overflow", CaptureSourceIssue::queueOverflow},
    {"audio_overflow", CaptureSourceIssue::queueOverflow},
    {"discovery_unavailable", CaptureSourceIssue::serviceUnavailable},
    {"audio_server_unavailable", CaptureSourceIssue::serviceUnavailable},
    {"audio_server_lost", CaptureSourceIssue::serviceUnavailable},
};

bool isComputerAudio(const QString& source) { return source == QLatin1String("system_audio"); }

}  // namespace

QString captureSourceName(CaptureSource source) {
  for (const auto& entry : kSourceNames) {
    if (entry.source == source) return QLatin1String(entry.name);
  }
  return QStringLiteral("microphone");
}

CaptureSource captureSourceFromName(const std::optional<QString>& name) {
  if (name) {
    for (const auto& entry : kSourceNames) {
      if (*name == QLatin1String(entry.name)) return entry.source;
    }
  }
  return CaptureSource::microphone;
}

// With both sources the microphone comes first, and the selector's notices keep that order.
QStringList captureSourceList(CaptureSource source) {
  switch (source) {
    case CaptureSource::computer:
      return {QStringLiteral("system_audio")};
    case CaptureSource::microphoneAndComputer:
      return {QStringLiteral("microphone"), QStringLiteral("system_audio")};
    case CaptureSource::microphone:
      break;
  }
  return {QStringLiteral("microphone")};
}

CaptureSourceIssue captureSourceIssueFromNative(const std::optional<QString>& code) {
  if (code) {
    for (const auto& entry : kNativeIssues) {
      if (*code == QLatin1String(entry.code)) return entry.issue;
    }
  }
  return CaptureSourceIssue::interrupted;
}

QString captureSourceGuidance(CaptureSourceIssue issue, const QString& source) {
  for (const texts::Guidance& row : texts::kGuidance) {
    if (row.issue == issue) return QString::fromUtf8(isComputerAudio(source) ? row.computerAudio : row.microphone);
  }
  return {};
}

CaptureSourceStatus CaptureSourceStatus::of(QString source, std::int64_t savedBytes, bool finished,
                                            std::optional<QString> code, std::optional<QString> hostState,
                                            bool hostPermissionPending,
                                            std::optional<CaptureSourceIssue> reportedIssue) {
  CaptureSourceStatus status;
  status.source = std::move(source);
  // 32,000 bytes count as 1000 ms, so 48,000 bytes give 1500. Multiplying first keeps the part of
  // a second; the division drops the rest, so 31 bytes give 0.
  status.savedMs = savedBytes * 1000 / 32'000;
  status.active = !finished;
  status.state = hostState.value_or(QStringLiteral("starting"));
  // The host's pending flag counts only while the lane is still starting, unfinished and without a
  // failure code.
  status.permissionPending =
      !code && !finished && status.state == QLatin1String("starting") && hostPermissionPending;
  if (code) {
    // A storage failure wins even over the issue the host reported. The code itself decides only
    // when no issue was reported: "queue_overflow" keeps its meaning, and "route_lost" would give
    // interrupted.
    if (*code == QLatin1String("storage_failure")) {
      status.issue = CaptureSourceIssue::storageFailure;
    } else if (reportedIssue) {
      status.issue = reportedIssue;
    } else if (*code == QLatin1String("queue_overflow")) {
      status.issue = CaptureSourceIssue::queueOverflow;
    } else {
      status.issue = CaptureSourceIssue::interrupted;
    }
  }
  // Moved last, because the checks above still read the code.
  status.code = std::move(code);
  return status;
}

}  // namespace zelvan::ui
