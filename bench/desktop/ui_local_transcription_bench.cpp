// Transcription of a 10-minute recording on this device: LocalModels.transcribe
// through the notebook backend (scheduler, storage worker, real engine) and
// the speech library with the small bench speech model, the job rendering
// the recording, checking its model files, budgeting every window and
// storing one checkpoint per window; beside it a bare program that sends
// the same render, begin, budget, checkpoint and finish commands through
// zelvan_call on a worker thread, checks the same model files and calls
// the library directly on the same windows, written to a WAV file each.
// The speech engine's headers before Qt's, whose keywords they use as names.
#include "common/bench_speech_model.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_desktop_engine.h"
#include "channel/src/clock.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_models/local_models.h"
#include "records/note.h"
#include "speech/live_transcription.h"
#include "tiny_speech_models.h"

namespace {

using core::json::Value;

// With kRate this makes 9,600,000 samples, or 19,200,000 bytes of 16-bit audio.
constexpr std::int64_t kSeconds = 600;
constexpr std::int64_t kRate = 16000;

channel::SystemClock benchClock;

// Dereferences the parse result unchecked, so it is meant only for text known to be valid JSON.
Value parsed(const std::string& text) { return std::move(*core::json::parse(text)); }

// Reads the file through the hash in pieces instead of loading it whole. A file that cannot be
// opened gives an empty string.
QString sha256OfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return QString::fromLatin1(hash.result().toHex());
}

// The files and settings that both benchmarks share. The recording and the VAD model lie in
// folder, so they exist only as long as it does.
struct Fixture {
  QTemporaryDir folder;
  QString recording;
  QString whisperPath;
  QString vadPath;
  Value settings;
};
Fixture* fixture = nullptr;

// 10 minutes of speech-like stretches: a second of a tone every 4 s.
QByteArray meetingPcm() {
  // Starts as silence; only the tone seconds are written over it.
  QByteArray data(kSeconds * kRate * 2, '\0');
  for (qsizetype i = 0; i < kSeconds * kRate; ++i) {
    // Keeps seconds 1, 5, 9 and so on. The first tone covers samples 16,000 to 31,999, and 600
    // seconds hold 150 tones.
    if ((i / kRate) % 4 != 1) continue;
    const auto sample = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * M_PI * 330.0 * double(i) / kRate));
    // WAV samples are little-endian, so the low byte goes first: 12000 is 0x2EE0 and is stored as
    // E0, 2E.
    data[2 * i] = static_cast<char>(sample & 0xff);
    data[2 * i + 1] = static_cast<char>((sample >> 8) & 0xff);
  }
  return data;
}

// Makes the inputs once, before the benchmarks. The model files must be in place before their
// hashes are taken for the settings. A nonzero result means the recording could not be opened for
// writing.
int prepare() {
  fixture = new Fixture;
  fixture->recording = fixture->folder.filePath("meeting.wav");
  QFile wav(fixture->recording);
  if (!wav.open(QIODevice::WriteOnly)) return 1;
  wav.write(zelvan::ui::_wav(meetingPcm()));
  // Closing flushes the data, so the later import by path sees the complete file.
  wav.close();
  fixture->whisperPath = QString::fromStdString(bench::small_ctc_model_file());
  fixture->vadPath = fixture->folder.filePath("vad.gguf");
  zelvan::testing::writeEverywhereVad(fixture->vadPath.toStdString());
  Value settings = Value::object();
  settings.set("whisper_model", "base");
  settings.set("whisper_path", fixture->whisperPath.toStdString());
  settings.set("whisper_sha256", sha256OfFile(fixture->whisperPath).toStdString());
  settings.set("vad_path", fixture->vadPath.toStdString());
  settings.set("vad_sha256", sha256OfFile(fixture->vadPath).toStdString());
  fixture->settings = std::move(settings);
  return 0;
}

// A fixed reading used by both sides, so the budgets do not depend on how busy the machine is.
Value deviceReading() {
  return parsed(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                R"("low_memory_threshold_bytes":536870912,"low_memory":false,)"
                R"("thermal_pressure":"nominal","processor_count":2})");
}

QCoro::Task<Value> readDevice() { co_return deviceReading(); }

// A new recording imported from the 10-minute file; its id.
std::string newRecording() {
  Value import = Value::object();
  import.set("op", "import_wav");
  import.set("path", fixture->recording.toStdString());
  import.set("title", "Meeting");
  import.set("now_ms", benchClock.wallMs());
  // Goes through the real backend and not through CheckpointNotes, so imports are never looked at
  // for windows.
  const Value note = QCoro::waitFor(bench_desktop::engine.backend->call(std::move(import)));
  return note.find("capture")->find("recording_id")->as_string();
}

// The windows the job chose, as (start, end) samples, from its checkpoints.
std::vector<std::pair<std::int64_t, std::int64_t>> windows;

// The backend as the job sees it, noting each checkpoint's window.
class CheckpointNotes final : public zelvan::ui::NotebookApi {
 public:
  QCoro::Task<Value> call(Value request) override {
    // The request is read before it is moved on to the backend, as its content can no longer be
    // relied on afterwards.
    note(request);
    co_return co_await bench_desktop::engine.backend->call(std::move(request));
  }
  QCoro::Task<Value> callWhile(Value request, std::function<bool()> allowed) override {
    // Both ways of sending are watched, so a checkpoint is noted whichever one the job uses.
    note(request);
    co_return co_await bench_desktop::engine.backend->callWhile(std::move(request), std::move(allowed));
  }
  bool noting = false;

 private:
  // Picks out checkpoints by the "action" inside "command". Requests without such a command simply
  // pass, since every kind of request comes through here.
  void note(const Value& request) {
    const Value* command = request.find("command");
    if (!noting || command == nullptr || !command->is_object()) return;
    const Value* action = command->find("action");
    if (action == nullptr || !action->is_string() || action->as_string() != "local_checkpoint") return;
    windows.emplace_back(*command->find("start_sample")->to_i64(), *command->find("end_sample")->to_i64());
  }
};

void BM_LocalModelsTranscribe(benchmark::State& state) {
  CheckpointNotes api;
  // The job is given the watching wrapper in place of the backend, which is how its windows become
  // known.
  zelvan::ui::LocalModels models(api, {}, benchClock, readDevice);
  for (auto _ : state) {
    state.PauseTiming();
    // The import takes place while the timer is paused, and the job gets a note that holds nothing
    // but the recording's id.
    const Value note = parsed(R"({"capture":{"recording_id":")" + newRecording() + R"("}})");
    // Only the first run records its windows. Without this, every further run would append the
    // same windows again and the bare program would replay them several times.
    api.noting = windows.empty();
    state.ResumeTiming();
    QCoro::waitFor(models.transcribe(zelvan::ui::Note(note), fixture->settings, {}, {}));
  }
  state.counters["windows"] = double(windows.size());
  // Items are seconds of audio, so items per second tells how much faster than real time the job
  // is: a run of 30 s gives 20.
  state.SetItemsProcessed(state.iterations() * kSeconds);
}

// --- The bare program ---

struct Library {
  // Takes the path from the environment variable that main sets. A symbol that cannot be resolved
  // leaves its pointer null, which the bare benchmark checks for request before it starts.
  Library() : library(qEnvironmentVariable("ZELVAN_STT_LIBRARY")) {
    request = reinterpret_cast<char* (*)(const char*)>(library.resolve("zelvan_stt_request"));
    free = reinterpret_cast<void (*)(char*)>(library.resolve("zelvan_stt_free"));
    release = reinterpret_cast<void (*)()>(library.resolve("zelvan_stt_release"));
  }
  QLibrary library;
  char* (*request)(const char*) = nullptr;
  void (*free)(char*) = nullptr;
  void (*release)() = nullptr;
};

Value flat(const char* op) {
  Value out = Value::object();
  out.set("op", op);
  return out;
}

// Transcription commands are nested: the outer "op" selects the job interface, and the inner
// "command" holds the action and, added later by the caller, its fields.
Value job(const char* action) {
  Value out = flat("transcription_job");
  Value command = Value::object();
  command.set("action", action);
  out.set("command", std::move(command));
  return out;
}

// The caller passes the samples still to be done. running is false until the model has been used
// for the first window.
Value budget(std::int64_t samples, bool running) {
  Value out = flat("inference_budget");
  out.set("resources", deviceReading());
  out.set("model_bytes", QFileInfo(fixture->whisperPath).size());
  out.set("kind", "whisper");
  out.set("audio_samples", samples);
  out.set("running", running);
  return out;
}

// The library's segments of a window, moved onto the recording's clock.
Value recordingSegments(const Value& answer, std::int64_t startSample) {
  Value list = Value::array();
  const Value* segments = answer.find("segments");
  // An answer without segments gives an empty list, so a silent window still gets its checkpoint.
  if (segments == nullptr || !segments->is_array()) return list;
  // A window starting at sample 480,000 is moved by 30,000 ms. The library counts in steps of 10
  // ms, so a segment from 150 in that window starts at 31,500 ms.
  const std::int64_t offsetMs = startSample * 1000 / kRate;
  for (const Value& segment : segments->as_array()) {
    Value out = Value::object();
    out.set("start_ms", offsetMs + segment.find("from_ts")->to_i64().value_or(0) * 10);
    out.set("end_ms", offsetMs + segment.find("to_ts")->to_i64().value_or(0) * 10);
    out.set("text", QString::fromStdString(segment.find("text")->as_string()).trimmed().toStdString());
    list.push(std::move(out));
  }
  return list;
}

// Repeats the job's engine commands in order and replays the windows it chose, so both sides
// transcribe the same stretches. Engine commands run on the worker, while hashing, file work and
// speech calls run on the calling thread.
void bareTranscribe(bench_desktop::WorkerThread& worker, Library& library, const std::string& recording) {
  auto send = [&worker](const Value& command) {
    const std::string text = *core::json::write(command);
    // The text is captured by value for the worker. A failed command gives an empty value here.
    return worker.run([text] { return bench_desktop::engine.data(text); }).value_or(Value());
  };
  Value processing = flat("set_processing");
  processing.set("id", recording);
  processing.set("state", "transcribing");
  send(processing);
  Value render = flat("audio");
  Value renderCommand = Value::object();
  renderCommand.set("action", "render");
  renderCommand.set("id", recording);
  render.set("command", std::move(renderCommand));
  const QString path = QString::fromStdString(send(render).find("path")->as_string());
  // Subtracts the 44-byte WAV header and divides by two bytes per sample: a file of 19,200,044
  // bytes holds 9,600,000 samples.
  const std::int64_t total = (QFileInfo(path).size() - 44) / 2;
  Value begin = job("local_begin");
  // A reference into begin, so the fields set below become part of the command that is sent.
  Value& fields = *begin.find("command");
  fields.set("recording_id", recording);
  fields.set("model_id", ("whisper/base/" + fixture->settings.find("whisper_sha256")->as_string() + "/vad/" +
                          fixture->settings.find("vad_sha256")->as_string()));
  fields.set("language", "auto");
  fields.set("use_vad", true);
  fields.set("now_ms", benchClock.wallMs());
  const std::string jobId = send(begin).find("id")->as_string();
  const std::int64_t threads = send(budget(total, false)).find("threads")->to_i64().value_or(1);
  // The digests are not compared; the files are hashed for the cost of it, and DoNotOptimize keeps
  // that work from being dropped.
  benchmark::DoNotOptimize(sha256OfFile(fixture->whisperPath));
  benchmark::DoNotOptimize(sha256OfFile(fixture->vadPath));

  QFile audio(path);
  audio.open(QIODevice::ReadOnly);
  QTemporaryDir scratch;
  const QString windowPath = scratch.filePath("window.wav");
  // Stays false for the first window's budget and turns true after the first speech request.
  bool loaded = false;
  for (const auto& [start, end] : windows) {
    send(budget(total - start, loaded));
    // Skips the header and two bytes per sample, so a window starting at sample 480,000 begins at
    // byte 960,044.
    audio.seek(44 + start * 2);
    QFile window(windowPath);
    // One file is reused for all windows; truncating it removes what a longer earlier window would
    // leave behind.
    window.open(QIODevice::WriteOnly | QIODevice::Truncate);
    window.write(zelvan::ui::_wav(audio.read((end - start) * 2)));
    // Must be closed before the request, because the library opens the file by its path and would
    // miss data still in the buffer.
    window.close();
    Value request = Value::object();
    request.append("@type", "getTextFromWavFile");
    request.append("audio", windowPath.toStdString());
    request.append("model", fixture->whisperPath.toStdString());
    request.append("is_translate", false);
    request.append("threads", threads);
    request.append("language", "auto");
    request.append("is_no_timestamps", false);
    request.append("diarize", false);
    request.append("vad_mode", "enabled");
    request.append("vad_model_path", fixture->vadPath.toStdString());
    char* answered = library.request(core::json::write(request)->c_str());
    const Value answer = parsed(answered);
    // Returned to the library that allocated it, once the text has been parsed.
    library.free(answered);
    loaded = true;
    Value checkpoint = job("local_checkpoint");
    Value& point = *checkpoint.find("command");
    point.set("job_id", jobId);
    point.set("start_sample", start);
    point.set("end_sample", end);
    point.set("segments", recordingSegments(answer, start));
    const Value* language = answer.find("language");
    // When the answer names no language, the field is still sent, with an empty value.
    point.set("detected_language", language != nullptr ? *language : Value());
    send(checkpoint);
  }
  // Called once after the last window, not between windows, so the model can stay loaded for the
  // whole recording.
  library.release();
  Value finish = job("finish");
  finish.find("command")->set("job_id", jobId);
  finish.find("command")->set("now_ms", benchClock.wallMs());
  send(finish);
  send(flat("cleanup_scratch"));
}

void BM_BareRenderWindowsCheckpointsFinish(benchmark::State& state) {
  bench_desktop::WorkerThread worker;
  Library library;
  // The windows come from the other benchmark, so running this one alone, for example through a
  // filter, skips it with a message.
  if (windows.empty() || library.request == nullptr) {
    state.SkipWithError("the job's windows or the speech library are missing");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string recording = newRecording();
    state.ResumeTiming();
    bareTranscribe(worker, library, recording);
  }
  state.counters["windows"] = double(windows.size());
  state.SetItemsProcessed(state.iterations() * kSeconds);
}

// Real time: the work runs on the storage worker, the engine and the
// library's own threads.
BENCHMARK(BM_LocalModelsTranscribe)->UseRealTime()->Unit(benchmark::kMillisecond);
// Registered second because benchmarks run in this order and this one needs the windows noted by
// the first.
BENCHMARK(BM_BareRenderWindowsCheckpointsFinish)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before anything runs, since the bare program's Library reads the variable when it is
  // constructed.
  qputenv("ZELVAN_STT_LIBRARY", ZELVAN_STT_LIBRARY);
  return bench_desktop::runBenchmarks(argc, argv, prepare);
}
