#include "engine/connectivity_bindings.h"

#include <iterator>
#include <stdexcept>
#include <string>

#include "json/parse.h"
#include "json/write.h"
#include "text/secure.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

using CommandFn = char* (*)(std::uint64_t, const char*);
using PollFn = char* (*)(std::uint64_t);
using FreeFn = void (*)(char*);
using CloseFn = void (*)(std::uint64_t);

constexpr const char* kExportNames[] = {
    "quadrel_transport_command",
    "quadrel_transport_poll",
    "quadrel_transport_free",
    "quadrel_transport_close",
};

}  // namespace

ConnectivityBindings::ConnectivityBindings(NativeBindings& bindings) : bindings_(bindings) {}

ConnectivityBindings& ConnectivityBindings::standard() {
  static ConnectivityBindings bindings;
  return bindings;
}

template <class F>
F ConnectivityBindings::bound(Export which) {
  static_assert(std::size(kExportNames) == static_cast<std::size_t>(Export::Count));
  auto& slot = slots_[static_cast<std::size_t>(which)];
  void* address = slot.load(std::memory_order_acquire);
  if (address == nullptr) {
    address = bindings_.connectivityExport(kExportNames[static_cast<std::size_t>(which)]);
    slot.store(address, std::memory_order_release);
  }
  return reinterpret_cast<F>(address);
}

Value ConnectivityBindings::decode(char* text) {
  if (text == nullptr) throw NativeStateError("Device connection unavailable");
  struct Freed {
    FreeFn release;
    char* text;
    ~Freed() { release(text); }
  } freed{bound<FreeFn>(Export::Free), text};
  auto decoded = core::json::parse(std::string(text));
  if (!decoded || !decoded->is_object()) throw std::runtime_error("Device connection answer is not a JSON object");
  return std::move(*decoded);
}

void ConnectivityBindings::nativeTransportCommand(std::uint64_t handle, const Value& command) {
  auto text = core::json::write(command);
  if (!text) throw std::invalid_argument("Device command could not be written");
  const auto send = bound<CommandFn>(Export::Command);
  bound<FreeFn>(Export::Free);  // bound first: no failed lookup may strand an answer
  Value answer;
  {
    RequestBuffer buffer(bindings_.buffers(), *text);
    core::text::wipe(*text);
    answer = decode(send(handle, buffer.get()));
  }
  const Value* ok = answer.find("ok");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) throw NativeStateError("Device connection request failed");
}

Value ConnectivityBindings::nativeTransportPoll(std::uint64_t handle) {
  const auto poll = bound<PollFn>(Export::Poll);
  bound<FreeFn>(Export::Free);
  return decode(poll(handle));
}

void ConnectivityBindings::nativeTransportClose(std::uint64_t handle) { bound<CloseFn>(Export::Close)(handle); }

QCoro::Task<std::unique_ptr<NativeDeviceTransport>> NativeDeviceTransport::open(NotebookBackend& backend,
                                                                                ConnectivityBindings& bindings) {
  const std::uint64_t handle = co_await backend.openTransport();
  co_return std::make_unique<NativeDeviceTransport>(handle, bindings);
}

void NativeDeviceTransport::command(const Value& command) { bindings_.nativeTransportCommand(handle_, command); }

Value NativeDeviceTransport::poll() { return bindings_.nativeTransportPoll(handle_); }

void NativeDeviceTransport::close() { bindings_.nativeTransportClose(handle_); }

void NativeDeviceTransport::adoptBrowserLogin(const NativeDeviceTransport& source, const Value& selection) {
  Value adopt = Value::object();
  adopt.set("action", "adopt_browser_login");
  adopt.set("source", source.handle());
  for (const char* key : {"id", "account_id", "service"}) {
    const Value* member = selection.is_object() ? selection.find(key) : nullptr;
    adopt.set(key, member != nullptr ? *member : Value());
  }
  command(adopt);
}

}  // namespace zelvan::ui
