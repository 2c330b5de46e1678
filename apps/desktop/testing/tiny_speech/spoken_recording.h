// A spoken recording for the tests that run the real speech library: a
// tone over chosen stretches of silence, and the settings that name the
// tiny recogniser and voice-activity models written beside it.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "json/value.h"
#include "tiny_speech_models.h"

namespace zelvan::testing {

inline QString speechFileSha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read %s", qPrintable(path));
  return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

// 16 kHz mono 16-bit samples: silence with a loud tone over each of the
// given [from, to) spans in seconds.
inline QByteArray spokenPcm(double seconds, const std::vector<std::pair<double, double>>& loud) {
  const qint64 count = qint64(seconds * 16000);
  QByteArray data(count * 2, '\0');
  for (const auto& [from, to] : loud) {
    for (qint64 i = qint64(from * 16000); i < qint64(to * 16000) && i < count; ++i) {
      const auto sample = static_cast<std::int16_t>(16383.0 * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
      data[2 * i] = static_cast<char>(sample & 0xff);
      data[2 * i + 1] = static_cast<char>((sample >> 8) & 0xff);
    }
  }
  return data;
}

// The speech library's tiny recogniser, which hears a loud stretch as the
// word "a" (on positions enough for its 10 s pieces), and a voice-activity
// model that hears speech everywhere.
struct TinySpeechModels {
  explicit TinySpeechModels(const QString& folder)
      : whisperPath(folder + "/whisper.gguf"), vadPath(folder + "/vad.gguf") {
    writeLoudnessRecogniser(whisperPath.toStdString());
    writeEverywhereVad(vadPath.toStdString());
  }

  core::json::Value settings() const {
    core::json::Value out = core::json::Value::object();
    out.set("whisper_model", "base");
    out.set("whisper_path", whisperPath.toStdString());
    out.set("whisper_sha256", speechFileSha256(whisperPath).toStdString());
    out.set("vad_path", vadPath.toStdString());
    out.set("vad_sha256", speechFileSha256(vadPath).toStdString());
    return out;
  }

  QString whisperPath;
  QString vadPath;
};

}  // namespace zelvan::testing
