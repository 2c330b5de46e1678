// The seam between the one content walk and the writer of each format: the
// walk builds ExportBlocks and hands them, in export order, to an
// ExportSink; the writer alone decides how a block looks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "tasks/task_record.h"

namespace zelvan::exports {

// One piece of content. Absent fields are simply not set.
struct ExportBlock {
  std::string kind{};
  std::string text{};
  std::optional<std::uint64_t> start_ms{};
  std::optional<std::uint64_t> end_ms{};
  std::optional<std::vector<std::string>> speakers{};
  std::optional<std::string> owner{};
  std::optional<std::string> due_date{};
  std::optional<core::tasks::TaskStatus> status{};
  std::optional<std::string> media_type{};
  std::optional<std::uint64_t> bytes{};
  std::optional<std::string> source_id{};
};

class ExportSink {
 public:
  virtual ~ExportSink() = default;
  // An error stops the walk and is returned unchanged.
  virtual EngineResult<void> write_block(ExportBlock block) = 0;
  // True once the writer takes no more blocks (only a paged collector).
  virtual bool is_full() const { return false; }
  virtual std::uint64_t blocks_written() const = 0;
};

// The cancel token of one export action: the capture generation read when it
// began, and whether it yields to capture.
using ExportCancel = CaptureGate;

}  // namespace zelvan::exports
