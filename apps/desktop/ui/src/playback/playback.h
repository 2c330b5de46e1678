// The notebook's one audio player: a thin holder of a player of the host's
// audio playback plug-in. Each operation completes when the player has done
// it; a failure of the plug-in reaches the caller unchanged. The player's
// position reports arrive in whole milliseconds, its state reports as the
// player's state word with whether it is playing.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "channel/src/plugins.h"

namespace zelvan::ui {

class NativePlayback {
 public:
  using PositionListener = std::function<void(std::int64_t positionMs)>;
  // `playing` is true for the state "playing" only.
  using StateListener = std::function<void(bool playing, const QString& state)>;

  // Makes the player; without a plug-in every operation fails "unsupported".
  explicit NativePlayback(channel::AudioPlayback* plugin);
  ~NativePlayback();
  NativePlayback(const NativePlayback&) = delete;
  NativePlayback& operator=(const NativePlayback&) = delete;

  QCoro::Task<> setSource(QString path);
  QCoro::Task<> seek(std::chrono::milliseconds position);
  QCoro::Task<> resume();
  QCoro::Task<> pause();
  QCoro::Task<> stop();
  // Releases the player; later operations fail "unsupported".
  void dispose();

  // Each subscription answers its number, which `cancel` ends.
  std::uint64_t onPosition(PositionListener listener);
  std::uint64_t onState(StateListener listener);
  void cancel(std::uint64_t subscription);

 private:
  channel::AudioPlayer& player();

  std::unique_ptr<channel::AudioPlayer> player_;
  std::vector<std::pair<std::uint64_t, PositionListener>> positionListeners_;
  std::vector<std::pair<std::uint64_t, StateListener>> stateListeners_;
  std::uint64_t lastSubscription_ = 0;
};

}  // namespace zelvan::ui
