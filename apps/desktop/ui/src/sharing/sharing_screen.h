// The "Sharing" page: the shares of a note or notebook (or every share of
// the account), the invitation of another account to view, the answer to a
// received invitation, and each share's own controls. Every request runs
// as one operation of the page at a time, through the sharing client, and
// its result is applied only while the page is still open, sharing still
// allowed, and the page's generation and identity still those it started
// with.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/lifetime.h"
#include "json/value.h"
#include "sharing/sharing_client.h"

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace zelvan::ui {

// What the page is opened for: a note or notebook (a note's notebook, or
// the share it was reached through), or nothing for every share.
struct SharingScreenInputs {
  std::optional<QString> resourceKind;
  std::optional<QString> resourceId;
  std::optional<QString> notebookId;
  std::optional<QString> shareId;
  bool allowInvite = false;
  // The account website that invitation links must live on; none: the
  // built-in account service settings' "website".
  std::function<QString()> website;
};

class SharingScreen final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kGeneralError =
      QStringLiteral("Sharing could not finish. Refresh to check its current state.");
  static inline const QString kEnterRecipient = QStringLiteral("Enter the recipient\u2019s email address.");
  static inline const QString kRulesUnusable = QStringLiteral("Sharing rules could not be loaded. Try again.");
  static inline const QString kPasteLink = QStringLiteral("Paste a valid invitation link.");
  static inline const QString kShareSheetFailed =
      QStringLiteral("The share sheet could not open. Copy the invitation link.");
  static inline const QString kPrepared =
      QStringLiteral("Sharing authorized on this device. Content updates need both devices online.");
  static inline const QString kBlocked = QStringLiteral("Sender blocked.");
  static inline const QString kReported = QStringLiteral("Report submitted.");
  static inline const QString kEmpty = QStringLiteral("No sharing invitations loaded.");
  static constexpr std::int64_t kBriefMessageMs = 4000;

  using Current = std::function<bool()>;
  using Body = std::function<QCoro::Task<>(Current)>;

  SharingScreen(SharingDevices& devices, SharingScreenInputs inputs, channel::Clock& clock,
                QWidget* parent = nullptr);
  ~SharingScreen() override;

  // The state line of a share state.
  static QString status(const QString& state);
  // "You", the owner's address, or "Another Quadrel account".
  QString ownerLabel(const core::json::Value& row) const;
  // The token of the link field, or none.
  std::optional<QString> token() const;

  // One operation of the page; nothing while one runs or sharing is not
  // allowed.
  QCoro::Task<> operation(Body body);
  QCoro::Task<> refresh();
  void updateRows(const core::json::Value& reply);

  // The actions of the controls.
  QCoro::Task<> create();
  QCoro::Task<> respond(bool accept);
  QCoro::Task<> respondToRow(core::json::Value row, bool accept);
  QCoro::Task<> prepareLocal(core::json::Value row);
  QCoro::Task<> revoke(core::json::Value row);
  QCoro::Task<> blockSender(core::json::Value row);
  QCoro::Task<> reportShare(core::json::Value row);
  QCoro::Task<bool> confirmShare(core::json::Value share, QString verb);
  void copyInvitation();
  void shareInvitation();

  // The state.
  bool allowed() const;
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<QString>& briefMessage() const { return brief_; }
  const std::vector<core::json::Value>& rows() const { return rows_; }
  std::vector<core::json::Value> shownRows() const;
  const std::optional<QUrl>& invitationUrl() const { return invitationUrl_; }
  bool rulesPending() const { return rulesPending_; }
  std::int64_t generation() const { return generation_; }
  QString currentIdentity() const;

 private:
  void devicesChanged();
  void reset();
  void rebuild();
  void rebuildRows();
  QWidget* rowCard(const core::json::Value& row, bool enabled, QWidget* parent);
  void showBrief(const QString& text);
  bool ownShare(const core::json::Value& row) const;
  bool stillFor(const QString& identity) const;
  Current currentTest(std::int64_t generation, QString identity);
  void start(QCoro::Task<> task);

  // Operation bodies.
  Body refreshBody();
  QCoro::Task<> listRows(Current current);
  Body rulesBody(std::shared_ptr<std::optional<core::json::Value>> kept);
  QCoro::Task<> readRules(Current current, std::shared_ptr<std::optional<core::json::Value>> kept);
  Body createBody(core::json::Value request);
  QCoro::Task<> sendInvitation(Current current, core::json::Value request);
  Body respondBody(QString token, bool accept);
  QCoro::Task<> answerLink(Current current, QString token, bool accept);
  // The returned share takes the place of the rows with its own id, or with
  // the request's "id" when `byRequestId` (a share that was left or removed).
  Body replaceBody(core::json::Value request, std::optional<core::json::Value> expected, bool byRequestId = false);
  QCoro::Task<> replaceRow(Current current, core::json::Value request, std::optional<core::json::Value> expected,
                           bool byRequestId);
  Body briefBody(core::json::Value request, std::optional<core::json::Value> expected, QString message,
                 bool takeRows);
  QCoro::Task<> runBrief(Current current, core::json::Value request, std::optional<core::json::Value> expected,
                         QString message, bool takeRows);

  // Dialogs: the confirmation answers whether the filled button closed it;
  // the report dialog answers the chosen reason.
  QCoro::Task<bool> ask(QString title, QString text, std::optional<QString> rulesText, QString confirm,
                        bool scrolling);
  QCoro::Task<std::optional<QString>> askReason(QString ownerLabel);

  SharingDevices& devices_;
  Lifetime connection_;
  SharingScreenInputs inputs_;
  channel::Clock& clock_;
  std::uint64_t listener_ = 0;

  std::vector<core::json::Value> rows_;
  std::int64_t rowsVersion_ = 0;
  std::optional<QString> error_;
  std::optional<QString> brief_;
  std::int64_t briefVersion_ = 0;
  std::optional<QUrl> invitationUrl_;
  bool busy_ = false;
  bool rulesPending_ = false;
  std::int64_t generation_ = 0;
  QString identity_;
  bool wasAllowed_ = false;

  // The page's widgets.
  QToolButton* refreshButton_ = nullptr;
  QLabel* signedOutNotice_ = nullptr;
  QLabel* keepLocalNotice_ = nullptr;
  QLabel* captureNotice_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QLabel* briefLabel_ = nullptr;
  QWidget* rulesSection_ = nullptr;
  QPushButton* rulesButton_ = nullptr;
  QWidget* inviteSection_ = nullptr;
  QLineEdit* recipientField_ = nullptr;
  QCheckBox* mediaSwitch_ = nullptr;
  QPushButton* inviteButton_ = nullptr;
  QWidget* invitationSection_ = nullptr;
  QLabel* invitationLink_ = nullptr;
  QPushButton* copyButton_ = nullptr;
  QPushButton* shareButton_ = nullptr;
  QLineEdit* linkField_ = nullptr;
  QPushButton* acceptLinkButton_ = nullptr;
  QPushButton* declineLinkButton_ = nullptr;
  QVBoxLayout* pageColumn_ = nullptr;
  QWidget* rowsHost_ = nullptr;
  QLabel* emptyNotice_ = nullptr;
  std::vector<QPointer<QPushButton>> rowButtons_;
  std::int64_t builtRowsVersion_ = -1;
  bool rowsScheduled_ = false;
  QString builtRowsIdentity_;
};

}  // namespace zelvan::ui
