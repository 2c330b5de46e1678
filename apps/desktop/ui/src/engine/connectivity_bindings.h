// The connectivity library's transport, driven by JSON commands on a
// numeric handle: its command, poll, free and close functions bound by name,
// and one handle wrapped as a device transport. Handles come from the
// engine, which alone holds the device's identity secret.
#pragma once

#include <QCoro/QCoroTask>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/backend.h"
#include "engine/native_bindings.h"
#include "json/value.h"

namespace zelvan::ui {

// The connectivity library's transport functions, each looked up on its
// first use. Command texts go in native buffers that are zeroed and freed
// on every path; every text the library returns is copied and freed at once.
class ConnectivityBindings {
 public:
  explicit ConnectivityBindings(NativeBindings& bindings = NativeBindings::standard());

  static ConnectivityBindings& standard();

  // Sends a command; NativeStateError "Device connection request failed"
  // unless the library answers {"ok": true}.
  void nativeTransportCommand(std::uint64_t handle, const core::json::Value& command);
  // {"status": {...}, "requests": [...]}.
  core::json::Value nativeTransportPoll(std::uint64_t handle);
  void nativeTransportClose(std::uint64_t handle);

 private:
  enum class Export : std::size_t { Command, Poll, Free, Close, Count };
  template <class F>
  F bound(Export which);
  // A returned text as a JSON object, the text freed either way;
  // NativeStateError "Device connection unavailable" for none.
  core::json::Value decode(char* text);

  NativeBindings& bindings_;
  std::array<std::atomic<void*>, static_cast<std::size_t>(Export::Count)> slots_{};
};

// What device sync drives: commands in, status and requests out.
class DeviceTransport {
 public:
  virtual ~DeviceTransport() = default;
  virtual void command(const core::json::Value& command) = 0;
  virtual core::json::Value poll() = 0;
  virtual void close() = 0;
};

class NativeDeviceTransport final : public DeviceTransport {
 public:
  // A new handle from the engine; the backend's StorageFailure
  // ("identity_unavailable" without a device identity) otherwise.
  static QCoro::Task<std::unique_ptr<NativeDeviceTransport>> open(
      NotebookBackend& backend, ConnectivityBindings& bindings = ConnectivityBindings::standard());

  NativeDeviceTransport(std::uint64_t handle, ConnectivityBindings& bindings) : handle_(handle), bindings_(bindings) {}

  void command(const core::json::Value& command) override;
  core::json::Value poll() override;
  void close() override;
  // Moves the finished sign-in held by `source` to this handle.
  void adoptBrowserLogin(const NativeDeviceTransport& source, const core::json::Value& selection);

  std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_;
  ConnectivityBindings& bindings_;
};

}  // namespace zelvan::ui
