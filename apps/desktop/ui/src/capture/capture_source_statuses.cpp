/*
 * Shows one row per recording source, with an icon, a summary line and, when there is something to
 * do, a line of advice. setStatuses is the way in: it rebuilds the rows when the list of sources
 * changes and otherwise updates them in place through showStatus. The texts come from the static
 * summary and detail, while paintIcon draws from what the row itself remembers, so changeEvent can
 * repaint without a status.
 */
#include "capture/capture_source_statuses.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

#include "records/note.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace texts = capture_source_texts;

namespace {

// The issue a status with a code is shown with.
CaptureSourceIssue shownIssue(const CaptureSourceStatus& status) {
  // CaptureSourceStatus::of sets an issue whenever there is a code, so the lines below serve
  // statuses filled in another way.
  if (status.issue) return *status.issue;
  if (status.code == QLatin1String("storage_failure")) return CaptureSourceIssue::storageFailure;
  if (status.code == QLatin1String("queue_overflow")) return CaptureSourceIssue::queueOverflow;
  return CaptureSourceIssue::interrupted;
}

constexpr int kIconSize = 18;

}  // namespace

void CaptureSourceStatuses::paintIcon(const Row& row) const {
  QStyle* style = QApplication::style();
  QIcon icon;
  // An issue hides the source's own icon. The microphone icon is drawn in the palette's text
  // colour, so it has to be made again when the palette changes.
  if (row.issueIcon) {
    icon = style->standardIcon(QStyle::SP_MessageBoxInformation);
  } else if (row.source == QLatin1String("system_audio")) {
    icon = style->standardIcon(QStyle::SP_ComputerIcon);
  } else {
    icon = makeIcon(Icon::microphone, palette().color(QPalette::WindowText), kIconSize);
  }
  row.icon->setPixmap(icon.pixmap(kIconSize, kIconSize));
}

void CaptureSourceStatuses::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    for (const Row& row : rows_) paintIcon(row);
  }
}

QString CaptureSourceStatuses::summary(const CaptureSourceStatus& status, bool paused) {
  const char* word = texts::kRecording;
  // The order decides which word wins: a failure code comes before everything else, and a pending
  // permission before a pause. A failed lane with 0 ms reads "Not recorded", one with 1 ms or more
  // "Stopped; saved audio retained".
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
    : QWidget(parent), spacing_(compact ? 6 : 8) {
  setAccessibleName(QStringLiteral("Recording sources"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  // The workspace gap of 8, three quarters of it in the compact density.
  column_->setSpacing(spacing_);
  // Needs column_ and spacing_ in place, since it adds the first rows.
  setStatuses(statuses, paused);
}

void CaptureSourceStatuses::setStatuses(const std::vector<CaptureSourceStatus>& statuses, bool paused) {
  bool same = statuses.size() == rows_.size();
  // Rows are matched by position, so a changed order counts as a different list. Going from
  // microphone and system_audio to system_audio alone rebuilds; a new duration or state does not.
  // The check on `same` keeps the index inside rows_ when the sizes differ.
  for (std::size_t i = 0; same && i < statuses.size(); ++i) same = statuses[i].source == rows_[i].source;
  if (!same) {
    // Deleting the row widget also deletes its labels and layouts, so the entries must be cleared
    // before anything reads them again.
    for (Row& row : rows_) delete row.row;
    rows_.clear();
    for (const CaptureSourceStatus& status : statuses) addRow(status.source);
  }
  for (std::size_t i = 0; i < statuses.size(); ++i) showStatus(rows_[i], statuses[i], paused);
}

void CaptureSourceStatuses::addRow(const QString& source) {
  Row made{source};
  made.row = new QWidget(this);
  auto* line = new QHBoxLayout(made.row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing_);
  made.icon = new QLabel(made.row);
  made.icon->setFixedSize(kIconSize, kIconSize);
  line->addWidget(made.icon, 0, Qt::AlignTop);
  made.lines = new QVBoxLayout;
  made.lines->setSpacing(2);
  made.summary = new QLabel(made.row);
  made.summary->setObjectName(QStringLiteral("summary"));
  made.lines->addWidget(made.summary);
  line->addLayout(made.lines, 1);
  column_->addWidget(made.row);
  // Rows can be added while this widget is already on screen, and Qt leaves such a new child
  // hidden until it is shown.
  made.row->show();
  rows_.push_back(made);
}

void CaptureSourceStatuses::showStatus(Row& row, const CaptureSourceStatus& status, bool paused) const {
  const QString iconName = status.code ? QStringLiteral("Source issue") : captureSourceLabel(status.source);
  // The icon's name stands for what is drawn, so the icon is repainted only when that name
  // changes. issueIcon has to be set first, because paintIcon reads it.
  if (row.icon->accessibleName() != iconName) {
    row.issueIcon = status.code.has_value();
    paintIcon(row);
    row.icon->setAccessibleName(iconName);
  }
  const QString first = summary(status, paused);
  if (row.summary->text() != first) row.summary->setText(first);
  const QString second = detail(status);
  if (second.isEmpty()) {
    // Clears the pointer along with the label, so a later status with advice builds a new one.
    // Deleting null does nothing.
    delete std::exchange(row.detail, nullptr);
  } else if (!row.detail) {
    row.detail = new QLabel(second, row.row);
    row.detail->setObjectName(QStringLiteral("detail"));
    row.detail->setWordWrap(true);
    row.lines->addWidget(row.detail);
  } else if (row.detail->text() != second) {
    row.detail->setText(second);
  }
  // The row's name joins both lines, so a screen reader gets the advice with the summary. It is
  // set only when it differs, so an unchanged status announces nothing new.
  const QString name = second.isEmpty() ? first : first + QStringLiteral(". ") + second;
  if (row.row->accessibleName() != name) row.row->setAccessibleName(name);
}

}  // namespace zelvan::ui
