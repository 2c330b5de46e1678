// A sine tone for the tests that record through the test session's sound
// server: 30 s of 16 kHz mono PCM written to a file and played by pacat.
#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <initializer_list>

namespace desktop_testing {

// Writes the tone to `path` and starts `player` on it towards `device`;
// false when the file cannot be written or pacat does not start.
inline bool startTone(QProcess& player, const QString& path, double hertz, const QString& device,
                      const QStringList& options = {}) {
  QFile tone(path);
  if (!tone.open(QIODevice::WriteOnly)) return false;
  QByteArray samples;
  for (int i = 0; i < 16'000 * 30; ++i) {
    const auto sample = static_cast<std::int16_t>(8'000 * std::sin(2 * M_PI * hertz * i / 16'000.0));
    samples.append(static_cast<char>(sample & 0xff)).append(static_cast<char>((sample >> 8) & 0xff));
  }
  if (tone.write(samples) != samples.size()) return false;
  tone.close();
  QStringList arguments{QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                        QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
                        QStringLiteral("--device=") + device};
  arguments << options << path;
  player.start(QStringLiteral("pacat"), arguments);
  return player.waitForStarted();
}

// Ends the players and listeners that a test started, by their process ids.
inline void stopProcesses(std::initializer_list<QProcess*> processes) {
  for (QProcess* process : processes) {
    if (process->state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
      process->waitForFinished(5'000);
    }
  }
}

}  // namespace desktop_testing
