// What every export and delivery checks first.
#pragma once

#include <optional>

#include "base/engine_error.h"
#include "sql/value.h"
#include "store/notebook_store.h"

namespace zelvan::exports {

// local_only while the settings keep notes on this device (the member
// "keep_on_device" of "direct" is true).
EngineResult<void> require_export_allowed(NotebookStore& store);

// The same check for a task that repeats it before every piece of a long
// stream: each check reads the stored settings row, and opens it again only
// when its bytes differ from the last check's.
class ExportAllowedCheck {
 public:
  EngineResult<void> operator()(NotebookStore& store);

 private:
  bool checked_ = false;
  std::optional<sql::Bytes> row_;  // as stored at the last check; none when never stored
  bool kept_on_device_ = false;
};

}  // namespace zelvan::exports
