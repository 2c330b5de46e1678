/*
 * Shows a recording's transcript as one flat list: a header row, then the live segments or a
 * placeholder, then the markers. showContent() updates the header's widgets and hands the content
 * to the model, whose setContent() reports the changed rows to the list. For the rows below the
 * header, the delegate asks data() for the texts, measures them in sizeHint() and draws them in
 * paint(), with type sizes and colours taken from the view. The header row is a real widget set on
 * index 0, so the delegate only reserves its space.
 */
#include "capture/recording_transcript.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

#include "capture/recording_view_parts.h"
#include "records/note.h"
#include "translation/translation_services.h"
#include "widgets/controls.h"

namespace zelvan::ui {

using namespace recording_view_parts;

namespace {

// The transcript's rows, drawn and measured on demand.
class TranscriptDelegate final : public QStyledItemDelegate {
 public:
  explicit TranscriptDelegate(CaptureTranscript* view) : QStyledItemDelegate(view), view_(view) {}

  // Rows are as wide as the viewport, so only the height needs working out. It has to agree with
  // what paint() draws, or texts overlap or leave gaps.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const auto row = static_cast<CaptureTranscriptModel::Row>(index.data(CaptureTranscriptModel::kRowRole).toInt());
    if (row == CaptureTranscriptModel::Row::header) {
      QWidget* header = view_->header();
      // The view sets its delegate before it makes the header widget; until then a fixed height
      // stands in.
      if (!header) return {width(), 32};
      // heightForWidth() is -1 for a widget whose height does not depend on its width, and the
      // maximum then falls back to the size hint.
      return {width(), std::max(header->sizeHint().height(), header->heightForWidth(width()))};
    }
    const Fonts& fonts = fontsFor();
    // A marker stays on one line and is elided when too long, so its height depends on the font
    // alone: 4 above and below the chip, and 4 inside it on each side.
    if (row == CaptureTranscriptModel::Row::marker) return {width(), QFontMetrics(fonts.chip).height() + 16};
    // A notification of the capture hands every row over again: a row whose
    // texts and width are those it was measured with keeps its height.
    Measured now{index.data(CaptureTranscriptModel::kCaptionRole).toString(), index.data(Qt::DisplayRole).toString(),
                 index.data(CaptureTranscriptModel::kNoteRole).toString(), width(), view_->compact(), 0};
    // The cache goes by row number and does not shrink. When rows move, an entry may hold another
    // row's texts; the comparison below then fails and the row is measured anew.
    const auto at = static_cast<std::size_t>(index.row());
    if (measured_.size() <= at) measured_.resize(at + 1);
    Measured& known = measured_[at];
    if (known.height > 0 && known.width == now.width && known.compact == now.compact && known.text == now.text &&
        known.caption == now.caption && known.note == now.note)
      return {now.width, known.height};
    // The sum follows the steps of paint(): padding, caption plus 2, text, 2 plus note, padding.
    // With a caption 14 high, a text of 40 and no note it gives 6 + 16 + 40 + 6 = 68.
    int height = kPad;
    if (!now.caption.isEmpty()) height += QFontMetrics(fonts.caption).height() + 2;
    height += textHeight(now.text, row == CaptureTranscriptModel::Row::placeholder ? fonts.caption : fonts.body);
    if (!now.note.isEmpty()) height += 2 + textHeight(now.note, fonts.caption);
    now.height = height + kPad;
    known = std::move(now);
    return {known.width, known.height};
  }

  // The header fills its row: the style's item padding is for drawn rows.
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    editor->setGeometry(option.rect);
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto row = static_cast<CaptureTranscriptModel::Row>(index.data(CaptureTranscriptModel::kRowRole).toInt());
    if (row == CaptureTranscriptModel::Row::header) return;
    const CaptureColors& colors = view_->colors();
    const Fonts& fonts = fontsFor();
    // Both ways out below call restore(), so that the font, pen and brush set for one row do not
    // leak into the next.
    painter->save();
    const QRect area = option.rect.adjusted(kSide, kPad, -kSide, -kPad);
    if (row == CaptureTranscriptModel::Row::marker) {
      const QString text = index.data(Qt::DisplayRole).toString();
      const QFontMetrics metrics(fonts.chip);
      // The text's width in whole pixels, rounded up: rounded to the nearest
      // pixel, it may be a fraction short and the text is cut.
      const int textWidth = static_cast<int>(std::ceil(QFontMetricsF(fonts.chip).horizontalAdvance(text)));
      // The 24 is the 12 of padding on each side. A text 80.2 wide counts as 81 and gets a chip of
      // 105; in an area only 90 wide the chip stays at 90 and the text is elided to 66.
      const int chipWidth = std::min(area.width(), textWidth + 24);
      const QRect chip(area.left(), option.rect.top() + 4, chipWidth, option.rect.height() - 8);
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setPen(Qt::NoPen);
      painter->setBrush(colors.tealTint);
      painter->drawRoundedRect(chip, chip.height() / 2.0, chip.height() / 2.0);
      painter->setFont(fonts.chip);
      painter->setPen(colors.ink);
      painter->drawText(chip.adjusted(12, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft,
                        metrics.elidedText(text, Qt::ElideRight, chip.width() - 24));
      painter->restore();
      return;
    }
    int y = area.top();
    const QString caption = index.data(CaptureTranscriptModel::kCaptionRole).toString();
    if (!caption.isEmpty()) {
      painter->setFont(fonts.caption);
      painter->setPen(colors.muted);
      const int h = QFontMetrics(fonts.caption).height();
      painter->drawText(QRect(area.left(), y, area.width(), h), Qt::AlignLeft | Qt::TextSingleLine, caption);
      y += h + 2;
    }
    const QFont& textFont = row == CaptureTranscriptModel::Row::placeholder ? fonts.caption : fonts.body;
    const QString text = index.data(Qt::DisplayRole).toString();
    // Measured with the same function and font as in sizeHint(), so the note below starts where
    // the row's height allowed for it.
    const int textH = textHeight(text, textFont);
    painter->setFont(textFont);
    painter->setPen(colors.ink);
    painter->drawText(QRect(area.left(), y, area.width(), textH), Qt::AlignLeft | Qt::TextWordWrap, text);
    y += textH + 2;
    const QString note = index.data(CaptureTranscriptModel::kNoteRole).toString();
    if (!note.isEmpty()) {
      painter->setFont(fonts.caption);
      painter->setPen(colors.muted);
      painter->drawText(QRect(area.left(), y, area.width(), textHeight(note, fonts.caption)),
                        Qt::AlignLeft | Qt::TextWordWrap, note);
    }
    painter->restore();
  }

 private:
  static constexpr int kPad = 6;
  static constexpr int kSide = 12;
  struct Fonts {
    QFont caption, body, chip;
  };
  // The texts, width and type size that a height was measured with. A height of 0 marks an entry
  // not yet measured, since a measured one holds at least the padding.
  struct Measured {
    QString caption, text, note;
    int width = 0;
    bool compact = false;
    int height = 0;
  };
  // The compact type of the desktop card, or the full-height layout's.
  const Fonts& fontsFor() const {
    // Slot 1 holds the compact fonts and slot 0 the full-height ones, so switching the layout back
    // and forth builds each set once.
    std::optional<Fonts>& made = fonts_[view_->compact() ? 1 : 0];
    if (!made) {
      // A default font names a family too: the fonts are made once, on
      // their first use.
      Fonts fonts;
      fonts.caption = QFont(QString::fromLatin1(kMonoFamily));
      fonts.caption.setPixelSize(view_->compact() ? 11 : 12);
      fonts.body = QFont(QString::fromLatin1(view_->compact() ? kSansFamily : kSerifFamily));
      fonts.body.setPixelSize(view_->compact() ? 14 : 18);
      fonts.chip = QFont(QString::fromLatin1(kSansFamily));
      fonts.chip.setPixelSize(12);
      made = std::move(fonts);
    }
    return *made;
  }
  // Mutable because Qt's sizeHint() and paint() are const, and both fill these caches.
  mutable std::optional<Fonts> fonts_[2];
  mutable std::vector<Measured> measured_;
  // At least 1, so that a viewport without any width yet still gives a valid size to measure with.
  int width() const { return std::max(1, view_->viewport()->width()); }
  // Gives the height of the text wrapped between the side margins: a viewport of 420 leaves 420 -
  // 24 = 396. The rectangle is made very tall so that only the width limits the wrapping. An empty
  // text still takes one line, which keeps a segment without text from collapsing.
  int textHeight(const QString& text, const QFont& font) const {
    if (text.isEmpty()) return QFontMetrics(font).height();
    return QFontMetrics(font)
        .boundingRect(QRect(0, 0, std::max(1, width() - 2 * kSide), 1 << 20), Qt::TextWordWrap, text)
        .height();
  }

  CaptureTranscript* view_;
};

}  // namespace

// --- Transcript ---

QString CaptureTranscriptModel::headerCaption(const std::optional<QString>& status) {
  return status ? *status : QStringLiteral("TRANSCRIPT");
}

QString CaptureTranscriptModel::placeholderLine(const std::optional<QString>& status) {
  return status ? QStringLiteral("Listening for saved speech\u2026")
                : QStringLiteral("Your words will appear here after transcription.");
}

QString CaptureTranscriptModel::placeholderNote(const std::optional<QString>& status, bool paused) {
  if (status) return QStringLiteral("This preview is temporary. Saved audio remains the source for the final transcript.");
  return paused ? QStringLiteral("Recording is paused. After stopping, choose Transcribe.")
                : QStringLiteral("Audio is being saved. After stopping, choose Transcribe.");
}

// Joins whichever parts the segment has: the speaker, the start time, both, or neither, which
// gives an empty caption. A start of 0 is a number like others and is shown.
QString CaptureTranscriptModel::segmentCaption(const core::json::Value& segment) {
  QStringList parts;
  if (const auto* speaker = segment.find("speaker_label"); speaker && speaker->is_string() &&
                                                            !speaker->as_string().empty())
    parts << QString::fromStdString(speaker->as_string());
  if (const auto* start = segment.find("start_ms"); start && start->is_number())
    parts << formatTime(static_cast<std::int64_t>(*start->to_double()));
  return parts.join(QStringLiteral(" \u00b7 "));
}

QString CaptureTranscriptModel::markerChip(const core::json::Value& marker) {
  const auto* label = marker.find("label");
  QString text = label && label->is_string() && !label->as_string().empty()
                     ? QString::fromStdString(label->as_string())
                     : kMarker;
  if (const auto* at = marker.find("at_ns"); at && at->is_number()) {
    const std::optional<std::int64_t> ns = at->to_i64();
    // The integer is preferred because a double cannot hold every large nanosecond count exactly;
    // the double serves for numbers that to_i64() gives no value for. Both cut to whole
    // milliseconds: 1,500,999,999 ns becomes 1500 ms.
    const std::int64_t ms = ns ? *ns / 1'000'000 : static_cast<std::int64_t>(*at->to_double() / 1e6);
    text += QStringLiteral(" \u00b7 ") + formatTime(ms);
  }
  return text;
}

// Only a "removed" that is the boolean true hides a marker; a missing one or one of another type
// leaves it visible. setContent() does not apply this test: it shows the markers it is given.
bool CaptureTranscriptModel::markerVisible(const core::json::Value& marker) {
  const auto* removed = marker.find("removed");
  return !(removed && removed->is_bool() && removed->as_bool());
}

// Replaces the whole content but reports only the difference in row counts as insertions or
// removals, so the list keeps its rows and the header widget instead of being reset.
void CaptureTranscriptModel::setContent(Content content) {
  paused_ = content.paused;
  status_ = std::move(content.status);
  translation_ = content.translation;
  // The placeholder goes when the first segment comes, and comes back
  // when the segments are gone.
  const bool hadPlaceholder = segments_.empty();
  const bool placeholder = content.segments.empty();
  if (hadPlaceholder && !placeholder) {
    beginRemoveRows({}, 1, 1);
    segments_.clear();
    endRemoveRows();
  }
  const int segmentStart = placeholder ? 2 : 1;
  const int oldSegments = hadPlaceholder ? 0 : static_cast<int>(segments_.size());
  const int newSegments = static_cast<int>(content.segments.size());
  // Rows are counted as added at the end of the segments, whichever texts changed. Going from 3
  // segments to 5, with the first at row 1, inserts rows 4 to 5.
  if (newSegments > oldSegments) {
    beginInsertRows({}, segmentStart + oldSegments, segmentStart + newSegments - 1);
    segments_ = std::move(content.segments);
    endInsertRows();
  } else if (newSegments < oldSegments) {
    beginRemoveRows({}, segmentStart + newSegments, segmentStart + oldSegments - 1);
    segments_ = std::move(content.segments);
    endRemoveRows();
  } else {
    segments_ = std::move(content.segments);
  }
  if (!hadPlaceholder && placeholder) {
    beginInsertRows({}, 1, 1);
    endInsertRows();
  }
  // Taken only now, because the markers' first row depends on the segments just replaced. With 5
  // segments the markers start at row 6, and a second marker comes in as row 7.
  const int markerStart = headerOffset() + static_cast<int>(segments_.size());
  const int oldMarkers = static_cast<int>(markers_.size());
  const int newMarkers = static_cast<int>(content.markers.size());
  if (newMarkers > oldMarkers) {
    beginInsertRows({}, markerStart + oldMarkers, markerStart + newMarkers - 1);
    markers_ = std::move(content.markers);
    endInsertRows();
  } else if (newMarkers < oldMarkers) {
    beginRemoveRows({}, markerStart + newMarkers, markerStart + oldMarkers - 1);
    markers_ = std::move(content.markers);
    endRemoveRows();
  } else {
    markers_ = std::move(content.markers);
  }
  // Covers all rows, since a kept row may have new text, and a change of status, pause or
  // translation alters texts without changing any count.
  emit dataChanged(index(0), index(rowCount() - 1));
}

// The list is flat: a valid parent is a row, and rows have no children.
int CaptureTranscriptModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return headerOffset() + static_cast<int>(segments_.size() + markers_.size());
}

// Derives the kind from the position alone, in the order header, placeholder or segments, markers.
// data() relies on it to pick the right container for a row.
CaptureTranscriptModel::Row CaptureTranscriptModel::rowKind(int row) const {
  if (row == 0) return Row::header;
  if (segments_.empty() && row == 1) return Row::placeholder;
  return row - headerOffset() < static_cast<int>(segments_.size()) ? Row::segment : Row::marker;
}

// Gives the text to show and the note under it. The original stands alone when translation is
// absent, off or set to show originals; a finished translation takes its place; until there is
// one, the original is shown with a note that says so.
std::pair<QString, QString> CaptureTranscriptModel::segmentTexts(const core::json::Value& segment) const {
  const auto* textValue = segment.find("text");
  const QString text =
      textValue && textValue->is_string() ? QString::fromStdString(textValue->as_string()) : QString();
  if (!translation_ || !translation_->on() || translation_->showsOriginal()) return {text, {}};
  if (std::optional<QString> translated = translation_->translationOf(text)) return {*translated, {}};
  return {text, QStringLiteral("Original \u00b7 translation pending")};
}

QVariant CaptureTranscriptModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row kind = rowKind(index.row());
  if (role == kRowRole) return static_cast<int>(kind);
  switch (kind) {
    case Row::header:
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return headerCaption(status_);
      return {};
    case Row::placeholder:
      if (role == Qt::DisplayRole) return placeholderLine(status_);
      if (role == kNoteRole) return placeholderNote(status_, paused_);
      if (role == Qt::AccessibleTextRole)
        return placeholderLine(status_) + QLatin1Char(' ') + placeholderNote(status_, paused_);
      return {};
    case Row::segment: {
      const core::json::Value& segment = segments_[static_cast<std::size_t>(index.row() - headerOffset())];
      if (role == kCaptionRole) return segmentCaption(segment);
      if (role == Qt::DisplayRole || role == kNoteRole || role == Qt::AccessibleTextRole) {
        const auto [text, note] = segmentTexts(segment);
        if (role == Qt::DisplayRole) return text;
        if (role == kNoteRole) return note;
        const QString caption = segmentCaption(segment);
        // The caption is drawn apart from the text, so the accessible text joins them for a reader
        // that gets only one string.
        return caption.isEmpty() ? text : caption + QStringLiteral(": ") + text;
      }
      return {};
    }
    case Row::marker: {
      // Takes off the rows before the markers, then the segments: with 5 segments, row 7 gives 7 -
      // 1 - 5 = 1, the second marker.
      const auto at = static_cast<std::size_t>(index.row() - headerOffset()) - segments_.size();
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return markerChip(markers_[at]);
      return {};
    }
  }
  return {};
}

CaptureTranscript::CaptureTranscript(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("captureTranscript"));
  setAccessibleName(QStringLiteral("Transcript"));
  setModel(&model_);
  setItemDelegate(new TranscriptDelegate(this));
  setSelectionMode(QAbstractItemView::NoSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setWordWrap(true);
  setFocusPolicy(Qt::NoFocus);

  // A child of the viewport, so that it scrolls with the rows as the widget of row 0.
  header_ = new QWidget(viewport());
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(12, 4, 12, 4);
  headerCaption_ = new QLabel(header_);
  headerCaption_->setProperty("captureRole", QStringLiteral("caption"));
  headerCaption_->setWordWrap(true);
  row->addWidget(headerCaption_, 1);
  turnOff_ = themedButton(QStringLiteral("Turn off preview"), "text", header_);
  turnOff_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Connected once; showContent() exchanges the action, and the click uses the one held at that
  // moment.
  connect(turnOff_, &QPushButton::clicked, this, [this] { call(onTurnOffPreview_); });
  row->addWidget(turnOff_);
  controlsSlot_ = new QVBoxLayout;
  controlsSlot_->setContentsMargins(0, 0, 0, 0);
  row->addLayout(controlsSlot_);
  setIndexWidget(model_.index(0), header_);
  connect(&model_, &QAbstractItemModel::rowsInserted, this, [this] {
    // setIndexWidget() deletes the widget it replaces, so the header is set again only when row 0
    // no longer has it.
    if (indexWidget(model_.index(0)) != header_) setIndexWidget(model_.index(0), header_);
  });
}

void CaptureTranscript::showContent(CaptureTranscriptModel::Content content, bool compact, CaptureAction onTurnOffPreview,
                             QWidget* translationControls) {
  compact_ = compact;
  onTurnOffPreview_ = std::move(onTurnOffPreview);
  setTextOnce(headerCaption_, CaptureTranscriptModel::headerCaption(content.status));
  turnOff_->setVisible(static_cast<bool>(onTurnOffPreview_));
  // Read here because the content is moved into the model at the end.
  const bool translating = content.translation && content.translation->on();
  // The same controls given again stay untouched. Others replace the old ones, which are deleted
  // only while they are still a child of the header; null just takes the old ones away. The layout
  // makes the header the parent of the new controls.
  if (translationControls != controls_) {
    if (controls_ && controls_->parentWidget() == header_) delete controls_.data();
    controls_ = translationControls;
    if (controls_) controlsSlot_->addWidget(controls_);
  }
  if (controls_) controls_->setVisible(translating);
  model_.setContent(std::move(content));
}

void CaptureTranscript::setColors(const CaptureColors& colors) {
  colors_ = colors;
  // Colours change no row's height, so repainting is enough and nothing is measured again.
  viewport()->update();
}

}  // namespace zelvan::ui
