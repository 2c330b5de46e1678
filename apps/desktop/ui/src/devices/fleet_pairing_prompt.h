// The question after a new device was paired: which of the account's other
// devices may connect to it: only this one, all of them, or a chosen set.
// It redraws from the fleet pairing service, saves the answer through it,
// and closes its dialog itself, once: after a saved choice, or when the
// proposal goes away or the service is no longer allowed. Neither Escape
// nor the window's close button closes it.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/device_fleet_pairing.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class FleetPairingPrompt final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 460;

  FleetPairingPrompt(DeviceFleetPairing& fleet, QDialog* dialog, QWidget* parent = nullptr);
  ~FleetPairingPrompt() override;

  // Saves the choice; closes the dialog when it was saved.
  QCoro::Task<> submit(bool all = false, core::json::Value peers = core::json::Value::array());
  bool closed() const { return closed_; }
  bool selecting() const { return selecting_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void redraw();
  void closeOnce();
  bool controlsEnabled() const;
  core::json::Value entries() const;
  core::json::Value selectedPeers() const;

  DeviceFleetPairing& fleet_;
  QPointer<QDialog> dialog_;
  std::uint64_t listener_ = 0;
  bool selecting_ = false;
  std::set<std::string> selected_;
  bool closed_ = false;
  QLabel* hint_ = nullptr;
  QWidget* rows_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  std::string drawnEntries_;
  std::vector<QCheckBox*> checks_;
  QLabel* message_ = nullptr;
  QPushButton* only_ = nullptr;
  QPushButton* choose_ = nullptr;
  QPushButton* all_ = nullptr;
  QPushButton* pairSelected_ = nullptr;
};

}  // namespace zelvan::ui
