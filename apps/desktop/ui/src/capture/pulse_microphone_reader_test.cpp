// The microphone's reading thread on a scripted capture stream: what the
// stream hands over reaches the recording in order, a hole in it as
// silence, and audio lost before a buffer is never passed over quietly.
#include "capture/pulse_microphone.h"

#include <QCoreApplication>
#include <QTest>

#include "audio/testing/scripted_backend.h"
#include "qt_test.h"
#include "task_wait.h"

using host::audio::Source;
using host::audio::testing::ScriptedBackend;
using host::audio::testing::ScriptedRead;
using zelvan::testing::wait;
using zelvan::ui::AudioRecorder;
using zelvan::ui::PulseMicrophone;

namespace {

ScriptedRead lostBefore(ScriptedRead read) {
  read.discontinuity = true;
  return read;
}

QByteArray bytesOf(const ScriptedRead& read) {
  if (read.silent) return QByteArray(static_cast<qsizetype>(2 * read.frames), '\0');
  return QByteArray(reinterpret_cast<const char*>(read.pcm.data()), static_cast<qsizetype>(read.pcm.size()));
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<ScriptedRead>)

class PulseMicrophoneReaderTest : public QObject {
  Q_OBJECT

 private slots:
  void theRecordingHearsWhatTheStreamDelivered_data() {
    QTest::addColumn<std::vector<ScriptedRead>>("reads");
    QTest::addColumn<int>("delivered");  // how many of the reads reach the recording
    QTest::addColumn<bool>("failed");
    const ScriptedRead first = ScriptedRead::audio(160, 0, 1);
    const ScriptedRead second = ScriptedRead::audio(320, 10'000'000, 7);
    QTest::newRow("buffers in order") << std::vector{first, second} << 2 << false;
    QTest::newRow("a hole as silence") << std::vector{first, ScriptedRead::silence(160, 10'000'000), second} << 3
                                       << false;
    QTest::newRow("audio lost by the server") << std::vector{first, lostBefore(second)} << 1 << true;
  }
  void theRecordingHearsWhatTheStreamDelivered() {
    QFETCH(std::vector<ScriptedRead>, reads);
    QFETCH(int, delivered);
    QFETCH(bool, failed);
    ScriptedBackend backend;
    backend.script(Source::microphone, {});
    PulseMicrophone recorder(backend);
    QByteArray heard;
    bool errored = false;
    AudioRecorder::Stream stream;
    stream.block = [&heard](const QByteArray& block) { heard += block; };
    stream.error = [&errored] { errored = true; };
    wait(recorder.start({16'000, 1}, std::move(stream)));
    backend.feed(Source::microphone, reads);
    if (failed) {
      // The reading thread ends its stream: nothing more to wait for.
      QTRY_VERIFY(errored);
    } else {
      QVERIFY(backend.waitIdle(Source::microphone));
      QCoreApplication::processEvents();
    }
    QByteArray expected;
    for (int i = 0; i < delivered; ++i) expected += bytesOf(reads[std::size_t(i)]);
    QCOMPARE(heard, expected);
    QCOMPARE(errored, failed);
    if (failed) {
      QVERIFY_THROWS_EXCEPTION(std::exception, wait(recorder.stop()));
    } else {
      wait(recorder.stop());
    }
  }

  // A reading thread that fell behind has not read the audio still on its
  // way from the server when Stop comes; the stop's answer brings it, and
  // the recording keeps it.
  void theAudioCapturedBeforeTheStopIsKept() {
    const ScriptedRead early = ScriptedRead::audio(160, 0, 1);
    const ScriptedRead late = ScriptedRead::audio(320, 10'000'000, 9);
    ScriptedBackend backend;
    host::audio::testing::LaneScript script;
    script.readsAtStop = {late};
    backend.script(Source::microphone, std::move(script));
    PulseMicrophone recorder(backend);
    QByteArray heard;
    AudioRecorder::Stream stream;
    stream.block = [&heard](const QByteArray& block) { heard += block; };
    wait(recorder.start({16'000, 1}, std::move(stream)));
    backend.feed(Source::microphone, {early});
    QVERIFY(backend.waitIdle(Source::microphone));
    wait(recorder.stop());
    QCOMPARE(heard, bytesOf(early) + bytesOf(late));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(PulseMicrophoneReaderTest)
#include "pulse_microphone_reader_test.moc"
