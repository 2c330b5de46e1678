// The separation model as the app knows it: its identifier, stored with the
// voice tracks, and the digests of the separation model file and of the
// speaker-embedding model that keeps the two voices apart.
#pragma once

#include <QString>

namespace zelvan::ui {

// Whether a separation library exists for a platform ("windows", "linux",
// "android", "macos", "ios") and processor ("x86_64", "arm64").
bool separationSupportsAbi(const QString& platform, const QString& processor);

struct SeparationModelSpec {
  QString modelId;
  QString modelSha256;
  QString speakerEmbeddingSha256;

  // Both digests are 64 lower-case hexadecimal digits.
  bool available() const;
  // The one model the app uses, with the digests the build pins.
  static SeparationModelSpec builtIn();
};

}  // namespace zelvan::ui
