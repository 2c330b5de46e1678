// The speaker identification, voice separation and noise reduction that run
// on this device, made for the controller through its platform: the
// program sets them where it builds the platform; tests pass their own
// resource reading and model digests.
#pragma once

#include "app/controller.h"
#include "generation/device_resources.h"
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

}  // namespace zelvan::ui
