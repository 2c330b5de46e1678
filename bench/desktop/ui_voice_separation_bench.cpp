// Two voice tracks from a 10-minute note of the real engine with the real
// speaker library and its tiny separation model (the mixture and silence,
// kept apart by a tiny fingerprint model): `VoiceSeparation.start`, beside
// a bare program that sends "voice_begin", the audio export, the
// "voice_part" parts of both outputs and "voice_finish" with zelvan_call
// around the same quadrel_separation_process_v2 call. The library's call
// alone is measured too: the floor of the work beside the engine's.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "common/bench_desktop_engine.h"
#include "channel/src/clock.h"
#include "json/write.h"
#include "speech/separation.h"
#include "testing/fixtures.h"
#include "text/base64.h"

namespace {

using core::json::Value;
using bench_desktop::engine;

// `prepare` fills the shared `installed` with model paths, digests and the note's id, and the
// three benchmarks read it, so it has to run first. The bare path goes from `exportNote` to
// `Library::separate`, which writes two WAV files, and on to `sendParts`, which passes their
// samples to the engine in base64 parts through `audio`. The service path hands the same note and
// models to one `VoiceSeparation` object and pumps events until it is done. A failed step stops
// the benchmark with an error.
constexpr std::int64_t kSamples = 16000LL * 600;  // ten minutes
constexpr std::int64_t kPartBytes = 32768;

// The temporary folder holds the models and the imported WAV file, and is deleted with this
// object. Being global, it lasts through all benchmarks.
struct Installed {
  QTemporaryDir folder;
  QString model;
  QString embedding;
  QString modelSha;
  QString embeddingSha;
  std::string noteId;
};
Installed installed;

// Writes the model and returns its path, with the SHA-256 of the bytes as lowercase hex in
// `digest`. A short write aborts, since no benchmark could run without the model.
QString writtenModel(const QString& path, const std::string& bytes, QString& digest) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
    std::abort();
  }
  digest = QString::fromLatin1(
      QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
          .toHex());
  return path;
}

// Ten minutes of a note imported from a WAV file: a saw that is never silent.
int prepare() {
  installed.model = writtenModel(
      installed.folder.filePath("separation.onnx"),
      rudozazirer::testing::separation_model(rudozazirer::testing::Separation::CopyToFirst), installed.modelSha);
  installed.embedding = writtenModel(installed.folder.filePath("speaker_embedding.onnx"),
                                     rudozazirer::testing::wespeaker_model(), installed.embeddingSha);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(kSamples));
  // Values run from -1500 to 1499: sample 0 gives -1500, sample 1 gives 1919 - 1500 = 419. The
  // subtraction is done in unsigned size_t and wraps below zero; the cast to 16 bits brings the
  // negative value back.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 7919) % 3000 - 1500);
  const QString wav = installed.folder.filePath("ten-minutes.wav");
  QFile file(wav);
  const std::string bytes = rudozazirer::testing::wav_bytes(pcm);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
    return 1;
  }
  // Closing flushes the buffered bytes before the engine opens the file by its path.
  file.close();
  Value import = Value::object();
  import.set("op", "import_wav");
  import.set("path", wav.toStdString());
  import.set("title", "Ten minutes");
  import.set("now_ms", 1'700'000'000'000LL);
  const Value reply = engine.send(*core::json::write(import));
  const Value* note = reply.find("data");
  // Each level of the answer is checked before the next lookup, so an error reply without a
  // capture ends in the message below and not in a null pointer.
  const Value* capture = note != nullptr && note->is_object() ? note->find("capture") : nullptr;
  if (capture == nullptr || !capture->is_object() || capture->find("recording_id") == nullptr) {
    std::fprintf(stderr, "import failed\n");
    return 1;
  }
  installed.noteId = capture->find("recording_id")->as_string();
  return 0;
}

// Fixed figures, 8 GiB free of 16 GiB and eight processors, so what the service is told does not
// vary with the load of the machine.
QCoro::Task<Value> calmReading() {
  Value reading = Value::object();
  reading.set("available_memory_bytes", 8'589'934'592LL);
  reading.set("low_memory", false);
  reading.set("low_memory_threshold_bytes", 0);
  reading.set("processor_count", 8);
  reading.set("thermal_pressure", "nominal");
  reading.set("total_memory_bytes", 17'179'869'184LL);
  co_return reading;
}

// Turns the end of a task into a flag the event loop below can test. `done` belongs to the caller
// and must live until it is set.
QCoro::Task<> settle(QCoro::Task<> task, bool& done) {
  co_await task;
  done = true;
}

void BM_VoiceSeparationStart(benchmark::State& state) {
  channel::SystemClock clock;
  zelvan::ui::VoiceSeparationOptions options;
  options.model = zelvan::ui::SeparationModelSpec{"speechbrain/sepformer-whamr16k", installed.modelSha,
                                                  installed.embeddingSha};
  options.resources = calmReading;
  // Made once outside the loop, so its construction is not timed and the iterations share one
  // service.
  zelvan::ui::VoiceSeparation service(*engine.backend, clock, std::move(options));
  Value settings = Value::object();
  settings.set("separation_path", installed.model.toStdString());
  settings.set("separation_sha256", installed.modelSha.toStdString());
  settings.set("speaker_embedding_path", installed.embedding.toStdString());
  settings.set("speaker_embedding_sha256", installed.embeddingSha.toStdString());
  for (auto _ : state) {
    bool done = false;
    settle(service.start(QString::fromStdString(installed.noteId), settings), done);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The outcome is read after the task has ended; a reason present here counts as a failed run.
    if (service.reason()) {
      state.SkipWithError(service.reason()->toStdString().c_str());
      break;
    }
  }
}

using Process = char* (*)(uint64_t, const char*, const char*, const char*, const char*, const char*, int32_t);

// Resolves the four C functions by name and aborts if one is missing, so the pointers are never
// null once construction is over.
struct Library {
  QLibrary file{QStringLiteral(ZELVAN_REAL_RUDOZAZIRER)};
  uint64_t (*begin)() = nullptr;
  Process process = nullptr;
  void (*end)(uint64_t) = nullptr;
  // The answer string comes from the library, so it goes back through the library's own function
  // and not through free or delete.
  void (*release)(char*) = nullptr;
  Library() {
    begin = reinterpret_cast<uint64_t (*)()>(file.resolve("quadrel_separation_begin"));
    process = reinterpret_cast<Process>(file.resolve("quadrel_separation_process_v2"));
    end = reinterpret_cast<void (*)(uint64_t)>(file.resolve("quadrel_separation_end"));
    release = reinterpret_cast<void (*)(char*)>(file.resolve("quadrel_separation_free"));
    if (!begin || !process || !end || !release) std::abort();
  }
  // The two outputs of `input`; false when the library answered an error.
  bool separate(const std::string& input, const std::string& first, const std::string& second) {
    const uint64_t job = begin();
    char* answer = process(job, input.c_str(), installed.model.toUtf8().constData(),
                           installed.embedding.toUtf8().constData(), first.c_str(), second.c_str(), 2);
    // This must be worked out before `release`, as the view reads the answer's memory. A null
    // answer fails too, and so does the quoted word error anywhere in the text.
    const bool failed = answer == nullptr || std::string_view(answer).find("\"error\"") != std::string_view::npos;
    if (answer != nullptr) release(answer);
    // The job is ended on success and on failure alike.
    end(job);
    return !failed;
  }
};

// Sends one audio command. With action "voice_part", key "group_id" and value "g1" the engine gets
// {"op":"audio","command":{"action":"voice_part","group_id":"g1"}}, with the members of `extra`
// beside them in the command. Callers take an empty result as a failed step.
std::optional<Value> audio(const std::string& action, const std::string& key, const std::string& value,
                           Value extra = Value::object()) {
  Value command = Value::object();
  command.set("action", action);
  command.set(key, value);
  for (auto& [name, member] : extra.as_object()) command.set(name, member);
  Value call = Value::object();
  call.set("op", "audio");
  call.set("command", std::move(command));
  return engine.data(*core::json::write(call));
}

// The audio export of the note, to its end; the WAV file's path.
std::optional<std::string> exportNote() {
  auto exported = audio("export_start", "id", installed.noteId);
  if (!exported) return std::nullopt;
  // Copied out now, because each step below replaces `exported`.
  const std::string job = exported->find("job_id")->as_string();
  while (!exported->find("done")->as_bool()) {
    exported = audio("export_step", "job_id", job);
    if (!exported) return std::nullopt;
  }
  // The path is taken from the answer that reported done. The file is left to the caller, which
  // removes it after use.
  return exported->find("path")->as_string();
}

bool sendParts(const std::string& group, const std::string& track, const std::string& path) {
  QFile file(QString::fromStdString(path));
  // The file must hold a 44-byte header and exactly 9,600,000 two-byte samples, 19,200,044 bytes
  // in all. Any other size is refused before a part is sent.
  if (!file.open(QIODevice::ReadOnly) || file.size() != 44 + 2 * kSamples || !file.seek(44)) return false;
  std::vector<char> buffer(kPartBytes);
  std::int64_t position = 0;
  for (std::int64_t sequence = 0; position < kSamples; ++sequence) {
    // A full part is 16,384 samples, so the track takes 586 parts: 585 full ones cover 9,584,640
    // samples and the last carries the other 15,360, or 30,720 bytes.
    const std::int64_t bytes = std::min<std::int64_t>(2 * (kSamples - position), kPartBytes);
    if (file.read(buffer.data(), bytes) != bytes) return false;
    Value part = Value::object();
    part.set("track_id", track);
    part.set("sequence", sequence);
    part.set("start_sample", position);
    part.set("pcm_base64", core::text::encode_base64(
                               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                             static_cast<std::size_t>(bytes))));
    if (!audio("voice_part", "group_id", group, std::move(part))) return false;
    // The position counts samples of two bytes each, while `bytes` counts bytes.
    position += bytes / 2;
  }
  return true;
}

bool bareSeparation(Library& library) {
  Value begin = Value::object();
  begin.set("model_id", "speechbrain/sepformer-whamr16k");
  begin.set("model_sha256", installed.modelSha.toStdString());
  begin.set("outputs", 2);
  begin.set("now_ms", 1'700'000'000'000LL);
  const auto group = audio("voice_begin", "id", installed.noteId, std::move(begin));
  if (!group) return false;
  const std::string groupId = group->find("group_id")->as_string();
  // A reference into `group`, which therefore has to stay alive and unchanged until both tracks
  // are sent.
  const auto& tracks = group->find("tracks")->as_array();
  const auto wav = exportNote();
  if (!wav) return false;
  // The folder and both outputs are deleted when this function returns, so the parts must be sent
  // before then.
  QTemporaryDir outputs(QFileInfo(QString::fromStdString(*wav)).absolutePath() + "/voices-XXXXXX");
  const std::string first = outputs.filePath("voice-1.wav").toStdString();
  const std::string second = outputs.filePath("voice-2.wav").toStdString();
  const bool separated = library.separate(*wav, first, second);
  // Removed before the result is looked at, so a failed separation leaves no export behind.
  QFile::remove(QString::fromStdString(*wav));
  // The first output goes to the first track and the second to the second. The checks stop at the
  // first failure, and a group with a failed part is never finished.
  if (!separated || !sendParts(groupId, tracks[0].find("id")->as_string(), first) ||
      !sendParts(groupId, tracks[1].find("id")->as_string(), second)) {
    return false;
  }
  Value finish = Value::object();
  Value quality = Value::object();
  quality.set("uncertain_transitions", 0);
  quality.set("clipped_samples", 0);
  finish.set("quality", std::move(quality));
  return audio("voice_finish", "group_id", groupId, std::move(finish)).has_value();
}

void BM_BareSeparation(benchmark::State& state) {
  Library library;
  for (auto _ : state) {
    if (!bareSeparation(library)) {
      state.SkipWithError("a step failed");
      break;
    }
  }
}

// The library's call alone, on the note's exported audio.
void BM_LibraryCallAlone(benchmark::State& state) {
  Library library;
  // Exported once before the loop, so that the time covers the library's call and the output
  // folder but not the export.
  const auto wav = exportNote();
  if (!wav) {
    state.SkipWithError("no export");
    return;
  }
  for (auto _ : state) {
    // Beside the export, as the service places them.
    QTemporaryDir outputs(QFileInfo(QString::fromStdString(*wav)).absolutePath() + "/voices-XXXXXX");
    if (!library.separate(*wav, outputs.filePath("voice-1.wav").toStdString(),
                          outputs.filePath("voice-2.wav").toStdString())) {
      state.SkipWithError("the library failed");
      break;
    }
  }
  // Reached after a break as well, so the export goes away even when the library failed.
  QFile::remove(QString::fromStdString(*wav));
}

// Each run stores two more ten-minute tracks: a few runs each.
BENCHMARK(BM_LibraryCallAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareSeparation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VoiceSeparationStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Names the same library file that `Library` opens, and is set before the benchmarks are
  // started.
  qputenv("QUADREL_SEPARATION_LIBRARY", ZELVAN_REAL_RUDOZAZIRER);
  return bench_desktop::runBenchmarks(argc, argv, prepare);
}
