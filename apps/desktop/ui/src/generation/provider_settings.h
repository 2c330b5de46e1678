// The section of the settings where the user chooses where notes are
// generated (this device, an OpenAI-compatible API or a paired desktop)
// and sets up the API: address, model, key and compatibility options,
// with a connection test and model discovery before saving.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "generation/provider_config.h"
#include "json/value.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace zelvan::ui {

class ChangeSignal;
class DeviceSyncService;
class ProcessingSelector;
class ProviderService;

// What the section reads and does of the open notebook.
struct ProviderSettingsSource {
  // Tells of each change of what the section reads.
  ChangeSignal* changes = nullptr;
  // The device connection, whose paired desktops may make the notes.
  DeviceSyncService* devices = nullptr;
  // The provider client that checks a configuration.
  ProviderService* provider = nullptr;
  std::function<const core::json::Value&()> settings;
  // Whether the notes are made by the provider.
  std::function<bool()> usesProvider;
  std::function<bool()> busy;
  // Saves the notes engine choice and the provider's key; fails with a
  // StorageFailure that the section shows.
  std::function<QCoro::Task<>(std::optional<ProviderConfig> config, bool useProvider, std::optional<QString> apiKey,
                              bool removeKey)>
      saveProvider;
};

class ProviderSettings final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kCheckFailed = QStringLiteral(
      "Could not check the provider. Check the address, model and options JSON. You can still enter a model ID and "
      "save.");
  static inline const QString kSaveFailed = QStringLiteral("Could not save. Check the options JSON and device key storage.");

  explicit ProviderSettings(ProviderSettingsSource source, QWidget* parent = nullptr);
  ~ProviderSettings() override;

  // The configuration of the current inputs; a malformed number or options
  // text fails with std::invalid_argument, a refused configuration with
  // the configuration's StorageFailure.
  ProviderConfig draftConfig(bool discovery = false) const;
  // Runs model discovery (true) or the connection test (false).
  QCoro::Task<> checkProvider(bool discovery);
  // Voids any running or finished check.
  void invalidateCheck(bool clearModels = false);
  // Stores the processing choice.
  QCoro::Task<> save();

  bool editable() const;
  bool checkable() const;
  const QString& selectedEngine() const { return selectedEngine_; }
  ProcessingSelector* chooser() const { return chooser_; }
  const std::optional<QString>& checkResult() const { return checkResult_; }
  const std::optional<QString>& saveMessage() const { return saveMessage_; }

 private:
  void fill();
  void redraw();
  // Brings the check's progress or result line into view after `pressed`.
  void revealCheckLine(QWidget* pressed);
  void choose(const QString& value);
  void build();

  ProviderSettingsSource source_;
  QString selectedEngine_;
  bool streaming_ = true;
  bool vision_ = false;
  QString tokenParameter_;
  QString authentication_;
  bool removeKey_ = false;
  bool saving_ = false;
  std::optional<QString> saveMessage_;
  std::optional<QString> checkProgress_;
  std::optional<QString> checkResult_;
  std::vector<QString> loadedModels_;
  ProviderService* checkingClient_ = nullptr;
  std::uint64_t checkGeneration_ = 0;

  ProcessingSelector* chooser_ = nullptr;
  QWidget* providerPanel_ = nullptr;
  QCheckBox* visionBox_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* model_ = nullptr;
  QPushButton* loadModels_ = nullptr;
  QComboBox* picker_ = nullptr;
  QLabel* pickerLabel_ = nullptr;
  QLineEdit* apiKey_ = nullptr;
  QCheckBox* removeKeyBox_ = nullptr;
  QPushButton* test_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLabel* progress_ = nullptr;
  QLabel* result_ = nullptr;
  QToolButton* compatibility_ = nullptr;
  QWidget* compatibilityPanel_ = nullptr;
  QLineEdit* contextSize_ = nullptr;
  QLineEdit* outputSize_ = nullptr;
  QComboBox* tokenParameterBox_ = nullptr;
  QComboBox* authenticationBox_ = nullptr;
  QCheckBox* streamingBox_ = nullptr;
  QPlainTextEdit* options_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* saveLine_ = nullptr;
  std::vector<QWidget*> editableControls_;
};

}  // namespace zelvan::ui
