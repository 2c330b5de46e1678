/*
 * Fills the platform's three service slots with factories. No service exists until a slot is
 * called with a backend and a clock, and each call makes a new one that its caller owns.
 */
#include "capture/device_audio_services.h"

#include "speech/audio_enhancement.h"
#include "speech/separation.h"

namespace zelvan::ui {

void setDeviceAudioServices(ControllerPlatform& platform, ResourceReader resources, DeviceAudioModels models) {
  // The closure holds its own copies of the reader and digests, so it can outlive this call. Each
  // run copies them again into fresh options.
  platform.speakerIdentification = [resources, digests = models.speakers](NotebookApi& backend,
                                                                         channel::Clock& clock) {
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

}  // namespace zelvan::ui
