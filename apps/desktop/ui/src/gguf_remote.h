// The sizing numbers of a GGUF model's metadata header, read from a prefix
// of the file without any tensor data, and the key/value cache they imply.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "format_error.h"

namespace zelvan::ui {

// The prefix ends before the header does; a longer one may do.
class GgufNeedMoreBytes : public std::exception {
 public:
  const char* what() const noexcept override { return "GGUF header needs more bytes"; }
};

struct GgufMetadata {
  QString architecture;
  std::optional<QString> name;
  std::int64_t blockCount = 0;
  std::int64_t headCount = 0;
  std::vector<std::int64_t> headCountKv;
  std::int64_t keyLength = 0;
  std::int64_t valueLength = 0;
  std::optional<std::int64_t> contextLength;
  std::optional<std::int64_t> fileType;
  std::optional<std::int64_t> fullAttentionInterval;
  std::optional<std::int64_t> slidingWindow;
  std::optional<std::int64_t> slidingWindowPattern;

  static constexpr double kQ8CacheBytesPerElement = 1.0625;
  static constexpr double kF16CacheBytesPerElement = 2.0;

  // Parses a prefix that starts at offset 0; throws GgufNeedMoreBytes or a
  // FormatError.
  static GgufMetadata parse(std::string_view bytes);

  // Key/value cache bytes for that many tokens of context, rounded up.
  double kvCacheBytes(std::int64_t tokens, double bytesPerElement = kQ8CacheBytesPerElement) const;
  // The cache's bytes per token at very long contexts.
  double kvBytesPerToken() const;
};

inline constexpr std::int64_t kGgufFirstPrefixBytes = 1 << 20;
inline constexpr std::int64_t kGgufLastPrefixBytes = 64 << 20;

// Reads the header through prefixes of 1, 4, 16 and 64 MiB, each cut at the
// file's length; `readPrefix(n)` answers the first n bytes.
GgufMetadata readGgufMetadataPrefixes(std::int64_t fileBytes,
                                      const std::function<QByteArray(std::int64_t)>& readPrefix);
// The header of a local file; throws GgufNeedMoreBytes, a FormatError or a
// std::system_error of the file system.
QCoro::Task<GgufMetadata> readInstalledGgufMetadata(QString path);

}  // namespace zelvan::ui
