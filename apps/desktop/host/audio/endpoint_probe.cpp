/*
 * Turns the result of a device probe into the reply map, and settles the label of a device whose
 * name is empty, too long or malformed.
 */
#include "endpoint_probe.h"

#include "text/utf8.h"

namespace host::audio {

std::string deviceLabel(std::string_view kind, std::string_view name) {
  const std::string_view fallback = kind == "microphone" ? kMicrophoneLabel : kSystemAudioLabel;
  if (name.empty()) return std::string(fallback);
  if (!core::text::is_valid_utf8(name)) return {};
  // Counted in UTF-16 units: a character beyond U+FFFF (four bytes) takes two.
  std::size_t units = 0;
  // Continuation bytes add nothing and lead bytes add 1 or 2: "é" (0xc3 0xa9) counts 1, a
  // four-byte emoji counts 2. The UTF-8 check above must come first, or stray bytes would be
  // counted as characters.
  for (unsigned char byte : name) units += (byte & 0xc0) == 0x80 ? 0 : byte >= 0xf0 ? 2 : 1;
  return std::string(units > 1'024 ? fallback : name);
}

channel::Map buildCapabilities(const DeviceProbe& probe) {
  channel::List devices;
  for (const DeviceEntry& device : probe.devices) {
    devices.emplace_back(channel::Map{
        {"id", device.id}, {"label", device.label}, {"kind", device.kind}, {"is_default", device.isDefault}});
  }
  channel::Map reply{
      {"available", probe.available},
      {"sources", channel::List{"microphone", "system_audio"}},
      {"devices", std::move(devices)},
      {"permissions", channel::Map{{"microphone", "unknown"}, {"system_audio", "unknown"}}},
  };
  if (!probe.error.empty()) reply.emplace("error", probe.error);
  return reply;
}

}  // namespace host::audio
