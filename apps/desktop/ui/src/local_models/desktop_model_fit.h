// Whether a remote GGUF model fits this desktop with a 128K context and an
// 8-bit key/value cache, on the best GPU or in system memory; how it is
// told to the user; and the settings entry under which it is installed.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "json/value.h"
#include "local_models/desktop_gpu.h"
#include "local_models/gguf_remote.h"

namespace zelvan::ui {

// The estimate for one model file, its projector and a GPU snapshot.
struct DesktopModelFit {
  static constexpr std::int64_t kContextTokens = 131072;
  static constexpr std::int64_t kRuntimeBaseBytes = 805306368;
  static constexpr std::int64_t kMaxFittingContext = 4194304;

  QString id;
  QString label;
  QString repository;
  QString revision;
  RemoteGgufFile file;
  std::optional<RemoteGgufFile> projector;
  GgufMetadata metadata;
  std::int64_t contextTokens = kContextTokens;
  std::int64_t kvCacheBytes = 0;
  std::int64_t runtimeBytes = 0;
  std::int64_t estimatedBytes = 0;
  std::int64_t usableBytes = 0;
  std::int64_t fittingContextTokens = 0;
  QString target;
  bool fits = false;

  // One line for the user.
  QString summary() const;
  // The entry stored under `id` in "custom_desktop_models"; each file's
  // "url" lies under `hubBase`.
  core::json::Value spec(const QString& hubBase = kModelHubBase) const;
  // "12.3 GiB".
  static QString gib(std::int64_t bytes);
};

DesktopModelFit estimateDesktopFit(const GgufMetadata& metadata, const RemoteGgufFile& file,
                                   const std::optional<RemoteGgufFile>& projector, const QString& repository,
                                   const QString& revision, const DesktopGpuSnapshot& snapshot);

// "hf-" and the repository and file name in lower-case words, at most 81
// characters.
QString customDesktopModelIdFor(const QString& repository, const QString& fileName);
// The quantization named in the file name, else the one of the GGUF file
// type, else "GGUF".
QString quantizationLabel(std::optional<std::int64_t> fileType, const QString& fileName);

}  // namespace zelvan::ui
