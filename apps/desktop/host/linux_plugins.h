// The plug-in providers of the Linux host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "channel/src/clock.h"
#include "channel/src/plugins.h"

class QWidget;

namespace host {

// The provider of `kind` for `window`, or null where the kind is unavailable
// (secure storage, audio recording, sharing). `arguments` are the command
// line's; those that start with "quadrel://" are the incoming app links.
// `clock` times audio playback and must outlive the plug-ins.
std::unique_ptr<channel::Plugin> makeLinuxPlugin(channel::PluginKind kind, QWidget& window,
                                                 const std::vector<std::string>& arguments, channel::Clock& clock);

}  // namespace host
