/*
 * Passes calls down to one plug-in player through player(), and fans its reports out to
 * subscribers through the single listener set in the constructor. Times are milliseconds on this
 * side and microseconds on the plug-in's.
 */
#include "playback/playback.h"

#include <QFile>

#include "engine/storage_failure.h"

namespace zelvan::ui {

NativePlayback::NativePlayback(channel::AudioPlayback* plugin) : player_(plugin ? plugin->createPlayer() : nullptr) {
  if (!player_) return;
  channel::AudioPlayer::Listener listener;
  listener.position = [this](std::int64_t positionUs) {
    // Walks a copy, so a listener may subscribe or cancel during the call; one cancelled midway
    // still gets this report. 1999 µs arrives as 1 ms.
    for (const auto& entry : std::vector(positionListeners_)) entry.second(positionUs / 1000);
  };
  listener.state = [this](const std::string& state) {
    const QString word = QString::fromStdString(state);
    for (const auto& entry : std::vector(stateListeners_)) entry.second(word == "playing", word);
  };
  player_->listen(std::move(listener));
}

NativePlayback::~NativePlayback() { dispose(); }

std::uint64_t NativePlayback::onPosition(PositionListener listener) {
  positionListeners_.emplace_back(++lastSubscription_, std::move(listener));
  return lastSubscription_;
}

std::uint64_t NativePlayback::onState(StateListener listener) {
  stateListeners_.emplace_back(++lastSubscription_, std::move(listener));
  return lastSubscription_;
}

void NativePlayback::cancel(std::uint64_t subscription) {
  // Both lists take numbers from one counter, so a number matches at most one entry; an unknown
  // number removes nothing.
  std::erase_if(positionListeners_, [subscription](const auto& entry) { return entry.first == subscription; });
  std::erase_if(stateListeners_, [subscription](const auto& entry) { return entry.first == subscription; });
}

channel::AudioPlayer& NativePlayback::player() {
  if (!player_) throw StorageFailure("unsupported", "Audio playback is unavailable.");
  return *player_;
}

QCoro::Task<> NativePlayback::setSource(QString path) {
  co_await player().setSource(QFile::encodeName(path).toStdString());
}

QCoro::Task<> NativePlayback::seek(std::chrono::milliseconds position) {
  co_await player().seek(std::chrono::duration_cast<std::chrono::microseconds>(position));
}

QCoro::Task<> NativePlayback::resume() { co_await player().resume(); }
QCoro::Task<> NativePlayback::pause() { co_await player().pause(); }
QCoro::Task<> NativePlayback::stop() { co_await player().stop(); }

void NativePlayback::dispose() {
  // Empties the member first, so a repeated call, such as the destructor's, does nothing; the
  // player is destroyed as the statement ends.
  if (player_) std::exchange(player_, nullptr)->dispose();
}

}  // namespace zelvan::ui
