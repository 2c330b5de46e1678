#include "command/dispatch.h"

namespace zelvan {

JsonResult dispatch_command(NotebookStore& store, Command command) {
  (void)store;
  switch (command.op) {
    default:
      // The module that owns this operation is not part of this engine
      // build: the request is refused and nothing is touched.
      return engine_failure(EngineError::UnsupportedVersion, std::string(op_name(command.op)));
  }
}

}  // namespace zelvan
