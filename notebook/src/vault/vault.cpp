#include "vault/vault.h"

#include <sodium.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_customMem: the wiping allocator below
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "platform/random.h"
#include "text/secure.h"

namespace zelvan::vault {
namespace {

static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// First allocation when a frame does not state its content size.
constexpr std::size_t kInitialOutput = 64 * 1024;

// zstd's working memory holds the plaintext (recorded audio, records) while
// it compresses or decodes: it is taken from here so that every block is
// overwritten with zeros before it goes back to the system.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* wiping_alloc(void*, std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kBlockHeader;
}

void wiping_free(void*, void* address) {
  if (address == nullptr) return;
  auto* block = static_cast<std::uint8_t*>(address) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  core::text::wipe(address, size);
  std::free(block);
}

constexpr ZSTD_customMem kWipingMemory{wiping_alloc, wiping_free, nullptr};

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

void prepare_sodium() {
  // Selects the vectorised cipher implementations. A failure here only
  // concerns the random generator, whose own failure is reported per seal.
  static const int ready = sodium_init();
  (void)ready;
}

const unsigned char* ad_bytes(std::string_view associated_data) {
  return reinterpret_cast<const unsigned char*>(associated_data.data());
}

// Each thread keeps one compressor and one single-pass decoder from call to
// call: making them costs more than sealing a small record (a capture part,
// a cursor). Their memory still comes from the wiping allocator, so it is
// wiped when zstd resizes it and when the thread ends.
ZSTD_CCtx* thread_compressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
  if (!cctx) cctx.reset(ZSTD_createCCtx_advanced(kWipingMemory));
  if (cctx) ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  return cctx.get();
}

ZSTD_DCtx* thread_decoder() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
  if (!dctx) dctx.reset(ZSTD_createDCtx_advanced(kWipingMemory));
  if (dctx) ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  return dctx.get();
}

// The buffer a thread compresses into or decrypts into, kept from call to
// call up to this size: a fresh one per seal or open costs its zeroing, its
// wiping and, once the allocator has handed the pages back, a page fault for
// each of them. It holds zeros between calls. A second scratch wanted while
// the kept one is in use gets a buffer of its own.
constexpr std::size_t kKeptScratchBytes = 2 * 1024 * 1024;

class Scratch {
 public:
  explicit Scratch(std::size_t size) : size_(size) {
    thread_local core::text::SecureBytes kept;
    thread_local bool kept_in_use = false;
    if (size <= kKeptScratchBytes && !kept_in_use) {
      if (kept.size() < size) kept.resize(size);
      bytes_ = &kept;
      in_use_ = &kept_in_use;
      kept_in_use = true;
    } else {
      own_.resize(size);
      bytes_ = &own_;
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // The library may have written anywhere in what it was given, not only in
  // what it said it wrote.
  ~Scratch() {
    core::text::wipe(bytes_->data(), size_);
    if (in_use_ != nullptr) *in_use_ = false;
  }
  std::uint8_t* data() { return bytes_->data(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  core::text::SecureBytes own_;
  core::text::SecureBytes* bytes_ = nullptr;
  bool* in_use_ = nullptr;
};

// Compresses the plaintext into the scratch buffer; returns the frame's size.
EngineResult<std::size_t> compress(std::span<const std::uint8_t> plaintext, int level, Scratch& frame) {
  ZSTD_CCtx* cctx = thread_compressor();
  if (cctx == nullptr) return engine_failure(EngineError::Io, "zstd: cannot create compressor");
  std::size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return engine_failure(EngineError::Io, ZSTD_getErrorName(rc));
  rc = ZSTD_compress2(cctx, frame.data(), frame.size(), plaintext.data(), plaintext.size());
  if (ZSTD_isError(rc)) return engine_failure(EngineError::Io, ZSTD_getErrorName(rc));
  return rc;
}

// Decodes a zstd stream, never producing more than `limit` bytes. A stream
// that stops inside a frame, or carries anything but frames, is refused.
EngineResult<core::text::SecureBytes> decompress_bounded(std::span<const std::uint8_t> input,
                                                         std::uint64_t limit) {
  const std::uint64_t cap = std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max());
  core::text::SecureBytes out;
  std::uint64_t first = kInitialOutput;
  const unsigned long long stated = ZSTD_getFrameContentSize(input.data(), input.size());
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && stated < cap) {
    // The frames this vault writes state their size: decode them in one
    // pass straight into a buffer of that size. Content that does not fit
    // (more frames follow) is decoded again below, under the cap.
    ZSTD_DCtx* single = thread_decoder();
    if (single == nullptr) return engine_failure(EngineError::Io, "zstd: cannot create decoder");
    out.resize(static_cast<std::size_t>(stated));
    const std::size_t rc = ZSTD_decompressDCtx(single, out.data(), out.size(), input.data(), input.size());
    if (!ZSTD_isError(rc)) {
      out.resize(rc);
      return out;
    }
    if (ZSTD_getErrorCode(rc) != ZSTD_error_dstSize_tooSmall) {
      return engine_failure(EngineError::Io, ZSTD_getErrorName(rc));
    }
    out.clear();
    first = std::max<std::uint64_t>(stated, 1);
  }

  // Streaming keeps window buffers as large as the frame asks for: this
  // decoder lives for this call only.
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx_advanced(kWipingMemory));
  if (!dctx) return engine_failure(EngineError::Io, "zstd: cannot create decoder");

  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;  // the cap is reached: the caller decides
      const std::uint64_t grown = out.empty() ? first : std::uint64_t{out.size()} * 2;
      const auto next = static_cast<std::size_t>(std::min(grown, cap));
      out.reserve(next);  // exactly: a plain resize may round the capacity past the cap
      out.resize(next);
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const std::size_t before_in = in.pos;
    const std::size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(rc)) return engine_failure(EngineError::Io, ZSTD_getErrorName(rc));
    const bool progressed = ob.pos != produced || in.pos != before_in;
    produced = ob.pos;
    if (in.pos == in.size) {
      if (rc == 0) break;  // every frame complete and flushed
      if (produced < out.size()) {
        return engine_failure(EngineError::Io, "zstd: stream ends inside a frame");
      }
    }
    if (!progressed) return engine_failure(EngineError::Io, "zstd: decoder made no progress");
  }
  out.resize(produced);
  return out;
}

}  // namespace

std::uint64_t max_sealed_bytes(std::uint64_t max_object_bytes) {
  return max_object_bytes > kU64Max - kSealedSlackBytes ? kU64Max
                                                        : max_object_bytes + kSealedSlackBytes;
}

Vault::Vault(std::span<const std::uint8_t, kKeyBytes> key, std::uint64_t max_object_bytes,
             std::int32_t compression_level)
    : max_object_bytes_(max_object_bytes), compression_level_(compression_level) {
  prepare_sodium();
  std::copy(key.begin(), key.end(), key_.begin());
}

Vault::~Vault() { core::text::wipe(key_.data(), key_.size()); }

Vault::Vault(Vault&& other) noexcept
    : key_(other.key_),
      max_object_bytes_(other.max_object_bytes_),
      compression_level_(other.compression_level_) {
  core::text::wipe(other.key_.data(), other.key_.size());
}

Vault& Vault::operator=(Vault&& other) noexcept {
  if (this != &other) {
    // The old key is overwritten in place by the new one.
    key_ = other.key_;
    max_object_bytes_ = other.max_object_bytes_;
    compression_level_ = other.compression_level_;
    core::text::wipe(other.key_.data(), other.key_.size());
  }
  return *this;
}

EngineResult<std::vector<std::uint8_t>> seal_payload(const Vault& vault,
                                                     std::string_view associated_data,
                                                     std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > vault.max_object_bytes()) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  Scratch scratch(ZSTD_compressBound(plaintext.size()));
  ZV_TRY_ASSIGN(const std::size_t frame_size, compress(plaintext, vault.compression_level(), scratch));
  const std::span<const std::uint8_t> frame(scratch.data(), frame_size);

  // Never write what open_payload would refuse to read back: zstd adds a few
  // bytes per block to content it cannot shrink.
  if (std::uint64_t{frame.size()} > max_sealed_bytes(vault.max_object_bytes()) - kOverheadBytes) {
    return engine_failure(EngineError::ObjectTooLarge);
  }

  std::vector<std::uint8_t> sealed(kOverheadBytes + frame.size());
  std::copy(kMagic.begin(), kMagic.end(), sealed.begin());
  const std::span<std::uint8_t> nonce(sealed.data() + kMagicBytes, kNonceBytes);
  if (!core::platform::random_bytes(nonce)) {
    return engine_failure(EngineError::RandomUnavailable);
  }

  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kHeaderBytes, &written,
                                                 frame.data(), frame.size(),
                                                 ad_bytes(associated_data), associated_data.size(),
                                                 nullptr, nonce.data(), vault.key().data()) != 0 ||
      written != frame.size() + kTagBytes) {
    return engine_failure(EngineError::AuthenticationFailed);
  }
  return sealed;
}

EngineResult<core::text::SecureBytes> open_payload(const Vault& vault,
                                                   std::string_view associated_data,
                                                   std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kOverheadBytes ||
      std::uint64_t{sealed.size()} > max_sealed_bytes(vault.max_object_bytes())) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), sealed.begin())) {
    return engine_failure(EngineError::UnsupportedVersion);
  }

  const std::span<const std::uint8_t> nonce = sealed.subspan(kMagicBytes, kNonceBytes);
  const std::span<const std::uint8_t> body = sealed.subspan(kHeaderBytes);
  Scratch decrypted(body.size() - kTagBytes);
  unsigned long long frame_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          decrypted.data(), &frame_size, nullptr, body.data(), body.size(), ad_bytes(associated_data),
          associated_data.size(), nonce.data(), vault.key().data()) != 0) {
    return engine_failure(EngineError::AuthenticationFailed);
  }
  const std::span<const std::uint8_t> frame(decrypted.data(), static_cast<std::size_t>(frame_size));

  const std::uint64_t max = vault.max_object_bytes();
  ZV_TRY_ASSIGN(core::text::SecureBytes plaintext,
                decompress_bounded(frame, max == kU64Max ? max : max + 1));
  if (std::uint64_t{plaintext.size()} > max) return engine_failure(EngineError::ObjectTooLarge);
  return plaintext;
}

}  // namespace zelvan::vault
