/*
 * Builds the sharing page and runs its requests one at a time. A click starts a coroutine that may
 * ask in a dialog and then passes a body to operation(), which sets the busy state, runs the body
 * and shows a general error if it throws. Bodies receive a test that they repeat after each wait,
 * so an answer for an earlier identity or a replaced operation is not applied. State lives in
 * plain members that rebuild() carries over to the widgets; a change of rows_ must also raise
 * rowsVersion_, or the cards are not made again.
 */
#include "sharing/sharing_screen.h"

#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <utility>

#include "account/account_service_config.h"
#include "engine/format_error.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "json/write.h"
#include "widgets/controls.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

const QString kSharingUpdatesNotice = QStringLiteral(
    "Updates come from the owner device that first shared this item. To switch owner devices, remove this share and "
    "send a new invitation.");
const QString kSharingRevokeText = QStringLiteral(
    "This stops future authorized exchange once revocation is learned or the authorization lease expires. Already "
    "delivered or exported copies cannot be erased remotely. Independent access through another invitation may "
    "remain.");

Value sharingAction(const char* action) {
  Value request = Value::object();
  request.set("action", action);
  return request;
}

// A row without an id gives a request whose id is null, so the member itself is present in either
// case.
Value sharingActionWithId(const char* action, const Value& row) {
  Value request = sharingAction(action);
  const Value* id = row.is_object() ? row.find("id") : nullptr;
  request.set("id", id != nullptr ? *id : Value());
  return request;
}

// A missing value and a null one both read "null", so signing out gives a stable text to compare.
// Strings go in without quotes and other values as JSON.
QString sharingIdentityPart(const Value* value) {
  if (value == nullptr || value->is_null()) return QStringLiteral("null");
  if (value->is_string()) return QString::fromStdString(value->as_string());
  return QString::fromStdString(core::json::write(*value).value_or(std::string()));
}

// The origin of an address: scheme, lower-cased host and effective port.
QString invitationOrigin(const QUrl& url) {
  const int fallback = url.scheme() == QLatin1String("https") ? 443 : (url.scheme() == QLatin1String("http") ? 80 : -1);
  return url.scheme() + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') +
         QString::number(url.port(fallback));
}

bool invitationPath(const QUrl& url) {
  // The pattern ends in \z because $ would also match before a trailing line break. It is applied
  // to the encoded path, so a percent escape fails on its % sign: "/s/abc" matches, "/s/a%20b" and
  // "/s/abc/" do not.
  static const QRegularExpression path(QStringLiteral("^/s/[A-Za-z0-9_-]+\\z"));
  return path.match(url.path(QUrl::FullyEncoded)).hasMatch();
}

// The invitation link of a reply when it lives on the account website;
// none otherwise.
std::optional<QUrl> acceptedInvitation(const Value& reply, const QString& website) {
  const Value* link = reply.is_object() ? reply.find("invite_url") : nullptr;
  if (link == nullptr || !link->is_string()) return std::nullopt;
  // The website itself has to be accepted as an account service first; without a usable one there
  // is no origin to compare with and no link is taken.
  const Value checked = bundledAccountService(website);
  if (!checked.is_object() || checked.find("url") == nullptr) return std::nullopt;
  const QUrl site(website, QUrl::StrictMode);
  const QUrl url(QString::fromStdString(link->as_string()), QUrl::StrictMode);
  // The right host alone is not enough. A link with a query, a fragment, user information, another
  // port or another path gives none, and sendInvitation() turns that into the page's error.
  if (!url.isValid() || !site.isValid() || invitationOrigin(url) != invitationOrigin(site) || url.hasQuery() ||
      url.hasFragment() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty() ||
      !invitationPath(url)) {
    return std::nullopt;
  }
  return url;
}

QString shareIdOf(const Value& row) { return sharingText(row, "id"); }

// Removes the rows whose id is `id` (the share's own when none is given) and
// appends the share.
void replaceShareRow(std::vector<Value>& rows, const Value& share, const Value* id = nullptr) {
  if (id == nullptr) id = share.is_object() ? share.find("id") : nullptr;
  // Rows sharing the id are all removed, so duplicates collapse into one row, which moves to the
  // end. `id` must not point into `rows`, since this call shifts their elements. Without an id
  // nothing is removed and the share is simply added.
  std::erase_if(rows, [id](const Value& row) {
    const Value* rowId = row.is_object() ? row.find("id") : nullptr;
    return id != nullptr && rowId != nullptr && *rowId == *id;
  });
  rows.push_back(share);
}

QLabel* sharingLabel(const QString& text, QWidget* parent) { return wrappedLabel(text, nullptr, parent); }

// One line of a share's card: its texts are short, and a line that does
// not wrap costs a card no height-for-width layout.
QLabel* shareCardLine(const QString& text, QWidget* card) { return new QLabel(text, card); }

// Sets a message label's text; a new message is announced to screen
// readers.
void showSharingMessage(QLabel* label, const QString& text) {
  // rebuild() passes the current message again on every change of state; without this test a
  // screen reader would be told the same message each time.
  if (label->text() == text) return;
  label->setText(text);
  if (text.isEmpty()) return;
  QAccessibleEvent alert(label, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

// A dialog titled `title` with `text` (and the sharing rules when given),
// "Cancel" and a filled button `confirm` that accepts it.
QDialog* sharingConfirmationDialog(QWidget* parent, const QString& title, const QString& text,
                            const std::optional<QString>& rulesText, const QString& confirm, bool scrolling) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(title);
  dialog->setAccessibleName(title);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(styledLabel(title, "title", dialog));
  // Made without a parent, because the owner depends on the branch below: the scroll area takes
  // the widget over in setWidget(), and otherwise the dialog becomes its parent.
  auto* content = new QWidget();
  auto* contentColumn = new QVBoxLayout(content);
  contentColumn->setContentsMargins(0, 0, 0, 0);
  contentColumn->addWidget(wrappedLabel(text, nullptr, content));
  if (rulesText) {
    contentColumn->addWidget(styledLabel(QStringLiteral("Sharing rules"), "label", content));
    contentColumn->addWidget(wrappedLabel(*rulesText, "small", content));
  }
  if (scrolling) {
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    layout->addWidget(scroll);
  } else {
    content->setParent(dialog);
    layout->addWidget(content);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  QPushButton* cancel = themedButton(QStringLiteral("Cancel"), "text", dialog);
  QPushButton* accept = themedButton(confirm, "filled", dialog);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(accept);
  layout->addLayout(buttons);
  return dialog;
}

// The report dialog; `reasons` is its drop-down of reasons, none chosen.
QDialog* shareReportDialog(QWidget* parent, const QString& ownerLabel, QComboBox*& reasons) {
  const QString title = QStringLiteral("Report share");
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(title);
  dialog->setAccessibleName(title);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(styledLabel(title, "title", dialog));
  layout->addWidget(wrappedLabel(QStringLiteral("Report this share from ") + ownerLabel +
                                     QStringLiteral(". The report includes your reason and sharing details."),
                                 nullptr, dialog));
  auto* reasonLabel = styledLabel(QStringLiteral("Reason"), "label", dialog);
  // The caller gets a pointer to a child of the dialog, so the choice must be read before the
  // dialog is deleted.
  reasons = new QComboBox(dialog);
  reasons->setAccessibleName(QStringLiteral("Reason"));
  reasonLabel->setBuddy(reasons);
  // The second argument is the item's data; that word, and not the visible text, is what
  // askReason() returns and the report request carries.
  reasons->addItem(QStringLiteral("Spam"), QStringLiteral("spam"));
  reasons->addItem(QStringLiteral("Harassment"), QStringLiteral("harassment"));
  reasons->addItem(QStringLiteral("Inappropriate content"), QStringLiteral("inappropriate_content"));
  reasons->addItem(QStringLiteral("Other"), QStringLiteral("other"));
  // Adding the first item to an empty drop-down selects it, so the selection is cleared after the
  // items are in. The user then has to choose a reason.
  reasons->setCurrentIndex(-1);
  layout->addWidget(reasonLabel);
  layout->addWidget(reasons);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  QPushButton* cancel = themedButton(QStringLiteral("Cancel"), "text", dialog);
  QPushButton* send = themedButton(QStringLiteral("Send report"), "filled", dialog);
  // The signal is connected after the selection was cleared, so the button's first state is set by
  // hand; choosing a reason, which has an index of 0 or more, enables it.
  send->setEnabled(false);
  QObject::connect(reasons, &QComboBox::currentIndexChanged, send, [send](int index) { send->setEnabled(index >= 0); });
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(send, &QPushButton::clicked, dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(send);
  layout->addLayout(buttons);
  return dialog;
}

}  // namespace

// Creates the fixed widgets once; from then on rebuild() shows, hides, fills and enables them, and
// the share cards alone are made anew. The devices and the clock are kept as references, so the
// devices are reached through the connection_ token once the page is running.
SharingScreen::SharingScreen(SharingDevices& devices, SharingScreenInputs inputs, channel::Clock& clock,
                             QWidget* parent)
    : QWidget(parent), devices_(devices), connection_(devices.sharingLife()), inputs_(std::move(inputs)), clock_(clock) {
  // The website is a function and is asked when an invitation reply is checked, so the page does
  // not hold on to the value from its opening.
  if (!inputs_.website) {
    inputs_.website = []() { return sharingText(bundledAccountAuthorization(), "website"); };
  }
  setAccessibleName(QStringLiteral("Sharing"));
  QVBoxLayout* column = scrollingColumn(this);
  QWidget* body = column->parentWidget();

  auto* titleRow = new QHBoxLayout();
  titleRow->addWidget(styledLabel(QStringLiteral("Sharing"), "headline", body), 1);
  refreshButton_ = new QToolButton(body);
  refreshButton_->setIcon(makeIcon(Icon::refresh, palette().color(QPalette::WindowText)));
  refreshButton_->setToolTip(QStringLiteral("Refresh sharing"));
  refreshButton_->setAccessibleName(QStringLiteral("Refresh sharing"));
  connect(refreshButton_, &QToolButton::clicked, this, [this]() { start(refresh()); });
  titleRow->addWidget(refreshButton_);
  column->addLayout(titleRow);
  column->addWidget(sharingLabel(kSharingUpdatesNotice, body));
  signedOutNotice_ = sharingLabel(QStringLiteral("Sign in to manage sharing."), body);
  keepLocalNotice_ = sharingLabel(QStringLiteral("Sharing is paused by Keep notes on this device."), body);
  captureNotice_ = sharingLabel(QStringLiteral("Recording \u00b7 sharing actions paused"), body);
  progress_ = new QProgressBar(body);
  // An empty range makes the bar show activity without a percentage, as a request reports no
  // progress.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setAccessibleName(QStringLiteral("Sharing in progress"));
  errorLabel_ = sharingLabel(QString(), body);
  errorLabel_->setProperty("tone", QStringLiteral("error"));
  briefLabel_ = sharingLabel(QString(), body);
  briefLabel_->setProperty("role", QStringLiteral("toast"));
  for (QWidget* widget : std::initializer_list<QWidget*>{signedOutNotice_, keepLocalNotice_, captureNotice_, progress_,
                                                         errorLabel_, briefLabel_}) {
    column->addWidget(widget);
  }

  rulesSection_ = new QWidget(body);
  auto* rules = new QVBoxLayout(rulesSection_);
  rules->setContentsMargins(0, 0, 0, 0);
  rules->addWidget(sharingLabel(QStringLiteral("Accept the sharing rules to send updates to your existing shares."),
                                rulesSection_));
  rulesButton_ = themedButton(QStringLiteral("Review sharing rules in your account"), "text", rulesSection_);
  connect(rulesButton_, &QPushButton::clicked, this, [this]() {
    // devices_ is a plain reference and does not tell when its object is gone, so the token is
    // tested before it is used.
    if (connection_) runDetached(devices_.openSharingRules());
  });
  rules->addWidget(rulesButton_, 0, Qt::AlignLeft);
  column->addWidget(rulesSection_);

  inviteSection_ = new QWidget(body);
  auto* invite = new QVBoxLayout(inviteSection_);
  invite->setContentsMargins(0, 0, 0, 0);
  invite->addWidget(styledLabel(QStringLiteral("Invite someone to view"), "title", inviteSection_));
  auto* recipientLabel = styledLabel(QStringLiteral("Recipient email"), "label", inviteSection_);
  recipientField_ = new QLineEdit(inviteSection_);
  recipientField_->setAccessibleName(QStringLiteral("Recipient email"));
  recipientField_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  recipientLabel->setBuddy(recipientField_);
  invite->addWidget(recipientLabel);
  invite->addWidget(recipientField_);
  invite->addWidget(sharingLabel(QStringLiteral("Can view"), inviteSection_));
  auto* mediaRow = new QHBoxLayout();
  auto* mediaTexts = new QVBoxLayout();
  mediaTexts->addWidget(sharingLabel(QStringLiteral("Include audio and files"), inviteSection_));
  mediaTexts->addWidget(wrappedLabel(
      QStringLiteral("Optional. Existing invitations keep their original choice; use a new invitation to change it."),
      "small", inviteSection_));
  mediaRow->addLayout(mediaTexts, 1);
  mediaSwitch_ = new Switch(QStringLiteral("Include audio and files"), inviteSection_);
  mediaRow->addWidget(mediaSwitch_);
  invite->addLayout(mediaRow);
  inviteButton_ = themedButton(QStringLiteral("Invite to view"), "filled", inviteSection_);
  connect(inviteButton_, &QPushButton::clicked, this, [this]() { start(create()); });
  invite->addWidget(inviteButton_, 0, Qt::AlignLeft);
  column->addWidget(inviteSection_);

  invitationSection_ = new QWidget(body);
  auto* invitation = new QVBoxLayout(invitationSection_);
  invitation->setContentsMargins(0, 0, 0, 0);
  invitation->addWidget(
      sharingLabel(QStringLiteral("Invitation created. Send this link to the intended recipient."), invitationSection_));
  invitationLink_ = sharingLabel(QString(), invitationSection_);
  invitationLink_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Plain text keeps the label from reading the link as markup, so what is shown and selected is
  // the exact text.
  invitationLink_->setTextFormat(Qt::PlainText);
  invitation->addWidget(invitationLink_);
  auto* invitationButtons = new QHBoxLayout();
  copyButton_ = themedButton(QStringLiteral("Copy invitation"), "outlined", invitationSection_);
  shareButton_ = themedButton(QStringLiteral("Share invitation"), "outlined", invitationSection_);
  connect(copyButton_, &QPushButton::clicked, this, &SharingScreen::copyInvitation);
  connect(shareButton_, &QPushButton::clicked, this, &SharingScreen::shareInvitation);
  invitationButtons->addWidget(copyButton_);
  invitationButtons->addWidget(shareButton_);
  invitationButtons->addStretch(1);
  invitation->addLayout(invitationButtons);
  column->addWidget(invitationSection_);

  column->addWidget(divider(Qt::Horizontal, body));
  column->addWidget(styledLabel(QStringLiteral("Received an invitation?"), "title", body));
  auto* linkLabel = styledLabel(QStringLiteral("Invitation link"), "label", body);
  linkField_ = new QLineEdit(body);
  linkField_->setAccessibleName(QStringLiteral("Invitation link"));
  linkLabel->setBuddy(linkField_);
  column->addWidget(linkLabel);
  column->addWidget(linkField_);
  column->addWidget(sharingLabel(QStringLiteral("Accepting uses your signed-in verified account. It does not add the "
                                                "other person as one of your trusted devices."),
                                 body));
  auto* linkButtons = new QHBoxLayout();
  acceptLinkButton_ = themedButton(QStringLiteral("Accept invitation"), "filled", body);
  declineLinkButton_ = themedButton(QStringLiteral("Decline invitation"), "text", body);
  connect(acceptLinkButton_, &QPushButton::clicked, this, [this]() { start(respond(true)); });
  connect(declineLinkButton_, &QPushButton::clicked, this, [this]() { start(respond(false)); });
  linkButtons->addWidget(acceptLinkButton_);
  linkButtons->addWidget(declineLinkButton_);
  linkButtons->addStretch(1);
  column->addLayout(linkButtons);

  column->addWidget(divider(Qt::Horizontal, body));
  column->addWidget(styledLabel(QStringLiteral("Shared with"), "title", body));
  // Kept because rebuildRows() exchanges the host of the cards inside this layout.
  pageColumn_ = column;
  rowsHost_ = new QWidget(body);
  column->addWidget(rowsHost_);
  emptyNotice_ = sharingLabel(kEmpty, body);
  column->addWidget(emptyNotice_);
  column->addStretch(1);

  // Opening.
  identity_ = currentIdentity();
  // Stored together with the identity before the listener is added, so that the first notification
  // is compared with the state at opening and not with default values.
  wasAllowed_ = allowed();
  listener_ = devices_.sharingChanges().addListener([this]() { devicesChanged(); });
  rebuild();
  const Lifetime life(this);
  // The first load waits for the next turn of the event loop. By then the page may be gone or
  // sharing may have stopped, so both are tested there, the life token first because allowed()
  // reads members.
  nextTurn([this, life]() {
    if (life && allowed()) start(refresh());
  });
}

SharingScreen::~SharingScreen() {
  ++generation_;
  // The devices may be destroyed before the page, and then there is no listener list left to
  // leave.
  if (connection_) devices_.sharingChanges().removeListener(listener_);
}

void SharingScreen::start(QCoro::Task<> task) { runDetached(std::move(task)); }

bool SharingScreen::allowed() const { return connection_ && SharingClient::allowed(devices_); }

// Joins account, device and endpoint into one text, such as "a1/d1/e1". The page belongs to
// exactly this combination: a difference in one part makes running work outdated and empties the
// page at the next device change.
QString SharingScreen::currentIdentity() const {
  if (!connection_) return QStringLiteral("null/null/null");
  const Value status = devices_.status();
  const Value* account = status.is_object() ? status.find("account_id") : nullptr;
  const Value* device = status.is_object() ? status.find("device_id") : nullptr;
  return sharingIdentityPart(account) + QLatin1Char('/') + sharingIdentityPart(device) + QLatin1Char('/') + devices_.endpointId();
}

// The check after a dialog. It does not look at the generation, so callers for which another
// operation in the meantime matters compare that themselves.
bool SharingScreen::stillFor(const QString& identity) const { return allowed() && currentIdentity() == identity; }

// Freezes the generation and identity at the start of an operation in a test for its body. The
// life token leads the condition because the remaining parts read members of the page.
SharingScreen::Current SharingScreen::currentTest(std::int64_t generation, QString identity) {
  return [this, life = Lifetime(this), generation, identity = std::move(identity)]() {
    return life && allowed() && generation_ == generation && currentIdentity() == identity;
  };
}

QString SharingScreen::status(const QString& state) {
  if (state == QLatin1String("pending")) return QStringLiteral("Invitation pending acceptance");
  if (state == QLatin1String("accepted_waiting_owner")) {
    return QStringLiteral("Accepted \u00b7 updates sync when both devices are online");
  }
  if (state == QLatin1String("active")) return QStringLiteral("Active");
  if (state == QLatin1String("declined")) return QStringLiteral("Declined");
  if (state == QLatin1String("expired")) return QStringLiteral("Expired");
  if (state == QLatin1String("revoked")) return QStringLiteral("Access removed");
  // An unknown or missing state gets a neutral text, so it is not mistaken for active access.
  return QStringLiteral("Waiting for a verified sharing state");
}

bool SharingScreen::ownShare(const Value& row) const {
  if (!connection_) return false;
  const Value status = devices_.status();
  const Value* account = status.is_object() ? status.find("account_id") : nullptr;
  const Value* owner = row.is_object() ? row.find("owner_account") : nullptr;
  // If either account is missing the row counts as someone else's, which gives it the buttons for
  // a recipient and not those for an owner.
  return account != nullptr && owner != nullptr && *account == *owner;
}

QString SharingScreen::ownerLabel(const Value& row) const {
  return ownShare(row) ? QStringLiteral("You") : shareOwnerText(row);
}

std::optional<QString> SharingScreen::token() const {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{20,512}\\z"));
  QString candidate = linkField_->text().trimmed();
  const QUrl url(candidate, QUrl::StrictMode);
  if (url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() && invitationPath(url)) {
    candidate = url.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
  }
  if (!pattern.match(candidate).hasMatch()) return std::nullopt;
  return candidate;
}

std::vector<Value> SharingScreen::shownRows() const {
  // Without a resource and a share id the page lists everything; a notebook id alone does not
  // narrow it.
  if (!inputs_.resourceId && !inputs_.shareId) return rows_;
  std::vector<Value> shown;
  for (const Value& row : rows_) {
    const QString resource = sharingText(row, "resource_id");
    const bool byShare = inputs_.shareId && shareIdOf(row) == *inputs_.shareId;
    const bool byResource = inputs_.resourceId && resource == *inputs_.resourceId;
    const bool byNotebook = inputs_.notebookId && sharingText(row, "resource_kind") == QLatin1String("notebook") &&
                            resource == *inputs_.notebookId;
    // One matching reason is enough, so a note's page also shows the share of the notebook that
    // gives access to the note.
    if (byShare || byResource || byNotebook) shown.push_back(row);
  }
  return shown;
}

void SharingScreen::updateRows(const Value& reply) {
  const Value* shares = reply.is_object() ? reply.find("shares") : nullptr;
  // Thrown before rows_ is touched, so an unusable reply leaves the previous list in place. The
  // exception ends the body, and operation() turns it into the general error.
  if (shares == nullptr || !shares->is_array()) throw FormatError("The sharing list has no shares");
  rows_.assign(shares->as_array().begin(), shares->as_array().end());
  ++rowsVersion_;
  rebuild();
}

// --- operations ---

QCoro::Task<> SharingScreen::operation(Body body) {
  // Ends without a message when sharing is not allowed or another operation is running. Callers
  // cannot take the return as success; create() therefore looks at whether its slot was filled.
  if (!allowed() || busy_) co_return;
  const Lifetime life(this);
  // Raising the number makes the tests of earlier operations fail, so their late answers are
  // ignored. Since one is created here for this run, the increment has to come before
  // currentTest().
  const std::int64_t generation = ++generation_;
  const Current current = currentTest(generation, currentIdentity());
  busy_ = true;
  error_.reset();
  rebuild();
  bool failed = false;
  try {
    co_await body(current);
  } catch (...) {
    // The failure is just noted here, because the page may no longer exist; error_ is set after
    // the checks below.
    failed = true;
  }
  // An outdated operation must not clear busy_, because that flag may belong to a newer one by
  // now. reset() clears it when it makes an operation outdated.
  if (!life || !current()) co_return;
  if (failed) error_ = kGeneralError;
  busy_ = false;
  rebuild();
}

QCoro::Task<> SharingScreen::refresh() { co_await operation(refreshBody()); }

SharingScreen::Body SharingScreen::refreshBody() {
  return [this](Current current) { return listRows(std::move(current)); };
}

QCoro::Task<> SharingScreen::listRows(Current current) {
  const Value reply = co_await SharingClient(devices_).request(sharingAction("list"));
  if (!current()) co_return;
  // The rows are shown before the rules are asked for, so the list is already visible while the
  // second request runs, and stays so if that one fails.
  updateRows(reply);
  bool ownLive = false;
  for (const Value& row : rows_) {
    const QString state = sharingText(row, "state");
    if (ownShare(row) && (state == QLatin1String("pending") || sharingStateAccepted(row))) ownLive = true;
  }
  // The rules notice speaks of sending updates to existing shares, so it needs a pending or
  // accepted share that this account owns. Without one the second request is saved.
  if (!ownLive) {
    rulesPending_ = false;
    rebuild();
    co_return;
  }
  const Value rules = co_await SharingClient(devices_).request(sharingAction("rules"));
  if (!current()) co_return;
  const Value* accepted = rules.is_object() ? rules.find("accepted") : nullptr;
  // The notice needs an explicit false; a reply without the member, or with another type, does not
  // raise it.
  rulesPending_ = accepted != nullptr && accepted->is_bool() && !accepted->as_bool();
  rebuild();
}

// `kept` carries the reply out of the operation to create(), since a body returns no value. It
// stays empty when the operation was refused, failed or became outdated.
SharingScreen::Body SharingScreen::rulesBody(std::shared_ptr<std::optional<Value>> kept) {
  return [this, kept](Current current) { return readRules(std::move(current), kept); };
}

QCoro::Task<> SharingScreen::readRules(Current current, std::shared_ptr<std::optional<Value>> kept) {
  Value reply = co_await SharingClient(devices_).request(sharingAction("rules"));
  if (current()) *kept = std::move(reply);
}

// Runs in three stages: one operation reads the rules, the dialog asks for consent outside an
// operation, and a second operation sends the invitation. After each wait the identity is
// compared, so consent given under one account is not used under another.
QCoro::Task<> SharingScreen::create() {
  const Lifetime life(this);
  const QString identity = currentIdentity();
  // The switch and the address are read once, before the first wait, so the dialog's text and the
  // request describe the same choice.
  const bool media = mediaSwitch_->isChecked();
  const QString address = recipientField_->text().trimmed();
  static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+\\z"));
  if (!pattern.match(address).hasMatch()) {
    error_ = kEnterRecipient;
    rebuild();
    co_return;
  }
  auto kept = std::make_shared<std::optional<Value>>();
  co_await life(operation(rulesBody(kept)));
  if (!*kept || !stillFor(identity)) co_return;
  // Taken after the rules were read, because that operation raised the number itself. A value from
  // the start of the method could not match after the dialog.
  const std::int64_t generation = generation_;
  const Value& rules = **kept;
  const Value* accepted = rules.is_object() ? rules.find("accepted") : nullptr;
  const QString rulesText = sharingText(rules, "text");
  const QString version = sharingText(rules, "version");
  // The text and version are required even if the rules were accepted earlier, so an incomplete
  // reply stops here instead of leading to a request.
  if (accepted == nullptr || !accepted->is_bool() || rulesText.trimmed().isEmpty() || version.isEmpty()) {
    error_ = kRulesUnusable;
    rebuild();
    co_return;
  }
  const bool rulesAccepted = accepted->as_bool();
  const bool notebook = inputs_.resourceKind.value_or(QString()) == QLatin1String("notebook");
  const QString text =
      (notebook ? QStringLiteral("Share current and future notes in this notebook")
                : QStringLiteral("Share this note\u2019s current text, transcript and generated notes")) +
      QStringLiteral(" with ") + address + QStringLiteral(". ") +
      (media ? QStringLiteral("Audio and files are included.") : QStringLiteral("Audio and files are excluded.")) +
      QStringLiteral(" Old revisions and unrelated notes are excluded. Both accounts need active sync. Once the "
                     "recipient accepts, an owner device must prepare the encrypted content.");
  // Rules that still need consent are shown in the dialog, the button then says "Agree and
  // invite", and the request names the version that was on screen.
  std::optional<QString> shownRules;
  if (!rulesAccepted) shownRules = rulesText;
  const QString confirm = rulesAccepted ? QStringLiteral("Create invitation") : QStringLiteral("Agree and invite");
  const bool confirmed = co_await life(ask(QStringLiteral("Invite to view?"), text, shownRules, confirm, true));
  // A changed number means that another operation or a reset took place while the dialog was open;
  // the answer then no longer fits the page and is dropped.
  if (!confirmed || !stillFor(identity) || generation_ != generation) co_return;
  Value request = sharingAction("create");
  if (!rulesAccepted) request.set("accepted_rules_version", version.toStdString());
  request.set("resource_kind", inputs_.resourceKind.value_or(QString()).toStdString());
  request.set("resource_id", inputs_.resourceId.value_or(QString()).toStdString());
  request.set("recipient_email", address.toStdString());
  request.set("include_media", media);
  request.set("role", "viewer");
  co_await operation(createBody(std::move(request)));
}

// Each call of the body copies the request into the coroutine's own parameter, so the running task
// does not depend on the lambda's captures.
SharingScreen::Body SharingScreen::createBody(Value request) {
  return [this, request = std::move(request)](Current current) { return sendInvitation(std::move(current), request); };
}

QCoro::Task<> SharingScreen::sendInvitation(Current current, Value request) {
  const Value reply = co_await SharingClient(devices_).request(std::move(request));
  if (!current()) co_return;
  const Value* share = reply.is_object() ? reply.find("share") : nullptr;
  if (share == nullptr || !share->is_object()) throw FormatError("The invitation reply has no share");
  // The share and the link are both checked before the page changes, so a reply with a bad link
  // adds neither a row nor an invitation.
  const std::optional<QUrl> link = acceptedInvitation(reply, inputs_.website());
  if (!link) throw FormatError("The invitation link is not the account website's");
  // An invitation that went through shows that the rules are accepted, so the notice can go
  // without asking again.
  rulesPending_ = false;
  rows_.push_back(*share);
  ++rowsVersion_;
  invitationUrl_ = *link;
  rebuild();
}

QCoro::Task<> SharingScreen::respond(bool accept) {
  // The token is read before the operation starts; later edits of the field do not change what is
  // sent.
  const std::optional<QString> found = token();
  if (!found) {
    error_ = kPasteLink;
    rebuild();
    co_return;
  }
  co_await operation(respondBody(*found, accept));
}

SharingScreen::Body SharingScreen::respondBody(QString token, bool accept) {
  return [this, token = std::move(token), accept](Current current) {
    return answerLink(std::move(current), token, accept);
  };
}

// Answers a pasted link. Its dialog is shown inside the operation, so the page stays busy while
// the user decides. A refusal in the dialog ends the body normally, without an error.
QCoro::Task<> SharingScreen::answerLink(Current current, QString token, bool accept) {
  const Lifetime life(this);
  Value reply;
  if (accept) {
    Value preview = sharingAction("preview");
    preview.set("token", token.toStdString());
    // The link says nothing about the share, so it is looked up first to give the dialog its
    // owner, kind and media choice.
    const Value previewed = sharingReplyShare(co_await SharingClient(devices_).request(std::move(preview)));
    if (!current()) co_return;
    const bool confirmed = co_await life(confirmShare(previewed, QStringLiteral("Accept")));
    if (!confirmed || !current()) co_return;
    Value request = sharingAction("accept");
    request.set("token", token.toStdString());
    // The previewed share goes along with the request, so the client has the share that the user
    // agreed to and not just the token.
    reply = co_await SharingClient(devices_).request(std::move(request), previewed);
  } else {
    Value request = sharingAction("decline");
    request.set("token", token.toStdString());
    reply = co_await SharingClient(devices_).request(std::move(request));
  }
  if (!current()) co_return;
  replaceShareRow(rows_, sharingReplyShare(reply));
  ++rowsVersion_;
  // Reached on success only; after a failure the link stays in the field and can be tried again.
  linkField_->clear();
  rebuild();
}

// Accepting asks first and passes the row the user saw as the expected share; declining is sent at
// once and expects nothing. The dialog is outside the operation here, so if another one is running
// when it closes, nothing is sent.
QCoro::Task<> SharingScreen::respondToRow(Value row, bool accept) {
  const Lifetime life(this);
  std::optional<Value> expected;
  if (accept) {
    const QString identity = currentIdentity();
    expected = row;
    const bool confirmed = co_await life(confirmShare(row, QStringLiteral("Accept")));
    if (!confirmed || !stillFor(identity)) co_return;
  }
  Value request = sharingActionWithId(accept ? "accept_id" : "decline_id", row);
  co_await operation(replaceBody(std::move(request), std::move(expected)));
}

SharingScreen::Body SharingScreen::replaceBody(Value request, std::optional<Value> expected, bool byRequestId) {
  return [this, request = std::move(request), expected = std::move(expected), byRequestId](Current current) {
    return replaceRow(std::move(current), request, expected, byRequestId);
  };
}

QCoro::Task<> SharingScreen::replaceRow(Current current, Value request, std::optional<Value> expected,
                                        bool byRequestId) {
  // Copied before the request is moved into the client, since afterwards its id could no longer be
  // read.
  const Value id = request.find("id") != nullptr ? *request.find("id") : Value();
  const Value reply = co_await SharingClient(devices_).request(std::move(request), std::move(expected));
  if (!current()) co_return;
  // With byRequestId the row that was asked about is replaced, whatever id the returned share has;
  // otherwise the share's own id decides.
  replaceShareRow(rows_, sharingReplyShare(reply), byRequestId ? &id : nullptr);
  ++rowsVersion_;
  rebuild();
}

QCoro::Task<> SharingScreen::prepareLocal(Value row) {
  const Lifetime life(this);
  const QString identity = currentIdentity();
  const bool confirmed = co_await life(confirmShare(row, QStringLiteral("Enable")));
  if (!confirmed || !stillFor(identity)) co_return;
  Value request = sharingActionWithId("prepare_local", row);
  // The reply is not used for the list; success shows in the short message alone.
  co_await operation(briefBody(std::move(request), row, kPrepared, false));
}

SharingScreen::Body SharingScreen::briefBody(Value request, std::optional<Value> expected, QString message,
                                             bool takeRows) {
  return [this, request = std::move(request), expected = std::move(expected), message = std::move(message),
          takeRows](Current current) { return runBrief(std::move(current), request, expected, message, takeRows); };
}

QCoro::Task<> SharingScreen::runBrief(Current current, Value request, std::optional<Value> expected, QString message,
                                      bool takeRows) {
  const Value reply = co_await SharingClient(devices_).request(std::move(request), std::move(expected));
  if (!current()) co_return;
  // With takeRows the reply must hold a whole list. If it does not, updateRows() throws and the
  // success message below is not shown.
  if (takeRows) updateRows(reply);
  showBrief(message);
}

QCoro::Task<> SharingScreen::revoke(Value row) {
  const Lifetime life(this);
  const QString identity = currentIdentity();
  // Read before the dialog opens, so the title and the button agree even if the account changes
  // while it is shown.
  const bool own = ownShare(row);
  const QString title = own ? QStringLiteral("Remove access?") : QStringLiteral("Leave shared item?");
  const QString confirm = own ? QStringLiteral("Remove access") : QStringLiteral("Leave");
  const bool confirmed = co_await life(ask(title, kSharingRevokeText, std::nullopt, confirm, false));
  // A share listed for another account is not removed for this one.
  if (!confirmed || currentIdentity() != identity) co_return;
  Value request = sharingActionWithId("revoke", row);
  // The reply replaces the row with the id that was sent, so the ended share stays listed in its
  // new state.
  co_await operation(replaceBody(std::move(request), std::nullopt, true));
}

QCoro::Task<> SharingScreen::blockSender(Value row) {
  const Lifetime life(this);
  const QString identity = currentIdentity();
  // Remembered so that a refresh during the dialog cancels the block: the row it was asked for may
  // no longer be in the list.
  const std::int64_t generation = generation_;
  const QString owner = ownerLabel(row);
  const QString text = QStringLiteral("Block ") + owner +
                       QStringLiteral(" from sending you invitations and end all sharing access they granted you. "
                                      "Copies already exported stay available.");
  const bool confirmed =
      co_await life(ask(QStringLiteral("Block sender?"), text, std::nullopt, QStringLiteral("Block sender"), false));
  if (!confirmed || !stillFor(identity) || generation_ != generation) co_return;
  Value request = sharingActionWithId("block", row);
  // Blocking a sender can end several shares at once, so the reply is taken as the complete new
  // list and not as one row.
  co_await operation(briefBody(std::move(request), std::nullopt, kBlocked, true));
}

QCoro::Task<> SharingScreen::reportShare(Value row) {
  const Lifetime life(this);
  const QString identity = currentIdentity();
  const std::int64_t generation = generation_;
  const std::optional<QString> reason = co_await life(askReason(ownerLabel(row)));
  if (!reason || !stillFor(identity) || generation_ != generation) co_return;
  Value request = sharingActionWithId("report", row);
  request.set("reason", reason->toStdString());
  co_await operation(briefBody(std::move(request), std::nullopt, kReported, false));
}

QCoro::Task<bool> SharingScreen::confirmShare(Value share, QString verb) {
  const bool notebook = sharingText(share, "resource_kind") == QLatin1String("notebook");
  // The verb serves both as the start of the title and as the button, for example "Accept shared
  // notebook?" with "Accept". A kind other than "notebook" is worded as a note.
  const QString title = verb + QStringLiteral(" shared ") +
                        (notebook ? QStringLiteral("notebook") : QStringLiteral("note")) + QLatin1Char('?');
  const QString text =
      QStringLiteral("Owner: ") + ownerLabel(share) + QStringLiteral(". ") +
      (sharingFieldTrue(share, "include_media") ? QStringLiteral("Audio and files are included.")
                                                : QStringLiteral("Audio and files are not shared.")) +
      QStringLiteral(" This permits read-only encrypted sync when both devices are online. Changing the media "
                     "choice requires a new invitation.");
  co_return co_await ask(title, text, std::nullopt, verb, false);
}

void SharingScreen::copyInvitation() {
  if (!invitationUrl_) return;
  QGuiApplication::clipboard()->setText(invitationUrl_->toString(QUrl::FullyEncoded));
}

void SharingScreen::shareInvitation() {
  if (!invitationUrl_) return;
  QUrl mail(QStringLiteral("mailto:"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("body"), invitationUrl_->toString(QUrl::FullyEncoded));
  mail.setQuery(query);
  const Lifetime life(this);
  const bool opened = QDesktopServices::openUrl(mail);
  // The life token is tested after the system call and before error_ is touched. Success needs no
  // message, as the mail program then appears itself.
  if (!life || opened) return;
  error_ = kShareSheetFailed;
  rebuild();
}

void SharingScreen::showBrief(const QString& text) {
  brief_ = text;
  // Every message gets its own number, and its timer clears the text only if that number is still
  // the latest. If message 2 replaces message 1, the timer of 1 finds 2 and leaves the newer text
  // its full time.
  const std::int64_t version = ++briefVersion_;
  const Lifetime life(this);
  clock_.oneShot(std::chrono::milliseconds(kBriefMessageMs), [this, life, version]() {
    if (!life || briefVersion_ != version) return;
    brief_.reset();
    rebuild();
  });
  rebuild();
}

// --- dialogs ---

QCoro::Task<bool> SharingScreen::ask(QString title, QString text, std::optional<QString> rulesText, QString confirm,
                                     bool scrolling) {
  const Lifetime life(this);
  // The dialog is a child of the page and can be destroyed during the wait; the guarded pointer
  // then becomes null instead of dangling.
  QPointer<QDialog> dialog = sharingConfirmationDialog(this, title, text, rulesText, confirm, scrolling);
  // Set up before the dialog opens, so that its closing cannot be missed.
  Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  // A dialog that vanished with its page counts as refused, so the callers go on to send nothing.
  if (!life || dialog.isNull()) co_return false;
  const bool confirmed = dialog->result() == QDialog::Accepted;
  dialog->deleteLater();
  co_return confirmed;
}

QCoro::Task<std::optional<QString>> SharingScreen::askReason(QString ownerLabel) {
  const Lifetime life(this);
  QComboBox* reasons = nullptr;
  QPointer<QDialog> dialog = shareReportDialog(this, ownerLabel, reasons);
  Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  if (!life || dialog.isNull()) co_return std::nullopt;
  std::optional<QString> reason;
  // The drop-down belongs to the dialog, so its data is copied out before the deletion is
  // requested. Cancelling leaves the reason empty.
  if (dialog->result() == QDialog::Accepted && reasons->currentIndex() >= 0) reason = reasons->currentData().toString();
  dialog->deleteLater();
  co_return reason;
}

// --- changes and the view ---

void SharingScreen::devicesChanged() {
  const bool nowAllowed = allowed();
  // Worked out before reset() stores the current identity, because afterwards the comparison would
  // hold for a different account as well.
  const bool cameBack = nowAllowed && !wasAllowed_ && identity_ == currentIdentity();
  wasAllowed_ = nowAllowed;
  if (identity_ != currentIdentity() || !nowAllowed) reset();
  rebuild();
  if (!cameBack) return;
  const Lifetime life(this);
  nextTurn([this, life]() {
    if (life && allowed() && !busy_) start(refresh());
  });
}

// Empties whatever belongs to the previous identity, including what was typed. Raising the
// generation outdates the running operation, which then no longer clears busy_, so that is done
// here.
void SharingScreen::reset() {
  identity_ = currentIdentity();
  ++generation_;
  rows_.clear();
  ++rowsVersion_;
  invitationUrl_.reset();
  busy_ = false;
  error_.reset();
  rulesPending_ = false;
  mediaSwitch_->setChecked(false);
  recipientField_->clear();
  linkField_->clear();
}

// Brings the widgets in line with the members and can be called as often as needed. Code that
// changes a member shown here has to call it afterwards, since nothing watches the members.
void SharingScreen::rebuild() {
  const bool signedIn = connection_ && devices_.signedIn();
  const bool enabled = allowed() && !busy_;
  signedOutNotice_->setVisible(!signedIn);
  keepLocalNotice_->setVisible(connection_ && devices_.keepOnDevice());
  captureNotice_->setVisible(connection_ && devices_.capturing());
  progress_->setVisible(busy_);
  errorLabel_->setVisible(error_.has_value());
  showSharingMessage(errorLabel_, error_.value_or(QString()));
  briefLabel_->setVisible(brief_.has_value());
  showSharingMessage(briefLabel_, brief_.value_or(QString()));
  rulesSection_->setVisible(rulesPending_);
  inviteSection_->setVisible(inputs_.resourceId.has_value() && inputs_.allowInvite);
  for (QWidget* control : std::initializer_list<QWidget*>{rulesButton_, recipientField_, mediaSwitch_, inviteButton_,
                                                          linkField_, acceptLinkButton_, declineLinkButton_}) {
    control->setEnabled(enabled);
  }
  invitationSection_->setVisible(invitationUrl_.has_value());
  invitationLink_->setText(invitationUrl_ ? invitationUrl_->toString(QUrl::FullyEncoded) : QString());
  // The invitation already exists, so copying and sharing it stay possible during another
  // operation and need sharing to be allowed, not idle.
  copyButton_->setEnabled(allowed());
  shareButton_->setEnabled(allowed());
  rebuildRows();
  // Existing cards are just enabled or disabled here. A button can have been deleted with its card
  // since the last build, so the guarded pointers are tested.
  for (const QPointer<QPushButton>& button : rowButtons_) {
    if (button) button->setEnabled(enabled);
  }
}

void SharingScreen::rebuildRows() {
  emptyNotice_->setVisible(rows_.empty() && !busy_);
  // The cards depend on the rows and, through "You" and the offered buttons, on the identity, so
  // both are compared with the last build. A build that is already scheduled covers this change
  // too.
  if (rowsScheduled_ || (builtRowsVersion_ == rowsVersion_ && builtRowsIdentity_ == currentIdentity())) return;
  // The cards are made once per turn of the event loop, after the changes
  // of that turn (an operation that ends at once makes them only enabled).
  rowsScheduled_ = true;
  const Lifetime life(this);
  nextTurn([this, life]() {
    if (!life) return;
    rowsScheduled_ = false;
    // Read when the turn runs and not when it was scheduled: if the version goes from 3 to 5 in
    // between, one build covers both changes.
    builtRowsVersion_ = rowsVersion_;
    builtRowsIdentity_ = currentIdentity();
    // Cleared before the loop because rowCard() adds the buttons of the new cards to this list.
    rowButtons_.clear();
    const bool enabled = allowed() && !busy_;
    // The cards go into a new column that is shown once, whole, in place
    // of the last one.
    auto* host = new QWidget();
    auto* cards = new QVBoxLayout(host);
    cards->setContentsMargins(0, 0, 0, 0);
    for (const Value& row : shownRows()) cards->addWidget(rowCard(row, enabled, host));
    QWidget* old = rowsHost_;
    // replaceWidget() returns the layout item of the old widget and leaves it to the caller;
    // deleting it does not delete the widget, which is hidden and released below.
    delete pageColumn_->replaceWidget(old, host);
    old->hide();
    old->deleteLater();
    rowsHost_ = host;
  });
}

// Makes one card from a copy of the facts in the row. Which buttons appear depends on three
// things: whether the share ended, whether this account owns it, and whether it is still pending.
QWidget* SharingScreen::rowCard(const Value& row, bool enabled, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setProperty("role", QStringLiteral("card"));
  card->setObjectName(QStringLiteral("share ") + shareIdOf(row));
  auto* column = new QVBoxLayout(card);
  const QString state = sharingText(row, "state");
  const bool ended = sharingStateEnded(row);
  const bool own = ownShare(row);
  column->addWidget(shareCardLine(QStringLiteral("Owner: ") + ownerLabel(row), card));
  const QString recipient = sharingText(row, "recipient_email");
  column->addWidget(shareCardLine(ended ? QStringLiteral("Former participant: ") + recipient
                                       : QStringLiteral("Participant: ") + recipient + QStringLiteral(" \u00b7 Can view"),
                                 card));
  column->addWidget(shareCardLine(sharingText(row, "resource_kind") + QStringLiteral(" \u00b7 ") + status(state), card));
  column->addWidget(shareCardLine(sharingFieldTrue(row, "include_media") ? QStringLiteral("Audio and files included")
                                                                        : QStringLiteral("Audio and files not shared"),
                                 card));
  const bool notebookShare = sharingText(row, "resource_kind") == QLatin1String("notebook");
  // Tells the reader that access comes from the notebook, when the page was opened for an item
  // inside it or for that very share.
  if (notebookShare && ((inputs_.notebookId && sharingText(row, "resource_id") == *inputs_.notebookId) ||
                        (inputs_.shareId && shareIdOf(row) == *inputs_.shareId))) {
    column->addWidget(shareCardLine(QStringLiteral("Access through a shared notebook"), card));
  }
  auto* buttons = new QHBoxLayout();
  // `run` creates the task at the moment of the click. The callers' lambdas hold their own copy of
  // the row, so a button keeps working after rows_ was replaced.
  const auto add = [this, card, buttons, enabled](const QString& text, const char* kind,
                                                  std::function<QCoro::Task<>()> run) {
    QPushButton* button = themedButton(text, kind, card);
    button->setEnabled(enabled);
    connect(button, &QPushButton::clicked, this, [this, run]() { start(run()); });
    buttons->addWidget(button);
    rowButtons_.emplace_back(button);
  };
  const QString device = sharingText(devices_.status(), "device_id");
  // The device id must not be empty: a status without one and a row without a publisher would
  // otherwise compare equal as empty texts.
  const bool publisherHere = own && sharingText(row, "publisher_device") == device && !device.isEmpty();
  const bool pending = state == QLatin1String("pending");
  // An owner can prepare content just on the device that published the share; a recipient can
  // enable sync on this device once the invitation is no longer pending.
  if (!ended && (publisherHere || (!own && !pending))) {
    add(own ? QStringLiteral("Prepare shared content on this device") : QStringLiteral("Enable shared sync on this device"),
        "text", [this, row]() { return prepareLocal(row); });
  }
  if (!own && pending) {
    add(QStringLiteral("Accept invitation"), "filled", [this, row]() { return respondToRow(row, true); });
    add(QStringLiteral("Decline invitation"), "text", [this, row]() { return respondToRow(row, false); });
  }
  if (!ended) {
    add(own ? QStringLiteral("Remove access") : QStringLiteral("Leave shared item"), "text",
        [this, row]() { return revoke(row); });
  }
  if (!own) {
    // A share whose access was removed is not in this list, so it offers no block button, while
    // "Report" below stays available for every share of another account.
    if (pending || sharingStateAccepted(row) || state == QLatin1String("declined") ||
        state == QLatin1String("expired")) {
      add(QStringLiteral("Block sender"), "text", [this, row]() { return blockSender(row); });
    }
    add(QStringLiteral("Report"), "text", [this, row]() { return reportShare(row); });
  }
  buttons->addStretch(1);
  column->addLayout(buttons);
  return card;
}

}  // namespace zelvan::ui
