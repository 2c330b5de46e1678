#include "capture/pulse_microphone.h"

#include <QCoreApplication>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace zelvan::ui {

namespace {

using host::audio::LaneCommand;
using ResultPort = Port<std::string>;

std::string unanswered() { return "capture_failed"; }

void onMainWorker(std::function<void()> step) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
}

StorageFailure recorderFailure(const std::string& code) {
  return StorageFailure(QString::fromStdString(code), QStringLiteral("The microphone could not be used."));
}

}  // namespace

// The reading thread and the requests it answers.
class PulseMicrophone::Reader {
 public:
  // `suspension` hears, on the main worker, each time the server stops or
  // resumes the running stream's device.
  Reader(host::audio::AudioBackend& backend, AudioRecorder::Stream stream, std::function<void(bool)> suspension,
         ResultPort opened)
      : stream_(std::move(stream)), suspension_(std::move(suspension)), alive_(std::make_shared<bool>(true)) {
    thread_ = std::thread([this, &backend, opened = std::move(opened)]() mutable { run(backend, std::move(opened)); });
  }
  ~Reader() {
    *alive_ = false;
    closing_ = true;
    ask(LaneCommand::stop, ResultPort::open(unanswered).first);
    if (thread_.joinable()) thread_.join();
  }

  void ask(LaneCommand command, ResultPort reply) {
    {
      std::lock_guard guard(lock_);
      requests_.emplace_back(command, std::move(reply));
    }
    if (host::audio::CaptureStream* open = stream_open_.load()) open->wakeup();
  }

 private:
  // On the main worker, unless the recorder has gone.
  void post(std::function<void(AudioRecorder::Stream&)> step) {
    onMainWorker([this, alive = std::weak_ptr<bool>(alive_), step = std::move(step)] {
      if (!alive.expired() && *alive.lock()) step(stream_);
    });
  }

  // Tells of a suspension that began or ended while the stream ran. Our own
  // cork is no interruption: a stream just corked or uncorked starts from
  // "not suspended", which its pause or resume reports.
  void noteSuspension(host::audio::CaptureStream& stream, bool& reported) {
    const bool suspended = stream.suspended();
    if (suspended == reported) return;
    reported = suspended;
    post([this, suspended](AudioRecorder::Stream&) {
      if (suspension_) suspension_(suspended);
    });
  }

  // Hands on every buffer the stream holds; false when reading fails or
  // the server lost audio before a buffer (the recording would close over
  // the loss unseen).
  bool readAvailable(host::audio::CaptureStream& stream) {
    for (;;) {
      host::audio::CaptureBuffer buffer;
      std::string error;
      const auto read = stream.next(buffer, error);
      if (read == host::audio::CaptureStream::Read::failed) return false;
      if (read == host::audio::CaptureStream::Read::empty) return true;
      if (buffer.discontinuity) {
        stream.release();
        return false;
      }
      QByteArray block(static_cast<qsizetype>(buffer.frames * 2), '\0');
      if (buffer.data && !buffer.silent) std::memcpy(block.data(), buffer.data, static_cast<std::size_t>(block.size()));
      if (!stream.release().empty()) return false;
      post([block = std::move(block)](AudioRecorder::Stream& stream) mutable {
        if (stream.block) stream.block(block);
        wipePcm(block);
      });
    }
  }

  void run(host::audio::AudioBackend& backend, ResultPort opened) {
    result_ = backend.open(host::audio::Source::microphone);
    host::audio::OpenResult& result = result_;
    if (!result.stream) {
      opened.send(result.error.empty() ? "source_unavailable" : result.error);
      return;
    }
    std::string error = result.stream->start();
    stream_open_ = result.stream.get();
    opened.send(error);
    if (!error.empty()) return;
    bool running = true;
    bool suspended = false;
    for (;;) {
      std::deque<std::pair<LaneCommand, ResultPort>> requests;
      {
        std::lock_guard guard(lock_);
        requests.swap(requests_);
      }
      for (auto& [command, reply] : requests) {
        if (command == LaneCommand::stop) {
          // What was captured before the stop still goes out: the server's
          // answer to the cork comes after all the audio it captured before
          // it, which a thread that fell behind has not read yet.
          std::string outcome = result.stream->stop();
          if (running) readAvailable(*result.stream);
          reply.send(std::move(outcome));
          return;
        }
        const bool pausing = command == LaneCommand::pause;
        // A corked stream's held audio is dropped: the pause began before it.
        std::string outcome = pausing ? result.stream->stop() : result.stream->start();
        if (pausing && outcome.empty()) outcome = result.stream->reset();
        if (outcome.empty()) {
          running = !pausing;
          suspended = false;
        }
        reply.send(outcome);
      }
      if (!result.stream->wait(std::chrono::milliseconds(100)) || result.stream->routeChanged()) break;
      if (!running) continue;
      noteSuspension(*result.stream, suspended);
      if (!readAvailable(*result.stream)) break;
    }
    post([](AudioRecorder::Stream& stream) {
      if (stream.error) stream.error();
    });
    // Requests that arrive after the failure are answered as failed.
    for (;;) {
      std::unique_lock guard(lock_);
      if (requests_.empty()) {
        guard.unlock();
        if (closing_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      auto [command, reply] = std::move(requests_.front());
      requests_.pop_front();
      guard.unlock();
      reply.send("device_disconnected");
      if (command == LaneCommand::stop) return;
    }
  }

  AudioRecorder::Stream stream_;
  std::function<void(bool)> suspension_;
  std::shared_ptr<bool> alive_;
  std::mutex lock_;
  std::deque<std::pair<LaneCommand, ResultPort>> requests_;
  std::atomic<bool> closing_{false};
  // The stream lives until the reader is destroyed, after its thread.
  host::audio::OpenResult result_;
  std::atomic<host::audio::CaptureStream*> stream_open_{nullptr};
  std::thread thread_;
};

PulseMicrophone::PulseMicrophone(host::audio::AudioBackend& backend) : backend_(backend) {}
PulseMicrophone::~PulseMicrophone() = default;

QCoro::Task<bool> PulseMicrophone::hasPermission() { co_return true; }

std::function<void(bool)> PulseMicrophone::suspensionListener() {
  // A device that the server stops under a running stream pauses the
  // recording without us: an interruption.
  return [this](bool suspended) {
    if (stateChanged) stateChanged(suspended ? State::paused : State::recording);
  };
}

QCoro::Task<> PulseMicrophone::start(RecorderSettings settings, Stream stream) {
  if (settings.sampleRate != 16'000 || settings.channels != 1) throw recorderFailure("unsupported");
  reader_.reset();
  auto [port, opened] = ResultPort::open(unanswered);
  reader_ = std::make_unique<Reader>(backend_, std::move(stream), suspensionListener(), std::move(port));
  const std::string error = co_await opened;
  if (!error.empty()) {
    reader_.reset();
    throw recorderFailure(error);
  }
  if (stateChanged) stateChanged(State::recording);
}

QCoro::Task<> PulseMicrophone::command(LaneCommand command) {
  if (!reader_) throw recorderFailure("not_recording");
  auto [port, done] = ResultPort::open(unanswered);
  reader_->ask(command, std::move(port));
  const std::string error = co_await done;
  if (!error.empty()) throw recorderFailure(error);
}

QCoro::Task<> PulseMicrophone::pause() {
  co_await command(LaneCommand::pause);
  if (stateChanged) stateChanged(State::paused);
}

QCoro::Task<> PulseMicrophone::resume() {
  co_await command(LaneCommand::run);
  if (stateChanged) stateChanged(State::recording);
}

QCoro::Task<> PulseMicrophone::stop() {
  if (!reader_) co_return;
  std::exception_ptr failure;
  try {
    co_await command(LaneCommand::stop);
  } catch (...) {
    failure = std::current_exception();
  }
  reader_.reset();
  if (stateChanged) stateChanged(State::stopped);
  if (failure) std::rethrow_exception(failure);
}

void PulseMicrophone::dispose() { reader_.reset(); }

}  // namespace zelvan::ui
