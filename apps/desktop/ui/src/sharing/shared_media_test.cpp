/*
 * Runs a SharedMediaReader against a fake engine and a scripted player, and checks what it
 * accepts, writes to disk and plays. A rig fills the engine with chunks and keeps the summaries;
 * its open() builds the reader and waits for the load, so a test that alters the listing does so
 * before open(), and one that alters later reads does so after it. The tests then go through
 * authorize, stream, prepare, play and close, and look at the scratch folder and at the command
 * logs. Data rows carry a function that spoils an otherwise good rig. The header and file name
 * tests need no rig.
 */
#include "sharing/shared_media.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cctype>
#include <functional>

#include "fake_shared_media.h"
#include "platform/free_space.h"
#include "playback/playback.h"
#include "qt_test.h"
#include "scripted_playback.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::FakeSharedMediaEngine;
using zelvan::testing::wait;
using zelvan::ui::NativePlayback;
using zelvan::ui::SharedMediaReader;
using zelvan::ui::SharedMediaSource;
using zelvan::ui::SharedMediaUnavailable;

namespace shared_media_reader_fixture {

using MediaChange = std::function<void(FakeSharedMediaEngine&, Value& summaries)>;

// The bytes repeat with a period of 13 from the seed upwards, so chunks made with different seeds
// differ and never contain the zero bytes that stand for silence. Seed 1 gives 1 to 13 and seed 2
// gives 2 to 14.
QByteArray mediaTone(qsizetype size, char seed) {
  QByteArray bytes(size, '\0');
  for (qsizetype at = 0; at < size; ++at) bytes[at] = char(seed + at % 13);
  return bytes;
}

// A note with one recording of two chunks and one picture.
struct SharedMediaRig {
  // The order of the members matters: they are destroyed from the last to the first, so the reader
  // goes before the player, the engine and the folder that it was given.
  QTemporaryDir root;
  FakeSharedMediaEngine engine;
  Value summaries = Value::array();
  zelvan::testing::ScriptedPlayback plugin;
  NativePlayback playback{&plugin};
  // The reader asks for this through a function, so a test can withdraw access from a reader that
  // is already open by changing the flag.
  bool allowed = true;
  std::unique_ptr<SharedMediaReader> reader;

  QString scratch() const { return root.filePath(QStringLiteral("scratch")); }

  // Adds a summary only. The chunk count is whatever the caller claims, and the chunks themselves
  // are added to the engine separately, which lets a test make the two disagree.
  void addSource(const std::string& kind, const std::string& sourceId, std::int64_t chunks,
                 const std::string& mediaType, std::optional<std::string> fileName = std::nullopt) {
    summaries.push(FakeSharedMediaEngine::summary(engine.documentId, kind, sourceId, chunks, mediaType, fileName));
  }

  // Tests rely on the order here: engine entries 0 and 1 are the audio chunks and entry 2 is the
  // picture, while summary 0 is the recording and summary 1 the attachment. The second audio chunk
  // starts at one second, though the first holds only half a second, which leaves a gap to fill.
  // The picture's 70000 bytes take more than one part to read.
  void recordingAndPicture() {
    addSource("audio_pcm16", "rec-1", 2, "audio/wav");
    engine.addChunk("audio_pcm16", "rec-1", 1, mediaTone(16000, 1), "audio/wav", std::nullopt, 0);
    engine.addChunk("audio_pcm16", "rec-1", 2, mediaTone(16000, 2), "audio/wav", std::nullopt, 1'000'000'000);
    addSource("attachment", "att-1", 1, "image/png", "photo.png");
    engine.addChunk("attachment", "att-1", 1, mediaTone(70000, 3), "image/png", "photo.png");
  }

  // A listing that the reader refuses does not throw here; it shows in errorText(), which the
  // caller has to check. The function given to the reader captures this rig, so the rig must stay
  // where it is. A second call would replace the reader and end references to the first.
  SharedMediaReader& open() {
    reader = std::make_unique<SharedMediaReader>([this] { return allowed; }, engine, QString::fromStdString(engine.documentId),
                                                 summaries, &playback, scratch(),
                                                 QString::fromStdString(engine.shareId), engine.version);
    wait(reader->load());
    return *reader;
  }

  // Throws for an unknown key, so a wrong key ends the test at once. Tests mostly copy the result,
  // because the list it points into belongs to the reader and is emptied by close().
  const SharedMediaSource& source(const QString& key) const {
    for (const SharedMediaSource& each : reader->sources()) {
      if (each.key() == key) return each;
    }
    throw std::runtime_error("no such source");
  }

  // Gives an empty list also when the scratch folder itself was never made, so an empty result
  // alone does not show that the folder exists.
  QStringList mediaFolders() const {
    return QDir(scratch()).entryList({QStringLiteral("shared-media-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
  }
};

// True only for SharedMediaUnavailable. Success and any other exception both give false, so a
// QVERIFY on the result also fails when the reader fails in the wrong way.
template <class T>
bool unavailableOutcome(QCoro::Task<T> task) {
  try {
    wait(std::move(task));
  } catch (const SharedMediaUnavailable&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

// The stream is taken by value so that the coroutine owns it across its waits. The end is a
// missing block, not an empty one, and a failure inside the stream leaves through read() to
// whoever waits for this task.
QCoro::Task<QByteArray> drainMedia(std::unique_ptr<zelvan::ui::ExportStream> stream) {
  QByteArray all;
  while (true) {
    std::optional<QByteArray> block = co_await stream->read();
    if (!block) break;
    all.append(*block);
  }
  co_return all;
}

// For a preparation that has to be watched while it is still running. QCoro tasks start at once
// and go on when the returned task is dropped, so the caller need not wait. The source is a copy
// that lives in the coroutine, but the reader and both flags are references and must outlive it.
// An exception of another type leaves both flags false.
QCoro::Task<> prepareAndNote(SharedMediaReader& reader, SharedMediaSource source, bool& unavailable, bool& ended) {
  try {
    co_await reader.prepare(std::move(source));
  } catch (const SharedMediaUnavailable&) {
    unavailable = true;
  }
  ended = true;
}

// The flag is set only when close() ends without an exception, so it tells a close that is still
// waiting from one that is done.
QCoro::Task<> closeAndNote(SharedMediaReader& reader, bool& closed) {
  co_await reader.close();
  closed = true;
}

// A file that cannot be opened reads as empty, which then fails the comparison with the expected
// bytes.
QByteArray fileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace shared_media_reader_fixture

using namespace shared_media_reader_fixture;

// Lets Qt Test keep the function type in a data column. The macro specialises a Qt template and so
// has to stand outside the fixture's namespace, after the using directive that makes the name
// visible.
Q_DECLARE_METATYPE(MediaChange)

class SharedMediaTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row makes one change to a good listing, before the reader sees it.
  void loadChecksEveryChunkAgainstTheSummary_data() {
    QTest::addColumn<MediaChange>("change");
    // Samples are two bytes wide, so 15999 bytes would end in half a sample.
    QTest::newRow("odd audio bytes") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.entries[0].set("bytes", 15999);
    });
    QTest::newRow("short id") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.entries[0].set("id", "abc");
    });
    // The digest still stands for the same hash; the row shows that its spelling counts too.
    QTest::newRow("upper-case digest") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      std::string digest = engine.entries[2].find("sha256")->as_string();
      for (char& c : digest) c = char(std::toupper(static_cast<unsigned char>(c)));
      engine.entries[2].set("sha256", digest);
    });
    QTest::newRow("another document") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.entries[1].set("document_id", "doc-2");
    });
    QTest::newRow("no summary for the key") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.addChunk("attachment", "att-9", 1, "x", "text/plain");
    });
    QTest::newRow("changed version") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.alterList = [](Value& reply) { reply.set("version", 8); };
    });
    // The first page is asked for at 0, so a next of 0 would ask for the same page again and again
    // if it were followed.
    QTest::newRow("next that does not grow") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.alterList = [](Value& reply) { reply.set("next", 0); };
    });
    // Both audio chunks then carry sequence 1, so a repeated number is refused as well as a
    // falling one.
    QTest::newRow("sequence going back") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.entries[1].set("sequence", 1);
    });
    QTest::newRow("more chunks than summarised") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.addChunk("attachment", "att-1", 2, "x", "image/png", "photo.png");
    });
    QTest::newRow("another file name") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.entries[2].set("file_name", "other.png");
    });
    // At two bytes per 62500 ns, a start of 499,000,000 ns falls at byte 15968, which is 32 bytes
    // before the end of the first chunk's 16000.
    QTest::newRow("overlapping audio") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.entries[1].set("start_ns", 499'000'000);
    });
    QTest::newRow("a summary named twice") << MediaChange([](FakeSharedMediaEngine&, Value& summaries) {
      summaries.push(summaries.as_array()[0]);
    });
    // Zero chunks are refused for an attachment only; aSource with audio and no chunks loads, as
    // anAudioSourceWithoutChunksIsNeverAvailable shows.
    QTest::newRow("an attachment without chunks") << MediaChange([](FakeSharedMediaEngine&, Value& summaries) {
      summaries.as_array()[1].set("chunks", 0);
    });
  }
  // One bad entry refuses the whole listing: no source is published, not even those whose own
  // chunks are in order, and the reader is no longer loading.
  void loadChecksEveryChunkAgainstTheSummary() {
    QFETCH(MediaChange, change);
    SharedMediaRig rig;
    rig.recordingAndPicture();
    change(rig.engine, rig.summaries);
    SharedMediaReader& reader = rig.open();
    QCOMPARE(reader.errorText().value_or(QString()), SharedMediaUnavailable::kText);
    QVERIFY(reader.sources().empty());
    QVERIFY(!reader.loading());
  }

  void aWellFormedListingIsPublishedInSummaryOrder() {
    SharedMediaRig rig;
    rig.recordingAndPicture();
    // More than one page of the engine's 32 entries.
    rig.addSource("attachment", "att-2", 40, "text/plain", "notes.txt");
    // With the two audio chunks and the picture this makes 43 entries, so the listing takes a
    // second page of 11. The sequence doubles as the seed, which gives the chunks different bytes.
    for (std::uint64_t sequence = 1; sequence <= 40; ++sequence) {
      rig.engine.addChunk("attachment", "att-2", sequence, mediaTone(10, char(sequence)), "text/plain", "notes.txt");
    }
    SharedMediaReader& reader = rig.open();
    QVERIFY(!reader.errorText());
    QCOMPARE(int(reader.sources().size()), 3);
    QCOMPARE(reader.sources()[0].key(), QStringLiteral("audio_pcm16/rec-1"));
    QCOMPARE(reader.sources()[1].fileName, QStringLiteral("photo.png"));
    // 40 chunks of 10 bytes, so the sum runs across the page boundary.
    QCOMPARE(reader.sources()[2].totalBytes, std::uint64_t(400));
    QVERIFY(reader.sources()[2].available());
    // The second request starts at 32, where the first page ended, and no third request follows.
    QCOMPARE(rig.engine.log, (std::vector<std::string>{"media_list 0", "media_list 32"}));
  }

  // A recording may be listed before it has any audio. It loads without an error and is shown, but
  // both ways of using it are refused.
  void anAudioSourceWithoutChunksIsNeverAvailable() {
    SharedMediaRig rig;
    rig.addSource("audio_pcm16", "rec-0", 0, "audio/wav");
    SharedMediaReader& reader = rig.open();
    QVERIFY(!reader.errorText());
    QCOMPARE(int(reader.sources().size()), 1);
    // The copy is handed straight to the reader, which shows that prepare and play check for
    // themselves and do not count on the caller having asked available().
    const SharedMediaSource source = reader.sources()[0];
    QVERIFY(!source.available());
    QVERIFY(unavailableOutcome(reader.prepare(source)));
    QVERIFY(unavailableOutcome(reader.play(source)));
  }

  // The first chunk fills bytes 0 to 15999. The second starts at 1,000,000,000 ns, which is sample
  // 16000 and so byte 32000. The 16000 bytes between them become zeros, and the whole comes to
  // 32000 + 16000 = 48000 bytes after a header of 44.
  void timedAudioIsJoinedWithSilence() {
    SharedMediaRig rig;
    rig.recordingAndPicture();
    SharedMediaReader& reader = rig.open();
    const SharedMediaSource audio = rig.source(QStringLiteral("audio_pcm16/rec-1"));
    QCOMPARE(audio.outputBytes(), std::uint64_t(48000));
    const QString path = wait(reader.prepare(audio));
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("rec-1.wav"));
    const QByteArray wav = fileBytes(path);
    QCOMPARE(wav.size(), 44 + 48000);
    QCOMPARE(wav.left(44), zelvan::ui::sharedWavHeader(48000));
    QCOMPARE(wav.mid(44, 16000), mediaTone(16000, 1));
    QCOMPARE(wav.mid(44 + 16000, 16000), QByteArray(16000, '\0'));
    QCOMPARE(wav.mid(44 + 32000), mediaTone(16000, 2));
    // Made once: a second preparation reuses the file.
    QCOMPARE(wait(reader.prepare(audio)), path);
    // The work file with the .partial ending must be gone once the path has been given out.
    QVERIFY(!QFile::exists(path + QStringLiteral(".partial")));
    const SharedMediaSource picture = rig.source(QStringLiteral("attachment/att-1"));
    QCOMPARE(fileBytes(wait(reader.prepare(picture))), mediaTone(70000, 3));
  }

  // One chunk without a start makes the whole source untimed, and the start that the other chunk
  // does have is ignored. Placed by its 5 seconds, the second chunk would begin at byte 160000;
  // joined end to end, the audio is 40000 + 1000 = 41000 bytes.
  void audioWithoutStartsIsJoinedEndToEnd() {
    SharedMediaRig rig;
    rig.addSource("audio_pcm16", "rec-1", 2, "audio/wav");
    rig.engine.addChunk("audio_pcm16", "rec-1", 1, mediaTone(40000, 1), "audio/wav");
    rig.engine.addChunk("audio_pcm16", "rec-1", 2, mediaTone(1000, 2), "audio/wav", std::nullopt, 5'000'000'000);
    SharedMediaReader& reader = rig.open();
    const SharedMediaSource audio = reader.sources().at(0);
    QVERIFY(!audio.timed);
    QCOMPARE(audio.outputBytes(), std::uint64_t(41000));
    QCOMPARE(audio.fileBytes(), std::uint64_t(44 + 41000));
    const QByteArray wav = fileBytes(wait(reader.prepare(audio)));
    QCOMPARE(wav, zelvan::ui::sharedWavHeader(41000) + mediaTone(40000, 1) + mediaTone(1000, 2));
  }

  // Each row leaves the load untouched and spoils something afterwards. The last one changes
  // nothing in the engine and only withdraws access.
  void changesAfterLoadFailAuthorizeAndStream_data() {
    QTest::addColumn<MediaChange>("change");
    QTest::addColumn<bool>("allowed");
    // This is valid Base64, but for three bytes only, so it is the length that gives it away and
    // not the decoding.
    QTest::newRow("a part of the wrong length") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.alterRead = [](Value& reply, std::uint64_t) { reply.set("data", "AAAA"); };
    }) << true;
    QTest::newRow("a changed descriptor") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.entries[2].set("media_type", "image/jpeg");
    }) << true;
    QTest::newRow("an extra chunk") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.addChunk("attachment", "att-1", 2, "x", "image/png", "photo.png");
    }) << true;
    QTest::newRow("a wrong end flag") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.alterRead = [](Value& reply, std::uint64_t) { reply.set("eof", !reply.find("eof")->as_bool()); };
    }) << true;
    QTest::newRow("not Base64") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.alterRead = [](Value& reply, std::uint64_t) { reply.set("data", "!!!!"); };
    }) << true;
    QTest::newRow("a changed version") << MediaChange([](FakeSharedMediaEngine& engine, Value&) {
      engine.alterRead = [](Value& reply, std::uint64_t) { reply.set("version", 9); };
    }) << true;
    QTest::newRow("access withdrawn") << MediaChange([](FakeSharedMediaEngine&, Value&) {}) << false;
  }
  // What was checked at load is not relied on later: authorizing, streaming and preparing each
  // have to notice the change for themselves.
  void changesAfterLoadFailAuthorizeAndStream() {
    QFETCH(MediaChange, change);
    QFETCH(bool, allowed);
    SharedMediaRig rig;
    rig.recordingAndPicture();
    SharedMediaReader& reader = rig.open();
    const SharedMediaSource picture = rig.source(QStringLiteral("attachment/att-1"));
    // The summaries have already gone to the reader, so the function gets a value that nobody
    // reads.
    Value ignored;
    change(rig.engine, ignored);
    rig.allowed = allowed;
    QVERIFY(unavailableOutcome(reader.authorize(picture)));
    QVERIFY(unavailableOutcome(drainMedia(reader.stream(picture))));
    QVERIFY(unavailableOutcome(reader.prepare(picture)));
    // A refused preparation must leave no media folder behind.
    QVERIFY(rig.mediaFolders().isEmpty());
  }

  // Descriptor, length and end flag all still agree here, so the failure can come only from
  // hashing the content. The search below covers subfolders and would also find an unfinished work
  // file.
  void aCorruptedChunkFailsItsDigestAndLeavesNoFile() {
    SharedMediaRig rig;
    rig.recordingAndPicture();
    SharedMediaReader& reader = rig.open();
    const SharedMediaSource picture = rig.source(QStringLiteral("attachment/att-1"));
    // The same length, other bytes: only the digest tells.
    rig.engine.content[rig.engine.entries[2].find("id")->as_string()][40000] = 'Z';
    QVERIFY(unavailableOutcome(reader.prepare(picture)));
    QStringList left;
    QDirIterator files(rig.scratch(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) left << files.next();
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
  }

  // The RIFF size field has 32 bits and counts what follows its first 8 bytes, so a 44-byte header
  // adds 36 to the data. 4294967259 + 36 = 4294967295 just fits; one byte more does not, and the
  // RF64 form takes over.
  void wavHeadersAreExact_data() {
    QTest::addColumn<quint64>("dataBytes");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("largest RIFF") << quint64(4294967259ull)
                                  << QByteArray::fromHex("52494646ffffffff57415645666d74201000000001000100803e0000"
                                                         "007d00000200100064617461dbffffff");
    QTest::newRow("smallest RF64") << quint64(4294967260ull)
                                   << QByteArray::fromHex("52463634ffffffff57415645647336341c000000"
                                                          "2400000001000000dcffffff00000000eeffff7f00000000"
                                                          "00000000666d74201000000001000100803e0000007d0000"
                                                          "0200100064617461ffffffff");
    QTest::newRow("empty") << quint64(0)
                           << QByteArray::fromHex("524946462400000057415645666d74201000000001000100803e0000"
                                                  "007d0000020010006461746100000000");
  }
  void wavHeadersAreExact() {
    QFETCH(quint64, dataBytes);
    QFETCH(QByteArray, header);
    QCOMPARE(zelvan::ui::sharedWavHeader(dataBytes).toHex(), header.toHex());
  }

  // The last part of the path is what counts, with either kind of slash as a separator and a
  // trailing one dropped. Names that come out empty, or as one or two dots, give way to the
  // fallback. Each control character becomes one underscore, so a name with three of them keeps
  // its length.
  void fileNamesAreMadeSafe_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("absent");
    QTest::addColumn<QString>("safe");
    QTest::newRow("folders of both kinds") << QStringLiteral("a\\b/c.wav") << false << QStringLiteral("c.wav");
    QTest::newRow("trailing separator") << QStringLiteral("a/b/") << false << QStringLiteral("b");
    QTest::newRow("empty") << QString() << false << QStringLiteral("fallback");
    QTest::newRow("absent") << QString() << true << QStringLiteral("fallback");
    QTest::newRow("dot") << QStringLiteral(".") << false << QStringLiteral("fallback");
    QTest::newRow("dot dot") << QStringLiteral("x/..") << false << QStringLiteral("fallback");
    QTest::newRow("control characters") << QStringLiteral("a\nb\x7f\x01.txt") << false << QStringLiteral("a_b__.txt");
    QTest::newRow("plain") << QStringLiteral("Report 2026.pdf") << false << QStringLiteral("Report 2026.pdf");
  }
  void fileNamesAreMadeSafe() {
    QFETCH(QString, name);
    QFETCH(bool, absent);
    QFETCH(QString, safe);
    // An absent name and an empty one are different inputs, and both have to reach the fallback.
    const std::optional<QString> given = absent ? std::nullopt : std::optional<QString>(name);
    QCOMPARE(zelvan::ui::sharedSafeName(given, QStringLiteral("fallback")), safe);
  }

  // The stored name depends on the kind of source once its own name is too long.
  void overlongNamesAreStoredUnderAPlainName_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("stored");
    QTest::newRow("audio") << QStringLiteral("audio_pcm16") << QStringLiteral("original.wav");
    QTest::newRow("attachment") << QStringLiteral("attachment") << QStringLiteral("attachment.data");
  }
  void overlongNamesAreStoredUnderAPlainName() {
    QFETCH(QString, kind);
    QFETCH(QString, stored);
    SharedMediaRig rig;
    // 241 bytes of UTF-8 in 211 characters.
    const std::string name = std::string(181, 'a') + QString(30, QChar(0x00e9)).toStdString();
    // Guards the setup: 181 letters of one byte and 30 of two bytes make 241. The name has no
    // separators or control characters, so only its length can send it to the plain name.
    QCOMPARE(QByteArray::fromStdString(name).size(), 241);
    rig.addSource(kind.toStdString(), "src", 1, "application/octet-stream", name);
    rig.engine.addChunk(kind.toStdString(), "src", 1, QByteArray(64, 'x'), "application/octet-stream", name, 0);
    SharedMediaReader& reader = rig.open();
    const QString path = wait(reader.prepare(reader.sources()[0]));
    QCOMPARE(QFileInfo(path).fileName(), stored);
  }

  // Holds a preparation halfway, closes the reader and checks the order: close() waits, the
  // preparation then fails as unavailable, and only after that is the folder gone and close()
  // done.
  void closeDuringAPreparationRemovesEverything() {
    SharedMediaRig rig;
    rig.recordingAndPicture();
    SharedMediaReader& reader = rig.open();
    const SharedMediaSource picture = rig.source(QStringLiteral("attachment/att-1"));
    bool failedUnavailable = false;
    bool ended = false;
    // The authorizing read passes; the assembly waits in its second part.
    rig.engine.alterRead = [&rig](Value&, std::uint64_t part) {
      // The gate is made once, when part 1 is first read; without the second condition a later
      // read would replace it while the preparation waits on it.
      if (part == 1 && !rig.engine.holdReads) rig.engine.holdReads.emplace();
    };
    // Runs up to the held read and comes back here, since nothing waits for the task. The flags
    // live in this function and outlast it.
    prepareAndNote(reader, picture, failedUnavailable, ended);
    QVERIFY(rig.engine.holdReads.has_value());
    QVERIFY(!ended);
    bool partialSeen = false;
    QDirIterator files(rig.scratch(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) partialSeen = partialSeen || files.next().endsWith(QStringLiteral(".partial"));
    // Shows that there really was an unfinished file to remove, so the empty folder list at the
    // end means something.
    QVERIFY(partialSeen);
    bool closed = false;
    closeAndNote(reader, closed);
    QVERIFY(!closed);  // waits for the preparation
    rig.engine.holdReads->open();
    // Opening the gate resumes the waiting coroutines before open() returns, so the results can be
    // checked without running an event loop.
    QVERIFY(closed);
    QVERIFY(ended && failedUnavailable);
    QVERIFY(rig.mediaFolders().isEmpty());
    QVERIFY(reader.sources().empty());
    // Closing again after a finished close must simply end, without an exception.
    wait(reader.close());
  }

  // A failing player must not stop the clean-up: the media folder goes although close() throws.
  // The second close() throws the same kind of failure without sending the player another command.
  void aSecondCloseGivesTheFirstOutcome() {
    SharedMediaRig rig;
    rig.recordingAndPicture();
    SharedMediaReader& reader = rig.open();
    // Playing first makes the plugin object that the next line sets to fail, and the prepared file
    // whose removal is checked.
    wait(reader.play(rig.source(QStringLiteral("audio_pcm16/rec-1"))));
    rig.plugin.made->failNext = true;  // the stop of close
    bool firstFailed = false;
    try {
      wait(reader.close());
    } catch (const channel::PluginFailure&) {
      firstFailed = true;
    }
    QVERIFY(firstFailed);
    QVERIFY(rig.mediaFolders().isEmpty());
    bool secondFailed = false;
    try {
      wait(reader.close());
    } catch (const channel::PluginFailure&) {
      secondFailed = true;
    }
    QVERIFY(secondFailed);
    // The log is not cleared in this test, so the count covers the play and both closes. A second
    // close that stopped the player again would make it three.
    QCOMPARE(std::count(rig.plugin.log.begin(), rig.plugin.log.end(), std::string("stop")), 2);
  }

  // The start of 2^63 ns does not fit a signed 64-bit number, and multiplying it before dividing
  // would overflow an unsigned one as well.
  void aFarStartIsPlacedWithoutOverflowAndRefusedForSpace() {
    SharedMediaRig rig;
    rig.addSource("audio_pcm16", "rec-far", 1, "audio/wav");
    const std::uint64_t start = std::uint64_t(1) << 63;
    rig.engine.addChunk("audio_pcm16", "rec-far", 1, QByteArray(320, '\1'), "audio/wav", std::nullopt, start);
    SharedMediaReader& reader = rig.open();
    QVERIFY(!reader.errorText());
    const SharedMediaSource far = reader.sources()[0];
    // Dividing first gives 147573952589676 samples, so the file would need 295147905179672 bytes,
    // about 268 TiB against the 64 GiB reported as free below.
    QCOMPARE(far.outputBytes(), start / 62500 * 2 + 320);
    {
      // Ample space for an ordinary recording, far too little for this one.
      core::platform::testing::ScopedFreeSpace space(
          [](const std::filesystem::path&) { return std::optional<std::uint64_t>(std::uint64_t(64) << 30); });
      QVERIFY(unavailableOutcome(reader.prepare(far)));
    }
    QVERIFY(rig.mediaFolders().isEmpty());
    // Not even the scratch folder exists, so the space is checked before anything is created, and
    // loading alone does not create it either.
    QVERIFY(!QDir(rig.scratch()).exists());
  }

  // Follows one reader through play, pause, resume, a change of source, the end of the audio and
  // close.
  void playingSwitchesBetweenSources() {
    SharedMediaRig rig;
    rig.recordingAndPicture();
    rig.addSource("audio_pcm16", "rec-2", 1, "audio/wav");
    rig.engine.addChunk("audio_pcm16", "rec-2", 1, mediaTone(3200, 4), "audio/wav", std::nullopt, 0);
    SharedMediaReader& reader = rig.open();
    // Watches the reader's signal from here on, so the load does not count.
    QSignalSpy changed(&reader, &SharedMediaReader::changed);
    wait(reader.play(rig.source(QStringLiteral("audio_pcm16/rec-1"))));
    QVERIFY(reader.playing());
    QCOMPARE(reader.currentSourceKey().value_or(QString()), QStringLiteral("audio_pcm16/rec-1"));
    rig.plugin.made->report("playing", 1500);
    QCOMPARE(reader.position(), std::chrono::milliseconds(1500));
    wait(reader.pause());
    QVERIFY(!reader.playing());
    // Resumes where it was, then another source starts from its beginning.
    rig.plugin.log.clear();
    wait(reader.play(rig.source(QStringLiteral("audio_pcm16/rec-1"))));
    // The paused position is sent to the player in microseconds: 1500 ms becomes 1500000.
    QCOMPARE(rig.plugin.log[2], std::string("seek 1500000"));
    rig.plugin.log.clear();
    wait(reader.play(rig.source(QStringLiteral("audio_pcm16/rec-2"))));
    QCOMPARE(reader.currentSourceKey().value_or(QString()), QStringLiteral("audio_pcm16/rec-2"));
    // Clearing the log first makes this an exact count for the change of source, and the second
    // command must name the new file.
    QCOMPARE(rig.plugin.log.size(), std::size_t(3));
    QVERIFY(rig.plugin.log[1].find("rec-2.wav") != std::string::npos);
    rig.plugin.made->report("completed", 3000);
    QVERIFY(!reader.playing());
    QVERIFY(!changed.isEmpty());
    // The picture is a sound source that can be prepared, yet it cannot be played.
    QVERIFY(unavailableOutcome(reader.play(rig.source(QStringLiteral("attachment/att-1")))));
    wait(reader.close());
    const qsizetype seen = changed.size();
    rig.plugin.made->report("playing", 10);
    // A report that arrives after close() must not reach listeners any more, so the count of
    // signals stays the same.
    QCOMPARE(changed.size(), seen);
  }
};

// The test class is declared in a .cpp file, so its moc output has to be included at the end for
// Q_OBJECT and the private slots to link.
ZELVAN_QT_TEST_GUILESS_MAIN(SharedMediaTest)
#include "shared_media_test.moc"
