/*
 * Builds the notice panel of the export views and turns section keys, times and byte counts into
 * the texts they show. The notice lays out its icon and text once, in the constructor, and
 * repaints only the colours when its surroundings change. The formatting functions keep no state,
 * and the section table is built once and shared by its callers.
 */
#include "exports/note_export_presentation.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

#include "widgets/theme.h"

namespace zelvan::ui {

namespace {

constexpr int kNoticeIconSize = 20;

// Pads with a zero to two digits: 5 gives "05", 23 stays "23".
QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

ExportNotice::ExportNotice(const QString& text, Icon icon, QWidget* parent)
    : QWidget(parent), panel_(new QFrame(this)), icon_label_(new QLabel(panel_)), text_(new QLabel(text, panel_)),
      icon_(icon) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 12, 0, 0);
  outer->addWidget(panel_);
  panel_->setObjectName(QStringLiteral("exportNoticePanel"));
  auto* row = new QHBoxLayout(panel_);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  icon_label_->setFixedSize(kNoticeIconSize, kNoticeIconSize);
  row->addWidget(icon_label_, 0, Qt::AlignTop);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text_, 1, Qt::AlignTop);
  paintIcon();
}

QString ExportNotice::text() const { return text_->text(); }

void ExportNotice::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // ParentChange counts too: the theme is looked up from the widget's surroundings, and a notice
  // is often built before it is put into a form.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::ParentChange)
    paintIcon();
}

void ExportNotice::paintIcon() {
  // The surface container of the theme around it; the surface outside any theme.
  const std::optional<Brightness> brightness = themeBrightness(this);
  const QColor fill = brightness ? themeColors(*brightness).surfaceContainer : palette().color(QPalette::Base);
  const QString sheet = QStringLiteral("QFrame#exportNoticePanel { background: %1; border-radius: 16px; }")
                            .arg(fill.name(QColor::HexRgb));
  // Setting a style sheet restyles the panel even when the text is the same, so an equal one is
  // skipped.
  if (panel_->styleSheet() != sheet) panel_->setStyleSheet(sheet);
  // The icon takes the colour of the text beside it, so both stay readable when the theme changes.
  icon_label_->setPixmap(
      makeIcon(icon_, text_->palette().color(QPalette::WindowText), kNoticeIconSize).pixmap(kNoticeIconSize));
}

const std::vector<ExportChoice>& exportSections() {
  static const std::vector<ExportChoice> table{
      {"text", "My text", false},         {"summary", "Summary", true},          {"actions", "Action items", true},
      {"decisions", "Decisions", true},   {"questions", "Open questions", true}, {"transcript", "Transcript", false},
      {"personal", "Personal notes", false}, {"tasks", "Task board", false},     {"mind_map", "Mind map", true},
      {"attachment_list", "File list", false}};
  return table;
}

QString exportSectionLabel(const QString& key) {
  for (const ExportChoice& choice : exportSections()) {
    if (key == QLatin1String(choice.key)) return QString::fromUtf8(choice.label);
  }
  return QStringLiteral("Content");
}

QString exportDate(std::int64_t ms) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QDate date = local.date();
  const QTime time = local.time();
  // Put together from numbers and not through a locale, so month names, digit order and a 12-hour
  // clock cannot come in.
  return QString::number(date.year()) + "-" + twoDigits(date.month()) + "-" + twoDigits(date.day()) +
         QStringLiteral(" \u00B7 ") + twoDigits(time.hour()) + ":" + twoDigits(time.minute());
}

QString exportBytes(std::optional<double> n) {
  // A missing, infinite or not-a-number size becomes 0.
  const double bytes = n && std::isfinite(*n) ? std::trunc(*n) : 0;
  if (bytes < 1024) return QString::number(static_cast<long long>(bytes)) + " B";
  // The unit is chosen before rounding, so 1048575 bytes are still KB and show as "1024.0 KB".
  // 1536 bytes give 1.5 x 10 = 15, then "1.5 KB".
  if (bytes < 1048576) return QString::number(std::round(bytes / 1024 * 10) / 10, 'f', 1) + " KB";
  return QString::number(std::round(bytes / 1048576 * 10) / 10, 'f', 1) + " MB";
}

}  // namespace zelvan::ui
