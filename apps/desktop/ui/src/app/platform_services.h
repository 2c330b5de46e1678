// The services the program runs on this device, put in the controller's
// platform in place of its stand-ins: the program sets them where it builds
// the platform; tests pass their own resource reading and model digests.
#pragma once

#include "app/controller.h"
#include "generation/device_resources.h"
#include "search/semantic_search.h"
#include "speech/rudozazirer.h"
#include "speech/separation_model.h"

namespace zelvan::ui {

// The model files the services accept.
struct DeviceAudioModels {
  SpeakerModelDigests speakers = SpeakerModelDigests::builtIn();
  SeparationModelSpec separation = SeparationModelSpec::builtIn();
};

// Sets the platform's `speakerIdentification`, `voiceSeparation` and
// `audioEnhancement` to the real services, which read the device's
// resources through `resources` (the host's reading: deviceResourceReader).
void setDeviceAudioServices(ControllerPlatform& platform, ResourceReader resources, DeviceAudioModels models = {});

// Sets the platform's `localModels` to `LocalModelsJobs` over a new
// `LocalModels` that reads the device's resources through `resources` and
// places the desktop model with its own plan.
void setLocalModelJobs(ControllerPlatform& platform, ResourceReader resources);

// Sets the platform's `localSearch` to `OwnedLocalSearch` on the libraries
// the notebook was opened with, reading the device's resources through
// `resources`; `spec` pins the embedding model and its tokenizer.
void setLocalSearch(ControllerPlatform& platform, ResourceReader resources,
                    SearchEmbeddingSpec spec = SearchEmbeddingSpec::builtIn());

// Sets the platform's `liveTranscription` to the live preview, which reads
// the device's resources through `resources`, and its `streamingPreview` to
// this platform's streaming preview models.
void setLiveTranscription(ControllerPlatform& platform, ResourceReader resources);

// Makes the controller's recoveries on the real server client.
void setLegacyRecovery(ControllerPlatform& platform, channel::Clock& clock);

// Sets the platform's `automations` to the desktop service over the
// desktop keyring and the system's folder picker.
void setWebhookAutomations(ControllerPlatform& platform);

}  // namespace zelvan::ui
