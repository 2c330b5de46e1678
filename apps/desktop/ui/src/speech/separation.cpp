/*
 * Drives one voice separation run at a time as a chain of coroutines, with everything the run must
 * later undo recorded in a shared state object. start() launches a detached run and waits on a
 * latch; run() calls runSteps() for the work, turns exceptions into a status or reason, and then
 * awaits cleanUp() on success and failure alike. runSteps() opens a group, exports the audio, has
 * the engine separate it, and calls upload() once per voice before finishing the group.
 * Cancellation is cooperative: cancel() marks the shared work token, which the steps test at their
 * checkpoints, and stops an active engine job directly.
 */
#include "speech/separation.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "engine/format_error.h"
#include "engine/waits.h"
#include "text/base64.h"
#include "text/secure.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// Used both for exceptions with no message fit to show and for engine answers that fail the
// general checks.
const char* const kVoiceFailure = "Voice separation could not finish. The original and previous voice tracks are retained.";

// A non-object, a missing key and a value of another type all give nullopt, so callers reject a
// malformed answer in the same way as an incomplete one.
std::optional<QString> voiceText(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

// Callers compare the result directly with a number. An empty optional is unequal to every number,
// so a missing field fails those checks without a separate test.
std::optional<std::int64_t> voiceInteger(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  return value != nullptr && value->is_integer() ? value->to_i64() : std::nullopt;
}

// Anything but a boolean true counts as not done, so an incomplete answer is never taken for
// completion.
bool voiceDone(const Value& map) {
  const Value* value = map.is_object() ? map.find("done") : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

Value voiceCommand(const char* action, std::string_view key, const QString& value) {
  Value command = Value::object();
  command.append("action", action);
  command.append(key, value.toStdString());
  return command;
}

// Reads byte by byte, so the result does not depend on the host's byte order: 80 3E 00 00 gives
// 0x3E80, which is 16000. Each byte is widened before its shift, because p[3] << 24 could
// otherwise reach the sign bit of an int.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The model file exists at the settings' path with the settings' digest
// equal to the expected one.
std::optional<QString> pinnedModel(const Value& settings, const char* role, const QString& digest) {
  // The role is the key prefix: "separation" reads "separation_path" and "separation_sha256".
  const auto path = voiceText(settings, std::string(role) + "_path");
  const auto pinned = voiceText(settings, std::string(role) + "_sha256");
  // This compares only the digest recorded in the settings. The file's contents are hashed later,
  // in runSteps().
  if (!path || !pinned || *pinned != digest || !QFileInfo(*path).isFile()) return std::nullopt;
  return path;
}

}  // namespace

// What one run holds that its clean-up undoes.
struct VoiceSeparation::Run {
  // The same token as the service's work_, so cancel() and dispose() reach the running steps
  // through it.
  std::shared_ptr<CooperativeWork> work;
  std::optional<QString> group;  // open and not finished
  // Set while an export is open and cleared once it has finished, so that cleanUp() cancels only
  // an unfinished one.
  std::optional<QString> exportJob;
  std::optional<QString> wavPath;
  // Owns the folder of the two voice files; destroying it deletes the folder with its contents.
  std::unique_ptr<QTemporaryDir> outputs;
  std::unique_ptr<InferenceGuard> guard;
  std::optional<channel::Clock::TimerId> timer;
  // Set from the engine's begin() until its end(). cancel() and dispose() read it to know whether
  // there is an engine job to stop.
  std::optional<std::uint64_t> job;
};

// engine_ may refer to *ownEngine_, which works because ownEngine_ is declared first in the class
// and members are initialised in declaration order.
VoiceSeparation::VoiceSeparation(NotebookApi& backend, channel::Clock& clock, VoiceSeparationOptions options)
    : backend_(backend),
      clock_(clock),
      ownEngine_(options.engine == nullptr ? std::make_unique<NativeSeparationEngine>() : nullptr),
      engine_(options.engine != nullptr ? *options.engine : *ownEngine_),
      model_(std::move(options.model)),
      resources_(std::move(options.resources)),
      hasher_(options.hasher ? std::move(options.hasher) : VerifiedModelFiles::Hasher(cooperativeFileHash)) {}

VoiceSeparation::~VoiceSeparation() { dispose(); }

// Asks the run to stop without waiting for it and without setting a reason, unlike cancel().
void VoiceSeparation::dispose() {
  if (work_) work_->cancel();
  if (run_ && run_->job) engine_.cancel(*run_->job);
}

bool VoiceSeparation::available() const { return NativeSeparationEngine::supported() && model_.available(); }

void VoiceSeparation::setStatus(const QString& status) {
  status_ = status;
  notifyListeners();
}

// A call made while a run is active ignores its own arguments and waits for that run to end.
QCoro::Task<> VoiceSeparation::start(QString noteId, Value settings, std::optional<int>) {
  if (!running_) {
    work_ = std::make_shared<CooperativeWork>();
    running_ = true;
    noteId_ = noteId;
    reason_.reset();
    progress_ = 0;
    uncertainTransitions_ = 0;
    clippedSamples_ = 0;
    status_ = QStringLiteral("Preparing voice separation");
    finished_.emplace();
    runDetached(run(std::move(noteId), std::move(settings), work_, *finished_));
    notifyListeners();
  }
  // Copied before waiting, because a later start() replaces finished_ while this caller may still
  // be suspended. Copies share their state: run() opens its own copy.
  const Latch finished = *finished_;
  co_await finished;
}

QCoro::Task<> VoiceSeparation::cancel(std::optional<QString> reason) {
  if (!running_) co_return;
  // Stored before the token is cancelled, so that run() finds it and keeps it instead of reporting
  // a plain cancellation.
  if (reason) reason_ = reason;
  work_->cancel();
  // While the engine is processing, the run is suspended and reaches no checkpoint, so the engine
  // has to be told as well. A failure here is logged and the wait still takes place.
  if (run_ && run_->job) {
    try {
      engine_.cancel(*run_->job);
    } catch (...) {
      logCaught();
    }
  }
  const Latch finished = *finished_;
  co_await finished;
}

Checkpoint VoiceSeparation::checkpointOf(std::shared_ptr<CooperativeWork> work) {
  return [work] { return work->checkpoint(); };
}

// The pressure message becomes the run's reason. The cancel is detached because it completes only
// when the run has ended, which the callback does not wait for.
InferenceGuard::PressureCallback VoiceSeparation::pressureCallback() {
  return [this](const StorageFailure& pressure) { runDetached(cancel(pressure.message())); };
}

// Progress is split into bands: export takes 0 to 0.1, separation 0.1 to 0.85 and upload 0.85 to
// 1. An engine progress of 0.4 is therefore shown as 0.1 + 0.75 * 0.4 = 0.4. The weak pointer
// keeps the timer from prolonging the life of the run's state.
std::function<void()> VoiceSeparation::progressTick(std::shared_ptr<Run> state, std::uint64_t job) {
  std::weak_ptr<Run> weak = state;
  return [this, weak, job] {
    const auto held = weak.lock();
    if (!held || held->work->cancelled()) return;
    progress_ = 0.1 + 0.75 * std::clamp(engine_.progress(job), 0.0, 1.0);
    notifyListeners();
  };
}

QCoro::Task<Value> VoiceSeparation::audio(Value command) {
  Value call = Value::object();
  call.append("op", "audio");
  call.append("command", std::move(command));
  Value answer = co_await backend_.call(std::move(call));
  co_return answer;
}

QCoro::Task<> VoiceSeparation::run(QString noteId, Value settings, std::shared_ptr<CooperativeWork> work,
                                   Latch finished) {
  auto state = std::make_shared<Run>();
  state->work = std::move(work);
  run_ = state;
  try {
    co_await runSteps(state, std::move(noteId), std::move(settings));
  } catch (const StorageFailure& failure) {
    // A cancellation with a reason leaves the status alone, since reason_ already explains it. In
    // the other branches too, a reason that is already set wins over the failure that followed.
    if (failure.code() == "cancelled") {
      if (!reason_) status_ = QStringLiteral("Voice separation cancelled. The original audio is retained.");
    } else if (!reason_) {
      reason_ = failure.message();
    }
  } catch (...) {
    if (!reason_) reason_ = QString::fromLatin1(kVoiceFailure);
  }
  // Placed after the handlers because co_await is not allowed inside a catch block. running_ stays
  // true until it completes, so a new start() cannot overlap with the release of the group and
  // files.
  co_await cleanUp(state);
  if (run_ == state) run_.reset();
  running_ = false;
  notifyListeners();
  // Opened last, so that waiters resume with running_ already false.
  finished.open();
}

QCoro::Task<> VoiceSeparation::runSteps(std::shared_ptr<Run> state, QString noteId, Value settings) {
  CooperativeWork& work = *state->work;
  co_await work.checkpoint();
  if (!available()) throw NativeSeparationEngine::unsupported();
  const auto modelPath = pinnedModel(settings, "separation", model_.modelSha256);
  const auto embeddingPath = pinnedModel(settings, "speaker_embedding", model_.speakerEmbeddingSha256);
  if (!modelPath || !embeddingPath) {
    throw StorageFailure("model_missing", "The voice model is still being installed. Try again when model setup finishes.");
  }

  co_await work.checkpoint();
  Value begin = voiceCommand("voice_begin", "id", noteId);
  begin.append("model_id", model_.modelId.toStdString());
  begin.append("model_sha256", model_.modelSha256.toStdString());
  begin.append("outputs", 2);
  begin.append("now_ms", clock_.wallMs());
  const Value group = co_await audio(std::move(begin));
  // Recorded before the rest of the answer is checked, so that a group with unusable details is
  // still cancelled by cleanUp().
  state->group = voiceText(group, "group_id");
  if (!state->group) throw FormatError("Invalid separation group");

  co_await work.checkpoint();
  const auto samples = voiceInteger(group, "sample_count");
  const Value* tracks = group.find("tracks");
  // The output indexes fix which track receives which file: index 1 gets voice-1.wav and index 2
  // gets voice-2.wav.
  if (!samples || *samples <= 0 || voiceInteger(group, "sample_rate") != 16000 || tracks == nullptr ||
      !tracks->is_array() || tracks->as_array().size() != 2 ||
      voiceInteger(tracks->as_array()[0], "output_index") != 1 ||
      voiceInteger(tracks->as_array()[1], "output_index") != 2) {
    throw FormatError("Invalid separation group");
  }
  const auto firstTrack = voiceText(tracks->as_array()[0], "id");
  const auto secondTrack = voiceText(tracks->as_array()[1], "id");
  if (!firstTrack || !secondTrack) throw FormatError("Invalid separation group");
  const std::int64_t n = *samples;

  const std::int64_t modelBytes = QFileInfo(*modelPath).size() + QFileInfo(*embeddingPath).size();
  InferenceGuard::Options guardOptions;
  guardOptions.audioSamples = n;
  // Started before the hashing and the engine work; its plan later supplies the thread count. It
  // stays in the run's state until cleanUp() closes it.
  state->guard = std::make_unique<InferenceGuard>(backend_, "separation", modelBytes, pressureCallback(), resources_,
                                                  clock_, guardOptions);
  const Value plan = co_await state->guard->start();

  co_await work.checkpoint();
  Checkpoint step = checkpointOf(state->work);
  // The earlier check trusted the digests in the settings. Here the files themselves are hashed,
  // so a model damaged after installation is caught before the engine loads it.
  const QString modelDigest = co_await hasher_(*modelPath, step);
  const QString embeddingDigest = co_await hasher_(*embeddingPath, step);
  if (modelDigest != model_.modelSha256 || embeddingDigest != model_.speakerEmbeddingSha256) {
    throw StorageFailure("model_mismatch",
                         "The installed voice model is damaged. Restore the bundled models in Settings to repair it.");
  }

  setStatus(QStringLiteral("Preparing original audio"));
  Value exportStart = voiceCommand("export_start", "id", noteId);
  Value exported = co_await audio(std::move(exportStart));
  state->exportJob = voiceText(exported, "job_id");
  if (!state->exportJob) throw FormatError("Audio changed");
  // The tracks were opened for n samples, so an export of another length means that the two no
  // longer describe the same audio.
  if (voiceInteger(exported, "audio_samples") != n) throw FormatError("Audio changed");
  // If the first answer is already done, the loop is skipped and the path is read from that
  // answer.
  while (!voiceDone(exported)) {
    co_await work.checkpoint();
    Value exportStep = voiceCommand("export_step", "job_id", *state->exportJob);
    exported = co_await audio(std::move(exportStep));
    const Value* fraction = exported.find("progress");
    const double done = fraction != nullptr ? fraction->to_double().value_or(0) : 0;
    progress_ = std::clamp(done, 0.0, 1.0) * 0.1;
    notifyListeners();
  }
  state->wavPath = voiceText(exported, "path");
  state->exportJob.reset();
  if (!state->wavPath) throw FormatError("Audio changed");
  co_await work.checkpoint();

  // Made beside the exported WAV; Qt replaces the XXXXXX with a unique suffix.
  state->outputs = std::make_unique<QTemporaryDir>(QFileInfo(*state->wavPath).absolutePath() + "/voices-XXXXXX");
  if (!state->outputs->isValid()) throw std::runtime_error("The voice output folder could not be made.");
  const QString first = state->outputs->filePath("voice-1.wav");
  const QString second = state->outputs->filePath("voice-2.wav");

  const std::uint64_t job = engine_.begin();
  // Zero means that the engine gave out no job, so nothing is recorded for cleanUp() to end.
  if (job == 0) throw StorageFailure("busy", "Another voice job is finishing. Try again in a moment.");
  state->job = job;
  setStatus(QStringLiteral("Separating two voices on this device"));
  co_await work.checkpoint();
  state->timer = clock_.periodic(kProgressInterval, progressTick(state, job));

  Value request = Value::object();
  request.append("input", state->wavPath->toStdString());
  request.append("model", modelPath->toStdString());
  request.append("embedding", embeddingPath->toStdString());
  request.append("output1", first.toStdString());
  request.append("output2", second.toStdString());
  const Value* threads = plan.find("threads");
  request.append("threads", threads != nullptr ? *threads : Value());
  const Value answer = co_await engine_.process(job, std::move(request));
  // Stopped before uploading, since a late tick would overwrite the upload's progress and query a
  // job that has ended. If process() throws, cleanUp() stops the timer instead.
  if (state->timer) clock_.stop(*std::exchange(state->timer, std::nullopt));
  // Comes before the answer is read, so that a cancelled run is reported as cancelled and not as
  // an engine error.
  co_await work.checkpoint();

  const auto error = voiceText(answer, "error");
  if (error == "identity_uncertain") {
    throw StorageFailure("identity_uncertain",
                         "The voices could not be followed reliably through this recording. The original and previous "
                         "voice tracks are retained.");
  }
  if (error == "output_level_exceeded") {
    throw StorageFailure("output_level_exceeded",
                         "The separated audio could not be saved at a reliable level. The original and previous voice "
                         "tracks are retained.");
  }
  // Any other error lands here, as does a result whose length, rate or number of outputs differs
  // from what the tracks expect.
  if (error || voiceInteger(answer, "sample_count") != n || voiceInteger(answer, "sample_rate") != 16000 ||
      voiceInteger(answer, "outputs") != 2) {
    throw StorageFailure("separation_failed", kVoiceFailure);
  }
  uncertainTransitions_ =
      std::clamp<std::int64_t>(voiceInteger(answer, "uncertain_transitions").value_or(0), 0,
                               std::numeric_limits<std::int32_t>::max());
  // The bound covers both voices: with n = 16000 there are 32000 output samples that could be
  // clipped.
  clippedSamples_ = std::clamp<std::int64_t>(voiceInteger(answer, "clipped_samples").value_or(0), 0, 2 * n);
  // The job is cleared as it is ended, so neither cancel() nor cleanUp() uses its number again.
  // The output files stay for the upload.
  engine_.end(*std::exchange(state->job, std::nullopt));
  setStatus(QStringLiteral("Saving separated voices"));

  co_await upload(state, first, *firstTrack, 0, n);
  co_await upload(state, second, *secondTrack, 1, n);

  co_await work.checkpoint();
  Value finish = voiceCommand("voice_finish", "group_id", *state->group);
  Value quality = Value::object();
  quality.append("uncertain_transitions", uncertainTransitions_);
  quality.append("clipped_samples", clippedSamples_);
  finish.append("quality", std::move(quality));
  const Value finished = co_await audio(std::move(finish));
  if (!voiceDone(finished) || voiceText(finished, "group_id") != state->group) {
    throw FormatError("Voice save did not complete");
  }
  // From here the tracks are kept: with no group recorded, cleanUp() sends no voice_cancel. A
  // failure before this line discards both tracks together.
  state->group.reset();
  ++completedRuns_;
  progress_ = 1;
  // Uncertain assignments take precedence when both counts are above zero.
  if (uncertainTransitions_ >= 1) {
    setStatus(QStringLiteral(
        "Two voice tracks saved. Some voice assignments are uncertain; listen before choosing a track."));
  } else if (clippedSamples_ >= 1) {
    setStatus(QStringLiteral("Two voice tracks saved. Some audio peaks were limited; preview before choosing."));
  } else {
    setStatus(QStringLiteral("Two voice tracks saved. Preview them before choosing one."));
  }
}

// Accepts just one layout, a 44-byte header followed by 16-bit mono samples. For 16000 samples the
// file must hold 32044 bytes, with a data size of 32000 and a RIFF size of 32036.
void VoiceSeparation::validateWav(QFile& file, std::int64_t samples) {
  if (file.size() != 44 + 2 * samples) throw FormatError("Wrong voice length");
  unsigned char h[44];
  // Leaves the read position at the first sample, which upload() relies on.
  if (file.read(reinterpret_cast<char*>(h), 44) != 44) throw FormatError("Wrong voice length");
  const auto data = static_cast<std::uint32_t>(2 * samples);
  if (std::memcmp(h, "RIFF", 4) != 0 || le32(h + 4) != data + 36 || std::memcmp(h + 8, "WAVE", 4) != 0 ||
      std::memcmp(h + 12, "fmt ", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0 || le32(h + 40) != data) {
    throw FormatError("Invalid voice header");
  }
  // In order: a 16-byte format chunk, PCM, one channel, 16000 Hz, 32000 bytes per second, 2 bytes
  // per frame and 16 bits per sample.
  if (le32(h + 16) != 16 || le16(h + 20) != 1 || le16(h + 22) != 1 || le32(h + 24) != 16000 ||
      le32(h + 28) != 32000 || le16(h + 32) != 2 || le16(h + 34) != 16) {
    throw FormatError("Invalid voice format");
  }
}

QCoro::Task<> VoiceSeparation::upload(std::shared_ptr<Run> state, QString path, QString trackId, int index,
                                      std::int64_t samples) {
  CooperativeWork& work = *state->work;
  co_await work.checkpoint();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FormatError("Short voice output");
  validateWav(file, samples);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kPartBytes));
  std::int64_t position = 0;
  std::int64_t sequence = 0;
  while (position < samples) {
    co_await work.checkpoint();
    // Both operands are even, so a part never splits a sample. A track of 40000 samples goes out
    // as parts of 32768, 32768 and 14464 bytes, starting at samples 0, 16384 and 32768.
    const std::int64_t bytes = std::min<std::int64_t>(2 * (samples - position), kPartBytes);
    if (file.read(reinterpret_cast<char*>(buffer.data()), bytes) != bytes) throw FormatError("Short voice output");
    co_await work.checkpoint();
    Value part = voiceCommand("voice_part", "group_id", *state->group);
    part.append("track_id", trackId.toStdString());
    part.append("sequence", sequence);
    part.append("start_sample", position);
    std::string encoded = core::text::encode_base64(std::span<const std::uint8_t>(buffer.data(), bytes));
    // The raw audio is erased as soon as it is encoded, before the wait for the backend.
    core::text::wipe(buffer.data(), buffer.size());
    part.append("pcm_base64", std::move(encoded));
    const Value saved = co_await audio(std::move(part));
    position += bytes / 2;
    sequence += 1;
    // The backend must expect exactly the next sample and part number, so a lost or repeated part
    // stops the upload instead of shifting the audio.
    if (voiceInteger(saved, "next_sample") != position || voiceInteger(saved, "next_sequence") != sequence) {
      throw FormatError("Voice save position changed");
    }
    // Each voice covers 0.075. Halfway through the second one, this gives 0.85 + 0.075 * 1.5 =
    // 0.9625.
    progress_ = 0.85 + 0.075 * (index + static_cast<double>(position) / static_cast<double>(samples));
    notifyListeners();
  }
}

// Undoes whatever the state still records, which may be nothing. It has no checkpoints, because
// the token may already be cancelled and the clean-up must go on. Failures of the engine and
// backend calls are logged, so that one does not prevent the later steps.
QCoro::Task<> VoiceSeparation::cleanUp(std::shared_ptr<Run> state) {
  if (state->timer) clock_.stop(*std::exchange(state->timer, std::nullopt));
  if (state->guard) state->guard->close();
  if (state->job) {
    try {
      engine_.end(*std::exchange(state->job, std::nullopt));
    } catch (...) {
      logCaught();
    }
  }
  if (state->exportJob) {
    try {
      Value exportCancel = voiceCommand("export_cancel", "job_id", *std::exchange(state->exportJob, std::nullopt));
      co_await audio(std::move(exportCancel));
    } catch (...) {
      logCaught();
    }
  }
  if (const auto group = std::exchange(state->group, std::nullopt)) {
    // Cancelling a group can take several calls, repeated until the backend answers done. Waiting
    // a turn between them lets other work run, and an exception ends the attempts.
    for (;;) {
      bool done = false;
      try {
        Value voiceCancel = voiceCommand("voice_cancel", "group_id", *group);
        const Value answer = co_await audio(std::move(voiceCancel));
        done = voiceDone(answer);
      } catch (...) {
        logCaught();
        break;
      }
      if (done) break;
      co_await afterOneTurn();
    }
  }
  if (state->wavPath) QFile::remove(*std::exchange(state->wavPath, std::nullopt));
  // Deletes both voice files, after the engine job that wrote them has been ended.
  state->outputs.reset();
}

}  // namespace zelvan::ui
