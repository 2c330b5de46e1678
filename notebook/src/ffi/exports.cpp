#include <cstring>
#include <string>

#include "capture_gate/capture_gate.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "desktop_jobs/desktop_jobs.h"
#include "exports/export_history.h"
#include "ffi/engine.h"
#include "ffi/response.h"
#include "identity/device_identity.h"
#include "json/parse.h"
#include "processing_devices/work_class.h"
#include "schema/open.h"
#include "store/notebook_store.h"
#include "text/base64.h"
#include "text/secure.h"
#include "text/utf8.h"
#include "zelvan_notebook.h"

namespace zelvan::ffi {
namespace {

bool readable(const char* text) { return text != nullptr && core::text::is_valid_utf8(text); }

JsonResult open_notebook(std::string_view request_text) {
  auto parsed = core::json::parse(request_text, core::json::kCommandDepth);
  if (!parsed) return engine_failure(EngineError::Json, parsed.error().detail);
  auto request = read_open_request(*parsed);
  core::json::wipe_strings(*parsed);  // it held the key
  if (!request) return engine_failure(EngineError::Json, request.error().detail);

  auto key_bytes = core::text::decode_base64_secure(request->key_base64);
  if (!key_bytes || key_bytes->size() != 32) return engine_failure(EngineError::AuthenticationFailed);
  NotebookKey key;
  std::memcpy(key.data(), key_bytes->data(), key.size());

  JsonResult answer = Engine::instance().with_slot([&](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
    if (slot) return engine_failure(EngineError::AlreadyOpen);
    ZV_TRY_ASSIGN(auto store, schema::open_notebook(request->root, key, request->config));
    core::json::Value data = notebook_config_to_json(store->config);
    slot = std::move(store);
    return data;
  });
  core::text::wipe(key.data(), key.size());
  return answer;
}

}  // namespace

JsonResult call(std::string_view command_text) {
  auto command = decode_command(command_text);
  if (!command) return engine_failure(EngineError::Json, command.error().detail);
  return Engine::instance().with_slot([&](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
    if (!slot) return engine_failure(EngineError::NotFound);
    return dispatch_command(*slot, std::move(*command));
  });
}

}  // namespace zelvan::ffi

using namespace zelvan;

extern "C" {

char* zelvan_open(const char* request) {
  try {
    if (!ffi::readable(request)) return ffi::build_response(engine_failure(EngineError::InvalidConfig));
    const core::text::WipedText copy{std::string(request)};
    return ffi::build_response(ffi::open_notebook(copy.text));
  } catch (...) {
    return ffi::build_response(engine_failure(EngineError::Conflict));
  }
}

char* zelvan_call(const char* command) {
  try {
    if (!ffi::readable(command)) return ffi::build_response(engine_failure(EngineError::InvalidConfig));
    const core::text::WipedText copy{std::string(command)};
    return ffi::build_response(ffi::call(copy.text));
  } catch (...) {
    return ffi::build_response(engine_failure(EngineError::Conflict));
  }
}

char* zelvan_close(void) {
  try {
    return ffi::build_response(
        ffi::Engine::instance().with_slot([](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
          std::unique_ptr<NotebookStore> store = std::move(slot);
          if (!store) return core::json::Value();
          desktop_jobs::drop_prepared_input();
          // The store is closed whether or not the scratch cleanup succeeds.
          ZV_TRY(store::cleanup_scratch(*store));
          ZV_TRY(exports::clear_scratch_exports(*store));
          return core::json::Value();
        }));
  } catch (...) {
    return ffi::build_response(engine_failure(EngineError::Conflict));
  }
}

void zelvan_free(char* text) { ffi::free_response(text); }

uint64_t zelvan_transport_identity(uint64_t (*create)(const uint8_t*, size_t)) {
  if (create == nullptr) return 0;
  try {
    std::uint64_t result = 0;
    (void)ffi::Engine::instance().with_slot([&](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
      if (!slot) return engine_failure(EngineError::NotFound);
      // create runs under the engine lock and must not call back into the engine.
      ZV_TRY_ASSIGN(result, pairing::hand_identity(*slot, create));
      return core::json::Value();
    });
    return result;
  } catch (...) {
    return 0;
  }
}

void zelvan_capture_priority(bool reserved) { capture_priority::set(reserved); }

uint8_t zelvan_work_class(const char* op, const char* action) {
  if (op == nullptr || action == nullptr) return 2;
  const std::string_view op_text = core::text::is_valid_utf8(op) ? std::string_view(op) : std::string_view();
  const std::string_view action_text =
      core::text::is_valid_utf8(action) ? std::string_view(action) : std::string_view();
  return core::processing_devices::work_class_for(op_text, action_text);
}

}  // extern "C"
