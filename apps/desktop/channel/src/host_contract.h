// What the host hands the user interface's entry. The user interface is a
// library of its own (data/libapp.so beside the host) built from the same
// sources and compiler, so it uses these objects directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QMainWindow;

namespace channel {
class Registry;
class PluginRegistry;

// The first painted frame of the window. The interfaces are abstract so
// that the user interface calls the host's copy of the code.
class FirstPaint {
 public:
  virtual ~FirstPaint() = default;
  // Whether the window has shown its first frame.
  virtual bool done() const = 0;
  // Runs `then` once the window has shown its first frame (at once when it has).
  virtual void whenDone(std::function<void()> then) = 0;
};
}  // namespace channel

struct ZelvanHost {
  QMainWindow* window;
  channel::Registry* channels;
  channel::PluginRegistry* plugins;
  std::vector<std::string> arguments;  // the command line after the program, UTF-8
  channel::FirstPaint* firstPaint;
};

// The user interface's entry: builds its root view into host->window and
// returns 0, or non-zero when it cannot start.
extern "C" int zelvan_app_entry(ZelvanHost* host);
using ZelvanAppEntry = int (*)(ZelvanHost*);
