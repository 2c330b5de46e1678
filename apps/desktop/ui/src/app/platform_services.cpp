/*
 * Fills the factory slots of a ControllerPlatform with the desktop implementations; a service is
 * built only when its factory is called. Each setter assigns slots no other setter here touches,
 * so their order is free and a repeated call replaces the earlier factory. Resource readers and
 * model specs are captured by value, so the factories stay usable after the setter returns.
 */
#include "app/platform_services.h"

#include <QApplication>

#include <memory>
#include <utility>

#include "attachments/file_dialogs.h"
#include "automations/webhook_automations.h"
#include "devices/legacy_recovery.h"
#include "local_models/local_model_jobs.h"
#include "local_models/local_models.h"
#include "search/local_search_service.h"
#include "speech/audio_enhancement.h"
#include "speech/live_transcription.h"
#include "speech/separation.h"
#include "vault/vault_access.h"

namespace zelvan::ui {

// Splits models between two factories: speakers goes to identification, separation to voice
// separation. Noise reduction takes neither a model nor a resource reader.
void setDeviceAudioServices(ControllerPlatform& platform, ResourceReader resources, DeviceAudioModels models) {
  platform.speakerIdentification = [resources, digests = models.speakers](NotebookApi& backend,
                                                                         channel::Clock& clock) {
    // The options are filled afresh on each call, so moving them away leaves the captured reader
    // and digests intact for the next one.
    RudozazirerOptions options;
    options.resources = resources;
    options.digests = digests;
    return std::unique_ptr<SpeakerWork>(std::make_unique<Rudozazirer>(backend, clock, std::move(options)));
  };
  platform.voiceSeparation = [resources, spec = models.separation](NotebookApi& backend, channel::Clock& clock) {
    VoiceSeparationOptions options;
    options.model = spec;
    options.resources = resources;
    return std::unique_ptr<SpeakerWork>(std::make_unique<VoiceSeparation>(backend, clock, std::move(options)));
  };
  platform.audioEnhancement = [](NotebookApi& backend, channel::Clock& clock) {
    return std::unique_ptr<AudioEnhancementService>(std::make_unique<AudioEnhancement>(backend, clock));
  };
}

void setLocalModelJobs(ControllerPlatform& platform, ResourceReader resources) {
  platform.localModels = [resources](NotebookApi& backend, channel::Clock& clock, LocalModelJobs::Progress progress) {
    auto models = std::make_unique<LocalModels>(backend, std::move(progress), clock, resources);
    return std::unique_ptr<LocalModelJobs>(std::make_unique<LocalModelsJobs>(std::move(models)));
  };
}

void setLocalSearch(ControllerPlatform& platform, ResourceReader resources, SearchEmbeddingSpec spec) {
  platform.localSearch = [resources, spec](NotebookBackend& backend, channel::Clock& clock, LocalSearchInputs inputs) {
    return makeLocalSearch(backend, clock, std::move(inputs), resources, spec);
  };
}

void setLiveTranscription(ControllerPlatform& platform, ResourceReader resources) {
  platform.streamingPreview = [] {
    return std::unique_ptr<StreamingPreviewModels>(std::make_unique<DesktopStreamingPreviewModels>());
  };
  platform.liveTranscription = [resources](NotebookApi& backend, channel::Clock& clock,
                                           LiveTranscriptionInputs inputs) {
    // The callbacks and root are moved out of this call's own inputs, while resources is copied
    // because the factory keeps it.
    return std::unique_ptr<LiveTranscription>(std::make_unique<LiveTranscriptionPreview>(
        backend, clock, std::move(inputs.captureSnapshot), std::move(inputs.settings),
        std::move(inputs.workAvailable), std::move(inputs.otherWorkRunning), std::move(inputs.root), resources));
  };
}

// The factory receives only the lan value, so the clock is captured by reference and must outlive
// every call of the factory.
void setLegacyRecovery(ControllerPlatform& platform, channel::Clock& clock) {
  platform.legacyRecovery = [&clock](core::json::Value lan) -> std::unique_ptr<LegacyRecovery> {
    return std::make_unique<DesktopLegacyRecovery>(std::move(lan), clock);
  };
}

void setWebhookAutomations(ControllerPlatform& platform) {
  platform.automations = [](NotebookApi& backend, channel::Clock& clock, std::function<bool()> allowed) {
    // The active window is looked up each time parent is called, not when the automations are
    // made, and is null while no window of the application is active.
    SystemAutomationFolderAccess::ParentWindow parent = []() -> QWidget* { return QApplication::activeWindow(); };
    return std::unique_ptr<WebhookAutomations>(std::make_unique<DesktopWebhookAutomations>(
        backend, SecureKeyStorage::keyring(), FileDialogs::standard(), std::move(parent), std::move(allowed), clock));
  };
}

}  // namespace zelvan::ui
