/*
 * Reads the key-value header of a GGUF model file and estimates from it how much memory the
 * attention cache takes. readInstalledGgufMetadata opens the file and hands a prefix reader to
 * readGgufMetadataPrefixes, which parses ever longer prefixes until one holds the whole header.
 * GgufMetadata::parse walks the bytes once with a GgufCursor, keeps the few keys it needs in a map
 * and then checks and copies them into the result. Running out of bytes throws GgufNeedMoreBytes,
 * which asks for a longer prefix; malformed content throws FormatError, which ends the attempt.
 */
#include "gguf_remote.h"

#include <QFile>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <system_error>

namespace zelvan::ui {

namespace {

constexpr std::uint64_t kGgufMaxLength = 2147483647;
constexpr std::uint64_t kGgufMaxString = 16777216;
constexpr std::uint64_t kGgufMaxPairs = 65536;
// Equal to the largest layer count parse accepts, so a list with one entry per layer can always be
// stored.
constexpr std::uint64_t kGgufMaxStoredArray = 1024;
constexpr std::uint32_t kGgufString = 8;
constexpr std::uint32_t kGgufArray = 9;

// One stored value: a number (with its sign), a truth value, a text or an
// array of such values.
struct GgufStored {
  // The kind says which field counts: magnitude holds the absolute value of both integer kinds and
  // 0 or 1 for Bool, while real, text and items serve their own kinds.
  enum class Kind { Unsigned, Negative, Real, Bool, Text, Array } kind = Kind::Unsigned;
  std::uint64_t magnitude = 0;
  double real = 0;
  std::string text;
  std::vector<GgufStored> items;

  // Empty for negatives, reals, truth values, texts and arrays, and for integers too large for
  // int64, so callers treat a wrongly typed value like a missing one.
  std::optional<std::int64_t> nonNegative() const {
    if (kind != Kind::Unsigned || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
};

// Forward-only reader over a borrowed view, which must outlive it. position_ never passes the end,
// because each read calls need before moving.
class GgufCursor {
 public:
  explicit GgufCursor(std::string_view bytes) : bytes_(bytes) {}

  void need(std::uint64_t count) const {
    // Compares with what is left instead of adding to position_, so a huge count cannot wrap
    // around.
    if (count > bytes_.size() - position_) throw GgufNeedMoreBytes();
  }
  template <class T>
  T fixed() {
    need(sizeof(T));
    T value;
    // Values sit at arbitrary offsets, so they are copied rather than read through a cast pointer.
    // The bytes are taken in the host's order.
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
    // Tested before need, so an absurd length is a format error and not a request for a longer
    // prefix. The returned view points into the parsed bytes.
    if (size > kGgufMaxString) throw FormatError("GGUF string too long");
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
    // Must move exactly as far as value does for the same type, or everything after it is misread.
    // Strings and type 10 go through the same readers, so their limits hold for skipped values
    // too.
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
    // Negating in unsigned arithmetic also works for the smallest int64, whose absolute value does
    // not fit the signed type. For example, -5 is stored as Negative with magnitude 5.
    out.magnitude = value < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value)
                              : static_cast<std::uint64_t>(value);
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

using GgufStoredMap = std::map<std::string, GgufStored, std::less<>>;

std::optional<std::int64_t> ggufNumber(const GgufStoredMap& stored, const std::string& key) {
  const auto found = stored.find(key);
  if (found == stored.end()) return std::nullopt;
  return found->second.nonNegative();
}

}  // namespace

GgufMetadata GgufMetadata::parse(std::string_view bytes) {
  GgufCursor cursor(bytes);
  cursor.need(4);
  if (bytes.substr(0, 4) != "GGUF") throw FormatError("Not a GGUF file");
  // The magic was compared without moving the cursor; this steps over its four bytes.
  cursor.fixed<std::uint32_t>();
  const auto version = cursor.fixed<std::uint32_t>();
  if (version != 2 && version != 3) throw FormatError("Unsupported GGUF version " + std::to_string(version));
  // The tensor count comes before the pair count and has to be stepped over.
  cursor.length();
  const std::uint64_t pairs = cursor.length();
  if (pairs > kGgufMaxPairs) throw FormatError("Too many GGUF keys");

  GgufStoredMap stored;
  std::string architecture;
  std::string prefix;
  for (std::uint64_t pair = 0; pair < pairs; ++pair) {
    const std::string_view key = cursor.string();
    const auto type = cursor.fixed<std::uint32_t>();
    // Until the architecture is known the prefix is empty and would match every key, hence the
    // test. Keys of the architecture are therefore kept only when they follow
    // general.architecture; with "llama", "llama.block_count" is wanted from then on.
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
      // A repeated key replaces the earlier value.
      stored.insert_or_assign(std::string(key), std::move(value));
      continue;
    }
    const auto elementType = cursor.fixed<std::uint32_t>();
    const std::uint64_t count = cursor.length();
    if (elementType == kGgufArray) throw FormatError("Nested GGUF arrays are not supported");
    // Arrays that are unwanted, too long or made of strings are still walked element by element,
    // since the next key begins only after them. Such a key then counts as missing.
    const bool keep = wanted && count <= kGgufMaxStoredArray && elementType != kGgufString;
    GgufStored array;
    array.kind = GgufStored::Kind::Array;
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
  // The upper bound also limits the per-layer loop in kvCacheBytes.
  if (!blockCount || *blockCount < 1 || *blockCount > 1024) throw FormatError("GGUF has no layer count");
  const auto headCount = ggufNumber(stored, prefix + "attention.head_count");
  const auto embedding = ggufNumber(stored, prefix + "embedding_length");
  // A zero head count is refused here because the embedding length is divided by it below.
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
  // An array gives key-value heads by layer, leaving out entries that are not non-negative
  // integers. A single number is stored as a one-entry list, and a missing or unusable one falls
  // back to the plain head count.
  if (kv != stored.end() && kv->second.kind == GgufStored::Kind::Array) {
    for (const GgufStored& item : kv->second.items) {
      if (const auto heads = item.nonNegative()) metadata.headCountKv.push_back(*heads);
    }
  } else {
    const auto heads = kv != stored.end() ? kv->second.nonNegative() : std::nullopt;
    metadata.headCountKv.push_back(heads.value_or(metadata.headCount));
  }
  // Used where the file gives no explicit key or value length: an embedding of 4096 over 32 heads
  // gives 128 each.
  const std::int64_t perHead = *embedding / metadata.headCount;
  metadata.keyLength = ggufNumber(stored, prefix + "attention.key_length").value_or(perHead);
  metadata.valueLength = ggufNumber(stored, prefix + "attention.value_length").value_or(perHead);
  metadata.contextLength = ggufNumber(stored, prefix + "context_length");
  metadata.fullAttentionInterval = ggufNumber(stored, prefix + "full_attention_interval");
  metadata.slidingWindow = ggufNumber(stored, prefix + "attention.sliding_window");
  metadata.slidingWindowPattern = ggufNumber(stored, prefix + "attention.sliding_window_pattern");
  return metadata;
}

double GgufMetadata::kvCacheBytes(std::int64_t tokens, double bytesPerElement) const {
  // An interval of 0 or 1 counts every layer, which also keeps zero out of the modulo below. With
  // 8 layers and an interval of 4, only layers 4 and 8 are counted.
  const bool everyLayer = !fullAttentionInterval || *fullAttentionInterval <= 1;
  const bool sliding = slidingWindow && slidingWindowPattern && *slidingWindowPattern >= 2;
  const bool perLayerHeads = headCountKv.size() == static_cast<std::size_t>(blockCount);
  double sum = 0;
  for (std::int64_t layer = 1; layer <= blockCount; ++layer) {
    if (!everyLayer && layer % *fullAttentionInterval != 0) continue;
    std::int64_t layerTokens = tokens;
    // Layers are numbered from 1, so with a pattern of 6 layers 6 and 12 hold all tokens and the
    // others at most the window.
    if (sliding && layer % *slidingWindowPattern != 0) layerTokens = std::min(tokens, *slidingWindow);
    std::int64_t heads = headCount;
    // Only a list as long as the layer count is read by layer; otherwise its first entry serves
    // all layers, and an empty list leaves the plain head count.
    if (perLayerHeads) {
      heads = headCountKv[static_cast<std::size_t>(layer - 1)];
    } else if (!headCountKv.empty()) {
      heads = headCountKv.front();
    }
    // The factors come from the file and may exceed 64 bits when multiplied. Key and value lengths
    // of 128 with 8 heads and 4096 tokens give 256 * 8 * 4096 = 8388608 elements for the layer.
    const unsigned __int128 elements = static_cast<unsigned __int128>(keyLength + valueLength) *
                                       static_cast<std::uint64_t>(heads) * static_cast<std::uint64_t>(layerTokens);
    sum += static_cast<double>(elements);
  }
  return std::ceil(sum * bytesPerElement);
}

double GgufMetadata::kvBytesPerToken() const {
  constexpr std::int64_t kLongContext = 1048576;
  // Averaging over a very long context makes window-limited layers count for little: a window of
  // 4096 adds only 1/256 of what a full layer adds.
  return kvCacheBytes(kLongContext) / static_cast<double>(kLongContext);
}

GgufMetadata readGgufMetadataPrefixes(std::int64_t fileBytes,
                                      const std::function<QByteArray(std::int64_t)>& readPrefix) {
  std::int64_t size = std::min(fileBytes, kGgufFirstPrefixBytes);
  for (;;) {
    const QByteArray prefix = readPrefix(size);
    try {
      return GgufMetadata::parse(std::string_view(prefix.constData(), static_cast<std::size_t>(prefix.size())));
    } catch (const GgufNeedMoreBytes&) {
      // Once the whole file or the largest allowed prefix has been tried, more reading cannot help
      // and the exception goes to the caller. An empty file ends here on the first pass.
      if (size >= fileBytes || size >= kGgufLastPrefixBytes) throw;
      // Parsing starts again from the first byte, so growing fourfold keeps the number of repeats
      // small.
      size = std::min(fileBytes, size * 4);
    }
  }
}

namespace {

GgufMetadata readGgufFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::system_error(std::make_error_code(std::errc::io_error), file.errorString().toStdString());
  }
  return readGgufMetadataPrefixes(file.size(), [&file](std::int64_t size) {
    QByteArray bytes;
    if (file.seek(0)) bytes = file.read(size);
    // A short read is reported as an I/O error; passed on, it would look to the parser like a
    // header that needs a longer prefix.
    if (bytes.size() != size) {
      throw std::system_error(std::make_error_code(std::errc::io_error), file.errorString().toStdString());
    }
    return bytes;
  });
}

}  // namespace

// Nothing is awaited, so the file is read on the calling thread before the call returns; errors
// surface when the task is awaited.
QCoro::Task<GgufMetadata> readInstalledGgufMetadata(QString path) { co_return readGgufFile(path); }

}  // namespace zelvan::ui
