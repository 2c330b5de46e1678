// Reading a GGUF model's sizing numbers from its header beside ggml's own
// header reader on the same file: a header of 150,000 vocabulary strings
// (about 2 MiB) that the reader walks without keeping.
//
// Runs: ours from the file (the 1 MiB prefix, then the whole file, as the
// prefix rule requires), ggml's gguf_init_from_file (no_alloc, the tensor
// data not read), and the floor of our required work: reading the two
// prefixes, and parsing the whole header from memory.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>

#include <string>
#include <vector>

#include "gguf.h"
#include "local_models/gguf_remote.h"
#include "testing/gguf_writer.h"

namespace {

struct HeaderFile {
  ggml_runtime::testing::TempDir dir;
  std::string path;

  HeaderFile() : path((dir / "vocabulary.gguf").string()) {
    std::vector<std::string> tokens;
    tokens.reserve(150000);
    for (int i = 0; i < 150000; ++i) tokens.push_back("tok" + std::to_string(i));
    ggml_runtime::testing::GgufWriter writer;
    writer.set_string("general.architecture", "llama")
        .set_string("general.name", "Bench")
        .set_u32("llama.block_count", 32)
        .set_u32("llama.attention.head_count", 32)
        .set_u32("llama.attention.head_count_kv", 8)
        .set_u32("llama.embedding_length", 4096)
        .set_u32("llama.context_length", 131072)
        .set_string_array("tokenizer.ggml.tokens", tokens)
        .set_u32("general.file_type", 15);
    writer.write(path);
  }
};

const HeaderFile& headerFile() {
  static const HeaderFile file;
  return file;
}

QByteArray readPrefix(QFile& file, std::int64_t size) {
  file.seek(0);
  return file.read(size);
}

void BM_GgufHeaderOurs(benchmark::State& state) {
  const std::string& path = headerFile().path;
  for (auto _ : state) {
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::ReadOnly);
    const auto metadata = zelvan::ui::readGgufMetadataPrefixes(
        file.size(), [&file](std::int64_t size) { return readPrefix(file, size); });
    benchmark::DoNotOptimize(metadata.blockCount);
  }
  QFile file(QString::fromStdString(path));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_GgufHeaderOurs)->Unit(benchmark::kMillisecond);

void BM_GgufHeaderGgml(benchmark::State& state) {
  const std::string& path = headerFile().path;
  for (auto _ : state) {
    gguf_init_params params{true, nullptr};
    gguf_context* context = gguf_init_from_file(path.c_str(), params);
    if (context == nullptr) {
      state.SkipWithError("ggml refused the file");
      return;
    }
    benchmark::DoNotOptimize(gguf_get_n_kv(context));
    gguf_free(context);
  }
}
BENCHMARK(BM_GgufHeaderGgml)->Unit(benchmark::kMillisecond);

// The floor, part one: the bytes of the two prefixes the rule reads.
void BM_GgufHeaderPrefixReads(benchmark::State& state) {
  const std::string& path = headerFile().path;
  for (auto _ : state) {
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::ReadOnly);
    benchmark::DoNotOptimize(readPrefix(file, std::int64_t{1} << 20).size());
    benchmark::DoNotOptimize(readPrefix(file, file.size()).size());
  }
}
BENCHMARK(BM_GgufHeaderPrefixReads)->Unit(benchmark::kMillisecond);

// The floor, part two: parsing the whole header from memory.
void BM_GgufHeaderParseInMemory(benchmark::State& state) {
  QFile file(QString::fromStdString(headerFile().path));
  file.open(QIODevice::ReadOnly);
  const QByteArray bytes = file.readAll();
  for (auto _ : state) {
    const auto metadata =
        zelvan::ui::GgufMetadata::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    benchmark::DoNotOptimize(metadata.blockCount);
  }
}
BENCHMARK(BM_GgufHeaderParseInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
