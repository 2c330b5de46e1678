// The dialog in which the user shows a private pairing QR code to another
// device of the same account, watches the invitation until both devices
// are paired, and cancels it. It holds no pairing state of its own: it
// redraws from the pairing service and its device connection on every
// change of either, and every action is a call on the pairing service.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "devices/device_pairing.h"

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

// The QR code of `text` (error correction M, byte mode) drawn black on
// white with a four-module quiet zone, each module a whole number of
// pixels, no wider than `widest` pixels; a null image when it cannot be
// encoded.
QImage pairingQrImage(const QString& text, int widest);

// The scrolling content of a pairing dialog, one column `width` logical
// pixels wide filling `owner`; answers the column's layout.
QVBoxLayout* pairingScrollingColumn(QWidget* owner, int width);
// Gives a label the look of a dialog's title.
void pairingTitleFont(QLabel* label);

class DevicePairingSheet final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kQrName =
      QStringLiteral("Private pairing QR. Scan with your other account device.");
  static constexpr int kWidth = 500;
  static constexpr int kQrWidest = 248;

  // `dialog` is closed by the action button; none leaves it to the host.
  DevicePairingSheet(DevicePairing& pairing, QDialog* dialog, QWidget* parent = nullptr);
  ~DevicePairingSheet() override;

  // The account active, in the foreground, no capture.
  bool allowed() const;
  // "Show pairing QR": the running invitation's code again, else a new one.
  QCoro::Task<> showInvitation();

 private:
  void build();
  void redraw();

  DevicePairing& pairing_;
  QPointer<QDialog> dialog_;
  std::uint64_t pairingListener_ = 0;
  std::uint64_t syncListener_ = 0;
  QLabel* title_ = nullptr;
  QLabel* text_ = nullptr;
  QLabel* notice_ = nullptr;
  QPushButton* another_ = nullptr;
  QPushButton* show_ = nullptr;
  QFrame* qrPanel_ = nullptr;
  QLabel* qr_ = nullptr;
  QString drawnQr_;
  QLabel* privacy_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QFrame* divider_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* action_ = nullptr;
};

// The modal dialog of the sheet; a press outside its frame closes it.
class DevicePairingDialog final : public QDialog {
  Q_OBJECT

 public:
  DevicePairingDialog(DevicePairing& pairing, QWidget* parent = nullptr);
  DevicePairingSheet& sheet() const { return *sheet_; }
  QWidget& frame() const { return *frame_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* frame_ = nullptr;
  DevicePairingSheet* sheet_ = nullptr;
};

// Opens the sheet for `pairing` over `parent`; completes when it closes.
QCoro::Task<> showDevicePairing(QWidget* parent, DevicePairing& pairing);

}  // namespace zelvan::ui
