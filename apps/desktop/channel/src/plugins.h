// The platform services that the host offers the user interface, one
// interface per kind, registered by the host in a fixed order into an
// ordered registry. A kind with no provider on this platform is registered
// as unavailable.
#pragma once

#include <QCoro/QCoroTask>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "value.h"

class QWidget;

namespace channel {

// In the order of registration.
enum class PluginKind {
  appLinks,
  audioPlayback,
  fileDrop,
  fileSelection,
  secureStorage,
  engineContext,
  audioRecording,
  sharing,
  nativeExtensions,
  openingUrls,
};
inline constexpr std::array<PluginKind, 10> kPluginOrder = {
    PluginKind::appLinks,       PluginKind::audioPlayback, PluginKind::fileDrop,     PluginKind::fileSelection,
    PluginKind::secureStorage,  PluginKind::engineContext, PluginKind::audioRecording, PluginKind::sharing,
    PluginKind::nativeExtensions, PluginKind::openingUrls,
};
std::string_view pluginKindName(PluginKind kind);

class Plugin {
 public:
  virtual ~Plugin() = default;
};

// Incoming links of the application's own scheme ("quadrel://...").
class AppLinks : public Plugin {
 public:
  static constexpr PluginKind kind = PluginKind::appLinks;
  using Listener = std::function<void(const std::string& link)>;
  // Adds a listener; links that arrived before any listener are handed to it at once.
  virtual void listen(Listener listener) = 0;
};

// A plug-in's failure: a stable code and a sentence to show.
class PluginFailure : public std::runtime_error {
 public:
  PluginFailure(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// A player of local audio files. Each operation completes once the player
// has done it and fails with a PluginFailure. While playing, the player
// reports its position (microseconds into the file) every 100 ms, and every
// change of its state: "playing", "paused", "stopped", or "completed" at the
// end of the audio.
class AudioPlayer {
 public:
  struct Listener {
    std::function<void(std::int64_t positionUs)> position;
    std::function<void(const std::string& state)> state;
  };
  virtual ~AudioPlayer() = default;
  // Loads the file, stopping what played before.
  virtual QCoro::Task<> setSource(std::string path) = 0;
  // Moves the play position (past the end: to the end).
  virtual QCoro::Task<> seek(std::chrono::microseconds position) = 0;
  // Starts or continues playing; from the start once the end was reached
  // (or less than a millisecond is left).
  virtual QCoro::Task<> resume() = 0;
  // Stops playing and keeps the position.
  virtual QCoro::Task<> pause() = 0;
  // Stops playing and goes back to the start.
  virtual QCoro::Task<> stop() = 0;
  // Releases the output and the file; the player reports nothing more.
  virtual void dispose() = 0;
  virtual void listen(Listener listener) = 0;
};

// Audio playback: makes players.
class AudioPlayback : public Plugin {
 public:
  static constexpr PluginKind kind = PluginKind::audioPlayback;
  virtual std::unique_ptr<AudioPlayer> createPlayer() = 0;
};

// Files dropped onto the application window.
class FileDrop : public Plugin {
 public:
  static constexpr PluginKind kind = PluginKind::fileDrop;
  using Listener = std::function<void(const std::vector<std::string>& paths)>;
  virtual void listen(Listener listener) = 0;
};

// File and folder selection dialogs. Each answers the chosen paths, none when
// the user cancels.
class FileSelection : public Plugin {
 public:
  static constexpr PluginKind kind = PluginKind::fileSelection;
  enum class Mode { openFile, openFiles, openImages, saveFile, chooseFolder };
  struct Request {
    Mode mode = Mode::openFile;
    std::string title;
    std::vector<std::string> extensions;  // without the dot; empty allows every file
    std::string proposedName;             // saveFile only
  };
  virtual QCoro::Task<std::vector<std::string>> select(Request request) = 0;
};

// The host's window, for services that need it (dialog parents, drag sources).
class EngineContext : public Plugin {
 public:
  static constexpr PluginKind kind = PluginKind::engineContext;
  virtual QWidget* window() const = 0;
};

// Clipboard reading and native drag and drop out of the application.
class NativeExtensions : public Plugin {
 public:
  static constexpr PluginKind kind = PluginKind::nativeExtensions;
  struct Clipboard {
    std::vector<std::string> filePaths;
    std::string text;
    bool hasImage = false;
  };
  virtual Clipboard readClipboard() const = 0;
  // The clipboard's image as PNG bytes, encoded only when asked; empty when there is none.
  virtual Bytes clipboardImagePng() const = 0;
  // Starts dragging files out of the window; true when they were dropped somewhere.
  virtual bool dragFiles(const std::vector<std::string>& paths) = 0;
};

// Opening addresses in the user's browser or their handling program.
class OpeningUrls : public Plugin {
 public:
  static constexpr PluginKind kind = PluginKind::openingUrls;
  virtual bool open(const std::string& url) = 0;
};

class PluginRegistry {
 public:
  // Records the kind in registration order; a null plug-in marks it unavailable.
  void add(PluginKind kind, std::unique_ptr<Plugin> plugin);
  // Kinds in the order they were registered.
  std::vector<PluginKind> kinds() const;
  Plugin* find(PluginKind kind) const;
  template <class T>
  T* get() const { return static_cast<T*>(find(T::kind)); }

 private:
  std::vector<std::pair<PluginKind, std::unique_ptr<Plugin>>> entries_;
};

}  // namespace channel
