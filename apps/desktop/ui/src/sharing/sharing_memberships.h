// The signed-in account's shares in memory, for the screens that only look
// shares up: the home's sharing status line of a note or notebook, and the
// shared screens' lookups by share id. It loads the list itself and also
// takes every list that another request publishes on the connection's
// sharing metadata channel.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/change_notifier.h"
#include "engine/lifetime.h"
#include "json/value.h"
#include "sharing/sharing_client.h"

namespace zelvan::ui {

class SharingMemberships final : public ChangeNotifier {
 public:
  static inline const QString kChecking = QStringLiteral("Checking sharing\u2026");
  static inline const QString kUnknown = QStringLiteral("Sharing status \u00b7 review access");
  static inline const QString kPrivate = QStringLiteral("Private \u00b7 review sharing");
  static inline const QString kPending = QStringLiteral("Shared \u00b7 invitation pending");
  static inline const QString kShared = QStringLiteral("Shared \u00b7 review access");
  static inline const QString kAnotherAccount = QStringLiteral("Another Quadrel account");

  // Listens to the connection and its metadata channel, then refreshes.
  explicit SharingMemberships(SharingDevices& devices);
  ~SharingMemberships() override;
  SharingMemberships(const SharingMemberships&) = delete;
  SharingMemberships& operator=(const SharingMemberships&) = delete;

  // The rule of SharingClient::allowed.
  bool available() const;
  // Loads the list; never fails (a failure keeps the previous list).
  QCoro::Task<> refresh();
  // The sharing status line of a note or notebook; a note's notebook counts
  // when its id is given.
  QString label(const QString& kind, const QString& id, const std::optional<QString>& notebookId = std::nullopt) const;
  // The first listed share with this id, or none.
  std::optional<core::json::Value> membership(const QString& shareId) const;
  bool ended(const QString& shareId) const;
  QString ownerLabel(const QString& shareId) const;
  // Stops listening; nothing is applied or told afterwards.
  void dispose();

  const std::vector<core::json::Value>& shares() const { return shares_; }
  bool loaded() const { return loaded_; }
  bool loading() const { return loading_; }
  bool disposed() const { return disposed_; }
  const core::json::Value& accountId() const { return accountId_; }
  // Expires with the memberships.
  Lifetime life() const { return life_.tie(); }

 private:
  void metadataChanged();
  void devicesChanged();
  void notify();
  core::json::Value statusAccount() const;

  SharingDevices& devices_;
  Lifetime connection_;
  std::shared_ptr<SharingMetadata> channel_;
  std::uint64_t devicesListener_ = 0;
  std::uint64_t channelListener_ = 0;
  core::json::Value accountId_;
  std::vector<core::json::Value> shares_;
  bool loaded_ = false;
  bool loading_ = false;
  bool disposed_ = false;
  std::int64_t generation_ = 0;
  std::int64_t seenRevision_ = 0;
  bool wasAvailable_ = false;
  LifetimeAnchor life_;
};

}  // namespace zelvan::ui
