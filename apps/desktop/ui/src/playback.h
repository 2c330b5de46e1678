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

  void onPosition(PositionListener listener) { positionListeners_.push_back(std::move(listener)); }
  void onState(StateListener listener) { stateListeners_.push_back(std::move(listener)); }

 private:
  channel::AudioPlayer& player();

  std::unique_ptr<channel::AudioPlayer> player_;
  std::vector<PositionListener> positionListeners_;
  std::vector<StateListener> stateListeners_;
};

}  // namespace zelvan::ui
