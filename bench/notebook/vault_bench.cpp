// Sealing and opening beside the raw cost of the same work: one zstd frame
// at level 3 plus XChaCha20-Poly1305 over it, with nothing around them.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vault/vault.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Times the vault's seal and open against direct libsodium and zstd calls on the same generated
// content, at four sizes. Each raw benchmark mirrors one vault benchmark, and all four count
// throughput in uncompressed bytes, so their MB/s can be compared directly. main() must initialise
// libsodium before any benchmark draws a key or nonce. kAd is passed on both sides because the
// authentication tag covers it: opening with other text would fail.
constexpr std::string_view kAd = "note:4f2c9d1e-0b6a-4c1f-9a7e-3d5b8c2f1a60";

// Record-like content: JSON text with repeated keys and varied words, so
// zstd works as it does on stored notes (neither all zeros nor noise).
Bytes record_content(std::size_t size) {
  static const char* const kWords[] = {"meeting", "transcript", "budget",  "quarterly", "action",
                                       "speaker", "follow-up",  "roadmap", "decision",  "review"};
  std::string text = "{\"schema_version\":1,\"segments\":[";
  // The fixed seed makes the text depend on size alone, so all four benchmarks work on equal
  // input. The unsigned arithmetic wraps modulo 2^32 by definition.
  std::uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += "{\"start_ms\":" + std::to_string(state % 3600000) + ",\"text\":\"";
    for (int w = 0; w < 8; ++w) {
      state = state * 1103515245u + 12345u;
      // The low bits of such a generator repeat quickly (the lowest one just alternates), so the
      // word is picked from the upper 16.
      text += kWords[(state >> 16) % 10];
      text += ' ';
    }
    text += "\"},";
  }
  // Cuts the text to the exact size, mostly in the middle of a record. The result need not be
  // valid JSON, since it is only treated as bytes.
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

// Each call draws a new key, so a benchmark has to call this once and use the result for both
// directions.
std::array<std::uint8_t, zelvan::vault::kKeyBytes> bench_key() {
  std::array<std::uint8_t, zelvan::vault::kKeyBytes> key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

void BM_Seal(benchmark::State& state) {
  const Bytes content = record_content(static_cast<std::size_t>(state.range(0)));
  const zelvan::vault::Vault vault(bench_key(), 16777216, 3);
  for (auto _ : state) {
    auto sealed = zelvan::vault::seal_payload(vault, kAd, content);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

void BM_Open(benchmark::State& state) {
  const Bytes content = record_content(static_cast<std::size_t>(state.range(0)));
  const zelvan::vault::Vault vault(bench_key(), 16777216, 3);
  // Sealed once ahead of the loop; every iteration opens this same payload.
  const auto sealed = zelvan::vault::seal_payload(vault, kAd, content);
  if (!sealed) {
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) {
    auto opened = zelvan::vault::open_payload(vault, kAd, *sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

// The floor: compress into a buffer kept across iterations, draw a nonce,
// encrypt. No bounds, no wiping, no allocation in the loop.
void BM_RawCompressEncrypt(benchmark::State& state) {
  const Bytes content = record_content(static_cast<std::size_t>(state.range(0)));
  const auto key = bench_key();
  // compressBound is the worst case for this input size, so the compression cannot run out of
  // room; out adds space for the tag.
  Bytes frame(ZSTD_compressBound(content.size()));
  Bytes out(frame.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  for (auto _ : state) {
    const std::size_t n =
        ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
    // The key stays the same over the loop, so each message needs a new nonce: repeating one under
    // the same key breaks the cipher's guarantees.
    randombytes_buf(nonce.data(), nonce.size());
    unsigned long long written = 0;
    // Encrypts the n bytes the compressor produced, not the whole buffer, which is larger.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, frame.data(), n,
                                               reinterpret_cast<const unsigned char*>(kAd.data()),
                                               kAd.size(), nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

void BM_RawDecryptDecompress(benchmark::State& state) {
  const Bytes content = record_content(static_cast<std::size_t>(state.range(0)));
  const auto key = bench_key();
  Bytes frame(ZSTD_compressBound(content.size()));
  // Compression writes into the full buffer before resize cuts it to the length produced. The
  // sizes of sealed and inner below are derived from that length.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  Bytes sealed(frame.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, frame.data(), frame.size(),
                                             reinterpret_cast<const unsigned char*>(kAd.data()),
                                             kAd.size(), nullptr, nonce.data(), key.data());
  Bytes inner(frame.size());
  Bytes plain(content.size());
  for (auto _ : state) {
    // Nonzero means the tag did not match.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            inner.data(), nullptr, nullptr, sealed.data(), sealed.size(),
            reinterpret_cast<const unsigned char*>(kAd.data()), kAd.size(), nonce.data(),
            key.data()) != 0) {
      state.SkipWithError("decrypt failed");
    }
    benchmark::DoNotOptimize(
        ZSTD_decompress(plain.data(), plain.size(), inner.data(), inner.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

// Content sizes in bytes: 640, 4096, 65536 and 1048576, which the benchmarks read as
// state.range(0). The macro begins without an arrow, so it has to follow one.
#define ZV_SIZES Arg(640)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_Seal)->ZV_SIZES;
BENCHMARK(BM_RawCompressEncrypt)->ZV_SIZES;
BENCHMARK(BM_Open)->ZV_SIZES;
BENCHMARK(BM_RawDecryptDecompress)->ZV_SIZES;

}  // namespace

// Written out in place of BENCHMARK_MAIN to make room for sodium_init(), which returns 1 when
// already initialised; only a negative result is a failure.
int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
