// The sizing numbers of a GGUF model's metadata header, read from a prefix
// of the file without any tensor data, and the key/value cache they imply.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/format_error.h"
#include "json/value.h"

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

// The bytes a GGUF file begins with: its magic "GGUF" and its version.
inline constexpr std::size_t kGgufHeadBytes = 8;
// Throws a FormatError unless `head`, the first bytes of a file, begins a
// GGUF file of a version this program reads.
void checkGgufHead(std::string_view head);

inline constexpr std::int64_t kGgufFirstPrefixBytes = 1 << 20;
inline constexpr std::int64_t kGgufLastPrefixBytes = 64 << 20;

// The prefix to read after one of `current` bytes fell short of the header:
// four times longer, cut at the file's length; none once the file or the
// longest prefix has been read.
std::optional<std::int64_t> nextGgufPrefixBytes(std::int64_t current, std::int64_t fileBytes);

// Reads the header through prefixes of 1, 4, 16 and 64 MiB, each cut at the
// file's length; `readPrefix(n)` answers the first n bytes.
GgufMetadata readGgufMetadataPrefixes(std::int64_t fileBytes,
                                      const std::function<QByteArray(std::int64_t)>& readPrefix);
// The header of a local file; throws GgufNeedMoreBytes, a FormatError or a
// std::system_error of the file system.
QCoro::Task<GgufMetadata> readInstalledGgufMetadata(QString path);

// The model hub's base address and the host names accepted in links.
inline const QString kModelHubBase = QStringLiteral("https://huggingface.co");
inline const QStringList& modelHubHosts() {
  static const QStringList hosts{QStringLiteral("huggingface.co"), QStringLiteral("www.huggingface.co"),
                                 QStringLiteral("hf.co")};
  return hosts;
}

// A link to a repository of the model hub, or to one GGUF file of it.
struct HuggingFaceLink {
  QString owner;
  QString name;
  std::optional<QString> revision;  // a branch, tag or commit as written
  std::optional<QString> path;      // ends in ".gguf", any case

  QString repository() const { return owner + QLatin1Char('/') + name; }

  // None when the text is not such a link: only "https" on one of `hosts`,
  // without user information; "owner/name..." alone is read under `base`.
  static std::optional<HuggingFaceLink> parse(const QString& text, const QString& base = kModelHubBase,
                                              const QStringList& hosts = modelHubHosts());
};

// The hub's addresses under `base`: the revision to pin (percent-encoded as
// one path component), the recursive file listing at a pinned revision, and
// a file at that revision (encoded segment by segment).
QUrl modelHubRevisionUrl(const QString& base, const QString& repository, const QString& revision);
QUrl modelHubTreeUrl(const QString& base, const QString& repository, const QString& revision);
QUrl modelHubFileUrl(const QString& base, const QString& repository, const QString& revision, const QString& path);

// One GGUF file of a repository, proven by its size and digest.
struct RemoteGgufFile {
  QString path;
  std::int64_t bytes = 0;
  QString sha256;

  bool isShard() const;
  bool isProjector() const;
};

// A repository's single-file models at a pinned revision (40 lower-case
// hexadecimal characters), smallest first, and its image projector.
struct RemoteGgufCandidates {
  QString repository;
  QString revision;
  std::vector<RemoteGgufFile> files;
  std::optional<RemoteGgufFile> projector;
};
// Chooses from the listing of the hub's tree at `revision`; a link naming a
// file keeps only that file. Fails with the StorageFailure "model_lookup" or
// "model_unsupported".
RemoteGgufCandidates chooseRemoteGguf(const core::json::Value& listing, const HuggingFaceLink& link,
                                      const QString& revision);

}  // namespace zelvan::ui
