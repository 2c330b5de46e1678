#include "capture/capture_source_statuses.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "notes/note.h"

namespace zelvan::ui {

namespace texts = capture_source_texts;

namespace {

// The issue a status with a code is shown with.
CaptureSourceIssue shownIssue(const CaptureSourceStatus& status) {
  if (status.issue) return *status.issue;
  if (status.code == QLatin1String("storage_failure")) return CaptureSourceIssue::storageFailure;
  if (status.code == QLatin1String("queue_overflow")) return CaptureSourceIssue::queueOverflow;
  return CaptureSourceIssue::interrupted;
}

QIcon rowIcon(const CaptureSourceStatus& status) {
  QStyle* style = QApplication::style();
  if (status.code) return style->standardIcon(QStyle::SP_MessageBoxInformation);
  if (status.source == QLatin1String("system_audio")) return style->standardIcon(QStyle::SP_ComputerIcon);
  return QIcon::fromTheme(QStringLiteral("audio-input-microphone"), style->standardIcon(QStyle::SP_MediaVolume));
}

}  // namespace

QString CaptureSourceStatuses::summary(const CaptureSourceStatus& status, bool paused) {
  const char* word = texts::kRecording;
  if (status.code) {
    word = status.savedMs < 1 ? texts::kNotRecorded : texts::kStoppedRetained;
  } else if (!status.active) {
    word = texts::kSaved;
  } else if (status.permissionPending) {
    word = texts::kWaitingForPermission;
  } else if (paused) {
    word = texts::kPaused;
  } else if (status.state == QLatin1String("starting")) {
    word = texts::kStarting;
  }
  return captureSourceLabel(status.source) + QString::fromUtf8(" \u00b7 ") + QString::fromUtf8(word) +
         QString::fromUtf8(" \u00b7 ") + formatTime(status.savedMs);
}

QString CaptureSourceStatuses::detail(const CaptureSourceStatus& status) {
  if (status.code) return captureSourceGuidance(shownIssue(status), status.source);
  if (status.permissionPending) return QString::fromUtf8(texts::kPermissionPrompt);
  return {};
}

CaptureSourceStatuses::CaptureSourceStatuses(std::vector<CaptureSourceStatus> statuses, bool paused, bool compact,
                                             QWidget* parent)
    : QWidget(parent) {
  setAccessibleName(QStringLiteral("Recording sources"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // The workspace gap of 8, three quarters of it in the compact density.
  column->setSpacing(compact ? 6 : 8);
  for (const CaptureSourceStatus& status : statuses) {
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(compact ? 6 : 8);
    auto* icon = new QLabel(row);
    icon->setPixmap(rowIcon(status).pixmap(18, 18));
    icon->setFixedSize(18, 18);
    icon->setAccessibleName(status.code ? QStringLiteral("Source issue") : captureSourceLabel(status.source));
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    const QString first = summary(status, paused);
    auto* title = new QLabel(first, row);
    title->setObjectName(QStringLiteral("summary"));
    lines->addWidget(title);
    const QString second = detail(status);
    if (!second.isEmpty()) {
      auto* guidance = new QLabel(second, row);
      guidance->setObjectName(QStringLiteral("detail"));
      guidance->setWordWrap(true);
      lines->addWidget(guidance);
    }
    line->addLayout(lines, 1);
    row->setAccessibleName(second.isEmpty() ? first : first + QStringLiteral(". ") + second);
    column->addWidget(row);
  }
}

}  // namespace zelvan::ui
