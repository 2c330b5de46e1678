/*
 * Reads the metadata at the front of GGUF model files, estimates from it the memory of the
 * key/value cache, and picks model files from a model hub's listing. Parsing works on a prefix of
 * the file: a cursor checks each read against the bytes at hand, and running out raises
 * GgufNeedMoreBytes, upon which the reading loop fetches a longer prefix and parses again from the
 * start. Broken content raises FormatError instead and ends the attempt. On the hub side, a pasted
 * link is split into repository, revision and path, the addresses are built from such parts, and
 * the listing is narrowed to single-file models plus one projector.
 */
#include "local_models/gguf_remote.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <system_error>

#include "engine/storage_failure.h"

namespace zelvan::ui {

namespace {

// The largest signed 32-bit number. It bounds every count and length, so later sums and
// conversions of them stay far from overflowing 64 bits.
constexpr std::uint64_t kGgufMaxLength = 2147483647;
// 16 MiB. A longer string is refused as a format error at once, instead of asking for ever longer
// prefixes to reach its end.
constexpr std::uint64_t kGgufMaxString = 16777216;
constexpr std::uint64_t kGgufMaxPairs = 65536;
// Equal to the highest layer count parse() accepts, so an array with one entry per layer always
// fits.
constexpr std::uint64_t kGgufMaxStoredArray = 1024;
// Type numbers of the GGUF format. Strings and arrays have names here because parse() treats them
// apart; the plain number types are matched directly in the cursor.
constexpr std::uint32_t kGgufString = 8;
constexpr std::uint32_t kGgufArray = 9;

// One stored value: a number (with its sign), a truth value, a text or an
// array of such values.
struct GgufStored {
  // The kind says which field counts: magnitude for Unsigned, Negative and Bool, real for Real,
  // text for Text and items for Array.
  enum class Kind { Unsigned, Negative, Real, Bool, Text, Array } kind = Kind::Unsigned;
  std::uint64_t magnitude = 0;
  double real = 0;
  std::string text;
  std::vector<GgufStored> items;

  // Gives a number only for an unsigned kind that fits a signed 64-bit integer. Negative, real,
  // truth, text and array values all give none, so callers treat a wrongly typed key like a
  // missing one.
  std::optional<std::int64_t> nonNegative() const {
    if (kind != Kind::Unsigned || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
};

// Walks forward through bytes it doesn't own. The position moves only after need() has confirmed
// the bytes are there, so it never passes the end.
class GgufCursor {
 public:
  explicit GgufCursor(std::string_view bytes) : bytes_(bytes) {}

  void need(std::uint64_t count) const {
    // Comparing with what is left, rather than adding count to the position, can't overflow; the
    // subtraction is sound because the position never exceeds the size.
    if (count > bytes_.size() - position_) throw GgufNeedMoreBytes();
  }
  template <class T>
  T fixed() {
    need(sizeof(T));
    T value;
    // Copied rather than read through a cast pointer, because values in the file follow strings of
    // any length and so have no alignment.
    std::memcpy(&value, bytes_.data() + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
  }
  // Lengths, counts and unsigned 64-bit values alike.
  std::uint64_t length() {
    const auto value = fixed<std::uint64_t>();
    if (value > kGgufMaxLength) throw FormatError("GGUF length out of range");
    return value;
  }
  // A string's bytes, as they are.
  std::string_view string() {
    const std::uint64_t size = length();
    if (size > kGgufMaxString) throw FormatError("GGUF string too long");
    // Must come before substr(), which would silently return a shorter text at the end of the
    // prefix.
    need(size);
    const std::string_view text = bytes_.substr(position_, size);
    position_ += size;
    return text;
  }

  // One value of a type other than an array.
  GgufStored value(std::uint32_t type) {
    GgufStored out;
    switch (type) {
      case 0: out.magnitude = fixed<std::uint8_t>(); break;
      case 1: signedValue(out, fixed<std::int8_t>()); break;
      case 2: out.magnitude = fixed<std::uint16_t>(); break;
      case 3: signedValue(out, fixed<std::int16_t>()); break;
      case 4: out.magnitude = fixed<std::uint32_t>(); break;
      case 5: signedValue(out, fixed<std::int32_t>()); break;
      case 6:
        out.kind = GgufStored::Kind::Real;
        out.real = fixed<float>();
        break;
      case 7:
        out.kind = GgufStored::Kind::Bool;
        out.magnitude = fixed<std::uint8_t>() != 0 ? 1 : 0;
        break;
      case kGgufString:
        out.kind = GgufStored::Kind::Text;
        out.text = string();
        break;
      // Goes through length(), so an unsigned 64-bit value above 2147483647 is a format error even
      // where it is an ordinary value; skip() does the same.
      case 10: out.magnitude = length(); break;
      case 11: signedValue(out, fixed<std::int64_t>()); break;
      case 12:
        out.kind = GgufStored::Kind::Real;
        out.real = fixed<double>();
        break;
      default: throw FormatError("Unsupported GGUF value type " + std::to_string(type));
    }
    return out;
  }

  // Walks over one value without keeping it.
  void skip(std::uint32_t type) {
    // Must advance by exactly the width that value() reads for the same type, or every following
    // key would be read from the wrong place.
    switch (type) {
      case 0: case 1: case 7: advance(1); break;
      case 2: case 3: advance(2); break;
      case 4: case 5: case 6: advance(4); break;
      case kGgufString: string(); break;
      case 10: length(); break;
      case 11: case 12: advance(8); break;
      default: throw FormatError("Unsupported GGUF value type " + std::to_string(type));
    }
  }

 private:
  void advance(std::size_t count) {
    need(count);
    position_ += count;
  }
  static void signedValue(GgufStored& out, std::int64_t value) {
    out.kind = value < 0 ? GgufStored::Kind::Negative : GgufStored::Kind::Unsigned;
    // Negating in unsigned arithmetic also works for the smallest 64-bit number, whose positive
    // counterpart doesn't fit a signed one. For -5 the result is Negative with magnitude 5.
    out.magnitude = value < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value)
                              : static_cast<std::uint64_t>(value);
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

using GgufStoredMap = std::map<std::string, GgufStored, std::less<>>;

// A missing key and a key whose value isn't a usable non-negative number both give none.
std::optional<std::int64_t> ggufNumber(const GgufStoredMap& stored, const std::string& key) {
  const auto found = stored.find(key);
  if (found == stored.end()) return std::nullopt;
  return found->second.nonNegative();
}

}  // namespace

// Reads magic, version, tensor count, pair count and then the pairs, keeping only the few keys it
// needs. GgufNeedMoreBytes means a longer prefix may succeed; FormatError means it won't. All
// pairs must be read before the fields are filled, since their order in the file isn't relied on
// there.
GgufMetadata GgufMetadata::parse(std::string_view bytes) {
  GgufCursor cursor(bytes);
  cursor.need(4);
  if (bytes.substr(0, 4) != "GGUF") throw FormatError("Not a GGUF file");
  // Steps over the four magic bytes just compared.
  cursor.fixed<std::uint32_t>();
  const auto version = cursor.fixed<std::uint32_t>();
  if (version != 2 && version != 3) throw FormatError("Unsupported GGUF version " + std::to_string(version));
  // The tensor count is not used, but reading it moves the cursor on and checks its range.
  cursor.length();
  const std::uint64_t pairs = cursor.length();
  if (pairs > kGgufMaxPairs) throw FormatError("Too many GGUF keys");

  GgufStoredMap stored;
  std::string architecture;
  std::string prefix;
  for (std::uint64_t pair = 0; pair < pairs; ++pair) {
    const std::string_view key = cursor.string();
    const auto type = cursor.fixed<std::uint32_t>();
    // Until the architecture is known the prefix is empty and matches nothing. With architecture
    // "llama" the prefix is "llama.", so "llama.block_count" is kept and the tokenizer's keys are
    // passed over.
    const bool wanted = key == "general.architecture" || key == "general.name" || key == "general.file_type" ||
                        (!prefix.empty() && key.substr(0, prefix.size()) == prefix);
    if (type != kGgufArray) {
      if (!wanted) {
        cursor.skip(type);
        continue;
      }
      GgufStored value = cursor.value(type);
      if (key == "general.architecture" && value.kind == GgufStored::Kind::Text) {
        architecture = value.text;
        prefix = architecture + ".";
      }
      stored.insert_or_assign(std::string(key), std::move(value));
      continue;
    }
    const auto elementType = cursor.fixed<std::uint32_t>();
    const std::uint64_t count = cursor.length();
    // Refused because neither value() nor skip() can step over an array as an element.
    if (elementType == kGgufArray) throw FormatError("Nested GGUF arrays are not supported");
    // Long arrays and arrays of strings, such as a tokenizer's word list, are walked over element
    // by element without being stored, so they cost no memory.
    const bool keep = wanted && count <= kGgufMaxStoredArray && elementType != kGgufString;
    GgufStored array;
    array.kind = GgufStored::Kind::Array;
    // The count alone reserves nothing: each element takes at least one byte, so a count larger
    // than the data ends in GgufNeedMoreBytes.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (keep) {
        array.items.push_back(cursor.value(elementType));
      } else {
        cursor.skip(elementType);
      }
    }
    if (keep) stored.insert_or_assign(std::string(key), std::move(array));
  }

  if (architecture.empty()) throw FormatError("GGUF has no architecture");
  GgufMetadata metadata;
  metadata.architecture = QString::fromUtf8(architecture.data(), qsizetype(architecture.size()));
  const auto blockCount = ggufNumber(stored, prefix + "block_count");
  // The upper bound also limits the per-layer loop in kvCacheBytes().
  if (!blockCount || *blockCount < 1 || *blockCount > 1024) throw FormatError("GGUF has no layer count");
  const auto headCount = ggufNumber(stored, prefix + "attention.head_count");
  const auto embedding = ggufNumber(stored, prefix + "embedding_length");
  // A head count of zero must stop here, because the embedding length is divided by it below.
  if (!headCount || *headCount == 0 || !embedding) throw FormatError("GGUF has no attention shape");
  metadata.blockCount = *blockCount;
  metadata.headCount = *headCount;

  if (const auto name = stored.find("general.name"); name != stored.end()) {
    if (name->second.kind != GgufStored::Kind::Text) throw FormatError("GGUF name is not text");
    metadata.name = QString::fromUtf8(name->second.text.data(), qsizetype(name->second.text.size()));
  }
  if (const auto fileType = stored.find("general.file_type"); fileType != stored.end()) {
    metadata.fileType = fileType->second.nonNegative();
  }
  const auto kv = stored.find(prefix + "attention.head_count_kv");
  if (kv != stored.end() && kv->second.kind == GgufStored::Kind::Array) {
    for (const GgufStored& item : kv->second.items) {
      // Unusable items are dropped. The list then no longer has one entry per layer, and
      // kvCacheBytes() falls back to its first entry for all layers.
      if (const auto heads = item.nonNegative()) metadata.headCountKv.push_back(*heads);
    }
  } else {
    // A single number, or the general head count when the key is missing or unusable, becomes a
    // list of one that stands for every layer.
    const auto heads = kv != stored.end() ? kv->second.nonNegative() : std::nullopt;
    metadata.headCountKv.push_back(heads.value_or(metadata.headCount));
  }
  // The usual width of one head, used where the file gives no key or value length: an embedding of
  // 4096 over 32 heads gives 128.
  const std::int64_t perHead = *embedding / metadata.headCount;
  metadata.keyLength = ggufNumber(stored, prefix + "attention.key_length").value_or(perHead);
  metadata.valueLength = ggufNumber(stored, prefix + "attention.value_length").value_or(perHead);
  metadata.contextLength = ggufNumber(stored, prefix + "context_length");
  metadata.fullAttentionInterval = ggufNumber(stored, prefix + "full_attention_interval");
  metadata.slidingWindow = ggufNumber(stored, prefix + "attention.sliding_window");
  metadata.slidingWindowPattern = ggufNumber(stored, prefix + "attention.sliding_window_pattern");
  return metadata;
}

// Adds up, layer by layer, (key length + value length) * heads * tokens and multiplies the sum by
// the size of an element. With lengths of 128 each, 8 heads and 32768 tokens, one layer holds 256
// * 8 * 32768 = 67108864 elements.
double GgufMetadata::kvCacheBytes(std::int64_t tokens, double bytesPerElement) const {
  // An interval of 0 or 1 counts as every layer, which also keeps the remainder below from
  // dividing by zero.
  const bool everyLayer = !fullAttentionInterval || *fullAttentionInterval <= 1;
  const bool sliding = slidingWindow && slidingWindowPattern && *slidingWindowPattern >= 2;
  const bool perLayerHeads = headCountKv.size() == static_cast<std::size_t>(blockCount);
  double sum = 0;
  for (std::int64_t layer = 1; layer <= blockCount; ++layer) {
    // Only every n-th layer has a cache of this kind: with an interval of 4 and 32 layers, the
    // layers 4, 8 and so on to 32 count, eight in all. Numbering from 1 makes the last layer of
    // each group the counted one.
    if (!everyLayer && layer % *fullAttentionInterval != 0) continue;
    std::int64_t layerTokens = tokens;
    // Layers with a sliding window never hold more than the window. With a pattern of 6, layers 1
    // to 5 are limited and layer 6 holds the full context.
    if (sliding && layer % *slidingWindowPattern != 0) layerTokens = std::min(tokens, *slidingWindow);
    std::int64_t heads = headCount;
    if (perLayerHeads) {
      heads = headCountKv[static_cast<std::size_t>(layer - 1)];
    } else if (!headCountKv.empty()) {
      heads = headCountKv.front();
    }
    // The factors come from the file, so their product is formed in 128 bits before it becomes a
    // double.
    const unsigned __int128 elements = static_cast<unsigned __int128>(keyLength + valueLength) *
                                       static_cast<std::uint64_t>(heads) * static_cast<std::uint64_t>(layerTokens);
    sum += static_cast<double>(elements);
  }
  return std::ceil(sum * bytesPerElement);
}

// An average over a context of 1048576 tokens. At that length the fixed share of sliding-window
// layers nearly vanishes: a window of 4096 adds only 1/256 of a full layer. The result is thus the
// growth per token of a long context, not the cost of a short one.
double GgufMetadata::kvBytesPerToken() const {
  constexpr std::int64_t kLongContext = 1048576;
  return kvCacheBytes(kLongContext) / static_cast<double>(kLongContext);
}

// Each step quadruples the prefix up to the file's size: from 1 MiB in a 10 MiB file to 4 MiB,
// then to 10 MiB. None means there is nothing more to try, because the whole file or the last
// allowed size has been read; an empty file ends here as well.
std::optional<std::int64_t> nextGgufPrefixBytes(std::int64_t current, std::int64_t fileBytes) {
  if (current >= fileBytes || current >= kGgufLastPrefixBytes) return std::nullopt;
  return std::min(fileBytes, current * 4);
}

// The callback must return the file's first bytes up to the given size, not just the part added
// since the last call, because each attempt parses from the beginning. Its own failures pass
// through unchanged.
GgufMetadata readGgufMetadataPrefixes(std::int64_t fileBytes,
                                      const std::function<QByteArray(std::int64_t)>& readPrefix) {
  std::int64_t size = std::min(fileBytes, kGgufFirstPrefixBytes);
  for (;;) {
    const QByteArray prefix = readPrefix(size);
    try {
      return GgufMetadata::parse(std::string_view(prefix.constData(), static_cast<std::size_t>(prefix.size())));
    } catch (const GgufNeedMoreBytes&) {
      const std::optional<std::int64_t> next = nextGgufPrefixBytes(size, fileBytes);
      // No longer prefix is left, so the caller gets GgufNeedMoreBytes itself and not a format
      // error.
      if (!next) throw;
      size = *next;
    }
  }
}

namespace {

GgufMetadata readGgufFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::system_error(std::make_error_code(std::errc::io_error), file.errorString().toStdString());
  }
  // The callback runs only during this call, so holding the local file by reference is fine.
  return readGgufMetadataPrefixes(file.size(), [&file](std::int64_t size) {
    QByteArray bytes;
    // Goes back to the start each time, as a longer prefix includes the bytes already read. A
    // short read is reported as an input error, so it can't be mistaken for a header that needs
    // more bytes.
    if (file.seek(0)) bytes = file.read(size);
    if (bytes.size() != size) {
      throw std::system_error(std::make_error_code(std::errc::io_error), file.errorString().toStdString());
    }
    return bytes;
  });
}

}  // namespace

// Parses only the first kGgufHeadBytes, so the answer doesn't depend on how much more the caller
// has. Running out of bytes counts as a pass, while a wrong magic, an unsupported version or
// another format error within the head is thrown.
void checkGgufHead(std::string_view head) {
  if (head.size() < kGgufHeadBytes) throw FormatError("Not a GGUF file");
  try {
    (void)GgufMetadata::parse(head.substr(0, kGgufHeadBytes));
  } catch (const GgufNeedMoreBytes&) {
    // The magic and the version read; the rest of the header follows them.
    return;
  }
}

// The path is taken by value so that the coroutine owns it. Being a coroutine, it delivers a read
// or format failure through the task when that is awaited.
QCoro::Task<GgufMetadata> readInstalledGgufMetadata(QString path) { co_return readGgufFile(path); }

namespace {

// Accepts an owner or repository name of 1 to 121 characters. The first must be a letter or digit,
// which rules out "." and ".."; \z, unlike $, doesn't let a trailing line break through.
bool hubSegment(const QString& segment) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,120}\\z"));
  return pattern.match(segment).hasMatch();
}

bool endsInGguf(const QString& path) { return path.endsWith(QStringLiteral(".gguf"), Qt::CaseInsensitive); }

QString lastSegment(const QString& path) { return path.section(QLatin1Char('/'), -1); }

// Lets listing entries of any JSON type be asked for a member: one that isn't an object gives
// null, like a missing key.
const core::json::Value* hubMember(const core::json::Value& map, const char* key) {
  return map.is_object() ? map.find(key) : nullptr;
}

// Turns one listing entry into a file, or none if it is not usable. Size and digest both have to
// come with the entry, so that a download can be checked against them.
std::optional<RemoteGgufFile> listedGguf(const core::json::Value& entry) {
  static const QRegularExpression digest(QStringLiteral("^[a-f0-9]{64}\\z"));
  const core::json::Value* type = hubMember(entry, "type");
  const core::json::Value* path = hubMember(entry, "path");
  if (!type || !type->is_string() || type->as_string() != "file" || !path || !path->is_string()) return std::nullopt;
  RemoteGgufFile file;
  file.path = QString::fromStdString(path->as_string());
  if (!endsInGguf(file.path)) return std::nullopt;
  const core::json::Value* lfs = hubMember(entry, "lfs");
  const bool large = lfs && lfs->is_object();
  // For a large file the entry's "lfs" object gives the size along with the SHA-256 digest. An
  // entry without that object has no digest here and is dropped below, whatever its size.
  const core::json::Value* size = hubMember(large ? *lfs : entry, "size");
  const core::json::Value* oid = large ? hubMember(*lfs, "oid") : nullptr;
  const std::optional<std::int64_t> bytes = size && size->is_integer() ? size->to_i64() : std::nullopt;
  if (!bytes || *bytes <= 0 || !oid || !oid->is_string()) return std::nullopt;
  file.bytes = *bytes;
  file.sha256 = QString::fromStdString(oid->as_string());
  if (!digest.match(file.sha256).hasMatch()) return std::nullopt;
  return file;
}

}  // namespace

namespace {

// Encodes a slash too, so a revision like "refs/pr/1" becomes "refs%2Fpr%2F1" and stays one path
// segment.
QString hubComponent(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// Encodes segment by segment and keeps the slashes between them: "sub/a b.gguf" becomes
// "sub/a%20b.gguf".
QString hubPath(const QString& path) {
  QStringList segments;
  for (const QString& segment : path.split(QLatin1Char('/'))) segments << hubComponent(segment);
  return segments.join(QLatin1Char('/'));
}

QUrl hubUrl(const QString& base, const QString& encodedPath, const QString& query = QString()) {
  // The path must arrive percent-encoded, since strict mode doesn't repair it.
  QUrl url(base + encodedPath, QUrl::StrictMode);
  if (!query.isEmpty()) url.setQuery(query);
  return url;
}

}  // namespace

QUrl modelHubRevisionUrl(const QString& base, const QString& repository, const QString& revision) {
  return hubUrl(base, "/api/models/" + hubPath(repository) + "/revision/" + hubComponent(revision));
}

QUrl modelHubTreeUrl(const QString& base, const QString& repository, const QString& revision) {
  return hubUrl(base, "/api/models/" + hubPath(repository) + "/tree/" + hubComponent(revision),
                QStringLiteral("recursive=true&blobs=true"));
}

// For owner/name, revision main and sub/model.gguf the path is
// /owner/name/resolve/main/sub/model.gguf.
QUrl modelHubFileUrl(const QString& base, const QString& repository, const QString& revision, const QString& path) {
  return hubUrl(base, "/" + hubPath(repository) + "/resolve/" + hubComponent(revision) + "/" + hubPath(path));
}

// Recognizes one part of a split model by its ending, as in "model-00001-of-00003.gguf".
bool RemoteGgufFile::isShard() const {
  static const QRegularExpression shard(QStringLiteral("-\\d{5}-of-\\d{5}\\.gguf\\z"));
  return shard.match(path).hasMatch();
}

// Looks at the file name alone, so a model inside a folder named "mmproj" isn't taken for a
// projector.
bool RemoteGgufFile::isProjector() const { return lastSegment(path).toLower().startsWith(QStringLiteral("mmproj")); }

// Accepts a full https link or a bare "owner/name", with or without more path, and gives none for
// anything else. The hosts must be listed in lower case, as the link's host is lowered before the
// comparison.
std::optional<HuggingFaceLink> HuggingFaceLink::parse(const QString& text, const QString& base,
                                                      const QStringList& hosts) {
  QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  if (!trimmed.contains(QStringLiteral("://"))) {
    static const QRegularExpression bare(QStringLiteral("^[^/\\s]+/[^/\\s]+(/.*)?\\z"));
    if (!bare.match(trimmed).hasMatch()) return std::nullopt;
    // A bare name becomes a link on the base address and then passes the same checks, so the
    // base's host has to be among the hosts too.
    trimmed = base + QLatin1Char('/') + trimmed;
  }
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || !url.userInfo().isEmpty() ||
      !hosts.contains(url.host().toLower()))
    return std::nullopt;
  QStringList segments;
  // Split first and decode afterwards, so an encoded slash stays inside its segment:
  // ".../tree/refs%2Fpr%2F1" gives the revision "refs/pr/1". hubComponent() encodes it back when
  // an address is built.
  for (const QString& segment : url.path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts))
    segments << QUrl::fromPercentEncoding(segment.toUtf8());
  if (segments.size() < 2 || !hubSegment(segments[0]) || !hubSegment(segments[1])) return std::nullopt;
  HuggingFaceLink link{segments[0], segments[1], std::nullopt, std::nullopt};
  if (segments.size() == 2) return link;
  // A folder after the revision is ignored; the link then stands for the whole revision.
  if (segments[2] == QStringLiteral("tree") && segments.size() >= 4) {
    link.revision = segments[3];
    return link;
  }
  if ((segments[2] == QStringLiteral("blob") || segments[2] == QStringLiteral("resolve")) && segments.size() >= 5) {
    // Everything after the revision is the file's path: owner/name/blob/main/sub/model.gguf gives
    // the revision "main" and the path "sub/model.gguf".
    const QString path = segments.mid(4).join(QLatin1Char('/'));
    if (!endsInGguf(path)) return std::nullopt;
    link.revision = segments[3];
    link.path = path;
    return link;
  }
  return std::nullopt;
}

// Sorts the listing into models and projectors, narrows the models to the linked file if there is
// one, and puts the smallest first. The result has at least one model; otherwise a StorageFailure
// says why there is none.
RemoteGgufCandidates chooseRemoteGguf(const core::json::Value& listing, const HuggingFaceLink& link,
                                      const QString& revision) {
  std::vector<RemoteGgufFile> listed;
  if (listing.is_array()) {
    for (const core::json::Value& entry : listing.as_array()) {
      if (std::optional<RemoteGgufFile> file = listedGguf(entry)) listed.push_back(std::move(*file));
    }
  }
  RemoteGgufCandidates choice;
  choice.repository = link.repository();
  choice.revision = revision;
  std::vector<RemoteGgufFile> projectors;
  for (const RemoteGgufFile& file : listed) {
    // Tested before the split check, so projectors are never offered as models. Parts of split
    // models are left out of both lists.
    if (file.isProjector()) projectors.push_back(file);
    else if (!file.isShard()) choice.files.push_back(file);
  }
  if (link.path) {
    const QString wanted = lastSegment(*link.path);
    std::erase_if(choice.files, [&](const RemoteGgufFile& file) {
      // A file of the same name in another folder also stays, so a link can still leave more than
      // one candidate.
      return file.path != *link.path && lastSegment(file.path) != wanted;
    });
    if (choice.files.empty()) {
      // Looks through the full listing again, because parts were left out above; a link to one
      // then gets its own explanation instead of "not a GGUF model".
      for (const RemoteGgufFile& file : listed) {
        if (file.isShard() && file.path == *link.path) {
          throw StorageFailure("model_unsupported",
                               "Split (multi-part) GGUF files are not supported. Choose a single-file quantization.");
        }
      }
      throw StorageFailure("model_lookup", "That file is not a GGUF model in this repository revision.");
    }
  }
  if (choice.files.empty()) throw StorageFailure("model_lookup", "No single-file GGUF model found in this repository.");
  // A stable sort keeps files of equal size in the listing's order, so the same listing always
  // gives the same result.
  std::stable_sort(choice.files.begin(), choice.files.end(),
                   [](const RemoteGgufFile& a, const RemoteGgufFile& b) { return a.bytes < b.bytes; });
  // The kinds form the outer loop, so preference outranks the order of the listing: with a q8
  // projector listed before an f16 one, the f16 one is taken. Once a projector is set, later
  // matches don't replace it.
  for (const char* preference : {"f16", "bf16", "q8", "f32"}) {
    for (const RemoteGgufFile& projector : projectors) {
      if (!choice.projector && lastSegment(projector.path).toLower().contains(QLatin1String(preference)))
        choice.projector = projector;
    }
  }
  // A projector whose name shows none of these kinds is still better than none, so the first
  // listed is used; without projectors the field stays empty.
  if (!choice.projector && !projectors.empty()) choice.projector = projectors.front();
  return choice;
}

}  // namespace zelvan::ui
