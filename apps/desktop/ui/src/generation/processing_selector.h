// The "Process on" panel: where notes are made (this device with an
// installed model, one of the user's paired desktops, or an
// OpenAI-compatible online API), the availability of each desktop as the
// device connection reports it, what the choice means for privacy, and the
// local notes model. A choice is applied through the device connection and
// the host's engine callback, or only reported to the host's form.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "engine/change_notifier.h"
#include "engine/device_sync_service.h"
#include "generation/processing_selector_inputs.h"
#include "json/value.h"

class QComboBox;
class QLabel;
class QStandardItemModel;
class QVBoxLayout;

namespace zelvan::ui {

// What the host screen gives the panel.
struct ProcessingSelectorOptions {
  // A choice made in the host's form: "local", "provider" or a device id.
  std::optional<QString> value;
  // When set, choices reach it instead of being applied.
  std::function<void(const QString&)> onChanged;
  bool enabled = true;
  std::optional<QString> providerModel;
  std::function<void()> onSetUpProvider;
  bool usesProvider = false;
  bool allowProvider = false;
  // Takes true for the online provider, false for this device.
  std::function<QCoro::Task<>(bool provider)> onSelectEngine;
  std::vector<LocalModelChoice> localModels;
  std::optional<QString> localModel;
  std::function<void(const QString&)> onLocalModel;
};

class ProcessingSelector final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kLocalItem = QStringLiteral("This device \u00b7 installed model");
  static inline const QString kUnavailableItem = QStringLiteral("Selected desktop \u00b7 unavailable");
  static inline const QString kProviderItem = QStringLiteral("OpenAI-compatible API \u00b7 ");
  static inline const QString kSetUp = QStringLiteral("Set up");

  // `devices` must outlive the panel; the panel rebuilds on each of its
  // changes.
  ProcessingSelector(DeviceSyncService& devices, ProcessingSelectorOptions inputs, QWidget* parent = nullptr);

  void setInputs(ProcessingSelectorOptions inputs);
  // Applies a choice as a change of the "Process on" field does.
  void choose(const QString& value);

  QComboBox* field() const { return field_; }
  QStandardItemModel* items() const { return items_; }
  // None unless shown.
  QComboBox* localModelField() const { return localModelField_; }
  QLabel* privacyLine() const { return privacy_; }
  QLabel* errorLine() const { return error_; }
  bool applying() const { return applying_; }
  bool serves(const DeviceSyncService& devices) const { return &devices_ == &devices; }

  // The value an item stands for.
  static constexpr int kValueRole = Qt::UserRole + 1;

 private:
  struct Choice {
    QString text;
    QString value;
    bool usable;
  };
  void rebuild();
  void showChoices(const std::vector<Choice>& choices);
  void showLocalModels(bool shown);
  static void showLine(QLabel* line, const QString& text);
  std::optional<QString> selectedDesktop() const;
  std::optional<QString> fieldValue() const;
  QString effectiveChoice() const;
  std::optional<core::json::Value> device(const QString& id) const;
  QCoro::Task<> apply(QString value);

  DeviceSyncService& devices_;
  ProcessingSelectorOptions inputs_;
  // The last name each desktop was listed with.
  std::map<QString, QString> names_;
  bool applying_ = false;
  bool rebuilding_ = false;
  QComboBox* field_;
  QStandardItemModel* items_;
  QVBoxLayout* localModelBox_;
  QComboBox* localModelField_ = nullptr;
  std::vector<LocalModelChoice> localModelChoices_;
  QLabel* privacy_;
  QLabel* error_;
  // Last: removed first, before the widgets it rebuilds.
  ListenerGuard listener_;
};

}  // namespace zelvan::ui
