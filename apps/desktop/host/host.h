// The start of the desktop program: the window, the plug-ins, the host
// channels and the user interface, in that order, and the reveal of the
// window once the user interface has painted its first frame.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/src/clock.h"
#include "channel/src/first_paint_latch.h"
#include "channel/src/host_contract.h"
#include "channel/src/plugins.h"
#include "channel/src/registry.h"
#include "host_window.h"

namespace host {

// The command line after the program name, in order; an argument that is
// not valid UTF-8 becomes "" in its place.
std::vector<std::string> entryArguments(int argc, char** argv);

using PluginFactory = std::function<std::unique_ptr<channel::Plugin>(channel::PluginKind)>;
using ChannelFactory = std::function<void(HostWindow& window, channel::Registry& channels)>;

class Host {
 public:
  // `clock` must outlive the host.
  Host(channel::Clock& clock, std::vector<std::string> arguments);
  ~Host();

  // Makes the plug-in of each kind; the Linux providers unless replaced.
  void setPluginFactory(PluginFactory factory) { makePlugin_ = std::move(factory); }
  // Fills the window's host-channel slots; desktop audio over PulseAudio
  // and the system's resources unless replaced.
  void setChannelFactory(ChannelFactory factory) { makeChannels_ = std::move(factory); }

  // Registers the plug-ins and host channels, runs the entry, renders its
  // view once and shows the window. False, with the window hidden, when the
  // entry fails or makes no view.
  bool start(ZelvanAppEntry entry);

  HostWindow& window() { return *window_; }
  channel::Registry& channels() { return channels_; }
  channel::PluginRegistry& plugins() { return plugins_; }
  channel::FirstPaint& firstPaint();

 private:
  channel::LocalRegistry channels_;
  channel::PluginRegistry plugins_;
  std::vector<std::string> arguments_;
  std::unique_ptr<channel::FirstPaintLatch> painted_;
  PluginFactory makePlugin_;
  ChannelFactory makeChannels_;
  std::unique_ptr<HostWindow> window_;
};

// Closes `window` through its close path on SIGTERM and SIGINT.
void closeOnTerminationSignals(QWidget& window);

}  // namespace host
