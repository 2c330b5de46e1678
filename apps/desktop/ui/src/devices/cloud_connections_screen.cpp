/*
 * Shows the drive connections page and turns its buttons into work on a `CloudConnectionFlow`,
 * which holds the state. The constructor lays out the fixed widgets once, then creates the flow
 * and starts the first load. From then on lifecycle and sync changes go into the flow, and the
 * flow calls back into `redraw`. The fixed widgets are updated in place, while the cards for the
 * link, the connections and the transfers are rebuilt only when the values they show have changed.
 * Button handlers start the flow's coroutines detached, and their outcome comes back as flow
 * state.
 */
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
#include "engine/platform_signals.h"
#include "engine/waits.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// The widest the column gets, in both the standalone and the embedded layout.
constexpr int kDriveColumnWidth = 820;

QPushButton* driveButton(const QString& text, const char* kind, bool enabled, QWidget* owner) {
  QPushButton* button = themedButton(text, kind, owner);
  button->setAccessibleName(text);
  button->setEnabled(enabled);
  return button;
}

// With a null `key` the label gets no object name; the lines with fixed text are made that way.
QLabel* driveLine(const QString& text, const char* key, QWidget* owner) {
  QLabel* label = wrappedLabel(text, nullptr, owner);
  if (key) label->setObjectName(QString::fromLatin1(key));
  return label;
}

// Returns the card and hands out its layout through `inside`. The card owns that layout, so
// callers only add to it.
QFrame* driveCard(QWidget* owner, QVBoxLayout** inside) {
  auto* card = new QFrame(owner);
  card->setProperty("role", QStringLiteral("card"));
  *inside = new QVBoxLayout(card);
  return card;
}

// The row has no parent until `addLayout` gives it to `inside`. A layout is not a widget, so the
// buttons put in it still need the card as their parent.
QHBoxLayout* driveButtonRow(QVBoxLayout* inside) {
  auto* row = new QHBoxLayout;
  inside->addLayout(row);
  return row;
}

// A provider missing from the map counts as unavailable, which is also the answer before the
// providers have been asked for.
bool providerAvailable(const CloudConnectionFlow& flow, const QString& provider) {
  const auto found = flow.availability().find(provider);
  return found != flow.availability().end() && found->second;
}

// Plain texts only, so that `cardsShown` can compare exactly what `addTransfers` puts on the page.
struct Transfer {
  QString id;
  QString name;
  QString status;
};

// The drive transfer towards each approved device, by the device's name.
std::vector<Transfer> driveTransfers(const DeviceSync& sync) {
  std::vector<Transfer> transfers;
  // Kept in a local because `cloud` points into it for the rest of the function; the same goes for
  // `devices` below.
  const Value status = sync.status();
  const Value* cloud = recordMember(status, "cloud");
  if (cloud == nullptr || !cloud->is_object()) return transfers;
  const Value devices = sync.devices();
  for (const core::json::Member& entry : cloud->as_object()) {
    if (!entry.value.is_object()) continue;
    // Used when no device record has this id or its name is not a string. If the status names "d2"
    // and the device list does not, "d2" is still shown under this name.
    QString name = QStringLiteral("Approved device");
    if (devices.is_array()) {
      for (const Value& device : devices.as_array()) {
        const Value* id = recordMember(device, "id");
        if (id == nullptr || !id->is_string() || id->as_string() != entry.name) continue;
        const Value* shown = recordMember(device, "name");
        if (shown != nullptr && shown->is_string()) name = QString::fromStdString(shown->as_string());
        break;
      }
    }
    // `phase` may be missing or not a string. `transferStatus` takes a null pointer and answers
    // with its waiting sentence, so the device keeps its row.
    transfers.push_back({QString::fromStdString(entry.name), std::move(name),
                         CloudConnectionFlow::transferStatus(recordMember(entry.value, "phase"))});
  }
  return transfers;
}

}  // namespace

// The order matters: the widgets come first, then the flow that reports to them, then the sources
// that call the flow, and last the first load. `inputs.sync` and `inputs.clock` must not be null,
// and the sync must outlive the screen, whose destructor still uses it.
CloudConnectionsScreen::CloudConnectionsScreen(CloudConnectionsInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("cloudConnectionsScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Standing alone, the page has its own bar and scrolls. Embedded, it leaves both to its
  // surroundings, and `build` puts the refresh button into the column instead.
  if (!inputs_.embedded) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(pageSides(this));
    QPushButton* back = flatIconButton(Icon::back, QStringLiteral("Back"), this);
    connect(back, &QPushButton::clicked, this, &CloudConnectionsScreen::back);
    bar->addWidget(back);
    auto* title = new ElidedLabel(kTitle, this);
    title->setProperty("textStyle", QStringLiteral("title"));
    bar->addWidget(title, 1);
    QPushButton* refresh = flatIconButton(Icon::refresh, kRefresh, this);
    // `flow_` does not exist yet at this point. The handler reads it only when clicked, which
    // cannot happen before the constructor has returned to the event loop.
    connect(refresh, &QPushButton::clicked, this, [this] { runDetached(flow_->load()); });
    bar->addWidget(refresh);
    refresh_ = refresh;
    outer->addLayout(bar);
    auto* area = new QWidget(this);
    column_ = scrollingColumn(area);
    column_->parentWidget()->setMaximumWidth(kDriveColumnWidth);
    // The content is capped in width, so in a wider window the scroll area has to centre it.
    if (auto* scroll = area->findChild<QScrollArea*>()) scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    outer->addWidget(area, 1);
  } else {
    auto* body = new QWidget(this);
    body->setMaximumWidth(kDriveColumnWidth);
    column_ = new QVBoxLayout(body);
    column_->setContentsMargins(0, 0, 0, 0);
    // Centred between stretches rather than by an alignment, which would
    // lay it out at the width of its size hint, narrower than the width its
    // wrapped lines were given their height for.
    auto* centred = new QHBoxLayout;
    centred->addStretch();
    centred->addWidget(body, 1);
    centred->addStretch();
    outer->addLayout(centred);
  }
  column_->setAlignment(Qt::AlignTop);
  // Runs before the flow exists, so it makes its buttons disabled and leaves the changing texts
  // empty; `redraw` fills them in.
  build();

  CloudConnectionFlow::Hooks hooks;
  hooks.currentRoute = inputs_.currentRoute;
  if (!hooks.currentRoute) {
    // Without a hook from the owner, the page counts as current while it is visible and no modal
    // dialog is open in the application.
    hooks.currentRoute = [this] { return isVisible() && QApplication::activeModalWidget() == nullptr; };
  }
  hooks.redraw = [this] { redraw(); };
  flow_ = std::make_unique<CloudConnectionFlow>(*inputs_.sync, *inputs_.clock, std::move(hooks));

  // A lifecycle source of its own becomes a child of the screen and goes with it; one passed in
  // stays with its owner.
  LifecycleSource* lifecycle = inputs_.lifecycle ? inputs_.lifecycle : new ApplicationLifecycle(this);
  connect(lifecycle, &LifecycleSource::changed, this, [this](LifecycleState state) {
    // Set before `changed`, which then decides about reloading and automatic claims with the new
    // state.
    flow_->setWorkAvailable(notebookWorkAvailable(state, Platform::linuxDesktop));
    flow_->changed();
  });
  const QPointer<CloudConnectionsScreen> self(this);
  // The sync is not tied to this widget's life as a Qt connection would be. The guarded pointer
  // covers a call after the widget is gone, and the destructor removes the listener by the id kept
  // here.
  listener_ = inputs_.sync->addListener([self] {
    if (self) self->flow_->changed();
  });
  // Shows the flow's starting state without waiting for the load.
  redraw();
  runDetached(flow_->load());
}

CloudConnectionsScreen::~CloudConnectionsScreen() {
  // Removed before the flow is reset. While this body runs the guarded pointer is still set, so a
  // sync change arriving afterwards would call into a flow that no longer exists.
  inputs_.sync->removeListener(listener_);
  // The flow goes first: answers still in flight find it gone.
  flow_.reset();
}

void CloudConnectionsScreen::build() {
  QWidget* owner = column_->parentWidget();
  column_->addWidget(styledLabel(QStringLiteral("A fallback for your devices"), "title", owner));
  if (inputs_.embedded) {
    QPushButton* refresh = driveButton(kRefresh, "text", false, owner);
    setThemedIcon(refresh, Icon::refresh);
    connect(refresh, &QPushButton::clicked, this, [this] { runDetached(flow_->load()); });
    column_->addWidget(refresh, 0, Qt::AlignLeft);
    refresh_ = refresh;
  }
  column_->addWidget(driveLine(QStringLiteral("Your drive stores encrypted changes. Only approved devices can open "
                                              "them. This is separate from exporting readable files."),
                               nullptr, owner));
  policy_ = driveLine(QString(), "cloud-policy", owner);
  column_->addWidget(policy_);
  auto* bar = new QProgressBar(owner);
  // An empty range makes Qt show a busy indicator instead of a percentage, as the length of a
  // check is unknown.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setAccessibleName(QStringLiteral("Checking drive connections"));
  progress_ = bar;
  column_->addWidget(bar);
  error_ = driveLine(QString(), "cloud-error", owner);
  error_->setProperty("tone", QStringLiteral("error"));
  column_->addWidget(error_);
  notice_ = driveLine(QString(), "cloud-notice", owner);
  column_->addWidget(notice_);
  // The changing cards get a container of their own, so `redraw` can clear them or hide them
  // together without touching the rest of the column.
  auto* cards = new QWidget(owner);
  cards_ = new QVBoxLayout(cards);
  cards_->setContentsMargins(0, 0, 0, 0);
  column_->addWidget(cards);

  column_->addWidget(styledLabel(QStringLiteral("Connect a drive"), "label", owner));
  for (const CloudConnectionFlow::Provider& entry : CloudConnectionFlow::kProviders) {
    const QString key = QString::fromLatin1(entry.key);
    // Only the offer to connect is left out. A connection that already exists with this provider
    // still gets its card from `addConnectionCard`.
    if (key == QLatin1String("onedrive")) continue;
    QVBoxLayout* inside = nullptr;
    QFrame* card = driveCard(owner, &inside);
    card->setObjectName(QStringLiteral("cloud-provider-") + key);
    const QString name = QString::fromUtf8(entry.name);
    inside->addWidget(styledLabel(name, "title", card));
    QLabel* sentence = driveLine(QString(), nullptr, card);
    inside->addWidget(sentence);
    QPushButton* connectButton = driveButton(QStringLiteral("Connect"), "outlined", false, card);
    connectButton->setObjectName(QStringLiteral("cloud-connect-") + key);
    connectButton->setAccessibleDescription(name);
    // `key` is captured by value because the loop variable is gone when the click comes.
    connect(connectButton, &QPushButton::clicked, this, [this, key] { runDetached(flow_->begin(key)); });
    inside->addWidget(connectButton, 0, Qt::AlignLeft);
    column_->addWidget(card);
    // The widgets belong to their card. The entry only remembers them so that `redraw` can set the
    // sentence and the button.
    providers_.push_back({key, sentence, connectButton});
  }
  column_->addWidget(driveLine(QStringLiteral("A new connection and its encryption keys reach your other approved "
                                              "devices during direct sync. Until that happens, those devices wait "
                                              "for a reachable peer."),
                               nullptr, owner));
}

void CloudConnectionsScreen::redraw() {
  // Nothing can be read before the constructor has made the flow or after the destructor has
  // released it.
  if (!flow_) return;
  const CloudConnectionFlow& flow = *flow_;
  // Loading, linking and claiming all count as work. During it the progress bar shows and the
  // buttons that would start more are disabled.
  const bool idle = !flow.busy() && !flow.claiming();
  if (refresh_) refresh_->setEnabled(flow.canRead() && idle);
  policy_->setText(flow.pauseReason());
  progress_->setVisible(!idle);
  error_->setText(flow.error().value_or(QString()));
  error_->setVisible(flow.error().has_value());
  notice_->setText(flow.notice().value_or(QString()));
  notice_->setVisible(flow.notice().has_value());

  QStringList shown = cardsShown(idle);
  // Rebuilding replaces the buttons, and a button in use would lose its keyboard focus. A redraw
  // that changes none of the listed values therefore leaves the cards alone. `cardsDrawn_` makes
  // the first pass draw in any case.
  if (!cardsDrawn_ || shown != cardsShown_) {
    clearLayout(cards_);
    if (flow.linkId()) addLinkCard(cards_, idle);
    for (const CloudConnectionRecord& connection : flow.connections()) addConnectionCard(cards_, connection, idle);
    addTransfers(cards_);
    // With no link, connection or transfer the container is hidden, so it takes up no spacing in
    // the column.
    cards_->parentWidget()->setVisible(cards_->count() > 0);
    cardsShown_ = std::move(shown);
    cardsDrawn_ = true;
  }

  for (const ProviderCard& card : providers_) {
    const bool available = providerAvailable(flow, card.key);
    QString sentence;
    if (available) {
      sentence = card.key == QLatin1String("icloud")
                     ? QStringLiteral("Uses CloudKit private storage for encrypted changes.")
                     : QStringLiteral("Uses this app\u2019s private drive folder.");
    } else if (flow.canConnect() && flow.providersChecked()) {
      // Said only when the providers were really asked for and a drive could be linked. Otherwise
      // the availability is not known, and the sentence below says when it is checked.
      sentence = QStringLiteral("Not available on this account service yet.");
    } else {
      sentence = QStringLiteral("Availability is checked with an active account connection.");
    }
    card.sentence->setText(sentence);
    // One link at a time: while one is under way a new one cannot be started, here or from a
    // connection's card.
    card.connect->setEnabled(flow.canConnect() && idle && !flow.linkId() && available);
  }
}

// Lists the values the cards are drawn from, with a word before each link, connection and transfer
// to keep them apart. One enabled connection "c1" on an idle page that can read and connect gives
// 1, 1, 1, connection, c1, google_drive, 1, 1 when its provider is available. A value newly shown
// on a card must be added here, or the card stays as it was when that value changes.
QStringList CloudConnectionsScreen::cardsShown(bool idle) const {
  const CloudConnectionFlow& flow = *flow_;
  const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
  QStringList shown{flag(idle), flag(flow.canRead()), flag(flow.canConnect())};
  if (flow.linkId()) {
    // The count of claims is not listed, only whether the cap is reached. Going from 3 to 4
    // rebuilds nothing; going from 39 to 40 turns the last flag from 1 to 0 and brings the card's
    // other sentence.
    shown << QStringLiteral("link") << flow.linkProvider().value_or(QString()) << flag(flow.canClaim())
          << flag(flow.claimAttempts() < CloudConnectionFlow::kAutomaticClaims);
  }
  for (const CloudConnectionRecord& connection : flow.connections()) {
    shown << QStringLiteral("connection") << connection.id << connection.provider << flag(connection.enabled)
          << flag(providerAvailable(flow, connection.provider));
  }
  for (const Transfer& transfer : driveTransfers(*inputs_.sync)) {
    shown << QStringLiteral("transfer") << transfer.id << transfer.name << transfer.status;
  }
  return shown;
}

void CloudConnectionsScreen::addLinkCard(QVBoxLayout* cards, bool idle) {
  const CloudConnectionFlow& flow = *flow_;
  QVBoxLayout* inside = nullptr;
  QFrame* card = driveCard(cards->parentWidget(), &inside);
  card->setObjectName(QStringLiteral("cloud-link"));
  // The wording without a name covers a link whose provider is not recorded.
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
  // The generation is read at the click, not when the card is drawn, so the flow is given the one
  // valid at that moment.
  connect(open, &QPushButton::clicked, this, [this] { runDetached(flow_->openAuthorization(flow_->generation())); });
  QPushButton* check = driveButton(QStringLiteral("Check connection"), "filled", flow.canClaim() && idle, card);
  // `true` marks a check by hand, which still claims after the automatic ones have reached their
  // cap.
  connect(check, &QPushButton::clicked, this, [this] { runDetached(flow_->claim(true)); });
  // Dismissing needs no connection, only that no other work is running, so a link can be given up
  // while offline too.
  QPushButton* dismiss = driveButton(QStringLiteral("Dismiss"), "text", idle, card);
  connect(dismiss, &QPushButton::clicked, this, [this] { flow_->dismissLink(); });
  row->addWidget(open);
  row->addWidget(check);
  row->addWidget(dismiss);
  row->addStretch(1);
  cards->addWidget(card);
}

void CloudConnectionsScreen::addConnectionCard(QVBoxLayout* cards, const CloudConnectionRecord& connection,
                                               bool idle) {
  const CloudConnectionFlow& flow = *flow_;
  QVBoxLayout* inside = nullptr;
  QFrame* card = driveCard(cards->parentWidget(), &inside);
  card->setObjectName(QStringLiteral("cloud-connection-") + connection.id);
  const QString name = CloudConnectionFlow::knownProvider(connection.provider)
                           ? CloudConnectionFlow::providerName(connection.provider)
                           : QStringLiteral("Drive");
  inside->addWidget(styledLabel(name, "title", card));
  inside->addWidget(driveLine(connection.enabled ? QStringLiteral("Connected on this device")
                                                 : QStringLiteral("Disconnected on this device"),
                              nullptr, card));
  QHBoxLayout* row = driveButtonRow(inside);
  // Offered for enabled and disabled connections alike, as it starts a new link under the same
  // conditions as the provider cards.
  const bool mayConnect = flow.canConnect() && idle && !flow.linkId() && providerAvailable(flow, connection.provider);
  QPushButton* again = driveButton(QStringLiteral("Connect again"), "outlined", mayConnect, card);
  // `connection` refers into the flow's list, which a reload may replace before the click. The
  // handlers keep copies, here of the provider and below of the whole record.
  const QString provider = connection.provider;
  connect(again, &QPushButton::clicked, this, [this, provider] { runDetached(flow_->begin(provider)); });
  row->addWidget(again);
  if (connection.enabled) {
    // Asks for `canRead` and not `canConnect`: an account that may not link a drive can still
    // disconnect one.
    QPushButton* off =
        driveButton(QStringLiteral("Disconnect on this device"), "text", flow.canRead() && idle, card);
    connect(off, &QPushButton::clicked, this, [this, connection] { runDetached(flow_->disconnect(connection)); });
    row->addWidget(off);
  }
  row->addStretch(1);
  cards->addWidget(card);
}

void CloudConnectionsScreen::addTransfers(QVBoxLayout* cards) {
  const std::vector<Transfer> transfers = driveTransfers(*inputs_.sync);
  // Returns before the heading is added, so no "Device sync" title stands above an empty list and
  // the container can be hidden.
  if (transfers.empty()) return;
  QWidget* owner = cards->parentWidget();
  cards->addWidget(styledLabel(QStringLiteral("Device sync"), "label", owner));
  for (const Transfer& transfer : transfers) {
    auto* row = new QWidget(owner);
    row->setObjectName(QStringLiteral("cloud-device-") + transfer.id);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(row);
    setThemedIcon(icon, Icon::sync, 24);
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->addWidget(styledLabel(transfer.name, "label", row));
    texts->addWidget(wrappedLabel(transfer.status, "small", row));
    line->addLayout(texts, 1);
    cards->addWidget(row);
  }
}

}  // namespace zelvan::ui
