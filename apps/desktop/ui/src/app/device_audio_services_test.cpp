// The device's speaker identification, voice separation and noise
// reduction as the controller makes them from its platform, over the real
// engine and the real speaker library with its tiny models: a note imported
// from two voices (a quiet tone, then a loud one) gets a speaker revision,
// two voice tracks and a cleaned track, each read back from the engine.
#include "app/platform_services.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QLibrary>

#include <cmath>
#include <numbers>

#include "qt_test.h"
#include "quadrel_rudozazirer.h"
#include "speech/audio_enhancement.h"
#include "speech/rudozazirer.h"
#include "speech/separation.h"
#include "testing/controller_rig.h"
#include "testing/fixtures.h"

using zelvan::ui::AudioEnhancement;
using zelvan::ui::DeviceAudioModels;
using zelvan::ui::Rudozazirer;
using zelvan::ui::VoiceSeparation;

namespace device_audio_fixture {

using namespace controller_fixture;

constexpr int kRate = 16000;
constexpr float kQuiet = 0.05f;
constexpr float kLoud = 0.4f;

// A 250 Hz tone of `amplitude` on the 16-bit grid.
std::vector<float> tone(std::size_t samples, float amplitude) {
  std::vector<float> s(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double x = amplitude * std::sin(2.0 * std::numbers::pi * 250.0 * static_cast<double>(i) / kRate);
    s[i] = static_cast<float>(std::round(x * 32768.0) / 32768.0);
  }
  return s;
}

// The mean absolute sample of a tone of this amplitude.
float level(float amplitude) { return 2.0f * amplitude / std::numbers::pi_v<float>; }

QCoro::Task<Value> calmReading() {
  co_return parsed(R"({"available_memory_bytes":8589934592,"low_memory":false,"low_memory_threshold_bytes":0,)"
                   R"("processor_count":8,"thermal_pressure":"nominal","total_memory_bytes":17179869184})");
}

QString written(const QString& path, const std::string& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
  return path;
}

QString sha256(const std::string& bytes) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
          .toHex());
}

// The mean log-mel energy of one second of a tone, as the library's
// fingerprint of a probe model reads it (value 0 over value 1).
float meanEnergy(QLibrary& library, const QString& probe, float amplitude) {
  using Create = quadrel_voice_embedding* (*)(const char*, uint32_t);
  using Compute = int32_t (*)(quadrel_voice_embedding*, const float*, int32_t, float*);
  using Destroy = void (*)(quadrel_voice_embedding*);
  const auto create = reinterpret_cast<Create>(library.resolve("quadrel_voice_embedding_create"));
  const auto compute = reinterpret_cast<Compute>(library.resolve("quadrel_voice_embedding_compute"));
  const auto destroy = reinterpret_cast<Destroy>(library.resolve("quadrel_voice_embedding_destroy"));
  if (!create || !compute || !destroy) throw std::runtime_error("the library has no fingerprints");
  quadrel_voice_embedding* handle = create(probe.toUtf8().constData(), 1);
  if (handle == nullptr) throw std::runtime_error("the probe model did not load");
  const std::vector<float> samples = tone(kRate, amplitude);
  std::vector<float> out(192);
  const int32_t count = compute(handle, samples.data(), int32_t(samples.size()), out.data());
  destroy(handle);
  if (count != 192) throw std::runtime_error("no fingerprint");
  return out[0] / out[1];
}

// The library named by both variables while a rig lives.
struct RealLibrary {
  RealLibrary() {
    qputenv("QUADREL_RUDOZAZIRER_LIBRARY", ZELVAN_REAL_RUDOZAZIRER);
    qputenv("QUADREL_SEPARATION_LIBRARY", ZELVAN_REAL_RUDOZAZIRER);
  }
  ~RealLibrary() {
    qunsetenv("QUADREL_RUDOZAZIRER_LIBRARY");
    qunsetenv("QUADREL_SEPARATION_LIBRARY");
  }
};

// The installed model files and the settings that name them.
struct Models {
  explicit Models(QString folder) : folder(std::move(folder)) {
    QLibrary library(QStringLiteral(ZELVAN_REAL_RUDOZAZIRER));
    if (!library.load()) throw std::runtime_error(library.errorString().toStdString());
    const QString probe = written(this->folder + "/probe.onnx", rudozazirer::testing::loudness_voice_model(0.0f, 1.0f));
    const float threshold = (meanEnergy(library, probe, kQuiet) + meanEnergy(library, probe, kLoud)) / 2;
    // Silence, the quiet voice, the loud one; the rest never.
    const std::vector<float> centers = {0.0f, level(kQuiet), level(kLoud), 5.0f, 5.0f, 5.0f, 5.0f};
    add("segmentation", rudozazirer::testing::segmentation_model(kRate, 160, centers), digests.speakers.segmentation);
    add("speaker_embedding", rudozazirer::testing::loudness_voice_model(threshold),
        digests.speakers.speakerEmbedding);
    // The separating model gives the mixture and silence.
    add("separation", rudozazirer::testing::separation_model(rudozazirer::testing::Separation::CopyToFirst),
        digests.separation.modelSha256);
    digests.separation.modelId = QStringLiteral("speechbrain/sepformer-whamr16k");
    // The separation follows each output by a fingerprint of its sound,
    // which must not flip when the loudness does: a spectral one.
    const std::string spectral = rudozazirer::testing::wespeaker_model();
    spectralEmbedding = written(this->folder + "/spectral_embedding.onnx", spectral);
    digests.separation.speakerEmbeddingSha256 = sha256(spectral);
    digests.speakers.rudozazirer = QString(64, 'f');
  }
  void add(const char* role, const std::string& bytes, QString& digest) {
    const QString path = written(folder + "/" + role + ".onnx", bytes);
    digest = sha256(bytes);
    settings.set(std::string(role) + "_path", path.toStdString());
    settings.set(std::string(role) + "_sha256", digest.toStdString());
  }

  // The settings with the spectral fingerprint as the speaker embedding.
  Value separationSettings() const {
    Value changed = settings;
    changed.set("speaker_embedding_path", spectralEmbedding.toStdString());
    changed.set("speaker_embedding_sha256", digests.separation.speakerEmbeddingSha256.toStdString());
    return changed;
  }

  QString folder;
  QString spectralEmbedding;
  DeviceAudioModels digests;
  Value settings = Value::object();
};

// A controller over the real engine with the device's services, the
// real library and its models, and a note of three seconds of each voice.
struct DeviceAudioRig {
  DeviceAudioRig()
      : models(modelFolder.path()),
        rig(false, Value::object(), false, nullptr, [this](zelvan::ui::ControllerPlatform& platform) {
          zelvan::ui::setDeviceAudioServices(platform, calmReading, models.digests);
        }) {
    std::vector<float> voices = tone(3 * kRate, kQuiet);
    const std::vector<float> loud = tone(3 * kRate, kLoud);
    voices.insert(voices.end(), loud.begin(), loud.end());
    std::vector<std::int16_t> pcm(voices.size());
    for (std::size_t i = 0; i < voices.size(); ++i) pcm[i] = static_cast<std::int16_t>(std::lround(voices[i] * 32768));
    written(importFolder.filePath("two-voices.wav"), rudozazirer::testing::wav_bytes(pcm));
    wait(rig.controller->importAudio(importFolder.filePath("two-voices.wav"), QStringLiteral("Two voices")));
    noteId = rig.controller->selected()->id();
    rig.controller->settingsChanged(models.settings);
  }
  Value audio(const char* action) {
    Value command = parsed(R"({"op":"audio","command":{}})");
    command.find("command")->set("action", action);
    command.find("command")->set("id", noteId.toStdString());
    return wait(rig.backend->call(std::move(command)));
  }
  Value speakers() {
    Value command = parsed(R"({"op":"speakers","command":{"action":"list"}})");
    command.find("command")->set("id", noteId.toStdString());
    return wait(rig.backend->call(std::move(command)));
  }
  // The exported WAV files and voice folders left in the notebook's folder.
  QStringList leftOver() const {
    QStringList found;
    QDirIterator files(rig.root.path(), {QStringLiteral("*.wav"), QStringLiteral("voices-*")},
                       QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (files.hasNext()) found << files.next();
    return found;
  }

  RealLibrary library;
  QTemporaryDir modelFolder;
  QTemporaryDir importFolder;
  Models models;
  Rig rig;
  QString noteId;
};

}  // namespace device_audio_fixture

using namespace device_audio_fixture;

class DeviceAudioServicesTest : public QObject {
  Q_OBJECT

 private slots:
  void theControllerRunsTheDevicesServices() {
    DeviceAudioRig rig;
    QVERIFY(dynamic_cast<Rudozazirer*>(&rig.rig.controller->rudozazirer()) != nullptr);
    QVERIFY(dynamic_cast<VoiceSeparation*>(&rig.rig.controller->separation()) != nullptr);
    QVERIFY(dynamic_cast<AudioEnhancement*>(&rig.rig.controller->enhancement()) != nullptr);
  }

  // Two speakers in two turns: the quiet voice first.
  void speakerIdentificationStoresARevisionTheEngineLists() {
    DeviceAudioRig rig;
    wait(rig.rig.controller->identifySpeakers(rig.noteId, std::nullopt));
    auto& service = static_cast<Rudozazirer&>(rig.rig.controller->rudozazirer());
    QVERIFY2(!service.reason(), qPrintable(service.reason().value_or(QString())));
    QCOMPARE(service.status(), QString("Speaker labels saved"));
    QCOMPARE(service.progress(), 1.0);
    QCOMPARE(service.completedRuns(), std::int64_t{1});
    const Value listed = rig.speakers();
    const auto& revisions = listed.find("revisions")->as_array();
    QCOMPARE(revisions.size(), std::size_t{1});
    QCOMPARE(revisions[0].find("speakers")->to_i64(), std::optional<std::int64_t>(2));
    QCOMPARE(revisions[0].find("turns")->to_i64(), std::optional<std::int64_t>(2));
    // The quiet voice speaks for the first three seconds, the loud one for
    // the last three (within a tenth of a second).
    const Value& active = *listed.find("active");
    QCOMPARE(active.find("model_id")->as_string(), std::string(Rudozazirer::kClusteringModelId));
    const auto& turns = active.find("turns")->as_array();
    QCOMPARE(turns.size(), std::size_t{2});
    const std::int64_t bounds[][2] = {{0, 3000}, {3000, 6000}};
    for (std::size_t i = 0; i < turns.size(); ++i) {
      QVERIFY(std::abs(*turns[i].find("start_ms")->to_i64() - bounds[i][0]) <= 100);
      QVERIFY(std::abs(*turns[i].find("end_ms")->to_i64() - bounds[i][1]) <= 100);
    }
    QVERIFY(turns[0].find("speaker_id")->as_string() != turns[1].find("speaker_id")->as_string());
    QCOMPARE(rig.leftOver(), QStringList{});
  }

  void separationStoresTwoTracks() {
    DeviceAudioRig rig;
    rig.rig.controller->settingsChanged(rig.models.separationSettings());
    wait(rig.rig.controller->separateVoices(rig.noteId));
    auto& service = static_cast<VoiceSeparation&>(rig.rig.controller->separation());
    QVERIFY2(!service.reason(), qPrintable(service.reason().value_or(QString())));
    QCOMPARE(service.status(), QString("Two voice tracks saved. Preview them before choosing one."));
    const Value listed = rig.audio("list");
    const auto& tracks = listed.find("tracks")->as_array();
    QCOMPARE(tracks.size(), std::size_t{2});
    for (const Value& track : tracks)
      QCOMPARE(track.find("sample_count")->to_i64(), std::optional<std::int64_t>(6 * kRate));
    QCOMPARE(rig.leftOver(), QStringList{});
  }

  void noiseReductionListsACleanedTrack() {
    DeviceAudioRig rig;
    auto& service = static_cast<AudioEnhancement&>(rig.rig.controller->enhancement());
    wait(service.start(rig.noteId));
    QVERIFY2(!service.reason(), qPrintable(service.reason().value_or(QString())));
    QCOMPARE(service.completedRuns(), std::int64_t{1});
    const Value listed = rig.audio("list");
    const auto& tracks = listed.find("tracks")->as_array();
    QCOMPARE(tracks.size(), std::size_t{1});
    QCOMPARE(tracks[0].find("label")->as_string(), std::string("Noise-reduced recording"));
    QCOMPARE(tracks[0].find("sample_count")->to_i64(), std::optional<std::int64_t>(6 * kRate));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(DeviceAudioServicesTest)
#include "device_audio_services_test.moc"
