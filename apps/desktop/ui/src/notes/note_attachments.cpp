/*
 * Takes files dropped on the open note and draws the card of an attachment. A drop is turned into
 * items at once and handed to the workspace state, which imports them independently of the widget.
 * The card starts from setInputs, which either redraws from what it holds or starts separate
 * requests for availability and thumbnail. Each request stores its answer in members and calls
 * draw, which rebuilds the whole card from them. A change is thus made to the members first and
 * becomes visible with the next draw.
 */
#include "notes/note_attachments.h"

#include <QApplication>
#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "attachments/attachment_acquisition.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "notes/documents_workspace_parts.h"
#include "notes/documents_workspace_state.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using core::json::Value;
using workspace_parts::field;
using workspace_parts::textOf;

namespace {

constexpr int kPreviewHeight = 240;
constexpr int kPlaceholderSize = 48;
constexpr int kRowIconSize = 24;

// The preview area: a text or the placeholder icon as a label shows them,
// or an image shown whole, fitted into the area (never enlarged) and
// centred.
class ImagePreview final : public QLabel {
 public:
  explicit ImagePreview(QWidget* parent) : QLabel(parent) {}
  void setImage(QImage image) {
    image_ = std::move(image);
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // Without an image the label paints itself, so a text or icon set through QLabel shows; a
    // non-null image is painted instead of both.
    if (image_.isNull()) {
      QLabel::paintEvent(event);
      return;
    }
    const QRect area = contentsRect();
    QSize size = image_.size();
    // Scales only when a side exceeds the area: a 720x540 image in a 600x240 area becomes 320x240,
    // while a 100x80 one keeps its size.
    if (size.width() > area.width() || size.height() > area.height()) size.scale(area.size(), Qt::KeepAspectRatio);
    QRect target(QPoint(), size);
    target.moveCenter(area.center());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image_);
  }

 private:
  QImage image_;
};

}  // namespace

AttachmentDropTarget::AttachmentDropTarget(DocumentsWorkspaceState& state, QWidget* content, QWidget* parent)
    : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("attachmentDrop"));
  setAcceptDrops(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  content->setParent(this);
  column->addWidget(content);
  // The overlay is a child outside the layout, so it covers the content instead of taking a place
  // in the column. Its geometry therefore has to be set by hand, on resize and when a drag enters.
  overlay_ = new QFrame(this);
  overlay_->setObjectName(QStringLiteral("attachmentDropOverlay"));
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
  const QColor primary = palette().color(QPalette::Highlight);
  QColor tint = primary;
  tint.setAlphaF(0.1);
  overlay_->setStyleSheet(QStringLiteral("QFrame#attachmentDropOverlay { background: %1; border: 2px solid %2; }")
                              .arg(tint.name(QColor::HexArgb), primary.name()));
  auto* centre = new QVBoxLayout(overlay_);
  auto* card = new QLabel(QStringLiteral("Drop files into this note"), overlay_);
  card->setObjectName(QStringLiteral("attachmentDropCard"));
  card->setAlignment(Qt::AlignCenter);
  centre->addWidget(card, 0, Qt::AlignCenter);
  overlay_->hide();
}

bool AttachmentDropTarget::enabled() const {
  return state_.openNoteId() && !state_.attaching() && !state_.noteSheet() && !QApplication::activeModalWidget();
}

bool AttachmentDropTarget::hovering() const { return overlay_->isVisible(); }

void AttachmentDropTarget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  overlay_->setGeometry(rect());
}

void AttachmentDropTarget::dragEnterEvent(QDragEnterEvent* event) {
  // Returning without accepting refuses the drag, and the overlay stays hidden.
  if (!enabled()) return;
  event->acceptProposedAction();
  overlay_->setGeometry(rect());
  overlay_->raise();
  overlay_->show();
}

void AttachmentDropTarget::dragLeaveEvent(QDragLeaveEvent* event) {
  QWidget::dragLeaveEvent(event);
  overlay_->hide();
}

void AttachmentDropTarget::dropEvent(QDropEvent* event) {
  // Hidden before the check, so a refused drop clears the overlay too. The check is repeated
  // because an import or a dialog may have started since the drag entered.
  overlay_->hide();
  if (!enabled()) return;
  event->acceptProposedAction();
  // Read inside the handler because the mime data belongs to the drag, while the import can run on
  // after the handler returns.
  std::vector<DroppedItem> items = DroppedItem::fromMimeData(*event->mimeData());
  // The lambda holds the state and not this widget, so the import does not need the drop target to
  // stay alive.
  DocumentsWorkspaceState& state = state_;
  runDetached(state.runAcquisition(
      [&state, items = std::move(items)](AttachmentConsumer consumer, AttachmentCancelled cancelled) {
        return state.acquisition().drop(items, std::move(consumer), std::move(cancelled));
      }));
}

AttachmentCard::AttachmentCard(DocumentsWorkspaceState& state) : state_(state) {
  setObjectName(QStringLiteral("attachmentCard"));
}

void AttachmentCard::setInputs(const Value& data, bool image) {
  const QString assetId = textOf(field(data, "asset_id"));
  const bool same = loaded_ && assetId == assetId_ && image == image_ && state_.inputs().backend == backend_;
  // Stored even when nothing is loaded again, so a changed file name or length still reaches the
  // redraw below.
  data_ = data;
  // If the selection counter moves on while a thumbnail is loading, selection_ keeps its old
  // value. The next call after the thumbnail has arrived then sees the difference and loads again.
  if (same && (state_.selectionCounter() == selection_ || previewLoading_)) {
    draw();
    return;
  }
  assetId_ = assetId;
  image_ = image;
  backend_ = state_.inputs().backend;
  selection_ = state_.selectionCounter();
  loaded_ = true;
  loadPreview();
}

// A length that cannot be read as an integer counts as 0: the card shows "0 bytes", and an image
// still passes the preview limit.
std::int64_t AttachmentCard::byteLength() const { return field(data_, "byte_length").to_i64().value_or(0); }

void AttachmentCard::loadPreview() {
  // Raised before either request starts, so both carry the same new number and requests still
  // running carry an older one.
  const std::uint64_t generation = ++generation_;
  availability_ = Availability::pending;
  preview_.reset();
  runDetached(checkAvailability(generation));
  // An image of exactly 33554432 bytes is still fetched; with one byte more the card keeps the
  // placeholder icon.
  if (image_ && byteLength() <= kLargestPreviewed) {
    // Set before the fetch starts because the fetch clears it at its end; set afterwards, it could
    // stay true once the fetch was over.
    previewLoading_ = true;
    runDetached(fetchPreview(generation));
  } else {
    previewLoading_ = false;
  }
  draw();
}

QCoro::Task<> AttachmentCard::checkAvailability(std::uint64_t generation) {
  const Lifetime life(this, [this, generation] { return generation_ == generation; });
  Availability found = Availability::failed;
  try {
    const bool available = co_await state_.documents().attachmentAvailable(assetId_);
    found = available ? Availability::yes : Availability::no;
  } catch (...) {
    found = Availability::failed;
  }
  // The answer waits in a local until this check has passed: after the wait the card may be gone
  // or show another asset, so no member is written earlier.
  life.check();
  availability_ = found;
  draw();
}

QCoro::Task<> AttachmentCard::fetchPreview(std::uint64_t generation) {
  const Lifetime life(this, [this, generation] { return generation_ == generation; });
  std::optional<QByteArray> bytes;
  try {
    bytes = co_await state_.documents().imagePreview(assetId_);
  } catch (...) {
    // A failed fetch ends as no preview, so the card goes on showing the placeholder icon.
    bytes.reset();
  }
  life.check();
  preview_ = std::move(bytes);
  previewLoading_ = false;
  draw();
}

QCoro::Task<> AttachmentCard::saveCopy() {
  // Unlike the loads, this is not tied to a generation: loading the card again does not end a save
  // under way.
  const Lifetime life(this);
  saving_ = true;
  draw();
  FileDialogs& dialogs = state_.inputs().fileDialogs ? *state_.inputs().fileDialogs : FileDialogs::standard();
  // Only the last part of the stored name is suggested: "a/b.png" becomes "b.png".
  const QString suggested = QFileInfo(textOf(field(data_, "file_name"))).fileName();
  const std::optional<QString> path =
      co_await life(dialogs.saveFile(this, QStringLiteral("Save an unencrypted copy"), suggested));
  // A dismissed dialog leaves any earlier message as it was; saving_ is cleared either way, which
  // makes the button usable again.
  if (path) {
    QString message = QStringLiteral("Copy saved outside the encrypted notebook.");
    try {
      co_await state_.documents().saveCopy(assetId_, *path);
    } catch (...) {
      message = QStringLiteral("Could not save this copy. The encrypted original is retained.");
    }
    life.check();
    message_ = message;
  }
  saving_ = false;
  draw();
}

QString AttachmentCard::availabilityText() const {
  switch (availability_) {
    case Availability::yes:
      return QStringLiteral("saved here");
    case Availability::failed:
      return QStringLiteral("File availability unavailable");
    case Availability::pending:
      return QStringLiteral("Checking file…");
    case Availability::no:
      break;
  }
  return QStringLiteral("Waiting for file to download");
}

void AttachmentCard::draw() {
  // Everything up to end() fills the new body, so a path added between the two calls has to reach
  // end() as well.
  column_ = body_.begin();
  if (image_) {
    auto* preview = new ImagePreview(this);
    preview->setObjectName(QStringLiteral("attachmentPreview"));
    preview->setFixedHeight(kPreviewHeight);
    preview->setAlignment(Qt::AlignCenter);
    preview->setWordWrap(true);
    if (!preview_) {
      setThemedIcon(preview, Icon::image, kPlaceholderSize);
    } else {
      QByteArray bytes = *preview_;
      QBuffer buffer(&bytes);
      QImageReader reader(&buffer);
      const QSize size = reader.size();
      if (size.isValid()) {
        // Decodes to at most 720 on the longer side and never enlarges: 4000x3000 gives 720x540,
        // while 300x200 scales to 720x480 and is bounded back to 300x200. An image whose size is
        // not known beforehand is decoded in full and shrunk only when painted.
        reader.setScaledSize(size.scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio).boundedTo(size));
      }
      const QImage decoded = reader.read();
      if (decoded.isNull()) {
        preview->setText(QStringLiteral("Image preview unavailable. You can save the original."));
      } else {
        preview->setImage(decoded);
      }
    }
    column_->addWidget(preview);
  }
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("attachmentIcon"));
  setThemedIcon(icon, image_ ? Icon::image : Icon::file, kRowIconSize);
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  auto* title = new QLabel(textOf(field(data_, "file_name")), this);
  title->setObjectName(QStringLiteral("attachmentName"));
  texts->addWidget(title);
  auto* subtitle =
      new QLabel(QStringLiteral("%1 bytes · %2").arg(byteLength()).arg(availabilityText()), this);
  subtitle->setObjectName(QStringLiteral("attachmentState"));
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  auto* save = new QPushButton(saving_ ? QStringLiteral("Saving…") : QStringLiteral("Save a copy"), this);
  // Off during a save, which keeps a second one from starting, and until the bytes are known to be
  // on this device.
  save->setEnabled(!saving_ && availability_ == Availability::yes);
  connect(save, &QPushButton::clicked, this, [this] { runDetached(saveCopy()); });
  row->addWidget(save, 0, Qt::AlignTop);
  column_->addLayout(row);
  if (message_) {
    auto* message = new QLabel(*message_, this);
    message->setObjectName(QStringLiteral("attachmentMessage"));
    message->setWordWrap(true);
    column_->addWidget(message);
  }
  body_.end();
}

}  // namespace zelvan::ui
