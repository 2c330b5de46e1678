// The drive connections page: this device's encrypted drive connections,
// the drive transfers towards each approved device, the providers that can
// be linked, and the link under way in the browser. It draws the state of
// its `CloudConnectionFlow` and calls it for every action; it follows the
// device connection and the application's lifecycle. Embedded in another
// page it is one column of the height it needs; as a page of its own it has
// an app bar and scrolls.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "channel/src/clock.h"
#include "devices/cloud_connection_flow.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class DeviceSync;
class LifecycleSource;

struct CloudConnectionsInputs {
  DeviceSync* sync = nullptr;
  channel::Clock* clock = nullptr;
  bool embedded = false;
  // The application's lifecycle; none: the toolkit's application state.
  LifecycleSource* lifecycle = nullptr;
  // The page is the current page of its stack with no dialog above it;
  // none: the page is visible and no modal dialog is open.
  std::function<bool()> currentRoute;
};

class CloudConnectionsScreen final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kTitle = QStringLiteral("Encrypted drive sync");
  static inline const QString kRefresh = QStringLiteral("Refresh drive connections");

  explicit CloudConnectionsScreen(CloudConnectionsInputs inputs, QWidget* parent = nullptr);
  ~CloudConnectionsScreen() override;

  CloudConnectionFlow& flow() const { return *flow_; }
  bool embedded() const { return inputs_.embedded; }

 signals:
  // The page's back control was pressed.
  void back();

 private:
  struct ProviderCard {
    QString key;
    QLabel* sentence = nullptr;
    QPushButton* connect = nullptr;
  };

  void build();
  // Changes the shown values in place; the cards of the link, the
  // connections and the transfers are made again only when what they show
  // changed.
  void redraw();
  // What the cards of the link, the connections and the transfers show.
  QStringList cardsShown(bool idle) const;
  void addLinkCard(QVBoxLayout* cards, bool idle);
  void addConnectionCard(QVBoxLayout* cards, const CloudConnectionRecord& connection, bool idle);
  void addTransfers(QVBoxLayout* cards);

  CloudConnectionsInputs inputs_;
  std::unique_ptr<CloudConnectionFlow> flow_;
  std::uint64_t listener_ = 0;
  QVBoxLayout* column_ = nullptr;
  QWidget* refresh_ = nullptr;
  QLabel* policy_ = nullptr;
  QWidget* progress_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* notice_ = nullptr;
  QVBoxLayout* cards_ = nullptr;
  QStringList cardsShown_;
  bool cardsDrawn_ = false;
  std::vector<ProviderCard> providers_;
};

}  // namespace zelvan::ui
