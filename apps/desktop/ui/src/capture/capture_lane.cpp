/*
 * Packets gather in one partial chunk, full chunks move to a queue, and a single detached loop
 * appends that queue to the journal. Closing the partial chunk starts the loop if none runs, and
 * the loop opens a latch when it ends. Opening a pause and finishing both flush first, so their
 * commands follow the last append. A stop code makes the lane ignore later packets, yet audio
 * already taken is still saved unless the code is a storage failure.
 */
#include "capture/capture_lane.h"

#include <algorithm>

#include "engine/waits.h"
#include "text/base64.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// A 640-byte packet lasts 640 * 31,250 = 20,000,000 ns.
std::int64_t pcmNs(std::int64_t bytes) { return bytes * kPcmNsPerByte; }

}  // namespace

CaptureLane::CaptureLane(NotebookApi& backend, std::function<void()> onChange, std::int64_t chunkBytes, QString id,
                         std::int64_t queueLimit, QString source)
    : backend_(backend),
      id_(std::move(id)),
      source_(std::move(source)),
      chunkBytes_(chunkBytes),
      queueLimit_(queueLimit),
      onChange_(std::move(onChange)),
      drainDone_(std::make_shared<SharedStep>()) {
  // Samples are two bytes, so an odd chunk would split one. With a limit below a chunk, receive
  // would report an overflow before the first chunk could fill.
  if (chunkBytes < 1 || chunkBytes % 2 != 0 || queueLimit < chunkBytes) {
    throw std::invalid_argument("Invalid PCM lane queue");
  }
  // No drain has run yet, so a flush with nothing buffered must not wait.
  drainDone_->done.open();
  partial_.reserve(static_cast<qsizetype>(chunkBytes_));
}

CaptureLane::~CaptureLane() {
  // Ending the lifetime first tells a drain still waiting on the backend to leave the members
  // alone. The chunk it holds is no longer in the queue, and the drain wipes that one itself.
  life_.end();
  _eraseQueue();
}

void CaptureLane::changed() {
  if (onChange_) onChange_();
}

void CaptureLane::fail(const QString& code) {
  if (!code_) code_ = code;
  changed();
}

QCoro::Task<> CaptureLane::receive(std::int64_t sequence, std::int64_t startNs, std::span<const std::uint8_t> pcm) {
  if (finished_ || code_) co_return;
  const auto length = static_cast<std::int64_t>(pcm.size());
  // A start equal to nextStartNs_ continues the audio and a later one leaves a gap; only an
  // earlier one, which would overlap, is refused.
  if (sequence != nextPacket_ || startNs < nextStartNs_ || length < 1 || length > kLongestPacketBytes ||
      length % 2 != 0 || startNs > kLongestCaptureNs) {
    fail(QStringLiteral("capture_interrupted"));
    co_return;
  }
  // pendingBytes_ still counts the chunk being appended. With a limit of 64,000 and two
  // 32,000-byte chunks pending, a 640-byte packet makes 64,640 and stops the lane.
  if (pendingBytes_ + partial_.size() + length > queueLimit_) {
    fail(QStringLiteral("queue_overflow"));
    co_return;
  }
  if (pauseId_) {
    try {
      co_await resumeAt(startNs);
    } catch (...) {
      fail(QStringLiteral("storage_failure"));
    }
    // Resuming may have failed the lane, or a finish may have completed during the wait; the
    // packet is then dropped before any counter moves.
    if (code_ || finished_) co_return;
  }
  // A chunk records only its start, so its bytes must be contiguous in time; a jump closes it
  // early.
  if (startNs != nextStartNs_) _flushPartial();
  ++nextPacket_;
  std::int64_t offset = 0;
  while (offset < length) {
    // A chunk that begins inside a packet starts at that byte's time: 2,000 bytes into a packet is
    // 62,500,000 ns after the packet's start.
    if (partial_.isEmpty()) partialStartNs_ = startNs + pcmNs(offset);
    const std::int64_t piece = std::min<std::int64_t>(chunkBytes_ - partial_.size(), length - offset);
    partial_.append(reinterpret_cast<const char*>(pcm.data() + offset), static_cast<qsizetype>(piece));
    offset += piece;
    if (partial_.size() == chunkBytes_) _flushPartial();
  }
  nextStartNs_ = startNs + pcmNs(length);
}

void CaptureLane::_flushPartial() {
  if (partial_.isEmpty()) return;
  Chunk chunk{std::exchange(partial_, QByteArray()), partialStartNs_};
  partial_.reserve(static_cast<qsizetype>(chunkBytes_));
  pendingBytes_ += chunk.bytes.size();
  queue_.push_back(std::move(chunk));
  // One drain at a time keeps the appends in order. A running drain picks up the new chunk from
  // the queue by itself.
  if (!draining_) {
    draining_ = true;
    drainDone_ = std::make_shared<SharedStep>();
    runDetached(_drain(drainDone_));
  }
}

QCoro::Task<> CaptureLane::_drain(SharedStepPtr done) {
  const Lifetime life = life_.tie();
  while (!queue_.empty()) {
    // The chunk moves into the coroutine's frame, so it outlives both the queue and the lane while
    // the backend works.
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    const auto length = static_cast<std::int64_t>(chunk.bytes.size());
    Value append = command("append");
    append.set("sequence", sequence_);
    append.set("start_ns", chunk.start);
    append.set("pcm_base64", core::text::encode_base64(std::span(
                                  reinterpret_cast<const std::uint8_t*>(chunk.bytes.constData()), chunk.bytes.size())));
    bool saved = true;
    try {
      co_await backend_.call(std::move(append));
    } catch (...) {
      saved = false;
    }
    // Wiping comes before the lifetime check, so the audio goes whether the append succeeded,
    // failed or outlived the lane.
    wipePcm(chunk.bytes);
    if (!life) break;
    pendingBytes_ -= length;
    if (!saved) {
      // This replaces an earlier code on purpose of order: flush looks for storage_failure to know
      // that nothing more may be queued.
      code_ = QStringLiteral("storage_failure");
      _eraseQueue();
      changed();
      break;
    }
    ++sequence_;
    savedBytes_ += length;
    savedEndNs_ = chunk.start + pcmNs(length);
    changed();
  }
  // The flag falls before the latch opens, so whoever continues after the latch can start a new
  // drain. The latch opens even when the lane is gone.
  if (life) draining_ = false;
  done->done.open();
}

void CaptureLane::_eraseQueue() {
  for (Chunk& chunk : queue_) wipePcm(chunk.bytes);
  queue_.clear();
  pendingBytes_ = 0;
  wipePcm(partial_);
}

QCoro::Task<> CaptureLane::flush() {
  if (code_ != QLatin1String("storage_failure")) _flushPartial();
  co_await drainDone_->done;
}

Value CaptureLane::command(const char* op) const {
  Value command = Value::object();
  command.set("op", op);
  command.set("id", id_.toStdString());
  return command;
}

QCoro::Task<Value> CaptureLane::_control(Value command) {
  Value inner = Value::object();
  inner.set("id", id_.toStdString());
  for (auto& member : command.as_object()) inner.set(member.name, std::move(member.value));
  Value request = Value::object();
  request.set("op", "capture_control");
  request.set("command", std::move(inner));
  return backend_.call(std::move(request));
}

void CaptureLane::movedTo(std::int64_t endNs) { savedEndNs_ = nextStartNs_ = endNs; }

QCoro::Task<> CaptureLane::pauseAt(std::int64_t atNs) {
  co_await flush();
  if (code_ || finished_) co_return;
  if (pauseId_) {
    co_await progressPause(atNs);
    co_return;
  }
  if (atNs < savedEndNs_) throw CaptureStateError("Capture boundary precedes PCM");
  if (atNs > savedEndNs_) {
    Value gap = command("gap");
    gap.set("start_ns", savedEndNs_);
    gap.set("duration_ns", atNs - savedEndNs_);
    co_await backend_.call(std::move(gap));
    // Moving the end once the gap is saved means that a retry after a refused pause does not
    // record the same gap twice.
    movedTo(atNs);
  }
  Value pause = Value::object();
  pause.set("action", "pause");
  const Value reply = co_await _control(std::move(pause));
  const Value* pauseId = reply.is_object() ? reply.find("pause_id") : nullptr;
  if (!pauseId || !pauseId->is_string()) throw StorageFailure("invalid_reply", "The notebook answered without a pause.");
  const std::int64_t endNs = replyEndNs(reply);
  // The id is stored only after the whole reply has been read, so a malformed reply leaves the
  // lane unpaused.
  pauseId_ = QString::fromStdString(pauseId->as_string());
  pauseStartNs_ = savedEndNs_ = endNs;
}

QCoro::Task<> CaptureLane::progressPause(std::int64_t atNs) {
  if (!pauseId_ || code_ || finished_) co_return;
  if (atNs < savedEndNs_) throw CaptureStateError("Capture pause moved backwards");
  Value progress = Value::object();
  progress.set("action", "pause_progress");
  progress.set("pause_id", pauseId_->toStdString());
  // The duration counts from the start of the pause, not from the last progress.
  progress.set("duration_ns", atNs - pauseStartNs_);
  movedTo(replyEndNs(co_await _control(std::move(progress))));
}

QCoro::Task<> CaptureLane::resumeAt(std::int64_t atNs) {
  if (!pauseId_ || code_ || finished_) co_return;
  if (atNs < savedEndNs_) {
    fail(QStringLiteral("capture_interrupted"));
    co_return;
  }
  Value resume = Value::object();
  resume.set("action", "resume");
  resume.set("pause_id", pauseId_->toStdString());
  resume.set("duration_ns", atNs - pauseStartNs_);
  movedTo(replyEndNs(co_await _control(std::move(resume))));
  pauseId_.reset();
}

QCoro::Task<> CaptureLane::_finish(std::int64_t elapsedNs) {
  bool failSent = false;
  try {
    co_await flush();
    if (pauseId_ && !code_) co_await resumeAt(elapsedNs);
    Value end = command(code_ ? "fail" : "finish");
    if (code_) end.set("code", code_->toStdString());
    // Noted before the call, so a refused "fail" is not sent again below, while a refused "finish"
    // is still followed by one.
    failSent = code_.has_value();
    co_await backend_.call(std::move(end));
  } catch (...) {
    code_ = QStringLiteral("storage_failure");
  }
  // A recording that did not end is failed, so that its journal does not
  // stay open; a failure that the disk refuses the engine writes once it can.
  if (code_ && !failSent) {
    try {
      Value fail = command("fail");
      fail.set("code", code_->toStdString());
      co_await backend_.call(std::move(fail));
    } catch (...) {
      logCaught();
    }
  }
  finished_ = true;
  _eraseQueue();
  changed();
}

void CaptureLane::beginFinish(std::int64_t elapsedNs) {
  // The elapsed time of a later call is ignored.
  if (finishing_) return;
  finishing_ = std::make_shared<SharedStep>();
  runDetached(runFinish(elapsedNs, finishing_));
}

QCoro::Task<> CaptureLane::runFinish(std::int64_t elapsedNs, SharedStepPtr step) {
  co_await _finish(elapsedNs);
  step->done.open();
}

QCoro::Task<> CaptureLane::awaitFinish() {
  if (finishing_) co_await finishing_->done;
}

}  // namespace zelvan::ui
