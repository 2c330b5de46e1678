/*
 * Builds a column of labels and buttons once, then derives its entire look from the pairing object
 * each time a listener fires. Button presses change no widget directly: they start a detached
 * coroutine on the pairing object, and what changes there comes back through a listener into
 * redraw(). The QR text becomes an image through pairingQrImage(), which depends only on its
 * arguments. The sheet can sit in any host widget; the dialog wraps it in a centred frame, and
 * showDevicePairing() opens that dialog and waits for it to finish. The pairing object is held by
 * reference throughout, so it must outlive the sheet.
 */
#include "devices/device_pairing_sheet.h"

#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <qrencode.h>

#include <algorithm>

#include "engine/lifetime.h"
#include "engine/waits.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

// Counted on both sides, so a code 37 modules wide is laid out as 45.
constexpr int kQuietModules = 4;

QLabel* pairingLabel(QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  return label;
}

// Keeps the name read by assistive technology equal to the visible text.
void pairingSetText(QLabel* label, const QString& text) {
  setTextOnce(label, text);
  setAccessibleNameOnce(label, text);
}

QPushButton* pairingButton(QWidget* parent, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setAccessibleName(text);
  return button;
}

void pairingSetButtonText(QPushButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
  button->setAccessibleName(text);
}

// A free coroutine keeps the reference in its own frame, so it depends neither on the sheet nor on
// the click handler that started it.
QCoro::Task<> pairingCreate(DevicePairing& pairing) { co_await pairing.create(); }

}  // namespace

// The caller adds its widgets to the returned column, whose parentWidget() is the fixed-width
// content and not `owner`.
QVBoxLayout* pairingScrollingColumn(QWidget* owner, int width) {
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(owner);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  content->setFixedWidth(width);
  scroll->setWidget(content);
  scroll->setFixedWidth(width + 2);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  return column;
}

// Scales the current size, 10 pt to 14 pt, so a second call on the same label would enlarge it
// again. The font must be sized in points, as pointSizeF() gives -1 for one sized in pixels.
void pairingTitleFont(QLabel* label) {
  QFont heading = label->font();
  heading.setPointSizeF(heading.pointSizeF() * 1.4);
  heading.setWeight(QFont::DemiBold);
  label->setFont(heading);
}

QImage pairingQrImage(const QString& text, int widest) {
  const QByteArray bytes = text.toUtf8();
  // Version 0 lets the library pick the smallest symbol that fits, and the last argument keeps
  // upper and lower case distinct.
  QRcode* code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return {};
  const int modules = code->width + 2 * kQuietModules;
  // Integer division keeps modules equally sized: 248 / 45 gives 5, so the image is 225 pixels
  // wide. A result of 0 means that not even one pixel per module fits.
  const int scale = widest / modules;
  if (scale < 1) {
    QRcode_free(code);
    return {};
  }
  QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit of a module's byte tells black from white; the others describe the
      // module's role in the symbol.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      painter.fillRect((x + kQuietModules) * scale, (y + kQuietModules) * scale, scale, scale, Qt::black);
    }
  }
  // The painter must let go of the image before it is returned, because it would otherwise still
  // be active on it.
  painter.end();
  QRcode_free(code);
  return image;
}

DevicePairingSheet::DevicePairingSheet(DevicePairing& pairing, QDialog* dialog, QWidget* parent)
    : QWidget(parent), pairing_(pairing), dialog_(dialog) {
  // Must come before the listeners and the first redraw(), which dereference the widgets created
  // here.
  build();
  const Lifetime life(this);
  const auto listener = [this, life]() {
    if (life) redraw();
  };
  // Both sources feed the same listener, since allowed() depends on the connection and the rest on
  // the pairing. The ids are kept for the destructor.
  pairingListener_ = pairing_.addListener(listener);
  syncListener_ = pairing_.sync().addListener(listener);
  redraw();
}

DevicePairingSheet::~DevicePairingSheet() {
  pairing_.removeListener(pairingListener_);
  pairing_.sync().removeListener(syncListener_);
}

bool DevicePairingSheet::allowed() const {
  const DeviceSync& sync = pairing_.sync();
  return sync.active() && sync.foreground() && !sync.capturing();
}

// Checks the conditions again because the button only reflects the last redraw. Nothing reads the
// sheet after either wait, so it may be gone by the time the call completes.
QCoro::Task<> DevicePairingSheet::showInvitation() {
  if (!allowed() || pairing_.busy()) co_return;
  if (pairing_.running()) {
    co_await pairing_.restore(true);
  } else {
    co_await pairing_.create();
  }
}

void DevicePairingSheet::build() {
  setObjectName(QStringLiteral("device-pairing-sheet"));
  QVBoxLayout* column = pairingScrollingColumn(this, kWidth);
  QWidget* content = column->parentWidget();

  title_ = pairingLabel(content, QStringLiteral("pairing-title"));
  pairingTitleFont(title_);
  text_ = pairingLabel(content, QStringLiteral("pairing-text"));
  notice_ = pairingLabel(content, QStringLiteral("pairing-notice"));
  another_ = pairingButton(content, QStringLiteral("Pair another device"));
  setThemedIcon(another_, Icon::link);
  show_ = pairingButton(content, QStringLiteral("Show pairing QR"));
  setThemedIcon(show_, Icon::qrCode);

  qrPanel_ = new QFrame(content);
  qrPanel_->setObjectName(QStringLiteral("pairing-qr-panel"));
  // The white background surrounds the code whatever the theme. The selector names the panel, so
  // the rule doesn't reach the label inside, which is a QFrame too.
  qrPanel_->setStyleSheet(QStringLiteral("#pairing-qr-panel { background: white; border-radius: 12px; }"));
  auto* panelLayout = new QVBoxLayout(qrPanel_);
  panelLayout->setContentsMargins(12, 12, 12, 12);
  qr_ = new QLabel(qrPanel_);
  qr_->setObjectName(QStringLiteral("pairing-qr"));
  qr_->setAccessibleName(kQrName);
  qr_->setAlignment(Qt::AlignCenter);
  panelLayout->addWidget(qr_, 0, Qt::AlignCenter);
  privacy_ = pairingLabel(content, QStringLiteral("pairing-privacy"));
  pairingSetText(privacy_, QStringLiteral("Private invitation \u00b7 expires after five minutes"));
  cancel_ = pairingButton(content, QStringLiteral("Cancel invitation"));
  divider_ = new QFrame(content);
  divider_->setFrameShape(QFrame::HLine);
  divider_->setFrameShadow(QFrame::Plain);
  status_ = pairingLabel(content, QStringLiteral("pairing-status"));
  message_ = pairingLabel(content, QStringLiteral("pairing-message"));
  message_->setProperty("tone", QStringLiteral("error"));
  action_ = pairingButton(content, QStringLiteral("Close"));
  action_->setDefault(true);

  for (QWidget* widget : std::initializer_list<QWidget*>{title_, text_, notice_, another_, show_}) {
    column->addWidget(widget);
  }
  // The alignment keeps the panel at its own size in the centre, while the widgets added in the
  // loops fill the column's width.
  column->addWidget(qrPanel_, 0, Qt::AlignHCenter);
  for (QWidget* widget : std::initializer_list<QWidget*>{privacy_, cancel_, divider_, status_, message_}) {
    column->addWidget(widget);
  }
  column->addStretch(1);
  column->addWidget(action_, 0, Qt::AlignRight);

  connect(another_, &QPushButton::clicked, this, [this]() { runDetached(pairingCreate(pairing_)); });
  connect(show_, &QPushButton::clicked, this, [this]() { runDetached(showInvitation()); });
  connect(cancel_, &QPushButton::clicked, this, [this]() { runDetached(pairing_.cancel()); });
  connect(action_, &QPushButton::clicked, this, [this]() {
    if (dialog_) dialog_->accept();
  });
}

// Sets every visibility afresh from current state, so it can run at any time and any number of
// times.
void DevicePairingSheet::redraw() {
  const DeviceSync& sync = pairing_.sync();
  const core::json::Value& invitation = pairing_.invitation();
  const core::json::Value* phase = invitation.find("phase");
  const bool paired = phase != nullptr && phase->is_string() && phase->as_string() == "paired";
  const bool allowedNow = allowed();
  const bool enabled = allowedNow && !pairing_.busy();
  // A code that exists is still hidden while pairing isn't allowed, for example during a
  // recording.
  const bool qrShown = allowedNow && pairing_.qr().has_value();

  pairingSetText(title_, paired ? QStringLiteral("Devices paired") : QStringLiteral("Pair with QR"));
  pairingSetText(text_, paired ? QStringLiteral("These devices can share securely when your account is active and "
                                                "both devices are reachable.")
                               : QStringLiteral("Sign in to the same active account on both devices. Scan this QR "
                                                "with your other phone. You can also allow sharing directly from "
                                                "the account device list."));
  notice_->setVisible(!allowedNow);
  if (!allowedNow) {
    // Recording is tested first, so its notice wins even in the background. In the foreground
    // without recording, the only condition left to fail is the active account.
    if (sync.capturing()) {
      pairingSetText(notice_, QStringLiteral("Pairing pauses while recording. Your audio keeps recording."));
    } else if (sync.foreground()) {
      pairingSetText(notice_, QStringLiteral("Connect to your active account to pair a device."));
    } else {
      pairingSetText(notice_, QStringLiteral("Return to this screen to pair a device."));
    }
  }
  another_->setVisible(paired);
  another_->setEnabled(enabled);
  show_->setVisible(!paired && !qrShown);
  show_->setEnabled(enabled);

  const bool qrVisible = !paired && qrShown;
  qrPanel_->setVisible(qrVisible);
  privacy_->setVisible(qrVisible);
  cancel_->setVisible(qrVisible);
  // Encodes only when the text differs from the last one drawn; a code hidden and shown again
  // keeps its pixmap.
  if (qrVisible && drawnQr_ != *pairing_.qr()) {
    drawnQr_ = *pairing_.qr();
    const qreal ratio = devicePixelRatioF();
    // Drawn in device pixels for sharpness: at ratio 2 the limit is 496, a 45-module layout gets
    // 11 pixels per module, and the 495-pixel result takes 247.5 logical pixels.
    QImage image = pairingQrImage(drawnQr_, static_cast<int>(kQrWidest * ratio));
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(ratio);
    qr_->setPixmap(pixmap);
  }
  divider_->setVisible(!paired);

  // A missing or null phase shows no status, and any phase other than the two named below reads as
  // waiting.
  const bool statusShown = !paired && phase != nullptr && !phase->is_null();
  status_->setVisible(statusShown);
  if (statusShown) {
    if (phase->is_string() && phase->as_string() == "expired") {
      pairingSetText(status_, QStringLiteral("Invitation expired. Show a fresh QR."));
    } else if (phase->is_string() && phase->as_string() == "revoked") {
      pairingSetText(status_, QStringLiteral("This invitation is no longer valid. Show a fresh QR."));
    } else {
      pairingSetText(status_, QStringLiteral("Waiting for the other device\u2026"));
    }
  }
  message_->setVisible(pairing_.error().has_value());
  if (pairing_.error()) pairingSetText(message_, *pairing_.error());
  pairingSetButtonText(action_, paired ? QStringLiteral("Done") : QStringLiteral("Close"));
}

DevicePairingDialog::DevicePairingDialog(DevicePairing& pairing, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("device-pairing-dialog"));
  setModal(true);
  setWindowFlag(Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("device-pairing-frame"));
  frame->setAutoFillBackground(true);
  frame->setFrameShape(QFrame::StyledPanel);
  frame_ = frame;
  auto* frameLayout = new QVBoxLayout(frame);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  sheet_ = new DevicePairingSheet(pairing, this, frame);
  frameLayout->addWidget(sheet_);
  // Centring leaves the rest of the dialog as a transparent margin, where mousePressEvent() picks
  // up presses.
  layout->addWidget(frame, 0, Qt::AlignCenter);
}

void DevicePairingDialog::showEvent(QShowEvent* event) {
  // The dialog covers its window, so that a press beside the frame lands
  // on it.
  if (QWidget* window = parentWidget() ? parentWidget()->window() : nullptr) setGeometry(window->geometry());
  QDialog::showEvent(event);
}

void DevicePairingDialog::mousePressEvent(QMouseEvent* event) {
  // The frame is a direct child, so its geometry and the event position share the dialog's
  // coordinates.
  if (!frame_->geometry().contains(event->position().toPoint())) {
    event->accept();
    reject();
    return;
  }
  QDialog::mousePressEvent(event);
}

QCoro::Task<> showDevicePairing(QWidget* parent, DevicePairing& pairing) {
  auto* dialog = new DevicePairingDialog(pairing, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Obtained before open(), which returns at once, so that the finish can't be missed. The dialog
  // isn't touched after the wait, as Qt deletes it on close.
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
}

}  // namespace zelvan::ui
