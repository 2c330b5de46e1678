// Assembling a one-hour shared recording on the recipient's side: one timed
// audio chunk of 115,200,000 bytes (3,516 parts of 32 KiB) served by a fake
// engine whose "media_read" replies are made before the run.
// - BM_ReaderPrepare: SharedMediaReader.prepare from a freshly loaded
//   reader: the authorizing read, every part read and checked (Base64,
//   length, identity, end flag), the chunk's SHA-256, the WAV header and
//   the 32 KiB writes of the ".partial" file and its rename. Loading and
//   closing (which deletes the file) are outside the timed part.
// - BM_BareWork: the same Base64 decodes, SHA-256 and 32 KiB writes of the
//   same bytes into a file, and nothing else.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_offscreen_main.h"
#include "engine/backend.h"
#include "json/value.h"
#include "sharing/shared_media.h"
#include "task_wait.h"

namespace {

using core::json::Value;

constexpr qsizetype kBenchAudioBytes = 115'200'000;
constexpr qsizetype kBenchPart = 32768;

struct BenchRecording {
  Value entry;
  std::vector<std::string> parts;  // Base64 of each part
  std::string digest;
};

const BenchRecording& benchRecording() {
  static const BenchRecording recording = [] {
    BenchRecording made;
    QByteArray audio(kBenchAudioBytes, '\0');
    for (qsizetype at = 0; at < audio.size(); ++at) audio[at] = char((at * 7919) >> 5);
    for (qsizetype start = 0; start < audio.size(); start += kBenchPart) {
      made.parts.push_back(audio.mid(start, kBenchPart).toBase64().toStdString());
    }
    made.digest = QCryptographicHash::hash(audio, QCryptographicHash::Sha256).toHex().toStdString();
    made.entry = Value::object();
    made.entry.set("id", std::string(64, 'a'));
    made.entry.set("document_id", "doc-1");
    made.entry.set("kind", "audio_pcm16");
    made.entry.set("source_id", "rec-1");
    made.entry.set("sequence", 1);
    made.entry.set("bytes", std::int64_t(kBenchAudioBytes));
    made.entry.set("sha256", made.digest);
    made.entry.set("media_type", "audio/wav");
    made.entry.set("start_ns", 0);
    made.entry.set("available", true);
    return made;
  }();
  return recording;
}

// Serves the listing and the parts from memory, each reply made before.
class BenchMediaEngine final : public zelvan::ui::NotebookApi {
 public:
  BenchMediaEngine() {
    const BenchRecording& recording = benchRecording();
    list_ = Value::object();
    Value media = Value::array();
    media.push(recording.entry);
    list_.set("version", 1);
    list_.set("media", std::move(media));
    list_.set("next", nullptr);
    for (std::size_t part = 0; part < recording.parts.size(); ++part) {
      Value reply = Value::object();
      reply.set("data", recording.parts[part]);
      reply.set("media", recording.entry);
      reply.set("version", 1);
      reply.set("eof", part + 1 == recording.parts.size());
      reads_.push_back(std::move(reply));
    }
  }

  QCoro::Task<Value> call(Value command) override {
    const Value& inner = *command.find("command");
    if (inner.find("action")->as_string() == "media_list") co_return Value(list_);
    co_return Value(reads_[*inner.find("part")->to_u64()]);
  }

 private:
  Value list_;
  std::vector<Value> reads_;
};

Value benchSummaries() {
  Value summary = Value::object();
  summary.set("document_id", "doc-1");
  summary.set("source_id", "rec-1");
  summary.set("kind", "audio_pcm16");
  summary.set("chunks", 1);
  summary.set("media_type", "audio/wav");
  Value summaries = Value::array();
  summaries.push(std::move(summary));
  return summaries;
}

void BM_ReaderPrepare(benchmark::State& state) {
  BenchMediaEngine engine;
  QTemporaryDir root;
  for (auto _ : state) {
    state.PauseTiming();
    zelvan::ui::SharedMediaReader reader([] { return true; }, engine, QStringLiteral("doc-1"), benchSummaries(),
                                         nullptr, root.filePath(QStringLiteral("scratch")),
                                         QStringLiteral("share-1"), 1);
    zelvan::testing::wait(reader.load());
    const zelvan::ui::SharedMediaSource source = reader.sources().at(0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(zelvan::testing::wait(reader.prepare(source)));
    state.PauseTiming();
    zelvan::testing::wait(reader.close());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBenchAudioBytes);
}
BENCHMARK(BM_ReaderPrepare)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareWork(benchmark::State& state) {
  const BenchRecording& recording = benchRecording();
  QTemporaryDir root;
  const QByteArray path = QFile::encodeName(root.filePath(QStringLiteral("bare.wav")));
  for (auto _ : state) {
    const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const QByteArray header = zelvan::ui::sharedWavHeader(std::uint64_t(kBenchAudioBytes));
    benchmark::DoNotOptimize(::write(file, header.constData(), std::size_t(header.size())));
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const std::string& part : recording.parts) {
      auto decoded = QByteArray::fromBase64Encoding(QByteArray(part.data(), qsizetype(part.size())),
                                                    QByteArray::Base64Encoding |
                                                        QByteArray::AbortOnBase64DecodingErrors);
      digest.addData(decoded.decoded);
      benchmark::DoNotOptimize(::write(file, decoded.decoded.constData(), std::size_t(decoded.decoded.size())));
    }
    benchmark::DoNotOptimize(digest.result().toHex() == QByteArray::fromStdString(recording.digest));
    ::close(file);
    state.PauseTiming();
    QFile::remove(QFile::decodeName(path));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBenchAudioBytes);
}
BENCHMARK(BM_BareWork)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
