// The "Me & settings" screen: a title bar with the appearance switch and a
// row of section chips, and the body of the chosen section. It holds the
// model preferences the user is editing (language, GPU, speech detection
// and the architecture of a custom Whisper import) until they are saved,
// and builds the Models and Audio sections itself; the other sections are
// panels of their own.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "capture/capture_source_selector.h"
#include "channel/src/clock.h"
#include "json/value.h"
#include "records/note.h"
#include "settings/integrations_settings.h"
#include "settings/recovery_settings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace zelvan::ui {

class CaptureSourceSelector;
class ChangeSignal;
class ModelSetupState;
class Switch;
class ThemeSwitch;
class Translations;
class VaultAccess;

// The model operations that the screen calls; the screen fills the unset
// ones with the notebook's own.
struct ModelOperations {
  std::function<QCoro::Task<>(QString language, bool useGpu, bool useVad)> saveModelPreferences;
  std::function<QCoro::Task<>(QString path, bool whisper, QString architecture)> importModel;
  std::function<QCoro::Task<>()> restoreBundledModels;
  std::function<QCoro::Task<>()> refreshDesktopGpu;

  // The unset operations of `given` taken from `own`.
  static ModelOperations completed(ModelOperations given, const ModelOperations& own);
};

// Panels of other features that the sections place, made afresh for each
// build of their section; an unset maker gives an empty panel.
struct SettingsPanels {
  // The devices screen, embedded, in its account-settings form.
  std::function<QWidget*()> devices;
  std::function<QWidget*()> providerSettings;
  std::function<QWidget*()> desktopModelSelector;
  std::function<QWidget*()> customDesktopModel;
  // The audio and speaker tools of a recording, told whether it has audio.
  std::function<QWidget*(const Note& note, bool hasAudio)> audioTools;
  std::function<QWidget*(const Note& note, bool hasAudio)> speakerTools;
  ConnectionViews connections;
};

// What the screen reads and does of the open notebook, with the notebook's
// own model operations and panels, which stand for those the inputs leave
// unset.
struct SettingsSource {
  // Tells of each change of what the screen reads.
  ChangeSignal* changes = nullptr;
  channel::Clock* clock = nullptr;
  std::function<bool()> busy;
  std::function<const core::json::Value&()> settings;
  // The line of the work that runs.
  std::function<QString()> progress;
  // The recording open in the notebook, if any.
  std::function<const std::optional<Note>&()> selected;
  // Whether the setup of the included models runs, and a source of its
  // state for the banner, made as a child of `parent`.
  std::function<bool()> modelSetupRunning;
  std::function<ModelSetupState*(QObject* parent)> modelSetup;
  // The recording source's choice as it stands now, with its actions.
  std::function<CaptureSourceSelectorInputs()> captureSource;
  Translations* translations = nullptr;
  IntegrationsSource integrations;
  RecoverySource recovery;
  ModelOperations models;
  SettingsPanels panels;
};

struct SettingsScreenInputs {
  // The file dialogs; none means the system's own.
  FileDialogs* dialogs = nullptr;
  ModelOperations models;
  RecoveryInputs recovery;
  SettingsPanels panels;
};

// What the screen edits until it is saved, read once from the settings.
struct UnsavedModelPreferences {
  QString language;
  QString whisperType;
  bool gpu = true;
  bool vad = true;

  static UnsavedModelPreferences of(const core::json::Value& settings);
};

class SettingsScreen final : public QWidget {
  Q_OBJECT

 public:
  struct Section {
    QString key;
    QString label;
  };
  // The sections in the order of their chips.
  static const std::vector<Section>& sections();
  // The architectures offered for a custom Whisper import.
  static const QStringList& whisperArchitectures();

  SettingsScreen(SettingsSource source, VaultAccess& vault, SettingsScreenInputs inputs, QWidget* parent = nullptr);
  ~SettingsScreen() override;

  const QString& section() const { return section_; }
  void showSection(const QString& key);
  const UnsavedModelPreferences& unsaved() const { return unsaved_; }

  QLabel* title() const { return title_; }
  ThemeSwitch* themeSwitch() const { return themeSwitch_; }
  QPushButton* chip(const QString& key) const;
  QWidget* body() const { return body_; }
  // The controls of the section shown; null when another one is.
  QLineEdit* languageField() const { return languageField_; }
  QComboBox* architectureField() const { return architecture_; }
  Switch* modelsSpeechSwitch() const { return modelsVad_; }
  Switch* audioSpeechSwitch() const { return audioVad_; }
  Switch* gpuSwitch() const { return gpu_; }
  QLabel* whisperStatus() const { return whisperStatus_; }
  CaptureSourceSelector* sourceSelector() const { return selector_; }
  RecoverySettings* recoverySection() const { return recovery_; }
  // The shared list's rows of progress; null outside it.
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* progressText() const { return progressText_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showChosenChip();
  void rebuild();
  void refresh();
  void forgetControls();
  QWidget* sharedList(bool models);
  QWidget* modelsSection();
  QWidget* audioSection();
  QWidget* audioNote();
  void save(bool vad);
  void refreshTitle();
  void afterFirstFrame();
  QCoro::Task<> importWhisper();

  SettingsSource source_;
  VaultAccess& vault_;
  SettingsScreenInputs inputs_;
  QString section_ = QStringLiteral("account");
  UnsavedModelPreferences unsaved_;
  bool firstFrameSeen_ = false;

  QLabel* title_ = nullptr;
  ThemeSwitch* themeSwitch_ = nullptr;
  std::vector<QPushButton*> chips_;
  // The row of chips, which scrolls sideways where the window is narrow.
  QScrollArea* chipScroll_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QWidget* body_ = nullptr;

  QLineEdit* languageField_ = nullptr;
  QComboBox* architecture_ = nullptr;
  Switch* modelsVad_ = nullptr;
  Switch* audioVad_ = nullptr;
  Switch* gpu_ = nullptr;
  QLabel* whisperStatus_ = nullptr;
  QPushButton* restore_ = nullptr;
  QPushButton* import_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  CaptureSourceSelector* selector_ = nullptr;
  RecoverySettings* recovery_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* progressText_ = nullptr;
  std::optional<QString> audioNoteId_;
  QVBoxLayout* audioNoteColumn_ = nullptr;
};

}  // namespace zelvan::ui
