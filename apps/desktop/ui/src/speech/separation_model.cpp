/*
 * Decides whether a platform and processor pair has a separation library, by exact, case-sensitive
 * comparison, and whether both model digests are well formed.
 */
#include "speech/separation_model.h"

#include "speaker_model_constants.h"

namespace zelvan::ui {

namespace {

// An empty digest fails on its length and an upper-case one on its letters, so one such constant
// is enough to make available() false.
bool lowerHexDigest(const QString& digest) {
  if (digest.size() != 64) return false;
  for (const QChar c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool separationSupportsAbi(const QString& platform, const QString& processor) {
  if (processor == "x86_64") return platform == "windows" || platform == "linux";
  if (processor == "arm64") return platform == "android" || platform == "macos" || platform == "ios";
  return false;
}

bool SeparationModelSpec::available() const {
  return lowerHexDigest(modelSha256) && lowerHexDigest(speakerEmbeddingSha256);
}

SeparationModelSpec SeparationModelSpec::builtIn() {
  return {QStringLiteral("speechbrain/sepformer-whamr16k"), QString::fromLatin1(speaker_models::kSeparationSha256),
          QString::fromLatin1(speaker_models::kSpeakerEmbeddingSha256)};
}

}  // namespace zelvan::ui
