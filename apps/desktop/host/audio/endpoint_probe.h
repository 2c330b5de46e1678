// The answer of "capabilities": whether computer audio can be captured and
// which default devices exist.
#pragma once

#include <string>
#include <string_view>

#include "audio/capture_lanes.h"
#include "channel/src/value.h"

namespace host::audio {

inline constexpr std::string_view kMicrophoneLabel = "Default microphone";
inline constexpr std::string_view kSystemAudioLabel = "System audio";

// The label of a device of `kind` ("microphone" or "system_audio") named
// `name`: the name, the kind's own label for a name that is empty or over
// 1,024 UTF-16 units, and "" for one that is not UTF-8.
std::string deviceLabel(std::string_view kind, std::string_view name);

// The reply map: "available", "sources" (always both), "devices",
// "permissions" (always "unknown") and "error" when the probe has one.
channel::Map buildCapabilities(const DeviceProbe& probe);

}  // namespace host::audio
