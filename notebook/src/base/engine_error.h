// The engine's failures: stable codes the user interface reacts to and
// fixed messages users see. A detail of the underlying failure may be kept
// for the engine's own use; it never reaches a response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "json/value.h"

namespace zelvan {

struct EngineError {
  enum Variant : std::uint8_t {
    LocalOnly,
    ExportRecordingRequired,
    ExportEmptyTranscript,
    ExportUnsupportedText,
    ExportUnsupportedImage,
    InvalidConfig,
    InvalidTranslation,
    UnsupportedVersion,
    AlreadyOpen,
    AuthenticationFailed,
    RandomUnavailable,
    ObjectTooLarge,
    NotFound,
    CapturePriority,
    Conflict,
    InvalidAudio,
    StoragePressure,
    InvalidEvidence,
    InvalidModelOutput,
    Io,
    Database,
    Json,
    InvalidIdentifier,
    RecordingState,
  };
  static constexpr int kVariantCount = 24;

  EngineError(Variant v) : variant(v) {}
  EngineError(Variant v, std::string why) : variant(v), detail(std::move(why)) {}

  Variant variant;
  // Underlying failure of Io, Database, Json and InvalidIdentifier; never shown.
  std::string detail;
  // SQLite's result code of a Database failure (0 for any other), so a
  // caller can tell a damaged or foreign file from other failures.
  int sqlite_code = 0;
  // What the user interface may tell apart within one code, answered beside
  // it as "cause"; empty for most failures (see the kCause constants).
  std::string_view cause;

  bool operator==(Variant v) const { return variant == v; }
};

// The cause of a storage_failure at open whose notebook folder, or a file of
// the notebook in it, cannot be written: nothing is wrong with the key or the
// notebook.
inline constexpr std::string_view kCauseReadOnlyFolder = "read_only_folder";
// The cause of a storage_failure at open on a disk without room: nothing is
// wrong with the key or the notebook, which opens once space is freed.
inline constexpr std::string_view kCauseStorageFull = "storage_full";
// The cause of a storage_failure at open whose notebook folder has a path too
// long for the notebook database: nothing is made, and the notebook opens
// from a folder with a shorter path.
inline constexpr std::string_view kCausePathTooLong = "path_too_long";

template <class T>
using EngineResult = core::Expected<T, EngineError>;
using JsonResult = EngineResult<core::json::Value>;

inline core::Unexpected<EngineError> engine_failure(EngineError::Variant v, std::string detail = {}) {
  return core::Unexpected<EngineError>{EngineError(v, std::move(detail))};
}

// The failure's stable code and its fixed message, as responses carry them.
std::string_view error_code(const EngineError& error);
std::string_view describe_error(const EngineError& error);

}  // namespace zelvan
