// Plays the WAV file it is given for the milliseconds it is told, then
// ends as the program does: its main returns, and the process's own
// teardown runs after the player's. Exit status 0 when the play started.
#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <exception>

#include "audio/wav_player.h"

namespace {
QCoro::Task<> play(channel::AudioPlayer& player, std::string path, bool& started) {
  try {
    co_await player.setSource(std::move(path));
    co_await player.resume();
    started = true;
  } catch (const std::exception&) {
    QCoreApplication::exit(2);
  }
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 3) return 64;
  channel::SystemClock clock;
  host::audio::WavPlayback playback(clock);
  auto player = playback.createPlayer();
  bool started = false;
  const QCoro::Task<> playing = play(*player, argv[1], started);
  QTimer::singleShot(std::atoi(argv[2]), &application, [&] { QCoreApplication::exit(started ? 0 : 3); });
  const int status = application.exec();
  player->dispose();
  return status;
}
