#include "devices/cloud_connections_screen.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "devices/device_sync.h"
#include "devices/device_sync_values.h"
#include "engine/lifecycle_policy.h"
#include "engine/waits.h"
#include "home/home_signals.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr int kDriveColumnWidth = 820;

QPushButton* driveButton(const QString& text, const char* kind, bool enabled, QWidget* owner) {
  QPushButton* button = themedButton(text, kind, owner);
  button->setAccessibleName(text);
  button->setEnabled(enabled);
  return button;
}

QLabel* driveLine(const QString& text, const char* key, QWidget* owner) {
  QLabel* label = wrappedLabel(text, nullptr, owner);
  if (key) label->setObjectName(QString::fromLatin1(key));
  return label;
}

QFrame* driveCard(QWidget* owner, QVBoxLayout** inside) {
  auto* card = new QFrame(owner);
  card->setProperty("role", QStringLiteral("card"));
  *inside = new QVBoxLayout(card);
  return card;
}

QHBoxLayout* driveButtonRow(QVBoxLayout* inside) {
  auto* row = new QHBoxLayout;
  inside->addLayout(row);
  return row;
}

bool providerAvailable(const CloudConnectionFlow& flow, const QString& provider) {
  const auto found = flow.availability().find(provider);
  return found != flow.availability().end() && found->second;
}

}  // namespace

CloudConnectionsScreen::CloudConnectionsScreen(CloudConnectionsInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("cloudConnectionsScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  if (!inputs_.embedded) {
    auto* bar = new QHBoxLayout;
    QPushButton* back = flatIconButton(Icon::back, QStringLiteral("Back"), this);
    connect(back, &QPushButton::clicked, this, &CloudConnectionsScreen::back);
    bar->addWidget(back);
    auto* title = new ElidedLabel(kTitle, this);
    title->setProperty("textStyle", QStringLiteral("title"));
    bar->addWidget(title, 1);
    QPushButton* refresh = flatIconButton(Icon::refresh, kRefresh, this);
    connect(refresh, &QPushButton::clicked, this, [this] { runDetached(flow_->load()); });
    bar->addWidget(refresh);
    refresh_ = refresh;
    outer->addLayout(bar);
    auto* area = new QWidget(this);
    column_ = scrollingColumn(area);
    column_->parentWidget()->setMaximumWidth(kDriveColumnWidth);
    if (auto* scroll = area->findChild<QScrollArea*>()) scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    outer->addWidget(area, 1);
  } else {
    auto* body = new QWidget(this);
    body->setMaximumWidth(kDriveColumnWidth);
    column_ = new QVBoxLayout(body);
    column_->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(body, 0, Qt::AlignHCenter);
  }
  column_->setAlignment(Qt::AlignTop);

  CloudConnectionFlow::Hooks hooks;
  hooks.currentRoute = inputs_.currentRoute;
  if (!hooks.currentRoute) {
    hooks.currentRoute = [this] { return isVisible() && QApplication::activeModalWidget() == nullptr; };
  }
  hooks.redraw = [this] { redraw(); };
  flow_ = std::make_unique<CloudConnectionFlow>(*inputs_.sync, *inputs_.clock, std::move(hooks));

  LifecycleSource* lifecycle = inputs_.lifecycle ? inputs_.lifecycle : new ApplicationLifecycle(this);
  connect(lifecycle, &LifecycleSource::changed, this, [this](LifecycleState state) {
    flow_->setWorkAvailable(notebookWorkAvailable(state, Platform::linuxDesktop));
    flow_->changed();
  });
  const QPointer<CloudConnectionsScreen> self(this);
  listener_ = inputs_.sync->addListener([self] {
    if (self) self->flow_->changed();
  });
  redraw();
  runDetached(flow_->load());
}

CloudConnectionsScreen::~CloudConnectionsScreen() {
  inputs_.sync->removeListener(listener_);
  // The flow goes first: answers still in flight find it gone.
  flow_.reset();
}

void CloudConnectionsScreen::redraw() {
  if (!flow_) return;
  const CloudConnectionFlow& flow = *flow_;
  const bool idle = !flow.busy() && !flow.claiming();
  const bool mayRefresh = flow.canRead() && idle;
  if (refresh_) refresh_->setEnabled(mayRefresh);
  QWidget* owner = column_->parentWidget();
  clearLayout(column_);

  column_->addWidget(styledLabel(QStringLiteral("A fallback for your devices"), "title", owner));
  if (inputs_.embedded) {
    QPushButton* refresh = driveButton(kRefresh, "text", mayRefresh, owner);
    setThemedIcon(refresh, Icon::refresh);
    connect(refresh, &QPushButton::clicked, this, [this] { runDetached(flow_->load()); });
    column_->addWidget(refresh, 0, Qt::AlignLeft);
  }
  column_->addWidget(driveLine(QStringLiteral("Your drive stores encrypted changes. Only approved devices can open "
                                              "them. This is separate from exporting readable files."),
                               nullptr, owner));
  column_->addWidget(driveLine(flow.pauseReason(), "cloud-policy", owner));
  if (!idle) {
    auto* bar = new QProgressBar(owner);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setAccessibleName(QStringLiteral("Checking drive connections"));
    column_->addWidget(bar);
  }
  if (flow.error()) {
    QLabel* error = driveLine(*flow.error(), "cloud-error", owner);
    error->setProperty("tone", QStringLiteral("error"));
    column_->addWidget(error);
  }
  if (flow.notice()) column_->addWidget(driveLine(*flow.notice(), "cloud-notice", owner));
  if (flow.linkId()) addLinkCard(idle);
  for (const CloudConnectionRecord& connection : flow.connections()) addConnectionCard(connection, idle);
  addTransfers();
  addProviders(idle);
  column_->addWidget(driveLine(QStringLiteral("A new connection and its encryption keys reach your other approved "
                                              "devices during direct sync. Until that happens, those devices wait "
                                              "for a reachable peer."),
                               nullptr, owner));
}

void CloudConnectionsScreen::addLinkCard(bool idle) {
  const CloudConnectionFlow& flow = *flow_;
  QVBoxLayout* inside = nullptr;
  QFrame* card = driveCard(column_->parentWidget(), &inside);
  card->setObjectName(QStringLiteral("cloud-link"));
  const QString provider = flow.linkProvider() ? CloudConnectionFlow::providerName(*flow.linkProvider())
                                               : QStringLiteral("your drive");
  inside->addWidget(styledLabel(QStringLiteral("Finish connecting ") + provider, "title", card));
  inside->addWidget(driveLine(flow.claimAttempts() < CloudConnectionFlow::kAutomaticClaims
                                  ? QStringLiteral("Approve access in your browser, then return here. Sign-in checks "
                                                   "pause while recording or in the background.")
                                  : QStringLiteral("Automatic checks have stopped. Finish sign-in in your browser, "
                                                   "then check again."),
                              nullptr, card));
  QHBoxLayout* row = driveButtonRow(inside);
  QPushButton* open = driveButton(QStringLiteral("Open sign-in"), "outlined", flow.canConnect() && idle, card);
  connect(open, &QPushButton::clicked, this, [this] { runDetached(flow_->openAuthorization(flow_->generation())); });
  QPushButton* check = driveButton(QStringLiteral("Check connection"), "filled", flow.canClaim() && idle, card);
  connect(check, &QPushButton::clicked, this, [this] { runDetached(flow_->claim(true)); });
  QPushButton* dismiss = driveButton(QStringLiteral("Dismiss"), "text", idle, card);
  connect(dismiss, &QPushButton::clicked, this, [this] { flow_->dismissLink(); });
  row->addWidget(open);
  row->addWidget(check);
  row->addWidget(dismiss);
  row->addStretch(1);
  column_->addWidget(card);
}

void CloudConnectionsScreen::addConnectionCard(const CloudConnectionRecord& connection, bool idle) {
  const CloudConnectionFlow& flow = *flow_;
  QVBoxLayout* inside = nullptr;
  QFrame* card = driveCard(column_->parentWidget(), &inside);
  card->setObjectName(QStringLiteral("cloud-connection-") + connection.id);
  const QString name = CloudConnectionFlow::knownProvider(connection.provider)
                           ? CloudConnectionFlow::providerName(connection.provider)
                           : QStringLiteral("Drive");
  inside->addWidget(styledLabel(name, "title", card));
  inside->addWidget(driveLine(connection.enabled ? QStringLiteral("Connected on this device")
                                                 : QStringLiteral("Disconnected on this device"),
                              nullptr, card));
  QHBoxLayout* row = driveButtonRow(inside);
  const bool mayConnect = flow.canConnect() && idle && !flow.linkId() && providerAvailable(flow, connection.provider);
  QPushButton* again = driveButton(QStringLiteral("Connect again"), "outlined", mayConnect, card);
  const QString provider = connection.provider;
  connect(again, &QPushButton::clicked, this, [this, provider] { runDetached(flow_->begin(provider)); });
  row->addWidget(again);
  if (connection.enabled) {
    QPushButton* off =
        driveButton(QStringLiteral("Disconnect on this device"), "text", flow.canRead() && idle, card);
    connect(off, &QPushButton::clicked, this, [this, connection] { runDetached(flow_->disconnect(connection)); });
    row->addWidget(off);
  }
  row->addStretch(1);
  column_->addWidget(card);
}

void CloudConnectionsScreen::addTransfers() {
  const Value status = inputs_.sync->status();
  const Value* cloud = syncMember(status, "cloud");
  if (cloud == nullptr || !cloud->is_object() || cloud->as_object().empty()) return;
  QWidget* owner = column_->parentWidget();
  column_->addWidget(styledLabel(QStringLiteral("Device sync"), "label", owner));
  const Value devices = inputs_.sync->devices();
  for (const core::json::Member& entry : cloud->as_object()) {
    if (!entry.value.is_object()) continue;
    QString name = QStringLiteral("Approved device");
    if (devices.is_array()) {
      for (const Value& device : devices.as_array()) {
        const Value* id = syncMember(device, "id");
        if (id == nullptr || !id->is_string() || id->as_string() != entry.name) continue;
        const Value* shown = syncMember(device, "name");
        if (shown != nullptr && shown->is_string()) name = QString::fromStdString(shown->as_string());
        break;
      }
    }
    auto* row = new QWidget(owner);
    row->setObjectName(QStringLiteral("cloud-device-") + QString::fromStdString(entry.name));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(row);
    icon->setPixmap(makeIcon(Icon::restore, row->palette().color(QPalette::WindowText)).pixmap(24, 24));
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->addWidget(styledLabel(name, "label", row));
    texts->addWidget(wrappedLabel(CloudConnectionFlow::transferStatus(syncMember(entry.value, "phase")), "small", row));
    line->addLayout(texts, 1);
    column_->addWidget(row);
  }
}

void CloudConnectionsScreen::addProviders(bool idle) {
  const CloudConnectionFlow& flow = *flow_;
  QWidget* owner = column_->parentWidget();
  column_->addWidget(styledLabel(QStringLiteral("Connect a drive"), "label", owner));
  for (const CloudConnectionFlow::Provider& entry : CloudConnectionFlow::kProviders) {
    const QString key = QString::fromLatin1(entry.key);
    if (key == QLatin1String("onedrive")) continue;
    const bool available = providerAvailable(flow, key);
    QString sentence;
    if (available) {
      sentence = key == QLatin1String("icloud") ? QStringLiteral("Uses CloudKit private storage for encrypted changes.")
                                                : QStringLiteral("Uses this app\u2019s private drive folder.");
    } else if (flow.canConnect() && flow.providersChecked()) {
      sentence = QStringLiteral("Not available on this account service yet.");
    } else {
      sentence = QStringLiteral("Availability is checked with an active account connection.");
    }
    QVBoxLayout* inside = nullptr;
    QFrame* card = driveCard(owner, &inside);
    card->setObjectName(QStringLiteral("cloud-provider-") + key);
    const QString name = QString::fromUtf8(entry.name);
    inside->addWidget(styledLabel(name, "title", card));
    inside->addWidget(driveLine(sentence, nullptr, card));
    const bool mayConnect = flow.canConnect() && idle && !flow.linkId() && available;
    QPushButton* connectButton = driveButton(QStringLiteral("Connect"), "outlined", mayConnect, card);
    connectButton->setObjectName(QStringLiteral("cloud-connect-") + key);
    connectButton->setAccessibleDescription(name);
    connect(connectButton, &QPushButton::clicked, this, [this, key] { runDetached(flow_->begin(key)); });
    inside->addWidget(connectButton, 0, Qt::AlignLeft);
    column_->addWidget(card);
  }
}

}  // namespace zelvan::ui
