#include "host.h"

#include <QLayout>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "audio/desktop_audio_channel.h"
#include "audio/pulse_backend.h"
#include "linux_plugins.h"
#include "resources/resources_channel.h"
#include "text/utf8.h"

Q_LOGGING_CATEGORY(hostLog, "quadrel.host", QtInfoMsg)

namespace host {

std::vector<std::string> entryArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i] ? argv[i] : "";
    arguments.emplace_back(core::text::is_valid_utf8(argument) ? std::string(argument) : std::string());
  }
  return arguments;
}

Host::Host(channel::Clock& clock, std::vector<std::string> arguments)
    : channels_(clock),
      arguments_(std::move(arguments)),
      painted_(std::make_unique<channel::FirstPaintLatch>()),
      window_(std::make_unique<HostWindow>()) {
  makePlugin_ = [this, &clock](channel::PluginKind kind) { return makeLinuxPlugin(kind, *window_, arguments_, clock); };
  makeChannels_ = [&clock](HostWindow& window, channel::Registry& channels) {
    window.setDesktopAudioChannel(std::make_unique<audio::DesktopAudioChannel>(
        channels, window, std::make_shared<audio::PulseBackend>(clock), clock));
    window.setResourcesChannel(
        std::make_unique<resources::ResourcesChannel>(channels, resources::ThermalMonitor::instance()));
  };
}

Host::~Host() {
  // The window's channels and view go before the registries they use.
  window_.reset();
}

channel::FirstPaint& Host::firstPaint() { return *painted_; }

bool Host::start(ZelvanAppEntry entry) {
  HostWindow& window = *window_;
  window.setWindowTitle(QStringLiteral("quadrel"));
  window.move(10, 10);
  window.resize(1280, 720);

  for (channel::PluginKind kind : channel::kPluginOrder) plugins_.add(kind, makePlugin_(kind));
  if (makeChannels_) makeChannels_(window, channels_);

  ZelvanHost contract{&window, &channels_, &plugins_, arguments_, painted_.get()};
  if (!entry || entry(&contract) != 0 || !window.centralWidget()) {
    window.release();
    return false;
  }

  // The window shows only once the view has painted a frame.
  window.layout()->activate();
  window.centralWidget()->grab();
  window.show();
  window.activateWindow();
  qCDebug(hostLog) << "first frame shown";
  painted_->markDone();
  return true;
}

namespace {
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
}
}  // namespace

void closeOnTerminationSignals(QWidget& window) {
  if (g_signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char byte;
    [[maybe_unused]] auto read = ::read(g_signalPipe[0], &byte, 1);
    window.close();
  });
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace host
