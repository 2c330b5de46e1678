#include "wav_player.h"

#include <QFile>

#include <algorithm>
#include <optional>
#include <vector>

#include "audio/pulse_output.h"

namespace host::audio {

namespace {

constexpr int kRate = 16'000;
constexpr std::int64_t kBytesPerSecond = kRate * 2;
constexpr auto kReportInterval = std::chrono::milliseconds(100);
// Half a second of audio queued at the output: five reports' worth.
constexpr std::size_t kOutputBuffer = kBytesPerSecond / 2;
constexpr qint64 kLargestWrite = 64 * 1024;

channel::PluginFailure unsupportedFormat(const std::string& detail) {
  return {"unsupported_format", "Only 16 kHz mono 16-bit PCM WAV audio can be played (" + detail + ")."};
}

std::uint32_t littleEndian(const QByteArray& bytes, qsizetype at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | std::uint8_t(bytes[at + i]);
  return value;
}

std::int64_t bytesToUs(std::int64_t bytes) { return bytes * 1'000'000 / kBytesPerSecond; }

class WavPlayer final : public channel::AudioPlayer {
 public:
  explicit WavPlayer(channel::Clock& clock) : clock_(clock) {}
  ~WavPlayer() override { dispose(); }

  QCoro::Task<> setSource(std::string path) override {
    const WavData data = readWavHeader(path);
    auto file = std::make_unique<QFile>(QFile::decodeName(path.c_str()));
    if (!file->open(QIODevice::ReadOnly)) {
      throw channel::PluginFailure("source_unavailable", "The audio file could not be opened.");
    }
    const bool wasRunning = running();
    endRun();
    file_ = std::move(file);
    data_ = data;
    position_ = 0;
    if (wasRunning) report("stopped");
    co_return;
  }

  QCoro::Task<> seek(std::chrono::microseconds position) override {
    requireSource();
    const std::int64_t bytes = std::clamp<std::int64_t>(position.count() * kBytesPerSecond / 1'000'000, 0, data_.bytes);
    const bool wasRunning = running();
    endRun();
    position_ = bytes - bytes % 2;
    reportPosition();
    if (wasRunning) startRun();
    co_return;
  }

  QCoro::Task<> resume() override {
    requireSource();
    if (running()) co_return;
    // The interface takes the positions in whole milliseconds: a seek back
    // to the end it was told lands up to a millisecond short of it, which
    // is the end too.
    if (data_.bytes - position_ < kBytesPerSecond / 1000) position_ = 0;
    startRun();
    report("playing");
  }

  QCoro::Task<> pause() override {
    if (!running()) co_return;
    position_ = playedPosition();
    endRun();
    reportPosition();
    report("paused");
  }

  QCoro::Task<> stop() override {
    const bool wasRunning = running();
    endRun();
    position_ = 0;
    if (wasRunning) report("stopped");
    co_return;
  }

  void dispose() override {
    endRun();
    file_.reset();
    listeners_.clear();
  }

  void listen(Listener listener) override { listeners_.push_back(std::move(listener)); }

 private:
  bool running() const { return playing_; }

  void requireSource() const {
    if (!file_) throw channel::PluginFailure("no_source", "No audio has been loaded.");
  }

  // The start of the run plus what the output has consumed of its audio:
  // written, less what it still holds (the silence after the audio last).
  std::int64_t playedPosition() const {
    if (!playing_) return position_;
    const std::int64_t held =
        std::max<std::int64_t>(0, std::int64_t(output_->bufferSize()) - std::int64_t(output_->bytesFree()));
    const std::int64_t consumed = std::clamp<std::int64_t>(written_ + silence_ - held, 0, written_);
    return position_ + consumed - consumed % 2;
  }

  void startRun() {
    if (!output_) output_ = std::make_unique<PulseOutput>();
    if (const std::string error = output_->start(kOutputBuffer); !error.empty()) {
      throw channel::PluginFailure(error, error == "output_unavailable" ? "No audio output is available."
                                                                        : "The audio output could not be started.");
    }
    if (!file_->seek(data_.offset + position_)) {
      output_->stop();
      throw channel::PluginFailure("source_unavailable", "The audio file could not be read.");
    }
    playing_ = true;
    written_ = 0;
    silence_ = 0;
    feed();
    ticker_ = clock_.periodic(kReportInterval, [this] { tick(); });
  }

  void endRun() {
    if (ticker_) clock_.stop(*std::exchange(ticker_, std::nullopt));
    if (std::exchange(playing_, false)) output_->stop();
    written_ = 0;
    silence_ = 0;
  }

  // Writes what the output has room for; once the audio is all written, the
  // output is filled up to its buffer with silence, as it starts playing
  // only once it holds that much: a run shorter than that (played from near
  // the end) would otherwise stay silent and never end.
  void feed() {
    std::vector<char> piece;
    while (playing_) {
      const std::int64_t left = data_.bytes - position_ - written_;
      if (left <= 0) {
        fillWithSilence();
        return;
      }
      qint64 room = std::min<qint64>({qint64(output_->bytesFree()), left, kLargestWrite});
      room -= room % 2;
      if (room <= 0) return;
      piece.resize(static_cast<std::size_t>(room));
      const qint64 read = file_->read(piece.data(), room);
      if (read <= 0) {
        // The file ended early: play what was written.
        data_.bytes = position_ + written_;
        return;
      }
      const qint64 taken = qint64(output_->write(piece.data(), std::size_t(read)));
      if (taken < read) file_->seek(file_->pos() - (read - taken));
      if (taken <= 0) return;
      written_ += taken;
    }
  }

  void fillWithSilence() {
    qint64 room = std::min<qint64>(qint64(output_->bytesFree()), qint64(output_->bufferSize()) - written_ - silence_);
    room -= room % 2;
    if (room <= 0) return;
    const QByteArray silence(room, '\0');
    silence_ += qint64(output_->write(silence.constData(), std::size_t(room)));
  }

  void tick() {
    feed();
    const bool allWritten = position_ + written_ >= data_.bytes;
    if (allWritten && (playedPosition() >= data_.bytes || output_->idle())) {
      endRun();
      position_ = data_.bytes;
      reportPosition();
      report("completed");
      return;
    }
    reportPosition();
  }

  void reportPosition() {
    const std::int64_t us = bytesToUs(playedPosition());
    for (const Listener& listener : std::vector(listeners_)) {
      if (listener.position) listener.position(us);
    }
  }

  void report(const std::string& state) {
    for (const Listener& listener : std::vector(listeners_)) {
      if (listener.state) listener.state(state);
    }
  }

  channel::Clock& clock_;
  std::vector<Listener> listeners_;
  std::unique_ptr<QFile> file_;
  WavData data_;
  std::int64_t position_ = 0;  // byte offset into the samples where the run starts
  // Connected at the first run and kept for the next ones; a run has a
  // stream of its own.
  std::unique_ptr<PulseOutput> output_;
  bool playing_ = false;
  std::int64_t written_ = 0;  // bytes of this run's audio handed to the output
  std::int64_t silence_ = 0;  // bytes of silence written after the audio
  std::optional<channel::Clock::TimerId> ticker_;
};

}  // namespace

WavData readWavHeader(const std::string& path) {
  QFile file(QFile::decodeName(path.c_str()));
  if (!file.open(QIODevice::ReadOnly)) {
    throw channel::PluginFailure("source_unavailable", "The audio file could not be opened.");
  }
  const std::int64_t size = file.size();
  const QByteArray riff = file.read(12);
  if (riff.size() < 12 || !riff.startsWith("RIFF") || riff.mid(8, 4) != "WAVE") throw unsupportedFormat("not WAV");
  bool formatSeen = false;
  std::int64_t at = 12;
  for (int chunk = 0; chunk < 64 && at + 8 <= size; ++chunk) {
    if (!file.seek(at)) break;
    const QByteArray header = file.read(8);
    if (header.size() < 8) break;
    const QByteArray id = header.left(4);
    const std::int64_t length = littleEndian(header, 4, 4);
    const std::int64_t body = at + 8;
    if (id == "fmt ") {
      const QByteArray format = file.read(std::min<std::int64_t>(length, 40));
      if (length < 16 || format.size() < 16) throw unsupportedFormat("damaged format");
      std::uint32_t tag = littleEndian(format, 0, 2);
      if (tag == 0xFFFE && format.size() >= 26) tag = littleEndian(format, 24, 2);  // extensible: the sub-format
      if (tag != 1) throw unsupportedFormat("not PCM");
      if (littleEndian(format, 2, 2) != 1) throw unsupportedFormat("not mono");
      if (littleEndian(format, 4, 4) != kRate) throw unsupportedFormat("not 16 kHz");
      if (littleEndian(format, 14, 2) != 16) throw unsupportedFormat("not 16-bit");
      formatSeen = true;
    } else if (id == "data") {
      if (!formatSeen) throw unsupportedFormat("no format before the audio");
      const std::int64_t bytes = std::min(length, size - body);
      return {body, bytes - bytes % 2};
    }
    at = body + length + (length % 2);
  }
  throw unsupportedFormat(formatSeen ? "no audio" : "no format");
}

std::unique_ptr<channel::AudioPlayer> WavPlayback::createPlayer() { return std::make_unique<WavPlayer>(clock_); }

}  // namespace host::audio
