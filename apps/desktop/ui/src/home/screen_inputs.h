// What the screens of the other areas read and do of the open notebook,
// taken from its controller: the sources, inputs and hosts that the home
// and its pages hand the screens they build.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "capture/recording_markers.h"
#include "generation/provider_settings.h"
#include "local_models/custom_desktop_model_panel.h"
#include "local_models/desktop_model_selector.h"
#include "settings/integrations_settings.h"
#include "settings/recovery_settings.h"
#include "settings/settings_screen.h"
#include "speech/audio_tools.h"
#include "speech/speaker_tools.h"

namespace zelvan::ui {

class NotebookController;

// The markers of one recording: its marker reads and edits, its data
// revision plus the running capture's markers, enabled while the
// controller is not busy.
RecordingMarkersInputs recordingMarkersInputs(NotebookController& controller, QString recordingId,
                                              std::function<void(std::int64_t ms)> onPlay);

// The hosts of a recording's audio and speaker tools over the controller
// and its services.
std::unique_ptr<AudioToolsHost> controllerAudioHost(NotebookController& controller);
std::unique_ptr<SpeakerToolsHost> controllerSpeakerHost(NotebookController& controller);
// A recording's audio and speaker tools over such a host, which goes with
// the panel.
QWidget* audioToolsPanel(NotebookController& controller, const Note& note, bool hasAudio);
QWidget* speakerToolsPanel(NotebookController& controller, const Note& note, bool hasAudio);

ProviderSettingsSource providerSettingsSource(NotebookController& controller);
// The online provider's settings over the controller.
QWidget* homeProviderSettings(NotebookController& controller, QWidget* parent = nullptr);
CustomDesktopModelSource customDesktopModelSource(NotebookController& controller);

// What the controller holds now, its actions as the callbacks.
DesktopModelSelectorInputs desktopModelSelectorInputs(NotebookController& controller);
// A panel that follows the controller: built again on each of its changes.
DesktopModelSelector* controllerDesktopModelSelector(NotebookController& controller, QWidget* parent = nullptr);

// Device sync's keep-on-device and status, the controller's recording
// test, its assistants and automations, and its documents listed through a
// client of its own over the backend.
IntegrationsSource integrationsSource(NotebookController& controller);

RecoverySource recoverySource(NotebookController& controller);

// The controller's state, its model operations and the panels of the
// other areas over it.
SettingsSource settingsSource(NotebookController& controller);

}  // namespace zelvan::ui
