/*
 * Shows the settings page: a title bar, a row of section chips and the body of the one chosen
 * section. A chip leads through showSection to rebuild, which deletes the old body, makes the new
 * one and ends in refresh. refresh also runs on the source's change signal and copies state into
 * whichever controls exist; pointers to controls of other sections are null. Edits to model
 * preferences live in unsaved_, outside the body, so they outlast a change of section. Panels and
 * model operations come from the inputs first, then from the source.
 */
#include "settings/settings_screen.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "assistants/assistant_connections_view.h"
#include "automations/automation_connections_view.h"
#include "capture/capture_source_selector.h"
#include "engine/change_signal.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "local_models/model_setup_status.h"
#include "settings/settings.h"
#include "widgets/accessible_roles.h"
#include "widgets/appearance_settings.h"
#include "widgets/controls.h"
#include "widgets/fitted_scroll_area.h"
#include "widgets/theme.h"
#include "widgets/theme_switch.h"

namespace zelvan::ui {

using core::json::Value;

namespace settings_screen_parts {

const QString kOfflineModelsText = QStringLiteral(
    "Whisper and desktop notes models run on this computer through the bundled llama.cpp runtime. Choose Qwen3.5 "
    "4B, Qwen3.5 9B or Gemma 4 12B (downloaded once from Hugging Face), or add your own GGUF link below. Device "
    "sync is a separate choice in Devices & privacy.");
const QString kSpeechTitle = QStringLiteral("Detect speech before transcription");
const QString kLanguageLabel = QStringLiteral("Whisper language code (or auto)");

const Value* settingOf(const Value& settings, std::string_view key) {
  return settings.is_object() ? settings.find(key) : nullptr;
}

// Falls back to otherwise when the key is missing or holds anything but a string, null included.
// An empty string counts as a value and is returned as it is.
QString textSetting(const Value& settings, std::string_view key, const QString& otherwise) {
  const Value* value = settingOf(settings, key);
  return value && value->is_string() ? QString::fromStdString(value->as_string()) : otherwise;
}

// Only a JSON false turns the setting off. A missing key, null, 0 or the string "false" all give
// true, so a fresh set of settings starts with the option on.
bool onUnlessFalse(const Value& settings, std::string_view key) {
  const Value* value = settingOf(settings, key);
  return !(value && value->is_bool() && !value->as_bool());
}

// Without a maker an empty widget takes the panel's place, so the layouts can add the result
// untested. A maker must not return null, because its result is used at once. The name is set only
// where the panel has none of its own.
QWidget* panelOr(const std::function<QWidget*()>& maker, const QString& name) {
  QWidget* panel = maker ? maker() : new QWidget;
  if (panel->objectName().isEmpty()) panel->setObjectName(name);
  return panel;
}

void enable(QWidget* control, bool on) {
  if (control) control->setEnabled(on);
}

}  // namespace settings_screen_parts

using namespace settings_screen_parts;

// Fills the gaps one operation at a time, so a caller can replace a single operation and keep the
// rest. The buttons call these without testing them, so each must be supplied by one side or the
// other.
ModelOperations ModelOperations::completed(ModelOperations given, const ModelOperations& own) {
  if (!given.saveModelPreferences) given.saveModelPreferences = own.saveModelPreferences;
  if (!given.importModel) given.importModel = own.importModel;
  if (!given.restoreBundledModels) given.restoreBundledModels = own.restoreBundledModels;
  if (!given.refreshDesktopGpu) given.refreshDesktopGpu = own.refreshDesktopGpu;
  return given;
}

UnsavedModelPreferences UnsavedModelPreferences::of(const Value& settings) {
  UnsavedModelPreferences unsaved;
  unsaved.language = textSetting(settings, "language", QStringLiteral("auto"));
  unsaved.whisperType = textSetting(settings, "whisper_model", QStringLiteral("base"));
  unsaved.gpu = onUnlessFalse(settings, "use_gpu");
  unsaved.vad = onUnlessFalse(settings, "use_vad");
  return unsaved;
}

// The order here is the order of the chips. Each key serves as the chip's object name and as the
// value rebuild branches on, so a new section needs an entry here and a branch there; without the
// branch it would show the devices panel.
const std::vector<SettingsScreen::Section>& SettingsScreen::sections() {
  static const std::vector<Section> kSections = {
      {"account", "Account & sync"},   {"models", "Models"},         {"audio", "Audio"},
      {"language", "Language & translation"}, {"appearance", "Appearance"}, {"integrations", "Integrations"},
      {"recovery", "Recovery"},
  };
  return kSections;
}

const QStringList& SettingsScreen::whisperArchitectures() {
  static const QStringList kArchitectures = {"tiny", "base", "small", "medium", "largeV3Turbo"};
  return kArchitectures;
}

// unsaved_ reads its start values from the member source_, since the parameter has been moved from
// by then. Members are initialised in the order they are declared, so source_ has to be declared
// ahead of unsaved_.
SettingsScreen::SettingsScreen(SettingsSource source, VaultAccess& vault, SettingsScreenInputs inputs,
                               QWidget* parent)
    : QWidget(parent), source_(std::move(source)), vault_(vault), inputs_(std::move(inputs)),
      unsaved_(UnsavedModelPreferences::of(source_.settings())) {
  // From here on the rest of the class reads panels and model operations from inputs_ alone, so
  // the fallbacks must be in place before rebuild makes the first section.
  inputs_.models = ModelOperations::completed(std::move(inputs_.models), source_.models);
  if (!inputs_.panels.desktopModelSelector) inputs_.panels.desktopModelSelector = source_.panels.desktopModelSelector;
  if (!inputs_.panels.customDesktopModel) inputs_.panels.customDesktopModel = source_.panels.customDesktopModel;
  if (!inputs_.panels.connections.assistants) {
    inputs_.panels.connections.assistants = [](AssistantConnectionsInputs assistants) -> QWidget* {
      return new AssistantConnectionsView(std::move(assistants));
    };
  }
  if (!inputs_.panels.connections.automations) {
    inputs_.panels.connections.automations = [](AutomationConnectionsInputs automations) -> QWidget* {
      return new AutomationConnectionsView(std::move(automations));
    };
  }
  if (!inputs_.panels.devices) inputs_.panels.devices = source_.panels.devices;
  if (!inputs_.panels.providerSettings) inputs_.panels.providerSettings = source_.panels.providerSettings;
  if (!inputs_.panels.audioTools) inputs_.panels.audioTools = source_.panels.audioTools;
  if (!inputs_.panels.speakerTools) inputs_.panels.speakerTools = source_.panels.speakerTools;
  setObjectName(QStringLiteral("settingsScreen"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(pageSides(this));
  title_ = styledLabel(QString(), "headline", this);
  bar->addWidget(title_, 1);
  themeSwitch_ = new ThemeSwitch(*source_.clock, this);
  bar->addWidget(themeSwitch_);
  layout_->addLayout(bar);

  // A row that scrolls sideways where the window is narrow.
  auto* chipScroll = new FittedScrollArea(this);
  chipScroll_ = chipScroll;
  chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* chipRow = new WholeRow;
  chipRow->setProperty("surface", QStringLiteral("none"));
  auto* chips = new QHBoxLayout(chipRow);
  chips->setContentsMargins(0, 0, 0, 0);
  for (const Section& section : sections()) {
    QPushButton* chip = choiceChip(section.label, chipRow);
    announceAsChoice(chip);
    chip->setObjectName(section.key);
    // The handler ignores the new state on purpose of its outcome: if a click unchecks the chosen
    // chip, toggled still leads to rebuild, which checks it again, so one chip stays chosen.
    connect(chip, &QPushButton::toggled, this, [this, key = section.key] { showSection(key); });
    chips->addWidget(chip);
    chips_.push_back(chip);
  }
  chips->addStretch(1);
  chipScroll->setWidget(chipRow);
  // The row, scrolled or not, keeps the page's margins too.
  auto* chipLine = new QHBoxLayout;
  chipLine->setContentsMargins(pageSides(this));
  chipLine->addWidget(chipScroll);
  layout_->addLayout(chipLine);

  connect(source_.changes, &ChangeSignal::changed, this, &SettingsScreen::refresh);
  refreshTitle();
  rebuild();
}

SettingsScreen::~SettingsScreen() = default;

// Gives null when no section has this key, which showChosenChip tests for.
QPushButton* SettingsScreen::chip(const QString& key) const {
  for (QPushButton* chip : chips_) {
    if (chip->objectName() == key) return chip;
  }
  return nullptr;
}

void SettingsScreen::showSection(const QString& key) {
  section_ = key;
  rebuild();
}

// Clears the pointers to widgets inside body_. refresh takes a non-null pointer to mean that the
// control exists, so a new control kept as a member of a section must be cleared here too.
// Resetting audioNoteId_ makes the next audio section start without a remembered note.
void SettingsScreen::forgetControls() {
  languageField_ = nullptr;
  architecture_ = nullptr;
  modelsVad_ = audioVad_ = gpu_ = nullptr;
  whisperStatus_ = nullptr;
  restore_ = import_ = saveButton_ = nullptr;
  selector_ = nullptr;
  recovery_ = nullptr;
  progressBar_ = nullptr;
  progressText_ = nullptr;
  audioNoteId_.reset();
  audioNoteColumn_ = nullptr;
}

// The order matters: pointers are cleared before the widgets they point to are deleted, and
// refresh comes last, when the new controls exist. The chips are children of the screen and not of
// body_, so a chip's own signal can lead here without deleting its sender.
void SettingsScreen::rebuild() {
  // The chips' toggled signal leads back to this method, so they must be set without sending it.
  for (QPushButton* chip : chips_) setCheckedQuietly(chip, chip->objectName() == section_);
  showChosenChip();
  forgetControls();
  // body_ is already null while the old widget is being destroyed, so nothing that runs during the
  // deletion finds a half-destroyed body through it.
  if (body_) delete std::exchange(body_, nullptr);
  if (section_ == "models" || section_ == "recovery") {
    body_ = sharedList(section_ == "models");
  } else if (section_ == "audio") {
    body_ = audioSection();
  } else if (section_ == "language") {
    body_ = new TranslationSettings(*source_.translations);
  } else if (section_ == "appearance") {
    body_ = new AppearanceSettings;
  } else if (section_ == "integrations") {
    body_ = new IntegrationsSettings(source_.integrations, inputs_.panels.connections);
  } else {
    // Takes "account" and also any key the branches above do not name.
    body_ = panelOr(inputs_.panels.devices, QStringLiteral("devices"));
  }
  layout_->addWidget(body_, 1);
  body_->show();  // at once, not on the layout's next turn
  refresh();
}

// Builds the list used by both Models and Recovery. They share the progress bar and its text;
// models decides whether the models section goes above them or the recovery panel below.
QWidget* SettingsScreen::sharedList(bool models) {
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("settingsList"));
  QVBoxLayout* outer = scrollingColumn(list);
  // Centred between two stretches, not by an alignment: an aligned widget
  // is laid out at its size hint's width but as high as its text needs at
  // the list's whole width, so wrapped lines and the controls under them
  // were squeezed over one another.
  auto* centred = new QWidget;
  centred->setMaximumWidth(760);
  auto* middle = new QHBoxLayout;
  middle->addStretch(1);
  // The large stretch gives the content nearly all the width until its maximum stops it. Leaving
  // margins and spacing aside, a list 600 wide gives it about 599, while one 1200 wide gives it
  // 760 and leaves 220 on each side.
  middle->addWidget(centred, 1000);
  middle->addStretch(1);
  outer->addLayout(middle);
  outer->addStretch(1);
  auto* column = new QVBoxLayout(centred);
  if (models) column->addWidget(modelsSection());
  progressBar_ = new QProgressBar(centred);
  // A range of 0 to 0 makes Qt draw a busy indicator without a percentage; the source supplies
  // only a text for progress.
  progressBar_->setRange(0, 0);
  progressBar_->setAccessibleName(QStringLiteral("Working"));
  column->addWidget(progressBar_);
  progressText_ = wrappedLabel(QString(), nullptr, centred);
  column->addWidget(progressText_);
  // The controller's message is the home's banner above every screen: a
  // line of its own here would say it twice.
  if (!models) {
    // Works on a copy, because inputs_.recovery is needed again each time the section is rebuilt.
    // The screen's own dialogs step in only where the recovery inputs bring none.
    RecoveryInputs recovery = inputs_.recovery;
    if (!recovery.dialogs) recovery.dialogs = inputs_.dialogs;
    recovery_ = new RecoverySettings(source_.recovery, vault_, std::move(recovery), centred);
    column->addWidget(recovery_);
  }
  return list;
}

QWidget* SettingsScreen::modelsSection() {
  auto* section = new QWidget;
  section->setObjectName(QStringLiteral("modelsSection"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(panelOr(inputs_.panels.providerSettings, QStringLiteral("providerSettings")));
  column->addWidget(divider(Qt::Horizontal, section));

  auto* offline = new ExpandableGroup(QStringLiteral("Offline AI models"),
                                      QStringLiteral("Speech and notes models run on this device, including offline."),
                                      true, section);
  QVBoxLayout* models = offline->content();
  // The banner's source outlives it: made after the group, it goes after it.
  ModelSetupState* setup = source_.modelSetup(section);
  models->addWidget(new ModelSetupStatus(*setup, offline));
  models->addWidget(wrappedLabel(kOfflineModelsText, nullptr, offline));
  models->addWidget(styledLabel(QStringLiteral("Whisper transcription"), "title", offline));
  whisperStatus_ = styledLabel(QString(), "small", offline);
  models->addWidget(whisperStatus_);
  // switchRow has to set modelsVad_, which forgetControls left null, before the connect below uses
  // it.
  models->addWidget(switchRow(modelsVad_, kSpeechTitle,
                              QStringLiteral("Silero VAD skips silence for Whisper. Original audio and its timestamps "
                                             "are retained."),
                              unsaved_.vad, offline));
  // Only remembers the choice; it is sent when the save button is pressed. The same switch in the
  // audio section saves at once.
  connect(modelsVad_, &Switch::toggled, this, [this](bool on) { unsaved_.vad = on; });
  models->addWidget(styledLabel(QStringLiteral("On-device notes model"), "title", offline));
  models->addWidget(panelOr(inputs_.panels.desktopModelSelector, QStringLiteral("desktopModelSelector")));
  models->addWidget(panelOr(inputs_.panels.customDesktopModel, QStringLiteral("customDesktopModel")));
  restore_ = themedButton(QStringLiteral("Restore included audio models"), "outlined", offline);
  setThemedIcon(restore_, Icon::restore);
  connect(restore_, &QPushButton::clicked, this, [this] { runDetached(inputs_.models.restoreBundledModels()); });
  models->addWidget(restore_, 0, Qt::AlignLeft);

  auto* advanced = new ExpandableGroup(QStringLiteral("Advanced: use your own model"), QString(), false, offline);
  architecture_ = new QComboBox(advanced);
  architecture_->setAccessibleName(QStringLiteral("Custom Whisper architecture"));
  architecture_->addItems(whisperArchitectures());
  // A stored type outside the list is added as an extra entry. Otherwise setCurrentText would find
  // no match and the box would stay on "tiny" while unsaved_ held another type. A stored "custom",
  // for example, becomes the sixth entry and is selected.
  if (!whisperArchitectures().contains(unsaved_.whisperType)) architecture_->addItem(unsaved_.whisperType);
  architecture_->setCurrentText(unsaved_.whisperType);
  // Connected only after the box is filled: the first item added becomes current, so an earlier
  // connection would overwrite unsaved_.whisperType with "tiny" before it was read.
  connect(architecture_, &QComboBox::currentTextChanged, this, [this](const QString& type) {
    unsaved_.whisperType = type;
  });
  QLabel* architectureLabel = styledLabel(QStringLiteral("Custom Whisper architecture"), "label", advanced);
  architectureLabel->setBuddy(architecture_);
  advanced->content()->addWidget(architectureLabel);
  advanced->content()->addWidget(architecture_);
  import_ = themedButton(QStringLiteral("Import custom Whisper"), "outlined", advanced);
  connect(import_, &QPushButton::clicked, this, [this] { runDetached(importWhisper()); });
  advanced->content()->addWidget(import_, 0, Qt::AlignLeft);
  models->addWidget(advanced);

  models->addWidget(switchRow(gpu_, QStringLiteral("Use GPU for desktop models"),
                              QStringLiteral("Use available GPU memory when the model fits. Turn off to use the CPU."),
                              unsaved_.gpu, offline));
  connect(gpu_, &Switch::toggled, this, [this](bool on) { unsaved_.gpu = on; });
  models->addWidget(styledLabel(kLanguageLabel, "label", offline));
  languageField_ = new QLineEdit(unsaved_.language, offline);
  languageField_->setAccessibleName(kLanguageLabel);
  // Keeps each keystroke in unsaved_, since the field itself is deleted when another section is
  // chosen.
  connect(languageField_, &QLineEdit::textChanged, this, [this](const QString& text) { unsaved_.language = text; });
  models->addWidget(languageField_);
  saveButton_ = themedButton(QStringLiteral("Save model preferences"), "filled", offline);
  connect(saveButton_, &QPushButton::clicked, this, [this] { save(unsaved_.vad); });
  models->addWidget(saveButton_, 0, Qt::AlignLeft);
  column->addWidget(offline);
  return section;
}

QWidget* SettingsScreen::audioSection() {
  auto* section = new QWidget;
  section->setObjectName(QStringLiteral("audioSection"));
  QVBoxLayout* column = scrollingColumn(section);
  column->addWidget(styledLabel(QStringLiteral("Audio & speech"), "headline", section));
  selector_ = new CaptureSourceSelector(source_.captureSource(), section);
  column->addWidget(selector_);
  column->addWidget(
      wrappedLabel(QStringLiteral("Original audio is kept when you reduce noise or identify speakers."), nullptr,
                   section));
  // Shows the same unsaved_.vad as the switch under Models, so a choice made there and not yet
  // saved appears here too.
  column->addWidget(switchRow(
      audioVad_, kSpeechTitle,
      QStringLiteral("Silero VAD skips silence for Whisper. Recording continues through silence."), unsaved_.vad,
      section));
  connect(audioVad_, &Switch::toggled, this, [this](bool on) {
    unsaved_.vad = on;
    // save sends the whole set, so a language or GPU choice still waiting in unsaved_ goes along
    // with this switch.
    save(on);
  });
  auto* note = new QWidget(section);
  // Stays empty here. The refresh at the end of rebuild sees that and fills it with the selected
  // note's tools or the hint to open a recording.
  audioNoteColumn_ = new QVBoxLayout(note);
  audioNoteColumn_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(note);
  column->addWidget(wrappedLabel(
      QStringLiteral("Speaker identification adds labels to your transcript; original sources remain separate."),
      nullptr, section));
  column->addStretch(1);
  return section;
}

// Makes a fresh area for the note selected at this moment and hands it over without a parent;
// refresh adds it to the layout, which takes it in.
QWidget* SettingsScreen::audioNote() {
  auto* area = new QWidget;
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  const std::optional<Note>& selected = source_.selected();
  if (!selected) {
    column->addWidget(wrappedLabel(QStringLiteral("Open a recording to compare original and cleaned audio, identify "
                                                  "speakers or edit speaker labels."),
                                   nullptr, area));
    return area;
  }
  // A note with a duration of 0 still gets both tool panels; the makers are told through this flag
  // that there is no audio.
  const bool hasAudio = selected->durationMs() > 0;
  column->addWidget(styledLabel(selected->title(), "title", area));
  const SettingsPanels& panels = inputs_.panels;
  QWidget* audio = panels.audioTools ? panels.audioTools(*selected, hasAudio) : new QWidget;
  if (audio->objectName().isEmpty()) audio->setObjectName(QStringLiteral("audioTools"));
  column->addWidget(audio);
  column->addWidget(divider(Qt::Horizontal, area));
  QWidget* speakers = panels.speakerTools ? panels.speakerTools(*selected, hasAudio) : new QWidget;
  if (speakers->objectName().isEmpty()) speakers->setObjectName(QStringLiteral("speakerTools"));
  column->addWidget(speakers);
  return area;
}

// Sends language, GPU and speech detection together. The Whisper architecture is not part of it:
// that choice is used only by importWhisper.
void SettingsScreen::save(bool vad) {
  runDetached(inputs_.models.saveModelPreferences(unsaved_.language, unsaved_.gpu, vad));
}

QCoro::Task<> SettingsScreen::importWhisper() {
  const Lifetime life(this);
  FileDialogs& dialogs = inputs_.dialogs ? *inputs_.dialogs : FileDialogs::standard();
  const QString title = QStringLiteral("Import custom Whisper");
  const QString anyFile;
  // The screen can be closed while the file dialog is open, so the wait goes through life before
  // any member is read again.
  const std::optional<QString> path = co_await life(dialogs.openFile(this, title, anyFile));
  // No path or an empty one means that nothing was chosen, and the import ends without a message.
  if (!path || path->isEmpty()) co_return;
  // Read after the dialog, so it is the type chosen at that moment. The copy belongs to the
  // coroutine, and nothing after the next wait touches the screen.
  const QString architecture = unsaved_.whisperType;
  co_await inputs_.models.importModel(*path, true, architecture);
}

// Safe to call in any section as far as its own tests go: each block first asks whether its
// controls exist. It must stay cheap enough to run on every change signal, which is why the note's
// tools are not remade each time.
void SettingsScreen::refresh() {
  const bool busy = source_.busy();
  const bool setupRuns = source_.modelSetupRunning();
  // At least one of the three is null in every section: Models has no audioVad_, and Audio has
  // only that one. setCheckedQuietly therefore has to accept null, as enable does.
  for (Switch* control : {modelsVad_, audioVad_, gpu_}) {
    // The values come from unsaved_ and not from the source's settings, so a change signal does
    // not undo an edit that has not been saved. Setting them with a signal would make audioVad_
    // save again on a refresh.
    setCheckedQuietly(control, control == gpu_ ? unsaved_.gpu : unsaved_.vad);
    enable(control, !busy);
  }
  enable(architecture_, !busy);
  enable(saveButton_, !busy);
  // Restoring and importing also wait for a running model setup, while the other controls wait
  // only for busy.
  enable(restore_, !busy && !setupRuns);
  enable(import_, !busy && !setupRuns);
  if (whisperStatus_) {
    const Value& settings = source_.settings();
    // The engine writes a setting it does not hold as null: only a path
    // names an installed model.
    const bool installed = !textSetting(settings, "whisper_path", QString()).isEmpty();
    const QString model = textSetting(settings, "whisper_model", QString());
    // With a path and the model "base" this reads "Whisper base installed"; with a path and no
    // model name, "Whisper installed". Without a path it reads "Installation incomplete", even if
    // a model is named.
    whisperStatus_->setText(!installed         ? QStringLiteral("Installation incomplete")
                            : model.isEmpty() ? QStringLiteral("Whisper installed")
                                              : "Whisper " + model + " installed");
  }
  // sharedList makes the bar and the text together, so testing the bar covers both.
  if (progressBar_) {
    progressBar_->setVisible(busy);
    progressText_->setVisible(busy);
    progressText_->setText(source_.progress());
  }
  if (selector_) selector_->setInputs(source_.captureSource());
  if (audioNoteColumn_) {
    const std::optional<Note>& selected = source_.selected();
    const std::optional<QString> id = selected ? std::optional(selected->id()) : std::nullopt;
    // The tools are remade only for another note, so they keep their state through progress
    // updates. The test for an empty column covers a new section with no note selected: both ids
    // are then nullopt and equal, and the hint would otherwise never appear.
    if (id != audioNoteId_ || audioNoteColumn_->isEmpty()) {
      clearLayout(audioNoteColumn_);
      QWidget* area = audioNote();
      audioNoteColumn_->addWidget(area);
      area->show();
      audioNoteId_ = id;
    }
  }
}

// The wording depends on workspaceDesktop, whose answer can differ once the screen is shown or
// resized, so both events ask again.
void SettingsScreen::refreshTitle() {
  title_->setText(workspaceDesktop(this) ? QStringLiteral("Settings") : QStringLiteral("Me & settings"));
}

void SettingsScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refreshTitle();
  showChosenChip();
}

// The chosen chip shows whole in a row scrolled sideways, once the row is
// laid out at its width: a page made hidden lays its row out only as it
// shows, and a row narrower than the chip then would scroll its start out
// of view.
void SettingsScreen::showChosenChip() {
  if (QPushButton* chosen = chip(section_)) {
    // Zero margins scroll the row no further than the chip needs. The work is put off because the
    // resize or show that led here may not have reached the row's layout yet.
    nextTurn(chosen, [scroll = chipScroll_, chosen] { scroll->ensureWidgetVisible(chosen, 0, 0); });
  }
}

void SettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshTitle();
  showChosenChip();
  // Lets only the first show go on. The flag is set before the call is queued, so hiding and
  // showing the screen again at once does not queue a second one.
  if (firstFrameSeen_) return;
  firstFrameSeen_ = true;
  // The screen may be deleted before the next turn; the QPointer is then null and the call is
  // dropped.
  QPointer<SettingsScreen> screen(this);
  nextTurn([screen] {
    if (screen) screen->afterFirstFrame();
  });
}

void SettingsScreen::afterFirstFrame() {
  // If the screen has been hidden again by then, no GPU refresh is started.
  if (isVisible()) runDetached(inputs_.models.refreshDesktopGpu());
}

}  // namespace zelvan::ui
